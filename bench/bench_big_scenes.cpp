// How the host's cost grows with the scene, with the plug-in started (its scene hook
// takes part in every evaluation and draw):
// - 40,000 small spheres on a grid against 4,000 (eight standard materials among them, a
//   shadowing distant light, a camera above), 64 x 48: a viewport frame (evaluation,
//   draw, read-back) and a final render (one sample, eight threads), each timed in the
//   same iterations as its 4,000-sphere baseline. A near-linear road answers about 10;
//   "many_per_object_ms" and "few_per_object_ms" are a frame's time over its spheres;
// - a document of 1,000,000 standard materials against one of 100,000: building it and
//   freeing it, the end of every session.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "hostkit/bitmap.h"
#include "hostkit/evaluate.h"
#include "hostkit/host.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/render.h"
#include "hostkit/viewport.h"
#include "materials_scene.h"
#include "paired.h"

namespace {

using namespace qwbench;

constexpr int kFew = 4000, kMany = 40000;
constexpr hk::Int32 kWidth = 64, kHeight = 48;

// `count` spheres of radius 10 on a square grid 30 apart, in the active document.
hk::Document* sphereGrid(int count) {
  hk::Document* doc = hk::Document::Alloc(HK_HERE);
  hk::InsertDocument(doc);
  hk::Node* rs = doc->GetActiveRenderSettings();
  rs->SetParameter(hk::RENDER_WIDTH, kWidth);
  rs->SetParameter(hk::RENDER_HEIGHT, kHeight);
  rs->SetParameter(hk::RENDER_SAMPLES, hk::Int32(1));
  hk::Node* materials[8];
  for (int i = 0; i < 8; ++i) {
    materials[i] = hk::Node::Alloc(hk::TYPE_STANDARD_MATERIAL, HK_HERE);
    materials[i]->GetDataInstance().SetVector(hk::STANDARD_COLOR, {0.2 + 0.1 * i, 0.5, 0.9 - 0.1 * i});
    doc->InsertMaterial(materials[i]);
  }
  const int side = int(std::ceil(std::sqrt(double(count))));
  for (int i = 0; i < count; ++i) {
    hk::Node* s = add(doc, hk::TYPE_SPHERE, {30.0 * (i % side) - 15.0 * side, 10.0, 30.0 * (i / side)});
    s->GetDataInstance().SetFloat(hk::SPHERE_RADIUS, 10.0);
    assign(s, materials[i % 8]);
  }
  hk::Node* sun = add(doc, hk::TYPE_LIGHT, {0, 0, 0});
  sun->GetDataInstance().SetInt32(hk::LIGHT_TYPE, hk::LIGHT_TYPE_DISTANT);
  sun->GetDataInstance().SetInt32(hk::LIGHT_SHADOW, 1);
  hk::Matrix sm;
  sm.v3 = {0.45, -0.77, 0.45};
  sun->SetMl(sm);
  hk::Node* camera = add(doc, hk::TYPE_CAMERA, {0, 20.0 * side, -10.0 * side});
  const double pitch = -40.0 * kPi / 180.0;
  hk::Matrix cm = camera->GetMl();
  cm.v2 = {0, std::cos(pitch), -std::sin(pitch)};
  cm.v3 = {0, std::sin(pitch), std::cos(pitch)};
  camera->SetMl(cm);
  doc->SendInfo(hk::DOCUMENTINFO_OPENED);
  return doc;
}

// The plug-in started, a GL context current; false (and the benchmark skipped) otherwise.
bool ready(benchmark::State& state) {
  static PluginSession session;
  if (!session.ok) {
    state.SkipWithError("the plug-in did not start");
    return false;
  }
  if (!hk::MakeViewportContextCurrent()) {
    state.SkipWithError("no OpenGL viewport context");
    return false;
  }
  return true;
}

// One viewport frame as the runner draws it: evaluation, draw, read-back.
bool frame(hk::View* view, hk::Document* doc) {
  hk::EvaluateDocument(doc);
  if (!view->Draw(doc)) return false;
  hk::Bitmap* bmp = view->ReadBack(HK_HERE);
  const bool ok = bmp != nullptr;
  hk::Bitmap::Free(bmp);
  hk::TakeRedrawRequests();
  return ok;
}

void BM_ViewportManySpheresVsFew(benchmark::State& state) {
  if (!ready(state)) return;
  hk::Document* few = sphereGrid(kFew);
  hk::Document* many = sphereGrid(kMany);
  hk::View* fewView = hk::View::Alloc(kWidth, kHeight, HK_HERE);
  hk::View* manyView = hk::View::Alloc(kWidth, kHeight, HK_HERE);
  bool ok = fewView && manyView;
  if (ok) {
    fewView->FrameDocument(few);
    manyView->FrameDocument(many);
    // The first frames compile the host's programs: not what is measured.
    ok = frame(fewView, few) && frame(manyView, many);
  }
  Turns pair;
  for (auto _ : state) {
    if (!ok) break;
    pair.time([&] { ok = ok && frame(fewView, few); }, [&] { ok = ok && frame(manyView, many); });
  }
  if (!ok) state.SkipWithError("the viewport could not draw");
  reportTimes(state, "few", pair.baseline);
  reportTimes(state, "many", pair.subject);
  reportRatio(state, "many_vs_few", pair.subject, pair.baseline);
  if (pair.subject.count > 0 && pair.baseline.count > 0) {
    state.counters["many_per_object_ms"] = 1e3 * pair.subject.wall / pair.subject.count / kMany;
    state.counters["few_per_object_ms"] = 1e3 * pair.baseline.wall / pair.baseline.count / kFew;
  }
  hk::View::Free(fewView);
  hk::View::Free(manyView);
  hk::FreeAllDocuments();
}
BENCHMARK(BM_ViewportManySpheresVsFew)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);

