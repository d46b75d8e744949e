/*
 * Runs full-screen shader passes off screen and reads their results back as bitmaps. initContext
 * either creates a hidden GLFW window with a 3.2 core context, holding a process-wide lock until
 * releaseGL, or adopts the context that is current and saves its bindings so that releaseGL can
 * restore them. The calls go in this order: createFBO; then beginProgram, the add calls and
 * buildProgram to assemble one pass's GLSL 150 sources; then useProgram and the set calls; then
 * drawFullScreen; then readBack or fboToBitmap. Textures built from bitmaps or float data are
 * cached by name and kind until releaseGL, which the destructor also runs.
 */
#include "gl/qw_gpurender.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <string>
#include <vector>

#include "gl/qw_gl.h"
#include "hostkit/bitmap.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "quartzwick.h"
#include "qw_guard.h"

namespace {

// readBack and fboToBitmap print this text followed by a suffix that names the step that failed.
const char* const kTextureError =
    "ERROR: <Texture could not be created> QuartzWick encounted an error while creating a texture";
// Printed when qwLoadGL fails in either initialisation path.
const char* const kInitFailed = "QuartzWick Error: QuartzWick Post Failed to initialize.";

// GLFW is initialised and terminated for the whole process by each own-window job, so
// two such jobs must never overlap.
std::mutex g_windowJobLock;

// GLFW's own words for its last failure (kept under the job lock), for the console.
std::string g_glfwError;
// Called from inside GLFW, a C library: nothing may be thrown through it.
void keepGlfwError(int, const char* description) {
  // A null description is kept as an empty string, and printGlfwError then prints nothing.
  qwGuardVoid("GLFW's error callback", nullptr, [&] { g_glfwError = description ? description : ""; });
}
// Prints only a message kept since the last clear; initOwnWindow clears the message before each
// attempt.
void printGlfwError() {
  if (!g_glfwError.empty()) hk::ConsolePrint("QuartzWick Error: GLFW: " + g_glfwError);
}

// Codes other than the three listed and GL_OUT_OF_MEMORY print nothing here. Callers print their
// own line after this.
void printErrorName(GLenum error) {
  switch (error) {
    case 1280: hk::ConsolePrint("GL_INVALID_ENUM"); break;
    case 1281: hk::ConsolePrint("GL_INVALID_VALUE"); break;
    case 1282: hk::ConsolePrint("GL_INVALID_OPERATION "); break;
    // The driver's memory ran out: the host counts it with its own failed allocations.
    case GL_OUT_OF_MEMORY: hk::NoteAllocationFailure(); break;
    default: break;
  }
}

// Errors that someone else left pending must not be taken for ours.
void clearPendingErrors() {
  // Stops after 32 reads, so the loop ends even if glGetError never answers GL_NO_ERROR.
  for (int i = 0; i < 32 && glGetError() != GL_NO_ERROR; ++i) {
  }
}

// Applies to the texture bound to GL_TEXTURE_2D on the active unit, so the caller must bind its
// texture first.
void setTextureParameters(GLint wrap, GLint minFilter) {
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_R, wrap);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, minFilter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
}

// Unbinds before deleting and zeroes the handle, so a caller that returns tex afterwards returns
// 0.
void deleteTexture(GLuint& texture) {
  glBindTexture(GL_TEXTURE_2D, 0);
  glDeleteTextures(1, &texture);
  texture = 0;
}

// Level 0 from float data; on a GL error the texture is deleted with the error's lines.
bool uploadLevel0(GLuint& tex, GLint internal, GLsizei width, GLsizei height, GLenum format, const float* data,
                  bool mipmaps) {
  // Float rows are always a multiple of 4 bytes, so this alignment adds no padding to the data.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage2D(GL_TEXTURE_2D, 0, internal, width, height, 0, format, GL_FLOAT, data);
  if (mipmaps) glGenerateMipmap(GL_TEXTURE_2D);
  // One glGetError covers both the upload and the mipmap generation. Callers clear pending errors
  // first, so the error found here comes from these calls.
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    printErrorName(error);
    hk::ConsolePrint(kTextureError);
    deleteTexture(tex);
    return false;
  }
  return true;
}

}  // namespace

// A colour attachment as the frame buffer uses it: RGBA16F, linear, clamped.
hk::UInt32 makeAttachmentTexture(hk::Int32 width, hk::Int32 height) {
  // Storage is allocated without data, so the contents are undefined until a pass draws into it.
  // The min filter is linear with no mipmaps, which keeps the texture complete. Errors are not
  // checked here; createFBO reads glGetError right after the call.
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  return tex;
}

