// Plug-in materials in the viewport: the host's GL program factory for materials and
// the five phases through which it asks a material (MaterialData::ViewportShaderMessage)
// for its part of a program.
//
// Call order, per frame (View::Draw), for every object part whose texture tag links a
// plug-in material, while the document's settings allow it (DOCUMENT_GL_MATERIALS not 0,
// DOCUMENT_SHADING 0 or 1; DOCUMENT_TRANSPARENCY 1 blends the part by its alpha):
//   1. KEY      - the host makes a fresh record (context, document) and asks for the
//                 material's key. The material takes part only when it answers true AND
//                 allocated a key block (AllocShaderKeyBlock); otherwise the part is drawn
//                 with the host's plain material.
//   2. program lookup by (material plug-in type, key bytes, the view's light types and
//      shadow switches: the per-light code is compiled in). Only for a new program:
//        UNIFORMS  - declarations (AddUniformParameter), the compile-error callback;
//        CODE      - record.stage = MATSTAGE_SURFACE, then MATSTAGE_LIGHT once per view
//                    light (the host wraps each answer in its own block with LIGHT_INDEX
//                    and LIGHT_SOURCE_TYPE defined), then MATSTAGE_FINAL;
//        the host compiles (errors go to the material's callback);
//        LOOKUP    - handles of the declared uniforms (GetParameterHandle); the host first
//                    clears every handle slot of the private data (its "by address"
//                    callback) and afterwards checks them (its "by value" callback).
//   3. per draw: the program is bound, VALUES sets uniforms and uploads textures (the
//      program stays current until the draw), the mesh is drawn, the program unbound.
// Every phase record starts with privateCounter 0 and privateOffset 0; a material
// raises the counter and asks GetPrivateData with the new value.
// Everything runs on the thread that holds the viewport context; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hostkit/base.h"
#include "hostkit/glfactory.h"

