// Plug-in materials in the viewport: programs assembled from the host's vertex stage and
// fragment frame around what a material declares through the five shader phases, cached
// by (material type, key, light layout); textures uploaded from host bitmaps, cached by
// (material, texture index) with the bitmap identity and version they were made from.
#define GL_GLEXT_PROTOTYPES
#include <GL/glcorearb.h>

#include "hostkit/matshader.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "hostkit/bitmap.h"
#include "hostkit/geometry.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/plugin.h"
#include "hostkit/viewport.h"
#include "host_internal.h"

namespace hk {

// The default answers false to every phase, so a material that does not override it never gets a
// viewport program.
bool MaterialData::ViewportShaderMessage(Node*, Int32, void*) { return false; }

MaterialProgramFactory::~MaterialProgramFactory() = default;

// Built for each draw from the view's lights, and reached by the material through the record's
// context.
struct ViewportDrawContext {
  View* view = nullptr;
  std::vector<ViewportLightEntry> lights;
};

// Gives a count of 0 and a null array both when there is no context and when the view has no
// lights.
const ViewportLightEntry* GetViewportLights(const ViewportDrawContext* context, Int32& count) {
  count = context ? Int32(context->lights.size()) : 0;
  return count > 0 ? context->lights.data() : nullptr;
}

View* GetViewportView(const ViewportDrawContext* context) { return context ? context->view : nullptr; }

// Allows one block per record, so a second call returns null. The block is zero-filled so that
// bytes the material leaves alone compare equal in the program key, and the draw frees it with
// MemFree once it has copied the key.
unsigned char* AllocShaderKeyBlock(ViewportShaderRecord* record, Int32 bytes) {
  if (!record || record->keyBlock || bytes < 1 || bytes > SHADER_KEY_MAX_BYTES) return nullptr;
  auto* block = static_cast<unsigned char*>(MemAlloc(std::size_t(bytes), __FILE__, __LINE__));
  if (!block) return nullptr;
  std::memset(block, 0, std::size_t(bytes));
  record->keyBlock = block;
  record->keySize = bytes;
  return block;
}

struct GLUniformNameAccess {
  static void Set(GLUniformName* n, const std::string& text) { n->text_ = String(text.c_str()); }
  // Returns null instead of throwing when allocation fails.
  static GLUniformName* Make() { return new (std::nothrow) GLUniformName(); }
  static void Destroy(GLUniformName* n) { delete n; }
};

GLUniformName* GLUniformName::Alloc() { return GLUniformNameAccess::Make(); }
// Also nulls the caller's pointer so it cannot be freed twice.
void GLUniformName::Free(GLUniformName*& name) {
  GLUniformNameAccess::Destroy(name);
  name = nullptr;
}
const char* GLUniformName::GetText() const { return text_.str().c_str(); }

namespace {

// What the handle services do for the host (the context of the two handle callbacks).
struct HandleVisit {
  // Clear has the material's handle slots reset; Check has each handle tested against the
  // program's uniform locations.
  enum Mode { Clear, Check } mode = Clear;
  std::vector<GLint> locations;  // Check: the program's uniform locations
};

// Attribute locations of the host's vertex stage.
enum : GLuint { kPosition = 0, kNormal = 1, kUV = 2, kTangent = 3, kBinormal = 4 };

// The five inputs are bound to locations 0 to 4 in Compile, in the same order as the five vec3
// values of each vertex in DrawWithPluginMaterial.
const char* const kVertexStage = R"(#version 150 core
in vec3 hk_aPosition;
in vec3 hk_aNormal;
in vec3 hk_aUV;
in vec3 hk_aTangent;
in vec3 hk_aBinormal;
uniform mat4 hk_viewProjection;
uniform mat4 hk_model;
uniform mat3 hk_normalMatrix;
out vec3 hk_vPosition;
out vec3 hk_vNormal;
out vec3 hk_vUV;
out vec3 hk_vTangent;
out vec3 hk_vBinormal;
void main() {
  vec4 world = hk_model * vec4(hk_aPosition, 1.0);
  hk_vPosition = world.xyz;
  hk_vNormal = hk_normalMatrix * hk_aNormal;
  hk_vTangent = mat3(hk_model) * hk_aTangent;
  hk_vBinormal = mat3(hk_model) * hk_aBinormal;
  hk_vUV = hk_aUV;  // mapped by the texture tag already: u x tiles + offset
  gl_Position = hk_viewProjection * world;
}
)";

// The fragment frame before the material's uniforms and global code. Every name a
// material's code may read is declared here or at the top of main (listed in
// host/README.md).
const char* const kFragmentHead = R"(#version 150 core
#define texture2D texture
#define RT_LT_POINT 0
#define RT_LT_SPOT 1
#define RT_LT_DISTANT 3
#define RT_LT_AMBIENT 50
in vec3 hk_vPosition;
in vec3 hk_vNormal;
in vec3 hk_vUV;
in vec3 hk_vTangent;
in vec3 hk_vBinormal;
out vec4 hk_fragColor;
out vec4 hk_fragNormal;
uniform int hk_uvWrap;      // 1: uvw is wrapped into its tile (the tag tiles, or there is no tag)
uniform vec2 hk_uvOffset;  // the tag's offsets (0 without a tag)
uniform vec3 eyeposition;
uniform mat3 objectmatrix_n;
uniform vec2 hk_spotCos;
uniform int hk_lightType[8];
uniform vec3 hk_lightPosition[8];
uniform vec3 hk_lightDirection[8];
uniform vec3 hk_lightColor[8];
uniform vec3 hk_lightShadowColor[8];
uniform int hk_drawPass;  // 0 all, 1 opaque, 2 see-through back faces, 3 see-through front faces
vec4 ocolor;
// Direction to light i and its colour at the fragment (spot cone applied).
void hk_light(int i, vec3 p, out vec3 l, out vec3 c) {
  c = hk_lightColor[i];
  if (hk_lightType[i] == RT_LT_DISTANT) {
    l = -hk_lightDirection[i];
  } else {
    l = normalize(hk_lightPosition[i] - p);
    if (hk_lightType[i] == RT_LT_SPOT) c *= smoothstep(hk_spotCos.y, hk_spotCos.x, dot(-l, hk_lightDirection[i]));
  }
}
)";

