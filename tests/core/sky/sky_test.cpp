// The sky object: its defaults, draw answers and default-sky rule, the map hand-over,
// its parameter messages, the sun-light sync from its preview and the preview retries.
#include <cmath>
#include <filesystem>
#include <vector>

#include "env/qw_cubecross.h"
#include "gl/qw_gl.h"
#include "hooks/qw_messages.h"
#include "hostkit/bitmap.h"
#include "hostkit/evaluate.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/viewport.h"
#include "quartzwick.h"
#include "qw_main.h"
#include "sky/qw_sky.h"
#include "test_support.h"

namespace {

// Used to turn preview columns into light directions and the camera's field of view into radians.
constexpr double kPi = 3.14159265358979323846;

// Allocates a bitmap of three float channels (each row is w * 3 floats) with every channel set to
// `value`. The caller frees it or hands it to the sky in a notice.
hk::Bitmap* filledBitmap(hk::Int32 w, hk::Int32 h, float value) {
  hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
  EXPECT_EQ(b->Init(w, h, 96), hk::IMAGERESULT_OK);
  const std::vector<float> row(static_cast<size_t>(w) * 3, value);
  for (hk::Int32 y = 0; y < h; ++y) b->SetLine(y, row.data());
  return b;
}

// Stands in for the scene hook: counts the build requests it is sent.
class BuildCounter : public hk::SceneHookData {
 public:
  static hk::NodeData* Alloc() { return hk::NewObj<BuildCounter>(HK_HERE); }
  bool Message(hk::Node* node, hk::Int32 type, void*) override {
    // The count lives in the hook's own container under id 1, which buildRequests reads back.
    // Every other message is answered true and ignored.
    if (type == MSG_QW_BUILD_ENVIRONMENT) node->GetDataInstance().SetInt32(1, node->GetDataInstance().GetInt32(1) + 1);
    return true;
  }
};

// Stands in for the QuartzWick material: only its sky link matters here.
class MaterialStandIn : public hk::MaterialData {
 public:
  static hk::NodeData* Alloc() { return hk::NewObj<MaterialStandIn>(HK_HERE); }
};

class SkyTest : public qwtest::HostTest {
 protected:
  // pluginMain loads first. The hook and material ids are then registered with the local classes,
  // and only then is the real sky object registered.
  void SetUp() override {
    HostTest::SetUp();
    folder_ = hk::Filename(std::filesystem::path(QW_PLUGIN_PATH).parent_path().string());
    ASSERT_EQ(pluginMain(1, &table_, nullptr, &folder_), 1);  // the plug-in path, for the icons
    ASSERT_TRUE(hk::RegisterSceneHookPlugin(ID_QW_HOOK, "build counter", 0, BuildCounter::Alloc, 0));
    ASSERT_TRUE(hk::RegisterMaterialPlugin(ID_QW_MATERIAL, "material", 0, MaterialStandIn::Alloc, ""));
    ASSERT_TRUE(registerSkyObject());
    // The allocation count is taken before the document exists. A test that frees all documents
    // expects exactly this count again, so any bitmap the sky still holds shows up as a
    // difference.
    live_ = hk::LiveAllocationCount();
    doc_ = hk::Document::Alloc(HK_HERE);
    hk::InsertDocument(doc_);
    // Relative image names such as "quarters.exr" resolve against this temp folder.
    doc_->SetDocumentPath(hk::Filename(dir_.str()));
  }
  void TearDown() override {
    hk::FreeAllDocuments();
    pluginMain(3, nullptr, nullptr, nullptr);
    HostTest::TearDown();
  }

  // The mode is written after insertion, so it overrides whatever init stored there.
  hk::Node* addSky(hk::Int32 mode = QW_SKY_MODE_COLOR) {
    hk::Node* sky = hk::Node::Alloc(ID_QW_SKY, HK_HERE);
    EXPECT_TRUE(doc_->InsertObject(sky));
    sky->GetDataInstance().SetInt32(QW_SKY_MODE, mode);
    return sky;
  }
  static qw_Sky* data(hk::Node* sky) { return sky->GetNodeDataAs<qw_Sky>(); }
  hk::Int32 buildRequests() { return doc_->FindSceneHook(ID_QW_HOOK)->GetDataInstance().GetInt32(1); }
  // Sends new 32 x 16 maps: prefiltered filled with 0.5, irradiance with 0.25. The notice test
  // shows the sky takes ownership of the bitmaps it receives.
  void giveMaps(hk::Node* sky, hk::UInt32 flags = QW_SKYMAPS_NEW) {
    skyMapNotice notice{0, filledBitmap(32, 16, 0.5f), filledBitmap(32, 16, 0.25f), flags};
    sendSkyMapNotice(sky, notice);
  }

