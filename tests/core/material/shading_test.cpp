// The CPU shading of the QuartzWick material on hand-made hits: channel sampling and its
// coordinate wrap, the prepared sample (metalness, roughness, back-face cut), opacity and
// cut, the perturbed normal, the lights and environment shadows, parallax that always
// ends, bilinear reads that stay inside the image, and the multipass writers that stay
// inside the host's arrays.
#include "material/qw_material_shading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "hostkit/bitmap.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/plugin.h"
#include "hostkit/render.h"
#include "hostkit/shader.h"
#include "quartzwick.h"
#include "guarded_record.h"
#include "test_support.h"

namespace {

using qwtest::GuardedRecord;

using hk::Vector;

constexpr hk::Int32 kProbeShader = 1999710;
constexpr double kLinearHalf = 0.21404114048223255;  // srgbToLinear(0.5)
constexpr double kPi = 3.14159265;

// A shader whose colour the test chooses per call; counts its samples and keeps the
// last channel record it was given.
struct ProbeShader : hk::SamplingShaderData {
  static hk::NodeData* Alloc() { return hk::NewObj<ProbeShader>(HK_HERE); }
  Vector Sample(hk::Node*, hk::ChannelData* cd) override {
    ++calls;
    last = *cd;
    return colour ? colour(*cd) : Vector();
  }
  static inline std::function<Vector(const hk::ChannelData&)> colour;
  static inline int calls = 0;
  static inline hk::ChannelData last;
};

Vector Linear(const Vector& srgb) {
  const qwColor c = srgbToLinear(qwColor{srgb.x, srgb.y, srgb.z});
  return {c.r, c.g, c.b};
}

void ExpectNear(const Vector& a, const Vector& b, double tol, const std::string& what) {
  EXPECT_NEAR(a.x, b.x, tol) << what;
  EXPECT_NEAR(a.y, b.y, tol) << what;
  EXPECT_NEAR(a.z, b.z, tol) << what;
}

bool Finite(const Vector& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// A uniform cube cross of 8 x 4 (faces of 2 pixels) in one colour, handed to a sampler
// (which keeps its own copy).
void AssignUniformCross(cubeCrossSampler& sampler, const Vector& c) {
  hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
  EXPECT_EQ(b->Init(8, 4, 96), hk::IMAGERESULT_OK);
  const std::vector<float> row{float(c.x), float(c.y), float(c.z), float(c.x), float(c.y), float(c.z),
                               float(c.x), float(c.y), float(c.z), float(c.x), float(c.y), float(c.z),
                               float(c.x), float(c.y), float(c.z), float(c.x), float(c.y), float(c.z),
                               float(c.x), float(c.y), float(c.z), float(c.x), float(c.y), float(c.z)};
  for (hk::Int32 y = 0; y < 4; ++y) b->SetLine(y, row.data());
  EXPECT_TRUE(sampler.assignBitmap(b));
  hk::Bitmap::Free(b);
}

class ShadingTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ProbeShader::colour = nullptr;
    ProbeShader::calls = 0;
    ASSERT_TRUE(hk::RegisterShaderPlugin(kProbeShader, "probe", 0, ProbeShader::Alloc, ""));
    probe_ = hk::Node::Alloc(kProbeShader, HK_HERE);
    ASSERT_NE(probe_, nullptr);
    // A front-facing hit straight on: the ray along +Z onto a surface facing -Z.
    hit_.rayDirection = {0, 0, 2};
    hit_.p = {0, 0, 0};
    hit_.gn = hit_.n = {0, 0, -1};
    hit_.tangent = {1, 0, 0};
    hit_.binormal = {0, 1, 0};
    hit_.uvw = {0.25, 0.75, 0};
    hk::testing::AttachHitScript(&hit_, &script_);
    // The render's defaults.
    s_.albedoFallback = s_.reflectanceFallback = s_.roughnessFallback = Vector(1.0);
    s_.refractionFallback = s_.luminosityFallback = s_.cavityFallback = s_.transparencyFallback = Vector(1.0);
    s_.bumpFallback = s_.normalFallback = Vector(0.5);
    s_.albedoSwitch = 1;
    s_.albedoColor = Vector(1.0);
    s_.reflectanceSwitch = 1;
    s_.reflectanceColor = Vector(0.5);
    s_.roughnessSwitch = 1;
    s_.roughness = 0.5;
    s_.normalSigns = {1, -1, 1};
  }
  void TearDown() override {
    hk::Node::Free(probe_);
    HostTest::TearDown();
  }
  // The snapshot as a render hands it to the hits: its prepared values made from its fields.
  const materialSnapshot& Finished() {
    finishSnapshot(s_);
    return s_;
  }
  materialSample Prepared() {
    materialSample r;
    r.clear();
    prepareSample(Finished(), &hit_, r);
    return r;
  }
  materialSample Shaded() {
    materialSample r = Prepared();
    computeOpacity(Finished(), &hit_, r);
    perturbNormal(Finished(), &hit_, r);
    shadeSurface(Finished(), &hit_, r);
    return r;
  }
  // A distant light shining along `travel`.
  hk::RenderLight Distant(const Vector& travel, bool shadows) {
    hk::RenderLight l;
    l.type = 3;
    l.color = Vector(1.0);
    l.direction = qwNormalize(travel);
    l.shadow = shadows ? 1 : 0;
    l.shadowColor = &shadowColour_;
    return l;
  }

