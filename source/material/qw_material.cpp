/*
 * Keeps the QuartzWick material's parameter container and texture slot table in step with the
 * host. Init writes every default, sizes the slots from the two size indices and creates the
 * preview data, and CopyTo carries the slot table over to a duplicate. GetDescription shows or
 * hides each channel group by its switch and retitles groups by their mode. GetParameter and
 * SetParameter route the preview id through the shared preview helpers and count revisions.
 * Message drives the bake cycle: a changed shader sends MSG_QW_CHECK_TEXTURES at once, while a
 * changed slot link or size setting sets recheckPending_ for the next idle message. The check asks
 * the slots for bakes, and the last finished bake job dirties and redraws the material.
 */
#include "material/qw_material.h"

#include <string>

#include "hooks/qw_messages.h"
#include "hostkit/bitmap.h"
#include "hostkit/description.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "material/qw_material_viewport.h"
#include "qw_guard.h"
#include "qw_plugin_folder.h"
#include "quartzwick.h"
#include "sky/qw_sky.h"

namespace {

// Handed to the host only in registerMaterial.
constexpr hk::Int32 kMaterialInfo = hk::MATERIALINFO_HIDE_FROM_MENU | hk::MATERIALINFO_OWN_PREVIEW;

// Each channel group shows only while its switch is on.
struct qwGroupSwitch {
  hk::Int32 group;
  hk::Int32 useSwitch;
};
// GetDescription walks this table, so a group left out of it stays visible whatever its switch
// holds.
constexpr qwGroupSwitch kGroupSwitches[] = {
    {QW_MATERIAL_ALBEDO_GROUP, QW_MATERIAL_USE_ALBEDO},
    {QW_MATERIAL_REFLECTANCE_GROUP, QW_MATERIAL_USE_REFLECTANCE},
    {QW_MATERIAL_ROUGHNESS_GROUP, QW_MATERIAL_USE_ROUGHNESS},
    {QW_MATERIAL_LUMINOSITY_GROUP, QW_MATERIAL_USE_LUMINOSITY},
    {QW_MATERIAL_CAVITY_GROUP, QW_MATERIAL_USE_CAVITY},
    {QW_MATERIAL_TRANSPARENCY_GROUP, QW_MATERIAL_USE_TRANSPARENCY},
    {QW_MATERIAL_NORMAL_GROUP, QW_MATERIAL_USE_NORMAL},
    {QW_MATERIAL_BUMP_GROUP, QW_MATERIAL_USE_BUMP},
    {QW_MATERIAL_REFRACTION_GROUP, QW_MATERIAL_USE_REFRACTION},
};

// The path is the plug-in folder, then "res", then the file name. Nothing is loaded when the
// bitmap or the plug-in path is null.
void loadResImage(hk::Bitmap* bmp, const char* file) {
  const hk::Filename* folder = pluginPath();
  if (bmp && folder) bmp->Load(*folder + "res" + file, -1, 0);
}

// The mode's label from the cycle of modeId names the group and its switch.
void titleByMode(hk::Description* description, const hk::Container& bc, hk::Int32 modeId, hk::Int32 group,
                 hk::Int32 useSwitch) {
  // Any missing piece leaves the names from the loaded description untouched: the mode parameter,
  // its cycle, or a label for the stored value.
  const hk::Container* mode = description->GetParameterI(modeId);
  if (!mode) return;
  const hk::Container* cycle = mode->GetContainerInstance(hk::DESC_CYCLE);
  if (!cycle) return;
  // The cycle is keyed by the mode's stored integer, so the label is the entry for the current
  // choice.
  const hk::String label = cycle->GetString(bc.GetInt32(modeId));
  if (label.IsEmpty()) return;
  description->SetName(group, label);
  description->SetName(useSwitch, label);
}

}  // namespace

