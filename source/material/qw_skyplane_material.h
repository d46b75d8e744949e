// The sky-plane material: a floor or backdrop that shows the sky behind it and darkens
// where the scene's lights cast shadows, so that only the shadows remain of the plane.
#pragma once

#include "hostkit/base.h"
#include <string>
#include <vector>

#include "gl/qw_gl.h"
#include "hostkit/material.h"
#include "hostkit/matshader.h"
#include "hostkit/plugin.h"
#include "material/qw_material_shading.h"

namespace hk {
class Bitmap;
class Document;
class View;
struct HitData;
struct RenderStart;
}  // namespace hk

constexpr hk::Int32 QW_SKYPLANE_PREVIEW = 1001;
constexpr hk::Int32 QW_SKYPLANE_SKY_LINK = 1002;
constexpr hk::Int32 QW_SKYPLANE_WEB_BUTTON = 1003;
constexpr hk::Int32 QW_SKYPLANE_INFO = 1004;
constexpr hk::Int32 QW_SKYPLANE_AMBIENT_FILL = 1005;
constexpr hk::Int32 QW_SKYPLANE_SHADOWS = 1007;

constexpr double QW_SKYPLANE_DEFAULT_AMBIENT_FILL = 0.75;

// Shader key bit: the scene's lights darken the plane.
constexpr hk::UInt32 QW_SKYPLANE_KEY_SHADOWS = 0x1;

constexpr const char* QW_SKYPLANE_NAME = "QUARTZWICK SKY MATERIAL";
constexpr const char* QW_SKYPLANE_DESCRIPTION = "qw_skyplane_material_res";
constexpr const char* QW_SKYPLANE_PREVIEW_IMAGE = "quartzwick_material_shadow_plane.png";

// Console lines of a failed GL load: the first at the failing values phase, the second at
// every later one.
constexpr const char* QW_SKYPLANE_GL_FAILED = "QuartzWick Error: QuartzWick material Failed to initialize.";
constexpr const char* QW_SKYPLANE_GL3_FAILED = "QuartzWick Error: QuartzWick GL3 Failed to initialize.";

// What the sky-plane's viewport program is given, worked out from the sky and the view.
// Kept apart from the setters so that tests can read it.
struct qwSkyplaneValues {
  float skyColor[3] = {0.0f, 0.0f, 0.0f};
  float skyColor1[3] = {0.0f, 0.0f, 0.0f};
  hk::Int32 skyType = 0;           // 0 view gradient, 1 flat colour, 2 cube map
  float skyMatrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // first axis first, each x, y, z
  float skyIntensity = 0.0f;
  float skyLOD = 0.0f;
  float ambIntensity = 0.0f;
  hk::Int32 frameSize[2] = {0, 0};
  hk::UInt32 skyCubemap = 0;       // bound to unit 16
  hk::UInt32 ambientCubemap = 0;   // bound to unit 15
  bool buildRequested = false;     // the sky's maps were missing: the hook was asked to build them
};

// Texture units of the two cube maps.
constexpr hk::Int32 QW_SKYPLANE_SKY_UNIT = 16;
constexpr hk::Int32 QW_SKYPLANE_AMBIENT_UNIT = 15;

class qw_Skyplane_Material : public hk::MaterialData {
 public:
  static hk::NodeData* Alloc();
  qw_Skyplane_Material();
  ~qw_Skyplane_Material() override;
  qw_Skyplane_Material(const qw_Skyplane_Material&) = delete;
  qw_Skyplane_Material& operator=(const qw_Skyplane_Material&) = delete;

  bool Init(hk::Node* node) override;
  bool Message(hk::Node* node, hk::Int32 type, void* data) override;
  bool GetParameter(hk::Node* node, hk::Int32 id, hk::Data& value, hk::UInt32& flags) override;
  bool SetParameter(hk::Node* node, hk::Int32 id, const hk::Data& value, hk::UInt32& flags) override;
  bool GetEnabling(hk::Node* node, hk::Int32 id, const hk::Data& value, hk::UInt32 flags,
                   const hk::Container* itemDescription) override;
  bool ViewportShaderMessage(hk::Node* node, hk::Int32 id, void* record) override;

