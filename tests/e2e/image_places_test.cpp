// Where a scene's images are found: wherever a scene names an image (beside it, in its
// "tex" folder, above it, absolutely, or nowhere), the runner's loader, the host's bitmap
// shader, the sky's maps, the sky's control and the documents the runner writes all find
// the same file, or all say the same full path they looked at.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostkit/bitmap.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Where an image is, under the test's folder: "project/scenes" holds the scene, "elsewhere"
// is named absolutely; empty: nowhere.
struct Image {
  std::string held;  // as the scene names it; an absolute name starts with "elsewhere/"
  std::string at;
};
struct Place {
  const char* name;
  Image texture, sky;
};
const Place kPlaces[] = {
    {"SceneFolder", {"wood.png", "project/scenes/wood.png"}, {"sky.exr", "project/scenes/sky.exr"}},
    {"TexNamedBare", {"wood.png", "project/scenes/tex/wood.png"}, {"sky.exr", "project/scenes/tex/sky.exr"}},
    {"TexNamedWithItsFolder", {"tex/wood.png", "project/scenes/tex/wood.png"},
     {"tex/sky.exr", "project/scenes/tex/sky.exr"}},
    {"FolderAbove", {"../library/wood.png", "project/library/wood.png"},
     {"../library/sky.exr", "project/library/sky.exr"}},
    {"Absolute", {"elsewhere/wood.png", "elsewhere/wood.png"}, {"elsewhere/sky.exr", "elsewhere/sky.exr"}},
    {"MissingTexture", {"wood.png", ""}, {"sky.exr", "project/scenes/sky.exr"}},
    {"MissingSky", {"wood.png", "project/scenes/wood.png"}, {"sky.exr", ""}},
};

void PrintTo(const Place& p, std::ostream* os) { *os << p.name; }

class e2eImagePlaces : public ::testing::TestWithParam<Place> {
 protected:
  int run(const std::vector<std::string>& args) {
    return qwtest::runQwhostCommand(QWHOST_PATH, args, settings_.path(), work_.path() / "log.txt");
  }
  std::string log() const { return text(work_.path() / "log.txt"); }
  static std::string text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The console's lines in `printed` that say a file is missing (not their repetition,
  // indented, in the run's summary).
  static std::vector<std::string> missingLines(const std::string& printed) {
    std::vector<std::string> found;
    std::istringstream in(printed);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("  ", 0) != 0 && line.find("no such file") != std::string::npos) found.push_back(line);
    return found;
  }
  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  qwtest::TempDir settings_, work_;
};

// A green 8-bit texture and a red float environment, so a picture tells which was found.
void writeTexture(const fs::path& file) {
  fs::create_directories(file.parent_path());
  hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(b->Init(4, 4, 24), hk::IMAGERESULT_OK);
  const unsigned char green[3] = {40, 220, 40};
  for (hk::Int32 y = 0; y < 4; ++y)
    for (hk::Int32 x = 0; x < 4; ++x) b->SetPixelCnt(x, y, 1, green, hk::PIXELFORMAT_RGB_U8);
  ASSERT_TRUE(b->Save(hk::Filename(file.string()), hk::FILEFORMAT_PNG));
  hk::Bitmap::Free(b);
}

void writeSky(const fs::path& file) {
  fs::create_directories(file.parent_path());
  hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(b->Init(16, 8, 96), hk::IMAGERESULT_OK);
  std::vector<float> row;
  for (int x = 0; x < 16; ++x) row.insert(row.end(), {1.0f, 0.1f, 0.1f});
  for (hk::Int32 y = 0; y < 8; ++y) ASSERT_TRUE(b->SetLine(y, row.data()));
  ASSERT_TRUE(b->Save(hk::Filename(file.string()), hk::FILEFORMAT_EXR));
  hk::Bitmap::Free(b);
}

// A textured board seen from above, the sky around it.
std::string sceneNaming(const std::string& texture, const std::string& sky) {
  return json{{"materials",
               {{{"type", "standard"},
                 {"name", "Grey"},
                 {"parameters", {{"colorShader", {{"link", "Image"}}}}},
                 {"shaders", {{{"type", "bitmap"}, {"name", "Image"}, {"parameters", {{"file", texture}}}}}}}}},
              {"objects",
               {{{"type", "QUARTZWICK SKY"},
                 {"name", "Sky"},
                 {"parameters", {{"QW_SKY_IMAGE", sky}, {"QW_SKY_MODE", "Prefiltered"}}}},
                {{"type", "plane"},
                 {"name", "Board"},
                 {"parameters", {{"width", 120.0}, {"height", 120.0}}},
                 {"tags", {{{"type", "texture"}, {"material", "Grey"}}}}}}},
              {"lights", {{{"name", "Sun"}, {"rotation", {0, -90, 0}}, {"parameters", {{"kind", "distant"}}}}}},
              {"camera", {{"name", "Camera"}, {"position", {0, 300, 0}}, {"rotation", {0, -90, 0}}, {"fov", 60}}},
              {"render", {{"width", 32}, {"height", 24}, {"samples", 1}}}}
      .dump(2);
}

bool green(const qwtest::FramePixel& p) { return p.g > 2.0 * p.r + 0.01; }
bool red(const qwtest::FramePixel& p) { return p.r > 2.0 * p.g + 0.01; }