// The material's 2D lookups. Where uvw wraps into the next tile, a 2 x 2 block of pixels
// holds coordinates a whole tile apart, and the sampler, which sizes its footprint from the
// block, would draw a line of the texture's smallest level (or an anisotropic smear) along
// the border. Such a block is moved onto the surface's unwrapped coordinate by whole tiles,
// all four pixels together: the same texels for a repeating texture. The host's code
// placed before this keeps the built-in lookup.
const char* const kSampling = R"(vec2 hk_runOn(vec2 c) {
  float jump = any(greaterThan(abs(dFdx(c)) + abs(dFdy(c)), vec2(0.5))) ? 1.0 : 0.0;
  jump += abs(dFdx(jump));
  jump += abs(dFdy(jump));
  return jump > 0.0 ? c + floor(hk_vUV.xy - c + 0.5) : c;
}
vec4 hk_texture(sampler2D s, vec2 c) { return texture(s, hk_runOn(c)); }
vec4 hk_texture(sampler2D s, vec2 c, float bias) { return texture(s, hk_runOn(c), bias); }
vec4 hk_texture(samplerCube s, vec3 c) { return texture(s, c); }
vec4 hk_texture(samplerCube s, vec3 c, float bias) { return texture(s, c, bias); }
#undef texture2D
#define texture2D hk_texture
#define texture hk_texture
)";

// Top of main: the inputs a material reads.
const char* const kMainHead = R"(void main() {
  // uvw: the tag's coordinate (u x tiles + offset) within its tile, so 0..1 wherever the
  // tag lays the texture (a tag that does not tile lays it once, and uvw leaves 0..1 beyond
  // it); uvw_orig: the coordinate before the offsets, 0 to the tile counts across the surface.
  vec3 uvw = hk_uvWrap != 0 ? vec3(fract(hk_vUV.xy), hk_vUV.z) : hk_vUV;
  vec3 uvw_orig = vec3(hk_vUV.xy - hk_uvOffset, hk_vUV.z);
  vec3 du = hk_vTangent;
  vec3 dv = hk_vBinormal;
  vec3 normal = normalize(hk_vNormal);
  vec3 V = normalize(eyeposition - hk_vPosition);
  // w: +1 where the surface faces the camera, -1 on its back.
  vec4 N = vec4(normal, dot(normal, V) >= 0.0 ? 1.0 : -1.0);
  vec4 var_texcoord[1];
  var_texcoord[0] = vec4(hk_vPosition, 1.0);
  ocolor = vec4(0.0, 0.0, 0.0, 1.0);
)";

// The per-light inputs at the top of each light block.
// A light that casts shadows reads its map; the others stay fully lit.
std::string lightBlockHead(Int32 index, const ViewportLightEntry& light) {
  // Only distant and spot lights with their shadow switch on sample hk_shadow; every other light
  // gets a lightshadow of 1.0. For light 2 the block calls hk_light(2, ...) and reads
  // hk_lightShadowColor[2].
  const bool shadowed = light.shadow != 0 && (light.type == VPLIGHT_DISTANT || light.type == VPLIGHT_SPOT);
  const std::string i = std::to_string(index);
  return "  {\n#define LIGHT_INDEX " + i + "\n#define LIGHT_SOURCE_TYPE " + std::to_string(light.type) +
         "\n    vec3 L;\n    vec3 lightcolorD;\n    hk_light(" + i +
         ", hk_vPosition, L, lightcolorD);\n    vec3 H = normalize(L + V);\n"
         "    float lightshadow = " + (shadowed ? "hk_shadow(" + i + ", hk_vPosition)" : std::string("1.0")) +
         ";\n    vec3 shadowcolor = hk_lightShadowColor[" + i + "];\n";
}
// Undefining both macros lets the next light block define them afresh with its own index and type.
const char* const kLightBlockTail = "#undef LIGHT_INDEX\n#undef LIGHT_SOURCE_TYPE\n  }\n";

// Pass 1 drops see-through fragments. Pass 2 keeps only see-through back faces and pass 3 only
// see-through front faces. The normal output is flipped by N.w, so back faces report a normal that
// points at the camera.
const char* const kMainTail = R"(  // The host's draw passes (MATDRAW_*): opaque fragments, or see-through ones of one facing.
  if (hk_drawPass == 1 && ocolor.a < 1.0) discard;
  if (hk_drawPass >= 2) {
    bool front = dot(hk_vNormal, eyeposition - hk_vPosition) >= 0.0;
    if (ocolor.a >= 1.0 || front != (hk_drawPass == 3)) discard;
    ocolor.a = max(ocolor.a, 0.0);
  }
  hk_fragColor = ocolor;
  hk_fragNormal = vec4(N.xyz * N.w, 1.0);
}
)";

// Whether code can leave the output's alpha below 1: it names ocolor other than through
// a colour-only swizzle (ocolor.rgb, ocolor.x, ...). Erring towards yes costs a draw.
bool touchesAlpha(const std::string& code) {
  // A suffix counts only when no name character follows it. So "ocolor.rgb" is colour-only, while
  // "ocolor.rgba", "ocolor.a" and a bare "ocolor" all count as touching alpha.
  static const char* const kColourOnly[] = {".rgb", ".xyz", ".rg", ".xy", ".gb", ".yz", ".r", ".g", ".b",
                                            ".x",   ".y",   ".z"};
  auto isName = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  // Searching on from at + 1 finds every occurrence, including ones that overlap.
  for (std::size_t at = code.find("ocolor"); at != std::string::npos; at = code.find("ocolor", at + 1)) {
    const std::size_t end = at + 6;
    // Skips matches that are only part of a longer name, such as myocolor or ocolor2.
    if ((at > 0 && isName(code[at - 1])) || (end < code.size() && isName(code[end]))) continue;
    bool colourOnly = false;
    for (const char* s : kColourOnly) {
      const std::size_t n = std::strlen(s);
      if (code.compare(end, n, s) == 0 && (end + n >= code.size() || !isName(code[end + n]))) colourOnly = true;
    }
    if (!colourOnly) return true;
  }
  return false;
}

// The identity and version of the bitmap the texture was last filled from; a name of 0 means no GL
// texture exists.
struct Texture {
  UInt64 identity = 0;
  Int32 version = 0;
  GLuint name = 0;
};

