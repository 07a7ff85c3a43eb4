/*
 * Holds analyzeCounters() to short hand-made runs of counters whose figures can be worked out on
 * paper. framesOf() turns a list of integers into evenly timed frames, the analysis condenses them
 * into one CounterSequence, and the tests compare its fields or the text of its describe().
 */
#include "tests/support/media_content_frame_sequence.h"

#include "gtest/gtest.h"

namespace test_support {
namespace {

// Frames 1/10 s apart with the given counters (-1: unreadable).
std::vector<StampedFrame> framesOf(const std::vector<int>& counters) {
  std::vector<StampedFrame> frames;
  for (size_t i = 0; i < counters.size(); ++i) {
    StampedFrame frame;
    frame.time = 0.1 * static_cast<double>(i);
    if (counters[i] >= 0) frame.counter = counters[i];
    frames.push_back(frame);
  }
  return frames;
}

TEST(FrameSequenceTest, CountsWhatEachRunOfCountersShows) {
  struct Case {
    const char* name;
    std::vector<int> counters;
    int distinct, repeats, gaps, skipped, reversals, unreadable, largest_step;
    double longest_freeze;
  };
  // Steps are taken modulo 65536 from the newest counter so far. In "from the past" the 4 and the
  // second 6 are reversals that leave it alone, so 7 to 8 is still a step of 1; 65535 to 2 is a
  // step of 3 that skips 0 and 1. A freeze lasts until the next new counter or the last picture:
  // "frozen at the end" holds 6 from 0.1 s to 0.5 s.
  const Case cases[] = {
      {"in order", {5, 6, 7, 8, 9}, 5, 0, 0, 0, 0, 0, 1, 0.1},
      {"repeats", {5, 5, 6, 6, 6, 7}, 3, 3, 0, 0, 0, 0, 1, 0.3},
      {"gaps", {5, 8, 9, 12}, 4, 0, 2, 4, 0, 0, 3, 0.1},
      {"from the past", {5, 6, 7, 4, 8, 6, 9}, 5, 0, 0, 0, 2, 0, 1, 0.2},
      {"unreadable", {5, -1, 6, -1, 7}, 3, 0, 0, 0, 0, 2, 1, 0.2},
      {"wrap", {65534, 65535, 0, 1}, 4, 0, 0, 0, 0, 0, 1, 0.1},
      {"wrap with a gap", {65535, 2}, 2, 0, 1, 2, 0, 0, 3, 0.1},
      {"frozen at the end", {5, 6, 6, 6, 6, 6}, 2, 4, 0, 0, 0, 0, 1, 0.4},
  };
  for (const Case& c : cases) {
    const CounterSequence sequence = analyzeCounters(framesOf(c.counters));
    SCOPED_TRACE(std::string(c.name) + ": " + sequence.describe());
    EXPECT_EQ(sequence.pictures, static_cast<int>(c.counters.size()));
    EXPECT_EQ(sequence.distinct, c.distinct);
    EXPECT_EQ(sequence.repeats, c.repeats);
    EXPECT_EQ(sequence.gaps, c.gaps);
    EXPECT_EQ(sequence.skipped, c.skipped);
    EXPECT_EQ(sequence.reversals, c.reversals);
    EXPECT_EQ(sequence.unreadable, c.unreadable);
    EXPECT_EQ(sequence.largest_step, c.largest_step);
    EXPECT_NEAR(sequence.longest_freeze_seconds, c.longest_freeze, 1e-9);
  }
}

TEST(FrameSequenceTest, RateOfNewCountersAfterTheWarmUp) {
  // 10 pictures a second; the content changes every second picture after a slow start.
  std::vector<int> counters = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  for (int c = 2; c <= 21; ++c) counters.insert(counters.end(), {c, c});
  const CounterSequence all = analyzeCounters(framesOf(counters));
  EXPECT_NEAR(all.longest_freeze_seconds, 1.0, 1e-9) << all.describe();

  // The cut falls between counter 1 (at 1.0 s) and counter 2 (at 1.1 s). Counter 21 first shows at
  // 4.9 s, so 19 steps in 3.8 s make 5 a second.
  const CounterSequence settled = analyzeCounters(framesOf(counters), 1.05);
  EXPECT_EQ(settled.first_counter, 2) << settled.describe();
  EXPECT_EQ(settled.last_counter, 21);
  EXPECT_NEAR(settled.distinct_per_second, 5, 1e-9) << settled.describe();
  EXPECT_NEAR(settled.longest_freeze_seconds, 0.2, 1e-9);
}

TEST(FrameSequenceTest, DescribeNamesTheFaults) {
  const std::string text = analyzeCounters(framesOf({1, 2, 9, 3})).describe();
  EXPECT_NE(text.find("gap 2 -> 9"), std::string::npos) << text;
  EXPECT_NE(text.find("counter 3 after 9"), std::string::npos) << text;
}

}  // namespace
}  // namespace test_support
