// Call set-up time (call to connected) and input-event latency (send to the host's callback) of
// two engines on loopback through the peer server fixture, with the field trials the real program
// runs with, beside the same figures for two bare peer connections of the stack on the engine's
// own task queues. Set-up is compared with a bare pair exchanging its descriptions directly
// in-process and with one going through the same peer server fixture (so the fixture's HTTP relay
// is measured apart from the engine); input with a bare pair on one stack and with one whose peers
// have a stack each, as the two engines do. Each row runs quiet and again while stress-ng keeps
// the process's own cores busy; the closing table gives p50, p95 and p99 per row and the engine's
// ratios to the bare pairs. Where the program may use real time, every row runs again in a child
// without real-time rights, and each table says which it holds. Pin the program to a few cores
// (taskset -c 2,3 ...): the loaded rows refuse to load more than four.
// And the time from a MESH join through the room server fixture to the first remote screen frame,
// measured in the same run as a peer-server call set-up, with their ratio.
#include <benchmark/benchmark.h>

#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "api/audio_codecs/builtin_audio_decoder_factory.h"
#include "api/audio_codecs/builtin_audio_encoder_factory.h"
#include "api/call/call_factory_interface.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/rtc_event_log/rtc_event_log_factory.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "c_api/sdk_process_setup.h"
#include "engine/boosted_task_queue_factory.h"
#include "engine/engine_media_factories.h"
#include "engine/interactive_engine_impl.h"
#include "media/base/adapted_video_track_source.h"
#include "media/engine/webrtc_media_engine.h"
#include "modules/audio_device/include/audio_device.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "rtc_base/logging.h"
#include "rtc_base/network_constants.h"
#include "rtc_base/thread.h"
#include "signaling/pc_server_client.h"
#include "tests/support/room_server.h"
#include "tests/support/test_display.h"
#include "tests/support/thread_helpers.h"
#include "tools/peer_server/peer_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(20);
constexpr int kLoopbackOnly = rtc::ADAPTER_TYPE_ETHERNET | rtc::ADAPTER_TYPE_WIFI | rtc::ADAPTER_TYPE_CELLULAR |
                              rtc::ADAPTER_TYPE_VPN | rtc::ADAPTER_TYPE_ANY;

using Signal = test_support::CountingSignal;

// ---- Percentiles and load. ----

enum Load { kQuiet = 0, kLoaded = 1 };
const char* loadName(int load) { return load == kLoaded ? "loaded" : "quiet"; }

// Every timed sample of a row, in seconds, kept for the closing table. Keyed "<what>/<who>/<load>".
std::map<std::string, std::vector<double>>& samples() {
  static std::map<std::string, std::vector<double>> all;
  return all;
}

std::string rowKey(const std::string& what, const std::string& who, int load) {
  return what + "/" + who + "/" + loadName(load);
}

// Nearest-rank percentile of `values` (sorted on the way); 0 when empty.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(p / 100.0 * values.size() + 0.999999);
  rank = std::clamp<size_t>(rank, 1, values.size());
  return values[rank - 1];
}

// The samples of one row for one benchmark run; its percentiles become the run's counters,
// named after the row.
class Row {
 public:
  Row(benchmark::State& state, const std::string& what, const std::string& who, double scale)
      : state_(state), who_(who), key_(rowKey(what, who, static_cast<int>(state.range(0)))), scale_(scale) {
    samples()[key_].clear();
  }
  ~Row() {
    const std::vector<double>& row = samples()[key_];
    for (double p : {50.0, 95.0, 99.0}) {
      state_.counters[who_ + "_p" + std::to_string(static_cast<int>(p))] = percentile(row, p) * scale_;
    }
  }
  // Seconds since `start`, recorded.
  double add(Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    samples()[key_].push_back(seconds);
    return seconds;
  }

 private:
  benchmark::State& state_;
  const std::string who_;
  const std::string key_;
  const double scale_;
};

// stress-ng on the cores this process may run on, for the loaded rows; nothing for quiet ones.
// More than four allowed cores is taken as an unpinned run and refused, so the load never covers
// the whole machine.
class LoadGuard {
 public:
  static constexpr int kMaxLoadedCores = 4;

