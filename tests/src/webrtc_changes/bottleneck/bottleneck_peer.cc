// One side of a screen-share call across an impaired link, in a process of its own so that it can
// run inside a network namespace (ip netns exec).
//
//   bottleneck_peer host       <peer-server-url> <settings.json> <trials> <output-file>
//   bottleneck_peer controller <peer-server-url> <settings.json> <trials> <output-file> <host-id>
//                   [--verbose] [--view]
//
// The settings file is the library's internal configuration (read before anything else). <trials>
// is "on" for the field trials that the C interface installs, "off" for the same text with
// every one of the library's own stack changes switched off, or "nohold" for "on" with a NACK hold
// of 0. The host shares screen 0 of $DISPLAY
// and answers the first call; the controller calls <host-id>, with --view renders the share into
// a window in the bottom-right quarter of $DISPLAY, and writes the receive statistics every
// second. Both write their events and the stack's log lines of the congestion, pacing, skipping
// and receive diagnostics to the output file, one a line, each after the monotonic time in us:
//   <us> event signed-in|connected|sharing|left|trace <path>
//   <us> stats kbps=<video kbps> decoded=<frames> nacks=<n> packets=<n> lost=<n>
//   <us> log <stack log line>
// With BOTTLENECK_PEER_ALL_LINES set, every line the stack logs goes to the output file.
// They run until SIGTERM or SIGINT (the host also ends when the call ends).
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "c_api/sdk_process_setup.h"
#include "diagnostics/diagnostics_hooks.h"
#include "diagnostics/frame_trace.h"
#include "diagnostics/ts_probe.h"
#include "engine/engine_media_factories.h"
#include "engine/interactive_engine_impl.h"
#include "platform/desktop/renderer_lease.h"
#include "rtc_base/logging.h"
#include "runtime/internal_config.h"
#include "system_wrappers/include/field_trial.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>

namespace {

int64_t monotonicMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

class Output {
 public:
  explicit Output(FILE* file) : file_(file) {}
  void write(const std::string& kind, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(file_, "%lld %s %s\n", static_cast<long long>(monotonicMicros()), kind.c_str(), text.c_str());
    std::fflush(file_);
  }

 private:
  std::mutex mutex_;  // guards file_
  FILE* const file_;
};

// Keeps the stack's lines that the tests and the benchmark read.
class LineSink : public rtc::LogSink {
 public:
  LineSink(Output& out, rtc::LoggingSeverity severity) : out_(out) { rtc::LogMessage::AddLogToStream(this, severity); }
  ~LineSink() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override { take(message); }
  void OnLogMessage(const std::string& message, rtc::LoggingSeverity) override { take(message); }

