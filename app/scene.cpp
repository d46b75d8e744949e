#include "scene.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hostkit/container.h"
#include "hostkit/description.h"
#include "hostkit/geometry.h"
#include "hostkit/host.h"
#include "hostkit/jsontext.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/material.h"
#include "hostkit/plugin.h"
#include "hostkit/render.h"
#include "hostkit/shader.h"

namespace qw {
namespace {

// Members keep the file's order: a node's values are announced as edits in that order.
using json = nlohmann::ordered_json;
constexpr double kPi = 3.14159265358979323846;
// Levels of children under a top-level object, and of shaders under a material: far
// more than a scene needs, few enough that the loader's recursion stays small.
constexpr int kMaxNesting = 64;
// Brackets open at once in the text: room for kMaxNesting levels of either kind (two
// brackets each) inside the lists around them. Checked before the parser sees the text.
constexpr std::size_t kMaxTextDepth = 2 * kMaxNesting + 16;

// Carries one load error from deep in the loader back to loadScene; it never leaves
// this file.
struct SceneError {
  std::string place;
  std::string what;
};

[[noreturn]] void fail(const std::string& place, const std::string& what) { throw SceneError{place, what}; }

// What a folder given as a scene file is said not to be.
constexpr const char* kSceneFileWords = "a scene file";

// Lines echo what the file says; a huge name or a deep place is cut to its ends, so the
// line stays one a person can read.
constexpr std::size_t kShownChars = 60;

// At most about `keep` characters of s: its beginning and end around "...".
std::string excerpt(const std::string& s, std::size_t keep = kShownChars) { return hk::TextExcerpt(s, keep); }

// A JSON pointer cut between members: its first and last members around "/...".
std::string shortPlace(const std::string& path) {
  if (path.size() <= 2 * kShownChars) return path;
  std::size_t head = path.rfind('/', kShownChars);
  std::size_t tail = path.find('/', path.size() - kShownChars);
  if (head == std::string::npos || head == 0 || tail == std::string::npos || tail <= head) return excerpt(path);
  return path.substr(0, head) + "/..." + path.substr(tail);
}

// A name from the file as a line shows it.
std::string quoted(const std::string& name) { return "'" + excerpt(name) + "'"; }

// Appends one member to a JSON pointer ('~' and '/' escaped as the pointer syntax says).
std::string sub(const std::string& path, const std::string& key) {
  std::string out = path + "/";
  for (char c : excerpt(key)) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}
std::string sub(const std::string& path, size_t index) { return path + "/" + std::to_string(index); }

std::string describe(const json& j) {
  if (j.is_boolean()) return "a boolean";
  if (j.is_number_integer()) return "an integer";
  if (j.is_number()) return "a number";
  if (j.is_string()) return "a string";
  if (j.is_array()) return "an array";
  if (j.is_object()) return "an object";
  return "null";
}

// ---- plain readers: each checks the JSON type and reports where it is wrong ----

void requireObject(const json& j, const std::string& path) {
  if (!j.is_object()) fail(path, "expected an object, got " + describe(j));
}
void requireArray(const json& j, const std::string& path) {
  if (!j.is_array()) fail(path, "expected an array, got " + describe(j));
}

void allowKeys(const json& j, const std::string& path, std::initializer_list<const char*> keys) {
  for (const auto& [key, value] : j.items()) {
    bool known = false;
    for (const char* k : keys) known = known || key == k;
    if (!known) fail(sub(path, key), "unknown key");
  }
}

double readNumber(const json& j, const std::string& path) {
  if (!j.is_number()) fail(path, "expected a number, got " + describe(j));
  return j.get<double>();
}

hk::Int32 readInt(const json& j, const std::string& path) {
  if (!j.is_number_integer()) fail(path, "expected an integer, got " + describe(j));
  if (j.is_number_unsigned() ? j.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<hk::Int32>::max())
                             : j.get<std::int64_t>() < std::numeric_limits<hk::Int32>::min())
    fail(path, "integer out of range");
  return static_cast<hk::Int32>(j.get<std::int64_t>());
}

std::string readString(const json& j, const std::string& path) {
  if (!j.is_string()) fail(path, "expected a string, got " + describe(j));
  return j.get<std::string>();
}

bool readBool(const json& j, const std::string& path) {
  if (!j.is_boolean()) fail(path, "expected true or false, got " + describe(j));
  return j.get<bool>();
}

bool isVector(const json& j) {
  return j.is_array() && j.size() == 3 && j[0].is_number() && j[1].is_number() && j[2].is_number();
}

// What an array is, for a line that expected another length: "an array of 2 values".
std::string describeArray(const json& j) {
  return "an array of " + std::to_string(j.size()) + (j.size() == 1 ? " value" : " values");
}

hk::Vector readVector(const json& j, const std::string& path) {
  if (!j.is_array()) fail(path, "expected [x, y, z], got " + describe(j));
  if (j.size() != 3) fail(path, "expected [x, y, z] (3 numbers), got " + describeArray(j));
  return {readNumber(j[0], sub(path, 0)), readNumber(j[1], sub(path, 1)), readNumber(j[2], sub(path, 2))};
}

// A list of polygon indices, each below `count` (the object's polygon count).
hk::Container readPolygonList(const json& j, const std::string& path, size_t count) {
  requireArray(j, path);
  hk::Container list;
  for (size_t i = 0; i < j.size(); ++i) {
    const hk::Int32 index = readInt(j[i], sub(path, i));
    if (index < 0 || static_cast<size_t>(index) >= count)
      fail(sub(path, i), "polygon index " + std::to_string(index) + " out of range");
    list.SetInt32(static_cast<hk::Int32>(i), index);
  }
  return list;
}

// How many polygons an object has, as selections count them (hostkit/geometry.h).
size_t polygonCount(const hk::Node* object) {
  switch (object->GetType()) {
    case hk::TYPE_SPHERE: return size_t(hk::SPHERE_STACKS) * size_t(hk::SPHERE_SLICES);
    case hk::TYPE_PLANE: return 1;
    case hk::TYPE_BOX: return 6;
    case hk::TYPE_POLYGON: {
      const hk::Container* polys = object->GetDataInstance().GetContainerInstance(hk::POLYGON_POLYS);
      return polys ? size_t(polys->Count()) : 0;
    }
    default: return 0;
  }
}

// ---- transforms ----

hk::Vector rotateBy(const hk::Matrix& m, const hk::Vector& v) { return m.v1 * v.x + m.v2 * v.y + m.v3 * v.z; }

hk::Matrix times(const hk::Matrix& a, const hk::Matrix& b) {
  hk::Matrix r;
  r.off = a.off + rotateBy(a, b.off);
  r.v1 = rotateBy(a, b.v1);
  r.v2 = rotateBy(a, b.v2);
  r.v3 = rotateBy(a, b.v3);
  return r;
}

// Heading turns about Y (+Z towards +X), pitch about X (+Z towards +Y), bank about Z
// (+X towards +Y); applied bank first, then pitch, then heading.
hk::Matrix placement(const hk::Vector& pos, const hk::Vector& hpbDegrees, const hk::Vector& scale) {
  const double h = hpbDegrees.x * kPi / 180.0, p = hpbDegrees.y * kPi / 180.0, b = hpbDegrees.z * kPi / 180.0;
  hk::Matrix ry, rx, rz;
  ry.v1 = {std::cos(h), 0, -std::sin(h)};
  ry.v3 = {std::sin(h), 0, std::cos(h)};
  rx.v2 = {0, std::cos(p), -std::sin(p)};
  rx.v3 = {0, std::sin(p), std::cos(p)};
  rz.v1 = {std::cos(b), std::sin(b), 0};
  rz.v2 = {-std::sin(b), std::cos(b), 0};
  hk::Matrix m = times(ry, times(rx, rz));
  m.v1 = m.v1 * scale.x;
  m.v2 = m.v2 * scale.y;
  m.v3 = m.v3 * scale.z;
  m.off = pos;
  return m;
}

// A scale component nearer 0 than this (either sign) is held to it: an object scaled
// to nothing has no surface, and its matrix has no inverse.
constexpr double kSmallestScale = 0.001;

// Whether a matrix's axes span a volume: none is 0 and they do not lie in one plane.
// Measured on the axes made unit length, so it does not depend on the scale.
bool spansVolume(const hk::Matrix& m) {
  auto unit = [](const hk::Vector& v, hk::Vector& out) {
    const double length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    if (!(length > 0.0) || !std::isfinite(length)) return false;
    out = v * (1.0 / length);
    return true;
  };
  hk::Vector a, b, c;
  if (!unit(m.v1, a) || !unit(m.v2, b) || !unit(m.v3, c)) return false;
  const double volume = a.x * (b.y * c.z - b.z * c.y) - a.y * (b.x * c.z - b.z * c.x) + a.z * (b.x * c.y - b.y * c.x);
  return std::fabs(volume) > 1e-9;
}

// ---- node types ----

const char* kindWord(hk::NodeKind kind) {
  switch (kind) {
    case hk::NODEKIND_OBJECT: return "an object";
    case hk::NODEKIND_TAG: return "a tag";
    case hk::NODEKIND_MATERIAL: return "a material";
    case hk::NODEKIND_SHADER: return "a shader";
    case hk::NODEKIND_VIDEOPOST: return "a video post";
    default: return "a node";
  }
}

// What a link of this node type takes, as a person would name it: a misspelt name is
// then refused with the kind of node the parameter wants.
std::string linkTargetWord(hk::Int32 linkType) {
  switch (linkType) {
    case 0: return "object, material, shader or video post";
    case hk::TYPE_BASE_OBJECT: return "object";
    case hk::TYPE_BASE_MATERIAL: return "material";
    case hk::TYPE_BASE_SHADER: return "shader";
    case hk::TYPE_BASE_VIDEOPOST: return "video post";
    default: break;
  }
  const hk::PluginRecord* rec = hk::FindPlugin(linkType);
  if (!rec || rec->name.IsEmpty()) return "node of type " + std::to_string(linkType);
  return hk::PrintableText(rec->name.str());
}

hk::NodeKind nodeKindOfPlugin(hk::Int32 pluginKind) {
  switch (pluginKind) {
    case hk::PLUGIN_OBJECT: return hk::NODEKIND_OBJECT;
    case hk::PLUGIN_TAG: return hk::NODEKIND_TAG;
    case hk::PLUGIN_MATERIAL: return hk::NODEKIND_MATERIAL;
    case hk::PLUGIN_SHADER: return hk::NODEKIND_SHADER;
    case hk::PLUGIN_VIDEOPOST: return hk::NODEKIND_VIDEOPOST;
    case hk::PLUGIN_SCENEHOOK: return hk::NODEKIND_SCENEHOOK;
    case hk::PLUGIN_PREFS: return hk::NODEKIND_PREFS;
    default: return static_cast<hk::NodeKind>(0);
  }
}

struct HostType {
  const char* word;   // as written in scene files
  hk::Int32 type;
  hk::NodeKind kind;
  const char* label;  // default node name
};
constexpr HostType kHostTypes[] = {
    {"sphere", hk::TYPE_SPHERE, hk::NODEKIND_OBJECT, "Sphere"},
    {"plane", hk::TYPE_PLANE, hk::NODEKIND_OBJECT, "Plane"},
    {"box", hk::TYPE_BOX, hk::NODEKIND_OBJECT, "Box"},
    {"polygon", hk::TYPE_POLYGON, hk::NODEKIND_OBJECT, "Polygon"},
    {"light", hk::TYPE_LIGHT, hk::NODEKIND_OBJECT, "Light"},
    {"camera", hk::TYPE_CAMERA, hk::NODEKIND_OBJECT, "Camera"},
    {"null", hk::TYPE_NULL, hk::NODEKIND_OBJECT, "Null"},
    {"texture", hk::TYPE_TEXTURE_TAG, hk::NODEKIND_TAG, "Texture"},
    {"selection", hk::TYPE_SELECTION_TAG, hk::NODEKIND_TAG, "Selection"},
    {"color", hk::TYPE_COLOR_SHADER, hk::NODEKIND_SHADER, "Color"},
    {"bitmap", hk::TYPE_BITMAP_SHADER, hk::NODEKIND_SHADER, "Bitmap"},
    {"checker", hk::TYPE_CHECKER_SHADER, hk::NODEKIND_SHADER, "Checker"},
    {"layer", hk::TYPE_LAYER_SHADER, hk::NODEKIND_SHADER, "Layer"},
    {"filter", hk::TYPE_FILTER_SHADER, hk::NODEKIND_SHADER, "Filter"},
    {"standard", hk::TYPE_STANDARD_MATERIAL, hk::NODEKIND_MATERIAL, "Material"},
    {"multipass", hk::TYPE_MULTIPASS_VIDEOPOST, hk::NODEKIND_VIDEOPOST, "Multi-Pass"},
};

const HostType* hostType(hk::Int32 type) {
  for (const auto& t : kHostTypes)
    if (t.type == type) return &t;
  return nullptr;
}

std::string shownType(const json& j) {
  return j.is_string() ? quoted(j.get_ref<const std::string&>()) : excerpt(j.dump());
}

// A type as written: a host word, a registered plug-in's name, or a numeric id.
hk::Int32 resolveType(const json& j, hk::NodeKind expected, const std::string& path) {
  hk::Int32 id = 0;
  if (j.is_number_integer()) {
    id = readInt(j, path);
  } else if (j.is_string()) {
    const std::string word = j.get<std::string>();
    for (const auto& t : kHostTypes)
      if (word == t.word) id = t.type;
    if (id == 0) {
      // Names may repeat across plug-in kinds: prefer the kind asked for.
      const hk::PluginRecord* pick = nullptr;
      for (const hk::PluginRecord* rec : hk::RegisteredPlugins()) {
        if (rec->name.str() != word) continue;
        if (!pick || (nodeKindOfPlugin(pick->kind) != expected && nodeKindOfPlugin(rec->kind) == expected))
          pick = rec;
      }
      if (pick) id = pick->id;
    }
    if (id == 0 && !word.empty() && word.size() < 10 && word.find_first_not_of("0123456789") == std::string::npos)
      id = std::stoi(word);
  } else {
    fail(path, "expected a type name or id, got " + describe(j));
  }
  hk::NodeKind kind = static_cast<hk::NodeKind>(0);
  if (const HostType* t = hostType(id)) kind = t->kind;
  else if (const hk::PluginRecord* rec = hk::FindPlugin(id)) kind = nodeKindOfPlugin(rec->kind);
  if (kind == 0) fail(path, "unknown type " + shownType(j));
  if (kind != expected) fail(path, "type " + shownType(j) + " is not " + kindWord(expected) + " type");
  return id;
}

// ---- parameters ----

struct ParamInfo {
  hk::Int32 id = 0;
  hk::Int32 kind = 0;      // DescKind; 0 when nothing says
  hk::Int32 linkType = 0;  // node type a link must be, 0: any
  std::vector<std::pair<std::string, hk::Int32>> names;  // words accepted for integers
  std::string symbol;      // as scene files name it
  bool listedAtRunTime = false;  // a cycle the plug-in lists from what it finds (a folder's files)
  hk::Container bounds{};  // the description's DESC_KIND, and DESC_MIN and DESC_MAX when it declares them
};

// What the loader knows about a node type's parameters: its description resource, or
// the table below for the host's own types.
struct ParamTable {
  std::map<std::string, hk::Int32> bySymbol;
  std::map<hk::Int32, ParamInfo> byId;
  void add(const std::string& symbol, const ParamInfo& info) {
    if (!symbol.empty()) bySymbol[symbol] = info.id;
    byId[info.id] = info;
    byId[info.id].symbol = symbol;
  }
  const ParamInfo* find(hk::Int32 id) const {
    auto it = byId.find(id);
    return it == byId.end() ? nullptr : &it->second;
  }
};

constexpr hk::Int32 kRenderSettingsTable = hk::TYPE_RENDERSETTINGS;
constexpr hk::Int32 kDocumentTable = hk::TYPE_DOCUMENT;

// A node type's parameters as its description gives them.
ParamTable tableOf(const hk::Description& desc) {
  ParamTable t;
  for (const hk::DescParam& p : desc.Params()) {
    ParamInfo info{p.id, p.bc.GetInt32(hk::DESC_KIND), p.bc.GetInt32(hk::DESC_LINK_TYPE), {}};
    // A shader link holds a shader whether or not its description names the type.
    if (info.kind == hk::DESCKIND_SHADERLINK && info.linkType == 0) info.linkType = hk::TYPE_BASE_SHADER;
    info.bounds.SetInt32(hk::DESC_KIND, info.kind);
    for (hk::Int32 bound : {hk::DESC_MIN, hk::DESC_MAX})
      if (const hk::Data* d = p.bc.Find(bound)) info.bounds.SetData(bound, *d);
    if (const hk::Container* cycle = p.bc.GetContainerInstance(hk::DESC_CYCLE)) {
      for (hk::Int32 i = 0; i < cycle->Count(); ++i)
        info.names.emplace_back(cycle->DataAt(i)->GetString().str(), cycle->IdAt(i));
    }
    t.add(p.bc.GetString(hk::DESC_SYMBOL).str(), info);
  }
  return t;
}

// The host's own types, the render settings and the document's settings
// (hk::HostDescription).
ParamTable hostParamTable(hk::Int32 type) {
  hk::Description desc;
  hk::HostDescription(type, desc);
  ParamTable t = tableOf(desc);
  // Named in console lines by their keys in "render", though "parameters" cannot name them so.
  if (type == kRenderSettingsTable) {
    t.byId[hk::RENDER_WIDTH].symbol = "width";
    t.byId[hk::RENDER_HEIGHT].symbol = "height";
    t.byId[hk::RENDER_SAMPLES].symbol = "samples";
    t.byId[hk::RENDER_THREADS].symbol = "threads";
  }
  return t;
}

ParamTable layerParamTable() {
  hk::Description desc;
  hk::ReflectionLayerDescription(desc);
  return tableOf(desc);
}

ParamTable paramTableFor(hk::Node* node) {
  if (hostType(node->GetType()) || node->GetKind() == hk::NODEKIND_RENDERSETTINGS)
    return hostParamTable(node->GetType());
  // Ask the plug-in the way the interface does, so descriptions it builds itself count;
  // fall back to the resource named at registration.
  hk::Description desc;
  bool loaded = false;
  if (hk::NodeData* nd = node->GetNodeData()) {
    hk::UInt32 flags = 0;
    loaded = nd->GetDescription(node, &desc, flags) && !desc.Params().empty();
  }
  const hk::PluginRecord* rec = hk::FindPlugin(node->GetType());
  if (!loaded && rec && !rec->description.IsEmpty()) desc.LoadDescription(rec->description);
  ParamTable t = tableOf(desc);
  // A cycle whose resource lists no choices is listed by the plug-in from what it finds
  // (the lens images in its folder): a scene saved beside other files may name a choice
  // this list lacks, which the plug-in stands in for.
  hk::Description resource;
  if (loaded && rec && !rec->description.IsEmpty() && resource.LoadDescription(rec->description))
    for (const hk::DescParam& p : resource.Params())
      if (p.bc.GetInt32(hk::DESC_KIND) == hk::DESCKIND_CYCLE && !p.bc.GetContainerInstance(hk::DESC_CYCLE))
        if (auto it = t.byId.find(p.id); it != t.byId.end()) it->second.listedAtRunTime = true;
  return t;
}

// A link waiting for every node to exist.
struct PendingLink {
  hk::Node* node;
  hk::Int32 id;
  std::string target;
  std::string key;  // empty: found by name
  hk::Int32 linkType;
  std::string path;
};

// A reference to a node as written: {"link": "name"}, with "key" when names repeat.
struct Reference {
  std::string name, key;
};

// A value set once the nodes are in the document.
struct PendingSet {
  hk::Node* node;
  hk::Int32 id;
  hk::Data value;
};

// A parameter the file set, with what the node held before.
struct SetFromFile {
  hk::Node* node;
  hk::Int32 id;
  hk::Data before;
};

// Frees, on the way out, every node made but not yet handed to the document.
class Owned {
 public:
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    for (hk::Node* n : nodes_) hk::Node::Free(n);
  }
  void add(hk::Node* n) { nodes_.push_back(n); }
  void release() { nodes_.clear(); }

