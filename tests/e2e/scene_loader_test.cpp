// The scene loader on its own: a host without the plug-in, plus a small object and
// video-post plug-in registered by the test with a description resource of its own.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "alloc_fault.h"
#include "hostkit/container.h"
#include "hostkit/description.h"
#include "hostkit/geometry.h"
#include "hostkit/host.h"
#include "hostkit/material.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/plugin.h"
#include "hostkit/render.h"
#include "hostkit/shader.h"
#include "scene.h"
#include "test_support.h"

namespace {

// Type id the object plug-in is registered under in SetUp; tests compare node types against it and
// use it to make nodes of this type by hand.
constexpr hk::Int32 kThingType = 1999001;
// Type id of the video post plug-in; the good-scene test checks that the render settings' first
// child has this type.
constexpr hk::Int32 kPostType = 1999002;
// Used to check that a camera fov written as 90 in the file is stored as pi / 2, that is, in
// radians.
constexpr double kPi = 3.14159265358979323846;

// Every parameter the plug-in saw through SetParameter, in order.
std::vector<hk::Int32> g_thingSets;

// A change a plug-in heard of as a person's edit: the node, the parameter, and whether
// the node was in a document and held the new value then.
struct Announced {
  // The node's name as read when the message arrived, so renames made later do not change what was
  // recorded.
  std::string node;
  // Parameter id taken from the DescriptionCommand that came with the message.
  hk::Int32 id;
  // True when GetDocument returned a document at the time of the message, that is, the node had
  // already been inserted.
  bool inDocument;
  // Copy of what the node's container held at this id when the message arrived; it shows whether
  // the value was stored before the announcement.
  hk::Data value;
  // Compares only node, id and inDocument and leaves value out, so expected lists can give {} for
  // the value while the test checks chosen values on their own.
  bool operator==(const Announced& o) const { return node == o.node && id == o.id && inDocument == o.inDocument; }
};
// Lets gtest print an Announced in failure messages; the value is left out, as operator== leaves
// it out.
void PrintTo(const Announced& a, std::ostream* os) {
  *os << a.node << " " << a.id << (a.inDocument ? " in the document" : " outside it");
}
// Filled by ThingData::Message in arrival order; cleared in SetUp and again inside the
// announcement test before its failing load.
std::vector<Announced> g_thingChanges;

// Object plug-in registered as "Test Thing" with the "qw_test_thing" description; it records what
// the loader passes through it in the two globals, so tests can tell which path a value took.
class ThingData : public hk::ObjectData {
 public:
  // Factory handed to RegisterObjectPlugin; the plug-in's data comes from hk::NewObj, which is the
  // allocation the case "the plug-in's data refused" makes fail.
  static hk::NodeData* Alloc() { return hk::NewObj<ThingData>(HK_HERE); }
  // Takes every parameter the loader sets through the plug-in; the value and flags are ignored,
  // and only the id is recorded.
  bool SetParameter(hk::Node*, hk::Int32 id, const hk::Data&, hk::UInt32&) override {
    // Ids pile up in call order across the whole load; the good-scene test checks only that each
    // expected id is among them.
    g_thingSets.push_back(id);
    return false;  // the host stores the value
  }
  // Records only MSG_DESCRIPTION_CHANGED and answers true to every message, so no message type
  // makes the loader see a refusal.
  bool Message(hk::Node* node, hk::Int32 type, void* data) override {
    // A message without a command carries no id, so there is nothing to record.
    if (type == hk::MSG_DESCRIPTION_CHANGED && data) {
      // The command's id names the parameter the edit is about.
      const hk::Int32 id = static_cast<const hk::DescriptionCommand*>(data)->id;
      // Reads document membership and the stored value at the moment of the message, which is what
      // lets the test prove that announcements come after insertion and after values and links are
      // set.
      g_thingChanges.push_back(
          {node->GetName().str(), id, node->GetDocument() != nullptr, node->GetDataInstance().GetData(id)});
    }
    // True for handled and ignored messages alike.
    return true;
  }
};

// A plug-in whose Init answers false: refusing, or having caught a failed allocation of
// its own as plug-ins do (nothing may leave their calls to the host).
constexpr hk::Int32 kPickyType = 1999003;
// Chosen per case by the plug-in out-of-memory test; it decides which of Init's two branches runs.
bool g_pickyCatchesAShortage = false;
// Only a target for an allocation that Init expects to fail; its contents are never read.
std::vector<int> g_pickyTable;
// Object plug-in whose Init returns false on both branches, so a node of this type never comes
// into being; the branches differ only in whether an allocation failed first, which the loader
// must tell apart.
class PickyData : public hk::ObjectData {
 public:
  // Factory for the plug-in registered only inside the out-of-memory test, as "Test Picky".
  static hk::NodeData* Alloc() { return hk::NewObj<PickyData>(HK_HERE); }
  // Both branches return false; only a failed allocation inside this call may turn the loader's
  // answer into out of memory.
  bool Init(hk::Node*) override {
    // A plain refusal, with no allocation made: the loader must report a fault of the file naming
    // the type.
    if (!g_pickyCatchesAShortage) return false;
    try {
      // With the guard from alloc_fault.h in scope, the case "Init caught a failed allocation"
      // expects the assign below to fail with std::bad_alloc.
      qwtest::ThrowOnThisThread fault(0);
      // Asks the standard library for 64 ints, an allocation the host counts once
      // CountAllocationFailures has been called.
      g_pickyTable.assign(64, 0);
    } catch (const std::bad_alloc&) {
    }
    // The failure was caught, so the answer looks like a refusal; the loader has to learn from the
    // counted failure that memory ran out.
    return false;
  }
};

// Video post plug-in with no overrides and an empty description name; it serves as a valid
// "videoposts" type and as the wrong kind of type for an object.
class PostData : public hk::VideoPostData {
 public:
  // Factory handed to RegisterVideoPostPlugin.
  static hk::NodeData* Alloc() { return hk::NewObj<PostData>(HK_HERE); }
};

// Written to res/description/qw_test_thing.res in SetUp; the NAME matches the resource name passed
// at registration. Tests use these ids directly (1007 for TARGET, 1009 for GAIN and so on). The
// cycle holds only the values 0 and 2, so 1 is rejected. The min and max on GAIN, OFFSET and LEVEL
// drive the range tests, and TINT declares no range but is still held as a colour.
constexpr const char* kThingDescription = R"(NAME qw_test_thing
GROUP QW_THING_GROUP 1000 "Thing"
FLOAT QW_THING_SIZE 1001 "Size" parent=QW_THING_GROUP default=1
INT QW_THING_COUNT 1002 "Count" parent=QW_THING_GROUP
BOOL QW_THING_ON 1003 "On" parent=QW_THING_GROUP
COLOR QW_THING_TINT 1004 "Tint" parent=QW_THING_GROUP
STRING QW_THING_LABEL 1005 "Label" parent=QW_THING_GROUP
FILENAME QW_THING_IMAGE 1006 "Image" parent=QW_THING_GROUP
LINK QW_THING_TARGET 1007 "Target" parent=QW_THING_GROUP linktype=5003
CYCLE QW_THING_MODE 1008 "Mode" parent=QW_THING_GROUP cycle="0:Fast|2:Best"
FLOAT QW_THING_GAIN 1009 "Gain" parent=QW_THING_GROUP min=0
VECTOR QW_THING_OFFSET 1010 "Offset" parent=QW_THING_GROUP min=-1 max=1
INT QW_THING_LEVEL 1011 "Level" parent=QW_THING_GROUP min=1 max=5
LINK QW_THING_PEER 1012 "Peer" parent=QW_THING_GROUP linktype=1999001
)";

// Fixture for every loader test here: each test gets a fresh temporary folder, a resource folder
// holding the test plug-in's description, both test plug-ins registered and an empty document in
// doc_. Tests that load more than once free doc_ and allocate a new one, so TearDown always frees
// whichever document is current.
class e2eSceneLoader : public qwtest::HostTest {
 protected:
  // The description file is written before Resource::Init, so the folder it reads already holds
  // it; the plug-ins are registered once the resource is loaded.
  void SetUp() override {
    HostTest::SetUp();
    // These globals outlive each test, so every test starts with them empty.
    g_thingSets.clear();
    g_thingChanges.clear();
    // The path res/description/<name>.res sits under the folder handed to Resource::Init on the
    // next line.
    qwtest::writeFile(dir_.path() / "res" / "description" / "qw_test_thing.res", kThingDescription);
    // res_ is owned by the fixture and freed in TearDown after the document.
    res_ = hk::Resource::Init(hk::Filename((dir_.path() / "res").string()));
    ASSERT_NE(res_, nullptr);
    // The last argument names the description resource, whose NAME line must match it.
    ASSERT_TRUE(hk::RegisterObjectPlugin(kThingType, "Test Thing", 0, ThingData::Alloc, "qw_test_thing"));
    // An empty resource name: the post has no description, and its parameters are set by raw id
    // ("7").
    ASSERT_TRUE(hk::RegisterVideoPostPlugin(kPostType, "Test Post", 0, PostData::Alloc, ""));
    // Each test starts from one empty document; the loader fills it, and the error tests check
    // that it is left as it was.
    doc_ = hk::Document::Alloc(HK_HERE);
    ASSERT_NE(doc_, nullptr);
  }
  // Frees in the reverse order of SetUp: the document first, then the resource, then the base
  // fixture.
  void TearDown() override {
    hk::Document::Free(doc_);
    hk::Resource::Free(res_);
    HostTest::TearDown();
  }

  // Writes text to scene.json in the temporary folder, overwriting what an earlier call left
  // there, and returns the path for qw::loadScene.
  std::string sceneFile(const std::string& text) {
    const auto file = dir_.path() / "scene.json";
    qwtest::writeFile(file, text);
    return file.string();
  }

  // Loads text that must be good.
  void load(const std::string& text) {
    std::string error;
    // The error text is streamed into the failure message, so a bad load shows its file and place.
    ASSERT_TRUE(qw::loadScene(sceneFile(text), doc_, &error)) << error;
  }

  // The i-th top-level object in document order: the "objects" list first, then the lights, then
  // the camera.
  hk::Node* object(size_t i) const { return doc_->Objects().at(i); }

  // Fresh temporary folder per test; scene files and the resource folder live under it.
  qwtest::TempDir dir_;
  hk::Resource* res_ = nullptr;
  hk::Document* doc_ = nullptr;
};

// Compares each component on its own with a tolerance of 1e-9, so a failure names the component
// that is off.
void expectNear(const hk::Vector& actual, const hk::Vector& expected) {
  EXPECT_NEAR(actual.x, expected.x, 1e-9);
  EXPECT_NEAR(actual.y, expected.y, 1e-9);
  EXPECT_NEAR(actual.z, expected.z, 1e-9);
}

// Declared here because the nesting test above uses them; both are defined in the errors section
// below.
std::string nestedChildren(int levels);
std::string nestedShaders(int levels);

// ---- a good scene ----

