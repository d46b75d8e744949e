// Values a person could not type: a scene file that sets a described parameter outside
// its declared range gets the nearest value of the range, with one console line, and a
// huge value that the range allows still gives finite, non-negative pictures and layers.
// A render region is held to the frame, and a link to the wrong kind of node is refused.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostkit/bitmap.h"
#include "hostkit/container.h"
#include "hostkit/description.h"
#include "hostkit/host.h"
#include "hostkit/node.h"
#include "hostkit/plugin.h"
#include "hostkit/render.h"
#include "runner_steps.h"
#include "scene.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr hk::Int32 kSize = 16;

// Every node a scene holds that the plug-in describes, with every switch on that lets
// its parameters reach a picture: the material's channels, each post effect (depth of
// field near and far), the watermark's default image. Names match the descriptions
// that place them below.
constexpr const char* kScene = R"({
  "materials": [
    {"type": "QUARTZWICK MATERIAL", "name": "Mat",
     "parameters": {"QW_MATERIAL_SKY_LINK": {"link": "Sky"}, "QW_MATERIAL_USE_LUMINOSITY": true,
                    "QW_MATERIAL_USE_TRANSPARENCY": true, "QW_MATERIAL_USE_CAVITY": true,
                    "QW_MATERIAL_USE_REFRACTION": true, "QW_MATERIAL_USE_BUMP": true}},
    {"type": "QUARTZWICK SKY MATERIAL", "name": "Ground", "parameters": {"QW_SKYPLANE_SKY_LINK": {"link": "Sky"}}}
  ],
  "objects": [
    {"type": "QUARTZWICK SKY", "name": "Sky", "parameters": {"QW_SKY_MODE": "Colour"},
     "children": [{"type": "light", "name": "Sun", "rotation": [65, -40, 0],
                   "parameters": {"kind": "distant", "shadow": true}}]},
    {"type": "sphere", "name": "Ball", "position": [0, 100, 0], "parameters": {"radius": 100.0},
     "tags": [{"type": "texture", "material": "Mat"}]},
    {"type": "plane", "name": "Floor", "parameters": {"width": 3000.0, "height": 3000.0},
     "tags": [{"type": "texture", "material": "Ground"}]}
  ],
  "camera": {"name": "Camera", "position": [0, 150, -500], "rotation": [0, -5, 0], "fov": 60},
  "render": {"width": 16, "height": 16},
  "videoposts": [
    {"type": "QUARTZWICK POST", "name": "Post",
     "parameters": {"QW_POST_DOF": true, "QW_POST_DOF_NEAR": true, "QW_POST_DOF_FOCAL_PLANE": 500,
                    "QW_POST_VIGNETTE": true, "QW_POST_LENS_DISTORT": true, "QW_POST_SHARPEN": true}},
    {"type": "QUARTZWICK WATERMARK", "name": "Watermark", "parameters": {"QW_WM_POSITION": "Custom"}}
  ]
})";

// Where in the scene each description's node stands: its list and its name.
struct Place {
  const char* description;
  const char* list;
  const char* name;
};
constexpr Place kPlaces[] = {
    {"qw_material_res", "materials", "Mat"},   {"qw_skyplane_material_res", "materials", "Ground"},
    {"qw_sky_res", "objects", "Sky"},          {"qw_post_res", "videoposts", "Post"},
    {"qw_post_wm_res", "videoposts", "Watermark"},
};
// Descriptions of nodes no scene file holds.
constexpr const char* kNotInScenes[] = {"qw_prefs_res"};
// Nodes the scene above leaves out, since they would change what every case sees (the
// panorama replaces the camera's view): a case of their parameters adds them.
struct AddedNode {
  Place place;
  const char* node;
};
const AddedNode kAddedNodes[] = {
    {{"qw_Post_er_res", "videoposts", "Panorama"},
     R"({"type": "QUARTZWICK ENVIRONMENT RENDERER", "name": "Panorama", "parameters": {"QW_ER_ORIGIN_MODE": "Position"}})"},
};

struct Ranged {
  std::string description, symbol;
  hk::Int32 kind = 0;
  bool hasMin = false, hasMax = false;
  double min = 0.0, max = 0.0;
};

// Every FLOAT, VECTOR and COLOR parameter of the plug-in's descriptions.
std::vector<Ranged> describedParameters() {
  std::vector<Ranged> out;
  const fs::path folder = fs::path(QW_PLUGIN_PATH).parent_path() / "res" / "description";
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    hk::String name;
    std::vector<hk::DescParam> params;
    std::string error;
    EXPECT_TRUE(hk::ParseDescription(text.str(), entry.path().string(), name, params, error)) << error;
    for (const hk::DescParam& p : params) {
      const hk::Int32 kind = p.bc.GetInt32(hk::DESC_KIND);
      if (kind != hk::DESCKIND_FLOAT && kind != hk::DESCKIND_VECTOR && kind != hk::DESCKIND_COLOR) continue;
      Ranged r{name.str(), p.bc.GetString(hk::DESC_SYMBOL).str(), kind};
      r.hasMin = p.bc.Has(hk::DESC_MIN);
      r.hasMax = p.bc.Has(hk::DESC_MAX);
      r.min = p.bc.GetFloat(hk::DESC_MIN);
      r.max = p.bc.GetFloat(hk::DESC_MAX);
      out.push_back(r);
    }
  }
  return out;
}

// Those with a declared minimum or maximum.
std::vector<Ranged> rangedParameters() {
  std::vector<Ranged> out;
  for (const Ranged& r : describedParameters())
    if (r.hasMin || r.hasMax) out.push_back(r);
  return out;
}

const Place* placeOf(const std::string& description) {
  for (const Place& p : kPlaces)
    if (description == p.description) return &p;
  for (const AddedNode& a : kAddedNodes)
    if (description == a.place.description) return &a.place;
  return nullptr;
}

struct Counts {
  int nonFinite = 0, negative = 0;
};

struct Picture {
  std::vector<float> rgba;
  Counts counts;
};

Picture picture(const hk::Bitmap* image) {
  Picture p;
  if (!image) return p;
  std::vector<float> row(std::size_t(image->GetBw()) * 4);
  for (hk::Int32 y = 0; y < image->GetBh(); ++y) {
    image->GetPixelCnt(0, y, image->GetBw(), row.data(), hk::PIXELFORMAT_RGBA_F32);
    for (float v : row) {
      if (!std::isfinite(v)) ++p.counts.nonFinite;
      else if (v < 0.0f) ++p.counts.negative;
    }
    p.rgba.insert(p.rgba.end(), row.begin(), row.end());
  }
  return p;
}

