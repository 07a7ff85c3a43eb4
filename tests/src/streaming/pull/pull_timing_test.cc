// The FFmpeg puller's timing decisions on chosen clocks: the media clocks, when a picture is shown,
// held or dropped against the audio clock, the automatic catch-up's rate changes and the stall
// detector's verdicts.

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "streaming/pull/rtmp_puller.h"

namespace halvo::internal {
namespace {

TEST(PlaybackClockTest, AdvancesWithSpeedAndHoldsWhilePaused) {
  PlaybackClock clock;
  clockInit(clock, 1.0);
  EXPECT_TRUE(std::isnan(clockGet(clock, 100.0)));
  EXPECT_TRUE(std::isnan(clockLastPts(clock)));
  int64_t serial;
  {
    std::lock_guard<std::mutex> lock(clock.mutex);
    serial = clock.serial;
  }
  // A stale serial or a pts that is not finite is refused.
  EXPECT_FALSE(clockSet(clock, 5.0, serial + 1, 100.0));
  EXPECT_FALSE(clockSet(clock, NAN, serial, 100.0));
  ASSERT_TRUE(clockSet(clock, 5.0, serial, 100.0));
  EXPECT_DOUBLE_EQ(clockGet(clock, 101.5), 6.5);

  // Speed 2 from t=101: the first second counted at 1, then at 2.
  clockSetSpeed(clock, 2.0, 101.0);
  EXPECT_DOUBLE_EQ(clockGet(clock, 102.0), 8.0);
  // Paused at t=102 it stays, and resumes from there at t=110.
  clockSetPaused(clock, true, 102.0);
  EXPECT_DOUBLE_EQ(clockGet(clock, 109.0), 8.0);
  clockSetPaused(clock, false, 110.0);
  EXPECT_DOUBLE_EQ(clockGet(clock, 110.5), 9.0);
  EXPECT_DOUBLE_EQ(clockLastPts(clock), 5.0);

  // A reset starts a new generation: values of the old one are refused.
  clockReset(clock);
  EXPECT_FALSE(clockSet(clock, 1.0, serial, 111.0));
  EXPECT_TRUE(std::isnan(clockLastPts(clock)));
}

TEST(PictureTimingTest, GapBetweenPictures) {
  struct Case {
    const char* name;
    double aPts, aDuration;
    int aSerial;
    double bPts;
    int bSerial;
    double gap;
  };
  const std::vector<Case> cases = {
      {"pts difference", 1.0, 0.04, 3, 1.04, 3, 0.04},
      {"other serial", 1.0, 0.04, 3, 1.04, 4, 0.0},
      {"pts going back uses the duration", 1.0, 0.04, 3, 0.5, 3, 0.04},
      {"same pts uses the duration", 1.0, 0.05, 3, 1.0, 3, 0.05},
      {"a gap above 10 s uses the duration", 1.0, 0.04, 3, 12.0, 3, 0.04},
      {"unknown pts uses the duration", NAN, 0.02, 3, 1.0, 3, 0.02},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(pictureGap(c.aPts, c.aDuration, c.aSerial, c.bPts, c.bSerial), c.gap, 1e-9) << c.name;
  }
}

TEST(PictureTimingTest, DelayAgainstTheAudioClock) {
  // diff = video clock - audio clock; NaN = no master clock.
  struct Case {
    const char* name;
    double gap, nominal, rate, diff;
    double delay;
  };
  const std::vector<Case> cases = {
      {"no master clock: the gap", 0.04, 0.04, 1.0, NAN, 0.04},
      {"rate 2 halves the wait", 0.04, 0.04, 2.0, NAN, 0.02},
      {"rate 0.5 doubles the wait", 0.04, 0.04, 0.5, NAN, 0.08},
      {"a gap above three durations is the duration", 0.5, 0.04, 1.0, NAN, 0.04},
      {"unknown duration counts as 40 ms", 0.2, 0.0, 1.0, NAN, 0.04},
      {"in sync", 0.04, 0.04, 1.0, 0.01, 0.04},
      {"just inside the threshold", 0.04, 0.04, 1.0, -0.0399, 0.04},
      {"behind by the threshold shortens", 0.04, 0.04, 1.0, -0.04, 0.0},
      {"far behind shows at once", 0.04, 0.04, 1.0, -0.5, 0.0},
      {"slightly behind with a long wait", 0.2, 0.2, 1.0, -0.15, 0.05},
      {"ahead repeats the picture", 0.04, 0.04, 1.0, 0.05, 0.08},
      {"ahead with a long wait adds the difference", 0.2, 0.2, 1.0, 0.3, 0.5},
      {"threshold is at most 100 ms", 0.2, 0.2, 1.0, 0.099, 0.2},
      {"a difference of 10 s or more is ignored", 0.04, 0.04, 1.0, -12.0, 0.04},
      {"ahead at rate 2", 0.04, 0.04, 2.0, 0.05, 0.04},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(syncedPictureDelay(c.gap, c.nominal, c.rate, c.diff), c.delay, 1e-9) << c.name;
  }
}

TEST(PictureTimingTest, LateDropOnlyPastTheNextPicturesTime) {
  struct Case {
    double now, frameTimer, gapToNext, rate;
    bool late;
  };
  const std::vector<Case> cases = {
      {10.00, 10.0, 0.04, 1.0, false},
      {10.039, 10.0, 0.04, 1.0, false},
      {10.05, 10.0, 0.04, 1.0, true},
      {10.03, 10.0, 0.04, 2.0, true},   // due after 20 ms at rate 2
      {10.07, 10.0, 0.04, 0.5, false},  // due after 80 ms at rate 0.5
      {10.50, 10.0, 0.0, 1.0, true},    // across serials the next one is due at once
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pictureIsLate(c.now, c.frameTimer, c.gapToNext, c.rate), c.late)
        << c.now << " " << c.gapToNext << " " << c.rate;
  }
}

TEST(CatchUpTest, RateFollowsTheBacklogThenReturns) {
  // Sequences of backlogs fed every tick, with the step expected at each.
  struct Tick {
    int64_t backlogMs;
    CatchUpStep::Kind kind;
    double rate;
    std::string reason;
  };
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
  };
  const std::vector<Case> cases = {
      {"3 s or less never starts",
       {{1000, CatchUpStep::kNone, 1.0, ""}, {3000, CatchUpStep::kNone, 1.0, ""}}},
      {"starts at 1.2 and ends once caught up",
       {{3500, CatchUpStep::kStart, 1.2, ""},
        {3200, CatchUpStep::kNone, 1.0, ""},
        {2001, CatchUpStep::kNone, 1.0, ""},
        {2000, CatchUpStep::kEnd, 1.0, "caught up"}}},
      {"moves through 1.4 and 1.6",
       {{4500, CatchUpStep::kStart, 1.4, ""},
        {7200, CatchUpStep::kRate, 1.6, ""},
        {5000, CatchUpStep::kRate, 1.4, ""},
        {3999, CatchUpStep::kRate, 1.2, ""},
        {1500, CatchUpStep::kEnd, 1.0, "caught up"}}},
      {"gives up when the backlog doubles",
       {{3500, CatchUpStep::kStart, 1.2, ""},
        {7000, CatchUpStep::kRate, 1.6, ""},
        {7001, CatchUpStep::kEnd, 1.0, "backlog still growing — cannot catch up"}}},
  };
  for (const Case& c : cases) {
    bool catching = false;
    int64_t start = 0;
    double rate = 1.0;
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      const Tick& tick = c.ticks[i];
      const CatchUpStep step = nextCatchUpStep(catching, start, rate, tick.backlogMs);
      SCOPED_TRACE(std::string(c.name) + ", tick " + std::to_string(i));
      ASSERT_EQ(step.kind, tick.kind);
      if (step.kind == CatchUpStep::kStart || step.kind == CatchUpStep::kRate) {
        EXPECT_DOUBLE_EQ(step.rate, tick.rate);
      }
      EXPECT_EQ(step.reason, tick.reason);
      if (step.kind == CatchUpStep::kStart) {
        catching = true;
        start = tick.backlogMs;
      }
      if (step.kind == CatchUpStep::kStart || step.kind == CatchUpStep::kRate) rate = step.rate;
      if (step.kind == CatchUpStep::kEnd) {
        catching = false;
        rate = 1.0;
      }
    }
  }
}

TEST(StallDetectorTest, OnlyTenSecondsWithoutArrivalsAndWithNothingQueuedIsAStall) {
  constexpr int64_t kSecond = 1000000000LL;
  struct Case {
    const char* name;
    int64_t bytes;
    int64_t elapsedNs;
    bool packetsWaiting;
    StallVerdict verdict;
  };
  const std::vector<Case> cases = {
      {"16 KiB arrived", 16384, 20 * kSecond, false, StallVerdict::kMoveMark},
      {"one byte short, 10 s", 16383, 10 * kSecond, false, StallVerdict::kStalled},
      {"one byte short, just under 10 s", 16383, 10 * kSecond - 1, false, StallVerdict::kWait},
      {"nothing for a minute", 0, 60 * kSecond, false, StallVerdict::kStalled},
      // The decoders have work left: a busy machine, not a dead connection.
      {"nothing arrived but packets wait", 0, 60 * kSecond, true, StallVerdict::kMoveMark},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stallVerdict(c.bytes, c.elapsedNs, c.packetsWaiting), c.verdict) << c.name;
  }
}

}  // namespace
}  // namespace halvo::internal
