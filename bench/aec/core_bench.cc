// The whole echo-canceller core per 10 ms at the capture path's settings, beside the stack's AEC3
// (AudioProcessing with echo cancellation only) on the same signals. After both run, the ratio of
// their CPU times per 10 ms is printed; the goal is libaec at most 1.0x AEC3.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "aec/core_process.h"
#include "api/scoped_refptr.h"
#include "modules/audio_processing/include/audio_processing.h"

namespace {

constexpr int kRate = 16000;
constexpr int kFrame = 160;
constexpr int kSeconds = 10;

struct Signals {
  std::vector<int16_t> far;
  std::vector<int16_t> near;
};

// Ten seconds of syllable-modulated noise as the far end; the near end is its echo through a
// 120 ms delay and a 30 ms decaying tail, with a quiet noise floor.
const Signals& signals() {
  static const Signals s = [] {
    Signals out;
    std::mt19937 random(7);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const size_t n = static_cast<size_t>(kSeconds) * kRate;
    std::vector<double> far(n);
    double low = 0.0;
    for (size_t i = 0; i < n; ++i) {
      low = 0.9 * low + gauss(random);
      const double envelope = 0.5 + 0.5 * std::sin(2.0 * M_PI * 4.0 * i / kRate);
      far[i] = 1500.0 * envelope * low;
    }
    const int delay = 120 * kRate / 1000;
    const int tail = 480;
    std::vector<double> h(delay + tail, 0.0);
    h[delay] = 0.5;
    for (int k = 1; k < tail; ++k) h[delay + k] = 0.2 * gauss(random) * std::pow(10.0, -3.0 * k / tail);
    out.far.resize(n);
    out.near.resize(n);
    for (size_t i = 0; i < n; ++i) {
      double echo = 0.0;
      for (size_t k = delay; k < h.size() && k <= i; ++k) echo += h[k] * far[i - k];
      out.far[i] = static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, far[i]))));
      out.near[i] = static_cast<int16_t>(
          std::lround(std::fmax(-32768.0, std::fmin(32767.0, echo + 30.0 * gauss(random)))));
    }
    return out;
  }();
  return s;
}

void BM_LibaecCore(benchmark::State& state) {
  libaec_config config;
  libaec_default_config(&config);
  config.sample_rate_hz = kRate;
  config.aec_rate_hz = kRate;
  config.tail_ms = 48;
  config.ai_nlp_mode = static_cast<int32_t>(state.range(0));
  config.nlp_mode = -1;
  config.finder_max_lag_ms = 512;
  config.warmup_ms = 5000;
  config.ai_nlp_period_ms = 6400;
  config.nlp_float_param = 0.9f;
  config.ai_nlp_output_mode = 1;
  config.device_type = 3;
  libaec_core* core = nullptr;
  const int32_t created = libaec_core_create(&config, &core);
  if (core == nullptr || (created != 0 && created != LIBAEC_AI_NLP_UNAVAILABLE)) {
    state.SkipWithError("libaec_core_create failed");
    return;
  }
  const Signals& s = signals();
  int16_t out[kFrame];
  size_t at = 0;
  for (auto _ : state) {
    libaec_core_buffer_farend(core, 0, &s.far[at], kFrame);
    libaec_core_process(core, &s.near[at], out, kFrame, 0);
    benchmark::DoNotOptimize(out);
    at = (at + kFrame) % s.far.size();
  }
  libaec_core_free(core);
}

void BM_StackAec3(benchmark::State& state) {
  webrtc::AudioProcessing::Config config;
  config.echo_canceller.enabled = true;
  config.echo_canceller.enforce_high_pass_filtering = false;
  config.high_pass_filter.enabled = false;
  config.noise_suppression.enabled = false;
  config.gain_controller1.enabled = false;
  config.gain_controller2.enabled = false;
  rtc::scoped_refptr<webrtc::AudioProcessing> apm =
      webrtc::AudioProcessingBuilder().SetConfig(config).Create();
  const webrtc::StreamConfig stream(kRate, 1);
  const Signals& s = signals();
  int16_t far_out[kFrame];
  int16_t out[kFrame];
  size_t at = 0;
  for (auto _ : state) {
    apm->ProcessReverseStream(&s.far[at], stream, stream, far_out);
    apm->set_stream_delay_ms(0);
    apm->ProcessStream(&s.near[at], stream, stream, out);
    benchmark::DoNotOptimize(out);
    at = (at + kFrame) % s.far.size();
  }
}

// Repeated and interleaved (see main), so that a load that comes and goes on a shared machine
// touches both sides alike; the ratio is taken between the medians of the CPU times.
BENCHMARK(BM_LibaecCore)->Arg(0)->Arg(2)->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_StackAec3)->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(true);

// Console output plus the CPU time per 10 ms of each benchmark (the median of its repetitions),
// for the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate ? !median : run.iterations <= 0) continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      us_per_10ms[name] = run.GetAdjustedCPUTime() *
                          benchmark::GetTimeUnitMultiplier(benchmark::kMicrosecond) /
                          benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
  }
  std::map<std::string, double> us_per_10ms;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto aec3 = reporter.us_per_10ms.find("BM_StackAec3");
  if (aec3 != reporter.us_per_10ms.end() && aec3->second > 0.0) {
    for (const auto& [name, us] : reporter.us_per_10ms) {
      if (name.rfind("BM_LibaecCore", 0) != 0) continue;
      std::printf("%s: %.1f us CPU per 10 ms, %.2fx AEC3 (%.1f us); goal <= 1.0x\n",
                  name.c_str(), us, us / aec3->second, aec3->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