// The largest difference between two pictures of one size.
float difference(const Picture& a, const Picture& b) {
  float most = a.rgba.size() == b.rgba.size() ? 0.0f : INFINITY;
  for (std::size_t i = 0; i < a.rgba.size() && i < b.rgba.size(); ++i) most = std::max(most, std::fabs(a.rgba[i] - b.rgba[i]));
  return most;
}

// A 4 x 4 float image of grey 0.5 but for four texels: NaN, +inf, -inf and -1 (or, where
// `clean`, what they are held to: 0, the top of the range 65504, 0 and 0).
void writeHostileImage(const fs::path& file, bool clean) {
  hk::Bitmap* image = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(image->Init(4, 4, 128), hk::IMAGERESULT_OK);
  const float bad[4] = {NAN, INFINITY, -INFINITY, -1.0f}, held[4] = {0.0f, 65504.0f, 0.0f, 0.0f};
  for (hk::Int32 y = 0; y < 4; ++y)
    for (hk::Int32 x = 0; x < 4; ++x) {
      const float v = x == y ? (clean ? held[x] : bad[x]) : 0.5f;
      const float px[4] = {v, v, v, x == y ? v : 1.0f};
      image->SetPixelCnt(x, y, 1, px, hk::PIXELFORMAT_RGBA_F32);
    }
  EXPECT_TRUE(image->Save(hk::Filename(file.string()), hk::FILEFORMAT_EXR));
  hk::Bitmap::Free(image);
}

class e2eHostileValues : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QWHOST_SETTINGS_DIR", settings_.str().c_str(), 1);
    std::string why;
    ASSERT_TRUE(session_.Launch(QW_PLUGIN_PATH, &why)) << why;
  }
  void TearDown() override { session_.End(); }

  // Loads the scene as the runner does into a new active document; null (and the
  // reason in `error`) when it does not load.
  hk::Document* open(const json& scene, std::string* error) {
    const fs::path file = work_.path() / "scene.json";
    qwtest::writeFile(file, scene.dump());
    hk::Document* doc = hk::Document::Alloc(HK_HERE);
    hk::InsertDocument(doc);
    doc->SetDocumentPath(hk::Filename(work_.str()));
    hk::TakeRedrawRequests();
    if (!qw::loadScene(file.string(), doc, error)) {
      hk::Document::Free(doc);
      return nullptr;
    }
    doc->SendInfo(hk::DOCUMENTINFO_OPENED);
    return doc;
  }

  // The scene above with one parameter of one node set to `value` (all three
  // components of a vector), drawn in the viewport and rendered; the counts of both
  // pictures, printed with the parameter.
  void render(const Place& place, const std::string& symbol, bool vector, double value, Counts& viewport,
              Counts& final) {
    json scene = json::parse(kScene);
    for (json& node : scene[place.list])
      if (node["name"] == place.name)
        node["parameters"][symbol] = vector ? json::array({value, value, value}) : json(value);
    Picture v, f;
    render(scene, v, f);
    viewport = v.counts;
    final = f.counts;
    std::printf("%-34s %-8g viewport: %3d non-finite, %3d negative; final: %3d non-finite, %3d negative\n",
                symbol.c_str(), value, viewport.nonFinite, viewport.negative, final.nonFinite, final.negative);
  }

  // The scene drawn in the viewport and rendered.
  void render(const json& scene, Picture& viewport, Picture& final) {
    std::string error;
    hk::Document* doc = open(scene, &error);
    ASSERT_NE(doc, nullptr) << error;
    std::string why;
    hk::Matrix camera;
    double fov = 0.0;
    {
      const qw::Frame frame = qw::drawViewport(doc, kSize, kSize, &why, &camera, &fov);
      EXPECT_NE(frame.image, nullptr) << why;
      viewport = picture(frame.image);
    }
    hk::RenderOutput out;
    EXPECT_EQ(hk::RenderDocument(doc, hk::RenderOptions(), out), hk::RENDERRESULT_OK);
    final = picture(out.color);
    hk::Bitmap::Free(out.color);
    for (hk::RenderLayer& layer : out.layers) hk::Bitmap::Free(layer.image);
    hk::Document::Free(doc);
  }

  // Console lines since `from` that name the parameter.
  static int linesNaming(const std::string& symbol, size_t from) {
    int lines = 0;
    const auto& console = hk::GetRecords().console;
    for (size_t i = from; i < console.size(); ++i) lines += console[i].find(symbol) != std::string::npos;
    return lines;
  }

  qwtest::TempDir settings_, work_;
  hk::HostSession session_;
};

TEST_F(e2eHostileValues, EveryDescriptionWithRangesHasAPlaceInTheScene) {
  for (const Ranged& p : rangedParameters()) {
    bool skipped = false;
    for (const char* d : kNotInScenes) skipped = skipped || p.description == d;
    EXPECT_TRUE(skipped || placeOf(p.description)) << "the test scene has no node described by " << p.description;
  }
}

// How a case pushes a parameter: below its minimum, above its maximum, or to 1e30.
enum class Push { below, above, huge };

class e2eHostileRanges : public e2eHostileValues,
                         public ::testing::WithParamInterface<std::tuple<Place, Push>> {};

// The table: each ranged parameter of one description pushed one way, alone in the
// scene above. Out of range, the loader holds the value to the range and says so on
// one console line; whatever stays leaves both pictures finite and non-negative.
TEST_P(e2eHostileRanges, AreHeldToTheRangeAndKeepThePicturesFinite) {
  const auto& [place, push] = GetParam();
  int cases = 0;
  for (const Ranged& p : rangedParameters()) {
    if (p.description != place.description) continue;
    if ((push == Push::below && !p.hasMin) || (push == Push::above && !p.hasMax)) continue;
    const double value = push == Push::below ? p.min - 1.0 : push == Push::above ? p.max + 1.0 : 1e30;
    SCOPED_TRACE(p.symbol + " = " + std::to_string(value));
    const size_t firstLine = hk::GetRecords().console.size();
    Counts viewport, final;
    render(place, p.symbol, p.kind != hk::DESCKIND_FLOAT, value, viewport, final);
    EXPECT_EQ(viewport.nonFinite + viewport.negative, 0);
    EXPECT_EQ(final.nonFinite + final.negative, 0);
    EXPECT_EQ(linesNaming(p.symbol, firstLine), push == Push::huge && !p.hasMax ? 0 : 1);
    ++cases;
  }
  if (cases == 0) GTEST_SKIP() << "no parameter of " << place.description << " is bounded this way";
}