  hk::Node* probe_ = nullptr;
  hk::HitData hit_;
  hk::testing::HitScript script_;
  materialSnapshot s_;
  Vector shadowColour_;
};

// A sample the viewport's bake writes as white (not a number, infinite) counts as 1 where
// the shading samples it, a negative one as 0; the other channels of the sample stay as
// they are.
TEST_F(ShadingTest, SampledValuesThatAreNotFiniteOrNegativeCountAsTheBakeWritesThem) {
  struct Case {
    double sample, counts;
  };
  const Case cases[] = {{std::nan(""), 1.0}, {HUGE_VAL, 1.0}, {-HUGE_VAL, 0.0}, {-1.0, 0.0}, {2.5, 2.5}};
  for (const Case& c : cases) {
    ProbeShader::colour = [&c](const hk::ChannelData&) { return Vector(c.sample, 0.25, 1e40); };
    const Vector v = sampleChannel(0.5, 0.5, probe_, &hit_, Vector(), true);
    EXPECT_EQ(v.x, c.counts) << c.sample;
    EXPECT_NEAR(v.y, 0.25, 1e-7) << c.sample;
    EXPECT_EQ(v.z, 1.0) << c.sample << ": beyond what a float texel holds";
  }
}

TEST_F(ShadingTest, ChannelCoordinatesWrapWholeNumbersAsTheHostsShadersExpect) {
  // The coordinate comes back 2 higher: a negative sample would count as 0.
  ProbeShader::colour = [](const hk::ChannelData& cd) { return Vector(cd.p.x + 2.0, cd.p.y, cd.texflag); };
  struct Case {
    double u, wrapped;
    hk::Int32 outside;
  };
  const Case cases[] = {{1.0, 1.0, 0},   {2.0, 1.0, 1},  {0.0, 0.0, 0},   {-1.0, -1.0, 1},
                        {1.25, 0.25, 1}, {0.5, 0.5, 0},  {-0.25, 0.75, 1}};
  for (const Case& c : cases) {
    const Vector v = sampleChannel(c.u, 0.5, probe_, &hit_, Vector(), true);
    EXPECT_NEAR(v.x - 2.0, c.wrapped, 1e-6) << "u " << c.u;
    EXPECT_EQ(v.z, c.outside) << "u " << c.u;
  }
  // The record carries the hit: its w, normal, delta, the hit itself.
  hit_.uvw.z = 0.125;
  hit_.delta = {0.01, 0.02, 0};
  sampleChannel(0.5, 0.5, probe_, &hit_, Vector(), true);
  EXPECT_EQ(ProbeShader::last.p.z, 0.125);
  EXPECT_EQ(ProbeShader::last.d, hit_.delta);
  EXPECT_EQ(ProbeShader::last.n, hit_.n);
  EXPECT_EQ(ProbeShader::last.hit, &hit_);
  // No shader: the fallback is sRGB, linear unless the channel is a scalar one.
  EXPECT_NEAR(sampleChannel(0.5, 0.5, nullptr, &hit_, Vector(0.5), true).x, kLinearHalf, 1e-9);
  EXPECT_NEAR(sampleChannel(0.5, 0.5, nullptr, &hit_, Vector(0.5), false).x, 0.5, 1e-9);
}

