// Nodes and documents: objects, tags, materials, shaders, video posts, scene hooks,
// render settings. A node of a registered plug-in type carries the plug-in's NodeData.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <unordered_map>
#include <vector>

#include "hostkit/base.h"
#include "hostkit/container.h"

namespace hk {

class Bitmap;
class Document;
class NodeData;

enum NodeKind : Int32 {
  NODEKIND_OBJECT = 1,
  NODEKIND_TAG = 2,
  NODEKIND_MATERIAL = 3,
  NODEKIND_SHADER = 4,
  NODEKIND_VIDEOPOST = 5,
  NODEKIND_SCENEHOOK = 6,
  NODEKIND_RENDERSETTINGS = 7,
  NODEKIND_PREFS = 8,
  NODEKIND_DOCUMENT = 9,
  NODEKIND_HOLDER = 10,
};

// Host node types. Kind bases answer IsInstanceOf for every node of their kind.
enum : Int32 {
  TYPE_BASE_OBJECT = 5001,
  TYPE_BASE_TAG = 5002,
  TYPE_BASE_MATERIAL = 5003,
  TYPE_BASE_SHADER = 5004,
  TYPE_BASE_VIDEOPOST = 5005,
  TYPE_BASE_SCENEHOOK = 5006,
  TYPE_DOCUMENT = 5007,
  TYPE_RENDERSETTINGS = 5008,
  TYPE_POLYGON = 5100,   // polygon mesh object
  TYPE_LIGHT = 5102,     // light object
  TYPE_CAMERA = 5103,
  TYPE_NULL = 5104,      // empty object that only groups children
  TYPE_SPHERE = 5105,
  TYPE_PLANE = 5106,
  TYPE_BOX = 5107,
  TYPE_TEXTURE_TAG = 5616,       // assigns a material to an object
  TYPE_SELECTION_TAG = 5673,     // a named polygon selection (texture tags restrict to it by name)
  TYPE_STANDARD_MATERIAL = 5703, // the host's own material
  TYPE_COLOR_SHADER = 5832,
  TYPE_BITMAP_SHADER = 5833,
  TYPE_CHECKER_SHADER = 5840,    // two colours in squares over the texture coordinates
  TYPE_HOLDER = 5150,            // ties nodes to a document without listing them (Node::AllocHolder)
  TYPE_LAYER_SHADER = 1011109,   // two shaders combined (hostkit/shader.h)
  TYPE_FILTER_SHADER = 1011128,  // one shader scaled or inverted (hostkit/shader.h)
  TYPE_MULTIPASS_VIDEOPOST = 300001048,  // the host's multi-pass output entry of the render
                                         // settings (a video post; hostkit/render.h)
};

// Node bits.
enum : UInt32 {
  NBIT_ACTIVE = 1u << 0,   // selected
  NBIT_HIDDEN = 1u << 1,
  NBIT_DISABLED = 1u << 2,  // switched off in its list (a video post the renderer and viewport skip)
};

// Object state tests (Node::GetObjectState).
enum : Int32 {
  OBJECTSTATE_RENDER_OFF = 1,  // 1 while the object takes no part in renders (enabled switch off)
  OBJECTSTATE_ENABLED = 2,  // 1 while the object's enabled switch is on (Node::SetEnabled), else 0
};

// Dirty kinds; GetDirty(DIRTY_ALL) sums every kind. IsDirty takes the same bits: 6 =
// DIRTY_MATRIX | DIRTY_CHILDREN asks whether the node was moved or its children changed,
// leaving out its parameters (which a plug-in may itself have just written).
enum : UInt32 {
  DIRTY_DATA = 1u << 0,
  DIRTY_MATRIX = 1u << 1,
  DIRTY_CHILDREN = 1u << 2,  // children or tags; on a material: what it draws with (shaders, environment)
  DIRTY_CACHE = 1u << 3,     // the host rebuilt what it keeps for the node (MaterialUpdate)
  DIRTY_ALL = 0xffffffffu,
};

// Host node messages (sent to every node; plug-ins may answer them).
enum : Int32 {
  MSG_UPDATE = 5,              // sent by a plug-in to a node it has changed
  MSG_DESCRIPTION_COMMAND = 18,  // a button was pressed; data: DescriptionCommand (PressDescriptionButton)
  MSG_DESCRIPTION_CHANGED = 19,  // a person changed a parameter; data: DescriptionCommand (UserSetParameter)
  MSG_DESCRIPTION_GETBITMAP = 27,  // the bitmap a description element shows; data: DescriptionGetBitmap
  MSG_GETCUSTOMICON = 1001090,     // the icon the node shows in lists; data: GetCustomIconData
  MSG_REFRESH_INFO_TEXT = 200000169,  // rebuild texts shown about the plug-in; no data
};
struct DescriptionCommand {
  Int32 id = 0;
};
// The receiver sets `bitmap` to a new tracked bitmap, which the sender then owns.
struct DescriptionGetBitmap {
  Int32 id = 0;
  Bitmap* bitmap = nullptr;
};
// The receiver draws into `icon->bitmap` (the host's, already sized) and sets `answered`.
struct IconData {
  Bitmap* bitmap = nullptr;
};
struct GetCustomIconData {
  IconData* icon = nullptr;
  Int32 answered = 0;
};

// Document parameters (Node::GetParameter on a document).
enum : Int32 {
  DOCUMENT_PATH = 1012,  // file name: the folder the document was loaded from
};

// Material parameters the host answers itself (Node::GetParameter on any material).
enum : Int32 {
  MATERIAL_ASSIGNMENTS = 200000029,  // NodeArrayData: the document's texture tags that link the material
};

// Custom data: a list of nodes by link (CUSTOMDATA_NODE_ARRAY).
enum : Int32 { CUSTOMDATA_NODE_ARRAY = 200000027 };
class HK_API NodeArrayData : public CustomData {
 public:
  Int32 CustomTypeId() const override { return CUSTOMDATA_NODE_ARRAY; }
  std::unique_ptr<CustomData> Clone() const override;
  std::vector<Link> links;
};

// Info flags that object and scene-hook plug-ins pass at registration. The host keeps
// them with the registration (PluginRecord::info) and acts on none of them.
enum : Int32 {
  OBJECTINFO_GENERATOR = 0x4,             // makes geometry of its own
  OBJECTINFO_INPUT = 0x8,                 // takes its child objects as input
  OBJECTINFO_EXECUTION = 0x8000,          // asks for Execute through RegisterExecution
  OBJECTINFO_HIDE_FROM_MENU = 0x10000000, // the host lists it in no menu of its own
  SCENEHOOKINFO_DOCUMENT_EVENTS = 0x20000000,  // wants the document events
};

// Document events, sent to every scene hook of the document as MSG_DOCUMENTINFO.
enum : Int32 {
  MSG_DOCUMENTINFO = 1001078,
  DOCUMENTINFO_ACTIVATED = 1000,   // the document became the active one
  DOCUMENTINFO_OPENED = 1001,      // the document was loaded from a file
  DOCUMENTINFO_MERGED = 1002,      // another file was merged into the document
  DOCUMENTINFO_CLOSING = 1008,     // the document is about to be freed
  DOCUMENTINFO_OBJECT_ADDED = 1010,  // an object was inserted (object: the object)
  DOCUMENTINFO_EXPORTING = 1021,   // the document is being prepared for export
};
// When the host sends them: ACTIVATED from InsertDocument / SetActiveDocument (and when
// freeing the active document makes another active); OPENED by whoever loaded the
// document (the runner, after the scene file); CLOSING at the start of Document::Free;
// OBJECT_ADDED from Document::InsertObject and Node::InsertUnder into a document's tree;
// MERGED and EXPORTING have no host action that sends them (Document::SendInfo does).
struct DocumentInfo {
  Int32 type = 0;
  Document* doc = nullptr;
  Node* object = nullptr;
};

class HK_API Node {
 public:
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  virtual ~Node();

