// Cube-cross lookups by direction and fractional mip level on a 2048 x 1024 cross, beside
// a plain bilinear fetch by direction from a float equirectangular image of the same
// size. Each alone, and both in one benchmark whose every iteration times a pass of each
// (in turns, so that neither always runs first): its ratio x_sample_vs_equirect comes
// from one repetition's own baseline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "env/qw_cubecross_sampler.h"
#include "hostkit/bitmap.h"
#include "paired.h"
#include "quartzwick.h"

namespace {

using qwbench::Tally;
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

// The float equirectangular image and its bilinear fetch by direction.
class Equirect {
 public:
  Equirect() : image_(static_cast<size_t>(kW) * kH * 3) {
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        for (int c = 0; c < 3; ++c) image_[(static_cast<size_t>(y) * kW + x) * 3 + c] = pattern(x, y, c);
  }

  // Direction to image position (the environment image's own mapping), then four taps,
  // wrapping around in longitude and clamping at the poles.
  qwColor fetch(const hk::Vector& d) const {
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
  }

  void pass() const {
    const Workload& w = workload();
    for (size_t i = 0; i < kSamples; ++i) benchmark::DoNotOptimize(fetch(w.directions[i]));
  }

 private:
  const float* texel(int x, int y) const { return &image_[(static_cast<size_t>(y) * kW + x) * 3]; }
  std::vector<float> image_;
};

// A sampler holding a copy of a patterned cross of the same size.
class Cross {
 public:
  Cross() {
    hk::Bitmap* cross = hk::Bitmap::Alloc(HK_HERE);
    cross->Init(kW, kH, 96);
    std::vector<float> line(static_cast<size_t>(kW) * 3);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x)
        for (int c = 0; c < 3; ++c) line[static_cast<size_t>(x) * 3 + c] = pattern(x, y, c);
      cross->SetLine(y, line.data());
    }
    ok = sampler.assignBitmap(cross);
    hk::Bitmap::Free(cross);
  }

  void pass() const {
    const Workload& w = workload();
    for (size_t i = 0; i < kSamples; ++i) benchmark::DoNotOptimize(sampler.sampleDirection(w.directions[i], w.mips[i]));
  }

  cubeCrossSampler sampler;
  bool ok = false;
};

void BM_EquirectBilinearBaseline(benchmark::State& state) {
  const Equirect image;
  for (auto _ : state) image.pass();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSamples));
}
BENCHMARK(BM_EquirectBilinearBaseline)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_SampleDirection(benchmark::State& state) {
  const Cross cross;
  if (!cross.ok) state.SkipWithError("the cross was not taken");
  for (auto _ : state) cross.pass();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSamples));
}
BENCHMARK(BM_SampleDirection)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_SampleDirectionVsEquirect(benchmark::State& state) {
  const Equirect image;
  const Cross cross;
  if (!cross.ok) state.SkipWithError("the cross was not taken");
  qwbench::Turns pair;
  for (auto _ : state) pair.time([&] { image.pass(); }, [&] { cross.pass(); });
  const Tally &baseline = pair.baseline, &subject = pair.subject;
  state.counters["equirect_ns"] = 1e9 * baseline.wall / (baseline.count * double(kSamples));
  state.counters["sample_ns"] = 1e9 * subject.wall / (subject.count * double(kSamples));
  qwbench::reportRatio(state, "sample_vs_equirect", subject, baseline);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * kSamples));
}
BENCHMARK(BM_SampleDirectionVsEquirect)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) { return qwbench::runWithSpread(argc, argv); }
