// The watermark example end to end: the default image, whose top left corner is marked
// red, lands the right way up at the top left corner of both pictures.
#include <filesystem>
#include <utility>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(e2eWatermarkExample, TheDefaultImageSitsTheRightWayUpAtTheChosenCorner) {
  qwtest::TempDir settings, work;
  // At 160 x 120 the 96 x 32 image spans about 140 x 55 pixels from (4, 14); its red
  // corner mark covers about (4, 14) .. (9, 20).
  const int rc = qwtest::runQwhostCommand(
      QWHOST_PATH,
      {"render", (fs::path(QW_SOURCE_DIR) / "examples" / "watermark.json").string(), "--out",
       (work.path() / "out").string(), "--width", "160", "--height", "120"},
      settings.path(), work.path() / "log.txt");
  ASSERT_EQ(rc, 0);
  for (const char* picture : {"viewport.exr", "final.exr"}) {
    const qwtest::FramePixel mark = qwtest::readFramePixel(work.path() / "out", picture, 6, 17);
    EXPECT_GT(mark.r, 0.5) << picture;
    EXPECT_LT(mark.g, 0.2) << picture;
    EXPECT_LT(mark.b, 0.2) << picture;
    // The mark is not at the other corners of the image (no flip either way).
    for (const auto& at : {std::pair{6, 64}, std::pair{138, 17}}) {
      const qwtest::FramePixel p = qwtest::readFramePixel(work.path() / "out", picture, at.first, at.second);
      EXPECT_FALSE(p.r > 0.5 && p.g < 0.2 && p.b < 0.2) << picture << " " << at.first << "," << at.second;
    }
  }
}

}  // namespace