INSTANTIATE_TEST_SUITE_P(Table, e2eHostileRanges,
                         ::testing::Combine(::testing::ValuesIn(kPlaces),
                                            ::testing::Values(Push::below, Push::above, Push::huge)),
                         [](const ::testing::TestParamInfo<e2eHostileRanges::ParamType>& info) {
                           const Push push = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param).description) + "_" +
                                  (push == Push::below ? "below" : push == Push::above ? "above" : "huge");
                         });

// The largest values a scene file can hold, where they multiply colours.
TEST_F(e2eHostileValues, TheLargestValuesKeepThePicturesFinite) {
  struct Case {
    const char* description;
    const char* symbol;
    double value;
  };
  const Case cases[] = {
      {"qw_post_res", "QW_POST_EXPOSURE_AMOUNT", 1e308},      {"qw_post_res", "QW_POST_SHARPEN_AMOUNT", 1e308},
      {"qw_post_res", "QW_POST_CONTRAST_AMOUNT", 1e308},      {"qw_post_res", "QW_POST_SATURATION_AMOUNT", 1e308},
      {"qw_post_res", "QW_POST_BLOOM_STRENGTH", 1e308},       {"qw_sky_res", "QW_SKY_SUN_BRIGHTNESS", 1e308},
      {"qw_sky_res", "QW_SKY_BACKGROUND_INTENSITY", 1e38},    {"qw_sky_res", "QW_SKY_ENV_INTENSITY", 1e308},
      {"qw_material_res", "QW_MATERIAL_ALBEDO_BRIGHTNESS", 1e308},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    Counts viewport, final;
    render(*placeOf(c.description), c.symbol, false, c.value, viewport, final);
    EXPECT_EQ(viewport.nonFinite + viewport.negative, 0);
    EXPECT_EQ(final.nonFinite + final.negative, 0);
  }
}

// A range may depend on another value: with parallax the bump strength is never below
// 0, without it -1 is allowed. The range that holds once the node's values are in counts.
TEST_F(e2eHostileValues, ARangeThatDependsOnAnotherValueHoldsOnceAllAreIn) {
  for (const bool parallax : {false, true}) {
    SCOPED_TRACE(parallax ? "parallax" : "no parallax");
    json scene = json::parse(kScene);
    scene["materials"][0]["parameters"]["QW_MATERIAL_BUMP_STRENGTH"] = -0.5;
    scene["materials"][0]["parameters"]["QW_MATERIAL_PARALLAX"] = parallax;
    const size_t firstLine = hk::GetRecords().console.size();
    std::string error;
    hk::Document* doc = open(scene, &error);
    ASSERT_NE(doc, nullptr) << error;
    hk::Description description;
    ASSERT_TRUE(description.LoadDescription(hk::String("qw_material_res")));
    const hk::Int32 id = description.FindSymbol("QW_MATERIAL_BUMP_STRENGTH");
    EXPECT_DOUBLE_EQ(doc->Materials().front()->GetDataInstance().GetFloat(id), parallax ? 0.0 : -0.5);
    EXPECT_EQ(linesNaming("QW_MATERIAL_BUMP_STRENGTH", firstLine), parallax ? 1 : 0);
    hk::Document::Free(doc);
  }
}

// One cycle parameter of one description: the node type that holds it and the words a
// scene file gives them.
struct Cycle {
  hk::Int32 kind;  // plug-in kind (PLUGIN_*); 0: the document's settings
  std::string type, description, key;
  std::vector<std::pair<hk::Int32, std::string>> choices;
};

// Every cycle with choices in every description a scene file can reach: the plug-in's
// node types, asked for their description as the loader asks (so choices made at run
// time count), and the host's own types.
std::vector<Cycle> describedCycles() {
  std::vector<Cycle> out;
  auto collect = [&](const hk::Description& desc, hk::Int32 kind, const std::string& type, const std::string& name) {
    for (const hk::DescParam& p : desc.Params()) {
      const hk::Container* labels = p.bc.GetContainerInstance(hk::DESC_CYCLE);
      if (p.bc.GetInt32(hk::DESC_KIND) != hk::DESCKIND_CYCLE || !labels || labels->Count() == 0) continue;
      const std::string symbol = p.bc.GetString(hk::DESC_SYMBOL).str();
      Cycle c{kind, type, name, symbol.empty() ? std::to_string(p.id) : symbol, {}};
      for (hk::Int32 i = 0; i < labels->Count(); ++i)
        c.choices.emplace_back(labels->IdAt(i), labels->DataAt(i)->GetString().str());
      out.push_back(c);
    }
  };
  for (const hk::PluginRecord* rec : hk::RegisteredPlugins()) {
    if (rec->kind != hk::PLUGIN_OBJECT && rec->kind != hk::PLUGIN_MATERIAL && rec->kind != hk::PLUGIN_SHADER &&
        rec->kind != hk::PLUGIN_TAG && rec->kind != hk::PLUGIN_VIDEOPOST)
      continue;
    hk::Description desc;
    hk::Node* node = hk::Node::Alloc(rec->id, HK_HERE);
    hk::UInt32 flags = 0;
    if (!node || !node->GetNodeData() || !node->GetNodeData()->GetDescription(node, &desc, flags) || desc.Params().empty())
      desc.LoadDescription(rec->description);
    if (node) hk::Node::Free(node);
    collect(desc, rec->kind, rec->name.str(), desc.GetName().str());
  }
  for (const hk::Int32 type : hk::HostDescribedTypes()) {
    hk::Description desc;
    EXPECT_TRUE(hk::HostDescription(type, desc));
    // The host's cycles live on lights and in the document's settings.
    const hk::Int32 kind = type == hk::TYPE_DOCUMENT ? 0 : hk::PLUGIN_OBJECT;
    collect(desc, kind, type == hk::TYPE_LIGHT ? "light" : std::to_string(type), "host type " + std::to_string(type));
  }
  return out;
}

