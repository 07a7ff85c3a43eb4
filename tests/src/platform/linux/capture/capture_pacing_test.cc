#include "platform/linux/capture/capture_pacing.h"

#include <algorithm>
#include <vector>

#include "gtest/gtest.h"

namespace halvo::internal {
namespace {

// Frame n of a screen that presents `hz` images a second, exactly 1/hz s apart.
int64_t frameTimeUs(int n, int hz) {
  return int64_t{n} * 1000000 / hz;
}

// Frame n of a 60 Hz screen.
int64_t frameTimeUs(int n) {
  return frameTimeUs(n, 60);
}

// Plays the capture loop's pacing for a screen that presents fresh images at fixed times: each
// image goes through the gate, and whenever nothing was delivered the idle replay may fire at the
// next acquisition. Time only moves with the script, so every decision is exact.
struct Simulation {
  explicit Simulation(int fps) : pacer(fps) {}

  struct Delivery {
    int64_t atUs;
    bool replayed;
  };

  // One acquisition at `nowUs` that returned a fresh frame (or nothing).
  void pass(int64_t nowUs, bool fresh_frame) {
    bool delivered = false;
    if (fresh_frame) {
      const CapturePacer::Decision decision = pacer.gate(nowUs, true, nowUs);
      if (decision.code == CapturePacer::kDelivered) {
        pacer.onDelivered(false, nowUs);
        deliveries.push_back({nowUs, false});
        delivered = true;
      }
    }
    if (!delivered && pacer.replayDue(nowUs)) {
      pacer.onDelivered(true, nowUs);
      deliveries.push_back({nowUs, true});
    }
  }

  // Acquisitions as the capture loop makes them on a 60 Hz monitor, over a screen presenting
  // `hz` images a second until `endUs`: each waits for the next image at most the pacer's acquire
  // timeout, and one that times out is a pass without a frame.
  void runAcquisitions(int hz, int64_t endUs) {
    int64_t now = 0;
    int next = 0;
    while (now < endUs) {
      const int64_t timeout_us = int64_t{pacer.acquireTimeoutMs(60, 0, now)} * 1000;
      if (frameTimeUs(next, hz) <= now + timeout_us) {
        now = std::max(now, frameTimeUs(next++, hz));
        pass(now, true);
      } else {
        // An acquisition that returns at once still takes a little time.
        now += std::max<int64_t>(timeout_us, 100);
        pass(now, false);
      }
    }
  }

  int countBetween(int64_t fromUs, int64_t toUs, bool replayed) const {
    int count = 0;
    for (const Delivery& d : deliveries)
      count += d.atUs >= fromUs && d.atUs < toUs && d.replayed == replayed;
    return count;
  }

