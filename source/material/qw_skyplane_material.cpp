/*
 * Implements a shadow-catching sky plane material: it stores its parameters and a preview image,
 * builds a viewport GLSL program through the host's shader phases, and shades the same result in
 * the CPU renderer. In the viewport, the key phase sets the members glInactive and shaderKey, and
 * the uniforms, code, lookup and values phases read them. Those four phases share one name table
 * per program, which holds the factory's uniform names and handles. In the CPU renderer,
 * BeginRender fills a snapshot of the linked sky, PrepareHit turns it into one sample per hit, and
 * GetOpacity and ShadeHit read that sample back, so PrepareHit must run before them for a hit.
 */
#include "material/qw_skyplane_material.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "hooks/qw_hook.h"
#include "hooks/qw_messages.h"
#include "material/qw_material.h"
#include "material/qw_material_values.h"
#include "hostkit/bitmap.h"
#include "hostkit/description.h"
#include "hostkit/host.h"
#include "hostkit/material.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/render.h"
#include "hostkit/viewport.h"
#include "post/qw_post_multipass.h"
#include "qw_guard.h"
#include "qw_plugin_folder.h"
#include "quartzwick.h"
#include "sky/qw_sky.h"
#include "sky/qw_sky_lookup.h"
#include "sky/qw_sky_params.h"

namespace {

// Passed as the info value when the material is registered.
constexpr hk::Int32 kSkyplaneInfo = 0x30000000;

// View parameters that choose the background the plane shows without a sky: the gradient
// only while 3030 is on and 1018 is off.
constexpr hk::Int32 kViewParamGradient = 3030;
constexpr hk::Int32 kViewParamFlatBackground = 1018;

// Narrows the vector's double components to the floats the GL uniforms take.
void setColor(float out[3], const hk::Vector& c) {
  out[0] = static_cast<float>(c.x);
  out[1] = static_cast<float>(c.y);
  out[2] = static_cast<float>(c.z);
}

// Reads 0 when there is no view, so both view tests fall to the flat background.
hk::Int32 viewParamInt(const hk::View* view, hk::Int32 id) { return view ? view->GetParameter(id).GetInt32() : 0; }

}  // namespace

// Gathers every uniform value of the values phase. The view's background comes first and a linked
// sky then overrides it. For example, with 3030 set to 1 and 1018 set to 0, skyType stays 0 and
// the final code blends skyColor (the gradient bottom) into skyColor1 (the top) by screen height.
// Any other setting gives skyType 1 with the flat background colour.
qwSkyplaneValues qwSkyplaneComputeValues(hk::Node* material, hk::Document* doc, const hk::View* view) {
  qwSkyplaneValues v;
  // Stored colours shade linear: the view's colours as the view shows them, the sky's made
  // linear as the final render does.
  auto viewColor = [view](hk::Int32 id) {
    const hk::Vector c = hk::GetViewColor(id);
    return view ? view->ConvertColor(c) : srgbToLinear(c);
  };
  setColor(v.skyColor, viewColor(hk::VIEWCOLOR_GRADIENT_BOTTOM));
  setColor(v.skyColor1, viewColor(hk::VIEWCOLOR_GRADIENT_TOP));
  v.skyType = 0;
  if (!view || viewParamInt(view, kViewParamGradient) == 0 || viewParamInt(view, kViewParamFlatBackground) != 0) {
    setColor(v.skyColor, viewColor(hk::VIEWCOLOR_BACKGROUND));
    v.skyType = 1;
  }
  // The ambient fill comes from the material's container with its default, and is 0 without a
  // material.
  v.ambIntensity = material ? static_cast<float>(material->GetDataInstance().GetFloat(
                                  QW_SKYPLANE_AMBIENT_FILL, QW_SKYPLANE_DEFAULT_AMBIENT_FILL))
                            : 0.0f;
  // Frame width and height feed the gradient's divisor. For example, left 0 and right 800 give a
  // width of 800.
  if (view) {
    hk::Int32 left = 0, top = 0, right = 0, bottom = 0;
    view->GetFrame(left, top, right, bottom);
    v.frameSize[0] = right - left;
    v.frameSize[1] = bottom - top;
  }

  // Without a sky of the right type, the plane keeps the view's colours and no cube maps.
  hk::Node* sky = qwFindMaterialSky(material, QW_SKYPLANE_SKY_LINK, doc);
  if (!sky || sky->GetType() != ID_QW_SKY) return v;

  // Only names the hook made for this sky are ever bound; anything else asks for a build.
  hk::UInt32 specular = 0, ambient = 0;
  v.buildRequested = qwSkyCubeMapsForDraw(doc, sky, specular, ambient);

  const hk::Container& bc = sky->GetDataInstance();
  // Colour mode gives a flat linearised sky (type 1) with no cube. Irradiance and prefiltered
  // modes give type 2 and choose which cube the sky shows. An unknown mode keeps the view-based
  // type and binds no sky cube.
  switch (bc.GetInt32(QW_SKY_MODE)) {
    case QW_SKY_MODE_COLOR:
      setColor(v.skyColor, srgbToLinear(bc.GetVector(QW_SKY_COLOR)));
      v.skyType = 1;
      v.skyCubemap = 0;
      break;
    case QW_SKY_MODE_IRRADIANCE:
      v.skyCubemap = ambient;
      v.skyType = 2;
      break;
    case QW_SKY_MODE_PREFILTERED:
      v.skyCubemap = specular;
      v.skyType = 2;
      break;
    default: v.skyCubemap = 0; break;
  }
  // The ambient cube is the irradiance one in every mode; the final code samples it along the
  // normal.
  v.ambientCubemap = ambient;
  v.skyIntensity = static_cast<float>(bc.GetFloat(QW_SKY_BACKGROUND_INTENSITY));
  // Blur is scaled to a mip level for textureLod. For example, a blur of 0.5 gives LOD 3.5.
  v.skyLOD = static_cast<float>(bc.GetFloat(QW_SKY_BLUR) * 7.0);

  // The sky's own axes, as the sky box and the QuartzWick material take them: a direction
  // times this matrix is the direction in the sky's frame, so all three show the sky the
  // same way round.
  skyAxesForGL(sky->GetMg(), v.skyMatrix);
  return v;
}

