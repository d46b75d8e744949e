/*
 * Builds the screen-space ambient occlusion shader and its uniforms. The shader rebuilds view
 * positions from depth in texture_1 and tests an n by n grid of offsets around each pixel against
 * the normal from the read slot. It writes the occlusion factor to slot 1, which SSAORAW reads
 * alone. writeUniforms rebuilds the grid only when the sample setting changes.
 */
#include "post/qw_post_ssao.h"

#include <cmath>

#include "gl/qw_gpurender.h"
#include "hostkit/container.h"
#include "hostkit/matshader.h"
#include "post/qw_post_params.h"

namespace {

// Normal-facing cosine minus bias, kept only within g_mdist and scaled by intensity; depth is the
// centre pixel's linear depth, so pixels at 0.9 or beyond add nothing.
constexpr const char* kDoAmbientOcclusion = R"(float doAmbientOcclusion(vec3 diff, vec3 cnorm, float g_mdist, float g_bias, float g_intensity, float depth) {
  if (depth >= 0.9) return 0.0;
  return max(0.0, dot(cnorm, normalize(diff)) - g_bias) * step(length(diff), g_mdist) * g_intensity;
})";

// Depth is P[2][3] / (z - P[2][2]) with z in [-1, 1]; x and y are uv mapped to [-1, 1], times that
// depth, over P[0][0] and P[1][1].
constexpr const char* kGetViewPosition = R"(vec3 getViewPosition(sampler2D tex, vec2 uv, mat4 P) {
  float z = texture(tex, uv).r * 2.0 - 1.0;
  vec4 q = vec4(P[0][0], P[1][1], P[2][2], P[2][3]);
  float viewDepth = q.w / (z - q.z);
  return vec3(((uv * 2.0 - 1.0) * viewDepth) / q.xy, viewDepth);
})";

// Runs from n / f at stored depth 0 to 1 at depth 1, so near 0.1 and far 100 give 0.001 to 1.
constexpr const char* kLinearizeDepth = R"(float linearizeDepth(float depth, vec2 zNearFar) {
  float z = depth * 2.0 - 1.0;
  float n = zNearFar.x;
  float f = zNearFar.y;
  return 2.0 * n / (f + n - z * (f - n));
})";

// On entry ocolor holds the normal image (the read slot).
constexpr const char* kSsaoMain = R"(vec2 uv = objectcoord.xy;
  float range = occlusion_distance * 1000.0;
  float radius = occlusion_radius / 10.0;
  float bias = occlusion_bias;
  vec3 p = getViewPosition(texture_1, uv, view_proj_matrix);
  float depth = linearizeDepth(texture(texture_1, uv).r, nearfar_clips);
  vec3 vnormal = normalize((ocolor.rgb * 2.0 - 1.0) * view_matrix);
  vec2 r = normalize(texture(occlusion_random, screen_size * uv / vec2(@TILE@)).xy * 2.0 - 1.0);
  float rad = radius * (1.0 - depth);
  float ao = 0.0;
  for (int x = 0; x < occlusion_sample_dim; ++x) {
    for (int y = 0; y < occlusion_sample_dim; ++y) {
      vec2 smp = vec2(occlusion_samples_d[x] * occlusion_samples_d_sqrt[y], occlusion_samples_d[y] * occlusion_samples_d_sqrt[x]) + 0.00001;
      vec2 offset = reflect(smp, r) * rad;
      vec3 diff = getViewPosition(texture_1, uv + offset * 0.25, view_proj_matrix) - p;
      ao += doAmbientOcclusion(diff, vnormal, range, bias, 1.0, depth);
    }
  }
  ao = clamp(pow(1.0 - ao / float(occlusion_sample_count), 1.0 + occlusion_intensity), 0.0, 1.0);
  ocolor = vec4(ao, ao, ao, ao);
  vec4 ocolor_aux_out = vec4(ao, ao, ao, 0.0);)";

}  // namespace

// Settings 0 to 3 give 4, 6, 8 and 10 per axis and anything else gives 2; each fits in kKernelSize
// and is at least 2, so n - 1 is never zero.
hk::Int32 ssaoGridSize(hk::Int32 setting) {
  switch (setting) {
    case 0: return 4;
    case 1: return 6;
    case 2: return 8;
    case 3: return 10;
    default: return 2;
  }
}

SSAO::SSAO() = default;
hk::Int32 SSAO::getInputFlags() { return QW_FX_NEEDS_VIEW_MATRIX | QW_FX_NEEDS_PROJECTION | QW_FX_NEEDS_DEPTH_BUFFER; }
void SSAO::getName(hk::String& out) { out = "SSAO"; }
hk::Int32 SSAO::getPassId() { return QW_PASS_SSAO; }
hk::Int32 SSAO::getSourceSlot(hk::Int32 source, const hk::Container&) {
  if (source == QW_SOURCE_COLOR) return 3;
  if (source == QW_SOURCE_DEPTH) return 1;
  return -1;
}
// The normal image comes from slot 2 and the result goes to slot 1.
hk::Int32 SSAO::getReadSlot(hk::Int32) { return 2; }
hk::Int32 SSAO::getWriteSlot(hk::Int32) { return 1; }
bool SSAO::readsSlot(hk::Int32 slot) { return slot == 1 || slot == 2; }

