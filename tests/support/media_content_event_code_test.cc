/*
 * Checks that click and flash numbers read back as written, and that damaged or incomplete codes
 * give none. The sound tests build a tone with makeTone(), then read it directly, after
 * overwriting part of it, or after a pass through ffmpeg; the picture tests draw
 * flashPictureRects() at several sizes and scaled inside a larger picture. One test also checks
 * that the code does not disturb the measures of tone, clicks and silence. The tests share no
 * state beyond everyNumber(), and the codec test is skipped where ffmpeg is missing.
 */
#include "tests/support/media_content_event_code.h"

#include <cmath>

#include "gtest/gtest.h"
#include "tests/support/child_process.h"
#include "tests/support/media_content_decoder.h"
#include "tests/support/media_content_tone_analysis.h"
#include "tests/support/temp_dir.h"

namespace test_support {
namespace {

// Clicks a fifth of a second apart, so one tone carries every number.
ToneSpec everyNumber(int count) {
  ToneSpec spec;
  spec.click_period = 0.2;
  spec.click_offset = 0.1;
  spec.numbered_clicks = true;
  // The last click starts one period before the end, which leaves 0.2 s for the 0.11 s that a
  // click and its code take.
  spec.seconds = spec.click_offset + count * spec.click_period;
  return spec;
}

TEST(EventCodeTest, EveryClickNumberReadsBack) {
  // Three clicks beyond the modulo make the numbers wrap: clicks 256, 257 and 258 carry 0, 1 and
  // 2.
  PcmAudio audio = makeTone(everyNumber(kEventNumbers + 3));
  // A timeline that does not start at 0 shows that click times are taken against start_seconds,
  // not as offsets into the samples.
  audio.start_seconds = 1000;
  const std::vector<double> clicks = findClicks(audio, 0.1);
  ASSERT_EQ(clicks.size(), static_cast<size_t>(kEventNumbers + 3));
  for (size_t k = 0; k < clicks.size(); ++k) {
    EXPECT_EQ(readClickNumber(audio, clicks[k]), static_cast<int>(k % kEventNumbers)) << "click " << k;
  }
  // Numbers go on past the modulo, made whole.
  const std::vector<NumberedEvent> numbered = findNumberedClicks(audio, 0.2, 0.1);
  ASSERT_EQ(numbered.size(), clicks.size());
  // The last click's code reads 2; its place in the sequence makes that 258.
  EXPECT_EQ(numbered.back().number, kEventNumbers + 2);
  EXPECT_FALSE(numbered.back().inferred);
}

TEST(EventCodeTest, TheCodeLeavesTheToneAndItsClicksAsTheyWere) {
  ToneSpec spec;
  spec.seconds = 4.2;
  spec.click_period = 1;
  spec.numbered_clicks = true;
  const PcmAudio audio = makeTone(spec);
  const std::vector<double> clicks = findClicks(audio);
  ASSERT_EQ(clicks.size(), 4u);
  for (size_t k = 0; k < clicks.size(); ++k) EXPECT_NEAR(clicks[k], 0.5 + static_cast<double>(k), 0.0005);
  // The code's 1400 to 2600 Hz lie outside the range searched here, and the tolerance is a
  // thousandth of the tone's 440 Hz.
  const ToneMeasurement tone = measureTone(audio, 100, 900);
  EXPECT_NEAR(tone.frequency, 440, 0.44) << tone.describe();
  EXPECT_EQ(measureSilence(audio).silent_windows, 0) << measureSilence(audio).describe();
}

// A code that does not arrive whole reads as no number, never as another one.
TEST(EventCodeTest, ADamagedCodeReadsAsNone) {
  // The one click carries number 0, so all five symbols are at the first frequency. They start 10
  // ms after the click and last 20 ms each, which puts the second at 30 to 50 ms and the check
  // symbol at 90 to 110 ms, as the cases cut them.
  ToneSpec spec = everyNumber(1);
  struct Case {
    const char* name;
    double from, to;  // seconds after the click that are damaged
    bool silence;     // silence, else white noise at the code's level
  };
  const Case cases[] = {
      {"a symbol lost", 0.030, 0.050, true},
      {"the check symbol lost", 0.090, 0.110, true},
      {"noise over two symbols", 0.010, 0.050, false},
  };
  for (const Case& c : cases) {
    PcmAudio audio = makeTone(spec);
    const double click = spec.click_offset;
    // A fixed seed gives the same noise in every run.
    uint32_t state = 99;
    for (size_t i = static_cast<size_t>((click + c.from) * spec.rate); i < static_cast<size_t>((click + c.to) * spec.rate);
         ++i) {
      state = state * 1664525u + 1013904223u;
      // The top 16 bits, 0 to 65535, become -8192 to 8191: a quarter of full scale, the peak of
      // the code itself.
      const auto value = c.silence ? 0 : static_cast<int16_t>(static_cast<int32_t>(state >> 16) / 4 - 8192);
      // All channels get the same value, so a mix to mono does not average the noise down.
      for (int channel = 0; channel < audio.channels; ++channel) audio.samples[i * audio.channels + channel] = value;
    }
    EXPECT_EQ(readClickNumber(audio, click), std::nullopt) << c.name;
  }
}

// The codes through the codecs of the paths: AAC as RTMP carries it, Opus at a speech bitrate as
// WebRTC does, and a resampler on the way.
TEST(EventCodeTest, ClickNumbersSurviveTheCodecsOfThePaths) {
  if (findProgram("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed (scripts/setup installs it)";
  TempDir dir("tovrela-eventcode");
  ToneSpec spec = everyNumber(60);
  spec.click_period = 0.5;
  // The length has to follow the longer period: the 12.1 s set by everyNumber() would end long
  // before the 60th click, which now needs 30.1 s.
  spec.seconds = spec.click_offset + 60 * spec.click_period;
  ASSERT_TRUE(writeWav(dir.file("tone.wav"), makeTone(spec)));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* file;
  };
  const Case cases[] = {
      {"AAC at 64 kbit/s", {"-c:a", "aac", "-b:a", "64k"}, "aac.m4a"},
      {"Opus at 24 kbit/s, speech", {"-c:a", "libopus", "-b:a", "24k", "-application", "voip"}, "opus.ogg"},
      {"Opus at 16 kbit/s mono, 16 kHz",
       {"-ac", "1", "-ar", "16000", "-c:a", "libopus", "-b:a", "16k", "-application", "voip"},
       "narrow.ogg"},
      {"resampled to 44.1 kHz", {"-ar", "44100", "-c:a", "pcm_s16le"}, "resampled.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error",
                                     "-i", dir.file("tone.wav")};
    // ffmpeg applies options to the file named after them, so the codec's arguments go between the
    // input and the output.
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(dir.file(c.file));
    const ToolResult encoded = runTool(argv, {}, std::chrono::seconds(120));
    ASSERT_TRUE(encoded.ok()) << encoded.output;
    const DecodedMedia media = decodeMedia(dir.file(c.file));
    ASSERT_TRUE(media.ok()) << media.describe();
    const std::vector<NumberedEvent> clicks = findNumberedClicks(media.audio, spec.click_period);
    ASSERT_EQ(clicks.size(), 60u) << media.describe();
    int read = 0;
    for (size_t k = 0; k < clicks.size(); ++k) {
      EXPECT_EQ(clicks[k].number, static_cast<int64_t>(k)) << "click at " << clicks[k].time;
      if (!clicks[k].inferred) ++read;
    }
    // Every click must have the right number, but two of the 60 may have it inferred instead of
    // read from their own code.
    EXPECT_GE(read, 58) << "codes read of 60";
    RecordProperty(std::string("read_") + c.file, read);
  }
}

// One cell of each pair is black whatever the number, so black covers about 19% of the area and
// the mean luma stays near 207 of 255.
TEST(EventCodeTest, EveryFlashNumberReadsBackAtAnySize) {
  const std::pair<int, int> sizes[] = {{64, 64}, {160, 160}, {80, 60}, {32, 24}, {400, 100}};
  for (const auto& [width, height] : sizes) {
    for (int number = 0; number < kEventNumbers; ++number) {
      const ScreenImage lit = renderPattern(flashPictureRects(number, width, height), width, height);
      ASSERT_EQ(readFlashNumber(lit), number) << width << "x" << height;
      // Lit is well above half-way from dark to white, so the flash is found as before.
      ASSERT_GT(meanLuma(lit), 190) << width << "x" << height;
    }
  }
  // A 160x160 flash shown at 60% inside a larger picture.
  const ScreenImage lit = renderPattern(flashPictureRects(173, 160, 160), 160, 160);
  ScreenImage grab = renderPattern({{0, 0, 300, 200, 0x406080}}, 300, 200);
  for (int y = 0; y < 96; ++y) {
    for (int x = 0; x < 96; ++x) {
      // Picks the nearest earlier source pixel: column 95 of the 96 takes 95 * 160 / 96 = 158,
      // still inside the flash.
      grab.pixels[static_cast<size_t>(y + 50) * 300 + x + 100] = lit.at(x * 160 / 96, y * 160 / 96);
    }
  }
  EXPECT_EQ(readFlashNumber(grab, {100, 50, 96, 96}), 173);
}

TEST(EventCodeTest, DarkOrHalfDrawnFlashesShowNoNumber) {
  // An even area, dark or white, has no difference within any pair, so its first bit is already
  // unreadable.
  EXPECT_EQ(readFlashNumber(renderPattern({{0, 0, 64, 64, 0x000000}}, 64, 64)), std::nullopt);
  EXPECT_EQ(readFlashNumber(renderPattern({{0, 0, 64, 64, 0xffffff}}, 64, 64)), std::nullopt);
  // The white drawn, the code only in part.
  std::vector<ColorRect> rects = flashPictureRects(0x5a, 64, 64);
  // Of the 17 rectangles 8 stay: the white ground and seven cells. Bits 0 to 2 are whole, but bit
  // 3 is a 1 with only its white cell drawn, so its pair shows no contrast.
  rects.resize(rects.size() / 2);
  EXPECT_EQ(readFlashNumber(renderPattern(rects, 64, 64)), std::nullopt);
  EXPECT_EQ(readFlashNumber(ScreenImage{}), std::nullopt);
}

}  // namespace
}  // namespace test_support
