// One screen-space post pass: at which scale it draws, which scene inputs it needs, which
// of the five texture slots it reads and writes, the GLSL it contributes and the uniform
// values it sets. A pass owns no GL object and draws nothing itself: the roads (the
// viewport's program factory, the plug-in's own GPU context) build and draw it.
#pragma once

#include <string>
#include <vector>

#include "hostkit/base.h"

namespace hk {
class Bitmap;
class Container;
class GLProgramFactory;
class Node;
}  // namespace hk
class qw_GPURender;

// Pass ids: each road keeps one program per id.
enum : hk::Int32 {
  QW_PASS_SSAO = 1000,
  QW_PASS_BLOOM = 1001,
  QW_PASS_BLUR = 1002,
  QW_PASS_COMPOSITION = 1003,
  QW_PASS_SSAORAW = 1004,
  QW_PASS_LUMA = 1005,
  QW_PASS_FXAA = 1006,
  QW_PASS_VIGNETTE = 1007,
  QW_PASS_DOFBLURCOCENCODE = 1008,
  QW_PASS_DOFDOWNSAMPLE = 1009,
  QW_PASS_DOFDOWNSAMPLE1 = 1010,
  QW_PASS_DOFBLURMFAR = 1011,
  QW_PASS_DOFBLURMNEAR = 1012,
  QW_PASS_DOFCOMP = 1014,
  QW_PASS_LENS_DISTORT = 1015,
  QW_PASS_RESTOREALPHA = 1016,
  QW_PASS_PASSTH = 2000,
  QW_PASS_SHARPEN = 2001,
  QW_PASS_DOWNSCALE = 5555555,
  QW_PASS_UPSCALE = 5555556,
  QW_PASS_UDFILTER = 5555558,
};

// Scene inputs a pass may have routed into a slot (getSourceSlot).
enum : hk::Int32 { QW_SOURCE_COLOR = 1000, QW_SOURCE_DEPTH = 1001, QW_SOURCE_NORMAL = 1002 };

// Input flags (getInputFlags): what the road adds for the pass.
enum : hk::Int32 {
  QW_FX_NEEDS_VIEW_MATRIX = 2,    // view_matrix (mat3)
  QW_FX_NEEDS_PROJECTION = 4,     // nearfar_clips (vec2), view_proj_matrix (mat4)
  QW_FX_NEEDS_DEPTH_BUFFER = 8,   // the viewport must provide its depth
  QW_FX_NEEDS_VIEW_POS = 16,      // view_pos (vec3)
  QW_FX_NEEDS_INVERSE_VIEW = 32,  // view_matrixinverse (mat4), viewport only
  QW_FX_NEEDS_MODELVIEWPROJ = 64, // view_modelviewproj (mat4), viewport only
};

// Number of texture slots of a chain run.
constexpr hk::Int32 QW_POST_SLOTS = 5;

// One GLSL function of a pass.
struct postFxFunction {
  std::string text;
  hk::Int32 stage = 2;
};

// One uniform declaration of a pass; count 1 for a single value, more for an array.
struct postFxUniform {
  hk::Int32 stage = 2;
  hk::Int32 type = 0;
  std::string name;
  hk::Int32 count = 1;
};

// The post effect's images, lent to the uniform setters.
struct postFxImages {
  hk::Int32 texturesLoaded = 0;
  hk::Int32 loadedLens = -1;
  hk::Bitmap* lens = nullptr;   // 50 x 50
  hk::Bitmap* noise = nullptr;  // 64 x 64
};

// Where a pass's values go: the host's factory program or the plug-in's own program.
// Values that are not finite are refused and remembered (failed()), so a road can leave
// the frame alone rather than draw with them.
class postUniformSink {
 public:
  virtual ~postUniformSink() = default;
  void setFloat(const char* name, double v);
  void setVec2(const char* name, double x, double y);
  void setVec3(const char* name, double x, double y, double z);
  void setInt(const char* name, hk::Int32 v);
  void setIVec2(const char* name, hk::Int32 x, hk::Int32 y);
  void setIVec3(const char* name, hk::Int32 x, hk::Int32 y, hk::Int32 z);
  void setFloatArray(const char* name, const float* values, hk::Int32 count);
  // An image for a sampler; `hostFlags` and `hostAnisotropy` are the host upload's.
  virtual void setImage(const char* name, hk::Bitmap* image, hk::UInt32 hostFlags, hk::Int32 hostAnisotropy) = 0;
  bool failed() const { return failed_; }

 protected:
  virtual void putFloats(const char* name, hk::Int32 type, const float* v, hk::Int32 count) = 0;
  virtual void putInts(const char* name, hk::Int32 type, const hk::Int32* v) = 0;

 private:
  bool finite(std::initializer_list<double> values);
  bool failed_ = false;
};

class POST_FX {
 public:
  virtual float getScale();
  virtual void setSize(hk::Int32 width, hk::Int32 height, float scale);
  virtual hk::Int32 getInputFlags();
  virtual void getName(hk::String& out) = 0;
  virtual hk::Int32 getPassId() = 0;
  virtual hk::Int32 getSourceSlot(hk::Int32 source, const hk::Container& bc);
  virtual hk::Int32 getReadSlot(hk::Int32 arg);
  virtual hk::Int32 getWriteSlot(hk::Int32 arg);
  virtual bool releasesSlot(hk::Int32 slot);
  virtual void getMainCode(std::string& out);
  virtual void getFunctions(std::vector<postFxFunction>& out);
  virtual void getUniforms(std::vector<postFxUniform>& out);
  // The pass's values, for either road.
  virtual void writeUniforms(postUniformSink& sink, const hk::Container& bc, hk::Node* camera, hk::Int32 arg,
                             const postFxImages& images);
  virtual bool readsSlot(hk::Int32 slot);

  // Own road (the plug-in's program builder) and viewport road (the host's factory).
  void addFunctions(qw_GPURender& gpu);
  void addFunctionsHost(hk::GLProgramFactory* factory);
  void addMainCode(qw_GPURender& gpu);
  void addMainCodeHost(hk::GLProgramFactory* factory);
  void declareUniforms(qw_GPURender& gpu);
  void declareUniformsHost(hk::GLProgramFactory* factory);
  // Both answer false when a value was refused (not finite).
  bool setUniforms(qw_GPURender& gpu, const hk::Container& bc, hk::Node* camera, hk::Int32 arg,
                   const postFxImages& images);
  bool setUniformsHost(hk::GLProgramFactory* factory, const hk::Container& bc, hk::Node* camera, hk::Int32 arg,
                       const postFxImages& images);

  hk::Int32 width() const { return width_; }
  hk::Int32 height() const { return height_; }

 protected:
  POST_FX() = default;
  ~POST_FX() = default;
  hk::Int32 width_ = 0, height_ = 0;
};

// A pass's name text as a std::string (for messages and tests).
std::string passName(POST_FX& pass);

// One side of a pass's target: the frame's side times the pass's scale, but at least one
// pixel, so that a frame one pixel high or wide still runs its half-size passes.
hk::Int32 postTargetSide(hk::Int32 frameSide, float scale);
