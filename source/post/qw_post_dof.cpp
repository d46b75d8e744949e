/*
 * Builds the shader text and uniform values of the depth-of-field passes, and the camera maths
 * behind them. Data moves through slots: the encode pass reads depth from slot 1 and writes its
 * output, with a circle of confusion in alpha, to slot 2. DOFDOWNSAMPLE halves slot 2 into slot 1,
 * the far and near gathers read and rewrite slot 1, and DOFDOWNSAMPLE1 copies slot 1 into slot 3.
 * DOFCOMP then mixes slots 1 and 3 into its colour, using slot 2's alpha. biCubic fills one
 * reconstruction template with a kernel and a weighting rule for each pass.
 */
#include "post/qw_post_dof.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "gl/qw_gpurender.h"
#include "hostkit/container.h"
#include "hostkit/matshader.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "post/qw_post_params.h"

namespace {

// View depth from window depth with the projection's depth terms (column, row).
constexpr const char* kGetViewDepth = R"(float getViewDepth(float depth, mat4 P) {
  vec4 q = vec4(P[0][0], P[1][1], P[2][2], P[2][3]);
  return q.w / ((depth * 2.0 - 1.0) - q.z);
})";

// Signed circle of confusion: negative in front of the focus, positive behind, encoded
// into 0..1 with 0.5 in focus.
constexpr const char* kComputeDepthBlur = R"(float computeDepthBlur(float depth, float focal, float farStart, float farEnd, float nearStart, float nearEnd, float uNear, float uFar) {
  float nearA = focal - nearEnd;
  float nearB = focal - nearStart;
  float farA = focal + farStart;
  float farB = focal + farEnd;
  float f = 0.0;
  if (depth <= nearA) f = -uNear;
  else if (depth < nearB) f = -(1.0 - clamp((depth - nearA) / max(nearB - nearA, 0.000001), 0.0, 1.0)) * uNear;
  else if (depth >= farB) f = uFar;
  else if (depth > farA) f = clamp((depth - farA) / max(farB - farA, 0.000001), 0.0, 1.0) * uFar;
  return f * 0.5 + 0.5;
})";

// Depth comes from texture_1, where routing puts the depth input. Here the amounts are capped
// values, so a field that is off leaves its side at 0.5. With focal 1000, both ends 500, both
// starts 0 and both amounts 1, a depth of 750 gives -0.5, stored as 0.25, and a depth of 1250 is
// stored as 0.75.
constexpr const char* kEncodeMain = R"(vec2 uv = objectcoord.xy;
  float viewDepth = getViewDepth(texture(texture_1, uv).r, view_proj_matrix);
  ocolor.a = computeDepthBlur(viewDepth, focal_plane, far_start, far_end, near_start, near_end, bnearfield, bfarfield);)";

// Weights fall linearly from 1 at the tap to 0 two texels away. The 4 x 4 offsets stay within
// -2..2, so no weight is negative.
constexpr const char* kTriangular = R"(float Triangular(float f) {
  return 1.0 - abs(f) / 2.0;
})";

// Cubic B-spline weights: both pieces give 1/6 at distance 1, and taps two or more texels away
// weigh nothing.
constexpr const char* kBSpline = R"(float BSpline(float x) {
  float a = abs(x);
  if (a <= 1.0) return 2.0 / 3.0 + a * a * a / 2.0 - x * x;
  if (a <= 2.0) return (2.0 - a) * (2.0 - a) * (2.0 - a) / 6.0;
  return 0.0;
})";

// The 4 x 4 reconstructions: taps around uv x S (S the nominal size), fetched clamped to
// the source. @KERNEL@ is the filter, @WEIGHT@ the extra weight of a tap. A texel's value
// lies at its centre: measured from corners the layers would sit half a source texel off
// the sharp image, a pixel's shift of every halo, up in one road and down in the other
// (their textures run in opposite directions).
constexpr const char* kBiCubicFrame = R"(vec4 BiCubic(sampler2D tex, vec2 uv, vec2 S) {
  ivec2 last = textureSize(tex, 0) - ivec2(1);
  vec2 at = uv * S - 0.5;
  float a = fract(at.x);
  float b = fract(at.y);
  vec4 centre = texelFetch(tex, clamp(ivec2(at), ivec2(0), last), 0);
  vec4 sum = vec4(0.0);
  float weights = 0.0;
  float alphas = 0.0;
  for (int m = -1; m <= 2; ++m) {
    for (int n = -1; n <= 2; ++n) {
      vec4 tap = texelFetch(tex, clamp(ivec2(clamp(at + vec2(m, n), vec2(0.0), S - 1.0)), ivec2(0), last), 0);
      float w = @KERNEL@(float(m) - a) * @KERNEL@(b - float(n));
      @WEIGHT@
      sum += tap * w;
      weights += w;
      alphas += tap.a;
    }
  }
  @EMPTY@
  return sum / max(weights, 0.000001);
})";