  explicit LoadGuard(int load) {
    if (load != kLoaded) {
      ok_ = true;
      return;
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
      error_ = "cannot read the CPU affinity";
      return;
    }
    std::string list;
    int count = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      list += (list.empty() ? "" : ",") + std::to_string(cpu);
      ++count;
    }
    if (count > kMaxLoadedCores) {
      error_ = "run pinned to at most 4 cores (taskset -c) for the loaded rows";
      return;
    }
    const std::string cores = std::to_string(count);
    std::vector<std::string> args = {"stress-ng", "--cpu", cores, "--taskset", list, "--timeout", "600s", "--quiet"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "stress-ng", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      error_ = "stress-ng could not be started";
      return;
    }
    ok_ = true;
  }
  ~LoadGuard() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  LoadGuard(const LoadGuard&) = delete;
  LoadGuard& operator=(const LoadGuard&) = delete;

  bool ok() const { return ok_; }
  const char* error() const { return error_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
  const char* error_ = "";
};

// ---- Two engines. ----

class Side : public halvo::IEngineEventHandler {
 public:
  explicit Side(const std::string& name) : name_(name) {
    engine.setEventHandler(this);
    engine.setInputEventCallback([this](const std::string&, const std::string&) { inputs.bump(); });
  }
  ~Side() override { engine.release(); }

  bool signIn(const std::string& url) {
    halvo::EngineConfig config;
    config.appId = "bench";
    config.logDir = "/tmp/tovrela-engine-bench-" + name_;
    return engine.initialize(config) == 0 && engine.configurePeerServer("bench-" + name_) == 0 &&
           engine.connectPeerServer(url, name_, "key") == 0 &&
           signedIn.waitFor(1);
  }

  void onPeerServerConnected(int ownId) override {
    id = ownId;
    signedIn.bump();
  }
  void onIncomingCall(int peerId, const std::string&) override { engine.answerPeerCall(peerId, true); }
  void onConnectionStateChanged(halvo::ConnectionState state, int, const std::string&) override {
    if (state == halvo::CONNECTION_STATE_CONNECTED) connected.bump();
  }
  void onUserLeave(const std::string&, int) override { left.bump(); }

  halvo::InteractiveEngineImpl engine;
  int id = -1;
  Signal signedIn, connected, left, inputs;

 private:
  const std::string name_;
};

struct EnginePair {
  EnginePair() {
    halvo::internal::EngineMediaFactories media;
    media.networkIgnoreMask = kLoopbackOnly;
    halvo::internal::setEngineMediaFactories(media);
    std::string error;
    ok = server.start(&error) && controller.signIn(server.url()) && host.signIn(server.url());
  }
  // Calls and waits until both sides report the call connected; false on a time-out.
  bool call() {
    const int before = controller.connected.count();
    const int hostBefore = host.connected.count();
    controller.engine.callPeer(host.id, halvo::ChannelMediaOptions());
    return controller.connected.waitFor(before + 1) && host.connected.waitFor(hostBefore + 1);
  }
  void hangUp() {
    const int left = host.left.count();
    controller.engine.hangupPeer();
    host.left.waitFor(left + 1);
  }

  peer_server::PeerServer server;
  Side controller{"controller"};
  Side host{"host"};
  bool ok = false;
};

// ---- A MESH join to the first remote frame. ----

class RoomSide : public halvo::IEngineEventHandler {
 public:
  RoomSide(const std::string& name, const std::string& url) : name_(name) {
    engine.setEventHandler(this);
    engine.setRemoteVideoFrameCallback([this](const std::shared_ptr<halvo::IVideoFrame>&, const std::string&) {
      frames.bump();
      return true;
    });
    halvo::EngineConfig config;
    config.appId = "bench";
    config.signalingUrl = url;
    config.logDir = "/tmp/tovrela-engine-bench-" + name_;
    ok = engine.initialize(config) == 0;
  }
  ~RoomSide() override { engine.release(); }

  void onJoinChannelSuccess(const std::string&, const std::string&, int) override { joined.bump(); }
  void onLeaveChannel(int) override { left.bump(); }
  void onScreenShareStarted() override { sharing.bump(); }

  halvo::InteractiveEngineImpl engine;
  Signal joined, left, frames, sharing;
  bool ok = false;

 private:
  const std::string name_;
};