// Textures per (material, texture index); the node's serial keeps a later node at a freed
// material's address from finding that material's textures. An entry goes with its
// material (Node::Free) or with the programs.
using TextureKey = std::tuple<const Node*, UInt64, Int32>;
std::map<TextureKey, Texture>& textures() {
  static std::map<TextureKey, Texture> t;
  return t;
}

// What a draw hands its uploads (record.uploadContext).
struct DrawState {
  // The material whose textures the uploads key on.
  Node* material = nullptr;
  // The next texture unit that takeUnit will consider.
  Int32 nextUnit = 0;
};

// Hands out units upward from 0 within one draw, stepping over the two material units and the
// shadow unit that are reserved.
Int32 takeUnit(DrawState& ds) {
  while (ds.nextUnit == MATERIAL_RESERVED_UNIT_A || ds.nextUnit == MATERIAL_RESERVED_UNIT_B ||
         ds.nextUnit == VIEWPORT_SHADOW_UNIT)
    ++ds.nextUnit;
  return ds.nextUnit++;
}

bool hasAnisotropy() {
  // Computed once on the first call by scanning the extension list of the context that is current
  // at that moment.
  static const bool has = [] {
    GLint n = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &n);
    for (GLint i = 0; i < n; ++i) {
      const char* e = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, GLuint(i)));
      if (e && (std::strcmp(e, "GL_EXT_texture_filter_anisotropic") == 0 ||
                std::strcmp(e, "GL_ARB_texture_filter_anisotropic") == 0))
        return true;
    }
    return false;
  }();
  return has;
}

// Fills the bound 2D texture from the bitmap (scaled down to maxSize at most).
bool fillTexture(const Bitmap* bmp, UInt32 flags, Int32 anisotropy, Int32 maxSize) {
  const Bitmap* src = bmp;
  Bitmap* scaled = nullptr;
  Int32 w = bmp->GetBw(), h = bmp->GetBh();
  // Keeps the aspect ratio, with each side at least 1 pixel. For example, 4096 x 1024 with maxSize
  // 2048 gives s = 0.5 and 2048 x 512; 5000 x 2 gives 2048 x 1.
  if (maxSize > 0 && (w > maxSize || h > maxSize)) {
    const double s = double(maxSize) / double(std::max(w, h));
    const Int32 sw = std::max(1, Int32(w * s)), sh = std::max(1, Int32(h * s));
    scaled = Bitmap::Alloc(__FILE__, __LINE__);
    if (!scaled || scaled->Init(sw, sh, bmp->GetBt()) != IMAGERESULT_OK || !bmp->ScaleIt(scaled)) {
      Bitmap::Free(scaled);
      return false;
    }
    src = scaled;
    w = sw;
    h = sh;
  }
  const bool eightBit = src->GetBt() <= 32, sixteenBit = IsSixteenBit(src->GetBt());
  // Every format is read as RGBA float, one row at a time, and the GL converts it into the
  // internal format chosen below.
  std::vector<float> px(std::size_t(w) * std::size_t(h) * 4u);
  for (Int32 y = 0; y < h; ++y) src->GetPixelCnt(0, y, w, px.data() + std::size_t(y) * std::size_t(w) * 4u, PIXELFORMAT_RGBA_F32);
  // The scaled copy is no longer needed once its pixels are read; when no scaling happened, scaled
  // is null.
  Bitmap::Free(scaled);
  // 16-bit colour goes up decoded, as float data; 16-bit data keeps its codes.
  const bool decoded = sixteenBit && (flags & TEXUPLOAD_SRGB);
  if (decoded) DecodeSrgbRgba(px.data(), std::size_t(w) * std::size_t(h));
  // Tight rows of four floats are always 4-byte aligned; the caller's alignment is restored after
  // the upload.
  GLint align = 4;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &align);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  GLint unpackBuffer = 0;
  // With a pixel unpack buffer bound, the last argument of glTexImage2D would be read as an offset
  // into it, so the buffer is unbound for the upload and restored afterwards.
  glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpackBuffer);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  // 8-bit colour data is stored encoded and decoded by the sampler; float data is linear.
  const GLenum internal = eightBit                 ? ((flags & TEXUPLOAD_SRGB) ? GL_SRGB8_ALPHA8 : GL_RGBA8)
                          : sixteenBit && !decoded ? GL_RGBA16
                                                   : GL_RGBA16F;
  glTexImage2D(GL_TEXTURE_2D, 0, GLint(internal), w, h, 0, GL_RGBA, GL_FLOAT, px.data());
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, GLuint(unpackBuffer));
  glPixelStorei(GL_UNPACK_ALIGNMENT, align);
  const GLint wrap = (flags & TEXUPLOAD_REPEAT) ? GL_REPEAT : GL_CLAMP_TO_EDGE;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
  const bool linear = flags & TEXUPLOAD_LINEAR, mips = flags & TEXUPLOAD_MIPMAPS;
  // Mipmaps are generated from the level just uploaded, before the minification filter is chosen
  // to use them.
  if (mips) glGenerateMipmap(GL_TEXTURE_2D);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, linear ? GL_LINEAR : GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER,
                  mips ? (linear ? GL_LINEAR_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST) : (linear ? GL_LINEAR : GL_NEAREST));
  // The requested level is capped at the limit the driver reports.
  if ((flags & TEXUPLOAD_ANISOTROPIC) && anisotropy > 1 && hasAnisotropy()) {
    constexpr GLenum kMaxAnisotropy = 0x84FE, kMaxAnisotropyLimit = 0x84FF;  // the extension's enums
    GLfloat limit = 1.0f;
    glGetFloatv(kMaxAnisotropyLimit, &limit);
    glTexParameterf(GL_TEXTURE_2D, kMaxAnisotropy, std::min(GLfloat(anisotropy), limit));
  }
  return true;
}

class MatProgram;

// Programs are shared by every material of one type that gives the same key bytes under the same
// light layout.
struct ProgramKey {
  Int32 type = 0;
  std::string key;     // the key block's bytes
  std::string lights;  // type and shadow switch per view light
  // Compares lexicographically: type first, then key bytes, then the light layout.
  bool operator<(const ProgramKey& o) const {
    return std::tie(type, key, lights) < std::tie(o.type, o.key, o.lights);
  }
};

