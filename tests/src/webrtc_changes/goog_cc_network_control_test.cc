// The network controller's video-burst fields in the pacer configuration, its frame-skip signal and
// the delay-based estimator's exclusion of burst traffic.
#include "modules/congestion_controller/goog_cc/goog_cc_network_control.h"

#include <gtest/gtest.h>

#include "api/rtc_event_log/rtc_event_log.h"
#include "modules/congestion_controller/goog_cc/delay_based_bwe.h"
#include "stack_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::NetworkControlUpdate;
using webrtc::TimeDelta;
using webrtc::Timestamp;

// The controller gets raw pointers to trials_ and eventLog_, so both are declared before
// controller_ and outlive it. The clock now_ is moved by process alone and passed in as a value,
// so the controller sees no time but what a test hands it.
class GoogCcTest : public ::testing::Test {
 protected:
  // Can be called again within a test to start over with other trials. The former controller stays
  // alive until its successor has been built, and now_ isn't reset, so the new one starts at the
  // time the last process call reached.
  void make(stack_test::FakeFieldTrials trials) {
    trials_ = std::move(trials);
    webrtc::NetworkControllerConfig config;
    config.constraints.at_time = now_;
    config.constraints.starting_rate = DataRate::KilobitsPerSec(1000);
    config.constraints.min_data_rate = DataRate::KilobitsPerSec(30);
    config.constraints.max_data_rate = DataRate::KilobitsPerSec(20000);
    config.stream_based_config.max_total_allocated_bitrate = DataRate::KilobitsPerSec(5000);
    config.key_value_config = &trials_;
    config.event_log = &eventLog_;
    controller_ = std::make_unique<webrtc::GoogCcNetworkController>(config, webrtc::GoogCcConfig());
  }
  // Steps the clock by 25 ms before the call, so two calls never carry the same time.
  NetworkControlUpdate process(DataSize queue) {
    now_ += TimeDelta::Millis(25);
    return controller_->OnProcessInterval({now_, queue});
  }

  Timestamp now_ = Timestamp::Seconds(100);
  stack_test::FakeFieldTrials trials_;
  webrtc::RtcEventLogNull eventLog_;
  std::unique_ptr<webrtc::GoogCcNetworkController> controller_;
};

TEST_F(GoogCcTest, PacerConfigurationCarriesTheBurstRateAndBigFrameSize) {
  make({});
  const NetworkControlUpdate update = process(DataSize::Zero());
  ASSERT_TRUE(update.pacer_config);
  EXPECT_EQ(update.pacer_config->video_burst_rate, DataRate::KilobitsPerSec(400000));
  EXPECT_EQ(update.pacer_config->big_frame_size.bytes(), 37500);  // 300 ms of the 1 Mbit/s start rate

  // A rate of zero switches off both fields: the big-frame size is expected to be zero too,
  // although the start rate is still 1000 kbps.
  make({{"WebRTC-Halvo-VideoBurst", "rate:0kbps"}});
  const NetworkControlUpdate off = process(DataSize::Zero());
  ASSERT_TRUE(off.pacer_config);
  EXPECT_TRUE(off.pacer_config->video_burst_rate.IsZero());
  EXPECT_TRUE(off.pacer_config->big_frame_size.IsZero());
}

TEST_F(GoogCcTest, LongPacerQueueSendsTheSkipRatioUntilItDrains) {
  make({{"WebRTC-Halvo-VideoBurst", "rate:8000kbps,skip:true"}});
  // A fresh controller reports a target rate on its first pass anyway. That one is used up here,
  // so the update demanded at the 300 kB step has to come from the changed skip decision.
  process(DataSize::Zero());
  // The link is 8 Mbit/s: 300 kB wait 300 ms, 120 kB 120 ms (still above half the limit), 50 kB 50 ms.
  const struct {
    int64_t queue;
    bool changes;  // a changed decision forces a new target rate
    double ratio;
  } steps[] = {{300000, true, 2.0}, {120000, false, 2.0}, {50000, true, 0.0}};
  // The order of the steps matters, since the decision has memory: 120 kB keeps the ratio of 2.0
  // only because 300 kB came before it, and 50 kB then takes it back to 0.
  for (const auto& s : steps) {
    const NetworkControlUpdate update = process(DataSize::Bytes(s.queue));
    if (s.changes) {
      ASSERT_TRUE(update.target_rate.has_value()) << s.queue;
    }
    // The middle step may pass without an update. If one comes for another reason, it must still
    // carry the ratio in force.
    if (update.target_rate) {
      EXPECT_EQ(update.target_rate->cwnd_reduce_ratio, s.ratio) << s.queue;
    }
  }
}