// What a render prepares once is exactly what each hit made before: the colours made
// linear, and each fallback read linear or encoded again, to the last bit.
TEST_F(ShadingTest, FinishedSnapshotHoldsWhatEveryHitWouldConvert) {
  s_.albedoColor = {0.7, 0.25, 0.15};
  s_.reflectanceColor = {0.5, 0.02, 1.3};
  s_.refractionColor = {0.0, 0.04045, 0.2};
  s_.luminosityColor = {-0.1, 0.9, 2.0};
  s_.skyColor = {0.3, 0.6, 0.01};
  const materialSnapshot& s = Finished();
  const struct {
    const char* what;
    Vector prepared, stored;
  } colours[] = {{"albedo", s.prepared.albedoColor, s_.albedoColor},
                 {"reflectance", s.prepared.reflectanceColor, s_.reflectanceColor},
                 {"refraction", s.prepared.refractionColor, s_.refractionColor},
                 {"luminosity", s.prepared.luminosityColor, s_.luminosityColor},
                 {"sky", s.prepared.skyColor, s_.skyColor}};
  for (const auto& c : colours) EXPECT_EQ(c.prepared, srgbToLinear(c.stored)) << c.what;
  const struct {
    const char* what;
    const channelFallback& prepared;
    Vector stored;
  } fallbacks[] = {{"albedo", s.prepared.albedo, s_.albedoFallback},
                   {"roughness", s.prepared.roughness, s_.roughnessFallback},
                   {"bump", s.prepared.bump, s_.bumpFallback},
                   {"normal", s.prepared.normal, s_.normalFallback},
                   {"transparency", s.prepared.transparency, s_.transparencyFallback}};
  for (const auto& f : fallbacks)
    for (bool keepLinear : {true, false}) {
      const Vector linear = srgbToLinear(f.stored);
      const Vector read =
          keepLinear ? linear : Vector(linearToSrgb(linear.x), linearToSrgb(linear.y), linearToSrgb(linear.z));
      EXPECT_EQ(sampleChannel(0.5, 0.5, nullptr, &hit_, f.prepared, keepLinear), read) << f.what << " " << keepLinear;
      EXPECT_EQ(sampleChannel(0.5, 0.5, nullptr, &hit_, f.stored, keepLinear), read) << f.what << " " << keepLinear;
    }
}

TEST_F(ShadingTest, PreparedSampleSplitsMetalnessAndRoughness) {
  // Metalness 1 with a red albedo: all of it specular.
  s_.albedoColor = {1, 0, 0};
  s_.reflectanceMode = 1;
  s_.reflectanceColor = Vector(1.0);
  materialSample r = Prepared();
  ExpectNear(r.f0, {1, 0, 0}, 1e-12, "F0");
  ExpectNear(r.diffuseAlbedo, {0, 0, 0}, 1e-12, "diffuse albedo");
  ExpectNear(r.albedoOut, {1, 0, 0}, 1e-12, "albedo out");
  EXPECT_NEAR(r.roughness, 0.5, 1e-9);
  ExpectNear(r.roughnessOut, Vector(0.5), 1e-9, "roughness out");
  ExpectNear(r.uvwOut, hit_.uvw, 0, "uvw");
  EXPECT_EQ(r.cut, 0);

  // Roughness off: a mirror, and nothing for the roughness layer.
  s_.roughnessSwitch = 0;
  r = Prepared();
  EXPECT_EQ(r.roughness, 0.0);
  ExpectNear(r.roughnessOut, Vector(), 0, "roughness out when off");

  // Glossiness 1 is as smooth as the channel allows.
  s_.roughnessSwitch = 1;
  s_.roughnessMode = 1;
  s_.roughness = 1.0;
  EXPECT_NEAR(Prepared().roughness, QW_ROUGHNESS_MIN, 1e-12);

  // Reflectance off: no specular, the whole albedo diffuse.
  s_.reflectanceSwitch = 0;
  r = Prepared();
  ExpectNear(r.f0, Vector(), 0, "F0 off");
  ExpectNear(r.diffuseAlbedo, {1, 0, 0}, 1e-12, "diffuse with reflectance off");
}

TEST_F(ShadingTest, CullingCutsBackFacingHitsOnly) {
  s_.cullBackfaces = 1;
  EXPECT_EQ(Prepared().cut, 0) << "front face";
  hit_.gn = {0, 0, 1};  // the ray leaves through this face
  const materialSample r = Prepared();
  EXPECT_EQ(r.cut, 1);
  EXPECT_EQ(r.opacity, 0.0);
  EXPECT_EQ(r.alpha, 0.0);
}