 private:
  std::vector<hk::Node*> nodes_;
};

class Loader {
 public:
  void load(const json& root, hk::Document* doc);
  // The files the parameters name that are there, found as the host finds them when the
  // load ends.
  const std::vector<std::string>& filesFound() const { return found_; }

 private:
  hk::Node* makeNode(const json& typeJson, hk::NodeKind kind, const std::string& path);
  hk::Node* buildObject(const json& j, const std::string& path, hk::Int32 fixedType, hk::Node* parent,
                        int depth = 1);
  void buildTag(hk::Node* object, const json& j, const std::string& path);
  void buildPolygon(hk::Node* node, const json& j, const std::string& path);
  void buildShaders(hk::Node* parent, const json& list, const std::string& path, int depth = 1);
  void buildLayers(hk::Node* material, const json& list, const std::string& path);
  void setParameters(hk::Node* node, const json& params, const std::string& path);
  // Answers the ids it set.
  std::vector<hk::Int32> setParameters(hk::Node* node, const json& params, const std::string& path,
                                       const ParamTable& table, bool deferred);
  void holdToRanges(hk::Node* node, const std::vector<hk::Int32>& ids);
  void holdToRange(hk::Node* node, hk::Int32 id, const ParamInfo& info);
  void holdRegionOrder(hk::Node* rs, const std::vector<hk::Int32>& ids);
  void holdScale(const hk::Node* node, hk::Vector& scale) const;
  void holdAxes(const hk::Node* node, hk::Matrix& m) const;
  void setValue(hk::Node* node, hk::Int32 id, const json& v, const ParamInfo* info, const std::string& path,
                bool deferred);
  void setDefaults(hk::Node* node);
  void remember(hk::Node* node, const json& j, const std::string& path, bool byName = true);
  hk::Node* resolveLink(const PendingLink& link) const;
  void refuseShaderCycles(const std::vector<hk::Node*>& targets) const;
  void searchFiles(const hk::Document* doc);
  hk::Node* resolveMaterial(const json& j, const std::string& path) const;
  void announceChanges() const;

