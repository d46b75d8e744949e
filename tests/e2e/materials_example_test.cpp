// The materials example end to end: QuartzWick materials lit by the sky and the lights,
// on a sky-plane ground; and image checks that follow from a material's parameters and
// its sky (a uniform environment shades a uniform material uniformly; a brighter one
// never makes it darker).

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostkit/bitmap.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void writeUniformEnvironment(const fs::path& file, float value) {
  hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(b->Init(64, 32, 96), hk::IMAGERESULT_OK);
  const std::vector<float> row(64 * 3, value);
  for (hk::Int32 y = 0; y < 32; ++y) b->SetLine(y, row.data());
  EXPECT_TRUE(b->Save(hk::Filename(file.string()), hk::FILEFORMAT_EXR));
  hk::Bitmap::Free(b);
}

class e2eMaterials : public ::testing::Test {
 protected:
  int render(const fs::path& scene) {
    return qwtest::runQwhostRender(QWHOST_PATH, scene, out_.path(), settings_.path(), work_.path() / "log.txt");
  }

  hk::Vector pixel(hk::Int32 x, hk::Int32 y) {
    const qwtest::FramePixel p = qwtest::readViewportPixel(out_.path(), x, y);
    return hk::Vector(p.r, p.g, p.b);
  }

  // The float images the last render wrote, freed with the object.
  struct Frames {
    hk::Bitmap* viewport = hk::Bitmap::Alloc(HK_HERE);
    hk::Bitmap* final = hk::Bitmap::Alloc(HK_HERE);
    ~Frames() {
      hk::Bitmap::Free(viewport);
      hk::Bitmap::Free(final);
    }
  };
  void loadFrames(Frames& f) {
    ASSERT_EQ(f.viewport->Load(hk::Filename((out_.path() / "viewport.exr").string())), hk::IMAGERESULT_OK);
    ASSERT_EQ(f.final->Load(hk::Filename((out_.path() / "final.exr").string())), hk::IMAGERESULT_OK);
  }

  std::string log() {
    std::string text;
    if (FILE* f = std::fopen((work_.path() / "log.txt").c_str(), "r")) {
      char buf[4096];
      size_t n = 0;
      while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    return text;
  }
  // A matte sphere filling the middle of a 64 x 64 view under a sky of one value and a
  // light without colour: only the environment lights it.
  fs::path uniformScene(float environment) {
    const std::string env = "env" + std::to_string(int(environment * 100)) + ".exr";
    writeUniformEnvironment(work_.path() / env, environment);
    const fs::path scene = work_.path() / ("uniform" + std::to_string(int(environment * 100)) + ".json");
    qwtest::writeFile(scene, R"({
      "materials": [{"type": "QUARTZWICK MATERIAL", "name": "Matte",
        "parameters": {"QW_MATERIAL_SKY_LINK": {"link": "Sky"}, "QW_MATERIAL_ALBEDO_COLOR": [0.6, 0.5, 0.4],
                       "QW_MATERIAL_USE_REFLECTANCE": false, "QW_MATERIAL_ROUGHNESS": 1.0,
                       "QW_MATERIAL_USE_NORMAL": false}}],
      "objects": [
        {"type": "QUARTZWICK SKY", "name": "Sky", "parameters": {"QW_SKY_IMAGE": ")" + env + R"(", "QW_SKY_MODE": "Prefiltered"}},
        {"type": "light", "name": "Dark", "parameters": {"kind": "distant", "brightness": 0.0}},
        {"type": "sphere", "name": "Ball", "parameters": {"radius": 100.0},
         "tags": [{"type": "texture", "material": "Matte"}]}],
      "camera": {"name": "Camera", "position": [0, 0, -400], "rotation": [0, 0, 0], "fov": 60},
      "render": {"width": 64, "height": 64}})");
    return scene;
  }
  qwtest::TempDir settings_, out_, work_;
};