// Wraps the material in the guard type, so host calls into it go through the guard.
hk::NodeData* qw_Skyplane_Material::Alloc() { return qwNewGuarded<qwGuardedMaterial<qw_Skyplane_Material>>(HK_HERE); }

// The preview bitmap is owned by the material: it is allocated here and freed in the destructor.
qw_Skyplane_Material::qw_Skyplane_Material() : previewImage_(hk::Bitmap::Alloc(HK_HERE)) {}

qw_Skyplane_Material::~qw_Skyplane_Material() { hk::Bitmap::Free(previewImage_); }

// Init fails for a null node. A failed preview build also fails it, after the defaults are already
// written. Shadows start on, which also enables the ambient fill field.
bool qw_Skyplane_Material::Init(hk::Node* node) {
  if (!node) return false;
  const hk::Filename* folder = pluginPath();
  if (previewImage_ && folder) previewImage_->Load(*folder + "res" + QW_SKYPLANE_PREVIEW_IMAGE, -1, 0);
  hk::Container& bc = node->GetDataInstance();
  bc.SetString(QW_SKYPLANE_INFO, QW_SKY_INFO_TEXT);
  bc.SetFloat(QW_SKYPLANE_AMBIENT_FILL, QW_SKYPLANE_DEFAULT_AMBIENT_FILL);
  bc.SetBool(QW_SKYPLANE_SHADOWS, true);
  // This counter is handed to getPreviewParameter. SetParameter and MSG_UPDATE raise it, so the
  // preview can tell that it is out of date.
  updateCounter_ = 0;
  hk::Data preview;
  if (!hk::MakeMaterialPreview(preview)) return false;
  bc.SetData(QW_SKYPLANE_PREVIEW, preview);
  return true;
}

bool qw_Skyplane_Material::GetParameter(hk::Node* node, hk::Int32 id, hk::Data& value, hk::UInt32& flags) {
  // The preview parameter is answered before the base class sees the id.
  if (getPreviewParameter(node, id, QW_SKYPLANE_PREVIEW, value, flags, updateCounter_)) return true;
  return MaterialData::GetParameter(node, id, value, flags);
}

bool qw_Skyplane_Material::SetParameter(hk::Node* node, hk::Int32 id, const hk::Data& value, hk::UInt32& flags) {
  // Every set raises the counter, even one the preview handles.
  ++updateCounter_;
  if (setPreviewParameter(node, id, QW_SKYPLANE_PREVIEW, value, flags)) return true;
  // The web button opens the address and is still passed on to the base class.
  if (id == QW_SKYPLANE_WEB_BUTTON) hk::OpenWebAddress(QW_MAKER_WEB_ADDRESS);
  return MaterialData::SetParameter(node, id, value, flags);
}

bool qw_Skyplane_Material::GetEnabling(hk::Node* node, hk::Int32 id, const hk::Data& value, hk::UInt32 flags,
                                       const hk::Container* itemDescription) {
  // Ambient fill is editable only while the shadows flag reads 1; a null node disables it.
  if (id == QW_SKYPLANE_AMBIENT_FILL) return node && node->GetDataInstance().GetInt32(QW_SKYPLANE_SHADOWS) == 1;
  return MaterialData::GetEnabling(node, id, value, flags, itemDescription);
}

