#include "hooks/qw_hook.h"

#include <new>
#include <string>
#include <vector>

#include "bake/qw_texture_manager.h"
#include "env/qw_cubecross.h"
#include "env/qw_environment.h"
#include "gl/qw_gl.h"
#include "gl/qw_gpurender.h"
#include "hostkit/bitmap.h"
#include "hostkit/evaluate.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/objects.h"
#include "hostkit/viewport.h"
#include "quartzwick.h"
#include "qw_guard.h"
#include "sky/qw_sky_params.h"

namespace {

// Parameters of the post effect that decide the view background.
constexpr hk::Int32 QW_POST_ANTIALIAS = 1036;
constexpr hk::Int32 QW_POST_SUPERSAMPLE_EDITOR = 2007;
constexpr hk::Int32 QW_POST_SUPERSAMPLE_VIEW = 2008;

// The background quad lies behind everything the view draws.
constexpr double kBackgroundDepth = 10000.0;

constexpr const char* kStatusCreating = "Quartzwick : Creating Sky Maps Please wait";
constexpr const char* kStatusAlmostDone = "Quartzwick : Creating Cube Maps Almost Done";
constexpr const char* kStatusFinished = "Quartzwick : Finished Creating Cube Maps";
constexpr const char* kStatusFailed = "Quartzwick : Creating Cube Maps Failed";
constexpr const char* kContextFailed = "QuartzWick Error: QuartzWick environment creation Failed.";

// The image name as the sky stores it (a file name, or text written by other code).
std::string skyImageName(const hk::Container& sky) {
  const hk::Data* d = sky.Find(QW_SKY_IMAGE);
  if (!d) return {};
  if (d->GetType() == hk::DTYPE_FILENAME) return d->GetFilename().str();
  return d->GetString().str();
}

hk::Filename documentPath(hk::Document* doc) {
  hk::Data path;
  if (doc && doc->GetParameter(hk::DOCUMENT_PATH, path)) return path.GetFilename();
  return {};
}

// Where the host's texture-path search finds the image; a name found nowhere is taken
// against the document's folder, so the line that says it cannot be loaded names that path.
hk::Filename resolveImage(const std::string& name, hk::Document* doc) {
  hk::Filename where;
  hk::FindTextureFile(documentPath(doc), hk::Filename(name), hk::Filename(), &where);
  return where;
}

// Names are only non-zero after an upload, so the GL entry points are loaded then.
void deleteCubeMap(hk::UInt32 name) {
  if (name == 0 || !qw_glDeleteTextures) return;
  const GLuint texture = name;
  glDeleteTextures(1, &texture);
}

hk::Node* resolveSky(const hk::Container& entry, hk::Document* doc) {
  return entry.GetLink(QW_HOOK_SKY_LINK, doc, ID_QW_SKY);
}

void freeNoticeBitmaps(skyMapNotice& notice) {
  hk::Bitmap::Free(notice.prefiltered);
  hk::Bitmap::Free(notice.irradiance);
}

// Clones a map the sky still holds when it is a real map (not an emptied bitmap).
hk::Bitmap* cloneHeldMap(const hk::Bitmap* held) {
  if (!held || held->GetBw() <= 5 || held->GetBh() <= 5) return nullptr;
  return held->GetClone(HK_HERE);
}

// Deletes the cube maps an entry names and forgets their numbers, in the entry and in
// the sky: GL may give a deleted number to the next texture it makes.
void dropEntryCubeMaps(hk::Container& entry, hk::Container* sky) {
  deleteCubeMap(static_cast<hk::UInt32>(entry.GetInt32(QW_HOOK_SPECULAR_CUBEMAP)));
  entry.SetInt32(QW_HOOK_SPECULAR_CUBEMAP, 0);
  if (sky) sky->SetInt32(QW_SKY_SPECULAR_CUBEMAP, 0);
  deleteCubeMap(static_cast<hk::UInt32>(entry.GetInt32(QW_HOOK_AMBIENT_CUBEMAP)));
  entry.SetInt32(QW_HOOK_AMBIENT_CUBEMAP, 0);
  if (sky) sky->SetInt32(QW_SKY_AMBIENT_CUBEMAP, 0);
}

// The cube maps one create request has made so far, and which of them came out whole:
// a map is whole once its cube map is made from a cross of which every part was written.
struct builtCubeMaps {
  hk::UInt32 specular = 0, ambient = 0;
  bool specularWhole = false, ambientWhole = false;
  bool whole() const { return specularWhole && ambientWhole; }
};

// One create request: both crosses into the notice (the sky's own copies when it still
// holds maps of this image, else built on the GPU from the request's image) and their cube
// maps into `built`, each map on its own: one that fails leaves the other to be made.
// When a map is not whole, `missing` says what is missing for the console, or stays
// empty when the step that failed has printed the whole story (the context).
void createSkyMaps(const skyMapRequest& request, const hk::Container& entry, hk::Node* sky, const hk::Container& bc,
                   const skyMapSizes& sizes, skyMapNotice& notice, builtCubeMaps& built, std::string& missing) {
  if (!request.image) {
    missing = "no environment image";
    return;
  }
  qw_GPURender gpu;
  if (!gpu.initContext(QW_CONTEXT_HOST)) {
    hk::ConsolePrint(kContextFailed);
    return;
  }
  const hk::Int32 w = request.image->GetBw(), h = request.image->GetBh();
  // Maps the sky still holds for this very image (a restored sky) are reused.
  skyEnvMaps held;
  requestSkyMaps(sky, held);
  if (skyImageName(bc) == entry.GetString(QW_HOOK_IMAGE_PATH).str()) {
    notice.irradiance = cloneHeldMap(held.irradiance);
    notice.prefiltered = cloneHeldMap(held.prefiltered);
  }
  bool prefilteredWhole = notice.prefiltered != nullptr;
  bool noBase = false;
  if ((!notice.irradiance || !notice.prefiltered) && environmentImageFits(w, h)) {
    std::vector<float> rgb;
    rgb.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    for (hk::Int32 y = 0; y < h; ++y)
      request.image->GetPixelCnt(0, y, w, rgb.data() + static_cast<size_t>(y) * w * 3, hk::PIXELFORMAT_RGB_F32);
    // Held where it was loaded; the maps' frame buffers hold what a half float cannot.
    sanitizeEnvironmentValues(rgb.data(), rgb.size(), QW_ENVIRONMENT_VALUE_MAX);
    const hk::UInt32 base = gpu.getMipmappedTexture("Base", rgb.data(), w, h);
    rgb = std::vector<float>();
    hk::StatusSetText(kStatusCreating);
    // Without the image's texture the passes would sample nothing and make black maps.
    noBase = base == 0;
    if (!noBase && !notice.irradiance)
      notice.irradiance = computeIrradiance(gpu, base, sizes.irradianceWidth, sizes.irradianceHeight);
    if (!noBase && !notice.prefiltered) {
      const hk::Int32 pw = sizes.prefilteredWidth, ph = sizes.prefilteredHeight;
      notice.prefiltered = prefilterEnvironment(gpu, base, w, h, mipLevelCount(pw, ph), pw, ph, &prefilteredWhole);
    }
  }
  gpu.releaseGL();
  hk::StatusSetText(kStatusAlmostDone);
  // A prefiltered cross with a tile left unwritten is not uploaded: it would be dropped.
  if (notice.prefiltered && prefilteredWhole) built.specular = createCubeMapFromCross(notice.prefiltered);
  built.specularWhole = built.specular != 0;
  if (notice.irradiance) built.ambient = createCubeMapFromCross(notice.irradiance);
  built.ambientWhole = built.ambient != 0;

  std::vector<std::string> gaps;
  if (noBase) gaps.push_back("the image could not be made a texture");
  if (!notice.prefiltered) gaps.push_back("no prefiltered map");
  else if (!prefilteredWhole) gaps.push_back("the prefiltered map has tiles left unwritten");
  else if (!built.specular) gaps.push_back("the prefiltered cube map could not be made");
  if (!notice.irradiance) gaps.push_back("no irradiance map");
  else if (!built.ambient) gaps.push_back("the irradiance cube map could not be made");
  for (const std::string& gap : gaps) missing += (missing.empty() ? "" : ", ") + gap;
}

// A map that did not come out whole goes, cross and cube map: a half-made map would pass
// for a finished one. The other map, made whole, stays for the sky.
void dropHalfBuilt(skyMapNotice& notice, builtCubeMaps& built) {
  if (!built.specularWhole) {
    hk::Bitmap::Free(notice.prefiltered);
    notice.prefiltered = nullptr;
    deleteCubeMap(built.specular);
    built.specular = 0;
  }
  if (!built.ambientWhole) {
    hk::Bitmap::Free(notice.irradiance);
    notice.irradiance = nullptr;
    deleteCubeMap(built.ambient);
    built.ambient = 0;
  }
}

}  // namespace