// A scene that sets the cycle to `value` on one node of its type; `place` gets where
// the value stands.
json sceneSetting(const Cycle& c, const json& value, std::string& place) {
  const json node = {{"type", c.type}, {"parameters", {{c.key, value}}}};
  const std::string key = "/parameters/" + c.key;
  switch (c.kind) {
    case 0: place = "/document" + key; return {{"document", {{"parameters", {{c.key, value}}}}}};
    case hk::PLUGIN_MATERIAL: place = "/materials/0" + key; return {{"materials", {node}}};
    case hk::PLUGIN_VIDEOPOST: place = "/videoposts/0" + key; return {{"videoposts", {node}}};
    case hk::PLUGIN_TAG:
      place = "/objects/0/tags/0" + key;
      return {{"objects", {{{"type", "null"}, {"tags", {node}}}}}};
    case hk::PLUGIN_SHADER:
      place = "/materials/0/shaders/0" + key;
      return {{"materials", {{{"type", "standard"}, {"shaders", {node}}}}}};
    default: place = "/objects/0" + key; return {{"objects", {node}}};
  }
}

// The lens choice, the one cycle listed at run time (from the lens folder).
constexpr const char* kLensKey = "QW_POST_DOF_LENS";

// The table: every cycle of every description, set to a number beyond its choices,
// stops the load with the place and the choices, as a label it does not list does; its
// own choices load. The lens list alone takes a number beyond it.
TEST_F(e2eHostileValues, EveryCycleRefusesANumberBesideItsChoices) {
  std::vector<std::string> tried;
  for (const Cycle& c : describedCycles()) {
    SCOPED_TRACE(c.description + " " + c.key);
    hk::Int32 beyond = 0;
    std::string choices;
    for (const auto& [value, label] : c.choices) {
      beyond = std::max(beyond, value + 1);
      choices += (choices.empty() ? "" : ", ") + std::to_string(value) + " (" + label + ")";
    }
    std::string place, error;
    const json refused = sceneSetting(c, beyond, place);
    if (c.key == kLensKey) {
      // Listed from the lens folder at run time: a scene saved beside more lenses loads
      // (the plug-in puts a white lens in), a label the list lacks does not.
      hk::Document* doc = open(refused, &error);
      EXPECT_NE(doc, nullptr) << error;
      if (doc) hk::Document::Free(doc);
      EXPECT_EQ(open(sceneSetting(c, "no such lens.png", place), &error), nullptr);
      EXPECT_THAT(error, ::testing::HasSubstr("'no such lens.png' is not one of: "));
    } else {
      EXPECT_EQ(open(refused, &error), nullptr);
      EXPECT_THAT(error,
                  ::testing::EndsWith(": " + place + ": " + std::to_string(beyond) + " is not one of: " + choices));
    }
    const json accepted = sceneSetting(c, c.choices.back().first, place);
    hk::Document* doc = open(accepted, &error);
    EXPECT_NE(doc, nullptr) << error;
    if (doc) hk::Document::Free(doc);
    tried.push_back(c.key);
  }
  for (const char* key : {"QW_SKY_MODE", "QW_WM_POSITION", "QW_POST_DOF_LENS", "QW_POST_TONEMAP_TYPE",
                          "QW_MATERIAL_NORMAL_SPACE", "QW_ER_ORIGIN_MODE", "kind", "shading", "mode", "transparency"})
    EXPECT_NE(std::find(tried.begin(), tried.end(), key), tried.end()) << key << " was not tried";
}

// Through the runner: the same refusal ends `qwhost render` with status 2 and the line,
// before any output.
TEST(e2eHostileCycles, ANumberBesideTheChoicesEndsTheRunnerWithStatus2) {
  qwtest::TempDir settings, work;
  json scene = json::parse(kScene);
  scene["objects"][0]["parameters"]["QW_SKY_MODE"] = 7;
  const fs::path file = work.path() / "scene.json", out = work.path() / "out", log = work.path() / "log.txt";
  qwtest::writeFile(file, scene.dump());
  EXPECT_EQ(qwtest::runQwhostRender(QWHOST_PATH, file, out, settings.path(), log), 2);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), ::testing::HasSubstr(file.string() + ": /objects/0/parameters/QW_SKY_MODE: 7 is not one of: "
                                                              "0 (Nothing), 1 (Colour), 2 (Irradiance), 3 (Prefiltered)"));
  EXPECT_FALSE(fs::exists(out / "final.exr"));
}

// Through the runner, one table: a lens number beyond the lens folder's list (a scene
// saved beside more lenses, or a number below 0) renders both pictures with a white lens
// and one console line; every other cycle's number beside its choices, and a lens label
// the list lacks, still end the run with status 2 before any output.
TEST(e2eHostileCycles, ALensBeyondTheListRendersWithAWhiteLensOtherCyclesStillRefuse) {
  struct Row {
    const char* key;
    json value;
    int status;
    const char* line;  // what the log holds
  } rows[] = {
      {kLensKey, 7, 0, "QuartzWick: lens 7 was not found (the lens folder "},
      {kLensKey, -1, 0, "QuartzWick: lens -1 was not found (the lens folder "},
      {kLensKey, "star.png", 2, "/videoposts/0/parameters/QW_POST_DOF_LENS: 'star.png' is not one of: "},
      {"QW_POST_DOF_GRID", 7, 2, "/videoposts/0/parameters/QW_POST_DOF_GRID: 7 is not one of: 0 (Low)"},
  };
  qwtest::TempDir settings, work;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.key) + " " + row.value.dump());
    json scene = json::parse(kScene);
    scene["videoposts"][0]["parameters"][row.key] = row.value;
    const fs::path file = work.path() / "scene.json", out = work.path() / "out", log = work.path() / "log.txt";
    fs::remove_all(out);
    qwtest::writeFile(file, scene.dump());
    EXPECT_EQ(qwtest::runQwhostRender(QWHOST_PATH, file, out, settings.path(), log), row.status);
    std::ifstream in(log);
    int saying = 0;
    for (std::string l; std::getline(in, l);)
      // The runner repeats warnings indented at its end: the console's own lines are not.
      saying += l.rfind(' ', 0) != 0 && l.find(row.line) != std::string::npos;
    EXPECT_EQ(saying, 1) << "the line: " << row.line;
    if (row.status == 0) {
      for (const char* picture : {"viewport.exr", "final.exr"}) EXPECT_TRUE(fs::exists(out / picture)) << picture;
      std::ifstream again(log);
      std::stringstream text;
      text << again.rdbuf();
      EXPECT_THAT(text.str(), ::testing::HasSubstr("): a white lens stands in"));
    } else {
      EXPECT_FALSE(fs::exists(out / "viewport.exr"));
    }
  }
}