  hk::HostTable table_;
  hk::Filename folder_;
  qwtest::TempDir dir_;
  hk::Document* doc_ = nullptr;
  size_t live_ = 0;
};

// Every value, bool and int included, is read through GetFloat. Its -1 default would reveal a
// missing key.
TEST_F(SkyTest, InitWritesTheDefaultsAndLeavesTheHookKeysUnset) {
  hk::Node* sky = addSky();
  sky->GetDataInstance().Remove(QW_SKY_MODE);
  sky->GetDataInstance().SetInt32(QW_SKY_MODE, QW_SKY_MODE_COLOR);
  const hk::Container& bc = sky->GetDataInstance();
  struct Case {
    hk::Int32 id;
    hk::Int32 type;
    double value;
  } cases[] = {
      {QW_SKY_ENV_INTENSITY, hk::DTYPE_FLOAT, 1.0},      {QW_SKY_SPECULAR_INTENSITY, hk::DTYPE_FLOAT, 1.0},
      {QW_SKY_AMBIENT_INTENSITY, hk::DTYPE_FLOAT, 1.0},  {QW_SKY_SUN_BRIGHTNESS, hk::DTYPE_FLOAT, 1.0},
      {QW_SKY_BACKGROUND_INTENSITY, hk::DTYPE_FLOAT, 1.0}, {QW_SKY_MODE, hk::DTYPE_INT32, 1},
      {QW_SKY_BLUR, hk::DTYPE_FLOAT, 0.0},                {QW_SKY_SHADOW_AMBIENT, hk::DTYPE_BOOL, 1},
      {QW_SKY_SHADOW_SPECULAR, hk::DTYPE_BOOL, 0},        {QW_SKY_SHADOW_DENSITY, hk::DTYPE_FLOAT, 0.4},
      {QW_SKY_DEFAULT, hk::DTYPE_BOOL, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bc.GetType(c.id), c.type) << c.id;
    EXPECT_DOUBLE_EQ(bc.GetFloat(c.id, -1.0), c.value) << c.id;
  }
  EXPECT_EQ(bc.GetVector(QW_SKY_COLOR), hk::Vector(0.5, 0.5, 0.5));
  // The link parameter names the sky itself.
  EXPECT_EQ(bc.GetLink(QW_SKY_LINK, doc_), sky);
  EXPECT_EQ(bc.GetString(QW_SKY_INFO).str(), QW_SKY_INFO_TEXT);
  // These keys are written later by the hook, the image field or Draw, so init must leave them
  // absent.
  for (hk::Int32 unset : {QW_SKY_IMAGE, QW_SKY_SPECULAR_CUBEMAP, QW_SKY_AMBIENT_CUBEMAP, QW_SKY_DRAWN})
    EXPECT_FALSE(bc.Has(unset)) << unset;
}

class SkyGLTest : public SkyTest {
 protected:
  void SetUp() override {
    SkyTest::SetUp();
    // The GL tests skip on machines without a viewport context rather than failing.
    if (!hk::MakeViewportContextCurrent() || qwLoadGL() != 0) GTEST_SKIP() << "no viewport GL context";
    view_ = hk::View::Alloc(32, 32, HK_HERE);
    ASSERT_NE(view_, nullptr);
  }
  void TearDown() override {
    hk::View::Free(view_);
    SkyTest::TearDown();
  }
  // Builds a cube map texture from a 32 x 16 cross and records its name, so the test can delete it
  // afterwards.
  hk::UInt32 cubeMap() {
    hk::Bitmap* cross = filledBitmap(32, 16, 0.5f);
    const hk::UInt32 name = createCubeMapFromCross(cross);
    hk::Bitmap::Free(cross);
    EXPECT_NE(name, 0u);
    names_.push_back(name);
    return name;
  }
  // The centre pixel of a full frame.
  hk::Vector centre() {
    // Draws the whole document into the 32 x 32 view and reads pixel 16, 16.
    view_->Draw(doc_);
    hk::Bitmap* frame = view_->ReadBack(HK_HERE);
    float px[4] = {0, 0, 0, 0};
    frame->GetPixelCnt(16, 16, 1, px, hk::PIXELFORMAT_RGBA_F32);
    hk::Bitmap::Free(frame);
    return hk::Vector(px[0], px[1], px[2]);
  }
  hk::View* view_ = nullptr;
  std::vector<hk::UInt32> names_;
};

// Only pass 0 of a switched-on sky reaches drawing, and only those rows set QW_SKY_DRAWN. A build
// is requested exactly when the mode's maps are missing. Mode 0 never answers OK. Mode 1 draws its
// colour without maps. Modes 2 and 3 skip unless both ids are set, e.g. "mode 2 without
// irradiance" has ambient 0 and so skips and asks once.
TEST_F(SkyGLTest, DrawAnswersByPassSwitchModeAndCubeMaps) {
  const hk::Int32 A = static_cast<hk::Int32>(cubeMap()), S = static_cast<hk::Int32>(cubeMap());
  struct Case {
    const char* what;
    hk::Int32 pass;
    bool enabled;
    hk::Int32 mode, ambient, specular;
    hk::Int32 answer;
    bool buildAsked, drawn;
  } cases[] = {
      {"pass 1", hk::DRAWPASS_BEFORE, true, 3, A, S, hk::DRAWRESULT_SKIP, false, false},
      {"switched off", 0, false, 1, 0, 0, hk::DRAWRESULT_SKIP, false, false},
      {"mode 0 without maps", 0, true, 0, 0, 0, hk::DRAWRESULT_SKIP, true, true},
      {"mode 0 with maps", 0, true, 0, A, S, hk::DRAWRESULT_SKIP, false, true},
      {"mode 1 without maps", 0, true, 1, 0, 0, hk::DRAWRESULT_OK, true, true},
      {"mode 2 without irradiance", 0, true, 2, 0, S, hk::DRAWRESULT_SKIP, true, true},
      {"mode 2 with both", 0, true, 2, A, S, hk::DRAWRESULT_OK, false, true},
      {"mode 3 without prefiltered", 0, true, 3, A, 0, hk::DRAWRESULT_SKIP, true, true},
      {"mode 3 with both", 0, true, 3, A, S, hk::DRAWRESULT_OK, false, true},
  };
  hk::Node* sky = addSky();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    view_->Draw(doc_);  // the frame's state for the sky box
    hk::Container& bc = sky->GetDataInstance();
    // Cleared on every row so the check sees only this Draw call's mark.
    bc.Remove(QW_SKY_DRAWN);
    bc.SetInt32(QW_SKY_MODE, c.mode);
    bc.SetInt32(QW_SKY_AMBIENT_CUBEMAP, c.ambient);
    bc.SetInt32(QW_SKY_SPECULAR_CUBEMAP, c.specular);
    sky->SetEnabled(c.enabled);
    const hk::Int32 before = buildRequests();
    EXPECT_EQ(data(sky)->Draw(sky, c.pass, view_), c.answer);
    EXPECT_EQ(buildRequests() - before, c.buildAsked ? 1 : 0);
    EXPECT_EQ(bc.GetBool(QW_SKY_DRAWN), c.drawn);
  }
  hk::Node::Free(sky);
  // The textures belong to the test, not the sky, so they are deleted by name here.
  for (hk::UInt32 n : names_) glDeleteTextures(1, &n);
}