// A value a person could not type is held to its declared range, with one line naming
// the node, the parameter, the value and the range; values inside it are left alone.
TEST_F(e2eSceneLoader, ValuesOutsideTheirDeclaredRangeAreHeldToIt) {
  // One scene per case: the parameter key as written (symbol or id string), its raw JSON value,
  // the id to read back, the expected stored Data and the expected range line.
  struct Case {
    std::string key, value;
    hk::Int32 id;
    hk::Data held;
    std::string line;  // empty: none
  };
  // Worked examples: GAIN -2.5 against min 0 becomes 0 with a line, while 1e30 stays because GAIN
  // has no max; OFFSET [2, 0.5, -3] against -1..1 is held per component to (1, 0.5, -1); "1011"
  // written as an id still yields a line using the symbol QW_THING_LEVEL.
  const Case cases[] = {
      {"QW_THING_GAIN", "-2.5", 1009, hk::Data(0.0), "Scene: 'T' QW_THING_GAIN: -2.5 lies outside 0 or more; set to 0"},
      {"QW_THING_GAIN", "1e30", 1009, hk::Data(1e30), ""},
      {"QW_THING_OFFSET", "[2, 0.5, -3]", 1010, hk::Data(hk::Vector(1, 0.5, -1)),
       "Scene: 'T' QW_THING_OFFSET: (2, 0.5, -3) lies outside -1 to 1; set to (1, 0.5, -1)"},
      {"QW_THING_OFFSET", "[1, -1, 0]", 1010, hk::Data(hk::Vector(1, -1, 0)), ""},
      {"QW_THING_LEVEL", "9", 1011, hk::Data(hk::Int32(5)), "Scene: 'T' QW_THING_LEVEL: 9 lies outside 1 to 5; set to 5"},
      {"1011", "0", 1011, hk::Data(hk::Int32(1)), "Scene: 'T' QW_THING_LEVEL: 0 lies outside 1 to 5; set to 1"},
      // A colour declares no range and still has one: never below black, never so bright
      // that a picture overflows.
      {"QW_THING_TINT", "[-1, 0.5, 1e30]", 1004, hk::Data(hk::Vector(0, 0.5, hk::COLOR_COMPONENT_MAX)),
       "Scene: 'T' QW_THING_TINT: (-1, 0.5, 1e+30) lies outside 0 to 100; set to (0, 0.5, 100)"},
      {"QW_THING_TINT", "[0, 2, 100]", 1004, hk::Data(hk::Vector(0, 2, 100)), ""},
  };
  // Each case gets a new document, so object(0) is always the object this case loaded.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value);
    hk::Document::Free(doc_);
    doc_ = hk::Document::Alloc(HK_HERE);
    // The console record grows across loads; only the entries added by this case's load are
    // compared.
    const auto& console = hk::GetRecords().console;
    const std::size_t first = console.size();
    // The value is pasted in as raw JSON text, so "[2, 0.5, -3]" becomes an array and "9" an
    // integer.
    load(R"({"objects": [{"type": "Test Thing", "name": "T", "parameters": {")" + c.key + "\": " + c.value + "}}]}");
    // Find gives null when the id was never stored; the ASSERT stops this test before that pointer
    // is used.
    const hk::Data* stored = object(0)->GetDataInstance().Find(c.id);
    ASSERT_NE(stored, nullptr);
    // The type is checked first: LEVEL held from 9 to 5 must stay INT32, not turn into a float.
    ASSERT_EQ(stored->GetType(), c.held.GetType());
    // Picks the getter by the expected type; a type that is neither vector nor INT32 is compared
    // as a float.
    if (c.held.GetType() == hk::DTYPE_VECTOR) EXPECT_EQ(stored->GetVector(), c.held.GetVector());
    else if (c.held.GetType() == hk::DTYPE_INT32) EXPECT_EQ(stored->GetInt32(), c.held.GetInt32());
    else EXPECT_EQ(stored->GetFloat(), c.held.GetFloat());
    // Every console line this load added, not just "Scene: " lines, so any stray output fails the
    // case.
    const std::vector<std::string> lines(console.begin() + std::ptrdiff_t(first), console.end());
    // An empty expected line means the load must print nothing at all for an in-range value.
    EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
}

// The host's own colours hold as described colours do, wherever a scene sets them: on
// objects, materials, shaders, reflectance layers and the render settings; and samples
// per pixel hold to what a render takes.
TEST_F(e2eSceneLoader, HostColoursAndSamplesAreHeldToTheirRanges) {
  // Puts out-of-range colours on a material, two shaders, a reflectance layer, a light and the
  // render settings, and samples at the largest INT32.
  load(R"({
    "materials": [{"type": "standard", "name": "M", "parameters": {"color": [-1, 0.5, 0.5], "luminanceColor": [1e30, 0, 0]},
                   "shaders": [{"type": "color", "name": "C", "parameters": {"color": [0.5, -0.25, 0.5]}},
                               {"type": "checker", "name": "K", "parameters": {"color1": [-2, -2, -2]}}],
                   "layers": [{"parameters": {"color": [0.5, 0.5, -3]}}]}],
    "lights": [{"name": "L", "parameters": {"color": [-1, -1, -1], "shadowColor": [2e9, 0, 0]}}],
    "render": {"samples": 2147483647, "parameters": {"112": [-0.5, 0, 0]}}})");
  // Keeps only lines starting with "Scene: "; rfind with position 0 tests for a prefix, and other
  // console output is ignored.
  std::vector<std::string> lines;
  for (const std::string& line : hk::GetRecords().console)
    if (line.rfind("Scene: ", 0) == 0) lines.push_back(line);
  // The layer's line names its material 'M', and render lines use the name of the document's
  // render settings; samples 2147483647 is held to 4096.
  std::vector<std::string> expected = {
      "Scene: 'M' color: (-1, 0.5, 0.5) lies outside 0 to 100; set to (0, 0.5, 0.5)",
      "Scene: 'M' luminanceColor: (1e+30, 0, 0) lies outside 0 to 100; set to (100, 0, 0)",
      "Scene: 'C' color: (0.5, -0.25, 0.5) lies outside 0 to 100; set to (0.5, 0, 0.5)",
      "Scene: 'K' color1: (-2, -2, -2) lies outside 0 to 100; set to (0, 0, 0)",
      "Scene: 'M' color: (0.5, 0.5, -3) lies outside 0 to 100; set to (0.5, 0.5, 0)",
      "Scene: 'L' color: (-1, -1, -1) lies outside 0 to 100; set to (0, 0, 0)",
      "Scene: 'L' shadowColor: (2e+09, 0, 0) lies outside 0 to 100; set to (100, 0, 0)",
      "Scene: 'My Render Setting' samples: 2147483647 lies outside 1 to 4096; set to 4096",
      "Scene: 'My Render Setting' 112: (-0.5, 0, 0) lies outside 0 to 100; set to (0, 0, 0)"};
  // Both lists are sorted, so only which lines appear and how often is tested, not their order.
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  // Spot checks that the held values were stored as well as reported.
  const hk::Container& rs = doc_->GetActiveRenderSettings()->GetDataInstance();
  EXPECT_EQ(rs.GetInt32(hk::RENDER_SAMPLES), hk::RENDER_MAX_SAMPLES);
  EXPECT_EQ(rs.GetVector(hk::RENDER_BACKGROUND), hk::Vector(0, 0, 0));
  EXPECT_EQ(doc_->Materials().front()->GetDataInstance().GetVector(hk::STANDARD_COLOR), hk::Vector(0, 0.5, 0.5));
}

// The host's own values a person could not type: each held to the range the host's
// description gives it, with the range line; a render region's reversed edges swapped.
TEST_F(e2eSceneLoader, HostValuesAreHeldToTheHostsRanges) {
  // Curried reader: given an id, returns a function that reads that float from a node.
  auto float_ = [](hk::Int32 id) { return [id](const hk::Node* n) { return n->GetDataInstance().GetFloat(id); }; };
  // One scene per case, with the exact "Scene: " lines it must print in order and a check run on
  // the loaded document.
  struct Case {
    std::string scene;
    std::vector<std::string> lines;
    std::function<void(hk::Document*)> check;
  };
  // The first top-level object; in the light and camera scenes that is the light or the camera, as
  // nothing else is loaded.
  auto first = [](hk::Document* doc) { return doc->Objects().front(); };
  // The default of -1 means a missing entry fails any of the checks below, all of which expect 0
  // or more.
  auto rsValue = [](hk::Document* doc, hk::Int32 id) {
    return doc->GetActiveRenderSettings()->GetDataInstance().GetInt32(id, -1);
  };
  // Builds a check by value, so each case keeps its own id and expected number after this lambda
  // returns.
  auto objectFloat = [&](hk::Int32 id, double expected) {
    return [=](hk::Document* doc) { EXPECT_DOUBLE_EQ(float_(id)(first(doc)), expected); };
  };
  // Shared by the case with "render" keys and the case with ids, so both forms must print the same
  // lines with the readable names.
  const std::vector<std::string> kBelowLeast = {"Scene: 'My Render Setting' width: 0 lies outside 1 or more; set to 1",
                                                "Scene: 'My Render Setting' height: -5 lies outside 1 or more; set to 1",
                                                "Scene: 'My Render Setting' samples: 0 lies outside 1 to 4096; set to 1",
                                                "Scene: 'My Render Setting' threads: -1 lies outside 0 to 256; set to 0"};
  // Each value takes its least: width, height and samples 1, threads 0.
  auto rsLeast = [&](hk::Document* doc) {
    EXPECT_EQ(rsValue(doc, hk::RENDER_WIDTH), 1);
    EXPECT_EQ(rsValue(doc, hk::RENDER_HEIGHT), 1);
    EXPECT_EQ(rsValue(doc, hk::RENDER_SAMPLES), 1);
    EXPECT_EQ(rsValue(doc, hk::RENDER_THREADS), 0);
  };
  // Worked examples: a box size (0, 10, -5) is held per component to (0.001, 10, 0.001); the
  // plane's height 7 is left alone while its width is raised; a light brightness of 1e38 becomes
  // 100; a camera's farStart has a least of 0, while focusDistance and nearEnd have a least of
  // 0.001.
  const Case cases[] = {
      {R"({"objects": [{"type": "sphere", "name": "S", "parameters": {"radius": -100}}]})",
       {"Scene: 'S' radius: -100 lies outside 0.001 or more; set to 0.001"},
       objectFloat(hk::SPHERE_RADIUS, hk::PRIMITIVE_SIZE_MIN)},
      {R"({"objects": [{"type": "sphere", "name": "S", "parameters": {"radius": 0}}]})",
       {"Scene: 'S' radius: 0 lies outside 0.001 or more; set to 0.001"},
       objectFloat(hk::SPHERE_RADIUS, hk::PRIMITIVE_SIZE_MIN)},
      {R"({"objects": [{"type": "sphere", "name": "S", "parameters": {"radius": 0.5}}]})", {},
       objectFloat(hk::SPHERE_RADIUS, 0.5)},
      {R"({"objects": [{"type": "plane", "name": "P", "parameters": {"width": -1, "height": 7}}]})",
       {"Scene: 'P' width: -1 lies outside 0.001 or more; set to 0.001"},
       objectFloat(hk::PLANE_WIDTH, hk::PRIMITIVE_SIZE_MIN)},
      {R"({"objects": [{"type": "box", "name": "B", "parameters": {"size": [0, 10, -5]}}]})",
       {"Scene: 'B' size: (0, 10, -5) lies outside 0.001 or more; set to (0.001, 10, 0.001)"},
       [&](hk::Document* doc) {
         // Box size is held per component: only the parts below 0.001 change.
         EXPECT_EQ(first(doc)->GetDataInstance().GetVector(hk::BOX_SIZE), hk::Vector(0.001, 10, 0.001));
       }},
      {R"({"lights": [{"name": "L", "parameters": {"brightness": -10}}]})",
       {"Scene: 'L' brightness: -10 lies outside 0 to 100; set to 0"}, objectFloat(hk::LIGHT_BRIGHTNESS, 0.0)},
      {R"({"lights": [{"name": "L", "parameters": {"brightness": 1e38}}]})",
       {"Scene: 'L' brightness: 1e+38 lies outside 0 to 100; set to 100"},
       objectFloat(hk::LIGHT_BRIGHTNESS, hk::LIGHT_BRIGHTNESS_MAX)},
      {R"({"lights": [{"name": "L", "parameters": {"brightness": 100}}]})", {}, objectFloat(hk::LIGHT_BRIGHTNESS, 100)},
      {R"({"camera": {"name": "C", "parameters": {"focusDistance": -5}}})",
       {"Scene: 'C' focusDistance: -5 lies outside 0.001 or more; set to 0.001"},
       objectFloat(hk::CAMERA_FOCUS_DISTANCE, hk::CAMERA_DISTANCE_MIN)},
      {R"({"camera": {"name": "C", "parameters": {"nearStart": 0, "nearEnd": -1}}})",
       {"Scene: 'C' nearEnd: -1 lies outside 0.001 or more; set to 0.001"},
       objectFloat(hk::CAMERA_NEAR_END, hk::CAMERA_DISTANCE_MIN)},
      {R"({"camera": {"name": "C", "parameters": {"farStart": -3}}})",
       {"Scene: 'C' farStart: -3 lies outside 0 or more; set to 0"}, objectFloat(hk::CAMERA_FAR_START, 0.0)},
      // A scale of 0 would flatten the object to nothing: each such component takes the
      // smallest scale, its sign kept.
      {R"({"objects": [{"type": "sphere", "name": "S", "scale": [0, 2, -0.0001]}]})",
       {"Scene: 'S' scale: (0, 2, -0.0001) has a component nearer 0 than 0.001; set to (0.001, 2, -0.001)"},
       [&](hk::Document* doc) {
         // Scale (0, 2, -0.0001) gives axes of length 0.001, 2 and 0.001, with the third axis
         // still pointing along -Z.
         const hk::Matrix m = first(doc)->GetMl();
         expectNear(m.v1, {0.001, 0, 0});
         expectNear(m.v2, {0, 2, 0});
         expectNear(m.v3, {0, 0, -0.001});
       }},
      // A matrix's axis is held as a scale component is: to the smallest scale's length in
      // its own direction, however short it is; an axis of 0 takes the direction that
      // completes the other two.
      {R"({"objects": [{"type": "sphere", "name": "S", "matrix": [[1e-30, 0, 0], [0, 1, 0], [0, 0, 1], [5, 0, 0]]}]})",
       {"Scene: 'S' matrix: (1e-30, 0, 0), (0, 1, 0), (0, 0, 1) has an axis shorter than 0.001; set to "
        "(0.001, 0, 0), (0, 1, 0), (0, 0, 1)"},
       [&](hk::Document* doc) {
         // An axis of length 1e-30 along +X is lengthened to 0.001 along +X; the offset (5, 0, 0)
         // is untouched.
         const hk::Matrix m = first(doc)->GetMl();
         expectNear(m.v1, {0.001, 0, 0});
         expectNear(m.off, {5, 0, 0});
       }},
      {R"({"objects": [{"type": "sphere", "name": "S", "matrix": [[1e-300, 1e-300, 0], [-2, 2, 0], [0, 0, 3], [0, 0, 0]]}]})",
       {"Scene: 'S' matrix: (1e-300, 1e-300, 0), (-2, 2, 0), (0, 0, 3) has an axis shorter than 0.001; set to "
        "(0.000707107, 0.000707107, 0), (-2, 2, 0), (0, 0, 3)"},
       [&](hk::Document* doc) {
         // The axis (1e-300, 1e-300, 0) points along (1, 1, 0) / sqrt 2; at length 0.001 each
         // nonzero part is 0.001 / sqrt 2, about 0.000707107.
         const hk::Matrix m = first(doc)->GetMl();
         expectNear(m.v1, {0.001 / std::sqrt(2.0), 0.001 / std::sqrt(2.0), 0});
         expectNear(m.v2, {-2, 2, 0});
       }},
      {R"({"objects": [{"type": "sphere", "name": "S", "matrix": [[2, 0, 0], [0, 0, 0], [0, 0, -1e-9], [0, 0, 0]]}]})",
       {"Scene: 'S' matrix: (2, 0, 0), (0, 0, 0), (0, 0, -1e-09) has an axis shorter than 0.001; set to "
        "(2, 0, 0), (0, -0.001, 0), (0, 0, -0.001)"},
       [&](hk::Document* doc) {
         // The zero second axis takes the direction of v3 x v1, (0, 0, -1) x (1, 0, 0) = (0, -1,
         // 0), at length 0.001; v3 is lengthened to -0.001 along its own direction.
         const hk::Matrix m = first(doc)->GetMl();
         expectNear(m.v2, {0, -0.001, 0});
         expectNear(m.v3, {0, 0, -0.001});
       }},
      {R"({"objects": [{"type": "sphere", "name": "S", "matrix": [[0.001, 0, 0], [0, -0.001, 0], [0, 0, 1], [0, 0, 0]]}]})",
       {}, [&](hk::Document* doc) { expectNear(first(doc)->GetMl().v2, {0, -0.001, 0}); }},
      {R"({"render": {"threads": 100000}})",
       {"Scene: 'My Render Setting' threads: 100000 lies outside 0 to 256; set to 256"},
       [&](hk::Document* doc) { EXPECT_EQ(rsValue(doc, hk::RENDER_THREADS), hk::RENDER_MAX_THREADS); }},
      {R"({"render": {"threads": 256}})", {},
       [&](hk::Document* doc) { EXPECT_EQ(rsValue(doc, hk::RENDER_THREADS), 256); }},
      {R"({"render": {"parameters": {"103": 300}}})",
       {"Scene: 'My Render Setting' threads: 300 lies outside 0 to 256; set to 256"},
       [&](hk::Document* doc) { EXPECT_EQ(rsValue(doc, hk::RENDER_THREADS), hk::RENDER_MAX_THREADS); }},
      // Below the least, as "render" keys and by id alike: each takes its least value.
      {R"({"render": {"width": 0, "height": -5, "samples": 0, "threads": -1}})", kBelowLeast, rsLeast},
      {R"({"render": {"parameters": {"100": 0, "101": -5, "102": 0, "103": -1}}})", kBelowLeast, rsLeast},
      // A region reversed would render nothing: its edges are swapped.
      {R"({"render": {"parameters": {"106": true, "107": 50, "108": 4, "109": 10, "110": 20}}})",
       {"Scene: 'My Render Setting' region: left 50 lies beyond right 10; set to left 10, right 50"},
       [&](hk::Document* doc) {
         // Left 50 and right 10 are swapped; top 4 and bottom 20 were already in order and stay as
         // they are.
         EXPECT_EQ(rsValue(doc, hk::RENDER_REGION_LEFT), 10);
         EXPECT_EQ(rsValue(doc, hk::RENDER_REGION_RIGHT), 50);
         EXPECT_EQ(rsValue(doc, hk::RENDER_REGION_TOP), 4);
         EXPECT_EQ(rsValue(doc, hk::RENDER_REGION_BOTTOM), 20);
       }},
      {R"({"render": {"parameters": {"106": true, "107": -3, "108": 30, "109": 10, "110": 20}}})",
       {"Scene: 'My Render Setting' 107: -3 lies outside 0 or more; set to 0",
        "Scene: 'My Render Setting' region: top 30 lies beyond bottom 20; set to top 20, bottom 30"},
       [&](hk::Document* doc) {
         // The negative left is first raised to 0, which prints a range line, and then top 30 and
         // bottom 20 are swapped; the expected lines keep that order.
         EXPECT_EQ(rsValue(doc, hk::RENDER_REGION_LEFT), 0);
         EXPECT_EQ(rsValue(doc, hk::RENDER_REGION_TOP), 20);
         EXPECT_EQ(rsValue(doc, hk::RENDER_REGION_BOTTOM), 30);
       }},
  };
  // Unlike the colour test, lines are compared in order, so for one node the range lines come
  // before the region line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene);
    hk::Document::Free(doc_);
    doc_ = hk::Document::Alloc(HK_HERE);
    const auto& console = hk::GetRecords().console;
    const std::size_t from = console.size();
    load(c.scene);
    std::vector<std::string> lines;
    // Only "Scene: " lines added by this case's load count; other console output is skipped.
    for (std::size_t i = from; i < console.size(); ++i)
      if (console[i].rfind("Scene: ", 0) == 0) lines.push_back(console[i]);
    EXPECT_EQ(lines, c.lines);
    // Runs the case's check on the document just loaded.
    c.check(doc_);
  }
}

