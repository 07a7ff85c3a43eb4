// Two engines in one GROUP room of the room fixture, publishing through the WHIP side of the
// WHIP/WHEP fixture and receiving each other through its WHEP side. The cameras are painted ones,
// installed through the engine's media seams.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine_media_factories.h"
#include "tests/src/engine/channels/channel_test_support.h"
#include "tests/src/streaming/video/fake_camera.h"
#include "tests/src/streaming/whep/whep_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_server.h"
#include "tests/support/room_server.h"

namespace group_test {
namespace {

using halvo::CALL_TYPE_GROUP;
using nlohmann::json;

constexpr auto kMediaWait = std::chrono::seconds(90);

// Remote frames an engine handed to the application, per user.
class RemoteFrames {
 public:
  void attach(halvo::InteractiveEngineImpl& engine) {
    engine.setRemoteVideoFrameCallback([this](const std::shared_ptr<halvo::IVideoFrame>& frame, const std::string& user) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++frames_[user];
      sizes_[user] = std::to_string(frame->width()) + "x" + std::to_string(frame->height());
      changed_.notify_all();
      return true;
    });
  }
  bool waitFor(const std::string& user, int64_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kMediaWait, [&] { return frames_[user] >= count; });
  }
  std::string size(const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes_[user];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int64_t> frames_;
  std::map<std::string, std::string> sizes_;
};

class GroupEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRELA_START_OR_SKIP(pulse_.start({{"speakers"}}));
    TOVRELA_START_OR_SKIP(whep_.start({}));
    test_support::RoomServer::Options options;
    options.script = TOVRELA_ROOM_SERVER_SCRIPT;
    TOVRELA_START_OR_SKIP(room_.start(options));
    halvo::internal::EngineMediaFactories media;
    media.createCamera = [this] {
      auto camera = std::make_unique<halvo::internal::FakeCamera>();
      std::lock_guard<std::mutex> lock(camerasMutex_);
      cameras_.push_back(camera.get());
      return camera;
    };
    halvo::internal::setEngineMediaFactories(std::move(media));
  }
  void TearDown() override { halvo::internal::setEngineMediaFactories({}); }

  // The newest camera made so far; it lives as long as whoever made it.
  halvo::internal::FakeCamera* lastCamera() {
    std::lock_guard<std::mutex> lock(camerasMutex_);
    return cameras_.empty() ? nullptr : cameras_.back();
  }

  // An engine sending 320x240, its camera on unless told otherwise.
  std::unique_ptr<channel_test::RoomEngine> makeEngine(const std::string& user, RemoteFrames& frames,
                                                       bool camera = true) {
    auto engine = std::make_unique<channel_test::RoomEngine>(user, room_.url());
    if (!engine->initialized()) return nullptr;
    frames.attach(engine->engine);
    halvo::VideoEncoderConfiguration video;
    video.width = 320;
    video.height = 240;
    video.frameRate = 15;
    engine->engine.setVideoEncoderConfiguration(video);
    if (camera) engine->engine.setCameraEnabled(true);
    return engine;
  }

  // Waits until the fixture decoded `kind` ("video" or "audio") published as `stream`; its WHIP
  // session.
  json waitForPublished(const std::string& stream, const std::string& kind = "video") {
    const auto deadline = std::chrono::steady_clock::now() + kMediaWait;
    test_support::LogCapture wake;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const json& session : whep_.whipSessions()) {
        if (session.value("stream", "") != stream || session.value("deleted", false)) continue;
        const json media = session.value(kind, json::object());
        if (media.is_object() && media.value("frames", 0) > 5) return session;
      }
      // Any log line of the engines is a moment to look again.
      wake.waitFor("WhipPusher", std::chrono::milliseconds(250));
      wake.clear();
    }
    return json();
  }

  // What the fixture saw, for a failure's message: its requests in order and its WHIP sessions.
  std::string fixtureState() {
    std::string text = "fixture requests:\n";
    for (const json& request : whep_.requests()) {
      text += "  " + request.value("method", "") + " " + request.value("path", "") + "?" +
              request.value("query", "") + "\n";
    }
    text += "WHIP sessions:\n";
    for (const json& session : whep_.whipSessions()) {
      text += "  " + session.value("stream", "") + " " + session.value("id", "") +
              (session.value("deleted", false) ? " deleted" : "") + " " + session.value("connectionState", "") +
              " video frames " + std::to_string(session["video"].value("frames", 0)) + "\n";
    }
    text += "WHEP sessions:\n";
    for (const json& session : whep_.whepSessions()) {
      text += "  " + session.value("id", "") + " " + session.value("connectionState", "") + "\n";
      for (const json& slot : session.value("slots", json::array())) {
        text += "    slot " + std::to_string(slot.value("slot", -1)) + " " + slot.value("stream", "") +
                (slot.value("paused", false) ? " paused" : "") + (slot.value("fed", false) ? " fed" : " not fed") + "\n";
      }
    }
    return text;
  }

  test_support::PulseServer pulse_;
  test_support::WhepServer whep_;
  test_support::RoomServer room_;
  std::mutex camerasMutex_;
  std::vector<halvo::internal::FakeCamera*> cameras_;
};

