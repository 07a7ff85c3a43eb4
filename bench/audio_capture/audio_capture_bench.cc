// Microphone capture through the library's capture module beside the stack's own PulseAudio
// module, on the same source of a private sound server: process CPU per 10 ms block recorded,
// and the latency from a click written into the sink that feeds the microphone to the first
// block at the transport that carries it. Goals: CPU at most 1.5 times the stack's, latency at
// most the stack's plus 40 ms.
#include <pulse/simple.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "api/task_queue/default_task_queue_factory.h"
#include "bench/bench_main.h"
#include "benchmark/benchmark.h"
#include "streaming/audio/sdk_audio_device_module.h"
#include "tests/support/pulse_server.h"

namespace halvo::internal {
namespace {

constexpr int16_t kClickLevel = 20000;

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

// Counts recorded blocks and notes when the first loud one arrives.
class ClickTransport : public webrtc::AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void* audio, size_t frames, size_t, size_t channels, uint32_t, uint32_t,
                                  int32_t, uint32_t, bool, uint32_t& level) override {
    level = 0;
    const auto* samples = static_cast<const int16_t*>(audio);
    int peak = 0;
    for (size_t i = 0; i < frames * channels; ++i) peak = std::max(peak, std::abs(int{samples[i]}));
    blocks_ += 1;
    if (peak > kClickLevel / 2) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (heardNs_ == 0) heardNs_ = monotonicNs();
      heard_.notify_all();
    }
    return 0;
  }
  int32_t NeedMorePlayData(size_t, size_t, size_t, uint32_t, void*, size_t& out, int64_t*, int64_t*) override {
    out = 0;
    return 0;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}

  int64_t blocks() const { return blocks_; }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    heardNs_ = 0;
  }
  // The time the click was heard, or 0 after the time-out.
  int64_t waitHeard(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    heard_.wait_for(lock, timeout, [&] { return heardNs_ != 0; });
    return heardNs_;
  }

 private:
  std::atomic<int64_t> blocks_{0};
  std::mutex mutex_;
  std::condition_variable heard_;
  int64_t heardNs_ = 0;
};

// A private sound server whose default source hears the sink "room".
struct Server {
  test_support::PulseServer pulse;
  bool ok = false;
  Server() {
    ok = pulse.start({{"speakers"}, {"room"}}).ok() &&
         pulse.pactl({"load-module", "module-remap-source", "master=room.monitor", "source_name=mic"}).ok() &&
         pulse.pactl({"set-default-source", "mic"}).ok();
  }
};

Server* g_server = nullptr;  // made on first use, ended in main

Server& server() {
  if (g_server == nullptr) g_server = new Server();
  return *g_server;
}

// Writes 10 ms blocks of silence into "room" and a 10 ms click after every half second of them,
// adding each click's latency.
void clickInto(pa_simple* stream, int clicks, ClickTransport& transport, std::vector<double>* latenciesMs) {
  std::vector<int16_t> silence(480 * 2, 0);
  std::vector<int16_t> click(480 * 2, kClickLevel);
  for (int i = 0; i < clicks; ++i) {
    for (int block = 0; block < 50; ++block) pa_simple_write(stream, silence.data(), silence.size() * 2, nullptr);
    transport.reset();
    pa_simple_write(stream, click.data(), click.size() * 2, nullptr);
    const int64_t written = monotonicNs();
    // From the write into the sink's stream (20 ms of playback queued ahead) to the transport.
    const int64_t heard = transport.waitHeard(std::chrono::seconds(5));
    if (heard != 0) latenciesMs->push_back((heard - written) / 1e6);
  }
}

// The stack's module records only once a device is named; index 0 is the server's default source.
void recordFor(benchmark::State& state, rtc::scoped_refptr<webrtc::AudioDeviceModule> module,
               bool pickDefaultDevice) {
  if (!server().ok) {
    state.SkipWithError("no sound server");
    return;
  }
  ClickTransport transport;
  if (!module || module->RegisterAudioCallback(&transport) != 0 || module->Init() != 0 ||
      (pickDefaultDevice && module->SetRecordingDevice(0) != 0) || module->InitRecording() != 0 ||
      module->StartRecording() != 0) {
    state.SkipWithError("recording did not start");
    if (module) module->Terminate();
    return;
  }
  pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
  pa_buffer_attr attr{};
  attr.maxlength = uint32_t(-1);
  attr.tlength = 480 * 4 * 2;  // 20 ms ahead
  attr.prebuf = uint32_t(-1);
  attr.minreq = uint32_t(-1);
  attr.fragsize = uint32_t(-1);
  pa_simple* stream = pa_simple_new(server().pulse.serverAddress().c_str(), "bench", PA_STREAM_PLAYBACK, "room",
                                    "click", &spec, nullptr, &attr, nullptr);
  if (stream == nullptr) {
    state.SkipWithError("no playback stream");
    module->StopRecording();
    module->Terminate();
    return;
  }
  std::vector<double> latencies;
  for (auto _ : state) {
    const double cpu = processCpuSeconds();
    const int64_t blocks = transport.blocks();
    clickInto(stream, 4, transport, &latencies);
    const int64_t recorded = std::max<int64_t>(transport.blocks() - blocks, 1);
    state.SetIterationTime((processCpuSeconds() - cpu) / recorded);
  }
  pa_simple_free(stream);
  module->StopRecording();
  module->Terminate();
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    state.counters["click_latency_ms"] = latencies[latencies.size() / 2];
    state.counters["clicks_heard"] = double(latencies.size());
  }
  state.SetLabel("CPU per 10 ms recorded; median click latency");
}

void BM_LibraryCaptureModule(benchmark::State& state) {
  AudioSceneOptions options;
  options.audioSourceType = AUDIO_SOURCE_MICROPHONE;
  recordFor(state, createSdkAudioDeviceModule(streaming::AudioScene::Call, options), false);
}
BENCHMARK(BM_LibraryCaptureModule)->UseManualTime()->Iterations(2)->Unit(benchmark::kMicrosecond);

void BM_StackPulseCaptureModule(benchmark::State& state) {
  static webrtc::TaskQueueFactory* const factory = webrtc::CreateDefaultTaskQueueFactory().release();
  recordFor(state, webrtc::AudioDeviceModule::Create(webrtc::AudioDeviceModule::kLinuxPulseAudio, factory), true);
}
BENCHMARK(BM_StackPulseCaptureModule)->UseManualTime()->Iterations(2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halvo::internal

int main(int argc, char** argv) {
  return bench::runBenchmarks(argc, argv, [] { delete halvo::internal::g_server; });
}
