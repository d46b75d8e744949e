// The watermark in final renders: where each preset and the relative scale put the image,
// opacity against the image's own alpha, a scale of 0, the fall-back to the default
// image with its console line, and the file loaded again whenever it is picked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include "gl/qw_gl.h"
#include "hostkit/bitmap.h"
#include "hostkit/glfactory.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/render.h"
#include "hostkit/viewport.h"
#include "post/qw_post_watermark.h"
#include "quartzwick.h"
#include "qw_main.h"
#include "test_support.h"

namespace {

constexpr hk::Int32 kW = 120, kH = 80;    // the render
constexpr hk::Int32 kBw = 10, kBh = 8;    // the user's image: white, its last column alpha 0.4

struct Box {
  hk::Int32 x0 = kW, y0 = kH, x1 = -1, y1 = -1;
  bool operator==(const Box&) const = default;
};

class WatermarkTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    folder_ = hk::Filename(std::filesystem::path(QW_PLUGIN_PATH).parent_path().string());
    ASSERT_EQ(pluginMain(1, &table_, nullptr, &folder_), 1);
    ASSERT_TRUE(registerWatermark());
    imageFile_ = (dir_.path() / "mark.png").string();
    writeImage(imageFile_, 1.0f, 0.4f);
    doc_ = hk::Document::Alloc(HK_HERE);
    hk::InsertDocument(doc_);
    hk::Container& rs = doc_->GetActiveRenderSettings()->GetDataInstance();
    rs.SetInt32(hk::RENDER_WIDTH, kW);
    rs.SetInt32(hk::RENDER_HEIGHT, kH);
    doc_->InsertObject(hk::Node::Alloc(hk::TYPE_CAMERA, HK_HERE));  // looking at nothing
    post_ = hk::Node::Alloc(ID_QW_POST_WATERMARK, HK_HERE);
    ASSERT_NE(post_, nullptr);
    doc_->GetActiveRenderSettings()->InsertUnder(post_);
    settings().SetFilename(QW_WM_FILE, hk::Filename(imageFile_));
  }
  void TearDown() override {
    if (doc_) hk::Document::Free(doc_);
    pluginMain(3, nullptr, nullptr, nullptr);
    hk::testing::FreeViewportGLObjects();
    HostTest::TearDown();
  }
  hk::Container& settings() { return post_->GetDataInstance(); }
  // A kBw x kBh image of one grey (as stored), its last column of alpha `lastAlpha`.
  static void writeImage(const std::string& file, float grey, float lastAlpha) {
    hk::Bitmap* img = hk::Bitmap::Alloc(HK_HERE);
    ASSERT_EQ(img->Init(kBw, kBh, 32), hk::IMAGERESULT_OK);
    for (hk::Int32 y = 0; y < kBh; ++y)
      for (hk::Int32 x = 0; x < kBw; ++x) {
        const float p[4] = {grey, grey, grey, x == kBw - 1 ? lastAlpha : 1.0f};
        img->SetPixelCnt(x, y, 1, p, hk::PIXELFORMAT_RGBA_F32);
      }
    EXPECT_TRUE(img->Save(hk::Filename(file), hk::FILEFORMAT_PNG));
    hk::Bitmap::Free(img);
  }
  // Renders and answers the red channel of every pixel; `background` the corner's.
  std::vector<float> render(float* background = nullptr) {
    hk::RenderOptions o;
    o.threads = 1;
    hk::RenderOutput out;
    EXPECT_EQ(hk::RenderDocument(doc_, o, out), hk::RENDERRESULT_OK);
    std::vector<float> red(size_t(kW) * kH);
    for (hk::Int32 y = 0; y < kH; ++y)
      for (hk::Int32 x = 0; x < kW; ++x) {
        float p[4] = {};
        out.color->GetPixelCnt(x, y, 1, p, hk::PIXELFORMAT_RGBA_F32);
        red[size_t(y) * kW + x] = p[0];
      }
    if (background) *background = red[0];
    return red;
  }
  // The pixels that differ from the top left corner's.
  static Box changed(const std::vector<float>& red) {
    Box b;
    for (hk::Int32 y = 0; y < kH; ++y)
      for (hk::Int32 x = 0; x < kW; ++x)
        if (red[size_t(y) * kW + x] != red[0]) {
          b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y);
          b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
        }
    return b;
  }
  // The viewport's frame, as the red channel of every pixel.
  std::vector<float> drawView() {
    std::vector<float> red(size_t(kW) * kH);
    hk::View* view = hk::View::Alloc(kW, kH, HK_HERE);
    EXPECT_NE(view, nullptr);
    if (!view) return red;
    EXPECT_TRUE(view->Draw(doc_));
    hk::Bitmap* b = view->ReadBack(HK_HERE);
    for (hk::Int32 y = 0; b && y < kH; ++y)
      for (hk::Int32 x = 0; x < kW; ++x) {
        float p[4] = {};
        b->GetPixelCnt(x, y, 1, p, hk::PIXELFORMAT_RGBA_F32);
        red[size_t(y) * kW + x] = p[0];
      }
    hk::Bitmap::Free(b);
    hk::View::Free(view);
    return red;
  }
  void parameterChanged(hk::Int32 id) {
    hk::DescriptionCommand changedId{id};
    post_->Message(hk::MSG_DESCRIPTION_CHANGED, &changedId);
  }
  void choose(hk::Int32 position) {
    settings().SetInt32(QW_WM_POSITION, position);
    parameterChanged(QW_WM_POSITION);
  }
  // The person picks the file in the file field.
  void pick(const std::string& file) {
    settings().SetFilename(QW_WM_FILE, hk::Filename(file));
    parameterChanged(QW_WM_FILE);
  }
  hk::HostTable table_{};
  hk::Filename folder_;
  qwtest::TempDir dir_;
  std::string imageFile_;
  hk::Document* doc_ = nullptr;
  hk::Node* post_ = nullptr;
};

