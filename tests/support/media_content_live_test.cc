// The live sources and recorders against independent recorders (ffmpeg's x11grab and pulse
// inputs) and against each other.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include "gtest/gtest.h"
#include "tests/support/child_process.h"
#include "tests/support/media_content_av_sync.h"
#include "tests/support/media_content_av_sync_source.h"
#include "tests/support/media_content_clock.h"
#include "tests/support/media_content_decoder.h"
#include "tests/support/media_content_frame_stamp.h"
#include "tests/support/media_content_numbered_events.h"
#include "tests/support/media_content_pulse_recorder.h"
#include "tests/support/media_content_pulse_tone_player.h"
#include "tests/support/media_content_screen_sampler.h"
#include "tests/support/media_content_stamped_window.h"
#include "tests/support/media_content_tone_analysis.h"
#include "tests/support/pulse_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_display.h"

namespace test_support {
namespace {

// ffmpeg's clocks: CLOCK_REALTIME for its pulse input, and for x11grab whichever its version
// uses; its timestamps are moved onto the steady timeline by the offset between the clocks.
double toSteady(double time) {
  static const double offset = realtimeMinusSteady();
  return time > offset / 2 ? time - offset : time;
}

class LiveMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (findProgram("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed (scripts/setup installs it)";
    TOVRELA_START_OR_SKIP(display_.start(320, 240));
    TOVRELA_START_OR_SKIP(pulse_.start());
  }

  // Records `seconds` of a screen area (x11grab at `fps`; none when fps is 0) and, with `monitor`
  // set, of the default sink's monitor into one file on ffmpeg's own clocks, and decodes it with
  // its times moved onto the steady clock.
  DecodedMedia recordWithFfmpeg(const PictureArea& area, int fps, double seconds, bool monitor) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error"};
    if (fps > 0) {
      argv.insert(
          argv.end(),
          {"-t", std::to_string(seconds), "-f", "x11grab", "-draw_mouse", "0", "-framerate",
           std::to_string(fps), "-video_size", std::to_string(area.width) + "x" + std::to_string(area.height),
           "-i", display_.name() + "+" + std::to_string(area.x) + "," + std::to_string(area.y)});
    }
    if (monitor) {
      argv.insert(argv.end(), {"-t", std::to_string(seconds), "-f", "pulse", "-sample_rate", "48000",
                               "-channels", "1", "-fragment_size", "1920", "-i", "tovrela_sink.monitor"});
    }
    // Timestamps stay as the inputs gave them, every picture kept.
    argv.insert(argv.end(), {"-copyts", "-vsync", "passthrough", "-c:v", "rawvideo", "-pix_fmt", "bgr0",
                             "-c:a", "pcm_s16le", "-f", "nut", dir_.file("recording.nut")});
    const ToolResult result =
        runTool(argv, {{"PULSE_SERVER", pulse_.serverAddress()}}, std::chrono::seconds(60));
    DecodedMedia media;
    if (!result.ok()) {
      media.error = "ffmpeg failed: " + result.output;
      return media;
    }
    DecodeOptions options;
    // The pulse input stamps its fragments by the clock as they come; their jitter is no hole.
    options.audio_gap_seconds = 1;
    media = decodeMedia(dir_.file("recording.nut"), options);
    media.audio.start_seconds = toSteady(media.audio.start_seconds);
    for (auto& stamp : media.audio_timestamps) stamp.second = toSteady(stamp.second);
    for (TimedPicture& picture : media.pictures) picture.time = toSteady(picture.time);
    return media;
  }

  void TearDown() override {
    pulse_.stop();
    display_.stop();
  }