// Images with texels that are not finite or are negative: where the shading or the
// overlay loads them, NaN, -inf and negative texels become 0 and +inf the top of the
// range. A texture baked for the viewport (copied from a bitmap shader, or sampled
// through another shader) shows what the same image with those values there shows; the
// render samples it, and both pictures stay finite and never negative.
TEST_F(e2eHostileValues, TexturesAndOverlaysShowBadTexelsAsTheValuesTheyAreHeldTo) {
  const fs::path bad = work_.path() / "bad.exr", clean = work_.path() / "clean.exr";
  writeHostileImage(bad, false);
  writeHostileImage(clean, true);
  struct Case {
    const char* name;
    std::function<void(json&, const std::string&)> use;
  };
  const Case cases[] = {
      {"albedo bitmap",
       [](json& scene, const std::string& file) {
         scene["materials"][0]["shaders"] = {{{"type", "bitmap"}, {"name", "Image"}, {"parameters", {{"file", file}}}}};
         scene["materials"][0]["parameters"]["QW_MATERIAL_ALBEDO_SHADER"] = {{"link", "Image"}};
       }},
      {"albedo filter over a bitmap",
       [](json& scene, const std::string& file) {
         scene["materials"][0]["shaders"] = {
             {{"type", "filter"}, {"name", "Filter"}, {"parameters", {{"input", {{"link", "Image"}}}}},
              {"shaders", {{{"type", "bitmap"}, {"name", "Image"}, {"parameters", {{"file", file}}}}}}}};
         scene["materials"][0]["parameters"]["QW_MATERIAL_ALBEDO_SHADER"] = {{"link", "Filter"}};
       }},
      {"watermark",
       [](json& scene, const std::string& file) { scene["videoposts"][1]["parameters"]["QW_WM_FILE"] = file; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture viewport[2], final[2];
    for (int i = 0; i < 2; ++i) {
      json scene = json::parse(kScene);
      c.use(scene, (i == 0 ? bad : clean).string());
      render(scene, viewport[i], final[i]);
    }
    std::printf("%s: viewport %d non-finite, %d negative; final %d non-finite, %d negative\n", c.name,
                viewport[0].counts.nonFinite, viewport[0].counts.negative, final[0].counts.nonFinite,
                final[0].counts.negative);
    EXPECT_EQ(viewport[0].counts.nonFinite + viewport[0].counts.negative, 0);
    EXPECT_EQ(final[0].counts.nonFinite + final[0].counts.negative, 0);
    EXPECT_LT(difference(viewport[0], viewport[1]), 1e-4f);
  }
}

// Every colour and vector parameter of the descriptions, each alone in the scene above,
// at a negative and a huge value, through the runner at 32 x 24: a colour is held to 0 ...
// COLOR_COMPONENT_MAX with the range's console line, a vector keeps any finite value, and
// both EXRs hold only finite, non-negative values.
TEST(e2eHostileColours, NoColourOrVectorPutsABadPixelInEitherPicture) {
  qwtest::TempDir settings, work;
  int cases = 0;
  for (const Ranged& p : describedParameters()) {
    if (p.kind != hk::DESCKIND_COLOR && p.kind != hk::DESCKIND_VECTOR) continue;
    const Place* place = placeOf(p.description);
    ASSERT_NE(place, nullptr) << "the test scene has no node described by " << p.description;
    for (const double value : {-1.0, 1e30}) {
      SCOPED_TRACE(p.symbol + " = " + std::to_string(value));
      json scene = json::parse(kScene);
      scene["render"] = {{"width", 32}, {"height", 24}};
      for (const AddedNode& a : kAddedNodes)
        if (&a.place == place) scene[place->list].push_back(json::parse(a.node));
      for (json& node : scene[place->list])
        if (node["name"] == place->name) node["parameters"][p.symbol] = {value, value, value};
      const fs::path file = work.path() / "scene.json", out = work.path() / "out", log = work.path() / "log.txt";
      qwtest::writeFile(file, scene.dump());
      ASSERT_EQ(qwtest::runQwhostRender(QWHOST_PATH, file, out, settings.path(), log), 0);
      for (const char* image : {"viewport.exr", "final.exr"}) {
        hk::Bitmap* frame = hk::Bitmap::Alloc(HK_HERE);
        ASSERT_EQ(frame->Load(hk::Filename((out / image).string())), hk::IMAGERESULT_OK) << image;
        EXPECT_EQ(frame->GetBw(), 32);
        const Counts counts = picture(frame).counts;
        hk::Bitmap::Free(frame);
        EXPECT_EQ(counts.nonFinite, 0) << image;
        EXPECT_EQ(counts.negative, 0) << image;
      }
      std::ostringstream shown, held;
      const double kept = std::clamp(value, 0.0, hk::COLOR_COMPONENT_MAX);
      shown << "(" << value << ", " << value << ", " << value << ")";
      held << "(" << kept << ", " << kept << ", " << kept << ")";
      const std::string line = "Scene: '" + std::string(place->name) + "' " + p.symbol + ": " + shown.str() +
                               " lies outside 0 to 100; set to " + held.str();
      std::ifstream in(log);
      int said = 0, naming = 0;
      for (std::string l; std::getline(in, l);) {
        said += l == line;
        naming += l.rfind("Scene: ", 0) == 0 && l.find(p.symbol) != std::string::npos;
      }
      EXPECT_EQ(said, p.kind == hk::DESCKIND_COLOR ? 1 : 0) << line;
      EXPECT_EQ(naming, said) << "no other line about " << p.symbol;
      ++cases;
    }
  }
  EXPECT_GT(cases, 0);
}

// ---- Through the runner: every EXR it writes, the post's layers among them ----

// A render whose every layer is on: the material's channels (cavity, luminosity,
// refraction, transparency), a standard material whose colour a shader gives, the sky,
// the post with each layer and the passes that write one, multi-pass output on.
json layeredScene(bool environment) {
  json scene = json::parse(R"({
    "materials": [
      {"type": "QUARTZWICK MATERIAL", "name": "Mat",
       "parameters": {"QW_MATERIAL_SKY_LINK": {"link": "Sky"}, "QW_MATERIAL_USE_LUMINOSITY": true,
                      "QW_MATERIAL_USE_TRANSPARENCY": true, "QW_MATERIAL_USE_CAVITY": true,
                      "QW_MATERIAL_USE_REFRACTION": true}},
      {"type": "QUARTZWICK SKY MATERIAL", "name": "Ground", "parameters": {"QW_SKYPLANE_SKY_LINK": {"link": "Sky"}}},
      {"type": "standard", "name": "Paint"}
    ],
    "objects": [
      {"type": "QUARTZWICK SKY", "name": "Sky", "parameters": {"QW_SKY_MODE": "Colour"},
       "children": [{"type": "light", "name": "Sun", "rotation": [65, -40, 0],
                     "parameters": {"kind": "distant", "shadow": true}}]},
      {"type": "sphere", "name": "Ball", "position": [0, 100, 0], "parameters": {"radius": 100.0},
       "tags": [{"type": "texture", "material": "Mat"}]},
      {"type": "box", "name": "Crate", "position": [-220, 60, 0], "parameters": {"size": [120, 120, 120]},
       "tags": [{"type": "texture", "material": "Paint"}]},
      {"type": "plane", "name": "Floor", "parameters": {"width": 3000.0, "height": 3000.0},
       "tags": [{"type": "texture", "material": "Ground"}]}
    ],
    "camera": {"name": "Camera", "position": [0, 150, -500], "rotation": [0, -5, 0], "fov": 60},
    "render": {"width": 32, "height": 24, "parameters": {"5202": true}},
    "videoposts": [
      {"type": "multipass", "name": "Multi-Pass"},
      {"type": "QUARTZWICK POST", "name": "Post",
       "parameters": {"QW_POST_VIGNETTE": true, "QW_POST_MULTIPASS": true,
                      "QW_POST_LAYER_ENV_SPECULAR": true, "QW_POST_LAYER_ENV_AMBIENT": true,
                      "QW_POST_LAYER_CAVITY": true, "QW_POST_LAYER_LUMINOSITY": true,
                      "QW_POST_LAYER_REFRACTION": true, "QW_POST_LAYER_BACKGROUND": true,
                      "QW_POST_LAYER_SSAO": true, "QW_POST_LAYER_BLOOM": true, "QW_POST_LAYER_VIGNETTE": true,
                      "QW_POST_LAYER_DEPTH": true, "QW_POST_LAYER_REFLECTANCE": true,
                      "QW_POST_LAYER_ROUGHNESS": true}}
    ]
  })");
  // The environment terms and the refraction need the sky's maps, built from an image.
  if (environment) {
    scene["objects"][0]["parameters"]["QW_SKY_MODE"] = "Prefiltered";
    scene["objects"][0]["parameters"]["QW_SKY_IMAGE"] = std::string(QW_SOURCE_DIR) + "/examples/sky.hdr";
  }
  return scene;
}
constexpr int kLayerFiles = 12;  // the post's layers, each an EXR beside the two pictures

json& nodeNamed(json& scene, const char* list, const char* name) {
  for (json& node : scene[list])
    if (node["name"] == name) return node;
  ADD_FAILURE() << "no node " << name << " in " << list;
  return scene;
}

// Links the standard material's colour to `shader` (with its inputs under it).
void paintWith(json& scene, const json& shader) {
  json& paint = nodeNamed(scene, "materials", "Paint");
  paint["shaders"] = json::array({shader});
  paint["parameters"]["colorShader"] = {{"link", shader["name"]}};
}

json colourShader(const char* name, double brightness) {
  return {{"type", "color"}, {"name", name}, {"parameters", {{"color", {1.0, 0.5, 0.25}}, {"brightness", brightness}}}};
}

json filterShader(double scale) {
  return {{"type", "filter"}, {"name", "Scaled"},
          {"parameters", {{"input", {{"link", "Tint"}}}, {"scale", scale}}},
          {"shaders", json::array({colourShader("Tint", 1.0)})}};
}

// Values that are not finite, below 0 or above what a half float holds.
constexpr float kMost = static_cast<float>(hk::IMAGE_VALUE_MAX);
struct Held {
  int nonFinite = 0, negative = 0, above = 0;
};

Held heldValues(const fs::path& file) {
  Held h;
  hk::Bitmap* image = hk::Bitmap::Alloc(HK_HERE);
  EXPECT_EQ(image->Load(hk::Filename(file.string())), hk::IMAGERESULT_OK) << file;
  std::vector<float> row(std::size_t(std::max(image->GetBw(), 0)) * 4);
  for (hk::Int32 y = 0; y < image->GetBh(); ++y) {
    image->GetPixelCnt(0, y, image->GetBw(), row.data(), hk::PIXELFORMAT_RGBA_F32);
    for (float v : row) {
      if (!std::isfinite(v)) ++h.nonFinite;
      else if (v < 0.0f) ++h.negative;
      else if (v > kMost) ++h.above;
    }
  }
  hk::Bitmap::Free(image);
  return h;
}

struct LayerRow {
  const char* name;
  bool environment;  // the row needs the sky's maps
  std::function<void(json&)> change;
  std::vector<std::string> lines;  // the range lines the load says, in order
};

const LayerRow kLayerRows[] = {
    {"BackgroundIntensity", false,
     [](json& s) { nodeNamed(s, "objects", "Sky")["parameters"]["QW_SKY_BACKGROUND_INTENSITY"] = 1e308; },
     {"Scene: 'Sky' QW_SKY_BACKGROUND_INTENSITY: 1e+308 lies outside 0 to 65504; set to 65504"}},
    {"EnvironmentIntensity", true,
     [](json& s) { nodeNamed(s, "objects", "Sky")["parameters"]["QW_SKY_ENV_INTENSITY"] = 3.4e38; },
     {"Scene: 'Sky' QW_SKY_ENV_INTENSITY: 3.4e+38 lies outside 0 to 65504; set to 65504"}},
    {"SpecularIntensity", true,
     [](json& s) { nodeNamed(s, "objects", "Sky")["parameters"]["QW_SKY_SPECULAR_INTENSITY"] = 3.4e38; },
     {"Scene: 'Sky' QW_SKY_SPECULAR_INTENSITY: 3.4e+38 lies outside 0 to 65504; set to 65504"}},
    {"AlbedoBrightness", true,
     [](json& s) { nodeNamed(s, "materials", "Mat")["parameters"]["QW_MATERIAL_ALBEDO_BRIGHTNESS"] = 1e30; },
     {"Scene: 'Mat' QW_MATERIAL_ALBEDO_BRIGHTNESS: 1e+30 lies outside 0 to 65504; set to 65504"}},
    {"LuminosityBrightness", false,
     [](json& s) { nodeNamed(s, "materials", "Mat")["parameters"]["QW_MATERIAL_LUMINOSITY_BRIGHTNESS"] = 1e30; },
     {"Scene: 'Mat' QW_MATERIAL_LUMINOSITY_BRIGHTNESS: 1e+30 lies outside 0 to 65504; set to 65504"}},
    {"RefractionBrightness", true,
     [](json& s) { nodeNamed(s, "materials", "Mat")["parameters"]["QW_MATERIAL_REFRACTION_BRIGHTNESS"] = 1e30; },
     {"Scene: 'Mat' QW_MATERIAL_REFRACTION_BRIGHTNESS: 1e+30 lies outside 0 to 65504; set to 65504"}},
    // In range: a metal whose albedo passes 1 reflects more than all light at grazing
    // angles; what that leaves to the ambient and refracted light is none, never less.
    {"MetalAlbedo2", true,
     [](json& s) {
       json& p = nodeNamed(s, "materials", "Mat")["parameters"];
       p["QW_MATERIAL_REFLECTANCE_MODE"] = "Metalness";
       p["QW_MATERIAL_ALBEDO_COLOR"] = {2, 2, 2};
     },
     {}},
    {"MetalAlbedo100", true,
     [](json& s) {
       json& p = nodeNamed(s, "materials", "Mat")["parameters"];
       p["QW_MATERIAL_REFLECTANCE_MODE"] = "Metalness";
       p["QW_MATERIAL_REFLECTANCE_STRENGTH"] = 1.0;
       p["QW_MATERIAL_ALBEDO_COLOR"] = {100, 100, 100};
     },
     {}},
    {"ColourShaderBelow0", false, [](json& s) { paintWith(s, colourShader("Tint", -1.0)); },
     {"Scene: 'Tint' brightness: -1 lies outside 0 to 100; set to 0"}},
    {"ColourShaderHuge", false, [](json& s) { paintWith(s, colourShader("Tint", 1e30)); },
     {"Scene: 'Tint' brightness: 1e+30 lies outside 0 to 100; set to 100"}},
    {"FilterScaleBelow0", false, [](json& s) { paintWith(s, filterShader(-1.0)); },
     {"Scene: 'Scaled' scale: -1 lies outside 0 to 100; set to 0"}},
    {"FilterScaleHuge", false, [](json& s) { paintWith(s, filterShader(1e308)); },
     {"Scene: 'Scaled' scale: 1e+308 lies outside 0 to 100; set to 100"}},
    {"TilingHuge", false,
     [](json& s) {
       const std::string image = std::string(QW_SOURCE_DIR) + "/examples/watermark_logo.png";
       paintWith(s, {{"type", "bitmap"}, {"name", "Logo"}, {"parameters", {{"file", image}}}});
       json& tag = nodeNamed(s, "objects", "Crate")["tags"][0];
       tag["tiling"] = {{"tilesU", 3.4e38}, {"tilesV", 3.4e38}, {"offsetU", 3.4e38}, {"offsetV", -3.4e38}};
     },
     {"Scene: 'Texture' offsetU: 3.4e+38 lies outside -1000 to 1000; set to 1000",
      "Scene: 'Texture' offsetV: -3.4e+38 lies outside -1000 to 1000; set to -1000",
      "Scene: 'Texture' tilesU: 3.4e+38 lies outside -1000 to 1000; set to 1000",
      "Scene: 'Texture' tilesV: 3.4e+38 lies outside -1000 to 1000; set to 1000"}},
};

void PrintTo(const LayerRow& row, std::ostream* os) { *os << row.name; }

class e2eHostileLayers : public ::testing::TestWithParam<LayerRow> {};

// The table: each row's value alone in the layered scene, through the runner. A value
// beyond its range is held with its line; then every EXR written, the pictures and each
// layer, holds only finite values within 0 to 65504.
TEST_P(e2eHostileLayers, EveryFileHoldsWhatAPictureHolds) {
  const LayerRow& row = GetParam();
  qwtest::TempDir settings, work;
  json scene = layeredScene(row.environment);
  row.change(scene);
  const fs::path file = work.path() / "scene.json", out = work.path() / "out", log = work.path() / "log.txt";
  qwtest::writeFile(file, scene.dump());
  ASSERT_EQ(qwtest::runQwhostRender(QWHOST_PATH, file, out, settings.path(), log), 0);
  std::vector<std::string> lines;
  std::ifstream in(log);
  for (std::string l; std::getline(in, l);)
    if (l.rfind("Scene: ", 0) == 0) lines.push_back(l);
  EXPECT_EQ(lines, row.lines);
  int files = 0;
  for (const auto& entry : fs::directory_iterator(out)) {
    if (entry.path().extension() != ".exr") continue;
    const Held h = heldValues(entry.path());
    std::printf("%-22s %-40s %3d non-finite, %3d negative, %3d above 65504\n", row.name,
                entry.path().filename().c_str(), h.nonFinite, h.negative, h.above);
    EXPECT_EQ(h.nonFinite, 0) << entry.path().filename();
    EXPECT_EQ(h.negative, 0) << entry.path().filename();
    EXPECT_EQ(h.above, 0) << entry.path().filename();
    ++files;
  }
  EXPECT_EQ(files, 2 + kLayerFiles) << "every layer is written";
}

INSTANTIATE_TEST_SUITE_P(Table, e2eHostileLayers, ::testing::ValuesIn(kLayerRows),
                         [](const ::testing::TestParamInfo<LayerRow>& info) { return std::string(info.param.name); });

// A wall in front of the camera that fills the frame: every rendered pixel is covered.
constexpr const char* kWall = R"({
  "objects": [{"type": "box", "name": "Wall", "position": [0, 0, 500], "parameters": {"size": [100000, 100000, 10]}}],
  "camera": {"name": "Camera", "position": [0, 0, 0]},
  "render": {"width": 32, "height": 24}
})";

