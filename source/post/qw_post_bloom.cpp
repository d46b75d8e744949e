/*
 * GLSL snippets and uniform writers for three post passes: BLOOM, BLUR and COMPOSITION. BLOOM
 * keeps the part of each pixel's weighted brightness above a threshold, tinted by the bloom
 * colour, and writes it to slot 2. BLUR reads slot 2 and, for the horizontal or vertical argument,
 * writes a one-direction Gaussian blur back to slot 2. COMPOSITION multiplies opaque pixels by the
 * ambient-occlusion alpha and adds the bloom from texture_2, which it also passes out as its
 * second output. It then applies saturation, contrast, exposure and optionally a tone curve, with
 * the chain argument's bits deciding which steps may run.
 */
#include "post/qw_post_bloom.h"

#include <algorithm>

#include "gl/qw_gpurender.h"
#include "hostkit/container.h"
#include "post/qw_post_params.h"
#include "quartzwick.h"

namespace {

// The weights sum to 1. Example: brightness 1.4 with threshold 1 gives 0.4 × bloom_color; anything
// at or below the threshold gives 0. The hue comes only from bloom_color.
constexpr const char* kBloomMain = R"(float sat = dot(ocolor.rgb, vec3(0.35, 0.5, 0.15));
  ocolor.rgb = vec3(clamp(max(sat, threshold) - threshold, 0.0, 100000.0)) * bloom_color;)";

// Dotting with (1,1) picks the texel size along the blur direction: texelsize.x for (1,0),
// texelsize.y for (0,1).
constexpr const char* kBlurMain = R"(float blurstep = dot(texelsize * blur_dir, vec2(1.0, 1.0));
  ocolor.rgb = seprableblur(texture_2, objectcoord.xy, blur_size, blurstep, blur_dir).rgb;)";

// The incremental Gaussian: each tap's weight from the last by two running factors.
constexpr const char* kSeparableBlur = R"(vec4 seprableblur(sampler2D tex, vec2 coord, float N, float step, vec2 dir) {
  float sigma = max(N * 0.25, 0.1);
  float pi = 3.14159265;
  vec3 g;
  g.x = 1.0 / (sqrt(2.0 * pi) * sigma);
  g.y = exp(-0.5 / (sigma * sigma));
  g.z = g.y * g.y;
  vec4 sum = texture(tex, coord) * g.x;
  float weight = g.x;
  g.xy *= g.yz;
  for (float i = 1.0; i < N; i += 1.0) {
    sum += (texture(tex, coord - i * step * dir) + texture(tex, coord + i * step * dir)) * g.x;
    weight += 2.0 * g.x;
    g.xy *= g.yz;
  }
  sum = max(sum, vec4(0.0));
  if (weight <= 0.0) return vec4(0.0);
  return sum / weight;
})";

// Occlusion darkens only pixels with alpha exactly 1. With bias b and contrast c, (x − b)·c + b
// leaves x unchanged when c is 1. Tone type 1 picks the filmic curve, type 2 Reinhard, and any
// other value no curve; alpha always ends at 1.
constexpr const char* kCompositionMain = R"(vec2 uv = objectcoord.xy;
  if (use_AO_BM_TM.x > 0 && ocolor.a == 1.0) ocolor.rgb *= texture(texture_1, uv).a;
  vec4 ocolor_aux_out = vec4(0.0);
  if (use_AO_BM_TM.y > 0) {
    vec3 b = texture(texture_2, uv).rgb;
    ocolor_aux_out.rgb = b;
    ocolor.rgb += b;
  }
  float gray = dot(ocolor.rgb, vec3(0.3, 0.59, 0.11));
  ocolor.rgb = mix(vec3(gray), ocolor.rgb, saturation);
  ocolor.rgb = (ocolor.rgb - bias) * contrast + bias;
  ocolor.rgb = qwPictureColor(ocolor.rgb * exposure);
  if (use_AO_BM_TM.z == 1) ocolor.rgb = Uncharted2ToneMapping(ocolor.rgb);
  else if (use_AO_BM_TM.z == 2) ocolor.rgb = TonemapReinhard(ocolor.rgb);
  ocolor.a = 1.0;)";

// Scales by 1.8 and divides every channel by one plus their mean. Example: white (1,1,1) becomes
// 1.8 / 2.8 ≈ 0.643 per channel.
constexpr const char* kTonemapReinhard = R"(vec3 TonemapReinhard(vec3 x) {
  x = x * 1.8;
  float l = dot(x, vec3(0.3333, 0.3333, 0.3333));
  return clamp(x / (1.0 + l), 0.0, 1.0);
})";