  // Makes a node of `type`: a host type, or a registered plug-in type whose allocator
  // and Init run here. Null when the type is unknown or the plug-in's Init refuses.
  static Node* Alloc(Int32 type, const char* file, int line);
  // Frees the node with its children and tags (the plug-in's Free runs first).
  static void Free(Node*& node);
  template <class T>
  static void FreeAs(T*& node) {
    Node* n = node;
    Free(n);
    node = nullptr;
  }

  Int32 GetType() const { return type_; }
  NodeKind GetKind() const { return kind_; }
  bool IsInstanceOf(Int32 type) const;
  UInt64 Serial() const { return serial_; }

  const String& GetName() const { return name_; }
  void SetName(const String& name) { name_ = name; }

  Container& GetDataInstance() { return data_; }
  const Container& GetDataInstance() const { return data_; }

  void SetBit(UInt32 bit) { bits_ |= bit; }
  void DelBit(UInt32 bit) { bits_ &= ~bit; }
  bool GetBit(UInt32 bit) const { return (bits_ & bit) != 0; }

  UInt32 GetDirty(UInt32 kinds) const;
  void SetDirty(UInt32 kinds);
  // True when any of the kinds changed since this node's last IsDirty of that kind
  // (a node never tested counts as changed once it has a change).
  bool IsDirty(UInt32 kinds);