// The hit's texture tag decides what the final render cuts, as the viewport's program
// discards: beyond the one copy of a tag that does not tile, and (parallax clip) beyond the
// tag's tile counts.
TEST_F(ShadingTest, TheHitsTextureTagBoundsTheSurfaceAndTheParallaxClip) {
  struct Case {
    const char* what;
    int tag;  // 0 none, 1 tiling, 2 not tiling
    double tiles, offset, u;  // u: the hit's coordinate, the tag's mapping applied
    bool clip;
    int cut;
  };
  const Case cases[] = {
      {"no tag, beyond 0..1", 0, 1, 0, 1.5, false, 0},
      {"tiling tag, second tile", 1, 2, 0, 1.5, false, 0},
      {"one copy, inside it", 2, 2, 0, 0.5, false, 0},
      {"one copy, beyond it", 2, 2, 0, 1.5, false, 1},
      {"one copy, below it", 2, 1, 0, -0.25, false, 1},
      {"one copy moved by its offset", 2, 1, 0.5, 1.2, false, 1},
      {"clip, second of two tiles", 1, 2, 0, 1.5, true, 0},
      {"clip, beyond two tiles", 1, 2, 0, 2.5, true, 1},
      {"clip, beyond one tile", 1, 1, 0, 1.5, true, 1},
      {"clip, no tag", 0, 2, 0, 1.5, true, 1},
      {"clip leaves the offset out: last tile", 1, 2, 0.5, 2.3, true, 0},
      {"clip leaves the offset out: before the first tile", 1, 2, 0.5, 0.3, true, 1},
  };
  hk::Node* tag = hk::Node::Alloc(hk::TYPE_TEXTURE_TAG, HK_HERE);
  hk::RenderObject record;
  s_.bumpSwitch = 1;
  s_.parallax = 1;
  s_.bumpShader = probe_;
  ProbeShader::colour = [](const hk::ChannelData&) { return Vector(1.0); };  // flat: no shift
  for (const Case& c : cases) {
    hk::Container& bc = tag->GetDataInstance();
    bc.SetInt32(hk::TEXTURETAG_TILE, c.tag == 2 ? 0 : 1);
    bc.SetFloat(hk::TEXTURETAG_TILES_U, c.tiles);
    bc.SetFloat(hk::TEXTURETAG_TILES_V, c.tiles);
    bc.SetFloat(hk::TEXTURETAG_OFFSET_U, c.offset);
    record.textureTag = c.tag ? tag : nullptr;
    hit_.hasObject = 1;
    hit_.object = &record;
    hit_.uvw = {c.u, 0.5, 0};
    s_.parallaxClip = c.clip;
    const materialSample r = Prepared();
    EXPECT_EQ(r.cut, c.cut) << c.what;
    if (c.cut) {
      EXPECT_EQ(r.opacity, 0.0) << c.what;
    }
  }
  hit_.object = nullptr;
  hit_.hasObject = 0;
  hk::Node::Free(tag);
}

TEST_F(ShadingTest, OpacityFollowsTransparencyAndItsCutThreshold) {
  struct Case {
    hk::Int32 on;
    double intensity, fresnel, cut, opacity;
    hk::Int32 isCut;
  };
  const Case cases[] = {
      {0, 0.0, 0.0, 0.9, 1.0, 0},            // off: opaque whatever the threshold
      {1, 0.5, 0.0, QW_CUT_THRESHOLD_MIN, 0.5, 0},  // no Fresnel: the intensity
      {1, 0.5, 0.0, 0.6, 0.0, 1},            // above the threshold's reach: cut
      {1, 0.0, 0.0, QW_CUT_THRESHOLD_MIN, 0.0, 1},  // fully transparent is cut at the floor
      {1, 1e-6, 0.0, QW_CUT_THRESHOLD_MIN, 1e-6, 0},
  };
  for (const Case& c : cases) {
    s_.transparencySwitch = c.on;
    s_.transparencyIntensity = c.intensity;
    s_.fresnelAmount = c.fresnel;
    s_.cutThreshold = c.cut;
    materialSample r = Prepared();
    computeOpacity(Finished(), &hit_, r);
    EXPECT_NEAR(r.opacity, c.opacity, 1e-12) << c.intensity << " cut at " << c.cut;
    EXPECT_EQ(r.alpha, r.opacity);
    EXPECT_EQ(r.cut, c.isCut) << c.intensity << " cut at " << c.cut;
  }
  // With full Fresnel, a head-on view of a rough dielectric shows F0 as opacity.
  s_.transparencySwitch = 1;
  s_.transparencyIntensity = 1.0;
  s_.fresnelAmount = 1.0;
  s_.cutThreshold = QW_CUT_THRESHOLD_MIN;
  materialSample r = Prepared();
  computeOpacity(Finished(), &hit_, r);
  EXPECT_NEAR(r.opacity, r.f0.x, 1e-12);
}

