// The runner's interface commands end to end: the sky's control driven by the example
// drag script re-aims the sun, and the materials example's preview pictures.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostkit/bitmap.h"
#include "hostkit/gui.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

class e2eInterface : public ::testing::Test {
 protected:
  int run(const std::vector<std::string>& args) {
    return qwtest::runQwhostCommand(QWHOST_PATH, args, settings_.path(), work_.path() / "log.txt");
  }
  static fs::path example(const char* name) { return fs::path(QW_SOURCE_DIR) / "examples" / name; }
  // One 8-bit picture's pixel, 0..255.
  static std::vector<int> picturePixel(const fs::path& file, hk::Int32 x, hk::Int32 y) {
    hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
    EXPECT_EQ(b->Load(hk::Filename(file.string())), hk::IMAGERESULT_OK) << file;
    unsigned char c[3] = {0, 0, 0};
    b->GetPixelCnt(x, y, 1, c, hk::PIXELFORMAT_RGB_U8);
    hk::Bitmap::Free(b);
    return {c[0], c[1], c[2]};
  }
  // How many pixels of the square of half-size r around (cx, cy) differ between two pictures.
  static int differing(const fs::path& a, const fs::path& b, hk::Int32 cx, hk::Int32 cy, hk::Int32 r) {
    int n = 0;
    for (hk::Int32 y = cy - r; y <= cy + r; ++y)
      for (hk::Int32 x = cx - r; x <= cx + r; ++x) n += picturePixel(a, x, y) != picturePixel(b, x, y);
    return n;
  }
  // Which side of the ball is brighter in an image: its left half's light minus its right
  // half's, over one row through its middle.
  static double leftMinusRight(const fs::path& out, const char* image) {
    double left = 0.0, right = 0.0;
    for (int x = 70; x < 98; ++x) {
      const qwtest::FramePixel p = qwtest::readFramePixel(out, image, x, 88);
      (x < 84 ? left : right) += p.r + p.g + p.b;
    }
    return left - right;
  }
  // skyui's viewport against the one its after.json renders: the mean difference of the
  // two viewport.exr.
  static double viewportDifference(const fs::path& drawn, const fs::path& again) {
    hk::Bitmap* pictures[2] = {hk::Bitmap::Alloc(HK_HERE), hk::Bitmap::Alloc(HK_HERE)};
    EXPECT_EQ(pictures[0]->Load(hk::Filename((drawn / "viewport.exr").string())), hk::IMAGERESULT_OK);
    EXPECT_EQ(pictures[1]->Load(hk::Filename((again / "viewport.exr").string())), hk::IMAGERESULT_OK);
    const double difference = qwtest::meanDifference(pictures[0], pictures[1]);
    for (hk::Bitmap*& b : pictures) hk::Bitmap::Free(b);
    return difference;
  }
  // What the last run printed, standard output and error together.
  std::string log() const {
    std::ifstream in(work_.path() / "log.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The offset of `line` in `text` (npos when missing), at the start of a line.
  static size_t lineAt(const std::string& text, const std::string& line) {
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
      if (at == 0 || text[at - 1] == '\n') return at;
    return std::string::npos;
  }
  static std::string fileText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  qwtest::TempDir settings_, work_;
};

TEST_F(e2eInterface, TheSunDragScriptReaimsTheSunAndTheSceneIsLitFromThere) {
  const fs::path before = work_.path() / "before", after = work_.path() / "after";
  ASSERT_EQ(run({"render", example("sky.json").string(), "--out", before.string(), "--width", "160", "--height", "120"}), 0);
  ASSERT_EQ(run({"skyui", example("sky.json").string(), "--sky", "Sky", "--input",
                 example("skyui_sun_drag.json").string(), "--out", after.string(), "--width", "160", "--height", "120"}),
            0);
  for (const char* file : {"skyui.png", "skyui_001.png", "undo.txt", "skyui.txt", "viewport.png", "final.png"})
    EXPECT_TRUE(fs::exists(after / file)) << file;
  // What a person noticed, readable without the host's numbers: the parameter's symbol
  // beside its id, the undo step in words.
  std::ifstream noticed(after / "skyui.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(noticed, line);) lines.push_back(line);
  for (const char* line : {"Undo step: 'Sun' and the objects under it changed", "ValueChanged 1009 QW_SKY_LINK"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  // One picture per redraw listed: a redraw that drew nothing is not one a person saw.
  const auto redraws = std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Redraw ", 0) == 0; });
  std::ptrdiff_t pictures = 0;
  for (const auto& e : fs::directory_iterator(after)) pictures += e.path().filename().string().rfind("skyui_", 0) == 0;
  EXPECT_GT(redraws, 1);
  EXPECT_EQ(redraws, pictures);
  // Its phases, each with its time: the script played, then the control's files written.
  const std::string printed = log();
  const size_t playedAt = lineAt(printed, "qwhost: input script played: 5 events into the control of 'Sky' (");
  const size_t wroteAt = lineAt(printed, "qwhost: wrote skyui.png, skyui_001.png ... skyui_" +
                                             std::string(redraws < 10 ? "00" : "0") + std::to_string(redraws) +
                                             ".png, skyui.txt, undo.txt, after.json (");
  EXPECT_NE(playedAt, std::string::npos) << printed;
  EXPECT_NE(wroteAt, std::string::npos) << printed;
  EXPECT_LT(playedAt, wroteAt) << printed;
  EXPECT_LT(wroteAt, lineAt(printed, "qwhost: wrote viewport.png, viewport.exr (")) << printed;
  EXPECT_EQ(printed.find("pictures of the last"), std::string::npos) << "nothing dropped: " << printed;
  for (const std::string& line : lines) EXPECT_EQ(line.find(" 0x"), std::string::npos) << line;
  // The icon moved from where the drag began to where it ended.
  const fs::path first = after / "skyui_001.png", last = after / "skyui.png";
  EXPECT_GT(differing(first, last, 89, 44, 8), 20) << "the icon left where the drag began";
  EXPECT_GT(differing(first, last, 240, 30, 8), 20) << "and shows where it ended";
  EXPECT_EQ(differing(first, last, 150, 120, 8), 0) << "the rest of the preview is left alone";
  for (const char* image : {"viewport.exr", "final.exr"}) {
    EXPECT_GT(leftMinusRight(before, image), 0.0) << image << ": lit from the left before";
    EXPECT_LT(leftMinusRight(after, image), 0.0) << image << ": lit from the right after the drag";
  }
  // The edited scene, rendered from the folder it was written to (its image found there
  // too), draws what skyui drew: the sun where the drag left it.
  const fs::path again = work_.path() / "again";
  ASSERT_EQ(run({"render", (after / "after.json").string(), "--out", again.string(), "--width", "160", "--height", "120"}), 0)
      << log();
  EXPECT_EQ(log().find("no such file"), std::string::npos) << log();
  EXPECT_LT(leftMinusRight(again, "viewport.exr"), 0.0) << "lit from the right, as dragged";
  hk::Bitmap* drawn[2] = {hk::Bitmap::Alloc(HK_HERE), hk::Bitmap::Alloc(HK_HERE)};
  ASSERT_EQ(drawn[0]->Load(hk::Filename((after / "viewport.png").string())), hk::IMAGERESULT_OK);
  ASSERT_EQ(drawn[1]->Load(hk::Filename((again / "viewport.png").string())), hk::IMAGERESULT_OK);
  ASSERT_EQ(drawn[1]->GetBw(), drawn[0]->GetBw());
  ASSERT_EQ(drawn[1]->GetBh(), drawn[0]->GetBh());
  int most = 0;
  std::vector<unsigned char> row[2];
  for (hk::Int32 y = 0; y < drawn[0]->GetBh(); ++y) {
    for (int i = 0; i < 2; ++i) {
      row[i].resize(std::size_t(drawn[i]->GetBw()) * 3);
      drawn[i]->GetPixelCnt(0, y, drawn[i]->GetBw(), row[i].data(), hk::PIXELFORMAT_RGB_U8);
    }
    for (std::size_t i = 0; i < row[0].size(); ++i) most = std::max(most, std::abs(int(row[0][i]) - int(row[1][i])));
  }
  EXPECT_LE(most, 1) << "the viewport of after.json against skyui's";
  for (hk::Bitmap*& b : drawn) hk::Bitmap::Free(b);
}

// skyui's viewport is the scene it hands on: its after.json, rendered from the folder it
// was written to, draws what skyui's viewport drew. skyui draws the viewport twice (once
// before the script plays, once after), so the materials' textures must outlive the first
// picture; a person's texture named relative to the scene's folder is found from the
// output folder too.
TEST_F(e2eInterface, SkyuisViewportIsTheRenderOfItsAfterJson) {
  // A person's scene beside its texture folder: a bitmap shader's image, named relative
  // to the scene, in a QuartzWick material's albedo.
  const fs::path own = work_.path() / "own";
  fs::create_directories(own / "tex");
  hk::Bitmap* wood = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(wood->Init(8, 8, 24), hk::IMAGERESULT_OK);
  for (hk::Int32 y = 0; y < 8; ++y)
    for (hk::Int32 x = 0; x < 8; ++x) {
      const unsigned char stripe[3] = {static_cast<unsigned char>(x % 4 < 2 ? 200 : 90), 120, 40};
      wood->SetPixelCnt(x, y, 1, stripe, hk::PIXELFORMAT_RGB_U8);
    }
  ASSERT_TRUE(wood->Save(hk::Filename((own / "tex" / "wood.png").string()), hk::FILEFORMAT_PNG));
  hk::Bitmap::Free(wood);
  qwtest::writeFile(own / "scene.json", R"({
  "materials": [
    {"type": "QUARTZWICK MATERIAL", "name": "Wood",
     "parameters": {"QW_MATERIAL_SKY_LINK": {"link": "Sky"}, "QW_MATERIAL_ALBEDO_SHADER": {"link": "WoodImage"},
                    "QW_MATERIAL_ALBEDO_COLOR": [1, 1, 1], "QW_MATERIAL_ROUGHNESS": 0.6, "QW_MATERIAL_USE_NORMAL": false},
     "shaders": [{"type": "bitmap", "name": "WoodImage", "parameters": {"file": "tex/wood.png"}}]}
  ],
  "objects": [
    {"type": "QUARTZWICK SKY", "name": "Sky", "parameters": {"QW_SKY_IMAGE": )" +
                                                  nlohmann::json(example("sky.hdr").string()).dump() + R"(},
     "children": [{"type": "light", "name": "Sun", "rotation": [65, -40, 0], "parameters": {"kind": "distant"}}]},
    {"type": "box", "name": "Pedestal", "parameters": {"size": [300, 300, 300]},
     "tags": [{"type": "texture", "material": "Wood"}]}
  ],
  "camera": {"name": "Camera", "position": [0, 250, -700], "rotation": [0, -20, 0], "fov": 60}
}
)");
  const fs::path oneMove = work_.path() / "move.json";
  qwtest::writeFile(oneMove, R"({"space": "local", "events": [{"type": "move", "x": 130, "y": 40}]})");
  struct Case {
    const char* name;
    fs::path scene, script;
  };
  const Case cases[] = {
      {"materials.json, the drag script", example("materials.json"), example("skyui_sun_drag.json")},
      {"materials.json, one move", example("materials.json"), oneMove},
      {"a relative texture, the drag script", own / "scene.json", example("skyui_sun_drag.json")},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path drawn = work_.path() / ("skyui" + std::to_string(++n)), again = work_.path() / ("again" + std::to_string(n));
    ASSERT_EQ(run({"skyui", c.scene.string(), "--sky", "Sky", "--input", c.script.string(), "--out", drawn.string(),
                   "--width", "160", "--height", "90"}),
              0)
        << log();
    ASSERT_EQ(run({"render", (drawn / "after.json").string(), "--out", again.string(), "--width", "160", "--height", "90"}),
              0)
        << log();
    EXPECT_EQ(log().find("no such file"), std::string::npos) << log();
    const double difference = viewportDifference(drawn, again);
    std::printf("%s: skyui's viewport against the render of its after.json: mean difference %.4f\n", c.name, difference);
    EXPECT_LE(difference, 0.002);
  }
}

// Every drag leaves the sun a rotation: its axes in after.json are at right angles, of unit
// length and right-handed, also for a drop at right angles to where it pointed and for a
// turn right round (a new sun's too); the document loads again and draws what skyui drew.
TEST_F(e2eInterface, ADraggedSunKeepsARotationAndItsDocumentLoadsAgain) {
  // The sky example with its sun aimed from pixel (50, 14) of the preview.
  std::string text = fileText(example("sky.json"));
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"[18, -35, 0]", "[-29.4, -72.6, 0]"},
                                 {"\"sky.hdr\"", nlohmann::json(example("sky.hdr").string()).dump()}}) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }
  const fs::path tilted = work_.path() / "tilted.json";
  qwtest::writeFile(tilted, text);
  struct Case {
    const char* name;
    fs::path scene;
    std::string events;  // empty: the example drag script
  };
  const Case cases[] = {
      {"the example drag", example("sky.json"), ""},
      {"dropped at right angles to its aim", tilted,
       R"({"type": "down", "button": "left", "x": 50, "y": 14}, {"type": "move", "x": 150, "y": 60},
          {"type": "move", "x": 200, "y": 60}, {"type": "up", "x": 200, "y": 60})"},
      // (60, 20) and (210, 129) lie opposite each other on the sky.
      {"turned right round", tilted,
       R"({"type": "down", "button": "left", "x": 50, "y": 14}, {"type": "move", "x": 60, "y": 20},
          {"type": "move", "x": 210, "y": 129}, {"type": "up", "x": 210, "y": 129})"},
      {"a new sun turned right round", tilted,
       R"({"type": "down", "button": "left", "x": 250, "y": 100}, {"type": "move", "x": 100, "y": 49},
          {"type": "up", "x": 100, "y": 49})"},
  };
  const auto dot = [](const nlohmann::json& a, const nlohmann::json& b) {
    return a[0].get<double>() * b[0].get<double>() + a[1].get<double>() * b[1].get<double>() +
           a[2].get<double>() * b[2].get<double>();
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path script = example("skyui_sun_drag.json");
    if (!c.events.empty()) {
      script = work_.path() / ("drag" + std::to_string(n + 1) + ".json");
      qwtest::writeFile(script, R"({"space": "local", "events": [)" + c.events + "]}");
    }
    const fs::path drawn = work_.path() / ("dragged" + std::to_string(++n)), again = work_.path() / ("again" + std::to_string(n));
    ASSERT_EQ(run({"skyui", c.scene.string(), "--sky", "Sky", "--input", script.string(), "--out", drawn.string(),
                   "--width", "160", "--height", "90"}),
              0)
        << log();
    // The dragged sun: the sky's first light (a new one goes first).
    nlohmann::json scene;
    std::ifstream(drawn / "after.json") >> scene;
    nlohmann::json axes;
    for (const auto& o : scene["objects"])
      if (o.value("name", "") == "Sky") axes = o["children"][0]["matrix"];
    ASSERT_TRUE(axes.is_array() && axes.size() == 4) << scene.dump();
    const nlohmann::json &x = axes[0], &y = axes[1], &z = axes[2];
    std::printf("%s: X %s, Y %s, Z %s\n", c.name, x.dump().c_str(), y.dump().c_str(), z.dump().c_str());
    for (const nlohmann::json* axis : {&x, &y, &z}) EXPECT_NEAR(dot(*axis, *axis), 1.0, 1e-9) << axis->dump();
    EXPECT_NEAR(dot(x, y), 0.0, 1e-9);
    EXPECT_NEAR(dot(x, z), 0.0, 1e-9);
    EXPECT_NEAR(dot(y, z), 0.0, 1e-9);
    const nlohmann::json xy = {x[1].get<double>() * y[2].get<double>() - x[2].get<double>() * y[1].get<double>(),
                               x[2].get<double>() * y[0].get<double>() - x[0].get<double>() * y[2].get<double>(),
                               x[0].get<double>() * y[1].get<double>() - x[1].get<double>() * y[0].get<double>()};
    EXPECT_NEAR(dot(xy, z), 1.0, 1e-9) << "right-handed";
    ASSERT_EQ(run({"render", (drawn / "after.json").string(), "--out", again.string(), "--width", "160", "--height", "90"}),
              0)
        << log();
    const double difference = viewportDifference(drawn, again);
    std::printf("%s: skyui's viewport against the render of its after.json: mean difference %.4f\n", c.name, difference);
    EXPECT_LE(difference, 0.002);
  }
}

