/*
 * Builds tones of known frequency, level, click times and gaps, then checks that the measuring
 * functions read those values back. A ToneSpec goes through makeTone to a PcmAudio, which some
 * tests then edit sample by sample or shift along the timeline with start_seconds before
 * measuring. The tests share no state, so each can run alone. The last one checks that a slice of
 * the audio stays on that same timeline.
 */
#include "tests/support/media_content_tone_analysis.h"

#include "gtest/gtest.h"

#include <cmath>

namespace test_support {
namespace {

TEST(ToneAnalysisTest, MeasuresTheFrequencyOfATone) {
  for (double frequency : {100.0, 440.0, 1000.0, 3150.5, 12000.0}) {
    for (bool clicks : {false, true}) {
      ToneSpec spec;
      spec.frequency = frequency;
      spec.seconds = 2;
      spec.click_period = clicks ? 1 : 0;
      const ToneMeasurement tone = measureTone(makeTone(spec));
      EXPECT_NEAR(tone.frequency, frequency, frequency * 0.001)
          << (clicks ? "with clicks: " : "clean: ") << tone.describe();
      // A sine of peak 0.25 has an RMS of 0.25 / sqrt(2), about 0.177. Clicks add energy of their
      // own, hence the wider tolerance with them.
      EXPECT_NEAR(tone.rms, 0.25 / std::sqrt(2.0), clicks ? 0.02 : 0.001) << tone.describe();
      EXPECT_GT(tone.purity, clicks ? 0.8 : 0.99) << tone.describe();
    }
  }
}

TEST(ToneAnalysisTest, AnOddRateAndAShortSpanStillMeasureWithinATenthOfAPercent) {
  ToneSpec spec;
  spec.rate = 44100;
  spec.channels = 1;
  spec.seconds = 0.25;
  spec.frequency = 440;
  const ToneMeasurement tone = measureTone(makeTone(spec));
  EXPECT_NEAR(tone.frequency, 440, 0.44) << tone.describe();
}

TEST(ToneAnalysisTest, NoiseAndSilenceShowAsLowPurity) {
  PcmAudio silence;
  silence.samples.assign(48000, 0);
  EXPECT_EQ(measureTone(silence).frequency, 0);

  PcmAudio noise;
  uint32_t state = 12345;
  for (int i = 0; i < 48000; ++i) {
    // The fixed seed and the unsigned wrap at 32 bits give the same noise on every run.
    state = state * 1664525u + 1013904223u;
    // The shift keeps the top 12 bits, 0 to 4095, so the cast to int16_t loses nothing.
    noise.samples.push_back(static_cast<int16_t>(state >> 20));
  }
  EXPECT_LT(measureTone(noise).purity, 0.05) << measureTone(noise).describe();
}

TEST(ToneAnalysisTest, SilenceFractionCountsAGapAndAFadedSpan) {
  ToneSpec spec;
  spec.seconds = 5;
  spec.click_period = 1;
  spec.gaps = {{2.0, 2.25}};
  PcmAudio audio = makeTone(spec);
  // A stretch at -30 dB counts as silence too, as a concealed loss would.
  for (size_t i = static_cast<size_t>(3.5 * 48000) * 2; i < static_cast<size_t>(3.6 * 48000) * 2; ++i) {
    audio.samples[i] = static_cast<int16_t>(audio.samples[i] / 32);
  }
  const SilenceMeasurement silence = measureSilence(audio);
  // 500 windows over 5 s make each window 10 ms.
  EXPECT_EQ(silence.windows, 500);
  // The 0.25 s gap and the 0.1 s faded span make 0.35 s of 5. A window more or less is 0.002 of
  // the whole, so the tolerance allows two.
  EXPECT_NEAR(silence.fraction, 0.35 / 5, 0.0041) << silence.describe();
  EXPECT_NEAR(silence.longest_seconds, 0.25, 0.011) << silence.describe();
  ASSERT_EQ(silence.runs.size(), 2u) << silence.describe();
  EXPECT_NEAR(silence.runs[0].first, 2.0, 0.011);
  EXPECT_NEAR(silence.runs[1].first, 3.5, 0.011);

  spec.gaps.clear();
  EXPECT_EQ(measureSilence(makeTone(spec)).silent_windows, 0) << measureSilence(makeTone(spec)).describe();
}

TEST(ToneAnalysisTest, SilenceAgainstAGivenLevelCountsAQuietTone) {
  ToneSpec spec;
  spec.amplitude = 0.01;
  spec.seconds = 1;
  SilenceOptions options;
  // Against this level the tone of peak 0.01 is 25 times weaker, about -28 dB, and counts as
  // silent throughout. With the default options the same audio has no silence.
  options.reference_rms = 0.25 / std::sqrt(2.0);
  EXPECT_EQ(measureSilence(makeTone(spec), options).fraction, 1);
  EXPECT_EQ(measureSilence(makeTone(spec)).fraction, 0);
}

TEST(ToneAnalysisTest, FindsClickStartsOnTheTimeline) {
  ToneSpec spec;
  spec.seconds = 4.2;
  spec.click_period = 1;
  spec.click_offset = 0.3;
  PcmAudio audio = makeTone(spec);
  audio.start_seconds = 100;
  const std::vector<double> clicks = findClicks(audio);
  // Clicks fall at 0.3, 1.3, 2.3 and 3.3 s; the next, at 4.3, would lie past the end at 4.2.
  ASSERT_EQ(clicks.size(), 4u);
  for (size_t k = 0; k < clicks.size(); ++k) EXPECT_NEAR(clicks[k], 100.3 + static_cast<double>(k), 0.0005);

  // A gap does not read as a click, nor a tone without any.
  spec.click_period = 0;
  spec.gaps = {{1, 1.5}};
  EXPECT_TRUE(findClicks(makeTone(spec)).empty());
}

TEST(ToneAnalysisTest, ALoudStretchOfTheToneIsNoClick) {
  // A stream whose sound begins loud, as a gain control starts before it has adapted: above the
  // half-way mark between the tone and the clicks, and within the clicks' spacing of the first.
  ToneSpec spec;
  spec.channels = 1;
  spec.seconds = 3.2;
  spec.click_period = 1;
  spec.click_offset = 0.5;
  spec.numbered_clicks = true;
  PcmAudio audio = makeTone(spec);
  for (size_t i = 0; i < audio.samples.size(); ++i) {
    const double seconds = static_cast<double>(i) / spec.rate;
    if (seconds < 0.04) audio.samples[i] = 0;
    // Three times a peak of 0.25 is 0.75 of full scale, so the product still fits int16_t.
    if (seconds >= 0.04 && seconds < 0.24) audio.samples[i] = static_cast<int16_t>(audio.samples[i] * 3);
  }
  const std::vector<NumberedEvent> clicks = findNumberedClicks(audio);
  ASSERT_EQ(clicks.size(), 3u);
  for (size_t k = 0; k < clicks.size(); ++k) {
    EXPECT_NEAR(clicks[k].time, 0.5 + static_cast<double>(k), 0.0005) << "click " << k;
    EXPECT_EQ(clicks[k].number, static_cast<int64_t>(k));
  }
}

TEST(ToneAnalysisTest, FindsClicksWithoutATone) {
  ToneSpec spec;
  spec.amplitude = 0;
  spec.seconds = 2.5;
  spec.click_period = 1;
  const std::vector<double> clicks = findClicks(makeTone(spec));
  // A third click would start at 2.5 s, exactly where the audio ends.
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_NEAR(clicks[1], 1.5, 0.0005);
}

TEST(ToneAnalysisTest, FirstSoundIsWhereTheToneBegins) {
  ToneSpec spec;
  spec.seconds = 2;
  spec.gaps = {{0, 0.75}};
  PcmAudio audio = makeTone(spec);
  audio.start_seconds = 10;
  const std::optional<double> first = firstSound(audio);
  ASSERT_TRUE(first);
  EXPECT_NEAR(*first, 10.75, 0.001);
  // With the gap over the whole length there is no first sound, which is told apart from a sound
  // at time 0.
  spec.gaps = {{0, 2}};
  EXPECT_EQ(firstSound(makeTone(spec)), std::nullopt);
}

TEST(PcmAudioTest, SliceKeepsTheTimeline) {
  ToneSpec spec;
  spec.seconds = 2;
  PcmAudio audio = makeTone(spec);
  audio.start_seconds = 10;
  const PcmAudio middle = audio.slice(10.5, 11.25);
  EXPECT_DOUBLE_EQ(middle.start_seconds, 10.5);
  EXPECT_DOUBLE_EQ(middle.durationSeconds(), 0.75);
  // 10.5 on the timeline is 0.5 s into the samples: frame 24000, times two channels.
  EXPECT_EQ(middle.samples[0], audio.samples[24000 * 2]);
  // Bounds outside the audio are clamped to it: 9 to 20 yields the 2 s from 10 to 12.
  EXPECT_DOUBLE_EQ(audio.slice(9, 20).durationSeconds(), 2);
}

}  // namespace
}  // namespace test_support
