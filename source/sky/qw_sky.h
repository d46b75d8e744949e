// The sky object: names an environment image, holds the two environment maps the scene
// hook builds from it, keeps a small preview that colours its sun lights, draws itself as
// a sky box and may be the document's default sky.
#pragma once

#include <memory>

#include "hostkit/container.h"
#include "hostkit/plugin.h"
#include "sky/qw_sky_params.h"
#include "sky/qw_skybox.h"

namespace hk {
class Bitmap;
}

// Parameters only the sky itself uses.
constexpr hk::Int32 QW_SKY_WEB_BUTTON = 1032;
constexpr hk::Int32 QW_SKY_INFO = 1033;

// The maker's web page the info button opens: a setting of the build, not a secret.
constexpr const char* QW_MAKER_WEB_ADDRESS = "https://quartzwick.example/";
// Product, version and maker, shown in the sky's info field.
constexpr const char* QW_SKY_INFO_TEXT = "QuartzWick 1.0 - QuartzWick";

constexpr hk::Int32 QW_SKY_PREVIEW_WIDTH = 300;
constexpr hk::Int32 QW_SKY_PREVIEW_HEIGHT = 150;
constexpr hk::Int32 QW_SKY_EXECUTION_PRIORITY = 1000;
// A preview that cannot be loaded is tried on this many evaluations, then left empty
// until new maps arrive.
constexpr hk::Int32 QW_SKY_MAX_PREVIEW_TRIES = 5;
// The sky box's vertex data is the sky's vertex buffer 0.
constexpr hk::Int32 QW_SKY_VERTEX_BUFFER = 0;

class qw_Sky : public hk::ObjectData {
 public:
  static hk::NodeData* Alloc();
  qw_Sky();
  ~qw_Sky() override;
  qw_Sky(const qw_Sky&) = delete;
  qw_Sky& operator=(const qw_Sky&) = delete;

  bool Init(hk::Node* node) override;
  void Free(hk::Node* node) override;
  bool CopyTo(hk::NodeData* dest, const hk::Node* src, hk::Node* dst) override;
  bool Message(hk::Node* node, hk::Int32 type, void* data) override;
  bool SetParameter(hk::Node* node, hk::Int32 id, const hk::Data& value, hk::UInt32& flags) override;
  bool GetEnabling(hk::Node* node, hk::Int32 id, const hk::Data& value, hk::UInt32 flags,
                   const hk::Container* itemDescription) override;
  hk::Int32 Draw(hk::Node* node, hk::Int32 drawPass, hk::View* view) override;
  bool RegisterExecution(hk::Node* node, hk::ExecutionList* list) override;
  hk::Int32 Execute(hk::Node* node, hk::Document* doc) override;
  // The sky's geometry step: recolours the sun lights once a preview exists. The host
  // kit has no generator pass yet, so nothing calls it there.
  bool BuildGeometry(hk::Node* node, hk::Document* doc) override;

  bool isDefaultSky(hk::Document* doc) const;
  void updateLinkedMaterials(hk::Document* doc, bool includeUnlinked);
  void syncSunLights(hk::Node* node);
  bool loadSkyPreview(const hk::Filename& file);
  void refreshSky(hk::Node* node, hk::Document* doc);

  // What the sky holds, for inspection (owned by the sky).
  const hk::Bitmap* preview() const { return preview_; }
  const hk::Bitmap* prefiltered() const { return prefiltered_.get(); }
  const hk::Bitmap* irradiance() const { return irradiance_.get(); }
  bool previewReloadPending() const { return previewReloadPending_ != 0; }

 private:
  void switchDefaultSky(hk::Node* node);
  void onParameterChanged(hk::Node* node, hk::Int32 id);
  void emptyMaps();

  hk::Int32 previewReloadPending_ = 0;
  hk::Int32 sunSyncAll_ = 1;
  hk::Int32 lastDirty_ = 0;
  hk::Int32 previewTries_ = 0;
  hk::Bitmap* preview_ = nullptr;
  // Shared with the renders that sample them, so never changed in place: emptying or
  // replacing a map puts another bitmap in its place, and a render keeps what it took.
  std::shared_ptr<hk::Bitmap> prefiltered_;
  std::shared_ptr<hk::Bitmap> irradiance_;
  hk::Link self_;
  hk::Bitmap* skyIcon_ = nullptr;
  hk::Bitmap* defaultSkyIcon_ = nullptr;
  qwSkyBoxState box_;
};

// A sky's sun lights: its direct children that are host lights of the distant type.
bool isSunLight(const hk::Node* node);
// The preview pixel a sun light shines from, by the Z axis of its local matrix (the
// sky's frame) on a w x h equirectangular preview: always inside the picture (straight
// up lands on the last row, a direction of no length on the middle row). False for an
// empty size.
bool sunPreviewPixel(const hk::Matrix& ml, hk::Int32 w, hk::Int32 h, hk::Int32& x, hk::Int32& y);
// The inverse: the Z axis of a sun shining from the centre of pixel (x, y); the top row
// shines straight down.
hk::Vector sunDirectionAtPixel(hk::Int32 x, hk::Int32 y, hk::Int32 w, hk::Int32 h);

// Registration step 4 of the plug-in's start; freeSkyGlobals undoes its process-wide part.
bool registerSkyObject();
void freeSkyGlobals();
