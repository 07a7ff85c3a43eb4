// What the controller shows and plays of the host, through the two real programs on machines with
// a sound server each. The host's screen carries a stamped, moving picture and a flash once a
// second, and its desktop plays a tone with a click in step with the flash; the controller's
// session window is sampled off its screen and what it plays is recorded off its sink's monitor.
// "share_audio" in remote_client.json decides whether any of the host's sound leaves it.
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/e2e/session_fixture.h"
#include "tests/support/media_content_added_silence.h"
#include "tests/support/media_content_av_sync.h"
#include "tests/support/media_content_av_sync_source.h"
#include "tests/support/media_content_clock.h"
#include "tests/support/media_content_frame_sequence.h"
#include "tests/support/media_content_frame_stamp.h"
#include "tests/support/media_content_pcm.h"
#include "tests/support/media_content_picture.h"
#include "tests/support/media_content_pulse_recorder.h"
#include "tests/support/media_content_pulse_tone_player.h"
#include "tests/support/media_content_screen_sampler.h"
#include "tests/support/media_content_stamped_window.h"
#include "tests/support/media_content_tone_analysis.h"
#include "tests/support/pulse_server.h"
#include "tests/support/scoped_env.h"

namespace e2e {
namespace {

using test_support::PictureArea;

// Host pixels of the content: the stamped picture at the top left and the flash below it, clear
// of the program's own windows.
constexpr PictureArea kStampArea{40, 40, 480, 270};
constexpr PictureArea kFlashArea{40, 400, 160, 160};
// The stamped picture changes faster than the session sends, so every picture sent is new.
constexpr double kStampFps = 60;
// The encoder profile a host session starts with.
constexpr double kConfiguredFps = 30;
constexpr double kToneHz = 440;
constexpr double kLateToneHz = 660;
// What the controller records after the first picture, and the start of it left out of the rate.
constexpr double kMeasureSeconds = 15;
constexpr double kRateWarmupSeconds = 3;
// How often a picture of the stamp is kept to be held against the picture the host drew.
constexpr double kPictureCheckInterval = 0.5;
// The default sinks of the two sound servers.
constexpr char kHostSink[] = "tovrela_sink";
constexpr char kControllerSink[] = "speakers";

double median(std::vector<double> values) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int peakOf(const test_support::PcmAudio& audio) {
  int peak = 0;
  for (int16_t sample : audio.samples) peak = std::max(peak, std::abs(static_cast<int>(sample)));
  return peak;
}

class HostMediaTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The controller is a machine of its own: a sound server of its own, whose default sink it
    // plays to and nothing else does.
    TOVRELA_START_OR_SKIP(controller_pulse_.start({{kControllerSink}}));
    controller_.env["PULSE_SERVER"] = controller_pulse_.serverAddress();
  }

  // The media helpers of this process talk to the sound server in PULSE_SERVER when they start.
  std::unique_ptr<test_support::ScopedEnv> onHostSound() {
    return std::make_unique<test_support::ScopedEnv>("PULSE_SERVER", pulse_.serverAddress());
  }
  std::unique_ptr<test_support::ScopedEnv> onControllerSound() {
    return std::make_unique<test_support::ScopedEnv>("PULSE_SERVER", controller_pulse_.serverAddress());
  }

  // The host (with "share_audio" as given) and the controller in a paired session, up to the
  // host's picture on the controller.
  SessionView startSession(const std::string& share_audio, ChildProcess& host, ChildProcess& controller) {
    writeClientConfig(host_, share_audio);
    if (HasFatalFailure()) return {};
    startHost(host);
    if (HasFatalFailure()) return {};
    const Window main = startController(controller);
    if (HasFatalFailure() || main == 0) return {};
    const Window session = callAndPair(main, kPin);
    if (session == 0) return {};
    return waitForPicture(session);
  }

  // `area` of the host's screen as the controller shows it, a pixel inside on every side.
  static PictureArea onController(const SessionView& view, const PictureArea& area) {
    const auto [left, top] = view.onController(area.x, area.y);
    const auto [right, bottom] = view.onController(area.x + area.width, area.y + area.height);
    return {left + 1, top + 1, right - left - 2, bottom - top - 2};
  }

