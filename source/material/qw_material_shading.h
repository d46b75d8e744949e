// The CPU half of the QuartzWick material model: what the host's renderer (and the
// material preview) needs to shade one hit of a QuartzWick surface, mirroring the
// viewport GLSL. `materialSnapshot` is filled once before a render or preview and only
// read afterwards; `materialSample` is one hit's worth of results, one per render thread.
#pragma once

#include <vector>

#include "env/qw_cubecross_sampler.h"
#include "hostkit/base.h"

namespace hk {
class Bitmap;
class Node;
class Container;
struct HitData;
struct MultipassRecord;
struct RenderStart;
}  // namespace hk

// A shader of this host type delivers its normal map in sRGB; it is made linear first.
constexpr hk::Int32 QW_SRGB_NORMAL_SHADER_TYPE = 1026588;
// The lowest cut threshold: only a fully transparent hit is cut by default.
constexpr double QW_CUT_THRESHOLD_MIN = 1e-7;
// Roughness used for shading never reaches 0 while the channel is on (GGX needs a lobe).
constexpr double QW_ROUGHNESS_MIN = 1e-5;
// Deepest level of the environment crosses.
constexpr double QW_ENV_MAX_MIP = 7.0;

// The record array holds at least this many threads, and the host's thread count when more.
constexpr hk::Int32 QW_MIN_THREAD_RECORDS = 50;

// Normal spaces as the snapshot keeps them (negated while Y and Z are swapped).
constexpr hk::Int32 QW_SNAPSHOT_NORMAL_TANGENT = 1;
constexpr hk::Int32 QW_SNAPSHOT_NORMAL_OBJECT = 2;
constexpr hk::Int32 QW_SNAPSHOT_NORMAL_WORLD = 3;

// Sky modes of the sky-plane's snapshot.
constexpr hk::Int32 QW_SNAPSHOT_SKY_NONE = 0;
constexpr hk::Int32 QW_SNAPSHOT_SKY_COLOR = 1;
constexpr hk::Int32 QW_SNAPSHOT_SKY_CROSS = 3;

// The sky matrix turns a lookup direction into the sky's frame: M(v) = v.x M.v1 + v.y M.v2
// + v.z M.v3, offset zero. Made from the sky's global matrix as the viewport takes it (the
// sky box, the sky-plane and the material hand GLSL the sky's normalised axes and sample
// with "n * rm"): M(v) is the dot products of v with those axes. For a turned (and
// uniformly scaled) sky that is the inverse of its global matrix; unlike the inverse, it
// also agrees with the viewport under a non-uniform scale. A zero axis stays zero.
hk::Matrix qwSkyMatrixFromGlobal(const hk::Matrix& mg);
hk::Vector qwApplySkyMatrix(const hk::Matrix& m, const hk::Vector& v);

// A channel's fallback as the shading reads it, made once per render: the stored sRGB
// value made linear, and that linear value encoded again (what a scalar channel reads).
struct channelFallback {
  hk::Vector linear, encoded;
};
channelFallback makeChannelFallback(const hk::Vector& srgbFallback);

struct materialSnapshot {
  materialSnapshot() = default;
  materialSnapshot(const materialSnapshot&) = delete;
  materialSnapshot& operator=(const materialSnapshot&) = delete;

  hk::Bitmap* previewBitmap = nullptr;  // borrowed

  hk::Int32 albedoSwitch = 0;
  hk::Vector albedoFallback;
  hk::Node* albedoShader = nullptr;
  hk::Vector albedoColor;  // sRGB
  const hk::Bitmap* albedoBitmap = nullptr;

  hk::Int32 reflectanceSwitch = 0;
  hk::Vector reflectanceFallback;
  hk::Node* reflectanceShader = nullptr;
  const hk::Bitmap* reflectanceBitmap = nullptr;
  hk::Vector reflectanceColor;
  hk::Int32 reflectanceMode = 0;

  hk::Int32 roughnessSwitch = 0;
  hk::Vector roughnessFallback;
  hk::Node* roughnessShader = nullptr;
  const hk::Bitmap* roughnessBitmap = nullptr;
  double roughness = 0.0;
  hk::Int32 roughnessMode = 0;

  hk::Int32 refractionSwitch = 0;
  hk::Vector refractionFallback;
  hk::Node* refractionShader = nullptr;
  const hk::Bitmap* refractionBitmap = nullptr;
  hk::Vector refractionColor;

  hk::Int32 luminositySwitch = 0;
  hk::Vector luminosityFallback;
  hk::Node* luminosityShader = nullptr;
  const hk::Bitmap* luminosityBitmap = nullptr;
  hk::Vector luminosityColor;

