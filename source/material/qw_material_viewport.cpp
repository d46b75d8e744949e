/*
 * Builds the material's GLSL for the host's viewport shader phases, which qwMaterialViewportShader
 * routes to their handlers. The key phase turns the material's settings into a bit key and writes
 * it as four bytes. The uniforms phase declares the uniforms that key needs, and the code phase
 * emits fragment code for the surface, light and final stages. The lookup phase fetches uniform
 * handles, and the values phase in qw_material_values.cpp sets them. The key drives both
 * qwDeclaredUniforms and every branch of the generated code. Uniform names and handles live in a
 * per-record private table, created through kTableCallbacks and reached through
 * qwMaterialPrivateData.
 */
#include "material/qw_material_viewport.h"

#include <new>

#include "gl/qw_gpurender.h"
#include "hostkit/container.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "material/qw_material.h"
#include "material/qw_material_params.h"
#include "material/qw_material_values.h"
#include "material/qw_texture_slots.h"
#include "quartzwick.h"
#include "qw_guard.h"

// Indexed by the numbers qwDeclaredUniforms lists, and the same index picks the table entry that
// supplies the uniform's generated name and handle. Entry 30 has no name, and qwDeclaredUniforms
// never lists it.
const qwUniformDecl QW_MATERIAL_UNIFORMS[QW_UNIFORM_COUNT] = {
    {"albedoColor", GLSL_TYPE_VEC3},
    {"albedoTexture", GLSL_TYPE_SAMPLER2D},
    {"reflectanceColor", GLSL_TYPE_VEC3},
    {"reflectanceTexture", GLSL_TYPE_SAMPLER2D},
    {"reflectanceIntensity", GLSL_TYPE_FLOAT},
    {"roughnessIntensity", GLSL_TYPE_FLOAT},
    {"roughnessTexture", GLSL_TYPE_SAMPLER2D},
    {"luminosityColor", GLSL_TYPE_VEC3},
    {"luminosityTexture", GLSL_TYPE_SAMPLER2D},
    {"cavityIntensity", GLSL_TYPE_FLOAT},
    {"cavityTexture", GLSL_TYPE_SAMPLER2D},
    {"transparencyIntensity", GLSL_TYPE_FLOAT},
    {"transparencyTexture", GLSL_TYPE_SAMPLER2D},
    {"transparencyParams", GLSL_TYPE_VEC2},
    {"refractionColor", GLSL_TYPE_VEC3},
    {"refractionTexture", GLSL_TYPE_SAMPLER2D},
    {"normalIntensity", GLSL_TYPE_FLOAT},
    {"normalTexture", GLSL_TYPE_SAMPLER2D},
    {"normalParams", GLSL_TYPE_VEC4},
    {"normalStick", GLSL_TYPE_FLOAT},
    {"bumpIntensity", GLSL_TYPE_FLOAT},
    {"bumpTexture", GLSL_TYPE_SAMPLER2D},
    {"POMParams", GLSL_TYPE_FLOAT},
    {"specularCubemap", GLSL_TYPE_SAMPLERCUBE},
    {"ambientCubemap", GLSL_TYPE_SAMPLERCUBE},
    {"skyMatrix", GLSL_TYPE_MAT3},
    {"ambientCubemapIntensity", GLSL_TYPE_FLOAT},
    {"specularCubemapIntensity", GLSL_TYPE_FLOAT},
    {"CubemapBias", GLSL_TYPE_FLOAT},
    {"EnvShadowDensityParams", GLSL_TYPE_VEC3},
    {nullptr, GLSL_TYPE_FLOAT},
    {"TileParams", GLSL_TYPE_VEC3},
};

