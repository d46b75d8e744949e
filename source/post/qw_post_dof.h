// Depth-of-field passes: their place in the chain (ids, scales, inputs, slots). Their
// GLSL is not written yet, so each passes its read slot through unchanged.
#pragma once

#include "post/qw_post_fx.h"

// Bits of the depth-of-field chain argument.
enum : hk::Int32 { QW_DOF_ACTIVE = 2, QW_DOF_NEAR = 4, QW_DOF_FAR = 8 };

class DOFBLURCOCENCODE : public POST_FX {
 public:
  hk::Int32 getInputFlags() override;
  void getName(hk::String& out) override;
  hk::Int32 getPassId() override;
  hk::Int32 getSourceSlot(hk::Int32 source, const hk::Container& bc) override;
  hk::Int32 getWriteSlot(hk::Int32 arg) override;
};

// The half-resolution passes keep the size of their source as well.
class dofHalfPass : public POST_FX {
 public:
  float getScale() override;
  void setSize(hk::Int32 width, hk::Int32 height, float scale) override;

 protected:
  hk::Int32 sourceWidth_ = 0, sourceHeight_ = 0;
};

class DOFDOWNSAMPLE : public dofHalfPass {
 public:
  void getName(hk::String& out) override;
  hk::Int32 getPassId() override;
  hk::Int32 getWriteSlot(hk::Int32 arg) override;
};

class DOFDOWNSAMPLE1 : public dofHalfPass {
 public:
  void getName(hk::String& out) override;
  hk::Int32 getPassId() override;
  hk::Int32 getWriteSlot(hk::Int32 arg) override;
};

class DOFBLURMFAR : public dofHalfPass {
 public:
  virtual ~DOFBLURMFAR() = default;
  void getName(hk::String& out) override;
  hk::Int32 getPassId() override;
  hk::Int32 getWriteSlot(hk::Int32 arg) override;
};

class DOFBLURMNEAR : public dofHalfPass {
 public:
  virtual ~DOFBLURMNEAR() = default;
  void getName(hk::String& out) override;
  hk::Int32 getPassId() override;
  hk::Int32 getWriteSlot(hk::Int32 arg) override;
};

class DOFCOMP : public POST_FX {
 public:
  void getName(hk::String& out) override;
  hk::Int32 getPassId() override;
};