  hk::Int32 bumpSwitch = 0;
  hk::Vector bumpFallback;
  hk::Node* bumpShader = nullptr;
  const hk::Bitmap* bumpBitmap = nullptr;
  double bumpStrength = 0.0;
  hk::Int32 parallax = 0;
  hk::Int32 parallaxClip = 0;
  hk::Int32 heightNormals = 0;

  hk::Int32 normalSwitch = 0;
  hk::Vector normalFallback;
  hk::Node* normalShader = nullptr;
  const hk::Bitmap* normalBitmap = nullptr;
  double normalStrength = 0.0;
  hk::Int32 normalSpace = 0;  // QW_SNAPSHOT_NORMAL_*, negative while Y and Z are swapped
  hk::Vector normalSigns;

  hk::Int32 cavitySwitch = 0;
  hk::Vector cavityFallback;
  hk::Node* cavityShader = nullptr;
  const hk::Bitmap* cavityBitmap = nullptr;
  double cavityStrength = 0.0;

  hk::Int32 transparencySwitch = 0;
  hk::Vector transparencyFallback;
  hk::Node* transparencyShader = nullptr;
  const hk::Bitmap* transparencyBitmap = nullptr;
  double transparencyIntensity = 0.0;
  double cutThreshold = QW_CUT_THRESHOLD_MIN;
  double fresnelAmount = 0.0;

  hk::Int32 backfaceInShading = 0;
  hk::Int32 cullBackfaces = 0;

  cubeCrossSampler irradianceSampler;
  cubeCrossSampler prefilteredSampler;
  double ambientIntensity = 0.0;
  double specularIntensity = 0.0;
  hk::Matrix skyMatrix;  // identity without a sky
  double shadowFloor = 1.0;
  hk::Int32 shadowSpecular = 0;
  hk::Int32 shadowAmbient = 0;
  double cubemapBias = 0.0;

  // The sky-plane's own.
  hk::Int32 skyMode = QW_SNAPSHOT_SKY_NONE;
  hk::Vector skyColor;
  hk::Int32 shadows = 0;
  double blurLevel = 0.0;

  // What finishSnapshot derives from the fields above, so that no hit converts the same
  // constants again: the colours made linear and the channels' fallbacks.
  struct Prepared {
    hk::Vector albedoColor, reflectanceColor, refractionColor, luminosityColor, skyColor;
    channelFallback albedo, reflectance, roughness, refraction, luminosity, bump, normal, cavity, transparency;
  } prepared;
};

// Fills the snapshot's prepared values; after the last change of its colours and
// fallbacks and before the first hit.
void finishSnapshot(materialSnapshot& s);

struct materialSample {
  hk::Int32 lightCount = 0;
  std::vector<hk::Vector> lightShadows;
  std::vector<hk::Vector> lightSpeculars;
  std::vector<hk::Vector> lightDiffuses;
  hk::Vector diffuseSum;
  hk::Vector specularSum;
  hk::Vector shadowSum;
  hk::Vector diffuseTotal;
  hk::Vector environmentSpecular;
  hk::Vector environmentAmbient;
  hk::Vector cavityFactor;
  hk::Vector luminosity;
  double alpha = 0.0;
  hk::Vector refraction;
  hk::Vector normal;
  hk::Vector reflectanceOut;
  hk::Vector roughnessOut;
  hk::Vector albedoOut;
  hk::Vector uvwOut;
  hk::Vector normalOut;
  hk::Vector color;
  double opacity = 0.0;
  hk::Int32 cut = 0;
  hk::Vector tangent;
  hk::Vector binormal;
  hk::Vector uvw;
  hk::Vector f0;
  hk::Vector diffuseAlbedo;
  double roughness = 0.0;

  // Every Vector to zero, the lists emptied (their storage kept, so a render thread
  // stops allocating once its lists have grown), cut 0. Light count, alpha and opacity
  // are always written before they are read.
  void clear();
};

// A material's four colours, each its stored sRGB colour times its brightness or strength
// (metalness reflects with the strength in all three components): what the viewport and
// the final render alike make linear where they shade.
struct materialColours {
  hk::Vector albedo, reflectance, luminosity, refraction;
};
materialColours readMaterialColours(const hk::Container& bc);

// ---- CPU mirrors of the material's GLSL ----
double distribution(double nDotH, double roughness);
double geometry(double nDotL, double nDotV, double roughness);
hk::Vector fresnel(const hk::Vector& f0, const hk::Vector& a, const hk::Vector& b);
hk::Vector fresnelWithRoughness(const hk::Vector& f0, const hk::Vector& a, const hk::Vector& b, double roughness);
// The share a reflectance leaves to the diffuse, ambient and refracted light: 1 - f, held
// to 0..1, since f passes 1 where metalness tints it with an albedo above 1.
hk::Vector shareLeft(const hk::Vector& f);
hk::Vector diffuseEnergyRatio(const hk::Vector& f0);
hk::Vector reflect(const hk::Vector& i, const hk::Vector& n);
hk::Vector refract(const hk::Vector& i, const hk::Vector& n, double eta);
double smoothstep(double e0, double e1, double x);
hk::Vector mixVector(const hk::Vector& a, const hk::Vector& b, double f);
hk::Vector mixVectorPerComponent(const hk::Vector& a, const hk::Vector& b, const hk::Vector& f);
hk::Vector toneMapPerComponent(const hk::Vector& c);