 private:
  void take(const std::string& message) {
    if (all_) {
      out_.write("log", message.substr(0, message.find_last_not_of("\r\n") + 1));
      return;
    }
    static const char* const kMarkers[] = {"burst-train id=", "video-burst", "halvo-skip-frame", "H264 ",
                                           "[PACER_STATS]",   "padding-probe", "strict-pacing", "NACK hold",
                                           "not recovered after", "bwe-jump", "x-halvo-rtxfec",
                                           "FlexFEC with retransmissions"};
    for (const char* marker : kMarkers) {
      if (message.find(marker) == std::string::npos) continue;
      std::string line = message;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      out_.write("log", line);
      return;
    }
  }
  Output& out_;
  // For finding out why a call fails: every line.
  const bool all_ = getenv("BOTTLENECK_PEER_ALL_LINES") != nullptr;
};

// The trial text with the library's own stack changes off: its trials dropped, and those that run
// with defaults when absent switched off explicitly.
std::string withoutOwnChanges(const std::string& text) {
  std::string out = std::regex_replace(text, std::regex("WebRTC-Halvo-[A-Za-z]+/[^/]*/"), "");
  return out + "WebRTC-Halvo-VideoBurst/rate:0/WebRTC-Halvo-NackHold/reorder_ms:0,fec_ms:0/";
}

std::atomic<bool> stopping{false};
std::mutex stopMutex;
std::condition_variable stopWake;

void requestStop() {
  {
    std::lock_guard<std::mutex> lock(stopMutex);
    stopping = true;
  }
  stopWake.notify_all();
}

bool waitForStop(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(stopMutex);
  return stopWake.wait_for(lock, limit, [] { return stopping.load(); });
}

class Events : public halvo::IEngineEventHandler {
 public:
  Events(halvo::InteractiveEngineImpl& engine, Output& out, bool answers) : engine_(engine), out_(out), answers_(answers) {}
  void onPeerServerConnected(int ownId) override {
    out_.write("event", "signed-in " + std::to_string(ownId));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      signedIn_ = true;
    }
    changed_.notify_all();
  }
  bool waitForSignIn(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return signedIn_; });
  }
  void onIncomingCall(int peerId, const std::string&) override {
    if (answers_) engine_.answerPeerCall(peerId, true);
  }
  void onConnectionStateChanged(halvo::ConnectionState state, int, const std::string&) override {
    if (state == halvo::CONNECTION_STATE_CONNECTED) out_.write("event", "connected");
  }
  void onScreenShareStarted() override { out_.write("event", "sharing"); }
  void onUserLeave(const std::string&, int) override {
    out_.write("event", "left");
    if (answers_) requestStop();
  }

 private:
  halvo::InteractiveEngineImpl& engine_;
  Output& out_;
  const bool answers_;
  std::mutex mutex_;  // guards signedIn_
  std::condition_variable changed_;
  bool signedIn_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || (std::strcmp(argv[1], "host") != 0 && std::strcmp(argv[1], "controller") != 0) ||
      (std::strcmp(argv[1], "controller") == 0 && argc < 7)) {
    std::fprintf(stderr, "usage: bottleneck_peer host|controller <url> <settings> <on|off> <output> [host-id]\n");
    return 2;
  }
  const bool host = std::strcmp(argv[1], "host") == 0;
  bool verbose = false;
  bool view = false;
  for (int i = 7; i < argc; ++i) {
    verbose = verbose || std::strcmp(argv[i], "--verbose") == 0;
    view = view || std::strcmp(argv[i], "--view") == 0;
  }
  FILE* file = std::fopen(argv[5], "w");
  if (file == nullptr) return 2;
  Output out(file);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread signalWaiter([signals] {
    int received = 0;
    sigwait(&signals, &received);
    requestStop();
  });
  signalWaiter.detach();

  halvo::InternalConfig::instance().setPath(argv[3]);
  static std::string trials;
  trials = halvo::capi::buildFieldTrialText(halvo::InternalConfig::instance());
  if (std::strcmp(argv[4], "off") == 0) trials = withoutOwnChanges(trials);
  if (std::strcmp(argv[4], "nohold") == 0) {
    trials = std::regex_replace(trials, std::regex("WebRTC-Halvo-NackHold/[^/]*/"), "") +
             "WebRTC-Halvo-NackHold/reorder_ms:0,fec_ms:0/";
  }
  webrtc::field_trial::InitFieldTrialsFromString(trials.c_str());
  out.write("event", "trials " + trials);
  halvo::diagnostics::installDiagnosticsHooks();
  int32_t probeX = 0;
  int32_t probeY = 0;
  if (halvo::diagnostics::TsProbe::probePosition(&probeX, &probeY)) {
    halvo::diagnostics::TsProbe::configure(true, probeX, probeY);
  }
  LineSink sink(out, verbose ? rtc::LS_VERBOSE : rtc::LS_INFO);

  // Loopback is left out: the call goes over the veth link.
  halvo::internal::EngineMediaFactories media;
  media.networkIgnoreMask = rtc::ADAPTER_TYPE_LOOPBACK;
  halvo::internal::setEngineMediaFactories(media);

  int result = 0;
  {
    halvo::InteractiveEngineImpl engine;
    Events events(engine, out, host);
    engine.setEventHandler(&events);
    halvo::EngineConfig config;
    config.appId = "bottleneck";
    config.logDir = std::string(argv[5]) + ".logs";
    if (engine.initialize(config) != 0 || engine.configurePeerServer(host ? "bottleneck-host" : "bottleneck-controller") != 0 ||
        engine.connectPeerServer(argv[2], host ? "host" : "controller", "key") != 0) {
      result = 3;
    }
    Display* x = nullptr;
    Window window = 0;
    halvo::RendererLease lease;
    std::string hostKey;
    if (result == 0 && host) {
      halvo::VideoEncoderConfiguration encoder;
      encoder.frameRate = 30;
      encoder.bitrate = 8000000;
      encoder.maxBitrate = 8000000;
      encoder.maxBitrateKbps = 8000;
      encoder.minBitrate = 300000;
      encoder.minBitrateKbps = 300;
      engine.setVideoEncoderConfiguration(encoder);
      halvo::ScreenCaptureOptions capture;
      capture.captureCursor = false;
      if (engine.startScreenCapture(0, capture) != 0) result = 4;
    } else if (result == 0) {
      hostKey = argv[6];
      if (view) {
        x = XOpenDisplay(nullptr);
        if (x != nullptr) {
          const int width = DisplayWidth(x, DefaultScreen(x));
          const int height = DisplayHeight(x, DefaultScreen(x));
          XSetWindowAttributes attributes{};
          attributes.override_redirect = True;
          window = XCreateWindow(x, DefaultRootWindow(x), width - width / 4, height - height / 4, width / 4,
                                 height / 4, 0, CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect,
                                 &attributes);
          XMapWindow(x, window);
          XSync(x, False);
          lease.setWindow(window);
        }
      }
      if (!events.waitForSignIn(std::chrono::seconds(60)) ||
          engine.callPeer(std::stoi(hostKey), halvo::ChannelMediaOptions()) != 0) {
        result = 4;
      }
      if (result == 0 && x != nullptr) engine.setupRemoteVideo(hostKey, lease.renderer(), "");
    }
    if (result == 0) {
      while (!waitForStop(std::chrono::seconds(1))) {
        if (host) continue;
        const halvo::StreamStats stats = engine.getRemoteStats(hostKey, "");
        out.write("stats", "kbps=" + std::to_string(stats.videoBitrateKbps) +
                               " decoded=" + std::to_string(stats.framesDecoded) +
                               " nacks=" + std::to_string(stats.nackCount) +
                               " packets=" + std::to_string(stats.packets) +
                               " lost=" + std::to_string(stats.packetsLost));
      }
    }
    if (!host) {
      if (x != nullptr) engine.setupRemoteVideo(hostKey, nullptr, "");
      engine.hangupPeer();
      const std::string trace = halvo::diagnostics::FrameTrace::flushForTesting();
      if (!trace.empty()) out.write("event", "trace " + trace);
    } else {
      engine.stopScreenCapture(0);
    }
    engine.release();
    if (x != nullptr) {
      lease.setWindow(0);
      XDestroyWindow(x, window);
      XCloseDisplay(x);
    }
  }
  out.write("event", "ended " + std::to_string(result));
  std::fclose(file);
  return result;
}