TEST_F(SkyGLTest, OnlyASwitchedOnDefaultSkyDraws) {
  hk::Node* green = addSky();  // first in the document: a sky drawn after it would cover it
  hk::Node* red = addSky();
  green->GetDataInstance().SetVector(QW_SKY_COLOR, hk::Vector(0.1, 0.9, 0.1));
  red->GetDataInstance().SetVector(QW_SKY_COLOR, hk::Vector(0.9, 0.1, 0.1));
  // One channel more than twice another decides the colour, which tolerates shading of the flat
  // sky.
  auto isRed = [](const hk::Vector& c) { return c.x > 2 * c.y; };
  auto isGreen = [](const hk::Vector& c) { return c.y > 2 * c.x; };
  EXPECT_TRUE(isRed(centre())) << "no default: both draw, the later on top";
  hk::UserSetParameter(green, QW_SKY_DEFAULT, true);
  EXPECT_TRUE(isGreen(centre())) << "only the default sky draws";
  green->SetEnabled(false);
  EXPECT_TRUE(isRed(centre())) << "a switched-off default does not keep the others from drawing";
}

// Switching one sky on turns the other off: the second step turns a off, and the link names b.
// Switching the default off leaves no default and a null document link. Every step refreshes the
// unlinked material exactly once.
TEST_F(SkyTest, SwitchingTheDefaultLeavesExactlyOneAndRefreshesMaterials) {
  hk::Node* a = addSky();
  hk::Node* b = addSky();
  hk::Node* unlinked = hk::Node::Alloc(ID_QW_MATERIAL, HK_HERE);
  unlinked->SetName("Unlinked");
  doc_->InsertMaterial(unlinked);
  auto link = [&] {
    // The document's default link sits in a sub-container keyed by the sky id. A missing
    // sub-container counts as no default.
    const hk::Container* sub = doc_->GetSettingsInstance().GetContainerInstance(ID_QW_SKY);
    return sub ? sub->GetLink(QW_DOC_DEFAULT_SKY_LINK, doc_, ID_QW_SKY) : nullptr;
  };
  struct Step {
    hk::Node* sky;
    bool on;
    bool aAfter, bAfter;
    hk::Node* linkAfter;
  } steps[] = {{a, true, true, false, a}, {b, true, false, true, b}, {b, false, false, false, nullptr},
               {a, false, false, false, nullptr}};
  for (const Step& s : steps) {
    hk::ClearRecords();
    hk::UserSetParameter(s.sky, QW_SKY_DEFAULT, s.on);
    EXPECT_EQ(a->GetDataInstance().GetBool(QW_SKY_DEFAULT), s.aAfter);
    EXPECT_EQ(b->GetDataInstance().GetBool(QW_SKY_DEFAULT), s.bAfter);
    EXPECT_EQ(link(), s.linkAfter);
    EXPECT_EQ(data(a)->isDefaultSky(doc_), s.aAfter);
    EXPECT_EQ(hk::GetRecords().calls, std::vector<std::string>{"MaterialUpdate Unlinked 1 1"});
  }
}

