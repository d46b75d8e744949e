// The post effect in final renders: the settings it hands back, its layers and their
// descriptors, the per-sample recordings, the sky behind the image, the chain in the
// plug-in's own window, and the ways a render ends without it.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "hostkit/host.h"
#include "hostkit/render.h"
#include "hostkit/videopost_render.h"
#include "hooks/qw_messages.h"
#include "post/qw_post_multipass.h"
#include "broken_shaders.h"
#include "post_fixture.h"
#include "sky/qw_sky.h"
#include "sky/qw_sky_params.h"

namespace {

using qwtest::PostTest;

constexpr double kPlaneDistance = 500.0;

class PostRenderTest : public PostTest {
 protected:
  void SetUp() override {
    PostTest::SetUp();
    hk::Container& rs = doc_->GetActiveRenderSettings()->GetDataInstance();
    rs.SetInt32(hk::RENDER_WIDTH, kW);
    rs.SetInt32(hk::RENDER_HEIGHT, kH);
    // A camera looking straight down at a plane 500 units below it that fills the middle.
    camera_ = hk::Node::Alloc(hk::TYPE_CAMERA, HK_HERE);
    hk::Matrix m;
    m.off = hk::Vector(0, kPlaneDistance, 0);
    m.v1 = hk::Vector(1, 0, 0);
    m.v2 = hk::Vector(0, 0, 1);
    m.v3 = hk::Vector(0, -1, 0);
    camera_->SetMl(m);
    doc_->InsertObject(camera_);
    plane_ = hk::Node::Alloc(hk::TYPE_PLANE, HK_HERE);
    plane_->SetParameter(hk::PLANE_WIDTH, hk::Data(300.0));
    plane_->SetParameter(hk::PLANE_HEIGHT, hk::Data(300.0));
    doc_->InsertObject(plane_);
    hk::testing::ClearVideoPostRenderCalls();
  }
  void TearDown() override {
    hk::testing::SetReportedApiVersion(0);
    hk::testing::SetColorBufferProfile("");
    hk::testing::SetVideoPostSettingsOverride(nullptr);
    PostTest::TearDown();
  }
  hk::Int32 render(hk::RenderOutput& out, hk::Int32 threads = 2) {
    hk::RenderOptions o;
    o.threads = threads;
    return hk::RenderDocument(doc_, o, out);
  }
  static const hk::RenderLayer* layer(const hk::RenderOutput& out, const std::string& name) {
    for (const hk::RenderLayer& l : out.layers)
      if (l.user && l.name == name) return &l;
    return nullptr;
  }
  static float value(const hk::Bitmap* b, hk::Int32 x, hk::Int32 y, int c = 0) {
    float p[4] = {};
    b->GetPixelCnt(x, y, 1, p, hk::PIXELFORMAT_RGBA_F32);
    return p[c];
  }
  // The render settings' multi-pass output as a person switches it on: the switch and an
  // enabled multi-pass entry under the render settings. The layers need it.
  hk::Node* multipassOutput(bool on = true, bool entryOff = false) {
    hk::Node* rs = doc_->GetActiveRenderSettings();
    rs->GetDataInstance().SetBool(hk::RENDER_MULTIPASS, on);
    hk::Node* entry = hk::Node::Alloc(hk::TYPE_MULTIPASS_VIDEOPOST, HK_HERE);
    if (entryOff) entry->SetBit(hk::NBIT_DISABLED);
    rs->InsertUnder(entry);
    return entry;
  }
  void layersOn(const std::vector<hk::Int32>& switches) {
    multipassOutput();
    settings().SetBool(QW_POST_MULTIPASS, true);
    for (hk::Int32 id : switches) settings().SetBool(id, true);
  }
  void allLayers() { layersOn({std::begin(QW_POST_LAYER_SWITCHES), std::end(QW_POST_LAYER_SWITCHES)}); }
  void overrideSettings(const std::function<void(hk::Container&)>& change) {
    hk::Container c;
    change(c);
    hk::testing::SetVideoPostSettingsOverride(&c);
  }
  hk::Node* camera_ = nullptr;
  hk::Node* plane_ = nullptr;
};

TEST_F(PostRenderTest, TheCallsComeInOrderAndTheClosingOnesRunWhereTheViewportContextIsNotCurrent) {
  allOff();
  hk::RenderOutput out;
  ASSERT_EQ(render(out), hk::RENDERRESULT_OK);
  const auto calls = hk::testing::VideoPostRenderCalls();
  ASSERT_EQ(calls.size(), 5u);
  const std::pair<hk::Int32, bool> expected[5] = {{0, true}, {1, true}, {5, true}, {5, false}, {1, false}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(calls[i].nodeType, ID_QW_POST);
    EXPECT_EQ(calls[i].stage, expected[i].first) << i;
    EXPECT_EQ(calls[i].open, expected[i].second) << i;
  }
  EXPECT_TRUE(hk::ViewportContextIsCurrent());
  EXPECT_FALSE(calls[3].mainThreadContext);
  EXPECT_FALSE(calls[4].mainThreadContext);
}

// The settings copy after preparation, for each starting point the host can give.
struct settingsCase {
  const char* name;
  bool save;
  const char* file;
  hk::Int32 format, depth;  // expected after preparation
  bool keepAlpha;
};
class PostRenderSettings : public PostRenderTest, public ::testing::WithParamInterface<settingsCase> {};

TEST_P(PostRenderSettings, FollowTheSaveAndFileRules) {
  const settingsCase& c = GetParam();
  allOff();
  hk::Container start;
  start.SetBool(hk::VPSETTING_SAVE, c.save);
  start.SetString(hk::VPSETTING_FILENAME, hk::String(c.file));
  start.SetInt32(hk::VPSETTING_FORMAT, 7);
  start.SetInt32(hk::VPSETTING_BIT_DEPTH, 1);
  start.SetBool(hk::VPSETTING_ALPHA, c.keepAlpha);
  hk::testing::SetVideoPostSettingsOverride(&start);
  hk::RenderOutput out;
  ASSERT_EQ(render(out), hk::RENDERRESULT_OK);
  const hk::Container back = hk::testing::LastVideoPostSettings();
  EXPECT_TRUE(back.GetBool(hk::VPSETTING_MULTIPASS));
  EXPECT_TRUE(back.GetBool(hk::VPSETTING_SAVE));
  EXPECT_EQ(back.GetInt32(hk::VPSETTING_FORMAT), c.format);
  EXPECT_EQ(back.GetInt32(hk::VPSETTING_BIT_DEPTH), c.depth);
  EXPECT_EQ(back.GetString(hk::VPSETTING_FILENAME).str(), c.save ? std::string(c.file) : std::string());
  EXPECT_FALSE(settings().GetBool(QW_POST_KEEP_ALPHA)) << "cleared at the render's end";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PostRenderSettings,
    ::testing::Values(settingsCase{"SavedWithName", true, "a.png", 7, 1, false},
                      settingsCase{"SavedWithoutName", true, "", 1106, 2, false},
                      settingsCase{"NotSaved", false, "a.png", 1106, 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PostRenderTest, TheTwelveLayersComeInOrderWithTheirDescriptors) {
  allOff();
  allLayers();
  hk::RenderOutput out;
  ASSERT_EQ(render(out), hk::RENDERRESULT_OK);
  std::vector<std::string> names;
  for (const hk::RenderLayer& l : out.layers)
    if (l.user) names.push_back(l.name);
  const std::vector<std::string> expected = {
      "QW Enviroment Specular", "QW Enviroment Ambient", "QW Cavity", "QW Luminosity", "QW Refraction",
      "QW Background", "QW SSAO", "QW Bloom", "QW Vignette", "QW Depth", "QW Reflectance/Metalness",
      "QW Roughness/Glossiness"};
  EXPECT_EQ(names, expected);
  // How each lies over the picture: added light, multiplied occlusion, hidden data and
  // the chain's own outputs hidden.
  const std::pair<hk::Int32, bool> placed[12] = {
      {hk::LAYERMODE_ADD, true},       {hk::LAYERMODE_ADD, true},       {hk::LAYERMODE_MULTIPLY, true},
      {hk::LAYERMODE_ADD, true},       {hk::LAYERMODE_ADD, true},       {hk::LAYERMODE_ADD, true},
      {hk::LAYERMODE_MULTIPLY, false}, {hk::LAYERMODE_ADD, false},      {hk::LAYERMODE_MULTIPLY, false},
      {hk::LAYERMODE_NORMAL, false},   {hk::LAYERMODE_NORMAL, false},   {hk::LAYERMODE_NORMAL, false}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const hk::RenderLayer* l = layer(out, expected[i]);
    EXPECT_EQ(l->mode, placed[i].first) << expected[i];
    EXPECT_EQ(l->visible, placed[i].second) << expected[i];
  }
  // Descriptors stay after the render: three channels each, the depth layer's the tenth triple.
  const hk::Vector cavity = settings().GetVector(QW_POST_MP_CAVITY), depth = settings().GetVector(QW_POST_MP_DEPTH);
  EXPECT_EQ(cavity.y, 3.0);
  EXPECT_EQ(cavity.z, 1.0);
  EXPECT_EQ(depth.x - cavity.x, 3.0 * (9 - 2));
  // Off: every descriptor absent and no layer asked for.
  settings().SetBool(QW_POST_MULTIPASS, false);
  hk::RenderOutput plain;
  ASSERT_EQ(render(plain), hk::RENDERRESULT_OK);
  EXPECT_EQ(settings().GetVector(QW_POST_MP_DEPTH).z, 0.0);
  EXPECT_EQ(layer(plain, "QW Depth"), nullptr);
}

// The layers need the render settings' multi-pass output: the switch with an enabled
// multi-pass entry, or the "always" value. The post hands its settings copy back with the
// switch on every time; that alone makes no output, so nothing is written and the console
// says why.
TEST_F(PostRenderTest, LayersAreWrittenOnlyWhileTheRenderSettingsHaveMultipassOutput) {
  struct Case {
    const char* name;
    bool multipassSwitch, entry, entryOff;
    hk::Int32 always;
    bool written;
  };
  const Case cases[] = {
      {"switch and entry", true, true, false, 0, true},
      {"switch without entry", true, false, false, 0, false},
      {"entry without switch", false, true, false, 0, false},
      {"entry switched off", true, true, true, 0, false},
      {"always", false, false, false, 1, true},
      {"nothing", false, false, false, 0, false},
  };
  allOff();
  settings().SetBool(QW_POST_MULTIPASS, true);
  settings().SetBool(1090, true);  // the depth layer
  const std::string line =
      "Render: 1 layer asked for by the video posts not written: the render settings' multi-pass output is off";
  for (const Case& c : cases) {
    hk::Container& rs = doc_->GetActiveRenderSettings()->GetDataInstance();
    rs.SetInt32(hk::RENDER_MULTIPASS_ALWAYS, c.always);
    hk::Node* entry = c.entry ? multipassOutput(c.multipassSwitch, c.entryOff) : nullptr;
    rs.SetBool(hk::RENDER_MULTIPASS, c.multipassSwitch);
    hk::ClearRecords();
    hk::RenderOutput out;
    ASSERT_EQ(render(out), hk::RENDERRESULT_OK) << c.name;
    EXPECT_TRUE(hk::testing::LastVideoPostSettings().GetBool(hk::VPSETTING_MULTIPASS)) << c.name;
    const hk::RenderLayer* depth = layer(out, "QW Depth");
    EXPECT_EQ(depth != nullptr, c.written) << c.name;
    if (depth) {
      EXPECT_NEAR(value(depth->image, kW / 2, kH / 2), kPlaneDistance / hk::RENDER_CAMERA_FAR, 1e-6);
    }
    EXPECT_EQ(settings().GetVector(QW_POST_MP_DEPTH).z, c.written ? 1.0 : 0.0) << c.name;
    const auto& console = hk::GetRecords().console;
    EXPECT_EQ(std::count(console.begin(), console.end(), line), c.written ? 0 : 1) << c.name;
    if (entry) {
      entry->Remove();
      hk::Node::Free(entry);
    }
  }
}

// The depth layer at any sample count: a pixel the plane covers whole reads the plane's
// depth, one that sees nothing reads 1, and every layer at the centre is what one sample
// gives, with the recordings on (ambient occlusion) and off.
struct depthCase {
  hk::Int32 samples;
  bool recordings;
};
class PostRenderDepth : public PostRenderTest, public ::testing::WithParamInterface<depthCase> {};

TEST_P(PostRenderDepth, OfAPlaneAtAKnownDistanceAndWhereNothingWasHit) {
  allOff();
  allLayers();
  settings().SetBool(QW_POST_SSAO, GetParam().recordings);
  settings().SetBool(1091, GetParam().recordings);  // the SSAO layer asks for the recordings too
  hk::Container& rs = doc_->GetActiveRenderSettings()->GetDataInstance();
  hk::RenderOutput one, many;
  ASSERT_EQ(render(one), hk::RENDERRESULT_OK);
  rs.SetInt32(hk::RENDER_SAMPLES, GetParam().samples);
  ASSERT_EQ(render(many), hk::RENDERRESULT_OK);
  const hk::RenderLayer* depth = layer(many, "QW Depth");
  ASSERT_NE(depth, nullptr);
  EXPECT_NEAR(value(depth->image, kW / 2, kH / 2), kPlaneDistance / hk::RENDER_CAMERA_FAR, 1e-6);
  EXPECT_FLOAT_EQ(value(depth->image, 0, 0), 1.0f) << "the corner sees past the plane";
  for (const hk::RenderLayer& l : one.layers) {
    if (!l.user) continue;
    const hk::RenderLayer* same = layer(many, l.name);
    ASSERT_NE(same, nullptr) << l.name;
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(value(same->image, kW / 2, kH / 2, c), value(l.image, kW / 2, kH / 2, c), 1e-5) << l.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PostRenderDepth,
                         ::testing::Values(depthCase{1, true}, depthCase{4, true}, depthCase{16, true},
                                           depthCase{4, false}, depthCase{16, false}),
                         [](const auto& info) {
                           return std::to_string(info.param.samples) + "Samples" +
                                  (info.param.recordings ? "Recorded" : "Unrecorded");
                         });

TEST_F(PostRenderTest, OldHostsTraceTheDepthInsteadAndAgree) {
  allOff();
  allLayers();
  hk::RenderOutput fast;
  ASSERT_EQ(render(fast), hk::RENDERRESULT_OK);
  const float fastCentre = value(layer(fast, "QW Depth")->image, kW / 2, kH / 2);
  hk::testing::SetReportedApiVersion(15000);
  settings().SetBool(QW_POST_SSAO, true);  // the tracing needs the recordings
  hk::RenderOutput slow;
  ASSERT_EQ(render(slow), hk::RENDERRESULT_OK);
  EXPECT_TRUE(consoleHas(
      "QUARTZWICK Info: r15 detected so using slow method for creating depth buffers update to r16 or latter for "
      "better performance."));
  const auto& shown = hk::GetRecords().status;
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Creating Depth Buffer"), shown.end());
  EXPECT_NEAR(value(layer(slow, "QW Depth")->image, kW / 2, kH / 2), fastCentre, 1e-5);
  EXPECT_FLOAT_EQ(value(layer(slow, "QW Depth")->image, 0, 0), 1.0f);
}

// Half see-through planes over an opaque one: the depth is the opaque plane's, as the
// viewport sees it.
TEST_F(PostRenderTest, BehindAHalfSeeThroughSurfaceTheDepthIsOfTheOpaqueOne) {
  allOff();
  allLayers();
  settings().SetBool(QW_POST_SSAO, true);  // the recordings
  hk::Node* floor = hk::Node::Alloc(hk::TYPE_PLANE, HK_HERE);
  floor->SetParameter(hk::PLANE_WIDTH, hk::Data(3000.0));
  floor->SetParameter(hk::PLANE_HEIGHT, hk::Data(3000.0));
  hk::Matrix below;
  below.off = hk::Vector(0, -kPlaneDistance, 0);
  floor->SetMl(below);
  doc_->InsertObject(floor);
  plane_->SetEnabled(false);
  hk::RenderOutput reference;
  ASSERT_EQ(render(reference), hk::RENDERRESULT_OK);
  const float floorDepth = value(layer(reference, "QW Depth")->image, kW / 2, kH / 2);
  plane_->SetEnabled(true);
  // Two veils, as a glass has a front and a back face: the search goes on past both.
  hk::Node* middle = hk::Node::Alloc(hk::TYPE_PLANE, HK_HERE);
  middle->SetParameter(hk::PLANE_WIDTH, hk::Data(3000.0));
  middle->SetParameter(hk::PLANE_HEIGHT, hk::Data(3000.0));
  hk::Matrix between;
  between.off = hk::Vector(0, -0.5 * kPlaneDistance, 0);
  middle->SetMl(between);
  doc_->InsertObject(middle);
  ASSERT_TRUE(hk::RegisterMaterialPlugin(qwtest::kVeilMaterial, "veil", 0, qwtest::VeilMaterial::Alloc, ""));
  hk::Node* veil = hk::Node::Alloc(qwtest::kVeilMaterial, HK_HERE);
  doc_->InsertMaterial(veil);
  for (hk::Node* sheet : {plane_, middle}) {
    hk::Node* tag = hk::Node::Alloc(hk::TYPE_TEXTURE_TAG, HK_HERE);
    tag->GetDataInstance().SetLink(hk::TEXTURETAG_MATERIAL, veil);
    sheet->InsertTag(tag);
  }
  hk::RenderOutput out;
  ASSERT_EQ(render(out), hk::RENDERRESULT_OK);
  EXPECT_NEAR(value(layer(out, "QW Depth")->image, kW / 2, kH / 2), floorDepth, 1e-5);
}

// The background behind the image and behind a see-through surface from each sky mode:
// the flat colour made linear, or the cross the mode names (uniform crosses, so every
// direction gives their colour).
struct skyCase {
  const char* name;
  hk::Int32 mode;
  float expectedRed;  // before the intensity 2
};
class PostRenderSky : public PostRenderTest, public ::testing::WithParamInterface<skyCase> {};

TEST_P(PostRenderSky, FillsTheBackgroundTimesItsIntensityAlsoBehindSeeThroughSurfaces) {
  allOff();
  ASSERT_TRUE(registerSkyObject());
  hk::Node* sky = hk::Node::Alloc(ID_QW_SKY, HK_HERE);
  ASSERT_NE(sky, nullptr);
  doc_->InsertObject(sky);
  auto cross = [](float r, float g, float b) {
    hk::Bitmap* c = hk::Bitmap::Alloc(HK_HERE);
    EXPECT_EQ(c->Init(64, 32, 96), hk::IMAGERESULT_OK);
    const float px[3] = {r, g, b};
    for (hk::Int32 y = 0; y < 32; ++y)
      for (hk::Int32 x = 0; x < 64; ++x) c->SetPixelCnt(x, y, 1, px, hk::PIXELFORMAT_RGB_F32);
    return c;
  };
  skyMapNotice notice;
  notice.prefiltered = cross(0.3f, 0.6f, 0.9f);
  notice.irradiance = cross(0.1f, 0.2f, 0.4f);
  notice.flags = QW_SKYMAPS_NEW;
  sky->Message(MSG_QW_SKY_SET_MAPS, &notice);
  hk::Bitmap::Free(notice.prefiltered);  // what the sky did not take
  hk::Bitmap::Free(notice.irradiance);
  hk::Container& sc = sky->GetDataInstance();
  sc.SetInt32(QW_SKY_MODE, GetParam().mode);
  sc.SetVector(QW_SKY_COLOR, hk::Vector(0.5, 0.5, 0.5));
  sc.SetFloat(QW_SKY_BACKGROUND_INTENSITY, 2.0);
  sc.SetFloat(QW_SKY_BLUR, 0.0);
  // The plane lets half of what lies behind it through.
  ASSERT_TRUE(hk::RegisterMaterialPlugin(qwtest::kVeilMaterial, "veil", 0, qwtest::VeilMaterial::Alloc, ""));
  hk::Node* veil = hk::Node::Alloc(qwtest::kVeilMaterial, HK_HERE);
  doc_->InsertMaterial(veil);
  hk::Node* tag = hk::Node::Alloc(hk::TYPE_TEXTURE_TAG, HK_HERE);
  tag->GetDataInstance().SetLink(hk::TEXTURETAG_MATERIAL, veil);
  plane_->InsertTag(tag);
  hk::RenderOutput out;
  ASSERT_EQ(render(out), hk::RENDERRESULT_OK);
  const float bg = 2.0f * GetParam().expectedRed;
  EXPECT_NEAR(value(out.color, 0, 0), bg, 1e-3);
  // Behind the plane: its own colour over the background, which shows by half.
  hk::RenderOutput none;
  post_->SetBit(hk::NBIT_DISABLED);
  ASSERT_EQ(render(none), hk::RENDERRESULT_OK);
  EXPECT_GT(value(none.color, kW / 2, kH / 2), 0.1f);
  EXPECT_NEAR(value(out.color, kW / 2, kH / 2), value(none.color, kW / 2, kH / 2) + 0.5f * bg, 1e-3);
  EXPECT_EQ(value(none.color, 0, 0), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Cases, PostRenderSky,
                         ::testing::Values(skyCase{"None", QW_SKY_MODE_NONE, 0.0f},
                                           skyCase{"Colour", QW_SKY_MODE_COLOR, 0.21404f},
                                           skyCase{"Irradiance", QW_SKY_MODE_IRRADIANCE, 0.1f},
                                           skyCase{"Prefiltered", QW_SKY_MODE_PREFILTERED, 0.3f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PostRenderTest, TheDocumentsDefaultSkyIsTheBackgroundUnlessItIsLeftOutOfRenders) {
  allOff();
  ASSERT_TRUE(registerSkyObject());
  auto colourSky = [this](double red) {
    hk::Node* sky = hk::Node::Alloc(ID_QW_SKY, HK_HERE);
    hk::Container& sc = sky->GetDataInstance();
    sc.SetInt32(QW_SKY_MODE, QW_SKY_MODE_COLOR);
    sc.SetVector(QW_SKY_COLOR, hk::Vector(red, 0.0, 0.0));
    sc.SetFloat(QW_SKY_BACKGROUND_INTENSITY, 1.0);
    doc_->InsertObject(sky);
    return sky;
  };
  colourSky(1.0);  // the first sky of the document
  hk::Node* chosen = colourSky(0.5);
  hk::Container sub(ID_QW_SKY);
  sub.SetLink(QW_DOC_DEFAULT_SKY_LINK, chosen);
  doc_->GetSettingsInstance().SetContainer(ID_QW_SKY, sub);
  hk::RenderOutput withDefault, without;
  ASSERT_EQ(render(withDefault), hk::RENDERRESULT_OK);
  chosen->SetEnabled(false);
  ASSERT_EQ(render(without), hk::RENDERRESULT_OK);
  EXPECT_NEAR(value(withDefault.color, 0, 0), 0.21404f, 1e-3);
  EXPECT_NEAR(value(without.color, 0, 0), 1.0f, 1e-3);
}

TEST_F(PostRenderTest, LayersFromManyThreadsEqualThoseFromOne) {
  allOff();
  allLayers();
  settings().SetBool(QW_POST_SSAO, true);
  doc_->GetActiveRenderSettings()->GetDataInstance().SetInt32(hk::RENDER_SAMPLES, 4);
  hk::RenderOutput one, many;
  ASSERT_EQ(render(one, 1), hk::RENDERRESULT_OK);
  ASSERT_EQ(render(many, 8), hk::RENDERRESULT_OK);
  const std::string console = consoleText();
  for (const std::string name : {"QW Depth", "QW Background", "QW SSAO"}) {
    const hk::Bitmap *a = layer(one, name)->image, *b = layer(many, name)->image;
    for (hk::Int32 y = 0; y < kH; ++y)
      for (hk::Int32 x = 0; x < kW; ++x)
        ASSERT_EQ(value(a, x, y), value(b, x, y)) << name << " at " << x << ", " << y << "\n" << console;
  }
}

TEST_F(PostRenderTest, TheFinalChainIsTheViewportsForTheSameSettings) {
  // Defaults: occlusion, bloom, grading, tone map, FXAA; and with depth of field.
  for (bool dof : {false, true}) {
    settings().SetBool(QW_POST_DOF, dof);
    hk::testing::ClearVideoPostProgramRequests();
    view_->FrameDocument(doc_);
    hk::Bitmap* f = frame();
    hk::Bitmap::Free(f);
    hk::RenderOutput out;
    ASSERT_EQ(render(out), hk::RENDERRESULT_OK);
    EXPECT_EQ(post().renderPassIds(), requestedPasses()) << "depth of field " << dof;
  }
}

// A flat grey frame under each tone map: the final render's centre is the viewport's.
class PostRenderToneMap : public PostRenderTest, public ::testing::WithParamInterface<hk::Int32> {};
TEST_P(PostRenderToneMap, AgreesWithTheViewport) {
  allOff();
  settings().SetBool(QW_POST_TONEMAP, GetParam() != 0);
  settings().SetInt32(QW_POST_TONEMAP_TYPE, GetParam());
  view_->FrameDocument(doc_);
  hk::Bitmap* f = frame();
  hk::RenderOutput out;
  ASSERT_EQ(render(out), hk::RENDERRESULT_OK);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(value(out.color, kW / 2, kH / 2, c), value(f, kW / 2, kH / 2, c), 0.01);
  EXPECT_EQ(value(out.color, kW / 2, kH / 2, 3), 1.0f);
  hk::Bitmap::Free(f);
}
INSTANTIATE_TEST_SUITE_P(Cases, PostRenderToneMap, ::testing::Values(0, 1, 2));

TEST_F(PostRenderTest, ARegionIsProcessedAndWrittenBackAloneWithAlphaOne) {
  allOff();
  settings().SetBool(QW_POST_VIGNETTE, true);
  settings().SetFloat(QW_POST_VIGNETTE_INTENSITY, 1.0);
  hk::Container& rs = doc_->GetActiveRenderSettings()->GetDataInstance();
  rs.SetBool(hk::RENDER_REGION, true);
  rs.SetInt32(hk::RENDER_REGION_LEFT, 4);
  rs.SetInt32(hk::RENDER_REGION_TOP, 2);
  rs.SetInt32(hk::RENDER_REGION_RIGHT, kW - 4);
  rs.SetInt32(hk::RENDER_REGION_BOTTOM, kH - 2);
  hk::RenderOutput plain, out;
  post_->SetBit(hk::NBIT_DISABLED);
  ASSERT_EQ(render(plain), hk::RENDERRESULT_OK);
  post_->DelBit(hk::NBIT_DISABLED);
  ASSERT_EQ(render(out), hk::RENDERRESULT_OK);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(value(out.color, 1, 1, c), value(plain.color, 1, 1, c)) << "outside";
  EXPECT_EQ(value(out.color, 5, 3, 3), 1.0f) << "inside, alpha 1";
  EXPECT_LT(value(out.color, 17, 9), 0.9f * value(plain.color, 17, 9)) << "vignetted near the corner";
  EXPECT_NEAR(value(out.color, kW / 2, kH / 2), value(plain.color, kW / 2, kH / 2), 0.02) << "the centre keeps it";
}

// Ways a chain ends without its result, each made for one render.
enum class chainFailure { noDisplay, noProgramBuilds };

// While alive, the process has no X display to open a window on.
class NoDisplay {
 public:
  NoDisplay() {
    const char* display = std::getenv("DISPLAY");
    saved_ = display ? display : "";
    unsetenv("DISPLAY");
  }
  ~NoDisplay() { restore(); }
  void restore() {
    if (!saved_.empty()) setenv("DISPLAY", saved_.c_str(), 1);
  }
  NoDisplay(const NoDisplay&) = delete;
  NoDisplay& operator=(const NoDisplay&) = delete;

 private:
  std::string saved_;
};

struct chainFailureCase {
  const char* name;
  chainFailure kind;
  std::vector<std::string> lines;  // on the console
};
class PostRenderChainFailure : public PostRenderTest, public ::testing::WithParamInterface<chainFailureCase> {
 protected:
  hk::Int32 renderFailing(hk::RenderOutput& out) {
    if (GetParam().kind == chainFailure::noProgramBuilds) {
      qwtest::BrokenOwnShaders broken;
      return render(out);
    }
    NoDisplay none;
    return render(out);
  }
};

// The image goes back as it was read, opaque like every image the chain processes, and
// the render answers as usual.
TEST_P(PostRenderChainFailure, WritesTheImageBackUnprocessedWithAlphaOne) {
  allOff();
  settings().SetBool(QW_POST_VIGNETTE, true);
  settings().SetFloat(QW_POST_VIGNETTE_INTENSITY, 1.0);
  hk::RenderOutput plain;
  post_->SetBit(hk::NBIT_DISABLED);
  ASSERT_EQ(render(plain), hk::RENDERRESULT_OK);
  post_->DelBit(hk::NBIT_DISABLED);
  ASSERT_EQ(value(plain.color, 0, 0, 3), 0.0f) << "the host's own alpha where nothing was hit";
  hk::RenderOutput out;
  ASSERT_EQ(renderFailing(out), hk::RENDERRESULT_OK);
  for (const std::string& line : GetParam().lines) EXPECT_TRUE(consoleHas(line)) << line;
  EXPECT_FALSE(consoleHas(
      "QUARTZWICK ERROR: quartzwick encounted an error while preparing to render post buffers"));
  for (hk::Int32 y = 0; y < kH; ++y)
    for (hk::Int32 x = 0; x < kW; ++x) {
      for (int c = 0; c < 3; ++c) ASSERT_EQ(value(out.color, x, y, c), value(plain.color, x, y, c)) << x << ", " << y;
      ASSERT_EQ(value(out.color, x, y, 3), 1.0f) << x << ", " << y;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PostRenderChainFailure,
    ::testing::Values(chainFailureCase{"NoDisplay",
                                       chainFailure::noDisplay,
                                       {"QuartzWick Error: QuartzWick Post Init Failed.",
                                        "QuartzWick Error: GLFW: X11: The DISPLAY environment variable is missing",
                                        "QuartzWick Error: QuartzWick Hybrid Post Render Failed."}},
                      chainFailureCase{"NoPassProgramBuilds", chainFailure::noProgramBuilds, {"SHADER COMPILED FAILED"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The closing call answers 1 only for failures of its own, which leave the host's image as
// rendered; a chain that ends early still delivers the image and answers 0, and the host
// adds its hint about the display only when the display was missing.
enum class closingRoad { chainRuns, noDisplay, noPassProgramBuilds, noColourLayer, noColourLayerNoDisplay };
struct closingCase {
  const char* name;
  closingRoad road;
  bool keepAlpha;
  hk::Int32 answer;
};
class PostRenderClosingAnswer : public PostRenderTest, public ::testing::WithParamInterface<closingCase> {
 protected:
  void TearDown() override {
    hk::testing::WithholdColorBuffer(false);
    PostRenderTest::TearDown();
  }
  hk::Int32 renderBy(closingRoad road, hk::RenderOutput& out) {
    switch (road) {
      case closingRoad::chainRuns: return render(out);
      case closingRoad::noDisplay: {
        NoDisplay none;
        return render(out);
      }
      case closingRoad::noPassProgramBuilds: {
        qwtest::BrokenOwnShaders broken;
        return render(out);
      }
      case closingRoad::noColourLayer:
      case closingRoad::noColourLayerNoDisplay: {
        NoDisplay none;
        if (road == closingRoad::noColourLayer) none.restore();
        hk::testing::WithholdColorBuffer(true);
        const hk::Int32 result = render(out);
        hk::testing::WithholdColorBuffer(false);
        return result;
      }
    }
    return -1;
  }
};

TEST_P(PostRenderClosingAnswer, IsOneOnlyForItsOwnFailures) {
  const closingCase& c = GetParam();
  allOff();
  settings().SetBool(QW_POST_VIGNETTE, true);
  doc_->GetActiveRenderSettings()->GetDataInstance().SetBool(hk::RENDER_ALPHA, c.keepAlpha);
  hk::RenderOutput out;
  ASSERT_EQ(renderBy(c.road, out), hk::RENDERRESULT_OK) << "the render goes on whatever the post answers";
  const auto calls = hk::testing::VideoPostRenderCalls();
  const auto closing = std::find_if(calls.begin(), calls.end(), [](const hk::testing::VideoPostRenderCall& k) {
    return k.nodeType == ID_QW_POST && k.stage == hk::VIDEOPOST_STAGE_IMAGE && !k.open;
  });
  ASSERT_NE(closing, calls.end());
  EXPECT_EQ(closing->answer, c.answer);
  EXPECT_EQ(consoleHas(hk::kNeedsDisplay), c.road == closingRoad::noDisplay);
  const bool ownFailure = c.road == closingRoad::noColourLayer || c.road == closingRoad::noColourLayerNoDisplay;
  EXPECT_EQ(consoleHas("QUARTZWICK ERROR: quartzwick encounted an error while preparing to render post buffers"),
            ownFailure);
  // Where nothing was hit the host's alpha is 0: written back it is 1, unless kept or left
  // as rendered.
  const bool hostAlpha = c.keepAlpha || ownFailure;
  EXPECT_EQ(value(out.color, 0, 0, 3), hostAlpha ? 0.0f : 1.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PostRenderClosingAnswer,
    ::testing::Values(closingCase{"ChainRuns", closingRoad::chainRuns, false, 0},
                      closingCase{"ChainRunsKeepAlpha", closingRoad::chainRuns, true, 0},
                      closingCase{"NoDisplay", closingRoad::noDisplay, false, 0},
                      closingCase{"NoDisplayKeepAlpha", closingRoad::noDisplay, true, 0},
                      closingCase{"NoPassProgramBuilds", closingRoad::noPassProgramBuilds, false, 0},
                      closingCase{"NoPassProgramBuildsKeepAlpha", closingRoad::noPassProgramBuilds, true, 0},
                      closingCase{"NoColourLayer", closingRoad::noColourLayer, false, 1},
                      closingCase{"NoColourLayerKeepAlpha", closingRoad::noColourLayer, true, 1},
                      // Its own failure comes before any window: the display is not the cause.
                      closingCase{"NoColourLayerNoDisplay", closingRoad::noColourLayerNoDisplay, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

TEST_F(PostRenderTest, ColourReadFromFragmentsEqualsTheFloatRead) {
  allOff();
  settings().SetBool(QW_POST_VIGNETTE, true);
  hk::RenderOutput floats;
  ASSERT_EQ(render(floats), hk::RENDERRESULT_OK);
  // A saved 8-bit picture with a name of its own: the post reads the pixels' fragments.
  overrideSettings([](hk::Container& c) {
    c.SetBool(hk::VPSETTING_SAVE, true);
    c.SetString(hk::VPSETTING_FILENAME, hk::String("a.png"));
    c.SetInt32(hk::VPSETTING_BIT_DEPTH, 1);
  });
  hk::RenderOutput fragments;
  ASSERT_EQ(render(fragments), hk::RENDERRESULT_OK);
  EXPECT_GT(value(floats.color, kW / 2, kH / 2), 0.05f);
  for (hk::Int32 y = 0; y < kH; ++y)
    for (hk::Int32 x = 0; x < kW; ++x)
      for (int c = 0; c < 4; ++c)
        ASSERT_NEAR(value(fragments.color, x, y, c), value(floats.color, x, y, c), 1e-6) << x << ", " << y;
}

// With keep-alpha the host's own alpha (0 where nothing was hit) comes back; without it
// the processed image is opaque.
class PostRenderAlpha : public PostRenderTest, public ::testing::WithParamInterface<bool> {};
TEST_P(PostRenderAlpha, IsTheHostsOnlyWhenKept) {
  allOff();
  settings().SetBool(QW_POST_VIGNETTE, true);
  doc_->GetActiveRenderSettings()->GetDataInstance().SetBool(hk::RENDER_ALPHA, GetParam());
  hk::RenderOutput out;
  ASSERT_EQ(render(out), hk::RENDERRESULT_OK);
  EXPECT_EQ(value(out.color, 0, 0, 3), GetParam() ? 0.0f : 1.0f);
  EXPECT_EQ(value(out.color, kW / 2, kH / 2, 3), 1.0f);
  EXPECT_FALSE(settings().GetBool(QW_POST_KEEP_ALPHA));
}
INSTANTIATE_TEST_SUITE_P(Cases, PostRenderAlpha, ::testing::Bool());

TEST_F(PostRenderTest, AColourBufferInAnotherProfileIsProcessedInLinearLight) {
  allOff();
  settings().SetBool(QW_POST_VIGNETTE, true);
  settings().SetFloat(QW_POST_VIGNETTE_INTENSITY, 1.0);
  hk::RenderOutput plain, linear, srgb;
  post_->SetBit(hk::NBIT_DISABLED);
  ASSERT_EQ(render(plain), hk::RENDERRESULT_OK);
  post_->DelBit(hk::NBIT_DISABLED);
  ASSERT_EQ(render(linear), hk::RENDERRESULT_OK);
  hk::testing::SetColorBufferProfile("sRGB");
  ASSERT_EQ(render(srgb), hk::RENDERRESULT_OK);
  // The vignette's factor, taken in linear light, applies to the decoded pixel.
  int checked = 0;
  for (hk::Int32 y = 0; y < kH; ++y)
    for (hk::Int32 x = 0; x < kW; ++x) {
      const float p = value(plain.color, x, y);
      if (p < 0.05f) continue;
      const double factor = value(linear.color, x, y) / p;
      const double expected = hk::LinearToSrgb(hk::SrgbToLinear(p) * factor);
      ASSERT_NEAR(value(srgb.color, x, y), expected, 2e-3) << x << ", " << y;
      if (factor < 0.9) ++checked;
    }
  EXPECT_GT(checked, 0) << "no darkened pixel compared";
}

TEST_F(PostRenderTest, TheChainsOutputsFillTheirLayers) {
  allOff();
  layersOn({1091, 1092, 1093});  // SSAO, Bloom, Vignette layers
  settings().SetBool(QW_POST_VIGNETTE, true);
  settings().SetFloat(QW_POST_VIGNETTE_INTENSITY, 1.0);
  hk::RenderOutput vignetted, plain;
  ASSERT_EQ(render(vignetted), hk::RENDERRESULT_OK);
  settings().SetBool(QW_POST_VIGNETTE, false);
  ASSERT_EQ(render(plain), hk::RENDERRESULT_OK);
  // A black vignette: the picture is the plain one times the layer.
  const hk::Bitmap* v = layer(vignetted, "QW Vignette")->image;
  EXPECT_NEAR(value(v, kW / 2, kH / 2), 1.0f, 1e-4);
  EXPECT_LT(value(v, 0, 0), 0.5f);
  for (hk::Int32 y = 0; y < kH; ++y)
    for (hk::Int32 x = 0; x < kW; ++x)
      ASSERT_NEAR(value(vignetted.color, x, y), value(plain.color, x, y) * value(v, x, y), 1e-3) << x << ", " << y;

  // Bloom from every lit pixel: what it added at the centre is the layer's value there.
  settings().SetBool(QW_POST_BLOOM, true);
  settings().SetFloat(QW_POST_BLOOM_THRESHOLD, 0.0);
  hk::RenderOutput bloomed;
  ASSERT_EQ(render(bloomed), hk::RENDERRESULT_OK);
  const float added = value(layer(bloomed, "QW Bloom")->image, kW / 2, kH / 2);
  EXPECT_GT(added, 1e-3f);
  EXPECT_NEAR(value(bloomed.color, kW / 2, kH / 2), value(plain.color, kW / 2, kH / 2) + added, 1e-3);
  EXPECT_EQ(value(layer(plain, "QW Bloom")->image, kW / 2, kH / 2), 0.0f) << "nothing without bloom";

  // Occlusion: a block standing on the plane darkens the plane beside it.
  settings().SetBool(QW_POST_BLOOM, false);
  settings().SetBool(QW_POST_SSAO, true);
  hk::Node* block = hk::Node::Alloc(hk::TYPE_BOX, HK_HERE);
  block->SetParameter(hk::BOX_SIZE, hk::Data(hk::Vector(60.0, 120.0, 60.0)));
  hk::Matrix m;
  m.off = hk::Vector(0, 60, 0);
  block->SetMl(m);
  doc_->InsertObject(block);
  hk::RenderOutput occluded;
  ASSERT_EQ(render(occluded), hk::RENDERRESULT_OK);
  const hk::Bitmap* ao = layer(occluded, "QW SSAO")->image;
  float lowest = 1.0f, highest = 0.0f;
  for (hk::Int32 y = 0; y < kH; ++y)
    for (hk::Int32 x = 0; x < kW; ++x) {
      lowest = std::min(lowest, value(ao, x, y));
      highest = std::max(highest, value(ao, x, y));
    }
  EXPECT_GE(lowest, 0.0f);
  EXPECT_LT(lowest, 0.9f) << "no occlusion beside the block";
  EXPECT_GT(highest, 0.99f) << "open plane";
}

// Grey everywhere but in a spot of about one pixel at the plane's centre, whose colour is
// the value the test sets.
constexpr hk::Int32 kBadSpotMaterial = 1099002;
double g_badSpotValue = 0.0;
class BadSpotMaterial : public hk::MaterialData {
 public:
  static hk::NodeData* Alloc() { return hk::NewObj<BadSpotMaterial>(HK_HERE); }
  hk::Int32 BeginRender(hk::Node*, const hk::RenderStart&) override { return hk::MATERIALINIT_OK; }
  void ShadeHit(hk::Node*, hk::HitData* hit) override {
    const bool spot = std::fabs(hit->p.x) < 6.0 && std::fabs(hit->p.z) < 6.0;
    hit->color = spot ? hk::Vector(g_badSpotValue) : hk::Vector(0.5);
  }
};

std::size_t nonFiniteValues(const hk::Bitmap* b) {
  std::size_t n = 0;
  float p[4] = {};
  for (hk::Int32 y = 0; y < b->GetBh(); ++y)
    for (hk::Int32 x = 0; x < b->GetBw(); ++x) {
      b->GetPixelCnt(x, y, 1, p, hk::PIXELFORMAT_RGBA_F32);
      n += std::size_t(std::count_if(p, p + 4, [](float v) { return !std::isfinite(v); }));
    }
  return n;
}

// The post at its defaults, or with depth of field blurring the plane (focus in front of
// it, near and far blur on).
void blurThePlane(hk::Container& bc) {
  bc.SetBool(QW_POST_DOF, true);
  bc.SetBool(QW_POST_DOF_NEAR, true);
  bc.SetFloat(QW_POST_DOF_FOCAL_PLANE, 100.0);
  bc.SetFloat(QW_POST_DOF_FAR_END, 100.0);
}

struct badPixelCase {
  const char* name;
  double value;
  bool dof;
};
class PostRenderBadPixel : public PostRenderTest, public ::testing::WithParamInterface<badPixelCase> {};

TEST_P(PostRenderBadPixel, DoesNotSpreadThroughTheChain) {
  g_badSpotValue = GetParam().value;
  if (GetParam().dof) blurThePlane(settings());
  ASSERT_TRUE(hk::RegisterMaterialPlugin(kBadSpotMaterial, "bad spot", 0, BadSpotMaterial::Alloc, ""));
  hk::Node* material = hk::Node::Alloc(kBadSpotMaterial, HK_HERE);
  doc_->InsertMaterial(material);
  hk::Node* tag = hk::Node::Alloc(hk::TYPE_TEXTURE_TAG, HK_HERE);
  tag->GetDataInstance().SetLink(hk::TEXTURETAG_MATERIAL, material);
  plane_->InsertTag(tag);
  hk::RenderOutput plain, out;
  post_->SetBit(hk::NBIT_DISABLED);
  ASSERT_EQ(render(plain), hk::RENDERRESULT_OK);
  post_->DelBit(hk::NBIT_DISABLED);
  const std::size_t rendered = nonFiniteValues(plain.color);
  ASSERT_GT(rendered, 0u) << "the spot reaches no sample";
  ASSERT_LT(rendered, 32u) << "the spot covers more than a few pixels";
  ASSERT_EQ(render(out), hk::RENDERRESULT_OK);
  EXPECT_LE(nonFiniteValues(out.color), rendered);
  EXPECT_GT(value(out.color, kW / 2 + 10, kH / 2), 0.05f) << "the plane beside the spot is still there";
}

INSTANTIATE_TEST_SUITE_P(Cases, PostRenderBadPixel,
                         ::testing::Values(badPixelCase{"NanAtDefaults", std::nan(""), false},
                                           badPixelCase{"NanWithDepthOfField", std::nan(""), true},
                                           badPixelCase{"HugeAtDefaults", -1e308, false},
                                           badPixelCase{"HugeWithDepthOfField", -1e308, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A frame one pixel high or wide runs the whole chain in both roads: no target is left
// without pixels, and what comes out is the processed, finite picture. Odd sizes put a
// pixel's centre on the camera's axis, where the plane is.
struct thinCase {
  const char* name;
  hk::Int32 width, height;
  bool dof;
};
class PostThinFrame : public PostRenderTest, public ::testing::WithParamInterface<thinCase> {};

TEST_P(PostThinFrame, RunsTheWholeChainInBothRoads) {
  const thinCase& c = GetParam();
  if (c.dof) blurThePlane(settings());
  hk::Container& rs = doc_->GetActiveRenderSettings()->GetDataInstance();
  rs.SetInt32(hk::RENDER_WIDTH, c.width);
  rs.SetInt32(hk::RENDER_HEIGHT, c.height);
  hk::RenderOutput plain, out;
  post_->SetBit(hk::NBIT_DISABLED);
  ASSERT_EQ(render(plain), hk::RENDERRESULT_OK);
  post_->DelBit(hk::NBIT_DISABLED);
  ASSERT_EQ(render(out), hk::RENDERRESULT_OK);
  EXPECT_FALSE(consoleHas("ERROR"));
  ASSERT_EQ(out.color->GetBw(), c.width);
  ASSERT_EQ(out.color->GetBh(), c.height);
  EXPECT_EQ(nonFiniteValues(out.color), 0u);
  const hk::Int32 x = c.width / 2, y = c.height / 2;
  ASSERT_GT(value(plain.color, x, y), 0.05f) << "the plane is lit there";
  EXPECT_GT(std::fabs(value(out.color, x, y) - value(plain.color, x, y)), 0.01f) << "final: not processed\n" << consoleText();

  // The viewport of the same size.
  hk::View* thin = hk::View::Alloc(c.width, c.height, HK_HERE);
  ASSERT_NE(thin, nullptr);
  std::swap(view_, thin);
  post_->SetBit(hk::NBIT_DISABLED);
  hk::Bitmap* drawn = frame();
  post_->DelBit(hk::NBIT_DISABLED);
  hk::Bitmap* processed = frame();
  std::swap(view_, thin);
  hk::View::Free(thin);
  ASSERT_NE(drawn, nullptr);
  ASSERT_NE(processed, nullptr);
  EXPECT_FALSE(consoleHas("ERROR"));
  EXPECT_EQ(nonFiniteValues(processed), 0u);
  EXPECT_GT(std::fabs(at(processed, x, y)[0] - at(drawn, x, y)[0]), 0.01f) << "viewport: not processed\n" << consoleText();
  hk::Bitmap::Free(drawn);
  hk::Bitmap::Free(processed);
}

INSTANTIATE_TEST_SUITE_P(Cases, PostThinFrame,
                         ::testing::Values(thinCase{"OneHighAtDefaults", 63, 1, false},
                                           thinCase{"OneWideAtDefaults", 1, 47, false},
                                           thinCase{"OneHighWithDepthOfField", 63, 1, true},
                                           thinCase{"OneWideWithDepthOfField", 1, 47, true},
                                           thinCase{"OnePixelWithDepthOfField", 1, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Depth of field keeps a picture where it is: the plane in the middle of the frame, blurred
// against what lies behind it, stays mirror-symmetric about the frame's middle in both
// roads. Blurred layers read off their texels' centres would move every halo by about a
// pixel, in opposite vertical directions in the two roads.
TEST_F(PostRenderTest, DepthOfFieldKeepsASymmetricPictureSymmetricInBothRoads) {
  allOff();
  blurThePlane(settings());
  plane_->SetParameter(hk::PLANE_WIDTH, hk::Data(100.0));
  plane_->SetParameter(hk::PLANE_HEIGHT, hk::Data(100.0));
  hk::RenderOutput plain, out;
  post_->SetBit(hk::NBIT_DISABLED);
  ASSERT_EQ(render(plain), hk::RENDERRESULT_OK);
  post_->DelBit(hk::NBIT_DISABLED);
  ASSERT_EQ(render(out), hk::RENDERRESULT_OK);
  ASSERT_TRUE(view_->FrameDocument(doc_));
  hk::Bitmap* processed = frame();
  ASSERT_NE(processed, nullptr);
  auto red = [&](const hk::Bitmap* b, hk::Int32 x, hk::Int32 y) { return value(b, x, y); };
  struct Road {
    const char* name;
    const hk::Bitmap* picture;
  };
  const Road roads[] = {{"rendered", plain.color}, {"final", out.color}, {"viewport", processed}};
  float sharpEdge = 0.0f;
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    float largest = 0.0f, edge = 0.0f;
    for (hk::Int32 y = 0; y < kH; ++y)
      for (hk::Int32 x = 0; x < kW; ++x) {
        const float v = red(r.picture, x, y);
        largest = std::max({largest, std::fabs(v - red(r.picture, kW - 1 - x, y)),
                            std::fabs(v - red(r.picture, x, kH - 1 - y))});
        if (x > 0) edge = std::max(edge, std::fabs(v - red(r.picture, x - 1, y)));
      }
    ASSERT_GT(edge, 0.02f) << "the plane's edge shows";
    if (r.picture == plain.color) sharpEdge = edge;
    else EXPECT_LT(edge, 0.8f * sharpEdge) << "the edge is blurred";
    EXPECT_LT(largest, 0.1f * edge) << "largest difference from the mirror image: " << largest;
  }
  hk::Bitmap::Free(processed);
}

// The bloom layer holds the glow the bloom adds to the picture, pixel by pixel, also when
// depth of field runs a composition of occlusion and grading alone before its own passes
// and the bloom comes after them.
TEST_F(PostRenderTest, TheBloomLayerHoldsTheGlowWithAndWithoutDepthOfField) {
  constexpr hk::Int32 kBloomLayerSwitch = 1092;
  struct Row {
    const char* name;
    bool dof;
    float layerMax;
  } rows[] = {{"without depth of field", false, 0.0f}, {"with depth of field", true, 0.0f}};
  multipassOutput();
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    allOff();
    settings().SetBool(QW_POST_MULTIPASS, true);
    settings().SetBool(kBloomLayerSwitch, true);
    settings().SetFloat(QW_POST_BLOOM_THRESHOLD, 0.0);
    if (row.dof) blurThePlane(settings());
    hk::RenderOutput plain, bloomed;
    ASSERT_EQ(render(plain), hk::RENDERRESULT_OK);
    settings().SetBool(QW_POST_BLOOM, true);
    ASSERT_EQ(render(bloomed), hk::RENDERRESULT_OK);
    const hk::RenderLayer* glow = layer(bloomed, "QW Bloom");
    ASSERT_NE(glow, nullptr);
    for (hk::Int32 y = 0; y < kH; ++y)
      for (hk::Int32 x = 0; x < kW; ++x) {
        const float added = value(glow->image, x, y);
        row.layerMax = std::max(row.layerMax, added);
        ASSERT_NEAR(value(bloomed.color, x, y), value(plain.color, x, y) + added, 2e-3) << x << ", " << y;
      }
    EXPECT_GT(row.layerMax, 0.05f);
  }
  EXPECT_NEAR(rows[1].layerMax, rows[0].layerMax, 0.25f * rows[0].layerMax);
}

}  // namespace
