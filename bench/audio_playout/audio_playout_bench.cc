// Costs of the playout path, on a private sound server with one null sink that every module plays
// into: the process CPU per 10 ms block played and the latency from the transport handing out a
// click to the click showing up on the sink's monitor, for the library's playout module (alone and
// inside the echo-tap module) beside the stack's own PulseAudio module; and the microphone tap's
// echo processing and the reference mixer per 10 ms block. After the runs the ratios are printed.
// Goals: playout CPU at most 1.5 times the stack's, click latency at most the stack's + 10 ms.
#include <pulse/simple.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/task_queue/default_task_queue_factory.h"
#include "benchmark/benchmark.h"
#include "runtime/internal_config.h"
#include "streaming/audio/echo_reference_tap.h"
#include "streaming/audio/sdk_playout_audio_device_module.h"
#include "tests/support/pulse_server.h"
#include "tests/support/temp_dir.h"

namespace halvo::internal {
namespace {

constexpr int16_t kClickLevel = 20000;
constexpr auto kWaitLimit = std::chrono::seconds(10);

int64_t monotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

double processCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// A quiet tone, and one loud block when a click is asked for; notes when the click went out.
class ClickTransport : public webrtc::AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t,
                                  int32_t, uint32_t, bool, uint32_t& level) override {
    level = 0;
    return 0;
  }
  int32_t NeedMorePlayData(size_t frames, size_t, size_t channels, uint32_t rate, void* audio,
                           size_t& out, int64_t*, int64_t*) override {
    auto* samples = static_cast<int16_t*>(audio);
    const bool click = clickWanted_.exchange(false);
    for (size_t i = 0; i < frames; ++i) {
      const auto value =
          click ? kClickLevel : static_cast<int16_t>(500 * std::sin(phase_));
      phase_ = std::fmod(phase_ + 2 * M_PI * 440 / rate, 2 * M_PI);
      for (size_t c = 0; c < channels; ++c) samples[i * channels + c] = value;
    }
    out = frames * channels;
    std::lock_guard<std::mutex> lock(mutex_);
    if (click) clickSentNs_ = monotonicNs();
    blocks_ += 1;
    changed_.notify_all();
    return 0;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}

  int64_t blocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
  }
  // Waits until `count` blocks were asked for in all; false after the time-out.
  bool waitBlocks(int64_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return blocks_ >= count; });
  }
  void click() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      clickSentNs_ = 0;
    }
    clickWanted_ = true;
  }
  // When the click went out, or 0 after the time-out.
  int64_t waitClickSent() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kWaitLimit, [&] { return clickSentNs_ != 0; });
    return clickSentNs_;
  }

 private:
  double phase_ = 0;  // playout thread only
  std::atomic<bool> clickWanted_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t blocks_ = 0;
  int64_t clickSentNs_ = 0;
};

// A private sound server with the null sink "speakers", the default sink.
struct Server {
  test_support::PulseServer pulse;
  bool ok = false;
  Server() { ok = pulse.start({{"speakers"}}).ok(); }
};

Server* g_server = nullptr;  // made on first use, ended in main

Server& server() {
  if (g_server == nullptr) g_server = new Server();
  return *g_server;
}

// Records the sink's monitor in 2.5 ms fragments and notes when a loud fragment arrives.
class MonitorListener {
 public:
  bool start() {
    pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.fragsize = kFragmentFrames * 4;
    stream_ = pa_simple_new(server().pulse.serverAddress().c_str(), "bench", PA_STREAM_RECORD,
                            "speakers.monitor", "monitor", &spec, nullptr, &attr, nullptr);
    if (stream_ == nullptr) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    if (thread_.joinable()) thread_.join();
    if (stream_ != nullptr) pa_simple_free(stream_);
    stream_ = nullptr;
  }
  ~MonitorListener() { stop(); }

  void arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    heardNs_ = 0;
  }
  // When the click was heard, or 0 after the time-out.
  int64_t waitHeard() {
    std::unique_lock<std::mutex> lock(mutex_);
    heard_.wait_for(lock, kWaitLimit, [&] { return heardNs_ != 0; });
    return heardNs_;
  }

 private:
  static constexpr int kFragmentFrames = 120;

  void run() {
    std::vector<int16_t> fragment(kFragmentFrames * 2);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
      }
      if (pa_simple_read(stream_, fragment.data(), fragment.size() * 2, nullptr) < 0) return;
      const int64_t now = monotonicNs();
      int peak = 0;
      for (int16_t v : fragment) peak = std::max(peak, std::abs(int{v}));
      if (peak > kClickLevel / 2) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (heardNs_ == 0) heardNs_ = now;
        heard_.notify_all();
      }
    }
  }

  pa_simple* stream_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable heard_;
  bool stopping_ = false;
  int64_t heardNs_ = 0;
};

struct PlayoutFigures {
  double cpuUsPer10ms = 0;
  double latencyMs = 0;
};
std::map<std::string, PlayoutFigures> g_playout;

