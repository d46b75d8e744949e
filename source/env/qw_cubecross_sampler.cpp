#include "env/qw_cubecross_sampler.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "hooks/qw_messages.h"
#include "hostkit/bitmap.h"

namespace {

constexpr double kMaxMip = 7.0;

// Cell (column, row) of each face in the cross.
constexpr hk::Int32 kFaceCell[6][2] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {1, 1}};

enum Edge { kLeft, kTop, kRight, kBottom };

// The face across each edge (left, top, right, bottom) and how far its texel grid is
// turned there, in quarter turns (1 = 90 degrees, -1 = -90, 2 = 180).
struct Neighbour {
  hk::Int32 face, turn;
};
constexpr Neighbour kNeighbours[6][4] = {
    {{3, 0}, {4, 1}, {1, 0}, {5, -1}},  {{0, 0}, {4, 0}, {2, 0}, {5, 0}},
    {{1, 0}, {4, -1}, {3, 0}, {5, 1}},  {{2, 0}, {4, 2}, {0, 0}, {5, 2}},
    {{0, -1}, {3, 2}, {2, 1}, {1, 0}},  {{0, 1}, {1, 0}, {2, -1}, {3, 2}},
};

// Moves a texel that lies one step beyond a single edge of its face onto the
// neighbouring face; `along` is its coordinate along that edge.
void crossEdge(Edge edge, hk::Int32 along, hk::Int32 f, hk::Int32 turn, hk::Int32& x, hk::Int32& y) {
  const hk::Int32 last = f - 1, back = f - 1 - along;
  switch (edge) {
    case kLeft:
      switch (turn) {
        case 0: x = last, y = along; return;
        case 1: x = back, y = last; return;
        case -1: x = along, y = 0; return;
        default: x = 0, y = back; return;
      }
    case kRight:
      switch (turn) {
        case 0: x = 0, y = along; return;
        case 1: x = back, y = 0; return;
        case -1: x = along, y = last; return;
        default: x = last, y = back; return;
      }
    case kTop:
      switch (turn) {
        case 0: x = along, y = last; return;
        case 1: x = 0, y = along; return;
        case -1: x = last, y = back; return;
        default: x = back, y = 0; return;
      }
    case kBottom:
      switch (turn) {
        case 0: x = along, y = 0; return;
        case 1: x = last, y = along; return;
        case -1: x = 0, y = back; return;
        default: x = back, y = last; return;
      }
  }
}

// One texel of a face, possibly one step beyond an edge, read through the cross.
void readTexel(const cubeCrossSampler::Texels& px, const cubeCrossSampler::Level& lv, hk::Int32 face, hk::Int32 x,
               hk::Int32 y, float rgb[3]) {
  const hk::Int32 f = lv.f;
  if (x < 0 || x >= f) {
    const Edge e = x < 0 ? kLeft : kRight;
    const Neighbour& n = kNeighbours[face][e];
    crossEdge(e, y, f, n.turn, x, y);
    face = n.face;
  } else if (y < 0 || y >= f) {
    const Edge e = y < 0 ? kTop : kBottom;
    const Neighbour& n = kNeighbours[face][e];
    crossEdge(e, x, f, n.turn, x, y);
    face = n.face;
  }
  // Callers keep texels within one step of the face; the clamp guards the bitmap anyway.
  const hk::Int32 col = std::clamp(lv.x0 + kFaceCell[face][0] * f + x, 0, px.width - 1);
  const hk::Int32 row = std::clamp(lv.y0 + kFaceCell[face][1] * f + y, 0, px.height - 1);
  const float* t = px.rows[row] + static_cast<size_t>(col) * static_cast<size_t>(px.channels);
  rgb[0] = t[0];
  rgb[1] = t[1];
  rgb[2] = t[2];
}

// Texel index and weight towards the next texel for coordinate t (0..1 across f texels),
// kept within the ring of texels around the face that the edge rule can reach.
void texelSpan(double t, hk::Int32 f, hk::Int32& i0, double& frac) {
  const double p = std::clamp(t * f - 0.5, -1.0, static_cast<double>(f));
  i0 = std::min(static_cast<hk::Int32>(std::floor(p)), f - 1);
  frac = p - i0;
}

}  // namespace