namespace {

bool has(hk::UInt32 key, hk::UInt32 bits) { return (key & bits) != 0; }

// Parallax occlusion mapping with linear interpolation between the last two layers. The
// depth read never exceeds 1 and each step goes 1 / numLayers deeper, so the walk ends
// within maxLayers steps; the loop is capped there for drivers that need a bound.
constexpr const char* kParallaxMapping =
    "vec3 parallaxMapping(vec3 V, vec2 T, sampler2D u_heightTexture, float parallaxScale)\n"
    "{\n"
    "  const float minLayers = 15.0;\n"
    "  const float maxLayers = 30.0;\n"
    "  const int maxSteps = 30;\n"
    "  float numLayers = mix(maxLayers, minLayers, abs(dot(vec3(0.0, 0.0, 1.0), V)));\n"
    "  float layerHeight = 1.0 / numLayers;\n"
    "  float curLayerHeight = 0.0;\n"
    "  vec2 texStep = parallaxScale * V.xy / V.z / numLayers;\n"
    "  vec2 curTexCoords = T;\n"
    "  float depthFromTexture = 1.0 - texture(u_heightTexture, curTexCoords).r;\n"
    "  for (int i = 0; i < maxSteps && depthFromTexture > curLayerHeight; ++i)\n"
    "  {\n"
    "    curLayerHeight += layerHeight;\n"
    "    curTexCoords -= texStep;\n"
    "    depthFromTexture = 1.0 - texture(u_heightTexture, curTexCoords).r;\n"
    "  }\n"
    "  vec2 prevTexCoords = curTexCoords + texStep;\n"
    "  float nextH = depthFromTexture - curLayerHeight;\n"
    "  float prevH = (1.0 - texture(u_heightTexture, prevTexCoords).r) - curLayerHeight + layerHeight;\n"
    "  float weight = nextH / (nextH - prevH);\n"
    "  vec2 finalTexCoords = prevTexCoords * weight + curTexCoords * (1.0 - weight);\n"
    "  float parallaxHeight = curLayerHeight + prevH * weight + nextH * (1.0 - weight);\n"
    "  return vec3(finalTexCoords, parallaxHeight);\n"
    "}\n";

constexpr const char* kTexMipLevel =
    "float tex_mip_level(vec3 n, vec2 TextureSize)\n"
    "{\n"
    "  vec3 dx = dFdx(n);\n"
    "  vec3 dy = dFdy(n);\n"
    "  float s = TextureSize.x * 0.25;\n"
    "  float d = max(dot(dx, dx), dot(dy, dy)) * s * s;\n"
    "  return 0.5 * log2(max(d, 1.0)) - 1.0;\n"
    "}\n";

// Schlick's approximation with the cosine clamped to 0..1; at a cosine of 0 it returns 1 in every
// component.
constexpr const char* kFresnel =
    "vec3 fresnel(vec3 f0, vec3 n, vec3 l)\n"
    "{\n"
    "  float t = 1.0 - clamp(dot(l, n), 0.0, 1.0);\n"
    "  return f0 + (1.0 - f0) * (t * t * t * t * t);\n"
    "}\n";

// Uses the absolute cosine and lifts the grazing limit to max(f0, 1 - roughness). For example, f0
// 0.04 with roughness 0.3 reaches 0.7 at grazing rather than 1.
constexpr const char* kFresnelWithRoughness =
    "vec3 fresnelWithRoughness(vec3 f0, vec3 n, vec3 l, float roughness)\n"
    "{\n"
    "  float t = 1.0 - abs(dot(l, n));\n"
    "  return f0 + (max(f0, vec3(1.0 - roughness)) - f0) * (t * t * t * t * t);\n"
    "}\n";

// GGX distribution with alpha equal to roughness squared. At roughness 1, m = 1 and d = 1 for any
// angle, giving a flat 1 / pi.
constexpr const char* kDistribution =
    "float distribution(vec3 n, vec3 h, float roughness)\n"
    "{\n"
    "  float m = roughness * roughness;\n"
    "  float NdotH = dot(n, h);\n"
    "  float d = NdotH * NdotH * (m - 1.0) + 1.0;\n"
    "  return m / (3.14159265 * d * d);\n"
    "}\n";

// Smith geometry term in Schlick form with k = roughness / 2. Both cosines clamp at 0, so a light
// or view behind the surface yields 0.
constexpr const char* kGeometry =
    "float geometry(vec3 n, vec3 h, vec3 v, vec3 l, float roughness)\n"
    "{\n"
    "  float NdotL = max(dot(n, l), 0.0);\n"
    "  float NdotV = max(dot(n, v), 0.0);\n"
    "  float k = roughness * 0.5;\n"
    "  return (NdotL / (NdotL * (1.0 - k) + k)) * (NdotV / (NdotV * (1.0 - k) + k));\n"
    "}\n";

// The diffuse keeps 1 - f0 per component. The clamp makes a reflectance above 1 leave nothing
// rather than a negative share.
constexpr const char* kDiffuseEnergyRatio =
    "vec3 diffuseEnergyRatio(vec3 f0, vec3 n, vec3 l)\n"
    "{\n"
    "  return clamp(1.0 - f0, 0.0, 1.0);\n"
    "}\n";

// Multiplying n by rm on the right takes dot products of n with rm's columns, the sky's axes;
// negative texels are clamped to 0.
constexpr const char* kCubeMapRGB =
    "vec3 cubeMapRGB(samplerCube tex, vec3 n, float mip, mat3 rm)\n"
    "{\n"
    "  return max(textureLod(tex, n * rm, mip).rgb, vec3(0.0));\n"
    "}\n";

}  // namespace

// Lists table indices for the key in declaration order. The normal stick (19) and the sky,
// environment and tile uniforms are always listed. The uniforms and lookup phases both walk this
// list, so they cover the same set.
std::vector<hk::Int32> qwDeclaredUniforms(hk::UInt32 key) {
  std::vector<hk::Int32> out;
  auto add = [&out](bool when, std::initializer_list<hk::Int32> indices) {
    if (!when) return;
    for (const hk::Int32 i : indices) out.push_back(i);
  };
  add(has(key, QW_KEY_ALBEDO), {0, 1});
  add(has(key, QW_KEY_REFLECTANCE), {2, 3, 4});
  add(has(key, QW_KEY_ROUGHNESS), {5, 6});
  add(has(key, QW_KEY_LUMINOSITY), {7, 8});
  add(has(key, QW_KEY_CAVITY), {9, 10});
  add(has(key, QW_KEY_TRANSPARENCY), {11, 12, 13});
  add(has(key, QW_KEY_REFRACTION), {14, 15});
  add(has(key, QW_KEY_NORMAL), {16, 17, 18});
  add(true, {19});
  add(has(key, QW_KEY_BUMP), {20, 21});
  add(has(key, QW_KEY_PARALLAX), {22});
  // TileParams goes before EnvShadowDensityParams.
  add(true, {23, 24, 25, 26, 27, 28, 31, 29});
  return out;
}

