/*
 * Routes the host's material operations to material nodes as messages, and edits a standard
 * material's list of reflection layers inside its data container. A preview is drawn only on the
 * thread that loaded the library: the material is asked for its preview parameter id and its
 * options, and then for a render into a fresh 24-bit square bitmap. Preview data is kept in a
 * node's container under a caller's id as custom data, and is stamped with a revision when it is
 * read. The layer functions treat the STANDARD_LAYERS sub-container as a map from layer id to
 * purpose, and each layer owns a span of ids in the material's own container.
 */
#include "hostkit/material.h"

#include <functional>
#include <thread>

#include "hostkit/bitmap.h"
#include "hostkit/host.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"

namespace hk {

namespace {
// When set through testing::RefuseMaterialPreview, MakeMaterialPreview fails and leaves its output
// untouched.
bool g_refusePreview = false;
// The host's main thread: the one that loaded the host library.
const std::thread::id g_mainThread = std::this_thread::get_id();
}

// Returns an empty Filename whatever id is asked for.
Filename GetHostText(Int32) { return Filename(); }

void SendMaterialsIdle(Document* doc) {
  if (!doc) return;
  // Iterates over a copy of the material list, so a handler that adds or removes materials does
  // not disturb the loop.
  for (Node* mat : std::vector<Node*>(doc->Materials())) mat->Message(MSG_MATERIAL_IDLE);
}

Node* DropMaterialOnObject(Node* material, Node* object) {
  if (!material || !object) return nullptr;
  // The tag slot starts null, so the result stays null unless the material's handler fills it in.
  MaterialDropData drop{object->GetDocument(), object, nullptr};
  material->Message(MSG_MATERIAL_DROPPED, &drop);
  return drop.tag;
}

std::unique_ptr<CustomData> MaterialPreviewData::Clone() const { return std::make_unique<MaterialPreviewData>(*this); }

bool MakeMaterialPreview(Data& out) {
  if (g_refusePreview) return false;
  out = Data(MaterialPreviewData());
  return true;
}

// Returns a copy of the stored preview data with the caller's revision stamped on it; the stored
// value keeps its own revision.
bool MaterialPreviewGet(Node* node, Int32 id, Data& out, Int32 revision) {
  if (!node) return false;
  const auto* held =
      static_cast<const MaterialPreviewData*>(node->GetDataInstance().GetCustom(id, CUSTOMDATA_MATERIAL_PREVIEW));
  if (!held) return false;
  MaterialPreviewData copy = *held;
  copy.revision = revision;
  out = Data(copy);
  return true;
}

bool MaterialPreviewSet(Node* node, Int32 id, const Data& value) {
  // Only a value that carries material preview custom data is stored, so MaterialPreviewGet can
  // rely on its cast.
  if (!node || !value.GetCustom(CUSTOMDATA_MATERIAL_PREVIEW)) return false;
  node->GetDataInstance().SetData(id, value);
  return true;
}

// On success the caller owns the returned bitmap. Every refusal returns null and writes its reason
// to why when why is not null.
Bitmap* RenderMaterialPreview(Node* material, Int32 size, std::string* why) {
  auto refuse = [why](const std::string& reason) -> Bitmap* {
    if (why) *why = reason;
    return nullptr;
  };
  // g_mainThread is captured while the library's statics are initialized, so any other thread is
  // turned away.
  if (std::this_thread::get_id() != g_mainThread) return refuse("previews are drawn on the main thread only");
  if (!material || material->GetKind() != NODEKIND_MATERIAL) return refuse("not a material");
  if (size < 1) return refuse("a preview needs at least one pixel");
  MaterialPreviewParameter parameter;
  material->Message(MSG_MATERIAL_PREVIEW_PARAMETER, &parameter);
  MaterialPreviewOptions options;
  material->Message(MSG_MATERIAL_PREVIEW_OPTIONS, &options);
  // The preview is looked up under the id that the material gave in answer to the parameter
  // message.
  const CustomData* value = material->GetDataInstance().GetCustom(parameter.id, CUSTOMDATA_MATERIAL_PREVIEW);
  if (!value) return refuse("the material keeps no preview of its own");
  Bitmap* target = Bitmap::Alloc(HK_HERE);
  // A failed Init frees the bitmap here, and a failed render frees it below, so no failure path
  // leaks it.
  if (!target || target->Init(size, size, 24) != IMAGERESULT_OK) {
    Bitmap::Free(target);
    return refuse("no memory for a picture of " + std::to_string(size) + " x " + std::to_string(size) + " pixels");
  }
  MaterialPreviewRender render;
  render.context = value;
  render.target = target;
  material->Message(MSG_MATERIAL_PREVIEW_RENDER, &render);
  RecordCall("MaterialPreview " + material->GetName().str() + " " + std::to_string(render.result));
  // A result of 0 means the material drew the preview, and any other value is refused with that
  // number in the reason.
  if (render.result != 0) {
    Bitmap::Free(target);
    return refuse("the material did not draw it (answer " + std::to_string(render.result) + ")");
  }
  return target;
}

std::vector<Node*> GetActiveObjects(Document* doc, Int32 flags) {
  std::vector<Node*> out;
  if (!doc) return out;
  std::function<void(Node*, bool)> visit = [&](Node* n, bool top) {
    // A top-level object counts when it is active. A child counts only when
    // GETACTIVEOBJECTS_CHILDREN is set, but children of inactive nodes are still searched.
    if (n->GetBit(NBIT_ACTIVE) && (top || (flags & GETACTIVEOBJECTS_CHILDREN))) out.push_back(n);
    for (Node* c : n->Children()) visit(c, false);
  };
  for (Node* o : doc->Objects()) visit(o, true);
  return out;
}

namespace testing {
void RefuseMaterialPreview(bool refuse) { g_refusePreview = refuse; }
}  // namespace testing

// ---- reflectance layers ----

namespace {
// Null for anything but a standard material, and null when the material has no layer list yet.
const Container* layerList(const Node* material) {
  if (!material || material->GetType() != TYPE_STANDARD_MATERIAL) return nullptr;
  return material->GetDataInstance().GetContainerInstance(STANDARD_LAYERS);
}
}  // namespace

bool GetReflectionLayer(const Node* material, Int32 index, ReflectionLayer* out) {
  const Container* list = layerList(material);
  // Index is the position in the list, not the layer id; out may be null to test only whether the
  // layer exists.
  if (!list || index < 0 || index >= list->Count()) return false;
  if (out) *out = ReflectionLayer{list->IdAt(index), list->DataAt(index)->GetInt32()};
  return true;
}

// Writes the position of the first layer with each purpose, or -1 when there is none; for example,
// purposes {specular, reflection, specular} give reflection 1 and specular 0.
void GetPrimaryReflectionLayers(const Node* material, Int32* reflection, Int32* specular) {
  Int32 r = -1, s = -1;
  if (const Container* list = layerList(material)) {
    for (Int32 i = 0; i < list->Count(); ++i) {
      const Int32 purpose = list->DataAt(i)->GetInt32();
      if (purpose == REFLECTIONLAYER_PURPOSE_REFLECTION && r < 0) r = i;
      if (purpose == REFLECTIONLAYER_PURPOSE_SPECULAR && s < 0) s = i;
    }
  }
  if (reflection) *reflection = r;
  if (specular) *specular = s;
}

void ClearReflectionLayers(Node* material) {
  const Container* list = layerList(material);
  if (!list) return;
  Container& bc = material->GetDataInstance();
  // For each layer id, removes every entry of the material's container in that layer's id span.
  for (Int32 i = 0; i < list->Count(); ++i) {
    const Int32 base = ReflectionLayerBase(list->IdAt(i));
    // Walks backwards so that RemoveAt does not shift entries that have not been checked yet.
    for (Int32 k = bc.Count() - 1; k >= 0; --k)
      if (bc.IdAt(k) >= base && bc.IdAt(k) < base + kReflectionLayerSpan) bc.RemoveAt(k);
  }
  // The list goes last, after its ids have been used to find the spans.
  bc.Remove(STANDARD_LAYERS);
  material->SetDirty(DIRTY_DATA);
}

// Takes the smallest id that no layer uses; for example, ids {0, 1, 3} give 2, and an empty list
// gives 0.
bool AddReflectionLayer(Node* material, Int32 purpose, ReflectionLayer* out) {
  if (!material || material->GetType() != TYPE_STANDARD_MATERIAL) return false;
  Container& bc = material->GetDataInstance();
  // The list is edited as a copy and written back whole with SetContainer.
  Container list = bc.GetContainer(STANDARD_LAYERS);
  Int32 id = 0;
  for (bool used = true; used; ++id) {
    used = false;
    for (Int32 i = 0; i < list.Count(); ++i) used = used || list.IdAt(i) == id;
    if (!used) break;
  }
  list.Insert(id, Data(purpose));
  bc.SetContainer(STANDARD_LAYERS, list);
  material->SetDirty(DIRTY_DATA);
  if (out) *out = ReflectionLayer{id, purpose};
  return true;
}

}  // namespace hk