// Answers null for a code it does not know. addInOut and addUniform then print "Unsupported Data
// Type" and drop the declaration.
const char* glslTypeName(hk::Int32 typeCode) {
  switch (typeCode) {
    case GLSL_TYPE_FLOAT: return "float";
    case GLSL_TYPE_VEC2: return "vec2";
    case GLSL_TYPE_VEC3: return "vec3";
    case GLSL_TYPE_VEC4: return "vec4";
    case GLSL_TYPE_INT: return "int";
    case GLSL_TYPE_IVEC2: return "ivec2";
    case GLSL_TYPE_IVEC3: return "ivec3";
    case GLSL_TYPE_IVEC4: return "ivec4";
    case GLSL_TYPE_MAT3: return "mat3";
    case GLSL_TYPE_MAT4: return "mat4";
    case GLSL_TYPE_SAMPLER2D: return "sampler2D";
    default: return nullptr;
  }
}

// releaseGL does nothing when the context is not ready, so destroying an object that never
// initialised touches no GL.
qw_GPURender::~qw_GPURender() { releaseGL(); }

// ---- context ----

bool qw_GPURender::initContext(hk::Int32 mode) {
  // An object that is already ready answers true whatever mode is asked for. hostUnits_ is cleared
  // before either path; the own-window path never fills it, so setTexture then skips no units.
  if (ready_) return true;
  hostUnits_.clear();
  return mode == QW_CONTEXT_OWN_WINDOW ? initOwnWindow() : initHost();
}

bool qw_GPURender::initOwnWindow() {
  // The lock is held from here until a failed initialisation or releaseGL. A second own-window job
  // waits on this line until then.
  windowLock_ = std::unique_lock<std::mutex>(g_windowJobLock);
  glfwSetErrorCallback(keepGlfwError);
  // A busy display can refuse a connection or a context now and then: one more try
  // before the render goes without its post effect. Only the last failure is reported.
  constexpr int kTries = 2;
  // The loop ends as soon as a window exists, or after kTries attempts.
  for (int attempt = 1; attempt <= kTries && !window_; ++attempt) {
    const bool last = attempt == kTries;
    // Cleared on each attempt, so the message printed on the last attempt belongs to that attempt.
    g_glfwError.clear();
    if (!glfwInit()) {
      if (last) {
        hk::ConsolePrint("QuartzWick Error: QuartzWick Post Init Failed.");
        printGlfwError();
      }
      // glfwInit failed, so there is nothing to terminate before the next try.
      continue;
    }
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    // Linux drivers give 3.2 only as a core profile, as on macOS.
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    // The window only carries the context: drawFullScreen renders into the frame buffer made by
    // createFBO, so this 300x300 size does not limit the output.
    window_ = glfwCreateWindow(300, 300, "QW postRender", nullptr, nullptr);
    if (!window_) {
      if (last) {
        hk::ConsolePrint("QuartzWick Error: QuartzWick Post Failed to initialize window.");
        printGlfwError();
      }
      // Terminating here makes the next attempt start again from glfwInit.
      glfwTerminate();
    }
  }
  if (!window_) {
    windowLock_.unlock();
    return false;
  }
  // qwLoadGL reads the version of the current context, so the context has to be made current
  // first.
  glfwMakeContextCurrent(window_);
  ownWindow_ = true;
  if (qwLoadGL() != 0) {
    hk::ConsolePrint(kInitFailed);
    // glfwTerminate also destroys the window. The lock is then released so that the next
    // own-window job can start.
    glfwTerminate();
    window_ = nullptr;
    ownWindow_ = false;
    windowLock_.unlock();
    return false;
  }
  // The window lock stays held; releaseGL releases it.
  ready_ = true;
  return true;
}

// Adopts whatever context is current, and needs one to be. Every binding saved below is put back
// by releaseGL.
bool qw_GPURender::initHost() {
  ownWindow_ = false;
  if (qwLoadGL() != 0) {
    hk::ConsolePrint(kInitFailed);
    return false;
  }
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &savedFramebuffer_);
  glGetIntegerv(GL_VIEWPORT, savedViewport_);
  glGetIntegerv(GL_ACTIVE_TEXTURE, &savedUnit_);
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &savedTexture_);
  glGetIntegerv(GL_CURRENT_PROGRAM, &savedProgram_);
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &savedVertexArray_);
  glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &savedArrayBuffer_);
  GLint units = 0;
  // Records each unit that has a 2D texture bound, so setTexture can avoid those units. The units
  // are recorded in ascending order. The loop leaves the last unit active; releaseGL later
  // restores savedUnit_.
  glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &units);
  for (GLint i = 0; i < units; ++i) {
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(i));
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    if (bound > 0) hostUnits_.push_back(i);
  }
  ready_ = true;
  return true;
}

