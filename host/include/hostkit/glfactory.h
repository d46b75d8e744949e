// The host's GL program factory for plug-in nodes, and the viewport vertex buffers that
// plug-in nodes fill and draw from.
//
// A factory program is assembled by the host: its own vertex stage (the attributes of
// the node's vertex records, the inputs the plug-in declares on them, the standard
// outputs) and its own fragment frame, around the uniforms, global code and body lines
// that the plug-in declares per stage. Programs are cached by (node type, key), shared
// by every node of that type asking with that key, and live until the last node that
// asked for them drops them (FreeNodeGLPrograms). Everything here runs on the thread
// that holds the viewport context (hostkit/viewport.h), inside viewport drawing or a
// plug-in's Free; no call throws, failures are answers.
//
// The GLSL names the host predeclares (and so a plug-in must not declare again):
//   vertex stage:   the attribute names of the node's GLVertexAttribute records;
//                   oposition (vec4, becomes gl_Position), ocolor (vec4, default 1),
//                   onormal (vec4, default 0); viewmatrix, projectionmatrix (mat4, with
//                   GLPARAM_VIEWMATRICES).
//   fragment stage: color (vec4, the interpolated ocolor), normal (vec4, the
//                   interpolated onormal), ocolor (vec4, the fragment colour, starts as
//                   color); eyeposition (vec3, GLPARAM_EYEPOSITION); objectmatrix_p
//                   (vec3), objectmatrix_r (mat3) (GLPARAM_OBJECTMATRIX); lightcount
//                   (int), lighttype[8] (int), lightposition[8], lightdirection[8],
//                   lightcolor[8] (vec3) (GLPARAM_LIGHTS).
//   both stages:    every GLVertexInput name from its first to its last stage;
//                   texture2D (a macro for texture).
// Names beginning with hk_ are the host's own.
//
// Sampler uniforms get texture units of their own in declaration order (the first
// sampler of the program unit 0, the next unit 1, ...), set by BindTexture / BindBitmap.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "hostkit/base.h"
#include "hostkit/memory.h"

namespace hk {

class Bitmap;
class Node;
class View;
struct ViewLight;

// Stages of a factory program; HasPrograms takes their sum.
enum : Int32 {
  GLSTAGE_VERTEX = 1,
  GLSTAGE_FRAGMENT = 2,
  GLSTAGE_ALL = 3,  // both stages
};

// GLSL types of uniform declarations.
enum : Int32 {
  GLSLTYPE_FLOAT = 0,
  GLSLTYPE_VEC2 = 1,
  GLSLTYPE_VEC3 = 2,
  GLSLTYPE_VEC4 = 3,
  GLSLTYPE_INT = 4,
  GLSLTYPE_IVEC2 = 5,
  GLSLTYPE_IVEC3 = 6,
  GLSLTYPE_IVEC4 = 7,
  GLSLTYPE_MAT3 = 13,
  GLSLTYPE_MAT4 = 14,
  GLSLTYPE_SAMPLER2D = 16,
  GLSLTYPE_SAMPLERCUBE = 18,
};

// Standard parameters (AddStandardParameters, first word): uniforms the host declares
// and the plug-in (or the host, for the view matrices) sets.
enum : UInt32 {
  GLPARAM_EYEPOSITION = 0x4,        // fragment: eyeposition, the camera's world position
  GLPARAM_OBJECTMATRIX = 0x40,      // fragment: objectmatrix_p / objectmatrix_r, the drawn object's global offset and axes
  GLPARAM_LIGHTS = 0x100,           // fragment: the light arrays (lightcount, lighttype, ...)
  GLPARAM_VIEWMATRICES = 0x80000,   // vertex: viewmatrix and projectionmatrix, set by the host at BindPrograms
};

// Key that FreeNodeGLPrograms takes for every program of the node.
inline constexpr Int64 GLPROGRAMS_ALL = -1;
// Buffer index that FreeNodeVertexBuffers takes for every buffer of the node.
inline constexpr Int32 VERTEXBUFFERS_ALL = -1;
// Most lights a factory program takes (the light arrays' size).
inline constexpr Int32 GLFACTORY_MAX_LIGHTS = 8;

// GL data types of vertex attributes (the GL enum values).
enum : Int32 {
  GLDATA_FLOAT = 0x1406,  // GL_FLOAT
};

// Primitives of DrawVertexSegment.
enum : Int32 {
  GLPRIMITIVE_TRIANGLES = 0,
  GLPRIMITIVE_LINES = 1,
  GLPRIMITIVE_POINTS = 2,
};

// Mapping of a vertex segment.
enum : Int32 {
  VERTEXMAP_READ = 1,
  VERTEXMAP_WRITE = 2,  // the data goes to GL at Unmap
};

// A growable array in host memory (MemAlloc), for records that a plug-in hands to the
// host. Elements are value-initialised by construction and by growing.
template <class T>
class HostArray {
 public:
  static HostArray* Alloc(const char* file, int line) { return NewObj<HostArray>(file, line); }
  static void Free(HostArray*& a) { DeleteObj(a); }
  HostArray() = default;
  HostArray(const HostArray&) = delete;
  HostArray& operator=(const HostArray&) = delete;
  ~HostArray() { release(); }

