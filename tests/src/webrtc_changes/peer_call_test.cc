// Two peer connections in one process: they negotiate AAC (MPEG4-GENERIC) from the built-in
// audio factories and carry a sine from one test audio device to the other, and their set-up
// logs its timing lines.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/audio_codecs/builtin_audio_decoder_factory.h"
#include "api/audio_codecs/builtin_audio_encoder_factory.h"
#include "api/create_peerconnection_factory.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/rtc_event_log/rtc_event_log.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/task_queue/task_queue_base.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "call/call.h"
#include "modules/audio_device/include/test_audio_device.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"
#include "tests/src/webrtc_changes/aac_test_signal.h"
#include "tests/src/webrtc_changes/description_calls.h"
#include "tests/src/webrtc_changes/null_rtp_transport.h"
#include "tests/src/webrtc_changes/stack_test_support.h"
#include "tests/support/headless_chromium.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"

namespace {

constexpr auto kWait = std::chrono::seconds(90);

class SineCapturer : public webrtc::TestAudioDeviceModule::Capturer {
 public:
  int SamplingFrequency() const override { return 48000; }
  int NumChannels() const override { return 2; }
  bool Capture(rtc::BufferT<int16_t>* buffer) override {
    auto block = sine_.next(480);
    buffer->SetData(block.data(), block.size());
    return true;
  }

 private:
  test_aac::SineSource sine_{48000, 2, 1000.0, 10000};
};

// Keeps what is played out; tells when enough loud audio has arrived.
class RecordingRenderer : public webrtc::TestAudioDeviceModule::Renderer {
 public:
  int SamplingFrequency() const override { return 48000; }
  int NumChannels() const override { return 2; }
  bool Render(rtc::ArrayView<const int16_t> data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    int peak = 0;
    for (int16_t s : data)
      peak = std::max(peak, std::abs(int(s)));
    if (peak > 1000 || !samples_.empty())
      samples_.insert(samples_.end(), data.begin(), data.end());
    changed_.notify_all();
    return true;
  }
  // Waits until `frames` stereo frames have been kept since the first loud block.
  std::vector<int16_t> waitFor(size_t frames) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return samples_.size() >= frames * 2; });
    return samples_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int16_t> samples_;
};

class Peer : public webrtc::PeerConnectionObserver {
 public:
  Peer(const std::string& name, bool sends) {
    network_ = rtc::Thread::CreateWithSocketServer();
    worker_ = rtc::Thread::Create();
    signaling_ = rtc::Thread::Create();
    inbox_ = rtc::Thread::Create();
    network_->SetName(name + "_net", nullptr);
    network_->Start();
    worker_->Start();
    signaling_->Start();
    inbox_->Start();
    queues_ = webrtc::CreateDefaultTaskQueueFactory();
    std::unique_ptr<webrtc::TestAudioDeviceModule::Capturer> capturer;
    if (sends)
      capturer = std::make_unique<SineCapturer>();
    auto renderer = std::make_unique<RecordingRenderer>();
    renderer_ = renderer.get();
    worker_->BlockingCall([&] {
      adm_ = webrtc::TestAudioDeviceModule::Create(queues_.get(), std::move(capturer),
                                                    std::move(renderer));
    });
    factory_ = webrtc::CreatePeerConnectionFactory(
        network_.get(), worker_.get(), signaling_.get(), adm_,
        webrtc::CreateBuiltinAudioEncoderFactory(), webrtc::CreateBuiltinAudioDecoderFactory(),
        webrtc::CreateBuiltinVideoEncoderFactory(), webrtc::CreateBuiltinVideoDecoderFactory(),
        nullptr, /*audio_processing=*/nullptr);
    webrtc::PeerConnectionFactoryInterface::Options options;
    options.network_ignore_mask = 0;
    factory_->SetOptions(options);
    webrtc::PeerConnectionInterface::RTCConfiguration config;
    config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    webrtc::PeerConnectionDependencies deps(this);
    auto pc = factory_->CreatePeerConnectionOrError(config, std::move(deps));
    EXPECT_TRUE(pc.ok());
    if (pc.ok())
      pc_ = pc.MoveValue();
  }
  ~Peer() override {
    if (other_)
      other_->forget(this);
    inbox_->Stop();
    if (pc_)
      pc_->Close();
    pc_ = nullptr;
    factory_ = nullptr;
    worker_->BlockingCall([this] { adm_ = nullptr; });
    signaling_.reset();
    worker_.reset();
    network_.reset();
  }