// Never destroyed at exit: a program's private data is freed through the plug-in's code,
// which may be gone by then. Programs live as long as the viewport context serves the
// plug-in: they go when its session ends (FreeMaterialProgramsOfPlugin) or with
// FreeMaterialPrograms.
std::map<ProgramKey, std::unique_ptr<MatProgram>>& programs() {
  static auto* p = new std::map<ProgramKey, std::unique_ptr<MatProgram>>();
  return *p;
}

// The factory a material talks to during the shader phases. It collects uniform declarations,
// global code and one body per stage. After Compile it holds the linked program and the host's
// uniform locations, and during the values phase it sets uniforms and binds textures.
class MatProgram final : public MaterialProgramFactory {
 public:
  // Each private data is handed back to the free callback it was made with, together with this
  // factory.
  ~MatProgram() override {
    for (auto& [index, pd] : private_)
      if (pd.callbacks.free) pd.callbacks.free(pd.data, this);
    if (program_) glDeleteProgram(program_);
  }

  // One private data per index. A later call returns the stored data whatever callbacks it brings,
  // and a failed make stores nothing, so the next call tries again.
  void* GetPrivateData(Int32 index, const MaterialPrivateCallbacks& callbacks) override {
    auto it = private_.find(index);
    if (it != private_.end()) return it->second.data;
    if (!callbacks.make) return nullptr;
    void* data = callbacks.make(this);
    if (!data) return nullptr;
    private_[index] = {data, callbacks};
    return data;
  }
  void SetErrorCallback(MaterialShaderErrorCallback callback) override { onError_ = callback; }

  // Accepted only in the uniforms phase and for the fragment stage. The numbered prefix keeps
  // repeated names apart: two "color" uniforms become mu0_color and mu1_color. The material writes
  // the name it gets back into its code.
  bool AddUniformParameter(Int32 stage, Int32 glslType, const char* name, GLUniformName* out) override {
    const char* t = glslTypeName(glslType);
    if (phase_ != HOST_SHADER_PHASE_UNIFORMS || stage != GLSTAGE_FRAGMENT || !t || !name || !*name || !out)
      return false;
    const std::string glsl = "mu" + std::to_string(uniforms_.size()) + "_" + name;
    uniforms_.push_back("uniform " + std::string(t) + " " + glsl + ";\n");
    GLUniformNameAccess::Set(out, glsl);
    return true;
  }
  void AddGlobalCode(Int32 stage, const char* code) override {
    // Global code is accepted in any code-phase stage and always lands before main.
    if (phase_ == HOST_SHADER_PHASE_CODE && stage == GLSTAGE_FRAGMENT && code) global_ += std::string(code) + "\n";
  }
  void AddLine(Int32 stage, const char* line) override {
    if (phase_ == HOST_SHADER_PHASE_CODE && stage == GLSTAGE_FRAGMENT && line && body_)
      *body_ += "    " + std::string(line) + "\n";
  }
  // Handles are locations shifted up by one (location 3 gives handle 4), and loc() takes the one
  // back off.
  GLUniformHandle GetParameterHandle(Int32 stage, const char* glslName) const override {
    if (!program_ || stage != GLSTAGE_FRAGMENT || !glslName) return GLUNIFORM_NONE;
    const GLint loc = glGetUniformLocation(program_, glslName);
    return loc >= 0 ? GLUniformHandle(loc) + 1 : GLUNIFORM_NONE;
  }

  // The setters write to whichever program is in use; DrawWithPluginMaterial makes this one
  // current before the values phase.
  void SetFloat(GLUniformHandle h, float v) override {
    if (h != GLUNIFORM_NONE) glUniform1f(loc(h), v);
  }
  void SetVec2(GLUniformHandle h, float x, float y) override {
    if (h != GLUNIFORM_NONE) glUniform2f(loc(h), x, y);
  }
  void SetVec3(GLUniformHandle h, float x, float y, float z) override {
    if (h != GLUNIFORM_NONE) glUniform3f(loc(h), x, y, z);
  }
  void SetVec3(GLUniformHandle h, const Vector& v, double) override {
    if (h != GLUNIFORM_NONE) glUniform3f(loc(h), float(v.x), float(v.y), float(v.z));
  }
  void SetVec4(GLUniformHandle h, float x, float y, float z, float w) override {
    if (h != GLUNIFORM_NONE) glUniform4f(loc(h), x, y, z, w);
  }
  void SetMat3(GLUniformHandle h, const float m[9]) override {
    if (h != GLUNIFORM_NONE && m) glUniformMatrix3fv(loc(h), 1, GL_FALSE, m);
  }
  void SetInt(GLUniformHandle h, Int32 v) override {
    if (h != GLUNIFORM_NONE) glUniform1i(loc(h), v);
  }
  void SetIVec2(GLUniformHandle h, Int32 x, Int32 y) override {
    if (h != GLUNIFORM_NONE) glUniform2i(loc(h), x, y);
  }

  bool UploadTexture(GLUniformHandle h, const Bitmap* bitmap, Int32 version, void* uploadContext, Int32 textureIndex,
                     UInt32 flags, Int32 anisotropy, Int32 maxSize, Int32 unit, Int32* outTexture) override {
    if (outTexture) *outTexture = 0;
    auto* ds = static_cast<DrawState*>(uploadContext);
    // Works only during the values phase of this program's own draw, when drawState_ points at the
    // context that was passed in.
    if (!ds || ds != drawState_ || !bitmap || textureIndex < 0) return false;
    bool taken = false;
    const GLuint name = MaterialTexture(ds->material, textureIndex, bitmap->Identity(), version,
                                        [bitmap] { return bitmap; }, flags, anisotropy,
                                        maxSize > 0 ? maxSize : TEXUPLOAD_MAX_SIZE, &taken);
    if (!name) return false;
    // An empty bitmap leaves the texture made from the last good one bound.
    Int32 u = unit > 0 && unit != MATERIAL_RESERVED_UNIT_A && unit != MATERIAL_RESERVED_UNIT_B &&
                      unit != VIEWPORT_SHADOW_UNIT
                  ? unit
                  : takeUnit(*ds);
    // The active unit is restored, so the material's own GL state is left as it was apart from the
    // binding itself.
    GLint active = 0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    glActiveTexture(GLenum(GL_TEXTURE0 + u));
    glBindTexture(GL_TEXTURE_2D, name);
    glActiveTexture(GLenum(active));
    if (h != GLUNIFORM_NONE) glUniform1i(loc(h), u);
    if (outTexture) *outTexture = Int32(name);
    // Returns true only when the bound texture matches this bitmap and version.
    return taken;
  }

