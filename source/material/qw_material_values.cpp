/*
 * Feeds the material's viewport program its per-draw values. qwMaterialValuesPhase loads GL once
 * per material and asks the node to check its textures. For each channel whose bit is set in the
 * material's shader key, it sets that channel's uniforms and uploads its baked slot bitmap. It
 * then sets the normal-stick, parallax, tiling and sky uniforms and binds the sky's two cube maps.
 * Every uniform handle is read from the private uniform table whose handles the lookup phase
 * filled for the same key. qwMaterialSkyValuesFor gathers what the program takes from the
 * material's linked sky, and qwMaterialTileParams gathers what it takes from the tiling node.
 */
#include "material/qw_material_values.h"

#include <algorithm>
#include <cmath>

#include "gl/qw_gl.h"
#include "hooks/qw_hook.h"
#include "hooks/qw_messages.h"
#include "hostkit/bitmap.h"
#include "hostkit/host.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "material/qw_material.h"
#include "material/qw_material_shading.h"
#include "material/qw_material_viewport.h"
#include "quartzwick.h"
#include "sky/qw_sky_lookup.h"
#include "sky/qw_sky_params.h"

namespace {

// Bitmaps up to this size upload too quickly to be worth a status text.
constexpr hk::Int32 kQuietUploadSize = 30;

// One baked channel: its key bit, slot, sampler, texture index, upload flags and status.
struct qwUploadChannel {
  hk::UInt32 keyBits;
  // Container id of the channel's shader slot; it is used both to fetch the upload bitmap and to
  // flush it afterwards.
  hk::Int32 slotKey;
  hk::Int32 sampler;
  // Unit index passed to UploadTexture. It equals the entry's position in kChannels, which is also
  // the channel number setChannelUniforms switches on.
  hk::Int32 textureIndex;
  hk::UInt32 flags;
  const char* status;
};
// Ordered so that the last entry, index 8, is bump (kBumpChannel). The values phase loops over the
// first eight entries and handles bump on its own, after the normal-stick uniform.
constexpr qwUploadChannel kChannels[] = {
    {QW_KEY_ALBEDO, QW_MATERIAL_ALBEDO_SHADER, QW_U_ALBEDO_TEXTURE, 0, 0x1047, "QuartzWick: Caching ALBEDO texture"},
    {QW_KEY_REFLECTANCE, QW_MATERIAL_REFLECTANCE_SHADER, QW_U_REFLECTANCE_TEXTURE, 1, 0x1047,
     "QuartzWick: Caching REFLECTANCE texture"},
    {QW_KEY_ROUGHNESS, QW_MATERIAL_ROUGHNESS_SHADER, QW_U_ROUGHNESS_TEXTURE, 2, 0x47,
     "QuartzWick: Caching ROUGHNESS texture"},
    {QW_KEY_LUMINOSITY, QW_MATERIAL_LUMINOSITY_SHADER, QW_U_LUMINOSITY_TEXTURE, 3, 0x1047,
     "QuartzWick: Caching LUMINOUSITY texture"},
    {QW_KEY_CAVITY, QW_MATERIAL_CAVITY_SHADER, QW_U_CAVITY_TEXTURE, 4, 0x47, "QuartzWick: Caching CAVITY texture"},
    {QW_KEY_TRANSPARENCY, QW_MATERIAL_TRANSPARENCY_SHADER, QW_U_TRANSPARENCY_TEXTURE, 5, 0x7,
     "QuartzWick: Caching TRANSPARENCY texture"},
    {QW_KEY_REFRACTION, QW_MATERIAL_REFRACTION_SHADER, QW_U_REFRACTION_TEXTURE, 6, 0x1047,
     "QuartzWick: Caching REFRACTION texture"},
    {QW_KEY_NORMAL, QW_MATERIAL_NORMAL_SHADER, QW_U_NORMAL_TEXTURE, 7, 0x47, "QuartzWick: Caching NORMAL texture"},
    {QW_KEY_BUMP, QW_MATERIAL_BUMP_SHADER, QW_U_BUMP_TEXTURE, 8, 0x47, "QuartzWick: Caching BUMP texture"},
};
constexpr hk::Int32 kBumpChannel = 8;

// Upload arguments: the largest anisotropy, and the largest size textureSizeFromIndex gives.
constexpr hk::Int32 kAnisotropy = 10;
constexpr hk::Int32 kMaxUploadSize = 8192;

struct qwValuesContext {
  hk::MaterialProgramFactory* factory;
  const uniformNameTable* table;
  // Handle stored in the table entry at a uniform index; the lookup phase fills it only for the
  // uniforms the key declares.
  hk::GLUniformHandle handle(hk::Int32 index) const { return table->entries[index].handle; }
};

// Uploads one channel's slot bitmap; answers whether the status bar was used.
bool uploadChannel(const qwValuesContext& ctx, textureSlotTable& slots, const qwUploadChannel& ch,
                   hk::ViewportShaderRecord* record) {
  hk::Int32 version = 0, pending = 0;
  // The slot table reports the bitmap's version and whether an upload is pending. The bitmap may
  // be null and is passed on as it is.
  const hk::Bitmap* bmp = slots.getUploadBitmap(ch.slotKey, version, pending);
  bool status = false;
  // The status text appears only for a bitmap wider or taller than 30 pixels: 30 x 30 uploads
  // silently, while 31 x 8 shows the text and the spinner.
  if (bmp && (bmp->GetBw() > kQuietUploadSize || bmp->GetBh() > kQuietUploadSize)) {
    hk::StatusSetSpin();
    hk::StatusSetText(ch.status);
    status = true;
  }
  hk::Int32 texture = 0;
  const bool taken = ctx.factory->UploadTexture(ctx.handle(ch.sampler), bmp, version, record->uploadContext,
                                                ch.textureIndex, ch.flags, kAnisotropy, kMaxUploadSize, 0, &texture);
  // The slot is flushed only when the factory took the upload and the slot had one pending; a
  // refused upload leaves the slot's bitmap in place.
  if (taken && pending) slots.flushUploadedBitmap(ch.slotKey);
  return status;
}

// Colours reach the GLSL linear, as the final render shades with them.
void setChannelUniforms(const qwValuesContext& ctx, const hk::Container& bc, const materialColours& colours,
                        hk::Int32 channel) {
  hk::MaterialProgramFactory& f = *ctx.factory;
  // Channel numbers are kChannels positions. Colour channels go in as linear vec3 values, and
  // scalar channels as floats read straight from the container.
  switch (channel) {
    case 0:
      f.SetVec3(ctx.handle(QW_U_ALBEDO_COLOR), srgbToLinear(colours.albedo), 1.0);
      break;
    case 1:
      f.SetVec3(ctx.handle(QW_U_REFLECTANCE_COLOR), srgbToLinear(colours.reflectance), 1.0);
      break;
    case 2:
      f.SetFloat(ctx.handle(QW_U_ROUGHNESS_INTENSITY), static_cast<float>(bc.GetFloat(QW_MATERIAL_ROUGHNESS)));
      break;
    case 3:
      f.SetVec3(ctx.handle(QW_U_LUMINOSITY_COLOR), srgbToLinear(colours.luminosity), 1.0);
      break;
    case 4:
      f.SetFloat(ctx.handle(QW_U_CAVITY_INTENSITY), static_cast<float>(bc.GetFloat(QW_MATERIAL_CAVITY_STRENGTH)));
      break;
    case 5: {
      // The fresnel amount is used only while its switch is on. The final stage mixes alpha toward
      // the reflectance by this amount, so 0 leaves the texture's alpha.
      const double fresnel =
          bc.GetBool(QW_MATERIAL_TRANSPARENCY_FRESNEL) ? bc.GetFloat(QW_MATERIAL_TRANSPARENCY_FRESNEL_AMOUNT) : 0.0;
      // The cut is at least 1e-7, so an alpha of exactly 0 is always discarded by the final
      // stage's "<=" test.
      const double cut = std::max(bc.GetFloat(QW_MATERIAL_TRANSPARENCY_CUT), 1e-7);
      f.SetVec2(ctx.handle(QW_U_TRANSPARENCY_PARAMS), static_cast<float>(fresnel), static_cast<float>(cut));
      f.SetFloat(ctx.handle(QW_U_TRANSPARENCY_INTENSITY), static_cast<float>(bc.GetFloat(QW_MATERIAL_TRANSPARENCY)));
      break;
    }
    case 6:
      f.SetVec3(ctx.handle(QW_U_REFRACTION_COLOR), srgbToLinear(colours.refraction), 1.0);
      break;
    case 7: {
      f.SetFloat(ctx.handle(QW_U_NORMAL_INTENSITY), static_cast<float>(bc.GetFloat(QW_MATERIAL_NORMAL_STRENGTH)));
      const hk::Int32 space = bc.GetInt32(QW_MATERIAL_NORMAL_SPACE);
      // Spaces 0, 1 and any other value map to 1, 2 and 3, which the surface code reads as
      // tangent, object and world. The value is negated when Y and Z are swapped; the code tests w
      // < 0 and reads abs(w).
      float w = space == 0 ? 1.0f : space == 1 ? 2.0f : 3.0f;
      if (bc.GetBool(QW_MATERIAL_NORMAL_SWAP)) w = -w;
      // Signs per axis: X and Z become -1 when their flip switch is on, while Y is -1 unless its
      // flip switch is on.
      f.SetVec4(ctx.handle(QW_U_NORMAL_PARAMS), bc.GetBool(QW_MATERIAL_NORMAL_FLIP_X) ? -1.0f : 1.0f,
                bc.GetBool(QW_MATERIAL_NORMAL_FLIP_Y) ? 1.0f : -1.0f, bc.GetBool(QW_MATERIAL_NORMAL_FLIP_Z) ? -1.0f : 1.0f,
                w);
      break;
    }
    case kBumpChannel:
      // Bump strength times 100, so 0.5 gives 50, which the surface code multiplies into its
      // height differences; the parallax branch below overwrites this value.
      f.SetFloat(ctx.handle(QW_U_BUMP_INTENSITY), static_cast<float>(bc.GetFloat(QW_MATERIAL_BUMP_STRENGTH) * 100.0));
      break;
    default: break;
  }
}

}  // namespace