hk::NodeData* qw_Hook::Alloc() { return qwNewGuarded<qwGuardedSceneHook<qw_Hook>>(HK_HERE); }

qw_Hook::~qw_Hook() { dropQueues(); }

bool qw_Hook::Init(hk::Node*) { return true; }

void qw_Hook::dropQueues() {
  for (skyMapNotice& n : notices_) freeNoticeBitmaps(n);
  notices_.clear();
  for (skyMapRequest& r : requests_) hk::Bitmap::Free(r.image);
  requests_.clear();
}

void qw_Hook::Free(hk::Node*) {
  dropQueues();
  // The cube maps live in the viewport's context; the host makes it current for us.
  // Without it (a render's own context current) they are left alone: deleting names
  // of one context in another would destroy whatever that context calls them.
  if (hk::ViewportContextIsCurrent()) {
    for (const hk::Container& entry : registry_) {
      deleteCubeMap(static_cast<hk::UInt32>(entry.GetInt32(QW_HOOK_AMBIENT_CUBEMAP)));
      deleteCubeMap(static_cast<hk::UInt32>(entry.GetInt32(QW_HOOK_SPECULAR_CUBEMAP)));
    }
  }
  registry_.clear();
}

bool qw_Hook::Message(hk::Node*, hk::Int32 type, void* data) {
  switch (type) {
    case MSG_QW_ADD_TEXTURE_JOB:
      // Without a bake manager no job is made (the job id stays 0).
      if (auto* request = static_cast<textureJobRequest*>(data); request && qwTextureManager())
        request->jobId = qwTextureManager()->addJob(request->request, request->synchronous != 0, request->document,
                                                    request->ownerKey);
      return true;
    case MSG_QW_CANCEL_TEXTURE_JOB:
      if (auto* cancel = static_cast<textureJobCancel*>(data); cancel && cancel->cancel && qwTextureManager())
        qwTextureManager()->cancelJob(cancel->jobId);
      return true;
    case MSG_QW_BUILD_ENVIRONMENT:
      if (data) buildSkyMaps(static_cast<hk::Document*>(data));
      return true;
    case hk::MSG_DOCUMENTINFO:
      if (data) onDocumentEvent(*static_cast<const hk::DocumentInfo*>(data));
      return true;
    default: return true;
  }
}