// In host mode this does nothing and relies on the host's context being current. It always answers
// true.
bool qw_GPURender::makeCurrent() {
  if (ownWindow_ && window_) glfwMakeContextCurrent(window_);
  return true;
}

// Answers the colour texture's name, or -1. width_ and height_ drop to 0 first, so after any
// failure drawFullScreen and readBack refuse to work until a later call succeeds.
hk::Int32 qw_GPURender::createFBO(hk::Int32 width, hk::Int32 height, bool withAux) {
  if (!ready_) return -1;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (fbo_) glDeleteFramebuffers(1, &fbo_);
  fbo_ = 0;
  width_ = height_ = 0;
  clearPendingErrors();
  glGenFramebuffers(1, &fbo_);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  // Catches a failure of glGenFramebuffers or of the bind.
  if (glGetError() != GL_NO_ERROR) return -1;
  GLuint color = makeAttachmentTexture(width, height);
  if (glGetError() != GL_NO_ERROR) {
    glDeleteTextures(1, &color);
    return -1;
  }
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, color, 0);
  // The status test runs first; a glGetError is still read afterwards, so an error left by the
  // attach also fails the call.
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE || glGetError() != GL_NO_ERROR) {
    glDeleteTextures(1, &color);
    return -1;
  }
  // The old aux texture is deleted only once the new colour attachment is complete, and a call
  // without aux removes it as well.
  if (aux_ != -1) {
    GLuint old = static_cast<GLuint>(aux_);
    glDeleteTextures(1, &old);
    aux_ = -1;
  }
  if (withAux) {
    GLuint aux = makeAttachmentTexture(width, height);
    // aux_ is set before the check so that the failure branch below can reset it.
    aux_ = static_cast<hk::Int32>(aux);
    bool ok = glGetError() == GL_NO_ERROR;
    if (ok) {
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, aux, 0);
      ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE && glGetError() == GL_NO_ERROR;
    }
    // On failure both new textures are deleted. fbo_ stays bound, but with zero size it is not
    // used.
    if (!ok) {
      glDeleteTextures(1, &color);
      glDeleteTextures(1, &aux);
      aux_ = -1;
      return -1;
    }
    // Fragment output 0 goes to the colour texture and output 1 to aux.
    const GLenum buffers[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    glDrawBuffers(2, buffers);
  } else {
    const GLenum buffers[1] = {GL_COLOR_ATTACHMENT0};
    glDrawBuffers(1, buffers);
  }
  width_ = width;
  height_ = height;
  // The caller can sample this name in a later pass.
  return static_cast<hk::Int32>(color);
}

// Draws with the program that is in use, so useProgram must come first. The caller's framebuffer,
// viewport, vertex array and array buffer are saved and put back afterwards. Answers the
// validation result; false means nothing was drawn.
bool qw_GPURender::drawFullScreen(bool unbindProgram) {
  passProgram* pass = currentPass();
  if (!ready_ || !pass || !pass->program || !pass->linked || !fbo_ || width_ == 0 || height_ == 0) return false;
  GLint framebuffer = 0, viewport[4] = {0, 0, 0, 0}, vertexArray = 0, arrayBuffer = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &framebuffer);
  glGetIntegerv(GL_VIEWPORT, viewport);
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertexArray);
  glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &arrayBuffer);
  // Host state that would change what a pass writes is switched off for the draw only.
  const GLenum caps[4] = {GL_BLEND, GL_DEPTH_TEST, GL_CULL_FACE, GL_SCISSOR_TEST};
  GLboolean capOn[4];
  for (int i = 0; i < 4; ++i) {
    capOn[i] = glIsEnabled(caps[i]);
    if (capOn[i]) glDisable(caps[i]);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glViewport(0, 0, width_, height_);

  // One triangle that covers the whole viewport.
  const float vertices[9] = {-1.0f, -1.0f, 0.0f, -1.0f, 3.0f, 0.0f, 3.0f, -1.0f, 0.0f};
  GLuint buffer = 0, vao = 0;
  // The buffer and vertex array are made and deleted within each draw, so nothing persists between
  // draws. The position is read as attribute 0.
  glGenBuffers(1, &buffer);
  glBindBuffer(GL_ARRAY_BUFFER, buffer);
  glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
  glGenVertexArrays(1, &vao);
  glBindVertexArray(vao);
  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
  glEnableVertexAttribArray(0);

  // Validation checks the program against the current state, including the texture units set by
  // setTexture, before anything is drawn.
  const bool valid = validateProgram();
  if (valid) glDrawArrays(GL_TRIANGLES, 0, 3);
  // Passing false keeps the program in use for another draw with the same uniforms.
  if (unbindProgram) glUseProgram(0);

  glDisableVertexAttribArray(0);
  glBindVertexArray(0);
  glDeleteVertexArrays(1, &vao);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glDeleteBuffers(1, &buffer);
  glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(arrayBuffer));
  glBindVertexArray(static_cast<GLuint>(vertexArray));
  glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(framebuffer));
  for (int i = 0; i < 4; ++i)
    if (capOn[i]) glEnable(caps[i]);
  return valid;
}