// Once the node is non-null, every message, handled or not, answers true.
bool qw_Skyplane_Material::Message(hk::Node* node, hk::Int32 type, void* data) {
  if (!node) return false;
  switch (type) {
    case hk::MSG_UPDATE: ++updateCounter_; break;
    case hk::MSG_REFRESH_INFO_TEXT: node->GetDataInstance().SetString(QW_SKYPLANE_INFO, QW_SKY_INFO_TEXT); break;
    case hk::MSG_MATERIAL_PREVIEW_PARAMETER:
      if (data) static_cast<hk::MaterialPreviewParameter*>(data)->id = QW_SKYPLANE_PREVIEW;
      break;
    case hk::MSG_MATERIAL_PREVIEW_OPTIONS:
      if (data) *static_cast<hk::MaterialPreviewOptions*>(data) = hk::MaterialPreviewOptions{1, 1, 0, 0};
      break;
    case hk::MSG_MATERIAL_PREVIEW_RENDER:
      if (data) {
        auto* preview = static_cast<hk::MaterialPreviewRender*>(data);
        // The stored image is scaled into the target only when a context exists and the preview is
        // not busy. Otherwise result is left as it was.
        if (preview->context && preview->busy == 0) {
          hk::ScaleBitmap(previewImage_, preview->target, hk::SCALE_INTENSITY_FULL, hk::SCALE_FILTER_BILINEAR,
                          hk::SCALE_FLAGS_NONE);
          preview->result = 0;
        }
      }
      break;
    case hk::MSG_DESCRIPTION_COMMAND:
      if (data && static_cast<const hk::DescriptionCommand*>(data)->id == QW_SKYPLANE_WEB_BUTTON)
        hk::OpenWebAddress(QW_MAKER_WEB_ADDRESS);
      break;
    case hk::MSG_DESCRIPTION_CHANGED:
      // Any description change asks the core to refresh the attribute display.
      if (data) hk::SendCoreMessage(hk::COREMSG_ATTRIBUTES, hk::Container(hk::ATTRIBUTES_REFRESH));
      break;
    case hk::MSG_MATERIAL_DROPPED:
      if (data) dropMaterialOnObject(node, *static_cast<hk::MaterialDropData*>(data));
      break;
    default: break;
  }
  return true;
}

// The display name is the host's material prefix followed by the plane's name. The banner icon is
// applied before registration.
bool registerSkyplaneMaterial() {
  const std::string name = hk::GetHostText(hk::HOSTTEXT_MATERIAL_PREFIX).str() + QW_SKYPLANE_NAME;
  applyBannerIcon();
  return hk::RegisterMaterialPlugin(ID_QW_SKYPLANE_MATERIAL, hk::String(name), kSkyplaneInfo,
                                    qw_Skyplane_Material::Alloc, QW_SKYPLANE_DESCRIPTION);
}

// ---- the viewport program ----

const qwSkyplaneUniform QW_SKYPLANE_UNIFORMS[QW_SP_UNIFORM_COUNT] = {
    {"skyColor", hk::GLSLTYPE_VEC3},    {"skyColor1", hk::GLSLTYPE_VEC3},  {"skyCubemap", hk::GLSLTYPE_SAMPLERCUBE},
    {"ambCubemap", hk::GLSLTYPE_SAMPLERCUBE}, {"skyMatrix", hk::GLSLTYPE_MAT3}, {"skyIntensity", hk::GLSLTYPE_FLOAT},
    {"skyLOD", hk::GLSLTYPE_FLOAT},     {"ambIntensity", hk::GLSLTYPE_FLOAT}, {"FrameSize", hk::GLSLTYPE_IVEC2},
    {"SkyType", hk::GLSLTYPE_INT},
};
// Uniforms are declared in this order, while the tables are indexed by the QW_SP_ values. SkyType
// is therefore declared fifth even though it is the last entry of the uniform table.
const hk::Int32 QW_SKYPLANE_DECLARATION_ORDER[QW_SP_UNIFORM_COUNT] = {
    QW_SP_SKY_COLOR, QW_SP_SKY_COLOR1, QW_SP_SKY_CUBEMAP, QW_SP_AMB_CUBEMAP, QW_SP_SKY_TYPE,
    QW_SP_SKY_MATRIX, QW_SP_SKY_INTENSITY, QW_SP_SKY_LOD, QW_SP_AMB_INTENSITY, QW_SP_FRAME_SIZE,
};