// CPU while playing (no listener running), then the median latency of eight clicks.
void playFor(benchmark::State& state, const std::string& name,
             rtc::scoped_refptr<webrtc::AudioDeviceModule> module, bool pickDefaultDevice) {
  if (!server().ok) {
    state.SkipWithError("no sound server");
    return;
  }
  ClickTransport transport;
  if (!module || module->Init() != 0 || module->RegisterAudioCallback(&transport) != 0 ||
      (pickDefaultDevice && module->SetPlayoutDevice(0) != 0) || module->InitPlayout() != 0 ||
      module->StartPlayout() != 0) {
    state.SkipWithError("playout did not start");
    if (module) module->Terminate();
    return;
  }
  // Half a second to settle.
  if (!transport.waitBlocks(50)) {
    state.SkipWithError("playout asked for no audio");
    module->StopPlayout();
    module->Terminate();
    return;
  }
  double cpuSum = 0;
  int64_t playedSum = 0;
  for (auto _ : state) {
    const double cpu = processCpuSeconds();
    const int64_t blocks = transport.blocks();
    transport.waitBlocks(blocks + 200);
    const int64_t played = std::max<int64_t>(transport.blocks() - blocks, 1);
    const double used = processCpuSeconds() - cpu;
    state.SetIterationTime(used / played);
    cpuSum += used;
    playedSum += played;
  }
  std::vector<double> latencies;
  MonitorListener listener;
  if (listener.start()) {
    for (int i = 0; i < 8; ++i) {
      transport.waitBlocks(transport.blocks() + 30);
      listener.arm();
      transport.click();
      const int64_t sent = transport.waitClickSent();
      const int64_t heard = listener.waitHeard();
      if (sent != 0 && heard != 0) latencies.push_back((heard - sent) / 1e6);
    }
  }
  listener.stop();
  module->StopPlayout();
  module->RegisterAudioCallback(nullptr);
  module->Terminate();
  PlayoutFigures figures;
  figures.cpuUsPer10ms = playedSum > 0 ? cpuSum / playedSum * 1e6 : 0;
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    figures.latencyMs = latencies[latencies.size() / 2];
    state.counters["click_latency_ms"] = figures.latencyMs;
  }
  state.counters["clicks_heard"] = double(latencies.size());
  g_playout[name] = figures;
  state.SetLabel("CPU per 10 ms played; median transport-to-monitor click latency");
}

void BM_LibraryPlayout(benchmark::State& state) {
  playFor(state, "library", createSdkPlayoutAudioDeviceModule(), false);
}
BENCHMARK(BM_LibraryPlayout)->UseManualTime()->Iterations(2)->Unit(benchmark::kMicrosecond);

void BM_LibraryPlayoutWithEchoTap(benchmark::State& state) {
  playFor(state, "library+echo tap",
          createEchoTapAudioDeviceModule(createSdkPlayoutAudioDeviceModule()), false);
}
BENCHMARK(BM_LibraryPlayoutWithEchoTap)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMicrosecond);

void BM_StackPulsePlayout(benchmark::State& state) {
  static webrtc::TaskQueueFactory* const factory =
      webrtc::CreateDefaultTaskQueueFactory().release();
  playFor(state, "stack",
          webrtc::AudioDeviceModule::Create(webrtc::AudioDeviceModule::kLinuxPulseAudio, factory),
          true);
}
BENCHMARK(BM_StackPulsePlayout)->UseManualTime()->Iterations(2)->Unit(benchmark::kMicrosecond);

test_support::TempDir* g_tapDir = nullptr;  // made on first use, ended in main

// The microphone tap with the canceller the configuration names (0 AEC3, 1 libaec).
void BM_TapProcessCapture(benchmark::State& state) {
  if (g_tapDir == nullptr) g_tapDir = new test_support::TempDir("tovrela-tap-bench");
  const bool libaec = state.range(0) == 1;
  if (!g_tapDir->writeFile("config.json", libaec ? R"({"audio": {"aec": "libaec"}})" : "{}")) {
    state.SkipWithError("no configuration file");
    return;
  }
  InternalConfig::instance().setPath(g_tapDir->file("config.json"));
  int64_t now = 0;
  EchoReferenceHub hub([&] { return now; });
  EchoReferenceTap tap(hub);
  if (tap.usesLibaec() != libaec) {
    state.SkipWithError("the tap did not take the canceller asked for");
    return;
  }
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
  InternalConfig::instance().setPath("");
  state.SetLabel(libaec ? "libaec, per 10 ms microphone block"
                        : "AEC3, per 10 ms microphone block");
}
BENCHMARK(BM_TapProcessCapture)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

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

}  // namespace
}  // namespace halvo::internal

int main(int argc, char** argv) {
  using halvo::internal::g_playout;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const auto stack = g_playout.find("stack");
  if (stack != g_playout.end() && stack->second.cpuUsPer10ms > 0) {
    std::printf("\n%-18s %14s %12s   (beside the stack's module: CPU ratio, latency difference)\n",
                "playout module", "CPU us/10ms", "latency ms");
    for (const auto& [name, figures] : g_playout) {
      std::printf("%-18s %14.1f %12.1f", name.c_str(), figures.cpuUsPer10ms, figures.latencyMs);
      if (name != "stack") {
        std::printf("   %6.2fx %+7.1f ms", figures.cpuUsPer10ms / stack->second.cpuUsPer10ms,
                    figures.latencyMs - stack->second.latencyMs);
      }
      std::printf("\n");
    }
    std::printf("goals: CPU <= 1.5x the stack's, latency <= the stack's + 10 ms\n");
  }
  benchmark::Shutdown();
  // Here, not in static destruction, while the library is whole.
  delete halvo::internal::g_tapDir;
  delete halvo::internal::g_server;
  return 0;
}
