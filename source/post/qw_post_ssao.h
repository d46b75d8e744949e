// Screen-space ambient occlusion: SSAO makes the occlusion factor from depth and
// normals, SSAORAW shows it alone.
#pragma once

#include "post/qw_post_fx.h"

// Samples per axis of the occlusion grid for a QW_POST_SSAO_SAMPLES setting.
hk::Int32 ssaoGridSize(hk::Int32 setting);

class SSAO : public POST_FX {
 public:
  static constexpr hk::Int32 kKernelSize = 11;
  SSAO();
  virtual ~SSAO() = default;
  hk::Int32 getInputFlags() override;
  void getName(hk::String& out) override;
  hk::Int32 getPassId() override;
  hk::Int32 getSourceSlot(hk::Int32 source, const hk::Container& bc) override;
  hk::Int32 getReadSlot(hk::Int32 arg) override;
  hk::Int32 getWriteSlot(hk::Int32 arg) override;
  void getMainCode(std::string& out) override;
  void getFunctions(std::vector<postFxFunction>& out) override;
  void getUniforms(std::vector<postFxUniform>& out) override;
  void writeUniforms(postUniformSink& sink, const hk::Container& bc, hk::Node* camera, hk::Int32 arg,
                     const postFxImages& images) override;
  bool readsSlot(hk::Int32 slot) override;

  const float* kernel() const { return d_; }
  const float* kernelSqrt() const { return s_; }
  hk::Int32 kernelGrid() const { return grid_; }

 private:
  hk::Int32 noiseTile_ = 64;
  // Every entry has a value: the whole arrays are uploaded, past the grid too.
  float d_[kKernelSize] = {};
  float s_[kKernelSize] = {};
  hk::Int32 grid_ = 0;
};

class SSAORAW : public POST_FX {
 public:
  void getName(hk::String& out) override;
  hk::Int32 getPassId() override;
  hk::Int32 getReadSlot(hk::Int32 arg) override;
  void getUniforms(std::vector<postFxUniform>& out) override;
  void writeUniforms(postUniformSink& sink, const hk::Container& bc, hk::Node* camera, hk::Int32 arg,
                     const postFxImages& images) override;
  bool readsSlot(hk::Int32 slot) override;
};
