// Remote frames, the playout device and the statistics of the group session controller.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/group_session_controller.h"
#include "engine/interactive_engine_impl.h"
#include "tests/src/engine/group/group_test_support.h"
#include "tests/support/log_capture.h"

namespace group_test {
namespace {

using halvo::GroupSessionController;

class GroupRenderStatsTest : public ::testing::Test {
 protected:
  GroupRenderStatsTest() {
    GroupSessionController::Options options;
    options.makePublisher = [shared = publisher_]() -> std::unique_ptr<halvo::GroupPublisher> {
      return std::make_unique<FakePublisher>(shared);
    };
    options.makeSubscriber = world_->factory();
    options.clock = std::make_shared<ManualClock>();
    controller_ = std::make_unique<GroupSessionController>(std::move(options));
    controller_->setEdgeHost("edge:1");
  }

  void add(const std::string& user, int low = 0) {
    controller_->addParticipant(user, "http://edge/whep/live/" + user, "", low, true);
  }

  std::shared_ptr<FakePublisher::Shared> publisher_ = std::make_shared<FakePublisher::Shared>();
  std::shared_ptr<FakeWorld> world_ = std::make_shared<FakeWorld>();
  std::unique_ptr<GroupSessionController> controller_;
};

TEST_F(GroupRenderStatsTest, FramesReachTheCurrentCallbackAndTheRenderer) {
  add("early");
  std::shared_ptr<halvo::IPreviewPlayer> player = world_->player(0, 0);
  ASSERT_NE(player, nullptr);
  EXPECT_EQ(player->sinkName(), "PreviewPlayer");
  EXPECT_TRUE(player->isReady());

  // No callback and no renderer yet: the frame goes nowhere, without failing.
  player->renderVideoFrame(makeFrame(320, 180));

  // A callback installed after the participant was added still reaches its player.
  std::vector<std::string> seen;
  bool pass = true;
  controller_->setRemoteVideoFrameCallback([&](const std::string& user, const std::shared_ptr<halvo::IVideoFrame>& f) {
    seen.push_back(user + ":" + std::to_string(f->width()));
    return pass;
  });
  auto renderer = std::make_shared<RecordingRenderer>();
  controller_->setParticipantRenderer("early", renderer);
  player->renderVideoFrame(makeFrame(320, 180));
  EXPECT_EQ(seen, std::vector<std::string>{"early:320"});
  EXPECT_EQ(renderer->frames(), 1);

  // The callback keeps a frame from the window by returning false.
  pass = false;
  player->renderVideoFrame(makeFrame(640, 360));
  EXPECT_EQ(renderer->frames(), 1);
  EXPECT_EQ(seen.size(), 2u);

  // A replaced callback takes over; a null frame is not passed to it.
  std::vector<std::string> second;
  controller_->setRemoteVideoFrameCallback([&](const std::string& user, const std::shared_ptr<halvo::IVideoFrame>&) {
    second.push_back(user);
    return true;
  });
  player->renderVideoFrame(makeFrame(640, 360));
  player->renderVideoFrame(nullptr);
  EXPECT_EQ(second, std::vector<std::string>{"early"});
  EXPECT_EQ(seen.size(), 2u);

  // Detached: frames are counted and dropped.
  controller_->setParticipantRenderer("early", nullptr);
  const int64_t rendered = renderer->frames();
  player->renderVideoFrame(makeFrame(640, 360));
  EXPECT_EQ(renderer->frames(), rendered);

  controller_->setRemoteVideoFrameCallback(nullptr);
  player->renderVideoFrame(makeFrame(640, 360));
  EXPECT_EQ(second.size(), 2u);

  controller_->setParticipantRenderer("nobody", renderer);  // only logged
}

TEST_F(GroupRenderStatsTest, FrameLogFollowsSizeChangesAndEveryThreeHundredthFrame) {
  add("p");
  std::shared_ptr<halvo::IPreviewPlayer> player = world_->player(0, 0);
  ASSERT_NE(player, nullptr);
  test_support::LogCapture log;
  for (int i = 0; i < 602; ++i) player->renderVideoFrame(makeFrame(160, 90));
  EXPECT_EQ(log.count("Participant p: frame #0 160x90 -> NO renderer (dropped)"), 1u);
  EXPECT_EQ(log.count("Participant p: frame #1 160x90"), 1u);
  EXPECT_EQ(log.count("Participant p: frame #301 160x90"), 1u);
  EXPECT_EQ(log.count("Participant p: frame #601 160x90"), 1u);
  EXPECT_EQ(log.count("Participant p: frame #"), 4u);

  // A new height alone is logged at once.
  controller_->setParticipantRenderer("p", std::make_shared<RecordingRenderer>());
  EXPECT_TRUE(log.contains("Participant p: renderer attached"));
  player->renderVideoFrame(makeFrame(160, 120));
  EXPECT_EQ(log.count("Participant p: frame #0 160x120 -> renderer"), 1u);
  controller_->setParticipantRenderer("p", nullptr);
  EXPECT_TRUE(log.contains("Participant p: renderer detached"));
  EXPECT_EQ(controller_->setPlaybackDevice(""), 0);
  EXPECT_TRUE(log.contains("Group playback device -> <system default> (1 个订阅器)"));
}

TEST_F(GroupRenderStatsTest, PlaybackDeviceReachesEverySubscriptionAndThePublisher) {
  add("a");
  ASSERT_TRUE(controller_->startPublish("http://edge/whip/me", halvo::StreamingConfig(), 0));
  EXPECT_EQ(controller_->setPlaybackDevice("speaker"), 0);
  EXPECT_EQ(publisher_->lastConfig.playbackDeviceId, "speaker");
  EXPECT_EQ(publisher_->count("updateConfig"), 1);
  EXPECT_EQ(controller_->setPlaybackDevice("speaker"), 0);
  EXPECT_EQ(publisher_->count("updateConfig"), 1) << "unchanged device: the publisher is not updated again";

  world_->playbackResult = [](const std::string& id) { return id == "gone" ? -1 : 0; };
  EXPECT_EQ(controller_->setPlaybackDevice("gone"), -1);
  EXPECT_EQ(world_->matching("playback gone").size(), 1u);
  EXPECT_EQ(controller_->setPlaybackDevice(""), 0);

  // New subscriptions take the stored device when they are made.
  controller_->setPlaybackDevice("speaker-2");
  controller_->setReceiveMedia(true, false);
  ASSERT_EQ(world_->made(), 2u);
  EXPECT_EQ(world_->matching("playback speaker-2").size(), 2u);
}

halvo::StreamingStats slotRecord(int width, int fps, int64_t framesDecoded, int64_t packets = 10) {
  halvo::StreamingStats stats;
  stats.width = width;
  stats.height = width / 2;
  stats.fps = fps;
  stats.videoBitrateKbps = width;
  stats.audioBitrateKbps = 32;
  stats.videoCodec = "H264";
  stats.framesDecoded = framesDecoded;
  stats.videoPackets = packets;
  return stats;
}

TEST_F(GroupRenderStatsTest, StatisticsMergeSlotsAndFollowTheFlowingStream) {
  GroupSessionController::Stats empty = controller_->collectStats();
  EXPECT_TRUE(empty.users.empty());
  EXPECT_EQ(empty.downlink.packets, -1);
  EXPECT_EQ(empty.downlink.jitterMs, -1.0);

  add("a", 1);  // slots 0 (big) and 1 (small)
  add("b");     // slot 2, no record yet
  ASSERT_TRUE(controller_->startPublish("http://edge/whip/me", halvo::StreamingConfig(), 0));
  halvo::StreamingStats local;
  local.videoBitrateKbps = 800;
  local.encoderName = "x264";
  local.lossPercent = 5;
  local.jitterMs = 0;
  publisher_->stats = local;
  halvo::StreamingStats shared;
  shared.rttMs = 12;
  world_->connectionStats[0] = shared;

  auto setSlots = [&](int64_t bigFrames, int64_t smallFrames) {
    std::lock_guard<std::mutex> lock(world_->mutex);
    world_->slotStats = {slotRecord(1280, 30, bigFrames), slotRecord(320, 10, smallFrames),
                         slotRecord(0, 0, 0, -1)};
  };

  setSlots(100, 0);
  GroupSessionController::Stats stats = controller_->collectStats();
  EXPECT_EQ(publisher_->count("requestStats"), 1);
  EXPECT_EQ(stats.local.videoBitrateKbps, 800);
  EXPECT_EQ(stats.local.codecImplementation, "x264");
  EXPECT_DOUBLE_EQ(stats.local.lossRate, 0.05);
  EXPECT_EQ(stats.local.jitterMs, -1.0);
  EXPECT_EQ(stats.downlink.rttMs, 12);
  ASSERT_EQ(stats.users.count("a"), 1u);
  EXPECT_EQ(stats.users.count("b"), 0u) << "no valid record for its slot yet";
  EXPECT_EQ(stats.users["a"].userId, "a");
  EXPECT_EQ(stats.users["a"].width, 1280);

  // Only the small stream's counter grows: its video values replace the big slot's.
  setSlots(100, 50);
  controller_->collectStats();
  setSlots(100, 80);
  stats = controller_->collectStats();
  EXPECT_EQ(stats.users["a"].width, 320);
  EXPECT_EQ(stats.users["a"].fps, 10);
  EXPECT_EQ(stats.users["a"].videoBitrateKbps, 320);
  EXPECT_EQ(stats.users["a"].framesDecoded, 80u);
  EXPECT_EQ(stats.users["a"].audioBitrateKbps, 32) << "audio stays the big slot's";

  // Neither grows: it keeps reporting the small stream.
  stats = controller_->collectStats();
  EXPECT_EQ(stats.users["a"].width, 320);

  // The big stream grows again and the small does not: back to the big slot's values.
  setSlots(140, 80);
  stats = controller_->collectStats();
  EXPECT_EQ(stats.users["a"].width, 1280);
}

TEST_F(GroupRenderStatsTest, OwnConnectionsFillTheDownlinkWithTheFirstNamedRecord) {
  world_->startPullOk = [](const std::string&, const halvo::PullConfig& config) { return config.slotCount == 1; };
  add("a");
  add("b");
  add("c");
  halvo::StreamingStats plain;
  plain.width = 100;
  halvo::StreamingStats named;
  named.width = 200;
  named.encoderName = "ffmpeg";
  // Connection order: the shared attempts fail first, so find each own connection by its URL.
  for (size_t i = 0; i < world_->urls.size(); ++i) {
    if (world_->configs[i].slotCount != 1) continue;
    const std::string& url = world_->urls[i];
    world_->connectionStats[static_cast<int>(i)] = url.find("/b") != std::string::npos ? named : plain;
  }
  const GroupSessionController::Stats stats = controller_->collectStats();
  EXPECT_EQ(stats.users.size(), 3u);
  EXPECT_EQ(stats.users.at("c").userId, "c");
  EXPECT_EQ(stats.downlink.width, 200);
  EXPECT_EQ(stats.downlink.userId, "b");
}

TEST_F(GroupRenderStatsTest, MergedStatisticsReachTheEngine) {
  add("a");
  ASSERT_TRUE(controller_->startPublish("http://edge/whip/me", halvo::StreamingConfig(), 0));
  halvo::StreamingStats local;
  local.videoBitrateKbps = 750;
  local.width = 1280;
  publisher_->stats = local;
  world_->slotStats = {slotRecord(960, 25, 40)};

  halvo::InteractiveEngineImpl engine;
  const auto group = engine.ensureChannel("conference");
  group->callType.store(halvo::CALL_TYPE_GROUP);
  std::shared_ptr<GroupSessionController> shared(controller_.release());
  engine.setGroupController(group, shared);
  engine.refreshStatsTargets();
  engine.collectConnectionStats(group);
  EXPECT_EQ(engine.getLocalStats("conference").videoBitrateKbps, 750);
  const halvo::StreamStats remote = engine.getRemoteStats("a", "conference");
  EXPECT_EQ(remote.userId, "a");
  EXPECT_EQ(remote.width, 960);
  EXPECT_EQ(remote.framesDecoded, 40u);
  engine.setGroupController(group, nullptr);
  shared->dispose();
}

}  // namespace
}  // namespace group_test