hk::Bitmap* qw_GPURender::readBack(hk::Int32 attachment) {
  const std::string generic = kTextureError;
  if (!ready_ || !fbo_ || width_ < 1 || height_ < 1) {
    hk::ConsolePrint(generic + " :: failed min size");
    return nullptr;
  }
  clearPendingErrors();
  // Waits for pending draws before the frame buffer is bound and read.
  glFinish();
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    printErrorName(error);
    hk::ConsolePrint(generic + " :: GL error");
    return nullptr;
  }
  glReadBuffer(attachment != 0 ? GL_COLOR_ATTACHMENT1 : GL_COLOR_ATTACHMENT0);
  auto* row = static_cast<float*>(hk::MemAlloc(static_cast<size_t>(width_) * 4 * sizeof(float), HK_HERE));
  if (!row) {
    hk::ConsolePrint(generic + " :: out of memory");
    return nullptr;
  }
  glFinish();
  hk::Bitmap* bmp = hk::Bitmap::Alloc(HK_HERE);
  if (!bmp || bmp->Init(width_, height_, 128) != hk::IMAGERESULT_OK) {
    hk::Bitmap::Free(bmp);
    hk::MemFree(row);
    hk::ConsolePrint(generic + " :: Alloc failed");
    return nullptr;
  }
  // Float rows need no padding with this alignment.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  for (hk::Int32 y = 0; y < height_; ++y) {
    glReadPixels(0, y, width_, 1, GL_RGBA, GL_FLOAT, row);
    bmp->SetLine(y, row);
  }
  hk::MemFree(row);
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  return bmp;
}

// Converts readBack(0) from 128-bit RGBA into a 96-bit RGB bitmap, dropping alpha by copying each
// row through an RGB float buffer. Both bitmaps exist at the same time.
hk::Bitmap* qw_GPURender::fboToBitmap() {
  const std::string failed = std::string(kTextureError) + " :: FBO2BM INIT FAILED";
  hk::Bitmap* out = hk::Bitmap::Alloc(HK_HERE);
  hk::Bitmap* read = (out && ready_) ? readBack(0) : nullptr;
  if (!read || out->Init(read->GetBw(), read->GetBh(), 96) != hk::IMAGERESULT_OK) {
    hk::ConsolePrint(failed);
    hk::Bitmap::Free(read);
    hk::Bitmap::Free(out);
    return nullptr;
  }
  const hk::Int32 w = read->GetBw();
  auto* row = static_cast<float*>(hk::MemAlloc(static_cast<size_t>(w) * 3 * sizeof(float), HK_HERE));
  if (!row) {
    hk::ConsolePrint(failed);
    hk::Bitmap::Free(read);
    hk::Bitmap::Free(out);
    return nullptr;
  }
  for (hk::Int32 y = 0; y < read->GetBh(); ++y) {
    read->GetPixelCnt(0, y, w, row, hk::PIXELFORMAT_RGB_F32);
    out->SetPixelCnt(0, y, w, row, hk::PIXELFORMAT_RGB_F32);
  }
  hk::MemFree(row);
  hk::Bitmap::Free(read);
  return out;
}