// A drag longer than the pictures a control keeps: the pictures kept are named by the
// redraw they show, the last one is the shown picture, and one line says the first ones
// have none; the help names the limit.
TEST_F(e2eInterface, ALongDragKeepsTheLastPicturesNumberedByTheirRedraw) {
  const size_t limit = hk::USERAREA_MAX_PICTURES, moves = limit + 44;
  std::string events = R"({"type": "down", "button": "left", "x": 89, "y": 44})";
  for (size_t i = 0; i < moves; ++i)
    events += R"(, {"type": "move", "x": )" + std::to_string(90 + i % 150) + R"(, "y": )" + std::to_string(40 + i % 2) + "}";
  events += R"(, {"type": "up", "x": 240, "y": 30})";
  const fs::path script = work_.path() / "long.json", out = work_.path() / "long";
  qwtest::writeFile(script, R"({"space": "local", "events": [)" + events + "]}");
  ASSERT_EQ(run({"skyui", example("sky.json").string(), "--sky", "Sky", "--input", script.string(), "--out",
                 out.string(), "--width", "32", "--height", "24"}),
            0)
      << log();
  const std::string printed = log();
  std::ifstream noticed(out / "skyui.txt");
  size_t redraws = 0;
  for (std::string line; std::getline(noticed, line);) redraws += line.rfind("Redraw ", 0) == 0;
  ASSERT_GT(redraws, limit);
  const auto name = [](size_t n) { return "skyui_" + std::string(n < 10 ? "00" : n < 100 ? "0" : "") + std::to_string(n) + ".png"; };
  size_t pictures = 0;
  for (const auto& e : fs::directory_iterator(out)) pictures += e.path().filename().string().rfind("skyui_", 0) == 0;
  EXPECT_EQ(pictures, limit);
  struct Case {
    size_t redraw;
    bool kept;
  } const cases[] = {{1, false}, {redraws - limit, false}, {redraws - limit + 1, true}, {redraws, true}};
  for (const Case& c : cases) EXPECT_EQ(fs::exists(out / name(c.redraw)), c.kept) << name(c.redraw);
  EXPECT_FALSE(fs::exists(out / name(redraws + 1)));
  EXPECT_EQ(fileText(out / name(redraws)), fileText(out / "skyui.png")) << "the last redraw shows the last picture";
  const std::string dropped = "skyui: the control: " + std::to_string(redraws) + " redraws, pictures of the last " +
                              std::to_string(limit) + " only (" + name(redraws - limit + 1) + " ... " + name(redraws) + ")";
  EXPECT_NE(lineAt(printed, dropped), std::string::npos) << printed;
  EXPECT_EQ(printed.find("pictures of the last"), printed.rfind("pictures of the last")) << "one line: " << printed;

  ASSERT_EQ(run({"skyui", "--help"}), 0);
  EXPECT_NE(log().find("last " + std::to_string(limit) + " redraws only"), std::string::npos) << log();
}

