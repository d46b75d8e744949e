#include "gl/qw_gl.h"

#include <dlfcn.h>

#include <mutex>

#include "hostkit/host.h"

#define QW_GL_DEFINE(type, name) type qw_##name = nullptr;
QW_GL_FUNCTIONS(QW_GL_DEFINE)
#undef QW_GL_DEFINE

namespace {

std::mutex g_loadLock;
bool g_pointersLoaded = false;
int g_major = 0;
int g_minor = 0;

using ProcLookup = void* (*)(const char*);

// The GL proc-address lookup first, the library's own exports second.
void* lookup(void* lib, ProcLookup procAddress, const char* name) {
  void* p = procAddress ? procAddress(name) : nullptr;
  if (!p && lib) p = dlsym(lib, name);
  return p;
}

bool loadPointers() {
  // The GL library stays open for the life of the process: the pointers point into it.
  static void* lib = nullptr;
  if (!lib) lib = dlopen("libGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) lib = dlopen("libOpenGL.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return false;
  auto procAddress = reinterpret_cast<ProcLookup>(dlsym(lib, "glXGetProcAddressARB"));
#define QW_GL_LOAD(type, name) qw_##name = reinterpret_cast<type>(lookup(lib, procAddress, #name));
  QW_GL_FUNCTIONS(QW_GL_LOAD)
#undef QW_GL_LOAD
  return true;
}

}  // namespace

int qwLoadGL() {
  // Two threads may load at once (a final render next to the viewport): the pointers
  // are the same for every context, so they are loaded once; the version is re-read.
  std::lock_guard<std::mutex> guard(g_loadLock);
  if (!g_pointersLoaded) g_pointersLoaded = loadPointers();
  if (!qw_glGetIntegerv) return -1;
  GLint major = 0, minor = 0;
  qw_glGetIntegerv(GL_MAJOR_VERSION, &major);
  qw_glGetIntegerv(GL_MINOR_VERSION, &minor);
  g_major = major;
  g_minor = minor;
  return major < 3 ? -1 : 0;
}

int qwGLMajorVersion() { return g_major; }
int qwGLMinorVersion() { return g_minor; }

bool qwEnsureGL(qwGLLoad& state, const char* failLine) {
  if (state.tried) return state.loaded;
  state.tried = true;
  state.loaded = qwLoadGL() == 0;
  if (!state.loaded) hk::ConsolePrint(failLine);
  return state.loaded;
}
