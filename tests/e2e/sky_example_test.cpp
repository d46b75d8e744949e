// The sky example end to end: qwhost builds the sky's maps over its frames and the
// viewport shows the environment as a sky box.

#include <cmath>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostkit/bitmap.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Each test runs the qwhost binary on a scene and then reads its output back. It reads pixels or
// whole frames from out_ and the console log from work_; settings_ keeps qwhost's settings out of
// the real user folders.
class e2eSky : public ::testing::Test {
 protected:
  int render(const fs::path& scene) {
    // This returns qwhost's exit code. Console output goes to log.txt in the work folder, which
    // the console test reads back after each render.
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
  // The checks below sample three spots of the shipped example's frame: one high up, one at the
  // sun, and one low on the ground.
  ASSERT_EQ(render(fs::path(QW_SOURCE_DIR) / "examples" / "sky.json"), 0);
  const hk::Vector zenith = pixel(200, 10);
  // Values are linear. The grey background measured in the missing-image test (about 0.2 in each
  // channel) would fail both blue checks.
  EXPECT_GT(zenith.z, 0.3) << "blue sky, not the host's grey background";
  EXPECT_GT(zenith.z, 2.0 * zenith.x);
  const hk::Vector sun = pixel(40, 14);
  // Red and green above 1.0 can only come from high-range light, so the frame keeps the
  // environment's range at the sun.
  EXPECT_GT(sun.x, 1.0) << "the sun, brighter than white";
  EXPECT_GT(sun.y, 1.0);
  const hk::Vector ground = pixel(300, 175);
  EXPECT_LT(ground.z, ground.x) << "brownish ground below the horizon";
}

TEST_F(e2eSky, ASkyWhoseImageIsMissingStillRendersAndStops) {
  const fs::path scene = work_.path() / "missing.json";
  // The image name is relative. The console test expects it resolved against the scene's folder.
  qwtest::writeFile(scene, R"({"objects": [{"type": "QUARTZWICK SKY", "parameters": {"QW_SKY_IMAGE": "nowhere.hdr",
    "QW_SKY_MODE": "Prefiltered"}}], "render": {"width": 32, "height": 32}})");
  // A missing image must not fail the render, so the exit code stays 0.
  ASSERT_EQ(render(scene), 0);
  const hk::Vector background = pixel(16, 16);
  // This is the centre of a 32 x 32 frame. With no maps the viewport keeps the background of about
  // 0.2 per channel.
  EXPECT_NEAR(background.x, 0.2, 0.01) << "no maps: the sky draws nothing";
  EXPECT_NEAR(background.z, 0.2, 0.01);
}

TEST_F(e2eSky, AnImageThatCannotBeLoadedIsNamedOnTheConsoleOnce) {
  const fs::path folder = work_.path();
  qwtest::writeFile(folder / "garbage.hdr", "#?RADIANCE\nnot really\n");
  qwtest::writeFile(folder / "empty.exr", "");
  fs::create_directories(folder / "folder.hdr");
  ASSERT_EQ(mkfifo((folder / "pipe.hdr").c_str(), 0600), 0);  // nobody writes: opening it would hang
  struct Case {
    const char* image;
    std::string line;
  };
  // Each image fails in a different way: absent, a header followed by junk, zero bytes, a folder,
  // and a FIFO. The expected line names the full path the relative name resolves to.
  const Case cases[] = {
      {"nowhere.hdr", "Image: cannot load " + (folder / "nowhere.hdr").string() + ": no such file"},
      {"garbage.hdr", "Image: cannot load " + (folder / "garbage.hdr").string() +
                          ": the image is damaged or cut short, or of a kind not read here"},
      {"empty.exr", "Image: cannot load " + (folder / "empty.exr").string() + ": the file is empty"},
      {"folder.hdr", "Image: cannot load " + (folder / "folder.hdr").string() + ": it is a folder"},
      {"pipe.hdr", "Image: cannot load " + (folder / "pipe.hdr").string() + ": it is a FIFO, not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    // The same scene file is rewritten for each case, with only the image name changed.
    const fs::path scene = folder / "scene.json";
    qwtest::writeFile(scene, std::string(R"({"objects": [{"type": "QUARTZWICK SKY", "parameters": {"QW_SKY_IMAGE": ")") +
                                 c.image + R"(", "QW_SKY_MODE": "Prefiltered"}}], "render": {"width": 16, "height": 16}})");
    ASSERT_EQ(render(scene), 0);
    std::ifstream log(folder / "log.txt");
    int seen = 0;
    // Only whole-line matches count. A message logged on each frame that builds maps would give a
    // count above 1.
    for (std::string line; std::getline(log, line);) seen += line == c.line ? 1 : 0;
    EXPECT_EQ(seen, 1) << "the log holds one line: " << c.line;
  }
}

