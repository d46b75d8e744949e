// Big containers: a mesh's points are entries 0..n-1 of one container. Each container
// figure comes twice: with the ids at their positions (a mesh), and with the same count of
// ids elsewhere (spread, negative ones too), which the container finds through its index.
// - Build: SetVector(id, p) for n points, beside appending the same values to a plain vector.
// - Lookup: GetVector(id) for every id, beside reading the same entries by position (DataAt).
// - Heap: bytes per entry of the container, beside those of the plain vector.
// - Load: a scene file with one polygon object (a grid of n points) through the scene
//   loader, beside parsing the same text into JSON, which the loader does first.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostkit/container.h"
#include "hostkit/node.h"
#include "paired.h"
#include "scene.h"

namespace {

hk::Vector pointOf(hk::Int32 i) { return hk::Vector(i % 1000, 0.5 * i, -i); }

// The id of entry i: i itself, or one elsewhere.
hk::Int32 idOf(hk::Int32 i, bool atPosition) { return atPosition ? i : 7 * i - 1000000; }

void label(benchmark::State& state) { state.SetLabel(state.range(1) ? "ids at positions" : "ids elsewhere"); }

double heapBytes() { return double(mallinfo2().uordblks); }  // main keeps all of the heap in the arena

void BM_ContainerBuild(benchmark::State& state) {
  const auto n = static_cast<hk::Int32>(state.range(0));
  const bool atPosition = state.range(1) != 0;
  label(state);
  double containerBytes = 0.0, vectorBytes = 0.0;
  const auto plainVector = [&] {
    const double before = heapBytes();
    std::vector<std::pair<hk::Int32, hk::Data>> plain;
    for (hk::Int32 i = 0; i < n; ++i) plain.emplace_back(idOf(i, atPosition), hk::Data(pointOf(i)));
    vectorBytes = heapBytes() - before;
    benchmark::DoNotOptimize(plain.data());
  };
  const auto container = [&] {
    const double before = heapBytes();
    hk::Container c;
    for (hk::Int32 i = 0; i < n; ++i) c.SetVector(idOf(i, atPosition), pointOf(i));
    containerBytes = heapBytes() - before;
    benchmark::DoNotOptimize(c.Count());
  };
  // Untimed: the heap grows to its size once, so neither side pays for fresh pages.
  plainVector();
  container();
  qwbench::Turns turns;
  for (auto _ : state) turns.time(plainVector, container);
  qwbench::reportTimes(state, "vector_append", turns.baseline);
  qwbench::reportTimes(state, "container_set", turns.subject);
  qwbench::reportRatio(state, "build", turns.subject, turns.baseline);
  state.counters["container_bytes_per_entry"] = containerBytes / n;
  state.counters["vector_bytes_per_entry"] = vectorBytes / n;
}
BENCHMARK(BM_ContainerBuild)
    ->ArgsProduct({{100000, 1000000, 3000000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(4);

void BM_ContainerLookup(benchmark::State& state) {
  const auto n = static_cast<hk::Int32>(state.range(0));
  const bool atPosition = state.range(1) != 0;
  label(state);
  hk::Container c;
  for (hk::Int32 i = 0; i < n; ++i) c.SetVector(idOf(i, atPosition), pointOf(i));
  qwbench::Turns turns;
  double sum = 0.0;
  for (auto _ : state) {
    turns.time(
        [&] {
          for (hk::Int32 i = 0; i < n; ++i) sum += c.DataAt(i)->GetVector().y;
        },
        [&] {
          for (hk::Int32 i = 0; i < n; ++i) sum += c.GetVector(idOf(i, atPosition)).y;
        });
  }
  benchmark::DoNotOptimize(sum);
  qwbench::reportTimes(state, "by_position", turns.baseline);
  qwbench::reportTimes(state, "by_id", turns.subject);
  qwbench::reportRatio(state, "lookup", turns.subject, turns.baseline);
}
BENCHMARK(BM_ContainerLookup)
    ->ArgsProduct({{100000, 1000000, 3000000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(4);

// A grid of about `points` points in quads, as scene text.
std::string gridScene(int points) {
  const int side = int(std::sqrt(double(points)));
  std::string s = R"({"objects": [{"type": "polygon", "name": "Grid", "points": [)";
  char buf[96];
  for (int z = 0; z < side; ++z)
    for (int x = 0; x < side; ++x) {
      std::snprintf(buf, sizeof buf, "%s[%d, %.3f, %d]", z || x ? ", " : "", x, std::sin(0.01 * x) * 5.0, z);
      s += buf;
    }
  s += R"(], "polygons": [)";
  for (int z = 0; z + 1 < side; ++z)
    for (int x = 0; x + 1 < side; ++x) {
      const int a = z * side + x;
      std::snprintf(buf, sizeof buf, "%s[%d, %d, %d, %d]", z || x ? ", " : "", a, a + 1, a + side + 1, a + side);
      s += buf;
    }
  return s + "]}]}";
}

void BM_LoadPolygonScene(benchmark::State& state) {
  const std::string text = gridScene(int(state.range(0)));
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "qw_bench_polygon_scene.json";
  std::ofstream(file, std::ios::binary) << text;
  qwbench::Turns turns;
  for (auto _ : state) {
    turns.time([&] { benchmark::DoNotOptimize(nlohmann::json::parse(text).size()); },
               [&] {
                 hk::Document* doc = hk::Document::Alloc(HK_HERE);
                 std::string error;
                 if (!qw::loadScene(file.string(), doc, &error)) state.SkipWithError(error.c_str());
                 hk::Document::Free(doc);
               });
  }
  std::filesystem::remove(file);
  qwbench::reportTimes(state, "json_parse", turns.baseline);
  qwbench::reportTimes(state, "scene_load", turns.subject);
  qwbench::reportRatio(state, "load", turns.subject, turns.baseline);
}
BENCHMARK(BM_LoadPolygonScene)->Arg(1000000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
  // Freed memory stays with the process, so that each turn reuses pages instead of faulting
  // in fresh ones, and the heap figures see every block.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
  return qwbench::runWithSpread(argc, argv);
}
