// Framing against the memory copies that bound it, and against the
// straightforward framing (a zero-filled buffer, then per-frame copies).
// After Google Benchmark's report it prints the ratios of median times,
// all measured in the same run; run it with interleaved repetitions:
//   frame_bench --benchmark_enable_random_interleaving=true --benchmark_repetitions=15
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "qor/driver/frame.hpp"

namespace {

namespace driver = qor::driver;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t TILE = 17;
constexpr std::int64_t MIB = std::int64_t{1} << 20;
constexpr std::int64_t SIZES[] = {1 * MIB, 16 * MIB, 256 * MIB};

// The framing a direct port of the format's description gives: the whole
// buffer zeroed, then each frame's fields and payload copied in.
std::vector<std::uint8_t> port_frame_tile(std::uint32_t physical_tile,
                                          std::span<const std::uint8_t> image) {
  const auto store_le32 = [](std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value >> 16);
    out[3] = static_cast<std::uint8_t>(value >> 24);
  };
  const std::size_t frames = image.size() / driver::FRAME_PAYLOAD_SIZE +
                             (image.size() % driver::FRAME_PAYLOAD_SIZE != 0 ? 1 : 0);
  std::vector<std::uint8_t> framed(frames * driver::FRAME_SIZE);
  for (std::size_t f = 0; f < frames; ++f) {
    std::uint8_t* window = framed.data() + f * driver::FRAME_SIZE;
    store_le32(window + driver::FRAME_SEQUENCE_OFFSET, static_cast<std::uint32_t>(f));
    store_le32(window + driver::FRAME_TILE_OFFSET, physical_tile);
    store_le32(window + driver::FRAME_FLAGS_OFFSET, f + 1 == frames ? driver::FRAME_FLAG_FINAL : 0);
    const std::size_t start = f * driver::FRAME_PAYLOAD_SIZE;
    const std::size_t n = std::min(driver::FRAME_PAYLOAD_SIZE, image.size() - start);
    std::memcpy(window + driver::FRAME_PAYLOAD_OFFSET, image.data() + start, n);
    std::memset(window + driver::FRAME_TRAILER_OFFSET, 0xFF, driver::FRAME_TRAILER_SIZE);
  }
  return framed;
}

// An image of random bytes and its frames, made once per size and shared by
// every benchmark of that size.
struct Input {
  Bytes image;
  Bytes frames;
};

const Input& input(std::int64_t size) {
  static std::map<std::int64_t, std::unique_ptr<Input>> inputs;
  auto& slot = inputs[size];
  if (!slot) {
    slot = std::make_unique<Input>();
    slot->image.resize(static_cast<std::size_t>(size));
    std::mt19937_64 rng(static_cast<std::uint64_t>(size));
    for (std::size_t i = 0; i < slot->image.size(); i += 8) {
      const std::uint64_t word = rng();
      std::memcpy(slot->image.data() + i, &word, std::min<std::size_t>(8, slot->image.size() - i));
    }
    // A last byte that is not zero, so that unframing recovers the image.
    slot->image.back() = 0x5A;
    slot->frames = driver::frame_tile(TILE, slot->image).value();
  }
  return *slot;
}

void set_bytes(benchmark::State& state, std::size_t per_iteration) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(per_iteration));
}

// A buffer from the allocator, not zeroed: what memcpy into new memory pays.
std::unique_ptr<std::uint8_t[]> fresh(std::size_t size) {
  return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]);
}

// Times `call(input)` for the input of the benchmark's size, the release of
// what it returns included.
template <typename Call>
void run(benchmark::State& state, Call call) {
  const Input& in = input(state.range(0));
  for (auto _ : state) {
    auto result = call(in);
    benchmark::DoNotOptimize(result);
    benchmark::ClobberMemory();
  }
  set_bytes(state, in.image.size());
}

std::size_t framed_size_of(benchmark::State& state) {
  return driver::framed_size(input(state.range(0)).image.size());
}

void memcpy_fresh(benchmark::State& state) {
  run(state, [](const Input& in) {
    auto out = fresh(driver::framed_size(in.image.size()));
    std::memcpy(out.get(), in.image.data(), in.image.size());
    return out;
  });
}

void frame_tile(benchmark::State& state) {
  run(state, [](const Input& in) { return driver::frame_tile(TILE, in.image); });
}

void port(benchmark::State& state) {
  run(state, [](const Input& in) { return port_frame_tile(TILE, in.image); });
}