namespace hk {

class Bitmap;
class Document;
class Node;
class View;

// Message ids of ViewportShaderMessage, in the order the host sends them.
enum : Int32 {
  HOST_SHADER_PHASE_KEY = 450000200,       // the material writes its key (answer false: no key block)
  HOST_SHADER_PHASE_UNIFORMS = 450000201,  // declares its uniforms (new programs only)
  HOST_SHADER_PHASE_CODE = 450000202,      // adds GLSL for record.stage (new programs only)
  HOST_SHADER_PHASE_LOOKUP = 450000203,    // resolves uniform handles (new programs only)
  HOST_SHADER_PHASE_VALUES = 450000204,    // sets values and textures (every draw)
};

// Code stages of a material program's fragment main (record.stage in the code phase).
enum : Int32 {
  MATSTAGE_SURFACE = 2,  // once, before the lights
  MATSTAGE_LIGHT = 3,    // once per view light, in its own block (LIGHT_INDEX, LIGHT_SOURCE_TYPE)
  MATSTAGE_FINAL = 4,    // once, after the lights; writes ocolor
};

// Inputs a material says its code reads (record.needs). This host provides every one of
// them to every material program whatever the mask; the mask is kept for the record.
enum : UInt64 {
  SHADER_NEEDS_UVW = 0x8,                // uvw, uvw_orig (texture coordinates, mapped and not)
  SHADER_NEEDS_TANGENTS = 0x10,          // du, dv (tangent and binormal)
  SHADER_NEEDS_OBJECTMATRIX = 0x20,      // objectmatrix_n (object to world normal matrix)
  SHADER_NEEDS_NORMAL = 0x100,           // normal, N
  SHADER_NEEDS_VIEW = 0x20000,           // V, eyeposition
  SHADER_NEEDS_POSITION = 0x100000,      // var_texcoord[0] (world position)
  SHADER_NEEDS_LIGHTS = 0x200000,        // L, H, lightcolorD
  SHADER_NEEDS_SHADOWS = 0x80000000ull,  // lightshadow, shadowcolor
};

// Size of the key block a material may ask for (bytes), at most.
inline constexpr Int32 SHADER_KEY_MAX_BYTES = 64;

// Light types of ViewportLightEntry::type and of LIGHT_SOURCE_TYPE in GLSL (RT_LT_*).
enum : Int32 {
  VPLIGHT_POINT = 0,     // RT_LT_POINT: the host's point light
  VPLIGHT_SPOT = 1,      // RT_LT_SPOT
  VPLIGHT_DISTANT = 3,   // RT_LT_DISTANT
  VPLIGHT_AMBIENT = 50,  // RT_LT_AMBIENT: light without direction (this host lists none)
};

// One light of the viewport light list. Plug-ins read this binary layout directly: the
// type is the 32-bit value at byte 44 and the shadow switch the 32-bit value at byte 48.
struct ViewportLightEntry {
  Node* object;         // the light object; null for the host's default light
  float position[3];    // world position
  float direction[3];   // where the light travels, unit length
  float color[3];       // colour x brightness, linear
  Int32 type;           // VPLIGHT_*
  Int32 shadow;         // non-zero: the light casts shadows (lightshadow may be below 1)
  Int32 reserved;
  float shadowColor[3];  // shadowcolor in GLSL: its shadow's colour, linear
};
static_assert(offsetof(ViewportLightEntry, type) == 44, "light entry layout");
static_assert(offsetof(ViewportLightEntry, shadow) == 48, "light entry layout");

// What a phase record's first field points at: the view being drawn and its light list.
struct ViewportDrawContext;
// The lights of the view (same order as View::GetLight); count 0 and null for none.
HK_API const ViewportLightEntry* GetViewportLights(const ViewportDrawContext* context, Int32& count);
HK_API View* GetViewportView(const ViewportDrawContext* context);

class MaterialProgramFactory;

// The record every phase gets by pointer. Fields in this order.
struct ViewportShaderRecord {
  ViewportDrawContext* context = nullptr;    // drawing context (view, light list)
  Document* document = nullptr;              // the document being drawn
  unsigned char* keyBlock = nullptr;                 // key bytes, from AllocShaderKeyBlock (key phase)
  Int32 keySize = 0;                         // ... and their count
  UInt64 needs = 0;                          // SHADER_NEEDS_* the material ORs in (key phase)
  MaterialProgramFactory* factory = nullptr; // the program being built or used (not in the key phase)
  Int32 privateCounter = 0;                  // raised by 1 by each party that asks for private data
  Int64 privateOffset = 0;                   // advanced by 4 along with the counter
  Int32 stage = 0;                           // MATSTAGE_* (code phase)
  // Values phase only:
  void* uploadContext = nullptr;             // handed on unchanged to UploadTexture
  Node* tilingNode = nullptr;                // the texture tag drawn with (TEXTURETAG_* tiling), may be null
};

// Allocates the record's key block (zeroed), tied to the record: the host frees it.
// Null for a size outside 1..SHADER_KEY_MAX_BYTES or a block already given.
HK_API unsigned char* AllocShaderKeyBlock(ViewportShaderRecord* record, Int32 bytes);

// A uniform's GLSL name as the factory chose it. Made and destroyed through the host.
class HK_API GLUniformName {
 public:
  static GLUniformName* Alloc();
  static void Free(GLUniformName*& name);
  const char* GetText() const;  // "" until AddUniformParameter fills it
  GLUniformName(const GLUniformName&) = delete;
  GLUniformName& operator=(const GLUniformName&) = delete;