TEST_F(GroupEngineTest, TwoEnginesPublishAndRenderEachOtherAndTheEighteenthIsNotReceived) {
  // Each engine gets its own WHIP address; the roster names each one's WHEP stream. Ben's roster
  // also holds 17 publishers without media, so one of his 18 remote participants finds no slot.
  json roster = json::array();
  for (int i = 1; i <= 17; ++i) {
    const std::string user = std::string("x") + (i < 10 ? "0" : "") + std::to_string(i);
    roster.push_back({{"userId", user}, {"playUrl", whep_.url(user)}, {"publishing", true}});
  }
  ASSERT_EQ(room_.command({{"cmd", "config_room"},
                           {"room", "conf"},
                           {"joinOkFor",
                            {{"anna", {{"publishUrl", whep_.whipUrl("anna")}}},
                             {"ben", {{"publishUrl", whep_.whipUrl("ben")}}}}},
                           {"memberFields",
                            {{"anna", {{"playUrl", whep_.url("anna")}, {"publishing", true}}},
                             {"ben", {{"playUrl", whep_.url("ben")}, {"publishing", true}}}}},
                           {"rosterFor", {{"ben", roster}}}})["ok"],
            true);
  test_support::LogCapture log;

  RemoteFrames annaSees;
  std::unique_ptr<channel_test::RoomEngine> anna = makeEngine("anna", annaSees);
  ASSERT_TRUE(anna);
  halvo::internal::FakeCamera* annaCamera = lastCamera();
  ASSERT_NE(annaCamera, nullptr);
  ASSERT_TRUE(annaCamera->isCapturing()) << "the engine's own camera runs before the join";
  ASSERT_TRUE(anna->join("conf", CALL_TYPE_GROUP));
  const json annaSession = waitForPublished("anna");
  ASSERT_TRUE(annaSession.is_object()) << "anna's video never reached the fixture";
  EXPECT_FALSE(annaCamera->isCapturing()) << "the group publisher has the camera to itself";
  EXPECT_EQ(log.count("Releasing engine camera for the group publisher"), 1u);
  EXPECT_EQ(annaSession["video"].value("width", 0), 320);
  EXPECT_EQ(annaSession["video"].value("height", 0), 240);

  RemoteFrames benSees;
  std::unique_ptr<channel_test::RoomEngine> ben = makeEngine("ben", benSees);
  ASSERT_TRUE(ben);
  ASSERT_TRUE(ben->join("conf", CALL_TYPE_GROUP));
  ASSERT_TRUE(waitForPublished("ben").is_object()) << "ben's video never reached the fixture";

  ASSERT_TRUE(benSees.waitFor("anna", 10)) << fixtureState();
  ASSERT_TRUE(annaSees.waitFor("ben", 10)) << fixtureState();
  EXPECT_EQ(benSees.size("anna"), "320x240");
  EXPECT_EQ(annaSees.size("ben"), "320x240");
  // Both receive through the session-only subscription, made from a play URL's prefix.
  const std::vector<json> sessions = whep_.requests("POST", "/whep/session");
  ASSERT_EQ(sessions.size(), 2u);
  for (const json& offer : sessions) EXPECT_EQ(offer.value("query", ""), "session=1");

  std::map<std::string, bool> subscribed;
  for (const halvo::ParticipantInfo& participant : ben->engine.getParticipants("")) {
    subscribed[participant.userId] = participant.subscribed;
  }
  ASSERT_EQ(subscribed.size(), 18u);
  int received = 0;
  for (const auto& [user, on] : subscribed) received += on ? 1 : 0;
  EXPECT_EQ(received, 17);
  EXPECT_TRUE(subscribed["anna"]);
  EXPECT_FALSE(subscribed["x17"]);
  EXPECT_GE(log.count("订阅已满(17 人),不订 x17"), 1u);

  // Leaving ends the publication at the fixture.
  ASSERT_EQ(anna->engine.leaveChannel(), 0);
  ASSERT_TRUE(anna->handler.waitFor("left"));
  EXPECT_EQ(whep_.requests("DELETE", "/whip/resource/" + annaSession.value("id", "")).size(), 1u);
}