TEST_F(ShadingTest, NormalMapsAndBackFacesTurnTheNormal) {
  s_.normalSwitch = 1;
  s_.normalShader = probe_;
  // The map says "straight along +X" in world space (the shader's colour is read as sRGB).
  ProbeShader::colour = [](const hk::ChannelData&) { return Linear({1.0, 0.5, 0.5}); };
  s_.normalSpace = QW_SNAPSHOT_NORMAL_WORLD;
  s_.normalStrength = 0.0;
  materialSample r = Prepared();
  perturbNormal(Finished(), &hit_, r);
  ExpectNear(r.normal, hit_.n, 1e-12, "strength 0 leaves the normal alone");
  ExpectNear(r.normalOut, r.normal, 0, "normal out");

  s_.normalStrength = 1.0;
  r = Prepared();
  perturbNormal(Finished(), &hit_, r);
  ExpectNear(r.normal, {1, 0, 0}, 1e-6, "full strength takes the map's normal");

  // Tangent space: +X of the map is the tangent.
  s_.normalSpace = QW_SNAPSHOT_NORMAL_TANGENT;
  hit_.tangent = {0, 1, 0};
  r = Prepared();
  perturbNormal(Finished(), &hit_, r);
  ExpectNear(r.normal, qwNormalize(r.tangent), 1e-6, "tangent space");

  // A back face turns the normal round unless the material shades back faces itself.
  s_.normalSwitch = 0;
  hit_.gn = {0, 0, 1};
  r = Prepared();
  perturbNormal(Finished(), &hit_, r);
  ExpectNear(r.normal, {0, 0, 1}, 1e-12, "back face flipped");
  s_.backfaceInShading = 1;
  r = Prepared();
  perturbNormal(Finished(), &hit_, r);
  ExpectNear(r.normal, {0, 0, -1}, 1e-12, "back face kept");
}

TEST_F(ShadingTest, WithoutLightsOnlyTheEnvironmentShadesAndNothingDarkensIt) {
  AssignUniformCross(s_.irradianceSampler, Vector(0.5));
  s_.ambientIntensity = 1.0;
  s_.reflectanceSwitch = 0;
  const materialSample open = Shaded();
  EXPECT_EQ(open.lightCount, 0);
  EXPECT_TRUE(open.lightShadows.empty() && open.lightSpeculars.empty() && open.lightDiffuses.empty());
  EXPECT_GT(open.environmentAmbient.x, 0.0);
  // Environment shadows switched on with a dense floor change nothing without lights.
  s_.shadowAmbient = s_.shadowSpecular = 1;
  s_.shadowFloor = 0.1;
  const materialSample shadowed = Shaded();
  ExpectNear(shadowed.environmentAmbient, open.environmentAmbient, 1e-12, "no lights, no environment shadow");
  ExpectNear(shadowed.color, open.color, 1e-12, "colour");
  EXPECT_TRUE(Finite(open.color));
}

TEST_F(ShadingTest, AFaceTurnedFromAShadowingLightGetsTheShadowFloorLitOrNot) {
  AssignUniformCross(s_.irradianceSampler, Vector(0.5));
  s_.ambientIntensity = 1.0;
  s_.reflectanceSwitch = 0;
  s_.shadowAmbient = 1;
  s_.shadowFloor = 0.25;
  shadowColour_ = {0.2, 0.0, 0.0};
  const materialSample unlit = Shaded();  // no lights yet: the reference
  // The light shines onto the surface's back (N.L < 0).
  script_.lights = {Distant({0, 0, -1}, true)};
  for (double shadow : {0.0, 1.0}) {
    script_.shadows = {Vector(shadow)};
    const materialSample r = Shaded();
    ASSERT_EQ(r.lightCount, 1) << "the host's light";
    const Vector expected{unlit.environmentAmbient.x * (0.25 + 0.75 * 0.2), unlit.environmentAmbient.y * 0.25,
                          unlit.environmentAmbient.z * 0.25};
    ExpectNear(r.environmentAmbient, expected, 1e-9, "shadow " + std::to_string(shadow));
    ExpectNear(r.lightDiffuses[0], Vector(), 1e-12, "no light from behind");
  }
  // A light the object is left out of for environment shadows darkens nothing.
  const hk::UInt8 flags[1] = {hk::LIGHTOBJECT_NO_ENVSHADOW};
  hk::RenderObject object;
  object.index = 0;
  hit_.object = &object;
  hit_.hasObject = 1;
  script_.lights[0].objectFlags = flags;
  script_.lights[0].objectFlagCount = 1;
  ExpectNear(Shaded().environmentAmbient, unlit.environmentAmbient, 1e-12, "excluded light");
}

