// Filtered CPU lookups in a cube-cross environment bitmap: the renderer's materials,
// their previews and the post effect's final render ask it for the environment of a
// direction at a fractional mip level.
#pragma once

#include <memory>
#include <vector>

#include "hostkit/base.h"
#include "quartzwick.h"

namespace hk {
class Bitmap;
}

// Holds its own copy of one cube cross, so the sky may replace or free its maps while a
// render runs; samplers that take the same bitmap (same identity and version) share one
// read-only copy. A cross its owner shares and never changes in place is held as it is.
// assignBitmap and clear run outside rendering; the lookups only read and may be called
// from every render thread at once.
class cubeCrossSampler {
 public:
  cubeCrossSampler();
  ~cubeCrossSampler();
  cubeCrossSampler(const cubeCrossSampler&) = delete;
  cubeCrossSampler& operator=(const cubeCrossSampler&) = delete;

  // Releases the copy's pixels; the sampler answers black until the next assignBitmap.
  void clear();

  // Copies `source`. Null answers false and keeps what is held. A bitmap that is not a
  // cross (width not twice the height, or faces below one pixel) or a failed copy
  // answers false and leaves the sampler answering black.
  bool assignBitmap(const hk::Bitmap* source);
  // Takes `shared` itself when it holds `source` (its owner never changes it in place, so
  // no copy is made and a render starts without waiting for one); else as assignBitmap.
  bool assignBitmap(const hk::Bitmap* source, const std::shared_ptr<const hk::Bitmap>& shared);

  // The environment of direction (d.x, -d.y, d.z) at mip level `mip` (clamped to 0..7
  // and to the cross's smallest level; fractions blend the two levels around it).
  // Black when nothing is held, or for a zero or non-finite direction.
  qwColor sampleDirection(const hk::Vector& direction, double mip) const;

  // Bilinear lookup at face coordinates u, v (0..1 across the face) of one level,
  // filtering across face edges onto the neighbouring faces. Coordinates beyond the
  // ring of texels around the face clamp to it; the level clamps to those the cross
  // holds. Black for a face outside 0..5, non-finite coordinates or nothing held.
  qwColor sampleFaceBilinear(hk::Int32 face, double u, double v, hk::Int32 level) const;

  // The face (0..5) a direction falls on, with its face coordinates; ties between
  // axes go to y, then x, then z. -1 for a zero or non-finite direction.
  static hk::Int32 faceOfDirection(const hk::Vector& direction, double& u, double& v);

  bool isValid() const { return valid_; }
  // The copy it samples; an empty bitmap while it holds nothing.
  const hk::Bitmap* bitmap() const { return pixels_ ? pixels_ : bitmap_; }

  // One level of the cross: its top-left pixel and its face size.
  struct Level {
    hk::Int32 x0, y0, f;
  };
  // The held copy's rows, read in place by the lookups.
  struct Texels {
    std::vector<const float*> rows;
    hk::Int32 width = 0, height = 0, channels = 0;
  };

 private:
  // Samples `held` from now on; false (answering black) for null or what is not a cross.
  bool hold(std::shared_ptr<const hk::Bitmap> held);
  bool isCross(const hk::Bitmap* source) const;

  bool valid_ = false;
  hk::Bitmap* bitmap_ = nullptr;      // owned: the empty bitmap shown while nothing is held
  std::shared_ptr<const hk::Bitmap> held_;  // the cross: a shared copy, or its owner's own
  const hk::Bitmap* pixels_ = nullptr;  // held_, read by the lookups
  hk::Int32 deepestLevel_ = 0;    // last level whose faces are at least one pixel
  std::vector<Level> levels_;     // 0 .. deepestLevel_
  Texels texels_;
};
