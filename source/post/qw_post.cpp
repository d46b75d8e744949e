/*
 * Node-side handling of the post video effect: it fills the node's container with defaults,
 * answers host messages and description queries, and registers the plug-in. The description shows
 * an option group only while that group's switch is on, and lists the lens choices from the lens
 * list built at registration. It shows the multi-pass text and button only while the host's
 * multi-pass output is off. `hostMultipassOn` caches that state: the info-text refresh updates it,
 * and a description command can turn the output on under the active render settings.
 */
#include "post/qw_post.h"

#include "hostkit/bitmap.h"
#include "hostkit/container.h"
#include "hostkit/description.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/render.h"
#include "post/qw_post_lenses.h"
#include "post/qw_post_params.h"
#include "qw_guard.h"
#include "qw_plugin_folder.h"
#include "quartzwick.h"
#include "sky/qw_sky.h"

namespace {

constexpr hk::Int32 kEventAfterChange = 1;
constexpr hk::Int32 kPostRenderFlags = 33;
constexpr hk::Int32 kPostInfo = 4;

// One row of the defaults table; `kind` picks the container setter that Init uses, so the same
// double serves bools, integers and floats.
struct defaultValue {
  hk::Int32 id;
  double value;
  char kind;  // b bool, i integer, f float
};

// Written by Init in table order. A 'b' row stores true for any non-zero value, and an 'i' row
// truncates the double, so 0.05 would become 0.
constexpr defaultValue kDefaults[] = {
    {QW_POST_ANTIALIAS, 1, 'b'}, {QW_POST_FXAA, 1, 'b'}, {QW_POST_SUPERSAMPLE_EDITOR, 0, 'b'},
    {QW_POST_SUPERSAMPLE_VIEW, 0, 'b'}, {QW_POST_SUPERSAMPLE_QUALITY, 0, 'i'}, {QW_POST_TONEMAP, 1, 'b'},
    {QW_POST_TONEMAP_TYPE, 1, 'i'}, {QW_POST_BLOOM, 1, 'b'}, {QW_POST_BLOOM_STRENGTH, 1, 'f'},
    {QW_POST_BLOOM_COLOR_R, 1, 'f'}, {QW_POST_BLOOM_COLOR_G, 1, 'f'}, {QW_POST_BLOOM_COLOR_B, 1, 'f'},
    {QW_POST_BLOOM_THRESHOLD, 1, 'f'}, {QW_POST_BLOOM_BLUR_SIZE, 0.05, 'f'}, {QW_POST_SATURATION, 1, 'b'},
    {QW_POST_SATURATION_AMOUNT, 1, 'f'}, {QW_POST_SATURATION_R, 1, 'f'}, {QW_POST_SATURATION_G, 1, 'f'},
    {QW_POST_SATURATION_B, 1, 'f'}, {QW_POST_CONTRAST, 1, 'b'}, {QW_POST_CONTRAST_AMOUNT, 1, 'f'},
    {QW_POST_CONTRAST_R, 1, 'f'}, {QW_POST_CONTRAST_G, 1, 'f'}, {QW_POST_CONTRAST_B, 1, 'f'},
    {QW_POST_BIAS_AMOUNT, 1, 'f'}, {QW_POST_BIAS_R, 0.5, 'f'}, {QW_POST_BIAS_G, 0.5, 'f'},
    {QW_POST_BIAS_B, 0.5, 'f'}, {QW_POST_EXPOSURE, 1, 'b'}, {QW_POST_EXPOSURE_AMOUNT, 1, 'f'},
    {QW_POST_EXPOSURE_R, 1, 'f'}, {QW_POST_EXPOSURE_G, 1, 'f'}, {QW_POST_EXPOSURE_B, 1, 'f'},
    {QW_POST_SSAO, 1, 'b'}, {QW_POST_SSAO_INTENSITY, 1, 'f'}, {QW_POST_SSAO_RADIUS, 1, 'f'},
    {QW_POST_SSAO_DISTANCE, 1, 'f'}, {QW_POST_SSAO_BIAS, 0.01, 'f'}, {QW_POST_SSAO_SAMPLES, 1, 'i'},
    {QW_POST_SSAO_ONLY, 0, 'b'}, {QW_POST_VIGNETTE, 0, 'b'}, {QW_POST_VIGNETTE_INTENSITY, 0.8, 'f'},
    {QW_POST_VIGNETTE_RADIUS, 0.6, 'f'}, {QW_POST_VIGNETTE_SOFTNESS, 0.5, 'f'}, {QW_POST_DOF, 0, 'b'},
    {QW_POST_DOF_LENS, 0, 'i'}, {QW_POST_DOF_LENS_ROTATION, 0, 'f'}, {QW_POST_DOF_GRID, 1, 'i'},
    {QW_POST_DOF_GRID_NEAR_VIEW, 1, 'i'}, {QW_POST_DOF_USE_CAMERA, 0, 'b'}, {QW_POST_DOF_FAR, 1, 'b'},
    {QW_POST_DOF_NEAR, 0, 'b'}, {QW_POST_DOF_FOCAL_PLANE, 1000, 'f'}, {QW_POST_DOF_FAR_END, 500, 'f'},
    {QW_POST_DOF_FAR_START, 0, 'f'}, {QW_POST_DOF_FAR_AMOUNT, 1, 'f'}, {QW_POST_DOF_NEAR_END, 500, 'f'},
    {QW_POST_DOF_NEAR_START, 0, 'f'}, {QW_POST_DOF_NEAR_AMOUNT, 1, 'f'}, {QW_POST_LENS_DISTORT, 0, 'b'},
    {QW_POST_DISTORT_K, 1, 'f'}, {QW_POST_DISTORT_KCUBE, 0.5, 'f'}, {QW_POST_DISTORT_DISPERSION, 0.01, 'f'},
    {QW_POST_DISTORT_SCALE, 0.75, 'f'}, {QW_POST_DISTORT_NEGATIVE, 0, 'b'}, {QW_POST_SHARPEN, 0, 'b'},
    {QW_POST_SHARPEN_AMOUNT, 0.15, 'f'}, {QW_POST_MULTIPASS, 0, 'b'},
};

// Groups shown only while their switch is on, in the order the description is changed.
constexpr hk::Int32 kGroupSwitches[][2] = {
    {QW_POST_ANTIALIAS_GROUP, QW_POST_ANTIALIAS},   {QW_POST_TONEMAP_GROUP, QW_POST_TONEMAP},
    {QW_POST_BLOOM_GROUP, QW_POST_BLOOM},           {QW_POST_SATURATION_GROUP, QW_POST_SATURATION},
    {QW_POST_CONTRAST_GROUP, QW_POST_CONTRAST},     {QW_POST_EXPOSURE_GROUP, QW_POST_EXPOSURE},
    {QW_POST_SSAO_GROUP, QW_POST_SSAO},             {QW_POST_DOF_GROUP, QW_POST_DOF},
    {QW_POST_VIGNETTE_GROUP, QW_POST_VIGNETTE},     {QW_POST_LENS_DISTORT_GROUP, QW_POST_LENS_DISTORT},
    {QW_POST_MULTIPASS_GROUP, QW_POST_MULTIPASS},   {QW_POST_SHARPEN_GROUP, QW_POST_SHARPEN},
};

// Ends never below starts: the changed one pulls the other along.
void keepPair(hk::Container& bc, hk::Int32 changed, hk::Int32 endId, hk::Int32 startId) {
  // Example: far end 200, far start 300. If the end was just edited, the start drops to 200; if
  // the start was edited, the end rises to 300. When `changed` is neither id, nothing is written
  // even if the pair is out of order.
  const float end = float(bc.GetFloat(endId)), start = float(bc.GetFloat(startId));
  if (end >= start) return;
  if (changed == endId) bc.SetFloat(startId, end);
  if (changed == startId) bc.SetFloat(endId, start);
}

// Rewritten on Init and on every info-text refresh, so the field always shows the compiled-in text
// rather than anything stored.
void writeInfo(hk::Node* node) { node->SetParameter(QW_POST_INFO, hk::Data(hk::String(QW_POST_INFO_TEXT))); }

// Switches the host's multi-pass output on for the document's active render settings.
bool enableHostMultipass(hk::Document* doc) {
  // With no document or no active render settings there is nothing to switch, and the command
  // still counts as handled. The only false answer is a failed allocation.
  hk::Node* rd = doc ? doc->GetActiveRenderSettings() : nullptr;
  if (!rd) return true;
  hk::Node* found = nullptr;
  // Only the first child whose kind is the multi-pass kind is used; any later ones are left as
  // they are.
  for (hk::Node* vp : rd->Children())
    if (vp->GetDataInstance().GetInt32(hk::MULTIPASSPOST_KIND) == hk::MULTIPASSPOST_KIND_MULTIPASS) {
      found = vp;
      break;
    }
  if (found) {
    // An existing but disabled multi-pass post is re-enabled rather than duplicated; an enabled
    // one is left as is.
    if (found->GetBit(hk::NBIT_DISABLED)) {
      found->DelBit(hk::NBIT_DISABLED);
      hk::RequestRedraw(kEventAfterChange);
    }
  } else {
    // With no multi-pass post present, a new one is made, marked with the multi-pass kind and
    // inserted under the render settings.
    found = hk::Node::Alloc(hk::TYPE_MULTIPASS_VIDEOPOST, HK_HERE);
    if (!found) return false;
    found->GetDataInstance().SetInt32(hk::MULTIPASSPOST_KIND, hk::MULTIPASSPOST_KIND_MULTIPASS);
    rd->InsertUnderAfter(found, nullptr);
  }
  hk::Container& bc = found->GetDataInstance();
  // Flipping the toggle changes the stored data whatever its old value, so the host registers a
  // change on that node.
  bc.SetBool(QW_POST_REFRESH_TOGGLE, !bc.GetBool(QW_POST_REFRESH_TOGGLE));
  // The render settings' own multi-pass switch must also be on; hasHostMultipass answers false
  // without it.
  rd->GetDataInstance().SetBool(hk::RENDER_MULTIPASS, true);
  rd->Message(hk::MSG_UPDATE);
  hk::RequestRedraw(hk::EVENT_NONE);
  return true;
}

}  // namespace

