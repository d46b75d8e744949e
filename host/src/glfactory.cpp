// The GL program factory for plug-in nodes and the viewport vertex buffers: programs
// assembled from the host's vertex stage and fragment frame around what a plug-in
// declares, cached by (node type, key); vertex data kept per (node, buffer index).
#define GL_GLEXT_PROTOTYPES
#include <GL/glcorearb.h>

#include "hostkit/glfactory.h"

#include "host_internal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "hostkit/bitmap.h"
#include "hostkit/host.h"
#include "hostkit/matshader.h"
#include "hostkit/node.h"
#include "hostkit/videopost.h"
#include "hostkit/viewport.h"

namespace hk {

GLProgramFactory::~GLProgramFactory() = default;
VertexBuffer::~VertexBuffer() = default;

namespace {

// Set only through testing::BreakGLFactoryPrograms. While it is true, fragmentSource ends main
// with a statement naming an undeclared identifier, so each Compile that runs from then on fails
// and goes down its error path.
bool g_breakPrograms = false;  // testing: Compile fails


// Names the host declares in every program (and its own hk_ prefix).
bool isHostName(const std::string& name) {
  // Names the generated sources declare themselves. AddUniform refuses them so that a plug-in
  // uniform cannot declare a name twice in one stage. The rfind(prefix, 0) == 0 calls are prefix
  // tests: "hk_tint" and "gl_Foo" match, "xhk_tint" does not.
  static const char* const kNames[] = {"oposition",      "ocolor",         "onormal",     "color",
                                       "normal",         "eyeposition",    "objectmatrix_p", "objectmatrix_r",
                                       "lightcount",     "lighttype",      "lightposition",  "lightdirection",
                                       "lightcolor",     "viewmatrix",     "projectionmatrix", "main"};
  for (const char* n : kNames)
    if (name == n) return true;
  return name.rfind("hk_", 0) == 0 || name.rfind("gl_", 0) == 0;
}

// Statement text with its closing semicolon.
std::string statement(const std::string& s) {
  // Trailing blanks, tabs and newlines go first, and then a ';' is added unless the text already
  // ends in ';' or '}'. For example, "vec2 uv = a  \n" becomes "vec2 uv = a;" and "if (x) { y; }"
  // stays as it is. Empty text stays empty.
  std::string t = s;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\t')) t.pop_back();
  if (!t.empty() && t.back() != ';' && t.back() != '}') t += ';';
  return t;
}

// The first run of characters that are neither blank nor tab. vertexSource and fragmentSource use
// it to take the type out of an input's declaration: "vec2 uv = texcoord" gives "vec2". Text that
// is empty or all blanks gives an empty string.
std::string firstWord(const std::string& s) {
  const std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const std::size_t e = s.find_first_of(" \t", b);
  return s.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// One AddUniform request. stages is an OR of GLSTAGE bits that grows when the same uniform is
// declared again, type is a GLSLTYPE code, and an arraySize of 0 means the uniform is not an
// array.
struct UniformDecl {
  Int32 stages = 0;
  Int32 type = 0;
  std::string name;
  Int32 arraySize = 0;
};

// A uniform of a linked program.
struct UniformSlot {
  std::string name;  // without "[0]"
  GLint location = -1;
  GLenum type = 0;
  // Element count as reported by glGetActiveUniform; SetFloatArray never sends more than this.
  GLint size = 1;
  GLint unit = -1;  // samplers: the program's own texture unit
};

// Only uniforms of these types get a texture unit in Compile. Every other slot keeps unit -1, so
// BindTexture and BindBitmap refuse it.
bool isSampler(GLenum type) {
  return type == GL_SAMPLER_2D || type == GL_SAMPLER_CUBE || type == GL_SAMPLER_2D_ARRAY ||
         type == GL_SAMPLER_2D_SHADOW || type == GL_SAMPLER_3D;
}

// A bitmap uploaded for a sampler (BindBitmap), kept until the bitmap changes.
struct BitmapTexture {
  // The bitmap last uploaded into this texture. BindBitmap uploads again whenever the bitmap's
  // identity or version differs from these two values.
  GLuint texture = 0;
  UInt64 identity = 0;
  UInt32 version = 0;
};

// Fills the bound 2D texture from the bitmap: linear with mipmaps; 8-bit pictures are
// stored sRGB-encoded so that the sampler decodes them, 16-bit ones go up decoded.
void uploadBitmap(const Bitmap& bmp, UInt32 flags, Int32 anisotropy) {
  // The pixels are read row by row as four floats each, so px holds w * h * 4 values with no
  // padding between rows.
  const Int32 w = bmp.GetBw(), h = bmp.GetBh();
  std::vector<float> px(std::size_t(w) * std::size_t(h) * 4u);
  for (Int32 y = 0; y < h; ++y) bmp.GetPixelCnt(0, y, w, px.data() + std::size_t(y) * std::size_t(w) * 4u, PIXELFORMAT_RGBA_F32);
  if (IsSixteenBit(bmp.GetBt())) DecodeSrgbRgba(px.data(), std::size_t(w) * std::size_t(h));
  // The caller's unpack alignment and pixel-unpack buffer are saved here and put back after the
  // upload. With no unpack buffer bound, glTexImage2D reads from px in client memory rather than
  // treating the pointer as an offset into a buffer.
  GLint align = 4, unpack = 0;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &align);
  glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpack);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  // A bitmap type of at most 32 takes the sRGB 8-bit internal format; larger types take half
  // floats.
  const bool eightBit = bmp.GetBt() <= 32;
  glTexImage2D(GL_TEXTURE_2D, 0, eightBit ? GL_SRGB8_ALPHA8 : GL_RGBA16F, w, h, 0, GL_RGBA, GL_FLOAT, px.data());
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, GLuint(unpack));
  glPixelStorei(GL_UNPACK_ALIGNMENT, align);
  // The mip levels are built after the base image is filled, so the LINEAR_MIPMAP_LINEAR minifying
  // filter set below has a complete chain to sample.
  glGenerateMipmap(GL_TEXTURE_2D);
  const GLint wrap = (flags & TEXUPLOAD_REPEAT) ? GL_REPEAT : GL_CLAMP_TO_EDGE;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  if ((flags & TEXUPLOAD_ANISOTROPIC) && anisotropy > 1) {
    constexpr GLenum kMaxAnisotropy = 0x84FE;  // GL_TEXTURE_MAX_ANISOTROPY
    glTexParameterf(GL_TEXTURE_2D, kMaxAnisotropy, GLfloat(anisotropy));
    glGetError();  // a driver without the extension refuses it: no matter
  }
}