  // Makes the array `count` long (kept elements stay, new ones are value-initialised).
  // False when the memory cannot be had; the array is then unchanged.
  bool Resize(Int32 count, const char* file, int line) {
    if (count < 0) return false;
    if (count == count_) return true;
    T* items = nullptr;
    if (count > 0) {
      items = static_cast<T*>(MemAlloc(sizeof(T) * std::size_t(count), file, line));
      if (!items) return false;
      for (Int32 i = 0; i < count; ++i) {
        if (i < count_)
          new (items + i) T(std::move(items_[i]));
        else
          new (items + i) T();
      }
    }
    release();
    items_ = items;
    count_ = count;
    return true;
  }
  Int32 GetCount() const { return count_; }
  T& operator[](Int32 i) { return items_[i]; }
  const T& operator[](Int32 i) const { return items_[i]; }
  T* GetData() { return items_; }
  const T* GetData() const { return items_; }

 private:
  void release() {
    for (Int32 i = 0; i < count_; ++i) items_[i].~T();
    if (items_) MemFree(items_);
    items_ = nullptr;
    count_ = 0;
  }
  T* items_ = nullptr;
  Int32 count_ = 0;
};

// One attribute of the node's interleaved vertex records. The vertex stage declares
// `in <glslType> <name>;` at location `index`.
struct GLVertexAttribute {
  String name;                // GLSL name, e.g. "attrib0"
  String glslType;            // GLSL type text, e.g. "vec3"
  Int32 dataType = GLDATA_FLOAT;  // GL type of the stored components
  Int32 components = 0;       // 1 to 4
  Int32 offset = 0;           // bytes from the start of a record
  Int32 stride = 0;           // bytes from one record to the next
  Int32 index = -1;           // attribute location; -1: refused
  bool normalized = false;    // integer data mapped to 0..1 / -1..1
};

// What the vertex stage makes of the attributes: `declaration` is a statement at the top
// of the vertex stage's main (e.g. "vec3 iposition = attrib0.xyz", its first word the
// GLSL type), `name` the variable it declares. Inputs are made from attributes, so
// firstStage must be GLSTAGE_VERTEX (else the input is left out); with lastStage
// GLSTAGE_FRAGMENT the host passes the value on to the fragment stage under the same name.
struct GLVertexInput {
  String declaration;
  String name;
  Int32 flat = 0;          // non-zero: passed on without interpolation
  Int32 keyMask = 0;       // non-zero: only in programs whose key shares a bit with it
  Int32 minGLVersion = 0;  // non-zero: only in contexts of at least this version (x 100)
  Int32 userTag = 0;       // the plug-in's own; kept, not read
  Int32 firstStage = GLSTAGE_VERTEX;
  Int32 lastStage = GLSTAGE_FRAGMENT;
};

// Where an attribute of a compiled program reads its data (GetAttributeInfo).
struct GLAttributeBinding {
  Int32 location = -1;
  Int32 components = 0;
  Int32 dataType = GLDATA_FLOAT;
  Int32 offset = 0;
  Int32 stride = 0;
  bool normalized = false;
};

// One run of vertices of a segment to draw.
struct VertexRange {
  Int32 first = 0;  // first vertex, counted from the start of the segment
  Int32 count = 0;  // vertices
  Int32 instances = 0;  // 0 or 1: drawn once; more: instanced
};

// Answers 0 (the host ignores the answer); called with the compiler's or linker's log.
using GLErrorCallback = Int32 (*)(const char* message);

// A program of one node type and key. Obtained from GetGLProgramFactory; owned by the host.
class HK_API GLProgramFactory {
 public:
  virtual ~GLProgramFactory();

