// What a WHIP publication carries, as the receiving server decodes it: the streaming manager
// publishes a screen that shows a stamped frame counter and a flash once a second, and a
// microphone that hears a tone clicking in step with the flash, to the aiortc fixture, which
// records what it decodes with every frame placed at its capture time by the publisher's sender
// reports.

#include "engine/interactive_engine_impl.h"
#include "streaming/manager/streaming_manager_impl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>

#include "runtime/internal_config.h"
#include "streaming/whip/whip_pusher.h"
#include "tarvik/tarvik_manager.h"
#include "tests/src/streaming/whep/whep_test_support.h"
#include "tests/src/streaming/whip/received_content.h"
#include "tests/support/media_content_av_sync_source.h"
#include "tests/support/media_content_clock.h"
#include "tests/support/media_content_decoder.h"
#include "tests/support/media_content_path_goals.h"
#include "tests/support/media_content_pulse_recorder.h"
#include "tests/support/media_content_pulse_tone_player.h"
#include "tests/support/media_content_stamped_window.h"
#include "tests/support/media_content_verdict.h"
#include "tests/support/pulse_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_display.h"

// Last: its macros (None, Status) clash with names in the headers above.
#include <X11/Xlib.h>

namespace halvo {
namespace {

using std::chrono::seconds;

constexpr int kScreenWidth = 384;
constexpr int kScreenHeight = 256;
constexpr int kFps = 15;
constexpr double kMediaSeconds = 15;
// What one Opus packet of the publisher holds.
constexpr double kOpusPacketSeconds = 0.02;

// The fixture's [capture, arrival] of each frame of a track it decoded (placed[kind]["delivery"]).
test_support::DeliveryTrack deliveryOf(const nlohmann::json& track, double grain) {
  test_support::DeliveryTrack delivery;
  delivery.grain = grain;
  for (const nlohmann::json& point : track.value("delivery", nlohmann::json::array())) {
    delivery.points.push_back({point[0].get<double>(), point[1].get<double>()});
  }
  return delivery;
}

// What the fixture said of its recording, without the frames' delivery times.
std::string placedText(nlohmann::json placed) {
  for (const char* kind : {"video", "audio"}) {
    if (placed.contains(kind)) placed[kind].erase("delivery");
  }
  return placed.dump();
}

// The manager's state reports, with a wait for one.
class StateReports : public IStreamingListener {
 public:
  void onStateUpdate(StreamingState state, const std::string&, const std::map<std::string, std::any>&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(state);
    changed_.notify_all();
  }
  void onError(const StreamingError& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(error.message);
    changed_.notify_all();
  }
  bool waitFor(StreamingState state) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, seconds(60),
                             [&] { return std::find(states_.begin(), states_.end(), state) != states_.end(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<StreamingState> states_;
  std::vector<std::string> errors_;
};

class WhipServerContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The microphone: a source of its own (the library takes no monitor for one) that hears what
    // plays to the default sink, where the tone goes.
    TOVRELA_START_OR_SKIP(pulse_.start());
    ASSERT_TRUE(pulse_.pactl({"load-module", "module-remap-source", "source_name=mic", "master=tovrela_sink.monitor"})
                    .ok());
    ASSERT_TRUE(pulse_.pactl({"set-default-source", "mic"}).ok());
    TOVRELA_START_OR_SKIP(server_.start({}));
    TOVRELA_START_OR_SKIP(display_.start(kScreenWidth, kScreenHeight));
    env_.set("DISPLAY", display_.name());
    // The pointer, which the capture draws in, stays off the measured areas.
    Display* x = display_.connection();
    XWarpPointer(x, 0, DefaultRootWindow(x), 0, 0, 0, 0, kScreenWidth - 2, kScreenHeight - 2);
    XSync(x, False);
    const nlohmann::json settings = {{"push", {{"http_port", server_.port()}}}};
    ASSERT_TRUE(folder_.writeFile("internal.json", settings.dump()));
    InternalConfig::instance().setPath(folder_.file("internal.json"));
  }
  void TearDown() override {
    if (manager_) {
      manager_->release();
      manager_.reset();
    }
    microphone_.stop();
    source_.stop();
    window_.stop();
    InternalConfig::instance().setPath("");
  }

  // Waits until the fixture has decoded `seconds` of the stream's sound or pictures.
  bool waitForMedia(const std::string& stream, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    std::mutex mutex;
    std::condition_variable never;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const nlohmann::json& session : server_.whipSessions()) {
        if (session.value("stream", "") != stream) continue;
        if (session["audio"].value("frames", 0) >= seconds * 50 && session["video"].value("frames", 0) >= seconds * kFps) {
          return true;
        }
      }
      std::unique_lock<std::mutex> lock(mutex);
      never.wait_for(lock, std::chrono::milliseconds(200));
    }
    return false;
  }

  test_support::PulseServer pulse_;
  test_support::WhepServer server_;
  test_support::XvfbDisplay display_;
  test_support::ScopedEnv env_;
  test_support::TempDir folder_{"whip-content"};
  test_support::StampedWindow window_;
  test_support::AvSyncSource source_;
  test_support::PulseRecorder microphone_;
  internal::TarvikManager tarvik_;
  StateReports listener_;
  std::unique_ptr<internal::StreamingManagerImpl> manager_;
};