// There is one instance per (node type, key). The expected order of calls is: declare
// (AddStandardParameters, AddUniform, AddGlobalCode, AddLine), then Compile, then BindPrograms,
// then the setters, then UnbindPrograms. Declarations are consumed by Compile. The setters act
// only while the program is bound.
class Factory final : public GLProgramFactory {
 public:
  Factory(Int32 nodeType, Int64 key, std::vector<GLVertexInput> inputs, std::vector<GLVertexAttribute> attributes)
      : nodeType_(nodeType), key_(key), inputs_(std::move(inputs)), attributes_(std::move(attributes)) {}
  // When the viewport context could not be made current, forgetProgram has already zeroed program_
  // and emptied the textures, so deleteProgram makes no GL call here. The private data is released
  // with the function given together with it.
  ~Factory() override {
    deleteProgram();
    if (privateData_ && releasePrivate_) releasePrivate_(privateData_);
  }

  Int32 nodeType() const { return nodeType_; }
  Int64 key() const { return key_; }
  // Serials of the nodes that asked for this factory. FreeNodeGLPrograms removes the factory only
  // when this set becomes empty.
  std::set<UInt64>& users() { return users_; }
  // Without the viewport context the program can only be forgotten.
  void forgetProgram() {
    program_ = 0;
    bitmapTextures_.clear();
  }
  // Needs the viewport context to be current. It drops the uniform slots and attribute bindings as
  // well, so FindUniform finds nothing until the next Compile.
  void deleteProgram() {
    if (program_) glDeleteProgram(program_);
    program_ = 0;
    slots_.clear();
    bindings_.clear();
    for (auto& [u, t] : bitmapTextures_)
      if (t.texture) glDeleteTextures(1, &t.texture);
    bitmapTextures_.clear();
  }

  // A plain flag, so nested use fails: a second Lock before Unlock returns false.
  bool Lock() override {
    if (locked_) return false;
    locked_ = true;
    return true;
  }
  void Unlock() override { locked_ = false; }
  void BindToView(View* view) override { view_ = view; }
  // True once a program is linked, provided stages names no bit outside GLSTAGE_ALL.
  bool HasPrograms(Int32 stages) const override { return program_ != 0 && (stages & ~GLSTAGE_ALL) == 0; }

  void AddStandardParameters(UInt32 params, UInt32 moreParams) override {
    params_ |= params;
    moreParams_ |= moreParams;
  }
  // True while no program is linked, meaning the caller still has to declare its parameters and
  // code.
  bool PrepareParameters() override { return program_ == 0; }

  // A request is refused for a null or empty name, an unknown type, no stage, a negative array
  // size, a host name, or the name of an input or an attribute. Declaring the same name again with
  // the same type and size only adds stages; a different type or size is refused.
  bool AddUniform(Int32 stages, Int32 glslType, const char* name, Int32 arraySize) override {
    if (!name || !*name || !glslTypeName(glslType) || (stages & GLSTAGE_ALL) == 0 || arraySize < 0) return false;
    const std::string n(name);
    if (isHostName(n)) return false;
    for (const auto& in : inputs_)
      if (in.name.str() == n) return false;
    for (const auto& a : attributes_)
      if (a.name.str() == n) return false;
    for (UniformDecl& u : uniforms_) {
      if (u.name != n) continue;
      if (u.type != glslType || u.arraySize != arraySize) return false;
      u.stages |= stages & GLSTAGE_ALL;
      return true;
    }
    uniforms_.push_back({stages & GLSTAGE_ALL, glslType, n, arraySize});
    return true;
  }
  // Code goes into each stage whose bit is set; with both bits set, the same text is copied into
  // both stages.
  void AddGlobalCode(Int32 stage, const char* code) override {
    if (!code) return;
    if (stage & GLSTAGE_VERTEX) globals_[0] += std::string(code) + "\n";
    if (stage & GLSTAGE_FRAGMENT) globals_[1] += std::string(code) + "\n";
  }
  void AddLine(Int32 stage, const char* line) override {
    if (!line) return;
    if (stage & GLSTAGE_VERTEX) lines_[0].emplace_back(line);
    if (stage & GLSTAGE_FRAGMENT) lines_[1].emplace_back(line);
  }

  bool Compile(GLErrorCallback onError) override;

  // Works only after Compile and only with GLPARAM_LIGHTS. The count is clamped to the range
  // 0..GLFACTORY_MAX_LIGHTS and becomes the most that SetLights sends.
  bool PrepareLights(Int32 count) override {
    if (!program_ || !(params_ & GLPARAM_LIGHTS)) return false;
    lightCapacity_ = std::clamp(count, 0, GLFACTORY_MAX_LIGHTS);
    return true;
  }

  // The program in use is saved only on the first bind, so repeated binds still let UnbindPrograms
  // restore the program that was active before. The matrices are set after glUseProgram and after
  // bound_ is set, because glUniform writes to the current program and slot() refuses to work
  // while unbound.
  bool BindPrograms() override {
    if (!program_) return false;
    if (!bound_) {
      GLint current = 0;
      glGetIntegerv(GL_CURRENT_PROGRAM, &current);
      savedProgram_ = GLuint(current);
    }
    glUseProgram(program_);
    bound_ = true;
    if ((params_ & GLPARAM_VIEWMATRICES) && view_) {
      float m[16];
      view_->GetViewMatrix(m);
      SetMatrix4(FindUniform(GLSTAGE_VERTEX, "viewmatrix"), m);
      view_->GetProjectionMatrix(m);
      SetMatrix4(FindUniform(GLSTAGE_VERTEX, "projectionmatrix"), m);
    }
    return true;
  }
  void UnbindPrograms() override {
    if (!bound_) return;
    glUseProgram(savedProgram_);
    bound_ = false;
  }