void memcpy_warm(benchmark::State& state) {
  Bytes out(framed_size_of(state));
  run(state, [&](const Input& in) {
    std::memcpy(out.data(), in.image.data(), in.image.size());
    return out.data();
  });
}

void frame_tile_into(benchmark::State& state) {
  Bytes out(framed_size_of(state));
  run(state, [&](const Input& in) { return driver::frame_tile_into(TILE, in.image, out); });
}

void memcpy_image(benchmark::State& state) {
  run(state, [](const Input& in) {
    auto out = fresh(in.image.size());
    std::memcpy(out.get(), in.image.data(), in.image.size());
    return out;
  });
}

void unframe_tile(benchmark::State& state) {
  if (driver::unframe_tile(TILE, input(state.range(0)).frames) != input(state.range(0)).image) {
    state.SkipWithError("unframe_tile does not restore the image");
    return;
  }
  run(state, [](const Input& in) { return driver::unframe_tile(TILE, in.frames); });
}

// The measures of the table: a name, the measured benchmark, its baseline,
// and the targets per size.
struct Ratio {
  const char* measure;
  const char* numerator;
  const char* denominator;
  const char* targets[std::size(SIZES)];
};

constexpr Ratio RATIOS[] = {
    {"frame_tile / memcpy into a fresh buffer",
     "frame_tile",
     "memcpy_fresh",
     {"<= 1.25", "<= 1.25", "<= 1.05"}},
    {"frame_tile_into / memcpy into a warm buffer",
     "frame_tile_into",
     "memcpy_warm",
     {"<= 1.25", "<= 1.25", "<= 1.25"}},
    {"unframe_tile / memcpy of the image",
     "unframe_tile",
     "memcpy_image",
     {"<= 1.5", "<= 1.5", "<= 1.5"}},
    {"straightforward port / frame_tile", "port", "frame_tile", {">= 3", ">= 1.5", ">= 1.05"}},
};

// Google Benchmark's console report, then the table of ratios of medians.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        continue;
      }
      const Key key{run.run_name.function_name, run.run_name.args};
      if (run.run_type == Run::RT_Iteration) {
        times_[key].push_back(run.GetAdjustedRealTime());
      } else if (run.aggregate_name == "median") {
        // All there is with --benchmark_report_aggregates_only.
        medians_[key] = run.GetAdjustedRealTime();
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::FILE* out = stdout;
    std::fprintf(out, "\nRatios of median real times (lower is better except the last row)\n\n");
    std::fprintf(out, "| measure | 1 MiB | 16 MiB | 256 MiB |\n|---|---|---|---|\n");
    for (const Ratio& ratio : RATIOS) {
      std::fprintf(out, "| %s |", ratio.measure);
      for (std::size_t i = 0; i < std::size(SIZES); ++i) {
        const std::string arg = std::to_string(SIZES[i]);
        const double num = median(ratio.numerator, arg);
        const double den = median(ratio.denominator, arg);
        if (num > 0 && den > 0) {
          std::fprintf(out, " %.2f (%s) |", num / den, ratio.targets[i]);
        } else {
          std::fprintf(out, " - |");
        }
      }
      std::fprintf(out, "\n");
    }
    std::fflush(out);
  }

 private:
  // The median of the repetitions' times, 0 for a benchmark that did not run.
  double median(const std::string& name, const std::string& arg) {
    auto found = times_.find({name, arg});
    if (found == times_.end() || found->second.empty()) {
      auto reported = medians_.find({name, arg});
      return reported == medians_.end() ? 0 : reported->second;
    }
    std::vector<double>& times = found->second;
    std::sort(times.begin(), times.end());
    const std::size_t n = times.size();
    return n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  }

  using Key = std::pair<std::string, std::string>;
  std::map<Key, std::vector<double>> times_;
  std::map<Key, double> medians_;
};

void register_all() {
  const std::pair<const char*, void (*)(benchmark::State&)> benchmarks[] = {
      {"memcpy_fresh", memcpy_fresh},
      {"frame_tile", frame_tile},
      {"port", port},
      {"memcpy_warm", memcpy_warm},
      {"frame_tile_into", frame_tile_into},
      {"memcpy_image", memcpy_image},
      {"unframe_tile", unframe_tile},
  };
  for (const auto& [name, function] : benchmarks) {
    auto* b =
        benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kMicrosecond)->UseRealTime();
    for (const std::int64_t size : SIZES) {
      b->Arg(size);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  // Colours only on a terminal, so that the report can be kept in a file.
  RatioReporter reporter(isatty(fileno(stdout)) != 0 ? benchmark::ConsoleReporter::OO_Defaults
                                                     : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