// The filmic curve with a shoulder of 0.55; its white point value scales the result.
constexpr const char* kUncharted2 = R"(vec3 Uncharted2ToneMapping(vec3 color) {
  float A = 0.15;
  float B = 0.55;
  float C = 0.1;
  float D = 0.2;
  float E = 0.02;
  float F = 0.3;
  float W = 11.2;
  color *= 1.8;
  color = ((color * (A * color + C * B) + D * E) / (color * (A * color + B) + D * F)) - E / F;
  float white = ((W * (A * W + C * B) + D * E) / (W * (A * W + B) + D * F)) - E / F;
  return color * white * 5.5;
})";

}  // namespace

void BLOOM::getName(hk::String& out) { out = "BLOOM"; }
hk::Int32 BLOOM::getPassId() { return QW_PASS_BLOOM; }
// The bright part always goes to slot 2, where BLUR reads it.
hk::Int32 BLOOM::getWriteSlot(hk::Int32) { return 2; }
void BLOOM::getMainCode(std::string& out) { out = kBloomMain; }
void BLOOM::getUniforms(std::vector<postFxUniform>& out) {
  out.push_back({QW_STAGE_FRAGMENT, GLSL_TYPE_VEC3, "bloom_color", 1});
  out.push_back({QW_STAGE_FRAGMENT, GLSL_TYPE_FLOAT, "threshold", 1});
}
void BLOOM::writeUniforms(postUniformSink& sink, const hk::Container& bc, hk::Node*, hk::Int32, const postFxImages&) {
  const double s = bc.GetFloat(QW_POST_BLOOM_STRENGTH, 1.0);
  sink.setVec3("bloom_color", s * bc.GetFloat(QW_POST_BLOOM_COLOR_R, 1.0), s * bc.GetFloat(QW_POST_BLOOM_COLOR_G, 1.0),
               s * bc.GetFloat(QW_POST_BLOOM_COLOR_B, 1.0));
  sink.setFloat("threshold", bc.GetFloat(QW_POST_BLOOM_THRESHOLD, 1.0));
}

void BLUR::getName(hk::String& out) { out = "BLUR"; }
hk::Int32 BLUR::getPassId() { return QW_PASS_BLUR; }
// Only the two direction arguments blur into slot 2; any other argument writes slot 0 and gets no
// uniforms.
hk::Int32 BLUR::getWriteSlot(hk::Int32 arg) { return arg == QW_BLUR_HORIZONTAL || arg == QW_BLUR_VERTICAL ? 2 : 0; }
bool BLUR::readsSlot(hk::Int32 slot) { return slot == 2; }
void BLUR::getMainCode(std::string& out) { out = kBlurMain; }
void BLUR::getFunctions(std::vector<postFxFunction>& out) { out.push_back({kSeparableBlur, QW_STAGE_FRAGMENT}); }
void BLUR::getUniforms(std::vector<postFxUniform>& out) {
  out.push_back({QW_STAGE_FRAGMENT, GLSL_TYPE_FLOAT, "blur_size", 1});
  out.push_back({QW_STAGE_FRAGMENT, GLSL_TYPE_VEC2, "blur_dir", 1});
}
void BLUR::writeUniforms(postUniformSink& sink, const hk::Container& bc, hk::Node*, hk::Int32 arg,
                         const postFxImages&) {
  if (arg != QW_BLUR_HORIZONTAL && arg != QW_BLUR_VERTICAL) return;
  // The setting is capped at 1 and halved, then scaled by the pass width or height to give a tap
  // count. Example: the default 0.05 on a 1920-wide pass gives 0.025 × 1920 = 48 taps per side.
  const double size = std::min(bc.GetFloat(QW_POST_BLOOM_BLUR_SIZE, 0.05), 1.0) * 0.5;
  const bool horizontal = arg == QW_BLUR_HORIZONTAL;
  sink.setFloat("blur_size", size * (horizontal ? width_ : height_));
  sink.setVec2("blur_dir", horizontal ? 1.0 : 0.0, horizontal ? 0.0 : 1.0);
}

