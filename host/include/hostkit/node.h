// Nodes and documents: objects, tags, materials, shaders, video posts, scene hooks,
// render settings. A node of a registered plug-in type carries the plug-in's NodeData.
#pragma once

#include <functional>
#include <vector>

#include "hostkit/base.h"
#include "hostkit/container.h"

namespace hk {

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
  TYPE_STANDARD_MATERIAL = 5703, // the host's own material
  TYPE_COLOR_SHADER = 5832,
  TYPE_BITMAP_SHADER = 5833,
};

// Node bits.
enum : UInt32 {
  NBIT_ACTIVE = 1u << 0,   // selected
  NBIT_HIDDEN = 1u << 1,
};

// Dirty kinds; GetDirty(DIRTY_ALL) sums every kind.
enum : UInt32 {
  DIRTY_DATA = 1u << 0,
  DIRTY_MATRIX = 1u << 1,
  DIRTY_CHILDREN = 1u << 2,
  DIRTY_CACHE = 1u << 3,
  DIRTY_ALL = 0xffffffffu,
};

// Host node messages (sent to every node; plug-ins may answer them).
enum : Int32 {
  MSG_UPDATE = 5,              // sent by a plug-in to a node it has changed
  MSG_DESCRIPTION_COMMAND = 18,  // data: DescriptionCommand
  MSG_DESCRIPTION_CHANGED = 19,  // data: DescriptionCommand (the changed id)
};
struct DescriptionCommand {
  Int32 id = 0;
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

  // Sends a message to the node's plug-in (answers true when there is none).
  bool Message(Int32 id, void* data = nullptr);

  // Parameter access as the interface does it: through the plug-in first, then the container.
  bool GetParameter(Int32 id, Data& out);
  bool SetParameter(Int32 id, const Data& value);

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

  Int32 type_;
  NodeKind kind_;
  UInt64 serial_;
  String name_;
  Container data_;
  UInt32 bits_ = 0;
  UInt32 dirty_[4] = {0, 0, 0, 0};
  NodeData* nodeData_ = nullptr;
  Document* doc_ = nullptr;
  Node* parent_ = nullptr;
  std::vector<Node*> children_;
  std::vector<Node*> tags_;
  Matrix ml_;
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

  // Folder the document was loaded from; relative file names resolve against it.
  const Filename& GetDocumentPath() const { return path_; }
  void SetDocumentPath(const Filename& folder) { path_ = folder; }

  // Takes ownership. Objects go to the top level (or under parent).
  bool InsertObject(Node* object, Node* parent = nullptr);
  bool InsertMaterial(Node* material);
  bool InsertRenderSettings(Node* rs);  // the first becomes the active one
  const std::vector<Node*>& Objects() const { return objects_; }
  const std::vector<Node*>& Materials() const { return materials_; }
  Node* GetActiveRenderSettings() const { return renderSettings_.empty() ? nullptr : renderSettings_.front(); }
  Node* FindSceneHook(Int32 id) const;
  const std::vector<Node*>& SceneHooks() const { return hooks_; }
  // Makes the hook nodes of every registered scene hook not yet present.
  void CreateSceneHooks();

  Node* FindBySerial(UInt64 serial) const;
  // Every node of the document: objects with tags and children, materials with
  // shaders, render settings with video posts, scene hooks.
  void ForEachNode(const std::function<void(Node*)>& fn) const;

 private:
  friend class Node;
  friend class HostInternals;
  Document();
  void detach(Node* n);

  Filename path_;
  std::vector<Node*> objects_;
  std::vector<Node*> materials_;
  std::vector<Node*> renderSettings_;
  std::vector<Node*> hooks_;
};

}  // namespace hk
