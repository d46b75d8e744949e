// Every example scene: the viewport and the final render of one scene agree region by
// region (blocks of the picture), in linear colour. What the README states apart is left
// out: where the final render met nothing (alpha 0) it shows the renderer's background
// (black) and the viewport the frame's grey, unless the scene's post draws a sky there.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "hostkit/bitmap.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

struct Example {
  const char* scene;
  bool background;  // the final render shows the sky behind the objects (the post draws it)
  const char* open = nullptr;  // a disagreement not mended yet: its figures print, the case is skipped
  double limit = 0.02;         // mean |viewport - final| over a region
};

// examples/panorama.json is not here: its final render is a panorama around the camera,
// not the camera's view that the viewport shows.
const Example kExamples[] = {
    {"basic.json", false},
    {"convert.json", false},
    // Depth of field blurs what lies behind into the far objects: the scene has a sky, so
    // both pictures blur the same background into them. Near the horizon the board's checks
    // are finer than a pixel, and each picture aliases them its own way before the blur
    // averages them (0.025 to 0.043 per region there without the blur).
    {"dof.json", true, nullptr, 0.025},
    {"materials.json", false},
    {"post.json", true},
    {"sky.json", false},
    {"skylit.json", true},
    {"watermark.json", false},
};

constexpr int kBlock = 20;        // regions: blocks of 20 x 20 pixels

class e2eExamplesAgree : public ::testing::TestWithParam<Example> {
 protected:
  qwtest::TempDir settings_, out_, work_;
};

TEST_P(e2eExamplesAgree, ViewportAndFinalRenderAgreeRegionByRegion) {
  const Example& e = GetParam();
  const fs::path scene = fs::path(QW_SOURCE_DIR) / "examples" / e.scene;
  ASSERT_EQ(qwtest::runQwhostRender(QWHOST_PATH, scene, out_.path(), settings_.path(), work_.path() / "log.txt"), 0);
  hk::Bitmap* viewport = hk::Bitmap::Alloc(HK_HERE);
  hk::Bitmap* final = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(viewport->Load(hk::Filename((out_.path() / "viewport.exr").string())), hk::IMAGERESULT_OK);
  ASSERT_EQ(final->Load(hk::Filename((out_.path() / "final.exr").string())), hk::IMAGERESULT_OK);
  ASSERT_EQ(viewport->GetBw(), final->GetBw());
  ASSERT_EQ(viewport->GetBh(), final->GetBh());
  const int w = viewport->GetBw(), h = viewport->GetBh();
  int regions = 0, over = 0;
  double worst = 0.0, sum = 0.0;
  std::string overList;
  for (int by = 0; by < h; by += kBlock)
    for (int bx = 0; bx < w; bx += kBlock) {
      double diff = 0.0;
      int counted = 0, pixels = 0;
      for (int y = by; y < std::min(by + kBlock, h); ++y)
        for (int x = bx; x < std::min(bx + kBlock, w); ++x) {
          ++pixels;
          float v[4], f[4];
          viewport->GetPixelCnt(x, y, 1, v, hk::PIXELFORMAT_RGBA_F32);
          final->GetPixelCnt(x, y, 1, f, hk::PIXELFORMAT_RGBA_F32);
          const bool black = f[0] < 1e-3f && f[1] < 1e-3f && f[2] < 1e-3f;
          if (!e.background && (f[3] <= 0.0f || black)) continue;
          for (int c = 0; c < 3; ++c) diff += std::abs(double(v[c]) - double(f[c]));
          ++counted;
        }
      // A region mostly of the README's background is not compared.
      if (2 * counted < pixels) continue;
      const double d = diff / (3.0 * counted);
      ++regions;
      sum += d;
      worst = std::max(worst, d);
      if (d > e.limit) {
        ++over;
        char text[64];
        std::snprintf(text, sizeof text, " (%d, %d): %.4f", bx, by, d);
        overList += text;
      }
    }
  std::printf("%s: %d regions, mean difference %.4f, worst %.4f, %d over %.3f%s\n", e.scene, regions,
              regions ? sum / regions : 0.0, worst, over, e.limit, overList.c_str());
  hk::Bitmap::Free(viewport);
  hk::Bitmap::Free(final);
  EXPECT_GT(regions, 0);
  if (e.open) GTEST_SKIP() << e.scene << ": " << e.open;
  EXPECT_EQ(over, 0) << "regions beyond the limit:" << overList;
}

INSTANTIATE_TEST_SUITE_P(Examples, e2eExamplesAgree, ::testing::ValuesIn(kExamples),
                         [](const ::testing::TestParamInfo<Example>& info) {
                           std::string name = info.param.scene;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