// The pixels of final.exr a render covered (alpha above 0), counted inside and outside
// the box x0 <= x < x1, y0 <= y < y1.
void coveredPixels(const fs::path& out, int x0, int y0, int x1, int y1, int& inside, int& outside) {
  inside = outside = 0;
  hk::Bitmap* image = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(image->Load(hk::Filename((out / "final.exr").string())), hk::IMAGERESULT_OK);
  for (hk::Int32 y = 0; y < image->GetBh(); ++y)
    for (hk::Int32 x = 0; x < image->GetBw(); ++x) {
      float px[4] = {};
      image->GetPixelCnt(x, y, 1, px, hk::PIXELFORMAT_RGBA_F32);
      if (!(px[3] > 0.0f)) continue;
      (x >= x0 && x < x1 && y >= y0 && y < y1 ? inside : outside) += 1;
    }
  hk::Bitmap::Free(image);
}

// The table: a render region that leaves the frame, through the runner. An edge beyond
// the frame is held to it, and a region with no pixel in the frame (wholly outside, or of
// no width or height) renders the whole frame, each with its range line; a region inside
// the frame renders just itself, with no line. --width and --height change the frame the
// region is held to.
TEST(e2eHostileRegion, ARegionOutsideTheFrameIsHeldToItWithItsLine) {
  const struct {
    const char* name;
    std::vector<int> edges;  // left, top, right, bottom
    std::vector<std::string> args;
    std::vector<std::string> lines;
    int x0, y0, x1, y1;  // what renders
  } cases[] = {
      {"inside", {4, 2, 20, 12}, {}, {}, 4, 2, 20, 12},
      {"edges beyond", {8, 4, 100, 30}, {},
       {"Scene: 'My Render Setting' region right: 100 lies outside 0 to 32; set to 32",
        "Scene: 'My Render Setting' region bottom: 30 lies outside 0 to 24; set to 24"},
       8, 4, 32, 24},
      {"wholly outside", {40, 0, 50, 24}, {},
       {"Scene: 'My Render Setting' region: left 40, top 0, right 50, bottom 24 lies outside the 32 x 24 frame; set "
        "to the whole frame, left 0, top 0, right 32, bottom 24"},
       0, 0, 32, 24},
      {"no width", {10, 0, 10, 24}, {},
       {"Scene: 'My Render Setting' region: left 10, top 0, right 10, bottom 24 holds no pixel; set to the whole "
        "frame, left 0, top 0, right 32, bottom 24"},
       0, 0, 32, 24},
      {"narrower frame", {4, 2, 24, 12}, {"--width", "16"},
       {"Scene: 'My Render Setting' region right: 24 lies outside 0 to 16; set to 16"}, 4, 2, 16, 12},
  };
  qwtest::TempDir settings, work;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json scene = json::parse(kWall);
    scene["render"]["parameters"] = {{"106", true}, {"107", c.edges[0]}, {"108", c.edges[1]},
                                     {"109", c.edges[2]}, {"110", c.edges[3]}};
    const fs::path file = work.path() / "scene.json", out = work.path() / c.name, log = work.path() / "log.txt";
    qwtest::writeFile(file, scene.dump());
    std::vector<std::string> args = {"render", file.string(), "--out", out.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(qwtest::runQwhostCommand(QWHOST_PATH, args, settings.path(), log), 0);
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);)
      if (l.rfind("Scene: ", 0) == 0) lines.push_back(l);
    EXPECT_EQ(lines, c.lines);
    int inside = 0, outside = 0;
    coveredPixels(out, c.x0, c.y0, c.x1, c.y1, inside, outside);
    EXPECT_EQ(inside, (c.x1 - c.x0) * (c.y1 - c.y0));
    EXPECT_EQ(outside, 0);
  }
}

