// The panorama example end to end: a 2:1 picture with each coloured sphere at the column
// its direction gives, a quarter turn that moves them a quarter of the width on, and the
// picture read back as a sky's environment image.
#include <algorithm>
#include <cmath>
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

// Which sphere's colour dominates a pixel: 'r', 'g', 'b', 'y', or '-' for none (the grey
// ground, the sky between the spheres).
char colourOf(const qwtest::FramePixel& p) {
  if (std::min(p.r, p.g) > 1.5 * p.b) return 'y';
  if (p.r > 1.5 * std::max(p.g, p.b)) return 'r';
  if (p.g > 1.5 * std::max(p.r, p.b)) return 'g';
  if (p.b > 1.5 * std::max(p.r, p.g)) return 'b';
  return '-';
}

char colourAt(const fs::path& out, int x, int y) { return colourOf(qwtest::readFramePixel(out, "final.exr", x, y)); }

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
  // Along the horizon the view turns to the right: -X at the left edge (blue), +Z a quarter
  // across (green), +X in the middle (red), -Z at three quarters (yellow).
  const struct {
    const char* name;
    const char* turn;
    const char* row;  // the colour at columns 0, W/4, W/2, 3W/4 and W/8 (between spheres)
  } cases[] = {{"plain", "0.0", "bgry-"}, {"quarter", "1.5707963267948966", "ybgr-"}};
  for (const auto& c : cases) {
    const fs::path out = render(c.name, c.turn);
    const int columns[] = {0, kW / 4, kW / 2, 3 * kW / 4, kW / 8};
    std::string got;
    for (int x : columns) got += colourAt(out, x, kH / 2);
    EXPECT_EQ(got, c.row) << c.name;
  }
}

// The panorama is an environment image like any other, and the sky shows every environment
// image turned half a turn about the vertical: a sky made from the panorama shows along +Z
// what the panorama saw along -Z. A panorama turned by half a turn itself gives the world
// back as it stands. One view looking between +Z (its left) and +X (its right) tells a half
// turn (yellow, blue) from the world (green, red) and from a mirror image (green, blue).
struct skyCase {
  const char* name;
  const char* turn;      // of the panorama
  const char* leftRight;  // the sky's colours along +Z and along +X
};

class e2ePanoramaAsSky : public e2ePanorama, public ::testing::WithParamInterface<skyCase> {};

TEST_P(e2ePanoramaAsSky, ItsPictureServesAsASkysEnvironmentTurnedHalfATurn) {
  const skyCase& c = GetParam();
  const fs::path out = render("source", c.turn);
  const fs::path scene = work_.path() / "sky" / "scene.json";
  constexpr int kSkyW = 64, kSkyH = 32;
  // Heading 45 looks between +Z and +X; 100 degrees across puts both 45 degrees off its axis.
  qwtest::writeFile(scene, R"({
    "objects": [{"type": "QUARTZWICK SKY", "name": "Sky",
                 "parameters": {"QW_SKY_IMAGE": ")" + (out / "final.png").string() + R"(", "QW_SKY_MODE": "Prefiltered"}}],
    "camera": {"name": "Camera", "position": [0, 0, 0], "rotation": [45, 0, 0], "fov": 100},
    "render": {"width": )" + std::to_string(kSkyW) + R"(, "height": )" + std::to_string(kSkyH) + "}}");
  const fs::path skyOut = work_.path() / "sky" / "out";
  const int rc = qwtest::runQwhostRender(QWHOST_PATH, scene, skyOut, settings_.path(), work_.path() / "sky" / "log.txt");
  ASSERT_EQ(rc, 0);
  std::ifstream in(work_.path() / "sky" / "log.txt");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_EQ(log.str().find("cannot load"), std::string::npos) << log.str();
  const int offAxis = int(std::lround(kSkyW / 2.0 / std::tan(50.0 * 3.141592653589793 / 180.0)));
  std::string got;
  for (int x : {kSkyW / 2 - offAxis, kSkyW / 2 + offAxis}) got += colourOf(qwtest::readViewportPixel(skyOut, x, kSkyH / 2));
  EXPECT_EQ(got, c.leftRight);
}

INSTANTIATE_TEST_SUITE_P(Turns, e2ePanoramaAsSky,
                         ::testing::Values(skyCase{"AsRendered", "0.0", "yb"},
                                           skyCase{"TurnedHalfATurn", "3.141592653589793", "gr"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