// Emits the helper functions as globals, then the surface-stage lines. These discard out-of-range
// UVs, run parallax, and then fill u_albedoColor, u_fresnel and u_roughness and perturb N, which
// the light and final stages read.
qwGlslPart qwMaterialSurfaceCode(hk::UInt32 key, const qwUniformNames& n) {
  qwGlslPart p;
  auto& g = p.globals;
  // The two cube samplers get fixed names here rather than table names, and qwBindSkyCubeMaps
  // binds them to fixed units.
  g.push_back("uniform samplerCube qw_specularcube;\n");
  g.push_back("uniform samplerCube qw_ambientcube;\n");
  g.push_back(kParallaxMapping);
  g.push_back(kTexMipLevel);
  g.push_back(kFresnel);
  g.push_back(kFresnelWithRoughness);
  g.push_back(kDistribution);
  g.push_back(kGeometry);
  g.push_back(kDiffuseEnergyRatio);
  g.push_back(kCubeMapRGB);
  g.push_back(QW_PICTURE_COLOR_GLSL);

  auto& l = p.lines;
  l.push_back("vec3 uvcoord =  uvw.xyz;");
  // A UV outside 0..1 on either axis discards the fragment before any texture is read.
  l.push_back("if (any(lessThan(uvw.xy, vec2(0.0))) || any(greaterThan(uvw.xy, vec2(1.0)))) discard;");

  const std::string& bumpTexture = n[QW_U_BUMP_TEXTURE];
  const std::string& bumpIntensity = n[QW_U_BUMP_INTENSITY];
  // Parallax needs both the bump and the parallax bits.
  const bool parallax = has(key, QW_KEY_BUMP) && has(key, QW_KEY_PARALLAX);
  if (parallax) {
    l.push_back("uvcoord.xyz = uvw_orig.xyz;");
    // uvw_orig runs from 0 to the tile counts, as the clip below expects, without the tag's
    // offsets; the walk and the lookups take them back (up to whole tiles, which a
    // repeating texture does not see), so the heights and colours lie where uvw puts them.
    l.push_back("vec2 qw_offset = uvw.xy - uvw_orig.xy;");
    l.push_back("float pomscale =  " + bumpIntensity + "/10.0;");
    // The view expressed in the tangent frame (du, dv, normal), as parallaxMapping takes it. A
    // view along the normal gives (0, 0, 1) and the fewest layers, mix(30, 15, 1) = 15.
    l.push_back(
        "vec3 tan_V = normalize(vec3(dot(V.xyz, normalize(du.xyz)), dot(V.xyz, normalize(dv.xyz)), "
        "dot(V.xyz, normalize(normal.xyz))));");
    l.push_back("uvcoord.xy = parallaxMapping(tan_V.xyz, uvcoord.xy + qw_offset,  " + bumpTexture +
                ", pomscale  ).xy - qw_offset;");
    const std::string& tile = n[QW_U_TILE_PARAMS];
    // With clipping on, a walked UV outside 0 to the tile counts discards the fragment, so the
    // surface is cut where the height walk leaves the tiled area.
    l.push_back("if( " + n[QW_U_POM_PARAMS] + " > 0 ){if( uvcoord.x <  0 ||  uvcoord.x > " + tile +
                ".x || uvcoord.y <  0 || uvcoord.y > " + tile + ".y ){discard;} }");
    l.push_back("uvcoord.xy += qw_offset;");
    if (has(key, QW_KEY_HEIGHT_NORMALS)) {
      // Height normals come from central differences one texel of a 1024 map apart, with z fixed
      // at 2. The normal is taken into the du/dv/N frame, made a delta from N, and added scaled by
      // 10 times the bump intensity.
      l.push_back("float qw_size = 1.0/1024.0;");
      l.push_back("float hL = texture(" + bumpTexture + ", uvcoord.xy - vec2(qw_size, 0.0)).r;");
      l.push_back("float hR = texture(" + bumpTexture + ", uvcoord.xy + vec2(qw_size, 0.0)).r;");
      l.push_back("float hD = texture(" + bumpTexture + ", uvcoord.xy - vec2(0.0, qw_size)).r;");
      l.push_back("float hU = texture(" + bumpTexture + ", uvcoord.xy + vec2(0.0, qw_size)).r;");
      l.push_back("vec3 p_norm = vec3(0.0,0.0,2.0);");
      l.push_back("p_norm.x = hL-hR;");
      l.push_back("p_norm.y = hD-hU;");
      l.push_back("p_norm = normalize(p_norm);");
      l.push_back("p_norm = normalize(p_norm.x * du.xyz + p_norm.y * dv.xyz + p_norm.z * N.xyz) - N.xyz;");
      l.push_back("N.xyz = normalize(N.xyz + (p_norm*10.0*" + bumpIntensity + "));");
    }
  }

  if (has(key, QW_KEY_ALBEDO))
    l.push_back("vec3 u_albedoColor = texture2D(" + n[QW_U_ALBEDO_TEXTURE] + ", uvcoord.st).rgb * " +
                n[QW_U_ALBEDO_COLOR] + ".rgb;");
  else
    l.push_back("vec3 u_albedoColor = vec3(0.0);");

  // In metalness mode, the texture's red times the reflectance colour sets, per component, how
  // much of the albedo becomes f0; the albedo keeps the rest. A metalness of 1 makes f0 the albedo
  // and the diffuse albedo black.
  if (has(key, QW_KEY_REFLECTANCE) && has(key, QW_KEY_METALNESS)) {
    l.push_back("vec3 u_metalness = texture2D(" + n[QW_U_REFLECTANCE_TEXTURE] + ", uvcoord.st).x * (" +
                n[QW_U_REFLECTANCE_COLOR] + ").rgb;");
    l.push_back("vec3 u_fresnel = mix(vec3(0.0),u_albedoColor, u_metalness);");
    l.push_back("u_albedoColor = mix(u_albedoColor, vec3(0.0),u_metalness);");
  } else if (has(key, QW_KEY_REFLECTANCE)) {
    l.push_back("vec3 u_fresnel = texture2D(" + n[QW_U_REFLECTANCE_TEXTURE] + ", uvcoord.st).rgb * (" +
                n[QW_U_REFLECTANCE_COLOR] + ").rgb;");
  } else {
    l.push_back("vec3 u_fresnel = vec3(0.0);");
  }

  // Roughness is clamped to 1e-5..1 while the channel is on, and glossiness mode inverts the
  // product first, so a gloss of 0.8 gives 0.2. With the channel off, roughness is 0.
  if (has(key, QW_KEY_ROUGHNESS) && has(key, QW_KEY_ROUGHNESS_INVERTED))
    l.push_back("float u_roughness = clamp(1.0-(texture2D(" + n[QW_U_ROUGHNESS_TEXTURE] + ", uvcoord.st).x * " +
                n[QW_U_ROUGHNESS_INTENSITY] + "),0.00001,1.0);");
  else if (has(key, QW_KEY_ROUGHNESS))
    l.push_back("float u_roughness = clamp(texture2D(" + n[QW_U_ROUGHNESS_TEXTURE] + ", uvcoord.st).x * " +
                n[QW_U_ROUGHNESS_INTENSITY] + ",0.00001,1.0);");
  else
    l.push_back("float u_roughness = 0.0;");

  // Texels go from 0..1 to -1..1 and are signed per axis, with Y and Z swapped when w < 0. They
  // then become a delta from N by space (1 uses the tangent frame, 2 the object normal matrix, 3
  // world), which is scaled by the intensity and added.
  if (has(key, QW_KEY_NORMAL)) {
    const std::string& params = n[QW_U_NORMAL_PARAMS];
    l.push_back("vec3 n_color = (texture(" + n[QW_U_NORMAL_TEXTURE] + ", uvcoord.xy ).xyz);");
    l.push_back("vec3 n_delta =vec3(0.0);");
    l.push_back("n_color.rgb = (n_color.rgb - .5) * 2.0;");
    l.push_back("n_color.rgb *= " + params + ".xyz;");
    l.push_back("if(" + params + ".w < 0)n_color.rgb = n_color.xzy;");
    l.push_back("float n_space =abs(" + params + ".w);");
    l.push_back("if(n_space == 1){");
    l.push_back("n_delta = normalize(n_color.x * du.xyz + n_color.y * dv.xyz + n_color.z * N.xyz) - N.xyz;}");
    l.push_back("else if(n_space == 2){");
    l.push_back("n_delta = objectmatrix_n * n_color.xyz;");
    l.push_back("n_delta = n_delta - N.xyz;}");
    l.push_back("else if(n_space == 3){");
    l.push_back("n_delta = n_color.xyz - N.xyz;}");
    l.push_back("n_delta *= " + n[QW_U_NORMAL_INTENSITY] + ";");
    l.push_back("N.xyz = normalize(N.xyz + n_delta);");
  }

  // Without parallax, the horizontal and vertical height differences, each an rgb sum weighted by
  // 0.025, push N against du and dv by the intensity, which is the strength times 100.
  if (has(key, QW_KEY_BUMP) && !has(key, QW_KEY_PARALLAX)) {
    l.push_back("vec4 b_color;");
    l.push_back("float b_size = 1.0/1024.0;");
    l.push_back("b_color.x = dot(texture(" + bumpTexture + ", uvcoord.xy + vec2(b_size, 0.0)).rgb - texture(" +
                bumpTexture + ", uvw.xy - vec2(b_size, 0.0)).rgb, vec3(0.025, 0.025, 0.025));");
    l.push_back("b_color.y = dot(texture(" + bumpTexture + ", uvcoord.xy + vec2(0.0, b_size)).rgb - texture(" +
                bumpTexture + ", uvw.xy - vec2(0.0, b_size)).rgb, vec3(0.025, 0.025, 0.025));");
    l.push_back("vec3 b_delta = vec3(0.0);");
    l.push_back("b_delta -= (b_color.x * du.xyz + b_color.y * dv.xyz) * " + bumpIntensity + ";");
    l.push_back("N.xyz = normalize(N.xyz + b_delta);");
  }

  // N.w carries the facing sign: adding the stick (0 or 2) and capping at 1 keeps a back face's
  // flipped normal only when the stick is 0.
  l.push_back("N.xyz *= min(N.w +" + n[QW_U_NORMAL_STICK] + " , 1.0);\n");
  // Accumulators that the light stage adds to and the final stage reads. shadow_collector starts
  // at 1, so without shadowing lights the environment terms clamp to 1 and stay unshadowed.
  l.push_back("vec3 o_color_spec= vec3(0);");
  l.push_back("vec3 o_color_diff= vec3(0);");
  l.push_back("float shadow_collector = 1.0;");
  l.push_back("vec3 shadow_collector_color = vec3(0.0);");
  l.push_back("vec3 v_normal =   N.xyz * N.w;");
  l.push_back("float clightshadow =  0.0;");
  return p;
}

