// What the controller shows and plays of the host, through the two real programs on machines with
// a sound server each. The host's screen carries a stamped, moving picture and a flash once a
// second, and its desktop plays a tone with a click in step with the flash; the controller's
// session window is sampled off its screen and what it plays is recorded off its sink's monitor.
// "share_audio" in remote_client.json decides whether any of the host's sound leaves it.
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/app/e2e/session_fixture.h"
#include "tests/support/media_content_added_silence.h"
#include "tests/support/media_content_av_sync.h"
#include "tests/support/media_content_av_sync_source.h"
#include "tests/support/media_content_clock.h"
#include "tests/support/media_content_figures.h"
#include "tests/support/media_content_frame_sequence.h"
#include "tests/support/media_content_frame_stamp.h"
#include "tests/support/media_content_path_goals.h"
#include "tests/support/media_content_pcm.h"
#include "tests/support/media_content_picture.h"
#include "tests/support/media_content_pulse_recorder.h"
#include "tests/support/media_content_pulse_tone_player.h"
#include "tests/support/media_content_receiver_counters.h"
#include "tests/support/media_content_screen_sampler.h"
#include "tests/support/media_content_stamped_window.h"
#include "tests/support/media_content_tone_analysis.h"
#include "tests/support/media_content_verdict.h"
#include "tests/support/pulse_server.h"
#include "tests/support/scoped_env.h"

namespace e2e {
namespace {

using test_support::PictureArea;

// Host pixels of the content: the stamped picture at the top left and the flash below it, clear
// of the program's own windows.
constexpr PictureArea kStampArea{40, 40, 480, 270};
constexpr PictureArea kFlashArea{40, 400, 160, 160};
// The encoder profile a host session starts with.
constexpr double kConfiguredFps = 30;
constexpr double kToneHz = 440;
// A harmonic of the first: the receiver's jitter buffer stretches and shrinks the sound by whole
// periods of the mix's pitch (2.27 ms here), which keeps a harmonic whole while a tone between two
// harmonics jumps in phase at each (660 Hz by half a cycle), and its pitch is then no longer one.
constexpr double kLateToneHz = 880;
// What the controller records after the PIN is confirmed.
constexpr double kMeasureSeconds = 15;
// How often the controller's stamp and its flash are read.
constexpr double kStampSampleInterval = 1.0 / 120;
constexpr double kFlashSampleInterval = 1.0 / 250;
// How often a picture of the stamp is kept to be held against the picture the host drew.
constexpr double kPictureCheckInterval = 0.5;
// The default sinks of the two sound servers.
constexpr char kHostSink[] = "tovrela_sink";
constexpr char kControllerSink[] = "speakers";

int peakOf(const test_support::PcmAudio& audio) {
  int peak = 0;
  for (int16_t sample : audio.samples) peak = std::max(peak, std::abs(static_cast<int>(sample)));
  return peak;
}

class HostMediaTest : public SessionTest {
 protected:
  // What is measured is the content, not how many pixels a machine moves (the benchmarks time
  // that): at a full-HD screen two cores cannot capture, code, decode, draw and sample 30 pictures
  // a second beside the sound, and the checks would measure the machine.
  HostMediaTest() {
    host_width_ = 1280;
    host_height_ = 720;
  }

  void SetUp() override {
    SessionTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The controller is a machine of its own: a sound server of its own, whose default sink it
    // plays to and nothing else does.
    TOVRELA_START_OR_SKIP(controller_pulse_.start({{kControllerSink}}));
    controller_.env["PULSE_SERVER"] = controller_pulse_.serverAddress();
    // What the controller's stack did to the sound it played, by its own counters, read beside the
    // path: where it made sound up at the start of the stream.
    writeClientConfig(controller_, "0", R"("diag": {"audio_receive_trace": true})");
  }

  // The controller's audio receive trace: the stretches its stack counted, and over how many
  // reports; none when the trace is missing.
  std::optional<test_support::ReceiverCounterTrace> controllerReceiveTrace() {
    const std::string folder = controller_.folder->file("data/Tovrela/logs");
    std::optional<test_support::ReceiverCounterTrace> trace;
    if (DIR* dir = opendir(folder.c_str())) {
      while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind("audio_receive_trace_", 0) == 0) trace = test_support::readAudioReceiveTrace(folder + "/" + name);
      }
      closedir(dir);
    }
    return trace;
  }