// With no linked sky, or a link to another node type, the defaults stand: an identity matrix, zero
// intensities, shadow parameters all 1, no cube maps and no build request.
qwMaterialSkyValues qwMaterialSkyValuesFor(hk::Node* material, hk::Document* doc) {
  qwMaterialSkyValues v;
  hk::Node* sky = qwFindMaterialSky(material, QW_MATERIAL_SKY_LINK, doc);
  if (!sky || sky->GetType() != ID_QW_SKY) return v;

  // Only names the hook made for this very sky are bound; anything else asks for a build.
  hk::UInt32 specular = 0, ambient = 0;
  v.buildRequested = qwSkyCubeMapsForDraw(doc, sky, specular, ambient);
  const hk::Container& bc = sky->GetDataInstance();
  const double env = bc.GetFloat(QW_SKY_ENV_INTENSITY);
  // Both intensities are scaled by the environment intensity; for example, ambient 0.5 with
  // environment 2 gives 1.0.
  v.ambientIntensity = static_cast<float>(bc.GetFloat(QW_SKY_AMBIENT_INTENSITY) * env);
  v.specularIntensity = static_cast<float>(bc.GetFloat(QW_SKY_SPECULAR_INTENSITY) * env);
  const float f = bc.GetBool(QW_SKY_SHADOW_AMBIENT) ? 0.0f : 1.0f;
  const float e = bc.GetBool(QW_SKY_SHADOW_SPECULAR) ? 0.0f : 1.0f;
  // C is 1 only when neither shadow switch is on; otherwise it is 1 - density, so a density of 0.3
  // gives 0.7. F and E are 0 for the kind of environment light whose shadow switch is on.
  const float c = (e + f == 2.0f) ? 1.0f : static_cast<float>(1.0 - bc.GetFloat(QW_SKY_SHADOW_DENSITY));
  v.shadowParams[0] = c;
  v.shadowParams[1] = f;
  v.shadowParams[2] = e;
  v.specularCubemap = specular;
  v.ambientCubemap = ambient;
  skyAxesForGL(sky->GetMg(), v.skyMatrix);
  return v;
}