// Taps whose circle of confusion differs from the centre's count less.
constexpr const char* kDownsampleWeight = "float k = clamp(1.0 - abs(tap.a - centre.a) * 4.0, 0.0, 1.0);\n      w *= k * k;";
// Taps count by the blend factor of the gathered layer.
constexpr const char* kDownsample1Weight = "w *= tap.a * tap.a;";
// When every tap alpha is zero, nothing was gathered here, so the centre colour is returned opaque
// instead of the all-zero result the division would give.
constexpr const char* kDownsample1Empty = "if (alphas == 0.0) return vec4(centre.rgb, 1.0);";

// Replaces every occurrence of each key. The search resumes after the inserted value, so a value
// holding its own key is not expanded again, and an empty value simply removes the placeholder.
std::string biCubic(const char* kernel, const char* weight, const char* empty) {
  std::string text = kBiCubicFrame;
  auto put = [&](const char* key, const char* value) {
    const std::string k = key;
    for (std::size_t at = text.find(k); at != std::string::npos; at = text.find(k, at + std::string(value).size()))
      text.replace(at, k.size(), value);
  };
  put("@KERNEL@", kernel);
  put("@WEIGHT@", weight);
  put("@EMPTY@", empty);
  return text;
}


// The blurred layers are read at their own sizes, half and a quarter of the frame.
constexpr const char* kCompMain = R"(vec2 uv = objectcoord.xy;
  vec4 q = BiCubic(texture_3, uv, passsize * 0.25);
  vec4 h = BiCubic(texture_1, uv, passsize * 0.5);
  h.rgb = mix(h.rgb, q.rgb, h.a);
  float c = max(texture(texture_2, uv).a * 2.0 - 1.0, 0.0);
  ocolor.rgb = mix(ocolor.rgb, h.rgb, max(h.a, c));
  ocolor.a = 1.0;)";

// Shared opening of both gathers: the centre texel, the lens's own tint, the rotation.
constexpr const char* kGatherOpen = R"(vec2 uv = objectcoord.xy;
  vec2 T = vec2(texturesize);
  vec4 c = texelFetch(texture_1, ivec2(uv * T), 0);
  vec3 lens = textureLod(lenstex, vec2(0.5, 0.5), 8.0).rgb;
  float lum = 0.21 * lens.r + 0.72 * lens.g + 0.07 * lens.b;
  vec4 acc = vec4(c.rgb * lens, lum);
  float cr = cos(lens_rotation);
  float sr = sin(lens_rotation);
  float steps = float(max(grid_xy - 1, 1));
)";

// Offsets scale with the centre's own far circle, so every tap of an in-focus pixel lands on the
// pixel itself; a tap counts only if its own circle reaches the offset. With grid_xy 7, steps is 6
// and g runs -1, -2/3 ... 1 on each axis. The lens image is read at the rotated grid position with
// level 8 - 8s. Alpha is the far blend (farCoc 0.125 gives 0.5) when bnearfield is 0, and the
// encoded value when it is 1.
constexpr const char* kFarMain = R"(float eps = 0.00000001;
  float farCoc = max(c.a * 2.0 - 1.0, 0.0);
  for (int x = 0; x < grid_xy; ++x) {
    for (int y = 0; y < grid_xy; ++y) {
      vec2 g = vec2(float(x), float(y)) / steps * 2.0 - 1.0;
      vec2 off = g * far_scale * farCoc;
      float dist = length(off);
      vec4 t = texelFetch(texture_1, ivec2(clamp((uv + off) * T, vec2(0.0), T - 1.0)), 0);
      float s = max(max(t.a * 2.0 - 1.0, 0.0), eps);
      if (dist <= s * far_scale) {
        vec2 lc = (clamp(vec2(g.x * cr - g.y * sr, g.x * sr + g.y * cr), -1.0, 1.0) + 1.0) * 0.5;
        lens = textureLod(lenstex, lc, 8.0 - 8.0 * s).rgb;
        lum = 0.21 * lens.r + 0.72 * lens.g + 0.07 * lens.b;
        float w = 1.0 + (farCoc / s) * 10.0;
        if (dist > farCoc * 2.0 * far_scale) w = 0.0;
        acc.rgb += t.rgb * lens * w;
        acc.a += lum * w;
      }
    }
  }
  ocolor.rgb = acc.rgb / max(acc.a, eps);
  ocolor.a = mix(smoothstep(0.0, 0.25, farCoc), c.a, bnearfield);)";