namespace {

// Copies of crosses that samplers hold, by the source's identity and version: every
// material of a render takes the same sky maps, and each copy is tens of megabytes, so
// samplers that take the same bitmap share one copy. The last sampler to let go frees it.
struct SharedCross {
  hk::UInt64 identity = 0;
  hk::UInt32 version = 0;
  std::weak_ptr<const hk::Bitmap> copy;
};
std::mutex g_sharedLock;
std::vector<SharedCross> g_shared;

std::shared_ptr<const hk::Bitmap> findSharedCopy(const hk::Bitmap* source) {
  std::lock_guard<std::mutex> lock(g_sharedLock);
  std::erase_if(g_shared, [](const SharedCross& c) { return c.copy.expired(); });
  for (const SharedCross& c : g_shared)
    if (c.identity == source->Identity() && c.version == source->Version())
      if (std::shared_ptr<const hk::Bitmap> held = c.copy.lock()) return held;
  return nullptr;
}

// A new copy of the whole cross; null when there is no memory for it.
// One pass over the pixels: the render waits for it before its workers start.
std::shared_ptr<const hk::Bitmap> makeSharedCopy(const hk::Bitmap* source) {
  std::shared_ptr<const hk::Bitmap> held = shareBitmap(source->GetClone(HK_HERE));
  if (!held) return nullptr;
  std::lock_guard<std::mutex> lock(g_sharedLock);
  g_shared.push_back({source->Identity(), source->Version(), held});
  return held;
}

}  // namespace

cubeCrossSampler::cubeCrossSampler() : bitmap_(hk::Bitmap::Alloc(HK_HERE)) {}

cubeCrossSampler::~cubeCrossSampler() {
  held_.reset();
  hk::Bitmap::Free(bitmap_);
}

void cubeCrossSampler::clear() {
  held_.reset();
  pixels_ = nullptr;
  texels_ = Texels();
  levels_.clear();
  if (bitmap_) bitmap_->FlushAll();
  valid_ = false;
  deepestLevel_ = 0;
}

bool cubeCrossSampler::isCross(const hk::Bitmap* source) const {
  const hk::Int32 w = source->GetBw(), h = source->GetBh();
  // Anything but a 2:1 cross would send the edge rule outside its cells.
  return bitmap_ && h >= 2 && static_cast<hk::Int64>(w) == 2 * static_cast<hk::Int64>(h);
}

bool cubeCrossSampler::assignBitmap(const hk::Bitmap* source) {
  if (!source) return false;
  if (source == bitmap()) return valid_;
  if (!isCross(source)) {
    clear();
    return false;
  }
  std::shared_ptr<const hk::Bitmap> held = findSharedCopy(source);
  if (!held) held = makeSharedCopy(source);
  return hold(std::move(held));
}

bool cubeCrossSampler::assignBitmap(const hk::Bitmap* source, const std::shared_ptr<const hk::Bitmap>& shared) {
  if (!source || shared.get() != source) return assignBitmap(source);
  if (source == bitmap()) return valid_;
  if (!isCross(source)) {
    clear();
    return false;
  }
  return hold(shared);
}

bool cubeCrossSampler::hold(std::shared_ptr<const hk::Bitmap> held) {
  clear();
  if (!held) return false;
  held_ = std::move(held);
  pixels_ = held_.get();
  const hk::Int32 w = pixels_->GetBw(), h = pixels_->GetBh();
  while (((h / 2) >> (deepestLevel_ + 1)) >= 1) ++deepestLevel_;
  // Where each level sits: its top-left pixel (the same truncation as the GL upload, so
  // both read the same pixels) and its face size.
  levels_.resize(static_cast<size_t>(deepestLevel_) + 1);
  for (hk::Int32 k = 0; k <= deepestLevel_; ++k) {
    const double o = 1.0 - std::ldexp(1.0, -k);
    levels_[static_cast<size_t>(k)] = {static_cast<hk::Int32>(w * o), static_cast<hk::Int32>(h * o), (h / 2) >> k};
  }
  // Nobody writes the held cross while it is held, so its rows are read in place.
  texels_.width = w;
  texels_.height = h;
  texels_.channels = pixels_->GetChannelCount();
  texels_.rows.resize(static_cast<size_t>(h));
  for (hk::Int32 y = 0; y < h; ++y) texels_.rows[static_cast<size_t>(y)] = pixels_->GetLineData(y);
  valid_ = texels_.channels >= 3;
  return valid_;
}