TEST_F(e2eMaterials, TheExampleShowsEachMaterialLitByTheSkyOnASkyPlaneGround) {
  ASSERT_EQ(render(fs::path(QW_SOURCE_DIR) / "examples" / "materials.json"), 0) << log();
  EXPECT_EQ(log().find("does not compile"), std::string::npos) << log();
  EXPECT_EQ(log().find("Error"), std::string::npos) << log();
  const hk::Vector clay = pixel(68, 80);
  EXPECT_GT(clay.x, 2.0 * clay.y) << "the rough dielectric keeps its red albedo";
  const hk::Vector mirrorTop = pixel(130, 64);
  EXPECT_GT(mirrorTop.z, mirrorTop.x) << "the smooth metal mirrors the blue sky above it";
  const hk::Vector glass = pixel(252, 78);
  EXPECT_GT(glass.y, glass.x) << "the transparent material shows its green tint";
  // The ground is the sky below the horizon: the same colour as the sky box would show,
  // not the host's grey.
  const hk::Vector ground = pixel(300, 170);
  EXPECT_LT(ground.z, ground.x) << "brownish ground from the sky";
  EXPECT_GT(ground.x - ground.z, 0.01) << "not the host's grey";
  ASSERT_TRUE(fs::exists(out_.path() / "viewport.png"));
}

// The final render shows the same materials: the same colour cues at the same places,
// and the sky-plane ground, which both paths compute from the same sky, in the same
// colour where no shadow falls.
TEST_F(e2eMaterials, TheExampleFinalRenderShowsTheSameMaterialsAndGround) {
  ASSERT_EQ(render(fs::path(QW_SOURCE_DIR) / "examples" / "materials.json"), 0) << log();
  auto final = [&](int x, int y) {
    const qwtest::FramePixel p = qwtest::readFramePixel(out_.path(), "final.exr", x, y);
    return hk::Vector(p.r, p.g, p.b);
  };
  const hk::Vector clay = final(68, 80);
  EXPECT_GT(clay.x, 2.0 * clay.y) << "the rough dielectric keeps its red albedo";
  const hk::Vector mirrorTop = final(130, 64);
  EXPECT_GT(mirrorTop.z, mirrorTop.x) << "the smooth metal mirrors the blue sky above it";
  const hk::Vector glass = final(252, 78);
  EXPECT_GT(glass.y, glass.x) << "the transparent material shows its green tint";
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{150, 150}, {300, 170}, {20, 120}}) {
    const hk::Vector viewport = pixel(x, y), ground = final(x, y);
    EXPECT_NEAR(ground.x, viewport.x, 2.0 / 255.0) << x << "," << y;
    EXPECT_NEAR(ground.y, viewport.y, 2.0 / 255.0) << x << "," << y;
    EXPECT_NEAR(ground.z, viewport.z, 2.0 / 255.0) << x << "," << y;
  }
  EXPECT_EQ(qwtest::readFramePixel(out_.path(), "final.exr", 160, 5).a, 0.0) << "nothing behind the sky";
}

TEST_F(e2eMaterials, UniformEnvironmentShadesAUniformMaterialUniformly) {
  ASSERT_EQ(render(uniformScene(0.5f)), 0) << log();
  const hk::Vector centre = pixel(32, 32);
  EXPECT_GT(centre.x, 0.05) << "the environment lights the ball";
  EXPECT_GT(centre.x, centre.y) << "in its albedo's colour";
  EXPECT_GT(centre.y, centre.z);
  // Across the ball (inside its outline), the same shade within the viewport's tolerance.
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{24, 32}, {40, 32}, {32, 24}, {32, 40}, {27, 27}, {37, 37}}) {
    const hk::Vector p = pixel(x, y);
    EXPECT_NEAR(p.x, centre.x, 2.0 / 255.0) << x << "," << y;
    EXPECT_NEAR(p.y, centre.y, 2.0 / 255.0) << x << "," << y;
    EXPECT_NEAR(p.z, centre.z, 2.0 / 255.0) << x << "," << y;
  }
}

TEST_F(e2eMaterials, BrighterEnvironmentNeverMakesTheMaterialDarker) {
  ASSERT_EQ(render(uniformScene(0.25f)), 0) << log();
  const hk::Vector dim = pixel(32, 32);
  const hk::Vector dimEdge = pixel(24, 32);
  ASSERT_EQ(render(uniformScene(1.0f)), 0) << log();
  const hk::Vector bright = pixel(32, 32);
  const hk::Vector brightEdge = pixel(24, 32);
  EXPECT_GE(bright.x, dim.x);
  EXPECT_GE(bright.y, dim.y);
  EXPECT_GE(bright.z, dim.z);
  EXPECT_GE(brightEdge.x, dimEdge.x);
  // Linear in the environment: four times the light, four times the shade.
  EXPECT_NEAR(bright.x, 4.0 * dim.x, 0.02 + 0.05 * bright.x);
}

