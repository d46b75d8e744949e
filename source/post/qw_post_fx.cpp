/*
 * Implements the uniform sink's checks and the defaults and road adapters of POST_FX. Every float
 * setter refuses a non-finite value, which marks the sink failed, and clamps the rest to float
 * range before handing them to putFloats; integer setters pass straight to putInts. hostSink and
 * gpuSink look each uniform up by name, the first in the host's program factory and the second in
 * qw_GPURender. The add, declare and setUniforms methods of POST_FX gather a pass's virtual lists
 * or values and feed them to one road. A fresh sink is built per call, so its failure reflects
 * that call alone.
 */
#include "post/qw_post_fx.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "gl/qw_gpurender.h"
#include "hostkit/glfactory.h"

namespace {
// A number beyond a float's range reaches GL as the largest float, never as an infinity
// that turns the pass's arithmetic (infinity over infinity) into NaN.
float toFloat(double v) {
  // E.g. 1e39 becomes about 3.4e38; NaN and infinities never get here, because finite has refused
  // them first.
  return float(std::clamp(v, double(-std::numeric_limits<float>::max()), double(std::numeric_limits<float>::max())));
}
}  // namespace

bool postUniformSink::finite(std::initializer_list<double> values) {
  // The first non-finite value stops the check. failed_ is never reset, so one refusal marks the
  // whole sink, while later setters still try their own values.
  for (const double v : values)
    if (!std::isfinite(v)) {
      failed_ = true;
      return false;
    }
  return true;
}

void postUniformSink::setFloat(const char* name, double v) {
  if (!finite({v})) return;
  const float f[1] = {toFloat(v)};
  putFloats(name, GLSL_TYPE_FLOAT, f, 1);
}
void postUniformSink::setVec2(const char* name, double x, double y) {
  if (!finite({x, y})) return;
  const float f[2] = {toFloat(x), toFloat(y)};
  putFloats(name, GLSL_TYPE_VEC2, f, 1);
}
void postUniformSink::setVec3(const char* name, double x, double y, double z) {
  if (!finite({x, y, z})) return;
  const float f[3] = {toFloat(x), toFloat(y), toFloat(z)};
  putFloats(name, GLSL_TYPE_VEC3, f, 1);
}
// Integers cannot be non-finite, so they go unchecked.
void postUniformSink::setInt(const char* name, hk::Int32 v) {
  const hk::Int32 i[1] = {v};
  putInts(name, GLSL_TYPE_INT, i);
}
void postUniformSink::setIVec2(const char* name, hk::Int32 x, hk::Int32 y) {
  const hk::Int32 i[2] = {x, y};
  putInts(name, GLSL_TYPE_IVEC2, i);
}
void postUniformSink::setIVec3(const char* name, hk::Int32 x, hk::Int32 y, hk::Int32 z) {
  const hk::Int32 i[3] = {x, y, z};
  putInts(name, GLSL_TYPE_IVEC3, i);
}
void postUniformSink::setFloatArray(const char* name, const float* values, hk::Int32 count) {
  // One bad element refuses the whole array; nothing partial is sent.
  for (hk::Int32 i = 0; i < count; ++i)
    if (!finite({double(values[i])})) return;
  putFloats(name, GLSL_TYPE_FLOAT, values, count);
}

namespace {

// Values into a program of the host's factory, looked up by name in the fragment stage.
class hostSink final : public postUniformSink {
 public:
  explicit hostSink(hk::GLProgramFactory* f) : f_(f) {}
  void setImage(const char* name, hk::Bitmap* image, hk::UInt32 flags, hk::Int32 anisotropy) override {
    // A null image is skipped without binding anything.
    if (image) f_->BindBitmap(f_->FindUniform(hk::GLSTAGE_FRAGMENT, name), image, flags, anisotropy, 0);
  }

 protected:
  void putFloats(const char* name, hk::Int32 type, const float* v, hk::Int32 count) override {
    const hk::Int32 u = f_->FindUniform(hk::GLSTAGE_FRAGMENT, name);
    // More than one value goes as an array, a single float as a float, and anything else as a
    // vector with z left at 0 for a vec2. A one-element array arrives with type float and takes
    // the float branch.
    if (count > 1) return f_->SetFloatArray(u, v, count);
    if (type == GLSL_TYPE_FLOAT) return f_->SetFloat(u, v[0]);
    f_->SetVector(u, hk::Vector(v[0], v[1], type == GLSL_TYPE_VEC3 ? v[2] : 0.0));
  }
  void putInts(const char* name, hk::Int32 type, const hk::Int32* v) override {
    const hk::Int32 u = f_->FindUniform(hk::GLSTAGE_FRAGMENT, name);
    // Each type picks one setter; any other type sets nothing.
    if (type == GLSL_TYPE_INT) f_->SetInt(u, v[0]);
    if (type == GLSL_TYPE_IVEC2) f_->SetIVec2(u, v[0], v[1]);
    if (type == GLSL_TYPE_IVEC3) f_->SetIVec3(u, v[0], v[1], v[2]);
  }

 private:
  hk::GLProgramFactory* f_;
};

// Values into the plug-in's own program (the final-render road).
class gpuSink final : public postUniformSink {
 public:
  explicit gpuSink(qw_GPURender& g) : g_(g) {}
  void setImage(const char* name, hk::Bitmap* image, hk::UInt32, hk::Int32) override {
    if (image) g_.setTexture(g_.uniformLocation(name), g_.getBitmapTexture(name, image));
  }