void BM_MeshJoinToFirstFrame(benchmark::State& state) {
  test_support::XvfbDisplay display;
  if (!display.start(640, 360).ok()) return state.SkipWithError("no X display for the screen source");
  setenv("DISPLAY", display.name().c_str(), 1);
  EnginePair pair;
  if (!pair.ok) return state.SkipWithError("engines did not sign in");
  test_support::RoomServer server;
  test_support::RoomServer::Options options;
  options.script = TOVRELA_ROOM_SERVER_SCRIPT;
  if (!server.start(options).ok()) return state.SkipWithError("no room server");
  RoomSide sharer("sharer", server.url());
  RoomSide viewer("viewer", server.url());
  if (!sharer.ok || !viewer.ok) return state.SkipWithError("engines did not initialise");
  double meshSeconds = 0;
  double callSeconds = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string room = "bench" + std::to_string(round++);
    halvo::ScreenCaptureOptions capture;
    capture.captureCursor = false;
    capture.frameRate = 15;
    const int sharing = sharer.sharing.count();
    if (sharer.engine.startScreenCapture(0, capture) != 0 || !sharer.sharing.waitFor(sharing + 1)) {
      return state.SkipWithError("screen capture did not start");
    }
    const int joined = sharer.joined.count();
    sharer.engine.joinChannel("", room, "sharer", halvo::CALL_TYPE_MESH, halvo::ChannelMediaOptions());
    if (!sharer.joined.waitFor(joined + 1)) return state.SkipWithError("sharer did not join");
    const int frames = viewer.frames.count();
    const auto start = Clock::now();
    viewer.engine.joinChannel("", room, "viewer", halvo::CALL_TYPE_MESH, halvo::ChannelMediaOptions());
    if (!viewer.frames.waitFor(frames + 1)) return state.SkipWithError("no remote frame");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    meshSeconds += seconds;

    state.PauseTiming();
    for (RoomSide* side : {&viewer, &sharer}) {
      const int left = side->left.count();
      side->engine.leaveChannel();
      side->left.waitFor(left + 1);
    }
    const auto callStart = Clock::now();
    if (!pair.call()) return state.SkipWithError("call did not connect");
    callSeconds += std::chrono::duration<double>(Clock::now() - callStart).count();
    pair.hangUp();
    state.ResumeTiming();
  }
  if (round > 0) {
    state.counters["mesh_ms"] = meshSeconds * 1000 / round;
    state.counters["peer_call_ms"] = callSeconds * 1000 / round;
    state.counters["mesh_over_call"] = callSeconds > 0 ? meshSeconds / callSeconds : 0;
  }
}
BENCHMARK(BM_MeshJoinToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- Two bare peer connections of the stack. ----

class StillSource : public rtc::AdaptedVideoTrackSource {
 public:
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return false; }
  absl::optional<bool> needs_denoising() const override { return false; }
};

class BarePeer : public webrtc::PeerConnectionObserver, public webrtc::DataChannelObserver {
 public:
  // A row that stops early (SkipWithError) leaves its connection open: it closes here, before the
  // channel could report its closing to an observer that is gone.
  ~BarePeer() override {
    if (channel) channel->UnregisterObserver();
    if (pc) pc->Close();
  }

  std::function<void(const webrtc::IceCandidateInterface*)> onCandidate;
  Signal connected, messages, opened;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel;

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override { onCandidate(candidate); }
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    if (state == webrtc::PeerConnectionInterface::PeerConnectionState::kConnected) connected.bump();
  }
  void OnStateChange() override {
    if (channel && channel->state() == webrtc::DataChannelInterface::kOpen) opened.bump();
  }
  void OnMessage(const webrtc::DataBuffer&) override { messages.bump(); }
};

class SdpDone : public webrtc::CreateSessionDescriptionObserver {
 public:
  explicit SdpDone(std::function<void(webrtc::SessionDescriptionInterface*)> done) : done_(std::move(done)) {}
  void OnSuccess(webrtc::SessionDescriptionInterface* description) override { done_(description); }
  void OnFailure(webrtc::RTCError) override {}

 private:
  std::function<void(webrtc::SessionDescriptionInterface*)> done_;
};

class SetDone : public webrtc::SetSessionDescriptionObserver {
 public:
  void OnSuccess() override {}
  void OnFailure(webrtc::RTCError) override {}
};

