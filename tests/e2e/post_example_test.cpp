// The post-effect example end to end: ambient occlusion in the creases, bloom beyond the
// highlights, the tone map and the vignette; switching each off in the scene file takes
// its mark away.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "hostkit/bitmap.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPostParameters = R"("parameters": {"QW_POST_VIGNETTE": true, "QW_POST_VIGNETTE_INTENSITY": 0.6})";

class e2ePost : public ::testing::Test {
 protected:
  // The example with its post's parameters extended by `more` (JSON members), rendered
  // into its own folder; answers that folder.
  fs::path render(const std::string& name, const std::string& more, bool postOn = true) {
    std::ifstream in(fs::path(QW_SOURCE_DIR) / "examples" / "post.json");
    std::stringstream text;
    text << in.rdbuf();
    std::string scene = text.str();
    if (!postOn) {
      const std::string post = R"({"type": "QUARTZWICK POST", )";
      const std::size_t p = scene.find(post);
      EXPECT_NE(p, std::string::npos) << "the example's post moved";
      if (p != std::string::npos) scene.insert(p + post.size(), R"("enabled": false, )");
    }
    const std::size_t at = scene.find(kPostParameters);
    EXPECT_NE(at, std::string::npos) << "the example's post parameters moved";
    if (at != std::string::npos && !more.empty()) {
      // A key the example sets already takes the new value (a scene names each key once).
      const std::string key = more.substr(0, more.find(':') + 1);
      const std::size_t close = at + std::string(kPostParameters).size() - 1;
      const std::size_t own = scene.find(key, at);
      if (own != std::string::npos && own < close) {
        const std::size_t end = scene.find_first_of(",}", own);
        scene.replace(own, end - own, more);
      } else {
        scene.insert(close, ", " + more);
      }
    }
    // At a third of the example's size (960 x 540): the regions below are chosen there.
    const std::string size = R"("width": 960, "height": 540)";
    const std::size_t sized = scene.find(size);
    EXPECT_NE(sized, std::string::npos) << "the example's size moved";
    if (sized != std::string::npos) scene.replace(sized, size.size(), R"("width": 320, "height": 180)");
    const fs::path dir = work_.path() / name;
    fs::create_directories(dir);
    fs::copy_file(fs::path(QW_SOURCE_DIR) / "examples" / "sky.hdr", dir / "sky.hdr");
    qwtest::writeFile(dir / "scene.json", scene);
    const int rc = qwtest::runQwhostRender(QWHOST_PATH, dir / "scene.json", dir / "out", settings_.path(), dir / "log.txt");
    EXPECT_EQ(rc, 0) << name;
    std::ifstream log(dir / "log.txt");
    std::stringstream l;
    l << log.rdbuf();
    EXPECT_EQ(l.str().find("QUARTZWICK POST"), std::string::npos) << l.str();
    EXPECT_EQ(l.str().find("Error"), std::string::npos) << l.str();
    return dir / "out";
  }
  // A float image of a render (owned by the test): the viewport's, or the final one.
  hk::Bitmap* image(const fs::path& out, const char* picture = "viewport.exr") {
    hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
    EXPECT_EQ(b->Load(hk::Filename((out / picture).string())), hk::IMAGERESULT_OK);
    images_.push_back(b);
    return b;
  }
  static double mean(const hk::Bitmap* b, int x0, int y0, int x1, int y1) {
    return qwtest::meanLuminance(b, x0, y0, x1, y1);
  }
  void TearDown() override {
    for (hk::Bitmap*& b : images_) hk::Bitmap::Free(b);
  }
  std::vector<hk::Bitmap*> images_;
  qwtest::TempDir settings_, work_;
};