// Positions in the host's light list of lights that are not ambient and cast shadows; a null list
// or a zero count gives an empty list.
std::vector<hk::Int32> qwShadowLightPositions(const hk::ViewportLightEntry* lights, hk::Int32 count) {
  std::vector<hk::Int32> out;
  for (hk::Int32 i = 0; lights && i < count; ++i)
    if (lights[i].type != hk::VPLIGHT_AMBIENT && lights[i].shadow != 0) out.push_back(i);
  return out;
}

// For shadowing lights, a preprocessor test on LIGHT_INDEX compiles the shadow block; positions
// {0, 2} give "#if LIGHT_INDEX == 0 || LIGHT_INDEX == 2". Cook-Torrance specular and
// energy-weighted diffuse are then added for every light.
qwGlslPart qwMaterialLightCode(const qwUniformNames& n, const std::vector<hk::Int32>& shadowLights) {
  qwGlslPart p;
  auto& l = p.lines;
  if (!shadowLights.empty()) {
    l.push_back("#if LIGHT_SOURCE_TYPE != RT_LT_AMBIENT");
    std::string condition = "#if LIGHT_INDEX == " + std::to_string(shadowLights.front());
    for (size_t i = 1; i < shadowLights.size(); ++i)
      condition += " || LIGHT_INDEX == " + std::to_string(shadowLights[i]);
    l.push_back(condition);
    // Shadow counts only where N·L ≥ 0, and a light with zero colour never shadows. A smoothstep
    // over N·L from 0 to 0.2 fades the shadow in, and C raises the floor, so C = 0.7 keeps at
    // least 0.7.
    l.push_back("clightshadow = lightshadow * step(dot(v_normal.xyz, -L.xyz), 0.0);");
    l.push_back("if(lightcolorD.xyz == vec3(0)){clightshadow = 1.0 ;}");
    l.push_back("clightshadow =  clamp( clightshadow * smoothstep(0.0 , 0.2 , dot(v_normal.xyz, L.xyz)) +" +
                n[QW_U_ENV_SHADOW_PARAMS] + ".x   ,0.0,1.0);");
    // shadow_collector is assigned, not multiplied, so it holds the latest shadowing light's
    // value, while the shadow colour accumulates.
    l.push_back("shadow_collector = clightshadow;//*= clightshadow;");
    l.push_back("shadow_collector_color +=  shadowcolor.rgb * (1.0 - clightshadow);");
    l.push_back("#endif");
    l.push_back("#endif");
  }
  l.push_back("vec3 u_lightDir = L.xyz;");
  l.push_back("vec3 u_lightColor = lightcolorD.xyz * lightshadow;");
  l.push_back("v_normal =  N.xyz * N.w;");
  l.push_back("vec3 view   = V.xyz;");
  l.push_back("vec3 halfVec=  H.xyz;");
  l.push_back("float NdotL= dot(v_normal, u_lightDir);");
  l.push_back("float NdotV= dot(v_normal, view);");
  l.push_back("float NdotL_clamped= max(NdotL, 0.0);");
  l.push_back("float NdotV_clamped= max(NdotV, 0.0);");
  l.push_back("vec3 brdf_spec =  vec3(0.0);");
  // Cook-Torrance.
  l.push_back(
      "if (NdotL_clamped * NdotV_clamped > 0.0) brdf_spec = fresnel(u_fresnel, halfVec, u_lightDir) * "
      "geometry(v_normal, halfVec, view, u_lightDir, u_roughness) * distribution(v_normal, halfVec, u_roughness) "
      "/ (4.0 * NdotL_clamped * NdotV_clamped);");
  // The product test before the division keeps a zero cosine from dividing by zero; both terms use
  // N·L and the light colour times its shadow.
  l.push_back("o_color_spec+= NdotL_clamped * brdf_spec * u_lightColor;");
  l.push_back(
      "o_color_diff+= NdotL_clamped * diffuseEnergyRatio(u_fresnel, v_normal, u_lightDir) * u_albedoColor * "
      "u_lightColor;");
  return p;
}