// A metal whose albedo passes 1 reflects more than all light head on (F0 above 1): what
// the reflection leaves to the lights' diffuse, the ambient and the refracted light is then
// none, never a negative share; below 1 it is 1 - F.
TEST_F(ShadingTest, TheShareLeftAfterReflectionIsNeverNegative) {
  AssignUniformCross(s_.irradianceSampler, Vector(0.5));
  AssignUniformCross(s_.prefilteredSampler, Vector(0.5));
  s_.ambientIntensity = s_.specularIntensity = 1.0;
  s_.refractionSwitch = 1;
  s_.refractionColor = Vector(1.0);
  s_.reflectanceMode = 1;
  s_.reflectanceColor = Vector(linearToSrgb(0.5));  // metalness 0.5
  script_.lights = {Distant({0, 0, 1}, false)};
  script_.shadows = {Vector()};
  for (const double albedo : {0.5, 2.0, 100.0}) {
    SCOPED_TRACE(albedo);
    s_.albedoColor = Vector(albedo);
    const materialSample r = Shaded();
    // Seen head on, the reflection is F0 itself.
    const double left = std::clamp(1.0 - r.f0.x, 0.0, 1.0);
    EXPECT_EQ(left > 0.0, albedo < 1.0) << "F0 " << r.f0.x;
    EXPECT_GT(r.diffuseAlbedo.x, 0.0);
    EXPECT_NEAR(r.environmentAmbient.x, r.diffuseAlbedo.x * left * 0.5, 1e-9 * r.diffuseAlbedo.x);
    EXPECT_NEAR(r.refraction.x, left * 0.5, 1e-9);
    ASSERT_EQ(r.lightDiffuses.size(), 1u);
    EXPECT_GE(r.lightDiffuses[0].x, 0.0);
    EXPECT_EQ(r.lightDiffuses[0].x > 0.0, left > 0.0);
    EXPECT_GT(r.color.x, 0.0) << "the reflection still shows";
  }
}

TEST_F(ShadingTest, LightsFillTheirListsAndTheSumsAndAMirrorStaysFinite) {
  script_.lights = {Distant({0, 0, 1}, true), Distant({1, 0, 1}, false)};
  script_.shadows = {Vector(1.0), Vector(0.0)};
  materialSample r = Shaded();
  ASSERT_EQ(r.lightCount, 2);
  ASSERT_EQ(r.lightDiffuses.size(), 2u);
  ASSERT_EQ(r.lightSpeculars.size(), 2u);
  ASSERT_EQ(r.lightShadows.size(), 2u);
  ExpectNear(r.diffuseSum, r.lightDiffuses[0] + r.lightDiffuses[1], 1e-12, "diffuse sum");
  ExpectNear(r.specularSum, r.lightSpeculars[0] + r.lightSpeculars[1], 1e-12, "specular sum");
  ExpectNear(r.shadowSum, Vector(1.0), 1e-12, "shadow sum clamped");
  EXPECT_GT(r.lightDiffuses[0].x, r.lightDiffuses[1].x) << "head-on light is stronger";
  // Only the unshadowed light reaches the colour.
  ExpectNear(r.diffuseTotal, r.lightDiffuses[1], 1e-12, "shadowed diffuse");
  // A mirror (roughness off) meets the light's reflection exactly: no NaN from GGX.
  s_.roughnessSwitch = 0;
  r = Shaded();
  EXPECT_TRUE(Finite(r.color));
  EXPECT_TRUE(Finite(r.specularSum));
}

