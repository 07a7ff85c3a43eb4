// The network controller's diagnostic lines: which updates produce them and how often.
#include "modules/congestion_controller/goog_cc/goog_cc_diagnostics.h"

#include <gtest/gtest.h>

#include "stack_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::GoogCcDiagnostics;
using webrtc::TimeDelta;
using webrtc::Timestamp;

const stack_test::FakeFieldTrials kOn{{"WebRTC-Halvo-BweDiagnostics", "Enabled"}};

TEST(GoogCcDiagnosticsTest, NothingWithoutTheTrial) {
  test_support::LogCapture logs(rtc::LS_VERBOSE);
  stack_test::FakeFieldTrials off;
  GoogCcDiagnostics diagnostics(&off);
  EXPECT_FALSE(diagnostics.enabled());
  GoogCcDiagnostics::Jump jump;
  jump.estimate = DataRate::KilobitsPerSec(1000);
  diagnostics.MaybeLogJump(jump);
  diagnostics.OnAlrState(true, DataRate::KilobitsPerSec(1000));
  diagnostics.MaybeLogState(Timestamp::Seconds(1), GoogCcDiagnostics::State());
  EXPECT_TRUE(logs.entries().empty());
}

TEST(GoogCcDiagnosticsTest, JumpsAreLoggedForLargeChangesOnly) {
  test_support::LogCapture logs(rtc::LS_WARNING);
  GoogCcDiagnostics diagnostics(&kOn);
  EXPECT_EQ(logs.count("bwe-probe mode=gcc"), 1u);
  diagnostics.set_source("delay-based");
  const struct {
    int64_t kbps;
    bool logged;
  } steps[] = {{1000, true}, {1400, false}, {1500, true}, {1100, false},
               {1000, true}, {667, false},  {666, true},  {600, false}};
  for (const auto& s : steps) {
    logs.clear();
    GoogCcDiagnostics::Jump jump;
    jump.estimate = DataRate::KilobitsPerSec(s.kbps);
    jump.delay_based = DataRate::KilobitsPerSec(900);
    jump.delay_state = 2;
    jump.fraction_loss = 12;
    jump.rtt = TimeDelta::Millis(40);
    jump.link_capacity = DataRate::PlusInfinity();
    diagnostics.MaybeLogJump(jump);
    EXPECT_EQ(logs.contains("bwe-jump "), s.logged) << s.kbps;
  }
  GoogCcDiagnostics fresh(&kOn);
  logs.clear();
  GoogCcDiagnostics::Jump first;
  first.estimate = DataRate::KilobitsPerSec(1000);
  first.delay_based = DataRate::KilobitsPerSec(900);
  first.rtt = TimeDelta::Millis(40);
  first.acked = DataRate::KilobitsPerSec(800);
  first.link_capacity = DataRate::PlusInfinity();
  fresh.MaybeLogJump(first);
  EXPECT_EQ(logs.count("bwe-jump 0->1000kbps source=init delay_based=900kbps delay_state=0 loss_state=0 "
                       "fraction_loss=0/255 rtt=40ms acked=800kbps link_capacity=-1kbps"),
            1u);
}

TEST(GoogCcDiagnosticsTest, ProbeClustersAndResults) {
  test_support::LogCapture logs(rtc::LS_WARNING);
  GoogCcDiagnostics diagnostics(&kOn);
  webrtc::ProbeClusterConfig a;
  a.target_data_rate = DataRate::KilobitsPerSec(3000);
  a.id = 4;
  webrtc::ProbeClusterConfig b = a;
  b.target_data_rate = DataRate::KilobitsPerSec(6000);
  b.id = 5;
  diagnostics.LogProbeStarts({a, b}, DataRate::KilobitsPerSec(1000));
  diagnostics.LogProbeResult(DataRate::KilobitsPerSec(2500), DataRate::KilobitsPerSec(1000));
  EXPECT_EQ(logs.count("bwe-probe gcc start target=3000kbps id=4 estimate=1000kbps"), 1u);
  EXPECT_EQ(logs.count("bwe-probe gcc start target=6000kbps id=5 estimate=1000kbps"), 1u);
  EXPECT_EQ(logs.count("bwe-probe gcc result measured=2500kbps estimate=1000kbps"), 1u);
}

