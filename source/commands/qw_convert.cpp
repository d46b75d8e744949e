/*
 * Converts materials between the host's standard material and the plug-in's material, in either
 * direction. For each source of the expected type a new material of the other type is allocated,
 * given the source's name and filled by a direction-specific function. It then takes over the
 * source's texture-tag assignments and is inserted with its own undo entry. Textures are never
 * shared: cloneShaderLink clones each linked shader through a link translation and inserts the
 * clone under the new material or a helper shader. convertMaterials wraps both directions in one
 * undo group, and sources are removed afterwards only when the preference asks for it.
 */
#include "commands/qw_convert.h"

#include "hostkit/container.h"
#include "hostkit/host.h"
#include "hostkit/material.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/shader.h"
#include "hostkit/undo.h"
#include "material/qw_material_params.h"
#include "quartzwick.h"
#include "quartzwick_prefs.h"

namespace {

// Channel switches of the standard material go through the parameter interface; a read
// that fails counts as off.
bool readSwitch(hk::Node* node, hk::Int32 id) {
  hk::Data d;
  return node->GetParameter(id, d) && d.GetBool(false);
}

// Writes the switch as an integer 1 or 0 through the parameter interface, the same path readSwitch
// reads.
void writeSwitch(hk::Node* node, hk::Int32 id, bool on) { node->SetParameter(id, hk::Data(hk::Int32(on ? 1 : 0))); }

// A new host shader under parent (first among its shaders), or null.
hk::Node* newShader(hk::Int32 type, hk::Node* parent) {
  // Inserted first under parent. The caller links the returned node itself.
  hk::Node* shader = hk::Node::Alloc(type, HK_HERE);
  if (shader && !parent->InsertUnderAfter(shader, nullptr)) hk::Node::Free(shader);
  return shader;
}

// A host colour shader holding the material's colour (both sRGB, as picked).
hk::Node* newColorShader(const hk::Vector& color, hk::Node* parent) {
  hk::Node* shader = newShader(hk::TYPE_COLOR_SHADER, parent);
  // The colour is copied as it stands, without conversion between colour spaces.
  if (shader) shader->GetDataInstance().SetVector(hk::COLORSHADER_COLOR, color);
  return shader;
}

// Texture objects that name the source material now name the converted one; each
// relink is its own undo entry, so an undo gives the tags their old link back.
void moveAssignments(hk::Document* doc, hk::Node* source, hk::Node* converted) {
  hk::Data d;
  if (!source->GetParameter(hk::MATERIAL_ASSIGNMENTS, d)) return;
  // The assignments come as a custom node-array datum; a parameter without one leaves every tag as
  // it was.
  const auto* list = static_cast<const hk::NodeArrayData*>(d.GetCustom(hk::CUSTOMDATA_NODE_ARRAY));
  if (!list) return;
  for (const hk::Link& link : list->links) {
    hk::Node* tag = link.Resolve(doc);
    if (!tag) continue;  // gone since the list was made
    // The undo entry is added before the change, so that it records the tag's old link.
    hk::AddUndo(doc, hk::UNDO_CHANGE_SMALL, tag);
    tag->SetParameter(hk::TEXTURETAG_MATERIAL, hk::Data(hk::Link(converted)));
  }
}

// Steps shared by both directions once the new material's values are written.
void finishConverted(hk::Document* doc, hk::Node* source, hk::Node* converted) {
  moveAssignments(doc, source, converted);
  // Assignments are moved before the new material is inserted, and the insertion is recorded as
  // new only after it has happened.
  doc->InsertMaterialAfter(converted, nullptr);
  hk::AddUndo(doc, hk::UNDO_NEW, converted);
  converted->Message(hk::MSG_UPDATE);
  hk::MaterialUpdate(converted, true, true);
  hk::RequestRedraw(hk::EVENT_NONE);
}

// The sources are only taken out of the document: the undo step owns them from here.
void removeSources(hk::Document* doc, const std::vector<hk::Node*>& converted) {
  // Only sources that were actually converted are listed, so a source whose allocation failed
  // stays in place. Removal waits until the whole list is converted.
  if (!prefsConversionOption(QW_PREFS_DELETE_CONVERTED)) return;
  for (hk::Node* source : converted) {
    hk::AddUndo(doc, hk::UNDO_DELETE, source);
    source->Remove();
  }
}

void layerToQw(hk::Document* doc, hk::Node* standard, hk::Node* qw) {
  const hk::Container& src = standard->GetDataInstance();
  hk::Container& dst = qw->GetDataInstance();
  hk::Int32 a = -1, b = -1;
  // a and b are the primary layer indices, −1 when absent.
  hk::GetPrimaryReflectionLayers(standard, &a, &b);
  const bool favourSpecular = prefsConversionOption(QW_PREFS_FAVOUR_SPECULAR);
  // Picks a when it exists, unless b also exists and the specular preference is on. Then b is
  // used, along with the specular strength and shader ids. For example, a = 0 and b = 2 with the
  // preference on gives index 2. With a = −1 and b = −1 the function writes nothing.
  const bool useA = a >= 0 && !(b >= 0 && favourSpecular);
  const hk::Int32 index = useA ? a : b;
  hk::ReflectionLayer layer;
  if (index < 0 || !hk::GetReflectionLayer(standard, index, &layer)) return;
  const hk::Int32 base = hk::ReflectionLayerBase(layer.id);
  const hk::Int32 strengthAt = base + (useA ? hk::REFLECTIONLAYER_REFLECTION_STRENGTH : hk::REFLECTIONLAYER_SPECULAR_STRENGTH);
  const hk::Int32 textureAt = base + (useA ? hk::REFLECTIONLAYER_REFLECTION_SHADER : hk::REFLECTIONLAYER_SPECULAR_SHADER);
  // The strength passes through float, so it keeps only float precision.
  const double strength = static_cast<float>(src.GetFloat(strengthAt));
  double brightness = src.GetFloat(base + hk::REFLECTIONLAYER_BRIGHTNESS);
  hk::Vector color = src.GetVector(base + hk::REFLECTIONLAYER_COLOR);
  // The colour shader is tried only when the main texture failed to clone. When the colour shader
  // clones and is not multiplied, it replaces the colour, so the colour becomes white at
  // brightness 1.
  if (!cloneShaderLink(src, textureAt, dst, QW_MATERIAL_REFLECTANCE_SHADER, qw, doc) &&
      cloneShaderLink(src, base + hk::REFLECTIONLAYER_COLOR_SHADER, dst, QW_MATERIAL_REFLECTANCE_SHADER, qw, doc) &&
      src.GetInt32(base + hk::REFLECTIONLAYER_COLOR_MIXING) != hk::STANDARD_MIX_MULTIPLY) {
    color = hk::Vector(1.0);
    brightness = 1.0;
  }
  // Brightness is folded into the single strength value of the plug-in material.
  dst.SetFloat(QW_MATERIAL_REFLECTANCE_STRENGTH, strength * brightness);
  dst.SetVector(QW_MATERIAL_REFLECTANCE_COLOR, color);
  cloneShaderLink(src, base + hk::REFLECTIONLAYER_ROUGHNESS_SHADER, dst, QW_MATERIAL_ROUGHNESS_SHADER, qw, doc);
  dst.SetFloat(QW_MATERIAL_ROUGHNESS, src.GetFloat(base + hk::REFLECTIONLAYER_ROUGHNESS));
}

// A colour channel with its texture: a texture that replaces the colour (any mixing but
// multiply) leaves the colour white at full brightness.
void channelToQw(hk::Document* doc, hk::Node* standard, hk::Node* qw, hk::Int32 shaderFrom, hk::Int32 shaderTo,
                 hk::Int32 mixingFrom, hk::Int32 colorFrom, hk::Int32 colorTo, hk::Int32 brightnessFrom,
                 hk::Int32 brightnessTo) {
  const hk::Container& src = standard->GetDataInstance();
  hk::Container& dst = qw->GetDataInstance();
  const bool replaced = cloneShaderLink(src, shaderFrom, dst, shaderTo, qw, doc) &&
                        src.GetInt32(mixingFrom) != hk::STANDARD_MIX_MULTIPLY;
  // colorTo 0 means the target channel has no colour, as for cavity. The brightness, or the
  // strength, is written in every case.
  if (colorTo) dst.SetVector(colorTo, replaced ? hk::Vector(1.0) : src.GetVector(colorFrom));
  dst.SetFloat(brightnessTo, replaced ? 1.0 : src.GetFloat(brightnessFrom));
}

void standardToQw(hk::Document* doc, hk::Node* standard, hk::Node* qw) {
  const hk::Container& src = standard->GetDataInstance();
  hk::Container& dst = qw->GetDataInstance();
  dst.SetBool(QW_MATERIAL_USE_ALBEDO, readSwitch(standard, hk::STANDARD_USE_COLOR));
  channelToQw(doc, standard, qw, hk::STANDARD_COLOR_SHADER, QW_MATERIAL_ALBEDO_SHADER, hk::STANDARD_COLOR_MIXING,
              hk::STANDARD_COLOR, QW_MATERIAL_ALBEDO_COLOR, hk::STANDARD_COLOR_BRIGHTNESS, QW_MATERIAL_ALBEDO_BRIGHTNESS);
  // Without the preference, the reflectance mode keeps the new material's default.
  if (prefsConversionOption(QW_PREFS_USE_METALNESS)) dst.SetInt32(QW_MATERIAL_REFLECTANCE_MODE, QW_REFLECTANCE_MODE_METALNESS);
  layerToQw(doc, standard, qw);
  dst.SetBool(QW_MATERIAL_USE_LUMINOSITY, readSwitch(standard, hk::STANDARD_USE_LUMINANCE));
  channelToQw(doc, standard, qw, hk::STANDARD_LUMINANCE_SHADER, QW_MATERIAL_LUMINOSITY_SHADER,
              hk::STANDARD_LUMINANCE_MIXING, hk::STANDARD_LUMINANCE_COLOR, QW_MATERIAL_LUMINOSITY_COLOR,
              hk::STANDARD_LUMINANCE_BRIGHTNESS, QW_MATERIAL_LUMINOSITY_BRIGHTNESS);
  dst.SetBool(QW_MATERIAL_USE_CAVITY, readSwitch(standard, hk::STANDARD_USE_DIFFUSION));
  channelToQw(doc, standard, qw, hk::STANDARD_DIFFUSION_SHADER, QW_MATERIAL_CAVITY_SHADER, hk::STANDARD_DIFFUSION_MIXING,
              0, 0, hk::STANDARD_DIFFUSION_BRIGHTNESS, QW_MATERIAL_CAVITY_STRENGTH);
  // The alpha channel is taken only when it is switched on, and then at full transparency, 1.0,
  // with its texture if any.
  if (readSwitch(standard, hk::STANDARD_USE_ALPHA)) {
    dst.SetBool(QW_MATERIAL_USE_TRANSPARENCY, true);
    dst.SetFloat(QW_MATERIAL_TRANSPARENCY, 1.0);
    cloneShaderLink(src, hk::STANDARD_ALPHA_SHADER, dst, QW_MATERIAL_TRANSPARENCY_SHADER, qw, doc);
  }
  dst.SetBool(QW_MATERIAL_USE_NORMAL, readSwitch(standard, hk::STANDARD_USE_NORMAL));
  dst.SetInt32(QW_MATERIAL_NORMAL_SPACE, src.GetInt32(hk::STANDARD_NORMAL_SPACE));
  dst.SetBool(QW_MATERIAL_NORMAL_FLIP_X, src.GetBool(hk::STANDARD_NORMAL_FLIP_X));
  dst.SetBool(QW_MATERIAL_NORMAL_FLIP_Y, src.GetBool(hk::STANDARD_NORMAL_FLIP_Y));
  dst.SetBool(QW_MATERIAL_NORMAL_FLIP_Z, src.GetBool(hk::STANDARD_NORMAL_FLIP_Z));
  dst.SetBool(QW_MATERIAL_NORMAL_SWAP, src.GetBool(hk::STANDARD_NORMAL_SWAP));
  dst.SetFloat(QW_MATERIAL_NORMAL_STRENGTH, src.GetFloat(hk::STANDARD_NORMAL_STRENGTH));
  cloneShaderLink(src, hk::STANDARD_NORMAL_SHADER, dst, QW_MATERIAL_NORMAL_SHADER, qw, doc);
  dst.SetBool(QW_MATERIAL_USE_BUMP, readSwitch(standard, hk::STANDARD_USE_BUMP));
  dst.SetFloat(QW_MATERIAL_BUMP_STRENGTH, src.GetFloat(hk::STANDARD_BUMP_STRENGTH));
  cloneShaderLink(src, hk::STANDARD_BUMP_SHADER, dst, QW_MATERIAL_BUMP_SHADER, qw, doc);
}

// A QuartzWick texture that must be inverted or scaled on its way into the standard
// material: a filter shader under parent with the clone inside, linked at targetId. When
// the filter cannot be made the clone goes straight to targetId, so the texture stays.
void filteredClone(hk::Document* doc, const hk::Container& src, hk::Int32 sourceId, hk::Node* parent,
                   hk::Int32 targetId, bool invert, double scale, bool fallbackColor) {
  hk::Container& dst = parent->GetDataInstance();
  // The filter is inserted first under parent and linked at targetId before its input is known.
  // The clone then goes inside the filter, not under parent.
  hk::Node* filter = newShader(hk::TYPE_FILTER_SHADER, parent);
  if (!filter) {
    cloneShaderLink(src, sourceId, dst, targetId, parent, doc);
    return;
  }
  hk::Container& fc = filter->GetDataInstance();
  dst.SetLink(targetId, filter);
  fc.SetBool(hk::FILTERSHADER_INVERT, invert);
  fc.SetFloat(hk::FILTERSHADER_SCALE, scale);
  // With fallbackColor and no texture to clone, a default colour shader becomes the filter's
  // input, so that the filter is never left without one.
  if (!cloneShaderLink(src, sourceId, fc, hk::FILTERSHADER_INPUT, filter, doc) && fallbackColor) {
    if (hk::Node* color = newShader(hk::TYPE_COLOR_SHADER, filter)) fc.SetLink(hk::FILTERSHADER_INPUT, color);
  }
}

void layerToStandard(hk::Document* doc, hk::Node* qw, hk::Node* standard) {
  const hk::Container& src = qw->GetDataInstance();
  hk::Container& dst = standard->GetDataInstance();
  // Whatever layers the new standard material starts with are cleared; exactly one reflection
  // layer is added.
  hk::ClearReflectionLayers(standard);
  hk::ReflectionLayer layer;
  if (!hk::AddReflectionLayer(standard, hk::REFLECTIONLAYER_PURPOSE_REFLECTION, &layer)) return;
  const hk::Int32 base = hk::ReflectionLayerBase(layer.id);
  // GGX with a dielectric Fresnel by default. Metalness mode switches to a conductor Fresnel and
  // sets the metal flag.
  dst.SetInt32(base + hk::REFLECTIONLAYER_DISTRIBUTION, hk::REFLECTIONLAYER_GGX);
  dst.SetInt32(base + hk::REFLECTIONLAYER_FRESNEL, hk::REFLECTIONLAYER_FRESNEL_DIELECTRIC);
  const bool metal = src.GetInt32(QW_MATERIAL_REFLECTANCE_MODE) == QW_REFLECTANCE_MODE_METALNESS;
  if (metal) {
    dst.SetInt32(base + hk::REFLECTIONLAYER_FRESNEL, hk::REFLECTIONLAYER_FRESNEL_CONDUCTOR);
    dst.SetBool(base + hk::REFLECTIONLAYER_METAL, true);
  }
  // The reflectance colour means nothing in metalness mode: it is white there.
  const hk::Vector color = metal ? hk::Vector(1.0) : src.GetVector(QW_MATERIAL_REFLECTANCE_COLOR);
  const hk::Int32 textureAt = base + hk::REFLECTIONLAYER_REFLECTION_SHADER;
  const bool textured = src.GetLink(QW_MATERIAL_REFLECTANCE_SHADER, doc, hk::TYPE_BASE_SHADER) != nullptr;
  const bool white = color.x == 1.0 && color.y == 1.0 && color.z == 1.0;
  // The three cases below: a texture with a non-white colour gets a multiply layer shader, with
  // the colour as base and the texture on top. A texture with white colour is linked directly. No
  // texture gives a plain colour shader. For example, (1, 1, 1) with a texture takes the direct
  // path.
  hk::Node* layered = textured && !white ? newShader(hk::TYPE_LAYER_SHADER, standard) : nullptr;
  if (layered) {
    hk::Container& lc = layered->GetDataInstance();
    dst.SetLink(textureAt, layered);
    lc.SetInt32(hk::LAYERSHADER_MODE, hk::LAYERSHADER_MULTIPLY);
    if (hk::Node* tint = newColorShader(color, layered)) lc.SetLink(hk::LAYERSHADER_BASE, tint);
    cloneShaderLink(src, QW_MATERIAL_REFLECTANCE_SHADER, lc, hk::LAYERSHADER_TOP, layered, doc);
  } else if (textured) {
    // Also when the layer shader could not be made: the texture is kept, untinted.
    cloneShaderLink(src, QW_MATERIAL_REFLECTANCE_SHADER, dst, textureAt, standard, doc);
  } else if (hk::Node* plain = newColorShader(color, standard)) {
    dst.SetLink(textureAt, plain);
  }
  dst.SetFloat(base + hk::REFLECTIONLAYER_REFLECTION_STRENGTH,
               static_cast<float>(src.GetFloat(QW_MATERIAL_REFLECTANCE_STRENGTH)));
  // Glossiness is inverted roughness.
  const bool gloss = src.GetInt32(QW_MATERIAL_ROUGHNESS_MODE) == QW_ROUGHNESS_MODE_GLOSSINESS;
  const double roughness = src.GetFloat(QW_MATERIAL_ROUGHNESS);
  // In glossiness mode a roughness texture goes through an inverting filter at scale 1. Otherwise
  // it is cloned as it is, which does nothing when no texture is linked.
  if (gloss && src.GetLink(QW_MATERIAL_ROUGHNESS_SHADER, doc, hk::TYPE_BASE_SHADER))
    filteredClone(doc, src, QW_MATERIAL_ROUGHNESS_SHADER, standard, base + hk::REFLECTIONLAYER_ROUGHNESS_SHADER, true,
                  1.0, false);
  else
    cloneShaderLink(src, QW_MATERIAL_ROUGHNESS_SHADER, dst, base + hk::REFLECTIONLAYER_ROUGHNESS_SHADER, standard, doc);
  // Glossiness 0.3 becomes roughness 0.7.
  dst.SetFloat(base + hk::REFLECTIONLAYER_ROUGHNESS, gloss ? 1.0 - roughness : roughness);
}

// A colour channel with its texture: with a texture the value multiplies it.
void channelToStandard(hk::Document* doc, hk::Node* qw, hk::Node* standard, hk::Int32 shaderFrom, hk::Int32 shaderTo,
                       hk::Int32 valueFrom, hk::Int32 valueTo, hk::Int32 strengthTo, hk::Int32 mixingTo) {
  const hk::Container& src = qw->GetDataInstance();
  hk::Container& dst = standard->GetDataInstance();
  // With a texture, the plug-in value becomes the texture strength under multiply mixing and the
  // channel's own brightness is left alone. Without one, the value becomes the brightness.
  if (cloneShaderLink(src, shaderFrom, dst, shaderTo, standard, doc)) {
    dst.SetInt32(mixingTo, hk::STANDARD_MIX_MULTIPLY);
    dst.SetFloat(strengthTo, src.GetFloat(valueFrom));
  } else {
    dst.SetFloat(valueTo, src.GetFloat(valueFrom));
  }
}

void qwToStandard(hk::Document* doc, hk::Node* qw, hk::Node* standard) {
  const hk::Container& src = qw->GetDataInstance();
  hk::Container& dst = standard->GetDataInstance();
  writeSwitch(standard, hk::STANDARD_USE_COLOR, src.GetBool(QW_MATERIAL_USE_ALBEDO));
  dst.SetVector(hk::STANDARD_COLOR, src.GetVector(QW_MATERIAL_ALBEDO_COLOR));
  channelToStandard(doc, qw, standard, QW_MATERIAL_ALBEDO_SHADER, hk::STANDARD_COLOR_SHADER,
                    QW_MATERIAL_ALBEDO_BRIGHTNESS, hk::STANDARD_COLOR_BRIGHTNESS, hk::STANDARD_COLOR_TEXTURE_STRENGTH,
                    hk::STANDARD_COLOR_MIXING);
  // Reflectance is switched on when either the reflectance or the roughness channel is in use.
  writeSwitch(standard, hk::STANDARD_USE_REFLECTANCE,
              src.GetBool(QW_MATERIAL_USE_REFLECTANCE) || src.GetBool(QW_MATERIAL_USE_ROUGHNESS));
  layerToStandard(doc, qw, standard);
  writeSwitch(standard, hk::STANDARD_USE_LUMINANCE, src.GetBool(QW_MATERIAL_USE_LUMINOSITY));
  dst.SetVector(hk::STANDARD_LUMINANCE_COLOR, src.GetVector(QW_MATERIAL_LUMINOSITY_COLOR));
  channelToStandard(doc, qw, standard, QW_MATERIAL_LUMINOSITY_SHADER, hk::STANDARD_LUMINANCE_SHADER,
                    QW_MATERIAL_LUMINOSITY_BRIGHTNESS, hk::STANDARD_LUMINANCE_BRIGHTNESS,
                    hk::STANDARD_LUMINANCE_TEXTURE_STRENGTH, hk::STANDARD_LUMINANCE_MIXING);
  writeSwitch(standard, hk::STANDARD_USE_DIFFUSION, src.GetBool(QW_MATERIAL_USE_CAVITY));
  // Diffusion is set to affect reflection, luminance and specular, in every conversion.
  for (hk::Int32 id : {hk::STANDARD_DIFFUSION_AFFECT_REFLECTION, hk::STANDARD_DIFFUSION_AFFECT_LUMINANCE,
                       hk::STANDARD_DIFFUSION_AFFECT_SPECULAR})
    dst.SetBool(id, true);
  channelToStandard(doc, qw, standard, QW_MATERIAL_CAVITY_SHADER, hk::STANDARD_DIFFUSION_SHADER,
                    QW_MATERIAL_CAVITY_STRENGTH, hk::STANDARD_DIFFUSION_BRIGHTNESS,
                    hk::STANDARD_DIFFUSION_TEXTURE_STRENGTH, hk::STANDARD_DIFFUSION_MIXING);
  writeSwitch(standard, hk::STANDARD_USE_ALPHA, src.GetBool(QW_MATERIAL_USE_TRANSPARENCY));
  // The transparency value scales the alpha texture, as it scales the material's own.
  filteredClone(doc, src, QW_MATERIAL_TRANSPARENCY_SHADER, standard, hk::STANDARD_ALPHA_SHADER, false,
                src.GetFloat(QW_MATERIAL_TRANSPARENCY), true);
  writeSwitch(standard, hk::STANDARD_USE_NORMAL, src.GetBool(QW_MATERIAL_USE_NORMAL));
  cloneShaderLink(src, QW_MATERIAL_NORMAL_SHADER, dst, hk::STANDARD_NORMAL_SHADER, standard, doc);
  dst.SetInt32(hk::STANDARD_NORMAL_SPACE, src.GetInt32(QW_MATERIAL_NORMAL_SPACE));
  dst.SetBool(hk::STANDARD_NORMAL_FLIP_X, src.GetBool(QW_MATERIAL_NORMAL_FLIP_X));
  dst.SetBool(hk::STANDARD_NORMAL_FLIP_Y, src.GetBool(QW_MATERIAL_NORMAL_FLIP_Y));
  dst.SetBool(hk::STANDARD_NORMAL_FLIP_Z, src.GetBool(QW_MATERIAL_NORMAL_FLIP_Z));
  dst.SetBool(hk::STANDARD_NORMAL_SWAP, src.GetBool(QW_MATERIAL_NORMAL_SWAP));
  dst.SetFloat(hk::STANDARD_NORMAL_STRENGTH, src.GetFloat(QW_MATERIAL_NORMAL_STRENGTH));
  writeSwitch(standard, hk::STANDARD_USE_BUMP, src.GetBool(QW_MATERIAL_USE_BUMP));
  dst.SetFloat(hk::STANDARD_BUMP_STRENGTH, src.GetFloat(QW_MATERIAL_BUMP_STRENGTH));
  cloneShaderLink(src, QW_MATERIAL_BUMP_SHADER, dst, hk::STANDARD_BUMP_SHADER, standard, doc);
}

using ConvertFn = void (*)(hk::Document*, hk::Node*, hk::Node*);

void convertList(hk::Document* doc, const std::vector<hk::Node*>& materials, hk::Int32 fromType, hk::Int32 toType,
                 ConvertFn convert) {
  std::vector<hk::Node*> converted;
  for (hk::Node* source : materials) {
    // Null entries and materials of the wrong type are skipped, as are failed allocations. A
    // skipped source stays in place.
    if (!source || source->GetType() != fromType) continue;
    hk::Node* made = hk::Node::Alloc(toType, HK_HERE);
    if (!made) continue;
    made->SetName(source->GetName());
    convert(doc, source, made);
    finishConverted(doc, source, made);
    converted.push_back(source);
  }
  removeSources(doc, converted);
}

}  // namespace

