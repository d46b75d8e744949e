/*
 * Supplies shader code and per-frame uniforms for the resampling and copy passes. DOWNSCALE pairs
 * a Mitchell-weighted bicubic with width_ and height_ times the chain factor. UPSCALE pairs a
 * Catmull-Rom bicubic with that size divided by the factor. UDFILTER fetches the nearest texel on
 * the divided grid, and copyPass and its subclasses send their size unchanged.
 */
#include "post/qw_post_scale.h"

#include "gl/qw_gpurender.h"

namespace {

// 4 x 4 taps around the sample point, weighted by a kernel per axis; S is the nominal
// source size, and taps stay inside the texture when it is smaller (a frame one pixel wide).
constexpr const char* kBiCubicMitchell = R"(vec4 BiCubic(sampler2D tex, vec2 uv, vec2 S) {
  ivec2 last = textureSize(tex, 0) - ivec2(1);
  float a = fract(uv.x * S.x);
  float b = fract(uv.y * S.y);
  vec4 sum = vec4(0.0);
  float wsum = 0.0;
  for (int m = -1; m <= 2; ++m) {
    for (int n = -1; n <= 2; ++n) {
      vec4 t = texelFetch(tex, clamp(ivec2(clamp(uv * S + vec2(m, n), vec2(0.0), S - 1.0)), ivec2(0), last), 0);
      float w = mitchell(float(m) - a) * mitchell(b - float(n));
      sum += t * w;
      wsum += w;
    }
  }
  return sum / max(wsum, 0.000001);
})";

// Only the inner piece of the Mitchell-Netravali cubic (B = C = 1/3).
constexpr const char* kMitchell = R"(float mitchell(float x) {
  x = abs(x);
  if (x >= 1.0) return 0.0;
  return (7.0 * x * x * x - 12.0 * x * x + 16.0 / 3.0) / 6.0;
})";

// Same loop as the Mitchell version, but each tap gets +0.5 before truncation, so it rounds to the
// nearest texel; Catmull-Rom weights can go negative, and dividing by wsum still returns a flat
// input unchanged.
constexpr const char* kBiCubicCatmullRom = R"(vec4 BiCubic(sampler2D tex, vec2 uv, vec2 S) {
  ivec2 last = textureSize(tex, 0) - ivec2(1);
  float a = fract(uv.x * S.x);
  float b = fract(uv.y * S.y);
  vec4 sum = vec4(0.0);
  float wsum = 0.0;
  for (int m = -1; m <= 2; ++m) {
    for (int n = -1; n <= 2; ++n) {
      vec4 t = texelFetch(tex, clamp(ivec2(clamp(uv * S + vec2(m, n) + 0.5, vec2(0.0), S - 1.0)), ivec2(0), last), 0);
      float w = CatMullRom(float(m) - a) * CatMullRom(b - float(n));
      sum += t * w;
      wsum += w;
    }
  }
  return sum / max(wsum, 0.000001);
})";

// The B = 0, C = 0.5 cubic is 1 at x = 0 and 0 at x = 1 and x = 2, and x = 1.5 gives (-10.125 +
// 33.75 - 36 + 12) / 6 = -0.0625.
constexpr const char* kCatmullRom = R"(float CatMullRom(float x) {
  float B = 0.0;
  float C = 0.5;
  float f = abs(x);
  if (f < 1.0) return ((12.0 - 9.0 * B - 6.0 * C) * f * f * f + (-18.0 + 12.0 * B + 6.0 * C) * f * f + (6.0 - 2.0 * B)) / 6.0;
  if (f < 2.0) return ((-B - 6.0 * C) * f * f * f + (6.0 * B + 30.0 * C) * f * f + (-12.0 * B - 48.0 * C) * f + 8.0 * B + 24.0 * C) / 6.0;
  return 0.0;
})";

// passsize is the S argument, so the bicubic grid is the size writeUniforms sends, not the
// texture's own size.
constexpr const char* kBiCubicMain = "ocolor = BiCubic(texture_0, objectcoord.xy, passsize.xy);";

// With dwnpasssize.x = 960 and u = 0.5, floor(0.5 * 959) + 0.5 = 479.5 and ivec2 fetches texel
// 479; alpha is not written here.
constexpr const char* kUdFilterMain = R"(vec2 p = floor(objectcoord.xy * (dwnpasssize - 1.0)) + 0.5;
  ocolor.rgb = texelFetch(texture_0, ivec2(p), 0).rgb;)";

