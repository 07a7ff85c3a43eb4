// Costs of the playout path: the microphone tap's echo processing and the reference mixer per
// 10 ms block, and the CPU the library's playout module spends per 10 ms of playout beside the
// stack's own PulseAudio module on the same sink (needs a sound server in PULSE_SERVER or the
// user's default; skipped without one). Goals: playout CPU at most 1.5 times the stack's.
#include <time.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "api/task_queue/default_task_queue_factory.h"
#include "benchmark/benchmark.h"
#include "streaming/echo_reference_tap.h"
#include "streaming/sdk_playout_audio_device_module.h"

namespace halvo::internal {
namespace {

class SineTransport : public webrtc::AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t,
                                  int32_t, uint32_t, bool, uint32_t& level) override {
    level = 0;
    return 0;
  }
  int32_t NeedMorePlayData(size_t frames, size_t, size_t channels, uint32_t rate, void* audio,
                           size_t& out, int64_t*, int64_t*) override {
    auto* samples = static_cast<int16_t*>(audio);
    for (size_t i = 0; i < frames; ++i) {
      const auto value = static_cast<int16_t>(8000 * std::sin(phase_));
      phase_ += 2 * M_PI * 440 / rate;
      for (size_t c = 0; c < channels; ++c) samples[i * channels + c] = value;
    }
    out = frames * channels;
    blocks_ += 1;
    return 0;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}
  int64_t blocks() const { return blocks_; }

 private:
  double phase_ = 0;
  std::atomic<int64_t> blocks_{0};
};

double processCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

void BM_TapProcessCapture(benchmark::State& state) {
  int64_t now = 0;
  EchoReferenceHub hub([&] { return now; });
  EchoReferenceTap tap(hub);
  EchoReferenceBlock reference;
  std::vector<int16_t> mic(kEchoBlockFrames);
  uint32_t seed = 1;
  const int key = 0;
  for (auto _ : state) {
    for (int i = 0; i < kEchoBlockSamples; ++i) {
      seed = seed * 1664525u + 1013904223u;
      reference[i] = static_cast<int16_t>(seed >> 20);
    }
    for (int i = 0; i < kEchoBlockFrames; ++i) mic[i] = reference[2 * i] / 2;
    now += 10000000;
    hub.pushRender(&key, reference);
    tap.processCapture(mic.data(), kEchoBlockFrames, 1, 48000);
  }
  state.SetLabel("per 10 ms microphone block");
}
BENCHMARK(BM_TapProcessCapture);

void BM_MixerPushAndRead(benchmark::State& state) {
  EchoReferenceMixer mixer;
  EchoReferenceBlock block{}, out{};
  int keys[2];
  int64_t now = 0;
  for (auto _ : state) {
    now += 10000000;
    mixer.pushBlock(&keys[0], block, now);
    mixer.pushBlock(&keys[1], block, now);
    benchmark::DoNotOptimize(mixer.readReference(out.data(), now));
  }
  state.SetLabel("two sources per 10 ms");
}
BENCHMARK(BM_MixerPushAndRead);

// Plays two seconds and reports process CPU per 10 ms block played.
void playFor(benchmark::State& state, rtc::scoped_refptr<webrtc::AudioDeviceModule> module) {
  if (!module || module->Init() != 0) {
    state.SkipWithError("no sound server");
    return;
  }
  SineTransport transport;
  module->RegisterAudioCallback(&transport);
  if (module->InitPlayout() != 0 || module->StartPlayout() != 0) {
    state.SkipWithError("playout did not start");
    module->Terminate();
    return;
  }
  for (auto _ : state) {
    const double cpu = processCpuSeconds();
    const int64_t blocks = transport.blocks();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int64_t played = std::max<int64_t>(transport.blocks() - blocks, 1);
    state.SetIterationTime((processCpuSeconds() - cpu) / played);
  }
  module->StopPlayout();
  module->Terminate();
}

void BM_LibraryPlayoutCpuPer10ms(benchmark::State& state) {
  playFor(state, createSdkPlayoutAudioDeviceModule());
}
BENCHMARK(BM_LibraryPlayoutCpuPer10ms)->UseManualTime()->Iterations(2)->Unit(benchmark::kMicrosecond);

void BM_StackPulsePlayoutCpuPer10ms(benchmark::State& state) {
  static webrtc::TaskQueueFactory* const factory =
      webrtc::CreateDefaultTaskQueueFactory().release();
  playFor(state, webrtc::AudioDeviceModule::Create(
                     webrtc::AudioDeviceModule::kLinuxPulseAudio, factory));
}
BENCHMARK(BM_StackPulsePlayoutCpuPer10ms)->UseManualTime()->Iterations(2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halvo::internal

BENCHMARK_MAIN();