class BareStack {
 public:
  BareStack() {
    network_ = rtc::Thread::CreateWithSocketServer();
    worker_ = rtc::Thread::Create();
    signaling_ = rtc::Thread::Create();
    network_->Start();
    worker_->Start();
    signaling_->Start();
    // The engine's own task queues: the stack's default ones put a normal queue in SCHED_FIFO where
    // the process may, the engine's keep it ordinary, and a pair whose pacer and transport
    // controller ran real-time would not be the engine's path without the engine.
    queues_ = std::make_unique<halvo::BoostedTaskQueueFactory>(webrtc::CreateDefaultTaskQueueFactory());
    audio_ = worker_->BlockingCall(
        [this] { return webrtc::AudioDeviceModule::Create(webrtc::AudioDeviceModule::kDummyAudio, queues_.get()); });
    webrtc::PeerConnectionFactoryDependencies dependencies;
    dependencies.network_thread = network_.get();
    dependencies.worker_thread = worker_.get();
    dependencies.signaling_thread = signaling_.get();
    dependencies.socket_factory = network_->socketserver();
    dependencies.task_queue_factory =
        std::make_unique<halvo::BoostedTaskQueueFactory>(webrtc::CreateDefaultTaskQueueFactory());
    dependencies.event_log_factory =
        std::make_unique<webrtc::RtcEventLogFactory>(dependencies.task_queue_factory.get());
    dependencies.call_factory = webrtc::CreateCallFactory();
    cricket::MediaEngineDependencies media;
    media.task_queue_factory = dependencies.task_queue_factory.get();
    media.adm = audio_;
    media.audio_encoder_factory = webrtc::CreateBuiltinAudioEncoderFactory();
    media.audio_decoder_factory = webrtc::CreateBuiltinAudioDecoderFactory();
    media.audio_processing = webrtc::AudioProcessingBuilder().Create();
    media.video_encoder_factory = webrtc::CreateBuiltinVideoEncoderFactory();
    media.video_decoder_factory = webrtc::CreateBuiltinVideoDecoderFactory();
    dependencies.media_engine = cricket::CreateMediaEngine(std::move(media));
    factory_ = webrtc::CreateModularPeerConnectionFactory(std::move(dependencies));
    webrtc::PeerConnectionFactoryInterface::Options options;
    options.network_ignore_mask = kLoopbackOnly;
    factory_->SetOptions(options);
    video_ = factory_->CreateVideoTrack("video0", rtc::make_ref_counted<StillSource>().get());
    audioTrack_ = factory_->CreateAudioTrack("audio0", factory_->CreateAudioSource(cricket::AudioOptions()).get());
  }
  ~BareStack() {
    signaling_->BlockingCall([this] {
      video_ = nullptr;
      audioTrack_ = nullptr;
      factory_ = nullptr;
    });
    worker_->BlockingCall([this] { audio_ = nullptr; });
  }

  // The engine's shape of a connection: camera and microphone tracks and two negotiated channels.
  void open(BarePeer& peer) {
    webrtc::PeerConnectionInterface::RTCConfiguration configuration;
    configuration.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    configuration.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
    configuration.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
    configuration.continual_gathering_policy = webrtc::PeerConnectionInterface::GATHER_CONTINUALLY;
    peer.pc = factory_->CreatePeerConnectionOrError(configuration, webrtc::PeerConnectionDependencies(&peer)).MoveValue();
    peer.pc->AddTrack(video_, {"stream-local"});
    peer.pc->AddTrack(audioTrack_, {"stream-local"});
    for (int id : {0, 1}) {
      webrtc::DataChannelInit init;
      init.negotiated = true;
      init.id = id;
      auto made = peer.pc->CreateDataChannelOrError(id == 0 ? "remote-control" : "bulk-data", &init).MoveValue();
      if (id == 0) {
        peer.channel = made;
        peer.channel->RegisterObserver(&peer);
      }
    }
  }

  // Offer from `a` of this stack, answer from `b` of `other` (this stack again, or one of its
  // own), candidates handed across. Every call into a peer is posted to its own stack's
  // signaling thread: two stacks that called into each other directly could each wait for the
  // other's thread.
  void connect(BarePeer& a, BareStack& other, BarePeer& b) {
    rtc::Thread* const aThread = signaling_.get();
    rtc::Thread* const bThread = other.signaling_.get();
    a.onCandidate = [bThread, &b](const webrtc::IceCandidateInterface* c) { handCandidate(bThread, b, c); };
    b.onCandidate = [aThread, &a](const webrtc::IceCandidateInterface* c) { handCandidate(aThread, a, c); };
    a.pc->CreateOffer(
        rtc::make_ref_counted<SdpDone>([&a, &b, aThread, bThread](webrtc::SessionDescriptionInterface* offer) {
          std::string sdp;
          offer->ToString(&sdp);
          a.pc->SetLocalDescription(rtc::make_ref_counted<SetDone>().get(), offer);
          bThread->PostTask([&a, &b, aThread, sdp] {
            b.pc->SetRemoteDescription(rtc::make_ref_counted<SetDone>().get(),
                                       webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, sdp).release());
            b.pc->CreateAnswer(
                rtc::make_ref_counted<SdpDone>([&a, &b, aThread](webrtc::SessionDescriptionInterface* answer) {
                  std::string text;
                  answer->ToString(&text);
                  b.pc->SetLocalDescription(rtc::make_ref_counted<SetDone>().get(), answer);
                  aThread->PostTask([&a, text] {
                    a.pc->SetRemoteDescription(
                        rtc::make_ref_counted<SetDone>().get(),
                        webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, text).release());
                  });
                }).get(),
                webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
          });
        }).get(),
        webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  }