  // The object's enabled switch (on for a new node) and the state tests (OBJECTSTATE_*):
  // 1 or 0, and 0 for a test the host does not know.
  void SetEnabled(bool on);
  bool IsEnabled() const { return enabled_; }
  Int32 GetObjectState(Int32 test) const;

  // The host's default copy: a new node of the same type (its plug-in's allocator and
  // Init run), name, container, bits, enabled switch and placement copied, then the
  // plug-in's CopyTo, then tags and children copied the same way. Null on failure. The
  // copy is in no document.
  Node* GetClone(const char* file, int line) const;

  // A holder: the nodes put under it (InsertUnder) answer `doc` from GetDocument, but no
  // document walk (ForEachNode, link resolution) finds them. A clone made for work
  // outside the document's lists lives there. Null for a null document.
  static Node* AllocHolder(Document* doc, const char* file, int line);

  // Sends a message to the node's plug-in (answers true when there is none).
  bool Message(Int32 id, void* data = nullptr);

  // Parameter access as the interface does it: through the plug-in first, then the container.
  bool GetParameter(Int32 id, Data& out);
  bool SetParameter(Int32 id, const Data& value);
  bool SetParameter(Int32 id, Data&& value);  // the same; a big value (a mesh) moves in uncopied

  NodeData* GetNodeData() const { return nodeData_; }
  template <class T>
  T* GetNodeDataAs() const { return static_cast<T*>(nodeData_); }

  Document* GetDocument() const { return doc_; }

  // Tree of same-kind children (objects under objects, shaders under materials,
  // video posts under render settings).
  Node* GetUp() const { return parent_; }
  Node* GetDown() const { return children_.empty() ? nullptr : children_.front(); }
  Node* GetNext() const;
  Node* GetPred() const;
  const std::vector<Node*>& Children() const { return children_; }
  // Takes ownership of child; it must not be in a tree already.
  bool InsertUnder(Node* child);
  bool InsertUnderAfter(Node* child, Node* pred);
  // Detaches the node from its parent or document; the caller owns it again.
  void Remove();

  // Tags (objects only).
  const std::vector<Node*>& Tags() const { return tags_; }
  bool InsertTag(Node* tag);
  // Inserts the tag right after pred (null: first); false when pred is not one of the tags.
  bool InsertTagAfter(Node* tag, Node* pred);
  Node* GetTag(Int32 type, Int32 nr = 0) const;
  Node* GetObjectOfTag() const { return kind_ == NODEKIND_TAG ? parent_ : nullptr; }

  // Local placement (objects only).
  const Matrix& GetMl() const { return ml_; }
  void SetMl(const Matrix& m);
  Matrix GetMg() const;

  // Calls fn for this node, its tags and all descendants.
  void Walk(const std::function<void(Node*)>& fn);

 protected:
  Node(Int32 type, NodeKind kind);

 private:
  friend class Document;
  friend class HostInternals;
  void setDocument(Document* doc);
  bool setByNodeData(Int32 id, const Data& value);
  const std::vector<Node*>* siblings(std::size_t& at) const;

  Int32 type_;
  NodeKind kind_;
  UInt64 serial_;
  String name_;
  Container data_;
  UInt32 bits_ = 0;
  UInt32 dirty_[4] = {0, 0, 0, 0};
  UInt32 tested_[4] = {0, 0, 0, 0};
  bool enabled_ = true;
  NodeData* nodeData_ = nullptr;
  Document* doc_ = nullptr;
  Node* parent_ = nullptr;
  std::vector<Node*> children_;
  std::vector<Node*> tags_;
  Matrix ml_;
  // Where the node last stood in its list: GetNext and Remove look there first, so a walk
  // along a long list does not search it from the front at every step.
  mutable std::atomic<std::size_t> place_{0};
};

// A document: top-level objects, materials, render settings (with their video posts),
// one scene-hook node per registered scene hook, and the document settings container
// (the document node's own container).
class HK_API Document : public Node {
 public:
  static Document* Alloc(const char* file, int line);
  static void Free(Document*& doc);
  ~Document() override;

  Container& GetSettingsInstance() { return GetDataInstance(); }

