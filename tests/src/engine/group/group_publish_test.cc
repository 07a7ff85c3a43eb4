// Publishing side of the group session controller, on a recording publisher and a clock the
// tests move.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/group_session_controller.h"
#include "tests/src/engine/group/group_test_support.h"

namespace group_test {
namespace {

using halvo::GroupSessionController;
using halvo::StreamingState;

class GroupPublishTest : public ::testing::Test {
 protected:
  GroupPublishTest() {
    GroupSessionController::Options options;
    options.makePublisher = [shared = shared_]() -> std::unique_ptr<halvo::GroupPublisher> {
      return std::make_unique<FakePublisher>(shared);
    };
    options.makeSubscriber = world_->factory();
    options.clock = clock_;
    controller_ = std::make_unique<GroupSessionController>(std::move(options));
    recordCallbacks(*controller_, log_);
  }

  void report(StreamingState state) {
    halvo::internal::IPusherListener* listener = nullptr;
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      listener = shared_->listener;
    }
    ASSERT_NE(listener, nullptr);
    listener->onStateUpdate(state, "", {});
  }

  bool publish(const std::string& url = "http://media/whip/live/me?token=secret") {
    return controller_->startPublish(url, halvo::StreamingConfig(), 0);
  }

  std::shared_ptr<FakePublisher::Shared> shared_ = std::make_shared<FakePublisher::Shared>();
  std::shared_ptr<FakeWorld> world_ = std::make_shared<FakeWorld>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  EventLog log_;
  std::unique_ptr<GroupSessionController> controller_;
};

TEST_F(GroupPublishTest, StartAppliesRememberedSwitchesAndConfigurationOnce) {
  controller_->setAudioPublishEnabled(false);
  controller_->setSendGateOpen(false);
  controller_->setMicrophoneMuted(true);
  controller_->setPlaybackDevice("speaker-2");
  halvo::StreamingConfig config;
  config.width = 640;
  config.height = 360;
  config.audioDeviceId = "mic-1";
  ASSERT_TRUE(controller_->startPublish("http://media/whip/live/me", config, 77));

  const std::vector<std::string> expected = {"initialize", "listener",   "audio=0",     "videoSend=1",
                                             "gate=0",     "camera=1",   "mic=1",       "muted=1",
                                             "external=0", "scaleMode=1", "preview=77", "startPush=http://media/whip/live/me"};
  EXPECT_EQ(shared_->snapshot(), expected);
  EXPECT_EQ(shared_->lastConfig.width, 640);
  EXPECT_TRUE(shared_->lastConfig.conferencePublish);
  EXPECT_EQ(shared_->lastConfig.playbackDeviceId, "speaker-2");
  EXPECT_EQ(shared_->lastConfig.audioDeviceId, "mic-1");
  EXPECT_TRUE(controller_->publishing());

  // Already publishing: nothing new is made and the new URL is ignored.
  EXPECT_TRUE(controller_->startPublish("http://other/whip/x", config, 0));
  EXPECT_EQ(shared_->made, 1);
  EXPECT_EQ(shared_->count("startPush=http://other/whip/x"), 0);

  // Switches reach the running publisher.
  controller_->setCameraEnabled(false);
  controller_->setPublishBitrateKbps(0);
  controller_->setPublishBitrateKbps(900);
  EXPECT_EQ(shared_->count("camera=0"), 1);
  EXPECT_EQ(shared_->count("kbps=0"), 0);
  EXPECT_EQ(shared_->count("kbps=900"), 1);
}

TEST_F(GroupPublishTest, FailedStartLeavesNothingAndALaterStartBeginsAgain) {
  shared_->pushResults = {false};
  EXPECT_FALSE(publish());
  EXPECT_FALSE(controller_->publishing());
  EXPECT_EQ(shared_->count("destroyed"), 1);
  // No reconnect thread: a FAILED report of the gone publisher would be final.
  EXPECT_TRUE(publish());
  EXPECT_EQ(shared_->made, 2);

  shared_->initializeOk = false;
  GroupSessionController::Options options;
  options.makePublisher = [shared = shared_]() -> std::unique_ptr<halvo::GroupPublisher> {
    return std::make_unique<FakePublisher>(shared);
  };
  GroupSessionController other(std::move(options));
  EXPECT_FALSE(other.startPublish("http://media/whip/live/me", halvo::StreamingConfig(), 0));
  EXPECT_FALSE(other.publishing());
}

TEST_F(GroupPublishTest, ScreenShareRoutesPushedFramesOnlyWhileOnAndPublishing) {
  controller_->pushExternalFrame(makeFrame(64, 32));
  controller_->setScreenShareActive(true);
  controller_->pushExternalFrame(makeFrame(64, 32));
  EXPECT_EQ(shared_->externalFrames, 0);

  ASSERT_TRUE(publish());
  EXPECT_EQ(shared_->count("external=1"), 1);
  EXPECT_EQ(shared_->count("scaleMode=0"), 1);
  controller_->pushExternalFrame(makeFrame(64, 32));
  EXPECT_EQ(shared_->externalFrames, 1);

  controller_->setScreenShareActive(false);
  controller_->pushExternalFrame(makeFrame(64, 32));
  EXPECT_EQ(shared_->externalFrames, 1);
  EXPECT_EQ(shared_->count("external=0"), 1);
  EXPECT_EQ(shared_->count("scaleMode=1"), 1);
}

TEST_F(GroupPublishTest, VideoConfigTakesOnlyValidChanges) {
  struct Case {
    int width, height, fps, maxKbps, minKbps;
    bool passedOn;
    int expectWidth, expectHeight, expectFps, expectMax, expectMin;
  };
  // Each case applies to the configuration the earlier ones left (1280x720@30, 4000/100 at first).
  const Case cases[] = {
      {1280, 720, 30, 4000, 100, false, 1280, 720, 30, 4000, 100},  // nothing differs
      {640, 0, -1, -5, 100, false, 1280, 720, 30, 4000, 100},       // one zero side, bad fps and max
      {640, 360, 0, 0, 100, true, 640, 360, 30, 4000, 100},
      {0, 0, 0, 0, 100, true, 0, 0, 30, 4000, 100},                 // both zero is a size
      {0, 0, 15, 2000, 100, true, 0, 0, 15, 2000, 100},
      {0, 0, 0, 0, -3, true, 0, 0, 15, 2000, -3},                   // the minimum has no range check
  };
  ASSERT_TRUE(publish());
  int updates = shared_->count("updateConfig");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.fps));
    controller_->setPublishVideoConfig(c.width, c.height, c.fps, c.maxKbps, c.minKbps);
    if (c.passedOn) ++updates;
    EXPECT_EQ(shared_->count("updateConfig"), updates);
    EXPECT_EQ(shared_->lastConfig.width, c.expectWidth);
    EXPECT_EQ(shared_->lastConfig.height, c.expectHeight);
    EXPECT_EQ(shared_->lastConfig.fps, c.expectFps);
    EXPECT_EQ(shared_->lastConfig.maxVideoBitrateKbps, c.expectMax);
    EXPECT_EQ(shared_->lastConfig.minVideoBitrateKbps, c.expectMin);
  }
}