  Owned owned_;
  std::vector<hk::Node*> objects_, materials_, videoPosts_;
  std::multimap<std::string, hk::Node*> byName_, materialByName_;
  std::map<std::string, hk::Node*> byKey_;
  std::vector<PendingLink> links_;
  std::vector<PendingSet> later_;
  struct NamedFile {
    hk::Node* node;
    std::string file, symbol;
  };
  std::vector<NamedFile> files_;
  std::vector<std::string> found_;
  std::vector<SetFromFile> fromFile_;  // in file order
};

hk::Node* Loader::makeNode(const json& typeJson, hk::NodeKind kind, const std::string& path) {
  const hk::Int32 type = resolveType(typeJson, kind, path);
  const hk::AllocationWatch watch;
  hk::Node* node = hk::Node::Alloc(type, HK_HERE);
  // The host makes its own types whenever it has the memory, and a plug-in's node that
  // failed as an allocation failed is memory too: the runner names the phase.
  if (!node && (hostType(type) || watch.Failed())) throw std::bad_alloc();
  if (!node) fail(path, "could not create a node of type " + shownType(typeJson));
  if (node->GetKind() != kind) {
    hk::Node::Free(node);
    fail(path, "type " + shownType(typeJson) + " is not " + kindWord(kind) + " type");
  }
  if (const HostType* t = hostType(type)) node->SetName(t->label);
  setDefaults(node);
  return node;
}

// Objects and tags start with complete data, so readers never guess a default (the
// host's materials and shaders come with theirs).
void Loader::setDefaults(hk::Node* node) {
  switch (node->GetType()) {
    case hk::TYPE_LIGHT:
      node->SetParameter(hk::LIGHT_COLOR, hk::DEFAULT_LIGHT_COLOR);
      node->SetParameter(hk::LIGHT_BRIGHTNESS, hk::DEFAULT_LIGHT_BRIGHTNESS);
      node->SetParameter(hk::LIGHT_TYPE, hk::Int32(hk::LIGHT_TYPE_POINT));
      node->SetParameter(hk::LIGHT_SHADOW, hk::Int32(0));
      node->SetParameter(hk::LIGHT_SHADOW_COLOR, hk::DEFAULT_LIGHT_SHADOW_COLOR);
      break;
    case hk::TYPE_CAMERA: node->SetParameter(hk::CAMERA_FOV, hk::DEFAULT_CAMERA_FOV); break;
    case hk::TYPE_SPHERE: node->SetParameter(hk::SPHERE_RADIUS, hk::DEFAULT_SPHERE_RADIUS); break;
    case hk::TYPE_PLANE:
      node->SetParameter(hk::PLANE_WIDTH, hk::DEFAULT_PLANE_WIDTH);
      node->SetParameter(hk::PLANE_HEIGHT, hk::DEFAULT_PLANE_HEIGHT);
      break;
    case hk::TYPE_BOX: node->SetParameter(hk::BOX_SIZE, hk::DEFAULT_BOX_SIZE); break;
    case hk::TYPE_TEXTURE_TAG:
      node->SetParameter(hk::TEXTURETAG_RESTRICTION, hk::String());
      node->SetParameter(hk::TEXTURETAG_TILES_U, 1.0);
      node->SetParameter(hk::TEXTURETAG_TILES_V, 1.0);
      node->SetParameter(hk::TEXTURETAG_OFFSET_U, 0.0);
      node->SetParameter(hk::TEXTURETAG_OFFSET_V, 0.0);
      node->SetParameter(hk::TEXTURETAG_TILE, hk::Int32(1));
      break;
    case hk::TYPE_CHECKER_SHADER:
      node->SetParameter(hk::CHECKERSHADER_COLOR1, hk::DEFAULT_CHECKER_COLOR1);
      node->SetParameter(hk::CHECKERSHADER_COLOR2, hk::DEFAULT_CHECKER_COLOR2);
      node->SetParameter(hk::CHECKERSHADER_SCALE, hk::DEFAULT_CHECKER_SCALE);
      break;
    default: break;
  }
}

// Names may repeat; a node's optional "key" is unique in the file and lets a reference
// name one of them.
void Loader::remember(hk::Node* node, const json& j, const std::string& path, bool byName) {
  if (byName) byName_.emplace(node->GetName().str(), node);
  if (!j.contains("key")) return;
  const std::string key = readString(j["key"], sub(path, "key"));
  if (!byKey_.emplace(key, node).second) fail(sub(path, "key"), "another node has the key " + quoted(key));
}

Reference readReference(const json& v, const std::string& path) {
  if (!v.is_object() || !v.contains("link") || !v["link"].is_string() || v.size() > 2 ||
      (v.size() == 2 && (!v.contains("key") || !v["key"].is_string())))
    fail(path, "expected a value or {\"link\": \"name\"} (with \"key\" where names repeat)");
  return {v["link"].get<std::string>(), v.contains("key") ? v["key"].get<std::string>() : std::string()};
}

void Loader::setParameters(hk::Node* node, const json& params, const std::string& path) {
  holdToRanges(node, setParameters(node, params, path, paramTableFor(node), false));
}

std::vector<hk::Int32> Loader::setParameters(hk::Node* node, const json& params, const std::string& path,
                                             const ParamTable& table, bool deferred) {
  requireObject(params, path);
  std::vector<hk::Int32> ids;
  for (const auto& [key, value] : params.items()) {
    const std::string at = sub(path, key);
    hk::Int32 id = -1;
    if (!key.empty() && key.find_first_not_of("0123456789") == std::string::npos) {
      if (key.size() > 9) fail(at, "parameter id out of range");
      id = std::stoi(key);
    } else {
      auto it = table.bySymbol.find(key);
      if (it == table.bySymbol.end()) fail(at, "unknown parameter");
      id = it->second;
    }
    fromFile_.push_back({node, id, node->GetDataInstance().GetData(id)});
    setValue(node, id, value, table.find(id), at, deferred);
    ids.push_back(id);
  }
  return ids;
}

// A value a person could not type is held to the range the node's description declares,
// as the attribute manager holds a typed value, with one console line. Asked once the
// node's values are all in: a range may depend on another of them.
void Loader::holdToRanges(hk::Node* node, const std::vector<hk::Int32>& ids) {
  const ParamTable table = paramTableFor(node);
  for (hk::Int32 id : ids)
    if (const ParamInfo* info = table.find(id)) holdToRange(node, id, *info);
}

// A colour has a range without declaring one (hk::HeldRange): never below black.
void Loader::holdToRange(hk::Node* node, hk::Int32 id, const ParamInfo& info) {
  hk::Data value;
  if (!node->GetParameter(id, value)) return;
  const hk::Data typed = value;
  if (!hk::ClampToDeclaredRange(info.bounds, value)) return;
  node->SetParameter(id, value);
  hk::ConsolePrint("Scene: " + quoted(node->GetName().str()) + " " +
                   (info.symbol.empty() ? std::to_string(id) : info.symbol) + ": " +
                   hk::HeldValueText(typed, value, info.bounds));
}

// A scale component nearer 0 than kSmallestScale takes that size, its sign kept (0 takes
// the positive one), with the range line.
void Loader::holdScale(const hk::Node* node, hk::Vector& scale) const {
  auto held = [](double c) { return std::fabs(c) >= kSmallestScale ? c : c < 0.0 ? -kSmallestScale : kSmallestScale; };
  const hk::Vector typed = scale;
  scale = {held(scale.x), held(scale.y), held(scale.z)};
  if (scale == typed) return;
  std::ostringstream least;
  least << kSmallestScale;
  hk::ConsolePrint("Scene: " + quoted(node->GetName().str()) + " scale: " + hk::ShownValue(hk::Data(typed)) +
                   " has a component nearer 0 than " + least.str() + "; set to " + hk::ShownValue(hk::Data(scale)));
}

namespace {

// An axis's direction and length, measured on the axis divided by its largest component so
// that no square underflows (an axis of 1e-300) or overflows; false for 0 or not finite.
bool axisDirection(const hk::Vector& v, hk::Vector& unit, double& length) {
  const double big = std::max({std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)});
  if (!(big > 0.0) || !std::isfinite(big)) return false;
  const hk::Vector s(v.x / big, v.y / big, v.z / big);
  const double n = std::sqrt(s.x * s.x + s.y * s.y + s.z * s.z);
  unit = s * (1.0 / n);
  length = big * n;
  return true;
}

}  // namespace

// A matrix axis shorter than kSmallestScale is held as a scale component is: it takes that
// length in its own direction, and an axis of 0 takes the direction that completes the
// other two as a rotation's does (the positive scale of an unflipped placement), with one
// line. Axes that give no direction stay as they are, for the volume check to refuse.
void Loader::holdAxes(const hk::Node* node, hk::Matrix& m) const {
  hk::Vector* axes[3] = {&m.v1, &m.v2, &m.v3};
  hk::Vector unit[3];
  double length[3] = {0.0, 0.0, 0.0};
  bool known[3];
  for (int i = 0; i < 3; ++i) known[i] = axisDirection(*axes[i], unit[i], length[i]);
  const hk::Matrix typed = m;
  for (int i = 0; i < 3; ++i) {
    if (known[i] && length[i] >= kSmallestScale) continue;
    if (!known[i]) {
      const hk::Vector& a = unit[(i + 1) % 3];
      const hk::Vector& b = unit[(i + 2) % 3];
      const hk::Vector completing(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
      if (!(*axes[i] == hk::Vector()) || !known[(i + 1) % 3] || !known[(i + 2) % 3] ||
          !axisDirection(completing, unit[i], length[i]))
        continue;
    }
    *axes[i] = unit[i] * kSmallestScale;
  }
  if (m.v1 == typed.v1 && m.v2 == typed.v2 && m.v3 == typed.v3) return;
  auto axesText = [](const hk::Matrix& a) {
    return hk::ShownValue(hk::Data(a.v1)) + ", " + hk::ShownValue(hk::Data(a.v2)) + ", " + hk::ShownValue(hk::Data(a.v3));
  };
  std::ostringstream least;
  least << kSmallestScale;
  hk::ConsolePrint("Scene: " + quoted(node->GetName().str()) + " matrix: " + axesText(typed) +
                   " has an axis shorter than " + least.str() + "; set to " + axesText(m));
}

// A render region's edges come in pairs, and no range of one edge alone keeps the left
// edge before the right or the top above the bottom: reversed, they would render nothing,
// so the two edges of a pair the file set are swapped, with one line.
void Loader::holdRegionOrder(hk::Node* rs, const std::vector<hk::Int32>& ids) {
  struct Pair {
    hk::Int32 first, last;
    const char *firstWord, *lastWord;
  };
  const Pair pairs[] = {{hk::RENDER_REGION_LEFT, hk::RENDER_REGION_RIGHT, "left", "right"},
                        {hk::RENDER_REGION_TOP, hk::RENDER_REGION_BOTTOM, "top", "bottom"}};
  const hk::Container& bc = rs->GetDataInstance();
  for (const Pair& p : pairs) {
    const bool fromFile = std::count(ids.begin(), ids.end(), p.first) + std::count(ids.begin(), ids.end(), p.last) > 0;
    if (!fromFile || !bc.Has(p.first) || !bc.Has(p.last)) continue;
    const hk::Int32 a = bc.GetInt32(p.first), b = bc.GetInt32(p.last);
    if (a <= b) continue;
    rs->SetParameter(p.first, b);
    rs->SetParameter(p.last, a);
    hk::ConsolePrint("Scene: " + quoted(rs->GetName().str()) + " region: " + p.firstWord + " " + std::to_string(a) +
                     " lies beyond " + p.lastWord + " " + std::to_string(b) + "; set to " + p.firstWord + " " +
                     std::to_string(b) + ", " + p.lastWord + " " + std::to_string(a));
  }
}

namespace {

// A render region holds pixels of the frame while the region switch is on: an edge beyond
// the frame is held to it, and a region that keeps no pixel (wholly outside the frame, or
// of no width or height) becomes the whole frame; each with one range line. An edge the
// settings do not hold is the frame's own (as the renderer takes it).
void holdRegionToFrame(hk::Node* rs) {
  const hk::Container& bc = rs->GetDataInstance();
  if (!bc.GetBool(hk::RENDER_REGION)) return;
  const hk::Int32 width = bc.GetInt32(hk::RENDER_WIDTH, hk::DEFAULT_RENDER_WIDTH);
  const hk::Int32 height = bc.GetInt32(hk::RENDER_HEIGHT, hk::DEFAULT_RENDER_HEIGHT);
  struct Edge {
    hk::Int32 id;
    const char* word;
    hk::Int32 frame, most;  // the frame's own edge; the largest edge inside it
  };
  const Edge edges[4] = {{hk::RENDER_REGION_LEFT, "left", 0, width},
                         {hk::RENDER_REGION_TOP, "top", 0, height},
                         {hk::RENDER_REGION_RIGHT, "right", width, width},
                         {hk::RENDER_REGION_BOTTOM, "bottom", height, height}};
  hk::Int32 typed[4], held[4];
  for (int i = 0; i < 4; ++i) {
    typed[i] = bc.GetInt32(edges[i].id, edges[i].frame);
    held[i] = std::clamp(typed[i], 0, edges[i].most);
  }
  auto shown = [&](const auto& value) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += std::string(i ? ", " : "") + edges[i].word + " " + std::to_string(value(i));
    return s;
  };
  const std::string node = "Scene: " + quoted(rs->GetName().str()) + " region";
  if (held[0] >= held[2] || held[1] >= held[3]) {
    const bool outside = !std::equal(typed, typed + 4, held);
    hk::ConsolePrint(node + ": " + shown([&](int i) { return typed[i]; }) +
                     (outside ? " lies outside the " + std::to_string(width) + " x " + std::to_string(height) + " frame"
                              : " holds no pixel") +
                     "; set to the whole frame, " + shown([&](int i) { return edges[i].frame; }));
    for (const Edge& e : edges) rs->SetParameter(e.id, e.frame);
    return;
  }
  for (int i = 0; i < 4; ++i) {
    if (held[i] == typed[i]) continue;
    rs->SetParameter(edges[i].id, held[i]);
    hk::ConsolePrint(node + " " + edges[i].word + ": " + std::to_string(typed[i]) + " lies outside 0 to " +
                     std::to_string(edges[i].most) + "; set to " + std::to_string(held[i]));
  }
}

}  // namespace

