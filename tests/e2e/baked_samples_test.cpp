// A shader's samples beyond what a float holds, on a QuartzWick material's albedo: the
// viewport's bake writes an infinitely bright sample white and an infinitely dark one
// black, and the final render counts them the same, so both pictures show what the
// albedo's largest and smallest values (1 and 0) show, and agree.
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

// A white colour shader of the given brightness, on the albedo of a sphere under a light.
json scene(double brightness) {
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
  s["materials"][0]["shaders"][0]["parameters"]["brightness"] = brightness;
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
    double brightness, like;  // the sample's brightness, and the brightness whose pictures it shows
  };
  const Case cases[] = {{1e300, 1.0}, {-1e300, 0.0}};
  auto render = [&](double brightness, const char* name) {
    const fs::path file = work.path() / (std::string(name) + ".json"), out = work.path() / name;
    qwtest::writeFile(file, scene(brightness).dump());
    EXPECT_EQ(qwtest::runQwhostRender(QWHOST_PATH, file, out, settings.path(), work.path() / "log.txt"), 0);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.brightness > 0.0 ? "brightness 1e300" : "brightness -1e300");
    const fs::path beyond = render(c.brightness, "beyond"), like = render(c.like, "like");
    for (const char* picture : {"viewport.exr", "final.exr"}) {
      const double got = middle(beyond, picture), want = middle(like, picture);
      std::printf("brightness %g, %s: middle %.4f, as brightness %g: %.4f\n", c.brightness, picture, got, c.like, want);
      EXPECT_NEAR(got, want, 0.005) << picture;
    }
    EXPECT_NEAR(middle(beyond, "viewport.exr"), middle(beyond, "final.exr"), 0.01) << "the two pictures agree";
  }
}

}  // namespace
