// One 1280 x 720 viewport frame of the materials example with the post effect at its
// defaults, beside the same frame with a single copy pass drawn through the same program
// factory (the floor on this GPU), and the same frame without each pass family (its
// share). Frames are drawn and read back, so the GPU has finished. Real time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "hostkit/bitmap.h"
#include "materials_scene.h"
#include "post/qw_post_params.h"

namespace {

constexpr hk::Int32 kWidth = 1280, kHeight = 720;

enum Variant { COPY_ONLY, DEFAULTS, NO_SSAO, NO_BLOOM, NO_GRADING, NO_FXAA };

void frame(benchmark::State& state, Variant variant) {
  hk::View* view = nullptr;
  hk::Document* doc = qwbench::preparedMaterialsScene(state, true, kWidth, kHeight, view);
  if (!doc) return;
  hk::Node* post = hk::Node::Alloc(ID_QW_POST, HK_HERE);
  doc->GetActiveRenderSettings()->InsertUnder(post);
  hk::Container& bc = post->GetDataInstance();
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
  // The first frame compiles the passes: not part of a frame's cost.
  view->Draw(doc);
  for (auto _ : state) {
    view->Draw(doc);
    hk::Bitmap* bmp = view->ReadBack(HK_HERE);
    benchmark::DoNotOptimize(bmp);
    hk::Bitmap::Free(bmp);
  }
  hk::View::Free(view);
  hk::FreeAllDocuments();
}

void BM_PostFloorSingleCopyPass(benchmark::State& s) { frame(s, COPY_ONLY); }
void BM_PostDefaults(benchmark::State& s) { frame(s, DEFAULTS); }
void BM_PostDefaultsWithoutOcclusion(benchmark::State& s) { frame(s, NO_SSAO); }
void BM_PostDefaultsWithoutBloom(benchmark::State& s) { frame(s, NO_BLOOM); }
void BM_PostDefaultsWithoutGradingOcclusionBloom(benchmark::State& s) { frame(s, NO_GRADING); }
void BM_PostDefaultsWithoutFxaa(benchmark::State& s) { frame(s, NO_FXAA); }
BENCHMARK(BM_PostFloorSingleCopyPass)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_PostDefaults)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_PostDefaultsWithoutOcclusion)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_PostDefaultsWithoutBloom)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_PostDefaultsWithoutGradingOcclusionBloom)
    ->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_PostDefaultsWithoutFxaa)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// Prints the ratio to the floor and each family's share of what the defaults add to it.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (!r.error_occurred) ms_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double floor = ms_["BM_PostFloorSingleCopyPass/real_time"], all = ms_["BM_PostDefaults/real_time"];
    if (floor <= 0.0 || all <= 0.0) return;
    std::printf("\npost at defaults %.2f ms, single copy pass %.2f ms, ratio %.2f\n", all, floor, all / floor);
    const double added = all - floor;
    const struct {
      const char* family;
      const char* without;
    } shares[] = {{"SSAO", "BM_PostDefaultsWithoutOcclusion/real_time"},
                  {"BLOOM + BLUR x 2", "BM_PostDefaultsWithoutBloom/real_time"},
                  {"LUMA + FXAA", "BM_PostDefaultsWithoutFxaa/real_time"},
                  {"SSAO + BLOOM + BLUR x 2 + COMPOSITION", "BM_PostDefaultsWithoutGradingOcclusionBloom/real_time"}};
    for (const auto& s : shares)
      if (ms_.count(s.without) && added > 0.0)
        std::printf("  %-40s %6.2f ms  %5.1f %% of what the post adds to the floor\n", s.family, all - ms_[s.without],
                    100.0 * (all - ms_[s.without]) / added);
  }

 private:
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