// Emits the final-stage lines: cube-map ambient and reflection with their shadowing, optional
// refraction, luminosity, cavity, the picture clamp, and alpha with its cut.
qwGlslPart qwMaterialFinalCode(hk::UInt32 key, const qwUniformNames& n) {
  qwGlslPart p;
  auto& l = p.lines;
  const std::string& sky = n[QW_U_SKY_MATRIX];
  const std::string& bias = n[QW_U_CUBEMAP_BIAS];
  const std::string& shadow = n[QW_U_ENV_SHADOW_PARAMS];
  l.push_back("vec4 hV = vec4(0);");
  // hV is the unit vector from the fragment position in var_texcoord[0] to the eye.
  l.push_back("hV.xyz = eyeposition.xyz - var_texcoord[0].xyz;");
  l.push_back("hV.w = length(hV.xyz);");
  l.push_back("hV.xyz /= hV.w;");
  l.push_back("vec3 Nf = N.xyz*N.w;");
  // The cubemap bias mixes from mip 0 toward the level tex_mip_level gives. Reflection and
  // refraction then read at least roughness times 7, so roughness 0.5 reads mip 3.5.
  l.push_back("float c_spec_biasmip = mix(0, tex_mip_level(Nf.xyz, textureSize(qw_specularcube,0)) , " + bias +
              ");");
  l.push_back("float c_amb_biasmip = mix(0, tex_mip_level(Nf.xyz, textureSize(qw_ambientcube,0)) , " + bias + ");");
  l.push_back("vec3 c_ambient = cubeMapRGB(qw_ambientcube, Nf.xyz , c_amb_biasmip ," + sky + ")*" +
              n[QW_U_AMBIENT_INTENSITY] + ";");
  l.push_back("vec3 vReflection = reflect(-hV.xyz, Nf.xyz);");
  l.push_back("vec3 c_reflect = cubeMapRGB(qw_specularcube, vReflection , max( c_spec_biasmip,u_roughness*7.0)," +
              sky + ")*" + n[QW_U_SPECULAR_INTENSITY] + ";");
  l.push_back("vec3 fresnel_r =  max(fresnelWithRoughness(u_fresnel, Nf.xyz, hV.xyz, u_roughness), vec3(0));");
  // F and E come from the sky: a 1 forces that environment term's shadow factor to 1, while a 0
  // lets the collector and the shadow colour darken it.
  l.push_back("vec3 envshadowA = clamp(shadow_collector+ shadow_collector_color +" + shadow +
              ".y , vec3(0) , vec3(1));");
  l.push_back("vec3 envshadowS = clamp(shadow_collector+ shadow_collector_color +" + shadow +
              ".z , vec3(0) , vec3(1));");
  l.push_back("o_color_spec.rgb += (fresnel_r*c_reflect.rgb).rgb * envshadowS;");
  // What the reflection leaves to ambient and refracted light, held to 0..1 (a metal's
  // reflectance, tinted by an albedo above 1, passes 1).
  l.push_back("vec3 fresnel_t = clamp(1.0 - fresnel_r, 0.0, 1.0);");
  l.push_back("o_color_diff.rgb += (fresnel_t* c_ambient.rgb).rgb*u_albedoColor* envshadowA;");
  if (has(key, QW_KEY_REFRACTION)) {
    // A per-channel eta derived from f0: s = sqrt(f0), then (1 - s) / (1 + s). For f0 0.04, s =
    // 0.2 and eta = 0.8 / 1.2 ≈ 0.667; each channel refracts and samples on its own.
    l.push_back("vec3 ior = sqrt(u_fresnel); ior = (1-ior)/(ior+1);");
    l.push_back("vec3 c_refract;");
    for (const char* c : {"x", "y", "z"})
      l.push_back(std::string("c_refract.") + c + " = cubeMapRGB(qw_specularcube, refract(-hV.xyz, Nf.xyz, ior." +
                  c + "), max( c_spec_biasmip,u_roughness*7.0)," + sky + ")." + c + ";");
    // Refraction is weighted by what the reflection leaves and by the refraction texture and
    // colour, and is shadowed like the specular term.
    l.push_back("o_color_spec.rgb += (fresnel_t* c_refract.rgb* texture2D(" + n[QW_U_REFRACTION_TEXTURE] +
                ", uvcoord.st).rgb *" + n[QW_U_REFRACTION_COLOR] + " ).rgb * envshadowS;");
  }
  l.push_back("ocolor.rgb = (o_color_diff + o_color_spec).rgb;");
  if (has(key, QW_KEY_LUMINOSITY))
    l.push_back("ocolor.rgb += texture2D(" + n[QW_U_LUMINOSITY_TEXTURE] + ", uvcoord.st).rgb * " +
                n[QW_U_LUMINOSITY_COLOR] + ";");
  if (has(key, QW_KEY_CAVITY))
    l.push_back("ocolor.rgb *= mix( vec3(1.0) ,texture2D(" + n[QW_U_CAVITY_TEXTURE] + ", uvcoord.st).rgb , " +
                n[QW_U_CAVITY_INTENSITY] + ");");
  // Huge brightnesses and lights stay within what the frame holds.
  l.push_back("ocolor.rgb = qwPictureColor(ocolor.rgb);");
  // Alpha is the transparency texture's red times the intensity, mixed by the fresnel amount
  // toward the reflectance's red times the intensity.
  if (has(key, QW_KEY_TRANSPARENCY)) {
    const std::string& intensity = n[QW_U_TRANSPARENCY_INTENSITY];
    const std::string& params = n[QW_U_TRANSPARENCY_PARAMS];
    l.push_back("ocolor.a = 1.0 * (texture2D(" + n[QW_U_TRANSPARENCY_TEXTURE] + ", uvcoord.st).rgb).r * " +
                intensity + ";");
    l.push_back("ocolor.a =  mix(ocolor.a,fresnel_r.x* " + intensity + ", " + params + ".x);");
    if (has(key, QW_KEY_TRANSPARENCY_STIPPLE)) {
      // A 2 x 2 screen door: each pixel of the block has its own alpha threshold.
      l.push_back("vec2 stipplePos = fract(gl_FragCoord.xy * 0.5);");
      // Thresholds run 0.2, 0.6, 0.8 and 0.4 per pixel, so an alpha of 0.5 keeps two pixels of the
      // four and an alpha above 0.8 keeps all four.
      l.push_back("if (stipplePos.x < 0.5 && stipplePos.y < 0.5 && ocolor.a <= 0.2) discard;");
      l.push_back("if (stipplePos.x >= 0.5 && stipplePos.y < 0.5 && ocolor.a <= 0.6) discard;");
      l.push_back("if (stipplePos.x < 0.5 && stipplePos.y >= 0.5 && ocolor.a <= 0.8) discard;");
      l.push_back("if (stipplePos.x >= 0.5 && stipplePos.y >= 0.5 && ocolor.a <= 0.4) discard;");
    }
    // The cut threshold then applies in both modes; the values phase keeps it at least 1e-7.
    l.push_back("if(ocolor.a  <= " + params + ".y){discard;}");
  }
  return p;
}