  // Both are closed before either is let go: until its Close returns, a peer may still hand a
  // candidate to the other, and what was handed runs on the two signaling threads before they
  // are let go.
  void close(BarePeer& a, BareStack& other, BarePeer& b) {
    for (BarePeer* peer : {&a, &b}) {
      if (peer->channel) peer->channel->UnregisterObserver();
      peer->pc->Close();
    }
    for (BareStack* stack : {this, &other}) stack->signaling_->BlockingCall([] {});
    for (BarePeer* peer : {&a, &b}) {
      peer->pc = nullptr;
      peer->channel = nullptr;
    }
  }

 private:
  static void handCandidate(rtc::Thread* thread, BarePeer& to, const webrtc::IceCandidateInterface* candidate) {
    std::string line;
    candidate->ToString(&line);
    thread->PostTask([&to, mid = candidate->sdp_mid(), index = candidate->sdp_mline_index(), line] {
      webrtc::SdpParseError error;
      std::unique_ptr<webrtc::IceCandidateInterface> copy(webrtc::CreateIceCandidate(mid, index, line, &error));
      if (copy) to.pc->AddIceCandidate(copy.get());
    });
  }

  std::unique_ptr<rtc::Thread> network_, worker_, signaling_;
  std::unique_ptr<webrtc::TaskQueueFactory> queues_;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> audio_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> video_;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> audioTrack_;
};

// Two bare peers that sign in to the peer server fixture with the engine's client and relay
// offer, answer and candidates through it, one message per text as the engine does. Every text
// carries the round number, so a late candidate of an earlier round is dropped.
class RelayedPeer {
 public:
  explicit RelayedPeer(const std::string& name) : name_(name) {
    client_.setCallbacks([this](int id) {
                           ownId = id;
                           signedIn.bump();
                         },
                         nullptr, nullptr,
                         [this](int, const std::string& text) { onText(text); }, nullptr, nullptr);
  }
  ~RelayedPeer() { client_.disconnect(); }

  bool signIn(const std::string& url) {
    return client_.connect(url, name_, "key", name_) == 0 && signedIn.waitFor(1);
  }

  // A fresh connection for round `round` that talks to `otherId`.
  void begin(BareStack& stack, int round, int otherId) {
    std::lock_guard<std::mutex> lock(mutex_);
    round_ = round;
    otherId_ = otherId;
    peer_ = std::make_shared<BarePeer>();
    stack.open(*peer_);
    peer_->onCandidate = [this, round](const webrtc::IceCandidateInterface* candidate) {
      std::string line;
      candidate->ToString(&line);
      send(round, "c", candidate->sdp_mid() + "\n" + std::to_string(candidate->sdp_mline_index()) + "\n" + line);
    };
  }
  void offer() {
    std::shared_ptr<BarePeer> peer;
    int round;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      peer = peer_;
      round = round_;
    }
    peer->pc->CreateOffer(rtc::make_ref_counted<SdpDone>([this, peer, round](webrtc::SessionDescriptionInterface* offer) {
                            std::string sdp;
                            offer->ToString(&sdp);
                            peer->pc->SetLocalDescription(rtc::make_ref_counted<SetDone>().get(), offer);
                            send(round, "o", sdp);
                          }).get(),
                          webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  }
  // Closes the round's connection; the client's thread may still hold it for a moment.
  void end() {
    std::shared_ptr<BarePeer> peer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      peer = std::move(peer_);
      round_ = -1;
    }
    if (!peer) return;
    if (peer->channel) peer->channel->UnregisterObserver();
    peer->pc->Close();
  }
  BarePeer* current() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peer_.get();
  }

  int ownId = -1;
  Signal signedIn;

 private:
  void send(int round, const char* type, const std::string& body) {
    client_.sendToPeer(otherId_, std::to_string(round) + "\n" + type + "\n" + body);
  }

  // Runs on the client's thread; the connection is only replaced between rounds.
  void onText(const std::string& text) {
    const size_t roundEnd = text.find('\n');
    const size_t typeEnd = roundEnd == std::string::npos ? roundEnd : text.find('\n', roundEnd + 1);
    if (typeEnd == std::string::npos) return;
    const int round = std::atoi(text.substr(0, roundEnd).c_str());
    const std::string type = text.substr(roundEnd + 1, typeEnd - roundEnd - 1);
    const std::string body = text.substr(typeEnd + 1);
    std::shared_ptr<BarePeer> peer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (round != round_) return;
      peer = peer_;
    }
    if (peer == nullptr) return;
    if (type == "o" || type == "a") {
      peer->pc->SetRemoteDescription(
          rtc::make_ref_counted<SetDone>().get(),
          webrtc::CreateSessionDescription(type == "o" ? webrtc::SdpType::kOffer : webrtc::SdpType::kAnswer, body)
              .release());
      if (type == "a") return;
      peer->pc->CreateAnswer(rtc::make_ref_counted<SdpDone>([this, peer, round](webrtc::SessionDescriptionInterface* answer) {
                               std::string sdp;
                               answer->ToString(&sdp);
                               peer->pc->SetLocalDescription(rtc::make_ref_counted<SetDone>().get(), answer);
                               send(round, "a", sdp);
                             }).get(),
                             webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    } else if (type == "c") {
      const size_t midEnd = body.find('\n');
      const size_t indexEnd = midEnd == std::string::npos ? midEnd : body.find('\n', midEnd + 1);
      if (indexEnd == std::string::npos) return;
      webrtc::SdpParseError error;
      std::unique_ptr<webrtc::IceCandidateInterface> candidate(
          webrtc::CreateIceCandidate(body.substr(0, midEnd), std::atoi(body.substr(midEnd + 1).c_str()),
                                     body.substr(indexEnd + 1), &error));
      if (candidate) peer->pc->AddIceCandidate(candidate.get());
    }
  }

  const std::string name_;
  halvo::PcServerClient client_;
  std::mutex mutex_;
  std::shared_ptr<BarePeer> peer_;
  int round_ = -1;
  int otherId_ = -1;
};