  // Returns an index into slots_, not a GL location. The stage is ignored because both stages
  // share one program. Arrays are found by their base name. A uniform the linker dropped gives -1,
  // which every setter ignores.
  Int32 FindUniform(Int32 /*stage*/, const char* name) const override {
    if (!name) return -1;
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].name == name) return Int32(i);
    return -1;
  }
  void SetFloat(Int32 u, float v) override {
    if (const UniformSlot* s = slot(u)) glUniform1f(s->location, v);
  }
  void SetInt(Int32 u, Int32 v) override {
    if (const UniformSlot* s = slot(u)) glUniform1i(s->location, v);
  }
  void SetIVec2(Int32 u, Int32 x, Int32 y) override {
    if (const UniformSlot* s = slot(u)) glUniform2i(s->location, x, y);
  }
  void SetIVec3(Int32 u, Int32 x, Int32 y, Int32 z) override {
    if (const UniformSlot* s = slot(u)) glUniform3i(s->location, x, y, z);
  }
  // The number of components sent follows the uniform's own type. w is used only for a vec4;
  // uniforms of any other type are left untouched.
  void SetVector(Int32 u, const Vector& v, double w) override {
    const UniformSlot* s = slot(u);
    if (!s) return;
    switch (s->type) {
      case GL_FLOAT_VEC2: glUniform2f(s->location, float(v.x), float(v.y)); break;
      case GL_FLOAT_VEC3: glUniform3f(s->location, float(v.x), float(v.y), float(v.z)); break;
      case GL_FLOAT_VEC4: glUniform4f(s->location, float(v.x), float(v.y), float(v.z), float(w)); break;
      default: break;
    }
  }
  void SetMatrix3(Int32 u, const float m[9]) override {
    if (const UniformSlot* s = slot(u); s && m) glUniformMatrix3fv(s->location, 1, GL_FALSE, m);
  }
  void SetMatrix4(Int32 u, const float m[16]) override {
    if (const UniformSlot* s = slot(u); s && m) glUniformMatrix4fv(s->location, 1, GL_FALSE, m);
  }
  // The count is clamped to the uniform's size. For example, count 10 on a float[4] uploads 4
  // values.
  void SetFloatArray(Int32 u, const float* v, Int32 count) override {
    if (const UniformSlot* s = slot(u); s && v && count > 0)
      glUniform1fv(s->location, std::min<GLint>(count, s->size), v);
  }
  // Binds to the sampler's own unit and then makes unit 0 active again, so texture binds made
  // later by the host land on unit 0. The texture is always bound to the 2D target.
  bool BindTexture(Int32 u, UInt32 texture, Int32 kind) override {
    const UniformSlot* s = slot(u);
    if (!s || s->unit < 0) return false;
    glActiveTexture(GLenum(GL_TEXTURE0 + s->unit));
    glBindTexture(GL_TEXTURE_2D, texture);
    // A depth texture is read as its value, whatever comparison it was left with.
    if (texture && kind == GLTEXTURE_DEPTH) glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_NONE);
    glUniform1i(s->location, s->unit);
    glActiveTexture(GL_TEXTURE0);
    return true;
  }
  // Keeps one texture per uniform index, created on first use, and uploads only when the bitmap
  // has changed. The unit argument is ignored; the unit that Compile gave the sampler is used.
  bool BindBitmap(Int32 u, const Bitmap* bmp, UInt32 flags, Int32 anisotropy, Int32 /*unit*/) override {
    const UniformSlot* s = slot(u);
    if (!s || s->unit < 0 || !bmp || bmp->IsEmpty()) return false;
    BitmapTexture& t = bitmapTextures_[u];
    glActiveTexture(GLenum(GL_TEXTURE0 + s->unit));
    if (!t.texture) glGenTextures(1, &t.texture);
    glBindTexture(GL_TEXTURE_2D, t.texture);
    if (t.identity != bmp->Identity() || t.version != bmp->Version()) {
      uploadBitmap(*bmp, flags, anisotropy);
      t.identity = bmp->Identity();
      t.version = bmp->Version();
    }
    glUniform1i(s->location, s->unit);
    glActiveTexture(GL_TEXTURE0);
    return true;
  }
  // Returns the factory to its state before declarations, so the next Compile builds from fresh
  // declarations. Node type, key, inputs, attributes, users and private data all stay.
  void DiscardPrograms() override {
    UnbindPrograms();
    deleteProgram();
    clearDeclarations();
    params_ = moreParams_ = 0;
  }
  // Made only once: later calls return the same pointer whatever make they pass. release is kept
  // only when make returned non-null, and the destructor calls it.
  void* GetPrivateData(void* (*make)(), void (*release)(void*)) override {
    if (privateData_) return privateData_;
    if (!make) return nullptr;
    privateData_ = make();
    releasePrivate_ = privateData_ ? release : nullptr;
    return privateData_;
  }
  // The offset goes to a vec3 uniform, so SetVector drops the w value. The rows v1, v2 and v3 are
  // passed in order without transposing, so GL reads v1 as the first column of the mat3.
  void SetObjectMatrix(const Matrix& mg) override {
    SetVector(FindUniform(GLSTAGE_FRAGMENT, "objectmatrix_p"), mg.off, 1.0);
    const float r[9] = {float(mg.v1.x), float(mg.v1.y), float(mg.v1.z), float(mg.v2.x), float(mg.v2.y),
                        float(mg.v2.z), float(mg.v3.x), float(mg.v3.y), float(mg.v3.z)};
    SetMatrix3(FindUniform(GLSTAGE_FRAGMENT, "objectmatrix_r"), r);
  }
  bool SetLights(const ViewLight* const* lights, Int32 count, const float matrix[16]) override;

  // Holds one binding per declared attribute, in declaration order, with location -1 when the
  // program does not read that attribute. It stays empty until a Compile succeeds.
  const GLAttributeBinding* GetAttributeInfo(Int32& count) const override {
    count = Int32(bindings_.size());
    return bindings_.empty() ? nullptr : bindings_.data();
  }

 private:
  // Null unless the program is bound and u is in range. Because of this, every setter does nothing
  // outside the BindPrograms/UnbindPrograms pair.
  const UniformSlot* slot(Int32 u) const {
    if (!bound_ || u < 0 || u >= Int32(slots_.size())) return nullptr;
    return &slots_[std::size_t(u)];
  }
  void clearDeclarations() {
    uniforms_.clear();
    globals_[0].clear();
    globals_[1].clear();
    lines_[0].clear();
    lines_[1].clear();
  }
  std::string uniformLines(Int32 stage) const;
  std::string vertexSource() const;
  std::string fragmentSource() const;

  Int32 nodeType_;
  Int64 key_;
  std::vector<GLVertexInput> inputs_;
  std::vector<GLVertexAttribute> attributes_;
  std::set<UInt64> users_;

  bool locked_ = false;
  View* view_ = nullptr;

  UInt32 params_ = 0, moreParams_ = 0;
  std::vector<UniformDecl> uniforms_;
  // Index 0 holds the vertex stage and index 1 the fragment stage, here and in lines_.
  std::string globals_[2];
  std::vector<std::string> lines_[2];

  GLuint program_ = 0;
  std::vector<UniformSlot> slots_;
  std::vector<GLAttributeBinding> bindings_;
  Int32 lightCapacity_ = 0;
  bool bound_ = false;
  GLuint savedProgram_ = 0;
  std::map<Int32, BitmapTexture> bitmapTextures_;
  void* privateData_ = nullptr;
  void (*releasePrivate_)(void*) = nullptr;
};