  webrtc::PeerConnectionInterface* pc() { return pc_.get(); }
  webrtc::PeerConnectionFactoryInterface* factory() { return factory_.get(); }
  RecordingRenderer& renderer() { return *renderer_; }
  void setRemote(Peer* other) {
    std::lock_guard<std::mutex> lock(other_mutex_);
    other_ = other;
  }
  void forget(Peer* other) {
    std::lock_guard<std::mutex> lock(other_mutex_);
    if (other_ == other)
      other_ = nullptr;
  }
  // Applies a remote candidate on a thread of this peer's own: the sender's signaling thread must
  // not wait for ours, which may at that moment be handing a candidate the other way.
  void deliver(std::unique_ptr<webrtc::IceCandidateInterface> candidate) {
    inbox_->PostTask([this, candidate = std::move(candidate)] { pc_->AddIceCandidate(candidate.get()); });
  }

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    std::string sdp;
    candidate->ToString(&sdp);
    webrtc::SdpParseError error;
    std::unique_ptr<webrtc::IceCandidateInterface> copy(webrtc::CreateIceCandidate(
        candidate->sdp_mid(), candidate->sdp_mline_index(), sdp, &error));
    std::lock_guard<std::mutex> lock(other_mutex_);
    if (copy && other_)
      other_->deliver(std::move(copy));
  }

 private:
  std::unique_ptr<rtc::Thread> network_, worker_, signaling_, inbox_;
  std::unique_ptr<webrtc::TaskQueueFactory> queues_;
  rtc::scoped_refptr<webrtc::TestAudioDeviceModule> adm_;
  RecordingRenderer* renderer_ = nullptr;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
  std::mutex other_mutex_;
  Peer* other_ = nullptr;  // under other_mutex_
};

std::string create(webrtc::PeerConnectionInterface* pc, bool offer) {
  std::string sdp;
  EXPECT_TRUE(stack_test::createDescription(pc, offer, &sdp)) << sdp;
  return sdp;
}

void set(webrtc::PeerConnectionInterface* pc, bool local, webrtc::SdpType type,
         const std::string& sdp) {
  std::string message;
  EXPECT_TRUE(stack_test::applyDescription(pc, local, type, sdp, &message)) << message;
}

std::string aacPayloadType(const std::string& sdp) {
  std::smatch m;
  std::regex re("a=rtpmap:(\\d+) MPEG4-GENERIC/48000/2");
  return std::regex_search(sdp, m, re) ? m[1].str() : "";
}

// Puts `pt` first on the m=audio line, so that it becomes the send codec.
std::string preferPayload(const std::string& sdp, const std::string& pt) {
  std::regex line("(m=audio \\d+ [A-Z/]+)((?: \\d+)+)");
  std::smatch m;
  if (!std::regex_search(sdp, m, line))
    return sdp;
  std::string list = m[2].str() + " ";
  list.erase(list.find(" " + pt + " "), pt.size() + 1);
  list.pop_back();
  return m.prefix().str() + m[1].str() + " " + pt + list + m.suffix().str();
}