// A non-default sky refreshes only the material linked to it. Once it is the default, unlinked
// QuartzWick materials refresh too. A material linked to the other sky, or a standard material,
// never refreshes.
TEST_F(SkyTest, MaterialsFollowTheirOwnSkyOrTheDefault) {
  hk::Node* sky = addSky();
  hk::Node* other = addSky();
  hk::Node* mine = hk::Node::Alloc(ID_QW_MATERIAL, HK_HERE);
  hk::Node* theirs = hk::Node::Alloc(ID_QW_MATERIAL, HK_HERE);
  hk::Node* unlinked = hk::Node::Alloc(ID_QW_MATERIAL, HK_HERE);
  hk::Node* standard = hk::Node::Alloc(hk::TYPE_STANDARD_MATERIAL, HK_HERE);
  mine->SetName("Mine");
  theirs->SetName("Theirs");
  unlinked->SetName("Unlinked");
  mine->GetDataInstance().SetLink(1002, sky);
  theirs->GetDataInstance().SetLink(1002, other);
  for (hk::Node* m : {mine, theirs, unlinked, standard}) doc_->InsertMaterial(m);
  hk::ClearRecords();
  hk::UserSetParameter(sky, QW_SKY_ENV_INTENSITY, 2.0);
  EXPECT_EQ(hk::GetRecords().calls, std::vector<std::string>{"MaterialUpdate Mine 1 1"});
  hk::UserSetParameter(sky, QW_SKY_DEFAULT, true);
  // Cleared after the default switch so that switch's own refresh is not counted.
  hk::ClearRecords();
  hk::UserSetParameter(sky, QW_SKY_AMBIENT_INTENSITY, 2.0);
  EXPECT_EQ(hk::GetRecords().calls, (std::vector<std::string>{"MaterialUpdate Mine 1 1", "MaterialUpdate Unlinked 1 1"}));
}