void qwMaterialTileParams(hk::Node* tilingNode, float out[3]) {
  out[0] = 1.0f;
  out[1] = 1.0f;
  out[2] = 0.0f;
  // A null node, or a tiling node that does not repeat, leaves (1, 1, 0).
  if (!tilingNode) return;
  hk::Data tile;
  if (!tilingNode->GetParameter(hk::TEXTURETAG_TILE, tile) || tile.GetInt32() == 0) return;
  hk::Data u, v, seamless;
  tilingNode->GetParameter(hk::TEXTURETAG_TILES_U, u);
  tilingNode->GetParameter(hk::TEXTURETAG_TILES_V, v);
  tilingNode->GetParameter(hk::TEXTURETAG_SEAMLESS, seamless);
  out[0] = static_cast<float>(u.GetFloat());
  out[1] = static_cast<float>(v.GetFloat());
  out[2] = seamless.GetInt32() != 0 ? 1.0f : 0.0f;
}

bool qwMaterialValuesPhase(qw_Material& material, hk::Node* node, hk::ViewportShaderRecord* record) {
  // A null record, factory or node answers false. An inactive material answers true without
  // setting anything, matching the key phase's empty key.
  if (!record || !record->factory || !node) return false;
  const uniformNameTable* table = qwMaterialPrivateData(record);
  if (!table) return false;
  if (material.glInactive) return true;

  // GL is loaded once per material: after a failure the error prints once, and every later call
  // answers false.
  if (!material.glLoaderTried) {
    material.glLoaderTried = true;
    material.glReady = qwLoadGL() == 0;
    if (!material.glReady) {
      hk::ConsolePrint(QW_MATERIAL_GL_FAILED);
      return false;
    }
  }
  if (!material.glReady) return false;

  node->Message(MSG_QW_CHECK_TEXTURES);

  const qwValuesContext ctx{record->factory, table};
  const hk::Container& bc = node->GetDataInstance();
  const materialColours colours = readMaterialColours(bc);
  const hk::UInt32 key = material.shaderKey;
  textureSlotTable& slots = material.slots();
  bool statusUsed = false;
  // Covers channels 0 to 7 whose key bit is set; bump, channel 8, follows the normal-stick
  // uniform.
  for (hk::Int32 i = 0; i < kBumpChannel; ++i) {
    if (!(key & kChannels[i].keyBits)) continue;
    setChannelUniforms(ctx, bc, colours, i);
    statusUsed |= uploadChannel(ctx, slots, kChannels[i], record);
  }
  hk::MaterialProgramFactory& f = *record->factory;
  // The stick is 0 when backfaces keep their own shading and 2 otherwise. The surface code scales
  // N by min(N.w + stick, 1), so with N.w = -1 a stick of 0 flips the normal and a stick of 2
  // keeps it.
  f.SetFloat(ctx.handle(QW_U_NORMAL_STICK), bc.GetBool(QW_MATERIAL_BACKFACE_IN_SHADING) ? 0.0f : 2.0f);
  if (key & QW_KEY_BUMP) {
    setChannelUniforms(ctx, bc, colours, kBumpChannel);
    statusUsed |= uploadChannel(ctx, slots, kChannels[kBumpChannel], record);
  }
  // This runs after the bump channel, so the unscaled, non-negative strength replaces the strength
  // times 100. The surface code divides it by 10, so 0.5 becomes a parallax scale of 0.05.
  if (key & QW_KEY_PARALLAX) {
    // Parallax heights are never negative and are not scaled.
    f.SetFloat(ctx.handle(QW_U_BUMP_INTENSITY),
               static_cast<float>(std::max(bc.GetFloat(QW_MATERIAL_BUMP_STRENGTH), 0.0)));
    f.SetFloat(ctx.handle(QW_U_POM_PARAMS), bc.GetBool(QW_MATERIAL_PARALLAX_CLIP) ? 1.0f : 0.0f);
  }

  float tile[3];
  qwMaterialTileParams(record->tilingNode, tile);
  f.SetVec3(ctx.handle(QW_U_TILE_PARAMS), tile[0], tile[1], tile[2]);

  // Recomputed on every values phase, which may send the hook a build request when the sky has no
  // maps of its making.
  const qwMaterialSkyValues sky = qwMaterialSkyValuesFor(node, record->document);
  f.SetMat3(ctx.handle(QW_U_SKY_MATRIX), sky.skyMatrix);
  f.SetFloat(ctx.handle(QW_U_SPECULAR_INTENSITY), sky.specularIntensity);
  f.SetFloat(ctx.handle(QW_U_AMBIENT_INTENSITY), sky.ambientIntensity);
  f.SetFloat(ctx.handle(QW_U_CUBEMAP_BIAS), static_cast<float>(bc.GetFloat(QW_MATERIAL_CUBEMAP_BIAS)));
  f.SetVec3(ctx.handle(QW_U_ENV_SHADOW_PARAMS), sky.shadowParams[0], sky.shadowParams[1], sky.shadowParams[2]);

  // Bound to fixed units whatever the key, with 0 names when the sky has no maps.
  qwBindSkyCubeMaps(QW_SPECULAR_CUBE_SAMPLER, sky.specularCubemap, QW_AMBIENT_CUBE_SAMPLER, sky.ambientCubemap);

  // The status bar is cleared only when an upload set its text.
  if (statusUsed) hk::StatusClear();
  return true;
}
