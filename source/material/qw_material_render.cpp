// The QuartzWick material in the host's CPU renderer: the render snapshot taken once
// before the render, one record per render thread, and the per-hit operations that run
// the CPU shading and hand its results to the host and to the post effect's channels.
#include <algorithm>
#include <new>

#include "hooks/qw_messages.h"
#include "hostkit/host.h"
#include "hostkit/node.h"
#include "hostkit/render.h"
#include "hostkit/shader.h"
#include "material/qw_material.h"
#include "post/qw_post_multipass.h"
#include "quartzwick.h"
#include "sky/qw_sky_lookup.h"
#include "sky/qw_sky_params.h"

namespace {

// A channel's shader link, kept only when the host could prepare it for sampling.
hk::Node* initChannelShader(const hk::Container& bc, hk::Int32 id, const hk::RenderStart& start) {
  // The link is resolved in the render's document. A non-shader or a failed init gives null, so
  // EndRender frees only the shaders that were initialised here.
  hk::Node* shader = bc.GetLink(id, start.doc);
  if (!shader || !shader->IsInstanceOf(hk::TYPE_BASE_SHADER)) return nullptr;
  return hk::ShaderInitRender(shader, start) == hk::SHADERINIT_OK ? shader : nullptr;
}

// The nine channels in the order a render takes them: the link of the channel's shader
// (its texture slot's key too) and the snapshot fields of its shader and small bitmap.
struct ChannelFields {
  hk::Int32 link;
  hk::Node* materialSnapshot::*shader;
  const hk::Bitmap* materialSnapshot::*bitmap;
};
constexpr ChannelFields kChannels[] = {
    {QW_MATERIAL_ALBEDO_SHADER, &materialSnapshot::albedoShader, &materialSnapshot::albedoBitmap},
    {QW_MATERIAL_REFLECTANCE_SHADER, &materialSnapshot::reflectanceShader, &materialSnapshot::reflectanceBitmap},
    {QW_MATERIAL_ROUGHNESS_SHADER, &materialSnapshot::roughnessShader, &materialSnapshot::roughnessBitmap},
    {QW_MATERIAL_LUMINOSITY_SHADER, &materialSnapshot::luminosityShader, &materialSnapshot::luminosityBitmap},
    {QW_MATERIAL_REFRACTION_SHADER, &materialSnapshot::refractionShader, &materialSnapshot::refractionBitmap},
    {QW_MATERIAL_NORMAL_SHADER, &materialSnapshot::normalShader, &materialSnapshot::normalBitmap},
    {QW_MATERIAL_BUMP_SHADER, &materialSnapshot::bumpShader, &materialSnapshot::bumpBitmap},
    {QW_MATERIAL_CAVITY_SHADER, &materialSnapshot::cavityShader, &materialSnapshot::cavityBitmap},
    {QW_MATERIAL_TRANSPARENCY_SHADER, &materialSnapshot::transparencyShader, &materialSnapshot::transparencyBitmap},
};

// The snapshot's normal space: tangent, object, world (1, 2, 3) as the viewport numbers
// them, negated while the map's Y and Z are swapped.
hk::Int32 snapshotNormalSpace(const hk::Container& bc) {
  // Any value other than tangent or object counts as world. With swap on, object space becomes
  // -QW_SNAPSHOT_NORMAL_OBJECT, and shadePixel's sign test undoes it.
  const hk::Int32 space = bc.GetInt32(QW_MATERIAL_NORMAL_SPACE);
  hk::Int32 mapped = space == QW_NORMAL_SPACE_TANGENT  ? QW_SNAPSHOT_NORMAL_TANGENT
                     : space == QW_NORMAL_SPACE_OBJECT ? QW_SNAPSHOT_NORMAL_OBJECT
                                                       : QW_SNAPSHOT_NORMAL_WORLD;
  return bc.GetBool(QW_MATERIAL_NORMAL_SWAP) ? -mapped : mapped;
}

}  // namespace

