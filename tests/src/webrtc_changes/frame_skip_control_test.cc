// Skip mode of the video stream encoder: which frames reach the encoder and the lines it writes.
#include "video/frame_skip_control.h"

#include <gtest/gtest.h>

#include "modules/congestion_controller/rtp/control_handler.h"

#include "stack_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using webrtc::FrameSkipControl;
using webrtc::TimeDelta;
using webrtc::Timestamp;

// Offers `frames` frames every `interval` from `start`; returns how many reached the encoder.
int offer(FrameSkipControl& skip, Timestamp start, int frames, TimeDelta interval) {
  int encoded = 0;
  for (int i = 0; i < frames; ++i) {
    const Timestamp t = start + interval * i;
    if (!skip.ShouldSkip(t, false)) {
      skip.OnFrameEncoded(t);
      ++encoded;
    }
  }
  return encoded;
}

TEST(FrameSkipControlTest, OnlyASkipRatioTurnsSkipModeOn) {
  stack_test::FakeFieldTrials trials;
  FrameSkipControl skip(trials);
  EXPECT_EQ(skip.skip_max(), TimeDelta::Millis(500));
  const struct {
    double ratio;
    bool active;
  } cases[] = {{0.0, false}, {0.5, false}, {1.5, false}, {2.0, true}, {2.5, true}, {0.3, false}};
  for (const auto& c : cases)
    EXPECT_EQ(skip.OnDropRatio(c.ratio), c.active) << c.ratio;

  stack_test::FakeFieldTrials shorter{{"WebRTC-Halvo-VideoBurst", "skip:true,skip_max:200ms"}};
  EXPECT_EQ(FrameSkipControl(shorter).skip_max(), TimeDelta::Millis(200));
}

TEST(FrameSkipControlTest, SkippingLetsAboutTwoFramesASecondThrough) {
  stack_test::FakeFieldTrials trials;
  FrameSkipControl skip(trials);
  const Timestamp start = Timestamp::Seconds(10);
  // Off: every frame passes.
  EXPECT_EQ(offer(skip, start, 30, TimeDelta::Millis(33)), 30);

  skip.OnDropRatio(2.0);
  // The first frame is measured against the last one encoded before skip mode began.
  const Timestamp on = start + TimeDelta::Millis(33 * 30);
  // 91 frames at 33 ms over 3 s: every 16th frame (528 ms) reaches the encoder.
  EXPECT_EQ(offer(skip, on, 91, TimeDelta::Millis(33)), 5);
  EXPECT_EQ(skip.skipped_frames(), 86);
}

TEST(FrameSkipControlTest, NothingIsSkippedBeforeTheFirstEncodeOrForAKeyFrame) {
  stack_test::FakeFieldTrials trials;
  FrameSkipControl skip(trials);
  skip.OnDropRatio(2.0);
  const Timestamp t = Timestamp::Seconds(5);
  EXPECT_FALSE(skip.ShouldSkip(t, false));
  skip.OnFrameEncoded(t);
  EXPECT_TRUE(skip.ShouldSkip(t + TimeDelta::Millis(33), false));
  EXPECT_FALSE(skip.ShouldSkip(t + TimeDelta::Millis(66), true));
  EXPECT_FALSE(skip.ShouldSkip(Timestamp::PlusInfinity(), false));
  EXPECT_EQ(skip.skipped_frames(), 1);
}

TEST(FrameSkipControlTest, LinesCountSkipsAcrossPeriods) {
  test_support::LogCapture logs(rtc::LS_WARNING);
  stack_test::FakeFieldTrials trials;
  FrameSkipControl skip(trials);
  const Timestamp start = Timestamp::Seconds(1);
  skip.OnFrameEncoded(start);
  skip.OnDropRatio(2.0);
  EXPECT_EQ(logs.count("halvo-skip-frame on skipped=0"), 1u);
  // 70 skips: lines for the 1st, 31st and 61st.
  for (int i = 1; i <= 70; ++i)
    ASSERT_TRUE(skip.ShouldSkip(start + TimeDelta::Micros(700 * i + 300), false)) << i;
  EXPECT_EQ(logs.count("halvo-skip-frame skipped="), 3u);
  EXPECT_EQ(logs.count("halvo-skip-frame skipped=1 since_encode=1ms"), 1u);
  EXPECT_EQ(logs.count("halvo-skip-frame skipped=31 "), 1u);
  EXPECT_EQ(logs.count("halvo-skip-frame skipped=61 "), 1u);
  skip.OnDropRatio(1.0);
  EXPECT_EQ(logs.count("halvo-skip-frame off skipped=70"), 1u);
  skip.OnDropRatio(2.0);
  EXPECT_EQ(logs.count("halvo-skip-frame on skipped=70"), 1u);
  EXPECT_FALSE(skip.ShouldSkip(start + TimeDelta::Millis(600), false));
}

// The controller turns skip mode on and off through the drop ratio alone, at an unchanged rate:
// the handler between it and the encoder must pass such an update on.
TEST(FrameSkipControlTest, AChangedDropRatioAloneReachesTheEncoder) {
  webrtc::CongestionControlHandler handler;
  handler.SetNetworkAvailability(true);
  webrtc::TargetTransferRate rate;
  rate.at_time = Timestamp::Seconds(1);
  rate.target_rate = webrtc::DataRate::KilobitsPerSec(800);
  rate.network_estimate.round_trip_time = TimeDelta::Millis(40);
  handler.SetTargetRate(rate);
  ASSERT_TRUE(handler.GetUpdate().has_value());
  EXPECT_FALSE(handler.GetUpdate().has_value()) << "nothing changed";

  for (double ratio : {2.0, 1.0}) {
    rate.cwnd_reduce_ratio = ratio;
    handler.SetTargetRate(rate);
    const absl::optional<webrtc::TargetTransferRate> update = handler.GetUpdate();
    ASSERT_TRUE(update.has_value()) << ratio;
    EXPECT_EQ(update->cwnd_reduce_ratio, ratio);
    EXPECT_FALSE(handler.GetUpdate().has_value()) << ratio;
  }
}

}  // namespace
