// The viewport's one OpenGL context: EGL on Mesa's surfaceless platform, so that no X
// server (and no window) is needed, made the first time anybody asks for it.
#define EGL_NO_X11 1
#define MESA_EGL_NO_X11_HEADERS 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#define GL_GLEXT_PROTOTYPES
#include <GL/glcorearb.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "hostkit/container.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/viewport.h"
#include "host_internal.h"

namespace hk {
namespace {

struct ContextState {
  std::mutex lock;
  bool tried = false;
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  EGLSurface surface = EGL_NO_SURFACE;  // a 1 x 1 pbuffer, only where surfaceless is missing
  Int32 version = 0;
  bool core = false;
};

// Never destroyed: plug-ins may still free GL objects while the process winds down, and
// tearing Mesa down from a static destructor is not safe.
ContextState& state() {
  static ContextState* s = new ContextState;
  return *s;
}

bool hasWord(const char* list, const char* word) {
  if (!list) return false;
  const std::size_t n = std::strlen(word);
  for (const char* p = list; (p = std::strstr(p, word)) != nullptr; p += n) {
    const bool startOk = p == list || p[-1] == ' ';
    const bool endOk = p[n] == '\0' || p[n] == ' ';
    if (startOk && endOk) return true;
  }
  return false;
}

EGLDisplay openDisplay() {
  const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (hasWord(clientExtensions, "EGL_MESA_platform_surfaceless")) {
    using GetPlatformDisplay = EGLDisplay (*)(EGLenum, void*, const EGLint*);
    auto get = reinterpret_cast<GetPlatformDisplay>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!get) get = reinterpret_cast<GetPlatformDisplay>(eglGetProcAddress("eglGetPlatformDisplay"));
    if (get) {
      EGLDisplay d = get(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
      if (d != EGL_NO_DISPLAY) {
        EGLint major = 0, minor = 0;
        if (eglInitialize(d, &major, &minor)) return d;
      }
    }
  }
  EGLDisplay d = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (d == EGL_NO_DISPLAY) return d;
  EGLint major = 0, minor = 0;
  return eglInitialize(d, &major, &minor) ? d : EGL_NO_DISPLAY;
}

// "4.5 (Core Profile) Mesa ..." and "OpenGL ES 3.2 ..." alike: the first "M.m" in the text.
Int32 parseVersion(const char* text) {
  if (!text) return 0;
  for (const char* p = text; *p; ++p) {
    if (*p >= '0' && *p <= '9' && p[1] == '.' && p[2] >= '0' && p[2] <= '9')
      return Int32(p[0] - '0') * 100 + Int32(p[2] - '0') * 10;
  }
  return 0;
}

// Runs with the state locked. Leaves whatever was current on this thread current again.
void create(ContextState& s) {
  s.tried = true;
  s.display = openDisplay();
  if (s.display == EGL_NO_DISPLAY) {
    ConsolePrint("Viewport: no OpenGL: EGL has no display (surfaceless Mesa or default)");
    return;
  }
  if (!eglBindAPI(EGL_OPENGL_API)) {
    ConsolePrint("Viewport: no OpenGL: EGL offers no desktop OpenGL");
    return;
  }
  const char* displayExtensions = eglQueryString(s.display, EGL_EXTENSIONS);
  const bool surfaceless = hasWord(displayExtensions, "EGL_KHR_surfaceless_context");

  const EGLint configAttribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE,
                                  surfaceless ? 0 : EGL_PBUFFER_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  if (!eglChooseConfig(s.display, configAttribs, &config, 1, &count) || count < 1) {
    if (!surfaceless || !hasWord(displayExtensions, "EGL_KHR_no_config_context")) {
      ConsolePrint("Viewport: no OpenGL: EGL has no configuration for desktop OpenGL");
      return;
    }
    config = nullptr;  // EGL_NO_CONFIG_KHR
  }

  // The newest core profile first; 3.2 is the least the host and its plug-ins draw with.
  static const EGLint kCoreVersions[][2] = {{4, 6}, {4, 5}, {4, 3}, {4, 1}, {3, 3}, {3, 2}};
  for (const auto& v : kCoreVersions) {
    const EGLint attribs[] = {EGL_CONTEXT_MAJOR_VERSION, v[0], EGL_CONTEXT_MINOR_VERSION, v[1],
                              EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    s.context = eglCreateContext(s.display, config, EGL_NO_CONTEXT, attribs);
    if (s.context != EGL_NO_CONTEXT) break;
  }
  // When no core profile can be had (an old driver, or MESA_GL_VERSION_OVERRIDE below
  // 3.2) the host still makes the driver's default context and reports its version, so
  // that plug-ins see the real, too old version and refuse it themselves. The host's
  // own views refuse it too (View::Alloc).
  if (s.context == EGL_NO_CONTEXT) s.context = eglCreateContext(s.display, config, EGL_NO_CONTEXT, nullptr);
  if (s.context == EGL_NO_CONTEXT) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%04X", unsigned(eglGetError()));
    ConsolePrint(std::string("Viewport: no OpenGL: EGL could not create a context (error ") + code + ")");
    return;
  }
  if (!surfaceless) {
    const EGLint pbufferAttribs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    s.surface = config ? eglCreatePbufferSurface(s.display, config, pbufferAttribs) : EGL_NO_SURFACE;
    if (s.surface == EGL_NO_SURFACE) {
      ConsolePrint("Viewport: no OpenGL: EGL could not create a surface for the context");
      eglDestroyContext(s.display, s.context);
      s.context = EGL_NO_CONTEXT;
      return;
    }
  }

  const EGLDisplay prevDisplay = eglGetCurrentDisplay();
  const EGLContext prevContext = eglGetCurrentContext();
  const EGLSurface prevDraw = eglGetCurrentSurface(EGL_DRAW), prevRead = eglGetCurrentSurface(EGL_READ);
  if (eglMakeCurrent(s.display, s.surface, s.surface, s.context)) {
    s.version = parseVersion(reinterpret_cast<const char*>(glGetString(GL_VERSION)));
    GLint profile = 0;
    if (s.version >= 320) glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    s.core = (profile & GL_CONTEXT_CORE_PROFILE_BIT) != 0;
    if (prevContext != EGL_NO_CONTEXT) eglMakeCurrent(prevDisplay, prevDraw, prevRead, prevContext);
    else eglMakeCurrent(s.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  if (s.version == 0) {
    ConsolePrint("Viewport: no OpenGL: the context could not be made current");
    eglDestroyContext(s.display, s.context);
    s.context = EGL_NO_CONTEXT;
  }
}

ContextState& ready() {
  ContextState& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  if (!s.tried) create(s);
  return s;
}

}  // namespace

bool MakeViewportContextCurrent() {
  ContextState& s = ready();
  if (s.context == EGL_NO_CONTEXT) return false;
  if (eglGetCurrentContext() == s.context) return true;
  eglBindAPI(EGL_OPENGL_API);
  return eglMakeCurrent(s.display, s.surface, s.surface, s.context) == EGL_TRUE;
}

void ReleaseViewportContext() {
  ContextState& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.context != EGL_NO_CONTEXT && eglGetCurrentContext() == s.context)
    eglMakeCurrent(s.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

Int32 ViewportGLVersion() { return ready().version; }

bool HostInternals::viewportContextExists() {
  ContextState& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.context != EGL_NO_CONTEXT;
}

bool ViewportContextIsCurrent() {
  ContextState& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.context != EGL_NO_CONTEXT && eglGetCurrentContext() == s.context;
}

bool ViewportGLCoreProfile() {
  const ContextState& s = ready();
  return s.version != 0 && s.core;
}

Container* SendCoreMessageForContainer(Int32 messageId, Int32 request) {
  if (messageId != COREMSG_HOST_INFO || request != HOSTINFO_REQUEST_OPENGL) return nullptr;
  const Int32 version = ViewportGLVersion();
  Container* info = NewObj<Container>(HK_HERE, request);
  if (info) info->SetInt32(OPENGLINFO_VERSION, version);
  return info;
}

}  // namespace hk
