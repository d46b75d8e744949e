// A sun brighter than a half float holds: the sky's maps keep its energy (the irradiance
// and the blurred levels grow with it), every value of both crosses and of both pictures
// of a ball it lights stays finite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "env/qw_cubecross.h"
#include "hooks/qw_hook.h"
#include "hooks/qw_messages.h"
#include "hostkit/bitmap.h"
#include "hostkit/evaluate.h"
#include "hostkit/host.h"
#include "hostkit/material.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/render.h"
#include "hostkit/viewport.h"
#include "material/qw_material_params.h"
#include "quartzwick.h"
#include "sky/qw_sky_params.h"
#include "../material/materials_plugin.h"
#include "test_support.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr hk::Int32 kSkyWidth = 256, kSkyHeight = 128;
constexpr hk::Int32 kFrame = 32;
// The level of the prefiltered cross whose sun stays below a half float's maximum in
// every row (roughness 0.5: the sun spreads over a wide lobe).
constexpr hk::Int32 kBlurredLevel = 5;

// A black sky with a 2 x 2 sun of `value` towards -Z (column 3/4 of the width, the
// middle row): the direction the ball's face turns to the camera.
void writeSky(const std::filesystem::path& file, float value) {
  hk::Bitmap sky;
  ASSERT_EQ(sky.Init(kSkyWidth, kSkyHeight, 96), hk::IMAGERESULT_OK);
  const std::vector<float> black(std::size_t(kSkyWidth) * 3, 0.0f);
  for (hk::Int32 y = 0; y < kSkyHeight; ++y) sky.SetLine(y, black.data());
  const float sun[6] = {value, value, value, value, value, value};
  for (hk::Int32 y : {kSkyHeight / 2 - 1, kSkyHeight / 2})
    ASSERT_TRUE(sky.SetPixelCnt(kSkyWidth * 3 / 4 - 1, y, 2, sun, hk::PIXELFORMAT_RGB_F32));
  ASSERT_TRUE(sky.Save(hk::Filename(file.string()), hk::FILEFORMAT_EXR));
}

struct Scan {
  int nonFinite = 0;
  float most = 0.0f;
};
// Every value of a float bitmap (its first three channels) within a rectangle.
Scan scan(const hk::Bitmap* b, hk::Int32 x0, hk::Int32 y0, hk::Int32 w, hk::Int32 h) {
  Scan s;
  std::vector<float> row(std::size_t(w) * 4);
  for (hk::Int32 y = y0; y < y0 + h; ++y) {
    EXPECT_TRUE(b->GetPixelCnt(x0, y, w, row.data(), hk::PIXELFORMAT_RGBA_F32));
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i % 4 == 3) continue;
      if (!std::isfinite(row[i])) ++s.nonFinite;
      else s.most = std::max(s.most, row[i]);
    }
  }
  return s;
}
Scan scan(const hk::Bitmap* b) { return scan(b, 0, 0, b->GetBw(), b->GetBh()); }

// The mean red of the 2 x 2 pixels at the frame's centre.
float centre(const hk::Bitmap* b) {
  float sum = 0.0f;
  for (hk::Int32 y : {kFrame / 2 - 1, kFrame / 2})
    for (hk::Int32 x : {kFrame / 2 - 1, kFrame / 2}) {
      float p[4] = {};
      EXPECT_TRUE(b->GetPixelCnt(x, y, 1, p, hk::PIXELFORMAT_RGBA_F32));
      sum += p[0] * 0.25f;
    }
  return sum;
}

class BrightSunTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(plugin_.start());
    if (!hk::MakeViewportContextCurrent()) GTEST_SKIP() << "no viewport GL context";
    doc_ = hk::Document::Alloc(HK_HERE);
    hk::InsertDocument(doc_);
    doc_->SetDocumentPath(hk::Filename(dir_.str()));
    hk::Node* rs = doc_->GetActiveRenderSettings();
    if (!rs) {
      rs = hk::Node::Alloc(hk::TYPE_RENDERSETTINGS, HK_HERE);
      ASSERT_TRUE(doc_->InsertRenderSettings(rs));
    }
    rs->GetDataInstance().SetInt32(hk::RENDER_WIDTH, kFrame);
    rs->GetDataInstance().SetInt32(hk::RENDER_HEIGHT, kFrame);
    hk::Node* hook = doc_->FindSceneHook(ID_QW_HOOK);
    ASSERT_NE(hook, nullptr);
    hook->GetNodeDataAs<qw_Hook>()->setMapSizes({256, 128, 128, 64});
  }
  void TearDown() override {
    hk::FreeAllDocuments();
    plugin_.stop();
    HostTest::TearDown();
  }

  qwtest::TempDir dir_;
  qwtest::MaterialsPlugin plugin_;
  hk::Document* doc_ = nullptr;
};