TEST_F(WhipServerContentTest, TheServerDecodesTheScreenAndMicrophoneAsTheyWere) {
  whip_test::KnownContent content;
  content.screen_width = kScreenWidth;
  content.screen_height = kScreenHeight;
  content.stamp = {0, 0, 320, 240};
  content.flash = {320, 0, 64, 64};
  content.fps = kFps;
  std::string error;
  ASSERT_TRUE(window_.start(display_.name(), content.stamp.x, content.stamp.y, content.stamp.width,
                            content.stamp.height, test_support::kStampedWindowFps, &error))
      << error;
  // The tone plays to the default sink, which the microphone hears; a recorder beside the publisher
  // hears the same.
  test_support::AvSyncSourceOptions sourceOptions;
  sourceOptions.display = display_.name();
  sourceOptions.flash_area = content.flash;
  sourceOptions.tone.frequency = content.tone_frequency;
  ASSERT_TRUE(source_.start(sourceOptions, &error)) << error;
  ASSERT_TRUE(microphone_.start("mic", 48000, 1, &error)) << error;
  ASSERT_TRUE(server_.record("content"));

  manager_ = std::make_unique<internal::StreamingManagerImpl>(&internal::createPusherForProtocol, tarvik_);
  StreamingConfig config;
  config.protocol = 1;
  config.host = "127.0.0.1";
  config.streamName = "content";
  config.width = kScreenWidth;
  config.height = kScreenHeight;
  config.fps = kFps;
  config.videoBitrate = 1500000;
  manager_->updateStreamConfig(config);
  manager_->setListener(&listener_);
  ASSERT_EQ(manager_->initialize(), 0);
  ScreenCaptureOptions options;
  options.frameRate = kFps;
  ASSERT_TRUE(manager_->startScreenCaptureSource(0, options));
  const double startCall = test_support::steadySeconds();
  ASSERT_EQ(manager_->startStreaming(), 0);
  ASSERT_TRUE(listener_.waitFor(StreamingState::STREAMING)) << server_.requests().dump();

  ASSERT_TRUE(waitForMedia("content", kMediaSeconds)) << nlohmann::json(server_.whipSessions()).dump();
  // The stamped window's motion stops, and the screen stays still to the end.
  ASSERT_TRUE(source_.waitForFlashEnd());
  window_.hold();
  std::this_thread::sleep_for(std::chrono::duration<double>(test_support::kStillAfterMotionSeconds));
  const std::string path = folder_.file("received.nut");
  const double saved = test_support::steadySeconds();
  const nlohmann::json placed = server_.saveRecording("content", path);
  ASSERT_TRUE(placed.is_object()) << "the fixture wrote no recording";
  manager_->stopStreaming();
  microphone_.stop();
  source_.stop();
  window_.stop();

  const test_support::DecodedMedia decoded = test_support::decodeMedia(path);
  ASSERT_TRUE(decoded.ok()) << decoded.describe();
  whip_test::ReceivedMedia media{decoded.pictures, decoded.audio, decoded.audio_gaps};
  // The fixture places every frame at its capture time: the start is read as when the first
  // picture and the first sound the server got were captured.
  whip_test::SourceRecord record;
  record.events = source_.events();
  record.microphone = microphone_.audio();
  record.clicks = source_.clickEvents();
  record.drawn = window_.drawnFrames();
  record.motion_stops = true;
  record.moved_clicks = source_.movedClicks();
  record.start_call = startCall;
  // When the publisher's connection with the fixture came up, by the fixture's report: nothing of
  // the microphone could reach the server from before.
  record.connected = test_support::WhepServer::firstConnectedAt(server_.whipSessions(), "content");
  // The fixture had decoded what its recording holds when it was asked for it.
  record.end = saved;
  whip_test::ContentFigures figures = whip_test::measureReceivedContent(media, content, record);
  // When the server decoded each frame, beside its capture: a publisher that holds its frames with
  // their timestamps right plays right placed by them, and only the arrivals show it.
  figures.delivery = test_support::Delivery{deliveryOf(placed["audio"], kOpusPacketSeconds),
                                            deliveryOf(placed["video"], 1.0 / content.fps)};
  SCOPED_TRACE("placed by the fixture: " + placedText(placed) + "\n" + decoded.describe() + "\nat the source: " +
               std::to_string(source_.underruns()) + " underruns, " + std::to_string(source_.lateFlashes()) +
               " flashes left out, the window skipped " + std::to_string(window_.skippedFrames()) + " pictures");
  ASSERT_EQ(placed["video"].value("placedBy", ""), "senderReports");
  ASSERT_EQ(placed["audio"].value("placedBy", ""), "senderReports");
  // A live publication mixes the microphone on a thread of its own that runs on the clock, never
  // makes up a tick it missed and gives silence while the microphone's queue fills up again after
  // it ran dry: a stall of the sound server leaves the microphone further behind by as much as the
  // silence it left, which the checks allow near the source's own stalls.
  const test_support::ContentGoals goals = test_support::whipPublishGoals(content.fps);
  test_support::RunEvidence evidence;
  evidence.source_stalls = source_.stalls();
  const bool judged = test_support::holdContent("at the server", test_support::checkContent(figures, goals, evidence));
  std::cout << "[ measured ] " << figures.describe(goals) << "\n";
  RecordProperty("figures", figures.describe(goals));
  if (!judged) GTEST_SKIP() << "too busy a run to judge: " << evidence.describe();
}

}  // namespace
}  // namespace halvo