// Frees every program, the aux texture, the cached textures and the frame buffer. It then either
// ends GLFW and releases the window lock, or restores the adopted context's saved bindings. A
// second call does nothing, since ready_ is then false.
void qw_GPURender::releaseGL() {
  if (!ready_) return;
  // No program is left in use while the programs are deleted.
  for (auto& [id, pass] : programs_) {
    glUseProgram(0);
    if (pass.program) {
      glDeleteProgram(pass.program->program());
      hk::DeleteObj(pass.program);
    }
  }
  programs_.clear();
  currentPass_ = 0;
  if (aux_ != -1) {
    GLuint aux = static_cast<GLuint>(aux_);
    glDeleteTextures(1, &aux);
    aux_ = -1;
  }
  for (auto& [name, entry] : textures_) {
    if (entry.texture) glDeleteTextures(1, &entry.texture);
  }
  textures_.clear();
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (fbo_) glDeleteFramebuffers(1, &fbo_);
  fbo_ = 0;
  width_ = height_ = 0;
  if (ownWindow_) {
    glfwTerminate();
    window_ = nullptr;
    if (windowLock_.owns_lock()) windowLock_.unlock();
  } else {
    if (savedFramebuffer_ > 0 && glIsFramebuffer(static_cast<GLuint>(savedFramebuffer_)))
      glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(savedFramebuffer_));
    glViewport(savedViewport_[0], savedViewport_[1], savedViewport_[2], savedViewport_[3]);
    glUseProgram(static_cast<GLuint>(savedProgram_));
    // savedUnit_ was read from GL_ACTIVE_TEXTURE, so it already is a GL_TEXTUREi value.
    glActiveTexture(static_cast<GLenum>(savedUnit_));
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(savedTexture_));
    glBindVertexArray(static_cast<GLuint>(savedVertexArray_));
    glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(savedArrayBuffer_));
  }
  ownWindow_ = false;
  ready_ = false;
}

// ---- texture cache ----

hk::UInt32 qw_GPURender::cacheLookup(const hk::String& name, hk::Int32 kind, bool& found) {
  // found is set only when the name is cached with the same kind. An entry of another kind under
  // that name is deleted and erased, and the caller then builds a new one.
  found = false;
  auto it = textures_.find(name.str());
  if (it == textures_.end()) return 0;
  if (it->second.kind == kind) {
    found = true;
    return it->second.texture;
  }
  if (it->second.texture) glDeleteTextures(1, &it->second.texture);
  textures_.erase(it);
  return 0;
}

// The first call for a name builds the texture; later calls return the cached one whatever the
// buffer now holds. New contents need a new name or a releaseGL.
hk::UInt32 qw_GPURender::getBufferTexture(hk::String name, hk::Bitmap* buffer) {
  if (!ready_) return 0;
  bool found = false;
  const hk::UInt32 cached = cacheLookup(name, QW_TEXTURE_KIND_BUFFER, found);
  if (found) return cached;
  const hk::UInt32 tex = makeBufferTexture(buffer);
  // A failed build is cached as 0 too, so later calls with that name answer 0 without trying
  // again.
  textures_[name.str()] = {tex, QW_TEXTURE_KIND_BUFFER};
  return tex;
}

hk::UInt32 qw_GPURender::getBitmapTexture(hk::String name, hk::Bitmap* bitmap) {
  if (!ready_) return 0;
  bool found = false;
  const hk::UInt32 cached = cacheLookup(name, QW_TEXTURE_KIND_IMAGE, found);
  if (found) return cached;
  const hk::UInt32 tex = makeBitmapTexture(bitmap);
  textures_[name.str()] = {tex, QW_TEXTURE_KIND_IMAGE};
  return tex;
}

// This shares the image kind with getBitmapTexture. A name first used by one of the two returns
// that texture to the other.
hk::UInt32 qw_GPURender::getMipmappedTexture(hk::String name, const float* rgb, hk::Int32 width, hk::Int32 height) {
  if (!ready_) return 0;
  bool found = false;
  const hk::UInt32 cached = cacheLookup(name, QW_TEXTURE_KIND_IMAGE, found);
  if (found) return cached;
  const hk::UInt32 tex = makeMipmappedTexture(rgb, width, height);
  textures_[name.str()] = {tex, QW_TEXTURE_KIND_IMAGE};
  return tex;
}

