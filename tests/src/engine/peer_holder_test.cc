#include "engine/peer_holder.h"

#include <memory>
#include <string>
#include <vector>

#include "api/rtp_parameters.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "engine/engine_utils.h"
#include "gtest/gtest.h"
#include "rtc_base/event.h"
#include "streaming/video/rtp_sender_util.h"
#include "tests/src/engine/capture_texture_frames.h"
#include "tests/src/engine/peer_test_support.h"
#include "tests/support/log_capture.h"

namespace halvo {
namespace {

using test_support::CallSide;
using test_support::CountingRenderer;
using test_support::RtcTestContext;
using test_support::SyntheticVideoSource;
using State = webrtc::PeerConnectionInterface::PeerConnectionState;

// Two holders in one process, each with its own WebRTC context, meeting through the peer server
// fixture: side A calls (offers), side B answers.
class PeerHolderCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;
    contextA_ = std::make_unique<RtcTestContext>("a");
    contextB_ = std::make_unique<RtcTestContext>("b");
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    if (camera_) camera_->stop();
    if (screenSource_) screenSource_->stop();
    // Tracks are proxies bound to their factory's threads: they go before the contexts.
    screenTrack_ = nullptr;
    contextA_.reset();
    contextB_.reset();
  }

  // A camera track of 320x240 from a running synthetic source on A's factory.
  rtc::scoped_refptr<webrtc::VideoTrackInterface> cameraTrack() {
    camera_ = rtc::make_ref_counted<SyntheticVideoSource>(320, 240);
    camera_->start();
    return contextA_->factory()->CreateVideoTrack("camera", camera_.get());
  }
  rtc::scoped_refptr<webrtc::VideoTrackInterface> screenTrack() {
    screenSource_ = rtc::make_ref_counted<SyntheticVideoSource>(640, 360);
    screenSource_->start();
    screenTrack_ = contextA_->factory()->CreateVideoTrack("screen", screenSource_.get());
    return screenTrack_;
  }
  rtc::scoped_refptr<webrtc::AudioTrackInterface> microphoneTrack(RtcTestContext& context) {
    auto source = context.factory()->CreateAudioSource(cricket::AudioOptions());
    return context.factory()->CreateAudioTrack("microphone", source.get());
  }

  // Signs both sides in and makes their holders.
  void makeSides(CallSide::Media mediaA, CallSide::Media mediaB) {
    a_ = std::make_unique<CallSide>("alpha", *contextA_, std::move(mediaA));
    b_ = std::make_unique<CallSide>("beta", *contextB_, std::move(mediaB));
    ASSERT_TRUE(a_->signIn(server_));
    ASSERT_TRUE(b_->signIn(server_));
    a_->setRemote(b_->ownId());
    b_->setRemote(a_->ownId());
    a_->makeHolder();
    b_->makeHolder();
    ASSERT_TRUE(a_->holder().hasPeerConnection());
    ASSERT_TRUE(b_->holder().hasPeerConnection());
  }

  // A offers; returns once both sides are connected and both channels are open on both.
  void negotiate() {
    a_->holder().createOffer();
    ASSERT_TRUE(a_->waitForState(State::kConnected));
    ASSERT_TRUE(b_->waitForState(State::kConnected));
    for (CallSide* side : {a_.get(), b_.get()}) {
      ASSERT_TRUE(side->waitUntil([side] {
        return side->holder().isControlChannelOpen() &&
               side->holder().bulkChannelBufferedAmount() >= 0;
      }));
    }
  }

  void call(CallSide::Media mediaA = {}, CallSide::Media mediaB = {}) {
    makeSides(std::move(mediaA), std::move(mediaB));
    if (HasFatalFailure()) return;
    negotiate();
  }

  // The video sender of `side` whose stream ids hold `streamId`.
  rtc::scoped_refptr<webrtc::RtpSenderInterface> senderOf(CallSide& side,
                                                          const std::string& streamId) {
    for (auto& sender : side.holder().peerConnection()->GetSenders()) {
      auto ids = sender->stream_ids();
      if (std::find(ids.begin(), ids.end(), streamId) != ids.end() &&
          sender->media_type() == cricket::MEDIA_TYPE_VIDEO) {
        return sender;
      }
    }
    return nullptr;
  }

  peer_server::PeerServer server_;
  std::unique_ptr<RtcTestContext> contextA_;
  std::unique_ptr<RtcTestContext> contextB_;
  rtc::scoped_refptr<SyntheticVideoSource> camera_;
  rtc::scoped_refptr<SyntheticVideoSource> screenSource_;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> screenTrack_;
  std::unique_ptr<CallSide> a_;
  std::unique_ptr<CallSide> b_;
};

// Reads a standard statistics report of a connection synchronously.
rtc::scoped_refptr<const webrtc::RTCStatsReport> statsOf(webrtc::PeerConnectionInterface* pc) {
  class Collector : public webrtc::RTCStatsCollectorCallback {
   public:
    void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
      report_ = report;
      done_.Set();
    }
    rtc::scoped_refptr<const webrtc::RTCStatsReport> wait() {
      done_.Wait(webrtc::TimeDelta::Seconds(10));
      return report_;
    }

   private:
    rtc::Event done_;
    rtc::scoped_refptr<const webrtc::RTCStatsReport> report_;
  };
  auto collector = rtc::make_ref_counted<Collector>();
  pc->GetStats(collector.get());
  return collector->wait();
}

uint32_t keyFramesDecoded(webrtc::PeerConnectionInterface* pc) {
  auto report = statsOf(pc);
  uint32_t total = 0;
  for (const auto* in : report->GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
    if (in->kind.is_defined() && *in->kind == "video" && in->key_frames_decoded.is_defined()) {
      total += *in->key_frames_decoded;
    }
  }
  return total;
}

