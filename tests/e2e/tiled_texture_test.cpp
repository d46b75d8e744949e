// A QuartzWick material under a texture tag that tiles and offsets its texture: the
// viewport shows what the final render shows over the plane (every tile, with the
// offsets; a tag that does not tile shows the texture once and leaves the rest uncovered),
// with parallax off, on, and on with its edges clipped.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "hostkit/bitmap.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The camera looks straight down on the plane, so the plane's picture is its rectangle
// scaled: kPlaneW x kPlaneH units at kCameraHeight below the camera, kFovDegrees across
// kWidth pixels. One sample per pixel: both pictures cover the pixels whose centres the
// plane covers.
constexpr int kWidth = 128, kHeight = 96;
constexpr double kPlaneW = 240.0, kPlaneH = 180.0, kCameraHeight = 300.0, kFovDegrees = 60.0;

double pixelsPerUnit() { return kWidth / (2.0 * kCameraHeight * std::tan(kFovDegrees * 3.14159265358979 / 360.0)); }

double planePixels() { return kPlaneW * pixelsPerUnit() * kPlaneH * pixelsPerUnit(); }

// The bump strength of the parallax rows, and the depth the parallax walk reaches in
// texture space: a tenth of the strength, a share of one tile.
constexpr double kBumpStrength = 0.5;
constexpr double kParallaxDepth = kBumpStrength / 10.0;

enum Parallax { kNoParallax, kParallax, kParallaxClipped };
// tiles, offset (both directions), the tag's tile switch, parallax.
using TileCase = std::tuple<double, double, bool, Parallax>;

std::string sceneFor(const TileCase& c) {
  const auto [tiles, offset, tile, parallax] = c;
  const std::string bump =
      std::string(parallax == kNoParallax ? ""
                                          : R"(, "QW_MATERIAL_USE_BUMP": true, "QW_MATERIAL_BUMP_SHADER": {"link": "Heights"},
                    "QW_MATERIAL_BUMP_STRENGTH": )" + std::to_string(kBumpStrength) + R"(, "QW_MATERIAL_PARALLAX": true)") +
      (parallax == kParallaxClipped ? R"(, "QW_MATERIAL_PARALLAX_CLIP": true)" : "");
  char tag[256];
  std::snprintf(tag, sizeof tag,
                R"({"type": "texture", "material": "Board", "parameters": {"tile": %s},
  "tiling": {"tilesU": %g, "tilesV": %g, "offsetU": %g, "offsetV": %g}})",
                tile ? "true" : "false", tiles, tiles, offset, offset);
  char view[256];
  std::snprintf(view, sizeof view,
                R"("camera": {"name": "Camera", "position": [0, %g, 0], "rotation": [0, -90, 0], "fov": %g},
  "render": {"width": %d, "height": %d, "samples": 1})",
                kCameraHeight, kFovDegrees, kWidth, kHeight);
  char plane[128];
  std::snprintf(plane, sizeof plane, R"("parameters": {"width": %g, "height": %g})", kPlaneW, kPlaneH);
  return std::string(R"({
  "materials": [
    {"type": "QUARTZWICK MATERIAL", "name": "Board",
     "parameters": {"QW_MATERIAL_ALBEDO_SHADER": {"link": "Squares"}, "QW_MATERIAL_ALBEDO_COLOR": [1, 1, 1],
                    "QW_MATERIAL_ROUGHNESS": 0.6, "QW_MATERIAL_USE_NORMAL": false)") +
         bump + R"(},
     "shaders": [{"type": "checker", "name": "Squares",
                  "parameters": {"color1": [0.9, 0.25, 0.1], "color2": [0.1, 0.3, 0.9], "scale": 3}},
                 {"type": "checker", "name": "Heights",
                  "parameters": {"color1": [1, 1, 1], "color2": [0, 0, 0], "scale": 3}}]}
  ],
  "objects": [
    {"type": "light", "name": "Sun", "rotation": [20, -60, 0], "parameters": {"kind": "distant"}},
    {"type": "plane", "name": "Plane", )" +
         plane + R"(, "tags": [)" + tag + R"(]}
  ],
  )" + view + "\n}\n";
}

std::string caseName(const TileCase& c) {
  const auto [tiles, offset, tile, parallax] = c;
  char text[96];
  std::snprintf(text, sizeof text, "Tiles%d_Offset%s_Tile%s_Parallax%s", int(tiles), offset > 0.0 ? "Half" : "0",
                tile ? "On" : "Off", parallax == kNoParallax ? "Off" : parallax == kParallax ? "On" : "Clipped");
  return text;
}

class e2eTiledTexture : public ::testing::TestWithParam<TileCase> {
 protected:
  qwtest::TempDir settings_, out_, work_;
};