constexpr const char* kNearMain = R"(float eps = 0.000001;
  float w0 = acc.a;
  float w = 0.0;
  float nearCoc = max(-(c.a * 2.0 - 1.0), 0.0);
  for (int x = 0; x < grid_xy; ++x) {
    for (int y = 0; y < grid_xy; ++y) {
      vec2 g = vec2(float(x), float(y)) / steps * 2.0 - 1.0;
      vec2 off = g * near_scale;
      float dist = length(off);
      vec4 t = texelFetch(texture_1, ivec2(clamp((uv + off) * T, vec2(0.0), T - 1.0)), 0);
      float s = max(max(-(t.a * 2.0 - 1.0), 0.0), eps);
      if (dist <= s * near_scale) {
        vec2 lc = (clamp(vec2(g.x * cr - g.y * sr, g.x * sr + g.y * cr), -1.0, 1.0) + 1.0) * 0.5;
        lens = textureLod(lenstex, lc, 8.0 - 8.0 * s).rgb;
        lum = 0.21 * lens.r + 0.72 * lens.g + 0.07 * lens.b;
        // With no near amount every tap is the centre (0 / 0 without the floor).
        w = s * s * 0.25 * (1.0 - clamp(dist / max(s * near_scale, eps), 0.0, 1.0));
        acc.rgb += t.rgb * lens * w;
        acc.a += lum * w;
      }
    }
  }
  ocolor.rgb = acc.rgb / max(acc.a, eps);
  float farCoc = max(c.a * 2.0 - 1.0, 0.0);
  ocolor.a = max(smoothstep(0.0, 0.25, farCoc), smoothstep(0.0, 0.25, max(nearCoc, acc.a - w0)));)";

// Caps at 1; NaN fails the comparison and also yields 1.
double atMostOne(double v) { return v < 1.0 ? v : 1.0; }

// Each text becomes one fragment-stage function, in the order given.
void addGlsl(std::vector<postFxFunction>& out, std::initializer_list<std::string> texts) {
  for (const std::string& t : texts) out.push_back({t, QW_STAGE_FRAGMENT});
}

}  // namespace

// Cramer's rule for the third coordinate of the inverse applied to d: with axes v1, v2, v3 as
// columns, z = (v1 × v2)·d / (v1 × v2)·v3, so non-orthonormal axes work too. With unit axes and
// the offset at the origin, p = (1, 2, 5) gives z = 5.
bool depthInCameraFrame(const hk::Matrix& m, const hk::Vector& p, double& z) {
  const hk::Vector d = p - m.off;
  const hk::Vector c{m.v1.y * m.v2.z - m.v1.z * m.v2.y, m.v1.z * m.v2.x - m.v1.x * m.v2.z,
                     m.v1.x * m.v2.y - m.v1.y * m.v2.x};
  const double det = c.x * m.v3.x + c.y * m.v3.y + c.z * m.v3.z;
  if (!(std::fabs(det) > 1e-300)) return false;
  z = (c.x * d.x + c.y * d.y + c.z * d.z) / det;
  return std::isfinite(z);
}

// Setting 0, negatives and any unknown value give 7 taps; 1, 2 and 3 give 10, 15 and 20.
hk::Int32 dofGridSize(hk::Int32 setting) {
  switch (setting) {
    case 1: return 10;
    case 2: return 15;
    case 3: return 20;
    default: return 7;
  }
}