// Takes a bitmap of 3 or 4 channels and stores it as RGB32F or RGBA32F, with clamped wrapping and
// no mipmaps.
hk::UInt32 qw_GPURender::makeBufferTexture(hk::Bitmap* buffer) {
  if (!buffer) return 0;
  const hk::Int32 w = buffer->GetBw(), h = buffer->GetBh();
  const hk::Int32 channels = buffer->GetInfo(hk::BITMAP_INFO_CHANNELS);
  // Fewer than three channels would be read past their end as RGB.
  if (w < 1 || h < 1 || channels > 4 || channels < 3) return 0;
  clearPendingErrors();
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  setTextureParameters(GL_CLAMP_TO_EDGE, GL_LINEAR);
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    hk::ConsolePrint(kTextureError);
    printErrorName(error);
    deleteTexture(tex);
    return 0;
  }
  const size_t rowFloats = static_cast<size_t>(w) * channels;
  // The rows are packed one after another, w * channels floats each; a 1920x1080 RGB buffer needs
  // 6,220,800 floats.
  auto* data = static_cast<float*>(hk::MemAlloc(rowFloats * h * sizeof(float), HK_HERE));
  if (!data) {
    hk::ConsolePrint(kTextureError);
    deleteTexture(tex);
    return 0;
  }
  for (hk::Int32 y = 0; y < h; ++y) buffer->GetLine(y, data + rowFloats * y);
  GLint internal = channels == 4 ? GL_RGBA32F : GL_RGB32F;
  const GLenum format = channels == 4 ? GL_RGBA : GL_RGB;
  // A 24-bit bitmap is stored in an 8-bit-per-channel format, so GL clamps the float data to 0..1
  // on upload.
  if (buffer->GetBt() == 24) internal = GL_RGB;
  const bool uploaded = uploadLevel0(tex, internal, w, h, format, data, false);
  hk::MemFree(data);
  return uploaded ? tex : 0;
}

// Converts each pixel from sRGB to linear on the CPU and stores the result as RGB32F with repeat
// wrapping, binding on unit 0.
hk::UInt32 qw_GPURender::makeBitmapTexture(hk::Bitmap* bitmap) {
  if (!bitmap || bitmap->GetBw() < 1 || bitmap->GetBh() < 1) return 0;
  const hk::Int32 w = bitmap->GetBw(), h = bitmap->GetBh();
  clearPendingErrors();
  glActiveTexture(GL_TEXTURE0);
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  setTextureParameters(GL_REPEAT, GL_LINEAR);
  if (glGetError() != GL_NO_ERROR) {
    hk::ConsolePrint(std::string(kTextureError) + " :: B2D");
    deleteTexture(tex);
    return 0;
  }
  auto* data = static_cast<float*>(hk::MemAlloc(static_cast<size_t>(w) * h * 3 * sizeof(float), HK_HERE));
  if (!data) {
    hk::ConsolePrint(std::string(kTextureError) + " :: B2D Mem");
    deleteTexture(tex);
    return 0;
  }
  float* p = data;
  for (hk::Int32 y = 0; y < h; ++y) {
    for (hk::Int32 x = 0; x < w; ++x) {
      const qwColor c = srgbToLinear(readPixelRGB(bitmap, static_cast<hk::UInt32>(x), static_cast<hk::UInt32>(y)));
      *p++ = static_cast<float>(c.r);
      *p++ = static_cast<float>(c.g);
      *p++ = static_cast<float>(c.b);
    }
  }
  const bool uploaded = uploadLevel0(tex, GL_RGB32F, w, h, GL_RGB, data, false);
  hk::MemFree(data);
  return uploaded ? tex : 0;
}

// With GL_TEXTURE_MAX_LEVEL at 8, glGenerateMipmap makes at most levels 1 to 8. A 4096x2048 image
// stops at 16x8.
hk::UInt32 qw_GPURender::makeMipmappedTexture(const float* rgb, hk::Int32 width, hk::Int32 height) {
  if (width <= 0 || height <= 0) return 0;
  clearPendingErrors();
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  setTextureParameters(GL_REPEAT, GL_LINEAR_MIPMAP_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 8);
  if (glGetError() != GL_NO_ERROR) {
    hk::ConsolePrint("ERROR GEN: <Texture could not be created> QuartzWick encounted an error while creating a texture");
    deleteTexture(tex);
    return 0;
  }
  // Checked after the texture exists, so that texture is deleted on this path as well.
  if (!rgb) {
    hk::ConsolePrint(kTextureError);
    deleteTexture(tex);
    return 0;
  }
  return uploadLevel0(tex, GL_RGB32F, width, height, GL_RGB, rgb, true) ? tex : 0;
}

// ---- program builder ----

passProgram* qw_GPURender::currentPass() {
  // Pass id 0 means that no pass is selected.
  if (currentPass_ == 0) return nullptr;
  auto it = programs_.find(currentPass_);
  return it == programs_.end() ? nullptr : &it->second;
}