// ---- Engine and bare pairs, round by round. ----
// The rows of one measure take turns within each round, so the machine's changing load falls on
// all of them alike.

constexpr int kSetupRounds = 40;
constexpr int kInputRounds = 2000;
constexpr char kMouseMove[] = R"({"t":1,"x":100,"y":50,"w":1280,"h":720})";

void BM_CallSetup(benchmark::State& state) {
  LoadGuard load(static_cast<int>(state.range(0)));
  if (!load.ok()) return state.SkipWithError(load.error());
  EnginePair engines;
  if (!engines.ok) return state.SkipWithError("engines did not sign in");
  BareStack stack;
  RelayedPeer relayA("relay-a"), relayB("relay-b");
  if (!relayA.signIn(engines.server.url()) || !relayB.signIn(engines.server.url())) {
    return state.SkipWithError("bare peers did not sign in");
  }
  Row engine(state, "setup", "engine", 1e3);
  Row bare(state, "setup", "bare", 1e3);
  Row relayed(state, "setup", "bare-relayed", 1e3);
  int round = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!engines.call()) return state.SkipWithError("call did not connect");
    state.SetIterationTime(engine.add(start));
    engines.hangUp();

    {
      BarePeer a, b;
      start = Clock::now();
      stack.open(a);
      stack.open(b);
      stack.connect(a, stack, b);
      if (!a.connected.waitFor(1) || !b.connected.waitFor(1)) return state.SkipWithError("bare call did not connect");
      bare.add(start);
      stack.close(a, stack, b);
    }

    start = Clock::now();
    relayA.begin(stack, round, relayB.ownId);
    relayB.begin(stack, round, relayA.ownId);
    relayA.offer();
    if (!relayA.current()->connected.waitFor(1) || !relayB.current()->connected.waitFor(1)) {
      return state.SkipWithError("relayed bare call did not connect");
    }
    relayed.add(start);
    relayA.end();
    relayB.end();
    ++round;
  }
}
BENCHMARK(BM_CallSetup)
    ->ArgName("loaded")
    ->Arg(kQuiet)
    ->Arg(kLoaded)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kSetupRounds);

// The engine's own report of the hop to "engine_input", which every received input takes.
std::map<int, std::string>& hopReports() {
  static std::map<int, std::string> reports;
  return reports;
}

class HopLog : public rtc::LogSink {
 public:
  explicit HopLog(int load) : load_(load) { rtc::LogMessage::AddLogToStream(this, rtc::LS_INFO); }
  ~HopLog() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override {
    const size_t at = message.find("[input] queue hop over ");
    if (at == std::string::npos) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::string line = message.substr(at);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    hopReports()[load_] = line;
  }

 private:
  const int load_;
  std::mutex mutex_;
};