bool hasHostMultipass(hk::Document* doc) {
  hk::Node* rd = doc ? doc->GetActiveRenderSettings() : nullptr;
  if (!rd) return false;
  const hk::Container& bc = rd->GetDataInstance();
  // The always-on setting wins outright. Otherwise both the render switch and at least one enabled
  // multi-pass child are needed.
  if (bc.GetInt32(hk::RENDER_MULTIPASS_ALWAYS) != 0) return true;
  if (!bc.GetBool(hk::RENDER_MULTIPASS)) return false;
  for (hk::Node* vp : rd->Children())
    if (vp->GetDataInstance().GetInt32(hk::MULTIPASSPOST_KIND) == hk::MULTIPASSPOST_KIND_MULTIPASS &&
        !vp->GetBit(hk::NBIT_DISABLED))
      return true;
  return false;
}

hk::NodeData* qw_Post::Alloc() { return qwNewGuarded<qwGuardedVideoPost<qw_Post>>("source\\post\\qw_post", __LINE__); }

qw_Post::qw_Post() = default;
// The GL programs are freed in Free, which has the node; the destructor frees only what the object
// owns.
qw_Post::~qw_Post() {
  freePostTextures(postImages);
  freeRecordings();
}

bool qw_Post::Init(hk::Node* node) {
  // A frame number no real frame has, so the first check of isNewViewFrame lets a view draw.
  lastViewFrame = -100;
  writeInfo(node);
  hk::Container& bc = node->GetDataInstance();
  for (const defaultValue& d : kDefaults) {
    if (d.kind == 'b') bc.SetBool(d.id, d.value != 0.0);
    else if (d.kind == 'i') bc.SetInt32(d.id, hk::Int32(d.value));
    else bc.SetFloat(d.id, d.value);
  }
  bc.SetVector(QW_POST_VIGNETTE_COLOR, hk::Vector(0.0));
  // Every layer switch starts off, so no extra layers are asked for until a person turns one on.
  for (const hk::Int32 id : QW_POST_LAYER_SWITCHES) bc.SetBool(id, false);
  bc.SetInt32(QW_POST_UNUSED_2009, 1);
  bc.SetInt32(QW_POST_MODE, 0);
  return true;
}

