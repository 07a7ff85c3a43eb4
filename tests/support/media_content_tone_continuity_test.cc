#include "tests/support/media_content_tone_continuity.h"

#include <cmath>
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
      // A click and its code stand in place of the tone from 22 ms before the click (a codec's smear
      // of it) to the code's end: a tenth of a period left out or played twice there, as a clock
      // correction at the click would, is read across them. The click at 2.5 s.
      {"11 samples left out 24 ms before a click", [](PcmAudio& audio) { cut(audio, 2.476, 11 / 48000.0); }, 1},
      {"11 samples left out 20 ms before a click", [](PcmAudio& audio) { cut(audio, 2.48, 11 / 48000.0); }, 1},
      {"11 samples left out at a click", [](PcmAudio& audio) { cut(audio, 2.5, 11 / 48000.0); }, 1},
      {"11 samples left out in a click's code", [](PcmAudio& audio) { cut(audio, 2.56, 11 / 48000.0); }, 1},
      {"11 samples left out at a code's end",
       [](PcmAudio& audio) { cut(audio, 2.5 + kNumberedClickSeconds, 11 / 48000.0); }, 1},
      {"11 samples left out just after a code",
       [](PcmAudio& audio) { cut(audio, 2.5 + kNumberedClickSeconds + 0.007, 11 / 48000.0); }, 1},
      {"11 samples played twice 20 ms before a click", [](PcmAudio& audio) { repeat(audio, 2.48, 11 / 48000.0); }, 1},
      {"11 samples played twice at a click", [](PcmAudio& audio) { repeat(audio, 2.5, 11 / 48000.0); }, 1},
      {"11 samples played twice in a click's code", [](PcmAudio& audio) { repeat(audio, 2.56, 11 / 48000.0); }, 1},
      {"11 samples left out at every click",
       [](PcmAudio& audio) {
         for (double at : {4.5, 3.5, 2.5, 1.5, 0.5}) cut(audio, at - 0.005, 11 / 48000.0);
       },
       5},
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

// Across each click and its code the tone runs on as its own frequency turns it, off the frequency
// it is measured at or not, and is measured there as elsewhere. A tempo stage splices a code by the
// code's waveform, which leaves the tone after it at a phase of the stage's choosing: a code it
// stretched is not read across.
TEST(ToneContinuityTest, ReadsTheToneAcrossEachClickAsItRunsOn) {
  struct Case {
    const char* name;
    std::function<PcmAudio()> audio;
    double code_seconds;
    double measured;  // at least, of the audio's seconds
  };
  const Case cases[] = {
      {"the tone as made", [] { return clickingTone(); }, kNumberedClickSeconds, 4.9},
      {"0.3 % above its frequency", [] { return clickingTone(440 * 1.003); }, kNumberedClickSeconds, 4.9},
      {"0.3 % below its frequency", [] { return clickingTone(440 / 1.003); }, kNumberedClickSeconds, 4.9},
      // A codec's frame that holds a click codes what comes before it coarsely too, up to 20 ms
      // of it; measured from click to click, the audio ends at a click's first sample.
      {"the tone a fifth of a period off over the 20 ms before each click, to the last click",
       [] {
         PcmAudio audio = clickingTone();
         for (double click = 0.5; click < 5; ++click) {
           for (size_t i = frameAt(audio, click - 0.02); i < frameAt(audio, click); ++i) {
             const double phase = 2 * M_PI * (440 * static_cast<double>(i) / audio.rate + 0.2);
             audio.samples[i] = static_cast<int16_t>(std::lround(0.25 * 32767 * std::sin(phase)));
           }
         }
         return audio.slice(0, 4.5);
       },
       kNumberedClickSeconds, 4.4},
      // At 0.75: each code 37 ms longer, by a piece of it played again whose length is no whole
      // number of the tone's periods (16.4 of them).
      {"codes a tempo stage stretched by their own waveform",
       [] {
         PcmAudio audio = clickingTone();
         for (double click : {4.5, 3.5, 2.5, 1.5, 0.5}) repeat(audio, click + 0.03, 16.4 / 440);
         return audio;
       },
       kNumberedClickSeconds / 0.75, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToneContinuity continuity = measureToneContinuity(c.audio(), 440, kToneJumpPeriods, c.code_seconds);
    EXPECT_EQ(continuity.discontinuities, 0) << continuity.describe();
    EXPECT_LT(continuity.largest_elsewhere, kToneJumpPeriods / 2) << continuity.describe();
    EXPECT_GT(continuity.seconds, c.measured) << continuity.describe();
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

// The pitch between the steps: a splice's step moves none of it, a tone off its pitch reads as it is.
TEST(ToneContinuityTest, ReadsTheTonesPitchBetweenItsSteps) {
  for (const double frequency : {440.0, 440.5, 442.2}) {
    SCOPED_TRACE(frequency);
    PcmAudio audio = clickingTone(frequency);
    for (const double at : {1.3, 2.3, 3.3}) cut(audio, at, 0.1 / frequency);
    EXPECT_NEAR(measureToneContinuity(audio, 440).frequency, frequency, 0.02);
  }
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
