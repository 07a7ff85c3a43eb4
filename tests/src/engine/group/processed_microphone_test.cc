#include "tests/src/engine/group/processed_microphone.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/media_content_dips.h"

namespace group_test {
namespace {

// The content tests' source: a steady tone with a numbered click once a second.
test_support::PcmAudio clickingTone() {
  test_support::ToneSpec spec;
  spec.channels = 1;
  spec.seconds = 3;
  spec.click_period = 1;
  spec.click_offset = 0.5;
  spec.numbered_clicks = true;
  return test_support::makeTone(spec);
}

// The microphone path's noise suppressor takes a steady tone for noise and lets it through only
// while a click's code sounds, and its gain control starts high and comes down slowly: the tone
// drops some 11 dB as the first code ends. Read against what the microphone heard that is a dip of
// the path's own making; read against the processed microphone it is none, while a dropout added
// after the processing still is one.
TEST(ProcessedMicrophoneTest, TheDropAfterTheFirstClickIsTheMicrophonePathsOwn) {
  const test_support::PcmAudio heard = clickingTone();
  const test_support::PcmAudio processed = processedMicrophone(heard, heard.start_seconds);
  ASSERT_EQ(processed.samples.size(), heard.samples.size());
  const test_support::DelayPoints inStep = {{0.0, 0.0}};

  const test_support::SoundDips againstHeard = test_support::measureDips(processed, heard, inStep);
  EXPECT_TRUE(std::any_of(againstHeard.runs.begin(), againstHeard.runs.end(),
                          [](const auto& dip) { return dip.first > 0.55 && dip.first < 0.7; }))
      << againstHeard.describe();

  EXPECT_TRUE(test_support::measureDips(processed, processed, inStep).runs.empty());

  test_support::PcmAudio dropped = processed;
  std::fill(dropped.samples.begin() + 48000 * 2, dropped.samples.begin() + 48000 * 2 + 960, 0);
  const test_support::SoundDips added = test_support::measureDips(dropped, processed, inStep);
  ASSERT_EQ(added.runs.size(), 1u) << added.describe();
  EXPECT_NEAR(added.runs.front().first, 2.0, 0.005);
}

TEST(ProcessedMicrophoneTest, SoundBeforeThePublishersFirstBlockStaysAsHeard) {
  const test_support::PcmAudio heard = clickingTone();
  const test_support::PcmAudio processed = processedMicrophone(heard, heard.start_seconds + 1.0);
  ASSERT_EQ(processed.samples.size(), heard.samples.size());
  EXPECT_TRUE(std::equal(heard.samples.begin(), heard.samples.begin() + 48000, processed.samples.begin()));
  EXPECT_FALSE(std::equal(heard.samples.begin() + 48000, heard.samples.end(), processed.samples.begin() + 48000));
}

}  // namespace
}  // namespace group_test