void Loader::setValue(hk::Node* node, hk::Int32 id, const json& v, const ParamInfo* info, const std::string& path,
                      bool deferred) {
  const hk::Int32 kind = info ? info->kind : 0;
  auto store = [&](const hk::Data& d) {
    if (deferred) later_.push_back({node, id, d});
    else node->SetParameter(id, d);
  };
  auto expect = [&](const std::string& what) { fail(path, "expected " + what + ", got " + describe(v)); };

  switch (kind) {
    case hk::DESCKIND_GROUP:
    case hk::DESCKIND_BUTTON:
    case hk::DESCKIND_SEPARATOR:
    case hk::DESCKIND_BITMAP: fail(path, "not a value parameter");
    default: break;
  }

  if (v.is_object()) {
    const Reference ref = readReference(v, path);
    if (kind != 0 && kind != hk::DESCKIND_LINK && kind != hk::DESCKIND_SHADERLINK) expect("a plain value");
    links_.push_back({node, id, ref.name, ref.key, info ? info->linkType : 0,
                      sub(path, ref.key.empty() ? "link" : "key")});
    return;
  }
  switch (kind) {
    case hk::DESCKIND_LINK:
    case hk::DESCKIND_SHADERLINK: expect("{\"link\": \"name\"}"); break;
    case hk::DESCKIND_BOOL:
      if (!v.is_boolean()) expect("true or false");
      store(hk::Data(v.get<bool>()));
      return;
    case hk::DESCKIND_INT:
    case hk::DESCKIND_CYCLE: {
      const bool named = info && !info->names.empty();
      if (v.is_string() && named) {
        const std::string word = v.get<std::string>();
        std::string choices;
        for (const auto& [name, value] : info->names) {
          if (name == word) {
            store(hk::Data(value));
            return;
          }
          choices += (choices.empty() ? "" : ", ") + name;
        }
        fail(path, quoted(word) + " is not one of: " + choices);
      }
      if (!v.is_boolean() && !v.is_number_integer()) expect("an integer");
      const hk::Int32 number = v.is_boolean() ? hk::Int32(v.get<bool>() ? 1 : 0) : readInt(v, path);
      // A cycle holds one of its choices: a number beside them would show or do nothing
      // the choices describe.
      if (kind == hk::DESCKIND_CYCLE && named && !info->listedAtRunTime) {
        std::string choices;
        bool known = false;
        for (const auto& [name, value] : info->names) {
          known = known || value == number;
          choices += (choices.empty() ? "" : ", ") + std::to_string(value) + " (" + excerpt(name) + ")";
        }
        if (!known) fail(path, (v.is_boolean() ? v.dump() : std::to_string(number)) + " is not one of: " + choices);
      }
      store(hk::Data(number));
      return;
    }
    case hk::DESCKIND_FLOAT:
      if (!v.is_number()) expect("a number");
      store(hk::Data(v.get<double>()));
      return;
    case hk::DESCKIND_COLOR:
    case hk::DESCKIND_VECTOR: store(hk::Data(readVector(v, path))); return;
    case hk::DESCKIND_STRING:
      if (!v.is_string()) expect("a string");
      store(hk::Data(hk::String(v.get<std::string>())));
      return;
    case hk::DESCKIND_FILENAME:
      if (!v.is_string()) expect("a file name");
      store(hk::Data(hk::Filename(v.get<std::string>())));
      if (!v.get<std::string>().empty())
        files_.push_back({node, v.get<std::string>(), info->symbol.empty() ? std::to_string(id) : info->symbol});
      return;
    default: break;
  }
  // Nothing describes the parameter: the JSON type decides.
  if (v.is_boolean()) store(hk::Data(v.get<bool>()));
  else if (v.is_number_integer()) store(hk::Data(readInt(v, path)));
  else if (v.is_number()) store(hk::Data(v.get<double>()));
  else if (v.is_string()) store(hk::Data(hk::String(v.get<std::string>())));
  else if (isVector(v)) store(hk::Data(readVector(v, path)));
  else fail(path, "expected a value, got " + describe(v));
}

hk::Node* Loader::buildObject(const json& j, const std::string& path, hk::Int32 fixedType, hk::Node* parent,
                              int depth) {
  requireObject(j, path);
  allowKeys(j, path,
            {"type", "name", "key", "position", "rotation", "scale", "children", "parameters", "tags", "points",
             "polygons", "uvs", "polygonUvs", "selected", "fov", "enabled", "matrix"});
  hk::Node* node = nullptr;
  if (fixedType != 0) {
    // Lists of one kind (lights, the camera) may leave the type out, but not change it.
    const char* word = hostType(fixedType)->word;
    if (j.contains("type") && resolveType(j["type"], hk::NODEKIND_OBJECT, sub(path, "type")) != fixedType)
      fail(sub(path, "type"), std::string("must be '") + word + "' here");
    node = makeNode(word, hk::NODEKIND_OBJECT, path);
  } else {
    if (!j.contains("type")) fail(path, "missing \"type\"");
    node = makeNode(j["type"], hk::NODEKIND_OBJECT, sub(path, "type"));
  }
  // Hang the node up at once so that whoever owns the tree frees it on a later error.
  if (parent) parent->InsertUnder(node);
  else owned_.add(node);
  if (j.contains("name")) node->SetName(readString(j["name"], sub(path, "name")));
  if (j.contains("enabled")) node->SetEnabled(readBool(j["enabled"], sub(path, "enabled")));
  remember(node, j, path);

  const hk::Vector pos = j.contains("position") ? readVector(j["position"], sub(path, "position")) : hk::Vector();
  const hk::Vector rot = j.contains("rotation") ? readVector(j["rotation"], sub(path, "rotation")) : hk::Vector();
  hk::Vector scale = j.contains("scale") ? readVector(j["scale"], sub(path, "scale")) : hk::Vector(1.0);
  holdScale(node, scale);
  node->SetMl(placement(pos, rot, scale));
  if (j.contains("matrix")) {
    // The placement as written back: the axes and the origin, exactly.
    const std::string at = sub(path, "matrix");
    for (const char* key : {"position", "rotation", "scale"})
      if (j.contains(key)) fail(sub(path, key), "an object is placed by \"matrix\" or by position, rotation and scale");
    const json& mj = j["matrix"];
    if (!mj.is_array() || mj.size() != 4) fail(at, "expected four vectors: the X, Y and Z axes and the origin");
    hk::Matrix m;
    m.v1 = readVector(mj[0], sub(at, 0));
    m.v2 = readVector(mj[1], sub(at, 1));
    m.v3 = readVector(mj[2], sub(at, 2));
    m.off = readVector(mj[3], sub(at, 3));
    holdAxes(node, m);
    if (!spansVolume(m))
      fail(at,
           "the axes span no volume (two or three axes are 0, or all three lie in one plane): the object would have "
           "no extent");
    node->SetMl(m);
  }

  if (j.contains("fov")) {
    if (node->GetType() != hk::TYPE_CAMERA) fail(sub(path, "fov"), "only cameras have a field of view");
    const double fov = readNumber(j["fov"], sub(path, "fov"));
    if (!(fov > 0.0 && fov < 180.0)) fail(sub(path, "fov"), "field of view must lie between 0 and 180 degrees");
    node->SetParameter(hk::CAMERA_FOV, fov * kPi / 180.0);
  }
  if (j.contains("points") || j.contains("polygons") || j.contains("uvs") || j.contains("polygonUvs") ||
      j.contains("selected"))
    buildPolygon(node, j, path);
  if (j.contains("parameters")) setParameters(node, j["parameters"], sub(path, "parameters"));
  if (j.contains("tags")) {
    const std::string at = sub(path, "tags");
    requireArray(j["tags"], at);
    for (size_t i = 0; i < j["tags"].size(); ++i) buildTag(node, j["tags"][i], sub(at, i));
  }
  if (j.contains("children")) {
    const std::string at = sub(path, "children");
    requireArray(j["children"], at);
    if (depth > kMaxNesting && !j["children"].empty())
      fail(at, "objects nest deeper than " + std::to_string(kMaxNesting) + " levels");
    for (size_t i = 0; i < j["children"].size(); ++i) buildObject(j["children"][i], sub(at, i), 0, node, depth + 1);
  }
  return node;
}