  CapturePacer pacer;
  std::vector<Delivery> deliveries;
};

TEST(CapturePacerTest, CeilingOf30At60FramesPassesABurstThenEverySecondFrame) {
  Simulation sim(30);
  for (int n = 0; n < 180; ++n)
    sim.pass(frameTimeUs(n), true);
  // The first 30 frames pass as they come (15 of them ahead of schedule)...
  ASSERT_GT(sim.deliveries.size(), 31u);
  for (int n = 0; n < 30; ++n)
    ASSERT_EQ(sim.deliveries[n].atUs, frameTimeUs(n)) << n;
  EXPECT_EQ(sim.deliveries[30].atUs, frameTimeUs(31));
  // ...then every second frame: 30 per second, 33 ms apart, and never a replay.
  EXPECT_EQ(sim.countBetween(1000000, 2000000, false), 30);
  EXPECT_EQ(sim.countBetween(2000000, 3000000, false), 30);
  EXPECT_EQ(sim.countBetween(0, 3000000, true), 0);
  for (size_t i = 31; i < sim.deliveries.size(); ++i) {
    const int64_t gap = sim.deliveries[i].atUs - sim.deliveries[i - 1].atUs;
    EXPECT_TRUE(gap == 33333 || gap == 33334) << i << ": " << gap;
  }
}

TEST(CapturePacerTest, NoCeilingLetsEveryFrameOfTheCaptureRateThrough) {
  Simulation sim(60);
  for (int n = 0; n < 120; ++n)
    sim.pass(frameTimeUs(n), true);
  EXPECT_EQ(sim.deliveries.size(), 120u);
}

TEST(CapturePacerTest, SameTimestampTwiceIsHeldWithItsOwnCode) {
  CapturePacer pacer(30);
  EXPECT_EQ(pacer.gate(1000, true, 1000).code, CapturePacer::kDelivered);
  const CapturePacer::Decision again = pacer.gate(1000, true, 2000);
  EXPECT_EQ(again.code, CapturePacer::kSameTimestamp);
  EXPECT_EQ(again.delivered, 1);
}

TEST(CapturePacerTest, StillScreenIsReplayedEvery40Milliseconds) {
  Simulation sim(30);
  sim.pass(0, true);
  // Acquisitions every 8 ms with nothing new.
  for (int64_t t = 8000; t <= 200000; t += 8000)
    sim.pass(t, false);
  ASSERT_EQ(sim.deliveries.size(), 6u);
  EXPECT_FALSE(sim.deliveries[0].replayed);
  for (size_t i = 1; i < sim.deliveries.size(); ++i) {
    EXPECT_TRUE(sim.deliveries[i].replayed);
    EXPECT_EQ(sim.deliveries[i].atUs, sim.deliveries[i - 1].atUs + 40000);
  }
}

TEST(CapturePacerTest, FreshFrameAfterAReplayRestartsTheGate) {
  CapturePacer pacer(30);
  ASSERT_EQ(pacer.gate(0, true, 0).code, CapturePacer::kDelivered);
  pacer.onDelivered(false, 0);
  ASSERT_TRUE(pacer.replayDue(40000));
  pacer.onDelivered(true, 40000);
  // A fresh frame long after the schedule's start: the gate starts over at it.
  const CapturePacer::Decision decision = pacer.gate(5000000, true, 5000000);
  EXPECT_EQ(decision.code, CapturePacer::kDelivered);
  EXPECT_EQ(decision.startTsUs, 5000000);
  EXPECT_EQ(decision.delivered, 1);
  EXPECT_EQ(decision.allowed, 0);
}

TEST(CapturePacerTest, LowCeilingBurstsUntilASecondWasMeasuredThenKeepsTheSchedule) {
  // Ten per second over a 60 Hz screen without replays in between: the first 18 frames pass at
  // the screen's rate (frame n passes while n < allowed + 15).
  CapturePacer pacer(10);
  std::vector<int64_t> passed;
  for (int n = 0; n < 240; ++n) {
    const int64_t t = frameTimeUs(n);
    if (pacer.gate(t, true, t).code == CapturePacer::kDelivered)
      passed.push_back(t);
  }
  ASSERT_GE(passed.size(), 18u);
  for (int n = 0; n < 18; ++n)
    EXPECT_EQ(passed[n], frameTimeUs(n)) << n;
  EXPECT_NE(passed[18], frameTimeUs(18));
  // After the first measured second the burst allowance is gone: the frames let through ahead
  // of time are paid back, then the schedule holds exactly, with no burst.
  int in_fourth_second = 0;
  for (int64_t t : passed)
    in_fourth_second += t >= 3000000 && t < 4000000;
  EXPECT_EQ(in_fourth_second, 10);
  for (size_t i = 1; i < passed.size(); ++i) {
    if (passed[i] >= 1000000) {
      EXPECT_GE(passed[i] - passed[i - 1], 99999) << i;
    }
  }
  EXPECT_EQ(pacer.target(), 25);
}

TEST(CapturePacerTest, ScreenChangingFasterThanTheCeilingGetsTheCeilingInNewPicturesAndNoReplay) {
  // A ceiling of 25 or less holds new images back for 40 ms or more between deliveries: that is
  // no still screen, and a repeat of the last picture there would take a new picture's place.
  struct Row {
    int screenHz;
    int fps;
  };
  const Row rows[] = {{120, 25}, {144, 25}, {60, 25}, {120, 30}, {120, 15}, {60, 15}, {60, 10}, {100, 24}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.fps << " fps over a " << row.screenHz << " Hz screen");
    Simulation sim(row.fps);
    sim.runAcquisitions(row.screenHz, 7000000);
    EXPECT_EQ(sim.countBetween(0, 7000000, true), 0);
    // Once the opening burst is paid back (a ceiling of 10 takes until 2.5 s), the ceiling
    // exactly, each second.
    for (int64_t second = 3; second < 7; ++second) {
      const int fresh = sim.countBetween(second * 1000000, (second + 1) * 1000000, false);
      EXPECT_GE(fresh, row.fps - 1) << "second " << second;
      EXPECT_LE(fresh, row.fps + 1) << "second " << second;
    }
    EXPECT_NEAR(sim.countBetween(3000000, 7000000, false), 4 * row.fps, 1);
  }
}

TEST(CapturePacerTest, ScreenThatStopsWhileImagesAreHeldBackIsReplayed40MillisecondsAfterTheLast) {
  Simulation sim(25);
  // One second of a 120 Hz screen, then nothing new; acquisitions every 8 ms go on.
  int64_t last_fresh = 0;
  for (int n = 0; n < 120; ++n) {
    last_fresh = frameTimeUs(n, 120);
    sim.pass(last_fresh, true);
  }
  const size_t fresh_deliveries = sim.deliveries.size();
  const int64_t last_delivery = sim.deliveries.back().atUs;
  ASSERT_LT(last_delivery, last_fresh) << "the screen's last image was not held back";
  for (int64_t t = last_fresh + 1000; t <= last_fresh + 200000; t += 1000)
    sim.pass(t, false);
  ASSERT_GT(sim.deliveries.size(), fresh_deliveries);
  const Simulation::Delivery first_replay = sim.deliveries[fresh_deliveries];
  EXPECT_TRUE(first_replay.replayed);
  EXPECT_EQ(first_replay.atUs, last_fresh + 40000);
  for (size_t i = fresh_deliveries + 1; i < sim.deliveries.size(); ++i) {
    EXPECT_TRUE(sim.deliveries[i].replayed);
    EXPECT_EQ(sim.deliveries[i].atUs, sim.deliveries[i - 1].atUs + 40000);
  }
}

TEST(CapturePacerTest, ChangingTheRateResetsTheGate) {
  CapturePacer pacer(30);
  ASSERT_EQ(pacer.gate(0, true, 0).code, CapturePacer::kDelivered);
  ASSERT_TRUE(pacer.started());
  pacer.setPacingFps(30);
  EXPECT_TRUE(pacer.started());
  pacer.setPacingFps(20);
  EXPECT_FALSE(pacer.started());
  EXPECT_EQ(pacer.target(), 20);
}

TEST(CapturePacerTest, AcquireTimeoutIsHalfARefreshAndNeverPastTheReplay) {
  CapturePacer pacer(30);
  EXPECT_EQ(pacer.acquireTimeoutMs(60, 0, 0), 8);
  EXPECT_EQ(pacer.acquireTimeoutMs(144, 0, 0), 3);
  // The real frame rate counts when it is the faster one.
  EXPECT_EQ(pacer.acquireTimeoutMs(60, 250, 0), 2);
  EXPECT_EQ(pacer.acquireTimeoutMs(0, 0, 0), 500);
  pacer.onDelivered(false, 100000);
  EXPECT_EQ(pacer.acquireTimeoutMs(60, 0, 110000), 8);
  EXPECT_EQ(pacer.acquireTimeoutMs(60, 0, 136000), 4);
  EXPECT_EQ(pacer.acquireTimeoutMs(60, 0, 140500), 0);
  EXPECT_EQ(pacer.acquireTimeoutMs(60, 0, 200000), 0);
  pacer.forgetDelivery();
  EXPECT_EQ(pacer.acquireTimeoutMs(60, 0, 200000), 8);
  EXPECT_FALSE(pacer.replayDue(1000000));
}

TEST(CapturePacerTest, ImageHeldBackPutsTheReplayAndTheAcquireTimeout40MillisecondsAfterIt) {
  // A ceiling of 1 over frames 1 ms apart: the gate passes its opening burst, then holds.
  CapturePacer pacer(1);
  int64_t t = 0;
  for (; pacer.gate(t, true, t).code == CapturePacer::kDelivered; t += 1000)
    pacer.onDelivered(false, t);
  const int64_t held = t;
  const int64_t delivered = pacer.lastDeliveryUs();
  ASSERT_GT(held, delivered);
  EXPECT_FALSE(pacer.replayDue(delivered + 40000));
  EXPECT_FALSE(pacer.replayDue(held + 39999));
  EXPECT_TRUE(pacer.replayDue(held + 40000));
  // The acquisition may wait until then, no longer and no less.
  EXPECT_EQ(pacer.acquireTimeoutMs(60, 0, held + 38000), 2);
  EXPECT_EQ(pacer.acquireTimeoutMs(60, 0, held + 41000), 0);
}

}  // namespace
}  // namespace halvo::internal
