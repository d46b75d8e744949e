// One 1280 x 720 viewport frame of the materials example (QuartzWick materials on four
// objects, a sky-plane ground, the sky and its lights) against the very same document
// drawn with the host's plain default material (plug-in materials switched off in the
// document's settings), both in the same run. The sky box and the lights are in both
// frames, so the ratio is what the materials cost. Real time: the driver works on its
// own threads.
#include <benchmark/benchmark.h>

#include "hostkit/bitmap.h"
#include "hostkit/evaluate.h"
#include "hostkit/viewport.h"
#include "materials_scene.h"

namespace {

using namespace qwbench;
constexpr hk::Int32 kWidth = 1280, kHeight = 720;

void frame(benchmark::State& state, bool pluginMaterials) {
  hk::View* view = nullptr;
  hk::Document* doc = preparedMaterialsScene(state, true, kWidth, kHeight, view, pluginMaterials);
  if (!doc) return;
  if (pluginMaterials && hk::MaterialProgramCount() < 2) {
    state.SkipWithError("the material programs were not made");
    hk::View::Free(view);
    hk::FreeAllDocuments();
    return;
  }
  state.counters["programs"] = hk::MaterialProgramCount();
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
  hk::FreeAllDocuments();
}

void BM_MaterialsSceneHostDefaultMaterialBaseline(benchmark::State& state) { frame(state, false); }
BENCHMARK(BM_MaterialsSceneHostDefaultMaterialBaseline)
    ->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_MaterialsSceneQuartzWickMaterials(benchmark::State& state) { frame(state, true); }
BENCHMARK(BM_MaterialsSceneQuartzWickMaterials)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
