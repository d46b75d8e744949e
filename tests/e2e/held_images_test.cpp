// Float images with values no picture can hold (not a number, infinite, negative, 3e38, the
// largest a Radiance file can write), read in each role an image has in a scene: a
// bitmap shader in a standard material and in a QuartzWick material, the watermark's
// file, the sky's image. Through the runner, both pictures stay finite and within 0 to
// 65504, show the value each bad texel was held to, and the console names each image
// once, with how many values were held and to what.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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
     "QuartzWick: the sky image "},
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
  int outside = 0;  // values not finite or outside 0 .. kMost
};

Range range(const fs::path& picture) {
  hk::Bitmap frame;
  EXPECT_EQ(frame.Load(hk::Filename(picture.string())), hk::IMAGERESULT_OK) << picture;
  Range r;
  std::vector<float> row(std::size_t(frame.GetBw()) * 4);
  for (hk::Int32 y = 0; y < frame.GetBh(); ++y) {
    frame.GetPixelCnt(0, y, frame.GetBw(), row.data(), hk::PIXELFORMAT_RGBA_F32);
    for (const float v : row) r.outside += !(v >= 0.0f && v <= kMost);
  }
  return r;
}

// Values of two pictures of one size that differ by more than rendering noise (an 8-bit
// step, or a thousandth of a bright value), and the largest difference.
struct Difference {
  int values = -1;  // -1: the pictures do not load or differ in size
  double most = 0.0;
};

Difference difference(const fs::path& a, const fs::path& b) {
  hk::Bitmap pa, pb;
  Difference d;
  if (pa.Load(hk::Filename(a.string())) != hk::IMAGERESULT_OK || pb.Load(hk::Filename(b.string())) != hk::IMAGERESULT_OK ||
      pa.GetBw() != pb.GetBw() || pa.GetBh() != pb.GetBh())
    return d;
  d.values = 0;
  std::vector<float> ra(std::size_t(pa.GetBw()) * 4), rb(ra.size());
  for (hk::Int32 y = 0; y < pa.GetBh(); ++y) {
    pa.GetPixelCnt(0, y, pa.GetBw(), ra.data(), hk::PIXELFORMAT_RGBA_F32);
    pb.GetPixelCnt(0, y, pb.GetBw(), rb.data(), hk::PIXELFORMAT_RGBA_F32);
    for (std::size_t i = 0; i < ra.size(); ++i) {
      const double diff = std::fabs(double(ra[i]) - double(rb[i]));
      d.most = std::max(d.most, diff);
      d.values += !(diff <= 1.0 / 255.0 + 1e-3 * std::max(std::fabs(ra[i]), std::fabs(rb[i])));
    }
  }
  return d;
}

// What the console said of one image: how many values were held, the range's top, and
// what became of +inf (the top, or 0 with the values that are not a number).
struct Said {
  int lines = 0;     // lines that name the image (the runner's indented repeats aside)
  int held = -1;     // from the line that says it held values; -1: none said so
  double top = 0.0;
  bool infinityToTop = false;
};

Said said(const fs::path& log, const std::string& lineStart, const std::string& file) {
  const std::string head = lineStart + file + " holds ", range = " values that are not finite or lie outside 0 to ";
  Said s;
  std::ifstream in(log);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(' ', 0) == 0 || l.find(file) == std::string::npos) continue;
    ++s.lines;
    if (l.rfind(head, 0) != 0) continue;
    const std::size_t at = l.find(range, head.size());
    if (at == std::string::npos) continue;
    s.held = std::atoi(l.c_str() + head.size());
    char* after = nullptr;
    s.top = std::strtod(l.c_str() + at + range.size(), &after);
    const std::string rest = after;
    // "(0 for those not finite)": +inf to 0; "(0 for those not a number)": +inf to the top.
    if (rest == ": held to that range (0 for those not a number)") s.infinityToTop = true;
    else if (rest != ": held to that range (0 for those not finite)") s.held = -1;
  }
  return s;
}

// Renders the scene with `file` in the role into `out`; its console in `log`.
void renderRole(const Role& role, const fs::path& file, const fs::path& work, const fs::path& settings,
                const fs::path& out, const fs::path& log) {
  json scene = baseScene();
  role.use(scene, file.string());
  const fs::path sceneFile = work / "scene.json";
  qwtest::writeFile(sceneFile, scene.dump());
  ASSERT_EQ(qwtest::runQwhostRender(QWHOST_PATH, sceneFile, out, settings, log), 0);
}

// Every bad texel of every image in every role is held, and both pictures show the
// held value itself: each equals the picture of an image that holds nothing, its bad
// texels replaced by the value the console line says they were held to (the line also
// states the rule: the range's top, 65504 for pictures and the images they show, and
// where +inf goes). So the viewport and the final render stand as they do for that clean
// image, not one of them 0 where the other is 65504.
// One role a test, so that the roles run side by side.
class e2eHeldImages : public ::testing::TestWithParam<int> {};

TEST_P(e2eHeldImages, EveryImageShowsTheHeldValueInBothPicturesAndIsNamedOnce) {
  qwtest::TempDir settings, work;
  const Role& role = kRoles[GetParam()];
  std::map<float, fs::path> cleanPictures;  // held value -> its pictures' folder
  for (const Image& image : kImages) {
    const fs::path file = work.path() / image.file;
    image.write(file);
    {
      const bool sky = std::string(role.name) == "the sky's image";
      SCOPED_TRACE(std::string(image.name) + " read by " + role.name);
      const fs::path out = work.path() / "out", log = work.path() / "log.txt";
      renderRole(role, file, work.path(), settings.path(), out, log);
      for (const char* picture : {"viewport.exr", "final.exr"})
        EXPECT_EQ(range(out / picture).outside, 0) << picture;

      const Said line = said(log, role.lineStart, file.string());
      EXPECT_EQ(line.lines, 1) << "one line names the image";
      ASSERT_EQ(line.held, 3 * kBadTexels) << "the line that names the image says how many values it held";
      // Pictures and the images they show hold to what a half float holds; a sky's image
      // may keep more for its maps, which hold it again.
      if (sky) EXPECT_GE(line.top, kMost);
      else EXPECT_EQ(line.top, kMost);

      EXPECT_TRUE(line.infinityToTop) << "+inf is held to the top like any value beyond it";
      const std::string kind = image.name;
      const float held = kind == "not a number" || kind == "negative" ? 0.0f : float(line.top);
      fs::path& clean = cleanPictures[held];
      if (clean.empty()) {
        clean = work.path() / ("clean" + std::to_string(cleanPictures.size()));
        const fs::path cleanFile = clean.string() + ".exr", cleanLog = clean.string() + ".txt";
        writeExr(cleanFile, held);
        renderRole(role, cleanFile, work.path(), settings.path(), clean, cleanLog);
        EXPECT_EQ(said(cleanLog, role.lineStart, cleanFile.string()).lines, 0) << "the clean image holds nothing";
      }
      for (const char* picture : {"viewport.exr", "final.exr"}) {
        const Difference d = difference(out / picture, clean / picture);
        std::printf("%s, %s, %s: held to %g; %d values differ from the clean image's picture (most %g)\n",
                    image.name, role.name, picture, double(held), d.values, d.most);
        EXPECT_EQ(d.values, 0) << picture << " differs from the picture of the image held to " << held
                               << " by up to " << d.most;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roles, e2eHeldImages, ::testing::Range(0, int(std::size(kRoles))),
                         [](const ::testing::TestParamInfo<int>& info) {
                           std::string name;
                           for (const char c : std::string(kRoles[info.param].name))
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

}  // namespace
