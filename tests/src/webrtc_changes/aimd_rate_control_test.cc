// Sustained-rate mode of the AIMD rate control: window measurements, the learned loss baseline,
// suppressed and forced decreases, cruise times and the probe lock.
#include "modules/remote_bitrate_estimator/aimd_rate_control.h"

#include <gtest/gtest.h>

#include <vector>

#include "stack_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using webrtc::AimdRateControl;
using webrtc::BandwidthUsage;
using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::RateControlInput;
using webrtc::TimeDelta;
using webrtc::Timestamp;

// Drives a rate controller on a hand-moved clock and checks its decisions through return values,
// getters and captured log lines. The fixture shares the clock, the trial settings and the
// controller: make() builds a controller, feed() moves time on by one step and reports acked and
// lost bytes, and update() passes in a detector state without moving the clock. Each test
// therefore calls make() first, and those that need measurements feed a full window before they
// update or query. The overuse test feeds nothing and advances the clock itself.
constexpr TimeDelta kStep = TimeDelta::Millis(100);

class SustainedRateTest : public ::testing::Test {
 protected:
  // Replaces any earlier controller, so learned state starts afresh while the clock runs on. An
  // empty trial string turns the mode off.
  void make(const char* trial = "Enabled") {
    trials_ = stack_test::FakeFieldTrials{{"WebRTC-Halvo-SustainedRate", trial}};
    control_ = std::make_unique<AimdRateControl>(&trials_, true);
    // Later expectations build on this start value, such as the first decrease to 2545 kbps and
    // the half-load limit of 1500 kbps.
    control_->SetStartBitrate(DataRate::KilobitsPerSec(3000));
  }
  // One feedback report covering the last step at `sendKbps` with `lossRatio` of it lost.
  void feed(int sendKbps, double lossRatio) {
    now_ += kStep;
    // Converts kilobits per second to bytes per step: 3000 x 1000 / 8 / 10 = 37500 bytes. The 10
    // stands for ten steps a second, so it must change together with kStep.
    const int64_t total = sendKbps * 1000 / 8 / 10;
    // Adding 0.5 rounds to the nearest byte, so 6 % of 37500 is 2250 even if the floating-point
    // product falls just short.
    const int64_t lost = static_cast<int64_t>(total * lossRatio + 0.5);
    control_->OnAckedPacket(now_, DataSize::Bytes(total - lost));
    control_->OnFeedbackTotals(now_, DataSize::Bytes(total - lost), DataSize::Bytes(lost));
  }
  DataRate update(BandwidthUsage state, int throughputKbps = 3000) {
    const RateControlInput input(state, DataRate::KilobitsPerSec(throughputKbps));
    return control_->Update(&input, now_);
  }

  Timestamp now_ = Timestamp::Seconds(1000);
  // Declared before the controller, which is given its address, so it is destroyed after it.
  stack_test::FakeFieldTrials trials_;
  std::unique_ptr<AimdRateControl> control_;
};

TEST_F(SustainedRateTest, SettingsAreReadAndLogged) {
  test_support::LogCapture logs(rtc::LS_WARNING);
  // Three settings are overridden and the rest of the logged line shows defaults that other tests
  // lean on, such as the 20 s cruise and the 1 s decrease interval.
  make("Enabled,window:3s,loss:0.07,lock_after:2");
  EXPECT_TRUE(control_->sustained_enabled());
  EXPECT_EQ(logs.count("sustained-rate enabled window=3000ms tolerance=0.1 near_increase=0.02 "
                       "decrease_interval=1000ms loss=0.07 min_load=0.5 cruise=20000ms backoff=0.85 "
                       "probe_loss=0.03 cruise_max=80000ms forget=0.66 expire=5000ms lock_after=2 "
                       "unlock_after=300000ms lock_retry=30000ms clean_loss=0.005 above_increase=0.005 "
                       "above_loss=0.01 above_window=500ms enough=1.5 background_cut=0.15 "
                       "background_keep=0.8 background_count=5 background_max=0.3"),
            1u);
  logs.clear();
  make("");
  EXPECT_FALSE(control_->sustained_enabled());
  EXPECT_FALSE(logs.contains("sustained-rate"));
  EXPECT_FALSE(control_->HasEnoughCapacity());
  EXPECT_FALSE(control_->SustainedWaitingForCapacity());
}