 private:
  friend struct GLUniformNameAccess;
  GLUniformName() = default;
  ~GLUniformName() = default;
  String text_;
};

// A uniform's handle in a program (pointer-sized); GLUNIFORM_NONE when not used.
using GLUniformHandle = std::intptr_t;
inline constexpr GLUniformHandle GLUNIFORM_NONE = 0;

// A material's private data per program: made on the first GetPrivateData with a counter
// value, freed with the program. `context` is the host's own (pass it on unchanged).
struct MaterialPrivateCallbacks {
  void* (*make)(void* context) = nullptr;              // null: could not be made
  void (*free)(void* data, void* context) = nullptr;  // null data: nothing
  // Hands the address of each handle slot in the data to VisitUniformHandleSlot(slot, context);
  // true when every visit answered true (stops at the first false).
  bool (*byAddress)(void* data, void* context) = nullptr;
  // Hands each handle's value to VisitUniformHandle(handle, context); same answer rule.
  bool (*byValue)(void* data, void* context) = nullptr;
};
// The host services the two handle callbacks call. Before the lookup phase the host
// clears every slot (VisitUniformHandleSlot sets it to GLUNIFORM_NONE); after it, the host
// checks that each handle is none or belongs to the program (VisitUniformHandle).
HK_API bool VisitUniformHandleSlot(GLUniformHandle* slot, void* context);
HK_API bool VisitUniformHandle(GLUniformHandle handle, void* context);

// Compile-error callback: the context is the host's, the text the compiler's log. Answer 0.
using MaterialShaderErrorCallback = Int32 (*)(void* context, const char* message);

// Upload flags (UploadTexture).
enum : UInt32 {
  TEXUPLOAD_REPEAT = 0x1,       // wrap: repeat (else clamp to edge)
  TEXUPLOAD_LINEAR = 0x2,       // linear filtering (else nearest)
  TEXUPLOAD_MIPMAPS = 0x4,      // mipmaps, trilinear with TEXUPLOAD_LINEAR
  TEXUPLOAD_ANISOTROPIC = 0x40, // anisotropic filtering, up to the anisotropy argument
  TEXUPLOAD_SRGB = 0x1000,      // colour data in sRGB, sampled as linear
};
// Upload arguments materials pass as plain numbers.
inline constexpr Int32 TEXUPLOAD_DEFAULT_ANISOTROPY = 10;  // largest anisotropy asked for
inline constexpr Int32 TEXUPLOAD_MAX_SIZE = 8192;          // larger bitmaps are scaled down to fit
inline constexpr Int32 TEXUPLOAD_UNIT_AUTO = 0;            // unit argument: the host picks the next free unit
                                                           // (above 0 and not 14/15/16: that unit)
// Texture units the host never uses for a material program: the material binds its own
// textures there (cube maps) with plain GL. Unit VIEWPORT_SHADOW_UNIT (14, viewport.h) is
// the host's: its shadow maps, bound after the values phase; uploads never land there.
inline constexpr Int32 MATERIAL_RESERVED_UNIT_A = 15;
inline constexpr Int32 MATERIAL_RESERVED_UNIT_B = 16;

// The program of one (material plug-in type, key). Owned by the host; a material sees it
// through record.factory in every phase but the key phase.
class HK_API MaterialProgramFactory {
 public:
  virtual ~MaterialProgramFactory();

  // The private data under `index` (the record's counter after raising it); made through
  // callbacks.make on first request; null when it cannot be made.
  virtual void* GetPrivateData(Int32 index, const MaterialPrivateCallbacks& callbacks) = 0;
  // Where compile and link errors go (without one: the console).
  virtual void SetErrorCallback(MaterialShaderErrorCallback callback) = 0;

  // Uniforms phase: declares `uniform <type> <name>` (GLSTAGE_FRAGMENT; GLSLTYPE_*) and
  // writes the GLSL name the host gives it into `out`. False for an unknown type or stage,
  // an empty name, or outside the uniforms phase.
  virtual bool AddUniformParameter(Int32 stage, Int32 glslType, const char* name, GLUniformName* out) = 0;
  // Code phase: text before main (functions, declarations), and one statement line of the
  // current stage's body. Stage GLSTAGE_FRAGMENT only.
  virtual void AddGlobalCode(Int32 stage, const char* code) = 0;
  virtual void AddLine(Int32 stage, const char* line) = 0;
  // Lookup phase (and later): the handle of a declared uniform by its GLSL name;
  // GLUNIFORM_NONE when the linked program does not use it.
  virtual GLUniformHandle GetParameterHandle(Int32 stage, const char* glslName) const = 0;

