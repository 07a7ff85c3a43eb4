// Media operations of one engine that need no call: receive choices, remote media announcements,
// setters, views and the local switches.
#include <memory>
#include <string>

#include "engine/engine_media_factories.h"
#include "engine/interactive_engine_impl.h"
#include "gtest/gtest.h"
#include "tests/src/engine/engine_test_support.h"
#include "tests/src/engine/peer_test_support.h"
#include "tests/src/streaming/video/fake_camera.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace halvo {
namespace {

using test_support::RecordingHandler;

// The engine is declared before the handler, so the handler is destroyed first. TearDown therefore
// releases the engine while the handler still exists.
class EngineMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineConfig config;
    config.appId = "media-test";
    config.logDir = logs_.path();
    ASSERT_EQ(engine_.initialize(config), 0);
    engine_.setEventHandler(&handler_);
  }
  // A test may already have released the engine itself; a second release does nothing.
  void TearDown() override { engine_.release(); }

  // Runs `step` on the control queue and waits for it and for the events it raised.
  void onControl(std::function<void()> step) {
    engine_.postToControlQueue(std::move(step));
    test_support::flushControl(engine_);
    test_support::flushCallbacks(engine_);
  }
  void settle() {
    test_support::flushControl(engine_);
    test_support::flushCallbacks(engine_);
  }

  test_support::ScopedInternalConfig internalConfig_;
  test_support::TempDir logs_{"media-logs"};
  InteractiveEngineImpl engine_;
  RecordingHandler handler_;
};

TEST_F(EngineMediaTest, ReceiveChoicesAreAnnouncedOnlyWhenTheyChange) {
  ChannelMediaOptions options;
  options.autoSubV = 0;
  ASSERT_EQ(engine_.updateChannelMediaOptions(options, ""), 0);
  settle();
  // The two spaces are right: the user id between them is empty, because the change concerns the
  // default for everybody and not one user.
  EXPECT_EQ(handler_.eventsStartingWith("onQoeLocalReceiveChanged"),
            std::vector<std::string>{"onQoeLocalReceiveChanged  video 0"});

  // The connection's default is now not to receive video, so receiving u1 differs from it and is
  // announced.
  ASSERT_EQ(engine_.muteRemoteVideoStream("u1", false, ""), 0);
  settle();
  EXPECT_EQ(handler_.count("onQoeLocalReceiveChanged u1 video 1"), 1u);
  test_support::LogCapture log;
  ASSERT_EQ(engine_.muteRemoteVideoStream("u1", false, ""), 0);  // the same choice again
  settle();
  // One event for the default and one for u1 make 2; the repeated choice adds neither an event nor
  // a log line.
  EXPECT_EQ(handler_.count("onQoeLocalReceiveChanged"), 2u);
  EXPECT_FALSE(log.contains("Mute remote video for user u1"));

  // All four calls name a connection that does not exist and get 4, and none of them creates it.
  EXPECT_EQ(engine_.muteRemoteVideoStream("u1", true, "nowhere"), 4);
  EXPECT_EQ(engine_.muteRemoteAudioStream("u1", true, "nowhere"), 4);
  EXPECT_EQ(engine_.clearRemoteVideo("u1", "nowhere"), 4);
  EXPECT_EQ(engine_.setupRemoteVideo("u1", nullptr, "nowhere"), 4);

  // Joined without remote video: unmuting has no track to open; muting is always accepted.
  options.subV = 0;
  ASSERT_EQ(engine_.updateChannelMediaOptions(options, ""), 0);
  settle();
  // Code 6 says that the connection exists but its state does not allow the call. Muting asks for
  // nothing to be opened, so it passes.
  EXPECT_EQ(engine_.muteRemoteVideoStream("u1", false, ""), 6);
  EXPECT_EQ(engine_.muteRemoteVideoStream("u1", true, ""), 0);
}

