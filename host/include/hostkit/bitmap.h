// The host's bitmap: a rectangle of RGB or RGBA pixels with image file I/O.
#pragma once

#include <atomic>
#include <string>
#include <utility>

#include <vector>

#include "hostkit/base.h"

namespace hk {

// Answers of Init and Load.
enum : Int32 {
  IMAGERESULT_OK = 1,            // done
  IMAGERESULT_NOTEXISTING = -1,  // the file is not there
  IMAGERESULT_WRONGTYPE = -2,    // not an image we read, a damaged file, or sizes/bits we do not hold
  IMAGERESULT_OUTOFMEMORY = -3,  // the pixels could not be had
  IMAGERESULT_FILEERROR = -4,    // the file is there but cannot be read
};

// Layouts of the caller's buffer in pixel runs. U8 channels map 0..255 to 0..1.
enum : Int32 {
  PIXELFORMAT_RGB_U8 = 10,    // 3 bytes per pixel
  PIXELFORMAT_RGBA_U8 = 11,   // 4 bytes per pixel
  PIXELFORMAT_RGB_F32 = 36,   // 3 floats per pixel
  PIXELFORMAT_RGBA_F32 = 37,  // 4 floats per pixel
};

// Questions for GetInfo.
enum : Int32 {
  BITMAP_INFO_CHANNELS = 3,  // channel count: 3 (RGB) or 4 (RGBA); 0 when empty
};

// Formats for Save.
enum : Int32 {
  FILEFORMAT_PNG = 1,  // 8 bits per channel, RGB or RGBA
  FILEFORMAT_EXR = 2,  // 32-bit float channels R, G, B (and A), ZIP compressed
};

// The largest value a float image keeps when the host loads it for one of its shaders:
// the half-float maximum of the viewport's frames. Such a load holds every value to
// 0 .. this (+inf to this, 0 for one that is not a number), so no image puts into a
// picture a value the pictures cannot hold.
inline constexpr double IMAGE_VALUE_MAX = 65504.0;

// Pixels are kept as floats, but an 8-bit bitmap (24 or 32 bits) behaves as one:
// every value written is clamped to 0..1 and quantised to n/255; a 16-bit bitmap (48 or
// 64 bits) likewise to n/65535. Float bitmaps (96 or 128 bits) keep what they are given,
// negative and above 1 included.
// Row 0 is the top of the image.
enum : Int32 {
  BITMAP_PROPERTY_ICON_SCALE = 100,  // the scale an icon is drawn at: 1.0 its own pixels
};

class HK_API Bitmap {
 public:
  // Through the host allocator, so a leaked bitmap shows up with its origin.
  // Null when the memory cannot be had.
  static Bitmap* Alloc(const char* file, int line);
  // Safe on null; nulls the pointer.
  static void Free(Bitmap*& bmp);

  Bitmap();
  ~Bitmap();
  // One identity per object: copies would share what texture caches key on.
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  // bits: 24 (RGB 8-bit), 32 (RGBA 8-bit), 48 (RGB 16-bit), 64 (RGBA 16-bit),
  // 96 (RGB float), 128 (RGBA float).
  // Pixels start at zero. WRONGTYPE for a size below 1 or other bits, OUTOFMEMORY
  // when the pixels cannot be had (or exceed kMaxPixels); on failure the bitmap
  // stays as it was.
  Int32 Init(Int32 w, Int32 h, Int32 bits = 24);

  // Reads PNG and JPEG (24 bits, or 32 when the file has alpha; a 16-bit PNG 48 or 64;
  // stored values are kept, no linearisation), Radiance HDR (96)
  // and OpenEXR (96, or 128 with an A channel; a luminance-only file fills RGB from
  // Y). The type is told by the file's content, not its name. frame and flags are
  // accepted for callers that pass them; every format read here has one frame.
  // A failed load leaves the bitmap as it was.
  Int32 Load(const Filename& fn, Int32 frame = -1, Int32 flags = 0);

  // PNG: values clamped to 0..1 and rounded to 8 bits. EXR: 32-bit floats as kept.
  // False for an empty bitmap, an unknown format or a file that cannot be written.
  bool Save(const Filename& fn, Int32 fileFormat) const;
  // The same with named texts in the file's header (EXR only; other formats keep none).
  bool Save(const Filename& fn, Int32 fileFormat, const std::vector<std::pair<std::string, std::string>>& texts) const;

  Int32 GetBw() const { return w_; }
  Int32 GetBh() const { return h_; }
  Int32 GetBt() const { return bits_; }
  Int32 GetChannelCount() const { return channels_; }
  Int32 GetInfo(Int32 id) const;  // 0 for questions it does not know
  // Properties the host reads where it shows the bitmap (BITMAP_PROPERTY_*); copies and
  // registered icons keep them.
  void SetProperty(Int32 id, double value);
  double GetProperty(Int32 id, double fallback = 0.0) const;
  bool IsEmpty() const { return pixels_.empty(); }