TEST_F(PeerHolderCallTest, ConnectsThroughThePeerServerAndCarriesTextAndBinary) {
  test_support::LogCapture logs;
  call();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(a_->holder().isIceConnected());
  EXPECT_TRUE(b_->holder().isIceConnected());
  EXPECT_FALSE(a_->holder().hasLocalOffer());

  EXPECT_EQ(a_->holder().sendControlText("kbd:down|65"), PeerHolder::kSendOk);
  const std::string bytes("\x00\x01\x02\xff", 4);
  EXPECT_EQ(a_->holder().sendBulkData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
            PeerHolder::kSendOk);
  EXPECT_EQ(b_->holder().sendControlText("pong"), PeerHolder::kSendOk);
  ASSERT_TRUE(b_->waitForText("kbd:down|65"));
  ASSERT_TRUE(a_->waitForText("pong"));
  ASSERT_TRUE(b_->waitUntil([&] { return !b_->binaries().empty(); }));
  EXPECT_EQ(b_->binaries().front(), bytes);

  const std::string prefixA = "PeerHolder [" + std::to_string(b_->ownId()) + "]: ";
  EXPECT_TRUE(logs.contains(prefixA + "Created offer, SDP length="));
  EXPECT_TRUE(logs.contains(prefixA + "Set remote description success"));
  EXPECT_TRUE(logs.contains(prefixA + "DataChannel state: open"));
  EXPECT_TRUE(logs.contains(prefixA + "DataChannel(bulk) state: open"));
  // Both sides made both channels themselves; none arrived in-band.
  EXPECT_FALSE(logs.contains("Remote DataChannel received"));
  // Nothing of the peer-server credentials reaches the log.
  EXPECT_FALSE(logs.contains("test-api-key"));
}

TEST_F(PeerHolderCallTest, SendsGiveNotOpenBeforeNegotiationAndAfterDispose) {
  test_support::LogCapture logs;
  makeSides({}, {});
  ASSERT_FALSE(HasFatalFailure());
  PeerHolder& holder = a_->holder();
  EXPECT_FALSE(holder.isControlChannelOpen());
  EXPECT_EQ(holder.bulkChannelBufferedAmount(), -1);
  EXPECT_EQ(holder.sendControlText("early"), PeerHolder::kSendNotOpen);
  EXPECT_TRUE(logs.contains("]: DataChannel not open, state=connecting"));
  const uint8_t byte = 1;
  EXPECT_EQ(holder.sendBulkData(&byte, 1), PeerHolder::kSendNotOpen);

  holder.dispose();
  holder.dispose();
  EXPECT_FALSE(holder.hasPeerConnection());
  EXPECT_EQ(logs.count("]: Disposed"), 1u);
  logs.clear();
  EXPECT_EQ(holder.sendInput("late"), PeerHolder::kSendNotOpen);
  EXPECT_EQ(holder.sendCoalescedInput("late"), PeerHolder::kSendNotOpen);
  holder.createOffer();
  holder.requestStats();
  holder.setVideoSendEnabled(false);
  EXPECT_FALSE(logs.contains("Creating offer"));
  EXPECT_FALSE(logs.contains("local video send"));
  EXPECT_FALSE(holder.isIceConnected());
  EXPECT_FALSE(holder.hasLocalOffer());
}

TEST_F(PeerHolderCallTest, FullSendBufferGives105) {
  test_support::LogCapture logs;
  call();
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<uint8_t> block(64 * 1024, 0x5a);
  int result = PeerHolder::kSendOk;
  int sent = 0;
  // The channel's queue takes some megabytes; far more than that must be refused.
  while (sent < 2000 && result == PeerHolder::kSendOk) {
    result = a_->holder().sendBulkData(block.data(), block.size());
    if (result == PeerHolder::kSendOk) ++sent;
  }
  EXPECT_EQ(result, PeerHolder::kSendBufferFull) << "after " << sent << " blocks";
  EXPECT_GT(a_->holder().bulkChannelBufferedAmount(), 0);
  EXPECT_TRUE(logs.contains("]: DataChannel send buffer full, buffered="));
  // The control channel is not affected by the full bulk channel.
  EXPECT_EQ(a_->holder().sendControlText("still here"), PeerHolder::kSendOk);
  EXPECT_TRUE(b_->waitForText("still here"));
}

TEST_F(PeerHolderCallTest, CoalescedInputKeepsOnlyTheLatestWhileTheChannelIsBusy) {
  call();
  ASSERT_FALSE(HasFatalFailure());
  PeerHolder& holder = a_->holder();
  const std::string bulk(64 * 1024, 'x');
  // A round counts only when the channel never drained while the three texts were sent: more than
  // one block still queued afterwards proves it (only the small texts were added). A fast drain
  // just means another round.
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 64; ++i) ASSERT_EQ(holder.sendControlText(bulk), PeerHolder::kSendOk);
    const std::string tag = "cpos:" + std::to_string(round) + ":";
    EXPECT_EQ(holder.sendCoalescedInput(tag + "1"), PeerHolder::kSendOk);
    EXPECT_EQ(holder.sendCoalescedInput(tag + "2"), PeerHolder::kSendOk);
    EXPECT_EQ(holder.sendCoalescedInput(tag + "3"), PeerHolder::kSendOk);
    const bool stayedBusy = holder.controlChannelBufferedAmount() >= static_cast<int64_t>(bulk.size());
    ASSERT_TRUE(b_->waitForText(tag + "3"));
    if (!stayedBusy) continue;
    std::vector<std::string> texts = b_->texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), tag + "1"), 0);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), tag + "2"), 0);
    EXPECT_EQ(texts.back(), tag + "3");

    // With the channel drained the next one goes out at once.
    EXPECT_EQ(holder.sendCoalescedInput("cpos:4"), PeerHolder::kSendOk);
    EXPECT_TRUE(b_->waitForText("cpos:4"));
    return;
  }
  FAIL() << "the control channel drained before three texts could be sent, ten times";
}

TEST_F(PeerHolderCallTest, InputBeforeTheChannelOpensWaitsInOrderAndIsRefusedOnceItCloses) {
  makeSides({}, {});
  ASSERT_FALSE(HasFatalFailure());
  PeerHolder& holder = a_->holder();
  ASSERT_FALSE(holder.isControlChannelOpen());
  for (size_t i = 0; i < PeerHolder::kMaxQueuedInput - 1; ++i) {
    ASSERT_EQ(holder.sendInput("kbd:" + std::to_string(i)), PeerHolder::kSendOk) << i;
  }
  // Consecutive coalesced texts keep only the newest; the queue's last place is then taken.
  EXPECT_EQ(holder.sendCoalescedInput("cpos:1"), PeerHolder::kSendOk);
  EXPECT_EQ(holder.sendCoalescedInput("cpos:2"), PeerHolder::kSendOk);
  EXPECT_EQ(holder.sendInput("kbd:overflow"), PeerHolder::kSendBufferFull);

  negotiate();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(b_->waitForText("cpos:2"));
  const std::vector<std::string> texts = b_->texts();
  ASSERT_EQ(texts.size(), PeerHolder::kMaxQueuedInput);
  for (size_t i = 0; i + 1 < texts.size(); ++i) EXPECT_EQ(texts[i], "kbd:" + std::to_string(i));
  EXPECT_EQ(texts.back(), "cpos:2");
  // Open: input goes straight out.
  EXPECT_EQ(holder.sendInput("kbd:open"), PeerHolder::kSendOk);
  EXPECT_TRUE(b_->waitForText("kbd:open"));

  holder.dispose();
  EXPECT_EQ(holder.sendInput("kbd:late"), PeerHolder::kSendNotOpen);
  EXPECT_EQ(holder.sendCoalescedInput("cpos:late"), PeerHolder::kSendNotOpen);
}

