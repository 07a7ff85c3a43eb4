// What one member of a GROUP call shows and says, as the server receives it and as the other
// member sees and hears it: anna, an engine in a process of her own, shares a screen that shows a
// stamped frame counter and a flash once a second, and her microphone hears a tone that clicks in
// step with the flash; she publishes through the WHIP side of the WHIP/WHEP fixture, which
// records what it decodes, and ben receives her through its WHEP side. Ben's pictures are taken as
// his engine hands them to the application; his sound is recorded off the sink he plays to.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/interactive_engine_impl.h"
#include "tests/src/engine/channels/channel_test_support.h"
#include "tests/src/streaming/whep/whep_test_support.h"
#include "tests/src/streaming/whip/received_content.h"
#include "tests/support/child_process.h"
#include "tests/support/media_content_av_sync_source.h"
#include "tests/support/media_content_clock.h"
#include "tests/support/media_content_decoder.h"
#include "tests/support/media_content_pulse_recorder.h"
#include "tests/support/media_content_stamped_window.h"
#include "tests/support/pulse_server.h"
#include "tests/support/room_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_display.h"

// Last: its macros (None, Status) clash with names in the headers above.
#include <X11/Xlib.h>

namespace group_test {
namespace {

using halvo::CALL_TYPE_GROUP;

constexpr int kScreenWidth = 384;
constexpr int kScreenHeight = 256;
constexpr int kFps = 15;
constexpr double kMediaSeconds = 28;
// Ben's player starts his sound some 0.5 s behind and catches up by playing it 5% fast, while it
// holds his pictures back to meet it and then lets them go again more slowly: some 18 s until
// sound and pictures keep steady company. His figures are taken after that, and the whole run is
// recorded beside them.
constexpr double kReceiverSettleSeconds = 18;

// The pictures of one remote user as the engine handed them over, each timed as it came.
class RemotePictures {
 public:
  explicit RemotePictures(std::string user) : user_(std::move(user)) {}

  void attach(halvo::InteractiveEngineImpl& engine) {
    engine.setRemoteVideoFrameCallback([this](const std::shared_ptr<halvo::IVideoFrame>& frame, const std::string& user) {
      const double time = test_support::steadySeconds();
      if (user != user_ || !frame) return true;
      test_support::ScreenImage image = whip_test::frameToImage(frame);
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
      if (keeping_ && !image.empty()) pictures_.push_back({time, std::move(image)});
      changed_.notify_all();
      return true;
    });
  }
  bool waitForFirst() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(90), [&] { return count_ > 0; });
  }
  void keep(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    keeping_ = on;
  }
  std::vector<test_support::TimedPicture> pictures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pictures_;
  }

 private:
  const std::string user_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t count_ = 0;
  bool keeping_ = false;
  std::vector<test_support::TimedPicture> pictures_;
};

class GroupContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ben plays to the default sink, "speakers"; the tone plays to "room", which anna's microphone
    // (a source of its own: the library takes no monitor for one) hears.
    TOVRELA_START_OR_SKIP(pulse_.start({{"speakers"}, {"room"}}));
    ASSERT_TRUE(pulse_.pactl({"load-module", "module-remap-source", "source_name=mic", "master=room.monitor"}).ok());
    ASSERT_TRUE(pulse_.pactl({"set-default-source", "mic"}).ok());
    TOVRELA_START_OR_SKIP(display_.start(kScreenWidth, kScreenHeight));
    env_.set("DISPLAY", display_.name());
    // The pointer, which the capture draws in, stays off the measured areas.
    Display* x = display_.connection();
    XWarpPointer(x, 0, DefaultRootWindow(x), 0, 0, 0, 0, kScreenWidth - 2, kScreenHeight - 2);
    XSync(x, False);
    TOVRELA_START_OR_SKIP(whep_.start({}));
    test_support::RoomServer::Options options;
    options.script = TOVRELA_ROOM_SERVER_SCRIPT;
    TOVRELA_START_OR_SKIP(room_.start(options));
  }
  void TearDown() override {
    ben_.reset();
    anna_.stop();
    speakers_.stop();
    microphone_.stop();
    source_.stop();
    window_.stop();
  }

  test_support::PulseServer pulse_;
  test_support::XvfbDisplay display_;
  test_support::ScopedEnv env_;
  test_support::WhepServer whep_;
  test_support::RoomServer room_;
  test_support::StampedWindow window_;
  test_support::AvSyncSource source_;
  test_support::PulseRecorder microphone_;
  test_support::PulseRecorder speakers_;
  test_support::TempDir folder_{"group-content"};
  test_support::ChildProcess anna_;
  // What ben's engine hands over; it outlives ben's engine, whose threads call into it until release.
  RemotePictures seen_{"anna"};
  std::unique_ptr<channel_test::RoomEngine> ben_;
};