// The clone drops the default flag while the original keeps it. Both maps are copied into bitmaps
// of their own, and the allocation count must return to its start.
TEST_F(SkyTest, ACopyIsNeverTheDefaultButHoldsCopiesOfBothMaps) {
  hk::Node* sky = addSky();
  hk::UserSetParameter(sky, QW_SKY_DEFAULT, true);
  giveMaps(sky);
  hk::Node* copy = sky->GetClone(HK_HERE);
  ASSERT_NE(copy, nullptr);
  EXPECT_FALSE(copy->GetDataInstance().GetBool(QW_SKY_DEFAULT));
  EXPECT_TRUE(sky->GetDataInstance().GetBool(QW_SKY_DEFAULT));
  // Pointers to the two getters run the same checks on the prefiltered and the irradiance map.
  for (auto get : {&qw_Sky::prefiltered, &qw_Sky::irradiance}) {
    const hk::Bitmap* mine = (data(sky)->*get)();
    const hk::Bitmap* theirs = (data(copy)->*get)();
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(theirs->GetBw(), 32);
    EXPECT_EQ(theirs->GetBh(), 16);
  }
  hk::Node::Free(copy);
  hk::FreeAllDocuments();
  EXPECT_EQ(hk::LiveAllocationCount(), live_);
}

// With both flags set and only prefiltered supplied, the sky takes that bitmap and nulls the
// notice field. It leaves irradiance empty rather than null, marks the preview for reloading and
// asks one redraw.
TEST_F(SkyTest, NoticeFlagsClearThenInstallAndOwnershipMovesWithTheBitmap) {
  hk::Node* sky = addSky();
  giveMaps(sky);
  hk::Bitmap* prefiltered = filledBitmap(32, 16, 0.75f);
  skyMapNotice both{0, prefiltered, nullptr, QW_SKYMAPS_CLEARED | QW_SKYMAPS_NEW};
  // Drains earlier redraw requests so that only this message's request is counted.
  hk::TakeRedrawRequests();
  EXPECT_TRUE(sky->Message(MSG_QW_SKY_SET_MAPS, &both));
  EXPECT_EQ(both.prefiltered, nullptr) << "taken";
  EXPECT_EQ(data(sky)->prefiltered(), prefiltered);
  EXPECT_TRUE(data(sky)->irradiance()->IsEmpty()) << "cleared, and nothing new came";
  EXPECT_TRUE(data(sky)->previewReloadPending());
  EXPECT_EQ(hk::TakeRedrawRequests(), 1);
  skyEnvMaps lent;
  // Plain requestSkyMaps lends the very bitmaps the sky holds, without copying them.
  EXPECT_TRUE(requestSkyMaps(sky, lent));
  EXPECT_EQ(lent.prefiltered, prefiltered);
  EXPECT_EQ(lent.irradiance, data(sky)->irradiance());
  EXPECT_TRUE(sky->Message(MSG_QW_SKY_SET_MAPS, nullptr));
  hk::FreeAllDocuments();
  EXPECT_EQ(hk::LiveAllocationCount(), live_);
}

// The maps a render takes shared stay as they were when the sky drops or replaces its
// own: the sky puts other bitmaps in their place instead of emptying them.
TEST_F(SkyTest, SharedMapsStayAsTheyWereWhenTheSkyMovesOn) {
  hk::Node* sky = addSky();
  giveMaps(sky);
  skyEnvMaps lent;
  ASSERT_TRUE(requestSkyMaps(sky, lent));
  EXPECT_EQ(lent.prefilteredShared, nullptr) << "shared only when asked";
  skyEnvMaps shared;
  ASSERT_TRUE(requestSkyMaps(sky, shared, true));
  ASSERT_EQ(shared.prefilteredShared.get(), data(sky)->prefiltered());
  ASSERT_EQ(shared.irradianceShared.get(), data(sky)->irradiance());
  hk::UserSetParameter(sky, QW_SKY_IMAGE, hk::Filename("new.hdr"));
  EXPECT_TRUE(data(sky)->prefiltered()->IsEmpty());
  EXPECT_NE(data(sky)->prefiltered(), shared.prefilteredShared.get());
  giveMaps(sky);
  for (const hk::Bitmap* kept : {shared.prefilteredShared.get(), shared.irradianceShared.get()}) {
    ASSERT_FALSE(kept->IsEmpty());
    EXPECT_EQ(kept->GetBw(), 32);
  }
  float px[3] = {0, 0, 0};
  shared.prefilteredShared->GetPixelCnt(0, 0, 1, px, hk::PIXELFORMAT_RGB_F32);
  EXPECT_EQ(px[0], 0.5f);
  // The shared references are dropped before the documents are freed, so the allocation count can
  // return to live_.
  shared = skyEnvMaps();
  hk::FreeAllDocuments();
  EXPECT_EQ(hk::LiveAllocationCount(), live_);
}