bool cloneShaderLink(const hk::Container& source, hk::Int32 sourceId, hk::Container& target, hk::Int32 targetId,
                     hk::Node* parent, hk::Document* doc) {
  // Only a link that resolves to a shader in doc counts. A missing link, or a null parent, gives
  // false and writes nothing.
  const hk::Node* shader = source.GetLink(sourceId, doc, hk::TYPE_BASE_SHADER);
  if (!shader || !parent) return false;
  hk::LinkTranslation translation;
  translation.Init(doc);
  hk::Node* clone = translation.Clone(shader, HK_HERE);
  if (!clone) return false;
  // Translate runs after the clone is made, so that the clone's own links are resolved against
  // doc.
  translation.Translate();
  // On a failed insertion the clone is freed and the target link is never set.
  if (!parent->InsertUnderAfter(clone, nullptr)) {
    hk::Node::Free(clone);
    return false;
  }
  // Returns true only once the clone is inserted and linked; callers use this to decide between
  // texture and plain value.
  target.SetLink(targetId, clone);
  parent->Message(hk::MSG_UPDATE);
  hk::RequestRedraw(hk::EVENT_NONE);
  return true;
}

void convertStandardToQw(hk::Document* doc, const std::vector<hk::Node*>& materials) {
  convertList(doc, materials, hk::TYPE_STANDARD_MATERIAL, ID_QW_MATERIAL, standardToQw);
}