TEST_F(EngineMediaTest, RemoteMediaControlMessagesRaiseWhatChanged) {
  const auto connection = engine_.defaultChannel();
  // Delivers a payload as if user u2 had sent it, on the control queue, and returns once its
  // events have arrived.
  auto control = [&](const std::string& payload) {
    onControl([&] { engine_.onRemoteMediaControl(connection, "u2", payload); });
  };
  // Both flags are announced on first sight, the audio that is on as well as the video that is
  // off, because nothing was known about u2 before.
  control(R"({"video":false,"videoOffReason":"background","audio":true})");
  EXPECT_EQ(handler_.count("onRemoteVideoEnabled u2 0"), 1u);
  EXPECT_EQ(handler_.count("onRemoteAudioEnabled u2 1"), 1u);
  // The same message again matches what is stored, so both counts stay at 1.
  control(R"({"video":false,"videoOffReason":"background","audio":true})");
  EXPECT_EQ(handler_.count("onRemoteVideoEnabled"), 1u);
  EXPECT_EQ(handler_.count("onRemoteAudioEnabled"), 1u);

  // The value is compared exactly: Screen with a capital letter and an empty string do not count
  // as a screen share, while screen does.
  control(R"({"videoSource":"Screen"})");
  control(R"({"videoSource":""})");
  EXPECT_EQ(handler_.count("onRemoteScreenShareStateChanged"), 0u);
  control(R"({"videoSource":"screen"})");
  EXPECT_EQ(handler_.count("onRemoteScreenShareStateChanged u2 1"), 1u);

  // The own user id and an empty sender are ignored; an unreadable payload changes nothing.
  onControl([&] { engine_.onRemoteMediaControl(connection, "", R"({"video":true})"); });
  test_support::LogCapture log;
  control("{not json");
  EXPECT_TRUE(log.contains("Bad CONTROL payload: "));
  // The count still being 1 covers both steps above. The message without a sender asked for video
  // to be on and would have raised a second event if it had been accepted.
  EXPECT_EQ(handler_.count("onRemoteVideoEnabled"), 1u);
}

TEST_F(EngineMediaTest, SettersValidateAndStoreTheirValues) {
  test_support::LogCapture log;
  engine_.setCaptureScreenRect(10, 20, 300, 200);
  // Setting the same rectangle again is recognised and not logged, hence the count of 1.
  engine_.setCaptureScreenRect(10, 20, 300, 200);
  EXPECT_EQ(log.count("Capture screen rect set: (10,20 300x200)"), 1u);
  CaptureGeometry geometry = engine_.getCaptureGeometry();
  EXPECT_TRUE(geometry.valid);
  EXPECT_EQ(geometry.frameWidth, 300);
  // A rectangle of size zero takes the stored one away, so the geometry becomes invalid again.
  engine_.setCaptureScreenRect(0, 0, 0, 0);
  EXPECT_FALSE(engine_.getCaptureGeometry().valid);

  // Odd sizes are rounded down to even ones: 321x181 is accepted and stored as 320x180.
  EXPECT_EQ(engine_.enableDualStreamMode(true, 321, 181, 15, 300), 0);
  EXPECT_EQ(engine_.lowStreamSettings().width, 320);
  EXPECT_EQ(engine_.lowStreamSettings().height, 180);
  // A height of 0 beside a real width is refused with 1, and so is the negative frame rate in the
  // next call.
  EXPECT_EQ(engine_.enableDualStreamMode(true, 320, 0, 15, 300), 1);
  EXPECT_EQ(engine_.enableDualStreamMode(true, 0, 0, -1, 300), 1);

  // An interval below 100 ms is raised to 100 and still counts as success. An interval of 0 turns
  // the indication off, and the ticker goes back to 1000 ms.
  EXPECT_EQ(engine_.enableAudioVolumeIndication(50), 0);
  EXPECT_TRUE(log.contains("[Volume] speaker volume indication on, interval=100ms (clamped from 50)"));
  EXPECT_EQ(engine_.tickerIntervalMs(), 100);
  EXPECT_EQ(engine_.enableAudioVolumeIndication(0), 0);
  EXPECT_EQ(engine_.tickerIntervalMs(), 1000);

  VideoEncoderConfiguration configuration;
  configuration.width = 1280;
  configuration.height = 720;
  configuration.frameRate = 24;
  ASSERT_EQ(engine_.setVideoEncoderConfiguration(configuration), 0);
  settle();
  // The configuration leaves the maximum bitrate at 0, as the log line shows, and that keeps the
  // 1200000 in use instead of setting it to zero.
  EXPECT_EQ(engine_.videoSettings().bitrate, 1200000);
  EXPECT_EQ(engine_.videoSettings().frameRate, 24);
  EXPECT_TRUE(log.contains("Set video encoder config: 1280x720 @ 24fps, max 0kbps"));

  // Stream types belong to conference connections.
  EXPECT_EQ(engine_.setRemoteVideoStreamType("u1", 1, ""), 6);
  EXPECT_EQ(engine_.setRemoteDefaultVideoStreamType(1, ""), 6);
  EXPECT_EQ(engine_.setRemoteVideoStreamType("u1", 1, "nowhere"), 4);
  EXPECT_EQ(engine_.setAudioRoute(true), 0);
}