// The deepest nesting the format allows loads: 64 levels of children under a top-level
// object, and 64 levels of shaders under a material.
TEST_F(e2eSceneLoader, ObjectsAndShadersNestSixtyFourLevels) {
  // 65 objects: one top-level object and 64 levels of children under it.
  load(nestedChildren(65));
  int levels = 0;
  // Counts GetDown steps from the top-level object, so 65 nodes in a chain give 64.
  for (hk::Node* n = object(0); n->GetDown(); n = n->GetDown()) ++levels;
  EXPECT_EQ(levels, 64);
  // A new document, so the material below is the only one and front() finds it.
  hk::Document::Free(doc_);
  doc_ = hk::Document::Alloc(HK_HERE);
  // A material and 64 shaders; counting from the material gives 64. nestedShaders(65) and
  // nestedChildren(66) are the cases that fail.
  load(nestedShaders(64));
  levels = 0;
  for (hk::Node* n = doc_->Materials().front(); n->GetDown(); n = n->GetDown()) ++levels;
  EXPECT_EQ(levels, 64);
}

// One scene touching every section: materials, nested objects with a tag, a plug-in object with
// every kind of parameter, a polygon, a light, a camera, render settings, video posts and document
// settings.
TEST_F(e2eSceneLoader, BuildsTheDocumentFromAGoodScene) {
  load(R"({
    "materials": [
      {"type": "standard", "name": "Red", "parameters": {"color": [1, 0, 0]}},
      {"type": "standard", "name": "Blue"}
    ],
    "objects": [
      {"type": "null", "name": "Group", "position": [0, 100, 0], "rotation": [90, 0, 0],
       "children": [
         {"type": "sphere", "name": "Ball", "position": [10, 0, 0], "parameters": {"radius": 25},
          "tags": [{"type": "texture", "material": "Blue", "restriction": "Top",
                    "tiling": {"tilesU": 2, "offsetV": 0.5}}]}
       ]},
      {"type": "Test Thing", "name": "Gadget", "scale": [2, 3, 4], "parameters": {
         "QW_THING_SIZE": 2, "1002": 7, "QW_THING_ON": true, "QW_THING_TINT": [0.5, 0.25, 1],
         "QW_THING_LABEL": "hello", "QW_THING_IMAGE": "tex/a.png",
         "QW_THING_TARGET": {"link": "Red"}, "QW_THING_MODE": "Best", "4242": {"link": "Ball"}}},
      {"type": "polygon", "name": "Mesh", "points": [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]],
       "polygons": [[0, 1, 2, 3], [0, 2, 3]]}
    ],
    "lights": [{"name": "Key", "parameters": {"kind": "spot", "shadow": true, "brightness": 2,
                                              "color": [1, 0.5, 0.25]}}],
    "camera": {"position": [0, 0, -500], "fov": 90},
    "render": {"width": 64, "height": 32, "samples": 3, "threads": 2, "alpha": true},
    "videoposts": [{"type": "Test Post", "parameters": {"7": 1.5}}, {"type": "Test Post", "enabled": false}],
    "document": {"parameters": {"3000": "hello"}}
  })");

  // Objects in file order: the objects list, then the lights, then the camera.
  ASSERT_EQ(doc_->Objects().size(), 5u);
  // The null object comes first because it is first in "objects".
  hk::Node* group = object(0);
  EXPECT_EQ(group->GetType(), hk::TYPE_NULL);
  EXPECT_EQ(group->GetName().str(), "Group");
  // Exactly one child: the sphere written in "children".
  ASSERT_EQ(group->Children().size(), 1u);
  hk::Node* ball = group->GetDown();
  EXPECT_EQ(ball->GetType(), hk::TYPE_SPHERE);
  EXPECT_EQ(ball->GetName().str(), "Ball");
  // The radius given under "parameters" by its readable name lands in SPHERE_RADIUS.
  EXPECT_DOUBLE_EQ(ball->GetDataInstance().GetFloat(hk::SPHERE_RADIUS), 25.0);
  // The group turns +X onto -Z, so the child 10 units along X ends up at z = -10.
  expectNear(ball->GetMg().off, {0, 100, -10});

  // The texture tag links the material by name; unset tiling keeps its defaults.
  hk::Node* tag = ball->GetTag(hk::TYPE_TEXTURE_TAG);
  // ASSERT, because the next lines read the tag's container.
  ASSERT_NE(tag, nullptr);
  const hk::Container& tc = tag->GetDataInstance();
  // GetLink resolves against doc_; the tag must reach the second material, the one named "Blue".
  EXPECT_EQ(tc.GetLink(hk::TEXTURETAG_MATERIAL, doc_), doc_->Materials().at(1));
  EXPECT_EQ(doc_->Materials().at(1)->GetName().str(), "Blue");
  EXPECT_EQ(tc.GetString(hk::TEXTURETAG_RESTRICTION).str(), "Top");
  EXPECT_DOUBLE_EQ(tc.GetFloat(hk::TEXTURETAG_TILES_U), 2.0);
  // tilesV was not written, so it holds its default of 1.
  EXPECT_DOUBLE_EQ(tc.GetFloat(hk::TEXTURETAG_TILES_V), 1.0);
  EXPECT_DOUBLE_EQ(tc.GetFloat(hk::TEXTURETAG_OFFSET_V), 0.5);
  // The first material's colour, given by the name "color", lands in STANDARD_COLOR.
  EXPECT_EQ(doc_->Materials().at(0)->GetDataInstance().GetVector(hk::STANDARD_COLOR), hk::Vector(1, 0, 0));

  // Plug-in parameters by symbol take the description's types, through SetParameter.
  hk::Node* gadget = object(1);
  // A type given by the plug-in's registered name makes a node of that type.
  EXPECT_EQ(gadget->GetType(), kThingType);
  const hk::Container& gc = gadget->GetDataInstance();
  // Each type comes from the description: "1002" as an id and the symbols alike; 2 for a FLOAT
  // stays a float and 7 for an INT an INT32.
  EXPECT_EQ(gc.GetType(1001), hk::DTYPE_FLOAT);
  EXPECT_DOUBLE_EQ(gc.GetFloat(1001), 2.0);
  EXPECT_EQ(gc.GetType(1002), hk::DTYPE_INT32);
  EXPECT_EQ(gc.GetInt32(1002), 7);
  EXPECT_EQ(gc.GetType(1003), hk::DTYPE_BOOL);
  EXPECT_TRUE(gc.GetBool(1003));
  EXPECT_EQ(gc.GetVector(1004), hk::Vector(0.5, 0.25, 1));
  EXPECT_EQ(gc.GetType(1005), hk::DTYPE_STRING);
  EXPECT_EQ(gc.GetType(1006), hk::DTYPE_FILENAME);
  EXPECT_EQ(gc.GetFilename(1006).str(), "tex/a.png");
  // A {"link": name} value resolves to the node of that name, here the material "Red".
  EXPECT_EQ(gc.GetLink(1007, doc_), doc_->Materials().at(0));
  // "Best" is stored as its value 2 from the cycle "0:Fast|2:Best", not as its position in the
  // list.
  EXPECT_EQ(gc.GetInt32(1008), 2);
  // 4242 is not in the description, yet a link value at that id is accepted and reaches the sphere
  // "Ball".
  EXPECT_EQ(gc.GetLink(4242, doc_), ball);
  // Every plug-in parameter, the undeclared 4242 too, must have passed through SetParameter at
  // least once; order is not checked here.
  for (hk::Int32 id : {1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 4242})
    EXPECT_NE(std::find(g_thingSets.begin(), g_thingSets.end(), id), g_thingSets.end()) << "not set through the plug-in: " << id;
  // Scale [2, 3, 4] becomes the lengths of the local matrix's three axes.
  expectNear(gadget->GetMl().v1, {2, 0, 0});
  expectNear(gadget->GetMl().v2, {0, 3, 0});
  expectNear(gadget->GetMl().v3, {0, 0, 4});

  // Polygon data: points in order, a triangle repeats its third index.
  const hk::Container& mc = object(2)->GetDataInstance();
  // Points and polygons are stored as sub-containers of the polygon object.
  const hk::Container* points = mc.GetContainerInstance(hk::POLYGON_POINTS);
  const hk::Container* polys = mc.GetContainerInstance(hk::POLYGON_POLYS);
  ASSERT_NE(points, nullptr);
  ASSERT_NE(polys, nullptr);
  // Four points, kept in file order: index 2 is (1, 1, 0).
  EXPECT_EQ(points->Count(), 4);
  EXPECT_EQ(points->GetVector(2), hk::Vector(1, 1, 0));
  ASSERT_EQ(polys->Count(), 2);
  // The second polygon [0, 2, 3] is a triangle, stored as four indices with the third repeated: 0,
  // 2, 3, 3.
  const hk::Container tri = polys->GetContainer(1);
  EXPECT_EQ(std::vector<hk::Int32>({tri.GetInt32(0), tri.GetInt32(1), tri.GetInt32(2), tri.GetInt32(3)}),
            std::vector<hk::Int32>({0, 2, 3, 3}));

  // Light with readable parameter names.
  hk::Node* light = object(3);
  // The light comes after the three objects, as the "lights" section follows "objects" in document
  // order.
  EXPECT_EQ(light->GetType(), hk::TYPE_LIGHT);
  const hk::Container& lc = light->GetDataInstance();
  // "spot" names LIGHT_TYPE_SPOT.
  EXPECT_EQ(lc.GetInt32(hk::LIGHT_TYPE), hk::LIGHT_TYPE_SPOT);
  // shadow true is stored as the INT32 1, not as a bool.
  EXPECT_EQ(lc.GetType(hk::LIGHT_SHADOW), hk::DTYPE_INT32);
  EXPECT_EQ(lc.GetInt32(hk::LIGHT_SHADOW), 1);
  EXPECT_EQ(lc.GetType(hk::LIGHT_BRIGHTNESS), hk::DTYPE_FLOAT);
  EXPECT_DOUBLE_EQ(lc.GetFloat(hk::LIGHT_BRIGHTNESS), 2.0);
  EXPECT_EQ(lc.GetVector(hk::LIGHT_COLOR), hk::Vector(1, 0.5, 0.25));

  // The camera is the last object, after the light.
  hk::Node* camera = object(4);
  EXPECT_EQ(camera->GetType(), hk::TYPE_CAMERA);
  // fov 90 in degrees is stored as pi / 2 radians.
  EXPECT_NEAR(camera->GetDataInstance().GetFloat(hk::CAMERA_FOV), kPi / 2, 1e-12);
  expectNear(camera->GetMl().off, {0, 0, -500});

  // The "render" keys land on the document's active render settings.
  hk::Node* rs = doc_->GetActiveRenderSettings();
  const hk::Container& rc = rs->GetDataInstance();
  EXPECT_EQ(rc.GetInt32(hk::RENDER_WIDTH), 64);
  EXPECT_EQ(rc.GetInt32(hk::RENDER_HEIGHT), 32);
  EXPECT_EQ(rc.GetInt32(hk::RENDER_SAMPLES), 3);
  EXPECT_EQ(rc.GetInt32(hk::RENDER_THREADS), 2);
  EXPECT_TRUE(rc.GetBool(hk::RENDER_ALPHA));
  // Each video post becomes a child of the render settings, in list order.
  ASSERT_EQ(rs->Children().size(), 2u);
  EXPECT_EQ(rs->GetDown()->GetType(), kPostType);
  EXPECT_DOUBLE_EQ(rs->GetDown()->GetDataInstance().GetFloat(7), 1.5);
  // A post written without "enabled" is switched on; "enabled": false sets NBIT_DISABLED on the
  // second.
  EXPECT_FALSE(rs->GetDown()->GetBit(hk::NBIT_DISABLED));
  EXPECT_TRUE(rs->Children()[1]->GetBit(hk::NBIT_DISABLED)) << "switched off in its list";

  // "document" parameters by id land in the document's settings container.
  EXPECT_EQ(doc_->GetSettingsInstance().GetString(3000).str(), "hello");
}