// This holds only after a successful link, whereas canAdd holds only before one. After
// buildProgram succeeds, further add calls for that pass are ignored.
bool qw_GPURender::usableProgram() {
  passProgram* pass = currentPass();
  return ready_ && pass && pass->program && pass->program->linked();
}

bool qw_GPURender::canAdd() {
  passProgram* pass = currentPass();
  return ready_ && pass && pass->program && !pass->program->linked();
}

void qw_GPURender::clearBuilderTexts() {
  for (std::string* text : {&vertexFunctions_, &fragmentFunctions_, &vertexMain_, &fragmentMain_, &uniforms_,
                            &vertexInOut_, &fragmentInOut_})
    text->clear();
}

// Pass id 0 is refused because it marks "none". An existing pass keeps its program object, and
// with it any link. The builder texts and texture units start empty either way.
bool qw_GPURender::beginProgram(hk::UInt32 passId) {
  if (!ready_ || passId == 0) return false;
  if (currentPass_ != 0) glUseProgram(0);
  if (programs_.find(passId) == programs_.end()) {
    passProgram record;
    record.passId = passId;
    record.program = hk::NewObj<ShaderProgram>(HK_HERE);
    record.linked = 0;
    programs_[passId] = record;
  }
  currentPass_ = passId;
  clearBuilderTexts();
  unitCounter_ = 0;
  return true;
}

// Each function is prepended, so later additions come first in the source. If A is added and then
// B, the source reads B then A, so A may call B.
void qw_GPURender::addFunction(hk::Int32 stage, hk::String text) {
  if (!canAdd()) return;
  if (stage == QW_STAGE_VERTEX)
    vertexFunctions_ = text.str() + "\n" + vertexFunctions_;
  else if (stage == QW_STAGE_FRAGMENT)
    fragmentFunctions_ = text.str() + "\n" + fragmentFunctions_;
  else
    hk::ConsolePrint("unsupported program type");
}

// Lines are appended in the order they are added.
void qw_GPURender::addMainLine(hk::Int32 stage, hk::String text) {
  if (!canAdd()) return;
  if (stage == QW_STAGE_VERTEX)
    vertexMain_ += text.str() + "\n";
  else if (stage == QW_STAGE_FRAGMENT)
    fragmentMain_ += text.str() + "\n";
  else
    hk::ConsolePrint("unsupported program type");
}

void qw_GPURender::addInOut(hk::Int32 stage, hk::String name, hk::Int32 typeCode, hk::Int32 direction) {
  if (!canAdd()) return;
  const char* type = glslTypeName(typeCode);
  if (!type) {
    hk::ConsolePrint("Unsupported Data Type");
    return;
  }
  if (stage != QW_STAGE_VERTEX && stage != QW_STAGE_FRAGMENT) {
    hk::ConsolePrint("unsupported program type");
    return;
  }
  // A direction other than in or out gives no qualifier, which leaves a plain global declaration.
  const std::string qualifier = direction == QW_DECL_IN ? "in" : direction == QW_DECL_OUT ? "out" : "";
  (stage == QW_STAGE_VERTEX ? vertexInOut_ : fragmentInOut_) += qualifier + " " + type + " " + name.str() + ";\n";
}

// A count above 1 makes an array: ("sh", float, 9) gives "uniform float sh[9];". Uniforms go into
// both stages.
void qw_GPURender::addUniform(hk::String name, hk::Int32 typeCode, hk::Int32 count) {
  if (!canAdd()) return;
  const char* type = glslTypeName(typeCode);
  if (!type) {
    hk::ConsolePrint("Unsupported Data Type");
    return;
  }
  std::string declared = name.str();
  if (count > 1) declared += "[" + std::to_string(count) + "]";
  uniforms_ += std::string("uniform") + " " + type + " " + declared + ";\n";
}

// Both sources get the same header and uniforms. The texts are cleared whether the link succeeds
// or not, so a failed pass needs all its add calls again before the next build.
bool qw_GPURender::buildProgram() {
  passProgram* pass = currentPass();
  if (!ready_ || !pass) return false;
  const std::string header = "#version 150 core\n";
  const std::string vertex =
      header + uniforms_ + "\n" + vertexInOut_ + "\n" + vertexFunctions_ + "\n" + "void main () {\n" + vertexMain_ + "}\n";
  const std::string fragment = header + uniforms_ + "\n" + fragmentInOut_ + "\n" + fragmentFunctions_ + "\n" +
                               "void main () {\n" + fragmentMain_ + "}\n";
  const bool linked = pass->program && pass->program->buildFromSources(vertex, fragment);
  pass->linked = linked ? 1 : 0;
  clearBuilderTexts();
  return linked;
}