  // One user at a time: false while locked.
  virtual bool Lock() = 0;
  virtual void Unlock() = 0;
  // The view whose camera, lights and matrices the program draws with; null: none.
  virtual void BindToView(View* view) = 0;

  // True when a compiled program covers every stage of `stages` (GLSTAGE_ALL).
  virtual bool HasPrograms(Int32 stages) const = 0;

  // Declarations (until Compile; a failed Compile starts them over).
  virtual void AddStandardParameters(UInt32 params, UInt32 moreParams) = 0;
  // Ends the standard parameters; false when the declarations are already compiled.
  virtual bool PrepareParameters() = 0;
  // Declares `uniform <type> <name>;` in the stage(s); false for an unknown type, an
  // empty name, a name the host predeclares, or a name declared with another type.
  virtual bool AddUniform(Int32 stages, Int32 glslType, const char* name, Int32 arraySize = 0) = 0;
  // Text placed before the stage's main (functions, constants); may hold several lines.
  virtual void AddGlobalCode(Int32 stage, const char* code) = 0;
  // One statement line of the stage's main body, in call order.
  virtual void AddLine(Int32 stage, const char* line) = 0;
  // Assembles, compiles and links. On failure the log goes to `onError` (or, without one,
  // to the console), the declarations are dropped and the answer is false.
  virtual bool Compile(GLErrorCallback onError) = 0;
  // Looks up the light uniforms for up to `count` lights (capped at GLFACTORY_MAX_LIGHTS);
  // false without GLPARAM_LIGHTS or a compiled program.
  virtual bool PrepareLights(Int32 count) = 0;

  // Drawing: binds the program (remembering the program it replaces) and sets the view
  // matrices; UnbindPrograms puts the replaced program back.
  virtual bool BindPrograms() = 0;
  virtual void UnbindPrograms() = 0;
  // Uniform handles of the bound program; -1 when the name is not used by the program.
  virtual Int32 FindUniform(Int32 stage, const char* name) const = 0;
  virtual void SetFloat(Int32 uniform, float v) = 0;
  virtual void SetInt(Int32 uniform, Int32 v) = 0;
  virtual void SetIVec2(Int32 uniform, Int32 x, Int32 y) = 0;
  virtual void SetIVec3(Int32 uniform, Int32 x, Int32 y, Int32 z) = 0;
  // vec2, vec3 or vec4 by the uniform's declared type; w only for vec4.
  virtual void SetVector(Int32 uniform, const Vector& v, double w = 1.0) = 0;
  virtual void SetMatrix3(Int32 uniform, const float m[9]) = 0;   // column-major
  virtual void SetMatrix4(Int32 uniform, const float m[16]) = 0;  // column-major
  // A float array uniform, its first `count` elements.
  virtual void SetFloatArray(Int32 uniform, const float* values, Int32 count) = 0;
  // Binds a GL texture (GLTEXTURE_* kind, hostkit/videopost.h) to a sampler uniform on the
  // sampler's own unit (texture 0 unbinds it). Leaves unit 0 active. False for a uniform
  // that is not a sampler of the bound program.
  virtual bool BindTexture(Int32 uniform, UInt32 texture, Int32 kind) = 0;
  // Uploads the bitmap into a texture of this program's own for the sampler (kept per
  // sampler, uploaded again when the bitmap's identity or version changes) and binds it
  // as BindTexture does. `flags` TEXUPLOAD_* (hostkit/matshader.h): REPEAT wraps (else
  // clamp to edge); the texture is always linear with mipmaps, and 8-bit bitmaps are
  // colour pictures decoded from sRGB. `anisotropy` with TEXUPLOAD_ANISOTROPIC; `unit`
  // is ignored (0). False for an empty bitmap or a uniform that is not a sampler.
  virtual bool BindBitmap(Int32 uniform, const Bitmap* bitmap, UInt32 flags, Int32 anisotropy, Int32 unit) = 0;
  // Sets "objectmatrix_p" (offset) and "objectmatrix_r" (the three axes as columns) from
  // the drawn object's global matrix (the identity for none).
  virtual void SetObjectMatrix(const Matrix& mg) = 0;
  // The light arrays from the view's lights, positions and directions taken through
  // `matrix` (column-major 4 x 4; the identity keeps world space).
  virtual bool SetLights(const ViewLight* const* lights, Int32 count, const float matrix[16]) = 0;

