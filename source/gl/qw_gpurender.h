// The plug-in's own small GPU pipeline: adopts the host's GL context or opens a hidden
// window of its own, makes textures from host images, builds GLSL programs from pieces,
// draws full-screen passes into one frame buffer and reads the results back.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gl/qw_shader_program.h"
#include "hostkit/base.h"

namespace hk {
class Bitmap;
}
struct GLFWwindow;

enum : hk::Int32 { QW_CONTEXT_HOST = 0, QW_CONTEXT_OWN_WINDOW = 1 };

// GLSL type codes of the builder, the post passes and the host's program factory.
enum : hk::Int32 {
  GLSL_TYPE_FLOAT = 0,
  GLSL_TYPE_VEC2 = 1,
  GLSL_TYPE_VEC3 = 2,
  GLSL_TYPE_VEC4 = 3,
  GLSL_TYPE_INT = 4,
  GLSL_TYPE_IVEC2 = 5,
  GLSL_TYPE_IVEC3 = 6,
  GLSL_TYPE_IVEC4 = 7,
  GLSL_TYPE_MAT3 = 13,
  GLSL_TYPE_MAT4 = 14,
  GLSL_TYPE_SAMPLER2D = 16,
  GLSL_TYPE_SAMPLERCUBE = 18,  // only for the host's program factory; the builder refuses it
};
enum : hk::Int32 { QW_STAGE_VERTEX = 1, QW_STAGE_FRAGMENT = 2 };
enum : hk::Int32 { QW_DECL_IN = 0, QW_DECL_OUT = 1 };
enum : hk::Int32 { QW_TEXTURE_KIND_BUFFER = 0, QW_TEXTURE_KIND_IMAGE = 1000 };

struct textureCacheEntry {
  hk::UInt32 texture = 0;  // 0 when making it failed
  hk::Int32 kind = QW_TEXTURE_KIND_BUFFER;
};

// The GLSL type name the builder writes, or null for a code it does not take.
const char* glslTypeName(hk::Int32 typeCode);

// A colour texture as the post's frame buffers use it: RGBA16F, linear, clamped to the
// edge, unfilled; 0 when GL cannot make it. Needs a current context.
hk::UInt32 makeAttachmentTexture(hk::Int32 width, hk::Int32 height);

class qw_GPURender {
 public:
  qw_GPURender() = default;
  ~qw_GPURender();  // releases everything, also on a caller's error path
  qw_GPURender(const qw_GPURender&) = delete;
  qw_GPURender& operator=(const qw_GPURender&) = delete;

  // Context, frame buffer, drawing, read-back.
  bool initContext(hk::Int32 mode);
  bool makeCurrent();
  hk::Int32 createFBO(hk::Int32 width, hk::Int32 height, bool withAux);
  bool drawFullScreen(bool unbindProgram);
  hk::Bitmap* readBack(hk::Int32 attachment);
  hk::Bitmap* fboToBitmap();
  void releaseGL();
  bool ready() const { return ready_; }
  const std::vector<hk::Int32>& hostTextureUnits() const { return hostUnits_; }
  hk::Int32 width() const { return width_; }
  hk::Int32 height() const { return height_; }
  hk::UInt32 frameBuffer() const { return fbo_; }
  hk::Int32 auxTexture() const { return aux_; }

  // Texture cache: one texture per name, uploaded once.
  hk::UInt32 getBufferTexture(hk::String name, hk::Bitmap* buffer);
  hk::UInt32 getBitmapTexture(hk::String name, hk::Bitmap* bitmap);
  hk::UInt32 getMipmappedTexture(hk::String name, const float* rgb, hk::Int32 width, hk::Int32 height);

  // Program builder.
  bool beginProgram(hk::UInt32 passId);
  void addFunction(hk::Int32 stage, hk::String text);
  void addMainLine(hk::Int32 stage, hk::String text);
  void addInOut(hk::Int32 stage, hk::String name, hk::Int32 typeCode, hk::Int32 direction);
  void addUniform(hk::String name, hk::Int32 typeCode, hk::Int32 count);
  bool buildProgram();
  void useProgram();
  void stopProgram();
  hk::Int32 isProgramLinked() const;
  bool validateProgram();
  hk::Int32 uniformLocation(hk::String name);

  // Uniform setters: false (and no GL call) without a usable program or for location < 0.
  bool setFloat(hk::Int32 location, double v);
  bool setVec2(hk::Int32 location, double x, double y);
  bool setVec3(hk::Int32 location, double x, double y, double z);
  bool setVec3f(hk::Int32 location, const float v[3]);
  bool setFloatArray(hk::Int32 location, const float* values, hk::Int32 count);
  bool setInt(hk::Int32 location, hk::Int32 v);
  bool setIVec2(hk::Int32 location, hk::Int32 x, hk::Int32 y);
  bool setIVec3(hk::Int32 location, hk::Int32 x, hk::Int32 y, hk::Int32 z);
  bool setMat3(hk::Int32 location, const float m[9]);
  bool setMat4(hk::Int32 location, const float m[16]);
  bool setTexture(hk::Int32 location, hk::UInt32 texture);

 private:
  bool initOwnWindow();
  bool initHost();
  passProgram* currentPass();
  bool usableProgram();
  bool canAdd();
  void clearBuilderTexts();
  hk::UInt32 cacheLookup(const hk::String& name, hk::Int32 kind, bool& found);
  hk::UInt32 makeBufferTexture(hk::Bitmap* buffer);
  hk::UInt32 makeBitmapTexture(hk::Bitmap* bitmap);
  hk::UInt32 makeMipmappedTexture(const float* rgb, hk::Int32 width, hk::Int32 height);

  hk::Int32 aux_ = -1;
  hk::UInt32 fbo_ = 0;
  hk::Int32 width_ = 0, height_ = 0;
  GLFWwindow* window_ = nullptr;
  bool ownWindow_ = false;
  bool ready_ = false;
  std::unique_lock<std::mutex> windowLock_;  // held for a whole own-window job

  // Host state found at initContext in host mode, restored by releaseGL.
  hk::Int32 savedFramebuffer_ = 0;
  hk::Int32 savedViewport_[4] = {0, 0, 0, 0};
  hk::Int32 savedUnit_ = 0;
  hk::Int32 savedTexture_ = 0;
  hk::Int32 savedProgram_ = 0;
  hk::Int32 savedVertexArray_ = 0;
  hk::Int32 savedArrayBuffer_ = 0;
  std::vector<hk::Int32> hostUnits_;

  // Builder texts, emptied by beginProgram and after every build.
  std::string vertexFunctions_, fragmentFunctions_, vertexMain_, fragmentMain_, uniforms_, vertexInOut_,
      fragmentInOut_;
  hk::Int32 unitCounter_ = 0;

  std::map<std::string, textureCacheEntry> textures_;
  std::map<hk::UInt32, passProgram> programs_;
  hk::UInt32 currentPass_ = 0;
};