TEST_F(GoogCcTest, PaddingProbeGivesMediaAMarginAndPadsToTheEstimate) {
  const struct {
    const char* name;
    stack_test::FakeFieldTrials trials;
    // True only where both trials are enabled and startup probing hasn't been turned off; each of
    // the other rows takes away one of these conditions.
    bool probe;
  } cases[] = {
      {"probe and sustained rate",
       {{"WebRTC-Halvo-PaddingProbe", "Enabled"}, {"WebRTC-Halvo-SustainedRate", "Enabled"}},
       true},
      {"probe without sustained rate", {{"WebRTC-Halvo-PaddingProbe", "Enabled"}}, false},
      {"sustained rate without probe", {{"WebRTC-Halvo-SustainedRate", "Enabled"}}, false},
      {"startup probing off",
       {{"WebRTC-Halvo-PaddingProbe", "Enabled,startup:false"}, {"WebRTC-Halvo-SustainedRate", "Enabled"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Begins before make, so lines logged while the controller is built are caught as well, and is
    // new for each case, so the counts don't add up across cases.
    test_support::LogCapture logs(rtc::LS_WARNING);
    make(c.trials);
    const NetworkControlUpdate update = process(DataSize::Zero());
    ASSERT_TRUE(update.target_rate);
    ASSERT_TRUE(update.pacer_config);
    // The start estimate is 1000 kbps; with a headroom of 0.25 media gets 800 kbps.
    if (c.probe) {
      // 1000 kbps divided by 1 + 0.25 is 800 kbps. Taking a quarter off the estimate would give
      // 750 and fail here.
      EXPECT_EQ(update.target_rate->target_rate.kbps(), 800);
      EXPECT_LE(update.target_rate->stable_target_rate.kbps(), 800);
      // Padding has to reach the full estimate, not just the 200 kbps between it and the media
      // rate.
      EXPECT_GE(update.pacer_config->pad_rate().kbps(), 1000);
      EXPECT_EQ(logs.count("padding-probe on startup estimate=1000kbps media=800kbps"), 1u);
    } else {
      // Without the probe, media gets the whole estimate and nothing is padded.
      EXPECT_EQ(update.target_rate->target_rate.kbps(), 1000);
      EXPECT_EQ(update.pacer_config->pad_rate().kbps(), 0);
      EXPECT_FALSE(logs.contains("padding-probe on"));
    }
  }
}

TEST_F(GoogCcTest, DiagnosticsNameTheEventBehindAnUpdate) {
  test_support::LogCapture logs(rtc::LS_WARNING);
  make({{"WebRTC-Halvo-BweDiagnostics", "Enabled"}});
  // Checked before the first process call, so the mode line has to come from building the
  // controller.
  EXPECT_EQ(logs.count("bwe-probe mode=gcc"), 1u);
  process(DataSize::Zero());
  // The jump starts at 0 because no rate was reported before this pass. The space at the end of
  // the text makes sure the source is the whole word "process" and not the start of a longer one.
  EXPECT_EQ(logs.count("bwe-jump 0->1000kbps source=process "), 1u);
}

TEST(DelayBasedBweTest, ExcludedPacketsAreCountedAndKeptOutOfDetection) {
  stack_test::FakeFieldTrials trials;
  webrtc::RtcEventLogNull eventLog;
  webrtc::DelayBasedBwe bwe(&trials, &eventLog, nullptr);
  webrtc::TransportPacketsFeedback report;
  report.feedback_time = Timestamp::Seconds(10);
  // Ten packets sent 5 ms apart, each arriving 30 ms after it was sent, so the one-way delay stays
  // constant.
  for (int i = 0; i < 10; ++i) {
    webrtc::PacketResult packet;
    packet.sent_packet.send_time = Timestamp::Seconds(9) + TimeDelta::Millis(5 * i);
    packet.sent_packet.size = DataSize::Bytes(1000);
    packet.sent_packet.sequence_number = i;
    // Even indexes belong to train 3 and odd ones to none (-1), which makes five packets of each
    // kind.
    packet.sent_packet.pacing_info.burst_train_id = i % 2 == 0 ? 3 : -1;
    packet.receive_time = packet.sent_packet.send_time + TimeDelta::Millis(30);
    report.packet_feedbacks.push_back(packet);
  }
  bwe.IncomingPacketFeedbackVector(report, absl::nullopt, absl::nullopt, absl::nullopt, false);
  // With no exclusion set, packets of a train aren't counted either.
  EXPECT_EQ(bwe.excluded_count(), 0);

  bwe.SetDelayExclusion(
      [](const webrtc::PacketResult& p) { return p.sent_packet.pacing_info.burst_train_id >= 0; });
  // The same packets are used again with feedback, send and receive times all moved by one second,
  // so spacing and delay stay as they were and the predicate is the only difference.
  report.feedback_time += TimeDelta::Seconds(1);
  for (auto& p : report.packet_feedbacks) {
    p.sent_packet.send_time += TimeDelta::Seconds(1);
    p.receive_time += TimeDelta::Seconds(1);
  }
  bwe.IncomingPacketFeedbackVector(report, absl::nullopt, absl::nullopt, absl::nullopt, false);
  // Indexes 0, 2, 4, 6 and 8 match the predicate.
  EXPECT_EQ(bwe.excluded_count(), 5);
}

TEST(DelayBasedBweTest, ReportsWithEveryPacketLostCountAsLoss) {
  for (const char* trial : {"Enabled", ""}) {
    SCOPED_TRACE(trial);
    stack_test::FakeFieldTrials trials{{"WebRTC-Halvo-SustainedRate", trial}};
    webrtc::RtcEventLogNull eventLog;
    webrtc::DelayBasedBwe bwe(&trials, &eventLog, nullptr);
    test_support::LogCapture logs(rtc::LS_WARNING);
    // 2.1 s of reports, 100 ms apart, in which nothing arrived.
    Timestamp now = Timestamp::Seconds(10);
    // Reports 0 to 21 make 22 messages and cover 2100 ms from first to last.
    for (int report = 0; report <= 21; ++report, now += TimeDelta::Millis(100)) {
      webrtc::TransportPacketsFeedback msg;
      msg.feedback_time = now;
      for (int i = 0; i < 5; ++i) {
        // receive_time is left at its default, which is infinite and marks the packet as lost.
        webrtc::PacketResult packet;
        packet.sent_packet.send_time = now - TimeDelta::Millis(80);
        packet.sent_packet.size = DataSize::Bytes(1000);
        // Numbers run on across reports: report 0 has 0 to 4, report 1 has 5 to 9.
        packet.sent_packet.sequence_number = report * 5 + i;
        msg.packet_feedbacks.push_back(packet);
      }
      const auto result =
          bwe.IncomingPacketFeedbackVector(msg, absl::nullopt, absl::nullopt, absl::nullopt, false);
      EXPECT_FALSE(result.updated);
    }
    // The stock estimator still returns early on them.
    EXPECT_EQ(logs.count("Very late feedback received."), 22u);
    if (*trial) {
      ASSERT_TRUE(bwe.rate_control().LossRatio());
      EXPECT_DOUBLE_EQ(*bwe.rate_control().LossRatio(), 1.0);
      // Five packets of 1000 bytes every 100 ms are 40,000 bits per 100 ms, or 400 kbps. The send
      // rate is known even though nothing arrived.
      EXPECT_EQ(bwe.rate_control().SendRate()->kbps(), 400);
    } else {
      EXPECT_FALSE(bwe.rate_control().LossRatio());
    }
  }
}

}  // namespace