// The settings give the values, with defaults 1000, 500, 0, 500 and 0; a camera, when used,
// overrides them.
dofRanges dofRangesFor(const hk::Container& bc, hk::Node* camera) {
  dofRanges r;
  r.focal = bc.GetFloat(QW_POST_DOF_FOCAL_PLANE, 1000.0);
  r.nearEnd = bc.GetFloat(QW_POST_DOF_NEAR_END, 500.0);
  r.nearStart = bc.GetFloat(QW_POST_DOF_NEAR_START, 0.0);
  r.farEnd = bc.GetFloat(QW_POST_DOF_FAR_END, 500.0);
  r.farStart = bc.GetFloat(QW_POST_DOF_FAR_START, 0.0);
  if (!bc.GetBool(QW_POST_DOF_USE_CAMERA) || !camera) return r;
  const hk::Container& cc = camera->GetDataInstance();
  // The camera's focus distance, then a focus object's depth in the camera frame, each replace the
  // value before them when present.
  r.focal = cc.GetFloat(hk::CAMERA_FOCUS_DISTANCE, r.focal);
  if (hk::Node* target = cc.GetLink(hk::CAMERA_FOCUS_OBJECT, camera->GetDocument())) {
    double z = 0.0;
    if (depthInCameraFrame(camera->GetMg(), target->GetMg().off, z)) r.focal = z;
  }
  // The near range is zeroed unless the camera's near blur is on. buildPassList reads the same
  // camera value, so the near bit, and with it bnearfield, is off too.
  r.nearEnd = r.nearStart = 0.0;
  if (cc.GetInt32(hk::CAMERA_NEAR_BLUR) != 0) {
    r.nearStart = cc.GetFloat(hk::CAMERA_NEAR_START);
    r.nearEnd = cc.GetFloat(hk::CAMERA_NEAR_END);
  }
  if (cc.GetInt32(hk::CAMERA_FAR_BLUR) != 0) {
    r.farStart = cc.GetFloat(hk::CAMERA_FAR_START);
    r.farEnd = cc.GetFloat(hk::CAMERA_FAR_END);
  }
  return r;
}

hk::Int32 DOFBLURCOCENCODE::getInputFlags() { return QW_FX_NEEDS_PROJECTION; }
void DOFBLURCOCENCODE::getName(hk::String& out) { out = "DOFBLURCOCENCODE"; }
hk::Int32 DOFBLURCOCENCODE::getPassId() { return QW_PASS_DOFBLURCOCENCODE; }
hk::Int32 DOFBLURCOCENCODE::getSourceSlot(hk::Int32 source, const hk::Container&) {
  // Only the depth input is routed, into slot 1; the other sources are not routed.
  return source == QW_SOURCE_DEPTH ? 1 : -1;
}
// The output, carrying the circle of confusion in alpha, goes to slot 2.
hk::Int32 DOFBLURCOCENCODE::getWriteSlot(hk::Int32) { return 2; }
bool DOFBLURCOCENCODE::readsSlot(hk::Int32 slot) { return slot == 0 || slot == 1; }
void DOFBLURCOCENCODE::getMainCode(std::string& out) { out = kEncodeMain; }
void DOFBLURCOCENCODE::getFunctions(std::vector<postFxFunction>& out) {
  addGlsl(out, {kGetViewDepth, kComputeDepthBlur});
}
void DOFBLURCOCENCODE::getUniforms(std::vector<postFxUniform>& out) {
  for (const char* n : {"focal_plane", "near_end", "near_start", "far_end", "far_start", "bfarfield", "bnearfield"})
    out.push_back({QW_STAGE_FRAGMENT, GLSL_TYPE_FLOAT, n, 1});
}
void DOFBLURCOCENCODE::writeUniforms(postUniformSink& sink, const hk::Container& bc, hk::Node* camera, hk::Int32 arg,
                                     const postFxImages&) {
  ranges_ = dofRangesFor(bc, camera);
  sink.setFloat("focal_plane", ranges_.focal);
  sink.setFloat("near_end", ranges_.nearEnd);
  sink.setFloat("near_start", ranges_.nearStart);
  sink.setFloat("far_end", ranges_.farEnd);
  sink.setFloat("far_start", ranges_.farStart);
  // An amount is capped at 1, and sent as 0 when the chain argument lacks that field's bit.
  sink.setFloat("bfarfield", (arg & QW_DOF_FAR) ? atMostOne(bc.GetFloat(QW_POST_DOF_FAR_AMOUNT, 1.0)) : 0.0);
  sink.setFloat("bnearfield", (arg & QW_DOF_NEAR) ? atMostOne(bc.GetFloat(QW_POST_DOF_NEAR_AMOUNT, 1.0)) : 0.0);
}