  UInt32 GetProgram() const override { return program_; }
  bool IsCompiled() const override { return program_ != 0; }

  // ---- host side ----
  Int32 phase_ = 0;
  std::string* body_ = nullptr;  // the stage body the code phase writes into
  // Complete declaration lines, in the order the material added them.
  std::vector<std::string> uniforms_;
  std::string global_, surface_, final_;
  // One body for each view light, filled in by the light-stage code phase.
  std::vector<std::string> lightBodies_;
  GLuint program_ = 0;
  // A failed program stays in the cache, so later draws with the same key give up at once instead
  // of building again.
  bool failed_ = false;
  // Valid only during the values phase, and cleared straight after it.
  DrawState* drawState_ = nullptr;
  // Indexed as the names in Compile. A uniform the linker dropped gets -1, which the GL ignores
  // when set.
  GLint hostLoc_[14] = {};
  bool seeThrough_ = false;  // the material's code can leave alpha below 1

  // Assembles the fragment source as head, shadow code, sampling, uniforms, global code, main
  // head, surface, one block per light, final and tail. Lights without a body are left out.
  bool Compile(const std::vector<ViewportLightEntry>& lights) {
    seeThrough_ = touchesAlpha(global_) || touchesAlpha(surface_) || touchesAlpha(final_);
    for (const std::string& body : lightBodies_) seeThrough_ = seeThrough_ || touchesAlpha(body);
    std::string fs = kFragmentHead;
    fs += ViewportShadowCode();
    fs += kSampling;
    for (const std::string& u : uniforms_) fs += u;
    fs += global_;
    fs += kMainHead;
    fs += surface_;
    for (std::size_t i = 0; i < lights.size() && i < lightBodies_.size(); ++i) {
      fs += lightBlockHead(Int32(i), lights[i]);
      fs += lightBodies_[i];
      fs += kLightBlockTail;
    }
    fs += final_;
    fs += kMainTail;
    std::string error;
    // The callback binds the five attributes to locations 0 to 4, colour to draw buffer 0 and
    // normal to draw buffer 1.
    const GLuint p = BuildGLProgram(kVertexStage, fs.c_str(), [](unsigned int program) {
      const char* attribs[5] = {"hk_aPosition", "hk_aNormal", "hk_aUV", "hk_aTangent", "hk_aBinormal"};
      for (GLuint a = 0; a < 5; ++a) glBindAttribLocation(program, a, attribs[a]);
      glBindFragDataLocation(program, 0, "hk_fragColor");
      glBindFragDataLocation(program, 1, "hk_fragNormal");
    }, error);
    // The collected sources are cleared whether or not linking succeeded, since a program is built
    // only once.
    uniforms_.clear();
    global_.clear();
    surface_.clear();
    final_.clear();
    lightBodies_.clear();
    if (!p) {
      failed_ = true;
      // An error callback set by the material replaces the console message.
      if (onError_)
        onError_(this, error.c_str());
      else
        ConsolePrint(String(("Viewport: a material program does not compile: " + error).c_str()));
      return false;
    }
    program_ = p;
    // The order fixes hl[] in DrawWithPluginMaterial: 0 view-projection, 1 model, 2 normal matrix,
    // and so on up to 12 draw pass and 13 UV offset.
    const char* names[14] = {"hk_viewProjection", "hk_model",          "hk_normalMatrix", "hk_uvWrap",
                             "eyeposition",       "objectmatrix_n",    "hk_spotCos",      "hk_lightType",
                             "hk_lightPosition",  "hk_lightDirection", "hk_lightColor",   "hk_lightShadowColor",
                             "hk_drawPass",       "hk_uvOffset"};
    for (int i = 0; i < 14; ++i) hostLoc_[i] = glGetUniformLocation(p, names[i]);
    return true;
  }

  // Runs a handle callback over every private data; false when one answers false.
  bool visitHandles(HandleVisit& visit) {
    bool ok = true;
    // Visits every private data even after one answers false, so a Clear resets them all.
    for (auto& [index, pd] : private_) {
      auto cb = visit.mode == HandleVisit::Clear ? pd.callbacks.byAddress : pd.callbacks.byValue;
      if (cb && !cb(pd.data, &visit)) ok = false;
    }
    return ok;
  }

  std::vector<GLint> activeLocations() const {
    std::vector<GLint> out;
    GLint count = 0;
    glGetProgramiv(program_, GL_ACTIVE_UNIFORMS, &count);
    for (GLint i = 0; i < count; ++i) {
      char name[256];
      GLsizei len = 0;
      GLint size = 0;
      GLenum type = 0;
      glGetActiveUniform(program_, GLuint(i), sizeof name, &len, &size, &type, name);
      const GLint l = glGetUniformLocation(program_, name);
      // An array uniform adds size consecutive locations, starting from its base location.
      for (GLint k = 0; l >= 0 && k < size; ++k) out.push_back(l + k);
    }
    return out;
  }

 private:
  static GLint loc(GLUniformHandle h) { return GLint(h - 1); }
  struct Private {
    void* data = nullptr;
    MaterialPrivateCallbacks callbacks;
  };
  // Keyed by the material's index, so each index keeps one data and one set of callbacks.
  std::map<Int32, Private> private_;
  MaterialShaderErrorCallback onError_ = nullptr;
};

// One vertex array and buffer shared by all plug-in material draws, refilled on each draw.
struct Mesh {
  GLuint vao = 0, vbo = 0;
};
Mesh& mesh() {
  static Mesh m;
  return m;
}

// Column-major 4 x 4 of an affine matrix.
void toGL(const Matrix& m, float out[16]) {
  const Vector* cols[4] = {&m.v1, &m.v2, &m.v3, &m.off};
  for (int c = 0; c < 4; ++c) {
    out[c * 4 + 0] = float(cols[c]->x);
    out[c * 4 + 1] = float(cols[c]->y);
    out[c * 4 + 2] = float(cols[c]->z);
    out[c * 4 + 3] = c == 3 ? 1.0f : 0.0f;
  }
}

