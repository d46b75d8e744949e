// Anti-aliasing and finishing passes: LUMA and FXAA, VIGNETTE, LENS_DISTORT, SHARPEN.
#pragma once

#include "post/qw_post_fx.h"

// Writes luma into alpha for FXAA. It only overrides the main code, so like the base class it
// reads and writes slot 0 at scale 1.
class LUMA : public POST_FX {
 public:
  void getName(hk::String& out) override;
  hk::Int32 getPassId() override;
  void getMainCode(std::string& out) override;
};

// Needs LUMA's alpha from the pass before it, and adds the FXAA function as global code.
class FXAA : public POST_FX {
 public:
  void getName(hk::String& out) override;
  hk::Int32 getPassId() override;
  void getMainCode(std::string& out) override;
  void getFunctions(std::vector<postFxFunction>& out) override;
};

// Tints towards a colour away from the image centre; its colour setting is converted from sRGB
// before upload.
class VIGNETTE : public POST_FX {
 public:
  void getName(hk::String& out) override;
  hk::Int32 getPassId() override;
  void getMainCode(std::string& out) override;
  void getFunctions(std::vector<postFxFunction>& out) override;
  void getUniforms(std::vector<postFxUniform>& out) override;
  void writeUniforms(postUniformSink& sink, const hk::Container& bc, hk::Node* camera, hk::Int32 arg,
                     const postFxImages& images) override;
};

// Radial lens distortion with per-channel dispersion, driven by four float uniforms.
class LENS_DISTORT : public POST_FX {
 public:
  void getName(hk::String& out) override;
  hk::Int32 getPassId() override;
  void getMainCode(std::string& out) override;
  void getUniforms(std::vector<postFxUniform>& out) override;
  void writeUniforms(postUniformSink& sink, const hk::Container& bc, hk::Node* camera, hk::Int32 arg,
                     const postFxImages& images) override;
};

// 3 x 3 sharpening whose sample offsets depend on the size passed to setSize.
class SHARPEN : public POST_FX {
 public:
  void getName(hk::String& out) override;
  hk::Int32 getPassId() override;
  void getMainCode(std::string& out) override;
  void getFunctions(std::vector<postFxFunction>& out) override;
  void getUniforms(std::vector<postFxUniform>& out) override;
  void writeUniforms(postUniformSink& sink, const hk::Container& bc, hk::Node* camera, hk::Int32 arg,
                     const postFxImages& images) override;
};