materialColours readMaterialColours(const hk::Container& bc) {
  materialColours c;
  // Each colour is scaled by its brightness or strength.
  c.albedo = bc.GetVector(QW_MATERIAL_ALBEDO_COLOR) * bc.GetFloat(QW_MATERIAL_ALBEDO_BRIGHTNESS);
  // In metalness mode the colour is ignored, so a strength of 0.5 gives (0.5, 0.5, 0.5).
  const hk::Vector reflectance = bc.GetInt32(QW_MATERIAL_REFLECTANCE_MODE) == QW_REFLECTANCE_MODE_METALNESS
                                     ? hk::Vector(1.0, 1.0, 1.0)
                                     : bc.GetVector(QW_MATERIAL_REFLECTANCE_COLOR);
  c.reflectance = reflectance * bc.GetFloat(QW_MATERIAL_REFLECTANCE_STRENGTH);
  c.luminosity = bc.GetVector(QW_MATERIAL_LUMINOSITY_COLOR) * bc.GetFloat(QW_MATERIAL_LUMINOSITY_BRIGHTNESS);
  c.refraction = bc.GetVector(QW_MATERIAL_REFRACTION_COLOR) * bc.GetFloat(QW_MATERIAL_REFRACTION_BRIGHTNESS);
  return c;
}

namespace {

// The parameter values both the render and the preview take (no shaders, no backface switches).
void readParameterValues(materialSnapshot& s, const hk::Container& bc) {
  const materialColours colours = readMaterialColours(bc);
  s.albedoSwitch = bc.GetBool(QW_MATERIAL_USE_ALBEDO);
  s.albedoColor = colours.albedo;
  s.reflectanceSwitch = bc.GetBool(QW_MATERIAL_USE_REFLECTANCE);
  s.reflectanceMode = bc.GetInt32(QW_MATERIAL_REFLECTANCE_MODE);
  s.reflectanceColor = colours.reflectance;
  s.roughnessSwitch = bc.GetBool(QW_MATERIAL_USE_ROUGHNESS);
  s.roughness = bc.GetFloat(QW_MATERIAL_ROUGHNESS);
  s.roughnessMode = bc.GetInt32(QW_MATERIAL_ROUGHNESS_MODE);
  s.luminositySwitch = bc.GetBool(QW_MATERIAL_USE_LUMINOSITY);
  s.luminosityColor = colours.luminosity;
  s.refractionSwitch = bc.GetBool(QW_MATERIAL_USE_REFRACTION);
  s.refractionColor = colours.refraction;
  s.normalSwitch = bc.GetBool(QW_MATERIAL_USE_NORMAL);
  s.normalStrength = bc.GetFloat(QW_MATERIAL_NORMAL_STRENGTH);
  s.normalSpace = snapshotNormalSpace(bc);
  // Y is -1 unless its flip is on, the opposite of X and Z. With every flip off the signs are (1,
  // -1, 1).
  s.normalSigns = hk::Vector(bc.GetBool(QW_MATERIAL_NORMAL_FLIP_X) ? -1.0 : 1.0,
                             bc.GetBool(QW_MATERIAL_NORMAL_FLIP_Y) ? 1.0 : -1.0,
                             bc.GetBool(QW_MATERIAL_NORMAL_FLIP_Z) ? -1.0 : 1.0);
  s.bumpSwitch = bc.GetBool(QW_MATERIAL_USE_BUMP);
  s.bumpStrength = bc.GetFloat(QW_MATERIAL_BUMP_STRENGTH);
  s.cavitySwitch = bc.GetBool(QW_MATERIAL_USE_CAVITY);
  s.cavityStrength = bc.GetFloat(QW_MATERIAL_CAVITY_STRENGTH);
  s.transparencySwitch = bc.GetBool(QW_MATERIAL_USE_TRANSPARENCY);
  s.transparencyIntensity = bc.GetFloat(QW_MATERIAL_TRANSPARENCY);
  s.parallax = bc.GetBool(QW_MATERIAL_PARALLAX);
  s.parallaxClip = bc.GetBool(QW_MATERIAL_PARALLAX_CLIP);
  // Stored inverted from the "no height normals" switch: 1 unless that switch is on.
  s.heightNormals = bc.GetBool(QW_MATERIAL_NO_HEIGHT_NORMALS) ? 0 : 1;
  // Zero while the Fresnel switch is off, which leaves only the map term in the alpha.
  s.fresnelAmount =
      bc.GetBool(QW_MATERIAL_TRANSPARENCY_FRESNEL) ? bc.GetFloat(QW_MATERIAL_TRANSPARENCY_FRESNEL_AMOUNT) : 0.0;
  // Never below QW_CUT_THRESHOLD_MIN, even with the default cut of 0.
  s.cutThreshold = std::max(bc.GetFloat(QW_MATERIAL_TRANSPARENCY_CUT), QW_CUT_THRESHOLD_MIN);
  s.cubemapBias = bc.GetFloat(QW_MATERIAL_CUBEMAP_BIAS);
}

// The sky's two maps into the samplers, shared where the sky shares them.
void takeSkyMaps(materialSnapshot& s, hk::Node* sky) {
  skyEnvMaps maps;
  requestSkyMaps(sky, maps, true);
  s.irradianceSampler.assignBitmap(maps.irradiance, maps.irradianceShared);
  s.prefilteredSampler.assignBitmap(maps.prefiltered, maps.prefilteredShared);
}

void readSkyIntensities(materialSnapshot& s, const hk::Container& sky) {
  const double env = sky.GetFloat(QW_SKY_ENV_INTENSITY);
  // Both are scaled by the environment intensity: ambient 0.5 at an environment intensity of 2
  // gives 1.0.
  s.ambientIntensity = sky.GetFloat(QW_SKY_AMBIENT_INTENSITY) * env;
  s.specularIntensity = sky.GetFloat(QW_SKY_SPECULAR_INTENSITY) * env;
}

// A cut or unshaded hit: fully transparent.
void writeTransparent(hk::HitData* hit) {
  hit->transparency = hk::Vector();
  hit->alpha = 0.0;
}

}  // namespace