TEST(AacCall, TwoEnginesNegotiateAacWithNackAndASineArrives) {
  Peer caller("caller", true), callee("callee", false);
  ASSERT_NE(caller.pc(), nullptr);
  ASSERT_NE(callee.pc(), nullptr);
  caller.setRemote(&callee);
  callee.setRemote(&caller);

  cricket::AudioOptions options;
  auto source = caller.factory()->CreateAudioSource(options);
  auto track = caller.factory()->CreateAudioTrack("sine", source.get());
  ASSERT_TRUE(caller.pc()->AddTrack(track, {"stream"}).ok());

  std::string offer = create(caller.pc(), true);
  const std::string pt = aacPayloadType(offer);
  ASSERT_FALSE(pt.empty()) << offer;
  EXPECT_NE(offer.find("a=rtcp-fb:" + pt + " nack"), std::string::npos) << offer;
  EXPECT_NE(offer.find("mode=AAC-hbr"), std::string::npos) << offer;
  offer = preferPayload(offer, pt);
  set(caller.pc(), true, webrtc::SdpType::kOffer, offer);
  set(callee.pc(), false, webrtc::SdpType::kOffer, offer);

  const std::string answer = create(callee.pc(), false);
  const std::string answer_pt = aacPayloadType(answer);
  EXPECT_EQ(answer_pt, pt) << answer;
  EXPECT_NE(answer.find("a=rtcp-fb:" + pt + " nack"), std::string::npos) << answer;
  std::smatch first;
  ASSERT_TRUE(std::regex_search(answer, first, std::regex("m=audio \\d+ [A-Z/]+ (\\d+)")));
  EXPECT_EQ(first[1].str(), pt) << "AAC is not the answer's first audio codec";
  set(callee.pc(), true, webrtc::SdpType::kAnswer, answer);
  set(caller.pc(), false, webrtc::SdpType::kAnswer, answer);

  // Two seconds of audio once the tone is there.
  const size_t frames = 2 * 48000;
  std::vector<int16_t> played = callee.renderer().waitFor(frames);
  ASSERT_GE(played.size(), frames * 2) << "no tone arrived";
  std::vector<int16_t> left = test_aac::channel(played, 2, 0);
  std::vector<int16_t> right = test_aac::channel(played, 2, 1);
  // 100 ms windows over the second second; the jitter buffer may stretch a few of them.
  std::vector<double> snrs;
  for (size_t start = 48000; start + 4800 <= frames; start += 4800) {
    snrs.push_back(test_aac::sineSnrDb(left, start, 4800, 48000, 1000.0));
    snrs.push_back(test_aac::sineSnrDb(right, start, 4800, 48000, 1000.0));
  }
  std::sort(snrs.begin(), snrs.end());
  const double median = snrs[snrs.size() / 2];
  EXPECT_GT(median, 20.0) << "median SNR over 100 ms windows " << median << " dB";
}

// The "[SetupTiming]" lines without their numbers, in the order logged.
std::vector<std::string> timingLines(const test_support::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& e : log.entries()) {
    auto at = e.text.find("[SetupTiming] ");
    if (at == std::string::npos)
      continue;
    std::string line = e.text.substr(at + 14);
    line = line.substr(0, line.rfind('='));
    out.push_back(line);
  }
  return out;
}

