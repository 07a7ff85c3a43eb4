#include "tests/support/media_content_dips.h"

#include <cmath>
#include <functional>

#include "gtest/gtest.h"
#include "tests/support/media_content_tone_analysis.h"

namespace test_support {
namespace {

constexpr double kDelay = 0.2;

// Six seconds of the tone with a numbered click every second, as the sources play it.
ToneSpec clickedTone() {
  ToneSpec spec;
  spec.seconds = 6;
  spec.click_period = 1;
  spec.click_offset = 0.5;
  spec.numbered_clicks = true;
  return spec;
}

// The copy's samples from `at` seconds for `seconds` scaled by `gain(t)`, t from 0 to 1 over them.
void shape(PcmAudio& copy, double at, double seconds, const std::function<double(double)>& gain) {
  const auto from = static_cast<size_t>(std::lround((at - copy.start_seconds) * copy.rate));
  const auto frames = static_cast<size_t>(std::lround(seconds * copy.rate));
  for (size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < copy.channels; ++c) {
      int16_t& sample = copy.samples[(from + i) * static_cast<size_t>(copy.channels) + static_cast<size_t>(c)];
      sample = static_cast<int16_t>(std::lround(sample * gain(static_cast<double>(i) / static_cast<double>(frames))));
    }
  }
}

SoundDips dipsOf(const PcmAudio& copy, const PcmAudio& source) {
  return measureDips(copy, source, clickDelays(findClicks(copy), findClicks(source)));
}

TEST(SoundDipsTest, AStretchWellUnderTheLevelIsADipReadToItsLength) {
  struct Case {
    const char* name;
    double seconds;                        // how long the copy is shaped, from 2.3 s of the copy
    std::function<double(double)> gain;    // over it
    double dip_seconds;                    // the dip read, 0 for none
  };
  const Case cases[] = {
      {"a 15 ms dropout", 0.015, [](double) { return 0.0; }, 0.015},
      {"a 10 ms dropout", 0.010, [](double) { return 0.0; }, 0.010},
      {"an 8 ms dropout", 0.008, [](double) { return 0.0; }, 0},
      // 20 ms down, 10 at zero, 20 up: under half its level for 30 ms.
      {"a mixer's 50 ms duck", 0.05,
       [](double t) { return t < 0.4 ? 1 - t / 0.4 : t < 0.6 ? 0 : (t - 0.6) / 0.4; }, 0.030},
      {"80 ms at -8 dB", 0.08, [](double) { return 0.4; }, 0.080},
      {"80 ms at -4 dB", 0.08, [](double) { return 0.63; }, 0},
      // A gain control's slow move is no dip: the level is read against the sound around it.
      {"a level falling by half over 2 s", 2.0, [](double t) { return 1 - t / 2; }, 0},
  };
  ToneSpec spec = clickedTone();
  const PcmAudio source = makeTone(spec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcmAudio copy = source;
    copy.start_seconds += kDelay;
    shape(copy, 2.3 + kDelay, c.seconds, c.gain);
    const SoundDips dips = dipsOf(copy, source);
    if (c.dip_seconds == 0) {
      EXPECT_TRUE(dips.runs.empty()) << dips.describe();
      continue;
    }
    // A dropout to its edges; a partial dip or a ramp to within a part of a window.
    ASSERT_EQ(dips.runs.size(), 1u) << dips.describe();
    EXPECT_NEAR(dips.runs[0].second - dips.runs[0].first, c.dip_seconds, 0.003) << dips.describe();
    EXPECT_NEAR(dips.runs[0].first, 2.3 + kDelay + (c.seconds - c.dip_seconds) / 2, 0.002) << dips.describe();
    if (c.gain(0) == 0 && c.gain(1) == 0) {
      EXPECT_NEAR(dips.runs[0].second - dips.runs[0].first, c.dip_seconds, 0.001);
    }
  }
}

TEST(SoundDipsTest, ADipTheSourceHadIsNoneOfThePaths) {
  ToneSpec spec = clickedTone();
  spec.gaps = {{3.3, 3.32}};
  const PcmAudio source = makeTone(spec);
  PcmAudio copy = source;
  copy.start_seconds += kDelay;
  EXPECT_TRUE(dipsOf(copy, source).runs.empty()) << dipsOf(copy, source).describe();
  // The path's own, elsewhere, is one.
  shape(copy, 4.3 + kDelay, 0.02, [](double) { return 0.0; });
  const SoundDips dips = dipsOf(copy, source);
  ASSERT_EQ(dips.runs.size(), 1u) << dips.describe();
  EXPECT_NEAR(dips.runs[0].first, 4.3 + kDelay, 0.001);
}

// A drop in the source that the copy reads deeper is the source's, down to kSourceDipDepth: the
// same shape across a path lands on either side of the copy's threshold.
TEST(SoundDipsTest, ASourcesDropNearTheDepthExcusesTheCopysDeeperOne) {
  struct Case {
    const char* name;
    double source_gain;  // over 20 ms from 3.3 s of the source
    bool dip;            // whether the copy's 20 ms at -8 dB there is a dip of the path's
  };
  const Case cases[] = {
      {"the source -5.5 dB there", 0.53, false},
      {"the source -4.5 dB there", 0.6, false},
      {"the source -3 dB there", 0.71, true},
      {"the source as it was", 1.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcmAudio source = makeTone(clickedTone());
    shape(source, 3.3, 0.02, [&](double) { return c.source_gain; });
    PcmAudio copy = makeTone(clickedTone());
    copy.start_seconds += kDelay;
    shape(copy, 3.3 + kDelay, 0.02, [](double) { return 0.4; });
    const SoundDips dips = dipsOf(copy, source);
    EXPECT_EQ(dips.runs.size(), c.dip ? 1u : 0u) << dips.describe();
  }
}

TEST(SoundDipsTest, ShortSilencesNoDipHoldsCountWithTheDips) {
  const std::vector<std::pair<double, double>> dips = {{1.0, 1.03}};
  const std::vector<std::pair<double, double>> silences = {{1.01, 1.02}, {2.0, 2.008}, {3.0, 3.012}, {4.0, 4.05}};
  // The one inside the dip is the dip's; too short or a hole is not a dip.
  const std::vector<std::pair<double, double>> all = dipsAndShortSilences(dips, silences, 0.0175);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1], std::make_pair(3.0, 3.012));
}

}  // namespace
}  // namespace test_support
