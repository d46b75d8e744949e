// The CPU renderer's ray casting: a final render (one thread, 320 x 240, one sample, the
// default material) of 36 turned spheres and boxes on a floor, lit by a shadowing distant
// light, against the same render of the floor alone (a camera ray and a shadow ray per
// pixel that meet one plane), both timed in the same iterations (see paired.h). What the
// meshes add is their triangle and box tests.
#include <benchmark/benchmark.h>

#include <cmath>

#include "hostkit/host.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/render.h"
#include "paired.h"

namespace {

using namespace qwbench;

constexpr int kSide = 6;            // objects per row of the grid
constexpr double kSpacing = 30.0;   // between their centres

hk::Vector unit(const hk::Vector& v) { return v * (1.0 / std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z)); }
hk::Vector cross(const hk::Vector& a, const hk::Vector& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// A frame whose +Z points along `z`, at `at`.
hk::Matrix along(const hk::Vector& z, const hk::Vector& at) {
  hk::Matrix m;
  m.v3 = unit(z);
  m.v1 = unit(cross({0, 1, 0}, m.v3));
  m.v2 = cross(m.v3, m.v1);
  m.off = at;
  return m;
}

// The floor, the light and the camera; with `objects`, the grid of spheres and boxes.
hk::Document* scene(bool objects) {
  hk::Document* doc = hk::Document::Alloc(HK_HERE);
  if (!doc) return nullptr;
  hk::Node* rs = doc->GetActiveRenderSettings();
  rs->SetParameter(hk::RENDER_WIDTH, hk::Int32(320));
  rs->SetParameter(hk::RENDER_HEIGHT, hk::Int32(240));
  rs->SetParameter(hk::RENDER_SAMPLES, hk::Int32(1));
  const double middle = kSpacing * (kSide - 1) * 0.5;
  hk::Node* floor = hk::Node::Alloc(hk::TYPE_PLANE, HK_HERE);
  floor->GetDataInstance().SetFloat(hk::PLANE_WIDTH, 40.0 * kSpacing * kSide);
  floor->GetDataInstance().SetFloat(hk::PLANE_HEIGHT, 40.0 * kSpacing * kSide);
  floor->SetMl(along({0, 0, 1}, {middle, 0, middle}));
  doc->InsertObject(floor);
  hk::Node* light = hk::Node::Alloc(hk::TYPE_LIGHT, HK_HERE);
  light->SetMl(along({0.6, -0.8, 0.3}, {}));
  light->GetDataInstance().SetInt32(hk::LIGHT_TYPE, hk::LIGHT_TYPE_DISTANT);
  light->GetDataInstance().SetInt32(hk::LIGHT_SHADOW, 1);
  doc->InsertObject(light);
  hk::Node* camera = hk::Node::Alloc(hk::TYPE_CAMERA, HK_HERE);
  camera->SetMl(along({0, -1.0, 1.1}, {middle, 130.0, middle - 120.0}));
  doc->InsertObject(camera);
  if (!objects) return doc;
  for (int i = 0; i < kSide * kSide; ++i) {
    const bool sphere = i % 2 == 0;
    hk::Node* n = hk::Node::Alloc(sphere ? hk::TYPE_SPHERE : hk::TYPE_BOX, HK_HERE);
    if (sphere) n->GetDataInstance().SetFloat(hk::SPHERE_RADIUS, 10.0 + i % 5);
    else n->GetDataInstance().SetVector(hk::BOX_SIZE, hk::Vector(16.0 + i % 3, 12.0, 18.0));
    n->SetMl(along({std::sin(0.7 * i), 0.5, std::cos(0.7 * i)}, {kSpacing * (i % kSide), 12.0, kSpacing * (i / kSide)}));
    doc->InsertObject(n);
  }
  return doc;
}

bool render(benchmark::State& state, hk::Document* doc) {
  hk::RenderOptions options;
  options.threads = 1;
  hk::RenderOutput out;
  if (hk::RenderDocument(doc, options, out) == hk::RENDERRESULT_OK) return true;
  state.SkipWithError("the render failed");
  return false;
}

void BM_FinalRenderMeshesVsFloor(benchmark::State& state) {
  hk::Document* floor = scene(false);
  hk::Document* meshes = floor ? scene(true) : nullptr;
  if (!meshes) {
    state.SkipWithError("no document");
    return hk::FreeAllDocuments();
  }
  Turns pair;
  bool ok = true;
  for (auto _ : state) {
    pair.time([&] { ok = ok && render(state, floor); }, [&] { ok = ok && render(state, meshes); });
    if (!ok) break;
  }
  reportTimes(state, "floor", pair.baseline);
  reportTimes(state, "meshes", pair.subject);
  reportRatio(state, "meshes_vs_floor", pair.subject, pair.baseline);
  hk::FreeAllDocuments();
}
BENCHMARK(BM_FinalRenderMeshesVsFloor)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return runWithSpread(argc, argv); }