TEST_F(GroupContentTest, TheOtherMemberSeesAndHearsTheSharedScreenAndMicrophoneAsTheyWere) {
  whip_test::KnownContent content;
  content.screen_width = kScreenWidth;
  content.screen_height = kScreenHeight;
  content.stamp = {0, 0, 320, 240};
  content.flash = {320, 0, 64, 64};
  content.fps = kFps;
  std::string error;
  // The window changes twice as often as the screen is captured, so every capture is a new counter.
  ASSERT_TRUE(window_.start(display_.name(), content.stamp.x, content.stamp.y, content.stamp.width,
                            content.stamp.height, 2 * kFps, &error))
      << error;
  test_support::AvSyncSourceOptions sourceOptions;
  sourceOptions.display = display_.name();
  sourceOptions.flash_area = content.flash;
  sourceOptions.sink = "room";
  sourceOptions.tone.frequency = content.tone_frequency;
  ASSERT_TRUE(source_.start(sourceOptions, &error)) << error;
  ASSERT_TRUE(microphone_.start("mic", 48000, 1, &error)) << error;

  // Only anna publishes; she shares the screen before she joins, so the conference's publisher
  // takes it from its start.
  ASSERT_EQ(room_.command({{"cmd", "config_room"},
                           {"room", "show"},
                           {"joinOkFor", {{"anna", {{"publishUrl", whep_.whipUrl("anna")}}}}},
                           {"memberFields", {{"anna", {{"playUrl", whep_.url("anna")}, {"publishing", true}}}}}})["ok"],
            true);
  ASSERT_TRUE(whep_.record("anna"));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  test_support::ChildOptions host;
  host.argv = {GROUP_MEMBER_HOST, room_.url(), "show", "anna", std::to_string(kScreenWidth),
               std::to_string(kScreenHeight), std::to_string(kFps), std::to_string(ready[1]), folder_.file("anna")};
  host.inherit_fds = {ready[1]};
  host.log_path = folder_.file("anna.log");
  const bool started = anna_.start(host, &error);
  close(ready[1]);
  const std::optional<std::string> joined =
      started ? test_support::readFirstLine(ready[0], anna_.exitFd(), std::chrono::seconds(90)) : std::nullopt;
  close(ready[0]);
  ASSERT_TRUE(started) << error;
  ASSERT_EQ(joined.value_or(""), "joined") << "anna did not join: " << test_support::fileTail(folder_.file("anna.log"));

  ben_ = std::make_unique<channel_test::RoomEngine>("ben", room_.url());
  ASSERT_TRUE(ben_->initialized());
  seen_.attach(ben_->engine);
  ASSERT_TRUE(ben_->join("show", CALL_TYPE_GROUP));
  ASSERT_TRUE(seen_.waitForFirst()) << "ben never saw anna; the fixture had " << nlohmann::json(whep_.whipSessions()).dump()
                                    << " and " << nlohmann::json(whep_.whepSessions()).dump();

  seen_.keep(true);
  ASSERT_TRUE(speakers_.start("speakers.monitor", 48000, 1, &error)) << error;
  ASSERT_TRUE(speakers_.waitForSeconds(kMediaSeconds, 60));
  seen_.keep(false);
  const std::string published = folder_.file("published.nut");
  const nlohmann::json placed = whep_.saveRecording("anna", published);
  speakers_.stop();
  microphone_.stop();
  source_.stop();
  const whip_test::SourceRecord sourceRecord{source_.events(), microphone_.audio()};
  SCOPED_TRACE("at the source: " + std::to_string(source_.underruns()) + " underruns, " +
               std::to_string(source_.lateFlashes()) + " flashes left out");
  // The microphone's samples pass a queue that a stalled sound server (a busy machine) leaves
  // late: the publisher then sends silence and keeps the late samples as added lag, up to the half
  // second the queue holds.
  whip_test::Allowances allowed;
  allowed.extra_lag = 0.5;
  allowed.silence_kept_as_lag = true;
  allowed.sound_server_stalls = source_.underruns();

  // What anna's publisher sent, as the server decoded it.
  {
    ASSERT_TRUE(placed.is_object()) << "the fixture wrote no recording";
    const test_support::DecodedMedia decoded = test_support::decodeMedia(published);
    ASSERT_TRUE(decoded.ok()) << decoded.describe();
    SCOPED_TRACE("at the server, placed by the fixture: " + placed.dump());
    ASSERT_EQ(placed["video"].value("placedBy", ""), "senderReports");
    ASSERT_EQ(placed["audio"].value("placedBy", ""), "senderReports");
    const whip_test::ContentFigures figures =
        whip_test::measureReceivedContent({decoded.pictures, decoded.audio}, content, sourceRecord);
    whip_test::expectFaithfulContent(figures, content, allowed);
    RecordProperty("published", figures.describe());
  }

  // What ben saw and heard.
  whip_test::ReceivedMedia media{seen_.pictures(), speakers_.audio()};
  const whip_test::ContentFigures figures =
      whip_test::measureReceivedContent(media, content, sourceRecord, kReceiverSettleSeconds);
  SCOPED_TRACE("at ben: " + std::to_string(media.pictures.size()) + " pictures received");
  whip_test::expectFaithfulContent(figures, content, allowed);
  RecordProperty("received", figures.describe());
  RecordProperty("received from the start", whip_test::measureReceivedContent(media, content, sourceRecord).describe());
}

}  // namespace
}  // namespace group_test