void qw_Post::Free(hk::Node* node) {
  freePostTextures(postImages);
  hk::FreeNodeGLPrograms(node, hk::GLPROGRAMS_ALL);
}

bool qw_Post::Message(hk::Node* node, hk::Int32 type, void* data) {
  hk::Container& bc = node->GetDataInstance();
  switch (type) {
    case hk::MSG_REFRESH_INFO_TEXT: {
      writeInfo(node);
      // The cached value changes only on a real transition. This keeps the toggle flip and redraw
      // from running on every info refresh.
      const hk::Int32 on = hasHostMultipass(node->GetDocument()) ? 1 : 0;
      if (on != hostMultipassOn) {
        hostMultipassOn = on;
        bc.SetBool(QW_POST_REFRESH_TOGGLE, !bc.GetBool(QW_POST_REFRESH_TOGGLE));
        hk::RequestRedraw(hk::EVENT_NONE);
      }
      return true;
    }
    case hk::MSG_DESCRIPTION_COMMAND: {
      // A null payload gives id 0, which matches no button, so the command is simply accepted.
      const hk::Int32 id = data ? static_cast<hk::DescriptionCommand*>(data)->id : 0;
      if (id == QW_POST_WEB_BUTTON) hk::OpenWebAddress(QW_MAKER_WEB_ADDRESS);
      // The command's answer is the result of enableHostMultipass, so a failed allocation reports
      // failure.
      if (id == QW_POST_ENABLE_HOST_MULTIPASS) return enableHostMultipass(node->GetDocument());
      return true;
    }
    case hk::MSG_DESCRIPTION_CHANGED: {
      const hk::Int32 id = data ? static_cast<hk::DescriptionCommand*>(data)->id : 0;
      // A new lens choice refreshes the attribute manager and reloads the lens textures that the
      // post's images use.
      if (id == QW_POST_DOF_LENS) {
        hk::Container refresh;
        refresh.SetId(hk::ATTRIBUTES_REFRESH);
        hk::SendCoreMessage(hk::COREMSG_ATTRIBUTES, refresh);
        loadPostTextures(postImages, bc);
      }
      // Runs for every changed id; keepPair acts only when the id is one of its pair and the pair
      // is out of order.
      keepPair(bc, id, QW_POST_DOF_FAR_END, QW_POST_DOF_FAR_START);
      keepPair(bc, id, QW_POST_DOF_NEAR_END, QW_POST_DOF_NEAR_START);
      return true;
    }
    case hk::MSG_DESCRIPTION_GETBITMAP: {
      auto* request = static_cast<hk::DescriptionGetBitmap*>(data);
      if (request && request->id == QW_POST_DOF_LENS_PREVIEW) request->bitmap = lensPreview(bc);
      return true;
    }
    default: return true;
  }
}

