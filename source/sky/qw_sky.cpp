/*
 * Implements the sky object: init writes default parameters and loads the icons, and messages hand
 * out or replace the two shared environment maps and keep one default sky per document. Draw asks
 * for missing cube maps, then draws a sky box unless another enabled default sky exists. Execute
 * reloads the preview after new maps arrive, retrying a bounded number of times, then colours the
 * distant lights under the sky from it and marks linked materials for update. The free functions
 * map a light's direction to a preview pixel and back by an equirectangular projection.
 */
#include "sky/qw_sky.h"

#include <algorithm>
#include <cmath>

#include "env/qw_environment.h"
#include "hooks/qw_messages.h"
#include "hostkit/bitmap.h"
#include "hostkit/evaluate.h"
#include "hostkit/glfactory.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "qw_guard.h"
#include "qw_plugin_folder.h"
#include "quartzwick.h"

namespace {

// The material's link to the sky it takes its environment from (empty: the default sky).
constexpr hk::Int32 QW_MATERIAL_SKY_LINK = 1002;

constexpr const char* kGLWarning =
    "WARNING: <Required GL Version Not Found> QuartzWick quality will be affected as some extensions are not "
    "supported with your version of GL";
// Compared with hostGLCapability at each init; a lower capability only prints kGLWarning, and the
// sky still initialises.
constexpr hk::Int32 kRequiredGLVersion = 320;
constexpr double kPi = 3.14159265358979323846;

// Object info flags of the sky's registration.
constexpr hk::Int32 kSkyInfo =
    hk::OBJECTINFO_HIDE_FROM_MENU | hk::OBJECTINFO_EXECUTION | hk::OBJECTINFO_INPUT | hk::OBJECTINFO_GENERATOR;

// Loads only into a bitmap that is still empty, so a later Init keeps an icon already loaded; with
// no plug-in folder or a failed load the bitmap stays empty.
void loadResImage(hk::Bitmap* bmp, const char* file) {
  if (!bmp || (bmp->GetBw() > 0 && bmp->GetBh() > 0)) return;
  const hk::Filename* folder = pluginPath();
  if (!folder) return;
  bmp->Load(*folder + "res" + file, -1, 0);
}

void flush(hk::Bitmap* bmp) {
  if (bmp) bmp->FlushAll();
}

// A shared map is replaced, never changed: a render may still read the one it took.
void replaceWithEmpty(std::shared_ptr<hk::Bitmap>& held) {
  // An already empty map is kept, so repeated clears allocate nothing.
  if (held && held->IsEmpty()) return;
  held = shareBitmap(hk::Bitmap::Alloc(HK_HERE));  // null without memory: no map
}

void replaceWithCopy(const std::shared_ptr<hk::Bitmap>& from, std::shared_ptr<hk::Bitmap>& to) {
  if (!from) return;
  // The target is replaced only when the clone succeeds; a failed clone leaves the copy's maps as
  // they were.
  if (std::shared_ptr<hk::Bitmap> copy = shareBitmap(from->GetClone(HK_HERE))) to = std::move(copy);
}

void refreshAttributes() { hk::SendCoreMessage(hk::COREMSG_ATTRIBUTES, hk::Container(hk::ATTRIBUTES_REFRESH)); }

// Null when the document, its ID_QW_SKY settings sub-container or the default-sky link is missing.
hk::Node* documentDefaultSky(hk::Document* doc) {
  if (!doc) return nullptr;
  const hk::Container* sub = doc->GetSettingsInstance().GetContainerInstance(ID_QW_SKY);
  return sub ? sub->GetLink(QW_DOC_DEFAULT_SKY_LINK, doc, ID_QW_SKY) : nullptr;
}

}  // namespace

hk::NodeData* qw_Sky::Alloc() { return qwNewGuarded<qwGuardedObject<qw_Sky>>(HK_HERE); }