  // The media helpers of this process talk to the sound server in PULSE_SERVER when they start.
  std::unique_ptr<test_support::ScopedEnv> onHostSound() {
    return std::make_unique<test_support::ScopedEnv>("PULSE_SERVER", pulse_.serverAddress());
  }
  std::unique_ptr<test_support::ScopedEnv> onControllerSound() {
    return std::make_unique<test_support::ScopedEnv>("PULSE_SERVER", controller_pulse_.serverAddress());
  }

  // The host (with "share_audio" as given) and the controller in a paired session, up to the
  // session window's video surface; `started`, when given, gets the time the PIN was confirmed.
  // The surface is taken as soon as it is there, before the program has fitted it to the picture's
  // aspect: the library draws the picture from its first frame on, fitted and centred in whatever
  // surface it has, so the first picture is on the screen before the program learns the picture's
  // size from the statistics. The host's pixels are where they will be after the fit.
  SessionView startSession(const std::string& share_audio, ChildProcess& host, ChildProcess& controller,
                           double* started = nullptr) {
    writeClientConfig(host_, share_audio);
    if (HasFatalFailure()) return {};
    startHost(host);
    if (HasFatalFailure()) return {};
    const Window main = startController(controller);
    if (HasFatalFailure() || main == 0) return {};
    const Window session = callAndPair(main, kPin, started);
    if (session == 0) return {};
    SessionView view;
    view.window = session;
    view.remoteWidth = host_width_;
    view.remoteHeight = host_height_;
    EXPECT_TRUE(waitUntil([&] {
      view.surface = largestChild(session);
      return !view.surface.empty();
    })) << "awaited the session window's video surface" << controller_.logOf("controller");
    return view;
  }