void Loader::buildPolygon(hk::Node* node, const json& j, const std::string& path) {
  if (node->GetType() != hk::TYPE_POLYGON) {
    for (const char* key : {"points", "polygons", "uvs", "polygonUvs", "selected"})
      if (j.contains(key)) fail(sub(path, key), "only polygon objects have points, polygons and their coordinates");
  }
  if (!j.contains("points")) fail(path, "missing \"points\"");
  if (!j.contains("polygons")) fail(path, "missing \"polygons\"");
  const std::string pointsAt = sub(path, "points"), polysAt = sub(path, "polygons");
  requireArray(j["points"], pointsAt);
  requireArray(j["polygons"], polysAt);
  hk::Container points, polys;
  const size_t count = j["points"].size();
  for (size_t i = 0; i < count; ++i)
    points.SetVector(static_cast<hk::Int32>(i), readVector(j["points"][i], sub(pointsAt, i)));
  for (size_t i = 0; i < j["polygons"].size(); ++i) {
    const json& poly = j["polygons"][i];
    const std::string at = sub(polysAt, i);
    if (!poly.is_array()) fail(at, "a polygon lists 3 or 4 point indices, got " + describe(poly));
    if (poly.size() < 3 || poly.size() > 4) fail(at, "a polygon lists 3 or 4 point indices, got " + describeArray(poly));
    hk::Container corners;
    for (size_t c = 0; c < 4; ++c) {
      const size_t from = c < poly.size() ? c : 2;  // a triangle repeats its third point
      const hk::Int32 index = readInt(poly[from], sub(at, from));
      if (index < 0 || static_cast<size_t>(index) >= count)
        fail(sub(at, from), "point index " + std::to_string(index) + " out of range");
      corners.SetInt32(static_cast<hk::Int32>(c), index);
    }
    polys.SetContainer(static_cast<hk::Int32>(i), std::move(corners));
  }
  node->SetParameter(hk::POLYGON_POINTS, std::move(points));  // moved: a mesh may hold millions of entries
  node->SetParameter(hk::POLYGON_POLYS, std::move(polys));

  // Texture coordinates: [u, v] or [u, v, w].
  auto readUv = [&](const json& uv, const std::string& at) {
    if (!uv.is_array()) fail(at, "expected [u, v] or [u, v, w], got " + describe(uv));
    if (uv.size() < 2 || uv.size() > 3) fail(at, "expected [u, v] or [u, v, w], got " + describeArray(uv));
    return hk::Vector(readNumber(uv[0], sub(at, 0)), readNumber(uv[1], sub(at, 1)),
                      uv.size() == 3 ? readNumber(uv[2], sub(at, 2)) : 0.0);
  };
  if (j.contains("uvs")) {
    const std::string at = sub(path, "uvs");
    requireArray(j["uvs"], at);
    if (j["uvs"].size() != count) fail(at, "needs one coordinate per point (" + std::to_string(count) + ")");
    hk::Container uvs;
    for (size_t i = 0; i < count; ++i) uvs.SetVector(static_cast<hk::Int32>(i), readUv(j["uvs"][i], sub(at, i)));
    node->SetParameter(hk::POLYGON_POINT_UVS, std::move(uvs));
  }
  if (j.contains("polygonUvs")) {
    const std::string at = sub(path, "polygonUvs");
    requireArray(j["polygonUvs"], at);
    if (j["polygonUvs"].size() != j["polygons"].size()) fail(at, "needs one entry per polygon");
    hk::Container all;
    for (size_t i = 0; i < j["polygonUvs"].size(); ++i) {
      const json& corners = j["polygonUvs"][i];
      const std::string cat = sub(at, i);
      if (!corners.is_array() || corners.size() != j["polygons"][i].size())
        fail(cat, "needs one coordinate per corner of polygon " + std::to_string(i));
      hk::Container c;
      for (size_t k = 0; k < 4; ++k) {
        const size_t from = k < corners.size() ? k : 2;  // as the polygon: a triangle repeats its third
        c.SetVector(static_cast<hk::Int32>(k), readUv(corners[from], sub(cat, from)));
      }
      all.SetContainer(static_cast<hk::Int32>(i), std::move(c));
    }
    node->SetParameter(hk::POLYGON_UVS, std::move(all));
  }
  if (j.contains("selected")) node->SetParameter(hk::POLYGON_SELECTION, readPolygonList(j["selected"], sub(path, "selected"), j["polygons"].size()));
}

void Loader::buildShaders(hk::Node* parent, const json& list, const std::string& path, int depth) {
  requireArray(list, path);
  if (depth > kMaxNesting && !list.empty())
    fail(path, "shaders nest deeper than " + std::to_string(kMaxNesting) + " levels");
  for (size_t i = 0; i < list.size(); ++i) {
    const json& s = list[i];
    const std::string at = sub(path, i);
    requireObject(s, at);
    allowKeys(s, at, {"type", "name", "key", "parameters", "shaders"});
    if (!s.contains("type")) fail(at, "missing \"type\"");
    hk::Node* shader = makeNode(s["type"], hk::NODEKIND_SHADER, sub(at, "type"));
    parent->InsertUnder(shader);  // the material frees it from here on
    if (s.contains("name")) shader->SetName(readString(s["name"], sub(at, "name")));
    remember(shader, s, at);
    if (s.contains("shaders")) buildShaders(shader, s["shaders"], sub(at, "shaders"), depth + 1);
    if (s.contains("parameters")) setParameters(shader, s["parameters"], sub(at, "parameters"));
  }
}

void Loader::buildLayers(hk::Node* material, const json& list, const std::string& path) {
  if (material->GetType() != hk::TYPE_STANDARD_MATERIAL) fail(path, "only standard materials have reflectance layers");
  requireArray(list, path);
  const ParamTable table = layerParamTable();
  for (size_t i = 0; i < list.size(); ++i) {
    const json& l = list[i];
    const std::string at = sub(path, i);
    requireObject(l, at);
    allowKeys(l, at, {"purpose", "parameters"});
    hk::Int32 purpose = hk::REFLECTIONLAYER_PURPOSE_REFLECTION;
    if (l.contains("purpose")) {
      const std::string word = readString(l["purpose"], sub(at, "purpose"));
      if (word == "specular") purpose = hk::REFLECTIONLAYER_PURPOSE_SPECULAR;
      else if (word != "reflection") fail(sub(at, "purpose"), quoted(word) + " is not one of: reflection, specular");
    }
    hk::ReflectionLayer layer;
    hk::AddReflectionLayer(material, purpose, &layer);
    if (!l.contains("parameters")) continue;
    // Offsets within the layer; the values land at the layer's own ids.
    const json& params = l["parameters"];
    requireObject(params, sub(at, "parameters"));
    for (const auto& [key, value] : params.items()) {
      const std::string pat = sub(sub(at, "parameters"), key);
      hk::Int32 offset = -1;
      auto it = table.bySymbol.find(key);
      if (it != table.bySymbol.end()) offset = it->second;
      else if (!key.empty() && key.size() < 4 && key.find_first_not_of("0123456789") == std::string::npos) offset = std::stoi(key);
      if (offset < 0 || offset >= hk::kReflectionLayerSpan) fail(pat, "unknown layer parameter");
      const ParamInfo* info = table.find(offset);
      ParamInfo shifted = info ? *info : ParamInfo{};
      shifted.id = hk::ReflectionLayerBase(layer.id) + offset;
      setValue(material, shifted.id, value, info ? &shifted : nullptr, pat, false);
      if (info) holdToRange(material, shifted.id, shifted);
    }
  }
}

void Loader::buildTag(hk::Node* object, const json& j, const std::string& path) {
  requireObject(j, path);
  allowKeys(j, path, {"type", "name", "key", "material", "restriction", "tiling", "polygons", "parameters"});
  if (!j.contains("type")) fail(path, "missing \"type\"");
  hk::Node* tag = makeNode(j["type"], hk::NODEKIND_TAG, sub(path, "type"));
  object->InsertTag(tag);  // the object frees it from here on
  if (j.contains("name")) tag->SetName(readString(j["name"], sub(path, "name")));
  remember(tag, j, path, false);  // links reach a tag by its key only
  const bool texture = tag->GetType() == hk::TYPE_TEXTURE_TAG;
  for (const char* key : {"material", "restriction", "tiling"})
    if (!texture && j.contains(key)) fail(sub(path, key), "only texture tags have this");
  if (texture) {
    if (j.contains("material")) {
      hk::Node* material = resolveMaterial(j["material"], sub(path, "material"));
      later_.push_back({tag, hk::TEXTURETAG_MATERIAL, hk::Data(hk::Link(material))});
    }
    if (j.contains("restriction"))
      tag->SetParameter(hk::TEXTURETAG_RESTRICTION, hk::String(readString(j["restriction"], sub(path, "restriction"))));
    if (j.contains("tiling")) {
      const std::string at = sub(path, "tiling");
      requireObject(j["tiling"], at);
      allowKeys(j["tiling"], at, {"tilesU", "tilesV", "offsetU", "offsetV", "tile"});
      setParameters(tag, j["tiling"], at);
    }
  }
  if (j.contains("polygons")) {
    if (tag->GetType() != hk::TYPE_SELECTION_TAG) fail(sub(path, "polygons"), "only selection tags have this");
    tag->SetParameter(hk::SELECTIONTAG_POLYGONS, readPolygonList(j["polygons"], sub(path, "polygons"), polygonCount(object)));
  }
  if (j.contains("parameters")) setParameters(tag, j["parameters"], sub(path, "parameters"));
  // Neither the viewport's programs nor the renderer mirror tiles: a switch that asked for
  // it would change nothing.
  if (const hk::Data* seamless = texture ? tag->GetDataInstance().Find(hk::TEXTURETAG_SEAMLESS) : nullptr) {
    const hk::Int32 t = seamless->GetType();
    const bool off = (t == hk::DTYPE_BOOL || t == hk::DTYPE_INT32 || t == hk::DTYPE_FLOAT) && seamless->GetFloat() == 0.0;
    if (!off)
      fail(sub(sub(path, "parameters"), std::to_string(hk::TEXTURETAG_SEAMLESS)),
           "this host does not mirror tiles: seamless tiling (1008) takes only false or 0");
  }
}

hk::Node* Loader::resolveLink(const PendingLink& link) const {
  if (!link.key.empty()) {
    auto it = byKey_.find(link.key);
    if (it == byKey_.end()) fail(link.path, "no node has the key " + quoted(link.key));
    if (it->second->GetName().str() != link.target)
      fail(link.path, "the node with this key is named " + quoted(it->second->GetName().str()) + ", not " +
                          quoted(link.target));
    if (link.linkType != 0 && !it->second->IsInstanceOf(link.linkType))
      fail(link.path, quoted(link.target) + " is not a node this parameter can link to");
    return it->second;
  }
  hk::Node* found = nullptr;
  int named = 0, matches = 0;
  auto [from, to] = byName_.equal_range(link.target);
  for (auto it = from; it != to; ++it) {
    ++named;
    if (link.linkType != 0 && !it->second->IsInstanceOf(link.linkType)) continue;
    found = it->second;
    ++matches;
  }
  if (named == 0) fail(link.path, "no " + linkTargetWord(link.linkType) + " is named " + quoted(link.target));
  if (matches == 0) fail(link.path, quoted(link.target) + " is not a node this parameter can link to");
  if (matches > 1) fail(link.path, "more than one node is named " + quoted(link.target));
  return found;
}

