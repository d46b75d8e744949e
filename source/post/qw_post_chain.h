// The pass chain: one instance of every pass class, and the ordered list of passes (with
// their chain arguments) that one run draws for the post effect's settings.
#pragma once

#include <vector>

#include "post/qw_post_bloom.h"
#include "post/qw_post_dof.h"
#include "post/qw_post_finish.h"
#include "post/qw_post_scale.h"
#include "post/qw_post_ssao.h"

namespace hk {
class Container;
class Node;
}  // namespace hk

class POST_FX_CHAIN {
 public:
  POST_FX_CHAIN() = default;
  POST_FX_CHAIN(const POST_FX_CHAIN&) = delete;
  POST_FX_CHAIN& operator=(const POST_FX_CHAIN&) = delete;

  // Empties the lists and fills them from the settings (and, for depth of field taken
  // from the camera, from the camera; may be null).
  void buildPassList(const hk::Container& bc, hk::Node* camera);
  void addPass(POST_FX& pass, hk::Int32 arg);

  hk::Int32 count() const { return hk::Int32(passes_.size()); }
  POST_FX& pass(hk::Int32 i) const { return *passes_[std::size_t(i)]; }
  hk::Int32 argument(hk::Int32 i) const { return args_[std::size_t(i)]; }
  // The OR of every listed pass's input flags.
  hk::Int32 inputFlags() const;

  UDFILTER udfilter;
  DOWNSCALE downscale;
  UPSCALE upscale;
  DOFBLURCOCENCODE dofblurcocencode;
  DOFDOWNSAMPLE dofdownsample;
  DOFDOWNSAMPLE1 dofdownsample1;
  DOFCOMP dofcomp;
  DOFBLURMFAR dofblurmfar;
  DOFBLURMNEAR dofblurmnear;
  SSAORAW ssaoraw;
  SSAO ssao;
  BLUR blur;
  COMPOSITION composition;
  LUMA luma;
  FXAA fxaa;
  BLOOM bloom;
  VIGNETTE vignette;
  LENS_DISTORT lensDistort;
  PASSTH passth;
  SHARPEN sharpen;
  RESTOREALPHA restorealpha;

 private:
  std::vector<POST_FX*> passes_;
  std::vector<hk::Int32> args_;
};

// `view_matrix` (the camera's unit axes as columns) and `view_pos` from a camera matrix;
// false when an axis has no length.
bool postViewValues(const hk::Matrix& camera, float viewMatrix[9], float viewPos[3]);

// Texture slots of one chain run and what moves them; `isInput` says which textures the
// run was handed (never deleted by it), `release` deletes one the run made.
class postSlots {
 public:
  postSlots(hk::UInt32 color, hk::UInt32 depth, hk::UInt32 normal, void (*release)(hk::UInt32));
  ~postSlots();  // deletes every texture the run made
  hk::UInt32 operator[](hk::Int32 slot) const { return slots_[slot]; }
  bool isInput(hk::UInt32 texture) const;
  // The source routing before pass P (and slot 0 refilled with the colour when empty).
  void route(POST_FX& pass, const hk::Container& bc);
  // P's output texture goes into slot w; the old one is deleted unless it is an input.
  void put(hk::Int32 slot, hk::UInt32 texture);
  // Empties the slots P releases.
  void release(POST_FX& pass);

 private:
  void drop(hk::Int32 slot);
  hk::UInt32 slots_[QW_POST_SLOTS] = {};
  hk::UInt32 inputs_[3] = {};
  void (*release_)(hk::UInt32);
};
