// Burst-train measurement, burst-rate adaptation, frame-skip decision and delay exclusion of the
// network controller's video-burst control.
#include "modules/congestion_controller/goog_cc/video_burst_control.h"

#include <gtest/gtest.h>

#include <vector>

#include "stack_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::PacketResult;
using webrtc::TimeDelta;
using webrtc::Timestamp;
using webrtc::TransportPacketsFeedback;
using webrtc::VideoBurstControl;

// Train and packet times are offsets from this instant, including one case sent 1 ms before its
// train starts.
const Timestamp kStart = Timestamp::Seconds(100);
// Lies below the burst rates that the trains here lead to, so a link rate equal to it shows that
// the burst control added nothing.
const DataRate kLossTarget = DataRate::KilobitsPerSec(1000);

// Builds one feedback entry. Train -1 marks a packet outside any train, and an infinite receive
// time marks a lost one.
PacketResult packet(int train, Timestamp sent, Timestamp received, int64_t bytes) {
  PacketResult result;
  result.sent_packet.send_time = sent;
  result.sent_packet.size = DataSize::Bytes(bytes);
  result.sent_packet.pacing_info.burst_train_id = train;
  result.receive_time = received;
  return result;
}

// The defaults give 1125 bytes every 900 us sent, 10 Mbit/s, and every 1000 us received, 9 Mbit/s.
// The expected rates count the 19 gaps between 20 packets: 19 x 1125 bytes in 17.1 ms are 10
// Mbit/s, although the log line reports all 22,500 bytes.
struct Train {
  int id = 0;
  int packets = 20;
  int lost = 0;  // the last `lost` packets never arrive
  int64_t bytes = 1125;
  TimeDelta sendGap = TimeDelta::Micros(900);
  TimeDelta receiveGap = TimeDelta::Micros(1000);
  Timestamp start = kStart;
};

// The train's packets plus one later untagged packet whose send time closes the train.
TransportPacketsFeedback feedbackFor(const Train& t) {
  TransportPacketsFeedback report;
  report.feedback_time = t.start + TimeDelta::Millis(200);
  Timestamp lastSend = t.start;
  for (int i = 0; i < t.packets; ++i) {
    const Timestamp sent = t.start + t.sendGap * i;
    // Losses sit at the tail: with 20 packets and lost = 1, only i = 19 is missing.
    const bool received = i < t.packets - t.lost;
    // The 20 ms path delay is the same for the whole train, so only sendGap and receiveGap decide
    // how the two rates compare.
    report.packet_feedbacks.push_back(packet(t.id, sent,
                                             received ? t.start + TimeDelta::Millis(20) + t.receiveGap * i
                                                      : Timestamp::PlusInfinity(),
                                             t.bytes));
    lastSend = sent;
  }
  // Its times follow the last send time even if that packet was lost, so a train with losses is
  // closed as well.
  report.packet_feedbacks.push_back(
      packet(-1, lastSend + TimeDelta::Millis(20), lastSend + TimeDelta::Millis(60), 100));
  return report;
}