// Each declaration for the stage becomes one line, for example "uniform vec3 tint[4];", with no
// brackets when arraySize is 0.
std::string Factory::uniformLines(Int32 stage) const {
  std::string s;
  for (const UniformDecl& u : uniforms_) {
    if (!(u.stages & stage)) continue;
    s += "uniform ";
    s += glslTypeName(u.type);
    s += ' ';
    s += u.name;
    if (u.arraySize > 0) {
      s += '[';
      s += std::to_string(u.arraySize);
      s += ']';
    }
    s += ";\n";
  }
  return s;
}

// Older GLSL spelling plug-ins may use, in both stages.
constexpr const char* kTexture2D = "#define texture2D texture\n";

// Builds the vertex source in this order: attributes as "in", the view matrices, plug-in uniforms,
// outputs, global code, then main. Inside main come the input declarations, the defaults, and then
// the plug-in lines, which may overwrite oposition, ocolor and onormal before they are written
// out.
std::string Factory::vertexSource() const {
  std::string s = std::string("#version 150 core\n") + kTexture2D;
  for (const GLVertexAttribute& a : attributes_) s += "in " + a.glslType.str() + " " + a.name.str() + ";\n";
  if (params_ & GLPARAM_VIEWMATRICES) s += "uniform mat4 viewmatrix;\nuniform mat4 projectionmatrix;\n";
  s += uniformLines(GLSTAGE_VERTEX);
  // Only inputs that reach the fragment stage get an output, named hk_in_<name>. For example, an
  // input uv declared as "vec2 uv = texcoord" gives "out vec2 hk_in_uv;", and the end of main gets
  // "hk_in_uv = uv;".
  for (const GLVertexInput& in : inputs_)
    if (in.lastStage >= GLSTAGE_FRAGMENT)
      s += std::string(in.flat ? "flat " : "") + "out " + firstWord(in.declaration.str()) + " hk_in_" +
           in.name.str() + ";\n";
  s += "out vec4 hk_color;\nout vec4 hk_normal;\n";
  s += globals_[0];
  s += "void main() {\n";
  for (const GLVertexInput& in : inputs_) s += "  " + statement(in.declaration.str()) + "\n";
  s += "  vec4 oposition = vec4(0.0, 0.0, 0.0, 1.0);\n  vec4 ocolor = vec4(1.0);\n  vec4 onormal = vec4(0.0);\n";
  for (const std::string& l : lines_[0]) s += "  " + l + "\n";
  s += "  gl_Position = oposition;\n  hk_color = ocolor;\n  hk_normal = onormal;\n";
  for (const GLVertexInput& in : inputs_)
    if (in.lastStage >= GLSTAGE_FRAGMENT) s += "  hk_in_" + in.name.str() + " = " + in.name.str() + ";\n";
  s += "}\n";
  return s;
}

