// The host's own node types described the way a plug-in's resource describes its types,
// so the scene loader and tests read one kind of table for both: symbol, kind, link type,
// choices, and the range a typed value is held to.
#include <algorithm>
#include <utility>
#include <vector>

#include "hostkit/description.h"
#include "hostkit/material.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/render.h"
#include "hostkit/shader.h"

namespace hk {
namespace {

// One parameter: `lo`/`hi` are bounds only where `hasLo`/`hasHi`.
struct HostParam {
  Int32 type;  // node type; STANDARD_LAYERS: one reflectance layer, by offset
  const char* symbol;  // as scene files name it; empty: by its id only
  // The key for this parameter within its node type; describe passes it to SetParameter and also
  // uses it to look up cycle words in choicesOf.
  Int32 id;
  // A DESCKIND_* value, written unchanged under DESC_KIND.
  Int32 kind;
  // Zero means "no link type": describe writes DESC_LINK_TYPE only when this is nonzero, so it is
  // set only on link and shader-link rows (base object, base shader, base material).
  Int32 linkType = 0;
  bool hasLo = false;
  // The 0.0 defaults are never written out, because describe reads lo and hi only behind their
  // flags.
  double lo = 0.0;
  bool hasHi = false;
  double hi = 0.0;
};

// Reflectance-layer rows share the table with node types, but HostDescription and
// HostDescribedTypes both skip this value, so only ReflectionLayerDescription reaches them.
constexpr Int32 kLayer = STANDARD_LAYERS;

// Aggregate initialization fills fields in declaration order, so the remaining fields keep their
// defaults: both flags stay false and the row carries no bounds.
HostParam at(Int32 type, const char* symbol, Int32 id, Int32 kind, Int32 linkType = 0) {
  return {type, symbol, id, kind, linkType};
}
// Sets only the lower bound, so hasHi stays false and DESC_MAX is never written; sphere radius,
// for example, gets DESC_MIN = PRIMITIVE_SIZE_MIN and no maximum.
HostParam atLeast(Int32 type, const char* symbol, Int32 id, Int32 kind, double lo) {
  return {type, symbol, id, kind, 0, true, lo};
}
// The braces follow field order: type, symbol, id, kind, linkType, hasLo, lo, hasHi, hi. linkType
// is fixed at 0, so a bounded row never carries a link type.
HostParam between(Int32 type, const char* symbol, Int32 id, Int32 kind, double lo, double hi) {
  return {type, symbol, id, kind, 0, true, lo, true, hi};
}

// A texture tag's tile count or offset, either sign.
HostParam mapping(Int32 type, const char* symbol, Int32 id) {
  // The same constant bounds both sides, so changing TEXTURETAG_MAPPING_MAX widens or narrows all
  // four tiles and offset rows of the texture tag at once.
  return between(type, symbol, id, DESCKIND_FLOAT, -TEXTURETAG_MAPPING_MAX, TEXTURETAG_MAPPING_MAX);
}

// The function-local static is built once, on the first call, and the returned reference stays
// valid for the rest of the program. Row order matters: describe adds parameters in this order,
// and HostDescribedTypes lists types in order of first appearance.
const std::vector<HostParam>& hostParams() {
  // Bounds are doubles even on DESCKIND_INT rows. For example, render samples run from 1.0 to
  // RENDER_MAX_SAMPLES and render threads start at 0.0, while width and height must be at least
  // 1.0.
  static const std::vector<HostParam> params = {
      at(TYPE_LIGHT, "color", LIGHT_COLOR, DESCKIND_COLOR),
      between(TYPE_LIGHT, "brightness", LIGHT_BRIGHTNESS, DESCKIND_FLOAT, 0.0, LIGHT_BRIGHTNESS_MAX),
      at(TYPE_LIGHT, "kind", LIGHT_TYPE, DESCKIND_CYCLE),
      at(TYPE_LIGHT, "shadow", LIGHT_SHADOW, DESCKIND_INT),
      at(TYPE_LIGHT, "shadowColor", LIGHT_SHADOW_COLOR, DESCKIND_COLOR),
      atLeast(TYPE_SPHERE, "radius", SPHERE_RADIUS, DESCKIND_FLOAT, PRIMITIVE_SIZE_MIN),
      atLeast(TYPE_PLANE, "width", PLANE_WIDTH, DESCKIND_FLOAT, PRIMITIVE_SIZE_MIN),
      atLeast(TYPE_PLANE, "height", PLANE_HEIGHT, DESCKIND_FLOAT, PRIMITIVE_SIZE_MIN),
      atLeast(TYPE_BOX, "size", BOX_SIZE, DESCKIND_VECTOR, PRIMITIVE_SIZE_MIN),
      at(TYPE_CAMERA, "", CAMERA_FOV, DESCKIND_FLOAT),
      atLeast(TYPE_CAMERA, "focusDistance", CAMERA_FOCUS_DISTANCE, DESCKIND_FLOAT, CAMERA_DISTANCE_MIN),
      at(TYPE_CAMERA, "focusObject", CAMERA_FOCUS_OBJECT, DESCKIND_LINK, TYPE_BASE_OBJECT),
      at(TYPE_CAMERA, "nearBlur", CAMERA_NEAR_BLUR, DESCKIND_INT),
      atLeast(TYPE_CAMERA, "nearStart", CAMERA_NEAR_START, DESCKIND_FLOAT, 0.0),
      atLeast(TYPE_CAMERA, "nearEnd", CAMERA_NEAR_END, DESCKIND_FLOAT, CAMERA_DISTANCE_MIN),
      at(TYPE_CAMERA, "farBlur", CAMERA_FAR_BLUR, DESCKIND_INT),
      atLeast(TYPE_CAMERA, "farStart", CAMERA_FAR_START, DESCKIND_FLOAT, 0.0),
      atLeast(TYPE_CAMERA, "farEnd", CAMERA_FAR_END, DESCKIND_FLOAT, CAMERA_DISTANCE_MIN),
      at(TYPE_STANDARD_MATERIAL, "color", STANDARD_COLOR, DESCKIND_COLOR),
      at(TYPE_STANDARD_MATERIAL, "colorShader", STANDARD_COLOR_SHADER, DESCKIND_SHADERLINK, TYPE_BASE_SHADER),
      at(TYPE_STANDARD_MATERIAL, "useColor", STANDARD_USE_COLOR, DESCKIND_INT),
      at(TYPE_STANDARD_MATERIAL, "useDiffusion", STANDARD_USE_DIFFUSION, DESCKIND_INT),
      at(TYPE_STANDARD_MATERIAL, "useLuminance", STANDARD_USE_LUMINANCE, DESCKIND_INT),
      at(TYPE_STANDARD_MATERIAL, "useReflectance", STANDARD_USE_REFLECTANCE, DESCKIND_INT),
      at(TYPE_STANDARD_MATERIAL, "useBump", STANDARD_USE_BUMP, DESCKIND_INT),
      at(TYPE_STANDARD_MATERIAL, "useAlpha", STANDARD_USE_ALPHA, DESCKIND_INT),
      at(TYPE_STANDARD_MATERIAL, "useNormal", STANDARD_USE_NORMAL, DESCKIND_INT),
      at(TYPE_STANDARD_MATERIAL, "diffusionAffectsLuminance", STANDARD_DIFFUSION_AFFECT_LUMINANCE, DESCKIND_BOOL),
      at(TYPE_STANDARD_MATERIAL, "diffusionAffectsSpecular", STANDARD_DIFFUSION_AFFECT_SPECULAR, DESCKIND_BOOL),
      at(TYPE_STANDARD_MATERIAL, "diffusionAffectsReflection", STANDARD_DIFFUSION_AFFECT_REFLECTION, DESCKIND_BOOL),
      at(TYPE_STANDARD_MATERIAL, "bumpStrength", STANDARD_BUMP_STRENGTH, DESCKIND_FLOAT),
      at(TYPE_STANDARD_MATERIAL, "brightness", STANDARD_COLOR_BRIGHTNESS, DESCKIND_FLOAT),
      at(TYPE_STANDARD_MATERIAL, "colorTextureStrength", STANDARD_COLOR_TEXTURE_STRENGTH, DESCKIND_FLOAT),
      at(TYPE_STANDARD_MATERIAL, "colorMixing", STANDARD_COLOR_MIXING, DESCKIND_INT),
      at(TYPE_STANDARD_MATERIAL, "diffusion", STANDARD_DIFFUSION_BRIGHTNESS, DESCKIND_FLOAT),
      at(TYPE_STANDARD_MATERIAL, "diffusionTextureStrength", STANDARD_DIFFUSION_TEXTURE_STRENGTH, DESCKIND_FLOAT),
      at(TYPE_STANDARD_MATERIAL, "diffusionMixing", STANDARD_DIFFUSION_MIXING, DESCKIND_INT),
      at(TYPE_STANDARD_MATERIAL, "luminanceColor", STANDARD_LUMINANCE_COLOR, DESCKIND_COLOR),
      at(TYPE_STANDARD_MATERIAL, "luminanceBrightness", STANDARD_LUMINANCE_BRIGHTNESS, DESCKIND_FLOAT),
      at(TYPE_STANDARD_MATERIAL, "luminanceTextureStrength", STANDARD_LUMINANCE_TEXTURE_STRENGTH, DESCKIND_FLOAT),
      at(TYPE_STANDARD_MATERIAL, "luminanceMixing", STANDARD_LUMINANCE_MIXING, DESCKIND_INT),
      at(TYPE_STANDARD_MATERIAL, "normalStrength", STANDARD_NORMAL_STRENGTH, DESCKIND_FLOAT),
      at(TYPE_STANDARD_MATERIAL, "normalFlipX", STANDARD_NORMAL_FLIP_X, DESCKIND_BOOL),
      at(TYPE_STANDARD_MATERIAL, "normalFlipY", STANDARD_NORMAL_FLIP_Y, DESCKIND_BOOL),
      at(TYPE_STANDARD_MATERIAL, "normalFlipZ", STANDARD_NORMAL_FLIP_Z, DESCKIND_BOOL),
      at(TYPE_STANDARD_MATERIAL, "normalSpace", STANDARD_NORMAL_SPACE, DESCKIND_INT),
      at(TYPE_STANDARD_MATERIAL, "normalSwap", STANDARD_NORMAL_SWAP, DESCKIND_BOOL),
      at(TYPE_STANDARD_MATERIAL, "diffusionShader", STANDARD_DIFFUSION_SHADER, DESCKIND_SHADERLINK, TYPE_BASE_SHADER),
      at(TYPE_STANDARD_MATERIAL, "luminanceShader", STANDARD_LUMINANCE_SHADER, DESCKIND_SHADERLINK, TYPE_BASE_SHADER),
      at(TYPE_STANDARD_MATERIAL, "bumpShader", STANDARD_BUMP_SHADER, DESCKIND_SHADERLINK, TYPE_BASE_SHADER),
      at(TYPE_STANDARD_MATERIAL, "alphaShader", STANDARD_ALPHA_SHADER, DESCKIND_SHADERLINK, TYPE_BASE_SHADER),
      at(TYPE_STANDARD_MATERIAL, "normalShader", STANDARD_NORMAL_SHADER, DESCKIND_SHADERLINK, TYPE_BASE_SHADER),
      at(TYPE_LAYER_SHADER, "mode", LAYERSHADER_MODE, DESCKIND_INT),
      at(TYPE_LAYER_SHADER, "base", LAYERSHADER_BASE, DESCKIND_SHADERLINK, TYPE_BASE_SHADER),
      at(TYPE_LAYER_SHADER, "top", LAYERSHADER_TOP, DESCKIND_SHADERLINK, TYPE_BASE_SHADER),
      at(TYPE_FILTER_SHADER, "input", FILTERSHADER_INPUT, DESCKIND_SHADERLINK, TYPE_BASE_SHADER),
      between(TYPE_FILTER_SHADER, "scale", FILTERSHADER_SCALE, DESCKIND_FLOAT, 0.0, SHADER_BRIGHTNESS_MAX),
      at(TYPE_FILTER_SHADER, "invert", FILTERSHADER_INVERT, DESCKIND_BOOL),
      at(kLayer, "distribution", REFLECTIONLAYER_DISTRIBUTION, DESCKIND_INT),
      at(kLayer, "fresnel", REFLECTIONLAYER_FRESNEL, DESCKIND_INT),
      at(kLayer, "metal", REFLECTIONLAYER_METAL, DESCKIND_BOOL),
      at(kLayer, "roughness", REFLECTIONLAYER_ROUGHNESS, DESCKIND_FLOAT),
      at(kLayer, "reflectionStrength", REFLECTIONLAYER_REFLECTION_STRENGTH, DESCKIND_FLOAT),
      at(kLayer, "specularStrength", REFLECTIONLAYER_SPECULAR_STRENGTH, DESCKIND_FLOAT),
      at(kLayer, "roughnessShader", REFLECTIONLAYER_ROUGHNESS_SHADER, DESCKIND_SHADERLINK, TYPE_BASE_SHADER),
      at(kLayer, "reflectionShader", REFLECTIONLAYER_REFLECTION_SHADER, DESCKIND_SHADERLINK, TYPE_BASE_SHADER),
      at(kLayer, "specularShader", REFLECTIONLAYER_SPECULAR_SHADER, DESCKIND_SHADERLINK, TYPE_BASE_SHADER),
      at(kLayer, "color", REFLECTIONLAYER_COLOR, DESCKIND_COLOR),
      at(kLayer, "brightness", REFLECTIONLAYER_BRIGHTNESS, DESCKIND_FLOAT),
      at(kLayer, "colorShader", REFLECTIONLAYER_COLOR_SHADER, DESCKIND_SHADERLINK, TYPE_BASE_SHADER),
      at(kLayer, "colorMixing", REFLECTIONLAYER_COLOR_MIXING, DESCKIND_INT),
      at(TYPE_COLOR_SHADER, "color", COLORSHADER_COLOR, DESCKIND_COLOR),
      between(TYPE_COLOR_SHADER, "brightness", COLORSHADER_BRIGHTNESS, DESCKIND_FLOAT, 0.0, SHADER_BRIGHTNESS_MAX),
      at(TYPE_BITMAP_SHADER, "file", BITMAPSHADER_FILENAME, DESCKIND_FILENAME),
      at(TYPE_CHECKER_SHADER, "color1", CHECKERSHADER_COLOR1, DESCKIND_COLOR),
      at(TYPE_CHECKER_SHADER, "color2", CHECKERSHADER_COLOR2, DESCKIND_COLOR),
      at(TYPE_CHECKER_SHADER, "scale", CHECKERSHADER_SCALE, DESCKIND_FLOAT),
      at(TYPE_TEXTURE_TAG, "material", TEXTURETAG_MATERIAL, DESCKIND_LINK, TYPE_BASE_MATERIAL),
      at(TYPE_TEXTURE_TAG, "restriction", TEXTURETAG_RESTRICTION, DESCKIND_STRING),
      mapping(TYPE_TEXTURE_TAG, "tilesU", TEXTURETAG_TILES_U),
      mapping(TYPE_TEXTURE_TAG, "tilesV", TEXTURETAG_TILES_V),
      mapping(TYPE_TEXTURE_TAG, "offsetU", TEXTURETAG_OFFSET_U),
      mapping(TYPE_TEXTURE_TAG, "offsetV", TEXTURETAG_OFFSET_V),
      at(TYPE_TEXTURE_TAG, "tile", TEXTURETAG_TILE, DESCKIND_BOOL),
      at(TYPE_DOCUMENT, "shading", DOCUMENT_SHADING, DESCKIND_CYCLE),
      at(TYPE_DOCUMENT, "mode", DOCUMENT_MODE, DESCKIND_CYCLE),
      at(TYPE_DOCUMENT, "glMaterials", DOCUMENT_GL_MATERIALS, DESCKIND_INT),
      at(TYPE_DOCUMENT, "transparency", DOCUMENT_TRANSPARENCY, DESCKIND_CYCLE),
      atLeast(TYPE_RENDERSETTINGS, "", RENDER_WIDTH, DESCKIND_INT, 1.0),
      atLeast(TYPE_RENDERSETTINGS, "", RENDER_HEIGHT, DESCKIND_INT, 1.0),
      between(TYPE_RENDERSETTINGS, "", RENDER_SAMPLES, DESCKIND_INT, 1.0, RENDER_MAX_SAMPLES),
      between(TYPE_RENDERSETTINGS, "", RENDER_THREADS, DESCKIND_INT, 0.0, RENDER_MAX_THREADS),
      at(TYPE_RENDERSETTINGS, "", RENDER_ALPHA, DESCKIND_BOOL),
      at(TYPE_RENDERSETTINGS, "", RENDER_REGION, DESCKIND_BOOL),
      atLeast(TYPE_RENDERSETTINGS, "", RENDER_REGION_LEFT, DESCKIND_INT, 0.0),
      atLeast(TYPE_RENDERSETTINGS, "", RENDER_REGION_TOP, DESCKIND_INT, 0.0),
      atLeast(TYPE_RENDERSETTINGS, "", RENDER_REGION_RIGHT, DESCKIND_INT, 0.0),
      atLeast(TYPE_RENDERSETTINGS, "", RENDER_REGION_BOTTOM, DESCKIND_INT, 0.0),
      at(TYPE_RENDERSETTINGS, "", RENDER_BACKGROUND, DESCKIND_COLOR),
  };
  return params;
}

// The words a cycle of the host accepts, in order.
std::vector<std::pair<Int32, const char*>> choicesOf(Int32 type, Int32 id) {
  // choicesOf is called for every row, not only cycles. It returns pairs of stored value and
  // scene-file word. Every DESCKIND_CYCLE row in the table (light kind, and document shading, mode
  // and transparency) is matched here.
  if (type == TYPE_LIGHT && id == LIGHT_TYPE)
    return {{LIGHT_TYPE_POINT, "point"}, {LIGHT_TYPE_SPOT, "spot"}, {LIGHT_TYPE_DISTANT, "distant"}};
  // Any type other than light and document gets no words, so describe writes no DESC_CYCLE for it.
  // A new cycle row on another type would need a branch added here to get labels.
  if (type != TYPE_DOCUMENT) return {};
  switch (id) {
    case DOCUMENT_SHADING:
      return {{DOCSHADING_SHADED, "shaded"}, {DOCSHADING_SHADED_LINES, "lines"}, {DOCSHADING_QUICK, "quick"}};
    case DOCUMENT_MODE: return {{DOCUMENTMODE_OBJECTS, "objects"}, {DOCUMENT_MODE_POLYGONS, "polygons"}};
    case DOCUMENT_TRANSPARENCY: return {{DOCTRANSPARENCY_STIPPLE, "stipple"}, {DOCTRANSPARENCY_BLEND, "blend"}};
    // Document rows that are not cycles, such as glMaterials, land here and get no labels.
    default: return {};
  }
}

// Resets out before scanning, so each call replaces what out held; when no row matches the type it
// returns false and leaves out as an empty Description. The whole table is walked on each call.
bool describe(Int32 type, Description& out) {
  out = Description();
  bool any = false;
  for (const HostParam& p : hostParams()) {
    if (p.type != type) continue;
    // A fresh container per row keeps bounds, link type or labels of one parameter from leaking
    // into the next.
    Container bc;
    // Rows with an empty symbol still get a DESC_SYMBOL entry, written from that empty text.
    bc.SetString(DESC_SYMBOL, String(p.symbol));
    bc.SetInt32(DESC_KIND, p.kind);
    if (p.linkType != 0) bc.SetInt32(DESC_LINK_TYPE, p.linkType);
    // Bounds go in through SetFloat for every kind, including integer rows such as the render
    // region edges.
    if (p.hasLo) bc.SetFloat(DESC_MIN, p.lo);
    if (p.hasHi) bc.SetFloat(DESC_MAX, p.hi);
    const auto choices = choicesOf(type, p.id);
    if (!choices.empty()) {
      Container labels;
      // Labels are inserted in choicesOf order, keyed by stored value with the word as data; light
      // kind, for example, yields LIGHT_TYPE_POINT with "point", then spot, then distant.
      for (const auto& [value, word] : choices) labels.Insert(value, Data(String(word)));
      bc.SetContainer(DESC_CYCLE, labels);
    }
    out.SetParameter(p.id, bc);
    // Set on the first matching row, so the result is true exactly when the type has at least one
    // row.
    any = true;
  }
  return any;
}

}  // namespace

// Because of short-circuit evaluation, passing kLayer returns false without calling describe, so
// out is left as it was rather than reset. Every other type returns describe's result.
bool HostDescription(Int32 type, Description& out) { return type != kLayer && describe(type, out); }

// describe's return value is ignored; the table holds kLayer rows, so out always receives the
// layer parameters.
void ReflectionLayerDescription(Description& out) { describe(kLayer, out); }

// Lists each non-layer type with at least one row, once each, in order of first appearance:
// TYPE_LIGHT, TYPE_SPHERE, TYPE_PLANE, TYPE_BOX, TYPE_CAMERA, and so on.
std::vector<Int32> HostDescribedTypes() {
  std::vector<Int32> types;
  for (const HostParam& p : hostParams())
    if (p.type != kLayer && std::find(types.begin(), types.end(), p.type) == types.end()) types.push_back(p.type);
  return types;
}

}  // namespace hk