// A member who subscribes while the other's publication is not up yet receives it once it is. The
// publisher's first offer is answered after its 3-s limit, so its retry is the publication:
// - after the retry went out, the late answer's session is one nobody sends on;
// - before the retry came, that silent session is the stream for a moment, and the subscriber's
//   slot is fed from it first.
class LatePublicationTest : public GroupEngineTest, public ::testing::WithParamInterface<int> {};

TEST_P(LatePublicationTest, APublicationThatComesUpAfterTheSubscriptionIsReceived) {
  ASSERT_EQ(room_.command({{"cmd", "config_room"},
                           {"room", "late"},
                           {"joinOkFor",
                            {{"anna", {{"publishUrl", whep_.whipUrl("anna")}}},
                             {"ben", {{"publishUrl", whep_.whipUrl("ben")}}}}},
                           {"memberFields",
                            {{"anna", {{"playUrl", whep_.url("anna")}, {"publishing", true}}},
                             {"ben", {{"playUrl", whep_.url("ben")}, {"publishing", true}}}}}})["ok"],
            true);
  RemoteFrames annaSees;
  std::unique_ptr<channel_test::RoomEngine> anna = makeEngine("anna", annaSees);
  ASSERT_TRUE(anna);
  ASSERT_TRUE(anna->join("late", CALL_TYPE_GROUP));
  ASSERT_TRUE(waitForPublished("anna").is_object()) << "anna's video never reached the fixture";

  ASSERT_TRUE(whep_.script({{"whipDelaysMs", {GetParam()}}}));
  test_support::LogCapture log;
  RemoteFrames benSees;
  std::unique_ptr<channel_test::RoomEngine> ben = makeEngine("ben", benSees);
  ASSERT_TRUE(ben);
  ASSERT_TRUE(ben->join("late", CALL_TYPE_GROUP));
  ASSERT_TRUE(waitForPublished("ben").is_object()) << "ben's video never reached the fixture";
  EXPECT_EQ(whep_.requests("POST", "/whip/ben").size(), 2u);
  ASSERT_TRUE(annaSees.waitFor("ben", 10)) << fixtureState();
  ASSERT_TRUE(benSees.waitFor("anna", 10)) << fixtureState();
}

INSTANTIATE_TEST_SUITE_P(AnswerDelays, LatePublicationTest, ::testing::Values(4500, 3100),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "AnsweredAfter" + std::to_string(info.param) + "ms";
                         });

TEST_F(GroupEngineTest, CameraSwitchedOffPublishesAudioWithoutTakingACamera) {
  ASSERT_EQ(room_.command({{"cmd", "config_room"},
                           {"room", "quiet"},
                           {"joinOkFor", {{"anna", {{"publishUrl", whep_.whipUrl("anna")}}}}}})["ok"],
            true);
  RemoteFrames frames;
  std::unique_ptr<channel_test::RoomEngine> anna = makeEngine("anna", frames, false);
  ASSERT_TRUE(anna);
  ASSERT_TRUE(anna->join("quiet", CALL_TYPE_GROUP));
  const json session = waitForPublished("anna", "audio");
  ASSERT_TRUE(session.is_object()) << "anna's audio never reached the fixture";
  EXPECT_EQ(session["video"].value("frames", 0), 0);
  std::lock_guard<std::mutex> lock(camerasMutex_);
  EXPECT_EQ(cameras_.size(), 1u) << "only the engine's own camera, never started";
  EXPECT_FALSE(cameras_.front()->isCapturing());
}

}  // namespace
}  // namespace group_test