TEST_P(e2eImagePlaces, EveryPartOfTheSystemFindsTheSameImage) {
  const Place& row = GetParam();
  const fs::path scenes = work_.path() / "project" / "scenes";
  const auto held = [&](const Image& image) {
    return image.held.rfind("elsewhere/", 0) == 0 ? (work_.path() / image.held).string() : image.held;
  };
  const auto at = [&](const Image& image) { return image.at.empty() ? fs::path() : work_.path() / image.at; };
  if (!row.texture.at.empty()) writeTexture(at(row.texture));
  if (!row.sky.at.empty()) writeSky(at(row.sky));
  const fs::path move = work_.path() / "move.json";
  qwtest::writeFile(move, R"({"space": "local", "events": [{"type": "move", "x": 130, "y": 40}]})");
  // The place each consumer must name: the file found, or where the scene looked.
  const auto named = [&](const Image& image) {
    return (image.at.empty() ? scenes / image.held : at(image)).lexically_normal().string();
  };
  const fs::path out = work_.path() / "out";
  const fs::path scene = scenes / "scene.json";
  qwtest::writeFile(scene, sceneNaming(held(row.texture), held(row.sky)));

  // The loader and the bitmap shader, the sky's maps.
  ASSERT_EQ(run({"render", scene.string(), "--out", (out / "render").string()}), 0) << log();
  const std::vector<std::string> said = missingLines(log());
  for (const auto& [image, node, symbol] :
       {std::tuple{row.texture, "Image", "file"}, std::tuple{row.sky, "Sky", "QW_SKY_IMAGE"}}) {
    const std::string looked = (scenes / image.held).string();
    EXPECT_EQ(has(said, "Scene: '" + std::string(node) + "' " + symbol + ": no such file " + looked),
              image.at.empty())
        << log();
    EXPECT_EQ(has(said, "Image: cannot load " + looked + ": no such file"), image.at.empty()) << log();
  }
  EXPECT_EQ(said.size(), size_t(row.texture.at.empty() + row.sky.at.empty()) * 2) << log();
  for (const char* picture : {"viewport.exr", "final.exr"})
    EXPECT_EQ(green(qwtest::readFramePixel(out / "render", picture, 16, 12)), !row.texture.at.empty()) << picture;
  EXPECT_EQ(red(qwtest::readViewportPixel(out / "render", 1, 1)), !row.sky.at.empty()) << "the sky's maps";

  // The sky's control shows the image the maps are built from; skyui's after.json.
  const int skyui = run({"skyui", scene.string(), "--sky", "Sky", "--input", move.string(), "--out",
                         (out / "skyui").string(), "--width", "32", "--height", "24"});
  if (row.sky.at.empty()) {
    EXPECT_EQ(skyui, 2) << log();
    EXPECT_NE(log().find("'Sky' shows an empty control"), std::string::npos) << log();
  } else {
    ASSERT_EQ(skyui, 0) << log();
    hk::Bitmap* control = hk::Bitmap::Alloc(HK_HERE);
    ASSERT_EQ(control->Load(hk::Filename((out / "skyui" / "skyui.png").string())), hk::IMAGERESULT_OK);
    unsigned char c[3] = {0, 0, 0};
    control->GetPixelCnt(150, 75, 1, c, hk::PIXELFORMAT_RGB_U8);
    hk::Bitmap::Free(control);
    EXPECT_GT(c[0], 2 * c[1]) << "the control shows the red sky";
  }

  // command's four documents, and skyui's, name every file by its full path.
  ASSERT_EQ(run({"command", "1037724", scene.string(), "--out", (out / "command").string(), "--answer", "no"}), 0)
      << log();
  std::vector<fs::path> documents;
  for (const char* name : {"before.json", "after.json", "undone.json", "redone.json"})
    documents.push_back(out / "command" / name);
  if (skyui == 0) documents.push_back(out / "skyui" / "after.json");
  for (const fs::path& document : documents) {
    const json j = json::parse(text(document));
    EXPECT_EQ(j["materials"][0]["shaders"][0]["parameters"]["file"], named(row.texture)) << document;
    EXPECT_EQ(j["objects"][0]["parameters"]["QW_SKY_IMAGE"], named(row.sky)) << document;
  }

  // command's after.json, rendered from its own folder, draws what the scene drew and
  // says a missing file is missing where the scene said it.
  ASSERT_EQ(run({"render", (out / "command" / "after.json").string(), "--out", (out / "again").string()}), 0)
      << log();
  EXPECT_EQ(missingLines(log()), said) << log();
  hk::Bitmap* pictures[2] = {hk::Bitmap::Alloc(HK_HERE), hk::Bitmap::Alloc(HK_HERE)};
  for (const char* picture : {"viewport.exr", "final.exr"}) {
    EXPECT_EQ(pictures[0]->Load(hk::Filename((out / "render" / picture).string())), hk::IMAGERESULT_OK);
    EXPECT_EQ(pictures[1]->Load(hk::Filename((out / "again" / picture).string())), hk::IMAGERESULT_OK);
    EXPECT_LE(qwtest::meanDifference(pictures[0], pictures[1]), 0.002) << picture;
  }
  for (hk::Bitmap*& b : pictures) hk::Bitmap::Free(b);
}

INSTANTIATE_TEST_SUITE_P(Places, e2eImagePlaces, ::testing::ValuesIn(kPlaces),
                         [](const ::testing::TestParamInfo<Place>& p) { return std::string(p.param.name); });

}  // namespace