void passsize(std::vector<postFxUniform>& out) { out.push_back({QW_STAGE_FRAGMENT, GLSL_TYPE_VEC2, "passsize", 1}); }

}  // namespace

// Source size is size over scale, truncated: 1920 x 1080 at scale 2.0 gives 960 x 540, and a scale
// of zero or below gives 0 instead of dividing.
void scalingPass::setSize(hk::Int32 width, hk::Int32 height, float scale) {
  POST_FX::setSize(width, height, scale);
  sourceWidth_ = scale > 0.0f ? hk::Int32(float(width) / scale) : 0;
  sourceHeight_ = scale > 0.0f ? hk::Int32(float(height) / scale) : 0;
}

// Factor 2.0 reports 0.5; a factor of zero or below reports 1.0.
float DOWNSCALE::getScale() { return factor_ > 0.0 ? float(1.0 / factor_) : 1.0f; }
void DOWNSCALE::getName(hk::String& out) { out = "DOWNSCALE"; }
hk::Int32 DOWNSCALE::getPassId() { return QW_PASS_DOWNSCALE; }
void DOWNSCALE::getMainCode(std::string& out) { out = kBiCubicMain; }
void DOWNSCALE::getFunctions(std::vector<postFxFunction>& out) {
  out.push_back({kBiCubicMitchell, QW_STAGE_FRAGMENT});
  out.push_back({kMitchell, QW_STAGE_FRAGMENT});
}
void DOWNSCALE::getUniforms(std::vector<postFxUniform>& out) { passsize(out); }
void DOWNSCALE::writeUniforms(postUniformSink& sink, const hk::Container&, hk::Node*, hk::Int32, const postFxImages&) {
  // Truncated product: 960 x 540 at factor 2.0 sends 1920 x 1080.
  sink.setVec2("passsize", hk::Int32(width_ * factor_), hk::Int32(height_ * factor_));
}

void UPSCALE::getName(hk::String& out) { out = "UPSCALE"; }
hk::Int32 UPSCALE::getPassId() { return QW_PASS_UPSCALE; }
void UPSCALE::getMainCode(std::string& out) { out = kBiCubicMain; }
void UPSCALE::getFunctions(std::vector<postFxFunction>& out) {
  out.push_back({kBiCubicCatmullRom, QW_STAGE_FRAGMENT});
  out.push_back({kCatmullRom, QW_STAGE_FRAGMENT});
}
void UPSCALE::getUniforms(std::vector<postFxUniform>& out) { passsize(out); }
void UPSCALE::writeUniforms(postUniformSink& sink, const hk::Container&, hk::Node*, hk::Int32, const postFxImages&) {
  // Truncated quotient: 1920 x 1080 at factor 2.0 sends 960 x 540.
  sink.setVec2("passsize", hk::Int32(width_ / factor_), hk::Int32(height_ / factor_));
}

void UDFILTER::getName(hk::String& out) { out = "UDFILTER"; }
hk::Int32 UDFILTER::getPassId() { return QW_PASS_UDFILTER; }
void UDFILTER::getMainCode(std::string& out) { out = kUdFilterMain; }
void UDFILTER::getUniforms(std::vector<postFxUniform>& out) {
  passsize(out);
  out.push_back({QW_STAGE_FRAGMENT, GLSL_TYPE_VEC2, "dwnpasssize", 1});
}
void UDFILTER::writeUniforms(postUniformSink& sink, const hk::Container&, hk::Node*, hk::Int32, const postFxImages&) {
  sink.setVec2("passsize", width_, height_);
  // This is the grid the main code snaps to, while passsize keeps the full size.
  sink.setVec2("dwnpasssize", hk::Int32(width_ / factor_), hk::Int32(height_ / factor_));
}

void copyPass::getUniforms(std::vector<postFxUniform>& out) { passsize(out); }
void copyPass::writeUniforms(postUniformSink& sink, const hk::Container&, hk::Node*, hk::Int32, const postFxImages&) {
  sink.setVec2("passsize", width_, height_);
}
// The reported name is PASSTHROUGH, not the class name.
void PASSTH::getName(hk::String& out) { out = "PASSTHROUGH"; }
hk::Int32 PASSTH::getPassId() { return QW_PASS_PASSTH; }
void RESTOREALPHA::getName(hk::String& out) { out = "RESTOREALPHA"; }
hk::Int32 RESTOREALPHA::getPassId() { return QW_PASS_RESTOREALPHA; }