void qwRenderState::begin(const hk::RenderStart& start) {
  // The previous render's maps are dropped before BeginRender takes the sky's maps again.
  snapshot.irradianceSampler.clear();
  snapshot.prefilteredSampler.clear();
  // Never fewer records than QW_MIN_THREAD_RECORDS, however few threads the host reports.
  const hk::Int32 threads = std::max(QW_MIN_THREAD_RECORDS, hk::RenderThreadCount(start));
  records.clear();
  // Records that cannot be had end BeginRender as out of memory (its entry's answer): a
  // render whose hits could not be shaded is not a render.
  records.resize(static_cast<std::size_t>(threads));
  // Null unless a QuartzWick post effect is among the video posts; only the first one found is
  // used. ShadeHit skips the post channels while it is null.
  postSettings = nullptr;
  if (start.videoPosts)
    for (hk::Node* post : start.videoPosts->Children())
      if (post && post->GetType() == ID_QW_POST) {
        postSettings = &post->GetDataInstance();
        break;
      }
}

void qwRenderState::end() {
  snapshot.irradianceSampler.clear();
  snapshot.prefilteredSampler.clear();
  records.clear();
  postSettings = nullptr;
}

// One record per host thread index. A null hit or an index outside the records gives null, which
// every caller treats as transparent or unshaded.
materialSample* qwRenderState::recordFor(const hk::HitData* hit) {
  if (!hit) return nullptr;
  const hk::Int32 t = hk::RenderThreadIndex(hit);
  if (t < 0 || static_cast<std::size_t>(t) >= records.size()) return nullptr;
  return &records[static_cast<std::size_t>(t)];
}