TEST_F(PeerHolderCallTest, InputSendsTheWaitingCoalescedTextFirst) {
  call();
  ASSERT_FALSE(HasFatalFailure());
  PeerHolder& holder = a_->holder();
  const std::string bulk(64 * 1024, 'y');
  for (int i = 0; i < 64; ++i) ASSERT_EQ(holder.sendControlText(bulk), PeerHolder::kSendOk);
  EXPECT_EQ(holder.sendCoalescedInput("cpos:waiting"), PeerHolder::kSendOk);
  EXPECT_EQ(holder.sendInput("kbd:up|65"), PeerHolder::kSendOk);
  ASSERT_TRUE(b_->waitForText("kbd:up|65"));
  std::vector<std::string> texts = b_->texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], "cpos:waiting");
  EXPECT_EQ(texts.back(), "kbd:up|65");
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "cpos:waiting"), 1);
}

TEST_F(PeerHolderCallTest, ChannelsClosedUnderTheHolderAreSeenClosedBySendsAndQueries) {
  test_support::LogCapture logs;
  call();
  ASSERT_FALSE(HasFatalFailure());
  PeerHolder& holder = a_->holder();
  ASSERT_EQ(holder.sendControlText("while open"), PeerHolder::kSendOk);
  ASSERT_TRUE(b_->waitForText("while open"));
  // Closing the connection itself, not through dispose(), closes both channels under the holder.
  holder.peerConnection()->Close();
  ASSERT_TRUE(a_->waitUntil([&] { return !holder.isControlChannelOpen(); }));
  EXPECT_EQ(holder.bulkChannelBufferedAmount(), -1);
  EXPECT_EQ(holder.controlChannelBufferedAmount(), -1);
  EXPECT_EQ(holder.sendControlText("after close"), PeerHolder::kSendNotOpen);
  EXPECT_TRUE(logs.contains("]: DataChannel not open, state=closed"));
  const uint8_t byte = 1;
  EXPECT_EQ(holder.sendBulkData(&byte, 1), PeerHolder::kSendNotOpen);
  EXPECT_EQ(holder.sendInput("kbd:after close"), PeerHolder::kSendNotOpen);
  EXPECT_EQ(holder.sendCoalescedInput("cpos:after close"), PeerHolder::kSendNotOpen);
}

TEST_F(PeerHolderCallTest, CameraFramesReachTheRemoteRendererPastTheListenersVeto) {
  CallSide::Media media;
  media.camera = cameraTrack();
  call(std::move(media), {});
  ASSERT_FALSE(HasFatalFailure());
  auto renderer = std::make_shared<CountingRenderer>();
  b_->holder().setVideoSink(renderer);
  ASSERT_TRUE(renderer->waitForFrames(5));
  EXPECT_EQ(renderer->lastWidth(), 320);
  EXPECT_EQ(b_->trackEvents(), std::vector<std::string>{"video"});

  // The listener says no: frames still reach it, not the renderer.
  b_->allowCameraFrames = false;
  const size_t seen = b_->remoteVideoFrames();
  ASSERT_TRUE(b_->waitUntil([&] { return b_->remoteVideoFrames() > seen + 3; }));
  const int64_t rendered = renderer->frames();
  const size_t seenNow = b_->remoteVideoFrames();
  ASSERT_TRUE(b_->waitUntil([&] { return b_->remoteVideoFrames() > seenNow + 3; }));
  EXPECT_LE(renderer->frames(), rendered + 1);  // at most one that was already past the veto

  // Remote video off: neither the listener nor the renderer sees frames.
  b_->allowCameraFrames = true;
  b_->holder().setRemoteVideoEnabled(false);
  const size_t before = b_->remoteVideoFrames();
  const int64_t renderedBefore = renderer->frames();
  // A's own outbound counter proves frames kept flowing meanwhile.
  auto sentFrames = [&] {
    uint32_t sent = 0;
    auto report = statsOf(a_->holder().peerConnection().get());
    for (const auto* out : report->GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
      if (out->frames_encoded.is_defined()) sent += *out->frames_encoded;
    }
    return sent;
  };
  const uint32_t sentBefore = sentFrames();
  ASSERT_TRUE(a_->waitUntil([&] { return sentFrames() > sentBefore + 10; }));
  EXPECT_LE(b_->remoteVideoFrames(), before + 1);
  EXPECT_LE(renderer->frames(), renderedBefore + 1);
}

TEST_F(PeerHolderCallTest, ScreenTrackTravelsAsTheScreenWithThrottledNotices) {
  CallSide::Media media;
  media.camera = cameraTrack();
  media.screen = screenTrack();
  makeSides(std::move(media), {});
  ASSERT_FALSE(HasFatalFailure());
  auto screenRenderer = std::make_shared<CountingRenderer>();
  auto cameraRenderer = std::make_shared<CountingRenderer>();
  b_->holder().setScreenSink(screenRenderer);
  b_->holder().setVideoSink(cameraRenderer);
  // The screen sender exists from the start and carries nothing until it gets its track.
  a_->holder().setScreenTrack(screenTrack_);
  negotiate();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(screenRenderer->waitForFrames(5));
  EXPECT_EQ(screenRenderer->lastWidth(), 640);
  ASSERT_TRUE(cameraRenderer->waitForFrames(5));
  EXPECT_EQ(cameraRenderer->lastWidth(), 320);
  auto tracks = b_->trackEvents();
  EXPECT_EQ(std::count(tracks.begin(), tracks.end(), "screen"), 1);
  EXPECT_EQ(std::count(tracks.begin(), tracks.end(), "video"), 1);

  // The clock stands still: one notice however many frames came.
  EXPECT_EQ(b_->screenNotices(), 1u);
  b_->clockMs += 2001;
  ASSERT_TRUE(b_->waitUntil([&] { return b_->screenNotices() == 2; }));
  const int64_t frames = screenRenderer->frames();
  ASSERT_TRUE(screenRenderer->waitForFrames(frames + 5));
  EXPECT_EQ(b_->screenNotices(), 2u);
}