// A scene holding only a light with no keys: every other section takes the loader's defaults.
TEST_F(e2eSceneLoader, AbsentSectionsLeaveCompleteDefaults) {
  load(R"({"lights": [{}]})");
  const hk::Container& rc = doc_->GetActiveRenderSettings()->GetDataInstance();
  // The entries are present with their proper types, not just read back through getter defaults.
  EXPECT_EQ(rc.GetType(hk::RENDER_WIDTH), hk::DTYPE_INT32);
  EXPECT_EQ(rc.GetInt32(hk::RENDER_WIDTH), 640);
  EXPECT_EQ(rc.GetInt32(hk::RENDER_HEIGHT), 480);
  EXPECT_EQ(rc.GetInt32(hk::RENDER_SAMPLES), 1);
  EXPECT_EQ(rc.GetType(hk::RENDER_ALPHA), hk::DTYPE_BOOL);
  ASSERT_EQ(doc_->Objects().size(), 1u);
  const hk::Container& lc = object(0)->GetDataInstance();
  // The default of -1 would show if LIGHT_TYPE were missing; an empty light is a point light with
  // brightness 1 and no shadow.
  EXPECT_EQ(lc.GetInt32(hk::LIGHT_TYPE, -1), hk::LIGHT_TYPE_POINT);
  EXPECT_DOUBLE_EQ(lc.GetFloat(hk::LIGHT_BRIGHTNESS), 1.0);
  EXPECT_EQ(lc.GetInt32(hk::LIGHT_SHADOW, -1), 0);
  EXPECT_EQ(lc.GetVector(hk::LIGHT_COLOR), hk::Vector(1.0));
}

// ---- rotation convention: heading about Y, pitch about X, bank about Z; bank first ----

struct RotationCase {
  // Label that also names each generated test.
  const char* name;
  // Rotation as written: heading, then pitch, then bank, in degrees.
  hk::Vector hpb;
  // Expected directions of the local X and Z axes after the rotation; Y is not checked.
  hk::Vector x, z;  // where the object's X and Z axes point
};

// Prints only the name in failure messages.
void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

// Reuses the loader fixture, so each case has the registered plug-ins and a fresh document.
class e2eSceneRotation : public e2eSceneLoader, public ::testing::WithParamInterface<RotationCase> {};

// Loads one null object with the case's rotation and compares its local X and Z axes.
TEST_P(e2eSceneRotation, AxesFollowTheDocumentedConvention) {
  const RotationCase& c = GetParam();
  // std::to_string of a double writes, for example, 90.000000, which is still a valid JSON number.
  load("{\"objects\": [{\"type\": \"null\", \"rotation\": [" + std::to_string(c.hpb.x) + ", " +
       std::to_string(c.hpb.y) + ", " + std::to_string(c.hpb.z) + "]}]}");
  // The object is top-level, so its local matrix is the whole rotation.
  const hk::Matrix& m = object(0)->GetMl();
  expectNear(m.v1, c.x);
  expectNear(m.v3, c.z);
}

// Heading 90 about Y sends X to -Z and Z to +X; pitch 90 about X sends Z to +Y; bank 90 about Z
// sends X to +Y; in the two combined cases the first-applied axis ends on Y, which heading does
// not move.
INSTANTIATE_TEST_SUITE_P(
    Conventions, e2eSceneRotation,
    ::testing::Values(RotationCase{"heading", {90, 0, 0}, {0, 0, -1}, {1, 0, 0}},
                      RotationCase{"pitch", {0, 90, 0}, {1, 0, 0}, {0, 1, 0}},
                      RotationCase{"bank", {0, 0, 90}, {0, 1, 0}, {0, 0, 1}},
                      // Bank before heading: X is banked up to Y, which heading leaves alone.
                      RotationCase{"bankThenHeading", {90, 0, 90}, {0, 1, 0}, {1, 0, 0}},
                      // Pitch before heading: Z is pitched up to Y, which heading leaves alone.
                      RotationCase{"pitchThenHeading", {90, 90, 0}, {0, 0, -1}, {0, 1, 0}}),
    [](const ::testing::TestParamInfo<RotationCase>& info) { return std::string(info.param.name); });

// ---- shaders, selections, texture coordinates and document settings ----

TEST_F(e2eSceneLoader, MaterialsOwnShadersThatParametersLinkByName) {
  // One material with three shaders, the last holding one of its own, and the material's
  // colorShader linking a sibling shader by name.
  load(R"({
    "materials": [{
      "type": "standard", "name": "Painted",
      "parameters": {"colorShader": {"link": "Tint"}},
      "shaders": [
        {"type": "color", "name": "Tint", "parameters": {"color": [0.1, 0.2, 0.3], "brightness": 2}},
        {"type": "bitmap", "name": "Photo", "parameters": {"file": "photo.png"}},
        {"type": "checker", "name": "Board", "parameters": {"color2": [1, 0, 0]},
         "shaders": [{"type": "color", "name": "Inner"}]}
      ]}]
  })");
  // The shaders are the material's children, in file order.
  hk::Node* mat = doc_->Materials().at(0);
  ASSERT_EQ(mat->Children().size(), 3u);
  hk::Node* tint = mat->Children()[0];
  hk::Node* photo = mat->Children()[1];
  hk::Node* board = mat->Children()[2];
  EXPECT_EQ(tint->GetType(), hk::TYPE_COLOR_SHADER);
  EXPECT_EQ(photo->GetType(), hk::TYPE_BITMAP_SHADER);
  EXPECT_EQ(board->GetType(), hk::TYPE_CHECKER_SHADER);
  // The colorShader link resolves to the shader named "Tint" among the material's own shaders.
  EXPECT_EQ(mat->GetDataInstance().GetLink(hk::STANDARD_COLOR_SHADER, doc_), tint);
  expectNear(tint->GetDataInstance().GetVector(hk::COLORSHADER_COLOR), {0.1, 0.2, 0.3});
  EXPECT_DOUBLE_EQ(tint->GetDataInstance().GetFloat(hk::COLORSHADER_BRIGHTNESS), 2.0);
  // "file" on a bitmap shader lands in its filename entry as written.
  EXPECT_EQ(photo->GetDataInstance().GetFilename(hk::BITMAPSHADER_FILENAME).str(), "photo.png");
  // Unset parameters hold the defaults; nested shaders sit under their shader.
  expectNear(board->GetDataInstance().GetVector(hk::CHECKERSHADER_COLOR1), hk::DEFAULT_CHECKER_COLOR1);
  // Neither "color1" nor "scale" was written, so both hold the host's checker defaults.
  EXPECT_DOUBLE_EQ(board->GetDataInstance().GetFloat(hk::CHECKERSHADER_SCALE), hk::DEFAULT_CHECKER_SCALE);
  // "Inner" sits under "Board", not under the material.
  ASSERT_EQ(board->Children().size(), 1u);
  EXPECT_EQ(board->Children()[0]->GetName().str(), "Inner");
}