// Small vector helpers the shading shares.
double qwDot(const hk::Vector& a, const hk::Vector& b);
double qwLength(const hk::Vector& v);
// Unit vector, or (0, 0, 0) for a zero-length or non-finite vector.
hk::Vector qwNormalize(const hk::Vector& v);

// A texture coordinate brought into 0..1 the way the host's shaders expect it: the
// fraction, except that a whole number above 0 becomes 1 and one at or below 0 stays.
double qwWrapCoordinate(double x);

// ---- The shading functions ----

// One channel at (u, v): the shader sampled with the hit's record, else the fallback
// (sRGB made linear); passed through linearToSrgb unless keepLinear.
hk::Vector sampleChannel(double u, double v, hk::Node* shader, const hk::HitData* hit, const hk::Vector& fallback,
                         bool keepLinear);
hk::Vector sampleChannel(double u, double v, hk::Node* shader, const hk::HitData* hit,
                         const channelFallback& fallback, bool keepLinear);
// Bilinear read of a bitmap at (u, v), repeating; black for a null or empty bitmap.
hk::Vector sampleBitmapBilinear(double u, double v, const hk::Bitmap* bitmap, bool toLinear);
// Parallax occlusion mapping in the tangent frame: (u', v', depth). At most the layer
// count of steps; a view parallel to the surface leaves (u, v) as they are.
hk::Vector parallaxMapping(const hk::Vector& view, double u, double v, hk::Node* heightShader, float scale,
                           const hk::HitData* hit, const channelFallback& fallback);

void prepareSample(const materialSnapshot& s, const hk::HitData* hit, materialSample& r);
void computeOpacity(const materialSnapshot& s, const hk::HitData* hit, materialSample& r);
void perturbNormal(const materialSnapshot& s, const hk::HitData* hit, materialSample& r);
void shadeSurface(const materialSnapshot& s, const hk::HitData* hit, materialSample& r);

// The preview sphere into s.previewBitmap (an 8-bit picture already holding the
// background): every pixel whose ray meets the sphere is shaded, clamped and written;
// the others keep the background. Any size from one pixel up.
void renderMaterialPreview(materialSnapshot& s);

// What a material holds from BeginRender to EndRender: its snapshot, one record per
// render thread and the post effect's container in this render (null without one).
struct qwRenderState {
  materialSnapshot snapshot;
  std::vector<materialSample> records;
  const hk::Container* postSettings = nullptr;

  // Before the first hit: records for max(QW_MIN_THREAD_RECORDS, the host's thread count)
  // threads, never resized while render threads use them; both samplers emptied; the
  // render's post effect found.
  void begin(const hk::RenderStart& start);
  // After the render: both samplers emptied, the records destroyed (their storage kept),
  // no post effect.
  void end();
  // The record of the hit's render thread, or null when the array does not hold its index.
  materialSample* recordFor(const hk::HitData* hit);
};

// The per-light lists and the three sums of the host's multipass record, shared by both
// materials: per-light values only for the lights the sample holds (zeros for the rest
// of the host's lights), a sum only while its mode lets the material fill it.
void writeMultipassLights(const materialSample& r, hk::MultipassRecord* m);
// Both alpha outputs of the record, alphaValue in all three components.
void writeMultipassAlpha(hk::MultipassRecord* m, double alphaValue);
// The host's multipass record from a sample: per-light values for the lights the sample
// holds (zeros for the rest of the host's lights), the sums whose mode lets the material
// fill them, material colour, texture coordinate, normal, diffuse total and the two
// alpha outputs (alphaValue in all three components).
void writeMultipassRecord(const materialSample& r, hk::MultipassRecord* m, double alphaValue);
// One post-effect channel group: up to three values of `value` (count permitting) from
// the descriptor's first channel on, never outside the record's per-sample array.
// Answers how many values were written.
hk::Int32 writePostChannel(hk::MultipassRecord* m, const hk::Vector& descriptor, const hk::Vector& value);
// A single value at first channel + index, when the descriptor's count covers the index.
// The post's layers hold what a picture holds: the value is written within 0 ..
// QW_COLOR_CEILING (qwPictureValue; not a number becomes 0).
bool writePostChannelValue(hk::MultipassRecord* m, const hk::Vector& descriptor, hk::Int32 index, double value);
