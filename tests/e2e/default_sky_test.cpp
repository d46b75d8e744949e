// The default sky from a scene file end to end: a sky whose "Default sky" switch the file
// turns on lights every QuartzWick material and sky plane that links no sky, and the post
// effect's background, as in a document where a person switched it on.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostkit/bitmap.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces every `from` in `s` with `to`; answers how many there were.
int replaceAll(std::string& s, const std::string& from, const std::string& to) {
  int n = 0;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()), ++n)
    s.replace(at, from.size(), to);
  return n;
}

class e2eDefaultSky : public ::testing::Test {
 protected:
  // Runs qwhost with `args`; answers its exit status and keeps its output in `log_`.
  int run(const std::vector<std::string>& args) {
    const int rc = qwtest::runQwhostCommand(QWHOST_PATH, args, settings_.path(), work_.path() / "log.txt");
    log_ = text(work_.path() / "log.txt");
    return rc;
  }
  // Writes `scene` into a folder of its own beside the example's sky image and renders it
  // at `w` x `h`; answers the output folder.
  fs::path render(const std::string& name, const std::string& scene, int w, int h) {
    const fs::path dir = work_.path() / name;
    fs::create_directories(dir);
    fs::copy_file(fs::path(QW_SOURCE_DIR) / "examples" / "sky.hdr", dir / "sky.hdr");
    qwtest::writeFile(dir / "scene.json", scene);
    EXPECT_EQ(run({"render", (dir / "scene.json").string(), "--out", (dir / "out").string(), "--width",
                   std::to_string(w), "--height", std::to_string(h)}),
              0)
        << name << ": " << log_;
    return dir / "out";
  }
  // The scene as written back right after loading (the bug-report command changes nothing).
  json loaded(const std::string& name, const std::string& scene) {
    const fs::path dir = work_.path() / name;
    qwtest::writeFile(dir / "scene.json", scene);
    EXPECT_EQ(run({"command", "1037724", (dir / "scene.json").string(), "--out", (dir / "out").string(), "--answer",
                   "no"}),
              0)
        << name << ": " << log_;
    return json::parse(text(dir / "out" / "before.json"), nullptr, false);
  }
  hk::Bitmap* image(const fs::path& out, const char* picture) {
    hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
    EXPECT_EQ(b->Load(hk::Filename((out / picture).string())), hk::IMAGERESULT_OK) << out / picture;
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
  std::string log_;
  qwtest::TempDir settings_, work_;
};

constexpr const char* kWithoutSky = "without a sky";

// The post example with its five sky links taken out: with "Default sky" on it renders as
// the linked example does in both pictures; with the switch off its materials go dark and
// the runner names them.
TEST_F(e2eDefaultSky, ThePostExampleWithTheDefaultSkyInPlaceOfItsLinksRendersAsLinked) {
  const std::string example = text(fs::path(QW_SOURCE_DIR) / "examples" / "post.json");
  std::string unlinked = example;
  ASSERT_EQ(replaceAll(unlinked, R"("QW_MATERIAL_SKY_LINK": {"link": "Sky"}, )", ""), 4);
  ASSERT_EQ(replaceAll(unlinked, R"("QW_SKYPLANE_SKY_LINK": {"link": "Sky"}, )", ""), 1);
  std::string withDefault = unlinked;
  ASSERT_EQ(replaceAll(withDefault, R"("QW_SKY_SUN_BRIGHTNESS": 1.2})",
                       R"("QW_SKY_SUN_BRIGHTNESS": 1.2, "QW_SKY_DEFAULT": true})"),
            1);

  const fs::path linked = render("linked", example, 320, 180);
  EXPECT_EQ(log_.find(kWithoutSky), std::string::npos) << log_;
  const fs::path byDefault = render("default", withDefault, 320, 180);
  EXPECT_EQ(log_.find(kWithoutSky), std::string::npos) << log_;
  const fs::path none = render("none", unlinked, 320, 180);
  EXPECT_NE(log_.find(kWithoutSky), std::string::npos) << log_;

  for (const char* picture : {"viewport.exr", "final.exr"}) {
    SCOPED_TRACE(picture);
    const hk::Bitmap *a = image(linked, picture), *b = image(byDefault, picture), *c = image(none, picture);
    const double same = qwtest::meanDifference(a, b), dark = qwtest::meanDifference(a, c);
    std::printf("default sky against the links, %s: mean difference %.5f (no sky at all: %.5f)\n", picture, same,
                dark);
    EXPECT_LT(same, 0.005);
    EXPECT_GT(dark, 0.02) << "the comparison sees a missing sky";
    // The sky-plane floor and the chrome sphere take their light from the sky.
    EXPECT_NEAR(mean(b, 20, 150, 300, 175), mean(a, 20, 150, 300, 175), 0.01) << "floor";
    EXPECT_NEAR(mean(b, 120, 68, 140, 88), mean(a, 120, 68, 140, 88), 0.01) << "chrome";
  }
  // Behind the final render the sky is the post's background.
  const hk::Bitmap* final = image(byDefault, "final.exr");
  EXPECT_GT(mean(final, 20, 5, 300, 30), 0.1) << "the sky behind the objects";
}

// Of two skies the file switches on, the later is the default and the earlier's switch is
// off, as after a person switched them on in that order; a switch the file leaves off is no
// change and takes nothing from the default. Either document writes back as it loaded.
TEST_F(e2eDefaultSky, OfTwoSkiesSwitchedOnTheLaterOneIsTheDefault) {
  struct Case {
    const char* name;
    const char* second;  // the second sky's switch as the file gives it
    bool firstOn, secondOn;
  };
  const Case cases[] = {{"both_on", "true", false, true}, {"second_off", "false", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string scene = std::string(R"({"objects": [
      {"type": "QUARTZWICK SKY", "name": "First", "parameters": {"QW_SKY_DEFAULT": true}},
      {"type": "QUARTZWICK SKY", "name": "Second", "parameters": {"QW_SKY_DEFAULT": )") +
                              c.second + "}}]}";
    const json doc = loaded(c.name, scene);
    ASSERT_TRUE(doc.is_object()) << log_;
    const json& objects = doc["objects"];
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0]["parameters"]["QW_SKY_DEFAULT"], c.firstOn);
    EXPECT_EQ(objects[1]["parameters"]["QW_SKY_DEFAULT"], c.secondOn);
    const std::string written = text(work_.path() / c.name / "out" / "before.json");
    EXPECT_EQ(loaded(std::string(c.name) + "_again", written).dump(), doc.dump());
  }
}

// The runner's summary and the pictures agree: a QuartzWick material that finds the
// default sky is lit and not named; one that finds no sky is dark and named.
TEST_F(e2eDefaultSky, AMaterialThatFindsTheDefaultSkyIsLitAndNotNamed) {
  struct Case {
    const char* name;
    const char* skyParameters;
    bool lit;
  };
  const Case cases[] = {
      {"default_on", R"("QW_SKY_IMAGE": "sky.hdr", "QW_SKY_DEFAULT": true)", true},
      {"default_off", R"("QW_SKY_MODE": "Prefiltered")", false},
  };
  std::vector<double> ball;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string scene = std::string(R"({
      "materials": [{"type": "QUARTZWICK MATERIAL", "name": "Chrome",
                     "parameters": {"QW_MATERIAL_REFLECTANCE_MODE": "Metalness", "QW_MATERIAL_ROUGHNESS": 0.1,
                                    "QW_MATERIAL_ALBEDO_COLOR": [0.9, 0.9, 0.9]}}],
      "objects": [{"type": "QUARTZWICK SKY", "name": "Sky", "parameters": {)") +
                              c.skyParameters + R"(}},
                  {"type": "sphere", "position": [0, 0, 300], "parameters": {"radius": 100},
                   "tags": [{"type": "texture", "material": "Chrome"}]}],
      "lights": [{"parameters": {"brightness": 0}}]})";
    const fs::path out = render(c.name, scene, 48, 32);
    const std::size_t named = log_.find(kWithoutSky);
    EXPECT_EQ(named == std::string::npos, c.lit) << log_;
    if (named != std::string::npos) {
      EXPECT_NE(log_.find("Chrome", named), std::string::npos) << log_;
    }
    ball.push_back(mean(image(out, "final.exr"), 20, 12, 28, 20));
  }
  EXPECT_GT(ball[0], 0.05) << "the environment lights the sphere";
  EXPECT_LT(ball[1], 0.2 * ball[0]);
}

}  // namespace