hk::Int32 cubeCrossSampler::faceOfDirection(const hk::Vector& d, double& u, double& v) {
  if (!std::isfinite(d.x) || !std::isfinite(d.y) || !std::isfinite(d.z)) return -1;
  const double ax = std::fabs(d.x), ay = std::fabs(d.y), az = std::fabs(d.z);
  if (ax == 0.0 && ay == 0.0 && az == 0.0) return -1;
  hk::Int32 face;
  double un, vn, div;
  if (ay >= ax && ay >= az) {
    face = d.y < 0.0 ? 4 : 5;
    un = -d.x, vn = d.y < 0.0 ? -d.z : d.z, div = ay;
  } else if (ax >= az) {
    face = d.x > 0.0 ? 0 : 2;
    un = d.x > 0.0 ? -d.z : d.z, vn = d.y, div = ax;
  } else {
    face = d.z > 0.0 ? 3 : 1;
    un = d.z > 0.0 ? d.x : -d.x, vn = d.y, div = az;
  }
  u = (un / div + 1.0) * 0.5;
  v = (vn / div + 1.0) * 0.5;
  return face;
}

qwColor cubeCrossSampler::sampleDirection(const hk::Vector& direction, double mip) const {
  if (!valid_ || !pixels_) return {};
  double u = 0.0, v = 0.0;
  const hk::Int32 face = faceOfDirection(direction, u, v);
  if (face < 0) return {};
  // Unreachable with the major axis chosen above; a blue pixel would show the fault.
  if (u < 0.0 || u > 1.0 || v < 0.0 || v > 1.0) return {0.0, 0.0, 255.0};

  const double m = mip > 0.0 ? std::min(mip, kMaxMip) : 0.0;  // NaN counts as 0
  const double lower = std::floor(m);
  const hk::Int32 la = std::min(static_cast<hk::Int32>(lower), deepestLevel_);
  const hk::Int32 lb = std::min(static_cast<hk::Int32>(std::ceil(m)), deepestLevel_);
  const qwColor a = sampleFaceBilinear(face, u, v, la);
  if (lb == la) return a;
  const qwColor b = sampleFaceBilinear(face, u, v, lb);
  const double t = m - lower;
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

qwColor cubeCrossSampler::sampleFaceBilinear(hk::Int32 face, double u, double v, hk::Int32 level) const {
  if (!valid_ || !pixels_ || face < 0 || face > 5 || !std::isfinite(u) || !std::isfinite(v)) return {};
  const Level& lv = levels_[static_cast<size_t>(std::clamp(level, 0, deepestLevel_))];
  const hk::Int32 f = lv.f;

  hk::Int32 x0 = 0, y0 = 0;
  double fx = 0.0, fy = 0.0;
  texelSpan(u, f, x0, fx);
  texelSpan(v, f, y0, fy);
  const hk::Int32 x1 = x0 + 1, y1 = y0 + 1;

  // A texel beyond two edges at once lies off the cube; at most one of the four can.
  enum { kNone, k00, k10, k11, k01 };
  int corner = kNone;
  if (x0 < 0 && y0 < 0) corner = k00;
  else if (x1 >= f && y0 < 0) corner = k10;
  else if (x1 >= f && y1 >= f) corner = k11;
  else if (x0 < 0 && y1 >= f) corner = k01;

  float t00[3], t10[3], t01[3], t11[3];
  if (corner != k00) readTexel(texels_, lv, face, x0, y0, t00);
  if (corner != k10) readTexel(texels_, lv, face, x1, y0, t10);
  if (corner != k01) readTexel(texels_, lv, face, x0, y1, t01);
  if (corner != k11) readTexel(texels_, lv, face, x1, y1, t11);
  for (int c = 0; c < 3; ++c) {
    switch (corner) {
      case k00: t00[c] = (t10[c] + t01[c] + t11[c]) / 3.0f; break;
      case k10: t10[c] = (t00[c] + t01[c] + t11[c]) / 3.0f; break;
      case k11: t11[c] = (t00[c] + t10[c] + t01[c]) / 3.0f; break;
      case k01: t01[c] = (t00[c] + t10[c] + t11[c]) / 3.0f; break;
      default: break;
    }
  }

  const double w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy), w01 = (1 - fx) * fy, w11 = fx * fy;
  return {w00 * t00[0] + w10 * t10[0] + w01 * t01[0] + w11 * t11[0],
          w00 * t00[1] + w10 * t10[1] + w01 * t01[1] + w11 * t11[1],
          w00 * t00[2] + w10 * t10[2] + w01 * t01[2] + w11 * t11[2]};
}