TEST_F(PeerHolderCallTest, StatisticsFillBothRecordsAndLeaveUnmeasuredFieldsAtMinusOne) {
  CallSide::Media media;
  media.camera = cameraTrack();
  media.microphone = microphoneTrack(*contextA_);
  call(std::move(media), {});
  ASSERT_FALSE(HasFatalFailure());
  auto counting = std::make_shared<CountingRenderer>(/*countsFrames=*/true);
  b_->holder().setVideoSink(counting);
  ASSERT_TRUE(counting->waitForFrames(10));

  b_->holder().requestStats();
  ASSERT_TRUE(b_->waitUntil([&] { return b_->stats().size() == 1; }));
  b_->clockMs += 1000;
  ASSERT_TRUE(counting->waitForFrames(counting->frames() + 5));
  b_->holder().requestStats();
  ASSERT_TRUE(b_->waitUntil([&] { return b_->stats().size() == 2; }));
  const auto [receive, send] = b_->stats()[1];
  EXPECT_EQ(receive.userId, std::to_string(a_->ownId()));
  EXPECT_EQ(receive.width, 320);
  EXPECT_EQ(receive.height, 240);
  EXPECT_EQ(receive.videoCodec, "VP8");
  EXPECT_GT(receive.videoBitrateKbps, 0);
  EXPECT_GT(receive.videoBytesReceived, 0);
  EXPECT_GT(receive.framesDecoded, 0u);
  EXPECT_GT(receive.renderFps, 0);  // frames counted over the injected second
  EXPECT_GE(receive.jitterMs, 0);
  EXPECT_GT(receive.packets, 0);
  EXPECT_GE(receive.packetsLost, 0);
  EXPECT_EQ(receive.remoteReportTimeMs, -1);
  // The selected pair's remote candidate: one of this machine's addresses.
  EXPECT_FALSE(receive.remoteAddress.empty());
  EXPECT_GT(receive.remotePort, 0);
  EXPECT_EQ(receive.transportProtocol, "udp");
  EXPECT_EQ(receive.localCandidateType, "host");
  EXPECT_EQ(receive.remoteCandidateType, "host");
  // B sends nothing: its send record measures nothing of media.
  EXPECT_EQ(send.userId, "");
  EXPECT_EQ(send.renderFps, -1);
  EXPECT_EQ(send.jitterMs, -1);
  EXPECT_EQ(send.packets, -1);
  EXPECT_EQ(send.packetsLost, -1);
  EXPECT_EQ(send.remoteReportTimeMs, -1);
  EXPECT_EQ(send.freezeDurationMs, -1);
  EXPECT_EQ(send.audioInterruptionMs, -1);
  EXPECT_EQ(send.videoBitrateKbps, 0);
  EXPECT_EQ(send.remoteAddress, receive.remoteAddress);

  // A window renderer that counts nothing leaves the rendered frame rate unmeasured.
  auto window = std::make_shared<CountingRenderer>(/*countsFrames=*/false);
  b_->holder().setVideoSink(window);
  b_->clockMs += 1000;
  b_->holder().requestStats();
  ASSERT_TRUE(b_->waitUntil([&] { return b_->stats().size() == 3; }));
  EXPECT_EQ(b_->stats()[2].first.renderFps, -1);

  // The sending side: its send record is measured, its receive record is not.
  a_->holder().requestStats();
  ASSERT_TRUE(a_->waitUntil([&] { return a_->stats().size() == 1; }));
  a_->clockMs += 1000;
  ASSERT_TRUE(window->waitForFrames(window->frames() + 5));  // more was sent meanwhile
  a_->holder().requestStats();
  ASSERT_TRUE(a_->waitUntil([&] { return a_->stats().size() == 2; }));
  const auto [aReceive, aSend] = a_->stats()[1];
  EXPECT_EQ(aSend.width, 320);
  EXPECT_EQ(aSend.videoCodec, "VP8");
  EXPECT_FALSE(aSend.audioCodec.empty());
  EXPECT_FALSE(aSend.codecImplementation.empty());
  EXPECT_GT(aSend.videoBitrateKbps, 0);
  EXPECT_GT(aSend.packets, 0);
  EXPECT_GE(aSend.audioLevel, 0);
  EXPECT_EQ(aReceive.jitterMs, -1);
  EXPECT_EQ(aReceive.packets, -1);
  EXPECT_EQ(aReceive.freezeDurationMs, -1);
  EXPECT_EQ(aReceive.audioLevel, -1);
  EXPECT_EQ(aReceive.renderFps, -1);
}

