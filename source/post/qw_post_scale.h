// Scaling and copy passes: DOWNSCALE and UDFILTER end a super-sampled chain; UPSCALE,
// PASSTH and RESTOREALPHA are kept with every chain but never listed.
#pragma once

#include "post/qw_post_fx.h"

// The passes that resample by a factor the chain sets (1.0 when built).
class scalingPass : public POST_FX {
 public:
  void setSize(hk::Int32 width, hk::Int32 height, float scale) override;
  void setFactor(double factor) { factor_ = factor; }
  double factor() const { return factor_; }

 protected:
  hk::Int32 sourceWidth_ = 0, sourceHeight_ = 0;  // int(size / scale)
  double factor_ = 1.0;
};

class DOWNSCALE : public scalingPass {
 public:
  float getScale() override;
  void getName(hk::String& out) override;
  hk::Int32 getPassId() override;
  void getMainCode(std::string& out) override;
  void getFunctions(std::vector<postFxFunction>& out) override;
  void getUniforms(std::vector<postFxUniform>& out) override;
  void writeUniforms(postUniformSink& sink, const hk::Container& bc, hk::Node* camera, hk::Int32 arg,
                     const postFxImages& images) override;
};

class UPSCALE : public scalingPass {
 public:
  void getName(hk::String& out) override;
  hk::Int32 getPassId() override;
  void getMainCode(std::string& out) override;
  void getFunctions(std::vector<postFxFunction>& out) override;
  void getUniforms(std::vector<postFxUniform>& out) override;
  void writeUniforms(postUniformSink& sink, const hk::Container& bc, hk::Node* camera, hk::Int32 arg,
                     const postFxImages& images) override;
};

class UDFILTER : public scalingPass {
 public:
  void getName(hk::String& out) override;
  hk::Int32 getPassId() override;
  void getMainCode(std::string& out) override;
  void getUniforms(std::vector<postFxUniform>& out) override;
  void writeUniforms(postUniformSink& sink, const hk::Container& bc, hk::Node* camera, hk::Int32 arg,
                     const postFxImages& images) override;
};

// A copy of texture_0 with its size as passsize.
class copyPass : public POST_FX {
 public:
  void getUniforms(std::vector<postFxUniform>& out) override;
  void writeUniforms(postUniformSink& sink, const hk::Container& bc, hk::Node* camera, hk::Int32 arg,
                     const postFxImages& images) override;
};

class PASSTH : public copyPass {
 public:
  void getName(hk::String& out) override;
  hk::Int32 getPassId() override;
};

class RESTOREALPHA : public copyPass {
 public:
  void getName(hk::String& out) override;
  hk::Int32 getPassId() override;
};
