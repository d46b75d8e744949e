#include "hostkit/material.h"

#include <functional>
#include <thread>

#include "hostkit/bitmap.h"
#include "hostkit/host.h"
#include "hostkit/node.h"

namespace hk {

namespace {
bool g_refusePreview = false;
// The host's main thread: the one that loaded the host library.
const std::thread::id g_mainThread = std::this_thread::get_id();
}

Filename GetHostText(Int32) { return Filename(); }

void SendMaterialsIdle(Document* doc) {
  if (!doc) return;
  for (Node* mat : std::vector<Node*>(doc->Materials())) mat->Message(MSG_MATERIAL_IDLE);
}

Node* DropMaterialOnObject(Node* material, Node* object) {
  if (!material || !object) return nullptr;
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
  if (!node || !value.GetCustom(CUSTOMDATA_MATERIAL_PREVIEW)) return false;
  node->GetDataInstance().SetData(id, value);
  return true;
}

Bitmap* RenderMaterialPreview(Node* material, Int32 size) {
  if (std::this_thread::get_id() != g_mainThread || !material || size < 1) return nullptr;
  if (material->GetKind() != NODEKIND_MATERIAL) return nullptr;
  MaterialPreviewParameter parameter;
  material->Message(MSG_MATERIAL_PREVIEW_PARAMETER, &parameter);
  MaterialPreviewOptions options;
  material->Message(MSG_MATERIAL_PREVIEW_OPTIONS, &options);
  const CustomData* value = material->GetDataInstance().GetCustom(parameter.id, CUSTOMDATA_MATERIAL_PREVIEW);
  if (!value) return nullptr;
  Bitmap* target = Bitmap::Alloc(HK_HERE);
  if (!target || target->Init(size, size, 24) != IMAGERESULT_OK) {
    Bitmap::Free(target);
    return nullptr;
  }
  MaterialPreviewRender render;
  render.context = value;
  render.target = target;
  material->Message(MSG_MATERIAL_PREVIEW_RENDER, &render);
  RecordCall("MaterialPreview " + material->GetName().str() + " " + std::to_string(render.result));
  if (render.result != 0) Bitmap::Free(target);
  return target;
}

std::vector<Node*> GetActiveObjects(Document* doc, Int32 flags) {
  std::vector<Node*> out;
  if (!doc) return out;
  std::function<void(Node*, bool)> visit = [&](Node* n, bool top) {
    if (n->GetBit(NBIT_ACTIVE) && (top || (flags & GETACTIVEOBJECTS_CHILDREN))) out.push_back(n);
    for (Node* c : n->Children()) visit(c, false);
  };
  for (Node* o : doc->Objects()) visit(o, true);
  return out;
}

namespace testing {
void RefuseMaterialPreview(bool refuse) { g_refusePreview = refuse; }
}  // namespace testing

}  // namespace hk