// A new image empties both maps at once and sends exactly one core message. The link is put back
// to the sky itself. Pressing both buttons records one web address. Density is enabled when either
// shadow flag is on. Blur is enabled for any node but not for a null one.
TEST_F(SkyTest, ParameterMessagesButtonsAndEnabling) {
  hk::Node* sky = addSky();
  hk::Node* other = addSky();
  giveMaps(sky);
  hk::ClearRecords();
  hk::UserSetParameter(sky, QW_SKY_IMAGE, hk::Filename("new.hdr"));
  EXPECT_TRUE(data(sky)->prefiltered()->IsEmpty()) << "maps of the old image go at once";
  EXPECT_TRUE(data(sky)->irradiance()->IsEmpty());
  EXPECT_EQ(hk::GetRecords().calls, std::vector<std::string>{"CoreMessage 1129145193 1001077"});

  hk::UserSetParameter(sky, QW_SKY_LINK, hk::Link(other));
  EXPECT_EQ(sky->GetDataInstance().GetLink(QW_SKY_LINK, doc_), sky) << "the link always names the sky";

  hk::PressDescriptionButton(sky, QW_SKY_WEB_BUTTON);
  hk::PressDescriptionButton(sky, QW_SKY_INFO);
  EXPECT_EQ(hk::GetRecords().webAddresses, std::vector<std::string>{QW_MAKER_WEB_ADDRESS});

  struct Case {
    bool ambient, specular, densityEnabled;
  } cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
  for (const Case& c : cases) {
    sky->GetDataInstance().SetBool(QW_SKY_SHADOW_AMBIENT, c.ambient);
    sky->GetDataInstance().SetBool(QW_SKY_SHADOW_SPECULAR, c.specular);
    EXPECT_EQ(data(sky)->GetEnabling(sky, QW_SKY_SHADOW_DENSITY, hk::Data(), 0, nullptr), c.densityEnabled);
    EXPECT_TRUE(data(sky)->GetEnabling(sky, QW_SKY_BLUR, hk::Data(), 0, nullptr));
  }
  EXPECT_FALSE(data(sky)->GetEnabling(nullptr, QW_SKY_BLUR, hk::Data(), 0, nullptr));
}

// The preview asked for by the link field is a new bitmap of preview size, owned and freed by the
// asker. Any other id answers null.
TEST_F(SkyTest, PreviewBitmapAndListIconsAreCopiesForTheAsker) {
  hk::Node* sky = addSky();
  hk::Bitmap* image = filledBitmap(60, 30, 0.5f);
  ASSERT_TRUE(image->Save(hk::Filename((dir_.path() / "env.exr").string()), hk::FILEFORMAT_EXR));
  hk::Bitmap::Free(image);
  ASSERT_TRUE(data(sky)->loadSkyPreview(hk::Filename((dir_.path() / "env.exr").string())));
  hk::Bitmap* preview = hk::RequestDescriptionBitmap(sky, QW_SKY_LINK);
  ASSERT_NE(preview, nullptr);
  EXPECT_NE(preview, data(sky)->preview());
  EXPECT_EQ(preview->GetBw(), QW_SKY_PREVIEW_WIDTH);
  EXPECT_EQ(preview->GetBh(), QW_SKY_PREVIEW_HEIGHT);
  hk::Bitmap::Free(preview);
  EXPECT_EQ(hk::RequestDescriptionBitmap(sky, QW_SKY_COLOR), nullptr);

  // The default sky's icon carries a ring the plain one lacks.
  auto iconPixel = [&](bool isDefault) {
    sky->GetDataInstance().SetBool(QW_SKY_DEFAULT, isDefault);
    hk::Bitmap* icon = hk::Bitmap::Alloc(HK_HERE);
    icon->Init(64, 64, 32);
    EXPECT_TRUE(hk::RequestNodeIcon(sky, icon));
    float px[4] = {0, 0, 0, 0};
    // Pixel 2, 38 is transparent on the plain icon but lies on the default icon's ring.
    icon->GetPixelCnt(2, 38, 1, px, hk::PIXELFORMAT_RGBA_F32);
    hk::Bitmap::Free(icon);
    return hk::Vector(px[0], px[1], px[3]);
  };
  EXPECT_EQ(iconPixel(false).z, 0.0) << "outside the plain icon's dome";
  EXPECT_GT(iconPixel(true).x, 0.8) << "on the default icon's ring";
  hk::FreeAllDocuments();
  EXPECT_EQ(hk::LiveAllocationCount(), live_);
}