// Written for another folder, every file a parameter names that the document finds
// relative to its folder (in it, in its "tex" folder, above it) is named by the absolute
// path of the file found, the host's shaders' as well as a plug-in's; a file not found is
// named by the path it was looked for at, and an absolute name stays as it is. The plain
// text keeps every name as loaded.
TEST_F(e2eSceneLoader, WrittenForAnotherFolderFilesFoundRelativeAreAbsolute) {
  // The scene is written into work/scenes; files are made in and above that folder.
  const std::filesystem::path top = dir_.path() / "work", folder = top / "scenes";
  // One file in a plain sub-folder, one in "tex" under the scene's folder and one in the folder
  // above.
  for (const char* file : {"scenes/maps/wood.png", "scenes/tex/grain.png", "shared.png"})
    qwtest::writeFile(top / file, "x");
  // An absolute path, used both as a name that must stay as it is and as where "../shared.png" is
  // found.
  const std::string shared = (top / "shared.png").string();
  // Each row pairs a name as written in the scene with the path an absolute write must give;
  // missing files keep the path they were looked for at in the scene's folder.
  const struct {
    std::string held, absolute;
  } rows[] = {
      {"maps/wood.png", (folder / "maps" / "wood.png").string()},
      {"grain.png", (folder / "tex" / "grain.png").string()},
      {"../shared.png", shared},
      {"missing.png", (folder / "missing.png").string()},
      {"gone/missing.png", (folder / "gone" / "missing.png").string()},
      {shared, shared},
  };
  // One bitmap shader per row, all named "Image": the names repeat, so the rows are matched by
  // position, not name.
  nlohmann::json shaders = nlohmann::json::array();
  for (const auto& r : rows)
    shaders.push_back({{"type", "bitmap"}, {"name", "Image"}, {"parameters", {{"file", r.held}}}});
  // Built with nlohmann::json so each row's name is escaped as a JSON string; a plug-in's FILENAME
  // parameter is included too.
  const nlohmann::json scene = {
      {"materials", {{{"type", "standard"}, {"name", "Photos"}, {"shaders", shaders}}}},
      {"objects", {{{"type", "Test Thing"}, {"name", "Gadget"}, {"parameters", {{"QW_THING_IMAGE", "maps/wood.png"}}}}}}};
  qwtest::writeFile(folder / "scene.json", scene.dump());
  doc_->SetDocumentPath(hk::Filename(folder.string()));  // as the runner opens a scene
  std::string error;
  // Loaded from the same folder that was set as the document's path.
  ASSERT_TRUE(qw::loadScene((folder / "scene.json").string(), doc_, &error)) << error;
  // Written with SceneFiles::Absolute for use from another folder.
  const nlohmann::json elsewhere = nlohmann::json::parse(qw::writeScene(doc_, qw::SceneFiles::Absolute));
  // The default write keeps every name as it was loaded.
  const nlohmann::json held = nlohmann::json::parse(qw::writeScene(doc_));
  // Shaders are compared by index, so the writer must keep their order.
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(elsewhere["materials"][0]["shaders"][i]["parameters"]["file"], rows[i].absolute) << rows[i].held;
    EXPECT_EQ(held["materials"][0]["shaders"][i]["parameters"]["file"], rows[i].held);
  }
  // The plug-in's filename parameter is resolved the same way as the host's shaders' files.
  EXPECT_EQ(elsewhere["objects"][0]["parameters"]["QW_THING_IMAGE"], rows[0].absolute);
  EXPECT_EQ(held["objects"][0]["parameters"]["QW_THING_IMAGE"], rows[0].held);
}

// A polygon strip with per-point and per-corner coordinates, a polygon selection, a selection tag
// and a texture tag restricted to it, plus a box with a selection of its own.
TEST_F(e2eSceneLoader, ObjectsCarrySelectionsAndPolygonsTheirCoordinates) {
  load(R"({
    "materials": [{"type": "standard", "name": "Red"}],
    "objects": [
      {"type": "polygon", "name": "Strip",
       "points": [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [2, 0, 0]],
       "polygons": [[0, 1, 2, 3], [1, 4, 2]],
       "uvs": [[0, 1], [0.5, 1], [0.5, 0], [0, 0], [1, 1, 0.25]],
       "polygonUvs": [[[0, 0], [1, 0], [1, 1], [0, 1]], [[0, 0], [1, 0], [0.5, 1]]],
       "selected": [1],
       "tags": [{"type": "selection", "name": "Second", "polygons": [1]},
                {"type": "texture", "material": "Red", "restriction": "Second",
                 "tiling": {"tilesU": 2, "offsetV": 0.5}}]},
      {"type": "box", "tags": [{"type": "selection", "name": "Top", "polygons": [2, 5]}]}
    ]
  })");
  // The fifth uv has three values; the w of 0.25 is kept as the vector's third part.
  const hk::Container& bc = object(0)->GetDataInstance();
  const hk::Container* uvs = bc.GetContainerInstance(hk::POLYGON_POINT_UVS);
  ASSERT_NE(uvs, nullptr);
  ASSERT_EQ(uvs->Count(), 5);
  expectNear(uvs->DataAt(4)->GetVector(), {1, 1, 0.25});
  const hk::Container* corners = bc.GetContainerInstance(hk::POLYGON_UVS);
  ASSERT_NE(corners, nullptr);
  // Per-corner uvs are stored one container per polygon; DataAt(1) is the triangle [1, 4, 2].
  const hk::Container* tri = corners->DataAt(1)->GetContainer();
  ASSERT_NE(tri, nullptr);
  // The triangle's fourth corner is a copy of its third, (0.5, 1), with w 0.
  expectNear(tri->GetVector(3), {0.5, 1, 0});  // a triangle repeats its third corner
  // "selected": [1] is stored as a list of polygon indices.
  const hk::Container* selected = bc.GetContainerInstance(hk::POLYGON_SELECTION);
  ASSERT_NE(selected, nullptr);
  EXPECT_EQ(selected->DataAt(0)->GetInt32(), 1);

  // The selection tag takes the name "Second" that the texture tag's restriction refers to.
  hk::Node* selection = object(0)->GetTag(hk::TYPE_SELECTION_TAG);
  ASSERT_NE(selection, nullptr);
  EXPECT_EQ(selection->GetName().str(), "Second");
  hk::Node* texture = object(0)->GetTag(hk::TYPE_TEXTURE_TAG);
  const hk::Container& tc = texture->GetDataInstance();
  EXPECT_EQ(tc.GetString(hk::TEXTURETAG_RESTRICTION).str(), "Second");
  // tile was not written, so it holds 1.
  EXPECT_EQ(tc.GetInt32(hk::TEXTURETAG_TILE), 1);
  EXPECT_DOUBLE_EQ(tc.GetFloat(hk::TEXTURETAG_TILES_U), 2.0);
  EXPECT_DOUBLE_EQ(tc.GetFloat(hk::TEXTURETAG_OFFSET_V), 0.5);

  // The geometry the host draws follows what was loaded: only polygon 1, mapped.
  hk::TriangleMesh mesh;
  // The mesh is built through the texture tag, so its restriction to "Second" and its tiling
  // apply.
  ASSERT_TRUE(hk::BuildTriangleMesh(object(0), mesh, texture));
  // Only polygon 1, a triangle, is in the selection, so exactly one triangle is built.
  ASSERT_EQ(mesh.TriangleCount(), 1);
  // The third corner's uv (0.5, 1) tiled: u times tilesU 2 gives 1, v plus offsetV 0.5 gives 1.5.
  expectNear(mesh.uvs[2], {0.5 * 2, 1 + 0.5, 0});
  // The box's selection keeps the indices as given, even though the box has no points of its own
  // in the file.
  EXPECT_EQ(hk::SelectedPolygons(object(1)->GetTag(hk::TYPE_SELECTION_TAG)), (std::vector<hk::Int32>{2, 5}));
}

