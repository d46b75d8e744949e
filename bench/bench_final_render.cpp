// A 640 x 360 final render of the materials example with the host's CPU renderer:
// QuartzWick materials (and the sky-plane ground) against the very same document whose
// texture tags link no material, so the renderer's default material shades it, in the
// same run; and the QuartzWick render with one thread against all threads (the speed-up).
// The sky's maps are built in the viewport first, as a person's session would have them.
#include <benchmark/benchmark.h>

#include <thread>

#include "hostkit/evaluate.h"
#include "hostkit/render.h"
#include "hostkit/viewport.h"
#include "materials_scene.h"

namespace {

using namespace qwbench;
constexpr hk::Int32 kWidth = 640, kHeight = 360;

void render(benchmark::State& state, bool pluginMaterials, hk::Int32 threads) {
  hk::View* view = nullptr;
  hk::Document* doc = preparedMaterialsScene(state, pluginMaterials, 64, 36, view);
  if (!doc) return;
  hk::View::Free(view);
  hk::Node* rs = doc->GetActiveRenderSettings();
  rs->SetParameter(hk::RENDER_WIDTH, kWidth);
  rs->SetParameter(hk::RENDER_HEIGHT, kHeight);
  rs->SetParameter(hk::RENDER_SAMPLES, hk::Int32(1));
  hk::RenderOptions options;
  options.threads = threads;
  for (auto _ : state) {
    hk::RenderOutput out;
    if (hk::RenderDocument(doc, options, out) != hk::RENDERRESULT_OK) {
      state.SkipWithError("the render failed");
      break;
    }
    state.counters["threads"] = out.threads;
    benchmark::DoNotOptimize(out.color);
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
  hk::FreeAllDocuments();
}

void BM_FinalRenderDefaultMaterialBaseline(benchmark::State& state) { render(state, false, 0); }
BENCHMARK(BM_FinalRenderDefaultMaterialBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FinalRenderQuartzWickMaterials(benchmark::State& state) { render(state, true, 0); }
BENCHMARK(BM_FinalRenderQuartzWickMaterials)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FinalRenderQuartzWickOneThread(benchmark::State& state) { render(state, true, 1); }
BENCHMARK(BM_FinalRenderQuartzWickOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