  // A run of cnt pixels from (x, y) going right, converted to or from `format`;
  // buffer entry i belongs to pixel x + i. Pixels of the run outside the bitmap are
  // skipped (a read leaves their buffer entries untouched). False when no pixel of
  // the run is inside, for a null buffer or an unknown format.
  // Reading RGBA from an RGB bitmap gives alpha 1; writing RGB into an RGBA bitmap
  // makes the pixels opaque.
  bool GetPixelCnt(Int32 x, Int32 y, Int32 cnt, void* buffer, Int32 format) const;
  bool SetPixelCnt(Int32 x, Int32 y, Int32 cnt, const void* buffer, Int32 format);

  // A whole row as GetChannelCount() floats per pixel. False for a row outside.
  bool GetLine(Int32 y, float* dst) const;
  bool SetLine(Int32 y, const float* src);
  // Row y as GetChannelCount() floats per pixel, read in place: for lookups that read a
  // few texels at a time. Null for a row outside; valid until the pixels or size change.
  const float* GetLineData(Int32 y) const;

  // A new tracked bitmap with the same format and pixels; null on failure.
  Bitmap* GetClone(const char* file, int line) const;
  // dst takes size, format and pixels (copying an empty bitmap empties dst).
  bool CopyTo(Bitmap* dst) const;
  // Resamples into dst at dst's current size and format: bilinear when enlarging,
  // area average when shrinking; nearest pixel when bilinear is false. Alpha is
  // dropped into an RGB dst and set to 1 in an RGBA dst fed from RGB.
  // False when either bitmap is empty or dst is this bitmap.
  bool ScaleIt(Bitmap* dst, bool bilinear = true) const;

  // Resamples the source rectangle into the destination rectangle of dst (as ScaleIt),
  // each given by its first and last pixel (inclusive corners); dst's pixels outside stay.
  // False when either bitmap is empty, dst is this bitmap, or a rectangle is not inside
  // its bitmap with its first corner before its last.
  bool ScaleRect(Bitmap* dst, Int32 sx1, Int32 sy1, Int32 sx2, Int32 sy2, Int32 dx1, Int32 dy1, Int32 dx2, Int32 dy2,
                 bool bilinear = true) const;

  // One pixel from 8-bit values (0 ... 255, clamped); false outside the bitmap.
  bool SetPixel(Int32 x, Int32 y, Int32 r, Int32 g, Int32 b);

  // Releases the pixels but keeps the object: empty, sizes and bits 0.
  void FlushAll();

  // Unique in the process, stable for the object's life.
  UInt64 Identity() const { return identity_; }
  // Changes with every change of pixels or size.
  UInt32 Version() const { return version_.load(std::memory_order_relaxed); }

  // Largest pixel count Init and Load accept (4 GiB of RGBA floats).
  static constexpr Int64 kMaxPixels = Int64(1) << 28;

 private:
  friend class HostInternals;  // the renderer hands over its finished rows
  // Takes over a complete pixel array (w * h * channels of bits).
  void Adopt(Int32 w, Int32 h, Int32 bits, std::vector<float>&& pixels);
  // Render threads write recordings into one bitmap at once: the counter is atomic.
  void Touch() { version_.fetch_add(1, std::memory_order_relaxed); }
  bool IsEightBit() const { return bits_ == 24 || bits_ == 32; }
  bool HoldsFloats() const { return bits_ == 96 || bits_ == 128; }

  Int32 w_ = 0;
  Int32 h_ = 0;
  Int32 bits_ = 0;
  Int32 channels_ = 0;
  std::vector<float> pixels_;
  std::vector<std::pair<Int32, double>> properties_;
  UInt64 identity_;
  std::atomic<UInt32> version_{1};
};

// The sRGB transfer curve, per component: stored colours and 8-bit pictures are sRGB,
// frames and float images linear. Values below 0 keep their sign; the curve is not clamped.
HK_API double SrgbToLinear(double c);
HK_API double LinearToSrgb(double c);
HK_API Vector SrgbToLinear(const Vector& c);

// The picture a person looks at: a new 24-bit bitmap holding the sRGB encoding of a
// linear image (alpha dropped, values clamped to 0..1 after encoding, NaN black). Null for
// an empty image or when the memory cannot be had.
HK_API Bitmap* EncodeSrgbPicture(const Bitmap& linear, const char* file, int line);
// That picture written as a PNG file straight from the linear image, without the bitmap
// between. False for an empty image or a file that cannot be written.
HK_API bool SaveSrgbPng(const Bitmap& linear, const Filename& fn);
// The named texts in an EXR file's header; empty for other files or when it cannot be read.
HK_API std::vector<std::pair<std::string, std::string>> ReadImageTexts(const Filename& fn);

}  // namespace hk