// Each passed input is declared again as a local with its plain name, so fragment lines use the
// same names as vertex lines. ocolor is set from color before the plug-in lines run, so a line has
// to write ocolor itself for its result to show.
std::string Factory::fragmentSource() const {
  std::string s = std::string("#version 150 core\n") + kTexture2D;
  for (const GLVertexInput& in : inputs_)
    if (in.lastStage >= GLSTAGE_FRAGMENT)
      s += std::string(in.flat ? "flat " : "") + "in " + firstWord(in.declaration.str()) + " hk_in_" +
           in.name.str() + ";\n";
  s += "in vec4 hk_color;\nin vec4 hk_normal;\nout vec4 ocolor;\n";
  if (params_ & GLPARAM_EYEPOSITION) s += "uniform vec3 eyeposition;\n";
  if (params_ & GLPARAM_OBJECTMATRIX) s += "uniform vec3 objectmatrix_p;\nuniform mat3 objectmatrix_r;\n";
  if (params_ & GLPARAM_LIGHTS) {
    // The light arrays always have GLFACTORY_MAX_LIGHTS entries; lightcount tells the shader how
    // many of them SetLights filled.
    const std::string n = std::to_string(GLFACTORY_MAX_LIGHTS);
    s += "uniform int lightcount;\nuniform int lighttype[" + n + "];\nuniform vec3 lightposition[" + n +
         "];\nuniform vec3 lightdirection[" + n + "];\nuniform vec3 lightcolor[" + n + "];\n";
  }
  s += uniformLines(GLSTAGE_FRAGMENT);
  s += globals_[1];
  s += "void main() {\n  vec4 color = hk_color;\n  vec4 normal = hk_normal;\n";
  for (const GLVertexInput& in : inputs_)
    if (in.lastStage >= GLSTAGE_FRAGMENT)
      s += "  " + firstWord(in.declaration.str()) + " " + in.name.str() + " = hk_in_" + in.name.str() + ";\n";
  s += "  ocolor = color;\n";
  for (const std::string& l : lines_[1]) s += "  " + l + "\n";
  if (g_breakPrograms) s += "  hk_broken_on_purpose;\n";
  s += "}\n";
  return s;
}

// The buffer holds at least one character. Resizing to strlen drops the terminator and anything
// after it, trailing newlines and spaces are removed, and "no log" stands in when nothing is left.
std::string infoLog(GLuint object, bool program) {
  GLint len = 0;
  if (program)
    glGetProgramiv(object, GL_INFO_LOG_LENGTH, &len);
  else
    glGetShaderiv(object, GL_INFO_LOG_LENGTH, &len);
  std::string log(std::size_t(std::max(len, 1)), '\0');
  if (program)
    glGetProgramInfoLog(object, GLsizei(log.size()), nullptr, log.data());
  else
    glGetShaderInfoLog(object, GLsizei(log.size()), nullptr, log.data());
  log.resize(std::strlen(log.c_str()));
  while (!log.empty() && (log.back() == '\n' || log.back() == ' ')) log.pop_back();
  return log.empty() ? "no log" : log;
}

// Returns success at once if a program already exists. The declarations are cleared whether
// linking succeeds or fails. On success params_ is kept, because it describes the linked program
// that BindPrograms and SetLights rely on.
bool Factory::Compile(GLErrorCallback onError) {
  if (program_) return true;
  std::string error;
  const std::string vertex = vertexSource(), fragment = fragmentSource();
  // BuildGLProgram calls this lambda between attaching and linking, which is when attribute and
  // fragment-output bindings take effect.
  const GLuint p = BuildGLProgram(vertex.c_str(), fragment.c_str(), [this](unsigned int program) {
    for (const GLVertexAttribute& a : attributes_)
      if (a.index >= 0) glBindAttribLocation(program, GLuint(a.index), a.name.str().c_str());
    glBindFragDataLocation(program, 0, "ocolor");
  }, error);
  std::vector<std::string> declared;
  for (const UniformDecl& u : uniforms_) declared.push_back(u.name);
  clearDeclarations();
  if (!p) {
    // Declarations start over, so the next attempt declares everything again.
    params_ = moreParams_ = 0;
    if (onError)
      onError(error.c_str());
    else
      ConsolePrint("Viewport: a plug-in program does not compile: " + error);
    return false;
  }
  program_ = p;

  GLint count = 0;
  glGetProgramiv(p, GL_ACTIVE_UNIFORMS, &count);
  // Slot indices follow GL's order of active uniforms, and FindUniform hands these indices to
  // callers.
  for (GLint i = 0; i < count; ++i) {
    char name[256];
    GLsizei len = 0;
    GLint size = 0;
    GLenum type = 0;
    glGetActiveUniform(p, GLuint(i), sizeof name, &len, &size, &type, name);
    UniformSlot slot;
    slot.name.assign(name, std::size_t(len));
    // An array is reported as, for example, "lightcolor[0]"; the name is cut at '[' so that
    // FindUniform("lightcolor") finds it.
    if (const std::size_t b = slot.name.find('['); b != std::string::npos) slot.name.resize(b);
    slot.location = glGetUniformLocation(p, name);
    slot.type = type;
    slot.size = size;
    // Only uniforms that have a location are kept, so every slot can be passed straight to
    // glUniform*.
    if (slot.location >= 0) slots_.push_back(slot);
  }
  // Samplers take units in the order they were declared.
  GLint nextUnit = 0;
  // For example, if sampler2D b is declared before sampler2D a, b gets unit 0 and a gets unit 1.
  // Samplers that were not declared through AddUniform come after them.
  for (const std::string& name : declared)
    for (UniformSlot& sl : slots_)
      if (sl.name == name && isSampler(sl.type) && sl.unit < 0) sl.unit = nextUnit++;
  for (UniformSlot& sl : slots_)
    if (isSampler(sl.type) && sl.unit < 0) sl.unit = nextUnit++;
  for (const GLVertexAttribute& a : attributes_) {
    GLAttributeBinding b;
    b.location = glGetAttribLocation(p, a.name.str().c_str());  // -1 when the program does not read it
    b.components = a.components;
    b.dataType = a.dataType;
    b.offset = a.offset;
    b.stride = a.stride;
    b.normalized = a.normalized;
    bindings_.push_back(b);
  }
  return true;
}