// An environment whose colour turns with the longitude: opposite directions around the
// vertical have clearly different colours, whatever way the image is laid on the sphere.
void writeTurningEnvironment(const fs::path& file) {
  hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(b->Init(128, 64, 96), hk::IMAGERESULT_OK);
  std::vector<float> row(128 * 3);
  for (hk::Int32 x = 0; x < 128; ++x) {
    const double phi = 2.0 * 3.14159265358979323846 * (x + 0.5) / 128.0;
    row[3 * x] = float(0.5 + 0.45 * std::cos(phi));
    row[3 * x + 1] = float(0.5 + 0.45 * std::sin(phi));
    row[3 * x + 2] = 0.2f;
  }
  for (hk::Int32 y = 0; y < 64; ++y) b->SetLine(y, row.data());
  EXPECT_TRUE(b->Save(hk::Filename(file.string()), hk::FILEFORMAT_EXR));
  hk::Bitmap::Free(b);
}

// Red and green shares: the colour's direction, apart from its brightness.
std::pair<double, double> hue(const hk::Vector& c) {
  const double sum = c.x + c.y + c.z;
  return {c.x / sum, c.y / sum};
}

// A sky turned 90 degrees about Y: the sky box, a sky-plane wall and a mirror sphere must
// all show the same environment in the same world direction (here -Z).
TEST_F(e2eMaterials, RotatedSkyShowsTheSameDirectionInSkyBoxSkyPlaneAndMirror) {
  writeTurningEnvironment(work_.path() / "turning.exr");
  const std::string head = R"({
    "materials": [
      {"type": "QUARTZWICK MATERIAL", "name": "Mirror",
       "parameters": {"QW_MATERIAL_SKY_LINK": {"link": "Sky"}, "QW_MATERIAL_ALBEDO_COLOR": [1, 1, 1],
                      "QW_MATERIAL_REFLECTANCE_MODE": "Metalness", "QW_MATERIAL_REFLECTANCE_STRENGTH": 1.0,
                      "QW_MATERIAL_ROUGHNESS": 0.0, "QW_MATERIAL_USE_NORMAL": false, "QW_MATERIAL_CUBEMAP_BIAS": 0.0}},
      {"type": "QUARTZWICK SKY MATERIAL", "name": "Wall", "parameters": {"QW_SKYPLANE_SKY_LINK": {"link": "Sky"}}}],
    "objects": [
      {"type": "QUARTZWICK SKY", "name": "Sky", "rotation": [90, 0, 0],
       "parameters": {"QW_SKY_IMAGE": "turning.exr", "QW_SKY_MODE": "Prefiltered"}},
      {"type": "light", "name": "Dark", "parameters": {"kind": "distant", "brightness": 0.0}})";
  auto scene = [&](const std::string& objects, const std::string& camera) {
    return head + objects + R"(],
    "camera": )" + camera + R"(,
    "render": {"width": 64, "height": 64}})";
  };
  const std::string ahead = R"({"name": "Camera", "position": [0, 0, -400], "rotation": [0, 0, 0], "fov": 40})";
  const std::string behind = R"({"name": "Camera", "position": [0, 0, 0], "rotation": [180, 0, 0], "fov": 40})";
  const fs::path mirror = work_.path() / "mirror.json", box = work_.path() / "box.json", wall = work_.path() / "wall.json";
  qwtest::writeFile(mirror, scene(R"(,
      {"type": "sphere", "name": "Ball", "parameters": {"radius": 100.0}, "tags": [{"type": "texture", "material": "Mirror"}]})",
                                  ahead));
  qwtest::writeFile(box, scene("", behind));
  qwtest::writeFile(wall, scene(R"(,
      {"type": "plane", "name": "WallPlane", "position": [0, 0, -300], "rotation": [0, 90, 0],
       "parameters": {"width": 3000.0, "height": 3000.0}, "tags": [{"type": "texture", "material": "Wall"}]})",
                                behind));

  ASSERT_EQ(render(box), 0) << log();
  const hk::Vector skyBox = pixel(32, 32);
  ASSERT_EQ(render(wall), 0) << log();
  const hk::Vector plane = pixel(32, 32);
  ASSERT_EQ(render(mirror), 0) << log();
  const hk::Vector reflected = pixel(32, 32);

  const auto [br, bg] = hue(skyBox);
  const auto [pr, pg] = hue(plane);
  const auto [mr, mg] = hue(reflected);
  EXPECT_GT(std::abs(br - bg), 0.1) << "the test direction must have a colour of its own";
  EXPECT_NEAR(pr, br, 0.05) << "sky-plane against sky box";
  EXPECT_NEAR(pg, bg, 0.05) << "sky-plane against sky box";
  EXPECT_NEAR(mr, br, 0.05) << "mirror against sky box";
  EXPECT_NEAR(mg, bg, 0.05) << "mirror against sky box";
}

