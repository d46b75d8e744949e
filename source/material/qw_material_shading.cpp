/*
 * Shades one ray hit of a material for the host renderer so that it matches the viewport's
 * program, then copies the results into the host's multipass record. finishSnapshot runs once per
 * snapshot and fills s.prepared with linear colours and channel fallbacks, which every per-hit
 * step reads. For each hit, prepareSample comes first: it sets the cut, the coordinates (after
 * parallax), f0, the diffuse albedo and the roughness. computeOpacity reads those values,
 * perturbNormal writes r.normal, and shadeSurface adds up the per-light and environment terms into
 * r.color. The write functions then copy the materialSample into the MultipassRecord.
 */
#include "material/qw_material_shading.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "material/qw_material_values.h"
#include "hostkit/bitmap.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/render.h"
#include "hostkit/shader.h"
#include "quartzwick.h"
#include "sky/qw_sky_lookup.h"

using hk::Vector;

namespace {

constexpr double kPi = 3.14159265;
// Step of the height-map differences, in texture units.
constexpr double kHeightStep = 1.0 / 1024.0;
// A tangent-space view with |z| below this runs along the surface: parallax has no
// meaningful offset there (its step would divide by almost nothing).
constexpr float kParallelView = 1e-6f;
// Parallax layers for a view along the normal and along the surface.
constexpr float kLayersSteep = 15.0f;
constexpr float kLayersGrazing = 30.0f;

// NaN counts as the lower bound, so a broken value never spreads through a clamp.
double clampd(double x, double lo, double hi) {
  // The negated test also catches NaN: clampd(NaN, 0, 1) gives 0, while a plain x < lo test would
  // let NaN through.
  if (!(x >= lo)) return lo;
  return x > hi ? hi : x;
}
double clamp01(double x) { return clampd(x, 0.0, 1.0); }

Vector mul(const Vector& a, const Vector& b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
Vector neg(const Vector& a) { return {-a.x, -a.y, -a.z}; }
Vector oneMinus(const Vector& a) { return {1.0 - a.x, 1.0 - a.y, 1.0 - a.z}; }

Vector toVector(const qwColor& c) { return {c.r, c.g, c.b}; }
qwColor toColor(const Vector& v) { return {v.x, v.y, v.z}; }
// The value goes through qwColor only so that linearToSrgb can be reused.
Vector srgb(const Vector& v) { return toVector(linearToSrgb(toColor(v))); }

// One component of a shader's sample: a value the viewport's bake can only write as one
// of its ends counts as that end, so the render agrees with the viewport: not a number,
// or beyond any float (infinity too), is white (1); negative is 0; any other value stays.
double bakedSampleValue(double x) {
  // For example, 1e39 gives 1, -0.3 gives 0 and 2.5 stays 2.5, because there is no upper clamp.
  if (std::isnan(x) || x > std::numeric_limits<float>::max()) return 1.0;
  return x < 0.0 ? 0.0 : x;
}

// Any index other than 0 or 1 reads z, and setComponent below writes z in the same case.
double component(const Vector& v, int c) { return c == 0 ? v.x : c == 1 ? v.y : v.z; }
void setComponent(Vector& v, int c, double x) { (c == 0 ? v.x : c == 1 ? v.y : v.z) = x; }

// Sampling a height: the red channel as the shading reads it (sampleChannel makes a
// sample that is not a number 1, as the bake does); a height still not finite counts as 0.
float heightAt(double u, double v, hk::Node* shader, const hk::HitData* hit, const channelFallback& fallback) {
  const double h = sampleChannel(u, v, shader, hit, fallback, false).x;
  return std::isfinite(h) ? static_cast<float>(h) : 0.0f;
}

// A zero or non-finite ray direction becomes the zero vector (see qwNormalize).
Vector rayDirection(const hk::HitData* hit) { return qwNormalize(hit->rayDirection); }

// The hit's texture tag, as the viewport's program meets it (none: the texture tiles).
hk::Node* textureTagOf(const hk::HitData* hit) {
  // Both hasObject and the object pointer must be set; otherwise the hit counts as untagged.
  return hit->hasObject != 0 && hit->object ? hit->object->textureTag : nullptr;
}

// The bounds are inclusive, so u == maxU still counts as inside.
bool outside(double u, double v, double maxU, double maxV) { return u < 0.0 || u > maxU || v < 0.0 || v > maxV; }

// Beyond the one copy of a tag that does not tile the surface is cut, as the viewport's
// program discards coordinates outside 0..1.
bool beyondTheOneCopy(hk::Node* tag, double u, double v) {
  hk::Data tile;
  // A hit is cut only if there is a tag, its tile parameter can be read, and tiling is off. A
  // parameter that cannot be read means no cut.
  return tag && tag->GetParameter(hk::TEXTURETAG_TILE, tile) && tile.GetInt32() == 0 && outside(u, v, 1.0, 1.0);
}

// The parallax clip keeps the tag's tiles, offsets aside, as the viewport's clip does.
bool beyondTheTiles(hk::Node* tag, double u, double v) {
  float bounds[3];
  // Only the first two entries are read here, as the U and V limits.
  qwMaterialTileParams(tag, bounds);
  hk::Data offsetU, offsetV;
  // The offsets are subtracted before the bounds test. For example, with offset U 0.25, u = 1.1
  // becomes 0.85 and is inside a bound of 1.
  if (tag && tag->GetParameter(hk::TEXTURETAG_OFFSET_U, offsetU)) u -= offsetU.GetFloat();
  if (tag && tag->GetParameter(hk::TEXTURETAG_OFFSET_V, offsetV)) v -= offsetV.GetFloat();
  return outside(u, v, bounds[0], bounds[1]);
}

// The light leaves this object out of its environment shadows (third flag bit).
bool lightSkipsEnvShadow(const hk::HitData* hit, const hk::RenderLight* light) {
  hk::Int32 bits[3] = {0, 0, 0};
  const bool onObject = hit->hasObject != 0 && hit->object != nullptr;
  // When the hit has no object, the index passed is -1 and the on-object flag is false.
  polygonFlagBits(light->objectFlagCount, light->objectFlags, onObject, onObject ? hit->object->index : -1, bits);
  return bits[2] != 0;
}

}  // namespace

// ---- vectors and the sky matrix ----

double qwDot(const Vector& a, const Vector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double qwLength(const Vector& v) { return std::sqrt(qwDot(v, v)); }
// A zero, NaN or infinite length gives the zero vector instead of NaNs. shadeSurface relies on
// this to see that no normal has been set.
Vector qwNormalize(const Vector& v) {
  const double l = qwLength(v);
  if (!(l > 0.0) || !std::isfinite(l)) return Vector();
  return v * (1.0 / l);
}

// skyAxes gives the three sky axes. Each matrix vector v1..v3 gathers one coordinate of all three
// axes, so qwApplySkyMatrix yields the dot products of v with each axis.
hk::Matrix qwSkyMatrixFromGlobal(const hk::Matrix& mg) {
  Vector axes[3];
  skyAxes(mg, axes);
  const Vector &a = axes[0], &b = axes[1], &c = axes[2];
  hk::Matrix m;  // rows are the sky's axes, so M(v) = (v.a, v.b, v.c)
  // The offset is zeroed because only directions are transformed.
  m.off = Vector();
  m.v1 = {a.x, b.x, c.x};
  m.v2 = {a.y, b.y, c.y};
  m.v3 = {a.z, b.z, c.z};
  return m;
}

// The offset is ignored, so this is a pure direction transform. With the identity axes it returns
// v unchanged.
Vector qwApplySkyMatrix(const hk::Matrix& m, const Vector& v) { return m.v1 * v.x + m.v2 * v.y + m.v3 * v.z; }

// Takes the fractional part, but keeps the top edge of a tile: 2.3 gives 0.3, -0.25 gives 0.75,
// and 2.0 gives 1. Zero and negative integers are returned unchanged, so -1 stays -1. Non-finite
// values give 0.
double qwWrapCoordinate(double x) {
  if (!std::isfinite(x)) return 0.0;
  const double f = std::floor(x);
  if (x != f) return x - f;
  return x > 0.0 ? 1.0 : x;
}

// ---- GLSL mirrors ----

double distribution(double nDotH, double roughness) {
  // roughness is used directly as the alpha, so a2 is roughness squared. For nDotH = 1, t = a2 and
  // the result is 1 / (kPi * a2).
  const double a2 = roughness * roughness;
  const double t = nDotH * nDotH * (a2 - 1.0) + 1.0;
  const double denominator = kPi * t * t;
  // With roughness 0 and nDotH 1, t is 0. The function returns 0 there instead of dividing by
  // zero.
  return denominator > 0.0 ? a2 / denominator : 0.0;
}

double geometry(double nDotL, double nDotV, double roughness) {
  // k = roughness / 2. With roughness 1 (k = 0.5), g(1) = 1 / (0.5 + 0.5) = 1.
  const double k = roughness * 0.5;
  auto g = [k](double x) {
    const double d = (1.0 - k) * x + k;
    return d != 0.0 ? x / d : 0.0;
  };
  // Negative cosines clamp to 0, which makes the whole factor 0.
  return g(std::max(nDotL, 0.0)) * g(std::max(nDotV, 0.0));
}

Vector fresnel(const Vector& f0, const Vector& a, const Vector& b) {
  // The dot product is clamped to 0..1. A dot of 1 returns f0 unchanged, and a dot of 0 returns
  // white.
  const double f = std::pow(1.0 - clamp01(qwDot(a, b)), 5.0);
  return f0 + mul(oneMinus(f0), Vector(f));
}

Vector fresnelWithRoughness(const Vector& f0, const Vector& a, const Vector& b, double roughness) {
  // The absolute value of the dot product is used, so a view from behind gives the same weight as
  // the mirrored view in front.
  const double f = std::pow(1.0 - std::abs(qwDot(a, b)), 5.0);
  // The upper end per component is max(1 - roughness, f0). At roughness 1 it equals f0, so the
  // result stays f0 at every angle.
  const Vector top{std::max(1.0 - roughness, f0.x), std::max(1.0 - roughness, f0.y), std::max(1.0 - roughness, f0.z)};
  return f0 + (top - f0) * f;
}

Vector shareLeft(const Vector& f) { return {clamp01(1.0 - f.x), clamp01(1.0 - f.y), clamp01(1.0 - f.z)}; }

Vector diffuseEnergyRatio(const Vector& f0) { return shareLeft(f0); }

// n is expected to be normalized, as in GLSL reflect.
Vector reflect(const Vector& i, const Vector& n) { return i - n * (2.0 * qwDot(n, i)); }

Vector refract(const Vector& i, const Vector& n, double eta) {
  const double ni = qwDot(n, i);
  const double k = 1.0 - eta * eta * (1.0 - ni * ni);
  // Total internal reflection (k < 0), or a NaN k, returns the zero vector, as GLSL refract does.
  if (!(k >= 0.0)) return Vector();
  return i * eta - n * (eta * ni + std::sqrt(k));
}

double smoothstep(double e0, double e1, double x) {
  const double range = e1 - e0;
  // When both edges are equal, the result is a step: 0 below e0, and 1 at or above it.
  const double raw = range != 0.0 ? (x - e0) / range : (x < e0 ? 0.0 : 1.0);
  // t is rounded to float precision, as in the GLSL float version. For example, smoothstep(0, 0.2,
  // 0.1) has t = 0.5 and returns 0.5.
  const double t = static_cast<float>(clamp01(raw));
  return (3.0 - 2.0 * t) * t * t;
}

Vector mixVector(const Vector& a, const Vector& b, double f) {
  // Clamping f means the mix never extrapolates beyond a or b.
  const double t = clamp01(f);
  return a * (1.0 - t) + b * t;
}

Vector mixVectorPerComponent(const Vector& a, const Vector& b, const Vector& f) {
  Vector out;
  for (int c = 0; c < 3; ++c) {
    const double t = clamp01(component(f, c));
    setComponent(out, c, component(a, c) * (1.0 - t) + component(b, c) * t);
  }
  return out;
}

Vector toneMapPerComponent(const Vector& c) {
  Vector out;
  for (int i = 0; i < 3; ++i) {
    const double x = component(c, i);
    // x = 1 gives 0.5 and x = 3 gives 0.75. Negative x passes through unchanged, because the
    // denominator is then 1.
    setComponent(out, i, x / std::max(x + 1.0, 1.0));
  }
  return out;
}

// ---- records ----

void materialSample::clear() {
  // Only the vector and list members, cut and roughness are reset here.
  lightShadows.clear();
  lightSpeculars.clear();
  lightDiffuses.clear();
  diffuseSum = specularSum = shadowSum = diffuseTotal = Vector();
  environmentSpecular = environmentAmbient = cavityFactor = luminosity = Vector();
  refraction = normal = reflectanceOut = roughnessOut = albedoOut = uvwOut = normalOut = color = Vector();
  tangent = binormal = uvw = f0 = diffuseAlbedo = Vector();
  cut = 0;
  roughness = 0.0;
}

// ---- sampling ----

channelFallback makeChannelFallback(const Vector& srgbFallback) {
  // linear is the fallback converted to linear; encoded converts it back to sRGB. sampleChannel
  // returns one or the other, depending on keepLinear, when no shader is given.
  const Vector linear = srgbToLinear(srgbFallback);
  return {linear, srgb(linear)};
}

// This must run after the snapshot's colours and fallbacks are set and before any per-hit
// function, because those functions read only s.prepared.
void finishSnapshot(materialSnapshot& s) {
  materialSnapshot::Prepared& p = s.prepared;
  p.albedoColor = srgbToLinear(s.albedoColor);
  p.reflectanceColor = srgbToLinear(s.reflectanceColor);
  p.refractionColor = srgbToLinear(s.refractionColor);
  p.luminosityColor = srgbToLinear(s.luminosityColor);
  p.skyColor = srgbToLinear(s.skyColor);
  p.albedo = makeChannelFallback(s.albedoFallback);
  p.reflectance = makeChannelFallback(s.reflectanceFallback);
  p.roughness = makeChannelFallback(s.roughnessFallback);
  p.refraction = makeChannelFallback(s.refractionFallback);
  p.luminosity = makeChannelFallback(s.luminosityFallback);
  p.bump = makeChannelFallback(s.bumpFallback);
  p.normal = makeChannelFallback(s.normalFallback);
  p.cavity = makeChannelFallback(s.cavityFallback);
  p.transparency = makeChannelFallback(s.transparencyFallback);
}

Vector sampleChannel(double u, double v, hk::Node* shader, const hk::HitData* hit, const Vector& fallback,
                     bool keepLinear) {
  // This overload builds the fallback on every call. The per-hit code passes the prepared
  // fallbacks from finishSnapshot instead.
  return sampleChannel(u, v, shader, hit, makeChannelFallback(fallback), keepLinear);
}

Vector sampleChannel(double u, double v, hk::Node* shader, const hk::HitData* hit, const channelFallback& fallback,
                     bool keepLinear) {
  // Without a shader, the fallback is returned in the same encoding a sample would have.
  if (!shader) return keepLinear ? fallback.linear : fallback.encoded;
  const float fu = static_cast<float>(u), fv = static_cast<float>(v);
  hk::ChannelData cd;
  // texflag records whether the float-rounded coordinate left 0..1 before wrapping. For example, u
  // = 1.25 sets the flag and samples at 0.25.
  cd.texflag = (fu < 0.0f || fu > 1.0f || fv < 0.0f || fv > 1.0f) ? 1 : 0;
  // The z coordinate comes from the hit's w; without a hit, it is 0 and the normal, delta, time
  // and scale are not filled in.
  cd.p = Vector(qwWrapCoordinate(fu), qwWrapCoordinate(fv), hit ? hit->uvw.z : 0.0);
  if (hit) {
    cd.n = hit->n;
    cd.d = hit->delta;
    cd.t = hit->time;
    cd.scale = hit->filterScale;
  }
  cd.hit = hit;
  cd.off = 0;
  Vector c = hk::ShaderSample(shader, &cd);
  c = Vector(bakedSampleValue(c.x), bakedSampleValue(c.y), bakedSampleValue(c.z));
  // The sample is treated as linear: it is returned as is when keepLinear is set, and encoded to
  // sRGB otherwise.
  return keepLinear ? c : srgb(c);
}

Vector sampleBitmapBilinear(double u, double v, const hk::Bitmap* bitmap, bool toLinear) {
  // A missing, empty or zero-sized bitmap returns black.
  if (!bitmap || bitmap->IsEmpty()) return Vector();
  const hk::Int32 w = bitmap->GetBw(), h = bitmap->GetBh();
  if (w < 1 || h < 1) return Vector();
  auto frac = [](double t) { return std::isfinite(t) ? t - std::floor(t) : 0.0; };
  // Coordinates wrap to 0..1 and then scale by w - 1.5. For example, w = 256 and u = 0.5 give x =
  // 127.25, which reads columns 127 and 128 with weight 0.25 on the second.
  const double x = (w - 1.5) * frac(u);
  const double y = (h - 1.5) * frac(v);
  const double x0 = std::floor(x), y0 = std::floor(y);
  const double fx = x - x0, fy = y - y0;
  // Indices stay inside the image (a one-pixel side puts x below 0).
  auto clampIndex = [](double i, hk::Int32 size) {
    return static_cast<hk::UInt32>(std::clamp(i, 0.0, static_cast<double>(size - 1)));
  };
  const hk::UInt32 xa = clampIndex(x0, w), xb = clampIndex(x0 + 1.0, w);
  const hk::UInt32 ya = clampIndex(y0, h), yb = clampIndex(y0 + 1.0, h);
  auto p = [bitmap](hk::UInt32 px, hk::UInt32 py) {
    float rgb[3] = {0.0f, 0.0f, 0.0f};
    readPixelRGBf(bitmap, px, py, rgb);
    return Vector(rgb[0], rgb[1], rgb[2]);
  };
  const Vector bottom = p(xa, yb) * (1.0 - fx) + p(xb, yb) * fx;
  const Vector top = p(xa, ya) * (1.0 - fx) + p(xb, ya) * fx;
  // Row ya gets weight 1 - fy and row yb gets fy.
  const Vector c = bottom * fy + top * (1.0 - fy);
  return toLinear ? srgbToLinear(c) : c;
}

Vector parallaxMapping(const Vector& view, double u, double v, hk::Node* heightShader, float scale,
                       const hk::HitData* hit, const channelFallback& fallback) {
  // view is the tangent-space view vector: x along the tangent, y along the binormal, z along the
  // normal.
  const float vx = static_cast<float>(view.x), vy = static_cast<float>(view.y), vz = static_cast<float>(view.z);
  if (!(std::abs(vz) >= kParallelView) || !std::isfinite(vx) || !std::isfinite(vy)) return Vector(u, v, 0.0);
  const float z = std::clamp(std::abs(vz), 0.0f, 1.0f);
  // The layer count goes from 15 along the normal to 30 at grazing angles. For example, z = 0.5
  // gives 22.5 layers, a layerDepth of about 0.044, and at most 24 steps.
  const float layers = (1.0f - z) * kLayersGrazing + z * kLayersSteep;
  const float layerDepth = 1.0f / layers;
  // The step grows as vz shrinks, so a grazing view shifts the coordinates further. The march
  // moves against the view's xy.
  const float stepU = scale * vx / vz / layers;
  const float stepV = scale * vy / vz / layers;
  float depth = 0.0f;
  float cu = static_cast<float>(u), cv = static_cast<float>(v);
  // m is the depth below the top surface at the current point, that is, 1 minus the height.
  float m = 1.0f - heightAt(cu, cv, heightShader, hit, fallback);
  // Heights inside 0..1 stop the march within the layer count (one more step absorbs the
  // rounding of the summed depth); heights outside must not keep the thread here.
  const int maxSteps = static_cast<int>(std::ceil(layers)) + 1;
  for (int i = 0; i < maxSteps && depth < m; ++i) {
    depth += layerDepth;
    cu -= stepU;
    cv -= stepV;
    m = 1.0f - heightAt(cu, cv, heightShader, hit, fallback);
  }
  // after is the distance past the surface at the last point, and before is the same distance at
  // the previous point. Interpolating between them finds where the ray crossed the surface.
  const float after = m - depth;
  const float before = (1.0f - heightAt(cu + stepU, cv + stepV, heightShader, hit, fallback)) - depth + layerDepth;
  const float span = after - before;
  // A zero span keeps the last point (k = 0). k weights the previous point, cu + stepU.
  float k = span != 0.0f ? after / span : 0.0f;
  if (!std::isfinite(k)) k = 0.0f;
  const float outU = cu * (1.0f - k) + (cu + stepU) * k;
  const float outV = cv * (1.0f - k) + (cv + stepV) * k;
  // The z of the result holds the interpolated depth. prepareSample uses only x and y.
  const float outDepth = k * before + depth + after * (1.0f - k);
  return Vector(outU, outV, outDepth);
}

// ---- per-hit shading ----

void prepareSample(const materialSnapshot& s, const hk::HitData* hit, materialSample& r) {
  // cut is reset even when hit is null. Nothing else is touched in that case.
  r.cut = 0;
  if (!hit) return;
  const Vector& albedoColor = s.prepared.albedoColor;
  const Vector& reflectanceColor = s.prepared.reflectanceColor;
  const Vector d = rayDirection(hit);

  Vector tangent, binormal;
  hk::RenderGetTangents(hit, hit->p, hit->n, hit->gn, tangent, binormal);
  r.tangent = tangent;
  r.binormal = binormal;

  double u = hit->uvw.x, v = hit->uvw.y;
  const double w = hit->uvw.z;

  hk::Node* const tag = textureTagOf(hit);
  // gn·d >= 0 means the ray travels along the geometric normal, which is a hit from behind. Culled
  // hits and hits outside an untiled tag end here, with zero alpha and opacity.
  if ((qwDot(hit->gn, d) >= 0.0 && s.cullBackfaces) || beyondTheOneCopy(tag, u, v)) {
    r.cut = 1;
    r.alpha = 0.0;
    r.opacity = 0.0;
    return;
  }

  if (s.bumpSwitch && s.parallax && s.bumpShader) {
    // The view is the ray direction itself, projected onto the tangent frame and not negated.
    const Vector view = qwNormalize(Vector(qwDot(tangent, d), qwDot(binormal, d), qwDot(hit->n, d)));
    // For example, a bump strength of 0.5 gives a parallax scale of 0.05.
    const float scale = static_cast<float>(s.bumpStrength / 10.0);
    const Vector shifted = parallaxMapping(view, u, v, s.bumpShader, scale, hit, s.prepared.bump);
    u = shifted.x;
    v = shifted.y;
    // The clip tests the shifted coordinates before wrapping. After wrapping they would always lie
    // inside the tile.
    if (s.parallaxClip && beyondTheTiles(tag, u, v)) {
      r.cut = 1;
      r.alpha = 0.0;
      r.opacity = 0.0;
      return;
    }
    u = qwWrapCoordinate(u);
    v = qwWrapCoordinate(v);
  }
  // The final coordinates are stored for every later step: opacity, normals, refraction,
  // luminosity and cavity all sample at r.uvw.
  r.uvw = r.uvwOut = Vector(u, v, w);

  const Vector albedo =
      s.albedoSwitch ? mul(albedoColor, sampleChannel(u, v, s.albedoShader, hit, s.prepared.albedo, true)) : Vector();
  r.albedoOut = albedo;

  if (s.reflectanceSwitch) {
    const Vector sample = sampleChannel(u, v, s.reflectanceShader, hit, s.prepared.reflectance, true);
    // In mode 1, the red sample times the reflectance colour acts as metalness m. For example, m =
    // 0.3 and albedo 0.8 give f0 = 0.24 and a diffuse albedo of 0.56.
    if (s.reflectanceMode == 1) {
      const Vector metal = reflectanceColor * sample.x;
      const Vector m{clamp01(metal.x), clamp01(metal.y), clamp01(metal.z)};
      r.f0 = mul(m, albedo);
      r.diffuseAlbedo = mul(oneMinus(m), albedo);
    } else {
      r.f0 = mul(reflectanceColor, sample);
      r.diffuseAlbedo = albedo;
    }
  } else {
    r.f0 = Vector();
    r.diffuseAlbedo = albedo;
  }
  r.reflectanceOut = r.f0;

  if (s.roughnessSwitch) {
    // Roughness reads the sRGB-encoded red channel, not the linear one. For example, s.roughness
    // 0.5 and a sample of 0.6 give 0.3, or 0.7 in mode 1.
    const double rough = s.roughness * sampleChannel(u, v, s.roughnessShader, hit, s.prepared.roughness, false).x;
    // roughnessOut keeps the value before inversion and clamping.
    r.roughnessOut = Vector(rough);
    r.roughness = clampd(s.roughnessMode == 1 ? 1.0 - rough : rough, QW_ROUGHNESS_MIN, 1.0);
  } else {
    r.roughness = 0.0;
  }
}

void computeOpacity(const materialSnapshot& s, const hk::HitData* hit, materialSample& r) {
  // This needs r.f0, r.roughness and r.uvw from prepareSample.
  if (!hit) return;
  double e = 1.0;
  if (s.transparencySwitch) {
    const double l = std::pow(1.0 - std::min(std::abs(qwDot(rayDirection(hit), hit->n)), 1.0), 5.0);
    // This is a red-channel Fresnel with roughness, as in fresnelWithRoughness, with the view
    // angle taken from the shading normal.
    const double f = r.f0.x + (std::max(r.f0.x, 1.0 - r.roughness) - r.f0.x) * l;
    const double t = sampleChannel(r.uvw.x, r.uvw.y, s.transparencyShader, hit, s.prepared.transparency, false).x;
    const double k = clamp01(s.fresnelAmount);
    // fresnelAmount blends the Fresnel term with the transparency sample. For example, intensity
    // 1, f 0.04, t 0.5 and k 0.25 give 0.01 + 0.375 = 0.385.
    e = s.transparencyIntensity * f * k + s.transparencyIntensity * t * (1.0 - k);
    if (!std::isfinite(e)) e = 0.0;
    // The cut applies only when the threshold is strictly above e. A NaN that was zeroed is cut by
    // any positive threshold. With the switch off, e stays 1.
    if (s.cutThreshold > e) {
      r.alpha = 0.0;
      r.opacity = 0.0;
      r.cut = 1;
      return;
    }
  }
  r.alpha = e;
  r.opacity = e;
}

void perturbNormal(const materialSnapshot& s, const hk::HitData* hit, materialSample& r) {
  if (!hit) return;
  Vector n = hit->n;
  const Vector& t = r.tangent;
  const Vector& b = r.binormal;
  // e is the half-step for the central differences. The three stages below run in order: height
  // normals (parallax), then the normal map, then classic bump.
  const double u = r.uvw.x, v = r.uvw.y, e = kHeightStep;
  auto h = [&](double x, double y) { return sampleChannel(x, y, s.bumpShader, hit, s.prepared.bump, false); };

  if (s.bumpSwitch && s.parallax && s.bumpShader && s.heightNormals) {
    const double dx = h(u - e, v).x - h(u + e, v).x;
    const double dy = h(u, v - e).x - h(u, v + e).x;
    // The red-channel differences form the local normal (dx, dy, 2) normalized. Flat heights give
    // (0, 0, 1), which is n itself.
    const double len = std::sqrt(dx * dx + dy * dy + 4.0);
    const Vector local{dx / len, dy / len, 2.0 / len};
    const Vector bent = qwNormalize(t * local.x + b * local.y + n * local.z);
    // Blends from n toward the bent normal by 10 times the bump strength. A strength above 0.1
    // pushes past the bent normal before normalizing.
    n = qwNormalize(n + (bent - n) * (10.0 * s.bumpStrength));
  }

  if (s.normalSwitch && s.normalShader) {
    Vector c = sampleChannel(u, v, s.normalShader, hit, s.prepared.normal, false);
    if (s.normalShader->GetType() == QW_SRGB_NORMAL_SHADER_TYPE) c = srgbToLinear(c);
    // Maps 0..1 to -1..1, and each axis is flipped by its sign. For example, a red of 0.75 with
    // sign 1 gives 0.5.
    double x = (c.x - 0.5) * 2.0 * s.normalSigns.x;
    double y = (c.y - 0.5) * 2.0 * s.normalSigns.y;
    double z = (c.z - 0.5) * 2.0 * s.normalSigns.z;
    // A negative space swaps the y and z axes and then uses the space given by its absolute value.
    if (s.normalSpace < 0) std::swap(y, z);
    Vector delta;
    switch (std::abs(s.normalSpace)) {
      case QW_SNAPSHOT_NORMAL_TANGENT: delta = qwNormalize(t * x + b * y + n * z) - n; break;
      case QW_SNAPSHOT_NORMAL_OBJECT:
        if (hit->object) {
          const hk::Matrix& mg = hit->object->mg;
          // The object's matrix axes rotate the vector; the offset is not applied. Without an
          // object, the vector is taken as world space.
          delta = (mg.v1 * x + mg.v2 * y + mg.v3 * z) - n;
        } else {
          delta = Vector(x, y, z) - n;
        }
        break;
      case QW_SNAPSHOT_NORMAL_WORLD: delta = Vector(x, y, z) - n; break;
      // An unknown space leaves delta zero, so the normal stays as it is.
      default: break;
    }
    // A strength of 1 gives the mapped normal and 0 keeps n. Values in between move toward the
    // map.
    n = qwNormalize(n + delta * s.normalStrength);
  }

  if (s.bumpSwitch && !s.parallax && s.bumpShader) {
    const Vector du3 = h(u + e, v) - h(u - e, v);
    const Vector dv3 = h(u, v + e) - h(u, v - e);
    // The red, green and blue differences over the span 2e are summed and weighted by 0.025. The
    // bump strength then scales them by 100.
    const double du = 0.025 * (du3.x + du3.y + du3.z);
    const double dv = 0.025 * (dv3.x + dv3.y + dv3.z);
    n = qwNormalize(n - (t * du + b * dv) * (s.bumpStrength * 100.0));
  }

  // A hit from behind has its normal turned toward the ray here only when backfaceInShading is
  // off. shadeSurface does the turning when it is on.
  if (qwDot(hit->gn, rayDirection(hit)) > 0.0 && !s.backfaceInShading) n = neg(n);
  r.normal = r.normalOut = n;
}

void shadeSurface(const materialSnapshot& s, const hk::HitData* hit, materialSample& r) {
  if (!hit) return;
  const Vector& refractionColor = s.prepared.refractionColor;
  const Vector& luminosityColor = s.prepared.luminosityColor;
  const Vector d = rayDirection(hit);
  const Vector view = neg(d);
  // The perturbed normal of this hit (the one AdjustNormal handed the host).
  Vector n = qwLength(r.normal) > 0.0 ? r.normal : qwNormalize(hit->n);
  Vector g = hit->gn;
  const Vector& a = r.diffuseAlbedo;
  const double t = r.roughness;
  const Vector& f0 = r.f0;

  if (qwDot(g, d) >= 0.0 && s.backfaceInShading) {
    g = neg(g);
    n = neg(n);
  }

  r.lightShadows.clear();
  r.lightSpeculars.clear();
  r.lightDiffuses.clear();
  r.diffuseSum = r.specularSum = r.shadowSum = Vector();
  // A negative light count from the host counts as none.
  r.lightCount = std::max(hk::RenderLightCount(hit), 0);
  Vector product(1.0), tint;
  Vector shadowedDiffuse, shadowedSpecular;
  const double nv = std::max(qwDot(n, view), 0.0);

  for (hk::Int32 i = 0; i < r.lightCount; ++i) {
    const hk::RenderLight* light = hk::RenderGetLight(hit, i);
    Vector color, towards, shadow;
    // A light the host cannot return still gets zero entries, so the list indices stay aligned
    // with the host's light numbers for multipass.
    if (light) {
      // The colour comes from an unshadowed query and the shadow from a separate hard query, so
      // they can be weighed apart.
      if (!hk::RenderIlluminate(hit, light, hit->p, color, towards, hk::ILLUMINATE_UNSHADOWED)) color = Vector();
      shadow = hk::RenderLightShadow(hit, light, hit->p, hk::SHADOW_QUERY_HARD);
    }
    r.lightShadows.push_back(shadow);
    r.shadowSum = r.shadowSum + shadow;

    const double nl = std::max(qwDot(n, towards), 0.0);
    if (light && (s.shadowAmbient || s.shadowSpecular) && light->shadow && !lightSkipsEnvShadow(hit, light)) {
      // w ramps from 0 to 1 as n·L goes from 0 to 0.2. A light behind the surface leaves f at the
      // shadow floor.
      const double w = smoothstep(0.0, 0.2, qwDot(n, towards));
      const Vector k = light->shadowColor ? *light->shadowColor : Vector();
      for (int c = 0; c < 3; ++c) {
        // For example, floor 0, shadow 0.6 and w 0.5 give f = 0.2. The product is scaled by 0.2
        // and the tint gains 0.8 times the shadow colour.
        const double f = clamp01(s.shadowFloor + (1.0 - component(shadow, c)) * w);
        setComponent(product, c, component(product, c) * f);
        setComponent(tint, c, component(tint, c) + (1.0 - f) * component(k, c));
      }
    }

    Vector lobe;
    // The lobe is Cook-Torrance, D·G·F / (4·nl·nv), and it is computed only when both cosines are
    // positive. Otherwise it stays zero and nothing is divided by zero.
    if (nl * nv > 0.0) {
      const Vector half = qwNormalize(view + towards);
      const Vector f = fresnel(f0, half, towards);
      lobe = f * (distribution(qwDot(n, half), t) * geometry(nl, nv, t) / (4.0 * nl * nv));
    }
    const Vector specular = mul(lobe, color) * nl;
    // Diffuse is albedo times the share left by f0, times the light colour and nl.
    const Vector diffuse = mul(mul(a, diffuseEnergyRatio(f0)), color) * nl;
    r.lightSpeculars.push_back(specular);
    r.lightDiffuses.push_back(diffuse);
    r.specularSum = r.specularSum + specular;
    r.diffuseSum = r.diffuseSum + diffuse;
    // The sums above stay unshadowed for multipass. These totals are weighted per component by one
    // minus the shadow and feed the final colour.
    shadowedSpecular = shadowedSpecular + mul(specular, oneMinus(shadow));
    shadowedDiffuse = shadowedDiffuse + mul(diffuse, oneMinus(shadow));
  }
  // The summed shadow is clamped per component only after all lights are added.
  r.shadowSum = Vector(clamp01(r.shadowSum.x), clamp01(r.shadowSum.y), clamp01(r.shadowSum.z));
  // The environment shadow is the darkening product plus the shadow tint. It applies only to the
  // ambient or specular term whose switch is set.
  const Vector envShadow = product + tint;
  const Vector ambientFactor = s.shadowAmbient ? envShadow : Vector(1.0);
  const Vector specularFactor = s.shadowSpecular ? envShadow : Vector(1.0);

  const double bias = clamp01(s.cubemapBias);
  const double mipBase = QW_ENV_MAX_MIP * qwLength(hit->delta) * bias;
  // Specular reflection is never sharper than the roughness allows: the mip is at least the
  // roughness times the maximum mip.
  const double mipSpec = std::max(mipBase, QW_ENV_MAX_MIP * t);
  auto sky = [&s](const Vector& v) { return qwApplySkyMatrix(s.skyMatrix, v); };

  // The samplers answer the environment of (x, -y, z) where GL cube maps answer that of
  // (-x, y, -z): looking up the negated direction gives what the viewport shows there.
  const Vector irradiance = toVector(s.irradianceSampler.sampleDirection(sky(neg(n)), mipBase));
  const Vector prefiltered =
      toVector(s.prefilteredSampler.sampleDirection(sky(view - n * (2.0 * qwDot(n, view))), mipSpec));

  const Vector fr = fresnelWithRoughness(f0, n, view, t);
  r.environmentSpecular = mul(mul(specularFactor, prefiltered), fr) * s.specularIntensity;
  const Vector left = shareLeft(fr);
  // Ambient uses the energy left after fr, so the environment's diffuse and specular parts share
  // the light.
  r.environmentAmbient = mul(mul(mul(ambientFactor, a), mul(left, irradiance)), Vector(s.ambientIntensity));
  r.diffuseTotal = shadowedDiffuse + r.environmentAmbient;

  r.refraction = Vector();
  if (s.refractionSwitch) {
    const Vector tint3 = sampleChannel(r.uvw.x, r.uvw.y, s.refractionShader, hit, s.prepared.refraction, true);
    for (int c = 0; c < 3; ++c) {
      const double root = std::sqrt(std::max(component(f0, c), 0.0));
      // This inverts f0 = ((1 - eta) / (1 + eta))^2. For example, f0 0.04 gives a root of 0.2 and
      // eta of about 0.667.
      const double eta = (1.0 - root) / (1.0 + root);
      const Vector through = refract(view, neg(n), eta);
      // Each component refracts with its own eta and samples the whole direction, but keeps only
      // its own channel.
      const double x = component(toVector(s.prefilteredSampler.sampleDirection(sky(through), mipSpec)), c);
      setComponent(r.refraction, c,
                   component(specularFactor, c) * component(left, c) * x * component(tint3, c) *
                       component(refractionColor, c));
    }
  }

  r.luminosity = s.luminositySwitch
                     ? mul(luminosityColor, sampleChannel(r.uvw.x, r.uvw.y, s.luminosityShader, hit,
                                                          s.prepared.luminosity, true))
                     : Vector();

  r.cavityFactor = Vector(1.0);
  if (s.cavitySwitch) {
    const double m = clamp01(s.cavityStrength);
    // The cavity factor blends from 1 toward the sample by its strength. For example, strength 0.4
    // and sample 0.5 give 0.8.
    r.cavityFactor =
        sampleChannel(r.uvw.x, r.uvw.y, s.cavityShader, hit, s.prepared.cavity, false) * m + Vector(1.0 - m);
  }

  // The cavity factor scales every term, luminosity included. Light specular enters only in its
  // shadowed form.
  const Vector color =
      mul(r.cavityFactor, r.diffuseTotal + r.luminosity + shadowedSpecular + r.environmentSpecular + r.refraction);
  // Huge brightnesses and lights stay within what a picture holds, as in the viewport.
  r.color = Vector(qwPictureValue(color.x), qwPictureValue(color.y), qwPictureValue(color.z));
}

// ---- multipass ----

void writeMultipassLights(const materialSample& r, hk::MultipassRecord* m) {
  if (!m) return;
  // Only indices held by all three lists are read. Lights beyond them are written as zero.
  const std::size_t held = std::min({r.lightDiffuses.size(), r.lightSpeculars.size(), r.lightShadows.size()});
  for (hk::Int32 i = 0; i < m->lightCount; ++i) {
    const bool has = static_cast<std::size_t>(i) < held;
    // A null array, or a null entry in one, is skipped.
    if (m->lightDiffuse && m->lightDiffuse[i]) *m->lightDiffuse[i] = has ? r.lightDiffuses[i] : Vector();
    if (m->lightSpecular && m->lightSpecular[i]) *m->lightSpecular[i] = has ? r.lightSpeculars[i] : Vector();
    if (m->lightShadow && m->lightShadow[i]) *m->lightShadow[i] = has ? r.lightShadows[i] : Vector();
  }
  // Sums are written only for modes up to MULTIPASS_SUM_MATERIAL.
  if (m->diffuseSum && m->diffuseSumMode <= hk::MULTIPASS_SUM_MATERIAL) *m->diffuseSum = r.diffuseSum;
  if (m->specularSum && m->specularSumMode <= hk::MULTIPASS_SUM_MATERIAL) *m->specularSum = r.specularSum;
  if (m->shadowSum && m->shadowSumMode <= hk::MULTIPASS_SUM_MATERIAL) *m->shadowSum = r.shadowSum;
}

void writeMultipassAlpha(hk::MultipassRecord* m, double alphaValue) {
  if (!m) return;
  if (m->alpha) *m->alpha = Vector(alphaValue);
  // The same alpha goes to both the alpha and the alpha-shadow buffers.
  if (m->alphaShadow) *m->alphaShadow = Vector(alphaValue);
}

void writeMultipassRecord(const materialSample& r, hk::MultipassRecord* m, double alphaValue) {
  if (!m) return;
  writeMultipassLights(r, m);
  // The albedo, coordinates and normal written here are those stored by prepareSample and
  // perturbNormal.
  if (m->materialColor) *m->materialColor = r.albedoOut;
  if (m->uvw) *m->uvw = r.uvwOut;
  if (m->normal) *m->normal = r.normalOut;
  writeMultipassAlpha(m, alphaValue);
  if (m->diffuseTotal) *m->diffuseTotal = r.diffuseTotal;
}

bool writePostChannelValue(hk::MultipassRecord* m, const Vector& descriptor, hk::Int32 index, double value) {
  // The descriptor's x is the first channel, y is the count, and z must be positive to enable the
  // write.
  if (!m || !m->channels || !(descriptor.z > 0.0) || index < 0) return false;
  // Truncated like the host's integer conversion, but never beyond what an index can be.
  constexpr double kLimit = static_cast<double>(std::numeric_limits<hk::Int32>::max());
  // This also rejects NaN before the casts.
  if (!(std::abs(descriptor.x) < kLimit) || !(std::abs(descriptor.y) < kLimit)) return false;
  const hk::Int64 first = static_cast<hk::Int64>(descriptor.x);
  const hk::Int64 count = static_cast<hk::Int64>(descriptor.y);
  // For example, the descriptor (4.9, 3, 1) truncates to first 4. Index 2 writes channel 6 if
  // channelCount exceeds 6; index 3 is refused.
  if (index >= count) return false;
  const hk::Int64 at = first + index;
  if (at < 0 || at >= m->channelCount) return false;
  m->channels[at] = qwPictureValue(value);
  return true;
}

hk::Int32 writePostChannel(hk::MultipassRecord* m, const Vector& descriptor, const Vector& value) {
  hk::Int32 written = 0;
  // Returns how many of the three components were written, from 0 to 3.
  for (hk::Int32 k = 0; k < 3; ++k) written += writePostChannelValue(m, descriptor, k, component(value, k)) ? 1 : 0;
  return written;
}