// Whether `want` appears in `lines` in this order (other lines may come between).
::testing::AssertionResult inOrder(const std::vector<std::string>& lines,
                                   const std::vector<std::string>& want) {
  size_t at = 0;
  for (const std::string& w : want) {
    while (at < lines.size() && lines[at] != w)
      ++at;
    if (at == lines.size()) {
      std::string all;
      for (const auto& l : lines)
        all += "\n  " + l;
      return ::testing::AssertionFailure() << "missing or out of order: " << w << all;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

TEST(SetupTimingSteps, OfferAndAnswerLogNestedLinesInOrder) {
  test_support::LogCapture log(rtc::LS_INFO);
  Peer caller("caller", true), callee("callee", false);
  ASSERT_NE(caller.pc(), nullptr);
  ASSERT_NE(callee.pc(), nullptr);
  const std::vector<std::string> created = timingLines(log);
  const std::vector<std::string> creation = {
      "CreatePeerConnection step dependencies",
      "CreatePeerConnection step create call (worker)",
      "PeerConnection network thread init step port allocator",
      "PeerConnection network thread init total",
      "PeerConnection ctor step network thread init (blocking)",
      "PeerConnection ctor step payload type suggester + SdpOfferAnswerHandler",
      "PeerConnection ctor total",
      "CreatePeerConnection step PeerConnection::Create",
      "CreatePeerConnection total"};
  // Two connections, each with the whole sequence.
  EXPECT_TRUE(inOrder(created, creation));
  std::vector<std::string> twice = creation;
  twice.insert(twice.end(), creation.begin(), creation.end());
  EXPECT_TRUE(inOrder(created, twice));
  log.clear();

  cricket::AudioOptions options;
  auto source = caller.factory()->CreateAudioSource(options);
  ASSERT_TRUE(caller.pc()->AddTrack(caller.factory()->CreateAudioTrack("a", source.get()),
                                    {"s"}).ok());
  const std::string offer = create(caller.pc(), true);
  set(caller.pc(), true, webrtc::SdpType::kOffer, offer);
  const std::vector<std::string> local = timingLines(log);
  EXPECT_TRUE(inOrder(local, {"PushdownTransportDescription total",
                              "UpdateTransceiversAndDataChannels total",
                              "VoiceChannel::SetLocalContent_w [0] step recv params",
                              "VoiceChannel::SetLocalContent_w [0] step local streams",
                              "VoiceChannel::SetLocalContent_w [0] step send/recv state",
                              "VoiceChannel::SetLocalContent_w [0] total",
                              "Channel::SetLocalContent [0] total",
                              "PushdownMediaDescription total", "UpdateSessionState total",
                              "ApplyLocalDescription total"}));
  EXPECT_EQ(std::count(local.begin(), local.end(), "PushdownTransportDescription total"), 1);
  log.clear();

  set(callee.pc(), false, webrtc::SdpType::kOffer, offer);
  const std::vector<std::string> remote = timingLines(log);
  EXPECT_TRUE(inOrder(remote, {"UpdateTransceiversAndDataChannels total",
                               "VoiceChannel::SetRemoteContent_w [0] step send params",
                               "VoiceChannel::SetRemoteContent_w [0] total",
                               "Channel::SetRemoteContent [0] total",
                               "PushdownMediaDescription total", "UpdateSessionState total",
                               "ApplyRemoteDescription total"}));
  // A remote description does not pass the transport pushdown.
  EXPECT_EQ(std::count(remote.begin(), remote.end(), "PushdownTransportDescription total"), 0);
}

constexpr char kDecodeQueueGone[] = "test: decoding queue deleted";

// A task queue that runs its tasks on another one and logs once its deletion returned.
class NotedTaskQueue : public webrtc::TaskQueueBase {
 public:
  explicit NotedTaskQueue(std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> inner)
      : inner_(std::move(inner)) {}
  void Delete() override {
    // A running task may still post here until the inner deletion returns.
    inner_->Delete();
    (void)inner_.release();
    RTC_LOG(LS_INFO) << kDecodeQueueGone;
    delete this;
  }
  void PostTask(absl::AnyInvocable<void() &&> task) override { inner_->PostTask(asCurrent(std::move(task))); }
  void PostDelayedTask(absl::AnyInvocable<void() &&> task, webrtc::TimeDelta delay) override {
    inner_->PostDelayedTask(asCurrent(std::move(task)), delay);
  }
  void PostDelayedHighPrecisionTask(absl::AnyInvocable<void() &&> task, webrtc::TimeDelta delay) override {
    inner_->PostDelayedHighPrecisionTask(asCurrent(std::move(task)), delay);
  }

 private:
  // The task sees this queue as its current one.
  absl::AnyInvocable<void() &&> asCurrent(absl::AnyInvocable<void() &&> task) {
    return [this, task = std::move(task)]() mutable {
      CurrentTaskQueueSetter current(this);
      std::move(task)();
    };
  }

  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> inner_;
};

// The default queues, with the video receive stream's decoding queue noted.
class NotingTaskQueueFactory : public webrtc::TaskQueueFactory {
 public:
  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> CreateTaskQueue(
      absl::string_view name, Priority priority) const override {
    auto queue = default_->CreateTaskQueue(name, priority);
    if (name != "DecodingQueue")
      return queue;
    return std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter>(
        new NotedTaskQueue(std::move(queue)));
  }

 private:
  std::unique_ptr<webrtc::TaskQueueFactory> default_ = webrtc::CreateDefaultTaskQueueFactory();
};

class NullSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame&) override {}
};

TEST(SetupTimingSteps, ReceiveStreamTeardownDeletesItsDecodeQueueInsideItsTimer) {
  test_support::LogCapture log(rtc::LS_INFO);
  std::unique_ptr<rtc::Thread> worker = rtc::Thread::Create();
  worker->Start();
  NotingTaskQueueFactory queues;
  stack_test::FakeFieldTrials trials;
  webrtc::RtcEventLogNull eventLog;
  auto decoders = webrtc::CreateBuiltinVideoDecoderFactory();
  stack_test::NullRtpTransport transport;
  NullSink sink;
  worker->BlockingCall([&] {
    webrtc::Call::Config config(&eventLog);
    config.task_queue_factory = &queues;
    config.trials = &trials;
    std::unique_ptr<webrtc::Call> call(webrtc::Call::Create(config));
    webrtc::VideoReceiveStreamInterface::Config stream_config(&transport);
    stream_config.rtp.remote_ssrc = 1111;
    stream_config.rtp.local_ssrc = 2222;
    stream_config.renderer = &sink;
    stream_config.decoder_factory = decoders.get();
    stream_config.decoders.push_back({webrtc::SdpVideoFormat("VP8"), 96});
    webrtc::VideoReceiveStreamInterface* stream = call->CreateVideoReceiveStream(std::move(stream_config));
    log.clear();
    call->DestroyVideoReceiveStream(stream);
  });
  // The timing lines and the deletion, in the order logged.
  std::vector<std::string> lines;
  for (const auto& e : log.entries()) {
    if (e.text.find(kDecodeQueueGone) != std::string::npos) {
      lines.push_back(kDecodeQueueGone);
    } else if (auto at = e.text.find("[SetupTiming] "); at != std::string::npos) {
      const std::string line = e.text.substr(at + 14);
      lines.push_back(line.substr(0, line.rfind('=')));
    }
  }
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kDecodeQueueGone), 1);
  EXPECT_TRUE(inOrder(lines, {"Call::DestroyVideoReceiveStream step unregister",
                              "~VideoReceiveStream2 step Stop", kDecodeQueueGone,
                              "~VideoReceiveStream2 step decode queue", "~VideoReceiveStream2 total",
                              "Call::DestroyVideoReceiveStream step delete",
                              "Call::DestroyVideoReceiveStream total"}));
}