  // Values phase: setters on the bound program; GLUNIFORM_NONE is ignored.
  virtual void SetFloat(GLUniformHandle h, float v) = 0;
  virtual void SetVec2(GLUniformHandle h, float x, float y) = 0;
  virtual void SetVec3(GLUniformHandle h, float x, float y, float z) = 0;
  virtual void SetVec3(GLUniformHandle h, const Vector& v, double w = 1.0) = 0;  // w unused
  virtual void SetVec4(GLUniformHandle h, float x, float y, float z, float w) = 0;
  virtual void SetMat3(GLUniformHandle h, const float m[9]) = 0;  // three columns
  virtual void SetInt(GLUniformHandle h, Int32 v) = 0;
  virtual void SetIVec2(GLUniformHandle h, Int32 x, Int32 y) = 0;
  // Uploads `bitmap` as a 2D texture for the sampler `h` and binds it to a texture unit of
  // its own (never MATERIAL_RESERVED_UNIT_*), setting the sampler to that unit; `flags`
  // TEXUPLOAD_*, `anisotropy` the most anisotropic filtering, `maxSize` the largest side
  // (bigger bitmaps are scaled down), `unit` TEXUPLOAD_UNIT_AUTO or a unit to use. Cached per (record's material, textureIndex):
  // the same bitmap identity and `version` bind the texture uploaded before; an empty
  // bitmap never replaces a texture (the old one stays bound, answer false); anything
  // else uploads again. Answers true when the bitmap's pixels were taken (or were already
  // current). `outTexture` (may be null): the GL texture name bound, 0 for none.
  virtual bool UploadTexture(GLUniformHandle h, const Bitmap* bitmap, Int32 version, void* uploadContext,
                             Int32 textureIndex, UInt32 flags, Int32 anisotropy, Int32 maxSize, Int32 unit,
                             Int32* outTexture) = 0;

  // The GL program name (0 while not compiled), and whether it compiled.
  virtual UInt32 GetProgram() const = 0;
  virtual bool IsCompiled() const = 0;
};

// Programs alive now, and uploaded material textures alive now (tests).
HK_API Int32 MaterialProgramCount();
HK_API Int32 MaterialTextureCount();
// Drops the material's uploaded textures (with the context current).
HK_API void FreeMaterialTextures(Node* material);
// Frees every material program (their private data through the free callbacks) and texture.
HK_API void FreeMaterialPrograms();

// Which fragments of a part a draw keeps. With blended transparency (DOCUMENT_TRANSPARENCY 1)
// View::Draw draws opaque fragments first with depth writes, then, after everything opaque
// and the backgrounds, the see-through ones (alpha below 1) of each object from back to
// front, its back faces before its front faces, blended, without depth or normal writes.
enum : Int32 {
  MATDRAW_ALL = 0,          // every fragment as the material leaves it
  MATDRAW_OPAQUE = 1,       // alpha 1 and above only
  MATDRAW_SEE_THROUGH = 2,  // alpha below 1 only, blended by it
};

// What one draw of a part tells a later draw of it in the same frame.
struct MaterialPartDraw {
  const void* program = nullptr;  // the host's program the key phase chose; a later draw
                                  // with it set runs no key phase
  bool seeThrough = false;        // that program can leave alpha below 1 (its code writes or
                                  // reads the output's alpha): the part needs a MATDRAW_SEE_THROUGH draw
};

// Draws the object part (a texture tag's restriction of `object`) with the material if it
// takes part; false when it does not (the caller draws the plain material). Used by
// View::Draw; the view's frame buffer is bound. `part`, when given, is filled by the draw
// and, when it names a program, reused by it.
HK_API bool DrawWithPluginMaterial(View* view, Document* doc, Node* object, Node* textureTag, Node* material,
                                   Int32 pass = MATDRAW_ALL, MaterialPartDraw* part = nullptr);

}  // namespace hk