namespace {

// These names must match the samplers the surface code declares and the final code uses. The
// values phase binds the cube maps by these names, not through handles.
constexpr const char* kSkySampler = "qw_skycube";
constexpr const char* kAmbientSampler = "qw_ambientcube";

// Allocates the table and one name object per uniform slot. If the table itself cannot be
// allocated, the factory gets null.
void* makeNameTable(void*) {
  auto* table = hk::NewObj<qwSkyplaneNameTable>(HK_HERE);
  if (!table) return nullptr;
  for (hk::GLUniformName*& name : table->names) name = hk::GLUniformName::Alloc();
  return table;
}

// Frees the names last-to-first, then the table; a null table is ignored.
void freeNameTable(void* data, void*) {
  auto* table = static_cast<qwSkyplaneNameTable*>(data);
  if (!table) return;
  for (hk::Int32 i = QW_SP_UNIFORM_COUNT - 1; i >= 0; --i) hk::GLUniformName::Free(table->names[i]);
  hk::DeleteObj(table);
}

// Hands each handle's address to the factory so it can rewrite the slot, and stops at the first
// refusal.
bool visitSlots(void* data, void* context) {
  auto* table = static_cast<qwSkyplaneNameTable*>(data);
  for (hk::GLUniformHandle& h : table->handles)
    if (!hk::VisitUniformHandleSlot(&h, context)) return false;
  return true;
}

// Same walk as visitSlots, but passes the handle values rather than their addresses.
bool visitHandles(void* data, void* context) {
  auto* table = static_cast<qwSkyplaneNameTable*>(data);
  for (hk::GLUniformHandle h : table->handles)
    if (!hk::VisitUniformHandle(h, context)) return false;
  return true;
}

// Returns null when there is no factory, and then leaves the counter alone. Every phase after the
// key phase calls this before its glInactive check, so the counter and offset advance the same way
// whether the plane is active or not.
qwSkyplaneNameTable* privateTable(hk::ViewportShaderRecord* record) {
  if (!record->factory) return nullptr;
  ++record->privateCounter;
  record->privateOffset += 4;
  hk::MaterialPrivateCallbacks callbacks;
  callbacks.make = makeNameTable;
  callbacks.free = freeNameTable;
  callbacks.byAddress = visitSlots;
  callbacks.byValue = visitHandles;
  return static_cast<qwSkyplaneNameTable*>(record->factory->GetPrivateData(record->privateCounter, callbacks));
}

// A null message prints an empty line. The print runs inside the guard, and the callback always
// returns 0.
hk::Int32 printSkyplaneShaderError(void*, const char* message) {
  qwGuardVoid("the compile-error callback", nullptr, [&] { hk::ConsolePrint(message ? message : ""); });
  return 0;
}

// A slot whose name was never allocated reads as an empty string.
std::string nameOf(const qwSkyplaneNameTable& table, hk::Int32 index) {
  return table.names[index] ? table.names[index]->GetText() : "";
}

}  // namespace

// A null list or a count of zero or less gives an empty result. For example, for [ambient with
// shadow, spot with shadow, omni without shadow, area with shadow] the result is {1, 3}.
std::vector<hk::Int32> qwShadowCastingLights(const hk::ViewportLightEntry* lights, hk::Int32 count) {
  std::vector<hk::Int32> out;
  for (hk::Int32 i = 0; lights && i < count; ++i)
    if (lights[i].type != hk::VPLIGHT_AMBIENT && lights[i].shadow != 0) out.push_back(i);
  return out;
}

// Declares both samplers and a helper that turns a direction into the sky's frame (n * rm) and
// clamps negative texels to zero. It also starts the shadow collector at 1, meaning unshadowed.
// The final code reads the collector even when no per-light code is emitted, so these lines are
// needed in every active program.
qwSkyplaneCode qwSkyplaneSurfaceCode() {
  qwSkyplaneCode c;
  c.globals = {
      "uniform samplerCube qw_skycube;\n",
      "uniform samplerCube qw_ambientcube;\n",
      "vec3 cubeMapRGB(samplerCube tex, vec3 n, float mip, mat3 rm){\n"
      "vec3 sN = n * rm;\n"
      "vec4 r = textureLod(tex, sN, mip);\n"
      "return max(r.rgb, vec3(0.0));\n"
      "}\n",
  };
  c.lines = {"float shadow_collector = 1.0;", "vec3 shadow_collector_color = vec3(0.0);", "float clightshadow =  0.0;"};
  return c;
}

