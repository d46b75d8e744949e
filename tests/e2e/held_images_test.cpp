// Float images with values no picture can hold (not a number, infinite, negative, 3e38,
// the largest a Radiance file can write), read in each role an image has in a scene: a
// bitmap shader in a standard material and in a QuartzWick material, the watermark's
// file, the sky's image. Through the runner, both pictures stay finite and within 0 to 65504, and the
// console names each image once, with how many values were held.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostkit/bitmap.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kSide = 8;      // the images are kSide x kSide, grey 0.5
constexpr int kEvery = 7;     // every 7th texel (in reading order) is the bad one
constexpr int kBadTexels = (kSide * kSide + kEvery - 1) / kEvery;
constexpr float kMost = 65504.0f;

// A float image (EXR, RGB) of grey 0.5 with every 7th texel `bad` in all three channels.
void writeExr(const fs::path& file, float bad) {
  hk::Bitmap image;
  ASSERT_EQ(image.Init(kSide, kSide, 96), hk::IMAGERESULT_OK);
  for (int i = 0; i < kSide * kSide; ++i) {
    const float v = i % kEvery == 0 ? bad : 0.5f;
    const float px[3] = {v, v, v};
    ASSERT_TRUE(image.SetPixelCnt(i % kSide, i / kSide, 1, px, hk::PIXELFORMAT_RGB_F32));
  }
  ASSERT_TRUE(image.Save(hk::Filename(file.string()), hk::FILEFORMAT_EXR));
}

// The same as a Radiance file whose bad texels carry the largest exponent (255) and
// mantissas (255): about 1.7e38 each. Written byte by byte, since a writer that takes
// floats cannot reach that exponent; the rows are flat (not run-length encoded), which
// a first pixel other than 2, 2 announces.
void writeLargestHdr(const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  out << "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " << kSide << " +X " << kSide << "\n";
  for (int i = 0; i < kSide * kSide; ++i) {
    const unsigned char largest[4] = {255, 255, 255, 255}, half[4] = {128, 128, 128, 128};
    out.write(reinterpret_cast<const char*>(i % kEvery == 0 ? largest : half), 4);
  }
  ASSERT_TRUE(out.good());
}

// A sphere in front of the camera under a distant light, 32 x 24.
json baseScene() {
  return json::parse(R"({
    "materials": [{"type": "standard", "name": "Grey", "parameters": {"color": [0.5, 0.5, 0.5]}}],
    "objects": [
      {"type": "light", "name": "Sun", "rotation": [30, -30, 0], "parameters": {"kind": "distant"}},
      {"type": "sphere", "name": "Ball", "parameters": {"radius": 100.0},
       "tags": [{"type": "texture", "material": "Grey"}]}
    ],
    "camera": {"position": [0, 0, -300], "fov": 60},
    "render": {"width": 32, "height": 24}
  })");
}

json bitmapShader(const std::string& file) {
  return json::array({{{"type", "bitmap"}, {"name", "Image"}, {"parameters", {{"file", file}}}}});
}

struct Role {
  const char* name;
  std::function<void(json&, const std::string&)> use;
  const char* lineStart;  // the console line's words before the file
  const char* top = "65504";  // the top of the range the image is held to, as the line says it
};

const Role kRoles[] = {
    {"a bitmap shader in a standard material",
     [](json& scene, const std::string& file) {
       scene["materials"][0]["shaders"] = bitmapShader(file);
       scene["materials"][0]["parameters"]["colorShader"] = {{"link", "Image"}};
     },
     "Image: "},
    {"a bitmap shader in a QuartzWick material",
     [](json& scene, const std::string& file) {
       scene["materials"][0] = {{"type", "QUARTZWICK MATERIAL"},
                                {"name", "Grey"},
                                {"parameters", {{"QW_MATERIAL_ALBEDO_SHADER", {{"link", "Image"}}}}},
                                {"shaders", bitmapShader(file)}};
     },
     "Image: "},
    {"the watermark's file",
     [](json& scene, const std::string& file) {
       scene["videoposts"] = json::array(
           {{{"type", "QUARTZWICK WATERMARK"}, {"name", "Mark"}, {"parameters", {{"QW_WM_FILE", file}}}}});
     },
     "QuartzWick: the watermark image "},
    {"the sky's image",
     [](json& scene, const std::string& file) {
       scene["materials"][0] = {{"type", "QUARTZWICK MATERIAL"},
                                {"name", "Grey"},
                                {"parameters", {{"QW_MATERIAL_SKY_LINK", {{"link", "Sky"}}}}}};
       scene["objects"].push_back({{"type", "QUARTZWICK SKY"},
                                   {"name", "Sky"},
                                   {"parameters", {{"QW_SKY_IMAGE", file}, {"QW_SKY_MODE", "Prefiltered"}}}});
     },
     "QuartzWick: the sky image ", "1e+30"},
};