// Each @TILE@ becomes noiseTile_, so with 64 the noise lookup is screen_size * uv / vec2(64); the
// search restarts each time and ends because the digits hold no marker.
void SSAO::getMainCode(std::string& out) {
  out = kSsaoMain;
  const std::string tile = std::to_string(noiseTile_);
  for (std::size_t at = out.find("@TILE@"); at != std::string::npos; at = out.find("@TILE@"))
    out.replace(at, 6, tile);
}

void SSAO::getFunctions(std::vector<postFxFunction>& out) {
  out.push_back({kDoAmbientOcclusion, QW_STAGE_FRAGMENT});
  out.push_back({kGetViewPosition, QW_STAGE_FRAGMENT});
  out.push_back({kLinearizeDepth, QW_STAGE_FRAGMENT});
}

void SSAO::getUniforms(std::vector<postFxUniform>& out) {
  const hk::Int32 f = QW_STAGE_FRAGMENT;
  out.push_back({f, GLSL_TYPE_FLOAT, "occlusion_distance", 1});
  out.push_back({f, GLSL_TYPE_FLOAT, "occlusion_intensity", 1});
  out.push_back({f, GLSL_TYPE_FLOAT, "occlusion_radius", 1});
  out.push_back({f, GLSL_TYPE_FLOAT, "occlusion_bias", 1});
  out.push_back({f, GLSL_TYPE_VEC2, "screen_size", 1});
  out.push_back({f, GLSL_TYPE_SAMPLER2D, "occlusion_random", 1});
  out.push_back({f, GLSL_TYPE_INT, "occlusion_sample_count", 1});
  out.push_back({f, GLSL_TYPE_INT, "occlusion_sample_dim", 1});
  out.push_back({f, GLSL_TYPE_FLOAT, "occlusion_samples_d", kKernelSize});
  out.push_back({f, GLSL_TYPE_FLOAT, "occlusion_samples_d_sqrt", kKernelSize});
}

void SSAO::writeUniforms(postUniformSink& sink, const hk::Container& bc, hk::Node*, hk::Int32,
                         const postFxImages& images) {
  // The setting defaults to 1, a 6 by 6 grid; grid_ starts at 0 and n is at least 2, so the first
  // call always fills the arrays.
  const hk::Int32 n = ssaoGridSize(bc.GetInt32(QW_POST_SSAO_SAMPLES, 1));
  if (n != grid_) {
    // The grid on [-1, 1] with its disc mapping factors; entries past n keep theirs.
    for (hk::Int32 i = 0; i < n; ++i) {
      // With n = 6, x runs -1, -0.6, -0.2, 0.2, 0.6, 1, and sqrt(1 - x * x / 2) gives about 0.707
      // at the ends; the shader pairs d of one axis with s of the other.
      const double x = double(i) / double(n - 1) * 2.0 - 1.0;
      d_[i] = float(x);
      s_[i] = float(std::sqrt(1.0 - x * x / 2.0));
    }
    grid_ = n;
  }
  // The shader scales distance by 1000 and radius by 1/10, so defaults of 1.0 give a range of 1000
  // and a radius of 0.1.
  sink.setFloat("occlusion_distance", bc.GetFloat(QW_POST_SSAO_DISTANCE, 1.0));
  sink.setFloat("occlusion_intensity", bc.GetFloat(QW_POST_SSAO_INTENSITY, 1.0));
  sink.setFloat("occlusion_radius", bc.GetFloat(QW_POST_SSAO_RADIUS, 1.0));
  sink.setFloat("occlusion_bias", bc.GetFloat(QW_POST_SSAO_BIAS, 0.01));
  sink.setVec2("screen_size", width_, height_);
  sink.setImage("occlusion_random", images.noise, hk::TEXUPLOAD_REPEAT, hk::TEXUPLOAD_DEFAULT_ANISOTROPY);
  // The shader divides the summed occlusion by this count, raises 1 minus that to the power 1 +
  // intensity and clamps it to [0, 1].
  sink.setInt("occlusion_sample_count", n * n);
  sink.setInt("occlusion_sample_dim", n);
  sink.setFloatArray("occlusion_samples_d", d_, kKernelSize);
  sink.setFloatArray("occlusion_samples_d_sqrt", s_, kKernelSize);
}

void SSAORAW::getName(hk::String& out) { out = "SSAORAW"; }
hk::Int32 SSAORAW::getPassId() { return QW_PASS_SSAORAW; }
hk::Int32 SSAORAW::getReadSlot(hk::Int32) { return 1; }
// Only slot 1, where SSAO writes its result.
bool SSAORAW::readsSlot(hk::Int32 slot) { return slot == 1; }
void SSAORAW::getUniforms(std::vector<postFxUniform>& out) {
  out.push_back({QW_STAGE_FRAGMENT, GLSL_TYPE_VEC2, "passsize", 1});
}
void SSAORAW::writeUniforms(postUniformSink& sink, const hk::Container&, hk::Node*, hk::Int32, const postFxImages&) {
  sink.setVec2("passsize", width_, height_);
}
