// The post effect in a 640 x 480 final render of the materials example: the render with
// the post at its defaults and with depth of field beside the same render without a
// post, in the same run, with the post's share split into its hidden window and context
// (made and released), program builds, draws and read-backs (counters, milliseconds);
// and the per-sample recording at 4 samples per pixel (depth, normals, the background;
// no pass drawn) against the same render without a post. Needs an X display.
#include <benchmark/benchmark.h>

#include "hostkit/render.h"
#include "materials_scene.h"
#include "post/qw_post.h"
#include "post/qw_post_params.h"

namespace {

constexpr hk::Int32 kWidth = 640, kHeight = 480;

enum Variant { NO_POST, DEFAULTS, DEPTH_OF_FIELD, RECORDING_ONLY };

void render(benchmark::State& state, Variant variant, hk::Int32 samples) {
  hk::View* view = nullptr;
  hk::Document* doc = qwbench::preparedMaterialsScene(state, true, 64, 48, view);
  if (!doc) return;
  hk::View::Free(view);
  hk::Node* rs = doc->GetActiveRenderSettings();
  rs->SetParameter(hk::RENDER_WIDTH, kWidth);
  rs->SetParameter(hk::RENDER_HEIGHT, kHeight);
  rs->SetParameter(hk::RENDER_SAMPLES, samples);
  hk::Node* post = nullptr;
  if (variant != NO_POST) {
    post = hk::Node::Alloc(ID_QW_POST, HK_HERE);
    rs->InsertUnder(post);
    hk::Container& bc = post->GetDataInstance();
    if (variant == DEPTH_OF_FIELD) bc.SetBool(QW_POST_DOF, true);
    if (variant == RECORDING_ONLY) {
      // Every pass off; depth of field with neither field blurred keeps the recordings
      // on without a pass (and without multipass layers, which cost the materials more).
      for (hk::Int32 id : {QW_POST_ANTIALIAS, QW_POST_TONEMAP, QW_POST_BLOOM, QW_POST_SATURATION, QW_POST_CONTRAST,
                           QW_POST_EXPOSURE, QW_POST_SSAO, QW_POST_DOF_FAR, QW_POST_DOF_NEAR})
        bc.SetBool(id, false);
      bc.SetBool(QW_POST_DOF, true);
    }
  }
  hk::RenderOptions options;
  options.threads = 0;
  postRenderTimes sum;
  for (auto _ : state) {
    hk::RenderOutput out;
    if (hk::RenderDocument(doc, options, out) != hk::RENDERRESULT_OK) {
      state.SkipWithError("the render failed");
      break;
    }
    if (post) {
      const postRenderTimes& t = post->GetNodeDataAs<qw_Post>()->renderTimes();
      sum.context += t.context;
      sum.builds += t.builds;
      sum.draws += t.draws;
      sum.readBack += t.readBack;
    }
    benchmark::DoNotOptimize(out.color);
  }
  const double n = double(std::max<benchmark::IterationCount>(state.iterations(), 1)) / 1000.0;
  if (post && variant != RECORDING_ONLY) {
    state.counters["window_ms"] = sum.context / n;
    state.counters["builds_ms"] = sum.builds / n;
    state.counters["draws_ms"] = sum.draws / n;
    state.counters["readback_ms"] = sum.readBack / n;
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
  hk::FreeAllDocuments();
}

void BM_FinalNoPostBaseline(benchmark::State& state) { render(state, NO_POST, 1); }
BENCHMARK(BM_FinalNoPostBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_FinalPostDefaults(benchmark::State& state) { render(state, DEFAULTS, 1); }
BENCHMARK(BM_FinalPostDefaults)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_FinalPostDepthOfField(benchmark::State& state) { render(state, DEPTH_OF_FIELD, 1); }
BENCHMARK(BM_FinalPostDepthOfField)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_FinalNoPost4SamplesBaseline(benchmark::State& state) { render(state, NO_POST, 4); }
BENCHMARK(BM_FinalNoPost4SamplesBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_FinalPostRecording4Samples(benchmark::State& state) { render(state, RECORDING_ONLY, 4); }
BENCHMARK(BM_FinalPostRecording4Samples)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