// matrix is a column-major 4x4. Positions get the translation in entries 12..14, and directions
// get only the 3x3 part. Null lights are skipped and the rest are packed: {A, null, B} gives used
// = 2, with B in slot 1. Until PrepareLights is called, lightCapacity_ is 0, so no lights are
// sent.
bool Factory::SetLights(const ViewLight* const* lights, Int32 count, const float matrix[16]) {
  if (!bound_ || !(params_ & GLPARAM_LIGHTS) || !matrix || count < 0 || (count > 0 && !lights)) return false;
  const Int32 n = std::min(count, lightCapacity_);
  GLint types[GLFACTORY_MAX_LIGHTS] = {};
  float pos[3 * GLFACTORY_MAX_LIGHTS] = {}, dir[3 * GLFACTORY_MAX_LIGHTS] = {}, col[3 * GLFACTORY_MAX_LIGHTS] = {};
  Int32 used = 0;
  for (Int32 i = 0; i < n; ++i) {
    const ViewLight* l = lights[i];
    if (!l) continue;
    const double p[3] = {l->position.x, l->position.y, l->position.z};
    const double d[3] = {l->direction.x, l->direction.y, l->direction.z};
    for (int r = 0; r < 3; ++r) {
      pos[3 * used + r] = float(matrix[12 + r] + matrix[r] * p[0] + matrix[4 + r] * p[1] + matrix[8 + r] * p[2]);
      dir[3 * used + r] = float(matrix[r] * d[0] + matrix[4 + r] * d[1] + matrix[8 + r] * d[2]);
    }
    col[3 * used + 0] = float(l->color.x);
    col[3 * used + 1] = float(l->color.y);
    col[3 * used + 2] = float(l->color.z);
    types[used] = l->type;
    ++used;
  }
  // lightcount is sent even when it is 0, so a shader loop bounded by it reads none of the stale
  // array entries.
  if (const UniformSlot* s = slot(FindUniform(GLSTAGE_FRAGMENT, "lightcount"))) glUniform1i(s->location, used);
  if (used > 0) {
    if (const UniformSlot* s = slot(FindUniform(GLSTAGE_FRAGMENT, "lighttype"))) glUniform1iv(s->location, used, types);
    if (const UniformSlot* s = slot(FindUniform(GLSTAGE_FRAGMENT, "lightposition")))
      glUniform3fv(s->location, used, pos);
    if (const UniformSlot* s = slot(FindUniform(GLSTAGE_FRAGMENT, "lightdirection")))
      glUniform3fv(s->location, used, dir);
    if (const UniformSlot* s = slot(FindUniform(GLSTAGE_FRAGMENT, "lightcolor"))) glUniform3fv(s->location, used, col);
  }
  return true;
}

// Segment offsets keep this alignment, so any attribute type starts aligned.
constexpr Int32 kSegmentAlign = 16;

// Declared ahead so that VertexSegment, which sits outside this namespace, can point back at its
// owner.
class Buffer;

}  // namespace

// GLSL spelling of a type code; null for a code the factories do not take.
const char* glslTypeName(Int32 type) {
  switch (type) {
    case GLSLTYPE_FLOAT: return "float";
    case GLSLTYPE_VEC2: return "vec2";
    case GLSLTYPE_VEC3: return "vec3";
    case GLSLTYPE_VEC4: return "vec4";
    case GLSLTYPE_INT: return "int";
    case GLSLTYPE_IVEC2: return "ivec2";
    case GLSLTYPE_IVEC3: return "ivec3";
    case GLSLTYPE_IVEC4: return "ivec4";
    case GLSLTYPE_MAT3: return "mat3";
    case GLSLTYPE_MAT4: return "mat4";
    case GLSLTYPE_SAMPLER2D: return "sampler2D";
    case GLSLTYPE_SAMPLERCUBE: return "samplerCube";
    default: return nullptr;
  }
}

// A byte range inside its owner's CPU copy. mapped refuses a second Map before Unmap, and written
// marks a write mapping so that Unmap uploads.
class VertexSegment {
 public:
  Buffer* owner = nullptr;
  Int32 offset = 0;
  Int32 bytes = 0;
  bool mapped = false;
  bool written = false;
};

namespace {

// Keeps a CPU copy of every segment in one vector and mirrors it into one GL buffer. Segments are
// only appended, never freed one at a time. A pointer returned by Map stays valid only until the
// next AllocSegment, whose resize may move data_.
class Buffer final : public VertexBuffer {
 public:
  ~Buffer() override { release(); }
  void release() {
    if (vbo_) glDeleteBuffers(1, &vbo_);
    vbo_ = 0;
    uploaded_ = 0;
  }
  GLuint vbo() const { return vbo_; }
  void forget() { vbo_ = 0; }  // without the viewport context the name can only be forgotten

  bool NeedsData() const override { return needs_; }
  void SetNeedsData(bool needs) override { needs_ = needs; }

  // The start is rounded up to a multiple of 16: with 20 bytes already used, a segment of 8 bytes
  // starts at 32 and the data grows to 40. The end must fit in Int32, because offsets are stored
  // as Int32. Reserving inside the try means the push_back below needs no allocation.
  VertexSegment* AllocSegment(Int32 bytes) override {
    if (bytes <= 0) return nullptr;
    const std::size_t offset = (data_.size() + kSegmentAlign - 1) / kSegmentAlign * kSegmentAlign;
    if (offset + std::size_t(bytes) > std::size_t(0x7fffffff)) return nullptr;
    auto seg = std::unique_ptr<VertexSegment>(new (std::nothrow) VertexSegment);
    if (!seg) return nullptr;
    try {
      data_.resize(offset + std::size_t(bytes));
      segments_.reserve(segments_.size() + 1);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    seg->owner = this;
    seg->offset = Int32(offset);
    seg->bytes = bytes;
    segments_.push_back(std::move(seg));
    return segments_.back().get();
  }

  // The access must include read or write. A write mapping makes the matching Unmap upload the
  // data.
  void* Map(VertexSegment* seg, Int32 access) override {
    if (!owns(seg) || seg->mapped || !(access & (VERTEXMAP_READ | VERTEXMAP_WRITE))) return nullptr;
    seg->mapped = true;
    seg->written = (access & VERTEXMAP_WRITE) != 0;
    return data_.data() + seg->offset;
  }

  // A read-only mapping uploads nothing. The array-buffer binding is saved and restored around the
  // upload. For example, after a first segment of 16 bytes is uploaded, a second 16-byte segment
  // grows data_ to 32, so the whole 32 bytes go up again.
  void Unmap(VertexSegment* seg) override {
    if (!owns(seg) || !seg->mapped) return;
    seg->mapped = false;
    if (!seg->written) return;
    seg->written = false;
    GLint prev = 0;
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &prev);
    if (!vbo_) glGenBuffers(1, &vbo_);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    // Segments only grow the buffer: a bigger one takes all the data, else only this part.
    if (uploaded_ < data_.size()) {
      glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(data_.size()), data_.data(), GL_STATIC_DRAW);
      uploaded_ = data_.size();
    } else {
      glBufferSubData(GL_ARRAY_BUFFER, seg->offset, seg->bytes, data_.data() + seg->offset);
    }
    glBindBuffer(GL_ARRAY_BUFFER, GLuint(prev));
  }