void qw_Hook::onDocumentEvent(const hk::DocumentInfo& info) {
  hk::Document* doc = info.doc;
  switch (info.type) {
    case hk::DOCUMENTINFO_OPENED:
    case hk::DOCUMENTINFO_MERGED:
    case hk::DOCUMENTINFO_EXPORTING: {
      if (!doc) return;
      registerDocumentSkies(doc->Objects().empty() ? nullptr : doc->Objects().front(), doc, info.type);
      if (!registry_.empty()) hk::RequestRedraw(hk::EVENT_NONE);
      if (info.type == hk::DOCUMENTINFO_EXPORTING) addMarkerMaterial(doc);
      return;
    }
    case hk::DOCUMENTINFO_CLOSING:
      if (qwTextureManager()) qwTextureManager()->cancelDocumentJobs(doc);
      return;
    case hk::DOCUMENTINFO_OBJECT_ADDED:
      if (info.object && info.object->GetType() == ID_QW_SKY) registerSky(info.object, doc, info.type);
      return;
    case hk::DOCUMENTINFO_ACTIVATED: {
      if (!doc) return;
      hk::Int32 visited = 0;
      for (hk::Node* mat : std::vector<hk::Node*>(doc->Materials())) {
        if (visited++ >= QW_HOOK_MAX_CHECKED_MATERIALS) break;
        if (mat->GetType() == ID_QW_MATERIAL) mat->Message(MSG_QW_CHECK_TEXTURES);
      }
      return;
    }
    default: return;
  }
}

