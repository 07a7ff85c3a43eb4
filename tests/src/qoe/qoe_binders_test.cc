/*
 * Checks the binders that turn callbacks from calls, live streams and on-demand playback into
 * quality records. A test calls a binder as media code would, the binder writes through a session
 * manager into a capture sink, and the test reads back names, order and fields of the records. The
 * binder fixtures share a fake clock, so costs and report windows are exact sums of the advances.
 * Within a session the records build on what came before: first frames already seen, the running
 * reconnect episode, the last error and the open report window.
 */
#include "qoe/qoe_binders.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/src/qoe/qoe_test_support.h"

namespace halvo::qoe {
namespace {

using testing::CaptureSink;
using testing::FakeQoeClock;
using testing::flag;
using testing::integer;
using testing::number;
using testing::text;
using Names = std::vector<std::string>;

class BinderTest : public ::testing::Test {
 protected:
  BinderTest() {
    QoeSessionManager::Options options;
    options.sink = sink_;
    options.clock = clock_;
    manager_ = std::make_shared<QoeSessionManager>(std::move(options));
  }
  // Looked up afresh each time the binder asks, so clearing enabled_ takes the manager away from a
  // binder that already exists.
  QoeBinder::SessionManagerProvider provider() {
    return [this] { return enabled_ ? manager_ : nullptr; };
  }
  QoeBinder::ClockProvider clock() {
    return [this] { return clock_->monotonicMs(); };
  }
  // Records whose event name (or type name) is `name`.
  std::vector<QoeRecord> named(const std::string& name) const {
    std::vector<QoeRecord> out;
    for (const QoeRecord& r : sink_->records()) {
      if ((r.eventType ? *r.eventType : qoeRecordTypeName(r.type)) == name) out.push_back(r);
    }
    return out;
  }
  QoeRecord last() const { return sink_->records().back(); }

