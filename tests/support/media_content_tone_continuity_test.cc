#include "tests/support/media_content_tone_continuity.h"

#include <functional>

#include "gtest/gtest.h"

namespace test_support {
namespace {

// Five seconds of the content tests' tone: 440 Hz with a numbered click a second.
PcmAudio clickingTone(double frequency = 440) {
  ToneSpec spec;
  spec.frequency = frequency;
  spec.channels = 1;
  spec.seconds = 5;
  spec.click_period = 1;
  spec.click_offset = 0.5;
  spec.numbered_clicks = true;
  return makeTone(spec);
}

size_t frameAt(const PcmAudio& audio, double seconds) {
  return static_cast<size_t>(std::lround(seconds * audio.rate));
}

void repeat(PcmAudio& audio, double at, double seconds) {
  const std::vector<int16_t> piece(audio.samples.begin() + static_cast<long>(frameAt(audio, at)),
                                   audio.samples.begin() + static_cast<long>(frameAt(audio, at + seconds)));
  audio.samples.insert(audio.samples.begin() + static_cast<long>(frameAt(audio, at + seconds)), piece.begin(), piece.end());
}

void cut(PcmAudio& audio, double at, double seconds) {
  audio.samples.erase(audio.samples.begin() + static_cast<long>(frameAt(audio, at)),
                      audio.samples.begin() + static_cast<long>(frameAt(audio, at + seconds)));
}

// The piece from `at` played again after itself, the two joined by a crossfade of `fade` seconds
// from where the first ends, as an overlap-add splice joins them.
void repeatCrossfaded(PcmAudio& audio, double at, double seconds, double fade) {
  const PcmAudio before = audio;
  const size_t from = frameAt(audio, at + seconds), back = frameAt(audio, seconds), fading = frameAt(audio, fade);
  audio.samples.resize(before.samples.size() + back);
  for (size_t i = from; i < audio.samples.size(); ++i) {
    const double repeated = before.samples[i - back];
    const double share = i - from < fading ? static_cast<double>(i - from) / static_cast<double>(fading) : 1;
    const double ran_on = i < before.samples.size() && share < 1 ? before.samples[i] : 0;
    audio.samples[i] = static_cast<int16_t>(std::lround(ran_on * (1 - share) + repeated * share));
  }
}

TEST(ToneContinuityTest, CountsEachPieceRepeatedOrCutOffTheTonesPhase) {
  struct Case {
    const char* name;
    std::function<void(PcmAudio&)> edit;
    int discontinuities;
  };
  const Case cases[] = {
      {"the tone as made", [](PcmAudio&) {}, 0},
      {"20 ms played twice", [](PcmAudio& audio) { repeat(audio, 2.2, 0.02); }, 1},
      {"10 ms played twice", [](PcmAudio& audio) { repeat(audio, 2.2, 0.01); }, 1},
      // A tenth of a period, eleven samples at 48 kHz.
      {"a tenth of a period left out", [](PcmAudio& audio) { cut(audio, 3.3, 11 / 48000.0); }, 1},
      // 8.8 periods: a step of 0.2 of a period, which the crossfade spreads over its length.
      {"20 ms played twice, crossfaded over 10 ms", [](PcmAudio& audio) { repeatCrossfaded(audio, 2.2, 0.02, 0.01); }, 1},
      {"20 ms played twice, crossfaded over 20 ms", [](PcmAudio& audio) { repeatCrossfaded(audio, 2.2, 0.02, 0.02); }, 1},
      {"15 ms left out", [](PcmAudio& audio) { cut(audio, 3.3, 0.015); }, 1},
      {"a piece twice each second, between the clicks",
       [](PcmAudio& audio) {
         for (double at : {4.2, 3.2, 2.2, 1.2}) repeat(audio, at, 0.02);
       },
       4},
      // Whole periods keep the phase: no jump to see, only the clicks' timing moves.
      {"seven periods played twice", [](PcmAudio& audio) { repeat(audio, 2.2, 7 / 440.0); }, 0},
      {"seven periods played twice, crossfaded", [](PcmAudio& audio) { repeatCrossfaded(audio, 2.2, 7 / 440.0, 0.01); }, 0},
      // A hole is the silence measure's: the tone after it runs on in phase or not, unseen here.
      {"30 ms of silence in place of the tone",
       [](PcmAudio& audio) {
         std::fill(audio.samples.begin() + static_cast<long>(frameAt(audio, 2.2)),
                   audio.samples.begin() + static_cast<long>(frameAt(audio, 2.23)), 0);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcmAudio audio = clickingTone();
    c.edit(audio);
    const ToneContinuity continuity = measureToneContinuity(audio, 440);
    EXPECT_EQ(continuity.discontinuities, c.discontinuities) << continuity.describe();
    // The clicks and their codes are left out, the rest measured.
    EXPECT_GT(continuity.seconds, 4) << continuity.describe();
    // The tone's own run stays well under the threshold.
    EXPECT_LT(continuity.largest_elsewhere, kToneJumpPeriods / 2) << continuity.describe();
  }
}

// Each step is read whole, so a coarser threshold counts only the larger ones: a tempo stage's
// threshold lets a tenth of a period pass and still counts a fifth.
TEST(ToneContinuityTest, ReadsEachStepWholeForAnyThreshold) {
  PcmAudio audio = clickingTone();
  cut(audio, 3.3, 11 / 48000.0);
  repeatCrossfaded(audio, 2.2, 0.02, 0.01);
  const ToneContinuity continuity = measureToneContinuity(audio, 440);
  ASSERT_EQ(continuity.jumps.size(), 2u) << continuity.describe();
  EXPECT_NEAR(continuity.jumps[0].periods, 0.2, 0.02) << continuity.describe();
  EXPECT_NEAR(continuity.jumps[1].periods, 0.1, 0.02) << continuity.describe();
  const ToneContinuity tempo = continuity.above(kTempoToneJumpPeriods);
  EXPECT_EQ(tempo.discontinuities, 1) << tempo.describe();
  EXPECT_NEAR(tempo.jumps[0].at, 2.22, 0.02);
  EXPECT_EQ(measureToneContinuity(audio, 440, kTempoToneJumpPeriods).discontinuities, 1);
}

TEST(ToneContinuityTest, ATonePlayedSlightlyOffItsPitchRunsOn) {
  // A path that resamples a little off: 0.5 % above the pitch it is measured at.
  const ToneContinuity continuity = measureToneContinuity(clickingTone(442.2), 440);
  EXPECT_EQ(continuity.discontinuities, 0) << continuity.describe();
}

TEST(ToneContinuityTest, PlacesAJumpWhereItIs) {
  PcmAudio audio = clickingTone();
  audio.start_seconds = 100;
  cut(audio, 3.3, 0.015);
  const ToneContinuity continuity = measureToneContinuity(audio, 440);
  ASSERT_EQ(continuity.jumps.size(), 1u) << continuity.describe();
  EXPECT_NEAR(continuity.jumps[0].at, 103.3, 0.01);
  EXPECT_NEAR(continuity.perMinute(), 60 / continuity.seconds, 1e-9);
}

}  // namespace
}  // namespace test_support
