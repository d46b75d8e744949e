// A shader's samples beyond what a float holds, on a QuartzWick material's albedo, from a
// colour shader's brightness or a filter over it: the viewport's bake writes an infinitely
// bright sample white and an infinitely dark one black, and the final render counts them
// the same, so both pictures show what the albedo's largest and smallest values (1 and
// 0) show, and agree.
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostkit/bitmap.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A white colour shader on the albedo of a sphere under a light, its value scaled by the
// colour shader's brightness, or by a filter over it (which the bake samples in a copy).
json scene(double factor, bool filter) {
  json s = json::parse(R"({
    "materials": [{"type": "QUARTZWICK MATERIAL", "name": "Mat",
                   "parameters": {"QW_MATERIAL_ALBEDO_SHADER": {"link": "White"}},
                   "shaders": [{"type": "color", "name": "White", "parameters": {"color": [1, 1, 1]}}]}],
    "objects": [
      {"type": "light", "name": "Sun", "parameters": {"kind": "distant"}},
      {"type": "sphere", "name": "Ball", "parameters": {"radius": 100.0}, "tags": [{"type": "texture", "material": "Mat"}]}
    ],
    "camera": {"position": [0, 0, -300], "fov": 60},
    "render": {"width": 32, "height": 24}
  })");
  json& mat = s["materials"][0];
  if (!filter) {
    mat["shaders"][0]["parameters"]["brightness"] = factor;
    return s;
  }
  mat["shaders"] = json::array({{{"type", "filter"},
                                 {"name", "Scaled"},
                                 {"parameters", {{"input", {{"link", "White"}}}, {"scale", factor}}},
                                 {"shaders", mat["shaders"]}}});
  mat["parameters"]["QW_MATERIAL_ALBEDO_SHADER"] = {{"link", "Scaled"}};
  return s;
}

// Mean luminance of the sphere's middle in OUT/PICTURE.
double middle(const fs::path& out, const char* picture) {
  hk::Bitmap frame;
  EXPECT_EQ(frame.Load(hk::Filename((out / picture).string())), hk::IMAGERESULT_OK) << picture;
  return qwtest::meanLuminance(&frame, 12, 8, 20, 16);
}

TEST(e2eBakedSamples, SamplesBeyondAnyFloatShowAsTheAlbedosEndsInBothPictures) {
  qwtest::TempDir settings, work;
  struct Case {
    const char* name;
    double factor, like;  // the sample's factor, and the factor whose pictures it shows
    bool filter;
  };
  const Case cases[] = {{"brightness 1e300", 1e300, 1.0, false},
                        {"brightness -1e300", -1e300, 0.0, false},
                        {"a filter's scale 1e300", 1e300, 1.0, true}};
  auto render = [&](const json& scene, const char* name) {
    const fs::path file = work.path() / (std::string(name) + ".json"), out = work.path() / name;
    qwtest::writeFile(file, scene.dump());
    EXPECT_EQ(qwtest::runQwhostRender(QWHOST_PATH, file, out, settings.path(), work.path() / "log.txt"), 0);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path beyond = render(scene(c.factor, c.filter), "beyond");
    const fs::path like = render(scene(c.like, false), "like");
    for (const char* picture : {"viewport.exr", "final.exr"}) {
      const double got = middle(beyond, picture), want = middle(like, picture);
      std::printf("%s, %s: middle %.4f, as %g: %.4f\n", c.name, picture, got, c.like, want);
      EXPECT_NEAR(got, want, 0.005) << picture;
    }
    EXPECT_NEAR(middle(beyond, "viewport.exr"), middle(beyond, "final.exr"), 0.01) << "the two pictures agree";
  }
}

}  // namespace