  bool owns(const VertexSegment* seg) const { return seg && seg->owner == this; }

 private:
  bool needs_ = true;
  std::vector<unsigned char> data_;
  std::vector<std::unique_ptr<VertexSegment>> segments_;
  GLuint vbo_ = 0;
  std::size_t uploaded_ = 0;
};

// Factories are keyed by (node type, key), so every node of one type shares them. Buffers are
// keyed by (node serial, index), so each node has its own.
struct Registry {
  std::map<std::pair<Int32, Int64>, std::unique_ptr<Factory>> factories;
  std::map<std::pair<UInt64, Int32>, std::unique_ptr<Buffer>> buffers;
  GLuint drawVao = 0;  // the vertex array DrawVertexSegment sets up anew for every draw
};

// Allocated once and never deleted, so no Factory or Buffer destructor, with its GL calls, runs
// during static destruction.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

// Returns null unless the viewport context can be made current. The factory is made on the first
// request. Later requests for the same type and key reuse it and ignore their inputs and
// attributes. Every request records the node's serial as a user.
GLProgramFactory* GetGLProgramFactory(View* view, Node* node, Int64 key, const GLVertexInput* inputs,
                                      Int32 inputCount, const GLVertexAttribute* attributes, Int32 attributeCount) {
  if (!view || !node || inputCount < 0 || attributeCount < 0 || (inputCount > 0 && !inputs) ||
      (attributeCount > 0 && !attributes))
    return nullptr;
  if (!MakeViewportContextCurrent()) return nullptr;
  Registry& r = registry();
  auto& slot = r.factories[{node->GetType(), key}];
  if (!slot) {
    const Int32 version = ViewportGLVersion();
    std::vector<GLVertexInput> in;
    for (Int32 i = 0; i < inputCount; ++i) {
      const GLVertexInput& d = inputs[i];
      if (d.firstStage != GLSTAGE_VERTEX || d.name.IsEmpty() || d.declaration.IsEmpty()) continue;
      // For example, keyMask 0x4 keeps the input for key 0x6 and drops it for key 0x2. A keyMask
      // of 0 keeps the input for every key.
      if (d.keyMask != 0 && (key & Int64(UInt32(d.keyMask))) == 0) continue;
      if (d.minGLVersion != 0 && version < d.minGLVersion) continue;
      in.push_back(d);
    }
    std::vector<GLVertexAttribute> at(attributes, attributes + attributeCount);
    slot.reset(new (std::nothrow) Factory(node->GetType(), key, std::move(in), std::move(at)));
    // operator[] above inserted an empty entry; it is removed here so that no null factory stays
    // in the map.
    if (!slot) {
      r.factories.erase({node->GetType(), key});
      return nullptr;
    }
  }
  slot->users().insert(node->Serial());
  return slot.get();
}

// GLPROGRAMS_ALL matches every key of the node's type. A matching factory is destroyed only once
// its last user is gone. Without a current context it forgets its GL names first, so its
// destructor makes no GL calls.
void FreeNodeGLPrograms(Node* node, Int64 key) {
  if (!node) return;
  Registry& r = registry();
  for (auto it = r.factories.begin(); it != r.factories.end();) {
    Factory& f = *it->second;
    if (f.nodeType() != node->GetType() || (key != GLPROGRAMS_ALL && key != f.key())) {
      ++it;
      continue;
    }
    f.users().erase(node->Serial());
    if (!f.users().empty()) {
      ++it;
      continue;
    }
    if (!MakeViewportContextCurrent()) f.forgetProgram();
    it = r.factories.erase(it);
  }
}

Int32 GLProgramFactoryCount() { return Int32(registry().factories.size()); }

// The same node and index always return the same buffer, until FreeNodeVertexBuffers removes it.
VertexBuffer* GetVertexBuffer(View* view, Node* node, Int32 index) {
  if (!view || !node || index < 0 || !MakeViewportContextCurrent()) return nullptr;
  auto& slot = registry().buffers[{node->Serial(), index}];
  if (!slot) slot.reset(new (std::nothrow) Buffer);
  if (!slot) registry().buffers.erase({node->Serial(), index});
  return slot.get();
}