// All five bitmaps start empty; the two maps are shared pointers from the start, so renders and
// copies can hold them.
qw_Sky::qw_Sky()
    : preview_(hk::Bitmap::Alloc(HK_HERE)),
      prefiltered_(shareBitmap(hk::Bitmap::Alloc(HK_HERE))),
      irradiance_(shareBitmap(hk::Bitmap::Alloc(HK_HERE))),
      skyIcon_(hk::Bitmap::Alloc(HK_HERE)),
      defaultSkyIcon_(hk::Bitmap::Alloc(HK_HERE)) {}

// Only the three raw bitmaps are freed here; each map goes with its last shared holder.
qw_Sky::~qw_Sky() {
  hk::Bitmap::Free(defaultSkyIcon_);
  hk::Bitmap::Free(skyIcon_);
  hk::Bitmap::Free(preview_);
}

bool qw_Sky::Init(hk::Node* node) {
  // Reset even for a null node, so Execute's first dirty comparison starts from 0.
  lastDirty_ = 0;
  if (!node) return true;
  node->SetParameter(QW_SKY_INFO, hk::String(QW_SKY_INFO_TEXT));
  // The link to its own node is resolved later per document by isDefaultSky and
  // updateLinkedMaterials.
  self_ = hk::Link(node);
  hk::Container& bc = node->GetDataInstance();
  bc.SetFloat(QW_SKY_ENV_INTENSITY, 1.0);
  bc.SetFloat(QW_SKY_AMBIENT_INTENSITY, 1.0);
  bc.SetFloat(QW_SKY_SPECULAR_INTENSITY, 1.0);
  // The sky link always points at the node itself; SetParameter refuses later writes to it.
  bc.SetLink(QW_SKY_LINK, node);
  bc.SetFloat(QW_SKY_SUN_BRIGHTNESS, 1.0);
  bc.SetFloat(QW_SKY_BACKGROUND_INTENSITY, 1.0);
  bc.SetVector(QW_SKY_COLOR, hk::Vector(0.5, 0.5, 0.5));
  bc.SetInt32(QW_SKY_MODE, QW_SKY_MODE_COLOR);
  bc.SetFloat(QW_SKY_BLUR, 0.0);
  bc.SetBool(QW_SKY_SHADOW_AMBIENT, true);
  bc.SetBool(QW_SKY_SHADOW_SPECULAR, false);
  bc.SetFloat(QW_SKY_SHADOW_DENSITY, 0.4);
  bc.SetBool(QW_SKY_DEFAULT, false);
  if (hostGLCapability() < kRequiredGLVersion) hk::ConsolePrint(kGLWarning);
  loadResImage(skyIcon_, "quartzwick_skyicon.png");
  loadResImage(defaultSkyIcon_, "quartzwick_skydeficon.png");
  return true;
}

void qw_Sky::Free(hk::Node* node) {
  if (!node) return;
  hk::Container& bc = node->GetDataInstance();
  // A zero cube-map name reads as no map in Draw, which then asks for the environment to be built
  // again.
  bc.SetInt32(QW_SKY_AMBIENT_CUBEMAP, 0);
  bc.SetInt32(QW_SKY_SPECULAR_CUBEMAP, 0);
  hk::FreeNodeVertexBuffers(node, QW_SKY_VERTEX_BUFFER);
  hk::FreeNodeGLPrograms(node, hk::GLPROGRAMS_ALL);
  box_.segment = nullptr;  // went with the buffer
}

bool qw_Sky::CopyTo(hk::NodeData* dest, const hk::Node* src, hk::Node* dst) {
  // A copy is never the default sky: the document names exactly one.
  if (dst) dst->GetDataInstance().SetBool(QW_SKY_DEFAULT, false);
  auto* copy = static_cast<qw_Sky*>(dest);
  if (copy) {
    // The maps are cloned rather than shared, so the copy holds bitmaps of its own.
    replaceWithCopy(prefiltered_, copy->prefiltered_);
    replaceWithCopy(irradiance_, copy->irradiance_);
  }
  return ObjectData::CopyTo(dest, src, dst);
}

