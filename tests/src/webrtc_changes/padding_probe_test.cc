// When the network controller pads to test the link and when it paces strictly.
#include "modules/congestion_controller/goog_cc/padding_probe.h"

#include <gtest/gtest.h>

#include "stack_test_support.h"

namespace {

using webrtc::AimdRateControl;
using webrtc::BandwidthUsage;
using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::PaddingProbeSettings;
using webrtc::TimeDelta;
using webrtc::Timestamp;

TEST(PaddingProbeTest, SettingsAndMediaRate) {
  stack_test::FakeFieldTrials defaults{{"WebRTC-Halvo-PaddingProbe", "Enabled"}};
  const PaddingProbeSettings on(&defaults);
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(on.headroom, 0.25);
  EXPECT_TRUE(on.startup);
  EXPECT_EQ(on.strict_pacing, 1.1);
  EXPECT_EQ(webrtc::PaddingProbeMediaRate(on, DataRate::KilobitsPerSec(1000)).kbps(), 800);
  stack_test::FakeFieldTrials tuned{{"WebRTC-Halvo-PaddingProbe", "Enabled,headroom:0.5,strict_pacing:1.3"}};
  const PaddingProbeSettings custom(&tuned);
  EXPECT_EQ(webrtc::PaddingProbeMediaRate(custom, DataRate::BitsPerSec(1000001)).bps(), 666667);
  EXPECT_EQ(custom.strict_pacing, 1.3);
  stack_test::FakeFieldTrials none;
  EXPECT_FALSE(PaddingProbeSettings(&none).enabled);
}

TEST(PaddingProbeTest, StrictPacingOnceTheCapacityIsKnownButNotEnough) {
  stack_test::FakeFieldTrials trials{{"WebRTC-Halvo-PaddingProbe", "Enabled"},
                                     {"WebRTC-Halvo-SustainedRate", "Enabled"}};
  const PaddingProbeSettings settings(&trials);
  AimdRateControl control(&trials, true);
  control.SetStartBitrate(DataRate::KilobitsPerSec(3000));
  control.SetMaxAllocatedBitrate(DataRate::KilobitsPerSec(10000));
  const DataRate target = DataRate::KilobitsPerSec(3000);

  auto decision = webrtc::DecidePaddingProbe(settings, &control, target);
  EXPECT_TRUE(decision.startup);
  EXPECT_TRUE(decision.probe);
  EXPECT_EQ(decision.padding_rate, target);
  EXPECT_FALSE(decision.strict);
  EXPECT_FALSE(webrtc::DecidePaddingProbe(settings, &control, DataRate::Zero()).probe);
  EXPECT_FALSE(webrtc::DecidePaddingProbe(settings, nullptr, target).probe);

  // A measured decrease gives the mode a capacity: strict pacing, and no probe while cruising.
  Timestamp now = Timestamp::Seconds(100);
  for (int i = 0; i < 21; ++i) {
    now += TimeDelta::Millis(100);
    control.OnAckedPacket(now, DataSize::Bytes(37500));
    control.OnFeedbackTotals(now, DataSize::Bytes(37500), DataSize::Zero());
  }
  const webrtc::RateControlInput overuse(BandwidthUsage::kBwOverusing, DataRate::KilobitsPerSec(3000));
  control.Update(&overuse, now);
  ASSERT_TRUE(control.link_capacity_estimate());
  decision = webrtc::DecidePaddingProbe(settings, &control, target);
  EXPECT_FALSE(decision.startup);
  EXPECT_FALSE(decision.probe);
  EXPECT_TRUE(decision.padding_rate.IsZero());
  EXPECT_TRUE(decision.strict);

  // Enough capacity for the allocation ends strict pacing.
  control.SetMaxAllocatedBitrate(DataRate::KilobitsPerSec(1000));
  EXPECT_FALSE(webrtc::DecidePaddingProbe(settings, &control, target).strict);
}

}  // namespace