  void endPrograms(ChildProcess& host, ChildProcess& controller) {
    kill(host.pid(), SIGTERM);
    kill(controller.pid(), SIGTERM);
    EXPECT_EQ(exitCodeAfter(host), 0) << host_.logOf("host");
    EXPECT_EQ(exitCodeAfter(controller), 0) << controller_.logOf("controller");
  }

  test_support::PulseServer controller_pulse_;
};

TEST_F(HostMediaTest, ControllerShowsAndPlaysTheHostInStepAndOnTime) {
  setUpHostMachine();
  if (HasFatalFailure()) return;

  // The content is on before the session: music or a video that already plays on the host. What
  // the host's sink plays is the source the controller's sound is held against.
  test_support::StampedWindow stamped;
  std::string error;
  ASSERT_TRUE(stamped.start(host_.display->name(), kStampArea.x, kStampArea.y, kStampArea.width, kStampArea.height,
                            kStampFps, &error))
      << error;
  test_support::AvSyncSource source;
  test_support::AvSyncSourceOptions options;
  options.display = host_.display->name();
  options.flash_area = kFlashArea;
  options.tone.frequency = kToneHz;
  test_support::PulseRecorder played;
  {
    const auto sound = onHostSound();
    ASSERT_TRUE(source.start(options, &error)) << error;
    ASSERT_TRUE(played.start(kHostSink + std::string(".monitor"), 48000, 1, &error)) << error;
  }

  ChildProcess host;
  ChildProcess controller;
  const SessionView view = startSession("1", host, controller);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(view.surface.empty());
  const PictureArea stamp_area = onController(view, kStampArea);
  const PictureArea flash_area = onController(view, kFlashArea);
  ASSERT_TRUE(waitUntil([&] {
    const test_support::ScreenImage image = test_support::grabScreenArea(
        controller_.screen->x(), stamp_area.x, stamp_area.y, stamp_area.width, stamp_area.height);
    return test_support::readFrameStamp(image).has_value();
  })) << "the stamped picture never showed on the controller\n"
      << controller_.logOf("controller") << host_.logOf("host");

  // The controller's screen and sound, on one timeline. Samples are reduced on the samplers'
  // threads and read once the samplers have stopped.
  std::vector<test_support::StampedFrame> stamps;
  std::vector<test_support::ScreenImage> kept_pictures;
  test_support::ScreenSampler stamp_sampler;
  ASSERT_TRUE(stamp_sampler.start(
      controller_.display->name(), stamp_area, 1.0 / 120,
      [&](test_support::TimedPicture&& picture) {
        stamps.push_back({picture.time, test_support::readFrameStamp(picture.image)});
        if (picture.time - stamps.front().time >= kPictureCheckInterval * static_cast<double>(kept_pictures.size())) {
          kept_pictures.push_back(std::move(picture.image));
        }
      },
      &error))
      << error;
  std::vector<test_support::TimedLevel> flash_levels;
  test_support::ScreenSampler flash_sampler;
  ASSERT_TRUE(flash_sampler.start(
      controller_.display->name(), flash_area, 1.0 / 250,
      [&](test_support::TimedPicture&& picture) {
        flash_levels.push_back({picture.time, test_support::meanLuma(picture.image)});
      },
      &error))
      << error;
  test_support::PulseRecorder recorder;
  {
    const auto sound = onControllerSound();
    ASSERT_TRUE(recorder.start(kControllerSink + std::string(".monitor"), 48000, 1, &error)) << error;
  }
  ASSERT_TRUE(recorder.waitForSeconds(kMeasureSeconds, 120));
  stamp_sampler.stop();
  flash_sampler.stop();
  const test_support::PcmAudio heard = recorder.audio();

  // Sound that played since before the session: the tone, whole.
  const std::optional<double> sound_from = test_support::firstSound(heard, 0.05);
  ASSERT_TRUE(sound_from) << "the controller played silence for " << heard.durationSeconds() << " s (peak "
                          << peakOf(heard) << ")\n"
                          << host_.logOf("host");
  const test_support::PcmAudio tone_span = heard.slice(*sound_from + 0.5, heard.endSeconds());
  ASSERT_GT(tone_span.durationSeconds(), kMeasureSeconds / 2)
      << "sound came only after " << *sound_from - heard.start_seconds << " s";
  const test_support::ToneMeasurement tone = test_support::measureTone(tone_span, 200, 800);
  EXPECT_NEAR(tone.frequency, kToneHz, kToneHz * 0.01) << tone.describe();
  const std::vector<double> clicks = test_support::findClicks(heard);
  const test_support::DelayPoints delays = test_support::clickDelays(clicks, test_support::findClicks(played.audio()));
  ASSERT_FALSE(delays.empty()) << "no click of the host's sound was heard";
  const test_support::AddedSilence silence = test_support::measureAddedSilence(tone_span, played.audio(), delays);
  if (test_support::kRealTimeFigures) EXPECT_LT(silence.fraction, 0.01) << silence.describe();

  // What it shows against what it plays. Each click and its flash left the host together; the
  // path of each is timed on its own (sound from the host's sink to the controller's, picture from
  // the host's screen to the controller's) and the offset is the difference, so an offset beyond
  // half the click period is still measured whole.
  std::vector<double> sound_delays;
  for (const auto& [at, delay] : delays) sound_delays.push_back(delay);
  std::vector<double> source_flashes;
  for (const test_support::AvSyncEvent& event : source.events()) source_flashes.push_back(event.flash_time);
  const std::vector<double> flashes = test_support::findFlashes(flash_levels);
  std::vector<double> picture_delays;
  for (double flash : flashes) {
    const auto after = std::upper_bound(source_flashes.begin(), source_flashes.end(), flash);
    if (after != source_flashes.begin() && flash - *(after - 1) < 0.9) picture_delays.push_back(flash - *(after - 1));
  }
  const double sound_delay = median(sound_delays);
  const double picture_delay = median(picture_delays);
  const test_support::AvSyncMeasurement sync = test_support::measureAvSync(flashes, clicks);
  std::ostringstream paths;
  paths << "sound " << sound_delay * 1000 << " ms late over " << sound_delays.size() << " clicks, picture "
        << picture_delay * 1000 << " ms late over " << picture_delays.size() << " flashes; nearest pairs: " << sync.describe();
  paths << "; sound delays ms:";
  for (double delay : sound_delays) paths << " " << static_cast<int>(delay * 1000);
  paths << "; picture delays ms:";
  for (double delay : picture_delays) paths << " " << static_cast<int>(delay * 1000);
  ASSERT_GE(picture_delays.size(), static_cast<size_t>(kMeasureSeconds / 2)) << paths.str();
  ASSERT_GE(sound_delays.size(), static_cast<size_t>(kMeasureSeconds / 2)) << paths.str();
  // Sound at most 45 ms before its picture and at most 125 ms after it.
  if (test_support::kRealTimeFigures) {
    EXPECT_GE(sound_delay - picture_delay, -0.045) << paths.str();
    EXPECT_LE(sound_delay - picture_delay, 0.125) << paths.str();
  }

  // The picture: new frames at the session's rate, in order, none from the past.
  const test_support::CounterSequence counters = test_support::analyzeCounters(stamps, kRateWarmupSeconds);
  if (test_support::kRealTimeFigures) {
    EXPECT_GE(counters.distinct_per_second, 0.9 * kConfiguredFps) << counters.describe();
  }
  EXPECT_EQ(counters.reversals, 0) << counters.describe();
  EXPECT_LE(counters.unreadable, counters.pictures / 20) << counters.describe();

  // The pictures themselves against what the host drew. The session window fits the host's screen
  // into itself, scaled down, which blends every edge of the picture: its colours and tones are
  // held against the drawn picture inside its areas of one colour, and the whole picture's PSNR is
  // reported. Medians leave out a picture the host captured while its window was half redrawn.
  std::vector<double> picture_psnrs;
  std::vector<double> colour_psnrs;
  for (const test_support::ScreenImage& image : kept_pictures) {
    const test_support::StampedPictureMatch match = test_support::matchStampedPicture(image);
    if (!match.counter) continue;
    picture_psnrs.push_back(match.psnr);
    colour_psnrs.push_back(match.flat_psnr);
  }
  std::ostringstream fidelity;
  fidelity << "against the drawn picture over " << picture_psnrs.size() << " of " << kept_pictures.size()
           << " pictures: PSNR median " << median(picture_psnrs) << " dB";
  if (!picture_psnrs.empty()) {
    fidelity << " (" << *std::min_element(picture_psnrs.begin(), picture_psnrs.end()) << " to "
             << *std::max_element(picture_psnrs.begin(), picture_psnrs.end()) << " dB)";
  }
  fidelity << ", in its areas of one colour median " << median(colour_psnrs) << " dB";
  ASSERT_GE(picture_psnrs.size(), static_cast<size_t>(kMeasureSeconds / kPictureCheckInterval / 2)) << fidelity.str();
  EXPECT_GE(median(colour_psnrs), 30) << fidelity.str();

  // Sound that starts during the session comes through whole as well.
  test_support::PulseTonePlayer late;
  test_support::ToneSpec late_spec;
  late_spec.frequency = kLateToneHz;
  late_spec.amplitude = 0.1;
  {
    const auto sound = onHostSound();
    ASSERT_TRUE(late.start(late_spec, "", &error)) << error;
  }
  const double late_from = test_support::steadySeconds();
  ASSERT_TRUE(recorder.waitForSeconds(late_from + 5 - heard.start_seconds, 60));
  const test_support::PcmAudio late_span = recorder.audio().slice(late_from + 1.5, late_from + 5);
  const test_support::ToneMeasurement late_tone = test_support::measureTone(late_span, 600, 720);
  EXPECT_NEAR(late_tone.frequency, kLateToneHz, kLateToneHz * 0.01) << late_tone.describe();
  const test_support::AddedSilence late_silence = test_support::measureAddedSilence(
      late_span, played.audio(), test_support::clickDelays(test_support::findClicks(recorder.audio()),
                                                           test_support::findClicks(played.audio())));
  if (test_support::kRealTimeFigures) EXPECT_LT(late_silence.fraction, 0.01) << late_silence.describe();

  std::cout << "[ measured ] tone " << tone.describe() << "\n[ measured ] source " << test_support::measureSilence(played.audio()).describe()
            << ", " << source.underruns() << " underruns, " << source.lateFlashes() << " flashes left out"
            << "\n[ measured ] silence " << silence.describe() << "\n[ measured ] A/V " << paths.str()
            << "\n[ measured ] counters " << counters.describe() << "\n[ measured ] picture " << fidelity.str()
            << "\n[ measured ] late tone " << late_tone.describe() << "; " << late_silence.describe() << "\n";
  recorder.stop();
  played.stop();
  late.stop();
  source.stop();
  stamped.stop();
  endPrograms(host, controller);
}