TEST_F(PeerHolderCallTest, SendCapsSetTheEncodingsAndBoundTheEstimate) {
  test_support::LogCapture logs;
  CallSide::Media media;
  media.camera = cameraTrack();
  media.screen = screenTrack();
  call(std::move(media), {});
  ASSERT_FALSE(HasFatalFailure());
  auto video = senderOf(*a_, "stream-local");
  auto screen = senderOf(*a_, "halvo-screen");
  ASSERT_TRUE(video);
  ASSERT_TRUE(screen);

  a_->holder().setVideoSendCap(300000, 0, 15, true, 0.5);
  webrtc::RtpParameters parameters = video->GetParameters();
  ASSERT_FALSE(parameters.encodings.empty());
  EXPECT_EQ(parameters.encodings[0].max_bitrate_bps, 300000);
  EXPECT_EQ(parameters.encodings[0].min_bitrate_bps, 30000);
  EXPECT_EQ(parameters.encodings[0].max_framerate, 15);
  EXPECT_EQ(parameters.encodings[0].scale_resolution_down_by, 1.0);
  EXPECT_EQ(parameters.degradation_preference, webrtc::DegradationPreference::DISABLED);
  EXPECT_TRUE(logs.contains(
      "]: video send cap 300kbps @15fps screen(no degradation) (BWE bounded, start left to WebRTC)"));

  // A maximum below the default minimum pulls the minimum down with it.
  a_->holder().setVideoSendCap(20000, 0, 0, false, 2.0);
  parameters = video->GetParameters();
  EXPECT_EQ(parameters.encodings[0].max_bitrate_bps, 20000);
  EXPECT_EQ(parameters.encodings[0].min_bitrate_bps, 20000);
  EXPECT_EQ(parameters.encodings[0].max_framerate, 15);
  EXPECT_EQ(parameters.encodings[0].scale_resolution_down_by, 2.0);
  EXPECT_FALSE(parameters.degradation_preference.has_value());

  logs.clear();
  a_->holder().setVideoSendCap(0, 50000, 30, false, 1.0);
  EXPECT_EQ(video->GetParameters().encodings[0].max_bitrate_bps, 20000);
  EXPECT_FALSE(logs.contains("video send cap"));

  a_->holder().setScreenSendCap(500000, 10);
  parameters = screen->GetParameters();
  ASSERT_FALSE(parameters.encodings.empty());
  EXPECT_EQ(parameters.encodings[0].max_bitrate_bps, 500000);
  EXPECT_EQ(parameters.encodings[0].min_bitrate_bps, 30000);
  EXPECT_EQ(parameters.encodings[0].max_framerate, 10);
  EXPECT_EQ(parameters.degradation_preference, webrtc::DegradationPreference::DISABLED);
  EXPECT_TRUE(logs.contains("]: screen send cap 500kbps @10fps"));

  a_->holder().setScreenSendCap(0, 0);
  EXPECT_EQ(screen->GetParameters().encodings[0].max_bitrate_bps, 500000);
  EXPECT_TRUE(logs.contains("]: screen send cap 0kbps"));
  EXPECT_FALSE(logs.contains("SetBitrate failed"));
  EXPECT_FALSE(logs.contains("SetParameters failed"));

  // The cap holds the encoder down.
  a_->holder().setVideoSendCap(150000, 0, 0, false, 1.0);
  double target = -1;
  ASSERT_TRUE(a_->waitUntil([&] {
    auto report = statsOf(a_->holder().peerConnection().get());
    for (const auto* out : report->GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
      if (out->kind.is_defined() && *out->kind == "video" && out->target_bitrate.is_defined() &&
          *out->target_bitrate > 0) {
        target = *out->target_bitrate;
      }
    }
    return target > 0 && target <= 150000;
  })) << "target bitrate " << target;
}

// An encoder that takes no native frames (the stack's OpenH264 here, as after a fallback) on a
// scaled-down layer: the stream encoder crops and scales each texture frame itself. Every other
// frame's texture has taken a later image; those frames are dropped there, the others go out at
// the layer's size.
TEST_F(PeerHolderCallTest, TextureFramesWithoutPictureAreDroppedOnAScaledDownLayer) {
  internal::testing::CaptureTextureFrames frames;
  const std::shared_ptr<IVideoFrame> picture = frames.withPicture(320, 240, 0xFF2060A0);
  const std::shared_ptr<IVideoFrame> replaced = frames.laterImage(320, 240);
  // The source runs until the fixture's TearDown, past this body's locals: it keeps its own frames.
  camera_ = rtc::make_ref_counted<SyntheticVideoSource>(320, 240, [picture, replaced](int64_t frame) {
    return rtc::make_ref_counted<internal::D3D11TextureVideoFrameBuffer>(frame % 2 == 0 ? picture : replaced);
  });
  test_support::LogCapture logs(rtc::LS_ERROR);
  CallSide::Media media;
  media.camera = contextA_->factory()->CreateVideoTrack("camera", camera_.get());
  call(std::move(media), {});
  ASSERT_FALSE(HasFatalFailure());
  a_->holder().setVideoSendCap(1000000, 0, 30, false, 2.0);
  auto renderer = std::make_shared<CountingRenderer>();
  b_->holder().setVideoSink(renderer);
  camera_->start();

  ASSERT_TRUE(renderer->waitForFrames(10));
  EXPECT_EQ(renderer->lastWidth(), 160);
  ASSERT_TRUE(logs.waitFor("Cropping and scaling frame failed, dropping frame.", test_support::kPeerWait));
  const int64_t rendered = renderer->frames();
  ASSERT_TRUE(renderer->waitForFrames(rendered + 10));
}

TEST_F(PeerHolderCallTest, SwitchingVideoSendingBackOnRequestsAKeyFrame) {
  test_support::LogCapture logs;
  CallSide::Media media;
  media.camera = cameraTrack();
  media.screen = screenTrack();
  call(std::move(media), {});
  ASSERT_FALSE(HasFatalFailure());
  auto renderer = std::make_shared<CountingRenderer>();
  b_->holder().setVideoSink(renderer);
  ASSERT_TRUE(renderer->waitForFrames(5));
  auto video = senderOf(*a_, "stream-local");
  auto screen = senderOf(*a_, "halvo-screen");

  // A key frame request on its own makes the receiver decode a new key frame.
  const uint32_t keyFrames = keyFramesDecoded(b_->holder().peerConnection().get());
  requestSenderKeyFrame(video.get(), "test/video");
  EXPECT_TRUE(logs.contains("test/video: key frame requested"));
  ASSERT_TRUE(b_->waitUntil(
      [&] { return keyFramesDecoded(b_->holder().peerConnection().get()) > keyFrames; }));
  ASSERT_TRUE(renderer->waitForFrames(renderer->frames() + 5));

  a_->holder().setVideoSendEnabled(false);
  EXPECT_EQ(video->track(), nullptr);
  EXPECT_EQ(screen->track(), nullptr);
  EXPECT_TRUE(logs.contains("]: local video send off"));
  // The screen track given while sending is off waits off the sender.
  a_->holder().setScreenTrack(screenTrack_);
  EXPECT_EQ(screen->track(), nullptr);

  logs.clear();
  a_->holder().setVideoSendEnabled(true);
  EXPECT_NE(video->track(), nullptr);
  EXPECT_NE(screen->track(), nullptr);
  EXPECT_TRUE(logs.contains("PeerHolder/video: key frame requested"));
  EXPECT_TRUE(logs.contains("PeerHolder/screen: key frame requested"));
  EXPECT_TRUE(logs.contains("]: local video send on"));
  ASSERT_TRUE(renderer->waitForFrames(renderer->frames() + 5));

  // The same value again changes nothing on the senders and requests no key frame.
  logs.clear();
  a_->holder().setVideoSendEnabled(true);
  EXPECT_FALSE(logs.contains("key frame requested"));
  EXPECT_TRUE(logs.contains("]: local video send on"));
}

