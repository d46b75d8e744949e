// The QuartzWick material in the host's viewport shader system: the dispatch of the
// phases, the shader key, the per-program uniform name table, the uniform declarations
// and their lookup, and the GLSL of the surface, per-light and final parts.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "hostkit/base.h"
#include "hostkit/matshader.h"

class qw_Material;
class textureSlotTable;
namespace hk {
class Container;
class Node;
}  // namespace hk

// Bits of the shader key: everything that changes the generated code.
enum : hk::UInt32 {
  QW_KEY_ALBEDO = 0x1,
  QW_KEY_REFLECTANCE = 0x2,
  QW_KEY_ROUGHNESS = 0x4,
  QW_KEY_LUMINOSITY = 0x8,
  QW_KEY_CAVITY = 0x10,
  QW_KEY_TRANSPARENCY_STIPPLE = 0x20,
  QW_KEY_TRANSPARENCY_BLEND = 0x40,
  QW_KEY_NORMAL = 0x80,
  QW_KEY_BUMP = 0x100,
  QW_KEY_REFRACTION = 0x200,
  QW_KEY_METALNESS = 0x400,
  QW_KEY_ROUGHNESS_INVERTED = 0x800,
  QW_KEY_PARALLAX = 0x1000,
  QW_KEY_HEIGHT_NORMALS = 0x4000,
};
constexpr hk::UInt32 QW_KEY_TRANSPARENCY = QW_KEY_TRANSPARENCY_STIPPLE | QW_KEY_TRANSPARENCY_BLEND;

// Inputs of the host's program that the generated code reads.
constexpr hk::UInt64 QW_MATERIAL_NEEDS = hk::SHADER_NEEDS_UVW | hk::SHADER_NEEDS_TANGENTS |
                                         hk::SHADER_NEEDS_OBJECTMATRIX | hk::SHADER_NEEDS_NORMAL |
                                         hk::SHADER_NEEDS_VIEW | hk::SHADER_NEEDS_POSITION |
                                         hk::SHADER_NEEDS_LIGHTS | hk::SHADER_NEEDS_SHADOWS;
static_assert(QW_MATERIAL_NEEDS == 0x80320138);

// The uniforms of the table, by index.
enum : hk::Int32 {
  QW_U_ALBEDO_COLOR = 0,
  QW_U_ALBEDO_TEXTURE = 1,
  QW_U_REFLECTANCE_COLOR = 2,
  QW_U_REFLECTANCE_TEXTURE = 3,
  QW_U_REFLECTANCE_INTENSITY = 4,
  QW_U_ROUGHNESS_INTENSITY = 5,
  QW_U_ROUGHNESS_TEXTURE = 6,
  QW_U_LUMINOSITY_COLOR = 7,
  QW_U_LUMINOSITY_TEXTURE = 8,
  QW_U_CAVITY_INTENSITY = 9,
  QW_U_CAVITY_TEXTURE = 10,
  QW_U_TRANSPARENCY_INTENSITY = 11,
  QW_U_TRANSPARENCY_TEXTURE = 12,
  QW_U_TRANSPARENCY_PARAMS = 13,
  QW_U_REFRACTION_COLOR = 14,
  QW_U_REFRACTION_TEXTURE = 15,
  QW_U_NORMAL_INTENSITY = 16,
  QW_U_NORMAL_TEXTURE = 17,
  QW_U_NORMAL_PARAMS = 18,
  QW_U_NORMAL_STICK = 19,
  QW_U_BUMP_INTENSITY = 20,
  QW_U_BUMP_TEXTURE = 21,
  QW_U_POM_PARAMS = 22,
  QW_U_SPECULAR_CUBEMAP = 23,
  QW_U_AMBIENT_CUBEMAP = 24,
  QW_U_SKY_MATRIX = 25,
  QW_U_AMBIENT_INTENSITY = 26,
  QW_U_SPECULAR_INTENSITY = 27,
  QW_U_CUBEMAP_BIAS = 28,
  QW_U_ENV_SHADOW_PARAMS = 29,
  QW_U_UNUSED = 30,
  QW_U_TILE_PARAMS = 31,
  QW_UNIFORM_COUNT = 32,
};

struct qwUniformDecl {
  const char* name;  // null: the index is not used
  hk::Int32 glslType;
};
extern const qwUniformDecl QW_MATERIAL_UNIFORMS[QW_UNIFORM_COUNT];

// The material's private data of one program: the GLSL name the factory gave each
// uniform and its handle.
struct uniformNameEntry {
  hk::GLUniformName* name = nullptr;
  hk::GLUniformHandle handle = hk::GLUNIFORM_NONE;
};
struct uniformNameTable {
  uniformNameEntry entries[QW_UNIFORM_COUNT];
};

// The sampler names the code declares itself; the values phase binds them.
constexpr const char* QW_SPECULAR_CUBE_SAMPLER = "qw_specularcube";
constexpr const char* QW_AMBIENT_CUBE_SAMPLER = "qw_ambientcube";

// Dispatch of the host's viewport shader message; false for an unknown message.
bool qwMaterialViewportShader(qw_Material& material, hk::Node* node, hk::Int32 messageId, void* record);

// Each phase answers as the host expects (false: the private data or the key block could
// not be had).
bool qwMaterialKeyPhase(qw_Material& material, hk::Node* node, hk::ViewportShaderRecord* record);
bool qwMaterialUniformsPhase(qw_Material& material, hk::ViewportShaderRecord* record);
bool qwMaterialCodePhase(qw_Material& material, hk::ViewportShaderRecord* record);
bool qwMaterialLookupPhase(qw_Material& material, hk::ViewportShaderRecord* record);

// The material's table for the record's program, made on first request; null when it
// cannot be had. Advances the record's private-data counter and offset.
uniformNameTable* qwMaterialPrivateData(hk::ViewportShaderRecord* record);

// The key bits of the material's parameters and baked slots; the document decides
// between stippled and blended transparency.
hk::UInt32 qwMaterialKeyBits(const hk::Container& bc, const textureSlotTable& slots, hk::Node* document);

// Indices of the uniforms declared under `key`, in declaration order.
std::vector<hk::Int32> qwDeclaredUniforms(hk::UInt32 key);

// GLSL of one part: global text pieces and body lines, each one factory call.
struct qwGlslPart {
  std::vector<std::string> globals;
  std::vector<std::string> lines;
};
using qwUniformNames = std::array<std::string, QW_UNIFORM_COUNT>;
// Positions in the view's light list of the lights that take part in the environment
// shadow: every light but an ambient one whose shadow is switched on.
std::vector<hk::Int32> qwShadowLightPositions(const hk::ViewportLightEntry* lights, hk::Int32 count);
// Surface part (stage 2), per-light part (stage 3: `shadowLights` are the positions of
// the lights that take part in the environment shadow) and final part (stage 4).
qwGlslPart qwMaterialSurfaceCode(hk::UInt32 key, const qwUniformNames& names);
qwGlslPart qwMaterialLightCode(const qwUniformNames& names, const std::vector<hk::Int32>& shadowLights);
qwGlslPart qwMaterialFinalCode(hk::UInt32 key, const qwUniformNames& names);

// Compile-error callback of the factory: the message as one console line.
hk::Int32 printShaderError(void* context, const char* message);