// The preview is not shared, so it is flushed in place; the maps get fresh empty bitmaps instead.
void qw_Sky::emptyMaps() {
  flush(preview_);
  replaceWithEmpty(prefiltered_);
  replaceWithEmpty(irradiance_);
}

bool qw_Sky::Message(hk::Node* node, hk::Int32 type, void* data) {
  hk::Document* doc = node ? node->GetDocument() : nullptr;
  switch (type) {
    case hk::MSG_REFRESH_INFO_TEXT:
      if (node) node->SetParameter(QW_SKY_INFO, hk::String(QW_SKY_INFO_TEXT));
      break;
    case MSG_QW_GET_SKY_MAPS:
      if (data) {
        auto* maps = static_cast<skyEnvMaps*>(data);
        // Raw pointers are always filled; the shared ones only when the asker sets share, letting
        // it keep the maps alive after a later replacement.
        maps->prefiltered = prefiltered_.get();
        maps->irradiance = irradiance_.get();
        if (maps->share) {
          maps->prefilteredShared = prefiltered_;
          maps->irradianceShared = irradiance_;
        }
      }
      break;
    case MSG_QW_SKY_SET_MAPS: {
      if (auto* notice = static_cast<skyMapNotice*>(data)) {
        // CLEARED is applied before NEW, so a notice with both flags ends with the new maps.
        if (notice->flags & QW_SKYMAPS_CLEARED) emptyMaps();
        if (notice->flags & QW_SKYMAPS_NEW) {
          takeNoticeBitmap(notice->irradiance, irradiance_);
          takeNoticeBitmap(notice->prefiltered, prefiltered_);
          // New maps schedule a preview reload on the next Execute, with a fresh retry count.
          previewReloadPending_ = 1;
          previewTries_ = 0;
        }
      }
      // Materials linked to this sky always update; unlinked ones only when this is the default
      // sky, since qwFindMaterialSky falls back to it.
      updateLinkedMaterials(doc, isDefaultSky(doc));
      hk::RequestRedraw(hk::EVENT_NONE);
      break;
    }
    case hk::MSG_DESCRIPTION_COMMAND:
      if (data && static_cast<const hk::DescriptionCommand*>(data)->id == QW_SKY_WEB_BUTTON)
        hk::OpenWebAddress(QW_MAKER_WEB_ADDRESS);
      break;
    case hk::MSG_DESCRIPTION_CHANGED:
      if (data) onParameterChanged(node, static_cast<const hk::DescriptionCommand*>(data)->id);
      break;
    case hk::MSG_DESCRIPTION_GETBITMAP:
      if (data) {
        auto* request = static_cast<hk::DescriptionGetBitmap*>(data);
        // A clone is handed out, so the preview itself stays the sky's.
        if (request->id == QW_SKY_LINK && preview_) request->bitmap = preview_->GetClone(HK_HERE);
      }
      break;
    case hk::MSG_GETCUSTOMICON:
      if (data) {
        auto* request = static_cast<hk::GetCustomIconData*>(data);
        if (request->icon) {
          if (request->icon->bitmap && node) {
            // The node's QW_SKY_DEFAULT flag picks the default-sky icon.
            const hk::Bitmap* icon = node->GetDataInstance().GetBool(QW_SKY_DEFAULT) ? defaultSkyIcon_ : skyIcon_;
            hk::ScaleBitmap(icon, request->icon->bitmap, hk::SCALE_INTENSITY_FULL, hk::SCALE_FILTER_BILINEAR,
                            hk::SCALE_FLAGS_NONE);
          }
          // Marked answered whenever the request has an icon, even if no bitmap was there to draw
          // into.
          request->answered = 1;
        }
      }
      break;
    default: break;
  }
  return true;
}

