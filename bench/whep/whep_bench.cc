// Time from startPull to the first decoded video frame of a WHEP puller, beside a bare stack
// receive-only peer connection doing the same exchange with the same fixture, in one run.
// Goal: the "ratio" counter (puller time over bare time) close to 1: the puller's own stack
// instance, its audio module and its session thread add little to the exchange.
#include <chrono>
#include <condition_variable>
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
#include "bench/bench_main.h"
#include "benchmark/benchmark.h"
#include "modules/audio_device/include/audio_device.h"
#include "rtc_base/thread.h"
#include "runtime/http_request.h"
#include "streaming/whep/whep_puller.h"
#include "tests/src/streaming/whep/whep_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Setup {
  test_support::WhepServer server;
  bool ok = false;
  // The fixture serves the one stream, cam1, that both benchmarks pull. If it cannot start, ok
  // stays false and both skip.
  Setup() { ok = server.start({"cam1"}).ok(); }
};

Setup* g_setup = nullptr;  // made on first use, ended in main

Setup& setup() {
  // The server is started once and shared, so its start-up time stays out of both measurements.
  if (g_setup == nullptr) g_setup = new Setup();
  return *g_setup;
}

// Signals the first frame and the first failure.
struct Waiter {
  std::mutex mutex;
  std::condition_variable changed;
  // Never reset, so each wait needs a new Waiter. Because the flag stays set, a signal that comes
  // before wait is not lost, and further signals change nothing.
  bool done = false;
  void signal() {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    // Notifying under the lock keeps the waiting thread from returning, and from destroying a
    // Waiter on its stack, in the middle of notify_all.
    changed.notify_all();
  }
  bool wait(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    // Returns false when the time runs out with done still unset; the predicate also absorbs
    // spurious wakeups.
    return changed.wait_for(lock, timeout, [&] { return done; });
  }
};

class FrameSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  explicit FrameSink(Waiter* waiter) : waiter_(waiter) {}
  // Called for each decoded frame. The first one ends the wait and the later ones have no effect.
  void OnFrame(const webrtc::VideoFrame&) override { waiter_->signal(); }

 private:
  Waiter* const waiter_;
};

class Observer : public webrtc::PeerConnectionObserver {
 public:
  explicit Observer(FrameSink* sink) : sink_(sink) {}
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
  // Runs once the remote answer brings in a track. The audio track is passed over, and the kind
  // check is what makes the cast to a video track valid.
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
    auto track = transceiver->receiver()->track();
    if (track && track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) {
      static_cast<webrtc::VideoTrackInterface*>(track.get())->AddOrUpdateSink(sink_, rtc::VideoSinkWants());
    }
  }

 private:
  FrameSink* const sink_;
};

class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  // done receives ownership of the raw description on success and null on failure, so it has to
  // cope with both.
  explicit CreateObserver(std::function<void(webrtc::SessionDescriptionInterface*)> done) : done_(std::move(done)) {}
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override { done_(desc); }
  void OnFailure(webrtc::RTCError) override { done_(nullptr); }

 private:
  std::function<void(webrtc::SessionDescriptionInterface*)> done_;
};

class SetObserver : public webrtc::SetLocalDescriptionObserverInterface,
                    public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  // Results are not passed on here. If a description is refused, the run shows it by getting no
  // frame.
  void OnSetLocalDescriptionComplete(webrtc::RTCError) override {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError) override {}
};

// Holds the last bare iteration for BM_WhepPullerFirstFrame; 0 means there is nothing to compare
// with.
double bareMs = 0;