void convertQwToStandard(hk::Document* doc, const std::vector<hk::Node*>& materials) {
  convertList(doc, materials, ID_QW_MATERIAL, hk::TYPE_STANDARD_MATERIAL, qwToStandard);
}

void convertMaterials(hk::Document* doc) {
  // A null document is ignored.
  if (!doc) return;
  std::vector<hk::Node*> standard, qw;
  // Both lists are taken from the active materials before any conversion, so materials made by the
  // first pass are not converted back by the second.
  for (hk::Node* m : doc->GetActiveMaterials()) {
    if (m->GetType() == hk::TYPE_STANDARD_MATERIAL) standard.push_back(m);
    else if (m->GetType() == ID_QW_MATERIAL) qw.push_back(m);
  }
  // Shows a warning when no active material of either type exists, and opens no undo group then.
  if (standard.empty() && qw.empty()) {
    hk::MessageBox(QW_CONVERT_NOTHING_SELECTED, hk::MESSAGEBOX_OK | hk::MESSAGEBOX_ICON_WARNING);
    return;
  }
  // Standard materials are converted first, then plug-in materials, all in one undo group.
  hk::StartUndo(doc);
  if (!standard.empty()) convertStandardToQw(doc, standard);
  if (!qw.empty()) convertQwToStandard(doc, qw);
  hk::EndUndo(doc);
}