void qw_Sky::onParameterChanged(hk::Node* node, hk::Int32 id) {
  hk::Document* doc = node ? node->GetDocument() : nullptr;
  switch (id) {
    case QW_SKY_IMAGE:
      // The maps of the old image must not be reused for the new one.
      emptyMaps();
      // The retry count restarts for the new image, but the reload waits until new maps set
      // previewReloadPending_.
      previewTries_ = 0;
      refreshAttributes();
      break;
    case QW_SKY_DEFAULT:
      switchDefaultSky(node);
      // Unlinked materials always update here, because the sky they fall back to may have changed.
      updateLinkedMaterials(doc, true);
      break;
    case QW_SKY_ENV_INTENSITY:
    case QW_SKY_SPECULAR_INTENSITY:
    case QW_SKY_AMBIENT_INTENSITY: updateLinkedMaterials(doc, isDefaultSky(doc)); break;
    default: break;
  }
}

// Any change of the flag first clears the current default; switching it on makes this
// sky the only one.
void qw_Sky::switchDefaultSky(hk::Node* node) {
  if (!node) return;
  const bool on = node->GetDataInstance().GetBool(QW_SKY_DEFAULT);
  hk::Document* doc = node->GetDocument();
  if (!doc) return;
  hk::Container& settings = doc->GetSettingsInstance();
  if (hk::Container* sub = settings.GetContainerInstance(ID_QW_SKY)) {
    // The previous default, possibly this node, loses its flag and link before any new one is set,
    // so at most one sky carries the flag.
    if (hk::Node* current = sub->GetLink(QW_DOC_DEFAULT_SKY_LINK, doc, ID_QW_SKY)) {
      current->GetDataInstance().SetBool(QW_SKY_DEFAULT, false);
      sub->Remove(QW_DOC_DEFAULT_SKY_LINK);
    }
    if (on) {
      node->GetDataInstance().SetBool(QW_SKY_DEFAULT, true);
      sub->SetLink(QW_DOC_DEFAULT_SKY_LINK, node);
    }
  } else {
    // A new sub-container cannot hold an earlier default, so nothing needs clearing first.
    hk::Container sky(ID_QW_SKY);
    if (on) sky.SetLink(QW_DOC_DEFAULT_SKY_LINK, node);
    settings.SetContainer(ID_QW_SKY, sky);
  }
}

bool qw_Sky::SetParameter(hk::Node* node, hk::Int32 id, const hk::Data& value, hk::UInt32& flags) {
  bool handled = false;
  if (id == QW_SKY_LINK) {
    // Refused: the link always names the sky itself.
    flags |= hk::DESCFLAGS_PARAM_SET;
    handled = true;
  } else if (id == QW_SKY_WEB_BUTTON) {
    // Setting the button parameter opens the page, as the description command does.
    hk::OpenWebAddress(QW_MAKER_WEB_ADDRESS);
  }
  // True when the base handles the id or when it is the sky link; the base runs for every id.
  return ObjectData::SetParameter(node, id, value, flags) || handled;
}

bool qw_Sky::GetEnabling(hk::Node* node, hk::Int32 id, const hk::Data& value, hk::UInt32 flags,
                         const hk::Container* itemDescription) {
  if (!node) return false;
  const hk::Container& bc = node->GetDataInstance();
  // Shadow density is editable only while ambient or specular shadows are on.
  if (id == QW_SKY_SHADOW_DENSITY) return bc.GetBool(QW_SKY_SHADOW_AMBIENT) || bc.GetBool(QW_SKY_SHADOW_SPECULAR);
  return ObjectData::GetEnabling(node, id, value, flags, itemDescription);
}

