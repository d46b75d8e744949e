/*
 * Shared helpers for pixel access, string conversion, colour math and small host queries.
 * copyFloatBitmap moves whole rows through one or two float row buffers taken from host memory,
 * while the single-pixel reader and writer go through the host's RGB float pixel format. The
 * colour functions are pure and work per component, and the rest turn host codes or flag bytes
 * into plain values.
 */
#include "quartzwick.h"

#include <algorithm>
#include <cmath>

#include "hostkit/bitmap.h"
#include "hostkit/container.h"
#include "hostkit/memory.h"
#include "hostkit/viewport.h"

bool copyFloatBitmap(hk::Bitmap* source, hk::Bitmap* target) {
  if (!source || !target) return false;
  const hk::Int32 w = source->GetBw(), h = source->GetBh();
  const hk::Int32 sc = source->GetInfo(hk::BITMAP_INFO_CHANNELS);
  const hk::Int32 tc = target->GetInfo(hk::BITMAP_INFO_CHANNELS);
  if (w != target->GetBw() || h != target->GetBh()) return false;
  if (static_cast<long long>(w) * sc <= 0 || tc <= 0) return false;
  const size_t srcLen = static_cast<size_t>(w) * static_cast<size_t>(sc);
  auto* line = static_cast<float*>(hk::MemAlloc(srcLen * sizeof(float), HK_HERE));
  if (!line) return false;
  float* targetLine = nullptr;
  // With equal channel counts each row goes straight from the source buffer to the target;
  // otherwise a second row buffer is filled once with 1.0 and only the shared channels are
  // overwritten per row, so a 3-channel source into a 4-channel target gives 1.0 in channel 4 of
  // every pixel.
  if (sc != tc) {
    targetLine = static_cast<float*>(hk::MemAlloc(static_cast<size_t>(w) * tc * sizeof(float), HK_HERE));
    if (!targetLine) {
      hk::MemFree(line);
      return false;
    }
    // Channels the source lacks (alpha, mostly) come out opaque.
    for (size_t i = 0; i < static_cast<size_t>(w) * tc; ++i) targetLine[i] = 1.0f;
  }
  const hk::Int32 common = sc < tc ? sc : tc;
  for (hk::Int32 y = 0; y < h; ++y) {
    source->GetLine(y, line);
    if (!targetLine) {
      target->SetLine(y, line);
      continue;
    }
    for (hk::Int32 x = 0; x < w; ++x)
      for (hk::Int32 c = 0; c < common; ++c) targetLine[x * tc + c] = line[x * sc + c];
    target->SetLine(y, targetLine);
  }
  hk::MemFree(targetLine);
  hk::MemFree(line);
  return true;
}

qwColor readPixelRGB(const hk::Bitmap* bmp, hk::UInt32 x, hk::UInt32 y) {
  float px[3] = {0, 0, 0};
  readPixelRGBf(bmp, x, y, px);
  return {px[0], px[1], px[2]};
}

void readPixelRGBf(const hk::Bitmap* bmp, hk::UInt32 x, hk::UInt32 y, float rgb[3]) {
  // The zeroed buffer makes a null bitmap read as black.
  float px[3] = {0, 0, 0};
  if (bmp) bmp->GetPixelCnt(static_cast<hk::Int32>(x), static_cast<hk::Int32>(y), 1, px, hk::PIXELFORMAT_RGB_F32);
  rgb[0] = px[0];
  rgb[1] = px[1];
  rgb[2] = px[2];
}

void writePixelRGB(hk::Bitmap* bmp, hk::UInt32 x, hk::UInt32 y, float r, float g, float b) {
  const float px[3] = {r, g, b};
  if (bmp) bmp->SetPixelCnt(static_cast<hk::Int32>(x), static_cast<hk::Int32>(y), 1, px, hk::PIXELFORMAT_RGB_F32);
}

std::string toStdString(const hk::String& s) {
  const hk::Int32 len = s.GetCStringLen(0);
  if (len < 0) return std::string();
  auto* buf = static_cast<char*>(hk::MemAlloc(static_cast<size_t>(len) + 1, HK_HERE));
  if (!buf) return std::string();
  std::string out;
  // A written length that differs from the measured one yields an empty string.
  if (s.GetCString(buf, len + 1, 0) == len) {
    buf[len] = '\0';
    out = buf;  // up to the first zero byte
  }
  hk::MemFree(buf);
  return out;
}

hk::String toHostString(const std::string& s) { return hk::String(s); }

// Example: 0.5 becomes ((0.5 + 0.055) / 1.055)^2.4, about 0.214; below 0.04045 the linear segment
// applies.
double srgbToLinear(double c) { return c < 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

double linearToSrgb(double c) {
  if (c > 0.0031308) return 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
  if (c >= 0.0) return 12.92 * c;
  return c;
}

qwColor srgbToLinear(const qwColor& c) { return {srgbToLinear(c.r), srgbToLinear(c.g), srgbToLinear(c.b)}; }
qwColor linearToSrgb(const qwColor& c) { return {linearToSrgb(c.r), linearToSrgb(c.g), linearToSrgb(c.b)}; }
hk::Vector srgbToLinear(const hk::Vector& c) { return {srgbToLinear(c.x), srgbToLinear(c.y), srgbToLinear(c.z)}; }

// Negative values and NaN both fail v > 0.0 and give 0; 1e6 gives 65504.
double qwPictureValue(double v) { return v > 0.0 ? std::min(v, QW_COLOR_CEILING) : 0.0; }

// A NaN factor fails t < 1.0 and becomes 1, returning b; with a = 0, b = 8, t = 0.25 the result is
// 2.
double mixClamped(double a, double b, double t) {
  if (!(t < 1.0)) t = 1.0;
  if (!(t > 0.0)) return a;
  return (1.0 - t) * a + t * b;
}

hk::Int32 bakeStateFromCode(hk::Int32 code) { return (code == 2 || code == 3) ? code : 1; }

void polygonFlagBits(hk::Int32 entryCount, const unsigned char* flags, bool hitHasPolygon, hk::Int32 polygonIndex,
                     hk::Int32 out[3]) {
  if (!flags || !hitHasPolygon || polygonIndex < 0 || polygonIndex >= entryCount) return;
  const unsigned char f = flags[polygonIndex];
  // Example: a flag byte of 5 sets out[0] and out[2] and leaves out[1] as passed in.
  if (f & 1) out[0] = 1;
  if (f & 2) out[1] = 1;
  if (f & 4) out[2] = 1;
}

hk::Int32 hostGLCapability() {
  hk::Container* info = hk::SendCoreMessageForContainer(hk::COREMSG_HOST_INFO, hk::HOSTINFO_REQUEST_OPENGL);
  if (!info) return 0;
  // The version is read before the container is deleted, and a missing key reads as 0.
  const hk::Int32 version = info->GetInt32(hk::OPENGLINFO_VERSION, 0);
  hk::DeleteObj(info);
  return version;
}