void BM_InputLatency(benchmark::State& state) {
  EnginePair engines;
  if (!engines.ok || !engines.call()) return state.SkipWithError("call did not connect");
  // The control channel opens with the connection; the first input that gets through tells.
  const auto deadline = Clock::now() + kWait;
  while (engines.host.inputs.count() == 0 && Clock::now() < deadline) {
    engines.controller.engine.sendInputEvent("", R"({"t":2,"b":1,"a":0})", "", true, false);
    engines.host.inputs.waitFor(1);
  }
  // Two bare pairs: one on a single stack, as the earlier rounds measured it, and one with a
  // stack for each peer, as each engine has its own. Only the second has the engines' hop
  // between two network threads, which on shared cores can hold the sender's up.
  BareStack stack, hostStack;
  BarePeer a, b, split, splitHost;
  for (const auto& [from, to, toStack] : {std::tuple{&a, &b, &stack}, std::tuple{&split, &splitHost, &hostStack}}) {
    stack.open(*from);
    toStack->open(*to);
    stack.connect(*from, *toStack, *to);
    if (!from->connected.waitFor(1) || !to->connected.waitFor(1)) {
      return state.SkipWithError("bare call did not connect");
    }
    if (from->channel->state() != webrtc::DataChannelInterface::kOpen && !from->opened.waitFor(1)) {
      return state.SkipWithError("channel did not open");
    }
  }
  {
    LoadGuard load(static_cast<int>(state.range(0)));
    if (!load.ok()) return state.SkipWithError(load.error());
    HopLog hops(static_cast<int>(state.range(0)));
    Row engine(state, "input", "engine", 1e6);
    Row bare(state, "input", "bare", 1e6);
    Row bareSplit(state, "input", "bare-split", 1e6);
    for (auto _ : state) {
      const int inputs = engines.host.inputs.count();
      auto start = Clock::now();
      engines.controller.engine.sendInputEvent("", kMouseMove, "", true, false);
      if (!engines.host.inputs.waitFor(inputs + 1)) return state.SkipWithError("input lost");
      state.SetIterationTime(engine.add(start));

      for (const auto& [from, to, row] : {std::tuple{&a, &b, &bare}, std::tuple{&split, &splitHost, &bareSplit}}) {
        const int messages = to->messages.count();
        start = Clock::now();
        from->channel->Send(webrtc::DataBuffer(kMouseMove));
        if (!to->messages.waitFor(messages + 1)) return state.SkipWithError("message lost");
        row->add(start);
      }
    }
  }
  stack.close(a, stack, b);
  stack.close(split, hostStack, splitHost);
  engines.hangUp();
}
BENCHMARK(BM_InputLatency)
    ->ArgName("loaded")
    ->Arg(kQuiet)
    ->Arg(kLoaded)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kInputRounds);

// ---- The closing table. ----

struct Goal {
  const char* what;
  const char* engine;
  const char* bare;
  const char* bareName;
  double limit;  // 0: shown for comparison, no goal
};

// `rights` says whether the rows ran with real-time rights, for the table's heading.
void printTable(const char* rights) {
  const Goal goals[] = {
      {"input", "engine", "bare-split", "bare pair with a stack each", 1.2},
      {"input", "engine", "bare", "bare pair on one stack", 0},
      {"setup", "engine", "bare-relayed", "bare pair via the peer server", 1.2},
  };
  struct Row {
    const char* what;
    const char* who;
    const char* label;
    const char* unit;
    double scale;
  };
  const Row rows[] = {
      {"input", "engine", "input latency, engine", "us", 1e6},
      {"input", "bare-split", "input latency, bare pair (a stack each)", "us", 1e6},
      {"input", "bare", "input latency, bare pair (one stack)", "us", 1e6},
      {"setup", "engine", "call set-up, engine", "ms", 1e3},
      {"setup", "bare", "call set-up, bare pair (direct)", "ms", 1e3},
      {"setup", "bare-relayed", "call set-up, bare pair via the peer server", "ms", 1e3},
  };
  std::printf("\nThe rows %s:\n", rights);
  std::printf("%-44s %-6s %8s %10s %10s %10s\n", "row", "load", "samples", "p50", "p95", "p99");
  for (const Row& row : rows) {
    for (int load : {kQuiet, kLoaded}) {
      const auto found = samples().find(rowKey(row.what, row.who, load));
      if (found == samples().end() || found->second.empty()) continue;
      const std::vector<double>& values = found->second;
      std::printf("%-44s %-6s %8zu %8.1f%s %8.1f%s %8.1f%s\n", row.label, loadName(load), values.size(),
                  percentile(values, 50) * row.scale, row.unit, percentile(values, 95) * row.scale, row.unit,
                  percentile(values, 99) * row.scale, row.unit);
    }
  }
  std::printf("\nThe engine over the bare pairs (the goals are read at p99):\n");
  for (const Goal& goal : goals) {
    for (int load : {kQuiet, kLoaded}) {
      const auto engine = samples().find(rowKey(goal.what, goal.engine, load));
      const auto bare = samples().find(rowKey(goal.what, goal.bare, load));
      if (engine == samples().end() || bare == samples().end() || engine->second.empty() || bare->second.empty()) {
        continue;
      }
      std::printf("  %s %s against the %s:", goal.what, loadName(load), goal.bareName);
      for (double p : {50.0, 95.0, 99.0}) {
        const double over = percentile(bare->second, p);
        std::printf(" p%.0f %.2fx", p, over > 0 ? percentile(engine->second, p) / over : 0);
      }
      if (goal.limit <= 0) {
        std::printf("\n");
        continue;
      }
      const double over = percentile(bare->second, 99);
      const double ratio = over > 0 ? percentile(engine->second, 99) / over : 0;
      std::printf("  (goal p99 <= %.1fx: %s)\n", goal.limit, ratio <= goal.limit ? "met" : "missed");
    }
  }
  for (const auto& [load, report] : hopReports()) {
    std::printf("  engine_input hop (running totals of the engine, %s): %s\n", loadName(load), report.c_str());
  }
}