float dofHalfPass::getScale() { return 0.5f; }
// Keeps the size this half-size pass reads from: width 960 at scale 0.5 gives 1920, truncated to
// an integer.
void dofHalfPass::setSize(hk::Int32 width, hk::Int32 height, float scale) {
  POST_FX::setSize(width, height, scale);
  sourceWidth_ = hk::Int32(float(width) / scale);
  sourceHeight_ = hk::Int32(float(height) / scale);
}

namespace {
// The pass's own size as a vec2. The shaders double it or take a quarter or half of it for the
// layer they read.
void passSize(postUniformSink& sink, hk::Int32 w, hk::Int32 h) { sink.setVec2("passsize", w, h); }
void passSizeUniform(std::vector<postFxUniform>& out) { out.push_back({QW_STAGE_FRAGMENT, GLSL_TYPE_VEC2, "passsize", 1}); }
}  // namespace

// Reads slot 2 and writes slot 1, with the circle-of-confusion similarity weight and no empty
// rule.
DOFDOWNSAMPLE::DOFDOWNSAMPLE()
    : dofResamplePass({"DOFDOWNSAMPLE", QW_PASS_DOFDOWNSAMPLE, 2, 1, kDownsampleWeight, ""}) {}
// Reads slot 1 and writes slot 3. Taps weigh by their squared alpha, and the empty rule covers an
// area where no tap counts.
DOFDOWNSAMPLE1::DOFDOWNSAMPLE1()
    : dofResamplePass({"DOFDOWNSAMPLE1", QW_PASS_DOFDOWNSAMPLE1, 1, 3, kDownsample1Weight, kDownsample1Empty}) {}

void dofResamplePass::getName(hk::String& out) { out = rule_.name; }
hk::Int32 dofResamplePass::getPassId() { return rule_.passId; }
hk::Int32 dofResamplePass::getWriteSlot(hk::Int32) { return rule_.writeSlot; }
bool dofResamplePass::readsSlot(hk::Int32 slot) { return slot == rule_.readSlot; }
void dofResamplePass::getMainCode(std::string& out) {
  // The source is read at twice the pass size: a 960 x 540 pass reconstructs from a nominal 1920 x
  // 1080 source.
  out = "ocolor = BiCubic(texture_" + std::to_string(rule_.readSlot) + ", objectcoord.xy, passsize * 2.0);";
}
void dofResamplePass::getFunctions(std::vector<postFxFunction>& out) {
  // The Triangular kernel is put into the template, followed by the definition it calls.
  addGlsl(out, {biCubic("Triangular", rule_.weight, rule_.empty), kTriangular});
}
void dofResamplePass::getUniforms(std::vector<postFxUniform>& out) { passSizeUniform(out); }
void dofResamplePass::writeUniforms(postUniformSink& sink, const hk::Container&, hk::Node*, hk::Int32,
                                    const postFxImages&) {
  passSize(sink, width_, height_);
}

