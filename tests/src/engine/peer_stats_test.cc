#include "engine/peer_stats.h"

#include <memory>
#include <string>

#include "api/stats/rtcstats_objects.h"
#include "gtest/gtest.h"
#include "streaming/video/video_frame_impl.h"
#include "tests/src/engine/peer_test_support.h"
#include "tests/support/log_capture.h"

namespace halvo {
namespace {

constexpr int64_t kTs = 5000000;  // report time in microseconds

// Builds standard statistics reports one object at a time.
class ReportBuilder {
 public:
  ReportBuilder() : report_(webrtc::RTCStatsReport::Create(kTs)) {}

  ReportBuilder& codec(const std::string& id, const std::string& mime) {
    auto codec = std::make_unique<webrtc::RTCCodecStats>(id, kTs);
    codec->mime_type = mime;
    report_->AddStats(std::move(codec));
    return *this;
  }
  webrtc::RTCInboundRTPStreamStats& inbound(const std::string& id, const std::string& kind) {
    auto stats = std::make_unique<webrtc::RTCInboundRTPStreamStats>(id, kTs);
    stats->kind = kind;
    return *report_->TryAddStats(std::move(stats));
  }
  webrtc::RTCOutboundRTPStreamStats& outbound(const std::string& id, const std::string& kind) {
    auto stats = std::make_unique<webrtc::RTCOutboundRTPStreamStats>(id, kTs);
    stats->kind = kind;
    return *report_->TryAddStats(std::move(stats));
  }
  webrtc::RTCRemoteInboundRtpStreamStats& remoteInbound(const std::string& id, int64_t timestampUs) {
    return *report_->TryAddStats(std::make_unique<webrtc::RTCRemoteInboundRtpStreamStats>(id, timestampUs));
  }
  webrtc::RTCIceCandidatePairStats& pair(const std::string& id) {
    return *report_->TryAddStats(std::make_unique<webrtc::RTCIceCandidatePairStats>(id, kTs));
  }
  ReportBuilder& remoteCandidate(const std::string& id, const std::string& address, int port) {
    auto candidate = std::make_unique<webrtc::RTCRemoteIceCandidateStats>(id, kTs);
    candidate->address = address;
    candidate->port = port;
    candidate->protocol = "udp";
    candidate->candidate_type = "srflx";
    report_->AddStats(std::move(candidate));
    return *this;
  }
  ReportBuilder& localCandidate(const std::string& id) {
    auto candidate = std::make_unique<webrtc::RTCLocalIceCandidateStats>(id, kTs);
    candidate->candidate_type = "host";
    report_->AddStats(std::move(candidate));
    return *this;
  }
  ReportBuilder& audioSource(const std::string& id, double level) {
    auto source = std::make_unique<webrtc::RTCAudioSourceStats>(id, kTs);
    source->kind = "audio";
    source->audio_level = level;
    report_->AddStats(std::move(source));
    return *this;
  }
  const webrtc::RTCStatsReport& get() const { return *report_; }

