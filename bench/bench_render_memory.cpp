// The heap a final render holds per object: documents of N spheres (seven radii, on a
// grid over a floor, a shadowing distant light) rendered at 64 x 48 on one thread. The
// program counts every byte operator new hands out; per sphere it reports the render's
// peak above the heap before it started, less that of a one-sphere document, beside the
// baseline of what the document itself holds per sphere.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/render.h"
#include "paired.h"

// The replaced operators below pair malloc with free themselves; the compiler, inlining
// them, mistakes that for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using Bytes = long long;
std::atomic<Bytes> live{0}, peak{0};

void counted(void* p) {
  const Bytes size = Bytes(malloc_usable_size(p));
  const Bytes now = live.fetch_add(size) + size;
  for (Bytes seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  counted(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (!p) return;
  live.fetch_sub(Bytes(malloc_usable_size(p)));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

struct Measure {
  double documentBytes = 0.0;  // the heap the document's spheres took
  double renderBytes = 0.0;    // the render's peak above the heap before it
  bool ok = false;
};

Measure measure(int spheres) {
  Measure m;
  hk::Document* doc = hk::Document::Alloc(HK_HERE);
  if (!doc) return m;
  hk::Node* rs = doc->GetActiveRenderSettings();
  rs->SetParameter(hk::RENDER_WIDTH, hk::Int32(64));
  rs->SetParameter(hk::RENDER_HEIGHT, hk::Int32(48));
  const int side = int(std::ceil(std::sqrt(double(spheres))));
  hk::Node* floor = hk::Node::Alloc(hk::TYPE_PLANE, HK_HERE);
  floor->GetDataInstance().SetFloat(hk::PLANE_WIDTH, 60.0 * side);
  floor->GetDataInstance().SetFloat(hk::PLANE_HEIGHT, 60.0 * side);
  doc->InsertObject(floor);
  hk::Node* light = hk::Node::Alloc(hk::TYPE_LIGHT, HK_HERE);
  hk::Matrix lm;
  lm.v3 = {0.6, -0.8, 0.0};
  lm.v2 = {0.8, 0.6, 0.0};
  lm.v1 = {0.0, 0.0, 1.0};
  light->SetMl(lm);
  light->GetDataInstance().SetInt32(hk::LIGHT_TYPE, hk::LIGHT_TYPE_DISTANT);
  light->GetDataInstance().SetInt32(hk::LIGHT_SHADOW, 1);
  doc->InsertObject(light);
  hk::Node* camera = hk::Node::Alloc(hk::TYPE_CAMERA, HK_HERE);
  hk::Matrix cm;
  cm.off = {15.0 * side, 40.0 * side, 15.0 * side};
  cm.v3 = {0.0, -1.0, 0.0};
  cm.v2 = {0.0, 0.0, 1.0};
  camera->SetMl(cm);
  doc->InsertObject(camera);
  const Bytes before = live.load();
  for (int i = 0; i < spheres; ++i) {
    hk::Node* s = hk::Node::Alloc(hk::TYPE_SPHERE, HK_HERE);
    const double radius = 10.0 + i % 7;
    s->GetDataInstance().SetFloat(hk::SPHERE_RADIUS, radius);
    hk::Matrix sm;
    sm.off = {30.0 * (i % side), radius, 30.0 * (i / side)};
    s->SetMl(sm);
    doc->InsertObject(s);
  }
  m.documentBytes = double(live.load() - before);
  {
    hk::RenderOptions options;
    options.threads = 1;
    hk::RenderOutput out;
    const Bytes start = live.load();
    peak.store(start);
    m.ok = hk::RenderDocument(doc, options, out) == hk::RENDERRESULT_OK;
    m.renderBytes = double(peak.load() - start);
  }
  hk::Document::Free(doc);
  return m;
}

void BM_FinalRenderBytesPerSphere(benchmark::State& state) {
  const int spheres = int(state.range(0));
  Measure one, many;
  for (auto _ : state) {
    one = measure(1);
    many = measure(spheres);
    if (!one.ok || !many.ok) {
      state.SkipWithError("the render failed");
      return;
    }
  }
  const double perSphere = (many.renderBytes - one.renderBytes) / (spheres - 1);
  const double documentPerSphere = (many.documentBytes - one.documentBytes) / (spheres - 1);
  state.counters["render_bytes_per_sphere"] = perSphere;
  state.counters["document_bytes_per_sphere"] = documentPerSphere;
  state.counters["x_render_vs_document"] = perSphere / documentPerSphere;
  state.counters["render_peak_MB"] = many.renderBytes / 1e6;
}
BENCHMARK(BM_FinalRenderBytesPerSphere)->Arg(2000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return qwbench::runWithSpread(argc, argv); }
