// One encode-timing stamp against one relaxed atomic store, in the same run, so that the ratio of
// the two (the goal: a stamp costs about one store) does not depend on the machine.

#include <time.h>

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

// The monotonic clock read that every stamp makes, for the share of the stamp it explains.
void BM_MonotonicClockRead(benchmark::State& state) {
  timespec ts{};
  for (auto _ : state) {
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_MonotonicClockRead);

void BM_EncodeTimingStamp(benchmark::State& state) {
  const std::string folder = (std::filesystem::temp_directory_path() / "tovrela-encode-timing-bench").string();
  halvo::diagnostics::EncodeTiming recorder(folder);
  int64_t i = 0;
  for (auto _ : state) {
    ++i;
    recorder.push(1, i, 0, 0, static_cast<uint32_t>(i), 0);
  }
  recorder.close();
  state.counters["dropped"] = static_cast<double>(recorder.dropped());
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_EncodeTimingStamp);

}  // namespace

BENCHMARK_MAIN();