// A preview whose columns are four coloured quarters, with a white band along the top.
void writeQuarters(const std::filesystem::path& file) {
  hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
  b->Init(QW_SKY_PREVIEW_WIDTH, QW_SKY_PREVIEW_HEIGHT, 96);
  const float quarters[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}};
  std::vector<float> row(QW_SKY_PREVIEW_WIDTH * 3);
  for (int y = 0; y < QW_SKY_PREVIEW_HEIGHT; ++y) {
    for (int x = 0; x < QW_SKY_PREVIEW_WIDTH; ++x)
      for (int c = 0; c < 3; ++c) row[x * 3 + c] = y < 10 ? 1.0f : quarters[x * 4 / QW_SKY_PREVIEW_WIDTH][c];
    b->SetLine(y, row.data());
  }
  EXPECT_TRUE(b->Save(hk::Filename(file.string()), hk::FILEFORMAT_EXR));
  hk::Bitmap::Free(b);
}

// A child light of the sky whose +Z axis points along `z`.
hk::Node* addLight(hk::Node* sky, const hk::Vector& z, hk::Int32 type = hk::LIGHT_TYPE_DISTANT) {
  hk::Node* light = hk::Node::Alloc(hk::TYPE_LIGHT, HK_HERE);
  light->SetParameter(hk::LIGHT_TYPE, type);
  light->SetParameter(hk::LIGHT_COLOR, hk::Vector(0.25, 0.25, 0.25));
  hk::Matrix m;
  // Only the z axis is set in an otherwise default matrix. The grey 0.25 colour shows whether sync
  // touched the light.
  m.v3 = z;
  light->SetMl(m);
  sky->InsertUnder(light);
  return light;
}

