// Cube-cross lookups by direction and fractional mip level on a 2048 x 1024 cross, beside
// a plain bilinear fetch by direction from a float equirectangular image of the same
// size (the baseline measured in the same run). Prints ns per sample and their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "hooks/qw_cubecross_sampler.h"
#include "hostkit/bitmap.h"
#include "quartzwick.h"

namespace {

constexpr int kW = 2048, kH = 1024;
constexpr size_t kSamples = 1 << 14;  // one pass over these per iteration

struct Workload {
  std::vector<hk::Vector> directions;
  std::vector<double> mips;
};

// Directions uniform on the sphere and mips uniform in 0..7, from a fixed seed.
const Workload& workload() {
  static const Workload w = [] {
    Workload out;
    std::mt19937 rng(20240611);
    std::normal_distribution<double> g;
    std::uniform_real_distribution<double> mip(0.0, 7.0);
    for (size_t i = 0; i < kSamples; ++i) {
      out.directions.push_back({g(rng), g(rng), g(rng)});
      out.mips.push_back(mip(rng));
    }
    return out;
  }();
  return w;
}

// Smooth, non-constant content so that nothing folds away.
float pattern(int x, int y, int c) {
  return 0.5f + 0.5f * std::sin(0.013f * static_cast<float>(x * (c + 1)) + 0.021f * static_cast<float>(y));
}

void BM_EquirectBilinearBaseline(benchmark::State& state) {
  std::vector<float> image(static_cast<size_t>(kW) * kH * 3);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (int c = 0; c < 3; ++c) image[(static_cast<size_t>(y) * kW + x) * 3 + c] = pattern(x, y, c);
  auto texel = [&](int x, int y) { return &image[(static_cast<size_t>(y) * kW + x) * 3]; };

  // Direction to image position (the environment image's own mapping), then four taps,
  // wrapping around in longitude and clamping at the poles.
  auto fetch = [&](const hk::Vector& d) {
    const double len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    const double s = 1.0 - (M_PI + std::atan2(d.z, d.x)) / (2.0 * M_PI);
    const double t = std::acos(std::clamp(d.y / len, -1.0, 1.0)) / M_PI;
    const double px = s * kW - 0.5, py = std::clamp(t * kH - 0.5, 0.0, kH - 1.0);
    const double fx0 = std::floor(px), fy0 = std::floor(py);
    const double fx = px - fx0, fy = py - fy0;
    const int x0 = (static_cast<int>(fx0) % kW + kW) % kW, x1 = (x0 + 1) % kW;
    const int y0 = static_cast<int>(fy0), y1 = std::min(y0 + 1, kH - 1);
    const float *a = texel(x0, y0), *b = texel(x1, y0), *c = texel(x0, y1), *e = texel(x1, y1);
    qwColor out;
    double* ch[3] = {&out.r, &out.g, &out.b};
    for (int i = 0; i < 3; ++i)
      *ch[i] = (1 - fx) * (1 - fy) * a[i] + fx * (1 - fy) * b[i] + (1 - fx) * fy * c[i] + fx * fy * e[i];
    return out;
  };

  const Workload& w = workload();
  for (auto _ : state)
    for (size_t i = 0; i < kSamples; ++i) benchmark::DoNotOptimize(fetch(w.directions[i]));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSamples));
}
BENCHMARK(BM_EquirectBilinearBaseline)->Unit(benchmark::kMicrosecond);

void BM_SampleDirection(benchmark::State& state) {
  hk::Bitmap* cross = hk::Bitmap::Alloc(HK_HERE);
  cross->Init(kW, kH, 96);
  std::vector<float> line(static_cast<size_t>(kW) * 3);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x)
      for (int c = 0; c < 3; ++c) line[static_cast<size_t>(x) * 3 + c] = pattern(x, y, c);
    cross->SetLine(y, line.data());
  }
  cubeCrossSampler sampler;
  if (!sampler.assignBitmap(cross)) state.SkipWithError("the cross was not taken");
  hk::Bitmap::Free(cross);

  const Workload& w = workload();
  for (auto _ : state)
    for (size_t i = 0; i < kSamples; ++i) benchmark::DoNotOptimize(sampler.sampleDirection(w.directions[i], w.mips[i]));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSamples));
}
BENCHMARK(BM_SampleDirection)->Unit(benchmark::kMicrosecond);

// Console output as usual, plus ns per sample of each run and the ratio to the baseline.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        nsPerSample_[r.run_name.function_name].push_back(r.GetAdjustedRealTime() * unitToNs(r.time_unit) /
                                                         static_cast<double>(kSamples));
  }
  // The median over repetitions, so that one disturbed run does not set the ratio.
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::map<std::string, double> median;
    for (auto& [name, ns] : nsPerSample_) {
      std::sort(ns.begin(), ns.end());
      median[name] = ns[ns.size() / 2];
      std::printf("%-32s %8.1f ns/sample (median of %zu)\n", name.c_str(), median[name], ns.size());
    }
    const double base = median["BM_EquirectBilinearBaseline"], cube = median["BM_SampleDirection"];
    if (base > 0 && cube > 0) std::printf("sampleDirection / equirect bilinear: %.2f\n", cube / base);
  }

 private:
  static double unitToNs(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1.0;
    }
  }
  std::map<std::string, std::vector<double>> nsPerSample_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