// Entry i is slot i in Init's initSlot loop. onParameterChanged matches a changed id against these
// keys to force a rebake. Normal starts from its own default kind and bump from gray; the rest
// start from white.
const qwSlotSetup QW_MATERIAL_SLOTS[QW_SLOT_COUNT] = {
    {QW_MATERIAL_ALBEDO_SHADER, QW_SLOT_DEFAULT_WHITE, "ALBEDO"},
    {QW_MATERIAL_REFLECTANCE_SHADER, QW_SLOT_DEFAULT_WHITE, "REFLECTANCE"},
    {QW_MATERIAL_ROUGHNESS_SHADER, QW_SLOT_DEFAULT_WHITE, "ROUGHNESS"},
    {QW_MATERIAL_LUMINOSITY_SHADER, QW_SLOT_DEFAULT_WHITE, "LUMINOUSITY"},
    {QW_MATERIAL_CAVITY_SHADER, QW_SLOT_DEFAULT_WHITE, "CAVITY"},
    {QW_MATERIAL_TRANSPARENCY_SHADER, QW_SLOT_DEFAULT_WHITE, "TRANSPARENCY"},
    {QW_MATERIAL_REFRACTION_SHADER, QW_SLOT_DEFAULT_WHITE, "REFRACTION"},
    {QW_MATERIAL_NORMAL_SHADER, QW_SLOT_DEFAULT_NORMAL, "NORMAL"},
    {QW_MATERIAL_BUMP_SHADER, QW_SLOT_DEFAULT_GRAY, "BUMP"},
};

// Index 4 has no case of its own. Like any out-of-range value such as -1 or 9, it reaches the
// default 1024, which keeps the sequence doubling from 512 to 2048.
hk::Int32 textureSizeFromIndex(hk::Int32 index) {
  switch (index) {
    case 0: return 64;
    case 1: return 128;
    case 2: return 256;
    case 3: return 512;
    case 5: return 2048;
    case 6: return 4096;
    case 7: return 8192;
    default: return 1024;
  }
}

// registerMaterial hands this factory to the host. The object is built through qwNewGuarded as the
// guarded wrapper type, not with a plain new.
hk::NodeData* qw_Material::Alloc() { return qwNewGuarded<qwGuardedMaterial<qw_Material>>(HK_HERE); }

// The bitmap is owned from construction to destruction. Copying is deleted, so no second object
// frees the same pointer.
qw_Material::qw_Material() : previewBackground_(hk::Bitmap::Alloc(HK_HERE)) {}

qw_Material::~qw_Material() { hk::Bitmap::Free(previewBackground_); }

