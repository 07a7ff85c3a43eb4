// Cost of the adaptive echo filter per 10 ms of audio. The far-end spectra and pre-emphasised
// near-end blocks are prepared beforehand, so only the filter's block processing is timed.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "aec/core.h"
#include "aec/echo_filter.h"
#include "aec/filter_services.h"
#include "aec/real_fft.h"
#include "aec/subband_filter.h"

namespace {

struct Material {
  int n = 0;
  int blocks = 0;
  std::vector<float> far_re;
  std::vector<float> far_im;
  std::vector<float> far_time;
  std::vector<float> near;
};

libaec_core* makeCore(int aec_rate, int tail_ms, int variant) {
  libaec_core* core = static_cast<libaec_core*>(calloc(1, sizeof(libaec_core)));
  libaec_config config;
  libaec_default_config(&config);
  config.sample_rate_hz = aec_rate == 16000 ? 16000 : 48000;
  config.aec_rate_hz = aec_rate;
  config.tail_ms = tail_ms;
  config.core_variant = variant;
  libaec_core_configure(core, &config);
  return core;
}

void freeCore(libaec_core* core) {
  libaec_filter_free(core);
  libaec_subband_free(core);
  free(core);
}

// One second of noise through a short echo path, cut into blocks as the core would see them.
Material prepare(libaec_core* core) {
  Material m;
  m.n = core->block_len;
  m.blocks = core->aec_rate_hz / m.n;
  const int n = m.n;
  std::mt19937 random(1);
  std::normal_distribution<float> gauss(0.0f, 3000.0f);
  std::vector<float> far(static_cast<size_t>(m.blocks) * n), near(far.size(), 0.0f);
  for (float& v : far) v = gauss(random);
  const int delay = core->aec_rate_hz / 200;
  for (size_t i = delay + 2; i < far.size(); ++i) {
    near[i] = 0.5f * far[i - delay] - 0.2f * far[i - delay - 2];
  }
  libaec_fft_plan* plan = libaec_fft_plan_create(2 * n);
  std::vector<float> frame(2 * n, 0.0f);
  float far_memory = 0.0f;
  float near_memory = 0.0f;
  m.far_re.resize(static_cast<size_t>(m.blocks) * (n + 1));
  m.far_im.resize(m.far_re.size());
  m.near.resize(far.size());
  for (int b = 0; b < m.blocks; ++b) {
    std::copy(frame.begin() + n, frame.end(), frame.begin());
    libaec_preemphasis(core, &far_memory, &far[b * n], &frame[n], n);
    libaec_fft_plan_forward_split(plan, frame.data(), &m.far_re[b * (n + 1)], &m.far_im[b * (n + 1)],
                                  2 * n);
    libaec_preemphasis(core, &near_memory, &near[b * n], &m.near[b * n], n);
  }
  libaec_fft_plan_free(plan);
  m.far_time = far;
  return m;
}

// Each iteration processes whole blocks worth 20 ms; the counter reports time per 10 ms.
void runAdaptiveFilter(benchmark::State& state, int aec_rate, int tail_ms) {
  libaec_core* core = makeCore(aec_rate, tail_ms, 0);
  libaec_filter_create(core);
  const Material m = prepare(core);
  const int n = m.n;
  const int blocks_per_iteration = 5;  // 5 x 4 ms.
  std::vector<float> out(n);
  int b = 0;
  for (auto _ : state) {
    for (int i = 0; i < blocks_per_iteration; ++i) {
      libaec_filter_far_energy(core, &m.far_time[b * n], n);
      libaec_filter_process(core, &m.far_re[b * (n + 1)], &m.far_im[b * (n + 1)], &m.near[b * n],
                            out.data(), n);
      benchmark::DoNotOptimize(out.data());
      b = (b + 1) % m.blocks;
    }
  }
  state.counters["per_10ms"] = benchmark::Counter(
      2.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["partitions"] = core->filter_a->partitions;
  freeCore(core);
}

// The capture path's settings: 16 kHz, 48 ms tail, every partition constrained every block.
void BM_AdaptiveFilter16kTail48(benchmark::State& state) { runAdaptiveFilter(state, 16000, 48); }
// The longest tail: 32 partitions, constraint on two of them per block.
void BM_AdaptiveFilter16kTail128(benchmark::State& state) { runAdaptiveFilter(state, 16000, 128); }
// Full band at 48 kHz for comparison.
void BM_AdaptiveFilter48kTail48(benchmark::State& state) { runAdaptiveFilter(state, 48000, 48); }

void BM_SubbandFilter16kTail48(benchmark::State& state) {
  libaec_core* core = makeCore(16000, 48, 1);
  libaec_subband_create(core);
  const Material m = prepare(core);
  const int n = m.n;
  std::vector<float> re(n + 1), im(n + 1), out(n);
  int b = 0;
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) {
      libaec_subband_analyze(core, &m.far_time[b * n], n, 1, re.data(), im.data());
      libaec_subband_process(core, re.data(), im.data(), &m.near[b * n], out.data(), n);
      benchmark::DoNotOptimize(out.data());
      b = (b + 1) % m.blocks;
    }
  }
  state.counters["per_10ms"] = benchmark::Counter(
      2.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  freeCore(core);
}

BENCHMARK(BM_AdaptiveFilter16kTail48);
BENCHMARK(BM_AdaptiveFilter16kTail128);
BENCHMARK(BM_AdaptiveFilter48kTail48);
BENCHMARK(BM_SubbandFilter16kTail48);

}  // namespace

BENCHMARK_MAIN();