  // Sends MSG_DOCUMENTINFO with the event to every scene hook of the document.
  void SendInfo(Int32 type, Node* object = nullptr);

  // Folder the document was loaded from; relative file names resolve against it.
  const Filename& GetDocumentPath() const { return path_; }
  void SetDocumentPath(const Filename& folder) { path_ = folder; }

  // Takes ownership. Objects go to the top level (or under parent).
  bool InsertObject(Node* object, Node* parent = nullptr);
  bool InsertMaterial(Node* material);
  // Inserts the material right after pred (null: first); false when pred is not one of the materials.
  bool InsertMaterialAfter(Node* material, Node* pred);
  bool InsertRenderSettings(Node* rs);  // the first becomes the active one
  const std::vector<Node*>& Objects() const { return objects_; }
  const std::vector<Node*>& Materials() const { return materials_; }
  Node* GetActiveRenderSettings() const { return renderSettings_.empty() ? nullptr : renderSettings_.front(); }
  Node* FindSceneHook(Int32 id) const;
  const std::vector<Node*>& SceneHooks() const { return hooks_; }
  // Makes the hook nodes of every registered scene hook not yet present.
  void CreateSceneHooks();

  // The active object: `op` alone becomes selected (SELECTION_NEW) or joins the
  // selection (SELECTION_ADD); null with SELECTION_NEW clears it. The first selected
  // object, depth first, answers GetActiveObject.
  enum : Int32 { SELECTION_NEW = 0, SELECTION_ADD = 1 };
  void SetActiveObject(Node* op, Int32 mode = SELECTION_NEW);
  Node* GetActiveObject() const;

  // The selected materials (NBIT_ACTIVE) in document order.
  std::vector<Node*> GetActiveMaterials() const;

  Node* FindBySerial(UInt64 serial) const;
  // Every node of the document: objects with tags and children, materials with
  // shaders, render settings with video posts, scene hooks.
  void ForEachNode(const std::function<void(Node*)>& fn) const;

 private:
  friend class Node;
  friend class HostInternals;
  Document();
  void detach(Node* n);
  // The serial index of what ForEachNode walks, kept as nodes join and leave it, so that a
  // link resolves without a walk of the whole document.
  bool listed(const Node* n) const;
  void index(Node* n);    // n with its tags and descendants
  void unindex(Node* n);  // the same

  Filename path_;
  std::vector<Node*> objects_;
  std::vector<Node*> materials_;
  std::vector<Node*> renderSettings_;
  std::vector<Node*> hooks_;
  std::unordered_map<UInt64, Node*> bySerial_;
};

// Clones whose inner links follow them: Init, Clone as often as needed, then Translate.
// Afterwards a link inside a copy (nested containers included) that named a node copied
// with it names that node's copy; links to anything else stay.
class HK_API LinkTranslation {
 public:
  bool Init(Document* doc);  // false for a null document
  // The host's default copy (Node::GetClone), remembered for Translate; null on failure.
  // The caller owns the copy; the source must live until Translate.
  Node* Clone(const Node* source, const char* file, int line);
  // Rewrites the links of every copy made so far, with their children and tags; false
  // before Init.
  bool Translate();

 private:
  Document* doc_ = nullptr;
  std::vector<std::pair<const Node*, Node*>> copies_;  // every copied node and its copy
  std::vector<Node*> roots_;
};

// ---- Services a person's actions in the interface stand for ----

// What the attribute manager does when a person changes a parameter: SetParameter, then
// MSG_DESCRIPTION_CHANGED with the id.
HK_API bool UserSetParameter(Node* node, Int32 id, const Data& value);
// A person pressed a description button: MSG_DESCRIPTION_COMMAND with the id.
HK_API bool PressDescriptionButton(Node* node, Int32 id);
// Asks the node for the bitmap of a description element (MSG_DESCRIPTION_GETBITMAP); the
// caller owns the answer (Bitmap::Free); null when the node gives none.
HK_API Bitmap* RequestDescriptionBitmap(Node* node, Int32 id);
// Asks the node to draw its list icon into `into` (MSG_GETCUSTOMICON); true when answered.
HK_API bool RequestNodeIcon(Node* node, Bitmap* into);
// The host's material update: rebuilds what it keeps for the material's preview and
// viewport (marks DIRTY_CACHE) and records "MaterialUpdate <name> <preview> <viewport>".
HK_API void MaterialUpdate(Node* material, bool preview, bool viewport);

}  // namespace hk
