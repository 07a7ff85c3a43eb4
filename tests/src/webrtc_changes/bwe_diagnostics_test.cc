// When the send side writes its pacer-queue and video-rate diagnostic lines.
#include "call/bwe_diagnostics.h"

#include <gtest/gtest.h>

#include "stack_test_support.h"

namespace {

using webrtc::DataSize;
using webrtc::PacerQueuePeaks;
using webrtc::TimeDelta;
using webrtc::Timestamp;

TEST(BweDiagnosticsTest, TrialMustBeginWithEnabled) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {{"Enabled", true}, {"Enabled,extra", true}, {"", false}, {"Disabled", false}, {"enabled", false}};
  for (const auto& c : cases) {
    stack_test::FakeFieldTrials trials{{"WebRTC-Halvo-BweDiagnostics", c.value}};
    EXPECT_EQ(webrtc::BweDiagnosticsEnabled(trials), c.on) << c.value;
  }
}

TEST(BweDiagnosticsTest, VideoRateLinesOnlyForChangesBeyondTheBand) {
  const struct {
    uint64_t now;
    uint64_t logged;
    bool log;
  } cases[] = {
      {1000000, 0, true},        // the first non-zero target
      {0, 0, false},             // zero after zero
      {800000, 1000000, false},  // exactly 80 %
      {799999, 1000000, true},   {1250000, 1000000, false},  // exactly 125 %
      {1250001, 1000000, true},  {0, 1000000, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(webrtc::VideoRateWorthLogging(c.now, c.logged), c.log) << c.now << " vs " << c.logged;
}

TEST(BweDiagnosticsTest, PacerQueuePeaksOncePerSecond) {
  PacerQueuePeaks peaks;
  Timestamp now = Timestamp::Seconds(50);
  // The first sample only starts the period.
  EXPECT_FALSE(peaks.OnSample(now, TimeDelta::Millis(300), DataSize::Bytes(90000)));
  int lines = 0;
  for (int i = 1; i <= 80; ++i) {  // 2 s of 25 ms samples
    now += TimeDelta::Millis(25);
    const int64_t wait = i == 10 ? 120 : i == 50 ? 70 : 5;
    const int64_t queue = i == 12 ? 40000 : 1000;
    auto report = peaks.OnSample(now, TimeDelta::Millis(wait), DataSize::Bytes(queue));
    if (!report)
      continue;
    ++lines;
    if (lines == 1) {
      EXPECT_EQ(i, 40);
      EXPECT_EQ(report->max_wait, TimeDelta::Millis(120));
      EXPECT_EQ(report->max_queue, DataSize::Bytes(40000));
    } else {
      EXPECT_EQ(i, 80);
      EXPECT_EQ(report->max_wait, TimeDelta::Millis(70));
      EXPECT_EQ(report->max_queue, DataSize::Bytes(1000));
    }
  }
  EXPECT_EQ(lines, 2);

  // An idle pacer still reports, with zeros.
  PacerQueuePeaks idle;
  idle.OnSample(now, TimeDelta::Zero(), DataSize::Zero());
  auto report = idle.OnSample(now + TimeDelta::Seconds(1), TimeDelta::Zero(), DataSize::Zero());
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->max_wait.IsZero());
  EXPECT_TRUE(report->max_queue.IsZero());
}

}  // namespace