void qw_Hook::registerSky(hk::Node* sky, hk::Document* doc, hk::Int32 eventType) {
  if (!sky || sky->GetType() != ID_QW_SKY || !doc) return;
  for (const hk::Container& entry : registry_)
    if (resolveSky(entry, doc) == sky) return;
  sky->Message(MSG_QW_SKY_REGISTERED);
  hk::Container entry;
  entry.SetInt32(QW_HOOK_AMBIENT_CUBEMAP, 0);
  entry.SetInt32(QW_HOOK_SPECULAR_CUBEMAP, 0);
  entry.SetString(QW_HOOK_IMAGE_PATH, "");
  entry.SetLink(QW_HOOK_SKY_LINK, sky);
  entry.SetInt32(QW_HOOK_SKY_MISSING, 0);
  entry.SetInt32(QW_HOOK_LOAD_TRIES, 0);
  hk::Container& bc = sky->GetDataInstance();
  bc.SetInt32(QW_SKY_AMBIENT_CUBEMAP, 0);
  bc.SetInt32(QW_SKY_SPECULAR_CUBEMAP, 0);
  // A loaded document waits for the sky's first viewport draw before loading images.
  if (eventType == hk::DOCUMENTINFO_OPENED) bc.SetBool(QW_SKY_DRAWN, false);
  registry_.push_back(std::move(entry));
}

void qw_Hook::registerDocumentSkies(hk::Node* first, hk::Document* doc, hk::Int32 eventType) {
  for (hk::Node* obj = first; obj; obj = obj->GetNext()) {
    if (obj->GetType() == ID_QW_SKY) registerSky(obj, doc, eventType);
    registerDocumentSkies(obj->GetDown(), doc, eventType);
  }
}

hk::Int32 qw_Hook::Execute(hk::Node*, hk::Document* doc, hk::Int32 flags) {
  deliverSkyNotices(doc);
  if (flags & hk::EXECUTIONFLAGS_EDITOR_EVALUATION) scanSkyRegistry(doc);
  return 0;
}

void qw_Hook::deliverSkyNotices(hk::Document* doc) {
  const bool any = !notices_.empty();
  for (skyMapNotice& notice : notices_) {
    hk::Node* sky = nullptr;
    if (notice.registryIndex >= 0 && notice.registryIndex < static_cast<hk::Int32>(registry_.size()))
      sky = resolveSky(registry_[notice.registryIndex], doc);
    if (sky) sendSkyMapNotice(sky, notice);  // frees what the sky did not take
    freeNoticeBitmaps(notice);
  }
  if (any) hk::RequestRedraw(hk::EVENT_NONE);
  notices_.clear();
}

