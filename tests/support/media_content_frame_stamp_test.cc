/*
 * Checks the stamp from drawing to reading: on pictures as drawn, inside a larger grab, on
 * pictures without a stamp, and after ffmpeg has scaled and coded them. The PSNR helpers that
 * judge a picture's colours are tested here too, with stamped pictures as material. The coding
 * test runs the whole chain: draw raw frames, encode, decode, read the stamps, analyze the
 * counters and compare each picture with its drawing.
 */
#include "tests/support/media_content_frame_stamp.h"

#include <cmath>
#include <fstream>

#include "gtest/gtest.h"
#include "tests/support/child_process.h"
#include "tests/support/media_content_decoder.h"
#include "tests/support/temp_dir.h"

namespace test_support {
namespace {

TEST(FrameStampTest, ReadsBackEveryCounterAtAnySize) {
  // The last size is odd both ways and leaves cells of only about 5.7 x 4.5 pixels, where rounding
  // matters most.
  const std::pair<int, int> sizes[] = {{1920, 1080}, {640, 360}, {320, 180}, {160, 120}, {97, 61}};
  for (const auto& [width, height] : sizes) {
    // 0 and 65535 set all pairs one way; 0x5a5a and 0xa5a5 are each other's complement, so each
    // bit is read as both 0 and 1.
    for (int counter : {0, 1, 2, 0x5a5a, 0xa5a5, 12345, 65535}) {
      double contrast = 0;
      EXPECT_EQ(readFrameStamp(renderStampedPicture(counter, width, height), {}, &contrast), counter)
          << width << "x" << height;
      // Full contrast is 255, so a centre that took in more than a trace of a neighbouring cell
      // would fail here.
      EXPECT_GT(contrast, 250) << width << "x" << height;
    }
  }
}

TEST(FrameStampTest, ReadsTheStampInsideALargerImage) {
  // A 320x180 picture at (40, 30) of a 400x300 grab.
  ScreenImage grab = renderPattern({{0, 0, 400, 300, 0x203040}}, 400, 300);
  const ScreenImage picture = renderStampedPicture(777, 320, 180);
  for (int y = 0; y < 180; ++y) {
    // Pixels are stored row by row: the picture's first pixel lands at 30 * 400 + 40 = 12040.
    for (int x = 0; x < 320; ++x) grab.pixels[static_cast<size_t>(y + 30) * 400 + x + 40] = picture.at(x, y);
  }
  EXPECT_EQ(readFrameStamp(grab, {40, 30, 320, 180}), 777);
  const StampedPictureMatch match = matchStampedPicture(grab, {40, 30, 320, 180});
  EXPECT_EQ(match.counter, 777);
  EXPECT_TRUE(std::isinf(match.psnr)) << match.describe();
  EXPECT_TRUE(std::isinf(match.flat_psnr)) << match.describe();
}

TEST(FrameStampTest, PicturesWithoutAStampReadAsNothing) {
  EXPECT_EQ(readFrameStamp(renderPattern({{0, 0, 320, 180, 0x808080}}, 320, 180)), std::nullopt);
  // The whole stamp field lies within the top-left quadrant, so both cells of each pair have one
  // colour and differ by 0.
  EXPECT_EQ(readFrameStamp(renderPattern(quadrantPattern(0, 0, 320, 180), 320, 180)), std::nullopt);
  EXPECT_EQ(readFrameStamp(ScreenImage{}), std::nullopt);
}

TEST(FrameStampTest, ConsecutivePicturesDifferOutsideTheStamp) {
  for (int counter : {0, 100, 1000}) {
    const ScreenImage a = renderStampedPicture(counter, 320, 180);
    const ScreenImage b = renderStampedPicture(counter + 1, 320, 180);
    const PictureArea lower_half{0, 90, 320, 90};
    // The bar moves 4 or 5 pixels between these pairs, and the field ends at row 60, so the
    // difference measured in the lower half is the bar's alone.
    EXPECT_LT(psnr(cropImage(a, lower_half), cropImage(b, lower_half)), 30) << counter;
  }
}

TEST(PictureTest, PsnrSummaryCountsThePicturesShortOfTheThreshold) {
  const PsnrSummary summary = summarizePsnr({40, 35, 29, 50, std::nan(""), 31, 45, 20});
  EXPECT_EQ(summary.pictures, 8);
  // 29, 20 and the NaN: a picture that could not be measured counts as short of the threshold.
  EXPECT_EQ(summary.below, 3) << summary.describe();
  EXPECT_DOUBLE_EQ(summary.share_below, 3.0 / 8);
  // With the NaN ranked lowest the middle two are 31 and 35; the upper one is expected, not their
  // mean of 33.
  EXPECT_DOUBLE_EQ(summary.median, 35);
  EXPECT_TRUE(std::isinf(summary.lowest)) << "an unmeasured picture is the lowest";
  EXPECT_EQ(summarizePsnr({}).pictures, 0);
}

TEST(PictureTest, PsnrOfIdenticalAndAlteredPictures) {
  const ScreenImage picture = renderStampedPicture(42, 64, 48);
  EXPECT_TRUE(std::isinf(psnr(picture, picture)));
  ScreenImage altered = picture;
  // Every red value moved by 10: a mean squared error of 100/3.
  for (uint32_t& pixel : altered.pixels) {
    const uint32_t red = (pixel >> 16) & 0xff;
    // Moving towards the middle of the range (255 to 245, 0 to 10) keeps the change at exactly 10
    // without clamping, and the mask leaves green and blue alone.
    pixel = (pixel & 0x00ffff) | ((red > 127 ? red - 10 : red + 10) << 16);
  }
  // About 32.9 dB; the error is averaged over the three channels, of which only red changed.
  EXPECT_NEAR(psnr(altered, picture), 10 * std::log10(255.0 * 255.0 * 3 / 100), 1e-9);
  EXPECT_TRUE(std::isnan(psnr(picture, renderStampedPicture(42, 64, 40))));
  EXPECT_NEAR(meanLuma(renderPattern({{0, 0, 4, 4, 0xffffff}}, 4, 4)), 255, 1e-9);
}

// Colours away from the edges: a picture whose edges are a pixel off (as scaling leaves them)
// agrees there in full, and a change of colour counts as it does over the whole picture.
TEST(PictureTest, FlatAreaPsnrMeasuresColoursAwayFromEdges) {
  const ScreenImage drawn = renderStampedPicture(42, 320, 180);
  ScreenImage shifted = drawn;
  for (int y = 0; y < drawn.height; ++y) {
    // Reads from drawn, not from shifted, which would smear column 0 across the row. Column 0
    // itself keeps its colour.
    for (int x = 1; x < drawn.width; ++x) shifted.pixels[static_cast<size_t>(y) * drawn.width + x] = drawn.at(x - 1, y);
  }
  EXPECT_LT(psnr(shifted, drawn), 25);
  EXPECT_TRUE(std::isinf(flatAreaPsnr(shifted, drawn)));
  // Every red value moved by 10: a mean squared error of 100/3 wherever it is measured.
  ScreenImage recoloured = shifted;
  for (uint32_t& pixel : recoloured.pixels) {
    const uint32_t red = (pixel >> 16) & 0xff;
    pixel = (pixel & 0x00ffff) | ((red > 127 ? red - 10 : red + 10) << 16);
  }
  // The same 32.9 dB as over a whole picture, because pixels left out near edges also leave the
  // average; counting them as matching would raise the figure.
  EXPECT_NEAR(flatAreaPsnr(recoloured, drawn), 10 * std::log10(255.0 * 255.0 * 3 / 100), 1e-9);
  // One-pixel stripes have no pixel inside an area of one colour; sizes must agree.
  std::vector<ColorRect> stripes;
  for (int x = 0; x < 16; x += 2) stripes.push_back({x, 0, 1, 16, 0xffffff});
  const ScreenImage striped = renderPattern(stripes, 16, 16);
  EXPECT_TRUE(std::isnan(flatAreaPsnr(striped, striped)));
  EXPECT_TRUE(std::isnan(flatAreaPsnr(drawn, renderStampedPicture(42, 320, 170))));
}

// Counters 0..count-1 drawn at width x height and 30 fps, coded by ffmpeg with `codec_args`
// into `output`, scaled to scaled_width x scaled_height on the way. Empty, or the reason.
std::string encodeStampedClip(const TempDir& dir, int count, int width, int height, int scaled_width,
                              int scaled_height, const std::vector<std::string>& codec_args,
                              const std::string& output) {
  const std::string raw = dir.file("frames.bgr0");
  {
    // The stream ends with this block, so the file is flushed and closed before ffmpeg opens it.
    std::ofstream out(raw, std::ios::binary);
    for (int counter = 0; counter < count; ++counter) {
      const ScreenImage picture = renderStampedPicture(counter, width, height);
      // A pixel is a 32-bit 0xRRGGBB value, which a little-endian machine stores as the bytes B,
      // G, R, 0: the bgr0 layout named to ffmpeg below.
      out.write(reinterpret_cast<const char*>(picture.pixels.data()),
                static_cast<std::streamsize>(picture.pixels.size() * 4));
    }
    if (!out) return "cannot write " + raw;
  }
  // Raw video has no header, so format, size and rate must stand before -i, where ffmpeg applies
  // them to the input; what follows it applies to the output.
  std::vector<std::string> argv = {
      "ffmpeg",    "-nostdin",
      "-y",        "-hide_banner",
      "-loglevel", "error",
      "-f",        "rawvideo",
      "-pix_fmt",  "bgr0",
      "-s",        std::to_string(width) + "x" + std::to_string(height),
      "-r",        "30",
      "-i",        raw,
      "-vf",       "scale=" + std::to_string(scaled_width) + ":" + std::to_string(scaled_height),
      "-pix_fmt",  "yuv420p"};
  argv.insert(argv.end(), codec_args.begin(), codec_args.end());
  // One thread: libvpx's threads spin for seconds on a busy machine.
  argv.insert(argv.end(), {"-threads", "1", output});
  const ToolResult result = runTool(argv, {}, std::chrono::seconds(120));
  return result.ok() ? "" : "ffmpeg failed: " + result.output;
}

TEST(FrameStampTest, CountersSurviveScalingAndLossyCodingAtLowBitrates) {
  if (findProgram("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed (scripts/setup installs it)";
  struct Case {
    const char* name;
    std::vector<std::string> codec_args;
    const char* file;
    int scaled_width, scaled_height;
  };
  const Case cases[] = {
      {"H.264 at 150 kbit/s, 320x180",
       {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "150k", "-maxrate", "150k", "-bufsize", "150k"},
       "h264.mp4",
       320,
       180},
      {"VP8 at 150 kbit/s, 320x180",
       {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "150k"},
       "vp8.webm",
       320,
       180},
      {"H.264 at 80 kbit/s, 160x120 (another shape)",
       {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "80k", "-maxrate", "80k", "-bufsize", "80k"},
       "small.flv",
       160,
       120},
  };
  // Two seconds at 30 fps, and fewer than the bar's 64 steps, so no bar position comes round again
  // within the clip.
  constexpr int kCount = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("tovrela-stamp");
    const std::string output = dir.file(c.file);
    ASSERT_EQ(encodeStampedClip(dir, kCount, 640, 360, c.scaled_width, c.scaled_height, c.codec_args, output),
              "");
    const DecodedMedia media = decodeMedia(output);
    ASSERT_TRUE(media.ok()) << media.describe();
    // Checked before the stamps are read, so a picture lost in coding or decoding is told apart
    // from a stamp that cannot be read.
    ASSERT_EQ(media.picture_count, kCount) << media.describe();
    const CounterSequence sequence = analyzeCounters(readFrameStamps(media.pictures));
    EXPECT_EQ(sequence.distinct, kCount) << sequence.describe();
    EXPECT_EQ(sequence.first_counter, 0) << sequence.describe();
    // None of these counts can be negative, so a sum of 0 means that each is 0.
    EXPECT_EQ(sequence.unreadable + sequence.repeats + sequence.gaps + sequence.reversals, 0)
        << sequence.describe();
    // 59 steps in 59/30 s. WebM and FLV usually keep times in whole milliseconds; the last picture
    // at 1967 ms instead of 1966.67 shifts the rate by about 0.005.
    EXPECT_NEAR(sequence.distinct_per_second, 30, 0.01) << sequence.describe();
    double worst = INFINITY;
    for (const TimedPicture& picture : media.pictures)
      worst = std::min(worst, matchStampedPicture(picture.image).psnr);
    // A picture without a readable stamp keeps a PSNR of 0 and fails here too. The drawing is made
    // at the scaled size with sharp edges, so blending from scaling lowers the figure as well as
    // coding does.
    EXPECT_GT(worst, 20) << "worst PSNR against the drawn pictures";
    // The file name keeps the keys apart; a repeated key would replace the earlier case's value in
    // the test report.
    RecordProperty(std::string("worst_psnr_") + c.file, std::to_string(worst));
  }
}

}  // namespace
}  // namespace test_support