bool qw_Post::GetDescription(hk::Node* node, hk::Description* description, hk::UInt32& flags) {
  if (!description || !description->LoadDescription("qw_post_res")) return false;
  const hk::Container& bc = node->GetDataInstance();
  // Each group is hidden while its switch parameter is off, using the current container value.
  for (const auto& g : kGroupSwitches) description->Hide(g[0], !bc.GetBool(g[1]));
  std::vector<std::pair<hk::Int32, hk::String>> lenses;
  // A cycle value is the lens's index in postLensList, so reordering that list changes which lens
  // a stored value selects.
  for (std::size_t i = 0; i < postLensList().size(); ++i) lenses.emplace_back(hk::Int32(i), postLensList()[i]);
  description->SetCycleLabels(QW_POST_DOF_LENS, lenses);
  // The prompt and its button are hidden once the cached host state is on.
  description->Hide(QW_POST_HOST_MULTIPASS_TEXT, hostMultipassOn != 0);
  description->Hide(QW_POST_ENABLE_HOST_MULTIPASS, hostMultipassOn != 0);
  flags |= hk::DESCFLAGS_DESC_LOADED;
  return true;
}

bool qw_Post::GetParameter(hk::Node* node, hk::Int32 id, hk::Data& value, hk::UInt32& flags) {
  // The MSG_DESCRIPTION_GETBITMAP case answers this same id with lensPreview.
  if (id == QW_POST_DOF_LENS_PREVIEW) {
    // The preview has no value of its own: it names who draws it.
    hk::BitmapElementData element;
    element.node = hk::Link(node);
    element.id = id;
    value = hk::Data(element);
    flags |= hk::DESCFLAGS_PARAM_SET;
    return true;
  }
  return hk::VideoPostData::GetParameter(node, id, value, flags);
}

bool qw_Post::SetParameter(hk::Node* node, hk::Int32 id, const hk::Data& value, hk::UInt32& flags) {
  if (id == QW_POST_WEB_BUTTON) hk::OpenWebAddress(QW_MAKER_WEB_ADDRESS);
  return hk::VideoPostData::SetParameter(node, id, value, flags);
}

bool qw_Post::GetEnabling(hk::Node* node, hk::Int32 id, const hk::Data& value, hk::UInt32 flags,
                          const hk::Container* itemDescription) {
  // The lens choice is greyed out when no lens was found at registration.
  if (id == QW_POST_DOF_LENS) return !postLensList().empty();
  switch (id) {
    case QW_POST_DOF_FAR:
    case QW_POST_DOF_NEAR:
    case QW_POST_DOF_FOCAL_PLANE:
    case QW_POST_DOF_FAR_END:
    case QW_POST_DOF_FAR_START:
    case QW_POST_DOF_NEAR_END:
    // These distance fields are disabled while depth of field takes its values from the camera.
    case QW_POST_DOF_NEAR_START: return !node->GetDataInstance().GetBool(QW_POST_DOF_USE_CAMERA);
    default: return hk::VideoPostData::GetEnabling(node, id, value, flags, itemDescription);
  }
}

hk::Int32 qw_Post::GetRenderFlags(hk::Node*) { return kPostRenderFlags; }

bool registerPost() {
  applyBannerIcon();
  // The lens list is built before registration, so descriptions asked for after registration can
  // read it; freePostGlobals releases it.
  buildLensList(lensFolder());
  return hk::RegisterVideoPostPlugin(ID_QW_POST, "QUARTZWICK POST", kPostInfo, qw_Post::Alloc, "qw_post_res", 0);
}

void freePostGlobals() { freeLensList(); }