TEST_F(ShadingTest, ParallaxEndsForAnyHeightAndLeavesAParallelViewAlone) {
  struct Case {
    const char* what;
    double height;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {{"NaN heights", nan}, {"negative heights", -5.0}, {"heights above 1", 3.0},
                        {"flat at 0", 0.0}, {"flat at 1", 1.0}};
  const Vector view = qwNormalize({0.3, 0.2, -0.9});
  for (const Case& c : cases) {
    ProbeShader::colour = [&c](const hk::ChannelData&) { return Linear(Vector(c.height)); };
    ProbeShader::calls = 0;
    const Vector out = parallaxMapping(view, 0.5, 0.5, probe_, 0.1f, &hit_, makeChannelFallback(Vector(0.5)));
    EXPECT_TRUE(Finite(out)) << c.what;
    EXPECT_LE(ProbeShader::calls, 30 + 3) << c.what << ": at most the layer count of steps";
  }
  // NaN counts as height 1, as the viewport's bake writes it (white): a flat 1 gives no shift.
  ProbeShader::colour = [nan](const hk::ChannelData&) { return Vector(nan); };
  const Vector fromNaN = parallaxMapping(view, 0.5, 0.5, probe_, 0.1f, &hit_, makeChannelFallback(Vector(0.5)));
  ProbeShader::colour = [](const hk::ChannelData&) { return Vector(1.0); };
  const Vector fromOne = parallaxMapping(view, 0.5, 0.5, probe_, 0.1f, &hit_, makeChannelFallback(Vector(0.5)));
  ExpectNear(fromNaN, fromOne, 1e-6, "NaN as 1");
  // A view along the surface: no shift at all.
  ProbeShader::calls = 0;
  const Vector parallel = parallaxMapping({1, 0, 0}, 0.3, 0.7, probe_, 0.1f, &hit_, makeChannelFallback(Vector(0.5)));
  ExpectNear(parallel, {0.3, 0.7, 0.0}, 1e-6, "parallel view");
  // A flat surface at full height does not move the coordinate.
  ProbeShader::colour = [](const hk::ChannelData&) { return Vector(1.0); };
  const Vector flat = parallaxMapping(view, 0.3, 0.7, probe_, 0.1f, &hit_, makeChannelFallback(Vector(0.5)));
  EXPECT_NEAR(flat.x, 0.3, 1e-6);
  EXPECT_NEAR(flat.y, 0.7, 1e-6);
}

TEST_F(ShadingTest, BilinearReadsStayInsideTheImageAndAnEmptyImageIsBlack) {
  EXPECT_EQ(sampleBitmapBilinear(0.5, 0.5, nullptr, false), Vector());
  hk::Bitmap* empty = hk::Bitmap::Alloc(HK_HERE);
  EXPECT_EQ(sampleBitmapBilinear(0.5, 0.5, empty, true), Vector());
  hk::Bitmap::Free(empty);

  // One pixel: every coordinate reads it (the lookup would start left of the image).
  hk::Bitmap* one = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(one->Init(1, 1, 96), hk::IMAGERESULT_OK);
  const float px[3] = {0.25f, 0.5f, 0.75f};
  one->SetLine(0, px);
  for (double u : {0.0, 0.3, 0.99, 1.0, -0.4, 17.5})
    ExpectNear(sampleBitmapBilinear(u, u, one, false), {0.25, 0.5, 0.75}, 1e-6, "1 x 1 at " + std::to_string(u));
  hk::Bitmap::Free(one);

  // Three pixels in a row: x = 1.5 u, so u = 0.5 mixes the first two 1:3.
  hk::Bitmap* row = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(row->Init(3, 1, 96), hk::IMAGERESULT_OK);
  const float line[9] = {0, 0, 0, 1, 1, 1, 0.5f, 0.5f, 0.5f};
  row->SetLine(0, line);
  ExpectNear(sampleBitmapBilinear(0.5, 0.5, row, false), Vector(0.75), 1e-6, "inside");
  EXPECT_TRUE(Finite(sampleBitmapBilinear(std::nan(""), 0.999999, row, false)));
  ExpectNear(sampleBitmapBilinear(0.5, 0.5, row, true), Vector(srgbToLinear(0.75)), 1e-6, "to linear");
  hk::Bitmap::Free(row);
}


TEST_F(ShadingTest, PostChannelsAreWrittenOnlyInsideTheSampleArray) {
  struct Case {
    const char* what;
    Vector descriptor;
    std::vector<double> expected;  // the 8 channels afterwards (canary where untouched)
  };
  const double k = GuardedRecord::kCanary;
  const Case cases[] = {
      {"three channels from 2", {2, 3, 1}, {k, k, 1, 2, 3, k, k, k}},
      {"count 1: only the first component", {4, 1, 1}, {k, k, k, k, 1, k, k, k}},
      {"absent", {2, 3, 0}, {k, k, k, k, k, k, k, k}},
      {"present negative", {2, 3, -1}, {k, k, k, k, k, k, k, k}},
      {"runs off the end", {6, 3, 1}, {k, k, k, k, k, k, 1, 2}},
      {"starts before the array", {-1, 3, 1}, {2, 3, k, k, k, k, k, k}},
      {"far beyond", {1e12, 3, 1}, {k, k, k, k, k, k, k, k}},
      {"truncated first channel", {2.9, 3, 1}, {k, k, 1, 2, 3, k, k, k}},
  };
  for (const Case& c : cases) {
    GuardedRecord g(8, 0);
    writePostChannel(&g.m, c.descriptor, {1, 2, 3});
    EXPECT_EQ(g.storage.front(), k) << c.what;
    EXPECT_EQ(g.storage.back(), k) << c.what;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(g.m.channels[i], c.expected[i]) << c.what << ", channel " << i;
  }
  // No array at all: nothing to write into.
  hk::MultipassRecord none;
  EXPECT_EQ(writePostChannel(&none, {0, 3, 1}, {1, 2, 3}), 0);
  EXPECT_EQ(writePostChannel(nullptr, {0, 3, 1}, {1, 2, 3}), 0);
}

TEST_F(ShadingTest, MultipassCopiesOnlyTheLightsTheSampleHolds) {
  materialSample r;
  r.clear();
  r.lightCount = 1;
  r.lightDiffuses = {Vector(0.1)};
  r.lightSpeculars = {Vector(0.2)};
  r.lightShadows = {Vector(0.3)};
  r.diffuseSum = Vector(0.1);
  r.specularSum = Vector(0.2);
  r.shadowSum = Vector(0.3);
  r.albedoOut = {1, 0, 0};
  r.uvwOut = {0.5, 0.25, 0};
  r.normalOut = {0, 0, -1};
  r.diffuseTotal = Vector(0.4);
  GuardedRecord g(0, 3);  // the host knows three lights; this hit held one
  g.m.specularSumMode = hk::MULTIPASS_SUM_RENDERER;
  writeMultipassRecord(r, &g.m, 0.5);
  EXPECT_EQ(*g.m.lightDiffuse[0], Vector(0.1));
  EXPECT_EQ(*g.m.lightSpecular[0], Vector(0.2));
  EXPECT_EQ(*g.m.lightShadow[0], Vector(0.3));
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(*g.m.lightDiffuse[i], Vector()) << i;
    EXPECT_EQ(*g.m.lightSpecular[i], Vector()) << i;
    EXPECT_EQ(*g.m.lightShadow[i], Vector()) << i;
  }
  EXPECT_EQ(g.perLight.front(), Vector(9, 9, 9));
  EXPECT_EQ(g.perLight.back(), Vector(9, 9, 9));
  EXPECT_EQ(*g.m.diffuseSum, Vector(0.1));
  EXPECT_EQ(*g.m.specularSum, Vector()) << "the renderer sums this one itself";
  EXPECT_EQ(*g.m.shadowSum, Vector(0.3));
  EXPECT_EQ(*g.m.materialColor, r.albedoOut);
  EXPECT_EQ(*g.m.uvw, r.uvwOut);
  EXPECT_EQ(*g.m.normal, r.normalOut);
  EXPECT_EQ(*g.m.diffuseTotal, r.diffuseTotal);
  EXPECT_EQ(*g.m.alpha, Vector(0.5));
  EXPECT_EQ(*g.m.alphaShadow, Vector(0.5));

  // A record whose per-light arrays the host left out is skipped, not dereferenced.
  GuardedRecord partial(0, 2);
  partial.m.lightSpecular = nullptr;
  partial.diffuse[1] = nullptr;
  writeMultipassLights(r, &partial.m);
  EXPECT_EQ(*partial.m.lightDiffuse[0], Vector(0.1));
}