// The table: a link to a node of the wrong kind stops the runner with status 2 and the
// place of the link, whichever description declares it: a shader link naming a material
// or an object (the QuartzWick material's, whose description names no type, as the
// standard material's), a sky link naming a material, an object link naming a material.
TEST(e2eHostileLinks, ALinkToTheWrongKindOfNodeIsRefusedWithItsPlace) {
  const json base = json::parse(R"({
    "materials": [{"type": "QUARTZWICK MATERIAL", "name": "Mat"}, {"type": "standard", "name": "Floor"}],
    "objects": [{"type": "sphere", "name": "Ball"}],
    "render": {"width": 8, "height": 8}
  })");
  const struct {
    const char* list;
    int index;
    const char* parameter;
    const char* target;
  } cases[] = {
      {"materials", 0, "QW_MATERIAL_ALBEDO_SHADER", "Floor"},
      {"materials", 0, "QW_MATERIAL_BUMP_SHADER", "Ball"},
      {"materials", 1, "colorShader", "Ball"},
      {"materials", 0, "QW_MATERIAL_SKY_LINK", "Floor"},
      {"videoposts", 0, "QW_ER_OBJECT", "Floor"},
  };
  qwtest::TempDir settings, work;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameter);
    json scene = base;
    if (std::string(c.list) == "videoposts")
      scene["videoposts"] = {{{"type", "QUARTZWICK ENVIRONMENT RENDERER"}, {"name", "Panorama"}}};
    scene[c.list][c.index]["parameters"][c.parameter] = {{"link", c.target}};
    const fs::path file = work.path() / "scene.json", out = work.path() / "out", log = work.path() / "log.txt";
    qwtest::writeFile(file, scene.dump());
    EXPECT_EQ(qwtest::runQwhostRender(QWHOST_PATH, file, out, settings.path(), log), 2);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    const std::string line = file.string() + ": /" + c.list + "/" + std::to_string(c.index) + "/parameters/" +
                             c.parameter + "/link: '" + c.target + "' is not a node this parameter can link to\n";
    EXPECT_THAT(text.str(), ::testing::HasSubstr(line));
    EXPECT_FALSE(fs::exists(out / "final.exr"));
  }
}

}  // namespace