// An environment of our own: a blue-to-white sky over a warm ground, with a small bright
// sun in the upper half, so every direction has its own colour and light.
void writeOwnEnvironment(const fs::path& file) {
  hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(b->Init(128, 64, 96), hk::IMAGERESULT_OK);
  std::vector<float> row(128 * 3);
  for (hk::Int32 y = 0; y < 64; ++y) {
    const float up = 1.0f - (y + 0.5f) / 32.0f;  // 1 at the zenith, 0 at the horizon, -1 at the nadir
    for (hk::Int32 x = 0; x < 128; ++x) {
      float* p = &row[3 * std::size_t(x)];
      if (up >= 0.0f) {
        p[0] = 0.9f - 0.6f * up;
        p[1] = 0.95f - 0.45f * up;
        p[2] = 1.0f;
      } else {
        p[0] = 0.45f;
        p[1] = 0.3f;
        p[2] = 0.15f;
      }
      if (std::abs(x - 40) <= 2 && std::abs(y - 14) <= 2) p[0] = p[1] = p[2] = 12.0f;
    }
    b->SetLine(y, row.data());
  }
  EXPECT_TRUE(b->Save(hk::Filename(file.string()), hk::FILEFORMAT_EXR));
  hk::Bitmap::Free(b);
}

// Mean of |viewport - final| over a rectangle of both linear pictures, all three channels.
double meanDifference(const hk::Bitmap& viewport, const hk::Bitmap& final, int x0, int y0, int x1, int y1) {
  double sum = 0.0;
  int n = 0;
  float v[3], f[3];
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      viewport.GetPixelCnt(x, y, 1, v, hk::PIXELFORMAT_RGB_F32);
      final.GetPixelCnt(x, y, 1, f, hk::PIXELFORMAT_RGB_F32);
      for (int c = 0; c < 3; ++c) sum += std::abs(double(v[c]) - double(f[c]));
      n += 3;
    }
  return sum / n;
}