// The segment's buffer must already have a GL name, which happens after the first Unmap of a write
// mapping. The drawing state is set up on a shared vertex array and put back afterwards.
bool DrawVertexSegment(View* view, VertexSegment* segment, Int32 primitive, const VertexRange* ranges,
                       Int32 rangeCount, const GLAttributeBinding* attributes, Int32 attributeCount) {
  if (!view || !segment || !segment->owner || !segment->owner->vbo() || rangeCount < 0 || (rangeCount > 0 && !ranges) ||
      attributeCount < 0 || (attributeCount > 0 && !attributes) || !MakeViewportContextCurrent())
    return false;
  GLenum mode = GL_TRIANGLES;
  switch (primitive) {
    case GLPRIMITIVE_TRIANGLES: mode = GL_TRIANGLES; break;
    case GLPRIMITIVE_LINES: mode = GL_LINES; break;
    case GLPRIMITIVE_POINTS: mode = GL_POINTS; break;
    default: return false;
  }
  // Vertices the segment holds for the widest record read.
  Int64 vertices = -1;
  for (Int32 i = 0; i < attributeCount; ++i) {
    const GLAttributeBinding& a = attributes[i];
    if (a.location < 0) continue;
    if (a.stride <= 0 || a.components < 1 || a.components > 4 || a.offset < 0) return false;
    // Assumes 4-byte components. For example, with bytes 100, offset 8, 3 components and stride
    // 24: 8 + 12 <= 100, so the count is (100 - 8 - 12) / 24 + 1 = 4 vertices. When no attribute
    // is read, vertices stays -1 and ranges are checked only for sign.
    const Int64 n = a.offset + 4 * a.components <= segment->bytes ? (segment->bytes - a.offset - 4 * a.components) / a.stride + 1 : 0;
    vertices = vertices < 0 ? n : std::min(vertices, n);
  }
  for (Int32 i = 0; i < rangeCount; ++i)
    if (ranges[i].first < 0 || ranges[i].count < 0 || (vertices >= 0 && Int64(ranges[i].first) + ranges[i].count > vertices))
      return false;

  Registry& r = registry();
  GLint prevVao = 0, prevBuffer = 0;
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &prevVao);
  glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &prevBuffer);
  if (!r.drawVao) glGenVertexArrays(1, &r.drawVao);
  glBindVertexArray(r.drawVao);
  glBindBuffer(GL_ARRAY_BUFFER, segment->owner->vbo());
  GLint maxAttribs = 16;
  glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &maxAttribs);
  // All attribute arrays are disabled first, so none enabled by an earlier draw on the shared
  // vertex array is read by this one.
  for (GLint i = 0; i < maxAttribs; ++i) glDisableVertexAttribArray(GLuint(i));
  for (Int32 i = 0; i < attributeCount; ++i) {
    const GLAttributeBinding& a = attributes[i];
    if (a.location < 0 || a.location >= maxAttribs) continue;
    glEnableVertexAttribArray(GLuint(a.location));
    // With the buffer bound, the pointer argument is a byte offset from the buffer's start: the
    // segment's offset plus the attribute's offset.
    const std::size_t offset = std::size_t(segment->offset) + std::size_t(a.offset);
    glVertexAttribPointer(GLuint(a.location), a.components, GLenum(a.dataType), a.normalized ? GL_TRUE : GL_FALSE,
                          a.stride, reinterpret_cast<const void*>(offset));
  }
  for (Int32 i = 0; i < rangeCount; ++i) {
    if (ranges[i].count == 0) continue;
    if (ranges[i].instances > 1)
      glDrawArraysInstanced(mode, ranges[i].first, ranges[i].count, ranges[i].instances);
    else
      glDrawArrays(mode, ranges[i].first, ranges[i].count);
  }
  // The array-buffer binding is not part of vertex-array state, so it is restored on its own.
  glBindVertexArray(GLuint(prevVao));
  glBindBuffer(GL_ARRAY_BUFFER, GLuint(prevBuffer));
  return true;
}

// VERTEXBUFFERS_ALL matches every index of the node. Without a current context the GL name is
// forgotten rather than deleted.
void FreeNodeVertexBuffers(Node* node, Int32 index) {
  if (!node) return;
  Registry& r = registry();
  for (auto it = r.buffers.begin(); it != r.buffers.end();) {
    if (it->first.first != node->Serial() || (index != VERTEXBUFFERS_ALL && index != it->first.second)) {
      ++it;
      continue;
    }
    if (!MakeViewportContextCurrent()) it->second->forget();
    it = r.buffers.erase(it);
  }
}

Int32 VertexBufferCount() { return Int32(registry().buffers.size()); }

namespace testing {
void BreakGLFactoryPrograms(bool broken) { g_breakPrograms = broken; }

// Drops every factory and buffer. GL names are deleted when the context can be made current and
// only forgotten when it cannot. Material programs and video-post resources are freed first.
void FreeViewportGLObjects() {
  FreeMaterialProgramsOfPlugin();
  if (HostInternals::viewportContextExists() && MakeViewportContextCurrent()) FreeVideoPostResources();
  Registry& r = registry();
  if (r.factories.empty() && r.buffers.empty()) return;
  if (!MakeViewportContextCurrent()) {
    for (auto& f : r.factories) f.second->forgetProgram();
    for (auto& b : r.buffers) b.second->forget();
  }
  r.factories.clear();
  r.buffers.clear();
}
}  // namespace testing

// Compiles the vertex stage and then the fragment stage, stopping at the first error; a non-empty
// error on entry skips both. bindLocations runs between attach and link. The shaders are deleted
// in every case, and the error text starts with the stage name or "link: ".
unsigned int BuildGLProgram(const char* vertexSource, const char* fragmentSource,
                            const std::function<void(unsigned int program)>& bindLocations, std::string& error) {
  GLuint shaders[2] = {0, 0};
  const char* sources[2] = {vertexSource, fragmentSource};
  const GLenum kinds[2] = {GL_VERTEX_SHADER, GL_FRAGMENT_SHADER};
  for (int i = 0; i < 2 && error.empty(); ++i) {
    shaders[i] = glCreateShader(kinds[i]);
    glShaderSource(shaders[i], 1, &sources[i], nullptr);
    glCompileShader(shaders[i]);
    GLint ok = GL_FALSE;
    glGetShaderiv(shaders[i], GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) error = std::string(i == 0 ? "vertex" : "fragment") + " stage: " + infoLog(shaders[i], false);
  }
  GLuint p = 0;
  if (error.empty()) {
    p = glCreateProgram();
    glAttachShader(p, shaders[0]);
    glAttachShader(p, shaders[1]);
    if (bindLocations) bindLocations(p);
    glLinkProgram(p);
    GLint ok = GL_FALSE;
    glGetProgramiv(p, GL_LINK_STATUS, &ok);
    if (ok != GL_TRUE) {
      error = "link: " + infoLog(p, true);
      glDeleteProgram(p);
      p = 0;
    }
  }
  for (GLuint sh : shaders)
    if (sh) glDeleteShader(sh);
  return p;
}

}  // namespace hk