// A texture tag's values may be written as its own keys, in "tiling", or in "parameters"
// by name or id, with one meaning; seamless tiling is taken only switched off.
TEST_F(e2eSceneLoader, TextureTagValuesMeanTheSameWhereverTheyAreWritten) {
  // The tag's text pasted after "material" in one texture tag, and the values it must yield.
  struct Case {
    const char* tag;
    hk::Int32 tile;
    double tilesU, offsetV;
    const char* restriction;
  };
  // The first three write the same values in "tiling", in "parameters" by name and in "parameters"
  // by id; the last two show that seamless tiling is accepted when set to false or 0, while the
  // error cases reject true and 1.
  const Case cases[] = {
      {R"("tiling": {"tile": false, "tilesU": 3, "offsetV": 0.25}, "restriction": "Top")", 0, 3, 0.25, "Top"},
      {R"("parameters": {"tile": false, "tilesU": 3, "offsetV": 0.25, "restriction": "Top"})", 0, 3, 0.25, "Top"},
      {R"("parameters": {"1007": false, "1014": 3, "1013": 0.25, "1006": "Top"})", 0, 3, 0.25, "Top"},
      {R"("tiling": {"tile": true}, "parameters": {"1008": false})", 1, 1, 0, ""},
      {R"("parameters": {"1008": 0, "material": {"link": "Red"}})", 1, 1, 0, ""},
  };
  // A new document per case, so object(0) is this case's sphere.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    hk::Document::Free(doc_);
    doc_ = hk::Document::Alloc(HK_HERE);
    load(std::string(R"({"materials": [{"type": "standard", "name": "Red"}],
                         "objects": [{"type": "sphere", "tags": [{"type": "texture", "material": "Red", )") +
         c.tag + "}]}]}");
    // The tag must exist: the load built it from the "texture" entry.
    const hk::Container& tc = object(0)->GetTag(hk::TYPE_TEXTURE_TAG)->GetDataInstance();
    EXPECT_EQ(tc.GetInt32(hk::TEXTURETAG_TILE), c.tile);
    EXPECT_DOUBLE_EQ(tc.GetFloat(hk::TEXTURETAG_TILES_U), c.tilesU);
    EXPECT_DOUBLE_EQ(tc.GetFloat(hk::TEXTURETAG_OFFSET_V), c.offsetV);
    EXPECT_EQ(tc.GetString(hk::TEXTURETAG_RESTRICTION).str(), c.restriction);
    // The material link is the same in every case, including the last, which gives it both as a
    // key and as a parameter link.
    EXPECT_EQ(tc.GetLink(hk::TEXTURETAG_MATERIAL, doc_), doc_->Materials().front());
  }
}

// Document settings given by readable words, numbers and ids, or not at all, read back as INT32
// values.
TEST_F(e2eSceneLoader, DocumentSettingsTakeNamesAndDefaults) {
  // One "document" section per case and the values each setting must hold.
  struct Case {
    const char* document;
    hk::Int32 shading, mode, glMaterials, transparency;
  };
  // The first case's empty object gives the defaults; the third mixes a number for shading, an id
  // and a word.
  const Case cases[] = {
      {"{}", hk::DOCSHADING_SHADED, hk::DOCUMENTMODE_OBJECTS, 1, hk::DOCTRANSPARENCY_BLEND},
      {R"({"parameters": {"shading": "quick", "mode": "polygons", "glMaterials": 0, "transparency": "stipple"}})",
       hk::DOCSHADING_QUICK, hk::DOCUMENT_MODE_POLYGONS, 0, hk::DOCTRANSPARENCY_STIPPLE},
      {R"({"parameters": {"shading": 1, "1068": 1, "transparency": "blend"}})", hk::DOCSHADING_SHADED_LINES,
       hk::DOCUMENTMODE_OBJECTS, 1, hk::DOCTRANSPARENCY_BLEND},
  };
  // A new document per case, since settings left by one case would hide the defaults of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    hk::Document::Free(doc_);
    doc_ = hk::Document::Alloc(HK_HERE);
    load(std::string(R"({"document": )") + c.document + "}");
    // Read the way a plug-in reads them: through the document's parameter access.
    auto read = [&](hk::Int32 id) {
      hk::Data d;
      EXPECT_TRUE(doc_->GetParameter(id, d));
      EXPECT_EQ(d.GetType(), hk::DTYPE_INT32);
      return d.GetInt32(-1);
    };
    EXPECT_EQ(read(hk::DOCUMENT_SHADING), c.shading);
    EXPECT_EQ(read(hk::DOCUMENT_MODE), c.mode);
    EXPECT_EQ(read(hk::DOCUMENT_GL_MATERIALS), c.glMaterials);
    EXPECT_EQ(read(hk::DOCUMENT_TRANSPARENCY), c.transparency);
  }
}

// ---- errors: one line naming the file and the place; nothing left behind ----

struct ErrorCase {
  // Test name, built from this field.
  std::string name;
  // Whole scene text; it may hold newlines and NUL bytes.
  std::string scene;
  // Either "line L, column C" for text that does not parse, or a JSON pointer for a value that
  // parses but is wrong.
  std::string place;  // what follows "<file>: "
  // A part of the message that must appear after the place.
  std::string what;
};

// Prints only the case name in failure messages.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// `levels` objects, each the only child of the one before.
std::string nestedChildren(int levels) {
  std::string s = R"({"objects": [)";
  for (int i = 0; i < levels; ++i) s += std::string(i ? R"(, "children": [)" : "") + R"({"type": "null")";
  // Every object but the outermost also closes the "children" array that holds it.
  for (int i = 0; i < levels; ++i) s += i + 1 < levels ? "}]" : "}";
  return s + "]}";
}

// A material with `levels` shaders, each the only shader under the one before.
std::string nestedShaders(int levels) {
  // With 1 level: {"materials": [{"type": "standard", "shaders": [{"type": "color"}]}]}.
  std::string s = R"({"materials": [{"type": "standard")";
  for (int i = 0; i < levels; ++i) s += R"(, "shaders": [{"type": "color")";
  // Each "}]" closes one shader and the "shaders" array holding it; the final "}]}" closes the
  // material, the list and the root.
  for (int i = 0; i < levels; ++i) s += "}]";
  return s + "}]}";
}

// A 100000-character name; the expected messages show it cut to its first 30 and last 30
// characters around "...".
const std::string kHugeName(100000, 'x');

// Reuses the loader fixture, so each error case starts with an empty document.
class e2eSceneErrors : public e2eSceneLoader, public ::testing::WithParamInterface<ErrorCase> {};

// A failed load must give one short line naming file and place, and leave the document and the
// allocation count as they were.
TEST_P(e2eSceneErrors, ReportsFileAndPlaceAndLeavesTheDocumentAlone) {
  const ErrorCase& c = GetParam();
  const std::string file = sceneFile(c.scene);
  hk::Node* rs = doc_->GetActiveRenderSettings();
  // Entry counts are taken before the load, since the render settings and document settings are
  // not empty to begin with.
  const hk::Int32 rsEntries = rs->GetDataInstance().Count();
  const hk::Int32 settingsEntries = doc_->GetSettingsInstance().Count();
  // Every node the failed load made must have been freed again.
  const std::size_t liveBefore = hk::LiveAllocationCount();

  std::string error;
  EXPECT_FALSE(qw::loadScene(file, doc_, &error));
  // The error starts with the file path, then the place, each followed by ": ".
  EXPECT_THAT(error, ::testing::StartsWith(file + ": " + c.place + ": "));
  EXPECT_THAT(error, ::testing::HasSubstr(c.what));
  // A single line: no newline anywhere.
  EXPECT_EQ(error.find('\n'), std::string::npos);
  // Even the huge-name cases must stay within 200 characters past the path.
  EXPECT_LT(error.size(), file.size() + 200) << "a line a person can read";

  // Nothing was inserted: no objects, no materials and no video posts.
  EXPECT_TRUE(doc_->Objects().empty());
  EXPECT_TRUE(doc_->Materials().empty());
  EXPECT_TRUE(rs->Children().empty());
  // The render settings and document settings containers keep their entry counts.
  EXPECT_EQ(rs->GetDataInstance().Count(), rsEntries);
  EXPECT_EQ(doc_->GetSettingsInstance().Count(), settingsEntries);
  EXPECT_EQ(hk::LiveAllocationCount(), liveBefore) << "nodes of the failed load were not freed";
}

// Places show the rules: text errors carry a line and column, meaning errors a pointer. A
// duplicate key is reported at its second use, naming the first; a syntax error ahead of a
// duplicate wins. The format allows 64 levels and the parser 144, so the 145th "[" at column 145
// fails. Long pointers are cut with "...". A cycle of shader links is reported at its last link in
// the file.
INSTANTIATE_TEST_SUITE_P(
    Cases, e2eSceneErrors,
    ::testing::Values(
        ErrorCase{"SyntaxError", "{\"objects\": [\n  {\"type\": \"sphere\",, }\n]}", "line 2, column 21",
                  "syntax error"},
        ErrorCase{"EmptyFile", "", "line 1, column 1", "unexpected end of input"},
        ErrorCase{"NotAnObject", "[]", "/", "expected an object"},
        ErrorCase{"UnknownType", R"({"objects": [{"type": "sphere"}, {"type": "teapot"}]})", "/objects/1/type",
                  "unknown type 'teapot'"},
        ErrorCase{"UnknownTypeId", R"({"objects": [{"type": 424242}]})", "/objects/0/type", "unknown type 424242"},
        ErrorCase{"WrongKindOfType", R"({"objects": [{"type": "Test Post"}]})", "/objects/0/type",
                  "not an object type"},
        ErrorCase{"UnknownKey", R"({"objects": [{"type": "sphere", "colour": 1}]})", "/objects/0/colour",
                  "unknown key"},
        ErrorCase{"UnknownParameter", R"({"objects": [{"type": "Test Thing", "parameters": {"QW_FOO": 1}}]})",
                  "/objects/0/parameters/QW_FOO", "unknown parameter"},
        ErrorCase{"UnknownHostParameter", R"({"objects": [{"type": "sphere", "parameters": {"radiuss": 1}}]})",
                  "/objects/0/parameters/radiuss", "unknown parameter"},
        ErrorCase{"StringForFloat",
                  R"({"objects": [{"type": "Test Thing", "parameters": {"QW_THING_SIZE": "big"}}]})",
                  "/objects/0/parameters/QW_THING_SIZE", "expected a number, got a string"},
        ErrorCase{"RealForInteger", R"({"objects": [{"type": "Test Thing", "parameters": {"1002": 2.5}}]})",
                  "/objects/0/parameters/1002", "expected an integer"},
        ErrorCase{"NumberForBool", R"({"objects": [{"type": "Test Thing", "parameters": {"QW_THING_ON": 1}}]})",
                  "/objects/0/parameters/QW_THING_ON", "expected true or false"},
        ErrorCase{"PlainValueForLink",
                  R"({"objects": [{"type": "Test Thing", "parameters": {"QW_THING_TARGET": "Red"}}]})",
                  "/objects/0/parameters/QW_THING_TARGET", "expected {\"link\""},
        ErrorCase{"ValueForGroup",
                  R"({"objects": [{"type": "Test Thing", "parameters": {"QW_THING_GROUP": 1}}]})",
                  "/objects/0/parameters/QW_THING_GROUP", "not a value parameter"},
        ErrorCase{"UnknownCycleWord",
                  R"({"objects": [{"type": "Test Thing", "parameters": {"QW_THING_MODE": "Slow"}}]})",
                  "/objects/0/parameters/QW_THING_MODE", "'Slow' is not one of: Fast, Best"},
        ErrorCase{"ShortVector", R"({"objects": [{"type": "sphere", "position": [1, 2]}]})",
                  "/objects/0/position", "expected [x, y, z] (3 numbers), got an array of 2 values"},
        ErrorCase{"TextInVector", R"({"objects": [{"type": "sphere", "scale": [1, "2", 3]}]})",
                  "/objects/0/scale/1", "expected a number, got a string"},
        ErrorCase{"ShortCoordinate",
                  R"({"objects": [{"type": "polygon", "points": [[0,0,0],[1,0,0],[0,1,0]], "polygons": [[0,1,2]],
                                   "uvs": [[0, 0], [1], [0, 1]]}]})",
                  "/objects/0/uvs/1", "expected [u, v] or [u, v, w], got an array of 1 value"},
        ErrorCase{"HugeTypeName", R"({"objects": [{"type": ")" + kHugeName + R"("}]})", "/objects/0/type",
                  "unknown type 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'"},
        ErrorCase{"HugeKey", R"({"objects": [{"type": "sphere", ")" + kHugeName + R"(": 1}]})",
                  "/objects/0/xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "unknown key"},
        ErrorCase{"DuplicateKey", "{\"objects\": [\n  {\"type\": \"sphere\", \"name\": \"A\", \"name\": \"B\"}]}",
                  "line 2, column 35", "the key 'name' appears twice in one object (first at line 2, column 22)"},
        ErrorCase{"SyntaxErrorBeforeADuplicateKey", R"({"render": {"width": 1,, "width": 2}})", "line 1, column 24",
                  "syntax error"},
        ErrorCase{"NumberTooLarge", "{\"render\": {\n  \"width\": 1e999}}", "line 2, column 12",
                  "the number 1e999 is too large"},
        // The parser would take the NUL byte for the end and never read the object after it.
        ErrorCase{"ObjectsAfterANulByte",
                  std::string(R"({"render": {"width": 8}})") + '\0' + R"({"objects": [{"type": "sphere"}]})",
                  "line 1, column 25", "a NUL byte, which JSON text cannot hold (the text must end before it)"},
        ErrorCase{"ChildrenTooDeep", nestedChildren(66),
                  "/objects/0/children/0/children/0/children/0/children/0/.../0/children/0/children/0/children/0/"
                  "children/0/children",
                  "objects nest deeper than 64 levels"},
        ErrorCase{"ShadersTooDeep", nestedShaders(65),
                  "/materials/0/shaders/0/shaders/0/shaders/0/shaders/0/shaders/.../0/shaders/0/shaders/0/shaders/0/"
                  "shaders/0/shaders/0/shaders",
                  "shaders nest deeper than 64 levels"},
        ErrorCase{"ChildrenFarTooDeep", nestedChildren(100000), "line 1, column 2144",
                  "nested deeper than 144 levels"},
        ErrorCase{"BracketsFarTooDeep", std::string(100000, '[') + std::string(100000, ']'), "line 1, column 145",
                  "nested deeper than 144 levels"},
        ErrorCase{"UnknownMaterial",
                  R"({"materials": [{"type": "standard", "name": "Red"}],
                      "objects": [{"type": "null", "children": [
                        {"type": "sphere", "tags": [{"type": "texture", "material": "Gold"}]}]}]})",
                  "/objects/0/children/0/tags/0/material", "unknown material 'Gold'"},
        ErrorCase{"MaterialNameThatRepeats",
                  R"({"materials": [{"type": "standard", "name": "Red"}, {"type": "standard", "name": "Red"}],
                      "objects": [{"type": "box", "tags": [{"type": "texture", "material": "Red"}]}]})",
                  "/objects/0/tags/0/material", "more than one material is named 'Red'"},
        ErrorCase{"LinkToARepeatedName",
                  R"({"materials": [{"type": "standard", "name": "Red"}, {"type": "standard", "name": "Red"}],
                      "objects": [{"type": "Test Thing", "parameters": {"QW_THING_TARGET": {"link": "Red"}}}]})",
                  "/objects/0/parameters/QW_THING_TARGET/link", "more than one node is named 'Red'"},
        ErrorCase{"KeyTwice",
                  R"({"materials": [{"type": "standard", "name": "Red", "key": "k"}],
                      "objects": [{"type": "box", "key": "k"}]})",
                  "/objects/0/key", "another node has the key 'k'"},
        ErrorCase{"NoNodeWithTheKey",
                  R"({"materials": [{"type": "standard", "name": "Red", "key": "k"}],
                      "objects": [{"type": "Test Thing", "parameters": {"QW_THING_TARGET": {"link": "Red", "key": "j"}}}]})",
                  "/objects/0/parameters/QW_THING_TARGET/key", "no node has the key 'j'"},
        ErrorCase{"KeyOfAnotherName",
                  R"({"materials": [{"type": "standard", "name": "Red", "key": "k"}],
                      "objects": [{"type": "Test Thing", "parameters": {"QW_THING_TARGET": {"link": "Blue", "key": "k"}}}]})",
                  "/objects/0/parameters/QW_THING_TARGET/key", "the node with this key is named 'Red', not 'Blue'"},
        ErrorCase{"MaterialKeyOfAnObject",
                  R"({"materials": [{"type": "standard", "name": "Red"}],
                      "objects": [{"type": "box", "name": "Red", "key": "k",
                                   "tags": [{"type": "texture", "material": {"link": "Red", "key": "k"}}]}]})",
                  "/objects/0/tags/0/material/key", "no material has the key 'k'"},
        ErrorCase{"LinkWithAnExtraMember",
                  R"({"objects": [{"type": "Test Thing", "parameters": {"QW_THING_TARGET": {"link": "Red", "to": 1}}}]})",
                  "/objects/0/parameters/QW_THING_TARGET", "with \"key\" where names repeat"},
        // A name no node has: the message names the kind of node the link takes.
        ErrorCase{"UnknownLinkName",
                  R"({"materials": [{"type": "standard", "name": "Red"}],
                      "objects": [{"type": "sphere", "name": "Ball"},
                                  {"type": "Test Thing", "parameters": {"QW_THING_TARGET": {"link": "Nope"}}}]})",
                  "/objects/1/parameters/QW_THING_TARGET/link", "no material is named 'Nope'"},
        ErrorCase{"UnknownLinkOfPluginType",
                  R"({"objects": [{"type": "Test Thing", "name": "Thing",
                                   "parameters": {"QW_THING_PEER": {"link": "Thng"}}}]})",
                  "/objects/0/parameters/QW_THING_PEER/link", "no Test Thing is named 'Thng'"},
        ErrorCase{"UnknownUntypedLink",
                  R"({"objects": [{"type": "Test Thing", "parameters": {"4242": {"link": "Nope"}}}]})",
                  "/objects/0/parameters/4242/link", "no object, material, shader or video post is named 'Nope'"},
        ErrorCase{"LinkOfWrongType",
                  R"({"objects": [{"type": "sphere", "name": "Ball"},
                                  {"type": "Test Thing", "parameters": {"QW_THING_TARGET": {"link": "Ball"}}}]})",
                  "/objects/1/parameters/QW_THING_TARGET/link", "not a node this parameter can link to"},
        ErrorCase{"LightOfOtherType", R"({"lights": [{"type": "sphere"}]})", "/lights/0/type", "must be 'light'"},
        ErrorCase{"PolygonIndexOutOfRange",
                  R"({"objects": [{"type": "polygon", "points": [[0,0,0],[1,0,0],[0,1,0]], "polygons": [[0,1,3]]}]})",
                  "/objects/0/polygons/0/2", "out of range"},
        ErrorCase{"RealRenderSize", R"({"render": {"width": 1.5}})", "/render/width", "expected an integer, got a number"},
        ErrorCase{"TextForSamples", R"({"render": {"samples": "4"}})", "/render/samples",
                  "expected an integer, got a string"},
        ErrorCase{"SeamlessTiling", R"({"materials": [{"type": "standard", "name": "M"}],
                    "objects": [{"type": "sphere", "tags": [{"type": "texture", "material": "M", "parameters": {"1008": true}}]}]})",
                  "/objects/0/tags/0/parameters/1008", "this host does not mirror tiles"},
        ErrorCase{"SeamlessTilingByNumber", R"({"objects": [{"type": "sphere", "tags": [{"type": "texture", "parameters": {"1008": 1}}]}]})",
                  "/objects/0/tags/0/parameters/1008", "this host does not mirror tiles"},
        ErrorCase{"ObjectAmongShaders",
                  R"({"materials": [{"type": "standard", "shaders": [{"type": "color"}, {"type": "sphere"}]}]})",
                  "/materials/0/shaders/1/type", "is not a shader type"},
        ErrorCase{"UnknownShaderLink",
                  R"({"materials": [{"type": "standard", "parameters": {"colorShader": {"link": "Nope"}},
                                     "shaders": [{"type": "color", "name": "Tint"}]}]})",
                  "/materials/0/parameters/colorShader/link", "no shader is named 'Nope'"},
        // Links among shaders that come back to where they began: the link that closes the
        // cycle, the last of them in the file, is named.
        ErrorCase{"LayersLinkingEachOther",
                  R"({"materials": [{"type": "standard", "shaders": [
                       {"type": "layer", "name": "A", "parameters": {"base": {"link": "B"}}},
                       {"type": "layer", "name": "B", "parameters": {"top": {"link": "A"}}}]}]})",
                  "/materials/0/shaders/1/parameters/top/link",
                  "this link closes a cycle of shader links: 'B' -> 'A' -> 'B'"},
        ErrorCase{"FiltersLinkingEachOther",
                  R"({"materials": [{"type": "standard", "shaders": [
                       {"type": "filter", "name": "F", "parameters": {"input": {"link": "G"}}},
                       {"type": "filter", "name": "G", "parameters": {"input": {"link": "F"}}}]}]})",
                  "/materials/0/shaders/1/parameters/input/link",
                  "this link closes a cycle of shader links: 'G' -> 'F' -> 'G'"},
        ErrorCase{"FilterOfItself",
                  R"({"materials": [{"type": "standard", "shaders": [
                       {"type": "filter", "name": "F", "parameters": {"input": {"link": "F"}}}]}]})",
                  "/materials/0/shaders/0/parameters/input/link", "this link closes a cycle of shader links: 'F' -> 'F'"},
        ErrorCase{"CycleAcrossMaterialsAndNesting",
                  R"({"materials": [
                       {"type": "standard", "shaders": [{"type": "filter", "name": "F", "parameters": {"input": {"link": "L"}},
                                                         "shaders": [{"type": "color", "name": "C"}]}]},
                       {"type": "standard", "shaders": [{"type": "layer", "name": "L",
                          "parameters": {"base": {"link": "C"}, "top": {"link": "G"}},
                          "shaders": [{"type": "filter", "name": "G", "parameters": {"input": {"link": "F"}}}]}]}]})",
                  "/materials/1/shaders/0/parameters/top/link",
                  "this link closes a cycle of shader links: 'L' -> 'G' -> 'F' -> 'L'"},
        ErrorCase{"ShaderLinkToAMaterial",
                  R"({"materials": [{"type": "standard", "name": "A", "parameters": {"colorShader": {"link": "A"}}}]})",
                  "/materials/0/parameters/colorShader/link", "not a node this parameter can link to"},
        ErrorCase{"SelectionPastThePolygons",
                  R"({"objects": [{"type": "box", "tags": [{"type": "selection", "name": "S", "polygons": [0, 6]}]}]})",
                  "/objects/0/tags/0/polygons/1", "polygon index 6 out of range"},
        ErrorCase{"PolygonsOnATextureTag",
                  R"({"materials": [{"type": "standard", "name": "Red"}],
                      "objects": [{"type": "box", "tags": [{"type": "texture", "material": "Red", "polygons": [0]}]}]})",
                  "/objects/0/tags/0/polygons", "only selection tags"},
        ErrorCase{"UvsPerPointCountWrong",
                  R"({"objects": [{"type": "polygon", "points": [[0,0,0],[1,0,0],[0,1,0]], "polygons": [[0,1,2]],
                                   "uvs": [[0, 0], [1, 0]]}]})",
                  "/objects/0/uvs", "one coordinate per point (3)"},
        ErrorCase{"UvsPerCornerCountWrong",
                  R"({"objects": [{"type": "polygon", "points": [[0,0,0],[1,0,0],[0,1,0]], "polygons": [[0,1,2]],
                                   "polygonUvs": [[[0, 0], [1, 0], [0, 1], [1, 1]]]}]})",
                  "/objects/0/polygonUvs/0", "one coordinate per corner"},
        ErrorCase{"UvsOnABox", R"({"objects": [{"type": "box", "uvs": []}]})", "/objects/0/uvs",
                  "only polygon objects"},
        ErrorCase{"UnknownShadingWord", R"({"document": {"parameters": {"shading": "wire"}}})",
                  "/document/parameters/shading", "'wire' is not one of: shaded, lines, quick"},
        // A cycle's number must be one of its values, as its label must be one of its labels.
        ErrorCase{"CycleNumberBesideItsChoices",
                  R"({"objects": [{"type": "Test Thing", "parameters": {"QW_THING_MODE": 1}}]})",
                  "/objects/0/parameters/QW_THING_MODE", "1 is not one of: 0 (Fast), 2 (Best)"},
        ErrorCase{"CycleTrueBesideItsChoices",
                  R"({"objects": [{"type": "Test Thing", "parameters": {"1008": true}}]})",
                  "/objects/0/parameters/1008", "true is not one of: 0 (Fast), 2 (Best)"},
        ErrorCase{"LightKindBesideItsChoices", R"({"lights": [{"parameters": {"kind": 2}}]})",
                  "/lights/0/parameters/kind", "2 is not one of: 0 (point), 1 (spot), 3 (distant)"},
        ErrorCase{"ShadingNumberBesideItsChoices", R"({"document": {"parameters": {"shading": 7}}})",
                  "/document/parameters/shading", "7 is not one of: 0 (shaded), 1 (lines), 2 (quick)"},
        ErrorCase{"TransparencyBelowItsChoices", R"({"document": {"parameters": {"1070": -1}}})",
                  "/document/parameters/1070", "-1 is not one of: 0 (stipple), 1 (blend)"},
        // A matrix whose axes span no volume places nothing anywhere: no held value fits.
        ErrorCase{"AllZeroMatrix",
                  R"({"objects": [{"type": "sphere", "matrix": [[0, 0, 0], [0, 0, 0], [0, 0, 0], [0, 0, 0]]}]})",
                  "/objects/0/matrix", "the axes span no volume (two or three axes are 0"},
        ErrorCase{"TwoZeroAxes",
                  R"({"objects": [{"type": "sphere", "matrix": [[1, 0, 0], [0, 0, 0], [0, 0, 0], [0, 0, 0]]}]})",
                  "/objects/0/matrix", "the axes span no volume"},
        ErrorCase{"MatrixAxesInOnePlane",
                  R"({"objects": [{"type": "sphere", "matrix": [[2, 0, 0], [0, 2, 0], [1, 1, 0], [5, 0, 0]]}]})",
                  "/objects/0/matrix", "the axes span no volume"},
        ErrorCase{"UnknownDocumentName", R"({"document": {"parameters": {"colour": 1}}})",
                  "/document/parameters/colour", "unknown parameter"},
        ErrorCase{"BadVideoPostParameter",
                  R"({"videoposts": [{"type": "Test Post", "parameters": {"7": null}}]})",
                  "/videoposts/0/parameters/7", "expected a value"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// Loading makes the document a person's edits would: each value the file sets is
// announced to its node as an edit, once every node is in the document and every link is
// set, in file order (within a node too). A load that fails announces nothing.
TEST_F(e2eSceneLoader, EachValueTheFileSetsIsAnnouncedOnceTheDocumentIsWhole) {
  // Two top-level plug-in objects, one with a child and one with a link to a material, so
  // announcement order can be seen across nodes and within one node.
  load(R"({
    "materials": [{"type": "standard", "name": "Red"}],
    "objects": [
      {"type": "Test Thing", "name": "First", "parameters": {"QW_THING_TARGET": {"link": "Red"}, "QW_THING_SIZE": 2},
       "children": [{"type": "Test Thing", "name": "Inner", "parameters": {"QW_THING_ON": true}}]},
      {"type": "Test Thing", "name": "Second", "parameters": {"QW_THING_COUNT": 3}}
    ]
  })");
  // File order: First's target (1007) before its size (1001), as written; then the child Inner,
  // then Second. Every one is already in the document.
  const std::vector<Announced> expected = {
      {"First", 1007, true, {}}, {"First", 1001, true, {}}, {"Inner", 1003, true, {}}, {"Second", 1002, true, {}}};
  EXPECT_EQ(g_thingChanges, expected);
  // ASSERT before indexing, so a short list cannot be read past its end.
  ASSERT_EQ(g_thingChanges.size(), expected.size());
  // The value copied at announcement time already resolves to the material, so the link was set
  // before any announcement went out.
  EXPECT_EQ(g_thingChanges[0].value.GetLink().Resolve(doc_), doc_->Materials().at(0)) << "the link is set first";
  // The count's announced value is the 3 from the file, already stored.
  EXPECT_EQ(g_thingChanges[3].value.GetInt32(), 3);

  g_thingChanges.clear();
  // A second document, so doc_ stays as the first load left it.
  hk::Document* other = hk::Document::Alloc(HK_HERE);
  std::string error;
  // The first object is fine and only the second link fails; the load still announces nothing, so
  // announcements wait for a load that succeeds.
  EXPECT_FALSE(qw::loadScene(sceneFile(R"({"objects": [{"type": "Test Thing", "parameters": {"QW_THING_SIZE": 2}},
                                                        {"type": "Test Thing", "parameters": {"QW_THING_TARGET": {"link": "Nobody"}}}]})"),
                             other, &error));
  EXPECT_TRUE(g_thingChanges.empty());
  // This document is not owned by the fixture and is freed here.
  hk::Document::Free(other);
}