// kx = 70 / 10 = 7 and ky = 30 / 8 = 3.75: the image is about 17 x 21 pixels, its edges
// about 25 * (1 - 1/k) pixels in from the chosen corner.
TEST_F(WatermarkTest, EachPresetPutsTheImageAtItsCorner) {
  const struct {
    hk::Int32 position;
    Box box;
  } cases[] = {
      {QW_WM_TOP_LEFT, {22, 19, 38, 39}},
      {QW_WM_TOP_RIGHT, {82, 19, 98, 39}},
      {QW_WM_BOTTOM_RIGHT, {82, 41, 98, 61}},
      {QW_WM_BOTTOM_LEFT, {22, 41, 38, 61}},
  };
  for (const auto& c : cases) {
    choose(c.position);
    const Box got = changed(render());
    EXPECT_EQ(got, c.box) << "preset " << c.position << ": " << got.x0 << "," << got.y0 << " .. " << got.x1 << ","
                          << got.y1;
  }
}

// The viewport samples the image through the texture's filter: its edges may move by a
// pixel, never to another corner or upside down.
TEST_F(WatermarkTest, TheViewportPutsTheImageAtTheSameCornerAsTheFinalRender) {
  ASSERT_TRUE(hk::MakeViewportContextCurrent()) << "no viewport GL context";
  ASSERT_EQ(qwLoadGL(), 0);
  for (hk::Int32 position : {QW_WM_TOP_LEFT, QW_WM_TOP_RIGHT, QW_WM_BOTTOM_RIGHT, QW_WM_BOTTOM_LEFT}) {
    choose(position);
    const Box final = changed(render()), view = changed(drawView());
    EXPECT_NEAR(view.x0, final.x0, 1) << position;
    EXPECT_NEAR(view.y0, final.y0, 1) << position;
    EXPECT_NEAR(view.x1, final.x1, 1) << position;
    EXPECT_NEAR(view.y1, final.y1, 1) << position;
  }
}

TEST_F(WatermarkTest, CustomKeepsTheAnchorAndOnlyItEnablesTheAnchor) {
  choose(QW_WM_TOP_RIGHT);
  EXPECT_EQ(settings().GetFloat(QW_WM_X), 1.0);
  EXPECT_EQ(settings().GetFloat(QW_WM_Y), 0.0);
  const hk::Data none;
  auto& wm = *post_->GetNodeDataAs<qw_Post_Watermark>();
  EXPECT_FALSE(wm.GetEnabling(post_, QW_WM_X, none, 0, nullptr));
  choose(QW_WM_CUSTOM);
  EXPECT_EQ(settings().GetFloat(QW_WM_X), 1.0);
  EXPECT_EQ(settings().GetFloat(QW_WM_Y), 0.0);
  EXPECT_TRUE(wm.GetEnabling(post_, QW_WM_X, none, 0, nullptr));
  EXPECT_TRUE(wm.GetEnabling(post_, QW_WM_Y, none, 0, nullptr));
}

TEST_F(WatermarkTest, RelativeScaleSpansAFractionOfTheWidthAndScaleZeroLaysNothing) {
  choose(QW_WM_TOP_LEFT);
  settings().SetBool(QW_WM_RELATIVE, true);
  settings().SetFloat(QW_WM_SCALE, 0.5);  // kx = 2: half the width
  const Box half = changed(render());
  EXPECT_EQ(half.x0, 13);
  EXPECT_NEAR(half.x1 - half.x0 + 1, kW / 2, 1);
  for (bool relative : {false, true}) {
    settings().SetBool(QW_WM_RELATIVE, relative);
    settings().SetFloat(QW_WM_SCALE, 0.0);
    EXPECT_EQ(changed(render()), Box()) << relative;
  }
}