// A null node fails before anything is loaded or written.
bool qw_Material::Init(hk::Node* node) {
  if (!node) return false;
  loadResImage(previewBackground_, QW_MATERIAL_PREVIEW_BACKGROUND);
  hk::Container& bc = node->GetDataInstance();
  // Message writes the same text again on MSG_REFRESH_INFO_TEXT.
  bc.SetString(QW_MATERIAL_INFO, QW_SKY_INFO_TEXT);
  // Albedo, reflectance, roughness and normal start on and the other five channels start off.
  // GetDescription hides the groups of the ones that are off.
  bc.SetBool(QW_MATERIAL_USE_ALBEDO, true);
  bc.SetBool(QW_MATERIAL_USE_REFLECTANCE, true);
  bc.SetBool(QW_MATERIAL_USE_ROUGHNESS, true);
  bc.SetBool(QW_MATERIAL_USE_LUMINOSITY, false);
  bc.SetBool(QW_MATERIAL_USE_CAVITY, false);
  bc.SetBool(QW_MATERIAL_USE_TRANSPARENCY, false);
  bc.SetBool(QW_MATERIAL_USE_NORMAL, true);
  bc.SetBool(QW_MATERIAL_USE_BUMP, false);
  bc.SetBool(QW_MATERIAL_USE_REFRACTION, false);
  bc.SetVector(QW_MATERIAL_ALBEDO_COLOR, hk::Vector(1.0, 1.0, 1.0));
  bc.SetFloat(QW_MATERIAL_ALBEDO_BRIGHTNESS, 1.0);
  bc.SetVector(QW_MATERIAL_REFLECTANCE_COLOR, hk::Vector(1.0, 1.0, 1.0));
  bc.SetFloat(QW_MATERIAL_REFLECTANCE_STRENGTH, 0.5);
  bc.SetInt32(QW_MATERIAL_REFLECTANCE_MODE, QW_REFLECTANCE_MODE_COLOR);
  bc.SetFloat(QW_MATERIAL_ROUGHNESS, 0.5);
  bc.SetInt32(QW_MATERIAL_ROUGHNESS_MODE, QW_ROUGHNESS_MODE_ROUGHNESS);
  bc.SetVector(QW_MATERIAL_LUMINOSITY_COLOR, hk::Vector(1.0, 1.0, 1.0));
  bc.SetFloat(QW_MATERIAL_LUMINOSITY_BRIGHTNESS, 1.0);
  bc.SetFloat(QW_MATERIAL_CAVITY_STRENGTH, 1.0);
  bc.SetBool(QW_MATERIAL_TRANSPARENCY_FRESNEL, false);
  bc.SetFloat(QW_MATERIAL_TRANSPARENCY, 1.0);
  bc.SetFloat(QW_MATERIAL_TRANSPARENCY_FRESNEL_AMOUNT, 1.0);
  bc.SetFloat(QW_MATERIAL_TRANSPARENCY_CUT, 0.0);
  bc.SetVector(QW_MATERIAL_REFRACTION_COLOR, hk::Vector(1.0, 1.0, 1.0));
  bc.SetFloat(QW_MATERIAL_REFRACTION_BRIGHTNESS, 1.0);
  bc.SetInt32(QW_MATERIAL_NORMAL_SPACE, QW_NORMAL_SPACE_TANGENT);
  bc.SetBool(QW_MATERIAL_NORMAL_FLIP_X, false);
  bc.SetBool(QW_MATERIAL_NORMAL_FLIP_Y, false);
  bc.SetBool(QW_MATERIAL_NORMAL_FLIP_Z, false);
  bc.SetBool(QW_MATERIAL_NORMAL_SWAP, false);
  bc.SetFloat(QW_MATERIAL_NORMAL_STRENGTH, 1.0);
  // Parallax starts off, so this zero sits above the description's minimum of
  // QW_BUMP_STRENGTH_MIN.
  bc.SetFloat(QW_MATERIAL_BUMP_STRENGTH, 0.0);
  bc.SetBool(QW_MATERIAL_PARALLAX, false);
  bc.SetBool(QW_MATERIAL_PARALLAX_CLIP, false);
  bc.SetBool(QW_MATERIAL_NO_HEIGHT_NORMALS, false);
  bc.SetInt32(QW_MATERIAL_MAX_TEXTURE_SIZE, QW_DEFAULT_MAX_TEXTURE_SIZE_INDEX);
  bc.SetInt32(QW_MATERIAL_BAKE_RESOLUTION, QW_DEFAULT_BAKE_RESOLUTION_INDEX);
  bc.SetFloat(QW_MATERIAL_CUBEMAP_BIAS, 0.25);
  bc.SetBool(QW_MATERIAL_BACKFACE_IN_SHADING, false);
  bc.SetBool(QW_MATERIAL_CULL_BACKFACES, false);

  // The value was written just above, so the default index always applies here. onParameterChanged
  // repeats this conversion whenever either size setting changes.
  slots_.setMaxTextureSize(
      textureSizeFromIndex(bc.GetInt32(QW_MATERIAL_MAX_TEXTURE_SIZE, QW_DEFAULT_MAX_TEXTURE_SIZE_INDEX)));
  // Bake resolution in pixels, shared by every slot's initSlot call.
  const hk::Int32 r =
      textureSizeFromIndex(bc.GetInt32(QW_MATERIAL_BAKE_RESOLUTION, QW_DEFAULT_BAKE_RESOLUTION_INDEX));
  // If allocation fails, no slot is set up, and Init's result then rests only on the preview data
  // below.
  if (slots_.allocateSlots()) {
    for (hk::Int32 i = 0; i < QW_SLOT_COUNT; ++i)
      slots_.initSlot(i, QW_MATERIAL_SLOTS[i].key, r, QW_MATERIAL_SLOTS[i].defaultKind, QW_MATERIAL_SLOTS[i].name);
  }
  // GetParameter passes this revision to the host's preview read. SetParameter and MSG_UPDATE
  // raise it.
  previewRevision_ = 0;
  hk::Data preview;
  // Without preview data Init reports failure, even though the defaults are already written.
  if (!hk::MakeMaterialPreview(preview)) return false;
  bc.SetData(QW_MATERIAL_PREVIEW, preview);
  return true;
}