void COMPOSITION::getName(hk::String& out) { out = "COMPOSITION"; }
hk::Int32 COMPOSITION::getPassId() { return QW_PASS_COMPOSITION; }
// Slots 1 to 4 are given back after this pass.
bool COMPOSITION::releasesSlot(hk::Int32 slot) { return slot >= 1 && slot <= 4; }
// Reads slot 1 (the occlusion alpha in texture_1) and slot 2 (the blurred bloom in texture_2),
// plus slot 0 and below.
bool COMPOSITION::readsSlot(hk::Int32 slot) { return slot <= 2; }
void COMPOSITION::getMainCode(std::string& out) { out = kCompositionMain; }
void COMPOSITION::getFunctions(std::vector<postFxFunction>& out) {
  // Saturation, contrast and exposure may push a colour below 0 or past what a frame holds.
  out.push_back({QW_PICTURE_COLOR_GLSL, QW_STAGE_FRAGMENT});
  out.push_back({kTonemapReinhard, QW_STAGE_FRAGMENT});
  out.push_back({kUncharted2, QW_STAGE_FRAGMENT});
}
void COMPOSITION::getUniforms(std::vector<postFxUniform>& out) {
  const hk::Int32 f = QW_STAGE_FRAGMENT;
  out.push_back({f, GLSL_TYPE_VEC3, "exposure", 1});
  out.push_back({f, GLSL_TYPE_VEC3, "saturation", 1});
  out.push_back({f, GLSL_TYPE_VEC3, "contrast", 1});
  out.push_back({f, GLSL_TYPE_VEC3, "bias", 1});
  out.push_back({f, GLSL_TYPE_IVEC3, "use_AO_BM_TM", 1});
  out.push_back({f, GLSL_TYPE_VEC2, "passsize", 1});
}

void COMPOSITION::writeUniforms(postUniformSink& sink, const hk::Container& bc, hk::Node*, hk::Int32 m,
                                const postFxImages&) {
  // amount x (r, g, b) when the switch is on and the chain allows the step, else `identity`.
  auto triple = [&](double out[3], bool use, hk::Int32 amount, hk::Int32 first, double identity, double fallback) {
    const double a = bc.GetFloat(amount, 1.0);
    for (int i = 0; i < 3; ++i) out[i] = use ? a * bc.GetFloat(first + i, fallback) : identity;
  };
  triple(saturation_, bc.GetBool(QW_POST_SATURATION) && (m & QW_COMPOSE_SATURATION), QW_POST_SATURATION_AMOUNT,
         QW_POST_SATURATION_R, 1.0, 1.0);
  const bool contrast = bc.GetBool(QW_POST_CONTRAST) && (m & QW_COMPOSE_CONTRAST);
  triple(contrast_, contrast, QW_POST_CONTRAST_AMOUNT, QW_POST_CONTRAST_R, 1.0, 1.0);
  // Bias shares the contrast switch: with contrast off, contrast is 1 and the bias has no effect.
  triple(bias_, contrast, QW_POST_BIAS_AMOUNT, QW_POST_BIAS_R, 0.5, 0.5);
  triple(exposure_, bc.GetBool(QW_POST_EXPOSURE) && (m & QW_COMPOSE_EXPOSURE), QW_POST_EXPOSURE_AMOUNT,
         QW_POST_EXPOSURE_R, 1.0, 1.0);
  const hk::Int32 type = bc.GetInt32(QW_POST_TONEMAP_TYPE, 1);
  useAoBmTm_[0] = bc.GetBool(QW_POST_SSAO) && (m & QW_COMPOSE_AO) ? 1 : 0;
  useAoBmTm_[1] = bc.GetBool(QW_POST_BLOOM) && (m & QW_COMPOSE_BLOOM) ? 1 : 0;
  // The tone type passes through only when it is 1 or 2; type 3 with tone mapping on still sends
  // 0, so no curve runs.
  useAoBmTm_[2] = bc.GetBool(QW_POST_TONEMAP) && (m & QW_COMPOSE_TONEMAP) && (type == 1 || type == 2) ? type : 0;
  sink.setVec3("exposure", exposure_[0], exposure_[1], exposure_[2]);
  sink.setVec3("saturation", saturation_[0], saturation_[1], saturation_[2]);
  sink.setVec3("contrast", contrast_[0], contrast_[1], contrast_[2]);
  sink.setVec3("bias", bias_[0], bias_[1], bias_[2]);
  sink.setIVec3("use_AO_BM_TM", useAoBmTm_[0], useAoBmTm_[1], useAoBmTm_[2]);
  sink.setVec2("passsize", width_, height_);
}
