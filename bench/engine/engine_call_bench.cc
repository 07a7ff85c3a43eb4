// Call set-up time (call to connected) and input-event latency (send to the host's callback) of
// two engines on loopback through the peer server fixture, beside the same figures for two bare
// peer connections of the stack that exchange their descriptions directly in-process: what the
// engine (and its peer-server signaling) adds to the stack. And the time from a MESH join through
// the room server fixture to the first remote screen frame, measured in the same run as a
// peer-server call set-up, with their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/audio_codecs/builtin_audio_decoder_factory.h"
#include "api/audio_codecs/builtin_audio_encoder_factory.h"
#include "api/create_peerconnection_factory.h"
#include "api/jsep.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "engine/engine_media_factories.h"
#include "engine/interactive_engine_impl.h"
#include "media/base/adapted_video_track_source.h"
#include "modules/audio_device/include/audio_device.h"
#include "rtc_base/network_constants.h"
#include "rtc_base/thread.h"
#include "tests/support/room_server.h"
#include "tests/support/test_display.h"
#include "tools/peer_server/peer_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(20);
constexpr int kLoopbackOnly = rtc::ADAPTER_TYPE_ETHERNET | rtc::ADAPTER_TYPE_WIFI | rtc::ADAPTER_TYPE_CELLULAR |
                              rtc::ADAPTER_TYPE_VPN | rtc::ADAPTER_TYPE_ANY;

// A counter that threads bump and the benchmark thread waits on.
class Signal {
 public:
  void bump() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  bool waitFor(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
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

void BM_EngineCallSetup(benchmark::State& state) {
  EnginePair pair;
  if (!pair.ok) return state.SkipWithError("engines did not sign in");
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!pair.call()) return state.SkipWithError("call did not connect");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    pair.hangUp();
  }
}
BENCHMARK(BM_EngineCallSetup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_EngineInputLatency(benchmark::State& state) {
  EnginePair pair;
  if (!pair.ok || !pair.call()) return state.SkipWithError("call did not connect");
  // The control channel opens with the connection; the first input that gets through tells.
  const auto deadline = Clock::now() + kWait;
  while (pair.host.inputs.count() == 0 && Clock::now() < deadline) {
    pair.controller.engine.sendInputEvent("", R"({"t":2,"b":1,"a":0})", "", true, false);
    pair.host.inputs.waitFor(1);
  }
  for (auto _ : state) {
    const int before = pair.host.inputs.count();
    const auto start = Clock::now();
    pair.controller.engine.sendInputEvent("", R"({"t":1,"x":100,"y":50,"w":1280,"h":720})", "", true, false);
    if (!pair.host.inputs.waitFor(before + 1)) return state.SkipWithError("input lost");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  pair.hangUp();
}
BENCHMARK(BM_EngineInputLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);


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
    queues_ = webrtc::CreateDefaultTaskQueueFactory();
    audio_ = worker_->BlockingCall(
        [this] { return webrtc::AudioDeviceModule::Create(webrtc::AudioDeviceModule::kDummyAudio, queues_.get()); });
    factory_ = webrtc::CreatePeerConnectionFactory(
        network_.get(), worker_.get(), signaling_.get(), audio_, webrtc::CreateBuiltinAudioEncoderFactory(),
        webrtc::CreateBuiltinAudioDecoderFactory(), webrtc::CreateBuiltinVideoEncoderFactory(),
        webrtc::CreateBuiltinVideoDecoderFactory(), nullptr, nullptr);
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

  // Offer from `a`, answer from `b`, candidates handed across directly.
  void connect(BarePeer& a, BarePeer& b) {
    a.onCandidate = [&b](const webrtc::IceCandidateInterface* c) { addCandidate(b, c); };
    b.onCandidate = [&a](const webrtc::IceCandidateInterface* c) { addCandidate(a, c); };
    a.pc->CreateOffer(rtc::make_ref_counted<SdpDone>([&a, &b](webrtc::SessionDescriptionInterface* offer) {
                        std::string sdp;
                        offer->ToString(&sdp);
                        a.pc->SetLocalDescription(rtc::make_ref_counted<SetDone>().get(), offer);
                        b.pc->SetRemoteDescription(rtc::make_ref_counted<SetDone>().get(),
                                                   webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, sdp).release());
                        b.pc->CreateAnswer(
                            rtc::make_ref_counted<SdpDone>([&a, &b](webrtc::SessionDescriptionInterface* answer) {
                              std::string text;
                              answer->ToString(&text);
                              b.pc->SetLocalDescription(rtc::make_ref_counted<SetDone>().get(), answer);
                              a.pc->SetRemoteDescription(
                                  rtc::make_ref_counted<SetDone>().get(),
                                  webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, text).release());
                            }).get(),
                            webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
                      }).get(),
                      webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  }

  void close(BarePeer& peer) {
    if (peer.channel) peer.channel->UnregisterObserver();
    peer.pc->Close();
    peer.pc = nullptr;
    peer.channel = nullptr;
  }

 private:
  static void addCandidate(BarePeer& to, const webrtc::IceCandidateInterface* candidate) {
    std::string line;
    candidate->ToString(&line);
    webrtc::SdpParseError error;
    std::unique_ptr<webrtc::IceCandidateInterface> copy(
        webrtc::CreateIceCandidate(candidate->sdp_mid(), candidate->sdp_mline_index(), line, &error));
    if (copy) to.pc->AddIceCandidate(copy.get());
  }

  std::unique_ptr<rtc::Thread> network_, worker_, signaling_;
  std::unique_ptr<webrtc::TaskQueueFactory> queues_;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> audio_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> video_;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> audioTrack_;
};

void BM_BareCallSetup(benchmark::State& state) {
  BareStack stack;
  for (auto _ : state) {
    BarePeer a, b;
    const auto start = Clock::now();
    stack.open(a);
    stack.open(b);
    stack.connect(a, b);
    if (!a.connected.waitFor(1) || !b.connected.waitFor(1)) return state.SkipWithError("bare call did not connect");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    stack.close(a);
    stack.close(b);
  }
}
BENCHMARK(BM_BareCallSetup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_BareInputLatency(benchmark::State& state) {
  BareStack stack;
  BarePeer a, b;
  stack.open(a);
  stack.open(b);
  stack.connect(a, b);
  if (!a.connected.waitFor(1) || !b.connected.waitFor(1)) return state.SkipWithError("bare call did not connect");
  if (a.channel->state() != webrtc::DataChannelInterface::kOpen && !a.opened.waitFor(1)) {
    return state.SkipWithError("channel did not open");
  }
  for (auto _ : state) {
    const int before = b.messages.count();
    const auto start = Clock::now();
    a.channel->Send(webrtc::DataBuffer(R"({"t":1,"x":100,"y":50,"w":1280,"h":720})"));
    if (!b.messages.waitFor(before + 1)) return state.SkipWithError("message lost");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  stack.close(a);
  stack.close(b);
}
BENCHMARK(BM_BareInputLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
