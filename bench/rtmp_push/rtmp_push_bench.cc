// Pre-encoded 1080p H.264 pushed to nginx through the library's RTMP client as fast as it takes
// the frames, beside `ffmpeg -i file -c copy -f flv` of the same stream to the same server, in one
// run. Goal: the client's frames per second at least those of the ffmpeg copy (the "ratio" counter
// of the Client run, computed against the FfmpegCopy run before it). HoldBack: how long a packet
// that arrives alone waits in the client before it is written; goal: the 50 ms interleaving hold,
// not more ("hold_ms", the mean over the packets).
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "benchmark/benchmark.h"
#include "streaming/rtmp/rtmp_client.h"
#include "tests/src/streaming/rtmp/rtmp_test_media.h"
#include "tests/support/child_process.h"
#include "tests/support/nginx_rtmp_server.h"
#include "tests/support/throttling_relay.h"
#include "tests/support/temp_dir.h"

namespace {

struct Setup {
  test_support::TempDir dir{"tovrela-rtmp-bench"};
  test_support::NginxRtmpServer nginx;
  rtmp_test::TestMedia media;
  std::string file;
  bool ok = false;

  Setup() {
    test_support::NginxRtmpServer::Options options;
    options.record = false;
    std::string error;
    if (!nginx.start(options).ok()) return;
    if (!rtmp_test::makeTestMedia(dir.path(), false, false, 1920, 1080, 25, 8.0, &media, &error)) return;
    file = dir.path() + "/media_h264_aac.mkv";
    ok = true;
  }
};

Setup* g_setup = nullptr;  // made on first use, ended in main

Setup& setup() {
  if (g_setup == nullptr) g_setup = new Setup();
  return *g_setup;
}

double copyFps = 0;

void BM_FfmpegCopy(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("nginx or the test media are not available");
    return;
  }
  double fps = 0;
  int run = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const test_support::ToolResult result = test_support::runTool(
        {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", s.file, "-map", "0:v", "-c", "copy", "-f", "flv",
         s.nginx.url("copy" + std::to_string(run++))},
        {}, std::chrono::seconds(120));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result.ok()) {
      state.SkipWithError("ffmpeg copy failed");
      return;
    }
    fps = static_cast<double>(s.media.video.size()) / seconds;
    state.SetIterationTime(seconds);
  }
  copyFps = fps;
  state.counters["fps"] = fps;
}
BENCHMARK(BM_FfmpegCopy)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Client(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("nginx or the test media are not available");
    return;
  }
  double fps = 0;
  int run = 0;
  for (auto _ : state) {
    // A frozen clock: the queue never looks stale, so nothing is dropped and every frame is sent.
    halvo::internal::FFmpegRtmpClient client([] { return int64_t{0}; });
    const auto start = std::chrono::steady_clock::now();
    if (!client.connect(s.nginx.url("client" + std::to_string(run++)), "")) {
      state.SkipWithError("connect failed");
      return;
    }
    client.setVideoParams(halvo::internal::RtmpVideoCodec::H264, {}, s.media.sps, s.media.pps, s.media.width,
                          s.media.height);
    for (const auto& p : s.media.video) client.sendVideo(p.data.data(), p.data.size(), p.ptsMs, p.dtsMs, p.key);
    client.disconnect();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fps = static_cast<double>(s.media.video.size()) / seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["fps"] = fps;
  if (copyFps > 0) state.counters["ratio"] = fps / copyFps;
}
BENCHMARK(BM_Client)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_HoldBack(benchmark::State& state) {
  Setup& s = setup();
  test_support::ThrottlingRelay relay;
  if (!s.ok || !relay.start(s.nginx.port()).ok()) {
    state.SkipWithError("nginx, the relay or the test media are not available");
    return;
  }
  halvo::internal::FFmpegRtmpClient client;
  client.setAudioParams(s.media.audioConfig, s.media.sampleRate, s.media.channels);
  if (!client.connect("rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live/hold", "")) {
    state.SkipWithError("connect failed");
    return;
  }
  client.setVideoParams(halvo::internal::RtmpVideoCodec::H264, {}, s.media.sps, s.media.pps, s.media.width,
                        s.media.height);
  const auto& audio = s.media.audio;
  double totalMs = 0;
  int64_t packets = 0;
  size_t next = 0;
  for (auto _ : state) {
    const int64_t before = relay.forwardedBytes();
    const auto& frame = audio[next++ % audio.size()];
    const auto start = std::chrono::steady_clock::now();
    client.sendAudio(frame.data.data(), frame.data.size(), static_cast<int64_t>(next) * 23);
    while (relay.forwardedBytes() == before) std::this_thread::yield();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(ms / 1000);
    totalMs += ms;
    ++packets;
  }
  client.disconnect();
  state.counters["hold_ms"] = packets > 0 ? totalMs / static_cast<double>(packets) : 0;
}
BENCHMARK(BM_HoldBack)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::runBenchmarks(argc, argv, [] { delete g_setup; });
}
