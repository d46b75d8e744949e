// Final renders of the materials example with the host's CPU renderer (the sky's maps
// built in the viewport first, as a person's session would have them), each benchmark a
// pair timed in the same iterations, by wall and by CPU time (see paired.h):
// - 640 x 360, every thread: QuartzWick materials (and the sky-plane ground) against the
//   very same document whose texture tags link no material, so that the renderer's
//   default material shades it;
// - 640 x 360, QuartzWick: 8 threads against 1 (the CPU time the threads add, and the
//   share of the 8-thread render that runs before the first worker starts and after the
//   last one ends);
// - 1920 x 1080, QuartzWick: writing final.png and final.exr against rendering them.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "hostkit/bitmap.h"
#include "hostkit/evaluate.h"
#include "hostkit/render.h"
#include "hostkit/viewport.h"
#include "materials_scene.h"
#include "paired.h"
#include "runner.h"

namespace {

using namespace qwbench;

// The example document at w x h, one sample per pixel; null (and the benchmark skipped)
// when it cannot be made.
hk::Document* renderDocument(benchmark::State& state, bool pluginMaterials, hk::Int32 w, hk::Int32 h) {
  hk::View* view = nullptr;
  hk::Document* doc = preparedMaterialsScene(state, pluginMaterials, 64, 36, view);
  if (!doc) return nullptr;
  hk::View::Free(view);
  hk::Node* rs = doc->GetActiveRenderSettings();
  rs->SetParameter(hk::RENDER_WIDTH, w);
  rs->SetParameter(hk::RENDER_HEIGHT, h);
  rs->SetParameter(hk::RENDER_SAMPLES, hk::Int32(1));
  return doc;
}

// One render into `out`; false (and the benchmark stopped) when it fails.
bool render(benchmark::State& state, hk::Document* doc, hk::Int32 threads, hk::RenderOutput& out) {
  hk::RenderOptions options;
  options.threads = threads;
  if (hk::RenderDocument(doc, options, out) == hk::RENDERRESULT_OK) return true;
  state.SkipWithError("the render failed");
  return false;
}

void BM_FinalRenderQuartzWickVsDefaultMaterial(benchmark::State& state) {
  hk::Document* plain = renderDocument(state, false, 640, 360);
  hk::Document* quartzwick = plain ? renderDocument(state, true, 640, 360) : nullptr;
  if (!quartzwick) return hk::FreeAllDocuments();
  Turns pair;
  bool ok = true;
  for (auto _ : state) {
    hk::RenderOutput out;
    pair.time([&] { ok = ok && render(state, plain, 8, out); }, [&] { ok = ok && render(state, quartzwick, 8, out); });
    if (!ok) break;
  }
  reportTimes(state, "default", pair.baseline);
  reportTimes(state, "quartzwick", pair.subject);
  reportRatio(state, "quartzwick_vs_default", pair.subject, pair.baseline);
  hk::FreeAllDocuments();
}
BENCHMARK(BM_FinalRenderQuartzWickVsDefaultMaterial)
    ->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_FinalRenderEightThreadsVsOne(benchmark::State& state) {
  hk::Document* doc = renderDocument(state, true, 640, 360);
  if (!doc) return;
  Turns pair;
  const Tally &one = pair.baseline, &eight = pair.subject;
  double serial = 0.0;
  bool ok = true;
  for (auto _ : state) {
    hk::RenderOutput out;
    pair.time([&] { ok = ok && render(state, doc, 1, out); },
              [&] {
                ok = ok && render(state, doc, 8, out);
                serial += out.setupSeconds + out.finishSeconds;
              });
    if (!ok) break;
  }
  reportTimes(state, "one_thread", one);
  reportTimes(state, "eight_threads", eight);
  reportRatio(state, "eight_vs_one_thread", eight, one);
  if (eight.count > 0) {
    state.counters["serial_ms"] = 1e3 * serial / eight.count;
    state.counters["x_serial_share"] = serial / eight.wall;
  }
  hk::FreeAllDocuments();
}
BENCHMARK(BM_FinalRenderEightThreadsVsOne)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_FinalRenderWritePicturesVsRender(benchmark::State& state) {
  hk::Document* doc = renderDocument(state, true, 1920, 1080);
  if (!doc) return;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("qw-bench-write-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  Tally rendering, writing;
  for (auto _ : state) {
    hk::RenderOutput out;
    bool ok = false;
    rendering.time([&] { ok = render(state, doc, 8, out); });
    if (!ok) break;
    std::string why;
    writing.time([&] { ok = qw::writeImages(*out.color, folder / "final.png", folder / "final.exr", &why); });
    if (!ok) {
      state.SkipWithError(why.c_str());
      break;
    }
  }
  reportTimes(state, "render", rendering);
  reportTimes(state, "write", writing);
  reportRatio(state, "write_vs_render", writing, rendering);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  hk::FreeAllDocuments();
}
BENCHMARK(BM_FinalRenderWritePicturesVsRender)
    ->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return qwbench::runWithSpread(argc, argv); }