namespace {

// Answers 0 for a null document or a parameter the document does not give.
hk::Int32 documentInt(hk::Node* doc, hk::Int32 id) {
  hk::Data value;
  if (!doc || !doc->GetParameter(id, value)) return 0;
  return value.GetInt32();
}

// Builds the table in host memory with placement new and gives each entry a GL name. If any name
// allocation fails, every entry's name goes to Free, the table is destroyed, the memory is freed,
// and the call answers null.
void* makeTable(void*) {
  void* memory = hk::MemAlloc(sizeof(uniformNameTable), HK_HERE);
  if (!memory) return nullptr;
  auto* table = new (memory) uniformNameTable();
  for (uniformNameEntry& entry : table->entries) {
    entry.name = hk::GLUniformName::Alloc();
    if (entry.name) continue;
    for (uniformNameEntry& made : table->entries) hk::GLUniformName::Free(made.name);
    table->~uniformNameTable();
    hk::MemFree(memory);
    return nullptr;
  }
  return table;
}

// Frees the names in reverse order, then destroys and frees the table; null is ignored.
void freeTable(void* data, void*) {
  auto* table = static_cast<uniformNameTable*>(data);
  if (!table) return;
  for (hk::Int32 i = QW_UNIFORM_COUNT - 1; i >= 0; --i) hk::GLUniformName::Free(table->entries[i].name);
  table->~uniformNameTable();
  hk::MemFree(table);
}

// Uniform 4 is declared but never set, so its handle is left out of the host's checks.
bool visitHandleSlots(void* data, void* context) {
  auto* table = static_cast<uniformNameTable*>(data);
  if (!table) return false;
  for (hk::Int32 i = 0; i < QW_UNIFORM_COUNT; ++i) {
    if (i == QW_U_REFLECTANCE_INTENSITY) continue;
    if (!hk::VisitUniformHandleSlot(&table->entries[i].handle, context)) return false;
  }
  return true;
}

// Skips the same index as visitHandleSlots, so both walks visit the same handles.
bool visitHandles(void* data, void* context) {
  auto* table = static_cast<uniformNameTable*>(data);
  if (!table) return false;
  for (hk::Int32 i = 0; i < QW_UNIFORM_COUNT; ++i) {
    if (i == QW_U_REFLECTANCE_INTENSITY) continue;
    if (!hk::VisitUniformHandle(table->entries[i].handle, context)) return false;
  }
  return true;
}

// The host's private-data callbacks, in the order make, free, visit handle slots and visit
// handles.
const hk::MaterialPrivateCallbacks kTableCallbacks{makeTable, freeTable, visitHandleSlots, visitHandles};

// Every global goes in before any line, all in the fragment stage.
void emit(hk::MaterialProgramFactory* factory, const qwGlslPart& part) {
  for (const std::string& text : part.globals) factory->AddGlobalCode(QW_STAGE_FRAGMENT, text.c_str());
  for (const std::string& line : part.lines) factory->AddLine(QW_STAGE_FRAGMENT, line.c_str());
}

}  // namespace

