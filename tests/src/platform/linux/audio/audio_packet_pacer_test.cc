#include "platform/linux/audio/audio_packet_pacer.h"

#include <vector>

#include "gtest/gtest.h"

namespace halvo::internal {
namespace {

constexpr int64_t kMs = 1000000;

// A pacer of 10 ms packets of mono 1 kHz audio (10 frames a packet), holding at most 3 s, fed with
// samples that count up so that order and loss show.
class PacerTest : public ::testing::Test {
 protected:
  void SetUp() override { pacer_.configure(1000, 1, 10, 3000); }

  void push(int frames, int64_t nowMs) {
    std::vector<int16_t> samples(frames);
    for (int16_t& sample : samples) sample = next_++;
    pacer_.push(samples.data(), frames, nowMs * kMs);
  }
  // Packets delivered at `nowMs`.
  int deliver(int64_t nowMs) {
    int packets = 0;
    pacer_.deliverDue(nowMs * kMs, [&](const int16_t* samples, int frames) {
      EXPECT_EQ(frames, 10);
      for (int i = 0; i < frames; ++i) EXPECT_EQ(samples[i], delivered_++);
      ++packets;
    });
    return packets;
  }

  AudioPacketPacer pacer_;
  int16_t next_ = 0;
  int16_t delivered_ = 0;
};

// Two seconds posted at once leave one packet every 10 ms, not all at once.
TEST_F(PacerTest, ALumpGoesOnAtThePaceOfTheAudio) {
  push(2000, 0);
  EXPECT_EQ(deliver(0), 1);
  EXPECT_EQ(pacer_.nextDueNs(), 10 * kMs);
  EXPECT_EQ(deliver(9), 0);
  EXPECT_EQ(deliver(10), 1);
  EXPECT_EQ(deliver(1000), 99);
  // The next lump comes a few milliseconds after the first ran out: its late packets catch up at
  // once and the rest keep the first lump's phase.
  EXPECT_EQ(deliver(1990), 99);
  EXPECT_EQ(pacer_.nextDueNs(), -1);
  push(2000, 2004);
  EXPECT_EQ(deliver(2004), 1);
  EXPECT_EQ(pacer_.nextDueNs(), 2010 * kMs);
  EXPECT_EQ(deliver(3995), 199);
  EXPECT_EQ(delivered_, 4000);
}

// Audio that comes in real time goes on as it comes; after a pause the timeline starts again, so
// what follows the pause is not rushed.
TEST_F(PacerTest, RealTimeAudioIsNotHeldAndAPauseStartsANewTimeline) {
  for (int64_t t = 0; t < 100; t += 10) {
    push(10, t + 3);
    EXPECT_EQ(deliver(t + 3), 1) << t;
  }
  push(500, 900);  // after 800 ms of nothing, half a second at once
  EXPECT_EQ(deliver(900), 1);
  EXPECT_EQ(deliver(1000), 10);
  EXPECT_EQ(deliver(1390), 39);
}

// A partial packet waits for the rest of its samples.
TEST_F(PacerTest, APartialPacketWaitsForTheRest) {
  push(15, 0);
  EXPECT_EQ(deliver(0), 1);
  EXPECT_EQ(pacer_.nextDueNs(), -1);
  EXPECT_EQ(pacer_.queuedFrames(), 5);
  push(5, 10);
  EXPECT_EQ(deliver(10), 1);
  EXPECT_EQ(pacer_.queuedFrames(), 0);
}

// A source whose clock runs fast keeps at most the hold limit waiting: the excess goes on at once
// and the rest come closer to now.
TEST_F(PacerTest, NoMoreThanTheHoldLimitWaits) {
  push(3500, 0);
  EXPECT_EQ(deliver(0), 50);
  EXPECT_EQ(pacer_.queuedFrames(), 3000);
  EXPECT_EQ(pacer_.nextDueNs(), 10 * kMs);
  pacer_.reset();
  EXPECT_EQ(pacer_.queuedFrames(), 0);
  EXPECT_EQ(pacer_.nextDueNs(), -1);
}

}  // namespace
}  // namespace halvo::internal