 private:
  rtc::scoped_refptr<webrtc::RTCStatsReport> report_;
};

struct Converted {
  StreamStats receive;
  StreamStats send;
};

class PeerStatsTest : public ::testing::Test {
 protected:
  Converted convert(const ReportBuilder& report, int64_t nowMs,
                    std::shared_ptr<IVideoRenderer> renderer = nullptr) {
    Converted out;
    collector_.convert(report.get(), nowMs, "9", renderer, &out.receive, &out.send);
    return out;
  }
  PeerStatsCollector collector_{"PeerHolder [9"};
};

TEST_F(PeerStatsTest, BitratesComeFromByteGrowthOverTheElapsedTime) {
  ReportBuilder first;
  first.inbound("in-v", "video").bytes_received = 100000;
  first.outbound("out-a", "audio").bytes_sent = 4000;
  Converted a = convert(first, 10000);
  EXPECT_EQ(a.receive.videoBitrateKbps, 0);  // no previous report
  EXPECT_EQ(a.receive.userId, "9");

  ReportBuilder second;
  second.inbound("in-v", "video").bytes_received = 225000;
  second.outbound("out-a", "audio").bytes_sent = 8000;
  Converted b = convert(second, 11000);
  EXPECT_EQ(b.receive.videoBitrateKbps, 1000);
  EXPECT_EQ(b.send.audioBitrateKbps, 32);
  EXPECT_EQ(b.receive.videoBytesReceived, 225000);

  // A counter that went backwards gives no bitrate and becomes the new baseline.
  ReportBuilder restarted;
  restarted.inbound("in-v", "video").bytes_received = 1000;
  EXPECT_EQ(convert(restarted, 12000).receive.videoBitrateKbps, 0);
  ReportBuilder after;
  after.inbound("in-v", "video").bytes_received = 126000;
  EXPECT_EQ(convert(after, 13000).receive.videoBitrateKbps, 1000);
}

TEST_F(PeerStatsTest, SeveralInboundVideoStreamsAddTheirBytesAndTheLastGivesTheRest) {
  ReportBuilder first;
  first.inbound("in-1", "video").bytes_received = 0;
  first.inbound("in-2", "video").bytes_received = 0;
  convert(first, 1000);
  ReportBuilder second;
  auto& camera = second.inbound("in-1", "video");
  camera.bytes_received = 50000;
  camera.frame_width = 640;
  auto& screen = second.inbound("in-2", "video");
  screen.bytes_received = 75000;
  screen.frame_width = 1920;
  Converted c = convert(second, 2000);
  EXPECT_EQ(c.receive.videoBitrateKbps, 1000);
  EXPECT_EQ(c.receive.width, 1920);
}

TEST_F(PeerStatsTest, CodecTextsFallBackToTheLastKnownAndTheUplinkLineLogsOnlyChanges) {
  test_support::LogCapture logs(rtc::LS_WARNING);
  ReportBuilder h264;
  h264.codec("c-v", "video/H264").codec("c-a", "audio/opus");
  auto& video = h264.outbound("out-v", "video");
  video.codec_id = "c-v";
  video.encoder_implementation = "OpenH264";
  h264.outbound("out-a", "audio").codec_id = "c-a";
  auto& in = h264.inbound("in-v", "video");
  in.codec_id = "c-v";
  in.decoder_implementation = "FFmpeg";
  Converted a = convert(h264, 1000);
  EXPECT_EQ(a.send.videoCodec, "H264");
  EXPECT_EQ(a.send.audioCodec, "opus");
  EXPECT_EQ(a.send.codecImplementation, "OpenH264");
  EXPECT_EQ(a.receive.videoCodec, "H264");
  EXPECT_EQ(a.receive.codecImplementation, "FFmpeg");
  EXPECT_EQ(logs.count("PeerHolder [9]: uplink codec=H264 encoder=OpenH264 audio=opus"), 1u);

  // No codec objects at all: the names of the previous report stay.
  ReportBuilder bare;
  bare.outbound("out-v", "video");
  bare.inbound("in-v", "video");
  Converted b = convert(bare, 2000);
  EXPECT_EQ(b.send.videoCodec, "H264");
  EXPECT_EQ(b.receive.videoCodec, "H264");
  EXPECT_EQ(b.receive.codecImplementation, "FFmpeg");
  EXPECT_EQ(logs.count("uplink codec="), 1u);

  ReportBuilder vp8;
  vp8.codec("c-v", "video/VP8");
  auto& switched = vp8.outbound("out-v", "video");
  switched.codec_id = "c-v";
  switched.encoder_implementation = "libvpx";
  convert(vp8, 3000);
  convert(vp8, 4000);
  EXPECT_EQ(logs.count("PeerHolder [9]: uplink codec=VP8 encoder=libvpx audio=opus"), 1u);
}

TEST_F(PeerStatsTest, TheFirstUplinkLineNamesMissingTextsAsNone) {
  test_support::LogCapture logs(rtc::LS_WARNING);
  ReportBuilder report;
  auto& video = report.outbound("out-v", "video");
  video.encoder_implementation = "libvpx";
  convert(report, 1000);
  EXPECT_TRUE(logs.contains("PeerHolder [9]: uplink codec=<none> encoder=libvpx audio=<none>"));
}

TEST_F(PeerStatsTest, SelectedPairGivesTheAddressOnlyFromThisReport) {
  ReportBuilder with;
  with.remoteCandidate("rc", "203.0.113.7", 40000).localCandidate("lc");
  auto& unnominated = with.pair("p1");
  unnominated.current_round_trip_time = 0.5;
  auto& selected = with.pair("p2");
  selected.nominated = true;
  selected.remote_candidate_id = "rc";
  selected.local_candidate_id = "lc";
  selected.current_round_trip_time = 0.020;
  Converted a = convert(with, 1000);
  for (const StreamStats* record : {&a.receive, &a.send}) {
    EXPECT_EQ(record->remoteAddress, "203.0.113.7");
    EXPECT_EQ(record->remotePort, 40000);
    EXPECT_EQ(record->transportProtocol, "udp");
    EXPECT_EQ(record->remoteCandidateType, "srflx");
    EXPECT_EQ(record->localCandidateType, "host");
  }
  EXPECT_DOUBLE_EQ(a.receive.rttMs, 20);
  // No remote-inbound report: the send round-trip time is the pair's.
  EXPECT_DOUBLE_EQ(a.send.rttMs, 20);

  ReportBuilder without;
  auto& none = without.pair("p1");
  none.current_round_trip_time = 0.030;  // not nominated: still the round-trip time
  Converted b = convert(without, 2000);
  EXPECT_EQ(b.receive.remoteAddress, "");
  EXPECT_EQ(b.receive.remotePort, 0);
  EXPECT_EQ(b.receive.transportProtocol, "");
  EXPECT_EQ(b.send.localCandidateType, "");
  EXPECT_DOUBLE_EQ(b.receive.rttMs, 30);
}

TEST_F(PeerStatsTest, RemoteInboundReportsFillTheSendRecord) {
  ReportBuilder report;
  auto& first = report.remoteInbound("ri-1", 7000000);
  first.round_trip_time = 0.040;
  first.fraction_lost = 0.25;
  first.packets_lost = 5;
  auto& second = report.remoteInbound("ri-2", 8000000);
  second.round_trip_time = 0.010;
  second.fraction_lost = -1;
  second.packets_lost = -3;
  report.pair("p").current_round_trip_time = 0.005;
  report.audioSource("as", 0.3);
  Converted c = convert(report, 1000);
  EXPECT_DOUBLE_EQ(c.send.rttMs, 40);
  EXPECT_DOUBLE_EQ(c.send.lossRate, 0.25);
  EXPECT_EQ(c.send.packetsLost, 5);
  EXPECT_DOUBLE_EQ(c.send.remoteReportTimeMs, 8000);
  EXPECT_DOUBLE_EQ(c.send.audioLevel, 0.3);
  EXPECT_DOUBLE_EQ(c.receive.rttMs, 5);
}

// A call receives a camera and a screen stream; whichever id sorts last, the one that decodes
// frames describes the video, so an idle camera never hides the screen's first frames.
TEST_F(PeerStatsTest, TheDecodingVideoStreamDescribesTheVideoWhateverTheOrder) {
  for (const bool idleLast : {true, false}) {
    SCOPED_TRACE(idleLast);
    ReportBuilder report;
    auto& screen = report.inbound(idleLast ? "in-a-screen" : "in-z-screen", "video");
    screen.frames_decoded = 12;
    screen.frames_per_second = 15;
    screen.frame_width = 480;
    screen.frame_height = 360;
    auto& camera = report.inbound(idleLast ? "in-z-camera" : "in-a-camera", "video");
    camera.frames_decoded = 0;
    camera.frames_per_second = 0;
    Converted c = convert(report, 1000);
    EXPECT_EQ(c.receive.framesDecoded, 12u);
    EXPECT_DOUBLE_EQ(c.receive.fps, 15);
    EXPECT_EQ(c.receive.width, 480);
  }
}

TEST_F(PeerStatsTest, InboundStreamsFillTheReceiveRecord) {
  ReportBuilder report;
  auto& video = report.inbound("in-v", "video");
  video.frames_per_second = 29.5;
  video.frame_width = 1280;
  video.frame_height = 720;
  video.frames_decoded = 300;
  video.total_freezes_duration = 1.5;
  video.jitter = 0.004;
  video.packets_lost = 3;
  video.packets_received = 900;
  video.nack_count = 7;
  auto& audio = report.inbound("in-a", "audio");
  audio.packets_received = 500;
  audio.audio_level = 0.2;
  audio.total_interruption_duration = 0.25;
  audio.jitter = 0.010;
  audio.packets_lost = -1;
  Converted c = convert(report, 1000);
  EXPECT_DOUBLE_EQ(c.receive.fps, 29.5);
  EXPECT_EQ(c.receive.width, 1280);
  EXPECT_EQ(c.receive.height, 720);
  EXPECT_EQ(c.receive.framesDecoded, 300u);
  EXPECT_DOUBLE_EQ(c.receive.freezeDurationMs, 1500);
  EXPECT_DOUBLE_EQ(c.receive.jitterMs, 10);
  EXPECT_EQ(c.receive.packetsLost, 2);
  EXPECT_EQ(c.receive.packets, 1400);
  EXPECT_EQ(c.receive.nackCount, 7);
  EXPECT_EQ(c.receive.audioPacketsReceived, 500u);
  EXPECT_DOUBLE_EQ(c.receive.audioLevel, 0.2);
  EXPECT_DOUBLE_EQ(c.receive.audioInterruptionMs, 250);
  // Nothing outbound or remote: those stay unmeasured.
  EXPECT_EQ(c.send.packets, -1);
  EXPECT_EQ(c.send.jitterMs, -1);
  EXPECT_EQ(c.send.remoteReportTimeMs, -1);
}

TEST_F(PeerStatsTest, RenderedFrameRateNeedsTheSameCountingRendererTwice) {
  auto renderer = std::make_shared<test_support::CountingRenderer>(true);
  std::shared_ptr<IVideoFrame> frame =
      VideoFrameImpl::createI420(2, 2, nullptr, 2, nullptr, 1, nullptr, 1, 0, 0);
  ReportBuilder empty;
  EXPECT_EQ(convert(empty, 1000, renderer).receive.renderFps, -1);  // no baseline yet
  for (int i = 0; i < 30; ++i) renderer->renderFrame(frame);
  EXPECT_DOUBLE_EQ(convert(empty, 2000, renderer).receive.renderFps, 30);
  // Another renderer starts a new baseline.
  auto other = std::make_shared<test_support::CountingRenderer>(true);
  EXPECT_EQ(convert(empty, 3000, other).receive.renderFps, -1);
  // A renderer that counts nothing never gives a rate.
  auto window = std::make_shared<test_support::CountingRenderer>(false);
  convert(empty, 4000, window);
  EXPECT_EQ(convert(empty, 5000, window).receive.renderFps, -1);
}

}  // namespace
}  // namespace halvo