// Compile-error callback: prints the message, or empty text for null, through qwGuardVoid and
// always answers 0.
hk::Int32 printShaderError(void*, const char* message) {
  qwGuardVoid("the compile-error callback", nullptr, [&] { hk::ConsolePrint(hk::String(message ? message : "")); });
  return 0;
}

// Each call moves the record's private counter on by one and its offset by 4, then asks the
// factory for the data at the new counter. Each phase below calls it once.
uniformNameTable* qwMaterialPrivateData(hk::ViewportShaderRecord* record) {
  if (!record || !record->factory) return nullptr;
  record->privateCounter += 1;
  record->privateOffset += 4;
  return static_cast<uniformNameTable*>(record->factory->GetPrivateData(record->privateCounter, kTableCallbacks));
}

// Normal and bump bits also need their slots baked, and parallax needs the bump bit. Height
// normals are on unless switched off. Transparency takes blend when the document's transparency
// setting is nonzero, and stipple otherwise.
hk::UInt32 qwMaterialKeyBits(const hk::Container& bc, const textureSlotTable& slots, hk::Node* document) {
  hk::UInt32 key = 0;
  if (bc.GetBool(QW_MATERIAL_USE_ALBEDO)) key |= QW_KEY_ALBEDO;
  if (bc.GetBool(QW_MATERIAL_USE_REFLECTANCE)) key |= QW_KEY_REFLECTANCE;
  if (bc.GetInt32(QW_MATERIAL_REFLECTANCE_MODE) == QW_REFLECTANCE_MODE_METALNESS) key |= QW_KEY_METALNESS;
  if (bc.GetBool(QW_MATERIAL_USE_ROUGHNESS)) key |= QW_KEY_ROUGHNESS;
  if (bc.GetInt32(QW_MATERIAL_ROUGHNESS_MODE) == QW_ROUGHNESS_MODE_GLOSSINESS) key |= QW_KEY_ROUGHNESS_INVERTED;
  if (bc.GetBool(QW_MATERIAL_USE_LUMINOSITY)) key |= QW_KEY_LUMINOSITY;
  if (bc.GetBool(QW_MATERIAL_USE_CAVITY)) key |= QW_KEY_CAVITY;
  if (bc.GetBool(QW_MATERIAL_USE_TRANSPARENCY))
    key |= documentInt(document, hk::DOCUMENT_TRANSPARENCY) != 0 ? QW_KEY_TRANSPARENCY_BLEND
                                                                 : QW_KEY_TRANSPARENCY_STIPPLE;
  // Until their bakes arrive, normal and bump maps stay out of the program.
  if (bc.GetBool(QW_MATERIAL_USE_NORMAL) && slots.isSlotBaked(QW_MATERIAL_NORMAL_SHADER)) key |= QW_KEY_NORMAL;
  if (bc.GetBool(QW_MATERIAL_USE_BUMP) && slots.isSlotBaked(QW_MATERIAL_BUMP_SHADER)) key |= QW_KEY_BUMP;
  if (bc.GetBool(QW_MATERIAL_PARALLAX) && (key & QW_KEY_BUMP)) key |= QW_KEY_PARALLAX;
  if (!bc.GetBool(QW_MATERIAL_NO_HEIGHT_NORMALS)) key |= QW_KEY_HEIGHT_NORMALS;
  if (bc.GetBool(QW_MATERIAL_USE_REFRACTION)) key |= QW_KEY_REFRACTION;
  return key;
}