TEST_F(BrightSunTest, TheMapsKeepTheSunsEnergyAndEveryValueStaysFinite) {
  // A grey ball lit by the sky alone, seen from -Z; the sky shows its prefiltered map.
  hk::Node* sky = hk::Node::Alloc(ID_QW_SKY, HK_HERE);
  ASSERT_TRUE(doc_->InsertObject(sky));
  sky->GetDataInstance().SetInt32(QW_SKY_MODE, QW_SKY_MODE_PREFILTERED);
  hk::Node* grey = hk::Node::Alloc(ID_QW_MATERIAL, HK_HERE);
  ASSERT_TRUE(doc_->InsertMaterial(grey));
  hk::Container& mc = grey->GetDataInstance();
  mc.SetVector(QW_MATERIAL_ALBEDO_COLOR, hk::Vector(0.5));
  mc.SetFloat(QW_MATERIAL_ROUGHNESS, 1.0);
  mc.SetLink(QW_MATERIAL_SKY_LINK, sky);
  hk::Node* ball = hk::Node::Alloc(hk::TYPE_SPHERE, HK_HERE);
  ASSERT_TRUE(doc_->InsertObject(ball));
  ASSERT_NE(hk::DropMaterialOnObject(grey, ball), nullptr);
  hk::Node* camera = hk::Node::Alloc(hk::TYPE_CAMERA, HK_HERE);
  hk::Matrix placed;
  placed.off = {0, 0, -400};
  camera->SetMl(placed);
  camera->SetParameter(hk::CAMERA_FOV, 20 * kPi / 180.0);
  ASSERT_TRUE(doc_->InsertObject(camera));
  // The host lights a scene without lights by a default light: one of brightness 0 instead.
  hk::Node* light = hk::Node::Alloc(hk::TYPE_LIGHT, HK_HERE);
  light->GetDataInstance().SetInt32(hk::LIGHT_TYPE, hk::LIGHT_TYPE_DISTANT);
  light->GetDataInstance().SetFloat(hk::LIGHT_BRIGHTNESS, 0.0);
  ASSERT_TRUE(doc_->InsertObject(light));

  struct Row {
    float sun;
    double irradiance = 0, blurred = 0, viewport = 0, final = 0;
  } rows[] = {{1000.0f}, {65504.0f}, {1.0e6f}};
  for (Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "sun " << row.sun);
    const std::string name = "sun" + std::to_string(int(row.sun)) + ".exr";
    ASSERT_NO_FATAL_FAILURE(writeSky(dir_.path() / name, row.sun));
    hk::UserSetParameter(sky, QW_SKY_IMAGE, hk::Filename(name));

    // The host's frame loop: the first draw asks for the maps, an evaluation loads the
    // image, a draw builds them and the next evaluation hands them to the sky.
    hk::View* view = hk::View::Alloc(kFrame, kFrame, HK_HERE);
    ASSERT_NE(view, nullptr);
    view->SetCamera(placed, 20 * kPi / 180.0);
    bool drawn = false;
    for (int i = 0; i < 6; ++i) {
      hk::EvaluateDocument(doc_);
      drawn = view->Draw(doc_);
      if (!drawn) break;
    }
    ASSERT_TRUE(drawn);
    hk::Bitmap* frame = view->ReadBack(HK_HERE);
    hk::View::Free(view);
    ASSERT_NE(frame, nullptr);

    skyEnvMaps maps;
    requestSkyMaps(sky, maps);
    ASSERT_NE(maps.irradiance, nullptr);
    ASSERT_NE(maps.prefiltered, nullptr);
    ASSERT_GT(maps.irradiance->GetBw(), 5) << "the frame loop built the sky's maps";
    ASSERT_GT(maps.prefiltered->GetBw(), 5);
    const Scan irradiance = scan(maps.irradiance), prefiltered = scan(maps.prefiltered);
    EXPECT_EQ(irradiance.nonFinite, 0);
    EXPECT_EQ(prefiltered.nonFinite, 0);
    row.irradiance = irradiance.most;
    // The blurred level's rectangle: its faces and the smaller levels in its spare cells.
    const double e = 1.0 - std::ldexp(1.0, -kBlurredLevel);
    const hk::Int32 pw = maps.prefiltered->GetBw(), ph = maps.prefiltered->GetBh();
    row.blurred = scan(maps.prefiltered, hk::Int32(pw * e), hk::Int32(ph * e), pw >> kBlurredLevel,
                       ph >> kBlurredLevel)
                      .most;

    hk::RenderOutput out;
    ASSERT_EQ(hk::RenderDocument(doc_, hk::RenderOptions{}, out), hk::RENDERRESULT_OK);
    EXPECT_EQ(scan(frame).nonFinite, 0) << "viewport";
    EXPECT_EQ(scan(out.color).nonFinite, 0) << "final render";
    row.viewport = centre(frame);
    row.final = centre(out.color);
    hk::Bitmap::Free(frame);
    hk::Bitmap::Free(out.color);
    for (hk::RenderLayer& layer : out.layers) hk::Bitmap::Free(layer.image);
    std::printf("sun %9g: irradiance towards it %.6g, blurred level %d %.6g, ball viewport %.6g final %.6g\n",
                row.sun, row.irradiance, kBlurredLevel, row.blurred, row.viewport, row.final);
  }

  // The maps are linear in the image: each row's figures are the first row's times the
  // sun's ratio, within the half floats' rounding and the pictures' own ceiling.
  const Row& first = rows[0];
  ASSERT_GT(first.irradiance, 0.0) << "the irradiance pass sees the sun";
  ASSERT_GT(first.viewport, 0.0);
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "sun " << row.sun);
    const double ratio = row.sun / first.sun;
    EXPECT_NEAR(row.irradiance / (first.irradiance * ratio), 1.0, 0.01);
    EXPECT_LT(row.blurred, QW_COLOR_CEILING) << "the level the table reads is not held";
    EXPECT_NEAR(row.blurred / (first.blurred * ratio), 1.0, 0.01);
    EXPECT_NEAR(row.viewport / (first.viewport * ratio), 1.0, 0.02);
    EXPECT_NEAR(row.final / (first.final * ratio), 1.0, 0.02);
  }
}

}  // namespace
