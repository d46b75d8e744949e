/*
 * Builds the host's scene graph: nodes of host or plug-in types, each owning its tags and children
 * in vectors, and documents that own top-level lists of objects, materials, render settings and
 * scene hooks and index listed nodes by serial number. Node::Alloc picks the kind from the type or
 * a registered plug-in, builds the node in tracked memory, then attaches plug-in data or copies
 * cached host defaults; the Free functions undo this depth first. Each node caches its place in
 * its list, and placeIn searches outward from that hint. LinkTranslation clones subtrees, then
 * repoints links inside the copies from source nodes to their copies.
 */
#include "hostkit/node.h"

#include <algorithm>
#include <atomic>

#include "hostkit/bitmap.h"
#include "hostkit/host.h"
#include "hostkit/matshader.h"
#include "hostkit/memory.h"
#include "hostkit/objects.h"
#include "hostkit/plugin.h"
#include "hostkit/render.h"
#include "hostkit/shader.h"
#include "hostkit/viewport.h"
#include "host_internal.h"

namespace hk {
namespace {

// Shared by every node and document, so serials stay unique across documents within the process.
std::atomic<UInt64> g_serial{1};

// Any other plug-in kind gives 0, which Alloc rejects.
NodeKind kindOfPluginKind(Int32 pluginKind) {
  switch (pluginKind) {
    case PLUGIN_OBJECT: return NODEKIND_OBJECT;
    case PLUGIN_TAG: return NODEKIND_TAG;
    case PLUGIN_MATERIAL: return NODEKIND_MATERIAL;
    case PLUGIN_SHADER: return NODEKIND_SHADER;
    case PLUGIN_VIDEOPOST: return NODEKIND_VIDEOPOST;
    case PLUGIN_SCENEHOOK: return NODEKIND_SCENEHOOK;
    case PLUGIN_PREFS: return NODEKIND_PREFS;
    default: return static_cast<NodeKind>(0);
  }
}

// Kinds without a base type give 0, which IsInstanceOf never treats as a base-type match.
Int32 baseTypeOfKind(NodeKind kind) {
  switch (kind) {
    case NODEKIND_OBJECT: return TYPE_BASE_OBJECT;
    case NODEKIND_TAG: return TYPE_BASE_TAG;
    case NODEKIND_MATERIAL: return TYPE_BASE_MATERIAL;
    case NODEKIND_SHADER: return TYPE_BASE_SHADER;
    case NODEKIND_VIDEOPOST: return TYPE_BASE_VIDEOPOST;
    case NODEKIND_SCENEHOOK: return TYPE_BASE_SCENEHOOK;
    default: return 0;
  }
}

// Applies only the 3x3 part and leaves the offset out, so it suits directions and axes.
Vector rotate(const Matrix& m, const Vector& v) { return m.v1 * v.x + m.v2 * v.y + m.v3 * v.z; }

// Where n stands in list (list.size() when it is not there): at `hint` when it still
// stands there, else the nearest place outwards from it, since insertions and removals
// before a node move it by a few places at most.
std::size_t placeIn(const std::vector<Node*>& list, const Node* n, std::size_t hint) {
  const std::size_t size = list.size();
  const std::size_t h = std::min(hint, size);
  // Tests h+d, then h-d, for d = 0, 1, 2 and so on. For size 5 and hint 2, a node at 4 is found at
  // d = 2 after testing 2, 3 and 1. A node that is absent costs a full scan.
  for (std::size_t d = 0;; ++d) {
    const bool above = h + d < size;
    // Both directions are exhausted: past the end above and below zero beneath.
    if (!above && d > h) return size;
    if (above && list[h + d] == n) return h + d;
    if (d > 0 && d <= h && list[h - d] == n) return h - d;
  }
}

// The result maps a point p to a(b(p)): b is applied first, which is why GetMg puts the parent's
// matrix on the left.
Matrix multiply(const Matrix& a, const Matrix& b) {
  Matrix r;
  r.off = a.off + rotate(a, b.off);
  r.v1 = rotate(a, b.v1);
  r.v2 = rotate(a, b.v2);
  r.v3 = rotate(a, b.v3);
  return r;
}

}  // namespace

// Covers only built-in types. Any other type gives 0, which makes Alloc look for a registered
// plug-in.
NodeKind HostNodeKind(Int32 type) {
  switch (type) {
    case TYPE_POLYGON:
    case TYPE_LIGHT:
    case TYPE_CAMERA:
    case TYPE_NULL:
    case TYPE_SPHERE:
    case TYPE_PLANE:
    case TYPE_BOX: return NODEKIND_OBJECT;
    case TYPE_TEXTURE_TAG:
    case TYPE_SELECTION_TAG: return NODEKIND_TAG;
    case TYPE_STANDARD_MATERIAL: return NODEKIND_MATERIAL;
    case TYPE_COLOR_SHADER:
    case TYPE_BITMAP_SHADER:
    case TYPE_CHECKER_SHADER:
    case TYPE_LAYER_SHADER:
    case TYPE_FILTER_SHADER: return NODEKIND_SHADER;
    case TYPE_MULTIPASS_VIDEOPOST: return NODEKIND_VIDEOPOST;
    case TYPE_RENDERSETTINGS: return NODEKIND_RENDERSETTINGS;
    case TYPE_HOLDER: return NODEKIND_HOLDER;
    default: return static_cast<NodeKind>(0);
  }
}

// The serial is drawn at construction, so every clone gets a fresh serial rather than its
// source's.
Node::Node(Int32 type, NodeKind kind) : type_(type), kind_(kind), serial_(g_serial.fetch_add(1)) {}

Node::~Node() = default;

namespace {
// The host's materials, shaders and cameras start with complete data, as its commands make
// them, so readers never guess a default.
Container hostDefaults(Int32 type) {
  Container bc;
  switch (type) {
    case TYPE_CAMERA:
      bc.SetFloat(CAMERA_FOCUS_DISTANCE, DEFAULT_CAMERA_FOCUS_DISTANCE);
      for (Int32 id : {CAMERA_NEAR_BLUR, CAMERA_FAR_BLUR}) bc.SetInt32(id, 0);
      for (Int32 id : {CAMERA_NEAR_START, CAMERA_FAR_START}) bc.SetFloat(id, DEFAULT_CAMERA_BLUR_START);
      for (Int32 id : {CAMERA_NEAR_END, CAMERA_FAR_END}) bc.SetFloat(id, DEFAULT_CAMERA_BLUR_END);
      break;
    case TYPE_STANDARD_MATERIAL:
      for (Int32 id : {STANDARD_USE_COLOR, STANDARD_USE_REFLECTANCE}) bc.SetInt32(id, 1);
      for (Int32 id : {STANDARD_USE_DIFFUSION, STANDARD_USE_LUMINANCE, STANDARD_USE_BUMP, STANDARD_USE_ALPHA,
                       STANDARD_USE_NORMAL})
        bc.SetInt32(id, 0);
      bc.SetVector(STANDARD_COLOR, DEFAULT_STANDARD_COLOR);
      bc.SetVector(STANDARD_LUMINANCE_COLOR, Vector(1.0));
      for (Int32 id : {STANDARD_COLOR_BRIGHTNESS, STANDARD_COLOR_TEXTURE_STRENGTH, STANDARD_DIFFUSION_BRIGHTNESS,
                       STANDARD_DIFFUSION_TEXTURE_STRENGTH, STANDARD_LUMINANCE_BRIGHTNESS,
                       STANDARD_LUMINANCE_TEXTURE_STRENGTH, STANDARD_NORMAL_STRENGTH})
        bc.SetFloat(id, 1.0);
      for (Int32 id : {STANDARD_COLOR_MIXING, STANDARD_DIFFUSION_MIXING, STANDARD_LUMINANCE_MIXING})
        bc.SetInt32(id, STANDARD_MIX_NORMAL);
      bc.SetFloat(STANDARD_BUMP_STRENGTH, 0.2);
      bc.SetInt32(STANDARD_NORMAL_SPACE, 0);
      for (Int32 id : {STANDARD_NORMAL_FLIP_X, STANDARD_NORMAL_FLIP_Y, STANDARD_NORMAL_FLIP_Z, STANDARD_NORMAL_SWAP})
        bc.SetBool(id, false);
      break;
    case TYPE_COLOR_SHADER:
      bc.SetVector(COLORSHADER_COLOR, DEFAULT_COLORSHADER_COLOR);
      bc.SetFloat(COLORSHADER_BRIGHTNESS, DEFAULT_COLORSHADER_BRIGHTNESS);
      break;
    case TYPE_LAYER_SHADER: bc.SetInt32(LAYERSHADER_MODE, LAYERSHADER_MULTIPLY); break;
    case TYPE_MULTIPASS_VIDEOPOST: bc.SetInt32(MULTIPASSPOST_KIND, MULTIPASSPOST_KIND_MULTIPASS); break;
    case TYPE_FILTER_SHADER:
      bc.SetFloat(FILTERSHADER_SCALE, 1.0);
      bc.SetBool(FILTERSHADER_INVERT, false);
      break;
    default: break;
  }
  return bc;
}

// A new node's defaults are copied in one piece from those made once per type: written
// value by value, each node's container would grow step by step, and a document of a
// million materials would spend its loading time in the allocator.
void writeHostDefaults(Node* node) {
  // Each container is built on first use, and C++ initialises function-local statics once, even
  // with concurrent callers.
  static const Container camera = hostDefaults(TYPE_CAMERA), standard = hostDefaults(TYPE_STANDARD_MATERIAL),
                         color = hostDefaults(TYPE_COLOR_SHADER), layer = hostDefaults(TYPE_LAYER_SHADER),
                         multipass = hostDefaults(TYPE_MULTIPASS_VIDEOPOST), filter = hostDefaults(TYPE_FILTER_SHADER);
  const Container* defaults = nullptr;
  switch (node->GetType()) {
    case TYPE_CAMERA: defaults = &camera; break;
    case TYPE_STANDARD_MATERIAL: defaults = &standard; break;
    case TYPE_COLOR_SHADER: defaults = &color; break;
    case TYPE_LAYER_SHADER: defaults = &layer; break;
    case TYPE_MULTIPASS_VIDEOPOST: defaults = &multipass; break;
    case TYPE_FILTER_SHADER: defaults = &filter; break;
    default: return;
  }
  // The whole container is replaced, so this must run before anything else is written to the node,
  // as Alloc does.
  node->GetDataInstance() = *defaults;
}
}  // namespace

Node* Node::Alloc(Int32 type, const char* file, int line) {
  NodeKind kind = HostNodeKind(type);
  PluginRecord* rec = nullptr;
  // Kind 0 means a non-host type: only a registered plug-in with an allocator can supply it, and
  // its plug-in kind must map to a node kind.
  if (kind == 0) {
    rec = FindPlugin(type);
    if (!rec || !rec->alloc) return nullptr;
    kind = kindOfPluginKind(rec->kind);
    if (kind == 0) return nullptr;
  }
  // The node lives in MemAlloc memory so its origin shows in the live-allocation report. Placement
  // new here pairs with the explicit destructor and MemFree in Free.
  void* mem = MemAlloc(sizeof(Node), file, line);
  if (!mem) return nullptr;
  Node* node = new (mem) Node(type, kind);
  if (rec) {
    node->name_ = rec->name;
    NodeData* nd = rec->alloc();
    if (!nd) {
      Free(node);
      return nullptr;
    }
    // nodeData_ is set before Init, so when Init fails, Free still calls the data's Free and
    // deletes it. A plug-in's Free must therefore cope with data whose Init failed.
    node->nodeData_ = nd;
    nd->node_ = node;
    if (!nd->Init(node)) {
      Free(node);
      return nullptr;
    }
  } else {
    // Only host types get defaults here; plug-in nodes start with whatever their Init writes.
    writeHostDefaults(node);
  }
  return node;
}

void Node::Free(Node*& node) {
  if (!node) return;
  // Documents take their own path, which frees their top-level lists first.
  if (node->kind_ == NODEKIND_DOCUMENT) {
    Document* d = static_cast<Document*>(node);
    Document::Free(d);
    node = nullptr;
    return;
  }
  // Remove detaches the node and unindexes its whole subtree and clears its document, so the
  // children freed below are neither listed nor in a document.
  node->Remove();
  Node* n = node;
  node = nullptr;
  // Tags and children leave the node all at once and are freed in order (taking each off
  // the front of the list would move the rest along every time).
  for (std::vector<Node*>* list : {&n->tags_, &n->children_}) {
    std::vector<Node*> owned;
    owned.swap(*list);
    for (Node* c : owned) {
      // Clearing parent_ keeps the child's own Remove from searching the list that was just
      // emptied.
      c->parent_ = nullptr;
      Free(c);
    }
  }
  if (n->nodeData_) {
    // A plug-in frees its GL objects in the viewport's context, never in one a render
    // left current; a process that never drew has no context and gets none made here.
    if (HostInternals::viewportContextExists()) MakeViewportContextCurrent();
    n->nodeData_->Free(n);
    DeleteObj(n->nodeData_);
  }
  // A material's uploaded textures outlive views, not the material. Textures exist only
  // once the viewport context does.
  if (n->kind_ == NODEKIND_MATERIAL && MaterialTextureCount() > 0 && MakeViewportContextCurrent())
    FreeMaterialTextures(n);
  // Pairs with the placement new in Alloc: the destructor runs explicitly and the memory goes back
  // through MemFree.
  n->~Node();
  MemFree(n);
}

// A TYPE_SPHERE node answers true both for TYPE_SPHERE and for TYPE_BASE_OBJECT.
bool Node::IsInstanceOf(Int32 type) const {
  return type == type_ || (type != 0 && type == baseTypeOfKind(kind_));
}

// Adds the counters for bits 0 to 3 of kinds; higher bits are ignored. With kinds 0b0101, counters
// 0 and 2 are summed, and the sum changes whenever either is bumped.
UInt32 Node::GetDirty(UInt32 kinds) const {
  UInt32 sum = 0;
  for (int i = 0; i < 4; ++i)
    if (kinds & (1u << i)) sum += dirty_[i];
  return sum;
}

void Node::SetDirty(UInt32 kinds) {
  for (int i = 0; i < 4; ++i)
    if (kinds & (1u << i)) ++dirty_[i];
}

// Reports whether any selected counter moved since it was last tested, then records every selected
// counter even after a change is found. A second call with no SetDirty in between returns false.
bool Node::IsDirty(UInt32 kinds) {
  bool changed = false;
  for (int i = 0; i < 4; ++i) {
    if (!(kinds & (1u << i))) continue;
    changed = changed || dirty_[i] != tested_[i];
    tested_[i] = dirty_[i];
  }
  return changed;
}

void Node::SetEnabled(bool on) {
  // Only a real change bumps the data counter.
  if (enabled_ == on) return;
  enabled_ = on;
  SetDirty(DIRTY_DATA);
}

Int32 Node::GetObjectState(Int32 test) const {
  switch (test) {
    case OBJECTSTATE_ENABLED: return enabled_ ? 1 : 0;
    // Render-off is the inverse of enabled; every other test reports 0.
    case OBJECTSTATE_RENDER_OFF: return enabled_ ? 0 : 1;
    default: return 0;
  }
}

Node* Node::GetClone(const char* file, int line) const {
  if (kind_ == NODEKIND_DOCUMENT) return nullptr;
  Node* copy = Alloc(type_, file, line);
  if (!copy) return nullptr;
  copy->name_ = name_;
  // Overwrites the defaults Alloc wrote, so the copy carries exactly the source's container.
  copy->data_ = data_;
  copy->bits_ = bits_;
  copy->enabled_ = enabled_;
  copy->ml_ = ml_;
  if (nodeData_ && copy->nodeData_ && !nodeData_->CopyTo(copy->nodeData_, this, copy)) {
    Free(copy);
    return nullptr;
  }
  for (const Node* t : tags_) {
    Node* tc = t->GetClone(file, line);
    // A failed clone frees the partial copy together with the clones already inserted under it;
    // Free takes a null tc without harm.
    if (!tc || !copy->InsertTag(tc)) {
      Free(tc);
      Free(copy);
      return nullptr;
    }
  }
  for (const Node* c : children_) {
    Node* cc = c->GetClone(file, line);
    if (!cc || !copy->InsertUnder(cc)) {
      Free(cc);
      Free(copy);
      return nullptr;
    }
  }
  return copy;
}

Node* Node::AllocHolder(Document* doc, const char* file, int line) {
  if (!doc) return nullptr;
  Node* holder = Alloc(TYPE_HOLDER, file, line);
  if (holder) holder->doc_ = doc;  // unlisted: Remove finds it in no list of the document
  return holder;
}

bool Node::Message(Int32 id, void* data) {
  // A node without plug-in data treats every message as handled.
  if (!nodeData_) return true;
  return nodeData_->Message(this, id, data);
}

bool Node::GetParameter(Int32 id, Data& out) {
  if (kind_ == NODEKIND_DOCUMENT && id == DOCUMENT_PATH) {
    out = Data(static_cast<const Document*>(this)->GetDocumentPath());
    return true;
  }
  // Computed on each call by walking the whole document for texture tags that link here, so the
  // cost grows with the document. A material outside any document reports an empty list.
  if (kind_ == NODEKIND_MATERIAL && id == MATERIAL_ASSIGNMENTS) {
    NodeArrayData tags;
    if (doc_) {
      doc_->ForEachNode([&](Node* n) {
        if (n->GetType() == TYPE_TEXTURE_TAG && n->GetDataInstance().GetLink(TEXTURETAG_MATERIAL, doc_) == this)
          tags.links.emplace_back(n);
      });
    }
    out = Data(tags);
    return true;
  }
  if (nodeData_) {
    UInt32 flags = 0;
    // A plug-in answer counts only when it sets DESCFLAGS_PARAM_SET; otherwise the container's
    // value is used.
    if (nodeData_->GetParameter(this, id, out, flags) && (flags & DESCFLAGS_PARAM_SET)) return true;
  }
  const Data* d = data_.Find(id);
  // A missing id leaves out untouched.
  if (!d) return false;
  out = *d;
  return true;
}

// The plug-in sees a parameter first; when it has not stored it, the container does.
bool Node::setByNodeData(Int32 id, const Data& value) {
  UInt32 flags = 0;
  return nodeData_ && nodeData_->SetParameter(this, id, value, flags) && (flags & DESCFLAGS_PARAM_SET);
}
// Always reports success and always bumps the data counter, whether the plug-in or the container
// took the value.
bool Node::SetParameter(Int32 id, const Data& value) {
  if (!setByNodeData(id, value)) data_.SetData(id, value);
  SetDirty(DIRTY_DATA);
  return true;
}
bool Node::SetParameter(Int32 id, Data&& value) {
  // setByNodeData sees the value as an lvalue, so it is moved only into the container and only
  // when the plug-in did not store it.
  if (!setByNodeData(id, value)) data_.SetData(id, std::move(value));
  SetDirty(DIRTY_DATA);
  return true;
}

// The list the node stands in (its parent's tags or children, or one of the document's),
// with the node's place in it; null when it stands in none.
const std::vector<Node*>* Node::siblings(std::size_t& at) const {
  const std::vector<Node*>* list = nullptr;
  if (parent_) {
    list = kind_ == NODEKIND_TAG ? &parent_->tags_ : &parent_->children_;
  } else if (doc_) {
    // Choosing the list by kind means holders, tags without a parent and shaders have no list.
    list = HostInternals::topLevelList(doc_, this);
  }
  if (!list) return nullptr;
  at = placeIn(*list, this, place_.load(std::memory_order_relaxed));
  if (at == list->size()) return nullptr;
  // Refreshing the hint lets the next search hit at d = 0. place_ is atomic with relaxed order, so
  // const lookups may update it without a data race on the field.
  if (at != place_.load(std::memory_order_relaxed)) place_.store(at, std::memory_order_relaxed);
  return list;
}

Node* Node::GetNext() const {
  std::size_t at = 0;
  const std::vector<Node*>* list = siblings(at);
  if (!list || at + 1 == list->size()) return nullptr;
  Node* next = (*list)[at + 1];
  // Priming the neighbour's hint lets a walk with GetNext find each node at its hint in one step.
  next->place_.store(at + 1, std::memory_order_relaxed);
  return next;
}

Node* Node::GetPred() const {
  std::size_t at = 0;
  const std::vector<Node*>* list = siblings(at);
  if (!list || at == 0) return nullptr;
  Node* pred = (*list)[at - 1];
  pred->place_.store(at - 1, std::memory_order_relaxed);
  return pred;
}

bool Node::InsertUnder(Node* child) { return InsertUnderAfter(child, children_.empty() ? nullptr : children_.back()); }

bool Node::InsertUnderAfter(Node* child, Node* pred) {
  // The child must not yet belong to any parent or document, must not be a tag and must not be
  // this node.
  if (!child || child == this || child->parent_ || child->doc_ || child->kind_ == NODEKIND_TAG) return false;
  std::size_t at = 0;
  // pred must be one of this node's children, or the call fails; a null pred puts the child first.
  // With children [A, B, C] and pred B, at becomes 2, so the child lands between B and C.
  if (pred) {
    at = placeIn(children_, pred, pred->place_.load(std::memory_order_relaxed));
    if (at == children_.size()) return false;
    ++at;
  }
  children_.insert(children_.begin() + std::ptrdiff_t(at), child);
  child->place_.store(at, std::memory_order_relaxed);
  child->parent_ = this;
  child->setDocument(doc_);
  // Indexing follows only a parent the document indexes, so subtrees under an unindexed holder
  // stay out of FindBySerial.
  if (doc_ && doc_->listed(this)) doc_->index(child);
  SetDirty(DIRTY_CHILDREN);
  if (doc_ && child->kind_ == NODEKIND_OBJECT) doc_->SendInfo(DOCUMENTINFO_OBJECT_ADDED, child);
  return true;
}

void Node::Remove() {
  // A node with a parent leaves the parent's list; a top-level node leaves the document's list. A
  // holder is found in neither and only loses its document.
  if (doc_ && doc_->listed(this)) doc_->unindex(this);
  if (parent_) {
    auto& list = kind_ == NODEKIND_TAG ? parent_->tags_ : parent_->children_;
    const std::size_t at = placeIn(list, this, place_.load(std::memory_order_relaxed));
    // When the node is not found, nothing is erased.
    if (at < list.size()) list.erase(list.begin() + std::ptrdiff_t(at));
    parent_->SetDirty(DIRTY_CHILDREN);
    parent_ = nullptr;
  } else if (doc_) {
    doc_->detach(this);
  }
  setDocument(nullptr);
}

bool Node::InsertTag(Node* tag) {
  // Only objects take tags, and the tag must not yet belong to any parent or document.
  if (!tag || kind_ != NODEKIND_OBJECT || tag->kind_ != NODEKIND_TAG || tag->parent_ || tag->doc_) return false;
  tags_.push_back(tag);
  tag->place_.store(tags_.size() - 1, std::memory_order_relaxed);
  tag->parent_ = this;
  tag->setDocument(doc_);
  if (doc_ && doc_->listed(this)) doc_->index(tag);
  return true;
}

bool Node::InsertTagAfter(Node* tag, Node* pred) {
  if (!tag || kind_ != NODEKIND_OBJECT || tag->kind_ != NODEKIND_TAG || tag->parent_ || tag->doc_) return false;
  std::size_t at = 0;
  // A null pred puts the tag first; a pred that is not one of this node's tags makes the call
  // fail.
  if (pred) {
    at = placeIn(tags_, pred, pred->place_.load(std::memory_order_relaxed));
    if (at == tags_.size()) return false;
    ++at;
  }
  tags_.insert(tags_.begin() + std::ptrdiff_t(at), tag);
  tag->place_.store(at, std::memory_order_relaxed);
  tag->parent_ = this;
  tag->setDocument(doc_);
  if (doc_ && doc_->listed(this)) doc_->index(tag);
  return true;
}

Node* Node::GetTag(Int32 type, Int32 nr) const {
  for (Node* t : tags_) {
    // nr counts only matching tags, because the decrement is skipped when IsInstanceOf fails. With
    // tags [tex A, sel, tex B], GetTag(tex, 1) passes A with nr dropping to 0, then returns B.
    if (t->IsInstanceOf(type) && nr-- == 0) return t;
  }
  return nullptr;
}

void Node::SetMl(const Matrix& m) {
  ml_ = m;
  SetDirty(DIRTY_MATRIX);
}

Matrix Node::GetMg() const {
  // Recurses up the chain of object parents and stops at the first parent that is not an object,
  // so the cost is the node's depth on every call.
  if (parent_ && parent_->kind_ == NODEKIND_OBJECT) return multiply(parent_->GetMg(), ml_);
  return ml_;
}

void Node::Walk(const std::function<void(Node*)>& fn) {
  // Preorder: the node, then each tag's subtree, then each child's subtree.
  fn(this);
  for (Node* t : tags_) t->Walk(fn);
  for (Node* c : children_) c->Walk(fn);
}

// Sets only the document pointer; indexing is left to the callers.
void Node::setDocument(Document* doc) {
  doc_ = doc;
  for (Node* t : tags_) t->setDocument(doc);
  for (Node* c : children_) c->setDocument(doc);
}

// ---- Document ----

Document::Document() : Node(TYPE_DOCUMENT, NODEKIND_DOCUMENT) {}

Document::~Document() = default;

Document* Document::Alloc(const char* file, int line) {
  void* mem = MemAlloc(sizeof(Document), file, line);
  if (!mem) return nullptr;
  Document* doc = new (mem) Document();
  doc->SetName("Untitled");
  SetDocumentDefaults(doc);  // every new document starts with the host's display settings
  // Adds one hook for each registered scene-hook plug-in.
  doc->CreateSceneHooks();
  Node* rs = Node::Alloc(TYPE_RENDERSETTINGS, HK_HERE);
  // A failed render-settings allocation leaves the document without one rather than failing the
  // document.
  if (rs) {
    rs->SetName("My Render Setting");
    doc->InsertRenderSettings(rs);
  }
  return doc;
}

void Document::Free(Document*& doc) {
  if (!doc) return;
  Document* d = doc;
  doc = nullptr;
  // Hooks are told before anything is torn down, so they still see the whole document.
  d->SendInfo(DOCUMENTINFO_CLOSING);
  HostInternals::forgetDocument(d);
  auto freeAll = [](std::vector<Node*>& list) {
    // Freeing from the back means each Remove finds its node at its hint and erases the last
    // element, with nothing shifted.
    while (!list.empty()) {
      Node* n = list.back();
      Node::Free(n);  // Remove() takes it off the list
    }
  };
  // Lists go in this order, with hooks last.
  freeAll(d->objects_);
  freeAll(d->materials_);
  freeAll(d->renderSettings_);
  freeAll(d->hooks_);
  d->~Document();
  MemFree(d);
}

void Document::detach(Node* n) {
  std::vector<Node*>* list = HostInternals::topLevelList(this, n);
  // Nodes of kinds without a top-level list are left alone, and so is a node that is missing from
  // its list.
  if (!list) return;
  const std::size_t at = placeIn(*list, n, n->place_.load(std::memory_order_relaxed));
  if (at < list->size()) list->erase(list->begin() + std::ptrdiff_t(at));
}

bool Document::listed(const Node* n) const {
  const auto it = bySerial_.find(n->serial_);
  // The stored pointer is compared as well as the serial.
  return it != bySerial_.end() && it->second == n;
}

void Document::index(Node* n) {
  bySerial_[n->serial_] = n;
  for (Node* t : n->tags_) index(t);
  for (Node* c : n->children_) index(c);
}

void Document::unindex(Node* n) {
  bySerial_.erase(n->serial_);
  for (Node* t : n->tags_) unindex(t);
  for (Node* c : n->children_) unindex(c);
}

bool Document::InsertObject(Node* object, Node* parent) {
  // The object must not yet belong to any parent or document; with a parent, it goes under that
  // parent through InsertUnder, including indexing and the added-object notice.
  if (!object || object->GetKind() != NODEKIND_OBJECT || object->GetUp() || object->GetDocument()) return false;
  if (parent) {
    if (parent->GetDocument() != this || parent->GetKind() != NODEKIND_OBJECT) return false;
    return parent->InsertUnder(object);
  }
  // A top-level object is appended, indexed with its subtree, and dirties the document's children
  // counter before the notice goes out.
  objects_.push_back(object);
  object->place_.store(objects_.size() - 1, std::memory_order_relaxed);
  object->setDocument(this);
  index(object);
  SetDirty(DIRTY_CHILDREN);
  SendInfo(DOCUMENTINFO_OBJECT_ADDED, object);
  return true;
}

void Document::SendInfo(Int32 type, Node* object) {
  DocumentInfo info{type, this, object};
  // A hook's answer may free or add hooks of other documents, never of this one.
  for (Node* h : std::vector<Node*>(hooks_)) h->Message(MSG_DOCUMENTINFO, &info);
}

bool Document::InsertMaterial(Node* material) {
  // Materials are appended and indexed without a dirty bump or notice.
  if (!material || material->GetKind() != NODEKIND_MATERIAL || material->GetDocument()) return false;
  materials_.push_back(material);
  material->place_.store(materials_.size() - 1, std::memory_order_relaxed);
  material->setDocument(this);
  index(material);
  return true;
}

bool Document::InsertMaterialAfter(Node* material, Node* pred) {
  if (!material || material->GetKind() != NODEKIND_MATERIAL || material->GetDocument()) return false;
  std::size_t at = 0;
  // A null pred puts the material first; a pred missing from the list makes the call fail.
  if (pred) {
    at = placeIn(materials_, pred, pred->place_.load(std::memory_order_relaxed));
    if (at == materials_.size()) return false;
    ++at;
  }
  materials_.insert(materials_.begin() + std::ptrdiff_t(at), material);
  material->place_.store(at, std::memory_order_relaxed);
  material->setDocument(this);
  index(material);
  return true;
}

std::vector<Node*> Document::GetActiveMaterials() const {
  std::vector<Node*> out;
  // Only top-level materials count, in list order.
  for (Node* m : materials_)
    if (m->GetBit(NBIT_ACTIVE)) out.push_back(m);
  return out;
}

bool Document::InsertRenderSettings(Node* rs) {
  if (!rs || rs->GetKind() != NODEKIND_RENDERSETTINGS || rs->GetDocument()) return false;
  renderSettings_.push_back(rs);
  rs->place_.store(renderSettings_.size() - 1, std::memory_order_relaxed);
  rs->setDocument(this);
  index(rs);
  return true;
}

Node* Document::FindSceneHook(Int32 id) const {
  for (Node* h : hooks_)
    if (h->GetType() == id) return h;
  return nullptr;
}

void Document::CreateSceneHooks() {
  for (const PluginRecord* rec : RegisteredPlugins()) {
    // Types already present are skipped, so a repeated call adds hooks only for plug-ins
    // registered since; failed allocations are skipped.
    if (rec->kind != PLUGIN_SCENEHOOK || FindSceneHook(rec->id)) continue;
    Node* h = Node::Alloc(rec->id, HK_HERE);
    if (!h) continue;
    hooks_.push_back(h);
    h->place_.store(hooks_.size() - 1, std::memory_order_relaxed);
    h->setDocument(this);
    index(h);
  }
}

void Document::SetActiveObject(Node* op, Int32 mode) {
  // An op from another document or of another kind makes the call a no-op, which is not recorded.
  if (op && (op->GetDocument() != this || op->GetKind() != NODEKIND_OBJECT)) return;
  // SELECTION_NEW clears every object's bit first; with a null op that empties the selection.
  // Other modes add op to the selection.
  if (mode == SELECTION_NEW) {
    ForEachNode([](Node* n) {
      if (n->GetKind() == NODEKIND_OBJECT) n->DelBit(NBIT_ACTIVE);
    });
  }
  if (op) op->SetBit(NBIT_ACTIVE);
  RecordCall("SetActiveObject " + (op ? op->GetName().str() : std::string("-")) + " " + std::to_string(mode));
}

Node* Document::GetActiveObject() const {
  Node* found = nullptr;
  ForEachNode([&](Node* n) {
    // The first active object in ForEachNode order wins, though the walk still visits every node.
    if (!found && n->GetKind() == NODEKIND_OBJECT && n->GetBit(NBIT_ACTIVE)) found = n;
  });
  return found;
}

Node* Document::FindBySerial(UInt64 serial) const {
  const auto it = bySerial_.find(serial);
  // Only indexed nodes are found, so holders and their subtrees never are.
  return it == bySerial_.end() ? nullptr : it->second;
}

void Document::ForEachNode(const std::function<void(Node*)>& fn) const {
  // Visits objects, materials, render settings and hooks, each list in order and each node in
  // preorder.
  for (auto* list : {&objects_, &materials_, &renderSettings_, &hooks_}) {
    for (Node* n : *list) n->Walk(fn);
  }
}

std::unique_ptr<CustomData> NodeArrayData::Clone() const { return std::make_unique<NodeArrayData>(*this); }

bool UserSetParameter(Node* node, Int32 id, const Data& value) {
  // Since SetParameter always succeeds, only a null node fails; the node is then told of the
  // change as if the user had edited it.
  if (!node || !node->SetParameter(id, value)) return false;
  DescriptionCommand changed{id};
  node->Message(MSG_DESCRIPTION_CHANGED, &changed);
  return true;
}

bool PressDescriptionButton(Node* node, Int32 id) {
  if (!node) return false;
  DescriptionCommand pressed{id};
  return node->Message(MSG_DESCRIPTION_COMMAND, &pressed);
}

Bitmap* RequestDescriptionBitmap(Node* node, Int32 id) {
  if (!node) return nullptr;
  DescriptionGetBitmap request{id, nullptr};
  node->Message(MSG_DESCRIPTION_GETBITMAP, &request);
  // Null unless the node's plug-in fills in the bitmap.
  return request.bitmap;
}

bool RequestNodeIcon(Node* node, Bitmap* into) {
  if (!node || !into) return false;
  IconData icon{into};
  GetCustomIconData request{&icon, 0};
  node->Message(MSG_GETCUSTOMICON, &request);
  // True only when the node's plug-in marks the request as answered.
  return request.answered != 0;
}

void MaterialUpdate(Node* material, bool preview, bool viewport) {
  if (!material || material->GetKind() != NODEKIND_MATERIAL) return;
  // Non-materials are ignored; a material gets its cache counter bumped.
  material->SetDirty(DIRTY_CACHE);
  RecordCall("MaterialUpdate " + material->GetName().str() + " " + (preview ? "1" : "0") + " " + (viewport ? "1" : "0"));
}

std::vector<Node*>* HostInternals::topLevelList(Document* doc, const Node* n) {
  // Tags, shaders, holders and the other kinds have no top-level list and get null.
  switch (n->GetKind()) {
    case NODEKIND_OBJECT: return &doc->objects_;
    case NODEKIND_MATERIAL: return &doc->materials_;
    case NODEKIND_RENDERSETTINGS: return &doc->renderSettings_;
    case NODEKIND_SCENEHOOK: return &doc->hooks_;
    default: return nullptr;
  }
}

// ---- link translation ----

namespace {
void pairUp(const Node* from, Node* to, std::vector<std::pair<const Node*, Node*>>& out) {
  out.emplace_back(from, to);
  // Pairs source and copy nodes by position, walking both trees in step. GetClone keeps tag and
  // child order, so positions match; the size bounds stop at the shorter list.
  for (size_t i = 0; i < from->Tags().size() && i < to->Tags().size(); ++i) pairUp(from->Tags()[i], to->Tags()[i], out);
  for (size_t i = 0; i < from->Children().size() && i < to->Children().size(); ++i)
    pairUp(from->Children()[i], to->Children()[i], out);
}

void relink(Container& c, const std::vector<std::pair<const Node*, Node*>>& copies) {
  for (Int32 i = 0; i < c.Count(); ++i) {
    Data* d = c.DataAt(i);
    // Sub-containers are searched too, so links nested at any depth are translated.
    if (Container* sub = d->GetContainer()) {
      relink(*sub, copies);
    } else if (d->GetType() == DTYPE_LINK && !d->GetLink().IsEmpty()) {
      for (const auto& [from, to] : copies)
        if (from->Serial() == d->GetLink().Serial()) *d = Data(Link(to));
    }
  }
}
}  // namespace

bool LinkTranslation::Init(Document* doc) {
  // Init resets all pairs and roots and must come before Clone; it fails for a null document.
  doc_ = doc;
  copies_.clear();
  roots_.clear();
  return doc_ != nullptr;
}

Node* LinkTranslation::Clone(const Node* source, const char* file, int line) {
  if (!doc_ || !source) return nullptr;
  // The copy is not inserted into doc_; the caller places it.
  Node* copy = source->GetClone(file, line);
  if (!copy) return nullptr;
  pairUp(source, copy, copies_);
  roots_.push_back(copy);
  return copy;
}

bool LinkTranslation::Translate() {
  if (!doc_) return false;
  // Only the copies made since Init are walked, so sources keep their links. Each link is checked
  // against every pair, so links between separately cloned roots are translated too.
  for (Node* root : roots_) root->Walk([&](Node* n) { relink(n->GetDataInstance(), copies_); });
  return true;
}

}  // namespace hk