TEST_F(WatermarkTest, OpacityMixesAgainstTheImagesOwnAlpha) {
  choose(QW_WM_TOP_LEFT);
  const struct {
    double opacity;
    hk::Int32 x;       // 22: an opaque column; 38: the last column, alpha 0.4
    double share;      // of white over the background
  } cases[] = {{1.0, 22, 1.0}, {0.5, 22, 0.5}, {1.0, 38, 0.4}, {0.5, 38, 0.0}};
  for (const auto& c : cases) {
    settings().SetFloat(QW_WM_OPACITY, c.opacity);
    float bg = 0;
    const std::vector<float> red = render(&bg);
    EXPECT_NEAR(red[size_t(30) * kW + c.x], bg + (1.0 - bg) * c.share, 2e-3) << c.opacity << " at " << c.x;
  }
}

// A 16-bit image holds sRGB as an 8-bit one does: its 32768 lays linear 0.21405 over the
// frame, in the final render and in the viewport alike.
TEST_F(WatermarkTest, ASixteenBitImageIsDecodedFromSrgb) {
  choose(QW_WM_TOP_LEFT);
  settings().SetFloat(QW_WM_OPACITY, 1.0);
  std::vector<std::uint16_t> px;
  for (int i = 0; i < kBw * kBh; ++i) px.insert(px.end(), {32768, 32768, 32768, 65535});
  const std::string file = (dir_.path() / "mark16.png").string();
  qwtest::writePng16(file, kBw, kBh, 4, px);
  pick(file);
  const float linear = float(hk::SrgbToLinear(32768.0 / 65535.0));
  EXPECT_NEAR(render()[size_t(30) * kW + 22], linear, 1e-4);
  EXPECT_NEAR(drawView()[size_t(30) * kW + 22], linear, 2e-3);
}

TEST_F(WatermarkTest, AMissingUserImageFallsBackToTheDefaultAndSaysSoOnce) {
  choose(QW_WM_TOP_LEFT);
  const Box own = changed(render());
  settings().SetFilename(QW_WM_FILE, hk::Filename((dir_.path() / "gone.png").string()));
  hk::ClearRecords();
  const Box fallback = changed(render());
  render();
  EXPECT_NE(fallback, own) << "the default image has a size of its own";
  EXPECT_NE(fallback, Box()) << "the default image is shown";
  // The host's loader names the file, then the watermark says so; a second render is quiet.
  const std::vector<std::string>& console = hk::GetRecords().console;
  ASSERT_EQ(console.size(), 2u);
  EXPECT_NE(console[0].find("gone.png"), std::string::npos) << console[0];
  EXPECT_EQ(console[1], QW_WM_USER_FAILED);
}

// Picking a file loads it, also when its name is the one picked before: a file made or
// mended after it was first picked shows once it is picked again.
TEST_F(WatermarkTest, PickingTheFileLoadsItEvenUnderTheSameName) {
  struct Row {
    const char* name;
    const char* first;   // picked first; made white beforehand unless `missing`
    bool missing;
    const char* second;  // written grey, then picked
  } rows[] = {{"made after its name was picked", "late.png", true, "late.png"},
              {"mended on disk", "mark.png", false, "mark.png"},
              {"another name", "mark.png", false, "other.png"}};
  constexpr float kGrey = 0.5f;
  const float expected = float(hk::SrgbToLinear(std::round(kGrey * 255.0f) / 255.0));
  choose(QW_WM_TOP_LEFT);
  // The red of the middle of what the watermark changed.
  auto shown = [&] {
    const std::vector<float> red = render();
    const Box b = changed(red);
    return red[size_t((b.y0 + b.y1) / 2) * kW + size_t((b.x0 + b.x1) / 2)];
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string first = (dir_.path() / row.first).string(), second = (dir_.path() / row.second).string();
    if (!row.missing) writeImage(first, 1.0f, 1.0f);
    pick(first);
    if (!row.missing) {
      EXPECT_NEAR(shown(), 1.0f, 2e-3) << "the first file is shown";
    }
    writeImage(second, kGrey, 1.0f);
    hk::ClearRecords();
    pick(second);
    EXPECT_NEAR(shown(), expected, 2e-3);
    EXPECT_TRUE(hk::GetRecords().console.empty()) << hk::GetRecords().console.front();
  }
}

}  // namespace