Vector cross(const Vector& a, const Vector& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Inverse transpose of the 3 x 3 part (column-major); false when it is singular.
bool normalMatrix(const Matrix& m, float out[9]) {
  const Vector c1 = cross(m.v2, m.v3), c2 = cross(m.v3, m.v1), c3 = cross(m.v1, m.v2);
  const double det = m.v1.x * c1.x + m.v1.y * c1.y + m.v1.z * c1.z;
  if (std::abs(det) < 1e-30) return false;
  const Vector* cols[3] = {&c1, &c2, &c3};
  for (int c = 0; c < 3; ++c) {
    out[c * 3 + 0] = float(cols[c]->x / det);
    out[c * 3 + 1] = float(cols[c]->y / det);
    out[c * 3 + 2] = float(cols[c]->z / det);
  }
  return true;
}

// Column-major product out = a × b; the draw passes projection × view.
void multiply4(const float a[16], const float b[16], float out[16]) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += a[k * 4 + r] * b[c * 4 + k];
      out[c * 4 + r] = s;
    }
}

// The record's private counters and factory are reset for each phase, and phase_ tells the factory
// which calls to accept until it drops back to 0.
bool runPhase(MaterialData* data, Node* material, Int32 phase, ViewportShaderRecord& rec, MatProgram* prog) {
  rec.privateCounter = 0;
  rec.privateOffset = 0;
  rec.factory = prog;
  prog->phase_ = phase;
  const bool ok = data->ViewportShaderMessage(material, phase, &rec);
  prog->phase_ = 0;
  return ok;
}

// Builds a new program through the uniforms, code and lookup phases.
void buildProgram(MaterialData* data, Node* material, ViewportShaderRecord base, MatProgram* prog,
                  const std::vector<ViewportLightEntry>& lights) {
  bool ok = runPhase(data, material, HOST_SHADER_PHASE_UNIFORMS, base, prog);
  prog->body_ = &prog->surface_;
  base.stage = MATSTAGE_SURFACE;
  ok = ok && runPhase(data, material, HOST_SHADER_PHASE_CODE, base, prog);
  // Sized to the light count before the loop, so Compile can index it by light even when a phase
  // fails.
  prog->lightBodies_.assign(lights.size(), std::string());
  for (std::size_t i = 0; ok && i < lights.size(); ++i) {
    prog->body_ = &prog->lightBodies_[i];
    base.stage = MATSTAGE_LIGHT;
    ok = runPhase(data, material, HOST_SHADER_PHASE_CODE, base, prog);
  }
  prog->body_ = &prog->final_;
  base.stage = MATSTAGE_FINAL;
  ok = ok && runPhase(data, material, HOST_SHADER_PHASE_CODE, base, prog);
  prog->body_ = nullptr;
  base.stage = 0;
  // A program that failed is kept in the cache and marked, so the material is not asked again for
  // this key.
  if (!ok) {
    prog->failed_ = true;
    ConsolePrint(
        String(("Viewport: the material " + PrintableText(material->GetName().str()) + " gave no program").c_str()));
    return;
  }
  if (!prog->Compile(lights)) return;
  // Every handle slot is reset to none before the lookup phase fills in the handles for this
  // program.
  HandleVisit clear;
  prog->visitHandles(clear);
  if (!runPhase(data, material, HOST_SHADER_PHASE_LOOKUP, base, prog)) {
    prog->failed_ = true;
    return;
  }
  HandleVisit check;
  check.mode = HandleVisit::Check;
  check.locations = prog->activeLocations();
  // A mismatch is only reported; the program is still used.
  if (!prog->visitHandles(check))
    ConsolePrint("Viewport: a material looked up uniform handles its program does not have");
}

}  // namespace

// In Clear mode this resets the slot; in Check mode it leaves the slot alone and succeeds.
bool VisitUniformHandleSlot(GLUniformHandle* slot, void* context) {
  auto* v = static_cast<HandleVisit*>(context);
  if (!slot || !v) return false;
  if (v->mode == HandleVisit::Clear) *slot = GLUNIFORM_NONE;
  return true;
}

// Only a real handle in Check mode is tested, and it passes when its location is among the active
// ones.
bool VisitUniformHandle(GLUniformHandle handle, void* context) {
  auto* v = static_cast<HandleVisit*>(context);
  if (!v) return false;
  if (v->mode != HandleVisit::Check || handle == GLUNIFORM_NONE) return true;
  return std::find(v->locations.begin(), v->locations.end(), GLint(handle - 1)) != v->locations.end();
}

Int32 MaterialProgramCount() { return Int32(programs().size()); }
Int32 MaterialTextureCount() { return Int32(textures().size()); }

unsigned int MaterialTexture(Node* material, Int32 textureIndex, UInt64 identity, Int32 version,
                             const std::function<const Bitmap*()>& bitmap, UInt32 flags, Int32 anisotropy,
                             Int32 maxSize, bool* taken) {
  if (taken) *taken = false;
  if (!material || textureIndex < 0) return 0;
  // The serial in the key keeps a new node at a freed material's address from reusing that
  // material's textures.
  const TextureKey key{material, material->Serial(), textureIndex};
  Texture& t = textures()[key];
  // A texture is current when it exists and was made from the same bitmap identity and version.
  // The bitmap callback runs only when it is not, so the caller can put off fetching the bitmap.
  bool current = t.name && t.identity == identity && t.version == version;
  if (!current) {
    const Bitmap* bmp = bitmap();
    if (bmp && !bmp->IsEmpty()) {
      GLint active = 0, bound = 0;
      glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
      // The fill uses unit 0; both the active unit and its binding are restored afterwards.
      glActiveTexture(GL_TEXTURE0);
      glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
      GLuint name = t.name;
      if (!name) glGenTextures(1, &name);
      glBindTexture(GL_TEXTURE_2D, name);
      if (fillTexture(bmp, flags, anisotropy, maxSize)) {
        t = {identity, version, name};
        current = true;
      } else if (!t.name) {
        glDeleteTextures(1, &name);
      }
      glBindTexture(GL_TEXTURE_2D, GLuint(bound));
      glActiveTexture(GLenum(active));
    }
  }
  const GLuint name = t.name;
  // The map lookup above created an entry, so an entry that got no texture is removed again.
  if (!name) textures().erase(key);
  if (taken) *taken = current;
  return name;
}