// At 320 x 180 the spheres and the box stand on the ground along rows 95 to 110.
TEST_F(e2ePost, OcclusionDarkensWhereObjectsMeetTheGround) {
  const hk::Bitmap *on = image(render("on", "")), *off = image(render("ssao_off", R"("QW_POST_SSAO": false)"));
  // Right under the box's front edge, and open ground in front of everything.
  const double creaseOn = mean(on, 170, 108, 215, 112), creaseOff = mean(off, 170, 108, 215, 112);
  const double openOn = mean(on, 140, 140, 180, 150), openOff = mean(off, 140, 140, 180, 150);
  EXPECT_LT(creaseOn, 0.9 * creaseOff);
  EXPECT_NEAR(openOn / openOff, 1.0, 0.03);
}

TEST_F(e2ePost, BrightHighlightsBloomBeyondTheirEdges) {
  const hk::Bitmap *on = image(render("on", "")), *off = image(render("bloom_off", R"("QW_POST_BLOOM": false)"));
  // The cloud the chrome sphere reflects (rows 66 to 74) is brighter than the bloom
  // threshold; the rows just above it are not, and brighten only by its bloom.
  const double coreOn = mean(on, 112, 68, 124, 72), coreOff = mean(off, 112, 68, 124, 72);
  const double nearOn = mean(on, 112, 63, 122, 65), nearOff = mean(off, 112, 63, 122, 65);
  const double farOn = mean(on, 10, 150, 30, 160), farOff = mean(off, 10, 150, 30, 160);
  EXPECT_GT(coreOn, coreOff + 0.1);
  EXPECT_GT(nearOn, nearOff + 0.02);
  EXPECT_NEAR(farOn / farOff, 1.0, 0.03);
}

TEST_F(e2ePost, TheToneMapAndTheVignetteShowAndTheFinalRenderAgreesRegionByRegion) {
  const fs::path out = render("on", "");
  const hk::Bitmap* on = image(out);
  struct region {
    const char* name;
    int x0, y0, x1, y1;
    double limit;
  };
  const region regions[] = {{"rough clay", 58, 68, 78, 88, 0.02}, {"mirror", 120, 68, 140, 88, 0.02},
                            {"tiled box", 183, 73, 203, 93, 0.02}, {"glass", 241, 68, 261, 88, 0.02},
                            {"ground", 20, 150, 300, 175, 0.02},  {"sky", 20, 5, 300, 30, 0.02},
                            {"vignetted corner", 0, 170, 10, 180, 0.02}};
  // The final render runs the same chain over the CPU renderer's image, sky behind; and
  // without the post the two pictures agree as well, but for the sky: behind a final
  // render it is the post's work, without it the renderer's own background shows.
  const fs::path plain = render("post_off", "", false);
  for (const fs::path& folder : {out, plain}) {
    const hk::Bitmap *viewport = image(folder), *final = image(folder, "final.exr");
    for (const region& r : regions) {
      if (folder == plain && std::string(r.name) == "sky") continue;
      const double v = mean(viewport, r.x0, r.y0, r.x1, r.y1), f = mean(final, r.x0, r.y0, r.x1, r.y1);
      std::printf("post example (%s), %s: viewport %.4f, final %.4f\n", folder.parent_path().filename().c_str(),
                  r.name, v, f);
      EXPECT_LE(std::fabs(v - f), r.limit) << folder << " " << r.name;
    }
  }
  const hk::Bitmap* noVignette = image(render("vignette_off", R"("QW_POST_VIGNETTE": false)"));
  const hk::Bitmap* noToneMap = image(render("tonemap_off", R"("QW_POST_TONEMAP": false)"));
  const double cornerOn = mean(on, 0, 170, 10, 180), cornerOff = mean(noVignette, 0, 170, 10, 180);
  const double centreOn = mean(on, 155, 85, 165, 95), centreOff = mean(noVignette, 155, 85, 165, 95);
  EXPECT_LT(cornerOn, 0.7 * cornerOff);
  EXPECT_NEAR(centreOn / centreOff, 1.0, 0.03);
  const double groundToned = mean(on, 150, 120, 170, 130), groundLinear = mean(noToneMap, 150, 120, 170, 130);
  EXPECT_GT(std::fabs(groundToned / groundLinear - 1.0), 0.1);
}

}  // namespace
