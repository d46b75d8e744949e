// One viewport frame of a scene like examples/basic.json at 640 x 360, drawn and read
// back into a float bitmap, against a clear-only frame with the same read-back (the
// baseline measured in the same run). Real time: the driver draws on its own threads.
#include <benchmark/benchmark.h>

#include <cmath>

#include "hostkit/bitmap.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/viewport.h"

namespace {

constexpr hk::Int32 kWidth = 640, kHeight = 360;

hk::Node* add(hk::Document* doc, hk::Int32 type, const hk::Vector& pos) {
  hk::Node* n = hk::Node::Alloc(type, HK_HERE);
  hk::Matrix m;
  m.off = pos;
  n->SetMl(m);
  doc->InsertObject(n);
  return n;
}

void paint(hk::Document* doc, hk::Node* object, const hk::Vector& color) {
  hk::Node* mat = hk::Node::Alloc(hk::TYPE_STANDARD_MATERIAL, HK_HERE);
  mat->GetDataInstance().SetVector(hk::STANDARD_COLOR, color);
  doc->InsertMaterial(mat);
  hk::Node* tag = hk::Node::Alloc(hk::TYPE_TEXTURE_TAG, HK_HERE);
  tag->GetDataInstance().SetLink(hk::TEXTURETAG_MATERIAL, mat);
  object->InsertTag(tag);
}

// A ball, a floor, a crate, a sun and a fill light, seen from a camera above and in front.
hk::Document* exampleScene() {
  hk::Document* doc = hk::Document::Alloc(HK_HERE);
  hk::Node* ball = add(doc, hk::TYPE_SPHERE, {0, 100, 0});
  ball->GetDataInstance().SetFloat(hk::SPHERE_RADIUS, 100.0);
  paint(doc, ball, {0.8, 0.1, 0.1});
  hk::Node* floor = add(doc, hk::TYPE_PLANE, {0, 0, 0});
  floor->GetDataInstance().SetFloat(hk::PLANE_WIDTH, 2000.0);
  floor->GetDataInstance().SetFloat(hk::PLANE_HEIGHT, 2000.0);
  paint(doc, floor, {0.6, 0.6, 0.6});
  hk::Node* crate = add(doc, hk::TYPE_BOX, {250, 50, 100});
  crate->GetDataInstance().SetVector(hk::BOX_SIZE, {100, 100, 100});
  hk::Node* sun = add(doc, hk::TYPE_LIGHT, {-400, 600, -300});
  hk::Matrix sm = sun->GetMl();
  sm.v3 = {0.45, -0.77, 0.45};
  sun->SetMl(sm);
  sun->GetDataInstance().SetInt32(hk::LIGHT_TYPE, hk::LIGHT_TYPE_DISTANT);
  add(doc, hk::TYPE_LIGHT, {700, 250, -400})->GetDataInstance().SetInt32(hk::LIGHT_TYPE, hk::LIGHT_TYPE_POINT);
  hk::Node* camera = add(doc, hk::TYPE_CAMERA, {120, 320, -700});
  const double pitch = -18.0 * 3.14159265358979323846 / 180.0;
  hk::Matrix cm = camera->GetMl();
  cm.v2 = {0, std::cos(pitch), -std::sin(pitch)};
  cm.v3 = {0, std::sin(pitch), std::cos(pitch)};
  camera->SetMl(cm);
  camera->GetDataInstance().SetFloat(hk::CAMERA_FOV, 50.0 * 3.14159265358979323846 / 180.0);
  return doc;
}

void frame(benchmark::State& state, hk::Document* doc) {
  hk::View* view = hk::View::Alloc(kWidth, kHeight, HK_HERE);
  if (!view) {
    state.SkipWithError("no OpenGL viewport context");
    return;
  }
  view->FrameDocument(doc);
  // The first frame builds the host's shader and shapes: not part of a frame's cost.
  if (hk::Bitmap* warm = view->Draw(doc) ? view->ReadBack(HK_HERE) : nullptr) hk::Bitmap::Free(warm);
  for (auto _ : state) {
    if (!view->Draw(doc)) {
      state.SkipWithError("the viewport could not draw");
      break;
    }
    hk::Bitmap* bmp = view->ReadBack(HK_HERE);
    benchmark::DoNotOptimize(bmp);
    hk::Bitmap::Free(bmp);
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
  hk::View::Free(view);
}

void BM_ViewportClearAndReadBackBaseline(benchmark::State& state) {
  hk::Document* empty = hk::Document::Alloc(HK_HERE);
  frame(state, empty);
  hk::Document::Free(empty);
}
BENCHMARK(BM_ViewportClearAndReadBackBaseline)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_ViewportDrawAndReadBack(benchmark::State& state) {
  hk::Document* doc = exampleScene();
  frame(state, doc);
  hk::Document::Free(doc);
}
BENCHMARK(BM_ViewportDrawAndReadBack)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
