// Glass-to-glass latency of a screen share on loopback. A drawing client changes a 1920 x 1080
// Xorg dummy screen every frame and stamps the timestamp strip with the time of each drawing; a
// host engine shares that screen over a peer-server call and a controller engine renders it into
// a window of the same screen. With the timestamp probe, the frame trace and the encode-timing
// recorder on, each rendered frame is followed back to the drawing it shows:
//   capture  drawing -> acquired by the capturer
//   encode   acquired -> encoder output (hand-over, queue and encoding)
//   send     encoder output -> last packet received
//   (encode and send come apart only where the encoder stamps its outputs, through the
//   encode-timing recorder; "enc+send" is their sum for every frame)
//   decode   last packet -> decoded
//   render   decoded -> handed to the window
// The run reports p50 and p95 of the whole and of each stage over 600 rendered frames.
// The goal with software codecs: a p50 under 40 ms.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/diagnostics_hooks.h"
#include "diagnostics/frame_trace.h"
#include "diagnostics/ts_probe.h"
#include "engine/engine_media_factories.h"
#include "engine/interactive_engine_impl.h"
#include "platform/desktop/renderer_lease.h"
#include "rtc_base/logging.h"
#include "rtc_base/network_constants.h"
#include "runtime/internal_config.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_helpers.h"
#include "tests/support/xorg_dummy_display.h"
#include "tools/peer_server/peer_server.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kStripX = 237;
constexpr int kStripY = 194;
constexpr size_t kFrames = 600;
constexpr int kLoopbackOnly = rtc::ADAPTER_TYPE_ETHERNET | rtc::ADAPTER_TYPE_WIFI | rtc::ADAPTER_TYPE_CELLULAR |
                              rtc::ADAPTER_TYPE_VPN | rtc::ADAPTER_TYPE_ANY;

using Signal = test_support::CountingSignal;

class Side : public halvo::IEngineEventHandler {
 public:
  Side(const std::string& name, const std::string& logDir) : name_(name), logDir_(logDir) {
    engine.setEventHandler(this);
  }
  ~Side() override { engine.release(); }

  bool signIn(const std::string& url) {
    halvo::EngineConfig config;
    config.appId = "bench";
    config.logDir = logDir_;
    return engine.initialize(config) == 0 && engine.configurePeerServer("g2g-" + name_) == 0 &&
           engine.connectPeerServer(url, name_, "key") == 0 && signedIn.waitFor(1);
  }
  void onPeerServerConnected(int ownId) override {
    id = ownId;
    signedIn.bump();
  }
  void onIncomingCall(int peerId, const std::string&) override { engine.answerPeerCall(peerId, true); }
  void onConnectionStateChanged(halvo::ConnectionState state, int, const std::string&) override {
    if (state == halvo::CONNECTION_STATE_CONNECTED) connected.bump();
  }
  void onScreenShareStarted() override { sharing.bump(); }

  halvo::InteractiveEngineImpl engine;
  int id = -1;
  Signal signedIn, connected, sharing;

 private:
  const std::string name_;
  const std::string logDir_;
};

// Keeps the capture side's strip readings, by the low 32 bits of the drawing time (as the
// receiving side reads it from the strip): the capture key (ns), drawing and acquire times (us).
class ProbeLines : public rtc::LogSink {
 public:
  struct Capture {
    int64_t key = 0;
    int64_t content = 0;
    int64_t acquire = 0;
  };
  ProbeLines() { rtc::LogMessage::AddLogToStream(this, rtc::LS_INFO); }
  ~ProbeLines() override { rtc::LogMessage::RemoveLogToStream(this); }

  void OnLogMessage(const std::string& message) override { take(message); }
  void OnLogMessage(const std::string& message, rtc::LoggingSeverity) override { take(message); }
  void OnLogMessage(const rtc::LogLineRef& line) override {
    take(std::string(line.message().data(), line.message().size()));
  }
  std::map<uint32_t, Capture> byContent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return captures_;
  }

 private:
  void take(const std::string& text) {
    const size_t at = text.find("[TS2] capture=");
    if (at == std::string::npos || text.find(" content=", at) == std::string::npos) return;
    long long key = 0;
    long long content = 0;
    long long acquire = 0;
    if (sscanf(text.c_str() + at, "[TS2] capture=%lld content=%lld acquire_us=%lld", &key, &content, &acquire) != 3) {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    captures_[static_cast<uint32_t>(content)] = Capture{key, content, acquire};
  }

  std::mutex mutex_;  // guards captures_
  std::map<uint32_t, Capture> captures_;
};