bool qw_Material::CopyTo(hk::NodeData* dest, const hk::Node* src, hk::Node* dst) {
  // dest is cast to qw_Material unchecked, so it must be one. A null dest skips the slot copy but
  // still reaches the base CopyTo.
  if (auto* copy = static_cast<qw_Material*>(dest)) slots_.copySlotTable(copy->slots_);
  return MaterialData::CopyTo(dest, src, dst);
}

bool qw_Material::UsesTransparency(const hk::Node* node) const {
  // Only the switch counts: a strength of 0 with the switch on still answers true.
  return node && node->GetDataInstance().GetBool(QW_MATERIAL_USE_TRANSPARENCY);
}

bool qw_Material::ViewportShaderMessage(hk::Node* node, hk::Int32 id, void* record) {
  // The viewport code receives this object itself, which is how it reaches the public viewport
  // fields and the slot table.
  return qwMaterialViewportShader(*this, node, id, record);
}

bool qw_Material::GetDescription(hk::Node* node, hk::Description* description, hk::UInt32& flags) {
  if (!node || !description) return false;
  // A description resource that cannot be loaded ends the call before the flags are touched.
  if (!description->LoadDescription(QW_MATERIAL_DESCRIPTION)) return false;
  const hk::Container& bc = node->GetDataInstance();
  for (const qwGroupSwitch& g : kGroupSwitches) description->Hide(g.group, !bc.GetBool(g.useSwitch));
  // The colour shows only while the mode's value is 0. In metalness mode readMaterialColours
  // ignores it and uses white.
  description->Hide(QW_MATERIAL_REFLECTANCE_COLOR, bc.GetInt32(QW_MATERIAL_REFLECTANCE_MODE) != 0);
  titleByMode(description, bc, QW_MATERIAL_REFLECTANCE_MODE, QW_MATERIAL_REFLECTANCE_GROUP,
              QW_MATERIAL_USE_REFLECTANCE);
  titleByMode(description, bc, QW_MATERIAL_ROUGHNESS_MODE, QW_MATERIAL_ROUGHNESS_GROUP, QW_MATERIAL_USE_ROUGHNESS);
  // While parallax is on the minimum is 0, matching onParameterChanged, which raises a negative
  // strength to 0 when parallax is switched on. Otherwise the minimum is QW_BUMP_STRENGTH_MIN.
  if (hk::Container* bump = description->GetParameterI(QW_MATERIAL_BUMP_STRENGTH))
    bump->SetFloat(hk::DESC_MIN, bc.GetBool(QW_MATERIAL_PARALLAX) ? 0.0 : QW_BUMP_STRENGTH_MIN);
  // Tells the host the description was loaded here.
  flags |= hk::DESCFLAGS_DESC_LOADED;
  return true;
}

bool getPreviewParameter(hk::Node* node, hk::Int32 id, hk::Int32 previewId, hk::Data& value, hk::UInt32& flags,
                         hk::Int32 revision) {
  // The id test comes first, so the host's preview read runs only for the preview id. When that
  // read fails, the caller falls through to the base class.
  if (id != previewId || !hk::MaterialPreviewGet(node, id, value, revision)) return false;
  flags |= hk::DESCFLAGS_PARAM_SET;
  return true;
}