  Rect largestChild(Window parent) {
    Rect largest;
    for (Window child : controller_.screen->mappedChildren(parent)) {
      Rect rect;
      if (controller_.screen->geometry(child, &rect) && rect.width * rect.height > largest.width * largest.height) {
        largest = rect;
      }
    }
    return largest;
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
                            test_support::kStampedWindowFps, &error))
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
  // What the controller plays, from before the session on: its first sound is measured. Beside
  // its playback, digital silence with a short buffer: its stalls are the controller's sound
  // server's, which the controller's playback met as well.
  test_support::PulseRecorder recorder;
  test_support::PulseTonePlayer probe;
  {
    const auto sound = onControllerSound();
    ASSERT_TRUE(recorder.start(kControllerSink + std::string(".monitor"), 48000, 1, &error)) << error;
    test_support::ToneSpec nothing;
    nothing.amplitude = 0;
    ASSERT_TRUE(probe.start(nothing, kControllerSink, &error)) << error;
  }

  ChildProcess host;
  ChildProcess controller;
  double started = std::nan("");
  const SessionView view = startSession("1", host, controller, &started);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(view.surface.empty());
  const PictureArea stamp_area = onController(view, kStampArea);
  const PictureArea flash_area = onController(view, kFlashArea);

  // The controller's screen from the moment its video surface is there, and its sound, on one
  // timeline. Samples are reduced on the samplers' threads and read once the samplers have stopped.
  test_support::ContentOutput output;
  output.sampled_every = kStampSampleInterval;
  output.flash_sampled_every = kFlashSampleInterval;
  std::vector<test_support::TimedPicture> kept_pictures;
  test_support::ScreenSampler stamp_sampler;
  ASSERT_TRUE(stamp_sampler.start(
      controller_.display->name(), stamp_area, kStampSampleInterval,
      [&](test_support::TimedPicture&& picture) {
        const std::optional<int> counter = test_support::readFrameStamp(picture.image);
        output.frames.push_back({picture.time, counter, picture.read_from});
        if (counter && (kept_pictures.empty() || picture.time - kept_pictures.back().time >= kPictureCheckInterval)) {
          kept_pictures.push_back(std::move(picture));
        }
      },
      &error))
      << error;
  test_support::ScreenSampler flash_sampler;
  ASSERT_TRUE(flash_sampler.start(
      controller_.display->name(), flash_area, kFlashSampleInterval,
      [&](test_support::TimedPicture&& picture) {
        output.flash.push_back(test_support::flashLevel(picture.time, picture.image));
      },
      &error))
      << error;
  ASSERT_TRUE(recorder.waitUntil(started + kMeasureSeconds, 120));
  // The stamped window's motion stops, and the host's screen stays still to the end.
  ASSERT_TRUE(source.waitForFlashEnd());
  stamped.hold();
  ASSERT_TRUE(recorder.waitUntil(test_support::steadySeconds() + test_support::kStillAfterMotionSeconds, 60));
  stamp_sampler.stop();
  flash_sampler.stop();
  const double measured_to = test_support::steadySeconds();
  output.audio = recorder.audio();
  // The session window fits the host's screen into itself, scaled down, which blends every edge of
  // the picture: its colours and tones are held against the drawn picture inside its areas of one
  // colour.
  for (const test_support::TimedPicture& picture : kept_pictures) {
    output.psnrs.emplace_back(picture.time, test_support::matchStampedPicture(picture.image).flat_psnr);
  }
  test_support::ContentSource known;
  known.clicks = source.clickEvents();
  known.flashes = source.flashEvents();
  known.drawn = stamped.drawnFrames();
  known.motion_stops = true;
  known.moved_clicks = source.movedClicks();
  known.heard = played.audio();
  known.tone_frequency = kToneHz;
  const test_support::ContentGoals goals = test_support::oneToOneGoals(kConfiguredFps);
  const test_support::ContentFigures figures = test_support::measureContent(output, known, {started, measured_to});
  SCOPED_TRACE(figures.describe(goals) + "\nat the source: " + std::to_string(source.underruns()) + " underruns, " +
               std::to_string(source.lateFlashes()) + " flashes left out, the window skipped " +
               std::to_string(stamped.skippedFrames()) + " pictures\nat the controller: " +
               controller_pulse_.describePlayback());
  test_support::RunEvidence evidence;
  evidence.source_stalls = source.stalls();
  evidence.receiver_stalls = probe.stalls();
  const std::optional<test_support::ReceiverCounterTrace> received = controllerReceiveTrace();
  ASSERT_TRUE(received) << "the controller wrote no audio receive trace";
  evidence.receiver_stretches = received->stretches;
  evidence.receiver_polls = received->reports;
  const bool judged = test_support::holdContent("at the controller", test_support::checkContent(figures, goals, evidence));
  if (HasFailure()) ADD_FAILURE() << controller_.logOf("controller") << host_.logOf("host");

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
  ASSERT_TRUE(recorder.waitUntil(late_from + 5, 60));
  // From when the late tone plays on at the controller: its pitch, its jumps, and its silence and
  // holes, with the stalls of the players beside it and of the probe as evidence.
  const test_support::ToneSpan late_span = test_support::measureToneSpan(
      recorder.audio(), late_from + 1.5, late_from + 5, played.audio(),
      test_support::clickDelays(test_support::findNumberedClicks(recorder.audio()),
                                test_support::findNumberedClicks(played.audio())),
      kLateToneHz);
  test_support::RunEvidence late_evidence;
  late_evidence.source_stalls = late.stalls();
  for (const test_support::SoundStall& stall : source.stalls()) late_evidence.source_stalls.push_back(stall);
  late_evidence.receiver_stalls = probe.stalls();
  if (const std::optional<test_support::ReceiverCounterTrace> late_received = controllerReceiveTrace()) {
    late_evidence.receiver_stretches = late_received->stretches;
    late_evidence.receiver_polls = late_received->reports;
  }
  const bool late_judged = test_support::holdContent(
      "the late tone", test_support::checkToneSpan(late_span, goals, late_evidence, figures.sound_path.median_offset));

  std::cout << "[ measured ] " << figures.describe(goals) << "\n[ measured ] late tone " << late_span.describe() << "\n";
  recorder.stop();
  played.stop();
  late.stop();
  source.stop();
  stamped.stop();
  probe.stop();
  endPrograms(host, controller);
  if (!judged || !late_judged) GTEST_SKIP() << "too busy a run to judge: " << evidence.describe();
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