TEST_F(HostMediaTest, WithoutShareAudioNoneOfTheHostsSoundLeavesIt) {
  setUpHostMachine();
  if (HasFatalFailure()) return;
  std::string error;
  // One tone plays before the session, another starts during it.
  test_support::PulseTonePlayer before;
  test_support::ToneSpec before_spec;
  before_spec.frequency = kToneHz;
  {
    const auto sound = onHostSound();
    ASSERT_TRUE(before.start(before_spec, "", &error)) << error;
  }
  ChildProcess host;
  ChildProcess controller;
  const SessionView view = startSession("0", host, controller);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(view.surface.empty());

  test_support::PulseRecorder recorder;
  {
    const auto sound = onControllerSound();
    ASSERT_TRUE(recorder.start(kControllerSink + std::string(".monitor"), 48000, 1, &error)) << error;
  }
  ASSERT_TRUE(recorder.waitForSeconds(3, 60));
  test_support::PulseTonePlayer during;
  test_support::ToneSpec during_spec;
  during_spec.frequency = kLateToneHz;
  {
    const auto sound = onHostSound();
    ASSERT_TRUE(during.start(during_spec, "", &error)) << error;
  }
  ASSERT_TRUE(recorder.waitForSeconds(7, 60));
  const test_support::PcmAudio heard = recorder.audio();
  // Nothing louder than -60 dBFS: no audio track, or one that carries silence.
  EXPECT_LT(peakOf(heard), 33) << test_support::measureTone(heard).describe() << "\n" << host_.logOf("host");
  recorder.stop();
  during.stop();
  before.stop();
  endPrograms(host, controller);
}

}  // namespace
}  // namespace e2e