TEST_P(e2eTiledTexture, ViewportShowsWhatTheFinalRenderShowsOverThePlane) {
  const TileCase& c = GetParam();
  const auto [tiles, offset, tile, parallax] = c;
  const fs::path scene = work_.path() / "scene.json";
  qwtest::writeFile(scene, sceneFor(c));
  ASSERT_EQ(qwtest::runQwhostRender(QWHOST_PATH, scene, out_.path(), settings_.path(), work_.path() / "log.txt"), 0);
  hk::Bitmap* viewport = hk::Bitmap::Alloc(HK_HERE);
  hk::Bitmap* final = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(viewport->Load(hk::Filename((out_.path() / "viewport.exr").string())), hk::IMAGERESULT_OK);
  ASSERT_EQ(final->Load(hk::Filename((out_.path() / "final.exr").string())), hk::IMAGERESULT_OK);
  ASSERT_EQ(viewport->GetBw(), kWidth);
  ASSERT_EQ(final->GetBw(), kWidth);
  ASSERT_EQ(final->GetBh(), kHeight);

  // What the row covers, in pixels (centres at x + 0.5): the camera sees the plane with u
  // to the right and v down from its top-left corner. Tiling covers the whole plane; a tag
  // that does not tile lays one copy from the offset on (u + offset within 0..1), the tile
  // counts aside. Pixels whose centres lie within `margin` of the edge are not judged: one
  // pixel for the edge's rasterisation, and with parallax as far as the walk may move a
  // coordinate (kParallaxDepth of a tile, along the view's slant, at most its slant at the
  // plane's corners).
  const double ppu = pixelsPerUnit(), left = kWidth / 2.0 - kPlaneW / 2.0 * ppu, top = kHeight / 2.0 - kPlaneH / 2.0 * ppu;
  const double share = tile ? 1.0 : 1.0 - offset;
  const double right = left + share * kPlaneW * ppu, bottom = top + share * kPlaneH * ppu;
  const double slant = std::hypot(kPlaneW, kPlaneH) / 2.0 / kCameraHeight;
  const double walk = parallax == kNoParallax ? 0.0 : kParallaxDepth * slant / (tile ? tiles : 1.0) * kPlaneW * ppu;
  const double margin = 1.0 + walk;

  // The viewport's background is the frame's colour at the corner, off the plane.
  float background[4] = {};
  viewport->GetPixelCnt(0, 0, 1, background, hk::PIXELFORMAT_RGBA_F32);
  int finalCovered = 0, viewportCovered = 0, onlyOne = 0, both = 0, finalWrong = 0, viewportWrong = 0;
  double diff = 0.0, deepestGap = 0.0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      float v[4], f[4];
      viewport->GetPixelCnt(x, y, 1, v, hk::PIXELFORMAT_RGBA_F32);
      final->GetPixelCnt(x, y, 1, f, hk::PIXELFORMAT_RGBA_F32);
      const bool inFinal = f[3] > 0.5f;
      bool inViewport = false;
      for (int k = 0; k < 3; ++k) inViewport = inViewport || std::abs(v[k] - background[k]) > 0.02f;
      finalCovered += inFinal;
      viewportCovered += inViewport;
      onlyOne += inFinal != inViewport;
      // How far inside the covered rectangle the pixel's centre lies (negative: outside).
      const double px = x + 0.5, py = y + 0.5;
      const double inside = std::min({px - left, right - px, py - top, bottom - py});
      if (inside > 0.0 && !(inFinal && inViewport)) deepestGap = std::max(deepestGap, inside);
      if (inside > margin || inside < -1.0) {
        finalWrong += inFinal != (inside > 0.0);
        viewportWrong += inViewport != (inside > 0.0);
      }
      if (!inFinal || !inViewport) continue;
      ++both;
      for (int k = 0; k < 3; ++k) diff += std::abs(double(v[k]) - double(f[k]));
    }
  hk::Bitmap::Free(viewport);
  hk::Bitmap::Free(final);

  const double plane = planePixels();
  const double mean = both ? diff / (3.0 * both) : 0.0;
  std::printf("%s: plane covered %.3f in the final render, %.3f in the viewport (expected %.3f); an uncovered pixel "
              "%.2f pixels inside the edge (%.2f allowed); %d pixels covered in one picture only; "
              "mean |viewport - final| %.4f\n",
              caseName(c).c_str(), finalCovered / plane, viewportCovered / plane, share * share, deepestGap, margin,
              onlyOne, mean);
  EXPECT_EQ(finalWrong, 0) << "final render: pixels off what the row covers, beyond the edge's margin";
  EXPECT_EQ(viewportWrong, 0) << "viewport: pixels off what the row covers, beyond the edge's margin";
  EXPECT_LT(onlyOne, 0.02 * plane);
  // The pictures differ where a square's edge crosses a pixel (the viewport filters the
  // texture, the renderer takes the pixel's centre); a square out of place (three per
  // tile, so half a tile moves the pattern by half a square) costs several times more.
  EXPECT_LT(mean, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Tags, e2eTiledTexture,
                         ::testing::Combine(::testing::Values(1.0, 2.0), ::testing::Values(0.0, 0.5),
                                            ::testing::Bool(),
                                            ::testing::Values(kNoParallax, kParallax, kParallaxClipped)),
                         [](const ::testing::TestParamInfo<TileCase>& info) { return caseName(info.param); });

}  // namespace