void BM_FinalRenderManySpheresVsFew(benchmark::State& state) {
  if (!ready(state)) return;
  hk::Document* few = sphereGrid(kFew);
  hk::Document* many = sphereGrid(kMany);
  hk::RenderOptions options;
  options.threads = 8;
  bool ok = true;
  auto render = [&](hk::Document* doc) {
    hk::RenderOutput out;
    ok = ok && hk::RenderDocument(doc, options, out) == hk::RENDERRESULT_OK;
  };
  Turns pair;
  for (auto _ : state) {
    pair.time([&] { render(few); }, [&] { render(many); });
    if (!ok) break;
  }
  if (!ok) state.SkipWithError("the render failed");
  reportTimes(state, "few", pair.baseline);
  reportTimes(state, "many", pair.subject);
  reportRatio(state, "many_vs_few", pair.subject, pair.baseline);
  hk::FreeAllDocuments();
}
BENCHMARK(BM_FinalRenderManySpheresVsFew)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);

// A document of `count` standard materials, built and freed.
void materialsDocument(int count) {
  hk::Document* doc = hk::Document::Alloc(HK_HERE);
  for (int i = 0; i < count; ++i) {
    hk::Node* m = hk::Node::Alloc(hk::TYPE_STANDARD_MATERIAL, HK_HERE);
    m->SetName("M" + std::to_string(i));
    doc->InsertMaterial(m);
  }
  hk::Document::Free(doc);
}

void BM_MaterialsDocumentManyVsFew(benchmark::State& state) {
  Turns pair;
  for (auto _ : state) pair.time([] { materialsDocument(100000); }, [] { materialsDocument(1000000); });
  reportTimes(state, "few", pair.baseline);
  reportTimes(state, "many", pair.subject);
  reportRatio(state, "many_vs_few", pair.subject, pair.baseline);
}
BENCHMARK(BM_MaterialsDocumentManyVsFew)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) { return qwbench::runWithSpread(argc, argv); }