// With no qualifying lights nothing is emitted. For {1, 3} the guard reads "#if LIGHT_INDEX == 1
// || LIGHT_INDEX == 3". Inside it, clightshadow, clamped to 0..1, scales the collector, and the
// light's shadow colour is added in proportion to 1 - clightshadow. A light with a black diffuse
// colour forces 1, so it changes nothing.
qwSkyplaneCode qwSkyplaneLightCode(const std::vector<hk::Int32>& shadowLights) {
  qwSkyplaneCode c;
  if (shadowLights.empty()) return c;
  std::string condition = "#if LIGHT_INDEX == " + std::to_string(shadowLights[0]);
  for (size_t i = 1; i < shadowLights.size(); ++i) condition += " || LIGHT_INDEX == " + std::to_string(shadowLights[i]);
  c.lines = {"#if LIGHT_SOURCE_TYPE != RT_LT_AMBIENT",
             condition,
             "clightshadow = clamp(lightshadow + step(dot(N.xyz*N.w, L.xyz), 0.0) , 0.0 , 1.0);",
             "if(lightcolorD.xyz == vec3(0)){clightshadow = 1.0 ;}",
             "shadow_collector *=  clightshadow;",
             "shadow_collector_color +=  shadowcolor.rgb * (1.0 - clightshadow);",
             "#endif",
             "#endif"};
  return c;
}

// hV is the normalised direction from the fragment to the eye, so the sky cube is sampled along
// -hV. SkyType 0 blends by gl_FragCoord.y over the frame height, 1 keeps skyColor, and 2 samples
// the cube at skyLOD. For example, with shadow_collector 1 and no shadow colour, ocolor is
// min(c_sky, c_sky) = c_sky. With shadow_collector 0 it is min(colour + c_amb * ambIntensity *
// c_sky, c_sky).
qwSkyplaneCode qwSkyplaneFinalCode(const std::string (&n)[QW_SP_UNIFORM_COUNT]) {
  qwSkyplaneCode c;
  c.lines = {
      "vec4 hV;",
      "hV.xyz = eyeposition.xyz - var_texcoord[0].xyz;",
      "hV.w = length(hV.xyz);",
      "hV.xyz /= hV.w;",
      "vec3 c_sky = " + n[QW_SP_SKY_COLOR] + ";",
      "if(" + n[QW_SP_SKY_TYPE] + " == 0){c_sky = mix(" + n[QW_SP_SKY_COLOR] + ", " + n[QW_SP_SKY_COLOR1] +
          ", gl_FragCoord.y / float(" + n[QW_SP_FRAME_SIZE] + ".y));}",
      "if(" + n[QW_SP_SKY_TYPE] + " == 2){c_sky = cubeMapRGB(qw_skycube, -hV.xyz, " + n[QW_SP_SKY_LOD] + ", " +
          n[QW_SP_SKY_MATRIX] + ");}",
      "c_sky *= " + n[QW_SP_SKY_INTENSITY] + ";",
      "vec3 c_amb = cubeMapRGB(qw_ambientcube, N.xyz, 0.0, " + n[QW_SP_SKY_MATRIX] + ");",
      "ocolor.rgb = min((c_sky * shadow_collector + shadow_collector_color) + (1.0 - shadow_collector) * c_amb * " +
          n[QW_SP_AMB_INTENSITY] + " * c_sky, c_sky);",
  };
  return c;
}

