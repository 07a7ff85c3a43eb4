// One encode-timing stamp against one relaxed atomic store, in the same run, so that the ratio of
// the two (the goal: a stamp costs about one store) does not depend on the machine.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "benchmark/benchmark.h"
#include "diagnostics/encode_timing.h"

namespace {

std::atomic<int64_t> g_sink{0};

void BM_RelaxedAtomicStore(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) g_sink.store(++i, std::memory_order_relaxed);
}
BENCHMARK(BM_RelaxedAtomicStore);

void BM_EncodeTimingStamp(benchmark::State& state) {
  const std::string folder = (std::filesystem::temp_directory_path() / "tovrela-encode-timing-bench").string();
  halvo::diagnostics::EncodeTiming recorder(folder);
  int64_t i = 0;
  for (auto _ : state) {
    recorder.push(1, ++i, 0, 0, static_cast<uint32_t>(i), 0);
  }
  recorder.close();
  state.counters["dropped"] = static_cast<double>(recorder.dropped());
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_EncodeTimingStamp);

}  // namespace

BENCHMARK_MAIN();