bool setPreviewParameter(hk::Node* node, hk::Int32 id, hk::Int32 previewId, const hk::Data& value, hk::UInt32& flags) {
  if (id != previewId) return false;
  // Only a preview value is kept under the preview's id.
  flags |= hk::DESCFLAGS_PARAM_SET;
  // The flag is set and true returned for the preview id whatever the host does with the value.
  hk::MaterialPreviewSet(node, id, value);
  return true;
}

bool qw_Material::GetParameter(hk::Node* node, hk::Int32 id, hk::Data& value, hk::UInt32& flags) {
  if (getPreviewParameter(node, id, QW_MATERIAL_PREVIEW, value, flags, previewRevision_)) return true;
  return MaterialData::GetParameter(node, id, value, flags);
}

bool qw_Material::SetParameter(hk::Node* node, hk::Int32 id, const hk::Data& value, hk::UInt32& flags) {
  // Raised on every write of any id, including the preview's own, before routing. The next preview
  // read therefore uses a newer revision.
  ++previewRevision_;
  if (setPreviewParameter(node, id, QW_MATERIAL_PREVIEW, value, flags)) return true;
  // Message opens the same address on MSG_DESCRIPTION_COMMAND. This path still passes the write on
  // to the base class.
  if (id == QW_MATERIAL_WEB_BUTTON) hk::OpenWebAddress(QW_MAKER_WEB_ADDRESS);
  return MaterialData::SetParameter(node, id, value, flags);
}

bool qw_Material::GetEnabling(hk::Node* node, hk::Int32 id, const hk::Data& value, hk::UInt32 flags,
                              const hk::Container* itemDescription) {
  // Enabled only when the parallax value, read as an integer, is exactly 1. A null node disables
  // it.
  if (id == QW_MATERIAL_PARALLAX_CLIP)
    return node && node->GetDataInstance().GetInt32(QW_MATERIAL_PARALLAX) == 1;
  return MaterialData::GetEnabling(node, id, value, flags, itemDescription);
}