// Draws a moving block and the timestamp strip 60 times a second until stopped.
class DrawingClient {
 public:
  explicit DrawingClient(const std::string& display) : thread_([this, display] { run(display); }) {}
  ~DrawingClient() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  int drawn() const { return drawn_.load(); }

 private:
  void run(const std::string& name) {
    Display* display = XOpenDisplay(name.c_str());
    if (display == nullptr) return;
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    GC gc = XCreateGC(display, root, 0, nullptr);
    XSetForeground(display, gc, 0x202020);
    XFillRectangle(display, root, gc, 0, 0, kWidth, kHeight);
    int frame = 0;
    auto next = Clock::now();
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_until(lock, next, [&] { return stop_; })) break;
      }
      next += std::chrono::microseconds(16667);
      // The block sweeps a band below the strip and changes its colour.
      const int x = (frame * 24) % (kWidth - 200);
      XSetForeground(display, gc, 0x202020);
      XFillRectangle(display, root, gc, 0, 300, kWidth, 200);
      XSetForeground(display, gc, 0x0080ff ^ static_cast<unsigned long>(frame * 0x010203));
      XFillRectangle(display, root, gc, x, 300, 200, 200);
      drawStrip(display, root, gc, static_cast<uint32_t>(halvo::diagnostics::qpcNowMicros()));
      XSync(display, False);
      ++frame;
      drawn_.store(frame);
    }
    XFreeGC(display, gc);
    XCloseDisplay(display);
  }

  // 42 cells of 8 x 8: white, black, the 32-bit value most significant bit first, then the sum
  // of its bytes; white is 1.
  static void drawStrip(Display* display, Window root, GC gc, uint32_t value) {
    const uint32_t check = (value + (value >> 8) + (value >> 16) + (value >> 24)) & 0xff;
    const uint64_t bits = (static_cast<uint64_t>(value) << 8) | check;
    for (int cell = 0; cell < 42; ++cell) {
      bool white = cell == 0;
      if (cell >= 2) white = (bits >> (41 - cell)) & 1;
      XSetForeground(display, gc, white ? 0xffffff : 0x000000);
      XFillRectangle(display, root, gc, kStripX + cell * 8, kStripY, 8, 8);
    }
  }

  std::mutex mutex_;  // guards stop_
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<int> drawn_{0};
  std::thread thread_;
};

// The rows of the frame trace that reached the window.
struct TraceRow {
  uint32_t rtp = 0;
  int64_t lastPacket = -1;
  int64_t decoded = -1;
  int64_t submit = -1;
  int64_t content = -1;  // low 32 bits of the drawing time
};

std::vector<TraceRow> presentedRows(const std::string& path) {
  std::vector<TraceRow> rows;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#' || line.rfind("seq,", 0) == 0) continue;
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string field; std::getline(fields, field, ',');) f.push_back(field);
    if (f.size() < 12 || f[10] != "presented") continue;
    TraceRow row;
    row.rtp = static_cast<uint32_t>(std::stoul(f[2]));
    row.lastPacket = std::stoll(f[6]);
    row.decoded = std::stoll(f[7]);
    row.submit = std::stoll(f[8]);
    row.content = std::stoll(f[11]);
    if (row.content >= 0 && row.submit > 0 && row.decoded > 0) rows.push_back(row);
  }
  return rows;
}

// Encoder output times (monotonic us) by the encoder's RTP timestamp, from the files of this
// process's encode-timing recorders under `folder`.
std::map<uint32_t, int64_t> encoderOutputs(const std::string& folder) {
  std::map<uint32_t, int64_t> out;
  const std::string prefix = std::to_string(getpid()) + "_";
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
    if (entry.path().filename().string().rfind("events_", 0) != 0) continue;
    if (entry.path().parent_path().filename().string().rfind(prefix, 0) != 0) continue;
    std::ifstream file(entry.path());
    std::string line;
    std::getline(file, line);  // header
    while (std::getline(file, line)) {
      long long qpc = 0, source = 0, input = 0, latest = 0, value = 0;
      unsigned rtp = 0;
      int stage = 0;
      if (sscanf(line.c_str(), "%lld,%lld,%lld,%lld,%u,%d,%lld", &qpc, &source, &input, &latest, &rtp, &stage,
                 &value) == 7 &&
          stage == 3) {
        out[rtp] = qpc / 1000;
      }
    }
  }
  return out;
}