TEST_F(SustainedRateTest, MeasurementsNeedAFullWindow) {
  make();
  feed(3000, 0.1);
  EXPECT_FALSE(control_->LossRatio());
  // With the report above this makes 20, but the first and last are 1.9 s apart, so the 2 s window
  // is not yet full. That is why other tests feed at least 21.
  for (int i = 0; i < 19; ++i)
    feed(3000, 0.1);
  EXPECT_FALSE(control_->LossRatio()) << "1.9 s of reports";
  EXPECT_FALSE(control_->SendRate());
  feed(3000, 0.1);
  ASSERT_TRUE(control_->LossRatio());
  EXPECT_DOUBLE_EQ(*control_->LossRatio(), 0.1);
  EXPECT_EQ(control_->SendRate()->kbps(), 3000);
  EXPECT_EQ(control_->AckedRate()->kbps(), 2700);
  // These reports span more than the window, so the 10 % ones have all dropped out; a single one
  // left would hold the ratio below 1.
  for (int i = 0; i < 25; ++i)
    feed(3000, 1.0);
  EXPECT_DOUBLE_EQ(*control_->LossRatio(), 1.0);
  EXPECT_DOUBLE_EQ(*control_->RecentLossRatio(TimeDelta::Millis(500)), 1.0);
}

TEST_F(SustainedRateTest, LossThatOutlivesARateCutBecomesTheBaseline) {
  test_support::LogCapture logs(rtc::LS_WARNING);
  make();
  for (int i = 0; i < 21; ++i)
    feed(3000, 0.06);
  update(BandwidthUsage::kBwOverusing, 2820);  // a decrease under 6 % loss at 3000 kbps
  // One lossy window is not enough to learn from; the loss must still be there after the rate has
  // come down.
  EXPECT_EQ(control_->loss_baseline(), 0);
  for (int i = 0; i < 21; ++i)
    feed(2000, 0.05);
  EXPECT_DOUBLE_EQ(control_->loss_baseline(), 0.05);
  EXPECT_EQ(logs.count("sustained-loss-baseline learn send=3000->2000kbps loss=0.06->0.05 baseline=0.05 "
                       "samples=1"),
            1u);
  // With the baseline the loss threshold moves up to 0.05 + 0.05: 5 % no longer forces a decrease.
  EXPECT_FALSE(control_->ShouldForceSustainedDecrease());
  // Stops at the first report that clears the baseline. The limit of 40 reports, or 4 s, turns a
  // baseline that never clears into a failure below.
  for (int i = 0; i < 40 && control_->loss_baseline() > 0; ++i)
    feed(2000, 0.01);
  EXPECT_EQ(control_->loss_baseline(), 0);
  EXPECT_EQ(logs.count("sustained-loss-baseline clear was=0.05 loss="), 1u);
}

TEST_F(SustainedRateTest, LossForcesADecreaseUnlessTheLinkIsUnderloaded) {
  make();
  // Loss must exceed 5 % and the send rate must reach half of the 3000 kbps estimate. The 1400
  // kbps case has enough loss but stays under 1500 kbps, so it is not forced.
  const struct {
    int sendKbps;
    double loss;
    bool forced;
  } cases[] = {{3000, 0.06, true}, {3000, 0.04, false}, {1400, 0.06, false}, {3000, 0.0, false}};
  for (const auto& c : cases) {
    // Each case runs for 2.5 s, which pushes the previous case's reports out of the window, so one
    // controller can serve them all.
    for (int i = 0; i < 25; ++i)
      feed(c.sendKbps, c.loss);
    EXPECT_EQ(control_->ShouldForceSustainedDecrease(), c.forced) << c.sendKbps << " " << c.loss;
  }
  make("");
  for (int i = 0; i < 25; ++i)
    feed(3000, 0.5);
  EXPECT_FALSE(control_->ShouldForceSustainedDecrease());
}

TEST_F(SustainedRateTest, OveruseSoonAfterADecreaseIsSuppressed) {
  test_support::LogCapture logs(rtc::LS_WARNING);
  make();
  EXPECT_EQ(update(BandwidthUsage::kBwOverusing, 2800).kbps(), 2545);  // 3000 x 0.85 - 5
  EXPECT_EQ(logs.count("sustained-decrease from=3000kbps to=2545kbps acked=2800kbps sustained=-1kbps "
                       "capacity=-1kbps suppressed=0 loss=-1 send=0kbps probe=0 cruise=20000ms"),
            1u);
  now_ += TimeDelta::Millis(400);
  EXPECT_EQ(update(BandwidthUsage::kBwOverusing, 2800).kbps(), 2545);
  // Now 1100 ms after the first decrease but just 700 ms after the suppressed overuse, so this
  // also shows that a suppressed one does not restart the 1 s interval.
  now_ += TimeDelta::Millis(700);
  EXPECT_EQ(update(BandwidthUsage::kBwOverusing, 2800).kbps(), 2158);  // 2545 x 0.85 - 5
  EXPECT_EQ(logs.count("sustained-decrease from=2545kbps to=2158kbps"), 1u);
  EXPECT_EQ(logs.count(" suppressed=1 "), 1u);
  // An unmeasured decrease never seeds the capacity.
  EXPECT_FALSE(control_->link_capacity_estimate());
}