bool qwMaterialKeyPhase(qw_Material& material, hk::Node* node, hk::ViewportShaderRecord* record) {
  // Starts inactive with key 0. With GL materials off in the document, the phase answers true
  // before any key block is allocated.
  material.glInactive = 1;
  material.shaderKey = 0;
  hk::Node* doc = record->document;
  if (documentInt(doc, hk::DOCUMENT_GL_MATERIALS) == 0) return true;
  unsigned char* block = hk::AllocShaderKeyBlock(record, 4);
  if (!block) return false;
  const hk::Int32 shading = documentInt(doc, hk::DOCUMENT_SHADING);
  // Only shading modes 0 and 1 get the program.
  if (shading == 0 || shading == 1) material.glInactive = 0;
  if (!material.glInactive && node) {
    material.shaderKey = qwMaterialKeyBits(node->GetDataInstance(), material.slots(), doc);
    record->needs |= QW_MATERIAL_NEEDS;
  }
  const hk::UInt32 key = material.shaderKey;
  // The key is written big-endian, so 0x00012345 gives bytes 00 01 23 45; an inactive material
  // writes four zeros.
  block[0] = static_cast<unsigned char>(key >> 24);
  block[1] = static_cast<unsigned char>(key >> 16);
  block[2] = static_cast<unsigned char>(key >> 8);
  block[3] = static_cast<unsigned char>(key);
  return true;
}

bool qwMaterialUniformsPhase(qw_Material& material, hk::ViewportShaderRecord* record) {
  uniformNameTable* table = qwMaterialPrivateData(record);
  if (!table) return false;
  // The error callback is set even for an inactive material.
  record->factory->SetErrorCallback(printShaderError);
  if (material.glInactive) return true;
  // Declares each uniform the key needs under its table entry's generated name, with the GLSL type
  // from QW_MATERIAL_UNIFORMS.
  for (hk::Int32 index : qwDeclaredUniforms(material.shaderKey)) {
    const qwUniformDecl& decl = QW_MATERIAL_UNIFORMS[index];
    record->factory->AddUniformParameter(QW_STAGE_FRAGMENT, decl.glslType, decl.name, table->entries[index].name);
  }
  return true;
}

bool qwMaterialCodePhase(qw_Material& material, hk::ViewportShaderRecord* record) {
  uniformNameTable* table = qwMaterialPrivateData(record);
  if (!table) return false;
  if (material.glInactive) return true;
  qwUniformNames names;
  // Takes names for all entries, using empty text where an entry has no name.
  for (hk::Int32 i = 0; i < QW_UNIFORM_COUNT; ++i)
    names[i] = table->entries[i].name ? table->entries[i].name->GetText() : "";
  switch (record->stage) {
    case hk::MATSTAGE_SURFACE: emit(record->factory, qwMaterialSurfaceCode(material.shaderKey, names)); break;
    case hk::MATSTAGE_LIGHT: {
      hk::Int32 count = 0;
      // The host's viewport lights decide which light passes get the shadow block.
      const hk::ViewportLightEntry* lights = hk::GetViewportLights(record->context, count);
      emit(record->factory, qwMaterialLightCode(names, qwShadowLightPositions(lights, count)));
      break;
    }
    case hk::MATSTAGE_FINAL: emit(record->factory, qwMaterialFinalCode(material.shaderKey, names)); break;
    default: break;
  }
  return true;
}

bool qwMaterialLookupPhase(qw_Material& material, hk::ViewportShaderRecord* record) {
  uniformNameTable* table = qwMaterialPrivateData(record);
  if (!table) return false;
  if (material.glInactive) return true;
  for (hk::Int32 index : qwDeclaredUniforms(material.shaderKey)) {
    uniformNameEntry& entry = table->entries[index];
    // Only declared uniforms get a fresh handle; every other entry keeps the handle it already
    // held.
    entry.handle = record->factory->GetParameterHandle(QW_STAGE_FRAGMENT, entry.name ? entry.name->GetText() : "");
  }
  return true;
}

// Routes each host shader phase to its handler; a null record or an unknown phase answers false.
bool qwMaterialViewportShader(qw_Material& material, hk::Node* node, hk::Int32 messageId, void* record) {
  auto* r = static_cast<hk::ViewportShaderRecord*>(record);
  if (!r) return false;
  switch (messageId) {
    case hk::HOST_SHADER_PHASE_KEY: return qwMaterialKeyPhase(material, node, r);
    case hk::HOST_SHADER_PHASE_UNIFORMS: return qwMaterialUniformsPhase(material, r);
    case hk::HOST_SHADER_PHASE_CODE: return qwMaterialCodePhase(material, r);
    case hk::HOST_SHADER_PHASE_LOOKUP: return qwMaterialLookupPhase(material, r);
    case hk::HOST_SHADER_PHASE_VALUES: return qwMaterialValuesPhase(material, node, r);
    default: return false;
  }
}
