// Glass-to-glass latency and delivered bitrate of a screen share across an 8 Mbit/s bottleneck
// with 40 ms of delay, 1 % loss and some reorder, with the library's own stack changes on (the
// field trials the C interface installs) and all of them off, in the same run.
//
// A drawing thread changes a 1920 x 1080 Xorg dummy screen every 33 ms, stamps the timestamp
// strip with the drawing time, and every 3 s replaces the whole screen with random blocks (frames
// of about 300 kB). The host (sender namespace) shares the screen; the controller (receiver
// namespace) renders it into a window of the same screen with the frame trace on, so each
// rendered frame is followed back to the drawing it shows. Per setting:
//   g2g_p50_ms, g2g_p95_ms  drawing -> handed to the window, over the frames of the measured part
//   delivered_kbps          the receiver's video bitrate, averaged over the measured part
//   link_kbps               bytes the receiver's side of the link received, per second
//   decoded_fps             frames the receiver decoded per second (frames: those of them that
//                           reached the window with a readable strip)
// and the ratios on / off. The first 15 s of each call are left out (the estimate ramps up).
// Needs root (network namespaces); skips otherwise.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/src/webrtc_changes/bottleneck/bottleneck_call.h"
#include "tests/support/xorg_dummy_display.h"

namespace {

using bottleneck::BottleneckCall;
using bottleneck::PeerLine;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr auto kWarmUp = std::chrono::seconds(15);
constexpr auto kMeasured = std::chrono::seconds(45);

struct Outcome {
  std::string error;
  size_t frames = 0;
  double p50 = 0;
  double p95 = 0;
  double deliveredKbps = 0;
  double linkKbps = 0;
  double decodedFps = 0;
};

std::string settingsJson() {
  return "{\"diag\":{\"frame_trace\":true,\"timestamp_probe\":true,\"timestamp_probe_x\":" +
         std::to_string(bottleneck::kTimestampStripX) +
         ",\"timestamp_probe_y\":" + std::to_string(bottleneck::kTimestampStripY) +
         ",\"timestamp_probe_ref_w\":" + std::to_string(kWidth) +
         ",\"timestamp_probe_ref_h\":" + std::to_string(kHeight) + "}}";
}

// The monotonic time (us) of a peer's clock now: the peers stamp their lines with it.
int64_t nowMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

Outcome runCall(const std::string& trials) {
  Outcome outcome;
  BottleneckCall call;
  bottleneck::CallOptions options;
  options.trials = trials;
  options.view = true;
  options.settingsJson = settingsJson();
  const test_support::StartStatus started = call.start(options);
  if (!started.ok()) {
    outcome.error = started.message();
    return outcome;
  }
  std::this_thread::sleep_for(kWarmUp);
  const int64_t from = nowMicros();
  const int64_t linkFrom = call.link().receivedBytes();
  std::this_thread::sleep_for(kMeasured);
  const int64_t to = nowMicros();
  const int64_t linkTo = call.link().receivedBytes();
  call.stop();

  std::string trace;
  double kbpsSum = 0;
  int kbpsCount = 0;
  long long firstDecoded = -1;
  long long lastDecoded = -1;
  for (const PeerLine& line : call.controllerLines()) {
    if (line.kind == "event" && line.text.rfind("trace ", 0) == 0) trace = line.text.substr(6);
    if (line.kind == "stats" && line.us >= from && line.us <= to) {
      kbpsSum += std::atof(line.text.c_str() + line.text.find("kbps=") + 5);
      ++kbpsCount;
      const long long decoded = std::atoll(line.text.c_str() + line.text.find("decoded=") + 8);
      if (firstDecoded < 0) firstDecoded = decoded;
      lastDecoded = decoded;
    }
  }
  if (trace.empty()) {
    outcome.error = "the controller wrote no frame trace";
    return outcome;
  }
  std::vector<double> totals;
  for (const bottleneck::PresentedFrame& frame : bottleneck::presentedFrames(trace)) {
    if (frame.drawnUs < from || frame.drawnUs > to) continue;
    totals.push_back((frame.submitUs - frame.drawnUs) / 1000.0);
  }
  outcome.frames = totals.size();
  outcome.p50 = bottleneck::percentile(totals, 50);
  outcome.p95 = bottleneck::percentile(totals, 95);
  outcome.deliveredKbps = kbpsCount > 0 ? kbpsSum / kbpsCount : 0;
  if (firstDecoded >= 0) outcome.decodedFps = (lastDecoded - firstDecoded) / ((to - from) / 1e6);
  if (linkFrom >= 0 && linkTo >= linkFrom) {
    outcome.linkKbps = (linkTo - linkFrom) * 8.0 / ((to - from) / 1000.0);
  }
  if (totals.empty()) outcome.error = "no rendered frame carried a readable strip";
  return outcome;
}

void BM_Bottleneck(benchmark::State& state) {
  if (geteuid() != 0) return state.SkipWithError("impaired links need root (network namespaces, tc, nftables)");
  test_support::XorgDummyDisplay display;
  const test_support::StartStatus shown = display.start({{kWidth, kHeight}});
  if (!shown.ok()) return state.SkipWithError(("no Xorg dummy display: " + shown.message()).c_str());
  setenv("DISPLAY", display.name().c_str(), 1);
  bottleneck::ScreenScene scene(display.name(), std::chrono::seconds(3));

  std::map<std::string, Outcome> outcomes;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (const char* trials : {"on", "off"}) outcomes[trials] = runCall(trials);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::printf("%-4s %7s %9s %9s %14s %10s %11s\n", "set", "frames", "p50 ms", "p95 ms", "delivered kbps",
              "link kbps", "decoded fps");
  for (const auto& [name, outcome] : outcomes) {
    if (!outcome.error.empty()) return state.SkipWithError(("trials " + name + ": " + outcome.error).c_str());
    std::printf("%-4s %7zu %9.1f %9.1f %14.0f %10.0f %11.1f\n", name.c_str(), outcome.frames, outcome.p50,
                outcome.p95, outcome.deliveredKbps, outcome.linkKbps, outcome.decodedFps);
    state.counters[name + "_frames"] = static_cast<double>(outcome.frames);
    state.counters[name + "_g2g_p50_ms"] = outcome.p50;
    state.counters[name + "_g2g_p95_ms"] = outcome.p95;
    state.counters[name + "_delivered_kbps"] = outcome.deliveredKbps;
    state.counters[name + "_link_kbps"] = outcome.linkKbps;
    state.counters[name + "_decoded_fps"] = outcome.decodedFps;
  }
  const Outcome& on = outcomes["on"];
  const Outcome& off = outcomes["off"];
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  state.counters["ratio_g2g_p50"] = ratio(on.p50, off.p50);
  state.counters["ratio_g2g_p95"] = ratio(on.p95, off.p95);
  state.counters["ratio_delivered"] = ratio(on.deliveredKbps, off.deliveredKbps);
  state.counters["ratio_link"] = ratio(on.linkKbps, off.linkKbps);
  std::printf("on/off: p50 %.2f  p95 %.2f  delivered %.2f  link %.2f\n", ratio(on.p50, off.p50),
              ratio(on.p95, off.p95), ratio(on.deliveredKbps, off.deliveredKbps), ratio(on.linkKbps, off.linkKbps));
}
BENCHMARK(BM_Bottleneck)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