// Distant lights take the preview colour of their direction and the sky's sun brightness of 2.5,
// while the point light keeps grey and brightness 1. For +X, atan2(0, 1) = 0 gives u = 0.5, column
// W / 2, blue. For -X, atan2(0, -1) = pi gives u = 0, column 0, red.
TEST_F(SkyTest, SunLightsTakeTheirColourFromThePreviewPixelOfTheirDirection) {
  writeQuarters(dir_.path() / "quarters.exr");
  hk::Node* sky = addSky();
  sky->SetParameter(QW_SKY_IMAGE, hk::Filename("quarters.exr"));
  sky->SetParameter(QW_SKY_SUN_BRIGHTNESS, 2.5);
  // Column u = 1 - (atan2(z.z, z.x) + pi) / 2pi: the middle of quarter q at u = (q + 0.5) / 4.
  auto towards = [](double u) {
    const double angle = (1.0 - u) * 2.0 * kPi - kPi;
    return hk::Vector(std::cos(angle), 0.0, std::sin(angle));
  };
  struct Case {
    hk::Vector z;
    hk::Int32 type;
    hk::Vector color;
    double brightness;
  } cases[] = {
      {towards(0.125), hk::LIGHT_TYPE_DISTANT, {1, 0, 0}, 2.5},
      {towards(0.375), hk::LIGHT_TYPE_DISTANT, {0, 1, 0}, 2.5},
      {towards(0.625), hk::LIGHT_TYPE_DISTANT, {0, 0, 1}, 2.5},
      {towards(0.875), hk::LIGHT_TYPE_DISTANT, {1, 1, 0}, 2.5},
      {{0, -1, 0}, hk::LIGHT_TYPE_DISTANT, {1, 1, 1}, 2.5},      // shining down: the sun is at the top
      {{1, 0, 0}, hk::LIGHT_TYPE_DISTANT, {0, 0, 1}, 2.5},       // column W / 2
      {{-1, 0, 0}, hk::LIGHT_TYPE_DISTANT, {1, 0, 0}, 2.5},      // column 0
      {towards(0.125), hk::LIGHT_TYPE_POINT, {0.25, 0.25, 0.25}, 1.0},  // not a sun light
  };
  std::vector<hk::Node*> lights;
  for (const Case& c : cases) lights.push_back(addLight(sky, c.z, c.type));

  // Evaluation reloads the preview, syncs the lights and clears the pending flag.
  giveMaps(sky);  // new maps: the next evaluation reloads the preview
  hk::EvaluateDocument(doc_);
  EXPECT_FALSE(data(sky)->previewReloadPending());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const hk::Container& lc = lights[i]->GetDataInstance();
    const hk::Vector got = lc.GetVector(hk::LIGHT_COLOR);
    EXPECT_NEAR(got.x, cases[i].color.x, 1.0 / 255);
    EXPECT_NEAR(got.y, cases[i].color.y, 1.0 / 255);
    EXPECT_NEAR(got.z, cases[i].color.z, 1.0 / 255);
    EXPECT_DOUBLE_EQ(lc.GetFloat(hk::LIGHT_BRIGHTNESS, 1.0), cases[i].brightness);
  }

  // Later syncs recolour only the lights that moved.
  lights[0]->SetParameter(hk::LIGHT_COLOR, hk::Vector(0.5, 0.5, 0.5));
  hk::Matrix m;
  m.v3 = towards(0.375);
  lights[2]->SetMl(m);
  data(sky)->syncSunLights(sky);
  EXPECT_EQ(lights[0]->GetDataInstance().GetVector(hk::LIGHT_COLOR), hk::Vector(0.5, 0.5, 0.5));
  EXPECT_NEAR(lights[2]->GetDataInstance().GetVector(hk::LIGHT_COLOR).y, 1.0, 1.0 / 255);
}

TEST_F(SkyTest, APreviewThatCannotLoadIsTriedFiveTimesNotForever) {
  hk::Node* sky = addSky();
  sky->SetParameter(QW_SKY_IMAGE, hk::Filename("missing.hdr"));
  giveMaps(sky);
  hk::TakeRedrawRequests();
  // Each of the first four evaluations still asks one redraw, the later ones none, and the pending
  // flag ends cleared. New maps start the tries again.
  const hk::Int32 redraws[] = {1, 1, 1, 1, 0, 0, 0};
  for (size_t i = 0; i < std::size(redraws); ++i) {
    hk::EvaluateDocument(doc_);
    EXPECT_EQ(hk::TakeRedrawRequests(), redraws[i]) << "evaluation " << i + 1;
  }
  EXPECT_FALSE(data(sky)->previewReloadPending());
  giveMaps(sky);  // new maps: tried again
  hk::TakeRedrawRequests();
  hk::EvaluateDocument(doc_);
  EXPECT_EQ(hk::TakeRedrawRequests(), 1);
}

// Answers 1 to every check event, so the host sees background jobs as running.
hk::Int32 jobsRunning(void*, hk::Int32 event, hk::Int32, void*) { return event == hk::BACKGROUND_EVENT_CHECK ? 1 : 0; }

// With no bake running, evaluation asks no redraw. While a bake is reported, the first evaluation
// asks one and the next none, until a parameter change (blur 0.5) asks one again.
TEST_F(SkyTest, ChangesRedrawWhileTexturesBake) {
  hk::Node* sky = addSky();
  hk::TakeRedrawRequests();
  hk::EvaluateDocument(doc_);
  EXPECT_EQ(hk::TakeRedrawRequests(), 0) << "no bake running";
  ASSERT_TRUE(hk::InstallBackgroundHandler(jobsRunning, nullptr, ID_QW_BACKGROUND_HANDLER, 10));
  const hk::Int32 expected[] = {1, 0};
  for (hk::Int32 e : expected) {
    hk::EvaluateDocument(doc_);
    EXPECT_EQ(hk::TakeRedrawRequests(), e);
  }
  sky->SetParameter(QW_SKY_BLUR, 0.5);
  hk::EvaluateDocument(doc_);
  EXPECT_EQ(hk::TakeRedrawRequests(), 1);
}

}  // namespace
