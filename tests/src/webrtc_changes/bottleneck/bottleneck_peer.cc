// One side of a screen-share call across an impaired link, in a process of its own so that it can
// run inside a network namespace (ip netns exec).
//
//   bottleneck_peer host       <peer-server-url> <settings.json> <trials> <output-file>
//   bottleneck_peer controller <peer-server-url> <settings.json> <trials> <output-file> <host-id>
//                   [--verbose] [--view] [--pictures] [--strip-cell=N] [--counters] [--defaults]
//
// The settings file is the library's internal configuration (read before anything else). <trials>
// is "on" for the field trials that the C interface installs, "off" for the same text with
// every one of the library's own stack changes switched off, or "nohold" for "on" with a NACK hold
// of 0. The host shares screen 0 of $DISPLAY
// and answers the first call; the controller calls <host-id>, with --view renders the share into
// a window in the bottom-right quarter of $DISPLAY, and writes the receive statistics every
// second. With --pictures the controller reads the timestamp strip (cells of N screen pixels, 8
// unless told) of every remote picture it gets (no window needed); with --counters (either side)
// it writes the stack's video counters every second. With --defaults the host keeps the engine's
// default encoder configuration, as the demo host does (else 8 Mbit/s at 30 fps). Both write their
// events, the stack's log lines of the congestion, pacing, skipping, recovery and receive
// diagnostics and every warning and error the stack logs to the output file, one a line, each
// after the monotonic time in us:
//   <us> event initialized|signed-in <id>|calling|connected|sharing|left|trace <path>|ended <code>
//   <us> event connection <state> <reason>   (every change of the call's connection state)
//   <us> event error <code> <text>           (an engine error, or a step of this program failing)
//   <us> stats kbps=<video kbps> decoded=<frames> nacks=<n> packets=<n> lost=<n> audio=<audio packets>
//   <us> picture <strip value, -1 when unreadable> <width>x<height>
//   <us> counters <name>=<value> ...  (the names of the inbound or outbound video statistics)
//   <us> log <stack log line>
// With BOTTLENECK_PEER_ALL_LINES set, every line the stack logs goes to the output file.
// They run until SIGTERM or SIGINT (the host also ends when the call ends).
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "api/stats/rtcstats_objects.h"
#include "c_api/sdk_process_setup.h"
#include "diagnostics/diagnostics_hooks.h"
#include "diagnostics/frame_trace.h"
#include "engine/engine_media_factories.h"
#include "engine/interactive_engine_impl.h"
#include "engine/peer_holder.h"
#include "platform/desktop/renderer_lease.h"
#include "rtc_base/event.h"
#include "rtc_base/logging.h"
#include "runtime/internal_config.h"
#include "system_wrappers/include/field_trial.h"
#include "tests/src/webrtc_changes/bottleneck/timestamp_strip.h"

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
  void OnLogMessage(const std::string& message) override { take(message, rtc::LS_INFO); }
  void OnLogMessage(const std::string& message, rtc::LoggingSeverity severity) override { take(message, severity); }

 private:
  void take(const std::string& message, rtc::LoggingSeverity severity) {
    // A failure shows in the warnings and errors before it.
    if (all_ || severity >= rtc::LS_WARNING) {
      out_.write("log", message.substr(0, message.find_last_not_of("\r\n") + 1));
      return;
    }
    static const char* const kMarkers[] = {"burst-train id=",     "video-burst",    "halvo-skip-frame",
                                           "H264 ",               "[PACER_STATS]",  "padding-probe",
                                           "strict-pacing",       "NACK hold",      "not recovered after",
                                           "bwe-jump",            "x-halvo-rtxfec", "FlexFEC with retransmissions",
                                           "NACK list full",      "requesting keyframe",
                                           "Number of frames: captured", "VideoEncoderFallbackWrapper"};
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

// Reads the drawing's timestamp strip (see ScreenScene) from the luma of each remote picture.
class PictureLog : public halvo::IVideoRenderer {
 public:
  PictureLog(Output& out, int stripX, int stripY, int cell, int screenWidth)
      : out_(out), stripX_(stripX), stripY_(stripY), cell_(cell), screenWidth_(screenWidth) {}

  void onFrame(const std::shared_ptr<halvo::IVideoFrame>& frame) override { renderFrame(frame); }
  std::string sinkName() const override { return "PictureLog"; }
  bool isReady() const override { return true; }
  halvo::RendererDeviceInfo* sharedDevice() override { return nullptr; }
  int initialize(uintptr_t) override { return 0; }
  void release() override {}
  bool isInitialized() const override { return true; }
  int renderFrame(const std::shared_ptr<halvo::IVideoFrame>& frame) override {
    if (!frame) return -1;
    std::shared_ptr<halvo::IVideoFrame> i420 =
        frame->type() == halvo::VideoFrameType::I420 ? frame : frame->toI420();
    const int64_t value = i420 ? strip(*i420) : -1;
    out_.write("picture", std::to_string(value) + " " + std::to_string(frame->width()) + "x" +
                              std::to_string(frame->height()));
    return 0;
  }
  void setMirror(bool) override {}
  bool mirror() const override { return false; }
  void setScaleMode(int) override {}
  int scaleMode() const override { return 0; }
  bool reservedFlag() const override { return false; }
  void setRotation(int) override {}
  int rotation() const override { return 0; }
  void clear() override {}
  void setCallback(std::function<void(int, int)>) override {}
  int viewportWidth() const override { return 0; }
  int viewportHeight() const override { return 0; }

 private:
  // The strip's value, or -1 when its frame marks or its check byte do not read.
  int64_t strip(const halvo::IVideoFrame& frame) const {
    const uint8_t* y = frame.dataY();
    if (y == nullptr || frame.width() <= 0) return -1;
    const double scale = static_cast<double>(frame.width()) / screenWidth_;
    const auto bright = [&](int cell) {
      const int x = static_cast<int>((stripX_ + cell * cell_ + cell_ / 2) * scale);
      const int row = static_cast<int>((stripY_ + cell_ / 2) * scale);
      if (x >= frame.width() || row >= frame.height()) return false;
      return y[static_cast<size_t>(row) * frame.strideY() + x] > 128;
    };
    if (!bright(0) || bright(1)) return -1;
    uint64_t bits = 0;
    for (int cell = 2; cell < 42; ++cell) bits = (bits << 1) | (bright(cell) ? 1 : 0);
    const uint32_t value = static_cast<uint32_t>(bits >> 8);
    const uint32_t check = (value + (value >> 8) + (value >> 16) + (value >> 24)) & 0xff;
    return check == (bits & 0xff) ? value : -1;
  }

  Output& out_;
  const int stripX_;
  const int stripY_;
  const int cell_;
  const int screenWidth_;
};

// The stack's own video counters of the call with `peerKey`: what the receiver asked for and got
// (inbound) and what the sender was asked for and sent (outbound).
std::string videoCounters(halvo::InteractiveEngineImpl& engine, const std::string& peerKey) {
  std::shared_ptr<halvo::PeerHolder> holder;
  engine.callOnControl([&] {
    holder = engine.peerHolder(peerKey);
    return 0;
  });
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection = holder ? holder->peerConnection() : nullptr;
  if (!connection) return "";
  class Collector : public webrtc::RTCStatsCollectorCallback {
   public:
    void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& delivered) override {
      report = delivered;
      done.Set();
    }
    rtc::scoped_refptr<const webrtc::RTCStatsReport> report;
    rtc::Event done;
  };
  auto collector = rtc::make_ref_counted<Collector>();
  connection->GetStats(collector.get());
  if (!collector->done.Wait(webrtc::TimeDelta::Seconds(5)) || !collector->report) return "";
  std::string text;
  const auto add = [&text](const char* name, const auto& member) {
    if (member.is_defined()) text += std::string(text.empty() ? "" : " ") + name + "=" + std::to_string(*member);
  };
  for (const webrtc::RTCStats& stats : *collector->report) {
    if (std::strcmp(stats.type(), webrtc::RTCInboundRTPStreamStats::kType) == 0) {
      const auto& in = stats.cast_to<webrtc::RTCInboundRTPStreamStats>();
      if (!in.kind.is_defined() || *in.kind != "video") continue;
      add("in_packets", in.packets_received);
      add("in_lost", in.packets_lost);
      add("in_pli", in.pli_count);
      add("in_fir", in.fir_count);
      add("in_nack", in.nack_count);
      add("in_frames_decoded", in.frames_decoded);
      add("in_key_decoded", in.key_frames_decoded);
      add("in_frames_dropped", in.frames_dropped);
      add("in_freezes", in.freeze_count);
    } else if (std::strcmp(stats.type(), webrtc::RTCOutboundRTPStreamStats::kType) == 0) {
      const auto& out = stats.cast_to<webrtc::RTCOutboundRTPStreamStats>();
      if (!out.kind.is_defined() || *out.kind != "video") continue;
      add("out_packets", out.packets_sent);
      add("out_retransmitted", out.retransmitted_packets_sent);
      add("out_pli", out.pli_count);
      add("out_fir", out.fir_count);
      add("out_nack", out.nack_count);
      add("out_frames_encoded", out.frames_encoded);
      add("out_key_encoded", out.key_frames_encoded);
      add("out_frames_sent", out.frames_sent);
      add("out_target_bps", out.target_bitrate);
    }
  }
  return text;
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
    {
      std::lock_guard<std::mutex> lock(mutex_);
      caller_ = std::to_string(peerId);
    }
    if (answers_) engine_.answerPeerCall(peerId, true);
  }
  std::string caller() {
    std::lock_guard<std::mutex> lock(mutex_);
    return caller_;
  }
  void onConnectionStateChanged(halvo::ConnectionState state, int reason, const std::string&) override {
    out_.write("event", "connection " + std::to_string(state) + " " + std::to_string(reason));
    if (state == halvo::CONNECTION_STATE_CONNECTED) out_.write("event", "connected");
  }
  void onError(halvo::ErrorCode code, const std::string& message) override {
    out_.write("event", "error " + std::to_string(static_cast<int>(code)) + " " + message);
  }
  void onPeerServerDisconnected() override { out_.write("event", "signed-out"); }
  void onScreenShareStarted() override { out_.write("event", "sharing"); }
  void onUserLeave(const std::string&, int) override {
    out_.write("event", "left");
    if (answers_) requestStop();
  }

 private:
  halvo::InteractiveEngineImpl& engine_;
  Output& out_;
  const bool answers_;
  std::mutex mutex_;  // guards signedIn_ and caller_
  std::condition_variable changed_;
  bool signedIn_ = false;
  std::string caller_;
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
  bool pictures = false;
  bool counters = false;
  bool defaults = false;
  int stripCell = 8;
  for (int i = host ? 6 : 7; i < argc; ++i) {
    verbose = verbose || std::strcmp(argv[i], "--verbose") == 0;
    view = view || std::strcmp(argv[i], "--view") == 0;
    pictures = pictures || std::strcmp(argv[i], "--pictures") == 0;
    counters = counters || std::strcmp(argv[i], "--counters") == 0;
    defaults = defaults || std::strcmp(argv[i], "--defaults") == 0;
    if (std::strncmp(argv[i], "--strip-cell=", 13) == 0) stripCell = std::max(1, std::atoi(argv[i] + 13));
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
  LineSink sink(out, verbose ? rtc::LS_VERBOSE : rtc::LS_INFO);

  // Loopback is left out: the call goes over the veth link.
  halvo::internal::EngineMediaFactories media;
  media.networkIgnoreMask = rtc::ADAPTER_TYPE_LOOPBACK;
  halvo::internal::setEngineMediaFactories(media);

  int result = 0;
  // A step that fails says so before the program ends, so that whoever waits learns why.
  const auto fail = [&](int code, const std::string& what) {
    out.write("event", "error " + what);
    result = code;
  };
  {
    halvo::InteractiveEngineImpl engine;
    Events events(engine, out, host);
    engine.setEventHandler(&events);
    halvo::EngineConfig config;
    config.appId = "bottleneck";
    config.logDir = std::string(argv[5]) + ".logs";
    if (const int code = engine.initialize(config); code != 0) {
      fail(3, "initialize returned " + std::to_string(code));
    } else if (engine.configurePeerServer(host ? "bottleneck-host" : "bottleneck-controller") != 0 ||
               engine.connectPeerServer(argv[2], host ? "host" : "controller", "key") != 0) {
      fail(3, std::string("signing in to ") + argv[2] + " was refused");
    } else {
      out.write("event", "initialized");
    }
    Display* x = nullptr;
    Window window = 0;
    halvo::RendererLease lease;
    std::shared_ptr<PictureLog> pictureLog;
    std::string hostKey;
    if (result == 0 && host && !defaults) {
      halvo::VideoEncoderConfiguration encoder;
      encoder.frameRate = 30;
      encoder.bitrate = 8000000;
      encoder.maxBitrate = 8000000;
      encoder.maxBitrateKbps = 8000;
      encoder.minBitrate = 300000;
      encoder.minBitrateKbps = 300;
      engine.setVideoEncoderConfiguration(encoder);
    }
    if (result == 0 && host) {
      halvo::ScreenCaptureOptions capture;
      capture.captureCursor = false;
      if (const int code = engine.startScreenCapture(0, capture); code != 0) {
        fail(4, "startScreenCapture returned " + std::to_string(code));
      }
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
      if (!events.waitForSignIn(std::chrono::seconds(60))) fail(4, std::string("not signed in to ") + argv[2] + " after 60 s");
      if (result == 0) {
        out.write("event", "calling");
        if (const int code = engine.callPeer(std::stoi(hostKey), halvo::ChannelMediaOptions()); code != 0) {
          fail(4, "callPeer(" + hostKey + ") returned " + std::to_string(code));
        }
      }
      if (result == 0 && x != nullptr) engine.setupRemoteVideo(hostKey, lease.renderer(), "");
      if (result == 0 && x == nullptr && pictures) {
        Display* screen = XOpenDisplay(nullptr);
        const int width = screen != nullptr ? DisplayWidth(screen, DefaultScreen(screen)) : 1920;
        if (screen != nullptr) XCloseDisplay(screen);
        pictureLog = std::make_shared<PictureLog>(out, bottleneck::kTimestampStripX, bottleneck::kTimestampStripY,
                                                  stripCell, width);
        engine.setupRemoteVideo(hostKey, pictureLog, "");
      }
    }
    if (result == 0) {
      while (!waitForStop(std::chrono::seconds(1))) {
        if (counters) {
          const std::string text = videoCounters(engine, host ? events.caller() : hostKey);
          if (!text.empty()) out.write("counters", text);
        }
        if (host) continue;
        const halvo::StreamStats stats = engine.getRemoteStats(hostKey, "");
        out.write("stats", "kbps=" + std::to_string(stats.videoBitrateKbps) +
                               " decoded=" + std::to_string(stats.framesDecoded) +
                               " nacks=" + std::to_string(stats.nackCount) +
                               " packets=" + std::to_string(stats.packets) +
                               " lost=" + std::to_string(stats.packetsLost) +
                               " audio=" + std::to_string(stats.audioPacketsReceived));
      }
    }
    if (!host) {
      if (x != nullptr || pictureLog) engine.setupRemoteVideo(hostKey, nullptr, "");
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