// A 64 x 32 environment of 0.5 grey, with the bad values written over texels apart.
void writeEnvironment(const fs::path& file, const std::vector<float>& bad) {
  hk::Bitmap* image = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(image->Init(64, 32, 96), hk::IMAGERESULT_OK);
  // One row of 64 RGB float texels, all 0.5, is copied into each of the 32 lines.
  std::vector<float> row(64 * 3, 0.5f);
  for (hk::Int32 y = 0; y < 32; ++y) ASSERT_TRUE(image->SetLine(y, row.data()));
  for (std::size_t k = 0; k < bad.size(); ++k) {
    const float texel[3] = {bad[k], bad[k], bad[k]};
    // Texel k lands at ((5 + 13k) mod 64, (3 + 7k) mod 32). For the six-value case this gives
    // (5,3), (18,10), (31,17), (44,24), (57,31) and (6,6), so no bad value overwrites another.
    ASSERT_TRUE(image->SetPixelCnt(hk::Int32(5 + 13 * k) % 64, hk::Int32(3 + 7 * k) % 32, 1, texel,
                                   hk::PIXELFORMAT_RGB_F32));
  }
  // EXR holds float texels, so values far outside 0..1, and NaN, are written as floats.
  ASSERT_TRUE(image->Save(hk::Filename(file.string()), hk::FILEFORMAT_EXR));
  hk::Bitmap::Free(image);
}

// Mean of the RGB values of OUT/IMAGE; fails the test on a value that is not finite or
// is negative.
double checkedMean(const fs::path& out, const char* image) {
  hk::Bitmap* frame = hk::Bitmap::Alloc(HK_HERE);
  EXPECT_EQ(frame->Load(hk::Filename((out / image).string())), hk::IMAGERESULT_OK) << image;
  // One line buffer of width times channels floats is reused for every row.
  std::vector<float> line(std::size_t(frame->GetBw()) * std::size_t(frame->GetChannelCount()));
  double sum = 0.0;
  int bad = 0;
  for (hk::Int32 y = 0; y < frame->GetBh(); ++y) {
    frame->GetLine(y, line.data());
    for (std::size_t i = 0; i < line.size(); ++i) {
      // With four channels the fourth is skipped, so only RGB enter the mean.
      if (frame->GetChannelCount() == 4 && i % 4 == 3) continue;
      // Bad values are counted, not summed, so a single NaN cannot turn the whole mean into NaN.
      if (!std::isfinite(line[i]) || line[i] < 0.0f) ++bad;
      else sum += line[i];
    }
  }
  EXPECT_EQ(bad, 0) << image << ": values that are not finite or are negative";
  // The sum is divided by width times height times 3, so bad values weigh as zeros. A 48 x 24
  // frame divides by 3456.
  const double mean = sum / double(frame->GetBw()) / double(frame->GetBh()) / 3.0;
  hk::Bitmap::Free(frame);
  return mean;
}