// A shader that reaches itself through its links would be sampled without end: the link
// that closes such a cycle (the last of the cycle's links in the file) is refused.
// `targets[i]` is where links_[i] leads.
void Loader::refuseShaderCycles(const std::vector<hk::Node*>& targets) const {
  std::unordered_map<hk::Node*, std::vector<size_t>> out;  // a shader's links to shaders
  for (size_t i = 0; i < links_.size(); ++i)
    if (links_[i].node->GetKind() == hk::NODEKIND_SHADER && targets[i]->GetKind() == hk::NODEKIND_SHADER)
      out[links_[i].node].push_back(i);
  enum State { unseen, open, done };
  std::unordered_map<hk::Node*, State> state;
  struct Step {
    hk::Node* node;
    size_t next;  // position in out[node]
    size_t via;   // the link that led here
  };
  for (size_t first = 0; first < links_.size(); ++first) {
    hk::Node* start = links_[first].node;
    if (!out.count(start) || state[start] != unseen) continue;
    // Depth first without recursion: chains of shaders may be long.
    std::vector<Step> path{{start, 0, 0}};
    state[start] = open;
    while (!path.empty()) {
      Step& top = path.back();
      const auto found = out.find(top.node);
      const size_t count = found == out.end() ? 0 : found->second.size();
      if (top.next == count) {
        state[top.node] = done;
        path.pop_back();
        continue;
      }
      const size_t link = found->second[top.next++];
      hk::Node* to = targets[link];
      if (state[to] == unseen) {
        state[to] = open;
        path.push_back({to, 0, link});
        continue;
      }
      if (state[to] != open) continue;
      // The cycle: the links on the path from `to` on, then this one.
      std::vector<size_t> loop;
      size_t from = path.size() - 1;
      while (path[from].node != to) --from;
      for (size_t k = from + 1; k < path.size(); ++k) loop.push_back(path[k].via);
      loop.push_back(link);
      const size_t closing = *std::max_element(loop.begin(), loop.end());
      std::rotate(loop.begin(), std::find(loop.begin(), loop.end(), closing), loop.end());
      std::string shown = quoted(links_[closing].node->GetName().str());
      for (size_t l : loop) shown += " -> " + quoted(targets[l]->GetName().str());
      fail(links_[closing].path, "this link closes a cycle of shader links: " + shown);
    }
  }
}

// One search per named file. A file the host's search finds is kept in found_: the files a
// run of the scene reads. One it does not find is said once per parameter, where a person
// finds it: node, parameter and the path it was looked for at. The scene still loads; the
// node shows what it shows without it.
void Loader::searchFiles(const hk::Document* doc) {
  const hk::Filename folder = doc->GetDocumentPath();
  for (const NamedFile& f : files_) {
    hk::Filename where;
    if (hk::FindTextureFile(folder, hk::Filename(f.file), hk::Filename(), &where)) {
      found_.push_back(where.str());
      continue;
    }
    hk::ConsolePrint("Scene: " + quoted(f.node->GetName().str()) + " " + f.symbol + ": no such file " +
                     hk::PrintableText(where.str()));
  }
}

// A texture tag's material: a name, or {"link": "name", "key": "key"} where names repeat.
hk::Node* Loader::resolveMaterial(const json& j, const std::string& path) const {
  if (j.is_object()) {
    const Reference ref = readReference(j, path);
    if (!ref.key.empty()) {
      auto it = byKey_.find(ref.key);
      if (it == byKey_.end() || it->second->GetKind() != hk::NODEKIND_MATERIAL)
        fail(sub(path, "key"), "no material has the key " + quoted(ref.key));
      if (it->second->GetName().str() != ref.name)
        fail(sub(path, "key"), "the material with this key is named " + quoted(it->second->GetName().str()) +
                                   ", not " + quoted(ref.name));
      return it->second;
    }
    return resolveMaterial(json(ref.name), sub(path, "link"));
  }
  const std::string name = readString(j, path);
  auto [from, to] = materialByName_.equal_range(name);
  if (from == to) fail(path, "unknown material " + quoted(name));
  if (std::next(from) != to) fail(path, "more than one material is named " + quoted(name) + "; name it by its key");
  return from->second;
}

void Loader::load(const json& root, hk::Document* doc) {
  requireObject(root, "/");
  allowKeys(root, "", {"objects", "lights", "camera", "materials", "render", "videoposts", "document"});
  hk::Node* rs = doc->GetActiveRenderSettings();
  if (!rs) fail("/", "the document has no render settings");

  // Materials first, so tags may name any of them.
  if (root.contains("materials")) {
    requireArray(root["materials"], "/materials");
    for (size_t i = 0; i < root["materials"].size(); ++i) {
      const json& m = root["materials"][i];
      const std::string at = sub("/materials", i);
      requireObject(m, at);
      allowKeys(m, at, {"type", "name", "key", "selected", "parameters", "shaders", "layers"});
      if (!m.contains("type")) fail(at, "missing \"type\"");
      hk::Node* mat = makeNode(m["type"], hk::NODEKIND_MATERIAL, sub(at, "type"));
      owned_.add(mat);
      materials_.push_back(mat);
      if (m.contains("name")) mat->SetName(readString(m["name"], sub(at, "name")));
      materialByName_.emplace(mat->GetName().str(), mat);
      remember(mat, m, at);
      if (m.contains("selected") && readBool(m["selected"], sub(at, "selected"))) mat->SetBit(hk::NBIT_ACTIVE);
      if (m.contains("shaders")) buildShaders(mat, m["shaders"], sub(at, "shaders"));
      if (m.contains("parameters")) setParameters(mat, m["parameters"], sub(at, "parameters"));
      if (m.contains("layers")) buildLayers(mat, m["layers"], sub(at, "layers"));
    }
  }

  auto buildList = [&](const char* key, hk::Int32 fixedType) {
    if (!root.contains(key)) return;
    const std::string at = std::string("/") + key;
    requireArray(root[key], at);
    for (size_t i = 0; i < root[key].size(); ++i)
      objects_.push_back(buildObject(root[key][i], sub(at, i), fixedType, nullptr));
  };
  buildList("objects", 0);
  buildList("lights", hk::TYPE_LIGHT);
  if (root.contains("camera")) objects_.push_back(buildObject(root["camera"], "/camera", hk::TYPE_CAMERA, nullptr));

  if (root.contains("videoposts")) {
    requireArray(root["videoposts"], "/videoposts");
    for (size_t i = 0; i < root["videoposts"].size(); ++i) {
      const json& v = root["videoposts"][i];
      const std::string at = sub("/videoposts", i);
      requireObject(v, at);
      allowKeys(v, at, {"type", "name", "key", "enabled", "parameters"});
      if (!v.contains("type")) fail(at, "missing \"type\"");
      hk::Node* vp = makeNode(v["type"], hk::NODEKIND_VIDEOPOST, sub(at, "type"));
      owned_.add(vp);
      videoPosts_.push_back(vp);
      if (v.contains("name")) vp->SetName(readString(v["name"], sub(at, "name")));
      // Switched off in its list: the viewport and the renderer pass it by.
      if (v.contains("enabled") && !readBool(v["enabled"], sub(at, "enabled"))) vp->SetBit(hk::NBIT_DISABLED);
      remember(vp, v, at);
      if (v.contains("parameters")) setParameters(vp, v["parameters"], sub(at, "parameters"));
    }
  }

  // The render settings and the document exist already: their values wait until
  // everything else has loaded, so a failed load leaves them untouched.
  hk::Int32 width = 640, height = 480, samples = 1, threads = 0;
  bool alpha = false;
  const ParamTable rsTable = hostParamTable(kRenderSettingsTable);
  if (root.contains("render")) {
    const json& r = root["render"];
    requireObject(r, "/render");
    allowKeys(r, "/render", {"width", "height", "samples", "threads", "alpha", "parameters"});
    // Held to their ranges below, as the same values given by id are.
    auto integer = [&](const char* key, hk::Int32& out) {
      if (r.contains(key)) out = readInt(r[key], sub("/render", key));
    };
    integer("width", width);
    integer("height", height);
    integer("samples", samples);
    integer("threads", threads);
    if (r.contains("alpha")) alpha = readBool(r["alpha"], "/render/alpha");
  }
  later_.push_back({rs, hk::RENDER_WIDTH, hk::Data(width)});
  later_.push_back({rs, hk::RENDER_HEIGHT, hk::Data(height)});
  later_.push_back({rs, hk::RENDER_SAMPLES, hk::Data(samples)});
  later_.push_back({rs, hk::RENDER_THREADS, hk::Data(threads)});
  later_.push_back({rs, hk::RENDER_ALPHA, hk::Data(alpha)});
  std::vector<hk::Int32> rsIds = {hk::RENDER_WIDTH, hk::RENDER_HEIGHT, hk::RENDER_SAMPLES, hk::RENDER_THREADS};
  if (root.contains("render") && root["render"].contains("parameters")) {
    const std::vector<hk::Int32> ids = setParameters(rs, root["render"]["parameters"], "/render/parameters", rsTable, true);
    rsIds.insert(rsIds.end(), ids.begin(), ids.end());
  }
  if (root.contains("document")) {
    const json& d = root["document"];
    requireObject(d, "/document");
    allowKeys(d, "/document", {"parameters"});
    if (d.contains("parameters"))
      setParameters(doc, d["parameters"], "/document/parameters", hostParamTable(kDocumentTable), true);
  }

  // Every name is known now: check the links before anything enters the document.
  std::vector<hk::Node*> targets;
  targets.reserve(links_.size());
  for (const PendingLink& link : links_) targets.push_back(resolveLink(link));
  refuseShaderCycles(targets);
  for (size_t i = 0; i < links_.size(); ++i)
    later_.push_back({links_[i].node, links_[i].id, hk::Data(hk::Link(targets[i]))});

  // Nothing can fail from here on.
  owned_.release();
  for (hk::Node* m : materials_) doc->InsertMaterial(m);
  for (hk::Node* o : objects_) doc->InsertObject(o);
  for (hk::Node* v : videoPosts_) rs->InsertUnder(v);
  for (const PendingSet& s : later_) s.node->SetParameter(s.id, s.value);
  holdToRanges(rs, rsIds);  // its values are in only now
  holdRegionOrder(rs, rsIds);
  holdRegionToFrame(rs);
  hk::SetDocumentDefaults(doc);
  searchFiles(doc);
  announceChanges();
}

namespace {

// Whether a parameter still holds what it held; numbers compare by value, whichever
// numeric kind stores them.
bool sameValue(const hk::Data& a, const hk::Data& b) {
  auto numeric = [](hk::Int32 t) {
    return t == hk::DTYPE_BOOL || t == hk::DTYPE_INT32 || t == hk::DTYPE_INT64 || t == hk::DTYPE_FLOAT;
  };
  if (numeric(a.GetType()) && numeric(b.GetType())) return a.GetFloat() == b.GetFloat();
  if (a.GetType() != b.GetType()) return false;
  switch (a.GetType()) {
    case hk::DTYPE_NONE: return true;
    case hk::DTYPE_VECTOR: return a.GetVector() == b.GetVector();
    case hk::DTYPE_STRING: return a.GetString().str() == b.GetString().str();
    case hk::DTYPE_FILENAME: return a.GetFilename().str() == b.GetFilename().str();
    case hk::DTYPE_LINK: return a.GetLink() == b.GetLink();
    default: return false;
  }
}

}  // namespace