TEST_F(EngineMediaTest, AViewBoundToASecondUserLeavesTheFirst) {
  auto view = std::make_shared<test_support::CountingRenderer>();
  test_support::LogCapture log;
  ASSERT_EQ(engine_.setupRemoteVideo("a", view, ""), 0);
  // One view can show one user. Binding it to b has to remove it from a, or both users' frames
  // would go to the same view.
  ASSERT_EQ(engine_.setupRemoteVideo("b", view, ""), 0);
  settle();
  EXPECT_TRUE(log.contains("View already bound to 'a'; moving it to 'b' and unbinding the previous owner"));
  const auto connection = engine_.defaultChannel();
  // Both flags start at the opposite of what is expected, so the test also fails if the step never
  // runs.
  bool aBound = true;
  bool bBound = false;
  // The renderer table is read on the control queue, the same place where the bindings are
  // changed.
  onControl([&] {
    aBound = connection->renderers["a"] != nullptr;
    bBound = connection->renderers["b"] == view;
  });
  EXPECT_FALSE(aBound);
  EXPECT_TRUE(bBound);
  ASSERT_EQ(engine_.clearRemoteVideo("b", ""), 0);
  settle();
  EXPECT_TRUE(log.contains("[default] Clear remote video for user: b"));
}

TEST_F(EngineMediaTest, AViewReportsWhatItShowsWithTheFrameSizeWhateverItsBindings) {
  auto view = std::make_shared<test_support::CountingRenderer>();
  ASSERT_EQ(engine_.setupRemoteVideo("a", view, ""), 0);
  settle();
  // Binding alone is no frame. The event waits until the view reports a size.
  EXPECT_EQ(handler_.count("onFirstRemoteVideoFrame"), 0u) << "nothing shown yet";
  view->reportSize(640, 360);
  settle();
  EXPECT_EQ(handler_.eventsStartingWith("onFirstRemoteVideoFrame"),
            std::vector<std::string>{"onFirstRemoteVideoFrame a 640x360"});
  // Each change of what the view shows is heard, within one binding too.
  view->reportSize(800, 600);
  settle();
  EXPECT_EQ(handler_.count("onFirstRemoteVideoFrame a 800x600"), 1u);
  // Binding the same view again reports nothing by itself; the view's next change is heard.
  ASSERT_EQ(engine_.setupRemoteVideo("a", view, ""), 0);
  settle();
  EXPECT_EQ(handler_.count("onFirstRemoteVideoFrame"), 2u);
  view->reportSize(1280, 720);
  settle();
  EXPECT_EQ(handler_.count("onFirstRemoteVideoFrame a 1280x720"), 1u);
}