TEST_F(e2eInterface, ABadInputScriptIsAUsageError) {
  const fs::path script = work_.path() / "bad.json";
  qwtest::writeFile(script, R"({"events": [{"type": "wiggle"}]})");
  EXPECT_EQ(run({"skyui", example("sky.json").string(), "--sky", "Sky", "--input", script.string(), "--out",
                 (work_.path() / "out").string()}),
            2);
  EXPECT_FALSE(fs::exists(work_.path() / "out" / "skyui.png"));
  EXPECT_EQ(run({"skyui", example("sky.json").string(), "--sky", "Nobody", "--input",
                 example("skyui_sun_drag.json").string(), "--out", (work_.path() / "out").string()}),
            2);
}

TEST_F(e2eInterface, PreviewWritesAPreviewSpherePerMaterial) {
  const fs::path out = work_.path() / "previews";
  ASSERT_EQ(run({"preview", example("materials.json").string(), "--out", out.string(), "--size", "64"}), 0);
  for (const char* name : {"RoughClay", "Chrome", "Tiles", "Glass"}) {
    const fs::path file = out / (std::string("preview-") + name + ".png");
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_NE(picturePixel(file, 32, 32), picturePixel(file, 1, 1)) << name << ": a sphere over the background";
  }
  EXPECT_TRUE(fs::exists(out / "preview-Ground.png")) << "the sky-plane material's fixed picture";
  EXPECT_NE(picturePixel(out / "preview-RoughClay.png", 32, 32), picturePixel(out / "preview-Chrome.png", 32, 32));
  // Its phases, each with its time: every preview drawn, in the document's order, then
  // the files written.
  const std::string printed = log();
  size_t last = 0;
  for (const char* name : {"RoughClay", "Chrome", "Tiles", "Glass", "Checkers", "Ground"}) {
    const size_t at = lineAt(printed, "qwhost: preview drawn: " + std::string(name) + ", 64 x 64 (");
    ASSERT_NE(at, std::string::npos) << name << "\n" << printed;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  EXPECT_GT(lineAt(printed, "qwhost: wrote preview-RoughClay.png, preview-Chrome.png, preview-Tiles.png, preview-Glass.png, "
                            "preview-Checkers.png, preview-Ground.png ("),
            last)
      << printed;
}

}  // namespace