// The sender adds a constant offset to the encoder's RTP timestamps: the difference that pairs
// the most received timestamps with encoder outputs.
uint32_t rtpOffset(const std::vector<TraceRow>& rows, const std::map<uint32_t, int64_t>& encoded) {
  std::map<uint32_t, int> votes;
  for (size_t i = 0; i < rows.size() && i < 40; ++i) {
    for (const auto& [rtp, time] : encoded) ++votes[rows[i].rtp - rtp];
  }
  uint32_t best = 0;
  int bestVotes = 0;
  for (const auto& [offset, count] : votes) {
    if (count > bestVotes) {
      best = offset;
      bestVotes = count;
    }
  }
  return best;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(p / 100.0 * values.size() + 0.999999);
  rank = std::clamp<size_t>(rank, 1, values.size());
  return values[rank - 1];
}

// The full drawing time whose low 32 bits are `low`, at or before `reference` (us).
int64_t widen(uint32_t low, int64_t reference) {
  return reference - static_cast<int64_t>(static_cast<uint32_t>(static_cast<uint32_t>(reference) - low));
}

void BM_GlassToGlass(benchmark::State& state) {
  test_support::TempDir work("glass-to-glass");
  // Settings are read once per process: in place before anything reads them.
  const std::string config = work.file("halvo_sdk_internal.json");
  std::ofstream(config) << "{\"diag\":{\"frame_trace\":true,\"encode_timing\":true,\"timestamp_probe\":true,"
                        << "\"timestamp_probe_x\":" << kStripX << ",\"timestamp_probe_y\":" << kStripY
                        << ",\"timestamp_probe_ref_w\":" << kWidth << ",\"timestamp_probe_ref_h\":" << kHeight
                        << "}}";
  halvo::InternalConfig::instance().setPath(config);
  halvo::diagnostics::installDiagnosticsHooks();
  halvo::diagnostics::TsProbe::configure(true, kStripX, kStripY);

  test_support::XorgDummyDisplay display;
  const test_support::StartStatus started = display.start({{kWidth, kHeight}});
  if (!started.ok()) return state.SkipWithError(("no Xorg dummy display: " + started.message()).c_str());
  setenv("DISPLAY", display.name().c_str(), 1);

  halvo::internal::EngineMediaFactories media;
  media.networkIgnoreMask = kLoopbackOnly;
  halvo::internal::setEngineMediaFactories(media);
  peer_server::PeerServer server;
  std::string error;
  if (!server.start(&error)) return state.SkipWithError(("no peer server: " + error).c_str());

  ProbeLines probe;
  const std::string logDir = work.makeSubdir("logs");
  DrawingClient drawing(display.name());
  Side host("host", logDir);
  Side controller("controller", logDir);
  if (!host.signIn(server.url()) || !controller.signIn(server.url())) {
    return state.SkipWithError("engines did not sign in");
  }
  // The whole screen at full size: the engine's own default is 640 x 360 at 20 fps.
  halvo::VideoEncoderConfiguration encoder;
  encoder.width = kWidth;
  encoder.height = kHeight;
  encoder.frameRate = 30;
  encoder.bitrate = 8000000;
  encoder.maxBitrate = 8000000;
  encoder.maxBitrateKbps = 8000;
  encoder.minBitrate = 1000000;
  encoder.minBitrateKbps = 1000;
  host.engine.setVideoEncoderConfiguration(encoder);
  halvo::ScreenCaptureOptions capture;
  capture.captureCursor = false;
  if (host.engine.startScreenCapture(0, capture) != 0 || !host.sharing.waitFor(1)) {
    return state.SkipWithError("screen capture did not start");
  }
  controller.engine.callPeer(host.id, halvo::ChannelMediaOptions());
  if (!controller.connected.waitFor(1) || !host.connected.waitFor(1)) return state.SkipWithError("no call");

  // The controller's window: a quarter-size view in the bottom-right corner, clear of the strip
  // and the block.
  Display* x = XOpenDisplay(display.name().c_str());
  if (x == nullptr) return state.SkipWithError("cannot open the display for the view");
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  const Window view = XCreateWindow(x, DefaultRootWindow(x), kWidth - kWidth / 4, kHeight - kHeight / 4, kWidth / 4,
                                    kHeight / 4, 0, CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect,
                                    &attributes);
  XMapWindow(x, view);
  XSync(x, False);
  halvo::RendererLease lease;
  lease.setWindow(view);
  controller.engine.setupRemoteVideo(std::to_string(host.id), lease.renderer(), "");

  std::vector<TraceRow> rows;
  std::string tracePath;
  const auto deadline = Clock::now() + std::chrono::minutes(3);
  for (auto _ : state) {
    const auto start = Clock::now();
    while (rows.size() < kFrames + 30 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      tracePath = halvo::diagnostics::FrameTrace::flushForTesting();
      if (!tracePath.empty()) rows = presentedRows(tracePath);
      // Nothing traced within a minute: the trace does not reach this call's frames.
      if (tracePath.empty() && Clock::now() - start > std::chrono::minutes(1)) break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  controller.engine.setupRemoteVideo(std::to_string(host.id), nullptr, "");
  controller.engine.hangupPeer();
  host.engine.stopScreenCapture(0);
  lease.setWindow(0);
  XDestroyWindow(x, view);
  XCloseDisplay(x);

  // The encoder's recorder flushes its rows each time it rewrites its status file (every
  // second): once that happened after the call ended, its files hold every frame.
  const fs::path timingFolder = fs::read_symlink("/proc/self/exe").parent_path() / "logs" / "encode_timing";
  const auto ended = fs::file_time_type::clock::now();
  const auto flushDeadline = Clock::now() + std::chrono::seconds(10);
  for (bool flushed = false; !flushed && Clock::now() < flushDeadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(timingFolder, ignored)) {
      if (entry.path().filename() == "status.txt" && fs::last_write_time(entry.path(), ignored) > ended) flushed = true;
    }
  }
  const std::map<uint32_t, int64_t> encoded = encoderOutputs(timingFolder.string());
  const std::map<uint32_t, ProbeLines::Capture> captures = probe.byContent();

  // The first frames come while the call settles: the last kFrames rows are measured.
  if (rows.size() > kFrames) rows.erase(rows.begin(), rows.end() - kFrames);
  const uint32_t offset = rtpOffset(rows, encoded);
  std::vector<double> total, captureMs, encodeMs, sendMs, encodeSendMs, decodeMs, renderMs;
  for (const TraceRow& row : rows) {
    const int64_t drawn = widen(static_cast<uint32_t>(row.content), row.submit);
    total.push_back((row.submit - drawn) / 1000.0);
    decodeMs.push_back(row.lastPacket > 0 ? (row.decoded - row.lastPacket) / 1000.0 : 0);
    renderMs.push_back((row.submit - row.decoded) / 1000.0);
    const auto seen = captures.find(static_cast<uint32_t>(row.content));
    if (seen == captures.end()) continue;
    captureMs.push_back((seen->second.acquire - seen->second.content) / 1000.0);
    if (row.lastPacket <= 0) continue;
    encodeSendMs.push_back((row.lastPacket - seen->second.acquire) / 1000.0);
    // Apart only where the encoder in use stamps its outputs (the library's own encoder does).
    const auto out = encoded.find(row.rtp - offset);
    if (out == encoded.end()) continue;
    encodeMs.push_back((out->second - seen->second.acquire) / 1000.0);
    sendMs.push_back((row.lastPacket - out->second) / 1000.0);
  }
  std::printf("trace %s: %zu rows presented with a strip; %zu strips read on capture; %zu encoder outputs\n",
              tracePath.empty() ? "(none)" : tracePath.c_str(), rows.size(), captures.size(), encoded.size());
  state.counters["frames"] = static_cast<double>(total.size());
  state.counters["drawn"] = drawing.drawn();
  const std::vector<std::pair<const char*, const std::vector<double>*>> series = {
      {"total", &total},         {"capture", &captureMs}, {"encode", &encodeMs},
      {"send", &sendMs},         {"enc+send", &encodeSendMs}, {"decode", &decodeMs},
      {"render", &renderMs}};
  std::printf("%-8s %8s %8s %8s\n", "stage", "frames", "p50 ms", "p95 ms");
  for (const auto& [name, values] : series) {
    const double p50 = percentile(*values, 50);
    const double p95 = percentile(*values, 95);
    if (values->empty()) continue;
    state.counters[std::string(name) + "_p50_ms"] = p50;
    state.counters[std::string(name) + "_p95_ms"] = p95;
    std::printf("%-8s %8zu %8.2f %8.2f\n", name, values->size(), p50, p95);
  }
  if (total.size() < kFrames) state.SkipWithError("fewer rendered frames carried a readable strip than measured");
}
BENCHMARK(BM_GlassToGlass)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