  // The host's CPU renderer: a shadow catcher that shows the sky.
  hk::UInt32 GetRenderFlags(hk::Node* node) override;
  hk::Int32 BeginRender(hk::Node* node, const hk::RenderStart& start) override;
  void EndRender(hk::Node* node) override;
  void PrepareHit(hk::Node* node, hk::HitData* hit) override;
  void GetOpacity(hk::Node* node, hk::HitData* hit) override;
  void ShadeHit(hk::Node* node, hk::HitData* hit) override;

  // Valid from BeginRender to EndRender.
  const qwRenderState& renderState() const { return render_; }

  hk::Int32 updateCount() const { return updateCounter_; }
  const hk::Bitmap* previewImage() const { return previewImage_; }

  // Viewport state the shader phases keep here.
  hk::UInt32 shaderKey = 0;
  hk::Int32 glInactive = 1;
  qwGLLoad gl;

 private:

  hk::Int32 updateCounter_ = 0;
  hk::Bitmap* previewImage_ = nullptr;
  qwRenderState render_;
};

// Flags of the sky-plane material: prepare, opacity.
constexpr hk::UInt32 QW_SKYPLANE_RENDER_FLAGS = 0x80000008u;

// One hit of the plane: the sky it shows there, darkened by the lights' shadows and
// filled from the irradiance, never brighter than the sky itself.
void shadeShadowCatcher(const materialSnapshot& s, const hk::HitData* hit, materialSample& r);

// The sky-plane's uniforms, by index in its per-program table.
enum : hk::Int32 {
  QW_SP_SKY_COLOR = 0,
  QW_SP_SKY_COLOR1 = 1,
  QW_SP_SKY_CUBEMAP = 2,
  QW_SP_AMB_CUBEMAP = 3,
  QW_SP_SKY_MATRIX = 4,
  QW_SP_SKY_INTENSITY = 5,
  QW_SP_SKY_LOD = 6,
  QW_SP_AMB_INTENSITY = 7,
  QW_SP_FRAME_SIZE = 8,
  QW_SP_SKY_TYPE = 9,
  QW_SP_UNIFORM_COUNT = 10,
};
struct qwSkyplaneUniform {
  const char* name;
  hk::Int32 glslType;
};
extern const qwSkyplaneUniform QW_SKYPLANE_UNIFORMS[QW_SP_UNIFORM_COUNT];
// Declaration order of the uniforms phase.
extern const hk::Int32 QW_SKYPLANE_DECLARATION_ORDER[QW_SP_UNIFORM_COUNT];

// The sky-plane's private data of one program: the GLSL name of each uniform and its handle.
struct qwSkyplaneNameTable {
  hk::GLUniformName* names[QW_SP_UNIFORM_COUNT] = {};
  hk::GLUniformHandle handles[QW_SP_UNIFORM_COUNT] = {};
};

// The sky-plane's GLSL by stage (2 surface, 3 per light, 4 final) for the given GLSL names
// of its uniforms; the per-light part only for the positions of lights that cast shadows.
struct qwSkyplaneCode {
  std::vector<std::string> globals;
  std::vector<std::string> lines;
};
qwSkyplaneCode qwSkyplaneSurfaceCode();
qwSkyplaneCode qwSkyplaneLightCode(const std::vector<hk::Int32>& shadowLights);
qwSkyplaneCode qwSkyplaneFinalCode(const std::string (&names)[QW_SP_UNIFORM_COUNT]);
// Positions of the view lights that take part in the plane's shadows.
std::vector<hk::Int32> qwShadowCastingLights(const hk::ViewportLightEntry* lights, hk::Int32 count);

// The values of the sky-plane's program for a draw of `view` (null: no view parameters).
// Asks the document's scene hook to build the sky's maps when they are missing.
qwSkyplaneValues qwSkyplaneComputeValues(hk::Node* material, hk::Document* doc, const hk::View* view);

// Registration step 6 of the plug-in's start.
bool registerSkyplaneMaterial();
