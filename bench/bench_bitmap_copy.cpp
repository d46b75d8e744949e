// Float buffer copy at the end of a final render, against a plain row memcpy of the
// same buffers (the baseline measured in the same run).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "hostkit/bitmap.h"
#include "quartzwick.h"

namespace {

hk::Bitmap* makeBuffer(hk::Int32 bits) {
  hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
  b->Init(1920, 1080, bits);
  return b;
}

void BM_RowMemcpyBaseline(benchmark::State& state) {
  const size_t rowFloats = 1920 * 4;
  std::vector<float> src(rowFloats * 1080, 0.5f), dst(rowFloats * 1080);
  for (auto _ : state) {
    for (size_t y = 0; y < 1080; ++y)
      std::memcpy(&dst[y * rowFloats], &src[y * rowFloats], rowFloats * sizeof(float));
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_RowMemcpyBaseline)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_CopyFloatBitmap(benchmark::State& state) {
  hk::Bitmap* src = makeBuffer(128);
  hk::Bitmap* dst = makeBuffer(static_cast<hk::Int32>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(copyFloatBitmap(src, dst));
  hk::Bitmap::Free(src);
  hk::Bitmap::Free(dst);
}
// Same channel count, then four channels into three.
BENCHMARK(BM_CopyFloatBitmap)->Arg(128)->Arg(96)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
