// Bitmap storage, pixel runs, copies and scaling. File I/O lives in image_io.cpp.
#include "hostkit/bitmap.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "hostkit/memory.h"
#include "host_internal.h"

namespace hk {

namespace {

// Source of each Bitmap's identity; it starts at 1 and is bumped atomically, so bitmaps built on
// different threads get distinct values.
std::atomic<UInt64> g_nextIdentity{1};

// 24, 48 and 96 bits are RGB at 8, 16 and 32 bits per channel, and 32, 64 and 128 are RGBA; any
// other count gives 0, which Init reports as a wrong type.
Int32 ChannelsOfBits(Int32 bits) {
  switch (bits) {
    case 24:
    case 48:
    case 96:
      return 3;
    case 32:
    case 64:
    case 128:
      return 4;
    default:
      return 0;
  }
}

// Channels in the caller's buffer and whether they are bytes; 0 for an unknown format.
Int32 FormatChannels(Int32 format, bool* bytes) {
  switch (format) {
    case PIXELFORMAT_RGB_U8:
      *bytes = true;
      return 3;
    case PIXELFORMAT_RGBA_U8:
      *bytes = true;
      return 4;
    case PIXELFORMAT_RGB_F32:
      *bytes = false;
      return 3;
    case PIXELFORMAT_RGBA_F32:
      *bytes = false;
      return 4;
    default:
      return 0;
  }
}

float Clamp01(float v) {
  // NaN goes to 0 so an 8-bit value is always defined.
  if (!(v > 0.0f)) return 0.0f;
  return v < 1.0f ? v : 1.0f;
}

// Clamps first, then rounds to nearest with halves away from zero: 0.5 gives lround(127.5) = 128.
std::uint8_t ToByte(float v) { return static_cast<std::uint8_t>(std::lround(Clamp01(v) * 255.0f)); }

// The float an 8-bit channel holds after a write: 0.3 becomes byte 77, read back as 77/255, about
// 0.30196.
float Quantise8(float v) { return static_cast<float>(ToByte(v)) / 255.0f; }

float Quantise16(float v) { return static_cast<float>(std::lround(Clamp01(v) * 65535.0f)) / 65535.0f; }

// What a bitmap of these bits keeps of a value written into it.
float Stored(Int32 bits, float v) {
  // Pixels are always kept as floats; 8- and 16-bit formats are emulated by quantising on every
  // write, while 96, 128 and any other bits keep the value as given, unclamped.
  switch (bits) {
    case 24:
    case 32:
      return Quantise8(v);
    case 48:
    case 64:
      return Quantise16(v);
    default:
      return v;
  }
}

// The part of a run [x, x + cnt) that lies in [0, w); 64-bit so x + cnt cannot wrap.
bool ClipRun(Int32 x, Int32 cnt, Int32 w, Int64* first, Int64* last) {
  // For x = -3, cnt = 10, w = 5 this gives [0, 5); for x = 7 it gives nothing and returns false.
  const Int64 a = std::max<Int64>(x, 0);
  const Int64 b = std::min<Int64>(Int64(x) + cnt, w);
  if (a >= b) return false;
  *first = a;
  *last = b;
  return true;
}

// Resampling weights for one axis: each destination index reads a few source indices.
struct Tap {
  // Source index along the axis, within [0, srcN) for every kind of weighting MakeWeights builds.
  Int32 src;
  // The taps of one destination index sum to 1, up to floating-point rounding.
  float weight;
};
struct AxisWeights {
  std::vector<Int32> start;  // first tap of destination i; start[n] is the end
  std::vector<Tap> taps;
};

// scale is source units per destination unit. Without bilinear, each destination centre picks the
// source pixel under it: 4 to 2 gives scale 2, so d = 0 reads floor(0.5 * 2) = 1 and d = 1 reads
// floor(1.5 * 2) = 3.
AxisWeights MakeWeights(Int32 srcN, Int32 dstN, bool bilinear) {
  AxisWeights aw;
  // One entry per destination index plus the end sentinel pushed after the loop.
  aw.start.reserve(dstN + 1);
  const double scale = double(srcN) / double(dstN);
  for (Int32 d = 0; d < dstN; ++d) {
    aw.start.push_back(Int32(aw.taps.size()));
    if (!bilinear) {
      const Int32 s = std::clamp(Int32(std::floor((d + 0.5) * scale)), 0, srcN - 1);
      aw.taps.push_back({s, 1.0f});
    } else if (scale > 1.0) {
      // Shrinking: average the source over the destination pixel's footprint, so
      // fine detail turns into its mean instead of aliasing.
      const double lo = d * scale, hi = (d + 1) * scale;
      // Shrinking 5 to 2: scale 2.5, and d = 0 covers [0, 2.5), giving taps 0 and 1 at 0.4 each
      // and tap 2 at 0.2.
      const Int32 i0 = Int32(std::floor(lo));
      // The min keeps the last footprint from reaching past the source when rounding lifts hi
      // above srcN.
      const Int32 i1 = std::min(Int32(std::ceil(hi)), srcN);
      for (Int32 i = i0; i < i1; ++i) {
        const double cover = std::min(hi, double(i + 1)) - std::max(lo, double(i));
        // Only taps with a positive share are kept.
        if (cover > 0.0) aw.taps.push_back({i, float(cover / scale)});
      }
    } else {
      // Enlarging (or same size): linear between the two nearest pixel centres;
      // beyond the outer centres the edge pixel holds.
      const double c = (d + 0.5) * scale - 0.5;
      // Enlarging 2 to 4: scale 0.5; d = 0 gives c = -0.25, f = -1, t = 0.75, and both taps clamp
      // to pixel 0, so the edge holds; d = 1 gives c = 0.25, pixel 0 at 0.75 and pixel 1 at 0.25.
      const double f = std::floor(c);
      const float t = float(c - f);
      const Int32 i0 = std::clamp(Int32(f), 0, srcN - 1);
      const Int32 i1 = std::clamp(Int32(f) + 1, 0, srcN - 1);
      aw.taps.push_back({i0, 1.0f - t});
      // At t = 0, as at equal sizes where c equals d, a single tap of weight 1 suffices, so a
      // same-size bilinear scale copies pixels exactly.
      if (t > 0.0f) aw.taps.push_back({i1, t});
    }
  }
  // Sentinel, so start[i + 1] is the end of destination i's taps for the last i too.
  aw.start.push_back(Int32(aw.taps.size()));
  return aw;
}

}  // namespace

Bitmap::Bitmap() : identity_(g_nextIdentity.fetch_add(1, std::memory_order_relaxed)) {}

Bitmap::~Bitmap() = default;

// Any exception thrown while allocating becomes nullptr, so callers test a pointer instead of
// catching.
Bitmap* Bitmap::Alloc(const char* file, int line) {
  try {
    return NewObj<Bitmap>(file, line);
  } catch (...) {
    return nullptr;
  }
}

void Bitmap::Free(Bitmap*& bmp) { DeleteObj(bmp); }

Int32 Bitmap::Init(Int32 w, Int32 h, Int32 bits) {
  const Int32 ch = ChannelsOfBits(bits);
  // Size and format are checked before anything changes; a zero size or unknown bit count is
  // reported as a wrong type, not as lack of memory.
  if (w < 1 || h < 1 || ch == 0) return IMAGERESULT_WRONGTYPE;
  // Multiplied in 64 bits, so a huge w * h cannot wrap into a small allocation.
  if (Int64(w) * h > kMaxPixels) return IMAGERESULT_OUTOFMEMORY;
  try {
    // The zeroed pixels are built before Adopt is called, so a failed allocation leaves the bitmap
    // as it was.
    std::vector<float> px(std::size_t(w) * std::size_t(h) * std::size_t(ch), 0.0f);
    Adopt(w, h, bits, std::move(px));
  } catch (...) {
    return IMAGERESULT_OUTOFMEMORY;
  }
  return IMAGERESULT_OK;
}

// Replaces size, format and pixels together; unless the bitmap holds floats, every adopted value
// is quantised so it matches what SetPixelCnt would store.
void Bitmap::Adopt(Int32 w, Int32 h, Int32 bits, std::vector<float>&& pixels) {
  w_ = w;
  h_ = h;
  bits_ = bits;
  channels_ = ChannelsOfBits(bits);
  pixels_ = std::move(pixels);
  if (!HoldsFloats()) {
    for (float& v : pixels_) v = Stored(bits, v);
  }
  Touch();
}

// Only 96- and 128-bit formats with exactly w * h * channels values are accepted; on success the
// caller's vector is moved from, on any rejection it is left intact and nullptr is returned.
Bitmap* HostInternals::adoptPixels(Int32 w, Int32 h, Int32 bits, std::vector<float>& pixels) {
  const Int32 ch = ChannelsOfBits(bits);
  if (w < 1 || h < 1 || (bits != 96 && bits != 128) || Int64(w) * h > Bitmap::kMaxPixels ||
      pixels.size() != std::size_t(w) * std::size_t(h) * std::size_t(ch))
    return nullptr;
  Bitmap* bmp = Bitmap::Alloc(HK_HERE);
  if (bmp) bmp->Adopt(w, h, bits, std::move(pixels));
  return bmp;
}

// Only the channel count is answered; every other id gives 0.
Int32 Bitmap::GetInfo(Int32 id) const {
  switch (id) {
    case BITMAP_INFO_CHANNELS:
      return channels_;
    default:
      return 0;
  }
}

// Pixel x maps to buffer slot 0 even when x is negative, so slots of clipped pixels are not
// written; false means no buffer, an unknown format, an empty bitmap, a row outside it, or a run
// that misses it completely.
bool Bitmap::GetPixelCnt(Int32 x, Int32 y, Int32 cnt, void* buffer, Int32 format) const {
  bool bytes = false;
  const Int32 fch = FormatChannels(format, &bytes);
  if (!buffer || fch == 0 || IsEmpty() || y < 0 || y >= h_) return false;
  Int64 first = 0, last = 0;
  if (!ClipRun(x, cnt, w_, &first, &last)) return false;
  const float* row = pixels_.data() + std::size_t(y) * std::size_t(w_) * std::size_t(channels_);
  for (Int64 px = first; px < last; ++px) {
    const float* s = row + px * channels_;
    // For x = -2, bitmap pixel 0 lands in buffer pixel 2, at offset 2 * fch.
    const std::size_t at = std::size_t(px - x) * std::size_t(fch);
    for (Int32 c = 0; c < fch; ++c) {
      const float v = c < channels_ ? s[c] : 1.0f;  // missing alpha reads as opaque
      if (bytes)
        static_cast<std::uint8_t*>(buffer)[at + c] = ToByte(v);
      else
        static_cast<float*>(buffer)[at + c] = v;
    }
  }
  return true;
}

// Buffer channels beyond the bitmap's are ignored, missing alpha becomes 1, bytes are scaled by
// 1/255, and each value passes through Stored so it matches the bitmap's depth.
bool Bitmap::SetPixelCnt(Int32 x, Int32 y, Int32 cnt, const void* buffer, Int32 format) {
  bool bytes = false;
  const Int32 fch = FormatChannels(format, &bytes);
  if (!buffer || fch == 0 || IsEmpty() || y < 0 || y >= h_) return false;
  Int64 first = 0, last = 0;
  if (!ClipRun(x, cnt, w_, &first, &last)) return false;
  float* row = pixels_.data() + std::size_t(y) * std::size_t(w_) * std::size_t(channels_);
  for (Int64 px = first; px < last; ++px) {
    float* d = row + px * channels_;
    const std::size_t at = std::size_t(px - x) * std::size_t(fch);
    for (Int32 c = 0; c < channels_; ++c) {
      float v = 1.0f;  // an RGB run describes opaque pixels
      if (c < fch)
        v = bytes ? static_cast<const std::uint8_t*>(buffer)[at + c] / 255.0f
                  : static_cast<const float*>(buffer)[at + c];
      // A byte 128 written into a 24-bit bitmap becomes 128/255, and Stored keeps exactly that
      // code.
      d[c] = Stored(bits_, v);
    }
  }
  Touch();
  return true;
}

// Copies a whole row of w * channels floats in the bitmap's own layout; dst must have room for
// that many.
bool Bitmap::GetLine(Int32 y, float* dst) const {
  if (!dst || IsEmpty() || y < 0 || y >= h_) return false;
  const std::size_t n = std::size_t(w_) * std::size_t(channels_);
  std::copy_n(pixels_.data() + std::size_t(y) * n, n, dst);
  return true;
}

bool Bitmap::SetLine(Int32 y, const float* src) {
  if (!src || IsEmpty() || y < 0 || y >= h_) return false;
  const std::size_t n = std::size_t(w_) * std::size_t(channels_);
  float* row = pixels_.data() + std::size_t(y) * n;
  // Float formats copy as they are; other formats quantise each value as SetPixelCnt does.
  if (HoldsFloats())
    std::copy_n(src, n, row);
  else
    std::transform(src, src + n, row, [this](float v) { return Stored(bits_, v); });
  Touch();
  return true;
}

// The pointer points into pixels_, so it is only good until the pixel vector is replaced, as by
// Init, FlushAll, or CopyTo or ScaleIt into this bitmap.
const float* Bitmap::GetLineData(Int32 y) const {
  if (IsEmpty() || y < 0 || y >= h_) return nullptr;
  return pixels_.data() + std::size_t(y) * std::size_t(w_) * std::size_t(channels_);
}

// A clone that CopyTo cannot fill is passed to Free before it is returned.
Bitmap* Bitmap::GetClone(const char* file, int line) const {
  Bitmap* clone = Alloc(file, line);
  if (clone && !CopyTo(clone)) Free(clone);
  return clone;
}

// Linear scan over a small list of pairs: an existing id is overwritten in place and a new one
// appended, so each id appears at most once.
void Bitmap::SetProperty(Int32 id, double value) {
  for (auto& [key, v] : properties_)
    if (key == id) {
      v = value;
      return;
    }
  properties_.emplace_back(id, value);
}

double Bitmap::GetProperty(Int32 id, double fallback) const {
  for (const auto& [key, v] : properties_)
    if (key == id) return v;
  return fallback;
}

// The pixel copy is built before dst is touched, so a failed allocation leaves dst's pixels and
// size unchanged; copying onto itself succeeds without doing anything.
bool Bitmap::CopyTo(Bitmap* dst) const {
  if (!dst) return false;
  if (dst == this) return true;
  try {
    std::vector<float> px(pixels_);
    dst->w_ = w_;
    dst->h_ = h_;
    dst->bits_ = bits_;
    dst->channels_ = channels_;
    dst->pixels_ = std::move(px);
    dst->properties_ = properties_;
    dst->Touch();
  } catch (...) {
    return false;
  }
  return true;
}

// Corners are inclusive and must be ordered and inside their bitmap. A request covering the whole
// source and the whole target goes straight to ScaleIt; anything else is staged through float
// bitmaps.
bool Bitmap::ScaleRect(Bitmap* dst, Int32 sx1, Int32 sy1, Int32 sx2, Int32 sy2, Int32 dx1, Int32 dy1, Int32 dx2,
                       Int32 dy2, bool bilinear) const {
  if (!dst || dst == this || IsEmpty() || dst->IsEmpty()) return false;
  auto inside = [](Int32 a1, Int32 a2, Int32 size) { return a1 >= 0 && a1 <= a2 && a2 < size; };
  if (!inside(sx1, sx2, w_) || !inside(sy1, sy2, h_) || !inside(dx1, dx2, dst->w_) || !inside(dy1, dy2, dst->h_))
    return false;
  const bool wholeSource = sx1 == 0 && sy1 == 0 && sx2 == w_ - 1 && sy2 == h_ - 1;
  if (wholeSource && dx1 == 0 && dy1 == 0 && dx2 == dst->w_ - 1 && dy2 == dst->h_ - 1) return ScaleIt(dst, bilinear);
  // The rectangles as float bitmaps of their own, scaled by ScaleIt, put in place.
  const Int32 sw = sx2 - sx1 + 1, sh = sy2 - sy1 + 1, dw = dx2 - dx1 + 1, dh = dy2 - dy1 + 1;
  // Float run formats keep the staging lossless, so only dst's own depth quantises, on the final
  // write.
  const Int32 sourceFormat = channels_ == 4 ? PIXELFORMAT_RGBA_F32 : PIXELFORMAT_RGB_F32;
  const Int32 targetFormat = dst->channels_ == 4 ? PIXELFORMAT_RGBA_F32 : PIXELFORMAT_RGB_F32;
  Bitmap part, scaled;
  // channels_ * 32 gives 96 or 128, so both staging bitmaps hold plain floats.
  if (part.Init(sw, sh, channels_ * 32) != IMAGERESULT_OK || scaled.Init(dw, dh, dst->channels_ * 32) != IMAGERESULT_OK)
    return false;
  // Sized for the wider run at four floats per pixel, enough for either format.
  std::vector<float> line(std::size_t(std::max(sw, dw)) * 4);
  for (Int32 y = 0; y < sh; ++y) {
    GetPixelCnt(sx1, sy1 + y, sw, line.data(), sourceFormat);
    part.SetPixelCnt(0, y, sw, line.data(), sourceFormat);
  }
  if (!part.ScaleIt(&scaled, bilinear)) return false;
  for (Int32 y = 0; y < dh; ++y) {
    scaled.GetPixelCnt(0, y, dw, line.data(), targetFormat);
    dst->SetPixelCnt(dx1, dy1 + y, dw, line.data(), targetFormat);
  }
  return true;
}

// Components are clamped to 0..255 and written as opaque bytes, so an RGBA bitmap gets alpha 1.
bool Bitmap::SetPixel(Int32 x, Int32 y, Int32 r, Int32 g, Int32 b) {
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return false;
  const UInt8 rgb[3] = {UInt8(std::clamp(r, 0, 255)), UInt8(std::clamp(g, 0, 255)), UInt8(std::clamp(b, 0, 255))};
  return SetPixelCnt(x, y, 1, rgb, PIXELFORMAT_RGB_U8);
}

// Separable resampling: the x weights are applied to every source row into tmp, then the y weights
// to each target row. Only the channels both bitmaps share are written, dst keeps its size and
// format, and it must already have pixels.
bool Bitmap::ScaleIt(Bitmap* dst, bool bilinear) const {
  if (!dst || dst == this || IsEmpty() || dst->IsEmpty()) return false;
  try {
    const AxisWeights wx = MakeWeights(w_, dst->w_, bilinear);
    const AxisWeights wy = MakeWeights(h_, dst->h_, bilinear);
    const Int32 sc = channels_, dc = dst->channels_;
    const Int32 common = std::min(sc, dc);
    const Int32 dstBits = dst->bits_;

    // Horizontal pass into a float row per source row, then vertical per target row.
    std::vector<float> tmp(std::size_t(dst->w_) * std::size_t(h_) * std::size_t(sc), 0.0f);
    for (Int32 y = 0; y < h_; ++y) {
      const float* srow = pixels_.data() + std::size_t(y) * std::size_t(w_) * std::size_t(sc);
      float* trow = tmp.data() + std::size_t(y) * std::size_t(dst->w_) * std::size_t(sc);
      for (Int32 x = 0; x < dst->w_; ++x) {
        for (Int32 t = wx.start[x]; t < wx.start[x + 1]; ++t) {
          const Tap& tap = wx.taps[t];
          for (Int32 c = 0; c < sc; ++c) trow[x * sc + c] += tap.weight * srow[std::size_t(tap.src) * sc + c];
        }
      }
    }
    // Filled with 1 so a target alpha the source lacks ends up opaque.
    std::vector<float> out(std::size_t(dst->w_) * std::size_t(dst->h_) * std::size_t(dc), 1.0f);
    // Accumulator for one target row, in the source's channel layout.
    std::vector<float> acc(std::size_t(dst->w_) * std::size_t(sc));
    for (Int32 y = 0; y < dst->h_; ++y) {
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (Int32 t = wy.start[y]; t < wy.start[y + 1]; ++t) {
        const Tap& tap = wy.taps[t];
        const float* trow = tmp.data() + std::size_t(tap.src) * std::size_t(dst->w_) * std::size_t(sc);
        for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += tap.weight * trow[i];
      }
      float* orow = out.data() + std::size_t(y) * std::size_t(dst->w_) * std::size_t(dc);
      for (Int32 x = 0; x < dst->w_; ++x) {
        for (Int32 c = 0; c < common; ++c) {
          const float v = acc[std::size_t(x) * sc + c];
          // Quantising only here, after both passes, keeps 8-bit rounding from compounding between
          // passes.
          orow[std::size_t(x) * dc + c] = Stored(dstBits, v);
        }
      }
    }
    // dst's pixels are replaced only after both passes succeeded; an exception earlier leaves dst
    // untouched.
    dst->pixels_ = std::move(out);
    dst->Touch();
  } catch (...) {
    return false;
  }
  return true;
}

void Bitmap::FlushAll() {
  // Swapping with an empty vector releases the storage, which clear() alone would keep.
  std::vector<float>().swap(pixels_);
  w_ = h_ = bits_ = channels_ = 0;
  Touch();
}

// sRGB transfer functions, meant for values in [0, 1].
double SrgbToLinear(double c) { return c < 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

double LinearToSrgb(double c) { return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055; }

Vector SrgbToLinear(const Vector& c) { return {SrgbToLinear(c.x), SrgbToLinear(c.y), SrgbToLinear(c.z)}; }

namespace {

// The 8-bit code of a linear value as the picture stores it: its sRGB encoding, in float,
// clamped and rounded as an 8-bit bitmap stores a value.
std::uint8_t SrgbCodeByCurve(float v) { return std::isnan(v) ? 0 : ToByte(float(LinearToSrgb(v))); }

// Reinterprets a bit pattern as a float; memcpy avoids the aliasing rules a pointer cast would
// break.
float FloatOfBits(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The same codes without a pow per value. The code never falls as the value rises, so
// code k starts at one float: threshold[k - 1], found once by bisection over the bit
// patterns of the floats from 0 up (which rise with their values). A table by the top
// bits of the value gives the code at the start of its span of floats; a span holds
// at most a few thresholds, and the steps across them finish the code.
class SrgbCodes {
 public:
  // 255 bisections of about 31 steps each plus the span table; this runs once, on first use of
  // Codes().
  SrgbCodes() {
    constexpr std::uint32_t kInfinity = 0x7f800000u;
    for (int k = 1; k <= 255; ++k) {
      std::uint32_t lo = 0, hi = kInfinity;  // code(lo) < k <= code(hi)
      // When even 0.0 already reaches code k, the threshold is the float with bit pattern 0.
      if (SrgbCodeByCurve(0.0f) >= k) hi = 0;
      while (hi - lo > 1) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        (SrgbCodeByCurve(FloatOfBits(mid)) >= k ? hi : lo) = mid;
      }
      threshold_[k - 1] = FloatOfBits(hi);
    }
    // start_[span] is the code of the first float in the span, whose bit pattern is span <<
    // kSpanShift.
    for (std::uint32_t span = 0; span < kSpans; ++span) start_[span] = Walk(FloatOfBits(span << kSpanShift), 0);
  }

  std::uint8_t operator()(float v) const {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // Negative floats have the sign bit set, so their patterns lie above +inf's and give 0, as
    // clamping on the curve would.
    if (bits >= kSpans << kSpanShift) return bits <= 0x7f800000u ? 255 : 0;  // 1 and above, +inf; NaN, negatives
    // The top 16 bits pick the span, and Walk steps over the few thresholds inside it.
    return Walk(v, start_[bits >> kSpanShift]);
  }

 private:
  static constexpr std::uint32_t kSpanShift = 16;
  // Patterns below the one for 1.0f, split into spans of 65536 consecutive floats.
  static constexpr std::uint32_t kSpans = 0x3f800000u >> kSpanShift;  // the floats below 1

  std::uint8_t Walk(float v, std::uint8_t code) const {
    while (code < 255 && v >= threshold_[code]) ++code;
    return code;
  }

  float threshold_[255];
  std::uint8_t start_[kSpans];
};

const SrgbCodes& Codes() {
  // A function-local static is initialised once, thread-safely, on the first call.
  static const SrgbCodes codes;
  return codes;
}

}  // namespace

// Writes three bytes per pixel and steps over any channels past the third; px must hold pixels *
// channels floats and rgb room for pixels * 3 bytes.
void EncodeSrgbBytes(const float* px, std::size_t pixels, Int32 channels, std::uint8_t* rgb) {
  const SrgbCodes& code = Codes();
  for (std::size_t i = 0; i < pixels; ++i, px += channels, rgb += 3) {
    rgb[0] = code(px[0]);
    rgb[1] = code(px[1]);
    rgb[2] = code(px[2]);
  }
}

// Only R, G and B are decoded in place; the fourth value of each pixel is left as it is.
void DecodeSrgbRgba(float* rgba, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i, rgba += 4)
    for (int c = 0; c < 3; ++c) rgba[c] = static_cast<float>(SrgbToLinear(rgba[c]));
}

// Returns a new 24-bit bitmap of the sRGB codes of a linear bitmap, or nullptr for an empty source
// or a failed allocation; the caller owns the result.
Bitmap* EncodeSrgbPicture(const Bitmap& linear, const char* file, int line) {
  const Int32 w = linear.GetBw(), h = linear.GetBh();
  if (linear.IsEmpty()) return nullptr;
  Bitmap* out = Bitmap::Alloc(file, line);
  if (!out || out->Init(w, h, 24) != IMAGERESULT_OK) {
    Bitmap::Free(out);
    return nullptr;
  }
  std::vector<std::uint8_t> row(std::size_t(w) * 3);
  for (Int32 y = 0; y < h; ++y) {
    EncodeSrgbBytes(linear.GetLineData(y), std::size_t(w), linear.GetChannelCount(), row.data());
    // SetPixelCnt turns each byte b into b/255 and Stored rounds it back to b, so the bitmap holds
    // exactly these codes.
    out->SetPixelCnt(0, y, w, row.data(), PIXELFORMAT_RGB_U8);
  }
  return out;
}

}  // namespace hk
