/*
 * Checks the clip maker end to end by coding a short clip, decoding it and measuring counters,
 * picture quality, flashes, clicks and pitch against the spec. The flashes and clicks found this
 * way are then paired by number, which exercises the sync measurement too. A separate test feeds
 * hand-made planes to the I420 conversion and needs no ffmpeg.
 */
#include "tests/support/media_content_av_clip.h"

#include <algorithm>
#include <cmath>

#include "gtest/gtest.h"
#include "tests/support/child_process.h"
#include "tests/support/media_content_av_sync.h"
#include "tests/support/media_content_decoder.h"
#include "tests/support/media_content_frame_sequence.h"
#include "tests/support/media_content_frame_stamp.h"
#include "tests/support/media_content_tone_analysis.h"
#include "tests/support/temp_dir.h"

namespace test_support {
namespace {

// What ffmpeg decodes from the clip is what its AvClipSpec describes: every counter in order and
// close to its drawn picture, a flash at each click, and the tone.
TEST(AvClipTest, DecodesToCountersFlashesAndClicksInStep) {
  if (findProgram("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed (scripts/setup installs it)";
  TempDir dir("tovrela-avclip");
  AvClipSpec spec;
  spec.seconds = 4;
  ASSERT_EQ(makeAvClip(dir.file("clip.mp4"), spec), "");
  const DecodedMedia media = decodeMedia(dir.file("clip.mp4"));
  ASSERT_TRUE(media.ok()) << media.describe();
  // 4 s at 25 fps. The loops below rely on this count: without pictures the quality check would
  // pass untested.
  ASSERT_EQ(media.picture_count, 100) << media.describe();

  const CounterSequence sequence = analyzeCounters(readFrameStamps(media.pictures));
  EXPECT_EQ(sequence.distinct, 100) << sequence.describe();
  EXPECT_EQ(sequence.first_counter, 0) << sequence.describe();
  // Starts far above the limit of 30, so the lowest PSNR of the pictures replaces it.
  double worst = 1000;
  for (size_t i = 0; i < media.pictures.size(); ++i) {
    worst = std::min(worst, psnr(media.pictures[i].image, renderAvClipPicture(spec, static_cast<int>(i))));
  }
  EXPECT_GE(worst, 30) << "the coded pictures stay close to the drawn ones";

  const std::vector<NumberedEvent> flashes = findNumberedFlashes(lumaLevels(media.pictures, avClipFlashArea(spec)));
  const std::vector<NumberedEvent> clicks = findNumberedClicks(media.audio);
  // Clicks fall at 0.5, 1.5, 2.5 and 3.5 s. Both sizes are asserted because the loop below indexes
  // the two lists together.
  ASSERT_EQ(flashes.size(), 4u);
  ASSERT_EQ(clicks.size(), 4u);
  const AvSyncMeasurement sync = measureAvSync(flashes, clicks);
  EXPECT_EQ(sync.numbers, (std::vector<int64_t>{0, 1, 2, 3})) << sync.describe();
  // The larger magnitude of the two extremes bounds every pair, early or late, to 5 ms.
  EXPECT_LT(std::max(std::abs(sync.min), std::abs(sync.max)), 0.005) << sync.describe();
  for (size_t k = 0; k < clicks.size(); ++k) {
    // Click times are on the media's timeline, so the start of the audio is taken off before
    // comparing with the tone's own 0.5 + k.
    EXPECT_NEAR(clicks[k].time - media.audio.start_seconds, 0.5 + static_cast<double>(k), 0.003) << k;
    EXPECT_FALSE(clicks[k].inferred) << k;
    EXPECT_FALSE(flashes[k].inferred) << k;
  }
  // The slice leaves out both ends of the sound; the tolerance is 0.1 % of 440 Hz.
  EXPECT_NEAR(measureTone(media.audio.slice(0.6, 3.4)).frequency, 440, 0.44);
}

TEST(AvClipTest, I420ConvertsAsFfmpegDoes) {
  // A 3x3 picture (chroma of 2x2) with strides past the rows: black, white and red blocks.
  const uint8_t y[] = {16, 235, 81, 0, 16, 235, 81, 0, 81, 81, 81, 0};
  // The chroma planes are two samples wide and high, as 3 / 2 rounds up, and the third byte of
  // each row is padding.
  const uint8_t u[] = {128, 90, 0, 90, 90, 0};
  const uint8_t v[] = {128, 240, 0, 240, 240, 0};
  const ScreenImage image = imageFromI420(3, 3, y, 4, u, 3, v, 3);
  ASSERT_EQ(image.width, 3);
  ASSERT_EQ(image.height, 3);
  EXPECT_EQ(image.at(0, 0), 0x000000u);
  EXPECT_EQ(image.at(1, 0), 0xffffffu);
  // The last pixel takes luma 81 from the third row and chroma 90 and 240 from the second chroma
  // row, so it is red only if the strides and the rounded-up chroma size are respected. The limits
  // allow for rounding.
  const uint32_t red = image.at(2, 2);
  EXPECT_GE(red >> 16, 250u) << describeColor(red);
  EXPECT_LE((red >> 8) & 0xff, 3u) << describeColor(red);
  EXPECT_LE(red & 0xff, 3u) << describeColor(red);
}

}  // namespace
}  // namespace test_support