void FreeMaterialTextures(Node* material) {
  auto& t = textures();
  for (auto it = t.begin(); it != t.end();) {
    // Only entries that match both the pointer and the node's current serial are freed.
    if (std::get<0>(it->first) == material && material && std::get<1>(it->first) == material->Serial()) {
      glDeleteTextures(1, &it->second.name);
      it = t.erase(it);
    } else {
      ++it;
    }
  }
}

void FreeMaterialPrograms() {
  // Destroying the programs deletes their GL programs and hands back their private data, so a GL
  // context has to be current.
  programs().clear();
  for (auto& [k, t] : textures()) glDeleteTextures(1, &t.name);
  textures().clear();
  Mesh& m = mesh();
  if (m.vao) glDeleteVertexArrays(1, &m.vao);
  if (m.vbo) glDeleteBuffers(1, &m.vbo);
  m = Mesh();
}

void FreeMaterialProgramsOfPlugin() {
  // Does nothing unless there is something to free and the viewport context can be made current.
  if ((MaterialProgramCount() > 0 || MaterialTextureCount() > 0) && MakeViewportContextCurrent())
    FreeMaterialPrograms();
}

// Returns false when the host should draw the object some other way. It returns true when the
// material took the draw, even if there was nothing visible to draw.
bool DrawWithPluginMaterial(View* view, Document* doc, Node* object, Node* textureTag, Node* material, Int32 pass,
                            MaterialPartDraw* part) {
  if (!view || !doc || !object || !material || material->GetKind() != NODEKIND_MATERIAL) return false;
  // A material node's data is always a MaterialData (RegisterMaterialPlugin).
  auto* data = static_cast<MaterialData*>(material->GetNodeData());
  if (!data) return false;
  // The document's viewport settings decide whether plug-in materials draw at all.
  const Container& settings = doc->GetDataInstance();
  if (settings.GetInt32(DOCUMENT_GL_MATERIALS, DEFAULT_DOCUMENT_GL_MATERIALS) == 0) return false;
  const Int32 shading = settings.GetInt32(DOCUMENT_SHADING, DEFAULT_DOCUMENT_SHADING);
  if (shading != DOCSHADING_SHADED && shading != DOCSHADING_SHADED_LINES) return false;

  ViewportDrawContext ctx;
  ctx.view = view;
  for (Int32 i = 0; i < view->GetLightCount(); ++i) {
    const ViewLight* l = view->GetLight(i);
    ViewportLightEntry e{};
    e.object = l->object;
    const Vector* src[4] = {&l->position, &l->direction, &l->color, &l->shadowColor};
    float* dst[4] = {e.position, e.direction, e.color, e.shadowColor};
    for (int k = 0; k < 4; ++k) {
      dst[k][0] = float(src[k]->x);
      dst[k][1] = float(src[k]->y);
      dst[k][2] = float(src[k]->z);
    }
    e.type = l->type;
    // Only the view's shadow flag is kept, as 0 or 1.
    e.shadow = (l->flags & VIEWLIGHT_SHADOW) ? 1 : 0;
    ctx.lights.push_back(e);
  }

  ViewportShaderRecord rec;
  rec.context = &ctx;
  rec.document = doc;
  // A part drawn earlier in this frame keeps the program its key chose then.
  MatProgram* prog = part ? static_cast<MatProgram*>(const_cast<void*>(part->program)) : nullptr;
  if (!prog) {
    // The key block is freed whatever the answer. A refusal or an empty key means no program.
    const bool keyed = data->ViewportShaderMessage(material, HOST_SHADER_PHASE_KEY, &rec);
    ProgramKey pk;
    pk.type = material->GetType();
    if (rec.keyBlock) pk.key.assign(reinterpret_cast<const char*>(rec.keyBlock), std::size_t(rec.keySize));
    MemFree(rec.keyBlock);
    rec.keyBlock = nullptr;
    rec.keySize = 0;
    if (!keyed || pk.key.empty()) return false;
    // Two characters per light, its type and then its shadow switch, so the same material under a
    // different light layout gets its own program.
    for (const ViewportLightEntry& e : ctx.lights) {
      pk.lights += char(e.type);
      pk.lights += char(e.shadow);
    }
    auto& progs = programs();
    auto it = progs.find(pk);
    if (it == progs.end()) {
      // The entry goes into the cache before it is built, so a failed build stays cached as
      // failed.
      it = progs.emplace(pk, std::make_unique<MatProgram>()).first;
      buildProgram(data, material, rec, it->second.get(), ctx.lights);
    }
    prog = it->second.get();
  }
  if (prog->failed_ || !prog->program_) return false;
  if (part) {
    part->program = prog;
    part->seeThrough = prog->seeThrough_;
  }
  // Returns true because the program's code never lowers alpha, so this pass has nothing to add.
  if (pass == MATDRAW_SEE_THROUGH && !prog->seeThrough_) return true;  // nothing of it is see-through

  TriangleMesh tm;
  if (!BuildTriangleMesh(object, tm, textureTag) || tm.positions.empty()) return true;  // nothing of it to see
  const Matrix model = object->GetMg();
  float m[16], nm[9];
  if (!normalMatrix(model, nm)) return true;
  toGL(model, m);

  GLint previous = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &previous);
  glUseProgram(prog->program_);
  const GLint* hl = prog->hostLoc_;
  float vmat[16], pmat[16], vp[16];
  view->GetViewMatrix(vmat);
  view->GetProjectionMatrix(pmat);
  multiply4(pmat, vmat, vp);
  glUniformMatrix4fv(hl[0], 1, GL_FALSE, vp);
  glUniformMatrix4fv(hl[1], 1, GL_FALSE, m);
  glUniformMatrix3fv(hl[2], 1, GL_FALSE, nm);
  // The mesh carries the tag's mapping; a tag that does not tile lays the texture once.
  const bool tiles = !textureTag || textureTag->GetDataInstance().GetInt32(TEXTURETAG_TILE, 1) != 0;
  glUniform1i(hl[3], tiles ? 1 : 0);
  const Container* tc = textureTag ? &textureTag->GetDataInstance() : nullptr;
  glUniform2f(hl[13], tc ? float(tc->GetFloat(TEXTURETAG_OFFSET_U, 0.0)) : 0.0f,
              tc ? float(tc->GetFloat(TEXTURETAG_OFFSET_V, 0.0)) : 0.0f);
  const Vector eye = view->GetCameraMatrix().off;
  glUniform3f(hl[4], float(eye.x), float(eye.y), float(eye.z));
  glUniformMatrix3fv(hl[5], 1, GL_FALSE, nm);
  // x holds the inner cone and y the outer, so hk_light's smoothstep rises from the outer edge to
  // the inner one.
  glUniform2f(hl[6], float(std::cos(SPOT_CONE_INNER)), float(std::cos(SPOT_CONE_OUTER)));
  // Lights beyond VIEWPORT_MAX_LIGHTS still shape the program key, but they get no uniforms.
  const GLsizei n = GLsizei(std::min<std::size_t>(ctx.lights.size(), VIEWPORT_MAX_LIGHTS));
  if (n > 0) {
    GLint types[VIEWPORT_MAX_LIGHTS] = {};
    float pos[3 * VIEWPORT_MAX_LIGHTS] = {}, dir[3 * VIEWPORT_MAX_LIGHTS] = {}, col[3 * VIEWPORT_MAX_LIGHTS] = {},
          shade[3 * VIEWPORT_MAX_LIGHTS] = {};
    for (GLsizei i = 0; i < n; ++i) {
      const ViewportLightEntry& e = ctx.lights[std::size_t(i)];
      types[i] = e.type;
      std::memcpy(pos + 3 * i, e.position, sizeof(float) * 3);
      std::memcpy(dir + 3 * i, e.direction, sizeof(float) * 3);
      std::memcpy(col + 3 * i, e.color, sizeof(float) * 3);
      std::memcpy(shade + 3 * i, e.shadowColor, sizeof(float) * 3);
    }
    glUniform1iv(hl[7], n, types);
    glUniform3fv(hl[8], n, pos);
    glUniform3fv(hl[9], n, dir);
    glUniform3fv(hl[10], n, col);
    glUniform3fv(hl[11], n, shade);
  }

  // The draw state lives on the stack, and drawState_ is cleared right after the values phase so
  // that later uploads are refused.
  DrawState ds;
  ds.material = material;
  prog->drawState_ = &ds;
  rec.uploadContext = &ds;
  rec.tilingNode = textureTag;
  const bool valued = runPhase(data, material, HOST_SHADER_PHASE_VALUES, rec, prog);
  prog->drawState_ = nullptr;
  bool drawn = false;
  if (valued) {
    // The material may have touched bindings; the draw uses this program whatever it did.
    glUseProgram(prog->program_);
    view->BindShadows(prog->program_);
    std::vector<float> v;
    // Fifteen floats per vertex: position, normal, UV, tangent and binormal, in the attribute
    // order.
    v.reserve(tm.positions.size() * 15);
    for (std::size_t k = 0; k < tm.positions.size(); ++k) {
      const Vector* a[5] = {&tm.positions[k], &tm.normals[k], &tm.uvs[k], &tm.tangents[k], &tm.binormals[k]};
      for (const Vector* p : a) {
        v.push_back(float(p->x));
        v.push_back(float(p->y));
        v.push_back(float(p->z));
      }
    }
    GLint vao = 0, buf = 0;
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &buf);
    Mesh& me = mesh();
    // The attribute layout is stored in the vertex array once: stride 15 floats, attribute a at
    // offset a × 3 floats.
    if (!me.vao) {
      glGenVertexArrays(1, &me.vao);
      glGenBuffers(1, &me.vbo);
      glBindVertexArray(me.vao);
      glBindBuffer(GL_ARRAY_BUFFER, me.vbo);
      for (GLuint a = 0; a < 5; ++a) {
        glEnableVertexAttribArray(a);
        glVertexAttribPointer(a, 3, GL_FLOAT, GL_FALSE, 15 * sizeof(float),
                              reinterpret_cast<void*>(std::size_t(a) * 3 * sizeof(float)));
      }
    }
    glBindVertexArray(me.vao);
    glBindBuffer(GL_ARRAY_BUFFER, me.vbo);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(v.size() * sizeof(float)), v.data(), GL_STREAM_DRAW);
    // Blending is used in the see-through pass, and in the all pass unless the document draws
    // transparency as stipple. Destination alpha is kept as it is.
    const bool blend = pass == MATDRAW_SEE_THROUGH ||
                       (pass == MATDRAW_ALL && settings.GetInt32(DOCUMENT_TRANSPARENCY, DEFAULT_DOCUMENT_TRANSPARENCY) !=
                                                   DOCTRANSPARENCY_STIPPLE);
    if (blend) {
      glEnablei(GL_BLEND, 0);
      glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ZERO, GL_ONE);
    }
    const GLsizei count = GLsizei(tm.positions.size());
    if (pass == MATDRAW_SEE_THROUGH) {
      // What lies behind shows through: no depth writes, and the normals stay those of the
      // opaque surface behind. The far side first, as a ray through the object meets it.
      glDepthMask(GL_FALSE);
      // Draw buffer 1 is masked so the normals stay those of the opaque surface.
      glColorMaski(1, GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
      // hk_drawPass 2 draws the back faces first, then 3 draws the front faces.
      for (const GLint facing : {2, 3}) {
        glUniform1i(hl[12], facing);
        glDrawArrays(GL_TRIANGLES, 0, count);
      }
      glColorMaski(1, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
      glDepthMask(GL_TRUE);
    } else {
      // The pass number goes straight into hk_drawPass, which the fragment tail tests.
      glUniform1i(hl[12], pass);
      glDrawArrays(GL_TRIANGLES, 0, count);
    }
    if (blend) glDisablei(GL_BLEND, 0);
    glBindVertexArray(GLuint(vao));
    glBindBuffer(GL_ARRAY_BUFFER, GLuint(buf));
    drawn = true;
  }
  // The previous program comes back, but the active texture unit is reset to 0 rather than to its
  // earlier value.
  glUseProgram(GLuint(previous));
  glActiveTexture(GL_TEXTURE0);
  return drawn;
}

}  // namespace hk