// The viewport and the final render of one scene shade alike, object by object: the
// example under its own sky, and the same objects under an environment of our own. The
// box's normal map and the checker plane's albedo reach the viewport as baked textures;
// the final render samples their shaders.
TEST_F(e2eMaterials, ViewportAndFinalRenderAgreeObjectByObject) {
  const fs::path example = fs::path(QW_SOURCE_DIR) / "examples" / "materials.json";
  writeOwnEnvironment(work_.path() / "own.exr");
  std::string text;
  {
    std::ifstream in(example);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::size_t at = text.find("\"sky.hdr\"");
  ASSERT_NE(at, std::string::npos);
  const fs::path own = work_.path() / "own.json";
  qwtest::writeFile(own, text.replace(at, 9, "\"own.exr\""));

  // Inside each object at the example's size (320 x 180), away from its outline; the
  // checker plane square by square (the final render takes one sample per pixel, so its
  // edges between squares are hard where the viewport's texture filter softens them).
  struct Region {
    const char* name;
    int x0, y0, x1, y1;
    double limit;
  };
  const Region regions[] = {
      {"rough clay", 58, 68, 78, 88, 0.02},   {"mirror", 120, 68, 140, 88, 0.02},
      {"tiled box", 183, 73, 203, 93, 0.02},  {"glass", 241, 68, 261, 88, 0.02},
      {"checker, light square", 90, 120, 150, 126, 0.02}, {"checker, dark square", 90, 131, 150, 139, 0.02},
      {"ground", 20, 150, 300, 175, 0.02},
  };
  for (const fs::path& scene : {example, own}) {
    SCOPED_TRACE(scene.filename().string());
    ASSERT_EQ(render(scene), 0) << log();
    EXPECT_EQ(log().find("<texture not created>"), std::string::npos) << log();
    EXPECT_EQ(log().find("did not finish"), std::string::npos) << "the bakes settled in time";
    Frames frames;
    ASSERT_NO_FATAL_FAILURE(loadFrames(frames));
    const hk::Bitmap *viewport = frames.viewport, *final = frames.final;
    for (const Region& r : regions) {
      const double d = meanDifference(*viewport, *final, r.x0, r.y0, r.x1, r.y1);
      std::printf("%s, %s: mean difference %.4f\n", scene.filename().c_str(), r.name, d);
      EXPECT_LE(d, r.limit) << r.name;
    }
  }
}

// One shader linked into a colour channel (albedo: uploaded as sRGB, decoded by GL) and
// into a scalar channel (roughness: read as stored) looks the same in the viewport,
// through its baked texture, as in the final render, which samples the shader. Each
// quarter of the box's face is one square of the checker.
TEST_F(e2eMaterials, AShaderInAColourAndAScalarChannelLooksAlikeInViewportAndFinalRender) {
  writeUniformEnvironment(work_.path() / "grey.exr", 0.4f);
  const fs::path scene = work_.path() / "channels.json";
  qwtest::writeFile(scene, R"({
    "materials": [{"type": "QUARTZWICK MATERIAL", "name": "Linked",
      "parameters": {"QW_MATERIAL_SKY_LINK": {"link": "Sky"}, "QW_MATERIAL_ALBEDO_COLOR": [1.0, 1.0, 1.0],
                     "QW_MATERIAL_ALBEDO_SHADER": {"link": "Greys"}, "QW_MATERIAL_ROUGHNESS": 1.0,
                     "QW_MATERIAL_ROUGHNESS_SHADER": {"link": "Greys"}, "QW_MATERIAL_USE_NORMAL": false},
      "shaders": [{"type": "checker", "name": "Greys",
                   "parameters": {"color1": [0.05, 0.05, 0.05], "color2": [0.5, 0.5, 0.5], "scale": 2}}]}],
    "objects": [
      {"type": "QUARTZWICK SKY", "name": "Sky", "parameters": {"QW_SKY_IMAGE": "grey.exr", "QW_SKY_MODE": "Prefiltered"}},
      {"type": "light", "name": "Key", "parameters": {"kind": "distant"}},
      {"type": "box", "name": "Block", "parameters": {"size": [200, 200, 200]},
       "tags": [{"type": "texture", "material": "Linked"}]}],
    "camera": {"name": "Camera", "position": [0, 0, -400], "rotation": [0, 0, 0], "fov": 60},
    "render": {"width": 64, "height": 64}})");
  ASSERT_EQ(render(scene), 0) << log();
  EXPECT_EQ(log().find("ERROR"), std::string::npos) << log();
  Frames frames;
  ASSERT_NO_FATAL_FAILURE(loadFrames(frames));
  const hk::Bitmap *viewport = frames.viewport, *final = frames.final;
  const int quarters[4][4] = {{17, 17, 28, 28}, {36, 17, 47, 28}, {17, 36, 28, 47}, {36, 36, 47, 47}};
  for (const auto& q : quarters) {
    const double d = meanDifference(*viewport, *final, q[0], q[1], q[2], q[3]);
    std::printf("quarter (%d, %d): mean difference %.4f\n", q[0], q[1], d);
    EXPECT_LE(d, 0.02) << "quarter at " << q[0] << ", " << q[1];
  }
}

