// A shader's samples beyond what a float holds, on a QuartzWick material's albedo: no single
// value reaches that far (a colour's brightness and a filter's scale end at 100), but a
// layer that multiplies a shader by itself, a few deep, does. The viewport's bake writes an
// infinitely bright sample white and an infinitely dark one black, and the final render
// counts them the same, so both pictures show what the albedo's largest and smallest
// values (1 and 0) show, and agree.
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

// How the albedo's shader reaches its sample.
enum class Reach {
  Colour,    // a white colour shader at `factor` brightness
  Squared,   // that colour multiplied by itself by nested layers, kSquarings deep
  Inverted,  // the squared one through a filter that inverts it
  Scaled,    // the squared one through a filter that scales it by 100
};

// Each squaring doubles the exponent: white at brightness 100 (about 5.6e4 once linear)
// passes a float's largest value (3.4e38) at the fourth.
constexpr int kSquarings = 4;

// A sphere under a light whose QuartzWick material takes its albedo from the shader `reach`
// builds.
json scene(Reach reach, double factor = 100.0) {
  json s = json::parse(R"({
    "materials": [{"type": "QUARTZWICK MATERIAL", "name": "Mat"}],
    "objects": [
      {"type": "light", "name": "Sun", "parameters": {"kind": "distant"}},
      {"type": "sphere", "name": "Ball", "parameters": {"radius": 100.0}, "tags": [{"type": "texture", "material": "Mat"}]}
    ],
    "camera": {"position": [0, 0, -300], "fov": 60},
    "render": {"width": 32, "height": 24}
  })");
  json shader = {{"type", "color"}, {"name", "White"}, {"parameters", {{"color", {1, 1, 1}}, {"brightness", factor}}}};
  if (reach != Reach::Colour)
    for (int i = 1; i <= kSquarings; ++i) {
      const std::string input = shader["name"];
      shader = {{"type", "layer"},
                {"name", "Squared" + std::to_string(i)},
                {"parameters", {{"mode", 2019}, {"base", {{"link", input}}}, {"top", {{"link", input}}}}},
                {"shaders", json::array({shader})}};
    }
  if (reach == Reach::Inverted || reach == Reach::Scaled) {
    const std::string input = shader["name"];
    json parameters = {{"input", {{"link", input}}}};
    if (reach == Reach::Inverted) parameters["invert"] = true;
    else parameters["scale"] = 100.0;
    shader = {{"type", "filter"}, {"name", "Filtered"}, {"parameters", parameters}, {"shaders", json::array({shader})}};
  }
  json& mat = s["materials"][0];
  mat["parameters"]["QW_MATERIAL_ALBEDO_SHADER"] = {{"link", shader["name"]}};
  mat["shaders"] = json::array({shader});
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
    Reach reach;
    double like;  // the brightness of the white colour whose pictures it shows
  };
  const Case cases[] = {{"squared beyond a float", Reach::Squared, 1.0},
                        {"inverted beyond a float", Reach::Inverted, 0.0},
                        {"scaled beyond a float", Reach::Scaled, 1.0}};
  auto render = [&](const json& scene, const char* name) {
    const fs::path file = work.path() / (std::string(name) + ".json"), out = work.path() / name;
    qwtest::writeFile(file, scene.dump());
    EXPECT_EQ(qwtest::runQwhostRender(QWHOST_PATH, file, out, settings.path(), work.path() / "log.txt"), 0);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path beyond = render(scene(c.reach), "beyond");
    const fs::path like = render(scene(Reach::Colour, c.like), "like");
    for (const char* picture : {"viewport.exr", "final.exr"}) {
      const double got = middle(beyond, picture), want = middle(like, picture);
      std::printf("%s, %s: middle %.4f, as %g: %.4f\n", c.name, picture, got, c.like, want);
      EXPECT_NEAR(got, want, 0.005) << picture;
    }
    EXPECT_NEAR(middle(beyond, "viewport.exr"), middle(beyond, "final.exr"), 0.01) << "the two pictures agree";
  }
}

}  // namespace