  std::shared_ptr<FakeQoeClock> clock_ = std::make_shared<FakeQoeClock>();
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<QoeSessionManager> manager_;
  bool enabled_ = true;
};

QoeCallOptions options(const std::string& callType) {
  QoeCallOptions o;
  o.callType = callType;
  o.businessVhost = "vh";
  o.targetVideoFps = 30;
  o.targetVideoBitrateKbps = 2500;
  o.targetVideoWidth = 1920;
  o.targetVideoHeight = 1080;
  return o;
}

class CallBinderTest : public BinderTest {
 protected:
  void join(const std::string& callType = "ONE_TO_ONE") {
    binder_.beginSession(std::string("room"), std::string("me"), 3, options(callType));
    clock_->advance(120);
    binder_.onJoinSuccess(std::string("room"), std::string("me"), 120, 3, options(callType));
  }
  QoeCallBinder binder_{provider(), clock()};
};

// With the provider returning null, the whole call sequence must pass without a record, and no
// session counts as open, so callers need not check first whether recording is enabled.
TEST_F(CallBinderTest, WithoutASessionManagerNothingIsRecorded) {
  enabled_ = false;
  binder_.beginSession(std::string("room"), std::nullopt, 0, options("GROUP"));
  binder_.onJoinSuccess(std::string("room"), std::nullopt, 5, 0, options("GROUP"));
  binder_.onError(101);
  binder_.onFirstRemoteVideoFrame("u", 1, 1, 5);
  binder_.endSession("USER_STOP");
  EXPECT_TRUE(sink_->records().empty());
  EXPECT_FALSE(binder_.hasOpenSession());
}

TEST_F(CallBinderTest, OneToOneJoinFirstFramesAndEnd) {
  join();
  binder_.onFirstRemoteVideoFrame("peer", 1280, 720, 900);
  // A one-to-one call records the first remote video frame once. This repeat is dropped, so
  // firstFrameCostMs at the end stays 900 rather than 950.
  binder_.onFirstRemoteVideoFrame("peer", 1280, 720, 950);
  binder_.onFirstRemoteAudioFrame("", 800);
  binder_.onJoinSuccess(std::string("room"), std::string("me"), 130, 3, options("ONE_TO_ONE"));
  binder_.endSession("");
  EXPECT_EQ(sink_->names(), (Names{"session_start", "JOIN_START", "JOIN_SUCCESS", "FIRST_VIDEO_FRAME",
                                   "FIRST_AUDIO_FRAME", "session_end"}));
  const QoeRecord start = named("session_start")[0];
  EXPECT_EQ(start.sessionType, QOE_RTC_CALL);
  EXPECT_EQ(text(start, "callType"), "ONE_TO_ONE");
  EXPECT_EQ(text(start, "businessVhost"), "vh");
  EXPECT_EQ(integer(start, "targetVideoBitrateKbps"), 2500);
  EXPECT_EQ(text(start, "roomId"), "room");
  EXPECT_EQ(text(start, "role"), "broadcaster");
  const QoeRecord join = named("JOIN_SUCCESS")[0];
  EXPECT_EQ(integer(join, "costMs"), 120);
  // Joining does not yet count as connected: this record still says CONNECTING, and the first
  // video frame record below is the one that shows CONNECTED.
  EXPECT_EQ(text(join, "connectionState"), "CONNECTING");
  const QoeRecord video = named("FIRST_VIDEO_FRAME")[0];
  EXPECT_EQ(text(video, "peerUserId"), "<none>");
  EXPECT_EQ(integer(video, "width"), 1280);
  EXPECT_EQ(text(video, "mediaState"), "FLOWING");
  EXPECT_EQ(text(video, "connectionState"), "CONNECTED");
  const QoeRecord end = named("session_end")[0];
  EXPECT_EQ(text(end, "endReason"), "USER_STOP");
  EXPECT_EQ(integer(end, "firstFrameCostMs"), 900);
  EXPECT_EQ(integer(end, "reconnectCount"), 0);
  EXPECT_EQ(end.fields.find("errorCode"), nullptr);
}

TEST_F(CallBinderTest, GroupFirstFramesArePerPeerAndAgainAfterRejoin) {
  join("GROUP");
  binder_.onUserJoined("a");
  binder_.onUserJoined("a");
  binder_.onFirstRemoteVideoFrame("a", 0, 0, 300);
  binder_.onFirstRemoteVideoFrame("b", 0, 0, 310);
  // Group calls remember first frames per peer, so this repeat is dropped. Leaving clears the
  // entry for a, and its next frame counts as first again: a, b, a gives three records.
  binder_.onFirstRemoteVideoFrame("a", 0, 0, 320);
  binder_.onUserLeave("a", "QUIT");
  binder_.onFirstRemoteVideoFrame("a", 0, 0, 330);
  const std::vector<QoeRecord> frames = named("FIRST_VIDEO_FRAME");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(text(frames[0], "peerUserId"), "a");
  EXPECT_EQ(frames[0].fields.find("width"), nullptr);
  EXPECT_EQ(text(frames[2], "peerUserId"), "a");
  EXPECT_EQ(named("REMOTE_USER_JOIN").size(), 1u);
  const QoeRecord leave = named("REMOTE_USER_LEAVE")[0];
  EXPECT_EQ(text(leave, "leaveReason"), "QUIT");
  EXPECT_EQ(leave.fields.find("connectionState"), nullptr);
}

TEST_F(CallBinderTest, OverlappingReconnectsMakeOneEpisode) {
  join("GROUP");
  binder_.onFirstRemoteVideoFrame("", 0, 0, 100);
  // Opens the episode. Starts that come while it runs join it without a new RECONNECT_START, so
  // reconnectCount ends at 1.
  binder_.onReconnectStart("SIGNALING", "");
  clock_->advance(500);
  binder_.onReconnectStart("REMOTE_SUBSCRIBE", "p1");
  // Repeats a pending pair of scope and peer. One later success clears it, so pending items behave
  // as a set and are not counted.
  binder_.onReconnectStart("SIGNALING", "");
  clock_->advance(700);
  binder_.onReconnectSucceeded("SIGNALING", "");
  // SIGNALING recovers first, but the episode ends when the last pending item does. The success
  // record therefore names REMOTE_SUBSCRIBE and p1 and costs 500 + 700 = 1200 ms, measured from
  // the first start.
  binder_.onReconnectSucceeded("REMOTE_SUBSCRIBE", "p1");
  ASSERT_EQ(named("RECONNECT_START").size(), 1u);
  const QoeRecord start = named("RECONNECT_START")[0];
  EXPECT_EQ(integer(start, "attempt"), 1);
  EXPECT_EQ(text(start, "failureScope"), "SIGNALING");
  EXPECT_EQ(text(start, "connectionState"), "RECONNECTING");
  const std::vector<QoeRecord> success = named("RECONNECT_SUCCESS");
  ASSERT_EQ(success.size(), 1u);
  EXPECT_EQ(text(success[0], "failureScope"), "REMOTE_SUBSCRIBE");
  EXPECT_EQ(text(success[0], "peerUserId"), "p1");
  EXPECT_EQ(integer(success[0], "costMs"), 1200);
  binder_.endSession("USER_STOP");
  EXPECT_EQ(integer(named("session_end")[0], "reconnectCount"), 1);
}

TEST_F(CallBinderTest, LostRemoteStreamFailsItsPendingReconnect) {
  join("GROUP");
  binder_.onReconnectStart("REMOTE_SUBSCRIBE", "p1");
  // Losing the stream writes the ERROR first and then fails the episode that waited for it. Both
  // carry one failureId, and the failed record keeps the loss as its root cause.
  binder_.onRemoteStreamLost("p1", 17);
  EXPECT_EQ(sink_->names().back(), "RECONNECT_FAILED");
  const QoeRecord error = named("ERROR")[0];
  EXPECT_EQ(text(error, "errorCode"), "REMOTE_STREAM_LOST");
  EXPECT_EQ(integer(error, "nativeCode"), 17);
  EXPECT_EQ(text(error, "failureScope"), "REMOTE_SUBSCRIBE");
  const QoeRecord failed = named("RECONNECT_FAILED")[0];
  EXPECT_EQ(text(failed, "errorCode"), "RECONNECT_FAILED");
  EXPECT_EQ(text(failed, "rootErrorCode"), "REMOTE_STREAM_LOST");
  EXPECT_EQ(text(failed, "failureId"), text(error, "failureId"));
  EXPECT_TRUE(named("RECONNECT_SUCCESS").empty());
}

TEST_F(CallBinderTest, ConnectionFailureDuringAnEpisodeEndsTheCall) {
  join();
  // Recorded as an error but does not end the call. The reconnect that follows takes over its
  // code, and the later failure names it as root cause.
  binder_.onError(102);
  binder_.onReconnectStart("SIGNALING", "");
  binder_.onJoinFailed(0);  // ignored: already joined
  // Fails the open episode and with it the call: CALL_FAILED, then session_end. No second ERROR is
  // written, since the one from before already carries the failureId that session_end repeats.
  binder_.onConnectionFailed(0);
  EXPECT_EQ(sink_->names(), (Names{"session_start", "JOIN_START", "JOIN_SUCCESS", "ERROR", "RECONNECT_START",
                                   "CALL_FAILED", "session_end"}));
  const QoeRecord reconnect = named("RECONNECT_START")[0];
  EXPECT_EQ(text(reconnect, "errorCode"), "CONNECT_TIMEOUT");
  EXPECT_TRUE(flag(reconnect, "recoverable"));
  EXPECT_EQ(integer(reconnect, "reconnectAttempt"), 1);
  const QoeRecord failed = named("CALL_FAILED")[0];
  EXPECT_EQ(text(failed, "errorCode"), "RECONNECT_FAILED");
  EXPECT_EQ(text(failed, "rootErrorCode"), "CONNECT_TIMEOUT");
  EXPECT_EQ(text(failed, "connectionState"), "FAILED");
  const QoeRecord end = named("session_end")[0];
  EXPECT_EQ(text(end, "endReason"), "ERROR");
  EXPECT_EQ(text(end, "errorCode"), "RECONNECT_FAILED");
  EXPECT_EQ(text(end, "failureId"), text(named("ERROR")[0], "failureId"));
  EXPECT_FALSE(binder_.hasOpenSession());
}

TEST_F(CallBinderTest, JoinFailureBeforeSuccess) {
  binder_.beginSession(std::string("room"), std::nullopt, 0, options("MESH"));
  // Kept aside until something fails. The join failure then uses it for the error code and the
  // transport detail.
  binder_.onSignalingCause(1006, false, false);
  EXPECT_EQ(sink_->names().size(), 2u);  // a signaling cause alone records nothing
  binder_.onJoinFailed(0);
  // The join failure closed the session, so this later report finds nothing to end and adds no
  // record.
  binder_.onConnectionFailed(0);
  EXPECT_EQ(sink_->names(), (Names{"session_start", "JOIN_START", "ERROR", "JOIN_FAILED", "session_end"}));
  const QoeRecord failed = named("JOIN_FAILED")[0];
  EXPECT_EQ(text(failed, "errorCode"), "SIGNALING_FAILED");
  EXPECT_EQ(text(failed, "phase"), "JOIN");
  EXPECT_EQ(text(failed, "transportDetailCode"), "CONNECTION_LOST");
  EXPECT_EQ(text(failed, "nativeErrorDomain"), "SIGNALING_WS");
  EXPECT_EQ(text(named("session_end")[0], "errorPhase"), "JOIN");
}

TEST_F(CallBinderTest, RemoteMediaReasonsAreDeduplicatedAndMuteSwitchesIndependent) {
  join("GROUP");
  binder_.onRemoteMediaStateChanged("a", true, "REMOTE_STOPPED");
  binder_.onRemoteMediaStateChanged("a", true, "REMOTE_STOPPED");
  // An empty reason records nothing. Repeats are compared per media kind, so the same reason for
  // audio below still gets its own record.
  binder_.onRemoteMediaStateChanged("a", true, "");
  binder_.onRemoteMediaStateChanged("a", false, "REMOTE_STOPPED");
  EXPECT_EQ(named("REMOTE_VIDEO_STATE_CHANGED").size(), 1u);
  EXPECT_EQ(named("REMOTE_AUDIO_STATE_CHANGED").size(), 1u);
  binder_.onRemoteMediaStateChanged("b", true, "LOCAL_MUTED");
  binder_.onRemoteMediaStateChanged("", true, "LOCAL_MUTED");
  binder_.onRemoteMediaStateChanged("b", true, "LOCAL_MUTED");
  // The four LOCAL_MUTED calls all count, even though b and the empty peer come twice, which makes
  // 1 + 4 = 5 video records.
  binder_.onRemoteMediaStateChanged("", true, "LOCAL_MUTED");
  EXPECT_EQ(named("REMOTE_VIDEO_STATE_CHANGED").size(), 5u);
}

TEST_F(CallBinderTest, ReopenEndsTheOldSessionWithSwitch) {
  join();
  binder_.onJoinSuccess(std::string("room"), std::string("me"), -1, 3, options("ONE_TO_ONE"));
  binder_.endSession("USER_STOP");
  // A success without beginSession opens the session itself. A cost of -1 leaves costMs out of the
  // record.
  binder_.onJoinSuccess(std::string("room2"), std::string("me"), -1, 3, options("GROUP"));
  // Opening room3 while room2 is still open ends the old session first, with SWITCH as the reason.
  binder_.beginSession(std::string("room3"), std::nullopt, 3, options("GROUP"));
  const std::vector<QoeRecord> ends = named("session_end");
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(text(ends[1], "endReason"), "SWITCH");
  const std::vector<QoeRecord> joins = named("JOIN_SUCCESS");
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(joins[1].fields.find("costMs"), nullptr);
}

TEST_F(CallBinderTest, PublishSnapshotsDriveMediaExpectationAndMute) {
  join("GROUP");
  QoePublishSnapshot snapshot;
  snapshot.valid = true;
  snapshot.publishingAudio = true;
  // The first snapshot sets the baseline: audio is being published, so there is nothing to report
  // as muted.
  binder_.applyPublishSnapshot(snapshot);
  EXPECT_TRUE(named("LOCAL_AUDIO_MUTED").empty());
  snapshot.publishingAudio = false;
  // Dropping audio changes two things at once. With no audio going out and no stream coming in,
  // media is no longer expected, and the local audio counts as muted.
  binder_.applyPublishSnapshot(snapshot);
  ASSERT_EQ(named("MEDIA_EXPECTATION_CHANGED").size(), 1u);
  EXPECT_FALSE(flag(named("MEDIA_EXPECTATION_CHANGED")[0], "mediaExpected"));
  EXPECT_EQ(text(named("MEDIA_EXPECTATION_CHANGED")[0], "mediaState"), "NO_MEDIA_EXPECTED");
  EXPECT_EQ(named("LOCAL_AUDIO_MUTED").size(), 1u);
  // An incoming video stream alone makes media expected again, while the mute state is unchanged
  // and is not repeated.
  snapshot.remoteVideoStreams = 1;
  binder_.applyPublishSnapshot(snapshot);
  EXPECT_EQ(named("MEDIA_EXPECTATION_CHANGED").size(), 2u);
  EXPECT_EQ(named("LOCAL_AUDIO_MUTED").size(), 1u);
}

// Builds one call sample with two remote streams. The packet counters are running totals and only
// a has them, so a test steers the loss through lostA and receivedA from one sample to the next. b
// has the higher bitrate, frame rate and size, which lets the checks tell apart how the streams
// are merged.
CallQoeSample twoStreams(int64_t lostA, int64_t receivedA) {
  CallQoeSample sample;
  sample.sendVideoBitrateKbps = 900;
  sample.rttMs = 40;
  sample.uplinkLoss = 1.5;
  sample.networkType = "ETHERNET";
  sample.sampleIntervalMs = 500;
  sample.publish.valid = true;
  sample.publish.publishingAudio = true;
  sample.publish.remoteVideoStreams = 2;
  sample.mediaRemoteIp = "10.0.0.2";
  sample.mediaRemotePort = 5000;
  sample.mediaTransport = "udp";
  sample.targetVideoBitrateKbps = 2000;
  sample.sendVideoCodec = "h264";
  sample.encoderName = "OpenH264";
  sample.downlinkDecoderName = "FFmpeg SW";
  RemoteStreamQoeSample a;
  a.peerId = "a";
  a.videoBitrateKbps = 500;
  a.videoFps = 24;
  a.videoWidth = 640;
  a.videoHeight = 360;
  a.packetsLost = lostA;
  a.packetsReceived = receivedA;
  a.videoFreezeMs = 0;
  RemoteStreamQoeSample b;
  b.peerId = "b";
  b.videoBitrateKbps = 700;
  b.videoFps = 30;
  b.videoWidth = 1280;
  b.videoHeight = 720;
  b.rttMs = 80;
  sample.remoteStreams = {a, b};
  return sample;
}

TEST_F(CallBinderTest, PeriodStatsAggregateStreamsAndFlushEverySecondAtLeast) {
  join("GROUP");
  // The first sample opens the window and gives the baseline for the packet totals. Path, target
  // and decoder are reported at once, as they are events and not part of the window.
  binder_.reportPeriodStats(twoStreams(10, 990));
  EXPECT_TRUE(named("period_report").empty());
  EXPECT_EQ(named("MEDIA_PATH_CHANGED").size(), 1u);
  EXPECT_EQ(named("TARGET_CHANGED").size(), 1u);
  EXPECT_EQ(named("VIDEO_DECODER_SELECTED").size(), 1u);
  EXPECT_EQ(text(named("VIDEO_DECODER_SELECTED")[0], "videoDecoder"), "FFmpeg SW");
  clock_->advance(500);
  // Against the first sample a lost 30 - 10 = 20 and received 1970 - 990 = 980 packets, so the
  // loss is 20 / (20 + 980) = 2 percent.
  binder_.reportPeriodStats(twoStreams(30, 1970));
  EXPECT_TRUE(named("period_report").empty());  // 500 ms: below the one-second floor
  clock_->advance(500);
  binder_.reportPeriodStats(twoStreams(30, 1970));
  const std::vector<QoeRecord> reports = named("period_report");
  ASSERT_EQ(reports.size(), 3u);  // the call and one per peer
  const QoeRecord& call = reports[0];
  // Streams are merged by different rules: bitrates add up, 500 + 700 = 1200, the width is the
  // larger 1280, the frame rate the lower 24, and the rtt is 80 from b rather than the call's own
  // 40.
  EXPECT_EQ(integer(call, "recvVideoBitrateKbps"), 1200);
  EXPECT_EQ(integer(call, "recvStreamCount"), 2);
  EXPECT_EQ(integer(call, "recvVideoWidth"), 1280);
  EXPECT_EQ(integer(call, "recvVideoFps"), 24);
  EXPECT_DOUBLE_EQ(number(call, "downlinkLoss"), 2.0);
  EXPECT_EQ(number(call, "rttMs"), 80);
  EXPECT_EQ(integer(call, "sampleWindowMs"), 1000);
  EXPECT_EQ(text(call, "videoCodec"), "H264 \xC2\xB7 软编 (OpenH264)");
  EXPECT_EQ(text(call, "endpointSource"), "WEBRTC_ICE");
  EXPECT_NE(call.fields.find("mediaUnavailableMs"), nullptr);
  EXPECT_EQ(text(reports[1], "peerUserId"), "a");
  EXPECT_DOUBLE_EQ(number(reports[1], "downlinkLoss"), 2.0);
  EXPECT_EQ(integer(reports[1], "sampleWindowMs"), 1000);
  EXPECT_EQ(named("MEDIA_PATH_CHANGED").size(), 1u);
  EXPECT_EQ(named("TARGET_CHANGED").size(), 1u);

  CallQoeSample moved = twoStreams(30, 1970);
  moved.mediaRemotePort = 5001;
  // A changed port alone makes a new path, reported from this sample without waiting for a window
  // to end.
  binder_.reportPeriodStats(moved);
  EXPECT_EQ(named("MEDIA_PATH_CHANGED").size(), 2u);
}

TEST_F(CallBinderTest, DownlinkFiguresStandInWhenNoStreamIsCounted) {
  join();
  CallQoeSample sample;
  sample.downlinkVideoBitrateKbps = 800;
  sample.downlinkVideoFps = 25;
  sample.downlinkVideoWidth = 320;
  sample.downlinkVideoHeight = 240;
  sample.downlinkLoss = 3.0;
  sample.sampleIntervalMs = 1000;
  // No remote streams are listed, so the sample's own downlink figures fill the receive fields and
  // no stream count is written.
  binder_.reportPeriodStats(sample);
  clock_->advance(1000);
  binder_.reportPeriodStats(sample);
  const QoeRecord report = named("period_report").at(0);
  EXPECT_EQ(integer(report, "recvVideoBitrateKbps"), 800);
  EXPECT_EQ(integer(report, "recvVideoWidth"), 320);
  EXPECT_DOUBLE_EQ(number(report, "downlinkLoss"), 3.0);
  EXPECT_EQ(report.fields.find("recvStreamCount"), nullptr);
}

TEST_F(CallBinderTest, FirstSampleIsNoMediaSignalSoAnEarlyEndCountsNoWindow) {
  join();
  // A lone sample has nothing to be compared with and closes no window, so the 5000 ms that follow
  // add no measured time and the session is excluded for too few metrics.
  binder_.reportPeriodStats(twoStreams(0, 100));
  clock_->advance(5000);
  binder_.endSession("USER_STOP");
  const QoeRecord end = named("session_end")[0];
  EXPECT_EQ(text(end, "qualityExclusionReason"), "INSUFFICIENT_METRICS");
}

TEST_F(CallBinderTest, SampleRightAfterAnEpisodeStartsLeavesTheMediaStateAlone) {
  join("GROUP");
  binder_.reportPeriodStats(twoStreams(0, 100));
  // The episode marks the media as stalled. The next sample, 1000 ms later, still reports incoming
  // bitrates but does not lift that state; the one at 2000 ms does.
  binder_.onReconnectStart("LOCAL_PUBLISH", "");
  clock_->advance(1000);
  binder_.reportPeriodStats(twoStreams(0, 200));  // held off: still stalled
  const QoeRecord held = named("period_report").at(0);
  EXPECT_EQ(text(held, "mediaState"), "STALLED");
  EXPECT_EQ(text(held, "connectionState"), "RECONNECTING");
  clock_->advance(1000);
  binder_.reportPeriodStats(twoStreams(0, 300));  // remote bitrates: flowing again
  EXPECT_EQ(text(named("period_report").back(), "mediaState"), "<none>");  // peer window last
  EXPECT_EQ(text(named("period_report").at(3), "mediaState"), "FLOWING");  // the call report, then the peers
  // Media flows again, but the publish scope never reported success, so the episode is still open
  // and this error fails it.
  binder_.onLocalPublishError(400);
  const QoeRecord failed = named("RECONNECT_FAILED").at(0);
  EXPECT_EQ(text(failed, "rootErrorCode"), "ICE_FAILED");
  EXPECT_EQ(text(failed, "failureScope"), "LOCAL_PUBLISH");
}

class StreamBinderTest : public BinderTest {
 protected:
  QoeStreamStartInfo push() {
    QoeStreamStartInfo info;
    info.isPush = true;
    info.streamKey = "rtmp://host/app/stream-1?token=secret";
    info.targetVideoFps = 30;
    info.targetAudioBitrateKbps = 64;
    return info;
  }
  QoeStreamBinder binder_{provider(), clock()};
};

TEST_F(StreamBinderTest, PushLifecycleWithReconnects) {
  binder_.beginSession(push());
  clock_->advance(300);
  binder_.onStreaming();
  binder_.onStreaming();
  binder_.onError(101, "reset", false);
  binder_.onReconnecting(0);
  // The repeat belongs to the running episode. With 0 given, the binder counts the attempt itself
  // and reports 1; the test below passes 3 and gets 3.
  binder_.onReconnecting(0);
  clock_->advance(800);
  // While an episode runs the same callback means recovery, so it writes RECONNECT_SUCCESS with
  // the 800 ms since the start.
  binder_.onStreaming();
  binder_.endSession("");
  EXPECT_EQ(sink_->names(), (Names{"session_start", "PUSH_START", "PUSH_SUCCESS", "ERROR", "RECONNECT_START",
                                   "RECONNECT_SUCCESS", "session_end"}));
  const QoeRecord start = named("session_start")[0];
  EXPECT_EQ(text(start, "streamId"), "stream-1");
  EXPECT_EQ(text(start, "protocol"), "RTMP");
  EXPECT_EQ(start.sessionType, QOE_RTMP_PUSH);
  EXPECT_EQ(integer(named("PUSH_SUCCESS")[0], "costMs"), 300);
  const QoeRecord reconnect = named("RECONNECT_START")[0];
  EXPECT_EQ(integer(reconnect, "attempt"), 1);
  EXPECT_EQ(text(reconnect, "errorCode"), "RTMP_CONNECTION_CLOSED");
  EXPECT_TRUE(flag(reconnect, "recoverable"));
  EXPECT_EQ(text(reconnect, "failureId"), text(named("ERROR")[0], "failureId"));
  EXPECT_EQ(integer(named("RECONNECT_SUCCESS")[0], "costMs"), 800);
  const QoeRecord end = named("session_end")[0];
  EXPECT_EQ(text(end, "endReason"), "USER_STOP");
  EXPECT_EQ(integer(end, "reconnectCount"), 1);
  EXPECT_EQ(end.fields.find("errorCode"), nullptr);
}

TEST_F(StreamBinderTest, FailuresWithAndWithoutAnEarlierError) {
  binder_.beginSession(push());
  // Without an earlier error the failure writes one itself, INTERNAL_ERROR, so that PUSH_FAILED
  // has a cause to refer to. It also closes the session.
  binder_.onStreamFailed();
  EXPECT_EQ(sink_->names(), (Names{"session_start", "PUSH_START", "ERROR", "PUSH_FAILED", "session_end"}));
  EXPECT_EQ(text(named("PUSH_FAILED")[0], "errorCode"), "INTERNAL_ERROR");
  EXPECT_EQ(text(named("PUSH_FAILED")[0], "phase"), "PUBLISH");
  EXPECT_EQ(text(named("session_end")[0], "errorPhase"), "PUBLISH");
  binder_.endSession("USER_STOP");  // nothing open any more
  EXPECT_EQ(named("session_end").size(), 1u);

  sink_->clear();
  QoeStreamStartInfo pull;
  pull.isPush = false;
  pull.isWebRtc = true;
  pull.streamKey = "live";
  binder_.beginSession(pull);
  binder_.onStreaming();
  binder_.onError(102, "timeout", false);
  binder_.onReconnecting(3);
  // The known error serves as root cause, so no second ERROR appears, and the failure during a
  // reconnect is coded RECONNECT_FAILED.
  binder_.onStreamFailed();
  EXPECT_EQ(sink_->names(), (Names{"session_start", "PLAY_START", "ERROR", "RECONNECT_START", "PLAY_FAILED",
                                   "session_end"}));
  EXPECT_EQ(integer(named("RECONNECT_START")[0], "attempt"), 3);
  const QoeRecord failed = named("PLAY_FAILED")[0];
  EXPECT_EQ(text(failed, "errorCode"), "RECONNECT_FAILED");
  EXPECT_EQ(text(failed, "rootErrorCode"), "CONNECT_TIMEOUT");
  EXPECT_EQ(named("session_start")[0].sessionType, QOE_RTC_PULL);
}

TEST_F(StreamBinderTest, PullPeriodReportsNeedAFirstFrameAndReportDeltas) {
  QoeStreamStartInfo pull;
  pull.isPush = false;
  binder_.beginSession(pull);
  QoePeriodSample sample;
  sample.videoBitrateKbps = 1500;
  sample.lossPercent = 0.0;
  sample.bufferingMs = 100;
  sample.bufferingCount = 1;
  sample.videoFreezeMs = 50;
  sample.codecImplementation = "NVDEC H264";
  sample.videoCodec = "avc1";
  sample.windowMs = 500;
  sample.threadCount = 12;
  sample.networkType = "WIFI";
  // No first frame yet, so this sample yields no report, but its totals become the baseline for
  // the differences and its decoder is announced.
  binder_.reportQoePeriodStats(sample);
  EXPECT_TRUE(named("period_report").empty());
  EXPECT_EQ(named("VIDEO_DECODER_SELECTED").size(), 1u);
  binder_.onFirstVideoFrame(640, 480);
  clock_->advance(1000);
  sample.bufferingMs = 400;
  sample.bufferingCount = 2;
  sample.videoFreezeMs = 80;
  // Opens the window after the first frame. Its differences already count: 400 - 100 = 300 ms, and
  // 50 more from the next sample make 350.
  binder_.reportQoePeriodStats(sample);
  clock_->advance(1000);
  sample.bufferingMs = 450;
  binder_.reportQoePeriodStats(sample);
  const std::vector<QoeRecord> reports = named("period_report");
  ASSERT_EQ(reports.size(), 1u);
  const QoeRecord& report = reports[0];
  EXPECT_EQ(integer(report, "recvVideoBitrateKbps"), 1500);
  EXPECT_EQ(integer(report, "bufferingMs"), 350);
  EXPECT_EQ(integer(report, "bufferingCount"), 1);
  EXPECT_EQ(integer(report, "videoFreezeMs"), 30);
  // A loss of zero is a real reading and is written rather than left out.
  EXPECT_DOUBLE_EQ(number(report, "downlinkLoss"), 0.0);
  EXPECT_TRUE(report.fields.isCustom("threadCount"));
  EXPECT_EQ(text(report, "videoCodec"), "H264 \xC2\xB7 硬解 (NVDEC H264)");
  binder_.endSession("USER_STOP");
  const QoeRecord end = named("session_end")[0];
  // The session totals use the same differences, so the 100 ms already present in the first sample
  // are not in them.
  EXPECT_EQ(integer(end, "bufferingMsTotal"), 350);
  EXPECT_EQ(integer(end, "bufferingCountTotal"), 1);
}

// A push reports from its first sample (no first frame to wait for), under the "send" names and
// the uplink loss; the figures that only a pull has stay out even when the sample holds them.
TEST_F(StreamBinderTest, PushPeriodReportsUseSendNamesAndLeaveOutPullFigures) {
  binder_.beginSession(push());
  QoePeriodSample sample;
  sample.videoFps = 30;
  sample.videoWidth = 1280;
  sample.videoHeight = 720;
  sample.videoBitrateKbps = 2000;
  sample.audioBitrateKbps = 64;
  sample.lossPercent = 0.5;
  sample.jitterMs = 7;
  sample.renderFps = 29;
  sample.tcpSpeedKbps = 3000;
  sample.bufferingMs = 10;
  sample.bufferingCount = 1;
  sample.mediaRemoteIp = "10.1.1.1";
  sample.mediaRemotePort = 1935;
  sample.mediaTransport = "tcp";
  sample.qualityLimitation = "bandwidth";
  sample.memoryMb = 88.5;
  sample.networkType = "ETHERNET";
  sample.windowMs = 1000;
  binder_.reportQoePeriodStats(sample);
  EXPECT_TRUE(named("period_report").empty());
  clock_->advance(1000);
  binder_.reportQoePeriodStats(sample);
  const std::vector<QoeRecord> reports = named("period_report");
  ASSERT_EQ(reports.size(), 1u);
  const QoeRecord& report = reports[0];
  EXPECT_EQ(integer(report, "sendVideoFps"), 30);
  EXPECT_EQ(integer(report, "sendVideoWidth"), 1280);
  EXPECT_EQ(integer(report, "sendVideoHeight"), 720);
  EXPECT_EQ(integer(report, "sendVideoBitrateKbps"), 2000);
  EXPECT_EQ(integer(report, "sendAudioBitrateKbps"), 64);
  EXPECT_DOUBLE_EQ(number(report, "uplinkLoss"), 0.5);
  EXPECT_EQ(text(report, "mediaRemoteIp"), "10.1.1.1");
  EXPECT_EQ(text(report, "endpointSource"), "WEBRTC_ICE");
  EXPECT_EQ(text(report, "qualityLimitation"), "bandwidth");
  // The field holds whole megabytes: 88.5 is rounded to 89.
  EXPECT_EQ(integer(report, "memoryMb"), 89);
  for (const char* name : {"recvVideoFps", "downlinkLoss", "downlinkJitterMs", "renderFps", "tcpSpeedKbps",
                           "bufferingMs", "bufferingCount", "rttMs"}) {
    EXPECT_EQ(report.fields.find(name), nullptr) << name;
  }
}

TEST_F(StreamBinderTest, AudioOnlyPushSendsNoVideoTargets) {
  QoeStreamStartInfo info = push();
  // push() asks for 30 fps; audioOnly keeps that target out while the audio target of 64 stays.
  // With isWebRtc set, a push is labelled WHIP and no longer RTMP.
  info.audioOnly = true;
  info.isWebRtc = true;
  binder_.beginSession(info);
  const QoeRecord start = named("session_start").at(0);
  EXPECT_EQ(text(start, "protocol"), "WHIP");
  EXPECT_EQ(integer(start, "targetVideoFps"), -999999);
  EXPECT_EQ(integer(start, "targetAudioBitrateKbps"), 64);
}

TEST_F(StreamBinderTest, SanitizesStreamIds) {
  // The id is the part after the last slash without the query. A name with neither passes
  // unchanged, and a long one is cut to 128 characters.
  EXPECT_EQ(sanitizeStreamId("rtmp://host/live/name?sign=1"), "name");
  EXPECT_EQ(sanitizeStreamId("plain-name"), "plain-name");
  EXPECT_EQ(sanitizeStreamId(std::string(200, 'n')).size(), 128u);
}

class VodBinderTest : public BinderTest {
 protected:
  QoeVodBinder binder_{provider(), clock()};
};

TEST_F(VodBinderTest, PlaybackPausesLoopsAndCompletes) {
  binder_.beginSession("movie.mp4", "");
  clock_->advance(200);
  binder_.onPlaying();
  binder_.onFirstVideoFrame(1920, 1080);
  binder_.onPaused();
  // After the first start, playing again means the end of a pause: it raises the media expectation
  // again instead of writing a second PLAY_START.
  binder_.onPlaying();
  binder_.onSeek(1000, 5000);
  // The seeks are counted but their distance does not enter the played time, which comes from the
  // loops and the final position.
  binder_.onSeek(6000, 2000);
  binder_.onBufferingStart();
  clock_->advance(300);
  binder_.onBufferingEnd();
  for (int i = 1; i <= 3; ++i) binder_.onLoopComplete(i, 10000);
  binder_.endSession("COMPLETED", 4000, 10000);
  EXPECT_EQ(sink_->names(),
            (Names{"session_start", "PREPARE", "PLAY_START", "FIRST_VIDEO_FRAME", "MEDIA_EXPECTATION_CHANGED",
                   "MEDIA_EXPECTATION_CHANGED", "SEEK", "SEEK", "BUFFERING_START", "BUFFERING_END",
                   "LOOP_ONCE_COMPLETE", "LOOP_ONCE_COMPLETE", "LOOP_ONCE_COMPLETE", "session_end"}));
  EXPECT_EQ(text(named("session_start")[0], "protocol"), "VOD_HTTP");
  EXPECT_FALSE(flag(named("MEDIA_EXPECTATION_CHANGED")[0], "mediaExpected"));
  EXPECT_TRUE(flag(named("MEDIA_EXPECTATION_CHANGED")[1], "mediaExpected"));
  EXPECT_EQ(named("SEEK")[0].fields.find("connectionState"), nullptr);
  const QoeRecord end = named("session_end")[0];
  EXPECT_EQ(text(end, "endReason"), "COMPLETED");
  EXPECT_EQ(integer(end, "loopCount"), 3);
  // Three loops of 10000 ms plus the final position of 4000.
  EXPECT_EQ(integer(end, "totalPlayedMs"), 34000);
  EXPECT_EQ(integer(end, "seekCount"), 2);
  EXPECT_EQ(integer(end, "bufferingMsTotal"), 300);
  EXPECT_EQ(integer(end, "playPositionMs"), 4000);
  EXPECT_EQ(integer(end, "mediaDurationMs"), 10000);
  EXPECT_EQ(end.fields.find("reconnectCount"), nullptr);
}

// On-demand period reports: nothing before the first frame or while paused, buffering as the
// differences of its totals, and a new window after the pause.
TEST_F(VodBinderTest, PeriodReportsNeedMediaAndReportBufferingDifferences) {
  binder_.beginSession("movie.mp4", "VOD_HTTP");
  QoeVodPeriodSample sample;
  sample.videoBitrateKbps = 800;
  sample.bufferingMs = 100;
  sample.bufferingCount = 1;
  sample.networkType = "WIFI";
  sample.windowMs = 1000;
  binder_.reportVodPeriodStats(sample);  // no first frame yet
  binder_.onPlaying();
  binder_.onFirstVideoFrame(1920, 1080);
  clock_->advance(1000);
  sample.bufferingMs = 250;
  // Opens the window. The sample before the first frame left 100 as baseline, so this one adds 250
  // - 100 = 150 ms and the next 300 - 250 = 50, hence 200 below.
  binder_.reportVodPeriodStats(sample);
  clock_->advance(1000);
  sample.bufferingMs = 300;
  binder_.reportVodPeriodStats(sample);
  std::vector<QoeRecord> reports = named("period_report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(integer(reports[0], "recvVideoWidth"), 1920);
  EXPECT_EQ(integer(reports[0], "recvVideoHeight"), 1080);
  EXPECT_EQ(integer(reports[0], "recvVideoBitrateKbps"), 800);
  EXPECT_EQ(integer(reports[0], "bufferingMs"), 200);
  EXPECT_EQ(text(reports[0], "networkType"), "WIFI");
  EXPECT_EQ(reports[0].fields.find("downlinkLoss"), nullptr);

  binder_.onPaused();
  for (int i = 0; i < 3; ++i) {
    clock_->advance(1000);
    binder_.reportVodPeriodStats(sample);
  }
  EXPECT_EQ(named("period_report").size(), 1u);
  binder_.onPlaying();
  // The pause ended the old window, so this sample opens a new one and the second report needs one
  // more second.
  binder_.reportVodPeriodStats(sample);
  clock_->advance(1000);
  binder_.reportVodPeriodStats(sample);
  EXPECT_EQ(named("period_report").size(), 2u);
}

TEST_F(VodBinderTest, ErrorEndsThePlaybackAndLaterFailureRecordsNothing) {
  binder_.beginSession("clip", "VOD_LOCAL");
  // For on-demand playback the error itself ends the session, so the failure call after it finds
  // nothing open.
  binder_.onError(9002);
  binder_.onPlaybackFailed();
  EXPECT_EQ(sink_->names(), (Names{"session_start", "PREPARE", "ERROR", "PLAY_FAILED", "session_end"}));
  const QoeRecord end = named("session_end")[0];
  EXPECT_EQ(text(end, "playErrorCode"), "PLAYBACK_FAILED");
  EXPECT_EQ(integer(end, "errorCount"), 1);
  EXPECT_EQ(end.fields.find("playPositionMs"), nullptr);
}

TEST_F(VodBinderTest, MediaInfoLabelsTheCodecOnce) {
  binder_.beginSession("clip", "VOD_HTTP");
  QoeVodMediaInfo info;
  info.videoCodec = "h264";
  info.audioCodec = "aac";
  info.videoDecoder = "(none)";
  // A decoder given as (none) is not accepted yet: the call returns false and records nothing, so
  // the caller can offer the info again later.
  EXPECT_FALSE(binder_.onMediaInfo(info));
  info.videoDecoder = "d3d11";
  EXPECT_TRUE(binder_.onMediaInfo(info));
  EXPECT_EQ(named("MEDIA_INFO").size(), 1u);
  EXPECT_EQ(text(named("MEDIA_INFO")[0], "videoCodec"), "h264 \xC2\xB7 硬解 (d3d11)");
  EXPECT_TRUE(flag(named("MEDIA_INFO")[0], "isHardwareDecode"));
  info.videoDecoder = "FFmpeg SW";
  info.fallbackReason = "hardware init failed";
  // MEDIA_INFO is written once here. A different decoder afterwards becomes a change record, with
  // the free-text reason turned into a fixed code.
  EXPECT_TRUE(binder_.onMediaInfo(info));
  EXPECT_EQ(named("MEDIA_INFO").size(), 1u);
  const QoeRecord changed = named("VIDEO_DECODER_CHANGED").at(0);
  EXPECT_EQ(text(changed, "decoderFallbackReason"), "HARDWARE_INIT_FAILED");
}

TEST(QoeMediaTelemetryTest, CodecNamesAndLabels) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"h.264", "H264"}, {"AVC1", "H264"}, {"avc", "H264"},         {"hev1", "H265"}, {"H-265", "H265"},
               {"aac_latm", "AAC"}, {"opus", "OPUS"}, {"avc1.42e01f", "avc1.42e01f"}, {"VP8", "VP8"}};
  // Known spellings map to one name. An avc1 string with a suffix does not match and comes back as
  // given, in its own case.
  for (const Case& c : cases) EXPECT_EQ(normalizeQoeCodecName(c.in), c.out) << c.in;
  EXPECT_FALSE(isHardwareCodecName("FFmpeg SW"));
  EXPECT_TRUE(isHardwareCodecName("NVDEC H264"));
  EXPECT_FALSE(isKnownCodecName("WebRTCEncoderAdapter"));
  EXPECT_EQ(normalizeDecoderFallbackReason("Hardware decoder init failed"), "HARDWARE_INIT_FAILED");
  // Reasons are recognised by words within the text, and a text without a known one becomes
  // UNKNOWN.
  EXPECT_EQ(normalizeDecoderFallbackReason("remote config says runtime"), "REMOTE_CONFIG_FORCED");
  EXPECT_EQ(normalizeDecoderFallbackReason("odd"), "UNKNOWN");
  EXPECT_EQ(codecRoleLabel("d3d11", false), "硬解 (d3d11)");
  EXPECT_EQ(joinWithMiddleDot("", "b"), "b");
}

}  // namespace
}  // namespace halvo::qoe
