// A 1080p H.264 file decoded and delivered by the pull player at its fastest (rate 4.0, no audio,
// raw frames to the listener), beside `ffmpeg -i file -f null -` of the same file, in one run.
// Goal: the player's delivered frames per second at least the media frame rate times its rate
// (100 fps), and the "ratio" counter against the ffmpeg decode.
#include <chrono>
#include <memory>
#include <string>

#include "bench/bench_main.h"
#include "benchmark/benchmark.h"
#include "halvo/pull_player.h"
#include "tests/src/streaming/pull/pull_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

struct Setup {
  test_support::TempDir dir{"tovrela-pull-bench"};
  std::string file;
  bool ok = false;

  Setup() {
    file = dir.file("bench.mp4");
    pull_test::ClipOptions options;
    options.seconds = 10;
    options.width = 1920;
    options.height = 1080;
    options.audio = false;
    ok = pull_test::makeClip(file, options).empty();
  }
};

Setup* g_setup = nullptr;  // made on first use, ended in main

Setup& setup() {
  if (g_setup == nullptr) g_setup = new Setup();
  return *g_setup;
}

double ffmpegFps = 0;

void BM_FfmpegDecode(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("the test media could not be made");
    return;
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const test_support::ToolResult result = test_support::runTool(
        {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1", "-i", s.file, "-f", "null", "-"},
        {}, std::chrono::minutes(5));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result.ok()) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    ffmpegFps = 250 / seconds;
    state.counters["fps"] = ffmpegFps;
  }
}
BENCHMARK(BM_FfmpegDecode)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_PullPlayerDelivery(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("the test media could not be made");
    return;
  }
  for (auto _ : state) {
    pull_test::RecordingListener listener;
    listener.hashFrames = false;
    std::unique_ptr<halvo::IPullPlayer> player = halvo::IPullPlayer::create();
    player->setListener(&listener);
    player->setPlaybackRate(4.0);
    player->initialize(halvo::PullConfig());
    const auto start = std::chrono::steady_clock::now();
    player->startPull(s.file, nullptr);
    if (!listener.waitFor("finished", std::chrono::minutes(5))) {
      state.SkipWithError("playback did not finish");
      return;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double fps = listener.frameHashes().size() / seconds;
    player->stopPull();
    player->release();
    state.counters["fps"] = fps;
    state.counters["delivered"] = static_cast<double>(listener.frameHashes().size());
    if (ffmpegFps > 0) state.counters["ratio"] = fps / ffmpegFps;
  }
}
BENCHMARK(BM_PullPlayerDelivery)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::runBenchmarks(argc, argv, [] { delete g_setup; });
}