// Any phase returns false for a null node or record, or for an unknown phase id.
bool qw_Skyplane_Material::ViewportShaderMessage(hk::Node* node, hk::Int32 id, void* data) {
  auto* record = static_cast<hk::ViewportShaderRecord*>(data);
  if (!node || !record) return false;
  switch (id) {
    case hk::HOST_SHADER_PHASE_KEY: {
      // The plane starts inactive with key 0. When the document has GL materials switched off, the
      // phase succeeds without reserving a key block.
      glInactive = 1;
      shaderKey = 0;
      hk::Data shading, mode;
      hk::Document* doc = record->document;
      if (!doc || !doc->GetParameter(hk::DOCUMENT_GL_MATERIALS, shading) || shading.GetInt32() == 0) return true;
      unsigned char* block = hk::AllocShaderKeyBlock(record, 4);
      if (!block) return false;
      doc->GetParameter(hk::DOCUMENT_SHADING, mode);
      // Only shading modes 0 and 1 activate the plane. Other modes still write a zero key but stay
      // inactive, so the later phases return early.
      if (mode.GetInt32() == 0 || mode.GetInt32() == 1) {
        glInactive = 0;
        record->needs |= 0x80320100ull;
        if (node->GetDataInstance().GetBool(QW_SKYPLANE_SHADOWS)) shaderKey |= QW_SKYPLANE_KEY_SHADOWS;
      }
      // The key is stored most significant byte first. For example, a key of 0x102 is written as
      // 00 00 01 02.
      block[0] = static_cast<unsigned char>(shaderKey >> 24);
      block[1] = static_cast<unsigned char>(shaderKey >> 16);
      block[2] = static_cast<unsigned char>(shaderKey >> 8);
      block[3] = static_cast<unsigned char>(shaderKey);
      return true;
    }
    case hk::HOST_SHADER_PHASE_UNIFORMS: {
      qwSkyplaneNameTable* table = privateTable(record);
      if (!table) return false;
      // The error callback is set even when inactive, after the table has been obtained.
      record->factory->SetErrorCallback(printSkyplaneShaderError);
      if (glInactive) return true;
      // Each declaration writes the factory's chosen name into the table slot of its index. The
      // code and lookup phases read those names.
      for (hk::Int32 index : QW_SKYPLANE_DECLARATION_ORDER)
        record->factory->AddUniformParameter(hk::GLSTAGE_FRAGMENT, QW_SKYPLANE_UNIFORMS[index].glslType,
                                             QW_SKYPLANE_UNIFORMS[index].name, table->names[index]);
      return true;
    }
    case hk::HOST_SHADER_PHASE_CODE: {
      qwSkyplaneNameTable* table = privateTable(record);
      if (!table) return false;
      if (glInactive) return true;
      qwSkyplaneCode code;
      // Stages other than these three leave the code empty and emit nothing.
      if (record->stage == hk::MATSTAGE_SURFACE) {
        code = qwSkyplaneSurfaceCode();
      } else if (record->stage == hk::MATSTAGE_LIGHT) {
        // Without the shadow bit no per-light code is emitted, so shadow_collector stays 1 and the
        // plane shows the plain sky.
        if (!(shaderKey & QW_SKYPLANE_KEY_SHADOWS)) return true;
        hk::Int32 count = 0;
        const hk::ViewportLightEntry* lights = hk::GetViewportLights(record->context, count);
        code = qwSkyplaneLightCode(qwShadowCastingLights(lights, count));
      } else if (record->stage == hk::MATSTAGE_FINAL) {
        // Copies the table's names into plain strings in index order, so the final code can build
        // its lines from them.
        std::string names[QW_SP_UNIFORM_COUNT];
        for (hk::Int32 i = 0; i < QW_SP_UNIFORM_COUNT; ++i) names[i] = nameOf(*table, i);
        code = qwSkyplaneFinalCode(names);
      }
      for (const std::string& g : code.globals) record->factory->AddGlobalCode(hk::GLSTAGE_FRAGMENT, g.c_str());
      for (const std::string& l : code.lines) record->factory->AddLine(hk::GLSTAGE_FRAGMENT, l.c_str());
      return true;
    }
    case hk::HOST_SHADER_PHASE_LOOKUP: {
      qwSkyplaneNameTable* table = privateTable(record);
      if (!table) return false;
      if (glInactive) return true;
      // Handles are looked up by the factory-given names; a missing name is looked up as an empty
      // string.
      for (hk::Int32 i = 0; i < QW_SP_UNIFORM_COUNT; ++i)
        table->handles[i] = record->factory->GetParameterHandle(hk::GLSTAGE_FRAGMENT, nameOf(*table, i).c_str());
      return true;
    }
    case hk::HOST_SHADER_PHASE_VALUES: {
      qwSkyplaneNameTable* table = privateTable(record);
      if (!table) return false;
      if (glInactive) return true;
      // GL loading is tried once per material. The first failure prints one message, and every
      // later values phase prints the other message and fails again.
      if (!gl.tried) {
        gl.tried = true;
        gl.loaded = qwLoadGL() == 0;
        if (!gl.loaded) {
          hk::ConsolePrint(QW_SKYPLANE_GL_FAILED);
          return false;
        }
      } else if (!gl.loaded) {
        hk::ConsolePrint(QW_SKYPLANE_GL3_FAILED);
        return false;
      }
      // The values are recomputed on every values phase from the node, the document and the
      // record's view.
      const qwSkyplaneValues v =
          qwSkyplaneComputeValues(node, record->document, hk::GetViewportView(record->context));
      hk::MaterialProgramFactory& f = *record->factory;
      const hk::GLUniformHandle* h = table->handles;
      f.SetMat3(h[QW_SP_SKY_MATRIX], v.skyMatrix);
      f.SetFloat(h[QW_SP_SKY_INTENSITY], v.skyIntensity);
      f.SetFloat(h[QW_SP_AMB_INTENSITY], v.ambIntensity);
      f.SetFloat(h[QW_SP_SKY_LOD], v.skyLOD);
      f.SetInt(h[QW_SP_SKY_TYPE], v.skyType);
      f.SetVec3(h[QW_SP_SKY_COLOR], v.skyColor[0], v.skyColor[1], v.skyColor[2]);
      f.SetVec3(h[QW_SP_SKY_COLOR1], v.skyColor1[0], v.skyColor1[1], v.skyColor1[2]);
      f.SetIVec2(h[QW_SP_FRAME_SIZE], v.frameSize[0], v.frameSize[1]);
      // In colour mode skyCubemap is 0, which binds no texture name.
      qwBindSkyCubeMaps(kSkySampler, v.skyCubemap, kAmbientSampler, v.ambientCubemap);
      return true;
    }
    default: return false;
  }
}