constexpr char kAnswerPage[] = R"(<!doctype html><script>
(async () => {
  const offer = await (await fetch('/offer')).text();
  const pc = new RTCPeerConnection();
  await pc.setRemoteDescription({type: 'offer', sdp: offer});
  const answer = await pc.createAnswer();
  await pc.setLocalDescription(answer);
  await fetch('/answer', {method: 'POST', body: pc.localDescription.sdp});
})().catch(e => fetch('/error', {method: 'POST', body: String(e)}));
</script>)";

TEST(AacCall, ChromiumAnswersOurOfferWithOpus) {
  Peer caller("caller", true);
  ASSERT_NE(caller.pc(), nullptr);
  cricket::AudioOptions options;
  auto source = caller.factory()->CreateAudioSource(options);
  ASSERT_TRUE(caller.pc()->AddTrack(caller.factory()->CreateAudioTrack("a", source.get()),
                                    {"s"}).ok());
  const std::string offer = create(caller.pc(), true);
  ASSERT_FALSE(aacPayloadType(offer).empty()) << offer;
  set(caller.pc(), true, webrtc::SdpType::kOffer, offer);

  test_support::HttpTestServer server;
  TOVRELA_START_OR_SKIP(server.start());
  server.serveFile("/", kAnswerPage);
  server.serveFile("/offer", offer, "text/plain");
  server.handle("/answer", [](const test_support::HttpRequest&) { return test_support::HttpResponse{}; });
  server.handle("/error", [](const test_support::HttpRequest&) { return test_support::HttpResponse{}; });
  test_support::HeadlessChromium chromium;
  TOVRELA_START_OR_SKIP(chromium.start(server.url("/")));

  auto answer = server.waitForRequest("/answer", std::chrono::seconds(90));
  if (!answer) {
    auto error = server.waitForRequest("/error", std::chrono::milliseconds(1));
    FAIL() << "no answer: " << (error ? error->body : chromium.logTail());
  }
  const std::string& sdp = answer->body;
  std::smatch first;
  ASSERT_TRUE(std::regex_search(sdp, first, std::regex("m=audio \\d+ [A-Z/]+ (\\d+)"))) << sdp;
  EXPECT_NE(sdp.find("a=rtpmap:" + first[1].str() + " opus/48000/2"), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find("MPEG4-GENERIC"), std::string::npos) << sdp;
  set(caller.pc(), false, webrtc::SdpType::kAnswer, sdp);
}

}  // namespace