hk::Int32 qw_Sky::Draw(hk::Node* node, hk::Int32 drawPass, hk::View* view) {
  if (drawPass != hk::DRAWPASS_OBJECT || !node) return hk::DRAWRESULT_SKIP;
  hk::Document* doc = node->GetDocument();
  if (!doc || !node->GetObjectState(hk::OBJECTSTATE_ENABLED)) return hk::DRAWRESULT_SKIP;
  hk::Container& bc = node->GetDataInstance();
  // Set before the mode checks, so it is set even when the mode is none.
  bc.SetBool(QW_SKY_DRAWN, true);
  const double blur = bc.GetFloat(QW_SKY_BLUR, 0.0);
  const hk::Int32 mode = bc.GetInt32(QW_SKY_MODE);
  // Maps are asked for whatever the mode: materials light with them too.
  if (bc.GetInt32(QW_SKY_AMBIENT_CUBEMAP) == 0 || bc.GetInt32(QW_SKY_SPECULAR_CUBEMAP) == 0)
    sendBuildEnvironment(doc);
  if (mode == QW_SKY_MODE_NONE) return hk::DRAWRESULT_SKIP;
  // Each of these modes waits until its own cube-map name is non-zero.
  if (mode == QW_SKY_MODE_IRRADIANCE && bc.GetInt32(QW_SKY_AMBIENT_CUBEMAP) == 0) return hk::DRAWRESULT_SKIP;
  if (mode == QW_SKY_MODE_PREFILTERED && bc.GetInt32(QW_SKY_SPECULAR_CUBEMAP) == 0) return hk::DRAWRESULT_SKIP;
  // While a switched-on default sky exists, only it draws.
  hk::Node* other = documentDefaultSky(doc);
  // Answers OK without drawing, so this sky does not draw over the enabled default.
  if (other && other != node && other->GetObjectState(hk::OBJECTSTATE_ENABLED)) return hk::DRAWRESULT_OK;
  return drawSkyBox(box_, node, view, blur, mode) ? hk::DRAWRESULT_OK : hk::DRAWRESULT_SKIP;
}

bool qw_Sky::RegisterExecution(hk::Node* node, hk::ExecutionList* list) {
  if (list) list->Add(node, QW_SKY_EXECUTION_PRIORITY, 0);
  return true;
}

hk::Int32 qw_Sky::Execute(hk::Node* node, hk::Document* doc) {
  refreshSky(node, doc);
  // While textures bake in the background, every change of the sky redraws the views.
  if (node && hk::BackgroundJobsRunning(ID_QW_BACKGROUND_HANDLER, hk::BACKGROUND_JOBS_RUNNING)) {
    // While no background jobs run, lastDirty_ is not updated.
    const hk::Int32 dirty = static_cast<hk::Int32>(node->GetDirty(hk::DIRTY_ALL));
    if (dirty != lastDirty_) {
      hk::RequestRedraw(hk::EVENT_NONE);
      // Read again after the redraw request, so the comparison starts from the node's state after
      // it.
      lastDirty_ = static_cast<hk::Int32>(node->GetDirty(hk::DIRTY_ALL));
    }
  }
  return 0;
}

bool qw_Sky::BuildGeometry(hk::Node* node, hk::Document* doc) {
  // The lights are coloured only once a preview has a size.
  if (preview_ && preview_->GetBw() > 0 && preview_->GetBh() > 0) syncSunLights(node);
  return hk::ObjectData::BuildGeometry(node, doc);
}

bool qw_Sky::isDefaultSky(hk::Document* doc) const {
  hk::Node* self = self_.Resolve(doc);
  return self && self->GetDataInstance().GetBool(QW_SKY_DEFAULT);
}

void qw_Sky::updateLinkedMaterials(hk::Document* doc, bool includeUnlinked) {
  if (!doc) return;
  hk::Node* self = self_.Resolve(doc);
  for (hk::Node* mat : std::vector<hk::Node*>(doc->Materials())) {
    if (mat->GetType() != ID_QW_MATERIAL) continue;
    hk::Node* linked = mat->GetDataInstance().GetLink(QW_MATERIAL_SKY_LINK, doc);
    // Example: with includeUnlinked false, a material with an empty link is skipped; one linked to
    // another sky is skipped in both cases.
    if ((linked && linked == self) || (includeUnlinked && !linked)) {
      mat->SetDirty(hk::DIRTY_CHILDREN);
      hk::MaterialUpdate(mat, true, true);
    }
  }
}