TEST_F(PeerHolderCallTest, XorCipherKeepsAnH264CallWorkingWhenBothSidesShareTheKey) {
  test_support::LogCapture logs;
  const std::string key = "00112233445566778899aabbccddeeff";
  CallSide::Media mediaA;
  mediaA.camera = cameraTrack();
  mediaA.microphone = microphoneTrack(*contextA_);
  mediaA.xorKey = key;
  CallSide::Media mediaB;
  mediaB.xorKey = key;
  makeSides(std::move(mediaA), std::move(mediaB));
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(logs.contains("FrameCrypto: [call/video] frame encryptor attached (key 16 bytes)"));
  EXPECT_TRUE(logs.contains("FrameCrypto: [call/audio] frame encryptor attached (key 16 bytes)"));
  EXPECT_FALSE(logs.contains(key));

  // The cipher reads H.264 NAL units: offer H.264 only.
  auto capabilities = contextA_->factory()->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO);
  std::vector<webrtc::RtpCodecCapability> h264;
  for (const auto& codec : capabilities.codecs) {
    if (codec.name == "H264") h264.push_back(codec);
  }
  if (h264.empty()) GTEST_SKIP() << "this stack build has no H.264 encoder";
  for (auto& transceiver : a_->holder().peerConnection()->GetTransceivers()) {
    if (transceiver->media_type() == cricket::MEDIA_TYPE_VIDEO) {
      ASSERT_TRUE(transceiver->SetCodecPreferences(h264).ok());
    }
  }
  negotiate();
  ASSERT_FALSE(HasFatalFailure());
  auto renderer = std::make_shared<CountingRenderer>();
  b_->holder().setVideoSink(renderer);
  ASSERT_TRUE(renderer->waitForFrames(10));
  EXPECT_EQ(renderer->lastWidth(), 320);
  EXPECT_TRUE(logs.contains("FrameCrypto: [call/video] frame decryptor attached (key 16 bytes)"));
  EXPECT_TRUE(logs.contains("FrameCrypto: [call/audio] frame decryptor attached (key 16 bytes)"));
}

TEST_F(PeerHolderCallTest, AnInBandChannelFromThePeerBecomesTheControlChannel) {
  test_support::LogCapture logs;
  call();
  ASSERT_FALSE(HasFatalFailure());
  class Recorder : public webrtc::DataChannelObserver {
   public:
    void OnStateChange() override {}
    void OnMessage(const webrtc::DataBuffer& buffer) override {
      std::lock_guard<std::mutex> lock(mutex);
      received.assign(buffer.data.cdata<char>(), buffer.data.size());
    }
    std::mutex mutex;
    std::string received;
  } recorder;
  webrtc::DataChannelInit init;
  auto created = a_->holder().peerConnection()->CreateDataChannelOrError("side-door", &init);
  ASSERT_TRUE(created.ok());
  rtc::scoped_refptr<webrtc::DataChannelInterface> sideDoor = created.MoveValue();
  sideDoor->RegisterObserver(&recorder);
  ASSERT_TRUE(b_->waitUntil([&] { return logs.contains("]: Remote DataChannel received: side-door"); }));
  // Logged next on the stack's thread, once the new channel is in place.
  EXPECT_TRUE(b_->waitUntil([&] { return logs.contains("]: Unregistering observer from old DataChannel"); }));
  ASSERT_TRUE(b_->waitUntil([&] { return b_->holder().isControlChannelOpen(); }));
  EXPECT_EQ(b_->holder().sendControlText("through the side door"), PeerHolder::kSendOk);
  ASSERT_TRUE(a_->waitUntil([&] {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    return recorder.received == "through the side door";
  }));
  sideDoor->UnregisterObserver();
}

// Negotiation inputs that the holder refuses, without a call around it.
class PeerHolderAloneTest : public ::testing::Test, public PeerHolder::Listener {
 protected:
  void SetUp() override {
    context_ = std::make_unique<RtcTestContext>("solo");
    holder_ = std::make_shared<PeerHolder>("42", context_->factory(), context_->configuration(),
                                           nullptr, nullptr, this, "", nullptr);
    ASSERT_TRUE(holder_->hasPeerConnection());
  }
  void TearDown() override {
    holder_->dispose();
    holder_.reset();
    context_.reset();
  }

  void onOfferCreated(const std::string&, const std::string& sdp) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      offer_ = sdp;
    }
    offered_.notify_all();
  }
  std::string waitForOffer() {
    std::unique_lock<std::mutex> lock(mutex_);
    offered_.wait_for(lock, test_support::kPeerWait, [this] { return !offer_.empty(); });
    return offer_;
  }
  void onAnswerCreated(const std::string&, const std::string&) override {}
  void onIceCandidate(const std::string&, const std::string&, const std::string&, int) override {}
  void onRemoteVideoTrack(const std::string&) override {}
  void onRemoteAudioTrack(const std::string&) override {}
  void onRemoteScreenTrack(const std::string&) override {}
  void onRemoteScreenFrame(const std::string&, int, int) override {}
  bool onRemoteVideoFrame(const std::string&, const std::shared_ptr<IVideoFrame>&) override {
    return true;
  }
  void onPeerConnectionStateChanged(const std::string&,
                                    webrtc::PeerConnectionInterface::PeerConnectionState) override {}
  void onDataChannelMessage(const std::string&, const std::string&) override {}
  void onDataChannelBinary(const std::string&, const uint8_t*, size_t) override {}
  void onPeerStats(const std::string&, const StreamStats&, const StreamStats&) override {}
  void onInputDropped(const std::string& peerId, size_t count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped_.push_back(peerId + ":" + std::to_string(count));
  }
  std::vector<std::string> dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }

  std::unique_ptr<RtcTestContext> context_;
  std::shared_ptr<PeerHolder> holder_;
  std::mutex mutex_;
  std::condition_variable offered_;
  std::string offer_;
  std::vector<std::string> dropped_;
};

// An offer is ours once the stack holds it as the local description (have-local-offer); one
// still being made is not, so an offer that crosses it wins and the half-made one is dropped with
// its holder.
TEST_F(PeerHolderAloneTest, AnOfferCountsAsOursOnceItIsTheLocalDescription) {
  test_support::LogCapture logs;
  EXPECT_FALSE(holder_->hasLocalOffer());
  // Asked for inside one task of the signaling thread: the stack completes the offer in a later one.
  const bool oursWhileMade = context_->signalingThread()->BlockingCall([this] {
    holder_->createOffer();
    return holder_->hasLocalOffer();
  });
  EXPECT_FALSE(oursWhileMade);
  ASSERT_FALSE(waitForOffer().empty());
  ASSERT_TRUE(logs.waitFor("PeerHolder [42]: Set local description success", test_support::kPeerWait));
  EXPECT_TRUE(holder_->hasLocalOffer());
  holder_->dispose();
  EXPECT_FALSE(holder_->hasLocalOffer());
}