struct Image {
  const char* name;
  const char* file;
  std::function<void(const fs::path&)> write;
};

const Image kImages[] = {
    {"not a number", "nan.exr", [](const fs::path& f) { writeExr(f, NAN); }},
    {"infinite", "inf.exr", [](const fs::path& f) { writeExr(f, INFINITY); }},
    {"beyond every ceiling", "huge.exr", [](const fs::path& f) { writeExr(f, 3e38f); }},
    {"negative", "negative.exr", [](const fs::path& f) { writeExr(f, -1000.0f); }},
    {"the largest Radiance exponent", "largest.hdr", writeLargestHdr},
};

struct Range {
  int outside = 0;   // values not finite or outside 0 .. kMost
  float most = 0.0f;  // the largest value within it
  std::vector<float> values;
};

Range range(const fs::path& picture) {
  hk::Bitmap frame;
  EXPECT_EQ(frame.Load(hk::Filename(picture.string())), hk::IMAGERESULT_OK) << picture;
  Range r;
  std::vector<float> row(std::size_t(frame.GetBw()) * 4);
  for (hk::Int32 y = 0; y < frame.GetBh(); ++y) {
    frame.GetPixelCnt(0, y, frame.GetBw(), row.data(), hk::PIXELFORMAT_RGBA_F32);
    r.values.insert(r.values.end(), row.begin(), row.end());
    for (const float v : row) {
      if (!(v >= 0.0f && v <= kMost)) ++r.outside;
      else r.most = std::max(r.most, v);
    }
  }
  return r;
}

// +inf is held like any value beyond the top of the range: an image of +inf texels shows
// what one of 3e38 shows, in every role and both pictures.
TEST(e2eHeldImages, EveryRoleKeepsBothPicturesFiniteAndWithinRangeAndNamesTheImageOnce) {
  qwtest::TempDir settings, work;
  std::map<std::string, std::vector<float>> pictures;  // role, image and picture: the values
  for (const Image& image : kImages) {
    const fs::path file = work.path() / image.file;
    image.write(file);
    for (const Role& role : kRoles) {
      SCOPED_TRACE(std::string(image.name) + " read by " + role.name);
      json scene = baseScene();
      role.use(scene, file.string());
      const fs::path sceneFile = work.path() / "scene.json", out = work.path() / "out", log = work.path() / "log.txt";
      qwtest::writeFile(sceneFile, scene.dump());
      ASSERT_EQ(qwtest::runQwhostRender(QWHOST_PATH, sceneFile, out, settings.path(), log), 0);
      for (const char* picture : {"viewport.exr", "final.exr"}) {
        const Range r = range(out / picture);
        std::printf("%s, %s, %s: %d values outside 0 to 65504, largest within %g\n", image.name, role.name, picture,
                    r.outside, r.most);
        EXPECT_EQ(r.outside, 0) << picture;
        EXPECT_GT(r.most, 0.05f) << picture << ": the image and the sphere still show";
        pictures[std::string(role.name) + "/" + image.file + "/" + picture] = r.values;
      }
      const std::string line = role.lineStart + file.string() + " holds " + std::to_string(3 * kBadTexels) +
                               " values that are not finite or lie outside 0 to " + role.top +
                               ": held to that range (0 for those not a number)";
      std::ifstream in(log);
      int said = 0, naming = 0;
      for (std::string l; std::getline(in, l);) {
        said += l == line;
        // The runner repeats the warnings indented at its end: the console's own lines are not.
        naming += l.rfind(' ', 0) != 0 && l.find(file.string()) != std::string::npos;
      }
      EXPECT_EQ(said, 1) << "the line: " << line;
      EXPECT_EQ(naming, 1) << "no other line names the image";
    }
  }
  for (const Role& role : kRoles)
    for (const char* picture : {"viewport.exr", "final.exr"}) {
      SCOPED_TRACE(std::string(role.name) + ", " + picture);
      const std::vector<float>& inf = pictures[std::string(role.name) + "/inf.exr/" + picture];
      const std::vector<float>& huge = pictures[std::string(role.name) + "/huge.exr/" + picture];
      ASSERT_EQ(inf.size(), huge.size());
      int apart = 0;
      for (std::size_t i = 0; i < inf.size(); ++i) apart += !(std::fabs(inf[i] - huge[i]) <= 1e-3f * (1.0f + huge[i]));
      EXPECT_EQ(apart, 0) << "values where +inf shows other than 3e38";
    }
}

}  // namespace
