// The sky example end to end: qwhost builds the sky's maps over its frames and the
// viewport shows the environment as a sky box.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "hostkit/bitmap.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

class e2eSky : public ::testing::Test {
 protected:
  int render(const fs::path& scene) {
    return qwtest::runQwhostRender(QWHOST_PATH, scene, out_.path(), settings_.path(), work_.path() / "log.txt");
  }

  // The rendered frame's pixel (linear RGB).
  hk::Vector pixel(hk::Int32 x, hk::Int32 y) {
    const qwtest::FramePixel p = qwtest::readViewportPixel(out_.path(), x, y);
    return hk::Vector(p.r, p.g, p.b);
  }

  qwtest::TempDir settings_, out_, work_;
};

TEST_F(e2eSky, TheExampleShowsItsEnvironmentAsASkyBox) {
  ASSERT_EQ(render(fs::path(QW_SOURCE_DIR) / "examples" / "sky.json"), 0);
  const hk::Vector zenith = pixel(200, 10);
  EXPECT_GT(zenith.z, 0.3) << "blue sky, not the host's grey background";
  EXPECT_GT(zenith.z, 2.0 * zenith.x);
  const hk::Vector sun = pixel(40, 14);
  EXPECT_GT(sun.x, 1.0) << "the sun, brighter than white";
  EXPECT_GT(sun.y, 1.0);
  const hk::Vector ground = pixel(300, 175);
  EXPECT_LT(ground.z, ground.x) << "brownish ground below the horizon";
}

TEST_F(e2eSky, ASkyWhoseImageIsMissingStillRendersAndStops) {
  const fs::path scene = work_.path() / "missing.json";
  qwtest::writeFile(scene, R"({"objects": [{"type": "QUARTZWICK SKY", "parameters": {"QW_SKY_IMAGE": "nowhere.hdr",
    "QW_SKY_MODE": "Prefiltered"}}], "render": {"width": 32, "height": 32}})");
  ASSERT_EQ(render(scene), 0);
  const hk::Vector background = pixel(16, 16);
  EXPECT_NEAR(background.x, 0.2, 0.01) << "no maps: the sky draws nothing";
  EXPECT_NEAR(background.z, 0.2, 0.01);
}

}  // namespace