  // Where the compiled program's attributes read (for DrawVertexSegment).
  virtual const GLAttributeBinding* GetAttributeInfo(Int32& count) const = 0;

  // Drops the compiled program and its declarations, so the next user builds it again.
  virtual void DiscardPrograms() = 0;
  // The plug-in's private data of this program: made by `make` on first request, freed
  // by `release` with the program. Null when it cannot be made.
  virtual void* GetPrivateData(void* (*make)(), void (*release)(void* data)) = 0;
};

// The factory for the node's type and `key`, made on first request with the given
// vertex layout (later requests reuse it and its layout). The node is recorded as a user
// until FreeNodeGLPrograms. Null without a view or node, or when the viewport context
// cannot be made current.
HK_API GLProgramFactory* GetGLProgramFactory(View* view, Node* node, Int64 key, const GLVertexInput* inputs,
                                             Int32 inputCount, const GLVertexAttribute* attributes,
                                             Int32 attributeCount);
// Drops the node from the users of its programs with `key` (GLPROGRAMS_ALL: every key);
// a program left without users is deleted.
HK_API void FreeNodeGLPrograms(Node* node, Int64 key);
// Programs alive now (tests).
HK_API Int32 GLProgramFactoryCount();

// A node's part of the viewport's vertex data.
class VertexSegment;

// Vertex data of one node (and buffer index), shared by every view of the one context.
class HK_API VertexBuffer {
 public:
  virtual ~VertexBuffer();
  // True while the buffer holds no data the node gave it (new, or emptied by the host).
  virtual bool NeedsData() const = 0;
  virtual void SetNeedsData(bool needs) = 0;
  // A new segment of `bytes` at the end of the buffer; null on failure.
  virtual VertexSegment* AllocSegment(Int32 bytes) = 0;
  // Pointer to the segment's bytes (VERTEXMAP_*), null on failure; Unmap sends written
  // data to GL. A segment stays valid until the buffer is emptied or freed.
  virtual void* Map(VertexSegment* segment, Int32 access) = 0;
  virtual void Unmap(VertexSegment* segment) = 0;
};

// The node's vertex buffer `index` (made on first request, needing data); null without
// a view, a node or the viewport context.
HK_API VertexBuffer* GetVertexBuffer(View* view, Node* node, Int32 index);
// Draws the ranges of a segment with the attribute bindings of a compiled program (the
// program bound). Leaves the vertex-array and array-buffer bindings as it found them.
HK_API bool DrawVertexSegment(View* view, VertexSegment* segment, Int32 primitive, const VertexRange* ranges,
                              Int32 rangeCount, const GLAttributeBinding* attributes, Int32 attributeCount);
// Frees the node's vertex buffer `index` (VERTEXBUFFERS_ALL: all of them) with their
// segments.
HK_API void FreeNodeVertexBuffers(Node* node, Int32 index);
// Vertex buffers alive now (tests).
HK_API Int32 VertexBufferCount();

namespace testing {
// Frees every program and vertex buffer, and the video posts' frame copies (between tests).
HK_API void FreeViewportGLObjects();
// While on, every factory Compile fails in the driver's compiler (a broken fragment line).
HK_API void BreakGLFactoryPrograms(bool broken);
}  // namespace testing

}  // namespace hk
