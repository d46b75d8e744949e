// The environment scene hook: one per document. It keeps a registry of the document's
// sky objects, loads a drawn sky's environment image when its name changes, builds or
// deletes the sky's two cube maps in the viewport's GL context, and hands the finished
// cube-cross bitmaps to the sky one evaluation later. It is also where the materials'
// bake messages arrive.
#pragma once

#include <vector>

#include "env/qw_environment.h"
#include "hooks/qw_messages.h"
#include "hostkit/container.h"
#include "hostkit/node.h"
#include "hostkit/plugin.h"

// Keys of a registry entry (a container written by the hook only).
constexpr hk::Int32 QW_HOOK_SKY_LINK = 10000;          // link: the sky object
constexpr hk::Int32 QW_HOOK_AMBIENT_CUBEMAP = 10002;   // GL name of the irradiance cube map the hook owns, 0 = none
constexpr hk::Int32 QW_HOOK_SPECULAR_CUBEMAP = 10003;  // GL name of the prefiltered cube map, 0 = none
constexpr hk::Int32 QW_HOOK_IMAGE_PATH = 10004;        // image name last loaded or given up on ("" = none)
constexpr hk::Int32 QW_HOOK_SKY_MISSING = 10007;       // 1 while the last scan did not find the sky
constexpr hk::Int32 QW_HOOK_LOAD_TRIES = 10008;        // failed loads of the current name since the last success

constexpr hk::Int32 QW_HOOK_MAX_LOAD_TRIES = 5;        // an image is given up on at this many failures in a row
constexpr hk::Int32 QW_HOOK_PRIORITY = 3064;           // scene-evaluation priority of the hook
constexpr hk::Int32 QW_HOOK_MAX_CHECKED_MATERIALS = 5000;  // event 1000 visits at most this many materials

// Request flags.
constexpr hk::UInt32 QW_SKYREQUEST_CREATE = 1;
constexpr hk::UInt32 QW_SKYREQUEST_DELETE = 2;

// The marker material and selection that document event 1021 adds.
constexpr const char* QW_MARKER_MATERIAL_NAME = "QUARTZWICK_RH_54110221";
constexpr const char* QW_MARKER_SELECTION_NAME = "polygon selection_QUARTZWICK_RH_54110221";

// A build or delete request made by the scan and consumed by buildSkyMaps.
struct skyMapRequest {
  hk::Int32 registryIndex = 0;
  hk::Bitmap* image = nullptr;  // the loaded environment image, owned; null for a delete only
  hk::UInt32 flags = 0;         // QW_SKYREQUEST_*
};

// The sizes of the two cube crosses a build makes.
struct skyMapSizes {
  hk::Int32 prefilteredWidth = QW_PREFILTER_WIDTH, prefilteredHeight = QW_PREFILTER_HEIGHT;
  hk::Int32 irradianceWidth = QW_IRRADIANCE_WIDTH, irradianceHeight = QW_IRRADIANCE_HEIGHT;
};

class qw_Hook : public hk::SceneHookData {
 public:
  static hk::NodeData* Alloc();
  ~qw_Hook() override;

  bool Init(hk::Node* node) override;
  void Free(hk::Node* node) override;
  bool Message(hk::Node* node, hk::Int32 type, void* data) override;
  hk::Int32 Execute(hk::Node* node, hk::Document* doc, hk::Int32 flags) override;
  bool Draw(hk::Node* node, hk::Document* doc, hk::View* view, hk::Int32 drawPass, hk::Int32 flags) override;

  void registerSky(hk::Node* sky, hk::Document* doc, hk::Int32 eventType);
  void registerDocumentSkies(hk::Node* first, hk::Document* doc, hk::Int32 eventType);
  void deliverSkyNotices(hk::Document* doc);
  void scanSkyRegistry(hk::Document* doc);
  // Runs every queued request in the GL context current now. The status bar says the
  // maps are finished only when both were made whole; a build that fails or is cut
  // short says so there and on the console and hands the sky nothing it made (the sky
  // then has no maps rather than half-made ones).
  void buildSkyMaps(hk::Document* doc);
  // Smaller crosses than the real ones, for tests.
  void setMapSizes(const skyMapSizes& sizes) { mapSizes_ = sizes; }

  // What the hook holds, for inspection.
  const std::vector<hk::Container>& registry() const { return registry_; }
  const std::vector<skyMapRequest>& requests() const { return requests_; }
  const std::vector<skyMapNotice>& notices() const { return notices_; }

 private:
  void onDocumentEvent(const hk::DocumentInfo& info);
  void addMarkerMaterial(hk::Document* doc);
  void drawViewBackground(hk::Document* doc, hk::View* view);
  void dropQueues();

  std::vector<hk::Container> registry_;
  std::vector<skyMapRequest> requests_;
  std::vector<skyMapNotice> notices_;
  skyMapSizes mapSizes_;
};

// The first post effect among the active render settings' video posts, when it is
// switched on; null otherwise.
hk::Node* findEnabledPostEffect(hk::Document* doc);

// True when `name` is a cube map that the document's scene hook made for `sky` and still
// holds. Names found in a sky's container that fail this (copied from another sky, left
// from an earlier session) belong to nobody and must never be bound.
bool qwHookOwnsCubeMap(hk::Document* doc, hk::Node* sky, hk::UInt32 name);

// Registration step 2 of the plug-in's start.
bool registerSceneHook();