void qw_Hook::scanSkyRegistry(hk::Document* doc) {
  bool wantRedraw = false;
  for (hk::Int32 i = 0; i < static_cast<hk::Int32>(registry_.size()); ++i) {
    hk::Container& entry = registry_[i];
    skyMapRequest request{i, nullptr, 0};
    hk::Node* sky = resolveSky(entry, doc);
    if (!sky) {
      entry.SetInt32(QW_HOOK_SKY_MISSING, 1);
      if (entry.GetInt32(QW_HOOK_AMBIENT_CUBEMAP) != 0 || entry.GetInt32(QW_HOOK_SPECULAR_CUBEMAP) != 0)
        request.flags |= QW_SKYREQUEST_DELETE;
      entry.SetString(QW_HOOK_IMAGE_PATH, "");
      if (request.flags) requests_.push_back(request);
      continue;
    }
    hk::Container& bc = sky->GetDataInstance();
    if (!bc.GetBool(QW_SKY_DRAWN)) continue;

    const std::string name = skyImageName(bc);
    if (entry.GetInt32(QW_HOOK_SKY_MISSING) == 1) {
      // The sky came back (an undone deletion): its maps are made again.
      entry.SetInt32(QW_HOOK_SKY_MISSING, 0);
      request.flags |= QW_SKYREQUEST_CREATE;
      bc.SetInt32(QW_SKY_SPECULAR_CUBEMAP, 0);
      bc.SetInt32(QW_SKY_AMBIENT_CUBEMAP, 0);
    } else if (name != entry.GetString(QW_HOOK_IMAGE_PATH).str()) {
      request.flags |= QW_SKYREQUEST_CREATE;
    }

    if (request.flags & QW_SKYREQUEST_CREATE) {
      hk::Int32 tries = entry.GetInt32(QW_HOOK_LOAD_TRIES);
      bool loaded = false;
      if (!name.empty()) {
        hk::Bitmap* image = hk::Bitmap::Alloc(HK_HERE);
        const hk::Filename file = resolveImage(name, doc);
        if (image && image->Load(file, -1, 0) == hk::IMAGERESULT_OK) {
          reportHeldImage("sky image", file.str(), holdFloatImage(image, QW_ENVIRONMENT_VALUE_MAX),
                          QW_ENVIRONMENT_VALUE_MAX);
          entry.SetString(QW_HOOK_IMAGE_PATH, hk::String(name));
          entry.SetInt32(QW_HOOK_LOAD_TRIES, 0);
          request.image = image;
          loaded = true;
        } else {
          entry.SetInt32(QW_HOOK_LOAD_TRIES, ++tries);
          hk::Bitmap::Free(image);
        }
      }
      if (!loaded) {
        request.flags &= ~QW_SKYREQUEST_CREATE;
        if (!name.empty() && tries < QW_HOOK_MAX_LOAD_TRIES) {
          wantRedraw = true;  // the next evaluation tries again
          continue;
        }
        request.flags |= QW_SKYREQUEST_DELETE;
        entry.SetString(QW_HOOK_IMAGE_PATH, hk::String(name));
        entry.SetInt32(QW_HOOK_LOAD_TRIES, 0);
      }
    }
    if (request.flags) requests_.push_back(request);
  }
  if (wantRedraw) hk::RequestRedraw(hk::EVENT_NONE);
}

