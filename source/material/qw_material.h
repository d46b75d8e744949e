// The QuartzWick material: its parameters and defaults, description, messages (bakes,
// drops, preview protocol) and registration. Viewport shading and rendering build on it.
#pragma once

#include <vector>

#include "hostkit/container.h"
#include "hostkit/material.h"
#include "hostkit/plugin.h"
#include "material/qw_material_params.h"
#include "material/qw_material_shading.h"
#include "material/qw_texture_slots.h"

namespace hk {
class Bitmap;
struct HitData;
struct RenderStart;
}  // namespace hk

// Registration details.
constexpr const char* QW_MATERIAL_NAME = "QUARTZWICK MATERIAL";
constexpr const char* QW_MATERIAL_DESCRIPTION = "qw_material_res";
// Background of the preview picture, in res/.
constexpr const char* QW_MATERIAL_PREVIEW_BACKGROUND = "quartzwick_materialpreviewbkgrd.png";
// A selection tag made by a drop is named this followed by the object's selection tag count.
constexpr const char* QW_DROP_SELECTION_PREFIX = "polygon selection_";
// The smallest bump strength while parallax is off (parallax heights are never negative).
constexpr double QW_BUMP_STRENGTH_MIN = -1.0;

// Size index -> pixels: 0..7 are 64 .. 8192; any other index is 1024.
hk::Int32 textureSizeFromIndex(hk::Int32 index);

// The links that feed the slots, and each slot's set-up, in slot order.
struct qwSlotSetup {
  hk::Int32 key;
  hk::Int32 defaultKind;
  const char* name;
};
extern const qwSlotSetup QW_MATERIAL_SLOTS[QW_SLOT_COUNT];

class qw_Material : public hk::MaterialData {
 public:
  static hk::NodeData* Alloc();
  qw_Material();
  ~qw_Material() override;
  qw_Material(const qw_Material&) = delete;
  qw_Material& operator=(const qw_Material&) = delete;

  bool Init(hk::Node* node) override;
  bool CopyTo(hk::NodeData* dest, const hk::Node* src, hk::Node* dst) override;
  bool Message(hk::Node* node, hk::Int32 type, void* data) override;
  bool GetDescription(hk::Node* node, hk::Description* description, hk::UInt32& flags) override;
  bool GetParameter(hk::Node* node, hk::Int32 id, hk::Data& value, hk::UInt32& flags) override;
  bool SetParameter(hk::Node* node, hk::Int32 id, const hk::Data& value, hk::UInt32& flags) override;
  bool GetEnabling(hk::Node* node, hk::Int32 id, const hk::Data& value, hk::UInt32 flags,
                   const hk::Container* itemDescription) override;
  bool UsesTransparency(const hk::Node* node) const;
  bool ViewportShaderMessage(hk::Node* node, hk::Int32 id, void* record) override;

  // The host's CPU renderer (qw_material_render.cpp).
  hk::UInt32 GetRenderFlags(hk::Node* node) override;
  hk::Int32 BeginRender(hk::Node* node, const hk::RenderStart& start) override;
  void EndRender(hk::Node* node) override;
  void PrepareHit(hk::Node* node, hk::HitData* hit) override;
  void GetOpacity(hk::Node* node, hk::HitData* hit) override;
  void AdjustNormal(hk::Node* node, hk::HitData* hit) override;
  void ShadeHit(hk::Node* node, hk::HitData* hit) override;
  void GetTransparency(hk::Node* node, hk::HitData* hit) override;

  // Valid from BeginRender to EndRender.
  const qwRenderState& renderState() const { return render_; }

  textureSlotTable& slots() { return slots_; }
  const textureSlotTable& slots() const { return slots_; }
  hk::Int32 previewRevision() const { return previewRevision_; }
  bool recheckPending() const { return recheckPending_ != 0; }
  const hk::Bitmap* previewBackground() const { return previewBackground_; }

  // Viewport state the shader phases keep here.
  hk::Int32 glInactive = 0;
  hk::UInt32 shaderKey = 0;
  bool glLoaderTried = false;
  bool glReady = false;

 private:
  void onParameterChanged(hk::Node* node, hk::Int32 id);

  hk::Int32 recheckPending_ = 0;
  hk::Bitmap* previewBackground_ = nullptr;
  textureSlotTable slots_;
  hk::Int32 previewRevision_ = 0;
  qwRenderState render_;
};

// Flags of the QuartzWick material: prepare, lights, multipass, normal, tangents, opacity.
constexpr hk::UInt32 QW_MATERIAL_RENDER_FLAGS = 0x86202008u;

// Fills a snapshot for the material preview: parameter values and the slots' small
// bitmaps, no shaders; of the active document's sky only its two maps and intensities.
// The preview bitmap is `target`. The caller clears the samplers after the preview.
void fillPreviewSnapshot(materialSnapshot& s, hk::Node* material, const textureSlotTable& slots,
                         hk::Bitmap* target);

// Registration step 5 of the plug-in's start.
// A material dropped on an object: a texture tag linking it, restricted to the selected
// polygons when the drop happens while a person edits them. Both materials use it.
void dropMaterialOnObject(hk::Node* material, hk::MaterialDropData& drop);
// The preview parameter (previewId) both materials keep: a read answers the host's
// preview data at the material's revision, a write keeps only a preview value. True when
// the id was the preview's and was handled here.
bool getPreviewParameter(hk::Node* node, hk::Int32 id, hk::Int32 previewId, hk::Data& value, hk::UInt32& flags,
                         hk::Int32 revision);
bool setPreviewParameter(hk::Node* node, hk::Int32 id, hk::Int32 previewId, const hk::Data& value, hk::UInt32& flags);

bool registerMaterial();