// Every message returns true once the node is non-null, handled or not.
bool qw_Material::Message(hk::Node* node, hk::Int32 type, void* data) {
  if (!node) return false;
  switch (type) {
    case hk::MSG_UPDATE:
      ++previewRevision_;
      // The check message goes to this same node and arrives in the MSG_QW_CHECK_TEXTURES case
      // below.
      if (slots_.anyShaderChanged(node, node->GetDocument())) node->Message(MSG_QW_CHECK_TEXTURES);
      break;
    case hk::MSG_DESCRIPTION_COMMAND:
      if (data && static_cast<const hk::DescriptionCommand*>(data)->id == QW_MATERIAL_WEB_BUTTON)
        hk::OpenWebAddress(QW_MAKER_WEB_ADDRESS);
      break;
    case hk::MSG_DESCRIPTION_CHANGED:
      if (data) onParameterChanged(node, static_cast<const hk::DescriptionCommand*>(data)->id);
      break;
    // recheckPending_ is set only by onParameterChanged. It is cleared on every idle message, so
    // one pending request yields one check and one redraw.
    case hk::MSG_MATERIAL_IDLE:
      if (recheckPending_) {
        node->Message(MSG_QW_CHECK_TEXTURES);
        hk::RequestRedraw(hk::EVENT_NONE);
      }
      recheckPending_ = 0;
      break;
    case hk::MSG_MATERIAL_DROPPED:
      if (data) dropMaterialOnObject(node, *static_cast<hk::MaterialDropData*>(data));
      break;
    case hk::MSG_MATERIAL_PREVIEW_PARAMETER:
      if (data) static_cast<hk::MaterialPreviewParameter*>(data)->id = QW_MATERIAL_PREVIEW;
      break;
    case hk::MSG_MATERIAL_PREVIEW_OPTIONS:
      // Overwrites the whole options record the host passed in.
      if (data) *static_cast<hk::MaterialPreviewOptions*>(data) = hk::MaterialPreviewOptions{1, 1, 0, 0};
      break;
    case hk::MSG_MATERIAL_PREVIEW_RENDER:
      // Nothing is drawn while the host reports the preview busy or lacks a context or target.
      if (data) {
        auto* preview = static_cast<hk::MaterialPreviewRender*>(data);
        if (preview->context && preview->busy == 0 && preview->target) {
          // The background is scaled into the target first. renderMaterialPreview then draws the
          // sphere over it and clones this result to read what lies behind transparent pixels.
          hk::ScaleBitmap(previewBackground_, preview->target, hk::SCALE_INTENSITY_FULL, hk::SCALE_FILTER_BILINEAR,
                          hk::SCALE_FLAGS_NONE);
          materialSnapshot snapshot;
          fillPreviewSnapshot(snapshot, node, slots_, preview->target);
          renderMaterialPreview(snapshot);
          preview->result = 0;
          // fillPreviewSnapshot filled the samplers with the sky's maps; they are released as soon
          // as the picture is done.
          snapshot.irradianceSampler.clear();
          snapshot.prefilteredSampler.clear();
        }
      }
      break;
    case MSG_QW_CHECK_TEXTURES: {
      hk::Document* doc = node->GetDocument();
      hk::Document* active = hk::GetActiveDocument();
      // A document in the background bakes at once: nobody draws it meanwhile.
      if (doc && active) slots_.requestBakes(node, doc, doc != active);
      break;
    }
    case MSG_QW_TEXTURE_JOB_DONE:
      if (data) {
        const auto* result = static_cast<const textureJobResult*>(data);
        // The job's slot key travels in its result container, with 0 when it is missing.
        slots_.acceptBakeResult(result->container.GetInt32(QW_TEXJOB_KEY, 0), *result);
        // Only the job reporting no remaining work dirties the node, updates the material and
        // redraws. The earlier results of the same batch are just stored.
        if (result->remaining <= 0) {
          node->SetDirty(hk::DIRTY_CHILDREN);
          hk::MaterialUpdate(node, true, true);
          hk::RequestRedraw(hk::EVENT_NONE);
        }
      }
      break;
    case hk::MSG_REFRESH_INFO_TEXT: node->GetDataInstance().SetString(QW_MATERIAL_INFO, QW_SKY_INFO_TEXT); break;
    default: break;
  }
  return true;
}

void qw_Material::onParameterChanged(hk::Node* node, hk::Int32 id) {
  hk::Container& bc = node->GetDataInstance();
  // Acts only when parallax has just been switched on. A strength of -0.3 becomes 0.0, while 0.7
  // is kept.
  if (id == QW_MATERIAL_PARALLAX && bc.GetBool(QW_MATERIAL_PARALLAX)) {
    const double strength = bc.GetFloat(QW_MATERIAL_BUMP_STRENGTH);
    bc.SetFloat(QW_MATERIAL_BUMP_STRENGTH, strength > 0.0 ? strength : 0.0);
  }
  bool forced = false;
  bool redraw = false;
  // A changed id that is a slot's shader link forces that slot's rebake, and the picture is
  // redrawn at once.
  for (const qwSlotSetup& slot : QW_MATERIAL_SLOTS) {
    if (slot.key != id) continue;
    slots_.forceRebake(id);
    forced = true;
    redraw = true;
  }
  // A recheck is scheduled only when setBakeResolution answers true. The same holds for
  // setMaxTextureSize below.
  if (id == QW_MATERIAL_BAKE_RESOLUTION &&
      slots_.setBakeResolution(
          textureSizeFromIndex(bc.GetInt32(QW_MATERIAL_BAKE_RESOLUTION, QW_DEFAULT_BAKE_RESOLUTION_INDEX))))
    forced = true;
  if (id == QW_MATERIAL_MAX_TEXTURE_SIZE &&
      slots_.setMaxTextureSize(
          textureSizeFromIndex(bc.GetInt32(QW_MATERIAL_MAX_TEXTURE_SIZE, QW_DEFAULT_MAX_TEXTURE_SIZE_INDEX))))
    forced = true;
  // The texture check is deferred to the next MSG_MATERIAL_IDLE rather than run here.
  if (forced) recheckPending_ = 1;
  if (redraw) hk::RequestRedraw(hk::EVENT_NONE);
  // Sent for every change, whatever its id.
  hk::SendCoreMessage(hk::COREMSG_ATTRIBUTES, hk::Container(hk::ATTRIBUTES_REFRESH));
}