// A texture whose value a person stored (a picked colour, an 8-bit image) shades as the
// same value typed into the material: each row's textured material against the material
// without the texture, in both pictures, and the roughness the final render records. The
// rows stand side by side as boxes whose front faces fill a quarter of the picture each.
TEST_F(e2eMaterials, StoredTextureValuesShadeAsTheSameValuesTypedIn) {
  writeUniformEnvironment(work_.path() / "grey.exr", 0.4f);
  auto writePng = [&](const char* name, int r, int g, int b) {
    hk::Bitmap png;
    ASSERT_EQ(png.Init(4, 4, 24), hk::IMAGERESULT_OK);
    for (hk::Int32 y = 0; y < 4; ++y)
      for (hk::Int32 x = 0; x < 4; ++x) png.SetPixel(x, y, r, g, b);
    ASSERT_TRUE(png.Save(hk::Filename((work_.path() / name).string()), hk::FILEFORMAT_PNG));
  };
  writePng("flat.png", 128, 128, 255);
  writePng("grey128.png", 128, 128, 128);
  writePng("white.png", 255, 255, 255);
  struct Row {
    const char* name;
    json textured, untextured;  // parameters over the common ones
    json shader;                // the texture the textured material links
    bool roughnessLayer = false;  // the final render's roughness layer shows the value
  };
  const Row rows[] = {
      {"normal from a colour shader [0.5, 0.5, 1]",
       {{"QW_MATERIAL_USE_NORMAL", true}, {"QW_MATERIAL_NORMAL_SHADER", {{"link", "Texture"}}}},
       {{"QW_MATERIAL_USE_NORMAL", false}},
       {{"type", "color"}, {"name", "Texture"}, {"parameters", {{"color", {0.5, 0.5, 1.0}}}}}},
      {"normal from a PNG of 128, 128, 255",
       {{"QW_MATERIAL_USE_NORMAL", true}, {"QW_MATERIAL_NORMAL_SHADER", {{"link", "Texture"}}}},
       {{"QW_MATERIAL_USE_NORMAL", false}},
       {{"type", "bitmap"}, {"name", "Texture"}, {"parameters", {{"file", "flat.png"}}}}},
      {"roughness from a PNG of 128",
       {{"QW_MATERIAL_ROUGHNESS", 1.0}, {"QW_MATERIAL_ROUGHNESS_SHADER", {{"link", "Texture"}}}},
       {{"QW_MATERIAL_ROUGHNESS", 0.502}},
       {{"type", "bitmap"}, {"name", "Texture"}, {"parameters", {{"file", "grey128.png"}}}},
       true},
      {"albedo from a PNG of 128",
       {{"QW_MATERIAL_ALBEDO_COLOR", {1.0, 1.0, 1.0}}, {"QW_MATERIAL_ALBEDO_SHADER", {{"link", "Texture"}}}},
       {{"QW_MATERIAL_ALBEDO_COLOR", {0.502, 0.502, 0.502}}},
       {{"type", "bitmap"}, {"name", "Texture"}, {"parameters", {{"file", "grey128.png"}}}}},
      {"transparency from a PNG of 128",
       {{"QW_MATERIAL_USE_TRANSPARENCY", true}, {"QW_MATERIAL_TRANSPARENCY", 1.0},
        {"QW_MATERIAL_TRANSPARENCY_SHADER", {{"link", "Texture"}}}},
       {{"QW_MATERIAL_USE_TRANSPARENCY", true}, {"QW_MATERIAL_TRANSPARENCY", 0.502}},
       {{"type", "bitmap"}, {"name", "Texture"}, {"parameters", {{"file", "grey128.png"}}}}},
      {"cavity from a PNG of 255",
       {{"QW_MATERIAL_USE_CAVITY", true}, {"QW_MATERIAL_CAVITY_SHADER", {{"link", "Texture"}}}},
       {{"QW_MATERIAL_USE_CAVITY", true}},
       {{"type", "bitmap"}, {"name", "Texture"}, {"parameters", {{"file", "white.png"}}}}},
  };
  constexpr int kRows = int(std::size(rows));
  // Row i's box: column i % 3, line i / 3; 120 x 80 pixels seen from 450 units before the
  // front faces at 60 degrees, each face 23 pixels wide around its centre.
  auto faceCentre = [](int i) { return std::pair<int, int>{60 + 30 * (i % 3 - 1), i / 3 == 0 ? 25 : 55}; };
  auto scene = [&](bool textured) {
    json materials = json::array(), objects = json::array();
    objects.push_back({{"type", "QUARTZWICK SKY"}, {"name", "Sky"},
                       {"parameters", {{"QW_SKY_IMAGE", "grey.exr"}, {"QW_SKY_MODE", "Prefiltered"}}}});
    objects.push_back({{"type", "light"}, {"name", "Key"}, {"position", {-400, 300, -500}}, {"parameters", {{"kind", "point"}}}});
    for (int i = 0; i < kRows; ++i) {
      const std::string name = "Row" + std::to_string(i);
      json params = {{"QW_MATERIAL_SKY_LINK", {{"link", "Sky"}}}, {"QW_MATERIAL_ALBEDO_COLOR", {0.8, 0.8, 0.8}},
                     {"QW_MATERIAL_ROUGHNESS", 0.5}, {"QW_MATERIAL_USE_NORMAL", false}};
      params.update(textured ? rows[i].textured : rows[i].untextured);
      json material = {{"type", "QUARTZWICK MATERIAL"}, {"name", name}, {"parameters", params}};
      if (textured) {
        json shader = rows[i].shader;
        shader["name"] = name + " texture";
        for (auto& [key, value] : material["parameters"].items())
          if (value.is_object() && value.value("link", "") == "Texture") value["link"] = name + " texture";
        material["shaders"] = json::array({shader});
      }
      materials.push_back(material);
      objects.push_back({{"type", "box"}, {"name", name + " box"},
                         {"position", {130 * (i % 3 - 1), i / 3 == 0 ? 65 : -65, 0}},
                         {"parameters", {{"size", {100, 100, 100}}}},
                         {"tags", json::array({{{"type", "texture"}, {"material", name}}})}});
    }
    const fs::path file = work_.path() / (textured ? "textured.json" : "untextured.json");
    // The post writes its roughness layer while the render settings' multi-pass output is on.
    qwtest::writeFile(file, json{{"materials", materials},
                                 {"objects", objects},
                                 {"camera", {{"name", "Camera"}, {"position", {0, 0, -500}}, {"rotation", {0, 0, 0}}, {"fov", 60}}},
                                 {"render", {{"width", 120}, {"height", 80}, {"parameters", {{"5202", true}}}}},
                                 {"videoposts", json::array({{{"type", "multipass"}, {"name", "Multi-Pass"}},
                                                             {{"type", "QUARTZWICK POST"}, {"name", "Post effect"},
                                                              {"parameters", {{"QW_POST_MULTIPASS", true},
                                                                              {"QW_POST_LAYER_ROUGHNESS", true}}}}})}}
                                .dump());
    return file;
  };
  Frames frames[2];  // textured, untextured
  hk::Bitmap* roughness[2] = {hk::Bitmap::Alloc(HK_HERE), hk::Bitmap::Alloc(HK_HERE)};
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(render(scene(k == 0)), 0) << log();
    EXPECT_EQ(log().find("ERROR"), std::string::npos) << log();
    ASSERT_NO_FATAL_FAILURE(loadFrames(frames[k]));
    ASSERT_EQ(roughness[k]->Load(hk::Filename((out_.path() / "final_QW_Roughness_Glossiness.exr").string())),
              hk::IMAGERESULT_OK);
  }
  for (int i = 0; i < kRows; ++i) {
    SCOPED_TRACE(rows[i].name);
    const auto [cx, cy] = faceCentre(i);
    const int x0 = cx - 7, y0 = cy - 7, x1 = cx + 7, y1 = cy + 7;
    const double viewport = meanDifference(*frames[0].viewport, *frames[1].viewport, x0, y0, x1, y1);
    const double final = meanDifference(*frames[0].final, *frames[1].final, x0, y0, x1, y1);
    std::printf("%s: textured against untextured, viewport %.5f, final %.5f; viewport against final %.5f\n",
                rows[i].name, viewport, final, meanDifference(*frames[0].viewport, *frames[0].final, x0, y0, x1, y1));
    EXPECT_LE(viewport, 0.004) << "viewport";
    EXPECT_LE(final, 0.004) << "final render";
    if (rows[i].roughnessLayer) {
      for (int k = 0; k < 2; ++k) {
        float r[3] = {0, 0, 0};
        ASSERT_TRUE(roughness[k]->GetPixelCnt(cx, cy, 1, r, hk::PIXELFORMAT_RGB_F32));
        EXPECT_NEAR(r[0], 0.502, 0.001) << (k == 0 ? "textured" : "untextured") << ": the roughness layer";
      }
    }
  }
  for (hk::Bitmap*& b : roughness) hk::Bitmap::Free(b);
}

