/*
 * Checks decodeMedia() against small media whose content is known in advance: tones and clicks
 * written as WAV, and clips that the ffmpeg program encodes into a temporary directory. Each test
 * compares the decoded samples, times and counts with numbers that follow from how its input was
 * made. Together they cover exact PCM, lossy sound, holes in the timestamps, pictures and sound on
 * one timeline, the callback with a reading limit, and a failed open.
 */
#include "tests/support/media_content_decoder.h"

#include "gtest/gtest.h"
#include "tests/support/child_process.h"
#include "tests/support/media_content_tone_analysis.h"
#include "tests/support/temp_dir.h"

namespace test_support {
namespace {

// ffmpeg() and clickWav() make the inputs; a test chains them by passing the WAV's path on to
// ffmpeg.
class MediaDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() keeps the test body from running, so a machine without ffmpeg reports
    // skipped tests, not failed ones.
    if (findProgram("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed (scripts/setup installs it)";
    ASSERT_TRUE(dir_.valid());
  }

  // Runs ffmpeg quietly with `args`; empty, or its output when it fails.
  std::string ffmpeg(const std::vector<std::string>& args) {
    // -nostdin keeps ffmpeg off the test's input, and -y overwrites without asking, so it cannot
    // stop at a question.
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ToolResult result = runTool(argv, {}, std::chrono::seconds(120));
    return result.ok() ? "" : "ffmpeg failed: " + result.output;
  }

  // A WAV of a 440 Hz tone with a click every second from 0.5 s.
  std::string clickWav(double seconds) {
    ToneSpec spec;
    spec.seconds = seconds;
    spec.click_period = 1;
    // The name is fixed, so a second call in one test replaces the first file.
    const std::string path = dir_.file("tone.wav");
    // EXPECT, not ASSERT: gtest's fatal checks need a function that returns void.
    EXPECT_TRUE(writeWav(path, makeTone(spec)));
    return path;
  }

  TempDir dir_{"tovrela-decoder"};
};

TEST_F(MediaDecoderTest, WavDecodesToTheSamplesWritten) {
  ToneSpec spec;
  spec.seconds = 1;
  const PcmAudio written = makeTone(spec);
  ASSERT_TRUE(writeWav(dir_.file("a.wav"), written));
  const DecodedMedia media = decodeMedia(dir_.file("a.wav"));
  ASSERT_TRUE(media.ok()) << media.describe();
  EXPECT_EQ(media.audio.rate, 48000);
  EXPECT_EQ(media.audio.channels, 2);
  EXPECT_EQ(media.audio.start_seconds, 0);
  // Rate, channels and sample format are all kept, so the samples must come back exactly equal.
  EXPECT_EQ(media.audio.samples, written.samples);
  EXPECT_EQ(media.picture_count, 0);

  DecodeOptions mono;
  mono.audio_rate = 16000;
  mono.audio_channels = 1;
  const DecodedMedia converted = decodeMedia(dir_.file("a.wav"), mono);
  ASSERT_TRUE(converted.ok()) << converted.describe();
  EXPECT_EQ(converted.audio.channels, 1);
  // 0.002 s is 32 samples at 16000 Hz, which leaves room for the few the resampler still holds
  // when the input ends.
  EXPECT_NEAR(converted.audioSeconds(), 1, 0.002);
  // A tolerance of 0.1 % of 440 Hz, used for the pitch in the other tests too.
  EXPECT_NEAR(measureTone(converted.audio).frequency, 440, 0.44);
}

TEST_F(MediaDecoderTest, AacKeepsTheToneAndTheClickTimes) {
  ASSERT_EQ(ffmpeg({"-i", clickWav(4.2), "-c:a", "aac", "-b:a", "64k", dir_.file("tone.m4a")}), "");
  const DecodedMedia media = decodeMedia(dir_.file("tone.m4a"));
  ASSERT_TRUE(media.ok()) << media.describe();
  EXPECT_EQ(media.audio_codec, "aac");
  EXPECT_NEAR(media.audioSeconds(), 4.2, 0.03) << media.describe();
  // Leaves out the first and last 0.2 s, where the codec's start and end could disturb the pitch
  // and silence figures.
  const PcmAudio steady = media.audio.slice(0.2, 4.0);
  EXPECT_NEAR(measureTone(steady).frequency, 440, 0.44) << measureTone(steady).describe();
  EXPECT_EQ(measureSilence(steady).silent_windows, 0) << measureSilence(steady).describe();
  const std::vector<double> clicks = findClicks(media.audio);
  // Clicks at 0.5, 1.5, 2.5 and 3.5 s fit into 4.2 s. The count is asserted first, so a missing
  // click cannot pass for a shifted one.
  ASSERT_EQ(clicks.size(), 4u);
  for (size_t k = 0; k < clicks.size(); ++k) EXPECT_NEAR(clicks[k], 0.5 + static_cast<double>(k), 0.003) << k;
}

// The sound is stored as PCM in Matroska because that container carries the shifted timestamps,
// which a WAV has no place for.
TEST_F(MediaDecoderTest, AHoleInTheAudioTimestampsBecomesSilenceInPlace) {
  // The audio after 1 s is stamped half a second later.
  ASSERT_EQ(ffmpeg({"-i", clickWav(3.2), "-af", "asetpts=PTS+gte(T\\,1)*0.5/TB", "-c:a", "pcm_s16le",
                    dir_.file("hole.mkv")}),
            "");
  const DecodedMedia media = decodeMedia(dir_.file("hole.mkv"));
  ASSERT_TRUE(media.ok()) << media.describe();
  // Just one gap: once the silence is in, later frames land where their stamps say and deviate no
  // further.
  EXPECT_EQ(media.audio_gaps, 1) << media.describe();
  // 3.2 s of sound plus the 0.5 s hole.
  EXPECT_NEAR(media.audioSeconds(), 3.7, 0.03) << media.describe();
  const SilenceMeasurement silence = measureSilence(media.audio);
  EXPECT_NEAR(silence.longest_seconds, 0.5, 0.03) << silence.describe();
  const std::vector<double> clicks = findClicks(media.audio);
  ASSERT_EQ(clicks.size(), 3u);
  // The third click was made at 2.5 s, after the hole, so it moves by the whole 0.5 s.
  EXPECT_NEAR(clicks[2], 3.0, 0.025);
}

TEST_F(MediaDecoderTest, FlvAndHlsGivePicturesAndSoundOnOneTimeline) {
  // A key picture every 25 pictures is one a second, which lets the HLS output be cut into 1 s
  // segments.
  const std::vector<std::string> source = {
      "-f",   "lavfi",   "-i",       "testsrc2=size=320x240:rate=25:duration=3",
      "-f",   "lavfi",   "-i",       "sine=frequency=440:sample_rate=44100:duration=3",
      "-c:v", "libx264", "-preset",  "veryfast",
      "-g",   "25",      "-pix_fmt", "yuv420p",
      "-c:a", "aac"};
  std::vector<std::string> flv = source;
  flv.push_back(dir_.file("clip.flv"));
  ASSERT_EQ(ffmpeg(flv), "");
  std::vector<std::string> hls = source;
  // A list size of 0 keeps every segment in the playlist; otherwise the oldest would drop out and
  // pictures would be missing.
  hls.insert(hls.end(), {"-f", "hls", "-hls_time", "1", "-hls_list_size", "0", dir_.file("clip.m3u8")});
  ASSERT_EQ(ffmpeg(hls), "");

  for (const char* name : {"clip.flv", "clip.m3u8"}) {
    SCOPED_TRACE(name);
    DecodeOptions options;
    options.width = 160;
    options.height = 120;
    const DecodedMedia media = decodeMedia(dir_.file(name), options);
    ASSERT_TRUE(media.ok()) << media.describe();
    EXPECT_EQ(media.video_codec, "h264");
    // 3 s at 25 pictures a second; a lower count would mean the decoder's delayed pictures were
    // not drained.
    EXPECT_EQ(media.picture_count, 75) << media.describe();
    ASSERT_EQ(media.pictures.size(), 75u);
    EXPECT_EQ(media.pictures[0].image.width, 160);
    EXPECT_EQ(media.pictures[0].image.height, 120);
    EXPECT_NEAR(media.pictures[1].time - media.pictures[0].time, 0.04, 0.001);
    EXPECT_NEAR(media.videoSeconds(), 3, 0.001) << media.describe();
    EXPECT_NEAR(media.audioSeconds(), media.videoSeconds(), 0.05) << media.describe();
    // Compared with each other and not with 0, as the timeline of MPEG-TS segments need not begin
    // at 0.
    EXPECT_NEAR(media.audio.start_seconds, media.first_picture_time, 0.05) << media.describe();
    EXPECT_NEAR(measureTone(media.audio).frequency, 440, 0.44);
  }
}

TEST_F(MediaDecoderTest, PicturesGoToTheCallbackAndReadingStopsAtTheLimit) {
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4", "-c:v", "libx264",
                    "-preset", "veryfast", "-pix_fmt", "yuv420p", dir_.file("clip.mp4")}),
            "");
  int seen = 0;
  DecodeOptions options;
  // Pictures lie 0.04 s apart, so those at 0 to 1.96 s are kept, which makes 50. A limit of
  // exactly 2 would also let in the one at 2.00 s, since only times beyond the limit are dropped.
  options.max_seconds = 1.99;
  options.on_picture = [&](TimedPicture&& picture) {
    EXPECT_EQ(picture.image.width, 320);
    ++seen;
  };
  const DecodedMedia media = decodeMedia(dir_.file("clip.mp4"), options);
  ASSERT_TRUE(media.ok()) << media.describe();
  EXPECT_TRUE(media.pictures.empty());
  EXPECT_EQ(seen, media.picture_count);
  EXPECT_EQ(seen, 50) << media.describe();
}

TEST_F(MediaDecoderTest, AMissingFileIsAnError) {
  const DecodedMedia media = decodeMedia(dir_.file("none.flv"));
  EXPECT_FALSE(media.ok());
  // The message has to name the input, so that a failing test shows which file was meant.
  EXPECT_NE(media.error.find("none.flv"), std::string::npos) << media.error;
}

}  // namespace
}  // namespace test_support