// The document a person would have made: every value the file changed is announced as
// the attribute manager announces an edit, once all nodes are in the document, in file
// order, so what such a change sets off happens (a sky switched on as the default sky
// becomes the document's default; of two, the later one). An edit that moved a value
// the file sets later (a depth-of-field end kept from passing its start) is followed by
// that value again, as a person typing the values in file order sees: the later one holds.
// A value the file leaves as it was is no edit, so a file written from a document loads
// back as that document.
void Loader::announceChanges() const {
  struct Edit {
    const SetFromFile* set;
    hk::Data value;  // what the file gave it, held to its range
  };
  std::vector<Edit> changed;
  for (const SetFromFile& s : fromFile_) {
    const hk::Data now = s.node->GetDataInstance().GetData(s.id);
    if (!sameValue(s.before, now)) changed.push_back({&s, now});
  }
  for (const Edit& e : changed) {
    hk::Node* node = e.set->node;
    if (!sameValue(e.value, node->GetDataInstance().GetData(e.set->id))) node->SetParameter(e.set->id, e.value);
    hk::DescriptionCommand edit{e.set->id};
    node->Message(hk::MSG_DESCRIPTION_CHANGED, &edit);
  }
}


// ---- writing a document back ----

// Where the system takes `path` to: the real path of its longest leading part that is
// there, the rest as written. Taking ".." away as text instead goes up from the link, not
// from where the link leads, and so names another file.
std::filesystem::path realPlace(const std::filesystem::path& path) {
  std::filesystem::path rest;
  for (std::filesystem::path head = path; !head.empty(); head = head.parent_path()) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(head, ec);
    if (!ec) return rest.empty() ? real : real / rest;
    rest = rest.empty() ? head.filename() : head.filename() / rest;
    if (head == head.parent_path()) break;
  }
  return path;
}

// The scene text of a document, in the loader's terms: what loads back into the same
// document and writes again as the same text (keys sorted, numbers exact).
class Writer {
 public:
  Writer(const hk::Document* doc, SceneFiles files) : doc_(doc), files_(files) {}
  json write();

 private:
  json params(const hk::Node* node, const hk::Container& bc, const ParamTable& table,
              const std::function<bool(hk::Int32)>& skip) const;
  json value(const hk::Data& d, const ParamInfo* info) const;
  std::string fileName(const std::string& name) const;
  std::string typeWord(const hk::Node* node) const;
  json material(hk::Node* m) const;
  json shaders(const hk::Node* parent) const;
  json layers(const hk::Node* m) const;
  json object(hk::Node* o) const;
  json tag(hk::Node* t) const;
  json reference(const hk::Node* target) const;
  void giveKeys();
  void entry(json& j, const hk::Node* node) const;

  const hk::Document* doc_;
  SceneFiles files_;
  std::map<const hk::Node*, std::string> keys_;  // nodes a reference needs a key for
  std::set<const hk::Node*> written_;            // every node the file holds
};

// Links find nodes by name. Where a linked node's name is not its own (or it is a tag,
// which names do not reach), it gets a key: its name and its place among the keyed nodes
// of that name, "Brass#2". The number after the last '#' makes keys of different names
// differ too. Keys follow from the document alone, so writing a loaded scene again gives
// the same keys.
void Writer::giveKeys() {
  std::vector<const hk::Node*> order;
  std::map<std::string, int> names;
  std::function<void(const hk::Node*, bool)> add = [&](const hk::Node* n, bool named) {
    order.push_back(n);
    written_.insert(n);
    if (named) ++names[n->GetName().str()];
  };
  std::function<void(const hk::Node*)> shaderTree = [&](const hk::Node* parent) {
    for (const hk::Node* sh : parent->Children()) {
      add(sh, true);
      shaderTree(sh);
    }
  };
  std::function<void(const hk::Node*)> objectTree = [&](const hk::Node* o) {
    add(o, true);
    for (const hk::Node* t : o->Tags()) add(t, false);
    for (const hk::Node* c : o->Children()) objectTree(c);
  };
  for (const hk::Node* m : doc_->Materials()) {
    add(m, true);
    shaderTree(m);
  }
  for (const hk::Node* o : doc_->Objects()) objectTree(o);
  if (const hk::Node* rs = doc_->GetActiveRenderSettings())
    for (const hk::Node* v : rs->Children()) add(v, true);

  std::set<const hk::Node*> linked;
  for (const hk::Node* n : order) {
    const hk::Container& bc = n->GetDataInstance();
    for (hk::Int32 i = 0; i < bc.Count(); ++i)
      if (bc.DataAt(i)->GetType() == hk::DTYPE_LINK)
        if (const hk::Node* target = bc.DataAt(i)->GetLink().Resolve(doc_)) linked.insert(target);
  }
  std::map<std::string, int> given;
  for (const hk::Node* n : order) {
    const std::string name = n->GetName().str();
    const bool tag = n->GetKind() == hk::NODEKIND_TAG;
    if (linked.count(n) && (tag || names[name] > 1)) keys_[n] = name + "#" + std::to_string(++given[name]);
  }
}

// "name" and, where a reference needs it, "key" of a node's entry.
void Writer::entry(json& j, const hk::Node* node) const {
  j["name"] = node->GetName().str();
  auto it = keys_.find(node);
  if (it != keys_.end()) j["key"] = it->second;
}

// A link to a node of the file; null for one outside it (no scene form).
json Writer::reference(const hk::Node* target) const {
  if (!target || !written_.count(target)) return nullptr;
  json j{{"link", target->GetName().str()}};
  auto it = keys_.find(target);
  if (it != keys_.end()) j["key"] = it->second;
  return j;
}

std::string Writer::typeWord(const hk::Node* node) const {
  if (const HostType* t = hostType(node->GetType())) return t->word;
  if (const hk::PluginRecord* rec = hk::FindPlugin(node->GetType())) return rec->name.str();
  return std::to_string(node->GetType());
}

// A file name as files_ asks. A relative name is named by an absolute path that leads to
// the file the host's search finds, or to the place it looked for it at when it found none;
// a name stays as it is when the working folder cannot be had.
std::string Writer::fileName(const std::string& name) const {
  if (files_ != SceneFiles::Absolute || name.empty() || !std::filesystem::path(name).is_relative()) return name;
  hk::Filename where;
  hk::FindTextureFile(doc_->GetDocumentPath(), hk::Filename(name), hk::Filename(), &where);
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(where.str(), ec);
  if (ec) return name;
  // The folder's real path, not the path as found: the same file, and no "scenes/.." in the name.
  // The entry keeps its own name, so a link the search found stays that link.
  return (realPlace(absolute.parent_path()) / absolute.filename()).string();
}

json Writer::value(const hk::Data& d, const ParamInfo* info) const {
  const hk::Int32 kind = info ? info->kind : 0;
  switch (d.GetType()) {
    case hk::DTYPE_BOOL:
    case hk::DTYPE_INT32:
    case hk::DTYPE_FLOAT:
      if (kind == hk::DESCKIND_BOOL || (kind == 0 && d.GetType() == hk::DTYPE_BOOL)) return d.GetBool();
      if (kind == hk::DESCKIND_FLOAT || (kind == 0 && d.GetType() == hk::DTYPE_FLOAT)) return d.GetFloat();
      return d.GetInt32();
    case hk::DTYPE_VECTOR: {
      const hk::Vector v = d.GetVector();
      return json::array({v.x, v.y, v.z});
    }
    case hk::DTYPE_STRING: return kind == hk::DESCKIND_FILENAME ? fileName(d.GetString().str()) : d.GetString().str();
    case hk::DTYPE_FILENAME: return fileName(d.GetFilename().str());
    case hk::DTYPE_LINK: return reference(d.GetLink().Resolve(doc_));
    default: return nullptr;  // containers, custom data and matrices have no scene form
  }
}

json Writer::params(const hk::Node*, const hk::Container& bc, const ParamTable& table,
                    const std::function<bool(hk::Int32)>& skip) const {
  std::map<hk::Int32, std::string> symbols;
  for (const auto& [symbol, id] : table.bySymbol) symbols[id] = symbol;
  json out = json::object();
  for (hk::Int32 i = 0; i < bc.Count(); ++i) {
    const hk::Int32 id = bc.IdAt(i);
    if (skip && skip(id)) continue;
    const ParamInfo* info = table.find(id);
    if (info && (info->kind == hk::DESCKIND_GROUP || info->kind == hk::DESCKIND_BUTTON ||
                 info->kind == hk::DESCKIND_SEPARATOR || info->kind == hk::DESCKIND_BITMAP))
      continue;
    json v = value(*bc.DataAt(i), info);
    if (v.is_null()) continue;
    auto it = symbols.find(id);
    out[it != symbols.end() ? it->second : std::to_string(id)] = std::move(v);
  }
  return out;
}

json Writer::shaders(const hk::Node* parent) const {
  json list = json::array();
  for (hk::Node* s : parent->Children()) {
    json j{{"type", typeWord(s)}};
    entry(j, s);
    json p = params(s, s->GetDataInstance(), paramTableFor(s), nullptr);
    if (!p.empty()) j["parameters"] = std::move(p);
    json sub = shaders(s);
    if (!sub.empty()) j["shaders"] = std::move(sub);
    list.push_back(std::move(j));
  }
  return list;
}

json Writer::layers(const hk::Node* m) const {
  json list = json::array();
  const ParamTable table = layerParamTable();
  hk::ReflectionLayer layer;
  for (hk::Int32 i = 0; hk::GetReflectionLayer(m, i, &layer); ++i) {
    const hk::Int32 base = hk::ReflectionLayerBase(layer.id);
    hk::Container own;
    const hk::Container& bc = m->GetDataInstance();
    for (hk::Int32 k = 0; k < bc.Count(); ++k)
      if (bc.IdAt(k) >= base && bc.IdAt(k) < base + hk::kReflectionLayerSpan) own.SetData(bc.IdAt(k) - base, *bc.DataAt(k));
    json j{{"purpose", layer.purpose == hk::REFLECTIONLAYER_PURPOSE_SPECULAR ? "specular" : "reflection"}};
    json p = params(m, own, table, nullptr);
    if (!p.empty()) j["parameters"] = std::move(p);
    list.push_back(std::move(j));
  }
  return list;
}

bool isLayerId(hk::Int32 id) { return id == hk::STANDARD_LAYERS || id >= hk::ReflectionLayerBase(0); }

json Writer::material(hk::Node* m) const {
  json j{{"type", typeWord(m)}};
  entry(j, m);
  if (m->GetBit(hk::NBIT_ACTIVE)) j["selected"] = true;
  const bool standard = m->GetType() == hk::TYPE_STANDARD_MATERIAL;
  json p = params(m, m->GetDataInstance(), paramTableFor(m), [&](hk::Int32 id) { return standard && isLayerId(id); });
  if (!p.empty()) j["parameters"] = std::move(p);
  json s = shaders(m);
  if (!s.empty()) j["shaders"] = std::move(s);
  if (standard) {
    json l = layers(m);
    if (!l.empty()) j["layers"] = std::move(l);
  }
  return j;
}