hk::UInt32 qw_Material::GetRenderFlags(hk::Node*) { return QW_MATERIAL_RENDER_FLAGS; }

hk::Int32 qw_Material::BeginRender(hk::Node* node, const hk::RenderStart& start) {
  render_.begin(start);
  materialSnapshot& s = render_.snapshot;
  // Set before the null-node check, so finishSnapshot always sees them. Colour channels fall back
  // to white, and bump and normal to 0.5, which the normal and bump maths decode to no offset.
  s.albedoFallback = s.reflectanceFallback = s.roughnessFallback = s.refractionFallback = hk::Vector(1.0);
  s.luminosityFallback = s.cavityFallback = s.transparencyFallback = hk::Vector(1.0);
  s.bumpFallback = s.normalFallback = hk::Vector(0.5);
  // Without a node the render still starts, shading from the fallbacks alone.
  if (!node) {
    finishSnapshot(s);
    return hk::MATERIALINIT_OK;
  }

  const hk::Container& bc = node->GetDataInstance();
  readParameterValues(s, bc);
  for (const ChannelFields& c : kChannels) s.*c.shader = initChannelShader(bc, c.link, start);
  // Normals need a prepared normal shader in the render. The preview instead needs a baked normal
  // slot.
  if (!s.normalShader) s.normalSwitch = 0;
  s.backfaceInShading = bc.GetBool(QW_MATERIAL_BACKFACE_IN_SHADING);
  s.cullBackfaces = bc.GetBool(QW_MATERIAL_CULL_BACKFACES);

  // The defaults without a sky: no environment light, an identity sky matrix and a shadow floor of
  // 1.
  s.ambientIntensity = s.specularIntensity = 0.0;
  s.skyMatrix = hk::Matrix();
  s.shadowFloor = 1.0;
  s.shadowAmbient = s.shadowSpecular = 0;
  hk::Node* sky = qwFindMaterialSky(node, QW_MATERIAL_SKY_LINK, start.doc);
  if (sky && sky->GetType() == ID_QW_SKY) {
    const hk::Container& sc = sky->GetDataInstance();
    takeSkyMaps(s, sky);
    readSkyIntensities(s, sc);
    s.skyMatrix = qwSkyMatrixFromGlobal(sky->GetMg());
    // The floor is one minus the density, so a density of 0.3 gives 0.7.
    s.shadowFloor = 1.0 - sc.GetFloat(QW_SKY_SHADOW_DENSITY);
    s.shadowAmbient = sc.GetBool(QW_SKY_SHADOW_AMBIENT);
    s.shadowSpecular = sc.GetBool(QW_SKY_SHADOW_SPECULAR);
  }
  // Runs on every path once the snapshot values are in place.
  finishSnapshot(s);
  return hk::MATERIALINIT_OK;
}

void qw_Material::EndRender(hk::Node*) {
  // Each initialised shader is released and its field nulled before the records and samplers go.
  for (const ChannelFields& c : kChannels) {
    hk::Node*& shader = render_.snapshot.*c.shader;
    if (shader) hk::ShaderFreeRender(shader);
    shader = nullptr;
  }
  render_.end();
}

// All per-hit work starts in GetOpacity instead.
void qw_Material::PrepareHit(hk::Node*, hk::HitData*) {}

// GetOpacity clears and fills the thread's record. AdjustNormal, ShadeHit and GetTransparency read
// what it leaves there, so it must run first for each hit on that thread.
void qw_Material::GetOpacity(hk::Node*, hk::HitData* hit) {
  if (!hit) return;
  materialSample* r = render_.recordFor(hit);
  if (!r) {
    writeTransparent(hit);
    return;
  }
  r->clear();
  prepareSample(render_.snapshot, hit, *r);
  // The cut can come from prepareSample, which skips the opacity, or from computeOpacity itself.
  if (!r->cut) computeOpacity(render_.snapshot, hit, *r);
  if (r->cut) {
    writeTransparent(hit);
    return;
  }
  hit->transparency = hk::Vector(r->opacity);
  hit->alpha = r->opacity;
}