void BM_BareStackFirstFrame(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("the WHEP fixture could not start");
    return;
  }
  for (auto _ : state) {
    // The clock starts before the threads and the factory are made, because the puller's time
    // includes building its stack too.
    const auto start = Clock::now();
    auto worker = rtc::Thread::Create();
    auto signaling = rtc::Thread::Create();
    worker->Start();
    signaling->Start();
    // Without a sound server the stack's own device module would abort: a silent one plays.
    auto taskQueues = webrtc::CreateDefaultTaskQueueFactory();
    // The audio module is created on the worker thread and is released there again at the end of
    // the iteration.
    auto audio = worker->BlockingCall([&] {
      return webrtc::AudioDeviceModule::Create(webrtc::AudioDeviceModule::kDummyAudio, taskQueues.get());
    });
    // The first null is the network thread, which the factory then makes for itself.
    auto factory = webrtc::CreatePeerConnectionFactory(
        nullptr, worker.get(), signaling.get(), audio, webrtc::CreateBuiltinAudioEncoderFactory(),
        webrtc::CreateBuiltinAudioDecoderFactory(), webrtc::CreateBuiltinVideoEncoderFactory(),
        webrtc::CreateBuiltinVideoDecoderFactory(), nullptr, nullptr);
    Waiter waiter;
    FrameSink sink(&waiter);
    Observer observer(&sink);
    webrtc::PeerConnectionInterface::RTCConfiguration config;
    config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    // The connection keeps a plain pointer to observer, which must therefore outlive it, as must
    // sink and waiter behind it.
    auto pc = factory->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(&observer)).MoveValue();
    webrtc::RtpTransceiverInit init;
    init.direction = webrtc::RtpTransceiverDirection::kRecvOnly;
    // An offer lists only media that has a transceiver, so both kinds are added before
    // CreateOffer.
    pc->AddTransceiver(cricket::MEDIA_TYPE_AUDIO, init);
    pc->AddTransceiver(cricket::MEDIA_TYPE_VIDEO, init);
    auto setObserver = rtc::make_ref_counted<SetObserver>();
    std::string offer;
    Waiter created;
    auto create = rtc::make_ref_counted<CreateObserver>([&](webrtc::SessionDescriptionInterface* desc) {
      if (desc != nullptr) {
        // The text is copied first, because the next line gives the description away. Gathering
        // starts only with SetLocalDescription, so this offer carries no ICE candidates.
        desc->ToString(&offer);
        pc->SetLocalDescription(std::unique_ptr<webrtc::SessionDescriptionInterface>(desc), setObserver);
      }
      // Signalled on failure as well, so the main thread does not sit out the full 30 seconds.
      created.signal();
    });
    pc->CreateOffer(create.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    created.wait(std::chrono::seconds(30));
    std::string answer;
    unsigned status = 0;
    std::string location;
    halvo::internal::httpPostSync(s.server.url("cam1"), "application/sdp", offer, &answer, &status, &location, 30,
                                  "");
    // Null when the text cannot be parsed as SDP, which also covers an empty reply.
    auto remote = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, answer);
    if (!remote) {
      state.SkipWithError("no answer");
      return;
    }
    pc->SetRemoteDescription(std::move(remote), setObserver);
    if (!waiter.wait(std::chrono::seconds(60))) {
      state.SkipWithError("no frame");
      return;
    }
    // Read before the teardown. The benchmark's own time covers the whole loop body, so the ms
    // counter is the one to compare. It is overwritten each time and shows the last of the three
    // iterations.
    bareMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.counters["ms"] = bareMs;
    pc->Close();
    pc = nullptr;
    // Ends the session on the server, so the next iteration starts anew. The location may be
    // relative, hence it is resolved against the stream's URL.
    halvo::internal::httpRequestSync("DELETE", halvo::internal::resolveHttpLocation(s.server.url("cam1"), location),
                                     "", "", nullptr, &status, nullptr, 30, "");
    // The factory goes after the connection and on its signaling thread, while both threads still
    // run; they are locals and end with the iteration.
    signaling->BlockingCall([&] { factory = nullptr; });
    worker->BlockingCall([&] { audio = nullptr; });
  }
}
BENCHMARK(BM_BareStackFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_WhepPullerFirstFrame(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("the WHEP fixture could not start");
    return;
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    // Construction is inside the measured time, like the thread and factory set-up of the bare
    // run.
    halvo::internal::WhepPuller puller(halvo::internal::WhepPuller::Options{nullptr, ""});
    Waiter waiter;
    // Set before startPull, so that the first frame cannot arrive without a receiver.
    puller.setVideoFrameCallback([&](const std::shared_ptr<halvo::IVideoFrame>&, int) { waiter.signal(); });
    if (!puller.initialize(halvo::PullConfig()) || !puller.startPull(s.server.url("cam1"), "")) {
      state.SkipWithError("the puller did not start");
      return;
    }
    if (!waiter.wait(std::chrono::seconds(60))) {
      state.SkipWithError("no frame");
      return;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.counters["ms"] = ms;
    // Compares with the last bare iteration, not an average: 420 ms against 400 ms gives 1.05.
    if (bareMs > 0) state.counters["ratio"] = ms / bareMs;
    // Called while waiter still exists. Locals are destroyed in reverse order, so waiter, which
    // the callback refers to, goes before puller.
    puller.release();
  }
}
// Registered after the bare benchmark, which has to run first for bareMs to be set.
BENCHMARK(BM_WhepPullerFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // g_setup is still null if a filter left no benchmark to run, and deleting null does nothing.
  return bench::runBenchmarks(argc, argv, [] { delete g_setup; });
}