TEST_F(ShadingTest, GlslMirrorsMatchTheirFormulas) {
  EXPECT_NEAR(distribution(1.0, 0.5), 0.25 / (kPi * std::pow(0.25, 2)), 1e-6);
  EXPECT_EQ(distribution(1.0, 0.0), 0.0) << "a mirror's lobe has no width: 0, not 0/0";
  EXPECT_NEAR(geometry(1.0, 1.0, 0.5), 1.0, 1e-12);
  EXPECT_EQ(geometry(0.0, 0.0, 0.0), 0.0);
  EXPECT_EQ(refract({1, 0, 0}, {0, 0, 1}, 1.5), Vector()) << "total internal reflection";
  ExpectNear(reflect({1, 0, -1}, {0, 0, 1}), {1, 0, 1}, 1e-12, "reflect");
  EXPECT_EQ(smoothstep(0.0, 0.2, -1.0), 0.0);
  EXPECT_EQ(smoothstep(0.0, 0.2, 1.0), 1.0);
  EXPECT_NEAR(smoothstep(0.0, 0.2, 0.1), 0.5, 1e-7);
  ExpectNear(mixVector({0, 0, 0}, {1, 2, 3}, 2.0), {1, 2, 3}, 0, "mix clamps");
  ExpectNear(mixVectorPerComponent({0, 0, 0}, {1, 1, 1}, {-1, 0.5, 2}), {0, 0.5, 1}, 1e-12, "mix per component");
  ExpectNear(toneMapPerComponent({1, -0.5, 0}), {0.5, -0.5, 0}, 1e-12, "tone map");
  ExpectNear(qwNormalize(Vector()), Vector(), 0, "zero stays zero");
  ExpectNear(fresnel(Vector(0.04), {0, 0, 1}, {0, 0, 1}), Vector(0.04), 1e-12, "head on");
  ExpectNear(fresnelWithRoughness(Vector(0.04), {0, 0, 1}, {1, 0, 0}, 1.0), Vector(0.04), 1e-12,
             "fully rough at grazing");
}

}  // namespace