void qw_Hook::buildSkyMaps(hk::Document* doc) {
  if (!doc || requests_.empty()) return;
  // However the loop ends (memory can run out anywhere), the requests go with their images.
  struct dropRequests {
    std::vector<skyMapRequest>& requests;
    ~dropRequests() {
      for (skyMapRequest& request : requests) hk::Bitmap::Free(request.image);
      requests.clear();
    }
  } drop{requests_};
  notices_.reserve(notices_.size() + requests_.size());  // queuing a notice cannot fail
  for (skyMapRequest& request : requests_) {
    if (request.registryIndex < 0 || request.registryIndex >= static_cast<hk::Int32>(registry_.size())) continue;
    hk::Container& entry = registry_[request.registryIndex];
    skyMapNotice notice{request.registryIndex, nullptr, nullptr, 0};
    hk::Node* sky = resolveSky(entry, doc);
    hk::Container* bc = sky ? &sky->GetDataInstance() : nullptr;

    if (request.flags & QW_SKYREQUEST_DELETE) {
      dropEntryCubeMaps(entry, bc);
      if (sky) notice.flags |= QW_SKYMAPS_CLEARED;
      request.flags &= ~QW_SKYREQUEST_DELETE;
    }

    const bool create = (request.flags & QW_SKYREQUEST_CREATE) && bc;
    bool whole = false;
    std::string missing;
    if (create) {
      dropEntryCubeMaps(entry, bc);  // the old maps go now
      builtCubeMaps built;
      try {
        createSkyMaps(request, entry, sky, *bc, mapSizes_, notice, built, missing);
      } catch (const std::bad_alloc&) {
        missing = "cut short, out of memory";
      } catch (const std::exception& e) {
        missing = std::string("cut short, ") + e.what();
      }
      // However it failed (cut short, or a tile or map not made), the sky gets only the
      // maps that were made whole.
      whole = built.whole();
      dropHalfBuilt(notice, built);
      bc->SetInt32(QW_SKY_SPECULAR_CUBEMAP, static_cast<hk::Int32>(built.specular));
      entry.SetInt32(QW_HOOK_SPECULAR_CUBEMAP, static_cast<hk::Int32>(built.specular));
      bc->SetInt32(QW_SKY_AMBIENT_CUBEMAP, static_cast<hk::Int32>(built.ambient));
      entry.SetInt32(QW_HOOK_AMBIENT_CUBEMAP, static_cast<hk::Int32>(built.ambient));
      if (built.specular != 0 || built.ambient != 0) notice.flags |= QW_SKYMAPS_NEW;
      request.flags &= ~QW_SKYREQUEST_CREATE;
    }

    if (notice.flags != 0)
      notices_.push_back(notice);
    else
      freeNoticeBitmaps(notice);
    // Said last: what the texts need cannot lose what was made.
    if (create) {
      hk::StatusSetText(whole ? kStatusFinished : kStatusFailed);
      if (!whole && !missing.empty())
        hk::ConsolePrint("QuartzWick Error: the environment maps of sky '" + hk::PrintableText(sky->GetName().str()) +
                         "' were not finished: " + missing + ".");
    }
  }
  if (!notices_.empty()) hk::RequestRedraw(hk::EVENT_NONE);
}

bool qw_Hook::Draw(hk::Node*, hk::Document* doc, hk::View* view, hk::Int32 drawPass, hk::Int32) {
  switch (drawPass) {
    case hk::DRAWPASS_BEFORE: buildSkyMaps(doc); break;
    case hk::DRAWPASS_BACKGROUND: drawViewBackground(doc, view); break;
    default: break;
  }
  return true;
}

bool qwHookOwnsCubeMap(hk::Document* doc, hk::Node* sky, hk::UInt32 name) {
  if (!doc || !sky || name == 0) return false;
  hk::Node* hookNode = findQwHook(doc);
  const qw_Hook* hook = hookNode ? hookNode->GetNodeDataAs<qw_Hook>() : nullptr;
  if (!hook) return false;
  for (const hk::Container& entry : hook->registry()) {
    if (resolveSky(entry, doc) != sky) continue;
    if (static_cast<hk::UInt32>(entry.GetInt32(QW_HOOK_SPECULAR_CUBEMAP)) == name ||
        static_cast<hk::UInt32>(entry.GetInt32(QW_HOOK_AMBIENT_CUBEMAP)) == name)
      return true;
  }
  return false;
}

hk::Node* findEnabledPostEffect(hk::Document* doc) {
  hk::Node* rs = doc ? doc->GetActiveRenderSettings() : nullptr;
  if (!rs) return nullptr;
  for (hk::Node* vp = rs->GetDown(); vp; vp = vp->GetNext()) {
    if (vp->GetType() != ID_QW_POST) continue;
    return vp->GetBit(hk::NBIT_DISABLED) ? nullptr : vp;
  }
  return nullptr;
}