TEST_F(GroupPublishTest, PublisherStatesBecomeUplinkStates) {
  ASSERT_TRUE(publish());
  report(StreamingState::CONNECTING);
  report(StreamingState::STREAMING);
  report(StreamingState::RECONNECTING);
  report(StreamingState::STOPPED);
  report(StreamingState::IDLE);
  EXPECT_EQ(log_.snapshot(), (std::vector<std::string>{"uplink=1", "uplink=2", "uplink=3", "uplink=0"}));

  // A FAILED report starts a reconnect: while it runs, CONNECTING and STOPPED are not passed on.
  log_.clear();
  shared_->pushResults = {true};
  report(StreamingState::FAILED);
  ASSERT_TRUE(clock_->waitForWaits(1));
  report(StreamingState::CONNECTING);
  report(StreamingState::STOPPED);
  clock_->advance(1000);
  ASSERT_TRUE(shared_->waitCount("startPush=http://media/whip/live/me?token=secret", 2));
  report(StreamingState::STREAMING);
  EXPECT_EQ(log_.snapshot(), (std::vector<std::string>{"uplink=3", "uplink=2"}));
}

TEST_F(GroupPublishTest, ReconnectDelaysGrowAndGiveUpAfterTwentyMinutes) {
  ASSERT_TRUE(publish());
  report(StreamingState::STREAMING);
  shared_->pushResults = std::vector<bool>(200, false);  // every attempt fails
  report(StreamingState::FAILED);

  std::vector<int64_t> waits;
  const std::vector<int64_t> expected = {1000, 4000, 8000, 16000, 30000, 30000, 30000};
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(clock_->waitForWaits(i + 1, &waits));
    clock_->advance(waits[i]);
  }
  ASSERT_TRUE(clock_->waitForWaits(expected.size() + 1, &waits));
  waits.resize(expected.size());
  EXPECT_EQ(waits, expected);
  EXPECT_EQ(log_.count("uplink=4"), 0);

  // Move past the 20 minutes of the window: the next pass gives up.
  clock_->advance(GroupSessionController::kReconnectWindowMs);
  ASSERT_TRUE(log_.waitFor("uplink=4"));
  const int attempts = shared_->count("stopPush");

  // Giving up is sticky: a FAILED report is final until STREAMING clears it.
  log_.clear();
  report(StreamingState::FAILED);
  EXPECT_EQ(log_.snapshot(), std::vector<std::string>{"uplink=4"});
  EXPECT_EQ(shared_->count("stopPush"), attempts);

  // STREAMING clears it; a failure 30 s later opens a new window that starts at 1 s again.
  report(StreamingState::STREAMING);
  clock_->advance(GroupSessionController::kWindowContinuesMs);
  const size_t before = clock_->waits().size();
  report(StreamingState::FAILED);
  ASSERT_TRUE(clock_->waitForWaits(before + 1, &waits));
  EXPECT_EQ(waits.back(), 1000);
}

