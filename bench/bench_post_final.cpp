// The post effect in a 640 x 480 final render of the materials example: the render with
// the post at its defaults and with depth of field beside the same render without the
// post, in turns within each iteration (wall and CPU time), with the post's share split
// into its hidden window and context (made and released), program builds, draws and
// read-backs (milliseconds per render); and the per-sample recording at 4 samples per
// pixel (depth, normals, the background; no pass drawn) against the same render without
// the post. Needs an X display.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "hostkit/render.h"
#include "materials_scene.h"
#include "paired.h"
#include "post/qw_post.h"
#include "post/qw_post_params.h"

namespace {

constexpr hk::Int32 kWidth = 640, kHeight = 480;

enum Variant { DEFAULTS, DEPTH_OF_FIELD, RECORDING_ONLY };

// One document with the post; each iteration renders it with the post switched off (the
// baseline) and on, in turns, so the ratio holds however loaded the machine is.
void render(benchmark::State& state, Variant variant, hk::Int32 samples) {
  hk::View* view = nullptr;
  hk::Document* doc = qwbench::preparedMaterialsScene(state, true, 64, 48, view);
  if (!doc) return;
  hk::View::Free(view);
  hk::Node* rs = doc->GetActiveRenderSettings();
  rs->SetParameter(hk::RENDER_WIDTH, kWidth);
  rs->SetParameter(hk::RENDER_HEIGHT, kHeight);
  rs->SetParameter(hk::RENDER_SAMPLES, samples);
  hk::Node* post = hk::Node::Alloc(ID_QW_POST, HK_HERE);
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
  hk::RenderOptions options;
  options.threads = 0;
  auto once = [&](bool withPost) {
    if (withPost) post->DelBit(hk::NBIT_DISABLED);
    else post->SetBit(hk::NBIT_DISABLED);
    hk::RenderOutput out;
    const bool ok = hk::RenderDocument(doc, options, out) == hk::RENDERRESULT_OK;
    benchmark::DoNotOptimize(out.color);
    return ok;
  };
  qwbench::Turns turns;
  postRenderTimes sum;
  bool ok = true;
  for (auto _ : state) {
    turns.time([&] { ok = once(false) && ok; }, [&] { ok = once(true) && ok; });
    const postRenderTimes& t = post->GetNodeDataAs<qw_Post>()->renderTimes();
    sum.context += t.context;
    sum.builds += t.builds;
    sum.draws += t.draws;
    sum.readBack += t.readBack;
    if (!ok) {
      state.SkipWithError("a render failed");
      break;
    }
  }
  qwbench::reportTimes(state, "without_post", turns.baseline);
  qwbench::reportTimes(state, "with_post", turns.subject);
  qwbench::reportRatio(state, "post", turns.subject, turns.baseline);
  // The post's own parts, per render with it (milliseconds).
  const double n = double(std::max<benchmark::IterationCount>(state.iterations(), 1)) / 1000.0;
  if (variant != RECORDING_ONLY) {
    state.counters["window_ms"] = sum.context / n;
    state.counters["builds_ms"] = sum.builds / n;
    state.counters["draws_ms"] = sum.draws / n;
    state.counters["readback_ms"] = sum.readBack / n;
  }
  hk::FreeAllDocuments();
}

void BM_FinalPostDefaults(benchmark::State& state) { render(state, DEFAULTS, 1); }
BENCHMARK(BM_FinalPostDefaults)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
void BM_FinalPostDepthOfField(benchmark::State& state) { render(state, DEPTH_OF_FIELD, 1); }
BENCHMARK(BM_FinalPostDepthOfField)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
void BM_FinalPostRecording4Samples(benchmark::State& state) { render(state, RECORDING_ONLY, 4); }
BENCHMARK(BM_FinalPostRecording4Samples)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return qwbench::runWithSpread(argc, argv); }
