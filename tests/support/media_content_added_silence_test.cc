#include "tests/support/media_content_added_silence.h"

#include "gtest/gtest.h"

namespace test_support {
namespace {

// The source delayed by `delay` seconds, as a path hands it on.
PcmAudio delayed(PcmAudio audio, double delay) {
  audio.start_seconds += delay;
  return audio;
}

TEST(AddedSilenceTest, ClickDelaysPairEachHeardClickWithTheSourceClickBeforeIt) {
  const DelayPoints delays = clickDelays({1.25, 2.3, 3.0, 9.0}, {1.0, 2.0, 3.0, 4.0});
  ASSERT_EQ(delays.size(), 3u);
  EXPECT_DOUBLE_EQ(delays[0].second, 0.25);
  EXPECT_NEAR(delays[1].second, 0.3, 1e-9);
  EXPECT_DOUBLE_EQ(delays[2].second, 0);  // more than 0.9 s late: no pair for 9.0
}

TEST(AddedSilenceTest, CountsOnlyTheSilenceTheSourceDidNotHave) {
  ToneSpec spec;
  spec.seconds = 6;
  spec.click_period = 1;
  spec.gaps = {{2.0, 2.2}};
  const PcmAudio source = makeTone(spec);
  const double delay = 0.35;
  PcmAudio copy = delayed(source, delay);
  const DelayPoints delays = clickDelays(findClicks(copy), findClicks(source));
  ASSERT_GE(delays.size(), 4u);
  for (const auto& [at, measured] : delays) EXPECT_NEAR(measured, delay, 0.002) << at;

  // The source's own gap is no added silence, even a little wider in the copy.
  for (size_t i = static_cast<size_t>((2.2 + 0.0) * 48000) * 2; i < static_cast<size_t>(2.25 * 48000) * 2; ++i) {
    copy.samples[i] = 0;
  }
  AddedSilence added = measureAddedSilence(copy, source, delays);
  EXPECT_EQ(added.added_windows, 0) << added.describe();
  EXPECT_EQ(added.silent_windows, 25) << added.describe();

  // A dropout of the copy alone is: 60 ms from 4.5 s of the source on.
  for (size_t i = static_cast<size_t>(4.5 * 48000) * 2; i < static_cast<size_t>(4.56 * 48000) * 2; ++i) {
    copy.samples[i] = 0;
  }
  added = measureAddedSilence(copy, source, delays);
  EXPECT_EQ(added.added_windows, 6) << added.describe();
  EXPECT_NEAR(added.fraction, 6.0 / added.windows, 1e-9);
  ASSERT_EQ(added.runs.size(), 1u);
  EXPECT_NEAR(added.runs[0].first, 4.5 + delay, 0.0001) << added.describe();
  EXPECT_NEAR(added.runs[0].second, 4.56 + delay, 0.0001) << added.describe();
  EXPECT_NEAR(added.seconds, 0.06, 1e-9);
  EXPECT_NEAR(added.longest_seconds, 0.06, 1e-9);
  EXPECT_NEAR(added.secondsBefore(5), 0.06, 1e-9);
  EXPECT_EQ(added.secondsBefore(4.8), 0);
}

// A hole is measured to its edges, wherever it falls against the windows: in windows of 5 ms, a
// dropout of 10 ms holds one whole, and each reads within a millisecond of its length.
TEST(AddedSilenceTest, MeasuresEachHoleToItsEdges) {
  ToneSpec spec;
  spec.seconds = 6;
  spec.click_period = 1;
  const PcmAudio source = makeTone(spec);
  const double delay = 0.35;
  PcmAudio copy = delayed(source, delay);
  const DelayPoints delays = clickDelays(findClicks(copy), findClicks(source));
  const std::vector<std::pair<double, double>> holes = {{1.2031, 0.010}, {1.503, 0.019}, {1.8047, 0.021},
                                                        {2.207, 0.033},  {3.301, 0.045}, {4.6055, 0.077}};
  for (const auto& [at, seconds] : holes) {
    for (size_t i = static_cast<size_t>(at * 48000) * 2; i < static_cast<size_t>((at + seconds) * 48000) * 2; ++i) {
      copy.samples[i] = 0;
    }
  }
  SilenceOptions fine;
  fine.window_seconds = 0.005;
  const AddedSilence added = measureAddedSilence(copy, source, delays, 0.1, fine);
  ASSERT_EQ(added.runs.size(), holes.size()) << added.describe();
  double total = 0;
  for (size_t i = 0; i < holes.size(); ++i) {
    SCOPED_TRACE("the hole of " + std::to_string(holes[i].second));
    EXPECT_NEAR(added.runs[i].first, holes[i].first + delay, 0.001);
    EXPECT_NEAR(added.runs[i].second - added.runs[i].first, holes[i].second, 0.001);
    total += holes[i].second;
  }
  EXPECT_NEAR(added.longest_seconds, 0.077, 0.001);
  EXPECT_NEAR(added.seconds, total, 0.003);
}

// With numbers, a copy a whole period and more behind is placed where it belongs.
TEST(AddedSilenceTest, NumberedClickDelaysAreWhole) {
  ToneSpec spec;
  spec.seconds = 6;
  spec.click_period = 1;
  spec.numbered_clicks = true;
  const PcmAudio source = makeTone(spec);
  const PcmAudio copy = delayed(source, 1.3);
  const DelayPoints delays = clickDelays(findNumberedClicks(copy), findNumberedClicks(source));
  ASSERT_EQ(delays.size(), 6u);
  for (const auto& [at, measured] : delays) EXPECT_NEAR(measured, 1.3, 0.002) << at;
  EXPECT_NEAR(clickDelays(findClicks(copy), findClicks(source))[0].second, 0.3, 0.002) << "by nearness";
}

TEST(AddedSilenceTest, WindowsWithoutAPlaceInTheSourceAreLeftOut) {
  ToneSpec spec;
  spec.seconds = 3;
  const PcmAudio source = makeTone(spec);
  // A second behind: the copy's first second has no place in the source.
  const AddedSilence added = measureAddedSilence(source, source, {{1.0, 1.0}});
  EXPECT_EQ(added.windows, 200);
  EXPECT_EQ(added.silent_windows, 0);
  EXPECT_EQ(measureAddedSilence(source, source, {}).windows, 0);
}

}  // namespace
}  // namespace test_support