// ---- the host's CPU renderer ----

void shadeShadowCatcher(const materialSnapshot& s, const hk::HitData* hit, materialSample& r) {
  // A null hit leaves the sample untouched. With no sky the plane is fully transparent.
  if (!hit) return;
  if (s.skyMode == QW_SNAPSHOT_SKY_NONE) {
    r.opacity = 0.0;  // no sky: the plane is transparent
    return;
  }
  const hk::Vector d = qwNormalize(hit->rayDirection);
  const hk::Vector n = qwNormalize(hit->n);
  // Lights are counted only with shadows on, and a negative count becomes 0. With no lights, lit
  // stays 1 and tint stays 0, so the result is the sky colour alone.
  const hk::Int32 count = s.shadows ? std::max(hk::RenderLightCount(hit), 0) : 0;
  r.lightCount = count;
  r.lightShadows.clear();
  r.lightSpeculars.clear();
  r.lightDiffuses.clear();
  r.shadowSum = hk::Vector();
  double lit[3] = {1.0, 1.0, 1.0};
  double tint[3] = {0.0, 0.0, 0.0};
  for (hk::Int32 i = 0; i < count; ++i) {
    const hk::RenderLight* light = hk::RenderGetLight(hit, i);
    // A missing light gives a zero shadow, which counts as fully lit.
    const hk::Vector shadow = light ? hk::RenderLightShadow(hit, light, hit->p, hk::SHADOW_QUERY_HARD) : hk::Vector();
    r.lightShadows.push_back(shadow);
    r.lightSpeculars.push_back(hk::Vector());
    r.lightDiffuses.push_back(hk::Vector());
    r.shadowSum = r.shadowSum + shadow;
    const hk::Vector k = light && light->shadowColor ? *light->shadowColor : hk::Vector();
    const double sc[3] = {shadow.x, shadow.y, shadow.z};
    const double kc[3] = {k.x, k.y, k.z};
    for (int c = 0; c < 3; ++c) {
      // Per channel, v is the lit fraction, 1 minus the shadow, clamped to 0..1. For example,
      // shadows of 0.5 and 1.0 on a channel give lit = 0.5 * 0 = 0 and tint = 0.5 * k1 + 1 * k2.
      double v = 1.0 - sc[c];
      if (!(v >= 0.0)) v = 0.0;  // a broken shadow value counts as full shadow
      if (v > 1.0) v = 1.0;
      lit[c] *= v;
      tint[c] += (1.0 - v) * kc[c];
    }
  }
  r.shadowSum = hk::Vector(std::clamp(r.shadowSum.x, 0.0, 1.0), std::clamp(r.shadowSum.y, 0.0, 1.0),
                           std::clamp(r.shadowSum.z, 0.0, 1.0));

  auto sky = [&s](const hk::Vector& v) { return qwApplySkyMatrix(s.skyMatrix, v); };
  qwColor sky3{s.prepared.skyColor.x, s.prepared.skyColor.y, s.prepared.skyColor.z};
  // The samplers answer the environment of (x, -y, z), GL cube maps that of (-x, y, -z):
  // the negated direction shows what the viewport's plane shows there.
  if (s.skyMode == QW_SNAPSHOT_SKY_CROSS)
    sky3 = s.prefilteredSampler.sampleDirection(sky(hk::Vector(-d.x, -d.y, -d.z)), s.blurLevel);
  const double c[3] = {sky3.r * s.specularIntensity, sky3.g * s.specularIntensity, sky3.b * s.specularIntensity};
  // The ambient fill samples the irradiance map along the negated normal at mip 0.
  const qwColor fill = s.irradianceSampler.sampleDirection(sky(hk::Vector(-n.x, -n.y, -n.z)), 0.0);
  const double a[3] = {fill.r, fill.g, fill.b};
  double out[3];
  for (int i = 0; i < 3; ++i) {
    // Computes the same blend as the GL final code. For example, with c = 0.8, a = 0.5, lit = 0,
    // ambient 1 and no tint, v = 0.4. With lit = 1, v = 0.8 + 0.4 * 0 = 0.8, which the cap holds
    // at c.
    double v = c[i] * (a[i] * (1.0 - lit[i]) * s.ambientIntensity) + (lit[i] * c[i] + tint[i]);
    if (c[i] <= v) v = c[i];
    out[i] = v;
  }
  r.color = hk::Vector(out[0], out[1], out[2]);
  // The unshadowed sky colour goes out as the albedo for the post channel.
  r.albedoOut = hk::Vector(c[0], c[1], c[2]);
  r.opacity = 1.0;
}

hk::UInt32 qw_Skyplane_Material::GetRenderFlags(hk::Node*) { return QW_SKYPLANE_RENDER_FLAGS; }

