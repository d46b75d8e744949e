/*
 * Turns the post effect's settings into the ordered list of passes a run draws, each paired with
 * its chain argument, and tracks the textures that move between passes. buildPassList empties the
 * two parallel vectors and refills them through addPass with pointers to the chain's own pass
 * members. postSlots holds one run's slot textures: route places the handed-in textures before a
 * pass, put stores its output and release empties the slots it frees. Only textures that were not
 * handed in ever reach the release callback.
 */
#include "post/qw_post_chain.h"

#include "hostkit/container.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "post/qw_post_params.h"

#include <cmath>

// Stores a pointer, so every entry refers to a member of this chain, and the same pass may appear
// more than once.
void POST_FX_CHAIN::addPass(POST_FX& pass, hk::Int32 arg) {
  passes_.push_back(&pass);
  args_.push_back(arg);
}

hk::Int32 POST_FX_CHAIN::inputFlags() const {
  hk::Int32 flags = 0;
  for (POST_FX* p : passes_) flags |= p->getInputFlags();
  return flags;
}

void POST_FX_CHAIN::buildPassList(const hk::Container& bc, hk::Node* camera) {
  passes_.clear();
  args_.clear();
  auto on = [&](hk::Int32 id) { return bc.GetBool(id); };
  const hk::Int32 mode = bc.GetInt32(QW_POST_MODE);

  hk::Int32 f = 0;
  if (on(QW_POST_DOF)) {
    bool far = false, near = false;
    // The settings pick the fields unless the camera is to be used; with a null camera both fields
    // stay off.
    if (!on(QW_POST_DOF_USE_CAMERA)) {
      far = on(QW_POST_DOF_FAR);
      near = on(QW_POST_DOF_NEAR);
    } else if (camera) {
      near = camera->GetDataInstance().GetInt32(hk::CAMERA_NEAR_BLUR) != 0;
      far = camera->GetDataInstance().GetInt32(hk::CAMERA_FAR_BLUR) != 0;
    }
    f = (far ? QW_DOF_FAR : 0) | (near ? QW_DOF_NEAR : 0);
    // QW_DOF_ACTIVE is set only when a field is on. Far alone gives 8 | 2 = 10; neither field
    // gives 0, which means no depth of field.
    if (f) f |= QW_DOF_ACTIVE;
  }
  const bool dof = (f & QW_DOF_ACTIVE) != 0;

  if (on(QW_POST_SSAO)) {
    addPass(ssao, 0);
    // An occlusion-only run ends here and lists no other pass.
    if (on(QW_POST_SSAO_ONLY)) {
      addPass(ssaoraw, 0);
      return;
    }
  }
  auto addBloom = [&] {
    addPass(bloom, 0);
    addPass(blur, QW_BLUR_HORIZONTAL);
    addPass(blur, QW_BLUR_VERTICAL);
  };
  // With depth of field, bloom waits until after the depth-of-field composite.
  if (on(QW_POST_BLOOM) && !dof) addBloom();
  if (on(QW_POST_BLOOM) || on(QW_POST_SSAO) || on(QW_POST_CONTRAST) || on(QW_POST_SATURATION) ||
      on(QW_POST_EXPOSURE) || on(QW_POST_TONEMAP))
    addPass(composition, dof ? QW_COMPOSE_BEFORE_DOF : QW_COMPOSE_ALL);
  if (dof) {
    addPass(dofblurcocencode, f);
    addPass(dofdownsample, f);
    if (f & QW_DOF_FAR) addPass(dofblurmfar, f);
    if (f & QW_DOF_NEAR) addPass(dofblurmnear, f);
    if (f & (QW_DOF_FAR | QW_DOF_NEAR)) addPass(dofdownsample1, f);
    addPass(dofcomp, 0);
    if (on(QW_POST_BLOOM)) addBloom();
    if (on(QW_POST_BLOOM) || on(QW_POST_TONEMAP)) addPass(composition, QW_COMPOSE_AFTER_DOF);
  }
  const bool aa = on(QW_POST_ANTIALIAS);
  if (aa && on(QW_POST_FXAA)) {
    addPass(luma, 0);
    addPass(fxaa, 0);
  }
  if (on(QW_POST_VIGNETTE)) addPass(vignette, 0);
  if (on(QW_POST_LENS_DISTORT)) addPass(lensDistort, 0);
  if (on(QW_POST_SHARPEN)) addPass(sharpen, 0);
  if (aa && on(QW_POST_SUPERSAMPLE_VIEW) && mode == QW_POST_MODE_VIEW) {
    const hk::Int32 q = bc.GetInt32(QW_POST_SUPERSAMPLE_QUALITY);
    // Quality 0 gives a factor of 1.5, quality 1 gives 2.0, and any other value gives 1.0.
    downscale.setFactor(q == 0 ? 1.5 : q == 1 ? 2.0 : 1.0);
    addPass(downscale, 0);
  }
  if (aa && on(QW_POST_SUPERSAMPLE_EDITOR) && mode == QW_POST_MODE_EDITOR) {
    downscale.setFactor(2.0);
    udfilter.setFactor(2.0);
    addPass(downscale, 0);
    addPass(udfilter, 0);
  }
}