TEST_F(SustainedRateTest, FailedProbesLengthenTheCruiseAndLockProbing) {
  test_support::LogCapture logs(rtc::LS_WARNING);
  make();
  // Enough is 1.5 times the allocation, here 15000 kbps. That is far above the 3000 kbps capacity,
  // so probing stays worthwhile throughout.
  control_->SetMaxAllocatedBitrate(DataRate::KilobitsPerSec(10000));
  EXPECT_TRUE(logs.contains("sustained-enough max_allocated=10000kbps enough=15000kbps"));
  for (int i = 0; i < 21; ++i)
    feed(3000, 0);
  update(BandwidthUsage::kBwOverusing);  // a measured decrease seeds the capacity
  ASSERT_TRUE(control_->link_capacity_estimate());
  EXPECT_EQ(control_->link_capacity_estimate()->kbps(), 3000);

  // The sender follows the estimate; each probe runs 2.5 s and ends in overuse: a failed probe.
  std::vector<int64_t> cruiseAfterFailure;
  std::vector<int64_t> retryAtLock;
  Timestamp probeStart = Timestamp::PlusInfinity();
  bool wasLocked = false;
  // Ends at the second lock, or after 300 s of simulated time if that never comes.
  for (int step = 0; step < 3000 && retryAtLock.size() < 2; ++step) {
    const int rate = static_cast<int>(control_->LatestEstimate().kbps());
    feed(rate, 0);
    const bool probing = control_->IsSustainedProbing();
    if (probing && probeStart.IsInfinite())
      probeStart = now_;
    // An infinite start means no probe is being timed. The lines above replace it with the current
    // time first, so this difference is finite.
    if (probing && now_ - probeStart >= TimeDelta::Millis(2500)) {
      const int before = control_->failed_probes();
      update(BandwidthUsage::kBwOverusing, rate);
      probeStart = Timestamp::PlusInfinity();
      // The lock check also records a failure that engages the lock, whether or not the counter is
      // seen to rise.
      if (control_->failed_probes() > before || control_->probe_locked())
        cruiseAfterFailure.push_back(control_->cruise_interval().seconds());
    } else {
      update(BandwidthUsage::kBwNormal, rate);
    }
    // Compares with the previous step so that each lock adds one entry, however many steps it
    // lasts.
    if (control_->probe_locked() && !wasLocked)
      retryAtLock.push_back(control_->lock_retry_interval().seconds());
    wasLocked = control_->probe_locked();
  }
  ASSERT_GE(cruiseAfterFailure.size(), 3u);
  // The cruise doubles from 20 s to 40 and 80 s and then stays at the 80 s maximum. Failures after
  // the first three are left out of the comparison.
  EXPECT_EQ(std::vector<int64_t>(cruiseAfterFailure.begin(), cruiseAfterFailure.begin() + 3),
            (std::vector<int64_t>{40, 80, 80}));
  EXPECT_EQ(retryAtLock, (std::vector<int64_t>{30, 60}));
  // The loop stops as the second lock engages, so there are two locks but one unlock between them.
  EXPECT_EQ(logs.count("sustained-probe lock failed=3 "), 2u);
  EXPECT_EQ(logs.count("sustained-probe unlock clean_for="), 1u);
}

TEST_F(SustainedRateTest, EnoughCapacityNeedsNoProbe) {
  make();
  control_->SetMaxAllocatedBitrate(DataRate::KilobitsPerSec(1500));  // enough at 2250 kbps
  for (int i = 0; i < 21; ++i)
    feed(3000, 0);
  update(BandwidthUsage::kBwOverusing);
  ASSERT_TRUE(control_->link_capacity_estimate());
  EXPECT_TRUE(control_->HasEnoughCapacity());
  // Runs for 30 s, longer than the 20 s cruise, so a probe would have come due if the 3000 kbps
  // capacity did not already exceed 2250 kbps.
  for (int i = 0; i < 300; ++i) {
    feed(3000, 0);
    update(BandwidthUsage::kBwNormal);
    ASSERT_FALSE(control_->IsSustainedProbing()) << i;
  }
}

}  // namespace