  XvfbDisplay display_;
  PulseServer pulse_;
  TempDir dir_{"tovrela-live-media"};
};

TEST_F(LiveMediaTest, StampedWindowShowsNewCountersAtTheRateAsked) {
  StampedWindow window;
  std::string error;
  ASSERT_TRUE(window.start(display_.name(), 10, 20, 160, 120, 30, &error)) << error;
  // Read three times as often as it changes, so a busy machine that holds the reader back now and
  // then still sees nearly every picture.
  const DecodedMedia media = recordWithFfmpeg({10, 20, 160, 120}, 90, 2.5, false);
  window.stop();
  ASSERT_TRUE(media.ok()) << media.describe();
  const CounterSequence sequence = analyzeCounters(readFrameStamps(media.pictures), 0.2);
  SCOPED_TRACE(media.describe());
  EXPECT_EQ(sequence.unreadable, 0) << sequence.describe();
  EXPECT_EQ(sequence.reversals, 0) << sequence.describe();
  const std::vector<DrawnFrame> drawn = window.drawnFrames();
  ASSERT_GT(drawn.size(), 30u);
  // The counters follow the clock, also where a busy machine held the drawing back and the window
  // skipped the pictures whose time had passed.
  EXPECT_NEAR((drawn.back().counter - drawn.front().counter) / (drawn.back().time - drawn.front().time), 30, 3)
      << window.skippedFrames() << " skipped";
  // Nearly every picture drawn while the recording ran was read: 25 a second, less each picture
  // the window itself skipped meanwhile.
  ASSERT_FALSE(media.pictures.empty());
  const double from = media.pictures.front().time;
  const double to = media.pictures.back().time;
  int shown = 0;
  std::optional<int> first_counter, last_counter;
  for (const DrawnFrame& frame : drawn) {
    if (frame.time < from || frame.time > to) continue;
    ++shown;
    if (!first_counter) first_counter = frame.counter;
    last_counter = frame.counter;
  }
  ASSERT_TRUE(first_counter) << "the window drew nothing while the recording ran";
  const int skipped = *last_counter - *first_counter + 1 - shown;
  const double least = 25 - skipped / (to - from);
  EXPECT_GT(sequence.distinct_per_second, least)
      << sequence.describe() << "; the window skipped " << skipped << " pictures while the recording ran";
  EXPECT_LT(sequence.distinct_per_second, 32) << sequence.describe();
}

TEST_F(LiveMediaTest, AvSyncSourceFlashesAndClicksInTheSameInstant) {
  AvSyncSource source;
  AvSyncSourceOptions options;
  options.display = display_.name();
  options.flash_area = {0, 0, 32, 32};
  options.tone.click_period = 0.5;
  options.tone.click_offset = 0.5;
  std::string error;
  ASSERT_TRUE(source.start(options, &error)) << error;
  // The picture: the flash area read every millisecond (each read is timed, so it places a flash
  // within the time between two reads). The sound: ffmpeg's pulse input, which stamps each
  // fragment by the wall clock less the stream's latency, beside this harness's own recorder.
  std::mutex levels_mutex;
  std::vector<TimedLevel> levels;
  ScreenSampler sampler;
  ASSERT_TRUE(sampler.start(
      display_.name(), options.flash_area, 0.001,
      [&](TimedPicture&& picture) {
        std::lock_guard<std::mutex> lock(levels_mutex);
        levels.push_back(flashLevel(picture.time, picture.image));
      },
      &error))
      << error;
  PulseRecorder recorder;
  ASSERT_TRUE(recorder.start("tovrela_sink.monitor", 48000, 1, &error)) << error;
  const DecodedMedia media = recordWithFfmpeg({}, 0, 3.6, true);
  recorder.stop();
  sampler.stop();
  source.stop();
  ASSERT_TRUE(media.ok()) << media.describe();

  std::vector<double> spans;
  const std::vector<double> flashes = findFlashes(levels, 64, &spans);
  // Flashes the sampler placed within 6 ms (a loaded machine can hold its thread back now and then).
  std::vector<double> placed;
  for (size_t i = 0; i < flashes.size(); ++i) {
    if (spans[i] <= 0.006) placed.push_back(flashes[i]);
  }
  std::vector<double> clicks = findClicks(media.audio);
  for (double& click : clicks) click = media.audioTimeOf(click);
  const AvSyncMeasurement sync = measureAvSync(placed, clicks);
  const std::vector<double> own_clicks = findClicks(recorder.audio());
  const AvSyncMeasurement own = measureAvSync(placed, own_clicks);
  // ffmpeg's clock against this harness's: how far its placing of the same clicks wandered during
  // the recording (its smoothing follows the rate at which a busy machine hands it fragments).
  double ffmpeg_least = 0, ffmpeg_most = 0;
  bool ffmpeg_placed = false;
  for (double click : clicks) {
    const auto nearest = std::min_element(own_clicks.begin(), own_clicks.end(),
                                          [&](double a, double b) { return std::abs(a - click) < std::abs(b - click); });
    if (nearest == own_clicks.end() || std::abs(*nearest - click) > 0.1) continue;
    const double apart = click - *nearest;
    ffmpeg_least = ffmpeg_placed ? std::min(ffmpeg_least, apart) : apart;
    ffmpeg_most = ffmpeg_placed ? std::max(ffmpeg_most, apart) : apart;
    ffmpeg_placed = true;
  }
  const double ffmpeg_wander = ffmpeg_most - ffmpeg_least;
  std::string events;
  for (const AvSyncEvent& event : source.events()) {
    events += " " + std::to_string(std::lround((event.flash_time - event.click_time) * 1e4) / 10.0);
  }
  SCOPED_TRACE("ffmpeg: " + sync.describe() + "\nown recorder: " + own.describe() +
               "\nat the source, flash minus click ms:" + events + "; " +
               std::to_string(source.lateFlashes()) + " late, " + std::to_string(source.underruns()) +
               " underruns; " + std::to_string(flashes.size() - placed.size()) +
               " flashes not placed within 6 ms; ffmpeg placed the clicks " + std::to_string(std::lround(ffmpeg_least * 1000)) +
               ".." + std::to_string(std::lround(ffmpeg_most * 1000)) + " ms from where this harness did\n" + media.describe());
  // ffmpeg smooths its fragments' clock readings, which takes a moment to settle after it starts.
  // Each click the sound server ran dry around, each flash the source could not place in time and
  // each the sampler could not place closely may cost a pair; one is always measured.
  const int lost = source.underruns() + source.lateFlashes() + static_cast<int>(flashes.size() - placed.size());
  const size_t least_pairs = static_cast<size_t>(std::max(1, 3 - lost));
  ASSERT_GE(sync.offsets.size(), least_pairs);
  EXPECT_LT(std::abs(sync.median), 0.010 + ffmpeg_wander);
  ASSERT_GE(own.offsets.size(), least_pairs);
  EXPECT_LT(std::abs(own.median), 0.010);
  EXPECT_LT(std::max(std::abs(own.min), std::abs(own.max)), 0.015);
  // Each flash shows the number of its click, as the source says; each click carries it.
  const AvSyncMeasurement numbered =
      measureAvSync(findNumberedFlashes(levels, options.tone.click_period),
                    findNumberedClicks(recorder.audio(), options.tone.click_period));
  SCOPED_TRACE("by number: " + numbered.describe());
  // Numbered flashes are read from every picture, so the flashes left out above as not placed
  // closely may pair here too; a misread number loses its pair.
  const size_t unplaced = flashes.size() - placed.size();
  EXPECT_GE(numbered.offsets.size(), own.offsets.size());
  EXPECT_LE(numbered.offsets.size(), own.offsets.size() + unplaced);
  // The flashes the sampler could not place within 6 ms are excused, exactly those: a busy display
  // server may show one late, which its reading then cannot tell from its click. The others hold.
  int excused = 0;
  for (const EventPair& pair : numbered.pairing.pairs) {
    if (pair.first_span > 0.006) {
      ++excused;
      continue;
    }
    EXPECT_LT(std::abs(pair.offset()), 0.015) << "click #" << pair.number << ", its flash placed within "
                                              << std::lround(pair.first_span * 1000) << " ms";
  }
  EXPECT_LE(excused, static_cast<int>(unplaced));
  const std::vector<NumberedEvent> heard_clicks = findNumberedClicks(recorder.audio(), 0.5);
  const EventPairing heard = pairByNumber(source.clickEvents(), heard_clicks);
  EXPECT_GE(heard.pairs.size(), static_cast<size_t>(std::max(1, 5 - source.underruns()))) << heard.describe();
  // Each click is heard where the source placed it, but for those a stall of the sound server
  // moved on after they were placed.
  std::vector<std::pair<int64_t, double>> kept_in_place;
  for (const AvSyncEvent& event : source.events()) {
    if (!event.ran_dry_after_placing) kept_in_place.emplace_back(event.number, event.click_time);
  }
  const EventPairing in_place = pairByNumber(sourceEvents(kept_in_place), heard_clicks);
  EXPECT_LT(std::max(std::abs(in_place.min_offset), std::abs(in_place.max_offset)), 0.005)
      << in_place.describe() << "; of all: " << heard.describe();
  RecordProperty("ffmpeg_recorder", sync.describe());
  RecordProperty("own_recorder", own.describe());
  RecordProperty("ffmpeg_wander_ms", std::to_string(std::lround(ffmpeg_wander * 1000)));
}

TEST_F(LiveMediaTest, ScreenSamplerTimesMatchWhenTheWindowDrewEachFrame) {
  StampedWindow window;
  std::string error;
  ASSERT_TRUE(window.start(display_.name(), 0, 0, 160, 120, 30, &error)) << error;
  ScreenSampler sampler;
  ASSERT_TRUE(sampler.start(display_.name(), {0, 0, 160, 120}, 0.005, {}, &error)) << error;
  ASSERT_TRUE(sampler.waitForSamples(200));
  sampler.stop();
  window.stop();
  const std::vector<TimedPicture> samples = sampler.samples();
  const std::vector<StampedFrame> frames = readFrameStamps(samples);
  const CounterSequence sequence = analyzeCounters(frames);
  EXPECT_EQ(sequence.unreadable, 0) << sequence.describe();
  EXPECT_EQ(sequence.reversals, 0) << sequence.describe();
  // Each sample shows the frame drawn last before it: drawn before the sample's time, and the
  // next one not yet (allowing for the time a read and a draw take).
  const std::vector<DrawnFrame> drawn = window.drawnFrames();
  int misplaced = 0;
  for (const StampedFrame& frame : frames) {
    if (!frame.counter) continue;
    const auto at = std::find_if(drawn.begin(), drawn.end(),
                                 [&](const DrawnFrame& d) { return d.counter == *frame.counter; });
    ASSERT_NE(at, drawn.end()) << "counter " << *frame.counter << " was never drawn";
    const bool shown_before = at->time <= frame.time + 0.005;
    const bool next_not_yet = std::next(at) == drawn.end() || std::next(at)->time >= frame.time - 0.005;
    if (!shown_before || !next_not_yet) ++misplaced;
  }
  // A loaded machine may hold a thread between its read and its clock reading now and then.
  EXPECT_LE(misplaced, static_cast<int>(frames.size()) / 20) << sequence.describe();
}

TEST_F(LiveMediaTest, RecorderHearsThePlayerWhenItSaysAndTheSineSource) {
  PulseTonePlayer player;
  ToneSpec spec;
  spec.frequency = 523.25;
  spec.click_period = 0.5;
  spec.click_offset = 0.25;
  std::string error;
  ASSERT_TRUE(player.start(spec, "", &error)) << error;
  const PcmAudio audio = recordPulseSource("tovrela_sink.monitor", 2, 48000, 1, &error);
  ASSERT_EQ(error, "");
  const ToneMeasurement tone = measureTone(audio);
  EXPECT_NEAR(tone.frequency, 523.25, 0.52) << tone.describe();
  const std::vector<double> clicks = findClicks(audio);
  ASSERT_GE(clicks.size(), 4u);
  std::vector<double> said;
  for (int64_t number = 0; number < 40; ++number) said.push_back(*player.clickTime(number));
  const AvSyncMeasurement agreement = measureAvSync(said, clicks, 0.2);
  EXPECT_GE(agreement.offsets.size(), clicks.size() - 1) << agreement.describe();
  EXPECT_LT(std::abs(agreement.median), 0.005) << agreement.describe();
  // The tone plays without a break once it has begun, unless the sink ran it dry.
  const SilenceMeasurement silence = measureSilence(audio.slice(clicks.front(), clicks.back()));
  if (player.underruns() == 0) {
    EXPECT_EQ(silence.silent_windows, 0) << silence.describe();
  } else {
    EXPECT_LT(silence.fraction, 0.1) << silence.describe() << "; " << player.underruns() << " underruns";
  }
  player.stop();

  ASSERT_TRUE(pulse_.addSineSource("sine_microphone", 440));
  const PcmAudio microphone = recordPulseSource("sine_microphone", 1, 48000, 2, &error);
  ASSERT_EQ(error, "");
  EXPECT_NEAR(measureTone(microphone).frequency, 440, 0.44) << measureTone(microphone).describe();
  EXPECT_EQ(measureSilence(microphone).silent_windows, 0);
  RecordProperty("sine_source", measureTone(microphone).describe());
}

}  // namespace
}  // namespace test_support