json Writer::tag(hk::Node* t) const {
  json j{{"type", typeWord(t)}};
  entry(j, t);
  const hk::Container& bc = t->GetDataInstance();
  if (t->GetType() == hk::TYPE_TEXTURE_TAG) {
    // A plain name where it is the material's own, as scenes are written by hand.
    json m = reference(bc.GetLink(hk::TEXTURETAG_MATERIAL, doc_));
    if (m.is_object()) j["material"] = m.contains("key") ? m : m["link"];
  }
  if (t->GetType() == hk::TYPE_SELECTION_TAG) {
    json polys = json::array();
    if (const hk::Container* list = bc.GetContainerInstance(hk::SELECTIONTAG_POLYGONS))
      for (hk::Int32 i = 0; i < list->Count(); ++i) polys.push_back(list->DataAt(i)->GetInt32());
    j["polygons"] = std::move(polys);
  }
  json p = params(t, bc, paramTableFor(t), [](hk::Int32 id) {
    return id == hk::TEXTURETAG_MATERIAL || id == hk::SELECTIONTAG_POLYGONS;
  });
  if (!p.empty()) j["parameters"] = std::move(p);
  return j;
}

json Writer::object(hk::Node* o) const {
  json j{{"type", typeWord(o)}};
  entry(j, o);
  if (!o->IsEnabled()) j["enabled"] = false;
  const hk::Matrix& m = o->GetMl();
  auto vec = [](const hk::Vector& v) { return json::array({v.x, v.y, v.z}); };
  const bool axesPlain = m.v1 == hk::Vector(1, 0, 0) && m.v2 == hk::Vector(0, 1, 0) && m.v3 == hk::Vector(0, 0, 1);
  if (!axesPlain) j["matrix"] = json::array({vec(m.v1), vec(m.v2), vec(m.v3), vec(m.off)});
  else if (!(m.off == hk::Vector())) j["position"] = vec(m.off);
  const hk::Container& bc = o->GetDataInstance();
  if (o->GetType() == hk::TYPE_POLYGON) {
    auto list = [&](hk::Int32 id) { return bc.GetContainerInstance(id); };
    json points = json::array(), polys = json::array();
    std::vector<size_t> corners;
    if (const hk::Container* c = list(hk::POLYGON_POINTS))
      for (hk::Int32 i = 0; i < c->Count(); ++i) points.push_back(vec(c->DataAt(i)->GetVector()));
    if (const hk::Container* c = list(hk::POLYGON_POLYS)) {
      for (hk::Int32 i = 0; i < c->Count(); ++i) {
        const hk::Container* p = c->DataAt(i)->GetContainer();
        json poly = json::array();
        for (hk::Int32 k = 0; p && k < 4; ++k) poly.push_back(p->GetInt32(k));
        if (poly.size() == 4 && poly[3] == poly[2]) poly.erase(3);  // a triangle repeats its third point
        corners.push_back(poly.size());
        polys.push_back(std::move(poly));
      }
    }
    j["points"] = std::move(points);
    j["polygons"] = std::move(polys);
    auto uv = [](const hk::Vector& v) { return v.z == 0.0 ? json::array({v.x, v.y}) : json::array({v.x, v.y, v.z}); };
    if (const hk::Container* c = list(hk::POLYGON_POINT_UVS)) {
      json uvs = json::array();
      for (hk::Int32 i = 0; i < c->Count(); ++i) uvs.push_back(uv(c->DataAt(i)->GetVector()));
      j["uvs"] = std::move(uvs);
    }
    if (const hk::Container* c = list(hk::POLYGON_UVS)) {
      json all = json::array();
      for (hk::Int32 i = 0; i < c->Count(); ++i) {
        const hk::Container* p = c->DataAt(i)->GetContainer();
        json one = json::array();
        for (size_t k = 0; p && k < (size_t(i) < corners.size() ? corners[i] : 4); ++k)
          one.push_back(uv(p->GetVector(static_cast<hk::Int32>(k))));
        all.push_back(std::move(one));
      }
      j["polygonUvs"] = std::move(all);
    }
    if (const hk::Container* c = list(hk::POLYGON_SELECTION)) {
      json sel = json::array();
      for (hk::Int32 i = 0; i < c->Count(); ++i) sel.push_back(c->DataAt(i)->GetInt32());
      j["selected"] = std::move(sel);
    }
  }
  json p = params(o, bc, paramTableFor(o), [](hk::Int32 id) {
    return id == hk::POLYGON_POINTS || id == hk::POLYGON_POLYS || id == hk::POLYGON_UVS ||
           id == hk::POLYGON_POINT_UVS || id == hk::POLYGON_SELECTION;
  });
  if (!p.empty()) j["parameters"] = std::move(p);
  json tags = json::array();
  for (hk::Node* t : o->Tags()) tags.push_back(tag(t));
  if (!tags.empty()) j["tags"] = std::move(tags);
  json children = json::array();
  for (hk::Node* c : o->Children()) children.push_back(object(c));
  if (!children.empty()) j["children"] = std::move(children);
  return j;
}

json Writer::write() {
  giveKeys();
  json root = json::object();
  json materials = json::array(), objects = json::array(), posts = json::array();
  for (hk::Node* m : doc_->Materials()) materials.push_back(material(m));
  for (hk::Node* o : doc_->Objects()) objects.push_back(object(o));
  if (!materials.empty()) root["materials"] = std::move(materials);
  if (!objects.empty()) root["objects"] = std::move(objects);
  if (hk::Node* rs = doc_->GetActiveRenderSettings()) {
    const hk::Container& bc = rs->GetDataInstance();
    json r{{"width", bc.GetInt32(hk::RENDER_WIDTH, 640)},
           {"height", bc.GetInt32(hk::RENDER_HEIGHT, 480)},
           {"samples", bc.GetInt32(hk::RENDER_SAMPLES, 1)},
           {"threads", bc.GetInt32(hk::RENDER_THREADS, 0)},
           {"alpha", bc.GetBool(hk::RENDER_ALPHA)}};
    json p = params(rs, bc, hostParamTable(kRenderSettingsTable), [](hk::Int32 id) {
      return id == hk::RENDER_WIDTH || id == hk::RENDER_HEIGHT || id == hk::RENDER_SAMPLES ||
             id == hk::RENDER_THREADS || id == hk::RENDER_ALPHA;
    });
    if (!p.empty()) r["parameters"] = std::move(p);
    root["render"] = std::move(r);
    for (hk::Node* v : rs->Children()) {
      json j{{"type", typeWord(v)}};
      entry(j, v);
      if (v->GetBit(hk::NBIT_DISABLED)) j["enabled"] = false;
      json vp = params(v, v->GetDataInstance(), paramTableFor(v), nullptr);
      if (!vp.empty()) j["parameters"] = std::move(vp);
      posts.push_back(std::move(j));
    }
  }
  if (!posts.empty()) root["videoposts"] = std::move(posts);
  auto* doc = const_cast<hk::Document*>(doc_);
  json dp = params(doc, doc->GetSettingsInstance(), hostParamTable(kDocumentTable), nullptr);
  if (!dp.empty()) root["document"] = json{{"parameters", std::move(dp)}};
  return root;
}

// Takes a parsed tree apart from its leaves up, without asking for memory. The library's
// own destructor first moves the elements of every list onto a stack of its own; when the
// parser has just run out of memory, that stack cannot be had either, and a destructor
// that throws ends the process.
void dismantle(json& j) noexcept {
  if (j.is_array()) {
    json::array_t& items = j.get_ref<json::array_t&>();
    while (!items.empty()) {
      dismantle(items.back());
      items.pop_back();
    }
  } else if (j.is_object()) {
    json::object_t& members = j.get_ref<json::object_t&>();
    while (!members.empty()) {
      const auto last = std::prev(members.end());
      dismantle(last->second);
      members.erase(last);
    }
  }
}

// The tree of a scene file, also one the parser left half built; taken apart by dismantle
// however loading ends. The text check stops the parser before kMaxTextDepth brackets,
// which bounds the recursion.
struct ParsedScene {
  json root;
  ParsedScene() = default;
  ParsedScene(const ParsedScene&) = delete;
  ParsedScene& operator=(const ParsedScene&) = delete;
  ~ParsedScene() { dismantle(root); }
};

}  // namespace

std::string scenePathProblem(const std::string& file) {
  // Opened without waiting, as every file a run reads: a FIFO would wait, /dev/zero never ends.
  std::string why;
  const int fd = hk::OpenToRead(file, kSceneFileWords, &why);
  if (fd >= 0) close(fd);
  return why;
}

void holdRenderRegion(hk::Document* doc) {
  if (hk::Node* rs = doc ? doc->GetActiveRenderSettings() : nullptr) holdRegionToFrame(rs);
}

bool loadScene(const std::string& file, hk::Document* doc, std::string* error, std::vector<std::string>* filesRead) {
  auto report = [&](const std::string& line) {
    if (error) *error = hk::PrintableText(file) + ": " + line;
    return false;
  };
  if (!doc) return report("no document to load into");
  std::string text, why;
  if (!hk::ReadTextFile(file, kSceneFileWords, text, &why)) return report(why);

  // A syntax error before the problem the text check found is what a person meets first:
  // the parser reads up to the problem only, and the problem counts when it reads that far.
  // What the parser is not asked to judge: brackets nested deeper than kMaxTextDepth, a key
  // twice in one object, a number too large for a double, a NUL byte.
  const std::optional<hk::JsonTextProblem> problem = hk::CheckJsonText(text, kMaxTextDepth);
  ParsedScene parsed;
  json& root = parsed.root;
  try {
    // The parser's own tree builder, into a tree this function owns (see ParsedScene).
    nlohmann::detail::json_sax_dom_parser<json> builder(root);
    json::sax_parse(problem ? std::string_view(text).substr(0, problem->byte) : std::string_view(text), &builder);
  } catch (const json::parse_error& e) {
    if (!problem || e.byte <= problem->byte) {
      // The library's text starts with its own id and position; keep only the reason.
      return report(hk::JsonTextPlace(text, e.byte) + ": " + excerpt(hk::JsonErrorReason(e.what()), 3 * kShownChars));
    }
  } catch (const std::bad_alloc&) {
    throw;  // the runner names the phase that ran out of memory
  } catch (const std::exception& e) {
    return report(std::string("cannot parse the file: ") + excerpt(e.what(), 3 * kShownChars));
  }
  if (problem) return report(hk::JsonTextPlace(text, problem->byte + 1) + ": " + problem->what);

  try {
    Loader loader;
    loader.load(root, doc);
    if (filesRead) *filesRead = loader.filesFound();
  } catch (const SceneError& e) {
    return report((e.place.empty() ? std::string("/") : shortPlace(e.place)) + ": " + e.what);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return report(std::string("cannot load the scene: ") + e.what());
  }
  return true;
}

std::string writeScene(const hk::Document* doc, SceneFiles files) {
  if (!doc) return std::string();
  // Written with sorted keys: the same document gives the same text.
  return nlohmann::json(Writer(doc, files).write()).dump(2) + "\n";
}

bool writeSceneFile(const hk::Document* doc, const std::string& file, std::string* error) {
  std::ofstream out(file, std::ios::binary);
  out << writeScene(doc);
  out.close();
  if (!out) {
    if (error) *error = file + ": cannot write the scene file";
    return false;
  }
  return true;
}

}  // namespace qw
