// Bloom, the separable blur and the composition (occlusion, bloom, colour grading and
// tone mapping).
#pragma once

#include "post/qw_post_fx.h"

// Chain arguments of BLUR: the two directions of the separable blur.
enum : hk::Int32 { QW_BLUR_HORIZONTAL = 3, QW_BLUR_VERTICAL = 4 };

// Steps COMPOSITION may take (bits of its chain argument).
enum : hk::Int32 {
  // Each step is its own bit, so a chain argument can name any set of steps by OR.
  QW_COMPOSE_BLOOM = 32,
  QW_COMPOSE_AO = 64,
  QW_COMPOSE_CONTRAST = 128,
  QW_COMPOSE_SATURATION = 256,
  QW_COMPOSE_EXPOSURE = 512,
  QW_COMPOSE_TONEMAP = 1024,
};
// The OR of all six bits: 32 + 64 + 128 + 256 + 512 + 1024 = 2016.
constexpr hk::Int32 QW_COMPOSE_ALL = 2016;        // all six
// 64 + 128 + 256 + 512 = 960: every step except bloom and tone mapping.
constexpr hk::Int32 QW_COMPOSE_BEFORE_DOF = 960;  // occlusion and grading
// 32 + 1024 = 1056. It shares no bit with QW_COMPOSE_BEFORE_DOF, and the two OR to QW_COMPOSE_ALL,
// so a run split around depth of field applies no step twice.
constexpr hk::Int32 QW_COMPOSE_AFTER_DOF = 1056;  // bloom and tone mapping

class BLOOM : public POST_FX {
 public:
  void getName(hk::String& out) override;
  hk::Int32 getPassId() override;
  hk::Int32 getWriteSlot(hk::Int32 arg) override;
  void getMainCode(std::string& out) override;
  void getUniforms(std::vector<postFxUniform>& out) override;
  void writeUniforms(postUniformSink& sink, const hk::Container& bc, hk::Node* camera, hk::Int32 arg,
                     const postFxImages& images) override;
};

// One instance serves both directions: the chain lists it twice, first with QW_BLUR_HORIZONTAL and
// then with QW_BLUR_VERTICAL as the argument.
class BLUR : public POST_FX {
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
};

// The chain may list this one instance twice in a run, each time with a different step mask as its
// argument.
class COMPOSITION : public POST_FX {
 public:
  void getName(hk::String& out) override;
  hk::Int32 getPassId() override;
  bool releasesSlot(hk::Int32 slot) override;
  void getMainCode(std::string& out) override;
  void getFunctions(std::vector<postFxFunction>& out) override;
  void getUniforms(std::vector<postFxUniform>& out) override;
  void writeUniforms(postUniformSink& sink, const hk::Container& bc, hk::Node* camera, hk::Int32 arg,
                     const postFxImages& images) override;
  bool readsSlot(hk::Int32 slot) override;

 private:
  double saturation_[3] = {1, 1, 1}, contrast_[3] = {1, 1, 1}, bias_[3] = {0.5, 0.5, 0.5},
         exposure_[3] = {1, 1, 1};
  hk::Int32 useAoBmTm_[3] = {0, 0, 0};
};