// The snapshot is reset to the no-sky defaults first, so a missing node or sky gives a transparent
// plane at hit time.
hk::Int32 qw_Skyplane_Material::BeginRender(hk::Node* node, const hk::RenderStart& start) {
  render_.begin(start);
  materialSnapshot& s = render_.snapshot;
  s.skyMode = QW_SNAPSHOT_SKY_NONE;
  s.skyColor = hk::Vector();
  s.specularIntensity = 0.0;
  s.blurLevel = 0.0;
  s.skyMatrix = hk::Matrix();
  s.ambientIntensity = 0.0;
  s.shadows = 0;
  if (!node) {
    finishSnapshot(s);
    return hk::MATERIALINIT_OK;
  }
  const hk::Container& bc = node->GetDataInstance();
  s.ambientIntensity = bc.GetFloat(QW_SKYPLANE_AMBIENT_FILL, QW_SKYPLANE_DEFAULT_AMBIENT_FILL);
  s.shadows = bc.GetBool(QW_SKYPLANE_SHADOWS);

  hk::Node* sky = qwFindMaterialSky(node, QW_SKYPLANE_SKY_LINK, start.doc);
  if (sky && sky->GetType() == ID_QW_SKY) {
    const hk::Container& sc = sky->GetDataInstance();
    skyEnvMaps maps;
    requestSkyMaps(sky, maps, true);
    switch (sc.GetInt32(QW_SKY_MODE)) {
      case QW_SKY_MODE_COLOR:
        s.skyMode = QW_SNAPSHOT_SKY_COLOR;
        s.skyColor = sc.GetVector(QW_SKY_COLOR);
        break;
      case QW_SKY_MODE_IRRADIANCE:
        // In irradiance mode the irradiance map is the shown sky as well as the ambient fill.
        s.prefilteredSampler.assignBitmap(maps.irradiance, maps.irradianceShared);
        s.skyMode = QW_SNAPSHOT_SKY_CROSS;
        break;
      case QW_SKY_MODE_PREFILTERED:
        s.prefilteredSampler.assignBitmap(maps.prefiltered, maps.prefilteredShared);
        s.skyMode = QW_SNAPSHOT_SKY_CROSS;
        break;
      default: s.skyMode = QW_SNAPSHOT_SKY_NONE; break;
    }
    // The irradiance sampler is assigned in every sky mode, including colour mode.
    s.irradianceSampler.assignBitmap(maps.irradiance, maps.irradianceShared);
    s.specularIntensity = sc.GetFloat(QW_SKY_BACKGROUND_INTENSITY);
    // Blur is scaled to a level in float before widening. For example, 0.5 gives 3.5.
    s.blurLevel = static_cast<double>(static_cast<float>(sc.GetFloat(QW_SKY_BLUR)) * 7.0f);
    s.skyMatrix = qwSkyMatrixFromGlobal(sky->GetMg());
  }
  finishSnapshot(s);
  return hk::MATERIALINIT_OK;
}

void qw_Skyplane_Material::EndRender(hk::Node*) {
  render_.end();
}

// A hit without a record is skipped. Otherwise its record is cleared and refilled from the
// snapshot.
void qw_Skyplane_Material::PrepareHit(hk::Node*, hk::HitData* hit) {
  materialSample* r = render_.recordFor(hit);
  if (!r) return;
  r->clear();
  shadeShadowCatcher(render_.snapshot, hit, *r);
}

void qw_Skyplane_Material::GetOpacity(hk::Node*, hk::HitData* hit) {
  if (!hit) return;
  const materialSample* r = render_.recordFor(hit);
  // A thread the records do not cover sees through the plane rather than read beyond them.
  hit->alpha = r ? r->opacity : 0.0;
}

// Without a record the hit is black. Otherwise colour comes from the sample, with alpha 1.
void qw_Skyplane_Material::ShadeHit(hk::Node*, hk::HitData* hit) {
  if (!hit) return;
  const materialSample* r = render_.recordFor(hit);
  if (!r) {
    hit->color = hk::Vector();
    return;
  }
  hit->color = r->color;
  hit->alpha = 1.0;
  hk::MultipassRecord* m = hit->multipass;
  if (!m) return;
  // Writes the per-light passes and full alpha. When post settings exist, the albedo and a value
  // of 1.0 at component 3 go to the background post channel.
  writeMultipassLights(*r, m);
  writeMultipassAlpha(m, 1.0);
  if (!render_.postSettings) return;
  const hk::Vector descriptor = render_.postSettings->GetVector(QW_POST_MP_BACKGROUND);
  writePostChannel(m, descriptor, r->albedoOut);
  writePostChannelValue(m, descriptor, 3, 1.0);
}