void qw_Material::AdjustNormal(hk::Node*, hk::HitData* hit) {
  materialSample* r = render_.recordFor(hit);
  // A cut hit keeps the renderer's normals: it has no shading normal of its own.
  if (!r || r->cut) return;
  perturbNormal(render_.snapshot, hit, *r);
  // The bumped and the shading normal get the same perturbed normal.
  hit->normalBumped = r->normal;
  hit->normalShading = r->normal;
}

void qw_Material::ShadeHit(hk::Node*, hk::HitData* hit) {
  if (!hit) return;
  materialSample* r = render_.recordFor(hit);
  if (r && !r->cut) shadeSurface(render_.snapshot, hit, *r);
  // A thread the records do not cover is shaded as a cut hit: an empty record.
  materialSample none;
  // A cut hit with a record still passes on the values GetOpacity cleared.
  const materialSample& shaded = r ? *r : none;
  hit->color = shaded.color;
  hk::MultipassRecord* m = hit->multipass;
  if (!m) return;
  // A hit without a record is written with alpha 0.
  writeMultipassRecord(shaded, m, r ? shaded.alpha : 0.0);
  if (!render_.postSettings) return;
  const struct {
    hk::Int32 id;
    hk::Vector value;
  } channels[] = {
      {QW_POST_MP_CAVITY, hk::Vector(1.0) - shaded.cavityFactor},
      {QW_POST_MP_ENV_SPECULAR, shaded.environmentSpecular},
      {QW_POST_MP_ENV_AMBIENT, shaded.environmentAmbient},
      {QW_POST_MP_LUMINOSITY, shaded.luminosity},
      {QW_POST_MP_REFRACTION, shaded.refraction},
      {QW_POST_MP_ROUGHNESS, shaded.roughnessOut},
      {QW_POST_MP_REFLECTANCE, shaded.reflectanceOut},
  };
  // Each channel goes to the destination the post effect's settings hold under the channel's id.
  for (const auto& channel : channels) writePostChannel(m, render_.postSettings->GetVector(channel.id), channel.value);
}

void qw_Material::GetTransparency(hk::Node*, hk::HitData* hit) {
  if (!hit) return;
  const materialSample* r = render_.recordFor(hit);
  // Answers 0 for a hit without a record or a cut one, otherwise the opacity GetOpacity stored.
  const double opacity = (!r || r->cut) ? 0.0 : r->opacity;
  hit->transparency = hk::Vector(opacity);
  hit->alpha = opacity;
}

void fillPreviewSnapshot(materialSnapshot& s, hk::Node* material, const textureSlotTable& slots,
                         hk::Bitmap* target) {
  s.previewBitmap = target;
  // Intensities and samplers are reset first, so a material without a sky previews without
  // environment light.
  s.ambientIntensity = s.specularIntensity = 0.0;
  s.skyMatrix = hk::Matrix();
  s.irradianceSampler.clear();
  s.prefilteredSampler.clear();
  if (!material) {
    finishSnapshot(s);
    return;
  }
  const hk::Container& bc = material->GetDataInstance();
  readParameterValues(s, bc);
  // The preview has no shaders, only the slots' small bitmaps, so normals stay off until the
  // normal slot is baked.
  s.normalSwitch = s.normalSwitch && slots.isSlotBaked(QW_MATERIAL_NORMAL_SHADER);
  for (const ChannelFields& c : kChannels) s.*c.bitmap = slots.getSmallBitmap(c.link);
  // The sky is looked up through the active document, not the material's own.
  hk::Node* sky = qwFindMaterialSky(material, QW_MATERIAL_SKY_LINK, hk::GetActiveDocument());
  if (sky && sky->GetType() == ID_QW_SKY) {
    takeSkyMaps(s, sky);
    readSkyIntensities(s, sky->GetDataInstance());
  }
  finishSnapshot(s);
}