// Names repeat as the host allows: two materials, two objects and two shaders of one
// name each, links to one of each and to a tag. Written and loaded into a new document,
// the links land on the same places, and writing and loading again keeps the text.
TEST_F(e2eSceneLoader, RepeatedNamesWriteAndLoadBackAsTheSameDocument) {
  // Allocates a node of the given type and names it; the node is not yet in any document.
  auto add = [](hk::Int32 type, const char* name) {
    hk::Node* n = hk::Node::Alloc(type, HK_HERE);
    n->SetName(name);
    return n;
  };
  // Two materials each named "Brass" with a checker shader each named "Checks"; each material's
  // color shader link targets its own shader.
  hk::Node* mats[2];
  hk::Node* shaders[2];
  for (int i = 0; i < 2; ++i) {
    mats[i] = add(hk::TYPE_STANDARD_MATERIAL, "Brass");
    shaders[i] = add(hk::TYPE_CHECKER_SHADER, "Checks");
    mats[i]->InsertUnder(shaders[i]);
    mats[i]->SetParameter(hk::STANDARD_COLOR_SHADER, hk::Data(hk::Link(shaders[i])));
    // The first material goes in with nullptr and the second after it, so their order is known for
    // the checks on again.
    ASSERT_TRUE(doc_->InsertMaterialAfter(mats[i], i ? mats[0] : nullptr));
  }
  // Two top-level spheres both named "Ball"; the tag and a link below point only at the second
  // one.
  hk::Node* balls[2];
  for (int i = 0; i < 2; ++i) {
    balls[i] = add(hk::TYPE_SPHERE, "Ball");
    ASSERT_TRUE(doc_->InsertObject(balls[i]));
  }
  // The tag links the second "Brass", which a name alone cannot tell apart from the first.
  hk::Node* tag = add(hk::TYPE_TEXTURE_TAG, "Texture");
  tag->SetParameter(hk::TEXTURETAG_MATERIAL, hk::Data(hk::Link(mats[1])));
  balls[1]->InsertTag(tag);
  hk::Node* thing = add(kThingType, "Gadget");
  // Links by raw id: 1007 is declared as a link, while 4242 and 4243 are not in the description.
  thing->SetParameter(1007, hk::Data(hk::Link(mats[1])));  // QW_THING_TARGET
  thing->SetParameter(4242, hk::Data(hk::Link(balls[1])));
  // A link to a tag, not to an object or material.
  thing->SetParameter(4243, hk::Data(hk::Link(tag)));
  ASSERT_TRUE(doc_->InsertObject(thing));

  // The loader completes the defaults the nodes made here lack; from then on the text stays.
  hk::Document* again = hk::Document::Alloc(HK_HERE);
  hk::Document* third = hk::Document::Alloc(HK_HERE);
  std::string error;
  // Written from nodes made by hand, then loaded into again.
  ASSERT_TRUE(qw::loadScene(sceneFile(qw::writeScene(doc_)), again, &error)) << error;
  const std::string text = qw::writeScene(again);
  ASSERT_TRUE(qw::loadScene(sceneFile(text), third, &error)) << error;
  // From the second write on, the text is stable.
  EXPECT_EQ(qw::writeScene(third), text);
  hk::Document::Free(third);

  // Nothing is lost or added: two materials, and two balls plus the plug-in object.
  ASSERT_EQ(again->Materials().size(), 2u);
  ASSERT_EQ(again->Objects().size(), 3u);
  for (int i = 0; i < 2; ++i) {
    hk::Node* m = again->Materials()[i];
    // Each material's link reaches its own first child, not the other material's shader of the
    // same name.
    EXPECT_EQ(m->GetDataInstance().GetLink(hk::STANDARD_COLOR_SHADER, again), m->Children().at(0)) << i;
  }
  // The second sphere, the one that carried the tag.
  hk::Node* ball = again->Objects()[1];
  ASSERT_EQ(ball->Tags().size(), 1u);
  // The tag's link lands on the second material again.
  EXPECT_EQ(ball->Tags()[0]->GetDataInstance().GetLink(hk::TEXTURETAG_MATERIAL, again), again->Materials()[1]);
  const hk::Container& bc = again->Objects()[2]->GetDataInstance();
  // All three raw-id links land on the same places as before the round trip.
  EXPECT_EQ(bc.GetLink(1007, again), again->Materials()[1]);
  EXPECT_EQ(bc.GetLink(4242, again), ball);
  EXPECT_EQ(bc.GetLink(4243, again), ball->Tags()[0]);
  // Freed here: again is not owned by the fixture.
  hk::Document::Free(again);
}

