// Ratios that hold on a loaded machine: a baseline and its subject are timed in the same
// iteration, one right after the other, each by wall time and by the process's CPU time
// (every thread's), and each ratio comes from the sums of one repetition. A reporter
// prints every ratio's median and spread over the repetitions at the end.
#pragma once

#include <time.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qwbench {

// Wall and CPU seconds spent in the timed parts of one repetition.
struct Tally {
  double wall = 0.0, cpu = 0.0;
  int count = 0;

  // Runs `work` and adds its times.
  template <typename F>
  void time(F&& work) {
    const double w0 = wallNow(), c0 = cpuNow();
    work();
    cpu += cpuNow() - c0;
    wall += wallNow() - w0;
    ++count;
  }
  static double wallNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  static double cpuNow() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
  }
};

// A baseline and its subject timed in turns: each call times both, the baseline first on
// every other call, so that neither always runs on what the other left behind.
struct Turns {
  Tally baseline, subject;
  bool baselineFirst = true;

  template <typename B, typename S>
  void time(B&& runBaseline, S&& runSubject) {
    if (baselineFirst) baseline.time(runBaseline);
    subject.time(runSubject);
    if (!baselineFirst) baseline.time(runBaseline);
    baselineFirst = !baselineFirst;
  }
};

// Milliseconds per timed call, wall and CPU, as counters "<name>_ms" and "<name>_cpu_ms".
inline void reportTimes(benchmark::State& state, const std::string& name, const Tally& t) {
  if (t.count == 0) return;
  state.counters[name + "_ms"] = 1e3 * t.wall / t.count;
  state.counters[name + "_cpu_ms"] = 1e3 * t.cpu / t.count;
}

// subject / baseline per call, by wall time and by CPU time: counters "x_<name>" and
// "x_<name>_cpu", which the reporter summarises.
inline void reportRatio(benchmark::State& state, const std::string& name, const Tally& subject,
                        const Tally& baseline) {
  if (subject.count == 0 || baseline.count == 0 || baseline.wall <= 0.0 || baseline.cpu <= 0.0) return;
  const double ws = subject.wall / subject.count, wb = baseline.wall / baseline.count;
  const double cs = subject.cpu / subject.count, cb = baseline.cpu / baseline.count;
  state.counters["x_" + name] = ws / wb;
  state.counters["x_" + name + "_cpu"] = cs / cb;
}

// Console output as usual, then for every ratio counter ("x_...") and every time counter
// ("..._ms") its median with the lowest and highest value over the repetitions.
class SpreadReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      for (const auto& [name, counter] : r.counters)
        if (name.rfind("x_", 0) == 0 || (name.size() > 3 && name.compare(name.size() - 3, 3, "_ms") == 0))
          values_[r.run_name.function_name + " " + name].push_back(counter.value);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-72s %10s %10s %10s %3s\n", "benchmark counter", "median", "min", "max", "n");
    for (auto& [name, v] : values_) {
      std::sort(v.begin(), v.end());
      const double median = v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
      std::printf("%-72s %10.3f %10.3f %10.3f %3zu\n", name.c_str(), median, v.front(), v.back(), v.size());
    }
  }

 private:
  std::map<std::string, std::vector<double>> values_;
};

// main() of a benchmark program that reports through SpreadReporter.
inline int runWithSpread(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SpreadReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace qwbench
