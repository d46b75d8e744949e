// Where a scene's images are found: wherever a scene names an image (beside it, in its
// "tex" folder, above it, absolutely, or nowhere), the runner's loader, the host's bitmap
// shader, the sky's maps, the sky's control and the documents the runner writes all find
// the same file, or all say the same full path they looked at; and the documents it writes
// name the file the system resolves when a link leads into or out of the scene's folder.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <sys/stat.h>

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

// Runs of qwhost with their own world settings, and what their console said.
class e2eImageRuns : public ::testing::Test {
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

class e2eImagePlaces : public e2eImageRuns, public ::testing::WithParamInterface<Place> {};

// An 8-bit texture of one colour.
void writeTexture(const fs::path& file, const unsigned char (&colour)[3]) {
  fs::create_directories(file.parent_path());
  hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(b->Init(4, 4, 24), hk::IMAGERESULT_OK);
  for (hk::Int32 y = 0; y < 4; ++y)
    for (hk::Int32 x = 0; x < 4; ++x) b->SetPixelCnt(x, y, 1, colour, hk::PIXELFORMAT_RGB_U8);
  ASSERT_TRUE(b->Save(hk::Filename(file.string()), hk::FILEFORMAT_PNG));
  hk::Bitmap::Free(b);
}

// A green 8-bit texture and a red float environment, so a picture tells which was found.
void writeTexture(const fs::path& file) { writeTexture(file, {40, 220, 40}); }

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

// Scenes reached through a symbolic link. The system resolves "scenes/.." from where the
// link leads, so a name the scene gives and the same text with ".." taken away lead to
// different files. Under each row's folder:
//   versions/v7/scenes       the scenes themselves
//   shots/A/scenes           a link to ../../versions/v7/scenes
//   versions/v7/scenes/a     a link to ../library
// with red images where the system's resolution leads and green ones where the text's does.
struct LinkedName {
  const char* name;
  const char* folder;  // the scene's folder as the run is given it
  const char* file;    // as the scene names it
  const char* at;      // from `folder`: where the host's search finds it, or looks for it
  bool there;
};
const LinkedName kLinkedNames[] = {
    {"UpDirectly", "versions/v7/scenes", "../library/x.png", "../library/x.png", true},
    {"UpThroughTheLinkedFolder", "shots/A/scenes", "../library/x.png", "../library/x.png", true},
    {"UpFromALink", "versions/v7/scenes", "a/../x.png", "a/../x.png", true},
    {"UpFromALinkThroughTheLinkedFolder", "shots/A/scenes", "a/../x.png", "a/../x.png", true},
    {"BareInTexThroughTheLinkedFolder", "shots/A/scenes", "y.png", "tex/y.png", true},
    {"MissingUpThroughTheLinkedFolder", "shots/A/scenes", "../library/gone.png", "../library/gone.png", false},
    {"MissingBelowAMissingFolder", "shots/A/scenes", "gone/../x.png", "gone/../x.png", false},
};

// The device and inode the system resolves `file` to, or "nothing".
std::string identity(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "nothing";
  return "device " + std::to_string(st.st_dev) + " inode " + std::to_string(st.st_ino);
}

// A board textured with `file` in a selected standard material (the conversion's), seen from above.
std::string boardNaming(const std::string& file) {
  return json{{"materials",
               {{{"type", "standard"},
                 {"name", "Board"},
                 {"selected", true},
                 {"parameters", {{"colorShader", {{"link", "Image"}}}}},
                 {"shaders", {{{"type", "bitmap"}, {"name", "Image"}, {"parameters", {{"file", file}}}}}}}}},
              {"objects",
               {{{"type", "plane"},
                 {"name", "Floor"},
                 {"parameters", {{"width", 120.0}, {"height", 120.0}}},
                 {"tags", {{{"type", "texture"}, {"material", "Board"}}}}}}},
              {"lights", {{{"name", "Sun"}, {"rotation", {0, -90, 0}}, {"parameters", {{"kind", "distant"}}}}}},
              {"camera", {{"name", "Camera"}, {"position", {0, 300, 0}}, {"rotation", {0, -90, 0}}, {"fov", 60}}},
              {"render", {{"width", 16}, {"height", 16}, {"samples", 1}}}}
      .dump(2);
}

// The file names of a written document's bitmap shaders, wherever they sit.
void bitmapFiles(const json& j, std::vector<std::string>& files) {
  if (j.is_object() && j.contains("type") && j["type"] == "bitmap")
    files.push_back(j.value("parameters", json::object()).value("file", ""));
  if (j.is_structured())
    for (const json& inner : j) bitmapFiles(inner, files);
}

// The conversion's documents name each relative file by a path that leads to the file the
// scene loaded, or to the place the scene looked for it: the system's resolution, through
// the links, never the text's.
TEST_F(e2eImageRuns, WrittenScenesNameTheFileTheSystemResolvesThroughLinks) {
  const unsigned char bySystem[3] = {220, 40, 40}, byText[3] = {40, 220, 40};  // red, green
  for (const LinkedName& row : kLinkedNames) {
    SCOPED_TRACE(row.name);
    const fs::path root = work_.path() / row.name, v7 = root / "versions" / "v7";
    fs::create_directories(v7 / "scenes");
    fs::create_directories(root / "shots" / "A");
    fs::create_directory_symlink("../../versions/v7/scenes", root / "shots" / "A" / "scenes");
    fs::create_directory_symlink("../library", v7 / "scenes" / "a");
    writeTexture(v7 / "library" / "x.png", bySystem);
    writeTexture(root / "shots" / "A" / "library" / "x.png", byText);
    writeTexture(v7 / "x.png", bySystem);
    writeTexture(v7 / "scenes" / "x.png", byText);
    writeTexture(v7 / "scenes" / "tex" / "y.png", bySystem);
    const fs::path scene = root / row.folder / "shot.json", out = root / "out";
    qwtest::writeFile(scene, boardNaming(row.file));
    // Where the scene's load finds the file or looks for it: the system resolves the text.
    const fs::path place = root / row.folder / row.at;

    ASSERT_EQ(run({"command", "1037722", scene.string(), "--out", out.string()}), 0) << log();
    const std::string looked = (root / row.folder / row.file).string();
    EXPECT_EQ(missingLines(log()),
              row.there ? std::vector<std::string>{} : std::vector{"Scene: 'Image' file: no such file " + looked})
        << log();
    std::vector<fs::path> written;
    for (const char* document : {"before.json", "after.json"}) {
      std::vector<std::string> files;
      bitmapFiles(json::parse(text(out / document)), files);
      ASSERT_FALSE(files.empty()) << document;
      for (const std::string& file : files) {
        written.emplace_back(file);
        EXPECT_TRUE(written.back().is_absolute()) << document << ": " << file;
        EXPECT_EQ(identity(file), row.there ? identity(place) : "nothing") << document << ": " << file;
      }
    }
    if (row.there) {
      // Loaded back, the written scene draws the image the scene drew.
      ASSERT_EQ(run({"render", (out / "before.json").string(), "--out", (root / "render").string()}), 0) << log();
      EXPECT_TRUE(red(qwtest::readFramePixel(root / "render", "final.exr", 8, 8)));
    } else {
      // Once the place looked at holds a file, the written name leads to it.
      fs::create_directories(place.parent_path());
      if (!fs::exists(place)) writeTexture(place, bySystem);
      ASSERT_NE(identity(place), "nothing");
      for (const fs::path& name : written) EXPECT_EQ(identity(name), identity(place)) << name;
    }
  }
}

}  // namespace