 protected:
  void putFloats(const char* name, hk::Int32 type, const float* v, hk::Int32 count) override {
    const hk::Int32 loc = g_.uniformLocation(name);
    // The same choice as in hostSink, except that a vec3 is sent from the three floats directly.
    if (count > 1) g_.setFloatArray(loc, v, count);
    else if (type == GLSL_TYPE_FLOAT) g_.setFloat(loc, v[0]);
    else if (type == GLSL_TYPE_VEC2) g_.setVec2(loc, v[0], v[1]);
    else g_.setVec3f(loc, v);
  }
  void putInts(const char* name, hk::Int32 type, const hk::Int32* v) override {
    const hk::Int32 loc = g_.uniformLocation(name);
    if (type == GLSL_TYPE_INT) g_.setInt(loc, v[0]);
    if (type == GLSL_TYPE_IVEC2) g_.setIVec2(loc, v[0], v[1]);
    if (type == GLSL_TYPE_IVEC3) g_.setIVec3(loc, v[0], v[1], v[2]);
  }

 private:
  qw_GPURender& g_;
};

}  // namespace

// The defaults are a full-size target, no extra inputs, no scene source in any slot (-1), read and
// write slot 0, no slot released, and no code or values.
float POST_FX::getScale() { return 1.0f; }
// The scale argument is not stored; only the size is kept, for passes such as SHARPEN that derive
// texel steps from it.
void POST_FX::setSize(hk::Int32 width, hk::Int32 height, float) {
  width_ = width;
  height_ = height;
}
hk::Int32 POST_FX::getInputFlags() { return 0; }
hk::Int32 POST_FX::getSourceSlot(hk::Int32, const hk::Container&) { return -1; }
hk::Int32 POST_FX::getReadSlot(hk::Int32) { return 0; }
hk::Int32 POST_FX::getWriteSlot(hk::Int32) { return 0; }
bool POST_FX::releasesSlot(hk::Int32) { return false; }
void POST_FX::getMainCode(std::string&) {}
void POST_FX::getFunctions(std::vector<postFxFunction>&) {}
void POST_FX::getUniforms(std::vector<postFxUniform>&) {}
void POST_FX::writeUniforms(postUniformSink&, const hk::Container&, hk::Node*, hk::Int32, const postFxImages&) {}
// By default only slot 0 is read, matching getReadSlot.
bool POST_FX::readsSlot(hk::Int32 slot) { return slot == 0; }

void POST_FX::addFunctions(qw_GPURender& gpu) {
  std::vector<postFxFunction> list;
  getFunctions(list);
  // Each function goes to its own stage in list order.
  for (const postFxFunction& f : list) gpu.addFunction(f.stage, hk::String(f.text));
}
void POST_FX::addFunctionsHost(hk::GLProgramFactory* factory) {
  std::vector<postFxFunction> list;
  getFunctions(list);
  // The host places global code in call order; the builder puts each function ahead of
  // the earlier ones. Callers come first in the list, so the host gets it reversed.
  for (auto it = list.rbegin(); it != list.rend(); ++it) factory->AddGlobalCode(it->stage, it->text.c_str());
}
void POST_FX::addMainCode(qw_GPURender& gpu) {
  std::string code;
  getMainCode(code);
  // A pass with no main code adds no line.
  if (!code.empty()) gpu.addMainLine(QW_STAGE_FRAGMENT, hk::String(code));
}
void POST_FX::addMainCodeHost(hk::GLProgramFactory* factory) {
  std::string code;
  getMainCode(code);
  if (!code.empty()) factory->AddLine(QW_STAGE_FRAGMENT, code.c_str());
}
void POST_FX::declareUniforms(qw_GPURender& gpu) {
  std::vector<postFxUniform> list;
  getUniforms(list);
  for (const postFxUniform& u : list) gpu.addUniform(hk::String(u.name), u.type, u.count);
}
void POST_FX::declareUniformsHost(hk::GLProgramFactory* factory) {
  std::vector<postFxUniform> list;
  getUniforms(list);
  for (const postFxUniform& u : list) {
    // Entries with a count below 1 are skipped, a count of 1 goes to the host as 0 (a plain
    // uniform), and larger counts are array sizes. The own road passes every entry with its count
    // unchanged.
    if (u.count < 1) continue;
    factory->AddUniform(u.stage, u.type, u.name.c_str(), u.count > 1 ? u.count : 0);
  }
}
bool POST_FX::setUniforms(qw_GPURender& gpu, const hk::Container& bc, hk::Node* camera, hk::Int32 arg,
                          const postFxImages& images) {
  gpuSink sink(gpu);
  writeUniforms(sink, bc, camera, arg, images);
  // True only if writeUniforms had no value refused.
  return !sink.failed();
}
bool POST_FX::setUniformsHost(hk::GLProgramFactory* factory, const hk::Container& bc, hk::Node* camera,
                              hk::Int32 arg, const postFxImages& images) {
  hostSink sink(factory);
  writeUniforms(sink, bc, camera, arg, images);
  return !sink.failed();
}

hk::Int32 postTargetSide(hk::Int32 frameSide, float scale) {
  // The float product is truncated: side 1081 at scale 0.5 gives 540, and side 1 gives 0, which is
  // raised to 1.
  return std::max<hk::Int32>(1, hk::Int32(float(frameSide) * scale));
}

std::string passName(POST_FX& pass) {
  hk::String s;
  pass.getName(s);
  return s.str();
}
