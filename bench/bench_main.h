#ifndef TOVRELA_BENCH_BENCH_MAIN_H_
#define TOVRELA_BENCH_BENCH_MAIN_H_

#include <functional>

#include "benchmark/benchmark.h"

namespace bench {

// BENCHMARK_MAIN, then `end` before main returns: fixtures that run servers or hold folders are
// ended there, while the library is whole, never in static destruction after main.
inline int runBenchmarks(int argc, char** argv, const std::function<void()>& end) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  end();
  return 0;
}

}  // namespace bench

#endif  // TOVRELA_BENCH_BENCH_MAIN_H_