TEST_F(GroupPublishTest, NewWindowOnlyThirtySecondsAfterTheLastSuccess) {
  ASSERT_TRUE(publish());
  report(StreamingState::FAILED);
  std::vector<int64_t> waits;
  ASSERT_TRUE(clock_->waitForWaits(1, &waits));
  clock_->advance(1000);
  ASSERT_TRUE(shared_->waitCount("stopPush", 1));
  report(StreamingState::STREAMING);

  clock_->advance(29000);
  report(StreamingState::FAILED);
  ASSERT_TRUE(clock_->waitForWaits(2, &waits));
  EXPECT_EQ(waits[1], 4000);
  clock_->advance(4000);
  ASSERT_TRUE(shared_->waitCount("stopPush", 2));
  report(StreamingState::STREAMING);

  clock_->advance(30000);
  report(StreamingState::FAILED);
  ASSERT_TRUE(clock_->waitForWaits(3, &waits));
  EXPECT_EQ(waits[2], 1000);
}

TEST_F(GroupPublishTest, RefusedCredentialsOrCodecGiveUpAtOnce) {
  for (const int status : {401, 415}) {
    SCOPED_TRACE(status);
    shared_ = std::make_shared<FakePublisher::Shared>();
    GroupSessionController::Options options;
    options.makePublisher = [shared = shared_]() -> std::unique_ptr<halvo::GroupPublisher> {
      return std::make_unique<FakePublisher>(shared);
    };
    options.clock = clock_;
    controller_ = std::make_unique<GroupSessionController>(std::move(options));
    log_.clear();
    recordCallbacks(*controller_, log_);
    ASSERT_TRUE(publish());
    shared_->lastWhipStatus.store(status);
    const size_t waitsBefore = clock_->waits().size();
    report(StreamingState::FAILED);
    ASSERT_TRUE(log_.waitFor("uplink=4"));
    EXPECT_EQ(log_.snapshot(), (std::vector<std::string>{"uplink=3", "uplink=4"}));
    EXPECT_EQ(clock_->waits().size(), waitsBefore);
    EXPECT_EQ(shared_->count("stopPush"), 0);
  }
}

TEST_F(GroupPublishTest, OnlyCameraErrorsAreForwarded) {
  ASSERT_TRUE(publish());
  halvo::internal::IPusherListener* listener = shared_->listener;
  ASSERT_NE(listener, nullptr);
  listener->onError({0, "push failed", 1, 5});
  listener->onError({2, "camera busy", 1, -16});
  listener->onError({4, "mic gone", 1, 3});
  EXPECT_EQ(log_.snapshot(), std::vector<std::string>{"camera=-16:camera busy"});
}

TEST_F(GroupPublishTest, DisposeStopsAWaitingReconnectAndRunsOnce) {
  ASSERT_TRUE(publish());
  report(StreamingState::FAILED);
  ASSERT_TRUE(clock_->waitForWaits(1));
  controller_->dispose();  // returns although the clock never reaches the delay
  EXPECT_FALSE(controller_->publishing());
  EXPECT_EQ(shared_->count("stopPush"), 1);
  EXPECT_EQ(shared_->count("release"), 1);
  controller_->dispose();
  EXPECT_EQ(shared_->count("release"), 1);
  EXPECT_FALSE(controller_->startPublish("http://media/whip/live/me", halvo::StreamingConfig(), 0));
}

}  // namespace
}  // namespace group_test