// All three materials link the sky, so the rough, mirror-like and transparent spheres each read
// the environment's maps.
TEST_F(e2eSky, BadTexelsInTheEnvironmentLeaveEveryPictureFinite) {
  const std::string scene = R"({
    "materials": [
      {"type": "QUARTZWICK MATERIAL", "name": "Clay", "parameters": {"QW_MATERIAL_SKY_LINK": {"link": "Sky"},
       "QW_MATERIAL_ROUGHNESS": 0.8, "QW_MATERIAL_USE_NORMAL": false}},
      {"type": "QUARTZWICK MATERIAL", "name": "Chrome", "parameters": {"QW_MATERIAL_SKY_LINK": {"link": "Sky"},
       "QW_MATERIAL_REFLECTANCE_MODE": "Metalness", "QW_MATERIAL_REFLECTANCE_STRENGTH": 1.0,
       "QW_MATERIAL_ROUGHNESS": 0.05, "QW_MATERIAL_USE_NORMAL": false}},
      {"type": "QUARTZWICK MATERIAL", "name": "Glass", "parameters": {"QW_MATERIAL_SKY_LINK": {"link": "Sky"},
       "QW_MATERIAL_ROUGHNESS": 0.1, "QW_MATERIAL_USE_NORMAL": false,
       "QW_MATERIAL_USE_TRANSPARENCY": true, "QW_MATERIAL_TRANSPARENCY": 0.5}}
    ],
    "objects": [
      {"type": "QUARTZWICK SKY", "name": "Sky", "parameters": {"QW_SKY_IMAGE": "env.exr", "QW_SKY_MODE": "Prefiltered"}},
      {"type": "sphere", "position": [-230, 0, 0], "tags": [{"type": "texture", "material": "Clay"}]},
      {"type": "sphere", "position": [0, 0, 0], "tags": [{"type": "texture", "material": "Chrome"}]},
      {"type": "sphere", "position": [230, 0, 0], "tags": [{"type": "texture", "material": "Glass"}]}
    ],
    "camera": {"position": [0, 0, -700], "fov": 60},
    "render": {"width": 48, "height": 24}
  })";
  // The scene is written once; between cases only env.exr changes.
  qwtest::writeFile(work_.path() / "scene.json", scene);
  struct Case {
    const char* name;
    std::vector<float> bad;
    bool likeClean;  // the picture stays as without the bad texels
  };
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // A huge texel is real light, so the picture brightens, but nothing turns negative
  // opposite it where the irradiance's few bands ring; an infinite one is held to the
  // top of the range like any value beyond it, so it shows as a huge one does.
  const Case cases[] = {{"clean", {}, true},
                        {"NaN and negative texels", {-inf, nan, -1000, -1000, -1000, -1000}, true},
                        {"one huge texel", {1e30f}, false},
                        {"one infinite texel", {inf}, false}};
  // Later cases compare against values stored by earlier ones. The order in cases therefore
  // matters: clean first, and the huge texel before the infinite one.
  double cleanFinal = 0.0, cleanViewport = 0.0, hugeFinal = 0.0, hugeViewport = 0.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeEnvironment(work_.path() / "env.exr", c.bad);
    ASSERT_EQ(render(work_.path() / "scene.json"), 0);
    // Both the final render and the viewport must hold only finite, non-negative values.
    const double final = checkedMean(out_.path(), "final.exr");
    const double viewport = checkedMean(out_.path(), "viewport.exr");
    if (c.bad.empty()) {
      cleanFinal = final;
      cleanViewport = viewport;
      EXPECT_GT(final, 0.05) << "the environment lights the spheres";
      continue;
    }
    // The huge case is recognised by its exact bad list and stores the reference. The infinite
    // case, the only other case that is not likeClean, must match it within 0.01 percent.
    if (c.bad == std::vector<float>{1e30f}) {
      hugeFinal = final;
      hugeViewport = viewport;
    } else if (!c.likeClean) {
      EXPECT_NEAR(final, hugeFinal, 1e-4 * hugeFinal);
      EXPECT_NEAR(viewport, hugeViewport, 1e-4 * hugeViewport);
    }
    // Only likeClean cases go on to the clean comparison. The clean case already left at the
    // earlier continue.
    if (!c.likeClean) continue;
    // A few texels of 2048 going dark changes the light a little, not the picture.
    EXPECT_NEAR(final, cleanFinal, 0.05 * cleanFinal);
    // The 5 percent tolerance is relative to the clean means recorded in the first case.
    EXPECT_NEAR(viewport, cleanViewport, 0.05 * cleanViewport);
  }
}

}  // namespace
