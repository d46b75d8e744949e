// The sky user control: where a sun shows on the preview, and sessions a person drives
// with the mouse (adding, aiming, the pop-up menu, undo and redo), hit tests, the
// refresh protocol between two controls, and its registration.
#include <cmath>
#include <filesystem>

#include "hostkit/bitmap.h"
#include "hostkit/gui.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/plugin.h"
#include "hostkit/undo.h"
#include "qw_main.h"
#include "qw_plugin_folder.h"
#include "quartzwick.h"
#include "sky/qw_sky.h"
#include "sky_usercontrol/qw_sky_usercontrol.h"
#include "test_support.h"

namespace {

using hk::Int32;
// W and H are the preview's size in pixels. Each pixel check below, and each direction made with
// sunDirectionAtPixel, uses this same size, so the two functions are tested against each other.
constexpr Int32 W = QW_SKY_PREVIEW_WIDTH, H = QW_SKY_PREVIEW_HEIGHT;
// Where the control sits on the screen (a script in local coordinates does not care).
constexpr Int32 kScreenX = 40, kScreenY = 120;

// facing copies a default matrix and replaces only its Z axis (v3); sunPreviewPixel places the sun
// by that axis, so the other axes keep hk::Matrix's defaults.
hk::Matrix facing(const hk::Vector& z) {
  hk::Matrix m;
  m.v3 = z;
  return m;
}

// x and y start at -1, so if sunPreviewPixel leaves them untouched the pair matches no real pixel
// in a comparison.
std::pair<Int32, Int32> pixelOf(const hk::Node* light) {
  Int32 x = -1, y = -1;
  sunPreviewPixel(light->GetMl(), W, H, x, y);
  return {x, y};
}

// The table pins the mapping at known points. +X lands on the middle column, -X on column 0, +Z at
// a quarter of the width and -Z at three quarters, so heading runs across the width. Straight down
// is row 0 and straight up is row H - 1. For example, the diagonal (d, -d, 0) lands on row H / 4,
// halfway between the top row and the horizon row H / 2.
TEST(SunPosition, DirectionsLandOnTheirPixelsAndAlwaysInsideThePreview) {
  const double d = std::sqrt(0.5);
  const struct {
    const char* what;
    hk::Vector z;
    Int32 x, y;
  } cases[] = {
      {"+X", {1, 0, 0}, W / 2, H / 2},
      {"-X", {-1, 0, 0}, 0, H / 2},
      {"-X with a negative zero", {-1, 0, -0.0}, 0, H / 2},
      {"+Z", {0, 0, 1}, W / 4, H / 2},
      {"-Z", {0, 0, -1}, 3 * W / 4, H / 2},
      {"straight down", {0, -1, 0}, W / 2, 0},
      {"diagonal down", {d, -d, 0}, W / 2, H / 4},
      {"straight up: the last row, not one past it", {0, 1, 0}, W / 2, H - 1},
      {"near vertical, y rounded above 1", {1e-170, 1.0000000000000002, 0}, W / 2, H - 1},
      {"no direction: the middle", {0, 0, 0}, W / 2, H / 2},
  };
  // Each case must also return true: with a nonzero size the call succeeds even for a zero vector
  // or a y rounded slightly above 1.
  for (const auto& c : cases) {
    Int32 x = -1, y = -1;
    ASSERT_TRUE(sunPreviewPixel(facing(c.z), W, H, x, y)) << c.what;
    EXPECT_EQ(x, c.x) << c.what;
    EXPECT_EQ(y, c.y) << c.what;
  }
  // A zero width makes sunPreviewPixel return false, so callers must check the result before using
  // x and y.
  Int32 x = 0, y = 0;
  EXPECT_FALSE(sunPreviewPixel(facing({1, 0, 0}), 0, H, x, y));
}

// Round trip: every seventh column of every third row is turned into a direction and back, and it
// must land on exactly the same pixel. The two functions must agree on pixel centres and rounding.
TEST(SunPosition, ADirectionMadeForAPixelShowsOnThatPixel) {
  for (Int32 y = 0; y < H; y += 3) {
    for (Int32 x = 0; x < W; x += 7) {
      Int32 gx = -1, gy = -1;
      sunPreviewPixel(facing(sunDirectionAtPixel(x, y, W, H)), W, H, gx, gy);
      ASSERT_EQ(std::make_pair(gx, gy), std::make_pair(x, y));
    }
  }
  // Row 0 must give a Y component below -0.999, that is, nearly straight down.
  const hk::Vector top = sunDirectionAtPixel(10, 0, W, H);
  EXPECT_LT(top.y, -0.999) << "the top row shines straight down";
}

// The rotation the scene-file docs give for aiming a sun light at an image pixel
// (heading = 360 (x + 0.5) / W - 90, pitch = 180 (y + 0.5) / H - 90, the object turned
// by pitch, then heading) points the light's +Z where a sun at that pixel shines.
TEST(SunPosition, TheDocumentedHeadingAndPitchOfAPixelAimTheLightFromIt) {
  // Degrees to radians.
  constexpr double kDeg = 3.14159265358979323846 / 180.0;
  // The formula is checked at a 2048 by 1024 image as well as at the preview's own size, so the
  // match holds beyond W and H. A step of size / 16 + 1 keeps each loop to about sixteen samples.
  for (const auto& [w, h] : {std::pair<Int32, Int32>{2048, 1024}, std::pair<Int32, Int32>{W, H}}) {
    for (Int32 y = 0; y < h; y += h / 16 + 1) {
      for (Int32 x = 0; x < w; x += w / 16 + 1) {
        // For x = 0 at width 2048, the heading is 360 * 0.5 / 2048 - 90, just above -90 degrees.
        // The first column therefore points near -X, matching the "-X" case above at column 0.
        const double heading = (360.0 * (x + 0.5) / w - 90.0) * kDeg, pitch = (180.0 * (y + 0.5) / h - 90.0) * kDeg;
        // Z of a frame turned by pitch, then heading. Heading swings the direction about Y and
        // pitch lifts it toward Y, which gives (sin h cos p, sin p, cos h cos p).
        const hk::Vector z(std::sin(heading) * std::cos(pitch), std::sin(pitch), std::cos(heading) * std::cos(pitch));
        const hk::Vector expected = sunDirectionAtPixel(x, y, w, h);
        ASSERT_NEAR(z.x, expected.x, 1e-9) << x << ", " << y;
        ASSERT_NEAR(z.y, expected.y, 1e-9) << x << ", " << y;
        ASSERT_NEAR(z.z, expected.z, 1e-9) << x << ", " << y;
      }
    }
  }
}

// Plain dot product, right-handed cross product and Euclidean length, used by the aim checks.
double dot(const hk::Vector& a, const hk::Vector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
hk::Vector cross(const hk::Vector& a, const hk::Vector& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double length(const hk::Vector& v) { return std::sqrt(dot(v, v)); }

// A drag sets the light's Z and turns X and Y with it by the smallest turn: lengths, right
// angles and handedness stay, and the direction at right angles to the old and new Z
// (about which the turn goes) stays where it was. Opposite aims take a half turn.
TEST(SunAim, TheAxesTurnWithZAndStayAtRightAnglesWithTheirLengthsAndHandedness) {
  const double d = std::sqrt(0.5);
  // tilted is upright: v1 is the unit vector at right angles to world up and to the aim, and v2
  // completes a right-handed frame.
  hk::Matrix tilted;  // aimed from pixel (50, 14) of the preview, upright
  tilted.v3 = sunDirectionAtPixel(50, 14, W, H);
  tilted.v1 = cross(hk::Vector(0, 1, 0), tilted.v3) * (1.0 / length(cross(hk::Vector(0, 1, 0), tilted.v3)));
  tilted.v2 = cross(tilted.v3, tilted.v1);
  // Axis lengths of 2, 3 and 0.5, so a turn that normalised the axes would fail the length checks.
  hk::Matrix scaled;  // lengths of their own
  scaled.v1 = {2, 0, 0};
  scaled.v2 = {0, 0, -3};
  scaled.v3 = {0, 0.5, 0};
  // Only v1 is negated from the default axes, which flips the sign of the triple product the loop
  // takes as handedness.
  hk::Matrix mirrored;  // left-handed: stays so
  mirrored.v1 = {-1, 0, 0};
  const struct {
    const char* what;
    hk::Matrix from;
    hk::Vector z;
  } cases[] = {
      {"a quarter turn", hk::Matrix(), {1, 0, 0}},
      {"an oblique one", hk::Matrix(), {d, -0.5, 0.5}},
      {"no turn", hk::Matrix(), {0, 0, 1}},
      {"right round", hk::Matrix(), {0, 0, -1}},
      {"right round from a tilted aim", tilted, sunDirectionAtPixel(200, H - 1 - 14, W, H)},
      {"at right angles to a tilted aim", tilted, cross(tilted.v3, hk::Vector(0, 1, 0))},
      {"scaled axes", scaled, {0, -d, d}},
      {"scaled axes, right round", scaled, {0, -1, 0}},
      {"mirrored axes", mirrored, {0, -1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The Z axis is compared with exact equality, so turnZAxisTo must store c.z itself; the offset
    // must stay untouched.
    const hk::Matrix m = turnZAxisTo(c.from, c.z);
    EXPECT_EQ(m.v3, c.z) << "Z as the drag computes it";
    EXPECT_EQ(m.off, c.from.off);
    EXPECT_NEAR(length(m.v1), length(c.from.v1), 1e-12);
    EXPECT_NEAR(length(m.v2), length(c.from.v2), 1e-12);
    // The axes are normalised before the right-angle checks, so scaled frames are compared at unit
    // length.
    const hk::Vector x = m.v1 * (1.0 / length(m.v1)), y = m.v2 * (1.0 / length(m.v2)), z = m.v3 * (1.0 / length(m.v3));
    EXPECT_NEAR(dot(x, y), 0.0, 1e-12);
    EXPECT_NEAR(dot(x, z), 0.0, 1e-12);
    EXPECT_NEAR(dot(y, z), 0.0, 1e-12);
    // handed is the sign of the old frame's triple product; the turned unit frame must give that
    // same sign, within 1e-12.
    const double handed = dot(cross(c.from.v1, c.from.v2), c.from.v3) > 0.0 ? 1.0 : -1.0;
    EXPECT_NEAR(dot(cross(x, y), z), handed, 1e-12);
    // The turn's own axis: what it had along a x b before, it has after.
    const hk::Vector a = c.from.v3 * (1.0 / length(c.from.v3)), k = cross(a, z);
    if (length(k) > 1e-6) {
      const hk::Vector ku = k * (1.0 / length(k));
      EXPECT_NEAR(dot(m.v1, ku), dot(c.from.v1, ku), 1e-12);
      EXPECT_NEAR(dot(m.v2, ku), dot(c.from.v2, ku), 1e-12);
    }
  }
  // A zero Z leaves no old direction to turn from, and v1 must come back unchanged.
  hk::Matrix flat;
  flat.v3 = hk::Vector();
  EXPECT_EQ(turnZAxisTo(flat, {0, 1, 0}).v1, flat.v1) << "no old aim: nothing to turn";
}

// The fixture starts the plugin with the host table and registers the sky user control and the sky
// object. It then makes a document and writes a gradient PNG that each sky can load as its
// preview. TearDown releases the views before the documents and frees the sky globals before the
// plugin is ended.
class SkyControlTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The folder passed to pluginMain is the directory that holds the plugin binary.
    folder_ = hk::Filename(std::filesystem::path(QW_PLUGIN_PATH).parent_path().string());
    // Each step is asserted, so setup stops at the first failure; registration runs only after
    // pluginMain and resource initialisation have succeeded.
    ASSERT_EQ(pluginMain(1, &table_, nullptr, &folder_), 1);
    ASSERT_TRUE(onPluginMessage(HOST_PLUGINMSG_INIT_RESOURCES, nullptr));
    ASSERT_TRUE(registerSkyUserControl());
    ASSERT_TRUE(registerSkyObject());
    doc_ = hk::Document::Alloc(HK_HERE);
    hk::InsertDocument(doc_);
    // A preview image: left half red, right half blue, brighter towards the bottom.
    hk::Bitmap* image = hk::Bitmap::Alloc(HK_HERE);
    ASSERT_EQ(image->Init(W, H, 24), hk::IMAGERESULT_OK);
    for (Int32 y = 0; y < H; ++y)
      for (Int32 x = 0; x < W; ++x) {
        // Red carries v on the left half and blue on the right. v grows from 0.2 at row 0 toward
        // 0.8 at the bottom, so a pixel's colour tells both its half and its height.
        const float v = 0.2f + 0.6f * y / H, px[3] = {x < W / 2 ? v : 0.1f, 0.1f, x < W / 2 ? 0.1f : v};
        image->SetPixelCnt(x, y, 1, px, hk::PIXELFORMAT_RGB_F32);
      }
    previewFile_ = (dir_.path() / "sky.png").string();
    ASSERT_TRUE(image->Save(hk::Filename(previewFile_), hk::FILEFORMAT_PNG));
    hk::Bitmap::Free(image);
  }
  void TearDown() override {
    // The views are released before the documents they point into are freed.
    views_.clear();
    hk::FreeAllDocuments();
    freeSkyGlobals();
    pluginMain(3, nullptr, nullptr, nullptr);
    HostTest::TearDown();
  }

  // With withPreview false the sky has no preview, which the tests use to get a control of width
  // 0.
  hk::Node* addSky(bool withPreview = true) {
    hk::Node* sky = hk::Node::Alloc(ID_QW_SKY, HK_HERE);
    sky->SetName("Sky");
    EXPECT_TRUE(doc_->InsertObject(sky));
    if (withPreview) {
      EXPECT_TRUE(sky->GetNodeDataAs<qw_Sky>()->loadSkyPreview(hk::Filename(previewFile_)));
    }
    return sky;
  }
  // The new light is aimed from pixel (x, y) by setting only its matrix Z, and it is put under the
  // sky as a child. The type parameter lets tests add point lights that must not count as suns.
  hk::Node* addSun(hk::Node* sky, Int32 x, Int32 y, Int32 type = hk::LIGHT_TYPE_DISTANT, const char* name = "Sun") {
    hk::Node* light = hk::Node::Alloc(hk::TYPE_LIGHT, HK_HERE);
    light->SetName(name);
    light->SetParameter(hk::LIGHT_TYPE, type);
    light->SetMl(facing(sunDirectionAtPixel(x, y, W, H)));
    EXPECT_TRUE(sky->InsertUnder(light));
    return light;
  }
  // The view is kept alive in views_, and its area is returned cast to the control's type. Scripts
  // use local coordinates, so the screen position does not matter.
  sky_usercontrol_UA* open(hk::Node* sky) {
    views_.push_back(std::make_unique<hk::AttributeView>());
    EXPECT_TRUE(views_.back()->Open(sky, QW_SKY_LINK, kScreenX, kScreenY));
    return static_cast<sky_usercontrol_UA*>(views_.back()->Area());
  }
  // The event objects are wrapped in a JSON events array. If it fails to parse, the test fails
  // with the parser's reason; otherwise the script is played against the area.
  void play(sky_usercontrol_UA* area, const std::string& events) {
    hk::InputScript script;
    std::string why;
    ASSERT_TRUE(hk::ParseInputScript(R"({"events": [)" + events + "]}", script, &why)) << why;
    hk::PlayInputScript(script, *area);
  }
  // Looks for an exact string among the host calls the test host recorded, for example "Popup  ->
  // 0" for an empty menu.
  static bool called(const std::string& what) {
    const auto& c = hk::GetRecords().calls;
    return std::find(c.begin(), c.end(), what) != c.end();
  }

  hk::HostTable table_;
  hk::Filename folder_;
  qwtest::TempDir dir_;
  std::string previewFile_;
  hk::Document* doc_ = nullptr;
  std::vector<std::unique_ptr<hk::AttributeView>> views_;
};

TEST_F(SkyControlTest, RegistersItsLibraryAndCustomGuiUnderItsSymbolAndLinkType) {
  const hk::PluginRecord* gui = hk::FindPlugin(ID_QW_SKY_USERCONTROL, hk::PLUGIN_CUSTOMGUI);
  ASSERT_NE(gui, nullptr);
  EXPECT_EQ(gui->name.str(), "QUARTZWICK SKY USER CONTROl");
  EXPECT_EQ(gui->info, hk::CUSTOMGUI_INFO_PARAMETER);
  EXPECT_STREQ(gui->customGui->GetResourceSymbol(), "QUARTZWICK_SKYUSERCONTROl");
  const Int32* types = nullptr;
  ASSERT_EQ(gui->customGui->GetDataTypes(types), 1);
  // The control takes exactly one data type.
  EXPECT_EQ(types[0], 133);
  EXPECT_NE(hk::GetLibrary(ID_QW_SKY_USERCONTROL, sizeof(hk::CustomGuiLibrary)), nullptr);
  ASSERT_NE(sunIcon(), nullptr);
  ASSERT_NE(sunShadowIcon(), nullptr);
  EXPECT_EQ(loadPluginString(QW_STRING_SELECT).str(), "Select");
}

TEST_F(SkyControlTest, ShowsTheSkysPreviewWithAnIconPerSunAndSyncsTheirColour) {
  hk::Node* sky = addSky();
  sky->GetDataInstance().SetFloat(QW_SKY_SUN_BRIGHTNESS, 1.5);
  hk::Node* sun = addSun(sky, 60, 100);
  hk::Node* up = addSun(sky, 200, H - 1, hk::LIGHT_TYPE_DISTANT, "Overhead");  // its icon leaves the canvas
  hk::Node* lamp = addSun(sky, 250, 40, hk::LIGHT_TYPE_POINT, "Lamp");
  sky_usercontrol_UA* area = open(sky);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->GetWidth(), W);
  EXPECT_EQ(area->GetHeight(), H);
  // Picture is the preview with a sun icon drawn at each distant light, including one on the
  // bottom row whose icon is cut by the edge. The point light gets no icon.
  const hk::Bitmap* picture = area->Picture();
  ASSERT_NE(picture, nullptr);
  auto px = [](const hk::Bitmap* b, Int32 x, Int32 y) {
    float c[3];
    b->GetPixelCnt(x, y, 1, c, hk::PIXELFORMAT_RGB_F32);
    return hk::Vector(c[0], c[1], c[2]);
  };
  // previewCopy is linear. Encoded to sRGB, it equals the picture wherever no icon is drawn, so an
  // unequal pixel means an icon.
  const hk::Bitmap* preview = area->previewCopy();
  hk::Bitmap* shown = hk::EncodeSrgbPicture(*preview, HK_HERE);  // the linear preview as a person sees it
  EXPECT_NE(px(picture, 60, 100), px(shown, 60, 100)) << "the sun's icon";
  EXPECT_NE(px(picture, 200, H - 1), px(shown, 200, H - 1)) << "the overhead sun's icon, cut at the edge";
  EXPECT_EQ(px(picture, 250, 40), px(shown, 250, 40)) << "a point light is no sun";
  EXPECT_EQ(px(picture, 150, 20), px(shown, 150, 20));
  hk::Bitmap::Free(shown);
  // Colour and brightness follow the preview; the point light keeps its own.
  EXPECT_EQ(sun->GetDataInstance().GetVector(hk::LIGHT_COLOR), px(preview, 60, 100));
  EXPECT_DOUBLE_EQ(sun->GetDataInstance().GetFloat(hk::LIGHT_BRIGHTNESS), 1.5);
  EXPECT_EQ(up->GetDataInstance().GetVector(hk::LIGHT_COLOR), px(preview, 200, H - 1));
  EXPECT_FALSE(lamp->GetDataInstance().Has(hk::LIGHT_COLOR));
}

TEST_F(SkyControlTest, AClickAddsASunThereAndUndoAndRedoTakeItAwayAndBack) {
  hk::Node* sky = addSky();
  sky_usercontrol_UA* area = open(sky);
  // The redraw count is read before the click, so the later check shows that the click itself
  // asked for a redraw.
  const int redraws = hk::GetRecords().redraws;
  // A press and release at the same point, with no move, adds a light aimed at (200, 50).
  play(area, R"({"type": "down", "x": 200, "y": 50}, {"type": "up", "x": 200, "y": 50})");
  ASSERT_EQ(sky->Children().size(), 1u);
  hk::Node* sun = sky->GetDown();
  EXPECT_TRUE(isSunLight(sun));
  EXPECT_EQ(pixelOf(sun), std::make_pair(200, 50)) << "a click that is not dragged aims the sun at the click";
  EXPECT_GT(hk::GetRecords().redraws, redraws);
  EXPECT_TRUE(called("ValueChanged " + std::to_string(QW_SKY_LINK)));
  // Adding and aiming form one undo step, so a single DoUndo removes the light entirely.
  EXPECT_EQ(hk::UndoSteps(doc_).size(), 1u) << "adding and its drag are one step";
  const hk::Matrix placed = sun->GetMl();

  ASSERT_TRUE(hk::DoUndo(doc_));
  EXPECT_TRUE(sky->Children().empty());
  // Redo must bring back the same node, not a copy, with the same aim.
  ASSERT_TRUE(hk::DoRedo(doc_));
  ASSERT_EQ(sky->GetDown(), sun);
  EXPECT_EQ(sun->GetMl().v3, placed.v3);
}

TEST_F(SkyControlTest, ADragAimsTheSunAtTheReleasePointAndUndoPutsItBack) {
  hk::Node* sky = addSky();
  hk::Node* sun = addSun(sky, 60, 100);
  const hk::Matrix before = sun->GetMl();
  sky_usercontrol_UA* area = open(sky);
  // The press at (61, 99) is one pixel off the sun's centre, inside its icon, so it grabs the sun.
  // The move to (400, 20) lies outside the preview and is ignored, so the last valid move and the
  // release at (250, 20) set the aim.
  play(area, R"({"type": "down", "x": 61, "y": 99}, {"type": "move", "x": 120, "y": 40},
                {"type": "move", "x": 400, "y": 20}, {"type": "move", "x": 250, "y": 20},
                {"type": "up", "x": 250, "y": 20})");
  ASSERT_EQ(sky->Children().size(), 1u) << "the click hit the sun: nothing added";
  EXPECT_EQ(pixelOf(sun), std::make_pair(250, 20)) << "a move outside the preview is passed over";
  const hk::Matrix after = sun->GetMl();
  // The whole drag is one undo step: a single undo restores the starting Z.
  ASSERT_TRUE(hk::DoUndo(doc_));
  EXPECT_EQ(sun->GetMl().v3, before.v3);
  ASSERT_TRUE(hk::DoRedo(doc_));
  EXPECT_EQ(sun->GetMl().v3, after.v3);
  // The last picture shows the icon at the release point, and no longer where it began.
  float first[3], last[3];
  area->Pictures().front()->GetPixelCnt(250, 20, 1, first, hk::PIXELFORMAT_RGB_F32);
  area->Pictures().back()->GetPixelCnt(250, 20, 1, last, hk::PIXELFORMAT_RGB_F32);
  EXPECT_NE(first[0], last[0]);
  area->Pictures().front()->GetPixelCnt(60, 100, 1, first, hk::PIXELFORMAT_RGB_F32);
  area->Pictures().back()->GetPixelCnt(60, 100, 1, last, hk::PIXELFORMAT_RGB_F32);
  EXPECT_NE(first[0], last[0]);
}

TEST_F(SkyControlTest, EveryMenuChoiceActsInOneUndoStepAndAsksForARedraw) {
  // The exact string the test host records for a popup: each entry's id and label, then the chosen
  // id.
  const std::string menu = "Popup 1000:Select|1002:Delete|1003:Shadow on/off -> ";
  const struct {
    Int32 choice;
    Int32 shadowBefore;
  } cases[] = {{QW_SKYUC_MENU_SELECT, 0}, {QW_SKYUC_MENU_DELETE, 0}, {QW_SKYUC_MENU_SHADOW, 0},
               {QW_SKYUC_MENU_SHADOW, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    // Each case gets a fresh sky with two suns. The right click at (100, 75) hits the second sun,
    // not First at (20, 20).
    hk::Node* sky = addSky();
    hk::Node* first = addSun(sky, 20, 20, hk::LIGHT_TYPE_DISTANT, "First");
    hk::Node* sun = addSun(sky, 100, 75);
    sun->SetParameter(hk::LIGHT_SHADOW, c.shadowBefore);
    sky_usercontrol_UA* area = open(sky);
    const int redraws = hk::GetRecords().redraws;
    play(area, R"({"type": "down", "button": "right", "x": 100, "y": 75}, {"type": "popup", "choice": )" +
                   std::to_string(c.choice) + "}");
    EXPECT_TRUE(called(menu + std::to_string(c.choice)));
    EXPECT_GT(hk::GetRecords().redraws, redraws);
    switch (c.choice) {
      case QW_SKYUC_MENU_SELECT:
        EXPECT_EQ(doc_->GetActiveObject(), sun);
        break;
      case QW_SKYUC_MENU_DELETE:
        EXPECT_EQ(sky->Children(), std::vector<hk::Node*>{first});
        ASSERT_TRUE(hk::DoUndo(doc_));
        // Undoing a delete puts the same node back after First, keeping its place among its
        // siblings.
        EXPECT_EQ(sky->Children(), (std::vector<hk::Node*>{first, sun})) << "the same light, where it was";
        ASSERT_TRUE(hk::DoRedo(doc_));
        EXPECT_EQ(sky->Children(), std::vector<hk::Node*>{first});
        break;
      case QW_SKYUC_MENU_SHADOW:
        EXPECT_EQ(sun->GetDataInstance().GetInt32(hk::LIGHT_SHADOW), c.shadowBefore == 0 ? 1 : 0);
        // The undo step is named "change small" followed by the light's name.
        EXPECT_EQ(hk::UndoSteps(doc_).back(), "change small Sun");
        ASSERT_TRUE(hk::DoUndo(doc_));
        EXPECT_EQ(sun->GetDataInstance().GetInt32(hk::LIGHT_SHADOW), c.shadowBefore);
        break;
    }
  }
}

// Three lights share one pixel. The point light is passed over, and of the two suns the first in
// child order wins.
TEST_F(SkyControlTest, HitsReachTheIconsRadiusAndNoFurtherAndTakeTheFirstSun) {
  hk::Node* sky = addSky();
  addSun(sky, 100, 75, hk::LIGHT_TYPE_POINT, "Lamp");
  hk::Node* first = addSun(sky, 100, 75, hk::LIGHT_TYPE_DISTANT, "First");
  addSun(sky, 100, 75, hk::LIGHT_TYPE_DISTANT, "Second");
  sky_usercontrol_UA* area = open(sky);
  // r is half the icon bitmap's width. A hit reaches r pixels along each axis, and also the corner
  // (100 - r, 75 - r); one pixel further along an axis misses.
  const Int32 r = sunIcon()->GetBw() / 2;
  EXPECT_EQ(area->findSunAt(sky, 100 + r, 75, r), first);
  EXPECT_EQ(area->findSunAt(sky, 100 - r, 75 - r, r), first);
  EXPECT_EQ(area->findSunAt(sky, 100 + r + 1, 75, r), nullptr);
  EXPECT_EQ(area->findSunAt(sky, 100, 75 - r - 1, r), nullptr);
  // A right click one pixel beyond shows the menu with no entries.
  play(area, R"({"type": "down", "button": "right", "x": )" + std::to_string(100 + r + 1) + R"(, "y": 75})");
  EXPECT_TRUE(called("Popup  -> 0"));
}

TEST_F(SkyControlTest, ClicksOutsideThePreviewOrWithoutIconsAddNothing) {
  hk::Node* sky = addSky();
  sky_usercontrol_UA* area = open(sky);
  // None of these presses falls inside the preview, so no light is added and no undo step is
  // recorded.
  play(area, R"({"type": "down", "x": 300, "y": 10}, {"type": "down", "x": 10, "y": -1},
                {"type": "down", "x": 10, "y": 150})");
  EXPECT_TRUE(sky->Children().empty());
  EXPECT_TRUE(hk::UndoSteps(doc_).empty());
  // Allocations fail while this script plays, so no light can be made. The control must leave no
  // child and no undo step behind.
  hk::testing::FailAllocations(0, 1000000);  // no light can be had
  play(area, R"({"type": "down", "x": 10, "y": 10})");
  hk::testing::FailAllocations(0, 0);
  EXPECT_TRUE(sky->Children().empty());
  EXPECT_TRUE(hk::UndoSteps(doc_).empty());
  // With the icons freed, the area ignores presses even inside the preview.
  freeSunIcons();
  play(area, R"({"type": "down", "x": 10, "y": 10})");
  EXPECT_TRUE(sky->Children().empty()) << "without the sun icon the area takes no input";

  // A sky without a preview opens a control of width 0.
  hk::Node* bare = addSky(false);
  sky_usercontrol_UA* empty = open(bare);
  EXPECT_EQ(empty->GetWidth(), 0);
  EXPECT_TRUE(bare->Children().empty());
}

// One control has a preview and one has none, so their sizes differ. Given up to 16 rounds, events
// must settle in at most 2, and a second call must find nothing left, so refresh requests do not
// bounce between the controls.
TEST_F(SkyControlTest, TwoControlsOfDifferentSizesRefreshABoundedNumberOfTimes) {
  open(addSky(true));
  open(addSky(false));
  const Int32 rounds = hk::ProcessInterfaceEvents(16);
  EXPECT_LE(rounds, 2) << "each control asks only when its own size changed";
  EXPECT_EQ(hk::ProcessInterfaceEvents(16), 0);
}

TEST_F(SkyControlTest, ShowsOnlySkiesAndAnswersTheShownSky) {
  hk::Node* sky = addSky();
  sky_usercontrol_UA* area = open(sky);
  auto* gui = static_cast<qw_sky_usercontrol_GUI*>(views_.back()->Gui());
  EXPECT_EQ(gui->GetData().value.GetLink(), hk::Link(sky));
  EXPECT_EQ(gui->GetWidth(), W);
  hk::Node* ball = hk::Node::Alloc(hk::TYPE_SPHERE, HK_HERE);
  doc_->InsertObject(ball);
  // A link to a sphere is refused and the stored link comes back empty. With no sky, the area has
  // no linked sky and the GUI shrinks to 0 by 0.
  gui->SetData(hk::TriState{hk::Data(hk::Link(ball))});
  EXPECT_TRUE(gui->GetData().value.GetLink().IsEmpty());
  EXPECT_EQ(area->getLinkedSky(), nullptr);
  EXPECT_EQ(gui->GetWidth(), 0);
  EXPECT_EQ(gui->GetHeight(), 0);
}

}  // namespace