// ---- Real-time rights. ----
// As root the process may put threads in SCHED_FIFO, which the engine's and the bare pairs' high
// queues take; a desktop user's program may not. The rows run once with the rights the program
// was started with and, when those include real time, again in a child that has none.

constexpr char kWithoutRealTime[] = "--without-real-time";

// Removes `flag` from the arguments; whether it was there.
bool takeFlag(int* argc, char** argv, const char* flag) {
  bool found = false;
  int kept = 0;
  for (int i = 0; i < *argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], flag) == 0) {
      found = true;
      continue;
    }
    argv[kept++] = argv[i];
  }
  *argc = kept;
  argv[kept] = nullptr;
  return found;
}

// Runs this program again with `args` in a child without real-time rights: CAP_SYS_NICE leaves
// every capability set and the bounding set (so that exec does not hand it back to root), and
// RLIMIT_RTPRIO and RLIMIT_NICE are 0, as for a desktop user. Returns the child's exit code.
int runWithoutRealTime(std::vector<std::string> args) {
  args.push_back(kWithoutRealTime);
  // The program's own path, so that the child's threads keep its name.
  char program[4096];
  const ssize_t length = readlink("/proc/self/exe", program, sizeof(program) - 1);
  if (length <= 0) {
    std::fprintf(stderr, "cannot find this program for the rows without real-time rights\n");
    return 1;
  }
  program[length] = '\0';
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "cannot start the rows without real-time rights\n");
    return 1;
  }
  if (pid == 0) {
    // Only system calls between fork and exec: the parent has threads.
    const rlimit none{0, 0};
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
    const bool dropped =
        setrlimit(RLIMIT_RTPRIO, &none) == 0 && setrlimit(RLIMIT_NICE, &none) == 0 &&
        prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0) == 0 &&
        prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0 && syscall(SYS_capget, &header, caps) == 0;
    if (dropped) {
      const uint32_t nice = 1u << CAP_SYS_NICE;
      caps[0].effective &= ~nice;
      caps[0].permitted &= ~nice;
      caps[0].inheritable &= ~nice;
      if (syscall(SYS_capset, &header, caps) == 0) execv(program, argv.data());
    }
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  // The trials the C interface installs before the real program's first session; process-wide, so
  // the bare pairs run with them too.
  halvo::capi::ensureSdkProcessSetup();
  const bool withoutRequested = takeFlag(&argc, argv, kWithoutRealTime);
  const std::vector<std::string> args(argv, argv + argc);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const bool realTime = test_support::mayUseRealTime();
  if (withoutRequested && realTime) {
    std::fprintf(stderr, "%s: the process still may use SCHED_FIFO\n", kWithoutRealTime);
    return 1;
  }
  const char* rights = realTime ? "with real-time rights (SCHED_FIFO allowed)"
                                : "without real-time rights (SCHED_FIFO refused)";
  std::printf("\n=== The rows %s\n", rights);
  benchmark::RunSpecifiedBenchmarks();
  // The child's rows and table come first, so that both tables close the output.
  const int child = realTime ? runWithoutRealTime(args) : 0;
  printTable(rights);
  benchmark::Shutdown();
  return child;
}