// A block's shadow on a QuartzWick floor under a uniform sky: the direct light is shadowed
// in the viewport as in the final render, and the two pictures agree across the floor.
TEST_F(e2eMaterials, ShadowsOnQuartzWickSurfacesAgreeBetweenViewportAndFinalRender) {
  writeUniformEnvironment(work_.path() / "grey.exr", 0.5f);
  const fs::path scene = work_.path() / "shadow.json";
  qwtest::writeFile(scene, R"({
    "materials": [{"type": "QUARTZWICK MATERIAL", "name": "Matte",
      "parameters": {"QW_MATERIAL_SKY_LINK": {"link": "Sky"}, "QW_MATERIAL_ALBEDO_COLOR": [0.8, 0.8, 0.8],
                     "QW_MATERIAL_USE_REFLECTANCE": false, "QW_MATERIAL_ROUGHNESS": 1.0,
                     "QW_MATERIAL_USE_NORMAL": false}}],
    "objects": [
      {"type": "QUARTZWICK SKY", "name": "Sky", "parameters": {"QW_SKY_IMAGE": "grey.exr", "QW_SKY_MODE": "Prefiltered"}},
      {"type": "light", "name": "Sun", "rotation": [65, -40, 0], "parameters": {"kind": "distant", "shadow": true}},
      {"type": "box", "name": "Block", "position": [0, 100, 0], "parameters": {"size": [200, 200, 200]},
       "tags": [{"type": "texture", "material": "Matte"}]},
      {"type": "plane", "name": "Floor", "parameters": {"width": 3000.0, "height": 3000.0},
       "tags": [{"type": "texture", "material": "Matte"}]}],
    "camera": {"name": "Camera", "position": [0, 500, -500], "rotation": [0, -45, 0], "fov": 60},
    "render": {"width": 64, "height": 64}})");
  ASSERT_EQ(render(scene), 0) << log();
  Frames frames;
  ASSERT_NO_FATAL_FAILURE(loadFrames(frames));
  const hk::Bitmap *viewport = frames.viewport, *final = frames.final;
  // The floor below the horizon, lit and shadowed.
  const double all = meanDifference(*viewport, *final, 0, 30, 63, 63);
  std::printf("shadow scene: mean difference %.4f\n", all);
  EXPECT_LE(all, 0.02);
  // Inside the final render's shadow (a pixel and its four neighbours darker than 0.6 of
  // the lit floor; the viewport's filtered edge may differ at the rim) the viewport is dark too.
  float lit[3], v[3];
  ASSERT_TRUE(final->GetPixelCnt(4, 60, 1, lit, hk::PIXELFORMAT_RGB_F32));
  auto dark = [&](const hk::Bitmap& b, int x, int y) {
    float p[3];
    return b.GetPixelCnt(x, y, 1, p, hk::PIXELFORMAT_RGB_F32) && p[0] < 0.6f * lit[0];
  };
  int shadowed = 0;
  for (int y = 31; y < 63; ++y)
    for (int x = 1; x < 63; ++x) {
      if (!dark(*final, x, y) || !dark(*final, x - 1, y) || !dark(*final, x + 1, y) || !dark(*final, x, y - 1) ||
          !dark(*final, x, y + 1))
        continue;
      ++shadowed;
      viewport->GetPixelCnt(x, y, 1, v, hk::PIXELFORMAT_RGB_F32);
      EXPECT_LT(v[0], 0.7f * lit[0]) << "the viewport shadows " << x << ", " << y << " too";
    }
  EXPECT_GT(shadowed, 20) << "the block casts a shadow on the floor";
}

}  // namespace