TEST_F(PeerHolderAloneTest, AnyTypeOtherThanExactlyOfferIsAppliedAsAnAnswer) {
  test_support::LogCapture logs;
  auto other = std::make_shared<PeerHolder>("7", context_->factory(), context_->configuration(),
                                            nullptr, nullptr, this, "", nullptr);
  struct DisposeOnExit {
    PeerHolder& holder;
    ~DisposeOnExit() { holder.dispose(); }
  } disposeOther{*other};
  other->createOffer();
  const std::string offer = waitForOffer();
  ASSERT_FALSE(offer.empty());
  for (const char* type : {"Offer", "pranswer"}) {
    logs.clear();
    holder_->setRemoteDescription(offer, type);
    // An offer's text taken as an answer in a stable connection is refused.
    ASSERT_TRUE(logs.waitFor("PeerHolder [42]: Set remote description failed", test_support::kPeerWait))
        << type;
    EXPECT_TRUE(logs.contains(std::string("PeerHolder [42]: Setting remote ") + type));
  }
  logs.clear();
  holder_->setRemoteDescription(offer, "offer");
  EXPECT_TRUE(logs.waitFor("PeerHolder [42]: Set remote description success", test_support::kPeerWait));
}

TEST_F(PeerHolderAloneTest, RefusesUnparsableDescriptionsAndCandidatesWithTheParsersReason) {
  test_support::LogCapture logs;
  const std::string sdp =
      "v=0\r\nbroken\r\na=rtpmap:49 flexfec-03/90000\r\na=rtcp-fb:49 goog-remb\r\n"
      "a=rtcp-fb:49 x-halvo-rtxfec\r\n";
  holder_->setRemoteDescription(sdp, "offer");
  EXPECT_TRUE(logs.contains(
      "PeerHolder [42]: remote offer flexfec-03 pt=49 rtcp-fb: [goog-remb] [x-halvo-rtxfec] "
      "x-halvo-rtxfec=yes"));
  EXPECT_TRUE(logs.contains("PeerHolder [42]: Failed to parse SDP: "));
  holder_->addIceCandidate("candidate:not a candidate", "0", 0);
  EXPECT_TRUE(logs.contains("PeerHolder [42]: Failed to parse ICE candidate: "));

  // A good candidate before any remote description is refused by the stack and simply gone.
  logs.clear();
  holder_->addIceCandidate("candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", "0", 0);
  for (const auto& entry : logs.entries()) EXPECT_EQ(entry.text.find("PeerHolder [42]"), std::string::npos) << entry.text;
}

// A data channel whose state, buffered amount and send answers a test sets; it keeps the
// texts it accepted and the observer registered on it, through which the test plays the stack's
// events.
class FakeChannel : public webrtc::DataChannelInterface {
 public:
  void RegisterObserver(webrtc::DataChannelObserver* observer) override { this->observer = observer; }
  void UnregisterObserver() override { observer = nullptr; }
  std::string label() const override { return "remote-control"; }
  bool reliable() const override { return true; }
  int id() const override { return 0; }
  DataState state() const override { return state_; }
  uint32_t messages_sent() const override { return 0; }
  uint64_t bytes_sent() const override { return 0; }
  uint32_t messages_received() const override { return 0; }
  uint64_t bytes_received() const override { return 0; }
  uint64_t buffered_amount() const override {
    if (onBufferedRead) {
      std::function<uint64_t()> read = std::move(onBufferedRead);
      onBufferedRead = nullptr;
      return read();
    }
    return buffered;
  }
  void Close() override {}
  bool Send(const webrtc::DataBuffer& buffer) override {
    state_ = stateAfterSend;
    if (accept) sent.emplace_back(buffer.data.cdata<char>(), buffer.data.size());
    return accept;
  }

  DataState state_ = kOpen;
  DataState stateAfterSend = kOpen;
  bool accept = true;
  uint64_t buffered = 0;
  // Answers the next read of the buffered amount in place of `buffered`.
  mutable std::function<uint64_t()> onBufferedRead;
  std::vector<std::string> sent;
  webrtc::DataChannelObserver* observer = nullptr;
};

// The stack's factory, with two changes for a holder under test: the observer of each connection
// it makes is kept, so that the test can hand the holder an in-band channel, and each connection
// is closed before the holder gets it, so that none of the holder's own channels can be made.
class ClosedConnectionFactory : public webrtc::PeerConnectionFactoryInterface {
 public:
  explicit ClosedConnectionFactory(rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> real)
      : real_(std::move(real)) {}

  void SetOptions(const Options& options) override { real_->SetOptions(options); }
  webrtc::RTCErrorOr<rtc::scoped_refptr<webrtc::PeerConnectionInterface>> CreatePeerConnectionOrError(
      const webrtc::PeerConnectionInterface::RTCConfiguration& configuration,
      webrtc::PeerConnectionDependencies dependencies) override {
    observer = dependencies.observer;
    auto created = real_->CreatePeerConnectionOrError(configuration, std::move(dependencies));
    if (created.ok()) created.value()->Close();
    return created;
  }
  rtc::scoped_refptr<webrtc::MediaStreamInterface> CreateLocalMediaStream(const std::string& id) override {
    return real_->CreateLocalMediaStream(id);
  }
  rtc::scoped_refptr<webrtc::AudioSourceInterface> CreateAudioSource(const cricket::AudioOptions& options) override {
    return real_->CreateAudioSource(options);
  }
  rtc::scoped_refptr<webrtc::VideoTrackInterface> CreateVideoTrack(
      const std::string& label, webrtc::VideoTrackSourceInterface* source) override {
    return real_->CreateVideoTrack(label, source);
  }
  rtc::scoped_refptr<webrtc::AudioTrackInterface> CreateAudioTrack(const std::string& label,
                                                                   webrtc::AudioSourceInterface* source) override {
    return real_->CreateAudioTrack(label, source);
  }
  void StopAecDump() override { real_->StopAecDump(); }

  webrtc::PeerConnectionObserver* observer = nullptr;

 private:
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> real_;
};