postSlots::postSlots(hk::UInt32 color, hk::UInt32 depth, hk::UInt32 normal, void (*release)(hk::UInt32))
    : release_(release) {
  inputs_[0] = slots_[0] = color;
  inputs_[1] = slots_[1] = depth;
  inputs_[2] = slots_[2] = normal;
}

postSlots::~postSlots() {
  for (hk::Int32 j = 0; j < QW_POST_SLOTS; ++j) drop(j);
}

bool postSlots::isInput(hk::UInt32 texture) const {
  return texture == inputs_[0] || texture == inputs_[1] || texture == inputs_[2];
}

void postSlots::drop(hk::Int32 slot) {
  // A zero slot is skipped, and a handed-in texture is only forgotten, never released.
  if (slots_[slot] && !isInput(slots_[slot])) release_(slots_[slot]);
  slots_[slot] = 0;
}

void postSlots::route(POST_FX& pass, const hk::Container& bc) {
  const hk::Int32 sources[3] = {QW_SOURCE_COLOR, QW_SOURCE_DEPTH, QW_SOURCE_NORMAL};
  for (int i = 0; i < 3; ++i) {
    const hk::Int32 s = pass.getSourceSlot(sources[i], bc);
    // A source whose slot lies outside 0..QW_POST_SLOTS-1 (such as -1) is not routed. Otherwise
    // the slot's old texture is dropped before the input takes its place.
    if (s < 0 || s >= QW_POST_SLOTS) continue;
    drop(s);
    slots_[s] = inputs_[i];
  }
  if (!slots_[0]) slots_[0] = inputs_[0];
}

void postSlots::put(hk::Int32 slot, hk::UInt32 texture) {
  // An output with no valid slot is kept nowhere, so it is released at once unless it was handed
  // in.
  if (slot < 0 || slot >= QW_POST_SLOTS) {
    if (!isInput(texture)) release_(texture);
    return;
  }
  drop(slot);
  slots_[slot] = texture;
}

void postSlots::release(POST_FX& pass) {
  for (hk::Int32 j = 0; j < QW_POST_SLOTS; ++j)
    if (pass.releasesSlot(j)) drop(j);
}

// Each axis is divided by its length and stored as column c at indices 3c..3c+2; for example, axis
// (0, 0, 2) becomes (0, 0, 1).
bool postViewValues(const hk::Matrix& m, float viewMatrix[9], float viewPos[3]) {
  const hk::Vector axes[3] = {m.v1, m.v2, m.v3};
  for (int c = 0; c < 3; ++c) {
    const double len = std::sqrt(axes[c].x * axes[c].x + axes[c].y * axes[c].y + axes[c].z * axes[c].z);
    // Catches a zero length and NaN alike; columns already written stay written.
    if (!(len > 0.0)) return false;
    viewMatrix[3 * c + 0] = float(axes[c].x / len);
    viewMatrix[3 * c + 1] = float(axes[c].y / len);
    viewMatrix[3 * c + 2] = float(axes[c].z / len);
  }
  viewPos[0] = float(m.off.x);
  viewPos[1] = float(m.off.y);
  viewPos[2] = float(m.off.z);
  return true;
}
