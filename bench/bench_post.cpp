// One 1280 x 720 viewport frame of the materials example with the post effect at its
// defaults, beside the same frame with a single copy pass drawn through the same program
// factory (the floor on this GPU), and the same frame without each pass family (its
// share), all in the same iterations. Run with --benchmark_repetitions=3 for the spread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <iterator>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "hostkit/bitmap.h"
#include "materials_scene.h"
#include "paired.h"
#include "post/qw_post_params.h"

namespace {

constexpr hk::Int32 kWidth = 1280, kHeight = 720;

enum Variant { COPY_ONLY, DEFAULTS, NO_SSAO, NO_BLOOM, NO_GRADING, NO_FXAA };

// The post's parameters for a variant, from the defaults `base`.
void apply(hk::Container& bc, const hk::Container& base, Variant variant) {
  bc = base;
  switch (variant) {
    case COPY_ONLY:
      // A chain of one pass that returns its input: a vignette of strength 0.
      for (hk::Int32 id : {QW_POST_ANTIALIAS, QW_POST_TONEMAP, QW_POST_BLOOM, QW_POST_SATURATION, QW_POST_CONTRAST,
                           QW_POST_EXPOSURE, QW_POST_SSAO})
        bc.SetBool(id, false);
      bc.SetBool(QW_POST_VIGNETTE, true);
      bc.SetFloat(QW_POST_VIGNETTE_INTENSITY, 0.0);
      break;
    case NO_SSAO: bc.SetBool(QW_POST_SSAO, false); break;
    case NO_BLOOM: bc.SetBool(QW_POST_BLOOM, false); break;
    case NO_GRADING:
      // No composition: nothing it would do is on.
      for (hk::Int32 id : {QW_POST_TONEMAP, QW_POST_BLOOM, QW_POST_SATURATION, QW_POST_CONTRAST, QW_POST_EXPOSURE,
                           QW_POST_SSAO})
        bc.SetBool(id, false);
      break;
    case NO_FXAA: bc.SetBool(QW_POST_FXAA, false); break;
    case DEFAULTS: break;
  }
}

// One frame drawn and read back, so the GPU has finished.
void drawFrame(hk::View* view, hk::Document* doc) {
  view->Draw(doc);
  hk::Bitmap* bmp = view->ReadBack(HK_HERE);
  benchmark::DoNotOptimize(bmp);
  hk::Bitmap::Free(bmp);
}

// The defaults against the floor, timed in turns in every iteration, and the frame
// without each pass family after them: every figure of a repetition comes from the same
// stretch of time, so the ratio and the shares hold on a loaded machine.
void BM_PostDefaultsVsSingleCopyPass(benchmark::State& state) {
  hk::View* view = nullptr;
  hk::Document* doc = qwbench::preparedMaterialsScene(state, true, kWidth, kHeight, view);
  if (!doc) return;
  hk::Node* post = hk::Node::Alloc(ID_QW_POST, HK_HERE);
  doc->GetActiveRenderSettings()->InsertUnder(post);
  hk::Container& bc = post->GetDataInstance();
  const hk::Container base = bc;
  const struct {
    Variant variant;
    const char* family;
  } families[] = {{NO_SSAO, "ssao"}, {NO_BLOOM, "bloom_blur2"}, {NO_FXAA, "luma_fxaa"},
                  {NO_GRADING, "ssao_bloom_blur2_composition"}};
  // The first frame of each variant compiles its passes: not part of a frame's cost.
  for (Variant v : {COPY_ONLY, DEFAULTS, NO_SSAO, NO_BLOOM, NO_GRADING, NO_FXAA}) {
    apply(bc, base, v);
    drawFrame(view, doc);
  }
  qwbench::Turns pair;
  std::vector<qwbench::Tally> without(std::size(families));
  for (auto _ : state) {
    pair.time([&] { apply(bc, base, COPY_ONLY); drawFrame(view, doc); },
              [&] { apply(bc, base, DEFAULTS); drawFrame(view, doc); });
    for (std::size_t i = 0; i < std::size(families); ++i)
      without[i].time([&] { apply(bc, base, families[i].variant); drawFrame(view, doc); });
  }
  qwbench::reportTimes(state, "copy", pair.baseline);
  qwbench::reportTimes(state, "defaults", pair.subject);
  qwbench::reportRatio(state, "defaults_vs_copy", pair.subject, pair.baseline);
  // A family's share: what the frame loses without it, of what the defaults add to the floor.
  const double all = pair.subject.wall / std::max(pair.subject.count, 1);
  const double added = all - pair.baseline.wall / std::max(pair.baseline.count, 1);
  for (std::size_t i = 0; i < std::size(families); ++i) {
    qwbench::reportTimes(state, std::string("without_") + families[i].family, without[i]);
    if (added > 0.0 && without[i].count > 0)
      state.counters[std::string("x_share_") + families[i].family] =
          (all - without[i].wall / without[i].count) / added;
  }
  hk::View::Free(view);
  hk::FreeAllDocuments();
}
BENCHMARK(BM_PostDefaultsVsSingleCopyPass)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return qwbench::runWithSpread(argc, argv); }