// A holder whose connection made no channels of its own; the test gives it fake ones as in-band
// channels from the peer, and plays their events on the signaling thread.
class PeerHolderFakeChannelTest : public PeerHolderAloneTest {
 protected:
  void SetUp() override {
    context_ = std::make_unique<RtcTestContext>("fake-channel");
    factory_ = rtc::make_ref_counted<ClosedConnectionFactory>(context_->factory());
    holder_ = std::make_shared<PeerHolder>("42", factory_, context_->configuration(), nullptr, nullptr, this, "",
                                           nullptr);
    ASSERT_TRUE(holder_->hasPeerConnection());
    ASSERT_NE(factory_->observer, nullptr);
  }
  void TearDown() override {
    holder_->dispose();
    holder_.reset();
    // The factory's proxy goes before the threads it is bound to.
    factory_ = nullptr;
    context_.reset();
  }

  rtc::scoped_refptr<FakeChannel> giveChannel(webrtc::DataChannelInterface::DataState state) {
    auto channel = rtc::make_ref_counted<FakeChannel>();
    channel->state_ = state;
    onSignaling([&] { factory_->observer->OnDataChannel(channel); });
    return channel;
  }
  // The channel's state changes, as the stack reports it.
  void changeState(FakeChannel& channel, webrtc::DataChannelInterface::DataState state) {
    channel.state_ = state;
    onSignaling([&] { channel.observer->OnStateChange(); });
  }
  void onSignaling(const std::function<void()>& task) {
    context_->signalingThread()->BlockingCall([&] { task(); });
  }

  rtc::scoped_refptr<ClosedConnectionFactory> factory_;
};

// Without a control channel (its creation failed) no input can ever be sent: it is refused at
// once instead of waiting for good.
TEST_F(PeerHolderFakeChannelTest, InputWithoutAnyControlChannelIsRefused) {
  EXPECT_FALSE(holder_->isControlChannelOpen());
  EXPECT_EQ(holder_->sendInput("kbd:1"), PeerHolder::kSendNotOpen);
  EXPECT_EQ(holder_->sendCoalescedInput("cpos:1"), PeerHolder::kSendNotOpen);
  holder_->dispose();
  EXPECT_TRUE(dropped().empty());
}

// Input whose sends returned 0 while it waited for the channel, and that the channel's close or
// the holder's disposal then drops, is reported with its number; nothing else is.
TEST_F(PeerHolderFakeChannelTest, WaitingInputThatIsDroppedIsReported) {
  rtc::scoped_refptr<FakeChannel> first = giveChannel(webrtc::DataChannelInterface::kConnecting);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(holder_->sendInput("kbd:" + std::to_string(i)), PeerHolder::kSendOk);
  EXPECT_EQ(holder_->sendCoalescedInput("cpos:1"), PeerHolder::kSendOk);
  EXPECT_EQ(holder_->sendCoalescedInput("cpos:2"), PeerHolder::kSendOk);
  EXPECT_TRUE(dropped().empty());
  // The channel closes without ever opening.
  changeState(*first, webrtc::DataChannelInterface::kClosed);
  EXPECT_EQ(dropped(), std::vector<std::string>{"42:4"});
  EXPECT_EQ(holder_->sendInput("kbd:late"), PeerHolder::kSendNotOpen);

  // A new channel from the peer: input waits for it again, until the holder is disposed.
  rtc::scoped_refptr<FakeChannel> second = giveChannel(webrtc::DataChannelInterface::kConnecting);
  EXPECT_EQ(holder_->sendInput("kbd:3"), PeerHolder::kSendOk);
  EXPECT_EQ(holder_->sendInput("kbd:4"), PeerHolder::kSendOk);
  holder_->dispose();
  holder_->dispose();
  EXPECT_EQ(dropped(), (std::vector<std::string>{"42:4", "42:2"}));
  EXPECT_TRUE(first->sent.empty());
  EXPECT_TRUE(second->sent.empty());
}

// The channel drains between the read of its buffered amount and the store of the coalesced
// text: the drain notice finds the text's lock taken. The text still goes out then, not with the
// next input.
TEST_F(PeerHolderFakeChannelTest, ACoalescedTextStoredAsTheChannelDrainsStillGoesOut) {
  rtc::scoped_refptr<FakeChannel> channel = giveChannel(webrtc::DataChannelInterface::kOpen);
  channel->buffered = 4096;
  EXPECT_EQ(holder_->sendCoalescedInput("cpos:1"), PeerHolder::kSendOk);
  EXPECT_TRUE(channel->sent.empty());
  // The next read answers the amount it found just before the drain, whose notice runs on the
  // stack's thread while that read's caller still holds the lock.
  channel->onBufferedRead = [&] {
    channel->buffered = 0;
    onSignaling([&] { channel->observer->OnBufferedAmountChange(4096); });
    return uint64_t{4096};
  };
  EXPECT_EQ(holder_->sendCoalescedInput("cpos:2"), PeerHolder::kSendOk);
  EXPECT_EQ(channel->sent, std::vector<std::string>{"cpos:2"});

  // A notice that finds the lock free sends the text itself.
  channel->buffered = 4096;
  EXPECT_EQ(holder_->sendCoalescedInput("cpos:3"), PeerHolder::kSendOk);
  channel->buffered = 0;
  onSignaling([&] { channel->observer->OnBufferedAmountChange(4096); });
  EXPECT_EQ(channel->sent, (std::vector<std::string>{"cpos:2", "cpos:3"}));
}

TEST(PeerHolderSendStepTest, ARefusedSendOnAnOpenChannelIsBufferFullAndOnAClosedOneNotOpen) {
  test_support::LogCapture logs;
  auto channel = rtc::make_ref_counted<FakeChannel>();
  channel->buffered = 1234;
  EXPECT_EQ(PeerHolder::sendOnChannel(channel.get(), webrtc::DataBuffer("a"), "P [1"), 0);
  channel->accept = false;
  EXPECT_EQ(PeerHolder::sendOnChannel(channel.get(), webrtc::DataBuffer("abc"), "P [1"), 105);
  EXPECT_TRUE(logs.contains("P [1]: DataChannel send buffer full, buffered=1234 size=3"));
  channel->stateAfterSend = webrtc::DataChannelInterface::kClosing;
  EXPECT_EQ(PeerHolder::sendOnChannel(channel.get(), webrtc::DataBuffer("abc"), "P [1"), 4);
  EXPECT_EQ(PeerHolder::sendOnChannel(channel.get(), webrtc::DataBuffer("abc"), "P [1"), 4);
  EXPECT_TRUE(logs.contains("P [1]: DataChannel not open, state=closing"));
  EXPECT_EQ(PeerHolder::sendOnChannel(nullptr, webrtc::DataBuffer("abc"), "P [1"), 4);
}

}  // namespace
}  // namespace halvo
