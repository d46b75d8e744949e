// Depth-of-field passes: a signed circle of confusion encoded into the colour's alpha,
// a half-size copy, far and near bokeh gathers shaped by the lens image, a quarter-size
// copy of the gathered layer and the composition of sharp and blurred images.
#pragma once

#include "post/qw_post_fx.h"

// Bits of the depth-of-field chain argument.
enum : hk::Int32 { QW_DOF_ACTIVE = 2, QW_DOF_NEAR = 4, QW_DOF_FAR = 8 };

// z of a world point in the frame of a camera matrix (its inverse applied); false when
// the matrix is flat.
bool depthInCameraFrame(const hk::Matrix& m, const hk::Vector& p, double& z);

// Taps per axis of a bokeh gather for a grid setting.
hk::Int32 dofGridSize(hk::Int32 setting);

// The focal distance and the four range values the encode pass uses.
struct dofRanges {
  double focal = 0, nearEnd = 0, nearStart = 0, farEnd = 0, farStart = 0;
};
dofRanges dofRangesFor(const hk::Container& bc, hk::Node* camera);

class DOFBLURCOCENCODE : public POST_FX {
 public:
  hk::Int32 getInputFlags() override;
  void getName(hk::String& out) override;
  hk::Int32 getPassId() override;
  hk::Int32 getSourceSlot(hk::Int32 source, const hk::Container& bc) override;
  hk::Int32 getWriteSlot(hk::Int32 arg) override;
  void getMainCode(std::string& out) override;
  void getFunctions(std::vector<postFxFunction>& out) override;
  void getUniforms(std::vector<postFxUniform>& out) override;
  void writeUniforms(postUniformSink& sink, const hk::Container& bc, hk::Node* camera, hk::Int32 arg,
                     const postFxImages& images) override;
  bool readsSlot(hk::Int32 slot) override;

 private:
  dofRanges ranges_;
};

// The half-resolution passes keep the size of their source as well.
class dofHalfPass : public POST_FX {
 public:
  float getScale() override;
  void setSize(hk::Int32 width, hk::Int32 height, float scale) override;

 protected:
  hk::Int32 sourceWidth_ = 0, sourceHeight_ = 0;
};

// The two half-size copies: a 4 x 4 reconstruction of one slot into the target, with
// taps weighted by their encoded values (each copy its own rule).
class dofResamplePass : public dofHalfPass {
 public:
  void getName(hk::String& out) override;
  hk::Int32 getPassId() override;
  hk::Int32 getWriteSlot(hk::Int32 arg) override;
  void getMainCode(std::string& out) override;
  void getFunctions(std::vector<postFxFunction>& out) override;
  void getUniforms(std::vector<postFxUniform>& out) override;
  void writeUniforms(postUniformSink& sink, const hk::Container& bc, hk::Node* camera, hk::Int32 arg,
                     const postFxImages& images) override;
  bool readsSlot(hk::Int32 slot) override;

 protected:
  struct rule {
    const char* name;
    hk::Int32 passId, readSlot, writeSlot;
    const char* weight;  // GLSL statement on a tap's weight w
    const char* empty;   // GLSL statement when no tap counts
  };
  explicit dofResamplePass(const rule& r) : rule_(r) {}

 private:
  rule rule_;
};

// The encoded image at half size; taps whose circle of confusion differs from the
// centre's count less.
class DOFDOWNSAMPLE : public dofResamplePass {
 public:
  DOFDOWNSAMPLE();
};

// The gathered layer at quarter size in the top-left quadrant, taps weighted by their
// blend factor.
class DOFDOWNSAMPLE1 : public dofResamplePass {
 public:
  DOFDOWNSAMPLE1();
};

// The two bokeh gathers share their uniforms; the near one takes its grid from the
// viewport's own setting there.
class dofGatherPass : public dofHalfPass {
 public:
  void getUniforms(std::vector<postFxUniform>& out) override;
  void writeUniforms(postUniformSink& sink, const hk::Container& bc, hk::Node* camera, hk::Int32 arg,
                     const postFxImages& images) override;
  bool readsSlot(hk::Int32 slot) override;

 protected:
  virtual hk::Int32 gridSetting(const hk::Container& bc);
  float lensRotation_ = 0, nearScale_ = 0, farScale_ = 0, farField_ = 0, nearField_ = 0;
  hk::Int32 grid_ = 0;
};

class DOFBLURMFAR : public dofGatherPass {
 public:
  virtual ~DOFBLURMFAR() = default;
  void getName(hk::String& out) override;
  hk::Int32 getPassId() override;
  hk::Int32 getWriteSlot(hk::Int32 arg) override;
  void getMainCode(std::string& out) override;
};

class DOFBLURMNEAR : public dofGatherPass {
 public:
  virtual ~DOFBLURMNEAR() = default;
  void getName(hk::String& out) override;
  hk::Int32 getPassId() override;
  hk::Int32 getWriteSlot(hk::Int32 arg) override;
  void getMainCode(std::string& out) override;

 protected:
  hk::Int32 gridSetting(const hk::Container& bc) override;
};

class DOFCOMP : public POST_FX {
 public:
  void getName(hk::String& out) override;
  hk::Int32 getPassId() override;
  void getMainCode(std::string& out) override;
  void getFunctions(std::vector<postFxFunction>& out) override;
  void getUniforms(std::vector<postFxUniform>& out) override;
  void writeUniforms(postUniformSink& sink, const hk::Container& bc, hk::Node* camera, hk::Int32 arg,
                     const postFxImages& images) override;
  bool readsSlot(hk::Int32 slot) override;
};