void dropMaterialOnObject(hk::Node* node, hk::MaterialDropData& drop) {
  hk::Node* target = drop.target;
  if (!drop.doc || !target) return;
  hk::Int32 selections = 0;
  hk::Node* lastTag = nullptr;
  // Selection tags are counted to number the new one: with two already present, it is named with
  // the prefix followed by "2". lastTag is the last tag of any type, or null on an object with
  // none.
  for (hk::Node* tag : target->Tags()) {
    if (tag->GetType() == hk::TYPE_SELECTION_TAG) ++selections;
    lastTag = tag;
  }
  hk::Node* texture = hk::Node::Alloc(hk::TYPE_TEXTURE_TAG, HK_HERE);
  if (!texture) return;
  // A tag the object did not take is still owned here, so it is freed.
  if (!target->InsertTag(texture)) {
    hk::Node::Free(texture);
    return;
  }
  // Reports the new texture tag back to the host through the drop record.
  drop.tag = texture;
  texture->SetParameter(hk::TEXTURETAG_MATERIAL, hk::Link(node));
  texture->SetParameter(hk::TEXTURETAG_PROJECTION, hk::PROJECTION_UVW);

  // Only a polygon object dropped on in polygon mode gets a selection restriction. Any other
  // target keeps the plain UVW tag.
  if (target->GetType() != hk::TYPE_POLYGON) return;
  hk::Data mode;
  if (!drop.doc->GetParameter(hk::DOCUMENT_MODE, mode) || mode.GetInt32() != hk::DOCUMENT_MODE_POLYGONS) return;
  // The active objects are scanned only to find the target among them.
  for (hk::Node* active : hk::GetActiveObjects(drop.doc, hk::GETACTIVEOBJECTS_CHILDREN)) {
    if (active != target) continue;
    const hk::Container* selected = target->GetDataInstance().GetContainerInstance(hk::POLYGON_SELECTION);
    // With no selected polygons the texture tag stays unrestricted.
    if (!selected || selected->Count() == 0) continue;
    hk::Node* selection = hk::Node::Alloc(hk::TYPE_SELECTION_TAG, HK_HERE);
    if (!selection) continue;
    selection->SetName(hk::String(std::string(QW_DROP_SELECTION_PREFIX) + std::to_string(selections)));
    selection->GetDataInstance().SetContainer(hk::SELECTIONTAG_POLYGONS, *selected);
    // The selection goes after the tag that was last before the texture tag was added.
    if (!target->InsertTagAfter(selection, lastTag)) {
      hk::Node::Free(selection);
      continue;
    }
    // The restriction refers to the selection by its name.
    texture->SetParameter(hk::TEXTURETAG_RESTRICTION, selection->GetName());
  }
}

bool registerMaterial() {
  // The host's material prefix text is put in front of the plug-in's own name.
  const std::string name = hk::GetHostText(hk::HOSTTEXT_MATERIAL_PREFIX).str() + QW_MATERIAL_NAME;
  applyBannerIcon();
  return hk::RegisterMaterialPlugin(ID_QW_MATERIAL, hk::String(name), kMaterialInfo, qw_Material::Alloc,
                                    QW_MATERIAL_DESCRIPTION);
}
