/*
 * Supplies the host's default behaviour for the plug-in base classes and keeps one process-wide
 * registry of plug-in records and icons. Each Register function builds a PluginRecord and hands it
 * to addRecord. addRecord turns away ids that are not positive, ids refused through
 * testing::RefuseRegistration, and ids already held by a record of the same class, where libraries
 * form one class and every other kind forms the other. A turned-away record has its command or
 * custom GUI object deleted. FindPlugin, GetLibrary and RegisteredPlugins read the records in
 * registration order, and resetRegistry empties records, refusals and icons together.
 */
#include "hostkit/plugin.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "hostkit/bitmap.h"
#include "hostkit/description.h"
#include "hostkit/gui.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "host_internal.h"

namespace hk {

// ---- base classes: the host's default behaviour ----

NodeData::~NodeData() = default;
bool NodeData::Init(Node*) { return true; }
void NodeData::Free(Node*) {}
bool NodeData::Message(Node*, Int32, void*) { return true; }
// Loads the description string registered for the node's type at most once per flags value. If the
// loaded flag is already set, by an earlier call or by the plug-in, it returns true at once. A
// type with no record, or with an empty description, also counts as success, but nothing is loaded
// and the flag stays clear.
bool NodeData::GetDescription(Node* node, Description* description, UInt32& flags) {
  if (!node || !description) return false;
  if (flags & DESCFLAGS_DESC_LOADED) return true;  // the plug-in filled it already
  const PluginRecord* rec = FindPlugin(node->GetType());
  if (!rec || rec->description.IsEmpty()) return true;
  if (!description->LoadDescription(rec->description)) return false;
  flags |= DESCFLAGS_DESC_LOADED;
  return true;
}
bool NodeData::GetParameter(Node*, Int32, Data&, UInt32&) { return false; }
bool NodeData::SetParameter(Node*, Int32, const Data&, UInt32&) { return false; }
bool NodeData::GetEnabling(Node*, Int32, const Data&, UInt32, const Container*) { return true; }
bool NodeData::CopyTo(NodeData*, const Node*, Node*) { return true; }

bool ObjectData::RegisterExecution(Node*, ExecutionList*) { return true; }
Int32 ObjectData::Execute(Node*, Document*) { return 0; }
Int32 SceneHookData::Execute(Node*, Document*, Int32) { return 0; }
Int32 ObjectData::Draw(Node*, Int32, View*) { return DRAWRESULT_SKIP; }
bool ObjectData::BuildGeometry(Node*, Document*) { return false; }
bool SceneHookData::Draw(Node*, Document*, View*, Int32, Int32) { return false; }

bool PrefsDialogObject::SetDefaultValue(Int32, Description*) { return true; }

CommandData::~CommandData() = default;
bool CommandData::Execute(Document*) { return true; }
bool CommandData::ExecuteOptions(Document*) { return false; }
Int32 CommandData::GetState(Document*) { return 1; }

CustomGuiData::~CustomGuiData() = default;
iCustomGui* CustomGuiData::Alloc(const Container&) { return nullptr; }
void CustomGuiData::Free(iCustomGui*) {}
const char* CustomGuiData::GetResourceSymbol() { return nullptr; }
Int32 CustomGuiData::GetDataTypes(const Int32*& types) {
  types = nullptr;
  return 0;
}

const char* PluginKindName(Int32 kind) {
  switch (kind) {
    case PLUGIN_MATERIAL: return "material";
    case PLUGIN_COMMAND: return "command";
    case PLUGIN_OBJECT: return "object";
    case PLUGIN_SHADER: return "shader";
    case PLUGIN_TAG: return "tag";
    case PLUGIN_VIDEOPOST: return "videopost";
    case PLUGIN_SCENEHOOK: return "scenehook";
    case PLUGIN_LIBRARY: return "library";
    case PLUGIN_CUSTOMGUI: return "customgui";
    case PLUGIN_PREFS: return "prefs";
  }
  return "unknown";
}

// ---- registry ----

namespace {

// records owns every kept record, and refused holds ids that addRecord must turn down. icons owns
// one private bitmap copy per id. iconCounts counts every successful RegisterIcon per id,
// including calls that replace an earlier icon.
struct Registry {
  std::vector<std::unique_ptr<PluginRecord>> records;
  std::set<Int32> refused;
  std::map<Int32, Bitmap*> icons;
  std::map<Int32, Int32> iconCounts;
};

Registry& registry() {
  static Registry r;
  return r;
}

void dropRecord(PluginRecord& rec) {
  // Plug-ins allocate these through the host allocator, so they go back the same way.
  DeleteObj(rec.command);
  DeleteObj(rec.customGui);
}

// Example: a library and a custom GUI may both hold id 5. A command registered after an object
// with id 5 clashes with it and is refused.
bool addRecord(PluginRecord rec) {
  Registry& r = registry();
  // Libraries have ids of their own: a custom GUI and its library share one.
  bool clash = false;
  for (const auto& held : r.records)
    clash = clash || (held->id == rec.id && (held->kind == PLUGIN_LIBRARY) == (rec.kind == PLUGIN_LIBRARY));
  // A refused record still goes through dropRecord, so a command or GUI object passed in is
  // deleted even though false is returned. The caller must not use it afterwards.
  if (r.refused.count(rec.id) || clash || rec.id <= 0) {
    dropRecord(rec);
    return false;
  }
  r.records.push_back(std::make_unique<PluginRecord>(std::move(rec)));
  return true;
}

}  // namespace

bool RegisterNodePlugin(Int32 kind, Int32 id, const String& name, Int32 info, DataAllocator alloc,
                        const String& description, Int32 extra) {
  // Without an allocator nothing is registered and nothing is deleted.
  if (!alloc) return false;
  PluginRecord rec;
  rec.kind = kind;
  rec.id = id;
  rec.name = name;
  rec.info = info;
  rec.alloc = alloc;
  rec.description = description;
  rec.extra = extra;
  return addRecord(std::move(rec));
}

bool RegisterPrefsPlugin(Int32 id, const String& name, const String& description, DataAllocator alloc) {
  return RegisterNodePlugin(PLUGIN_PREFS, id, name, 0, alloc, description);
}
bool RegisterObjectPlugin(Int32 id, const String& name, Int32 info, DataAllocator alloc, const String& description) {
  return RegisterNodePlugin(PLUGIN_OBJECT, id, name, info, alloc, description);
}
bool RegisterMaterialPlugin(Int32 id, const String& name, Int32 info, DataAllocator alloc,
                            const String& description) {
  return RegisterNodePlugin(PLUGIN_MATERIAL, id, name, info, alloc, description);
}
bool RegisterShaderPlugin(Int32 id, const String& name, Int32 info, DataAllocator alloc, const String& description) {
  return RegisterNodePlugin(PLUGIN_SHADER, id, name, info, alloc, description);
}
bool RegisterVideoPostPlugin(Int32 id, const String& name, Int32 info, DataAllocator alloc,
                             const String& description, Int32 videoPostType) {
  return RegisterNodePlugin(PLUGIN_VIDEOPOST, id, name, info, alloc, description, videoPostType);
}
bool RegisterSceneHookPlugin(Int32 id, const String& name, Int32 info, DataAllocator alloc, Int32 priority) {
  return RegisterNodePlugin(PLUGIN_SCENEHOOK, id, name, info, alloc, String(), priority);
}
bool RegisterCommandPlugin(Int32 id, const String& name, Int32 info, const Bitmap* icon, const String& help,
                           CommandData* command) {
  PluginRecord rec;
  rec.kind = PLUGIN_COMMAND;
  rec.id = id;
  rec.name = name;
  rec.info = info;
  rec.description = help;
  rec.command = command;
  // A null command returns false before the registry is touched.
  if (!command) return false;
  if (!addRecord(std::move(rec))) return false;
  // The menus show the command with its icon, kept like every other icon.
  if (icon) RegisterIcon(id, icon, 0, 0, -1, -1, 0);
  return true;
}
bool RegisterLibrary(Int32 id, const void* functionTable, Int32 size) {
  // The table's size must at least cover the header, the header's own size must match it, and its
  // version must not be older than LIBRARY_VERSION. Only the pointer is stored, so the table must
  // stay valid while it is registered.
  if (!functionTable || size < static_cast<Int32>(sizeof(LibraryHeader))) return false;
  const auto* header = static_cast<const LibraryHeader*>(functionTable);
  if (header->size != size || header->version < LIBRARY_VERSION) return false;
  PluginRecord rec;
  rec.kind = PLUGIN_LIBRARY;
  rec.id = id;
  rec.library = functionTable;
  rec.librarySize = size;
  return addRecord(std::move(rec));
}
bool RegisterCustomGuiPlugin(Int32 id, const String& name, Int32 info, CustomGuiData* gui) {
  PluginRecord rec;
  rec.kind = PLUGIN_CUSTOMGUI;
  rec.id = id;
  rec.name = name;
  rec.info = info;
  rec.customGui = gui;
  if (!gui) return false;
  return addRecord(std::move(rec));
}

PluginRecord* FindPlugin(Int32 id, Int32 kind) {
  for (auto& rec : registry().records) {
    // Kind 0 matches any kind except libraries, so a custom GUI and its library with the same id
    // are still found apart. The first match in registration order wins.
    if (rec->id == id && (kind == 0 ? rec->kind != PLUGIN_LIBRARY : rec->kind == kind)) return rec.get();
  }
  return nullptr;
}

std::vector<const PluginRecord*> RegisteredPlugins() {
  std::vector<const PluginRecord*> out;
  for (auto& rec : registry().records) out.push_back(rec.get());
  return out;
}

const void* GetLibrary(Int32 id, Int32 minSize) {
  const PluginRecord* rec = FindPlugin(id, PLUGIN_LIBRARY);
  // minSize lets a caller refuse a table shorter than the layout it expects.
  if (!rec || rec->librarySize < minSize) return nullptr;
  return rec->library;
}

// ---- icons ----

bool RegisterIcon(Int32 id, const Bitmap* bmp, Int32 x, Int32 y, Int32 w, Int32 h, Int32 /*flags*/) {
  if (!bmp || bmp->IsEmpty()) return false;
  // A negative width or height means up to the bitmap's edge. For example, on a 64 x 32 bitmap, x
  // = 16 and w = -1 gives w = 48. The check that follows refuses any rectangle that reaches
  // outside the bitmap.
  if (w < 0) w = bmp->GetBw() - x;
  if (h < 0) h = bmp->GetBh() - y;
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > bmp->GetBw() || y + h > bmp->GetBh()) return false;
  Bitmap* copy = Bitmap::Alloc(HK_HERE);
  if (!copy) return false;
  // Four-channel sources keep alpha as RGBA float at 128 bits, and all others become RGB float at
  // 96 bits. The line buffer holds four floats per pixel, which is enough for either format.
  const Int32 bits = bmp->GetChannelCount() == 4 ? 128 : 96;
  if (copy->Init(w, h, bits) != IMAGERESULT_OK) {
    Bitmap::Free(copy);
    return false;
  }
  std::vector<float> line(static_cast<size_t>(w) * 4);
  const Int32 fmt = bits == 128 ? PIXELFORMAT_RGBA_F32 : PIXELFORMAT_RGB_F32;
  for (Int32 row = 0; row < h; ++row) {
    bmp->GetPixelCnt(x, y + row, w, line.data(), fmt);
    copy->SetPixelCnt(0, row, w, line.data(), fmt);
  }
  // The source's icon scale is carried over, or 1.0 when it has none.
  copy->SetProperty(BITMAP_PROPERTY_ICON_SCALE, bmp->GetProperty(BITMAP_PROPERTY_ICON_SCALE, 1.0));
  Registry& r = registry();
  auto it = r.icons.find(id);
  if (it != r.icons.end()) Bitmap::Free(it->second);  // replaced, not leaked
  r.icons[id] = copy;
  // The count grows on replacements too, so it tells how often an id was registered, not how many
  // icons are held.
  ++r.iconCounts[id];
  return true;
}

const Bitmap* GetIcon(Int32 id) {
  auto it = registry().icons.find(id);
  return it == registry().icons.end() ? nullptr : it->second;
}

Int32 IconRegistrationCount(Int32 id) {
  auto it = registry().iconCounts.find(id);
  return it == registry().iconCounts.end() ? 0 : it->second;
}

namespace testing {
// A refusal affects later registrations only; records already held stay.
void RefuseRegistration(Int32 id, bool refuse) {
  if (refuse)
    registry().refused.insert(id);
  else
    registry().refused.erase(id);
}
}  // namespace testing

// Pointers handed out earlier by FindPlugin, RegisteredPlugins and GetIcon refer to freed memory
// once this runs.
void HostInternals::resetRegistry() {
  Registry& r = registry();
  for (auto& rec : r.records) dropRecord(*rec);
  r.records.clear();
  r.refused.clear();
  for (auto& [id, bmp] : r.icons) Bitmap::Free(bmp);
  r.icons.clear();
  r.iconCounts.clear();
}

}  // namespace hk