TEST(VideoBurstControlTest, TrainsAreJudgedByTheirReceiveRate) {
  struct Case {
    const char* name;
    Train train;
    // Whether a receive rate was computed; a train can be finished without one.
    bool evaluated;
    bool limited;
    int64_t rateKbps;  // burst rate afterwards
    // Null when no burst-train line may be logged.
    const char* line;
  };
  // The default minimum is 20 packets, so this train is finished but not judged, and the burst
  // rate stays as it was.
  Train fewReceived;
  fewReceived.lost = 1;  // 19 of 20 received
  // 9 of 10 Mbit/s is exactly the 90 % limit, which still counts as keeping up. The rate is
  // already at its 400 Mbit/s maximum, so it cannot grow either.
  Train exactlyNinety;   // 10 Mbit/s sent, 9 Mbit/s received
  Train half;
  // 1125 bytes per 1800 us are 5 Mbit/s; the new burst rate is 1.2 times that, 6000 kbit/s.
  half.receiveGap = TimeDelta::Micros(1800);  // 5 Mbit/s
  Train atOnce;
  // The gaps alone would give 90 Mbit/s, but the expected line shows the 400 Mbit/s burst rate as
  // the send rate. The 9 Mbit/s received then count as limited, and 1.2 x 9000 gives 10800 kbit/s.
  atOnce.sendGap = TimeDelta::Micros(100);  // 1.9 ms for the whole train: judged against 400 Mbit/s
  const Case cases[] = {
      {"fewer than 20 received", fewReceived, false, false, 400000, nullptr},
      {"exactly 90 % is not limited", exactlyNinety, true, false, 400000,
       "burst-train id=0 bytes=22500 packets=20 received=20 send=10000kbps recv=9000kbps limited=0 "
       "cap=400000->400000kbps excluded=7"},
      {"half the send rate", half, true, true, 6000,
       "burst-train id=0 bytes=22500 packets=20 received=20 send=10000kbps recv=5000kbps limited=1 "
       "cap=400000->6000kbps excluded=7"},
      {"train left within 2 ms", atOnce, true, true, 10800,
       "send=400000kbps recv=9000kbps limited=1 cap=400000->10800kbps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture logs(rtc::LS_WARNING);
    stack_test::FakeFieldTrials trials;
    // A new control for each case, because a burst rate lowered by one train would change the
    // starting point of the next.
    VideoBurstControl control(&trials);
    // The last argument, 7, is the count that comes back as excluded=7 in the log lines.
    const bool changed = control.OnTransportPacketsFeedback(feedbackFor(c.train), TimeDelta::Millis(40),
                                                            kLossTarget, 7);
    ASSERT_EQ(control.burst_trains().size(), 1u);
    EXPECT_TRUE(control.burst_trains().front().finished);
    EXPECT_EQ(control.burst_trains().front().receive_rate.has_value(), c.evaluated);
    EXPECT_EQ(control.burst_limited(), c.limited);
    EXPECT_EQ(control.current_burst_rate().kbps(), c.rateKbps);
    // The return value reports a change of the burst rate, not merely that a train was judged: the
    // 90 % case is judged and still returns false.
    EXPECT_EQ(changed, c.rateKbps != 400000);
    if (c.line)
      EXPECT_EQ(logs.count(c.line), 1u);
    else
      EXPECT_FALSE(logs.contains("burst-train"));
  }
}

TEST(VideoBurstControlTest, LimitedTrainsCapAtTheMedianAndAnOpenPathDoublesTheRate) {
  stack_test::FakeFieldTrials trials;
  VideoBurstControl control(&trials);
  // At 1125 bytes a packet these gaps are 5, 8 and 6 Mbit/s. With two trains the expected 9600 is
  // 1.2 x 8, so an even count takes the upper of the two middle values.
  const TimeDelta gaps[] = {TimeDelta::Micros(1800), TimeDelta::Micros(1125), TimeDelta::Micros(1500)};
  const int64_t expectedKbps[] = {6000, 9600, 7200};  // 1.2 x median of {5}, {5, 8}, {5, 6, 8} Mbit/s
  Timestamp start = kStart;
  for (int i = 0; i < 3; ++i) {
    Train t;
    t.id = i;
    t.start = start;
    t.sendGap = TimeDelta::Micros(200);  // 45 Mbit/s sent
    t.receiveGap = gaps[i];
    control.OnTransportPacketsFeedback(feedbackFor(t), TimeDelta::Millis(40), kLossTarget, 0);
    EXPECT_EQ(control.current_burst_rate().kbps(), expectedKbps[i]) << i;
    // The three trains span 1 s, close enough together for all of them to stay in the median.
    start += TimeDelta::Millis(500);
  }
  // The link rate leaves out the 1.2 margin: 6000 kbit/s against a burst rate of 7200.
  EXPECT_EQ(control.BurstLinkRate(kLossTarget).kbps(), 6000);

  // An unlimited train doubles the larger of the rate and its receive rate.
  Train open;
  open.id = 3;
  open.start = start;
  // Sent and received at the same 9 Mbit/s, so the path shows no limit. 9000 is larger than the
  // current 7200, hence 18000 below.
  open.sendGap = TimeDelta::Micros(1000);  // 9 Mbit/s sent
  open.receiveGap = TimeDelta::Micros(1000);
  control.OnTransportPacketsFeedback(feedbackFor(open), TimeDelta::Millis(40), kLossTarget, 0);
  // One unlimited train is enough to clear the state, although three limited ones came shortly
  // before.
  EXPECT_FALSE(control.burst_limited());
  EXPECT_EQ(control.current_burst_rate().kbps(), 18000);
  // Without limited trains the link rate is the burst rate, raised to a larger loss-based target.
  EXPECT_EQ(control.BurstLinkRate(DataRate::KilobitsPerSec(20000)).kbps(), 20000);
}

TEST(VideoBurstControlTest, OldTrainsAreDroppedAndTheirLateFeedbackIgnored) {
  stack_test::FakeFieldTrials trials;
  VideoBurstControl control(&trials);
  Train first;
  control.OnTransportPacketsFeedback(feedbackFor(first), TimeDelta::Millis(40), kLossTarget, 0);
  Train second;
  second.id = 1;
  // Six seconds later the first train is too old to keep; feedback on the second one removes it.
  second.start = kStart + TimeDelta::Seconds(6);
  control.OnTransportPacketsFeedback(feedbackFor(second), TimeDelta::Millis(40), kLossTarget, 0);
  ASSERT_EQ(control.burst_trains().size(), 1u);
  EXPECT_EQ(control.burst_trains().front().id, 1);

  // The same id 0 again, but with recent send times, so age cannot be the reason to ignore it.
  // Without a check on the id, the dropped train would come back as a new one.
  Train late = first;
  late.start = second.start + TimeDelta::Millis(100);
  control.OnTransportPacketsFeedback(feedbackFor(late), TimeDelta::Millis(40), kLossTarget, 0);
  ASSERT_EQ(control.burst_trains().size(), 1u);
  EXPECT_EQ(control.burst_trains().front().id, 1);
}

// A zero rate has to disable every part: no big-frame size, no train records, and a link rate that
// is just the loss-based target.
TEST(VideoBurstControlTest, ZeroRateTurnsBurstsAndTrainsOff) {
  stack_test::FakeFieldTrials trials{{"WebRTC-Halvo-VideoBurst", "rate:0kbps"}};
  VideoBurstControl control(&trials);
  EXPECT_TRUE(control.current_burst_rate().IsZero());
  EXPECT_TRUE(control.BigFrameSize(kLossTarget).IsZero());
  EXPECT_FALSE(control.OnTransportPacketsFeedback(feedbackFor(Train()), TimeDelta::Millis(40), kLossTarget, 0));
  EXPECT_TRUE(control.burst_trains().empty());
  EXPECT_EQ(control.BurstLinkRate(kLossTarget), kLossTarget);

  // The same calls without the trial setting show that the zeros above come from the configured
  // rate.
  stack_test::FakeFieldTrials defaults;
  VideoBurstControl on(&defaults);
  EXPECT_EQ(on.current_burst_rate().kbps(), 400000);
  EXPECT_EQ(on.BigFrameSize(kLossTarget).bytes(), 37500);  // 300 ms of 1 Mbit/s
  // An infinite target gives no big-frame size at all rather than an infinite one.
  EXPECT_TRUE(on.BigFrameSize(DataRate::PlusInfinity()).IsZero());
}

// At 1000 bytes per ms the 150 ms limit is 150,000 bytes and half of it is 75,000. Between the two
// the previous state holds, so the order of the steps matters: 100,000 bytes mean no skip on the
// way up and skip on the way down.
TEST(VideoBurstControlTest, SkipTurnsOnAboveTheQueueLimitAndOffAtHalfOfIt) {
  test_support::LogCapture logs(rtc::LS_WARNING);
  stack_test::FakeFieldTrials trials{{"WebRTC-Halvo-VideoBurst", "rate:8000kbps,skip:true"}};
  VideoBurstControl control(&trials);
  EXPECT_TRUE(logs.contains(
      "video-burst config max=8000kbps big_frame=300ms min_packets=20 skip=1 skip_queue=150ms"));
  // The link is 8 Mbit/s, so 1000 bytes wait 1 ms.
  const struct {
    int64_t queue;
    int64_t inFlight;
    bool skip;
  } steps[] = {
      {0, 0, false},     {100000, 0, false}, {160000, 0, true}, {100000, 0, true},
      {75000, 0, false}, {0, 151000, true},  // no round-trip sample: all in flight is excess
      {0, 0, false},
  };
  for (const auto& s : steps) {
    // The queue must be set first, since UpdateVideoSkip() decides from the stored queue together
    // with the bytes in flight.
    control.SetPacerQueue(DataSize::Bytes(s.queue));
    control.UpdateVideoSkip(DataSize::Bytes(s.inFlight), kLossTarget);
    EXPECT_EQ(control.video_skip(), s.skip) << s.queue << " " << s.inFlight;
  }
  // The count stays at one because the step at 100,000 bytes changes nothing, and the later switch
  // caused by bytes in flight logs other numbers.
  EXPECT_EQ(logs.count("video-burst skip on pacer_queue=160000 in_flight=0 link=8000kbps limited=0"), 1u);
  EXPECT_EQ(logs.count("video-burst skip off pacer_queue=75000 in_flight=0 link=8000kbps limited=0"), 1u);

  // With a 100 ms round trip, 100 kB in flight are the path's own; only the rest waits.
  TransportPacketsFeedback rttSample;
  // Carries no packets; it only delivers the 100 ms round-trip time.
  rttSample.feedback_time = kStart;
  control.OnTransportPacketsFeedback(rttSample, TimeDelta::Millis(100), kLossTarget, 0);
  control.SetPacerQueue(DataSize::Zero());
  // 240,000 less the path's 100,000 leaves 140,000 bytes, or 140 ms, which is under the limit. The
  // 260,000 below leave 160 ms and exceed it.
  control.UpdateVideoSkip(DataSize::Bytes(240000), kLossTarget);
  EXPECT_FALSE(control.video_skip());
  control.UpdateVideoSkip(DataSize::Bytes(260000), kLossTarget);
  EXPECT_TRUE(control.video_skip());
}

TEST(VideoBurstControlTest, SkipNeedsTheFlag) {
  stack_test::FakeFieldTrials trials{{"WebRTC-Halvo-VideoBurst", "rate:8000kbps"}};
  VideoBurstControl control(&trials);
  // Ten seconds' worth of data at 8 Mbit/s, far above the 150 ms limit, so only the absent flag
  // keeps skipping off.
  control.SetPacerQueue(DataSize::Bytes(10000000));
  EXPECT_FALSE(control.UpdateVideoSkip(DataSize::Bytes(10000000), kLossTarget));
  EXPECT_FALSE(control.video_skip());
}

TEST(VideoBurstControlTest, PacketsOfAndBehindATrainAreExcludedFromDelayDetection) {
  stack_test::FakeFieldTrials trials;
  VideoBurstControl control(&trials);
  // 125,000 bytes received at 10 Mbit/s: the path needs 100 ms to drain them.
  Train t;
  t.packets = 100;
  t.bytes = 1250;
  t.sendGap = TimeDelta::Micros(100);
  t.receiveGap = TimeDelta::Micros(1000);
  control.OnTransportPacketsFeedback(feedbackFor(t), TimeDelta::Millis(40), kLossTarget, 0);
  ASSERT_EQ(control.burst_trains().size(), 1u);
  ASSERT_EQ(control.burst_trains().front().receive_rate->kbps(), 10000);
  // The drain time is counted from the last send time of the train, so the cases are placed
  // relative to it.
  const Timestamp lastSend = control.burst_trains().front().last_send;

  const struct {
    const char* name;
    int train;
    Timestamp sent;
    bool excluded;
  } cases[] = {
      {"tagged packet", 5, lastSend + TimeDelta::Seconds(3), true},
      {"10 ms after the train", -1, lastSend + TimeDelta::Millis(10), true},
      {"150 ms after the train", -1, lastSend + TimeDelta::Millis(150), false},
      {"before the train", -1, t.start - TimeDelta::Millis(1), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(control.IsDelayExcluded(packet(c.train, c.sent, c.sent + TimeDelta::Millis(30), 1000), kLossTarget),
              c.excluded)
        << c.name;

  // A train that would take 2 s to drain is allowed 1 s.
  VideoBurstControl big(&trials);
  Train huge;
  huge.packets = 200;
  huge.bytes = 12500;                          // 2.5 MB...
  huge.receiveGap = TimeDelta::Micros(10000);  // ...received at 10 Mbit/s: 2 s to drain
  huge.sendGap = TimeDelta::Micros(100);
  big.OnTransportPacketsFeedback(feedbackFor(huge), TimeDelta::Millis(40), kLossTarget, 0);
  const Timestamp hugeLast = big.burst_trains().front().last_send;
  // A packet that never arrived is still judged, because its send time is what counts.
  EXPECT_TRUE(big.IsDelayExcluded(packet(-1, hugeLast + TimeDelta::Millis(900), Timestamp::PlusInfinity(), 1000),
                                  kLossTarget));
  EXPECT_FALSE(big.IsDelayExcluded(
      packet(-1, hugeLast + TimeDelta::Millis(1100), Timestamp::PlusInfinity(), 1000), kLossTarget));
}

TEST(VideoBurstControlTest, RouteChangeStartsOver) {
  stack_test::FakeFieldTrials trials;
  VideoBurstControl control(&trials);
  Train half;
  // Half the send rate lowers the burst rate to 6000 kbit/s and sets the limited state, so the
  // route change has something to clear.
  half.receiveGap = TimeDelta::Micros(1800);
  control.OnTransportPacketsFeedback(feedbackFor(half), TimeDelta::Millis(40), kLossTarget, 0);
  ASSERT_TRUE(control.burst_limited());
  control.OnNetworkRouteChange();
  EXPECT_FALSE(control.burst_limited());
  EXPECT_TRUE(control.burst_trains().empty());
  EXPECT_EQ(control.current_burst_rate().kbps(), 400000);
}

}  // namespace
