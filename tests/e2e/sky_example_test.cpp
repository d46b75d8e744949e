// The sky example end to end: qwhost builds the sky's maps over its frames and the
// viewport shows the environment as a sky box.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "hostkit/bitmap.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class e2eSky : public ::testing::Test {
 protected:
  int render(const fs::path& scene) {
    const std::string cmd = "QWHOST_SETTINGS_DIR=" + quoted(settings_.str()) + " " + quoted(QWHOST_PATH) +
                            " render " + quoted(scene.string()) + " --out " + quoted(out_.str()) + " >" +
                            quoted((work_.path() / "log.txt").string()) + " 2>&1";
    const int raw = std::system(cmd.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  // The rendered frame's pixel (linear RGB).
  hk::Vector pixel(hk::Int32 x, hk::Int32 y) {
    hk::Bitmap* frame = hk::Bitmap::Alloc(HK_HERE);
    EXPECT_EQ(frame->Load(hk::Filename((out_.path() / "viewport.exr").string())), hk::IMAGERESULT_OK);
    float px[4] = {0, 0, 0, 0};
    frame->GetPixelCnt(x, y, 1, px, hk::PIXELFORMAT_RGBA_F32);
    hk::Bitmap::Free(frame);
    return hk::Vector(px[0], px[1], px[2]);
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