void qw_Sky::syncSunLights(hk::Node* node) {
  if (!node || !preview_) return;
  const hk::Int32 w = preview_->GetBw(), h = preview_->GetBh();
  if (w == 0 || h == 0) return;
  const double brightness = node->GetDataInstance().GetFloat(QW_SKY_SUN_BRIGHTNESS, 0.0);
  // Only direct children are visited, so lights deeper in the hierarchy are never synced.
  for (hk::Node* light = node->GetDown(); light; light = light->GetNext()) {
    if (!isSunLight(light)) continue;
    // Moved or re-parented lights only: their colour is the sky's own last write. The
    // test runs for every light, so that a full sync also starts the next comparison.
    const bool moved = light->IsDirty(hk::DIRTY_MATRIX | hk::DIRTY_CHILDREN);
    // sunSyncAll_ starts at 1, so the first sync colours every sun light; after it only moved ones
    // are colourd.
    if (!sunSyncAll_ && !moved) continue;
    hk::Int32 column = 0, row = 0;
    sunPreviewPixel(light->GetMl(), w, h, column, row);
    float rgb[3];
    readPixelRGBf(preview_, static_cast<hk::UInt32>(column), static_cast<hk::UInt32>(row), rgb);
    // Colours above 1 are divided by their largest channel, keeping the hue: (2, 1, 0.5) becomes
    // (1, 0.5, 0.25).
    const float m = std::max({rgb[0], rgb[1], rgb[2]});
    if (m > 1.0f)
      for (float& c : rgb) c /= m;
    light->SetParameter(hk::LIGHT_BRIGHTNESS, brightness);
    light->SetParameter(hk::LIGHT_COLOR, hk::Vector(rgb[0], rgb[1], rgb[2]));
  }
  sunSyncAll_ = 0;
}

bool qw_Sky::loadSkyPreview(const hk::Filename& file) {
  if (!preview_) return false;
  // Flushed first, so a failed load leaves the preview empty rather than showing the old image.
  preview_->FlushAll();
  hk::Bitmap* loaded = hk::Bitmap::Alloc(HK_HERE);
  if (!loaded || loaded->Load(file, -1, 0) != hk::IMAGERESULT_OK) {
    hk::Bitmap::Free(loaded);
    return false;
  }
  // The same image as the maps', held as they hold it (the scene hook names it), so the
  // sun lights take their colours from what the maps show.
  holdFloatImage(loaded, QW_ENVIRONMENT_VALUE_MAX);
  // Whatever its size, the image is scaled into a fixed 300 x 150 preview at 24 bits.
  const bool ok = preview_->Init(QW_SKY_PREVIEW_WIDTH, QW_SKY_PREVIEW_HEIGHT, 24) == hk::IMAGERESULT_OK &&
                  hk::ScaleBitmap(loaded, preview_, hk::SCALE_INTENSITY_FULL, hk::SCALE_FILTER_BILINEAR,
                                  hk::SCALE_FLAGS_NONE);
  // Refreshes on failure too, so an emptied preview is shown as empty.
  refreshAttributes();
  hk::Bitmap::Free(loaded);
  return ok;
}