TEST(GoogCcDiagnosticsTest, PushbackLinesWhenTheRatioLeavesItsBand) {
  test_support::LogCapture logs(rtc::LS_INFO);
  GoogCcDiagnostics diagnostics(&kOn);
  const DataRate estimate = DataRate::KilobitsPerSec(1000);
  const struct {
    int64_t pushbackKbps;
    bool logged;
  } steps[] = {{900, false}, {700, true}, {600, false}, {500, true}, {1000, true}, {1000, false}};
  for (const auto& s : steps) {
    logs.clear();
    diagnostics.MaybeLogPushback(estimate, DataRate::KilobitsPerSec(s.pushbackKbps), 0.0, DataSize::Bytes(5000),
                                 absl::nullopt);
    EXPECT_EQ(logs.contains("bwe-pushback "), s.logged) << s.pushbackKbps;
  }
  logs.clear();
  diagnostics.MaybeLogPushback(estimate, DataRate::KilobitsPerSec(400), 0.6, DataSize::Bytes(7000),
                               DataSize::Bytes(6000));
  EXPECT_EQ(logs.count("bwe-pushback estimate=1000kbps pushback=400kbps drop_frame_ratio=0.6 in_flight=7000 "
                       "window=6000 source=init"),
            1u);
}

TEST(GoogCcDiagnosticsTest, StateLinesAtMostEvery500MsAndAlrChanges) {
  test_support::LogCapture logs(rtc::LS_INFO);
  GoogCcDiagnostics diagnostics(&kOn);
  GoogCcDiagnostics::State state;
  state.estimate = DataRate::KilobitsPerSec(1000);
  state.delay_based = DataRate::KilobitsPerSec(1200);
  state.media = DataRate::KilobitsPerSec(800);
  state.padding = DataRate::KilobitsPerSec(1000);
  int lines = 0;
  for (int i = 0; i < 40; ++i) {  // 1 s of 25 ms updates
    logs.clear();
    diagnostics.MaybeLogState(Timestamp::Seconds(10) + TimeDelta::Millis(25 * i), state);
    lines += logs.contains("bwe-state ");
  }
  EXPECT_EQ(lines, 2);
  logs.clear();
  diagnostics.MaybeLogState(Timestamp::Seconds(12), state);
  EXPECT_EQ(logs.count("bwe-state estimate=1000kbps delay_based=1200kbps media=800kbps padding=1000kbps "
                       "capacity=-1kbps sustained=-1kbps loss=-1"),
            1u);

  logs.clear();
  diagnostics.OnAlrState(false, state.estimate);
  diagnostics.OnAlrState(true, state.estimate);
  diagnostics.OnAlrState(true, state.estimate);
  diagnostics.OnAlrState(false, DataRate::PlusInfinity());
  EXPECT_EQ(logs.count("bwe-alr start estimate=1000kbps"), 1u);
  EXPECT_EQ(logs.count("bwe-alr end estimate=-1kbps"), 1u);
  EXPECT_EQ(logs.count("bwe-alr "), 2u);
}

webrtc::PacketResult packet(Timestamp sent, int delayMs, int cluster = -1) {
  webrtc::PacketResult result;
  result.sent_packet.send_time = sent;
  result.sent_packet.size = DataSize::Bytes(1000);
  result.sent_packet.pacing_info.probe_cluster_id = cluster;
  result.receive_time = delayMs < 0 ? Timestamp::PlusInfinity() : sent + TimeDelta::Millis(delayMs);
  return result;
}

TEST(GoogCcDiagnosticsTest, QueueingDelayOfMediaAndProbesOnceASecond) {
  test_support::LogCapture logs(rtc::LS_INFO);
  GoogCcDiagnostics diagnostics(&kOn);
  const Timestamp start = Timestamp::Seconds(20);
  webrtc::TransportPacketsFeedback first;
  first.feedback_time = start;
  first.packet_feedbacks = {packet(start - TimeDelta::Millis(100), 40)};
  diagnostics.OnFeedback(first);  // starts the first window only
  EXPECT_FALSE(logs.contains("owd-queue"));

  webrtc::TransportPacketsFeedback second;
  second.feedback_time = start + TimeDelta::Millis(500);
  for (int i = 0; i < 3; ++i)
    second.packet_feedbacks.push_back(packet(start + TimeDelta::Millis(10 * i), 40 + 10 * i));
  diagnostics.OnFeedback(second);
  EXPECT_FALSE(logs.contains("owd-queue"));

  webrtc::TransportPacketsFeedback third;
  third.feedback_time = start + TimeDelta::Seconds(1);
  third.packet_feedbacks = {packet(start + TimeDelta::Millis(600), 45, 1), packet(start + TimeDelta::Millis(700), -1)};
  diagnostics.OnFeedback(third);
  // Queueing is measured above the 40 ms base of the earlier window.
  EXPECT_EQ(logs.count("owd-queue media_max=20ms media_avg=10ms media=32kbps media_lost=1 probe_max=5ms "
                       "probe_avg=5ms probe=8kbps probe_lost=0"),
            1u);
}

}  // namespace