// Behind a super-sampled viewport the post effect needs the view's own gradient drawn
// as a background first.
void qw_Hook::drawViewBackground(hk::Document* doc, hk::View* view) {
  hk::Node* post = findEnabledPostEffect(doc);
  if (!post || !view) return;
  const hk::Container& pc = post->GetDataInstance();
  if (!pc.GetBool(QW_POST_ANTIALIAS)) return;
  const bool active = doc == hk::GetActiveDocument();
  if (!(active && pc.GetBool(QW_POST_SUPERSAMPLE_EDITOR)) && !(!active && pc.GetBool(QW_POST_SUPERSAMPLE_VIEW))) return;
  hk::Int32 left = 0, top = 0, right = 0, bottom = 0;
  view->GetFrame(left, top, right, bottom);
  const double w = right - left, h = bottom - top;
  const hk::Vector points[4] = {{0, 0, kBackgroundDepth}, {w, 0, kBackgroundDepth}, {w, h, kBackgroundDepth},
                                {0, h, kBackgroundDepth}};
  const hk::Vector top63 = view->ConvertColor(hk::GetViewColor(hk::VIEWCOLOR_GRADIENT_TOP));
  const hk::Vector bottom62 = view->ConvertColor(hk::GetViewColor(hk::VIEWCOLOR_GRADIENT_BOTTOM));
  const hk::Vector colors[4] = {top63, top63, bottom62, bottom62};
  const hk::Int32 space = view->GetDrawSpace();
  view->SetDrawSpace(hk::DRAWSPACE_SCREEN);
  view->DrawPolygon(points, colors, 4);
  view->SetDrawSpace(space);
}

void qw_Hook::addMarkerMaterial(hk::Document* doc) {
  hk::Node* marker = hk::Node::Alloc(hk::TYPE_STANDARD_MATERIAL, HK_HERE);
  if (!marker) return;
  marker->SetName(QW_MARKER_MATERIAL_NAME);
  if (!doc->InsertMaterial(marker)) {
    hk::Node::Free(marker);
    return;
  }
  for (hk::Node* mat : std::vector<hk::Node*>(doc->Materials())) {
    if (mat->GetType() != ID_QW_MATERIAL) continue;
    hk::Data assigned;
    if (!mat->GetParameter(hk::MATERIAL_ASSIGNMENTS, assigned)) continue;
    const auto* list = static_cast<const hk::NodeArrayData*>(assigned.GetCustom(hk::CUSTOMDATA_NODE_ARRAY));
    if (!list) continue;
    for (const hk::Link& link : list->links) {
      hk::Node* element = link.Resolve(doc);
      if (!element) continue;
      hk::Node* object = element->GetKind() == hk::NODEKIND_TAG ? element->GetObjectOfTag() : element;
      if (!object || object->GetKind() != hk::NODEKIND_OBJECT) continue;
      hk::Node* tag = hk::Node::Alloc(hk::TYPE_TEXTURE_TAG, HK_HERE);
      if (!tag) continue;
      if (!object->InsertTag(tag)) {
        hk::Node::Free(tag);
        continue;
      }
      tag->SetParameter(hk::TEXTURETAG_MATERIAL, hk::Link(marker));
      hk::Node* selection = hk::Node::Alloc(hk::TYPE_SELECTION_TAG, HK_HERE);
      if (!selection) continue;
      selection->SetName(QW_MARKER_SELECTION_NAME);
      if (!object->InsertTag(selection)) {
        hk::Node::Free(selection);
        continue;
      }
      tag->SetParameter(hk::TEXTURETAG_RESTRICTION, selection->GetName());
    }
  }
}

bool registerSceneHook() {
  installTextureManager();
  return hk::RegisterSceneHookPlugin(ID_QW_HOOK, "QUARTZWICK HOOK", hk::SCENEHOOKINFO_DOCUMENT_EVENTS, qw_Hook::Alloc,
                                     QW_HOOK_PRIORITY);
}