void qw_Sky::refreshSky(hk::Node* node, hk::Document* doc) {
  // Does nothing until new maps set a pending reload.
  if (!node || !doc || !previewReloadPending_) return;
  hk::Data path;
  doc->GetParameter(hk::DOCUMENT_PATH, path);
  const hk::Data* image = node->GetDataInstance().Find(QW_SKY_IMAGE);
  // The image parameter may hold a filename or a string; a missing parameter gives an empty name.
  const hk::Filename name = !image ? hk::Filename()
                            : image->GetType() == hk::DTYPE_FILENAME ? image->GetFilename()
                                                                     : hk::Filename(image->GetString().str());
  // Found as the scene hook finds the image its maps are built from, so the control shows that image.
  hk::Filename where;
  hk::FindTextureFile(path.GetFilename(), name, hk::Filename(), &where);
  const bool loaded = loadSkyPreview(where);
  // Example with the limit of 5: four failing evaluations each ask for a redraw, and the fifth
  // stops trying without one.
  bool retry = false;
  if (loaded) {
    previewReloadPending_ = 0;
    previewTries_ = 0;
  } else if (++previewTries_ >= QW_SKY_MAX_PREVIEW_TRIES) {
    // Given up, like the hook's image loading: no endless redraws for a missing file.
    previewReloadPending_ = 0;
    previewTries_ = 0;
  } else {
    retry = true;
  }
  // After a failed load the flushed preview is empty, so no light changes.
  if (preview_ && preview_->GetBw() > 0 && preview_->GetBh() > 0) syncSunLights(node);
  updateLinkedMaterials(doc, isDefaultSky(doc));
  if (loaded || retry) hk::RequestRedraw(hk::EVENT_NONE);
}

bool isSunLight(const hk::Node* node) {
  return node && node->GetType() == hk::TYPE_LIGHT &&
         node->GetDataInstance().GetInt32(hk::LIGHT_TYPE) == hk::LIGHT_TYPE_DISTANT;
}

bool sunPreviewPixel(const hk::Matrix& ml, hk::Int32 w, hk::Int32 h, hk::Int32& x, hk::Int32& y) {
  if (w < 1 || h < 1) return false;
  hk::Vector z = ml.v3;
  const double len = std::sqrt(z.x * z.x + z.y * z.y + z.z * z.z);
  z = len > 0.0 && std::isfinite(len) ? z * (1.0 / len) : hk::Vector();
  // + 0.0 turns a negative zero positive, so (-1, 0, -0) lands on column 0 like (-1, 0, 0);
  // a rounded length can leave |z.y| just above 1, beyond acos.
  const double u = 1.0 - (std::atan2(z.z + 0.0, z.x) + kPi) / (2.0 * kPi);
  const double v = 1.0 - std::acos(std::clamp(z.y, -1.0, 1.0)) / kPi;
  // u = 1 or v = 1 lands one past the edge: take the last column or row.
  x = std::clamp(static_cast<hk::Int32>(u * w), 0, w - 1);
  y = std::clamp(static_cast<hk::Int32>(v * h), 0, h - 1);
  return true;
}

hk::Vector sunDirectionAtPixel(hk::Int32 x, hk::Int32 y, hk::Int32 w, hk::Int32 h) {
  // An empty size answers straight down.
  if (w < 1 || h < 1) return hk::Vector(0.0, -1.0, 0.0);
  // Pixel centres, so that sunPreviewPixel gives the same pixel back.
  const double theta = (y + 0.5) / h * kPi;
  const double phi = (x + 0.5) / w * 2.0 * kPi;
  // The signs undo sunPreviewPixel: x = -cos(phi) sin(theta) and z = sin(phi) sin(theta) make
  // atan2(z, x) = pi - phi, so u comes back as phi / 2pi.
  return hk::Vector(-(std::cos(phi) * std::sin(theta)), -std::cos(theta), std::sin(phi) * std::sin(theta));
}

bool registerSkyObject() {
  // Without skybox descriptors the object is not registered, and the plug-in's start stops at this
  // step.
  if (!makeSkyBoxDescriptors()) return false;
  applyBannerIcon();
  return hk::RegisterObjectPlugin(ID_QW_SKY, "QUARTZWICK SKY", kSkyInfo, qw_Sky::Alloc, "qw_sky_res");
}

void freeSkyGlobals() { freeSkyBoxGlobals(); }