// A node of the host's own types that cannot be had is memory that ran out, not a fault
// of the file: the load throws, so that the runner names the phase, and frees what it made.
TEST_F(e2eSceneLoader, AHostNodeThatCannotBeHadIsOutOfMemory) {
  // Two host objects; the sphere is made first and must be freed when the box fails.
  const std::string file = sceneFile(R"({"objects": [{"type": "sphere", "name": "A"}, {"type": "box"}]})");
  // Taken before the load, so any node the failed load leaves behind changes the count.
  const std::size_t liveBefore = hk::LiveAllocationCount();
  std::string error;
  // The next call, FailAllocations(0, 0), undoes this before any check, so the later allocations
  // in this test succeed.
  hk::testing::FailAllocations(1, 1);  // the box
  // Out of memory leaves as std::bad_alloc rather than a false return with a message.
  EXPECT_THROW(qw::loadScene(file, doc_, &error), std::bad_alloc);
  hk::testing::FailAllocations(0, 0);
  // No file error is written when the cause is memory.
  EXPECT_TRUE(error.empty()) << error;
  // The sphere made before the failure is not left in the document.
  EXPECT_TRUE(doc_->Objects().empty());
  EXPECT_EQ(hk::LiveAllocationCount(), liveBefore);
}

// A plug-in's node that cannot be had for want of memory is out of memory too, however
// the plug-in answers; one the plug-in refuses is a fault of the file, named by its type.
TEST_F(e2eSceneLoader, APluginNodeIsOutOfMemoryOnlyWhenAnAllocationFailed) {
  // Registered here only, so the other tests never see this type.
  ASSERT_TRUE(hk::RegisterObjectPlugin(kPickyType, "Test Picky", 0, PickyData::Alloc, ""));
  hk::CountAllocationFailures();  // the standard library's failures too, as a launched host counts them
  struct Case {
    const char* name;
    const char* type;
    // Which allocation after the sphere's fails: 0 the node itself, 1 the plug-in's data.
    long hostFailureAfter;  // -1: the host allocator gives all it is asked
    // Sets g_pickyCatchesAShortage for Init.
    bool pickyCatchesAShortage;
    // True: the load must throw std::bad_alloc; false: it must return false with a message naming
    // the type.
    bool outOfMemory;
  };
  // Only the last case refuses without any failed allocation, so only it counts as a fault of the
  // file.
  const Case cases[] = {
      {"the node's memory refused", "Test Thing", 0, false, true},
      {"the plug-in's data refused", "Test Thing", 1, false, true},
      {"Init caught a failed allocation", "Test Picky", -1, true, true},
      {"Init refused", "Test Picky", -1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A sphere first, then the case's plug-in type, the same shape as the host out-of-memory test.
    const std::string file = sceneFile(std::string(R"({"objects": [{"type": "sphere"}, {"type": ")") + c.type + R"("}]})");
    const std::size_t liveBefore = hk::LiveAllocationCount();
    g_pickyCatchesAShortage = c.pickyCatchesAShortage;
    std::string error;
    // 1 + hostFailureAfter skips the sphere's allocation, as the comment "the box" marks in the
    // test above.
    if (c.hostFailureAfter >= 0) hk::testing::FailAllocations(1 + c.hostFailureAfter, 1);  // after the sphere
    if (c.outOfMemory) {
      EXPECT_THROW(qw::loadScene(file, doc_, &error), std::bad_alloc);
      // As for the host's own nodes, no file error text is left.
      EXPECT_TRUE(error.empty()) << error;
    } else {
      EXPECT_FALSE(qw::loadScene(file, doc_, &error));
      // The refusal is reported by the type's registered name.
      EXPECT_NE(error.find("could not create a node of type 'Test Picky'"), std::string::npos) << error;
    }
    // Reset before the checks and before the next case.
    hk::testing::FailAllocations(0, 0);
    EXPECT_TRUE(doc_->Objects().empty());
    // Whatever path failed, every node made by the load has been freed.
    EXPECT_EQ(hk::LiveAllocationCount(), liveBefore);
  }
}

// A path that does not exist must give the file, a short phrase and the system's reason, and leave
// the document empty.
TEST_F(e2eSceneLoader, MissingFileNamesTheFile) {
  const std::string file = (dir_.path() / "absent.json").string();
  std::string error;
  EXPECT_FALSE(qw::loadScene(file, doc_, &error));
  // The message after "cannot open the file: " is the system's text for a missing file.
  EXPECT_EQ(error, file + ": cannot open the file: No such file or directory");
  EXPECT_TRUE(doc_->Objects().empty());
}

// Two values that move together (the post keeps a depth-of-field end from lying before
// its start) end as a person typing them in file order leaves them: the later one holds,
// whichever of the pair it is.
TEST(e2eSceneLoaderEdits, TheDepthOfFieldPairEndsAsTypedInFileOrder) {
  // A plain test, not the fixture: it launches a host with the real plug-in at QW_PLUGIN_PATH and
  // a settings folder in a temporary folder.
  qwtest::TempDir settings, work;
  // The last argument 1 replaces any value already set for this variable.
  setenv("QWHOST_SETTINGS_DIR", settings.str().c_str(), 1);
  hk::HostSession session;
  std::string why;
  ASSERT_TRUE(session.Launch(QW_PLUGIN_PATH, &why)) << why;
  // The plug-in's description turns the symbols below into parameter ids.
  hk::Description description;
  ASSERT_TRUE(description.LoadDescription(hk::String("qw_post_res")));
  struct Case {
    const char* parameters;
    const char* start;
    const char* end;
    double held;  // both, once loaded
  };
  // Far start 1200 then end 100 leaves both at 100, the later end holding; written the other way
  // round, both end at 1200; the near pair behaves the same.
  const Case cases[] = {
      {R"("QW_POST_DOF_FAR_START": 1200, "QW_POST_DOF_FAR_END": 100)", "QW_POST_DOF_FAR_START", "QW_POST_DOF_FAR_END", 100},
      {R"("QW_POST_DOF_FAR_END": 100, "QW_POST_DOF_FAR_START": 1200)", "QW_POST_DOF_FAR_START", "QW_POST_DOF_FAR_END", 1200},
      {R"("QW_POST_DOF_NEAR_START": 900, "QW_POST_DOF_NEAR_END": 50)", "QW_POST_DOF_NEAR_START", "QW_POST_DOF_NEAR_END", 50},
      {R"("QW_POST_DOF_NEAR_END": 50, "QW_POST_DOF_NEAR_START": 900)", "QW_POST_DOF_NEAR_START", "QW_POST_DOF_NEAR_END", 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    const auto file = work.path() / "scene.json";
    // The plug-in's video post type, by its registered name, with the case's two parameters in the
    // written order.
    qwtest::writeFile(file, std::string(R"({"videoposts": [{"type": "QUARTZWICK POST", "parameters": {)") +
                                c.parameters + "}}]}");
    hk::Document* doc = hk::Document::Alloc(HK_HERE);
    // Each document is inserted into the host before the load and freed after the checks.
    hk::InsertDocument(doc);
    std::string error;
    ASSERT_TRUE(qw::loadScene(file.string(), doc, &error)) << error;
    // The only video post is the render settings' first child.
    const hk::Container& bc = doc->GetActiveRenderSettings()->GetDown()->GetDataInstance();
    // FindSymbol gives the id of the named parameter in this description.
    EXPECT_DOUBLE_EQ(bc.GetFloat(description.FindSymbol(c.start)), c.held);
    EXPECT_DOUBLE_EQ(bc.GetFloat(description.FindSymbol(c.end)), c.held);
    hk::Document::Free(doc);
  }
  // Ends the launched host after the last case.
  session.End();
}

}  // namespace