TEST_F(EngineMediaTest, LocalSwitchesReportTheirStatesWithoutDevices) {
  // No camera here: the capturer cannot start, the switch stays on and each try reports the failure.
  test_support::LogCapture log;
  // The failure is returned to the caller as 200 and reported through the handler as well. The
  // switch keeps the user's wish, so isCameraEnabled is true though nothing is captured.
  EXPECT_EQ(engine_.setCameraEnabled(true), 200);
  EXPECT_TRUE(engine_.isCameraEnabled());
  settle();
  EXPECT_EQ(handler_.count("onLocalVideoStateChanged 1 0"), 1u);
  EXPECT_EQ(handler_.count("onLocalVideoStateChanged 2 5"), 1u);
  EXPECT_TRUE(log.contains("Camera not available (initialize=-1, startCapture=-1)"));
  // Trying again while the switch is already on is a real new attempt, so the failure is reported
  // a second time.
  EXPECT_EQ(engine_.setCameraEnabled(true), 200);
  settle();
  EXPECT_EQ(handler_.count("onLocalVideoStateChanged 2 5"), 2u);
  EXPECT_EQ(engine_.setCameraEnabled(false), 0);
  settle();
  EXPECT_EQ(handler_.count("onLocalVideoStateChanged 0 0"), 1u);

  // The microphone switch succeeds here even though the camera failed; the two do not depend on
  // each other.
  EXPECT_EQ(engine_.setMicrophoneEnabled(true), 0);
  EXPECT_TRUE(engine_.isMicrophoneEnabled());
  EXPECT_FALSE(engine_.getCaptureGeometry().valid);

  engine_.release();
  EXPECT_EQ(engine_.setCameraEnabled(true), 2);  // the control queue has stopped
}

// Stands outside the fixture because the camera factory has to be installed before the engine is
// created.
TEST(EngineCameraTest, AnEncoderChangeReconfiguresTheRunningCamera) {
  test_support::ScopedInternalConfig internalConfig;
  test_support::TempDir logs("camera-logs");
  // A borrowed pointer: the engine owns the camera through the unique_ptr, so this may be used
  // just while the engine lives.
  internal::FakeCamera* camera = nullptr;
  internal::EngineMediaFactories media;
  media.createCamera = [&camera] {
    auto made = std::make_unique<internal::FakeCamera>();
    camera = made.get();
    return made;
  };
  internal::setEngineMediaFactories(media);
  {
    InteractiveEngineImpl engine;
    EngineConfig config;
    config.appId = "camera-test";
    config.logDir = logs.path();
    ASSERT_EQ(engine.initialize(config), 0);
    // The camera exists right after initialize, before it is switched on, and starts with the
    // default width of 640.
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(engine.setCameraEnabled(true), 0);
    ASSERT_TRUE(camera->isCapturing());
    EXPECT_EQ(camera->config().width, 640);

    VideoEncoderConfiguration configuration;
    configuration.width = 1280;
    configuration.height = 720;
    configuration.frameRate = 15;
    ASSERT_EQ(engine.setVideoEncoderConfiguration(configuration), 0);
    // The new configuration reaches the camera through the control queue, so the camera is read
    // after the flush.
    test_support::flushControl(engine);
    EXPECT_EQ(camera->config().width, 1280);
    EXPECT_EQ(camera->config().height, 720);
    EXPECT_EQ(camera->config().frameRate, 15);

    // A camera that is not capturing keeps its configuration until it starts.
    ASSERT_EQ(engine.setCameraEnabled(false), 0);
    configuration.width = 320;
    configuration.height = 240;
    ASSERT_EQ(engine.setVideoEncoderConfiguration(configuration), 0);
    test_support::flushControl(engine);
    // The camera is off, so it still has the 1280 of the earlier change and not the 320 just set.
    EXPECT_EQ(camera->config().width, 1280);
    engine.release();
  }
  // The factory refers to a local variable of this test, so it must be taken out before later
  // tests create engines.
  internal::setEngineMediaFactories({});
}

}  // namespace
}  // namespace halvo
