// Storage reuse at every size, on calls without a collision (every pair has
// to be ruled out): the library against the plain quadratic scan, and at a
// million slices against std::sort of as many 16-byte keys. After the usual
// table it prints each ratio, taken from the medians when run with
// repetitions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host_storage_reference.hpp"
#include "qor/driver/host_storage.hpp"

namespace {

using qor::package::HostCall;
using qor::package::HostSlice;

// `n` slices packed end to end (touching, never overlapping) on 64 pages,
// visited in random order and split evenly between inputs and outputs.
HostCall call_without_collision(std::size_t n) {
  std::mt19937_64 random(n);
  std::vector<std::uint64_t> cursors(64, 0);
  std::vector<HostSlice> slices;
  slices.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto page = static_cast<std::uint32_t>(random() % cursors.size());
    const std::uint64_t size = 1 + random() % 4096;
    slices.push_back({.page = page, .page_offset = cursors[page], .file_offset = 0, .size = size});
    cursors[page] += size;
  }
  std::shuffle(slices.begin(), slices.end(), random);
  HostCall call;
  call.name = "graph";
  call.inputs.assign(slices.begin(), slices.begin() + static_cast<std::ptrdiff_t>(n / 2));
  call.outputs.assign(slices.begin() + static_cast<std::ptrdiff_t>(n / 2), slices.end());
  return call;
}

void bm_reference(benchmark::State& state) {
  const HostCall call = call_without_collision(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(qor::driver::reference::host_call_reuses_storage(call));
  }
}

void bm_library(benchmark::State& state) {
  const HostCall call = call_without_collision(static_cast<std::size_t>(state.range(0)));
  if (qor::driver::host_call_reuses_storage(call)) state.SkipWithError("the call collides");
  for (auto _ : state) {
    benchmark::DoNotOptimize(qor::driver::host_call_reuses_storage(call));
  }
}

// The baseline for a million slices: sorting as many random 16-byte keys.
void bm_sort_keys(benchmark::State& state) {
  std::mt19937_64 random(1);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> keys(
      static_cast<std::size_t>(state.range(0)));
  for (auto& key : keys)
    key = {random(), random()};
  auto work = keys;
  for (auto _ : state) {
    state.PauseTiming();
    work = keys;
    state.ResumeTiming();
    std::sort(work.begin(), work.end());
    benchmark::DoNotOptimize(work.data());
  }
}

BENCHMARK(bm_reference)->Arg(2)->Arg(8)->Arg(64)->Arg(1'000);
BENCHMARK(bm_reference)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_library)->Arg(2)->Arg(8)->Arg(64)->Arg(1'000);
BENCHMARK(bm_library)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_library)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_sort_keys)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The console table, then one line per ratio: the reference's time over the
// library's for each size both ran at, and the library's over std::sort's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!single && run.aggregate_name != "median") continue;
      times_[{run.run_name.function_name, std::stoll(run.run_name.args)}] =
          run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    auto& out = GetOutputStream();
    for (const auto& [key, library] : times_) {
      if (key.first != "BM_Library") continue;
      if (const auto reference = times_.find({"BM_Reference", key.second});
          reference != times_.end()) {
        out << "n = " << key.second << ": reference / library = " << reference->second / library
            << "\n";
      }
      if (const auto sort = times_.find({"BM_SortKeys", key.second}); sort != times_.end()) {
        out << "n = " << key.second
            << ": library / std::sort of n 16-byte keys = " << library / sort->second << "\n";
      }
    }
  }

 private:
  std::map<std::pair<std::string, long long>, double> times_;  // seconds, by name and n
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
