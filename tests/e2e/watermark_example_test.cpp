// The watermark example end to end: the example's own image (examples/watermark_logo.png,
// drawn by tools/draw_watermark.cpp), whose top left corner is marked green, lands the
// right way up at the top left corner of both pictures.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(e2eWatermarkExample, ItsOwnImageSitsTheRightWayUpAtTheChosenCorner) {
  qwtest::TempDir settings, work;
  // At 160 x 120 the 64 x 32 image spans about 140 x 70 pixels from (4, 14); its green
  // corner mark covers about (15, 19) .. (25, 31).
  const int rc = qwtest::runQwhostCommand(
      QWHOST_PATH,
      {"render", (fs::path(QW_SOURCE_DIR) / "examples" / "watermark.json").string(), "--out",
       (work.path() / "out").string(), "--width", "160", "--height", "120"},
      settings.path(), work.path() / "log.txt");
  ASSERT_EQ(rc, 0);
  {
    std::ifstream in(work.path() / "log.txt");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(log.find("watermark failed to load"), std::string::npos) << log;
  }
  for (const char* picture : {"viewport.exr", "final.exr"}) {
    auto green = [](const qwtest::FramePixel& p) { return p.g > 0.4 && p.r < 0.2 && p.b < 0.2; };
    EXPECT_TRUE(green(qwtest::readFramePixel(work.path() / "out", picture, 20, 25))) << picture;
    // The mark is not at the other corners of the image (no flip either way).
    for (const auto& at : {std::pair{20, 62}, std::pair{138, 25}}) {
      const qwtest::FramePixel p = qwtest::readFramePixel(work.path() / "out", picture, at.first, at.second);
      EXPECT_FALSE(green(p)) << picture << " " << at.first << "," << at.second;
    }
  }
}

}  // namespace