// Resets unitCounter_, so textures set after this start again from unit 0, skipping the host's
// units.
void qw_GPURender::useProgram() {
  passProgram* pass = currentPass();
  if (!ready_ || !pass || !pass->program) return;
  unitCounter_ = 0;
  pass->program->use();
}

void qw_GPURender::stopProgram() {
  if (ready_ && currentPass()) glUseProgram(0);
}

// Answers 0 or 1 from the stored record. It looks the record up directly because currentPass is
// not const.
hk::Int32 qw_GPURender::isProgramLinked() const {
  if (currentPass_ == 0) return 0;
  auto it = programs_.find(currentPass_);
  return it == programs_.end() ? 0 : it->second.linked;
}

bool qw_GPURender::validateProgram() {
  passProgram* pass = currentPass();
  if (!ready_ || !pass || !pass->program) return false;
  if (pass->linked) return pass->program->validate();
  hk::ConsolePrint("QuartzWick Error : Shader must be compiled before validation");
  return false;
}

// A name already looked up is answered from the program's cache. Otherwise addUniformLocation
// queries the name and stores the answer.
hk::Int32 qw_GPURender::uniformLocation(hk::String name) {
  if (!usableProgram()) return 0;
  const std::string key = toStdString(name);
  ShaderProgram* program = currentPass()->program;
  const hk::Int32 cached = program->findUniform(key);
  if (cached >= 0) return cached;
  return program->addUniformLocation(key);
}

// Each setter requires a linked current pass and a location of 0 or more. It writes to the program
// in use, so useProgram must have selected this pass. Doubles are narrowed to float.
bool qw_GPURender::setFloat(hk::Int32 location, double v) {
  if (!usableProgram() || location < 0) return false;
  glUniform1f(location, static_cast<float>(v));
  return true;
}
bool qw_GPURender::setVec2(hk::Int32 location, double x, double y) {
  if (!usableProgram() || location < 0) return false;
  glUniform2f(location, static_cast<float>(x), static_cast<float>(y));
  return true;
}
bool qw_GPURender::setVec3(hk::Int32 location, double x, double y, double z) {
  if (!usableProgram() || location < 0) return false;
  glUniform3f(location, static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
  return true;
}
bool qw_GPURender::setVec3f(hk::Int32 location, const float v[3]) {
  if (!usableProgram() || location < 0) return false;
  glUniform3f(location, v[0], v[1], v[2]);
  return true;
}
// values must hold count floats.
bool qw_GPURender::setFloatArray(hk::Int32 location, const float* values, hk::Int32 count) {
  if (!usableProgram() || location < 0) return false;
  glUniform1fv(location, count, values);
  return true;
}
bool qw_GPURender::setInt(hk::Int32 location, hk::Int32 v) {
  if (!usableProgram() || location < 0) return false;
  glUniform1i(location, v);
  return true;
}
bool qw_GPURender::setIVec2(hk::Int32 location, hk::Int32 x, hk::Int32 y) {
  if (!usableProgram() || location < 0) return false;
  glUniform2i(location, x, y);
  return true;
}
bool qw_GPURender::setIVec3(hk::Int32 location, hk::Int32 x, hk::Int32 y, hk::Int32 z) {
  if (!usableProgram() || location < 0) return false;
  glUniform3i(location, x, y, z);
  return true;
}
bool qw_GPURender::setMat3(hk::Int32 location, const float m[9]) {
  if (!usableProgram() || location < 0) return false;
  glUniformMatrix3fv(location, 1, GL_FALSE, m);
  return true;
}
bool qw_GPURender::setMat4(hk::Int32 location, const float m[16]) {
  if (!usableProgram() || location < 0) return false;
  glUniformMatrix4fv(location, 1, GL_FALSE, m);
  return true;
}
bool qw_GPURender::setTexture(hk::Int32 location, hk::UInt32 texture) {
  if (!usableProgram() || location < 0) return false;
  // Skip the units on which the adopted context keeps textures of its own.
  hk::Int32 unit = unitCounter_;
  // Walks the ascending list that initHost recorded. With host units {0, 1} and unitCounter_ at 0,
  // the unit becomes 1 and then 2. The texture is bound on unit 2 and the counter moves to 3.
  for (hk::Int32 listed : hostUnits_) {
    if (listed == unit) ++unit;
  }
  glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
  glBindTexture(GL_TEXTURE_2D, texture);
  glUniform1i(location, unit);
  unitCounter_ = unit + 1;
  return true;
}
