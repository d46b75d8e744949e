// The panorama example end to end: a 2:1 picture with each coloured sphere at the column
// its direction gives, and a quarter turn that moves them a quarter of the width on.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "hostkit/bitmap.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kW = 64, kH = 32;  // small renders of the example
constexpr const char* kTurn = R"("QW_ER_ROTATION": 0.0)";

class e2ePanorama : public ::testing::Test {
 protected:
  // The example with its turn replaced by `turn` radians, rendered at kW x kH.
  fs::path render(const std::string& name, const std::string& turn) {
    std::ifstream in(fs::path(QW_SOURCE_DIR) / "examples" / "panorama.json");
    std::stringstream text;
    text << in.rdbuf();
    std::string scene = text.str();
    const std::size_t at = scene.find(kTurn);
    EXPECT_NE(at, std::string::npos) << "the example's turn moved";
    if (at != std::string::npos) scene.replace(at, std::string(kTurn).size(), R"("QW_ER_ROTATION": )" + turn);
    const fs::path dir = work_.path() / name;
    qwtest::writeFile(dir / "scene.json", scene);
    const int rc = qwtest::runQwhostCommand(QWHOST_PATH,
                                            {"render", (dir / "scene.json").string(), "--out", (dir / "out").string(),
                                             "--width", std::to_string(kW), "--height", std::to_string(kH)},
                                            settings_.path(), dir / "log.txt");
    EXPECT_EQ(rc, 0) << name;
    return dir / "out";
  }
  qwtest::TempDir settings_, work_;
};

// Which sphere's colour dominates a pixel: 'r', 'g', 'b', 'y', or '-' for none.
char colourAt(const fs::path& out, int x, int y) {
  const qwtest::FramePixel p = qwtest::readFramePixel(out, "final.exr", x, y);
  const double lo = 0.5 * std::max({p.r, p.g, p.b});
  if (p.r > lo && p.g > lo && p.b < lo) return 'y';
  if (p.r > lo && p.g < lo && p.b < lo) return 'r';
  if (p.g > lo && p.r < lo && p.b < lo) return 'g';
  if (p.b > lo && p.r < lo && p.g < lo) return 'b';
  return '-';
}

TEST(e2ePanoramaExample, IsTwoToOne) {
  qwtest::TempDir settings, work;
  const int rc = qwtest::runQwhostRender(QWHOST_PATH, fs::path(QW_SOURCE_DIR) / "examples" / "panorama.json",
                                         work.path() / "out", settings.path(), work.path() / "log.txt");
  ASSERT_EQ(rc, 0);
  hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(b->Load(hk::Filename((work.path() / "out" / "final.png").string())), hk::IMAGERESULT_OK);
  EXPECT_EQ(b->GetBw(), 2 * b->GetBh());
  hk::Bitmap::Free(b);
}

TEST_F(e2ePanorama, EachSphereSitsAtItsDirectionsColumnAndAQuarterTurnMovesThemAQuarterOn) {
  // Along the horizon: -X at the left edge (blue), -Z a quarter across (yellow), +X in the
  // middle (red), +Z at three quarters (green), as a sky reads its image.
  const struct {
    const char* name;
    const char* turn;
    const char* row;  // the colour at columns 0, W/4, W/2, 3W/4 and W/8 (between spheres)
  } cases[] = {{"plain", "0.0", "byrg-"}, {"quarter", "1.5707963267948966", "yrgb-"}};
  for (const auto& c : cases) {
    const fs::path out = render(c.name, c.turn);
    const int columns[] = {0, kW / 4, kW / 2, 3 * kW / 4, kW / 8};
    std::string got;
    for (int x : columns) got += colourAt(out, x, kH / 2);
    EXPECT_EQ(got, c.row) << c.name;
  }
}

// The panorama is an environment image like any other: a sky made from its final.png shows,
// looking along +Z from the middle, the green sphere the panorama saw in that direction
// (not its mirror image, the yellow one behind).
TEST_F(e2ePanorama, ItsPictureServesAgainAsASkysEnvironment) {
  const fs::path out = render("source", "0.0");
  const fs::path scene = work_.path() / "sky" / "scene.json";
  qwtest::writeFile(scene, R"({
    "objects": [{"type": "QUARTZWICK SKY", "name": "Sky",
                 "parameters": {"QW_SKY_IMAGE": ")" + (out / "final.png").string() + R"(", "QW_SKY_MODE": "Prefiltered"}}],
    "camera": {"name": "Camera", "position": [0, 0, 0], "rotation": [0, 0, 0], "fov": 20},
    "render": {"width": 32, "height": 32}})");
  const fs::path skyOut = work_.path() / "sky" / "out";
  const int rc = qwtest::runQwhostRender(QWHOST_PATH, scene, skyOut, settings_.path(), work_.path() / "sky" / "log.txt");
  ASSERT_EQ(rc, 0);
  std::ifstream in(work_.path() / "sky" / "log.txt");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_EQ(log.str().find("cannot load"), std::string::npos) << log.str();
  const qwtest::FramePixel p = qwtest::readViewportPixel(skyOut, 16, 16);
  const double lo = 0.5 * std::max({p.r, p.g, p.b});
  EXPECT_TRUE(p.g > lo && p.r < lo && p.b < lo) << p.r << ", " << p.g << ", " << p.b;
}

}  // namespace
