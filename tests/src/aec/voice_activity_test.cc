// Near-end voice activity over the stack's detectors.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "aec/voice_activity.h"
#include "tests/src/aec/aec_test_support.h"

namespace {

struct VadDeleter {
  void operator()(libaec_vad* vad) const { libaec_vad_free(vad); }
};
using VadPtr = std::unique_ptr<libaec_vad, VadDeleter>;

// The probability is renewed with every third block of 160 samples: after two blocks it still
// reads 0, and the third gives silence its value of 0.01.
TEST(VoiceActivity, NeedsThreeBlocksBeforeTheFirstValue) {
  VadPtr vad(libaec_vad_create());
  ASSERT_NE(vad, nullptr);
  std::vector<int16_t> silence(160, 0);
  EXPECT_EQ(libaec_vad_speech_probability(vad.get()), 0.0f);
  ASSERT_EQ(libaec_vad_process(vad.get(), silence.data()), 0);
  ASSERT_EQ(libaec_vad_process(vad.get(), silence.data()), 0);
  EXPECT_EQ(libaec_vad_speech_probability(vad.get()), 0.0f);
  ASSERT_EQ(libaec_vad_process(vad.get(), silence.data()), 0);
  EXPECT_FLOAT_EQ(libaec_vad_speech_probability(vad.get()), 0.01f);
  EXPECT_EQ(libaec_vad_process(vad.get(), nullptr), -1);
  EXPECT_EQ(libaec_vad_process(nullptr, silence.data()), -1);
  libaec_vad_free(nullptr);
}

// Mean probability over the analysed blocks of a signal.
double meanProbability(const std::vector<float>& signal) {
  VadPtr vad(libaec_vad_create());
  double sum = 0.0;
  int count = 0;
  std::vector<int16_t> block(160);
  // A last piece shorter than 160 samples is left out.
  for (size_t at = 0; at + 160 <= signal.size(); at += 160) {
    for (int i = 0; i < 160; ++i) {
      // Clamped first, since converting a float outside the range of int16_t is undefined.
      block[i] = static_cast<int16_t>(std::clamp(signal[at + i], -32768.0f, 32767.0f));
    }
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
    EXPECT_EQ(libaec_vad_process(vad.get(), block.data()), 0);
    // Blocks 2, 5, 8 and so on complete a group of three. Reading after the others would count an
    // old value again.
    if ((at / 160) % 3 == 2) {
      sum += libaec_vad_speech_probability(vad.get());
      ++count;
    }
  }
  // A signal of fewer than three blocks gives 0 instead of a division by zero.
  return sum / std::max(count, 1);
}

TEST(VoiceActivity, SpeechScoresAboveNoise) {
  aec_test::Speech speech = aec_test::generateSpeech(
      "Voice activity should be found in speech and not in steady noise.", 12000.0f);
  if (!speech.skip_reason.empty()) GTEST_SKIP() << speech.skip_reason;
  ASSERT_TRUE(speech.error.empty()) << speech.error;
  aec_test::Noise noise(11);
  // As long as the speech, so that both means cover the same number of blocks.
  std::vector<float> hiss(speech.samples.size());
  for (float& v : hiss) v = static_cast<float>(1500.0 * noise.gaussian());
  const double talk = meanProbability(speech.samples);
  const double steady = meanProbability(hiss);
  RecordProperty("speech", std::to_string(talk));
  RecordProperty("noise", std::to_string(steady));
  // The two signals are compared with each other, with a margin of 0.1, so the test does not
  // depend on the absolute level of either score.
  EXPECT_GT(talk, steady + 0.1);
  EXPECT_LE(talk, 1.0);
  EXPECT_GE(steady, 0.0);
}

}  // namespace