bool dofGatherPass::readsSlot(hk::Int32 slot) { return slot == 1; }
// Defaults to setting 1, which is 10 taps per axis.
hk::Int32 dofGatherPass::gridSetting(const hk::Container& bc) { return bc.GetInt32(QW_POST_DOF_GRID, 1); }
void dofGatherPass::getUniforms(std::vector<postFxUniform>& out) {
  const hk::Int32 f = QW_STAGE_FRAGMENT;
  out.push_back({f, GLSL_TYPE_FLOAT, "near_scale", 1});
  out.push_back({f, GLSL_TYPE_FLOAT, "far_scale", 1});
  out.push_back({f, GLSL_TYPE_FLOAT, "lens_rotation", 1});
  out.push_back({f, GLSL_TYPE_SAMPLER2D, "lenstex", 1});
  out.push_back({f, GLSL_TYPE_FLOAT, "bfarfield", 1});
  out.push_back({f, GLSL_TYPE_FLOAT, "bnearfield", 1});
  out.push_back({f, GLSL_TYPE_INT, "grid_xy", 1});
  out.push_back({f, GLSL_TYPE_IVEC2, "texturesize", 1});
}
void dofGatherPass::writeUniforms(postUniformSink& sink, const hk::Container& bc, hk::Node*, hk::Int32 arg,
                                  const postFxImages& images) {
  // Amounts are divided by 100, so the default of 1 gives a scale of 0.01 in texture coordinates.
  nearScale_ = float(bc.GetFloat(QW_POST_DOF_NEAR_AMOUNT, 1.0) / 100.0);
  farScale_ = float(bc.GetFloat(QW_POST_DOF_FAR_AMOUNT, 1.0) / 100.0);
  lensRotation_ = float(bc.GetFloat(QW_POST_DOF_LENS_ROTATION, 0.0));
  // Unlike the encode pass, the gathers receive each field as a plain 0 or 1.
  farField_ = (arg & QW_DOF_FAR) ? 1.0f : 0.0f;
  nearField_ = (arg & QW_DOF_NEAR) ? 1.0f : 0.0f;
  grid_ = dofGridSize(gridSetting(bc));
  sink.setFloat("near_scale", nearScale_);
  sink.setFloat("far_scale", farScale_);
  sink.setFloat("lens_rotation", lensRotation_);
  sink.setImage("lenstex", images.lens, hk::TEXUPLOAD_ANISOTROPIC, hk::TEXUPLOAD_DEFAULT_ANISOTROPY);
  sink.setFloat("bfarfield", farField_);
  sink.setFloat("bnearfield", nearField_);
  sink.setInt("grid_xy", grid_);
  // The pass's own size, which turns texture coordinates into texel indices of the half-size slot
  // 1 it reads.
  sink.setIVec2("texturesize", width_, height_);
}

void DOFBLURMFAR::getName(hk::String& out) { out = "DOFBLURMFAR"; }
hk::Int32 DOFBLURMFAR::getPassId() { return QW_PASS_DOFBLURMFAR; }
hk::Int32 DOFBLURMFAR::getWriteSlot(hk::Int32) { return 1; }
void DOFBLURMFAR::getMainCode(std::string& out) { out = std::string(kGatherOpen) + "  " + kFarMain; }

void DOFBLURMNEAR::getName(hk::String& out) { out = "DOFBLURMNEAR"; }
hk::Int32 DOFBLURMNEAR::getPassId() { return QW_PASS_DOFBLURMNEAR; }
hk::Int32 DOFBLURMNEAR::getWriteSlot(hk::Int32) { return 1; }
void DOFBLURMNEAR::getMainCode(std::string& out) { out = std::string(kGatherOpen) + "  " + kNearMain; }
hk::Int32 DOFBLURMNEAR::gridSetting(const hk::Container& bc) {
  // The viewport has a grid of its own for the near field (it is the costlier gather).
  return bc.GetInt32(QW_POST_MODE) == QW_POST_MODE_RENDER ? bc.GetInt32(QW_POST_DOF_GRID, 1)
                                                           : bc.GetInt32(QW_POST_DOF_GRID_NEAR_VIEW, 1);
}

void DOFCOMP::getName(hk::String& out) { out = "DOFCOMP"; }
hk::Int32 DOFCOMP::getPassId() { return QW_PASS_DOFCOMP; }
// Reads slots 0 to 3: the blurred layers in slots 1 and 3, and the encoded alpha in slot 2.
bool DOFCOMP::readsSlot(hk::Int32 slot) { return slot <= 3; }
void DOFCOMP::getMainCode(std::string& out) { out = kCompMain; }
// The B-spline kernel with no extra weight and no empty rule, giving a plain smooth upsample of
// both layers.
void DOFCOMP::getFunctions(std::vector<postFxFunction>& out) { addGlsl(out, {biCubic("BSpline", "", ""), kBSpline}); }
void DOFCOMP::getUniforms(std::vector<postFxUniform>& out) { passSizeUniform(out); }
void DOFCOMP::writeUniforms(postUniformSink& sink, const hk::Container&, hk::Node*, hk::Int32, const postFxImages&) {
  // The full pass size; kCompMain reads slot 3 at a quarter of it and slot 1 at half.
  passSize(sink, width_, height_);
}
