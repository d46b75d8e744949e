// The material preview: one sphere over the preview background, lit by one white point
// light and the sky's two environment crosses, shaded with a reduced form of the
// material model and written into the host's 8-bit preview picture.
#include <algorithm>
#include <cmath>

#include "hostkit/bitmap.h"
#include "material/qw_material_params.h"
#include "material/qw_material_shading.h"
#include "quartzwick.h"

using hk::Vector;

namespace {

constexpr double kTwoPi = 6.28318530718;
constexpr double kPi = 3.14159265359;
constexpr double kHalfPi = 1.5707963267948966;
// The camera sits on +z and looks toward -z. kCameraDistance is the z depth of the image plane in
// renderMaterialPreview's rays.
const Vector kCamera(0.0, 0.0, 2.0);
constexpr double kCameraDistance = 2.0;
constexpr double kSphereRadiusSquared = 0.16;  // radius 0.4 at the origin
const Vector kLightPosition(1.0, 2.0, 2.0);
constexpr double kBumpStep = 1.0 / 128.0;
constexpr double kBumpSlope = 0.025;
constexpr double kBumpScale = 100.0;
// The base reflectance a metalness of 0 blends from.
constexpr double kDielectricF0 = 0.04;

Vector cross(const Vector& a, const Vector& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
Vector mul(const Vector& a, const Vector& b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
Vector toVector(const qwColor& c) { return {c.r, c.g, c.b}; }
// Written with !(x >= lo) so that NaN fails the test and comes out as lo, e.g. clampd(NaN, 0, 1) =
// 0.
double clampd(double x, double lo, double hi) { return !(x >= lo) ? lo : (x > hi ? hi : x); }
Vector clampVector(const Vector& v, double lo, double hi) {
  return {clampd(v.x, lo, hi), clampd(v.y, lo, hi), clampd(v.z, lo, hi)};
}
// Fractional part, so -0.25 gives 0.75. NaN and infinities give 0.
double wrap01(double x) { return std::isfinite(x) ? x - std::floor(x) : 0.0; }
// asin with its argument taken to ±1 beyond them.
double asinClamped(double x) { return x >= 1.0 ? kHalfPi : x <= -1.0 ? -kHalfPi : std::asin(x); }
// Position of pixel i of n across the picture, 0..1; a one-pixel side looks at the middle.
double across(hk::Int32 i, hk::Int32 n) { return n > 1 ? static_cast<double>(i) / (n - 1) : 0.5; }
double component(const Vector& v, int c) { return c == 0 ? v.x : c == 1 ? v.y : v.z; }

// The ray's first hit of the sphere in front of the camera; false: the background.
bool hitSphere(const Vector& d, double& t) {
  const double dc = qwDot(d, kCamera);
  const double k = dc * dc - (qwDot(kCamera, kCamera) - kSphereRadiusSquared);
  if (k < 0.0) return false;
  const double t1 = -dc - std::sqrt(k), t2 = -dc + std::sqrt(k);
  if (t1 > 0.0 && (t1 < t2 || t2 < 0.0)) t = t1;
  else if (t2 > 0.0 && (t2 < t1 || t1 < 0.0)) t = t2;
  else return false;
  return true;
}

Vector shadePixel(const materialSnapshot& s, const Vector& d, double t, const hk::Bitmap* background, hk::Int32 i,
                  hk::Int32 j, const materialColours& linear) {
  const Vector p = kCamera + d * t;
  // Normal, light and view directions all point into the surface here: n toward the centre, l from
  // the light, d from the camera. Their dot products are therefore positive on lit, visible
  // points, e.g. n·d = 1 at the front pole.
  Vector n = qwNormalize(p * -1.0);
  // Tangent frame around the normal; at the poles the normal is parallel to the up
  // axis, so another helper axis keeps the frame from collapsing to zero.
  Vector tangent = qwNormalize(cross(n, n + Vector(0.0, 1.0, 0.0)));
  if (qwLength(tangent) == 0.0) tangent = qwNormalize(cross(n, Vector(1.0, 0.0, 0.0)));
  const Vector binormal = qwNormalize(cross(n, p + tangent));
  const Vector du = n - tangent, dv = n - binormal;
  // Longitude and latitude of the normal give the texture position. At the front pole n =
  // (0,0,-1), atan2 gives -π/2 and asin gives 0, so the pixel samples (0.25, 0.5).
  const double u = wrap01(std::atan2(n.z, n.x) / kTwoPi + 0.5);
  const double v = wrap01(0.5 - asinClamped(-n.y) / kPi);

  // With albedo off, both albedo and the diffuse albedo stay a default vector.
  const Vector albedo = s.albedoSwitch ? mul(linear.albedo, sampleBitmapBilinear(u, v, s.albedoBitmap, true)) : Vector();
  Vector f0, diffuseAlbedo = albedo;
  if (s.reflectanceSwitch) {
    const Vector refl = sampleBitmapBilinear(u, v, s.reflectanceBitmap, true);
    // The map's red channel times the reflectance factor is the metalness m. m = 1 makes f0 the
    // albedo with no diffuse, and m = 0 gives f0 = 0.04 with full diffuse.
    if (s.reflectanceMode == QW_REFLECTANCE_MODE_METALNESS) {
      const Vector m = clampVector(mul(linear.reflectance, Vector(refl.x)), 0.0, 1.0);
      f0 = mul(Vector(kDielectricF0), Vector(1.0) - m) + mul(albedo, m);
      diffuseAlbedo = mul(Vector(1.0) - m, albedo);
    } else {
      f0 = mul(linear.reflectance, refl);
    }
  }
  double r = 0.0;
  if (s.roughnessSwitch) {
    const double x = s.roughness * sampleBitmapBilinear(u, v, s.roughnessBitmap, false).x;
    // Glossiness inverts the value, so 0.3 becomes 0.7. Both modes are kept at least
    // QW_ROUGHNESS_MIN; with the switch off, r stays 0.
    r = clampd(s.roughnessMode == QW_ROUGHNESS_MODE_GLOSSINESS ? 1.0 - x : x, QW_ROUGHNESS_MIN, 1.0);
  }
  if (s.normalSwitch) {
    const Vector m = sampleBitmapBilinear(u, v, s.normalBitmap, false);
    // Each map channel goes from 0..1 to -1..1 times its sign, so a 0.5 channel gives 0.
    double x = (m.x - 0.5) * 2.0 * s.normalSigns.x, y = (m.y - 0.5) * 2.0 * s.normalSigns.y,
           z = (m.z - 0.5) * 2.0 * s.normalSigns.z;
    // A negative space carries the Y/Z swap from snapshotNormalSpace; std::abs then recovers the
    // space itself.
    if (s.normalSpace < 0) std::swap(y, z);
    const hk::Int32 space = std::abs(s.normalSpace);
    Vector offset;
    if (space == QW_SNAPSHOT_NORMAL_TANGENT) offset = qwNormalize(du * x + dv * y + n * z) - n;
    else if (space == QW_SNAPSHOT_NORMAL_OBJECT || space == QW_SNAPSHOT_NORMAL_WORLD) offset = Vector(x, y, z) - n;
    // The offset from the geometric normal is scaled by the strength, so a strength of 0 leaves n
    // unchanged.
    n = qwNormalize(n + offset * s.normalStrength);
  }
  if (s.bumpSwitch) {
    auto h = [&](double x, double y) {
      const Vector c = sampleBitmapBilinear(x, y, s.bumpBitmap, false);
      return c.x + c.y + c.z;
    };
    // Central differences of the summed RGB height, taken 1/128 either side in u and in v.
    const double s1 = kBumpSlope * (h(u + kBumpStep, v) - h(u - kBumpStep, v));
    const double s2 = kBumpSlope * (h(u, v + kBumpStep) - h(u, v - kBumpStep));
    n = qwNormalize(n - (du * s1 + dv * s2) * (s.bumpStrength * kBumpScale));
  }

  const Vector l = qwNormalize(p - kLightPosition);
  const Vector half = qwNormalize(l + d);
  const double nl = std::max(qwDot(n, l), 0.0), nv = std::max(qwDot(n, d), 0.0);
  Vector specular;
  // Skipped when either cosine is 0, which would zero the divisor 4·nl·nv.
  if (nl * nv > 0.0)
    specular = fresnel(f0, half, l) *
           (distribution(std::max(qwDot(n, half), 0.0), r) * geometry(nl, nv, r) / (4.0 * nl * nv));
  const Vector lightSpecular = specular * nl;
  const Vector lightDiffuse = mul(shareLeft(f0), diffuseAlbedo) * nl;

  const Vector view = d * -1.0;
  const Vector irradiance = toVector(s.irradianceSampler.sampleDirection(n, QW_ENV_MAX_MIP)) * s.ambientIntensity;
  const Vector reflected = view - n * (2.0 * qwDot(n, view));
  const Vector environment =
      toVector(s.prefilteredSampler.sampleDirection(reflected, QW_ENV_MAX_MIP * r)) * s.specularIntensity;
  const Vector fr = fresnelWithRoughness(f0, n, d, r);
  const Vector left = shareLeft(fr);
  const Vector diffuseSide = lightDiffuse + mul(mul(diffuseAlbedo, left), irradiance);
  Vector specularSide = lightSpecular + mul(fr, environment);
  if (s.refractionSwitch) {
    const Vector tint = sampleBitmapBilinear(u, v, s.refractionBitmap, true);
    Vector through;
    for (int c = 0; c < 3; ++c) {
      // Each channel gets its own index ratio from its f0. f0 = 0.04 gives sf = 0.2 and eta = 0.8
      // / 1.2 ≈ 0.667, and each channel samples the environment separately.
      const double sf = std::sqrt(std::max(component(f0, c), 0.0));
      const double eta = (1.0 - sf) / (1.0 + sf);
      const Vector x = toVector(s.prefilteredSampler.sampleDirection(refract(view, n, eta), QW_ENV_MAX_MIP * r));
      const double value = component(linear.refraction, c) * component(x, c) * component(left, c) *
                           component(tint, c);
      (c == 0 ? through.x : c == 1 ? through.y : through.z) = value;
    }
    specularSide = specularSide + through;
  }
  Vector colour = diffuseSide + specularSide;
  if (s.luminositySwitch) colour = colour + mul(linear.luminosity, sampleBitmapBilinear(u, v, s.luminosityBitmap, true));
  if (s.cavitySwitch) {
    const double q = clampd(s.cavityStrength, 0.0, 1.0);
    colour = mul(colour, Vector(1.0 - q) + sampleBitmapBilinear(u, v, s.cavityBitmap, true) * q);
  }
  // Blending with the background happens after tone mapping and sRGB conversion, in the picture's
  // own space.
  colour = toneMapPerComponent(colour);
  colour = Vector(linearToSrgb(colour.x), linearToSrgb(colour.y), linearToSrgb(colour.z));
  if (s.transparencySwitch) {
    const double tr = sampleBitmapBilinear(u, v, s.transparencyBitmap, false).x;
    const double f = clampd(s.fresnelAmount, 0.0, 1.0);
    // The Fresnel term uses the red channel of fr only. With Fresnel off, f is 0 and alpha is
    // intensity times the map, e.g. 1 × 0.6 = 0.6. A cut threshold of 0.7 then drops it to 0.
    double alpha = s.transparencyIntensity * fr.x * f + (1.0 - f) * s.transparencyIntensity * tr;
    if (s.cutThreshold > alpha) alpha = 0.0;
    alpha = clampd(alpha, 0.0, 1.0);
    // The background's own pixel: the texture sampler's placement would shift it (its
    // positions run over w - 1.5 pixels), and a fully transparent sphere must show the
    // picture behind it unchanged.
    float behind[3] = {0.0f, 0.0f, 0.0f};
    readPixelRGBf(background, i, j, behind);
    colour = colour * alpha + Vector(behind[0], behind[1], behind[2]) * (1.0 - alpha);
  }
  return colour;
}

}  // namespace

void renderMaterialPreview(materialSnapshot& s) {
  hk::Bitmap* target = s.previewBitmap;
  // A null or empty target leaves the picture as it is.
  if (!target || target->IsEmpty()) return;
  // The copy is taken before any pixel is written, so the transparency blend always reads the
  // unshaded background.
  hk::Bitmap* background = target->GetClone(HK_HERE);
  const hk::Int32 w = target->GetBw(), h = target->GetBh();
  // The four colours are linearised once for the whole picture, not per pixel.
  const materialColours linear{srgbToLinear(s.albedoColor), srgbToLinear(s.reflectanceColor),
                               srgbToLinear(s.luminosityColor), srgbToLinear(s.refractionColor)};
  for (hk::Int32 i = 0; i < w; ++i) {
    for (hk::Int32 j = 0; j < h; ++j) {
      // Column 0 gives a ray x of +0.5 and the last column -0.5. A one-pixel side looks straight
      // down -z.
      const double bu = across(i, w), bv = across(j, h);
      const Vector d = qwNormalize(Vector(0.5 - bu, 0.5 - bv, -kCameraDistance));
      double t = 0.0;
      // A miss keeps the background pixel the host's scaling put there.
      if (!hitSphere(d, t)) continue;
      // Strengths above 1 or broken values must not wrap the 8-bit pixel.
      const Vector c = clampVector(shadePixel(s, d, t, background, i, j, linear), 0.0, 1.0);
      // Truncation, not rounding: 0.999 becomes 254.7, stored as 254/255.
      writePixelRGB(target, static_cast<hk::UInt32>(i), static_cast<hk::UInt32>(j),
                    static_cast<float>(static_cast<int>(255.0 * c.x) / 255.0),
                    static_cast<float>(static_cast<int>(255.0 * c.y) / 255.0),
                    static_cast<float>(static_cast<int>(255.0 * c.z) / 255.0));
    }
  }
  hk::Bitmap::Free(background);
}
