// What the host's program factory keeps per video-post program: the handles of its
// uniforms and the full-screen geometry's attribute bindings. The post effect's passes and
// the watermark share the layout; each names its own source file for the allocation.
#pragma once

#include "hostkit/base.h"
#include "hostkit/glfactory.h"
#include "hostkit/memory.h"

template <int N>
struct postProgramData {
  hk::Int32 handles[N];
  const hk::GLAttributeBinding* geometry = nullptr;
  hk::Int32 geometryCount = 0;
};

// The factory's private-data callbacks: a new record with every handle unset (-1), tagged
// with `Source`; and its release.
template <typename Data, const char* Source>
void* allocPostProgramData() {
  auto* d = hk::NewObj<Data>(Source, __LINE__);
  if (d)
    for (hk::Int32& h : d->handles) h = -1;
  return d;
}
template <typename Data>
void freePostProgramData(void* data) {
  auto* d = static_cast<Data*>(data);
  hk::DeleteObj(d);
}

// A video-post program ready to draw: the factory locked and bound to the view, its
// record made on first use, its programs built by `build(factory, record)` when missing
// (dropped again when that fails) and bound; the factory is unlocked again either way.
// Null when any step fails.
template <typename Data, const char* Source, typename Build>
Data* preparePostProgram(hk::GLProgramFactory* f, hk::View* view, Build&& build) {
  if (!f || !f->Lock()) return nullptr;
  f->BindToView(view);
  auto* data = static_cast<Data*>(f->GetPrivateData(allocPostProgramData<Data, Source>, freePostProgramData<Data>));
  bool ready = data != nullptr;
  try {
    if (ready && !f->HasPrograms(hk::GLSTAGE_ALL) && !build(f, *data)) {
      f->DiscardPrograms();
      ready = false;
    }
  } catch (...) {
    // Out of memory while building: the factory is left usable for the next draw.
    f->DiscardPrograms();
    f->Unlock();
    throw;
  }
  ready = ready && f->BindPrograms();
  f->Unlock();
  return ready ? data : nullptr;
}

// The compile-error callback of video-post programs: the factory's message on the console.
hk::Int32 postShaderError(const char* message);
