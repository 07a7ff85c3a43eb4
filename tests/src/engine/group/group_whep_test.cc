// The group session controller receiving over real WHEP pullers from the WHEP server fixture.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/group_session_controller.h"
#include "tests/src/engine/group/group_test_support.h"
#include "tests/src/streaming/video/fake_camera.h"
#include "tests/src/streaming/whep/whep_test_support.h"
#include "tests/support/pulse_server.h"

namespace group_test {
namespace {

using halvo::GroupSessionController;

// Frames seen per user, with a wait for a count.
class FrameCounter {
 public:
  // The size is overwritten on each frame, so size() gives that of the latest one, while the count
  // only grows.
  bool onFrame(const std::string& user, const std::shared_ptr<halvo::IVideoFrame>& frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_[user];
    sizes_[user] = std::to_string(frame->width()) + "x" + std::to_string(frame->height());
    changed_.notify_all();
    return true;
  }
  // The count is a total since the counter was made, not a number of new frames: a caller that
  // wants fresh ones adds to frames(), as in seen + 10. A user with no frame yet is entered with 0
  // by the lookup, so the wait for her runs out after 90 seconds and returns false.
  bool waitFor(const std::string& user, int64_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(90), [&] { return frames_[user] >= count; });
  }
  int64_t frames(const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_[user];
  }
  // Gives an empty string until the user's first frame has come.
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

// Starts the audio server and the WHEP server, then builds one receiving controller whose events
// go to log_ and whose frames go to frames_. A derived fixture that sets controllerFor_ in its
// constructor gets the servers but no controller, and its tests make their own.
class GroupWhepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRELA_START_OR_SKIP(pulse_.start({{"speakers"}}));
    TOVRELA_START_OR_SKIP(server_.start({"alice", "bob"}));
    if (!controllerFor_) {
    GroupSessionController::Options options;
    // The factory yields a null publisher, as the tests that use this controller only receive.
    options.makePublisher = [] { return std::unique_ptr<halvo::GroupPublisher>(); };
    options.makeSubscriber = [] { return halvo::createWhepGroupSubscriber(""); };
    controller_ = std::make_unique<GroupSessionController>(std::move(options));
    recordCallbacks(*controller_, log_);
    // The callback reaches frames_ through this, so frames_ has to outlive the controller.
    controller_->setRemoteVideoFrameCallback(
        [this](const std::string& user, const std::shared_ptr<halvo::IVideoFrame>& frame) {
          return frames_.onFrame(user, frame);
        });
    }
  }

  // A controller that publishes through a WHIP pusher on a painted camera and receives over WHEP.
  std::unique_ptr<GroupSessionController> publishingController() {
    GroupSessionController::Options options;
    options.makePublisher = [] {
      return halvo::createWhipGroupPublisher([] { return std::make_unique<halvo::internal::FakeCamera>(); });
    };
    options.makeSubscriber = [] { return halvo::createWhepGroupSubscriber(""); };
    return std::make_unique<GroupSessionController>(std::move(options));
  }

  // Polls the server until a session of this stream that is not deleted has more than 5 video
  // frames, so the sixth frame is the first that satisfies it. Gives up with false after 90
  // seconds.
  bool waitForWhipVideo(const std::string& stream) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const nlohmann::json& session : server_.whipSessions()) {
        if (session.value("stream", "") != stream || session.value("deleted", false)) continue;
        const nlohmann::json video = session.value("video", nlohmann::json::object());
        // value() throws on JSON that is no object, so the type is checked before the frame count
        // is read.
        if (video.is_object() && video.value("frames", 0) > 5) return true;
      }
      std::unique_lock<std::mutex> lock(log_.mutex);
      // The wait has no predicate and serves as a pause of at most 200 ms; an early wake only
      // means one more look at the sessions.
      log_.changed.wait_for(lock, std::chrono::milliseconds(200));
    }
    return false;
  }

  void TearDown() override {
    // The pointer is null in fixtures that set controllerFor_. Disposing here ends the controller
    // while the servers, the log and the frame counter still exist.
    if (controller_) controller_->dispose();
  }

  // The query strings of all POSTs to slot resources so far. Earlier requests stay in the list, so
  // the tests search it for a query instead of comparing the whole of it.
  std::vector<std::string> slotQueries() {
    std::vector<std::string> out;
    for (const nlohmann::json& request : server_.requests("POST", "/whep/resource/")) {
      out.push_back(request.value("query", ""));
    }
    return out;
  }

  bool controllerFor_ = false;
  test_support::PulseServer pulse_;
  test_support::WhepServer server_;
  EventLog log_;
  FrameCounter frames_;
  // Declared last and therefore destroyed first, before the frame counter and the servers it works
  // with.
  std::unique_ptr<GroupSessionController> controller_;
};

TEST_F(GroupWhepTest, SessionOnlySubscriptionRendersEveryParticipantAndSwitchesStreams) {
  // The edge host is set before the first participant arrives, as the subscription is made on
  // arrival and the test expects it at the session path.
  controller_->setEdgeHost("127.0.0.1:" + std::to_string(server_.port()));
  auto aliceWindow = std::make_shared<RecordingRenderer>();
  // Alice is added with 1 where bob has 0, and she is the one whose second, small slot is looked
  // up below.
  controller_->addParticipant("alice", server_.url("alice"), "", 1, true);
  controller_->addParticipant("bob", server_.url("bob"), "", 0, true);
  controller_->setParticipantRenderer("alice", aliceWindow);

  // Frames from both users show that both binds are complete, so the offers and slot names read
  // next are settled. The single offer then proves that both came over one connection.
  ASSERT_TRUE(frames_.waitFor("alice", 10));
  ASSERT_TRUE(frames_.waitFor("bob", 10));
  EXPECT_EQ(frames_.size("bob"), "320x240");
  EXPECT_GT(aliceWindow->frames(), 0);
  const std::vector<nlohmann::json> offers = server_.requests("POST", "/whep/live/session");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].value("query", ""), "session=1");
  // Each participant has its slot, alice a second one for her small stream; which numbers they
  // got depends on when each bind completed.
  const std::vector<std::string> slots = controller_->slotNames();
  // A missing name gives -1, which the ASSERT_GE lines stop on before the number is used in a
  // query or as an index.
  auto slotOf = [&](const std::string& name) {
    const auto it = std::find(slots.begin(), slots.end(), name);
    return it == slots.end() ? -1 : static_cast<int>(it - slots.begin());
  };
  const int alice = slotOf("alice");
  // The small stream's slot is named by the user id, the byte 0x1f and the word low.
  const int aliceLow = slotOf(std::string("alice\x1f") + "low");
  const int bob = slotOf("bob");
  ASSERT_GE(alice, 0);
  ASSERT_GE(aliceLow, 0);
  ASSERT_GE(bob, 0);
  EXPECT_TRUE(log_.waitFor("stream=:1:0"));

  // Small stream: the server resumes the small slot and pauses the big one; alice's frames keep coming.
  auto query = [](int slot, int partner) {
    // The first number is the slot to resume and the second the one to pause: with slot 2 and
    // partner 0 this gives "slot=2&active=1&partner=0".
    return "slot=" + std::to_string(slot) + "&active=1&partner=" + std::to_string(partner);
  };
  ASSERT_TRUE(controller_->setRemoteVideoStreamType("alice", true));
  std::vector<std::string> queries = slotQueries();
  // The list is read without a wait, so the switch request must have reached the server by the
  // time setRemoteVideoStreamType returns.
  EXPECT_NE(std::find(queries.begin(), queries.end(), query(aliceLow, alice)), queries.end());
  // The count is taken after the switch, so the ten further frames cannot be ones that came before
  // it.
  const int64_t seen = frames_.frames("alice");
  ASSERT_TRUE(frames_.waitFor("alice", seen + 10));

  ASSERT_TRUE(controller_->setRemoteVideoStreamType("alice", false));
  // Switching back sends the same query with the two slots exchanged.
  queries = slotQueries();
  EXPECT_NE(std::find(queries.begin(), queries.end(), query(alice, aliceLow)), queries.end());

  // The statistics name both participants once their slots have records. A picture's size counts
  // once it is shown, which is the jitter buffer's minimum delay after it was decoded.
  GroupSessionController::Stats stats;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    stats = controller_->collectStats();
    // count() is asked before the entry is indexed, since indexing would create a missing bob and
    // the check after the loop would then find him.
    if (stats.users.count("alice") && stats.users.count("bob") && stats.users["bob"].framesDecoded > 0 &&
        stats.users["bob"].width > 0) {
      break;
    }
    std::unique_lock<std::mutex> lock(log_.mutex);
    // Used as a pause between reads; an event in the log may end it early, which does no more than
    // read the statistics sooner.
    log_.changed.wait_for(lock, std::chrono::milliseconds(250));
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(stats.users.count("bob"), 1u);
  EXPECT_GT(stats.users["bob"].framesDecoded, 0u);
  EXPECT_EQ(stats.users["bob"].width, 320);

  // Removing bob frees his slot at the server.
  controller_->removeParticipant("bob");
  queries = slotQueries();
  // The release is the slot number alone. The whole string is compared, so an activation such as
  // "slot=1&active=1&partner=0" does not count as one.
  EXPECT_NE(std::find(queries.begin(), queries.end(), "slot=" + std::to_string(bob)), queries.end());
  // The name is cleared but its place stays, so the index taken earlier is still valid here.
  EXPECT_EQ(controller_->slotNames()[bob], "");
}

// Events of `log` that start with `prefix`.
std::vector<std::string> startingWith(EventLog& log, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& event : log.snapshot()) {
    // rfind with position 0 can match only at the start of the event, so the prefix is not
    // searched for further in.
    if (event.rfind(prefix, 0) == 0) out.push_back(event);
  }
  return out;
}

// A server that refuses the session-only subscription, with a status the puller gives up on at
// once and with one it would retry: either way the controller falls back to an anchor connection.
class GroupSessionRefusedTest : public GroupWhepTest, public ::testing::WithParamInterface<int> {};

TEST_P(GroupSessionRefusedTest, FirstParticipantBecomesTheAnchorAndTheOthersTakeSlots) {
  // The refusal is scripted before anyone is added, since the first arrival already sends the
  // session offer.
  ASSERT_TRUE(server_.script({{"refuseOffers", {{{"path", "/whep/live/session"}, {"status", GetParam()}}}}}));
  controller_->setEdgeHost("127.0.0.1:" + std::to_string(server_.port()));
  controller_->addParticipant("alice", server_.url("alice"), "", 0, true);
  // The refused connection is gone by now, so nothing retries it.
  const std::vector<nlohmann::json> sessionOffers = server_.requests("POST", "/whep/live/session");
  // At least one, not exactly one, as a status that is worth a retry may bring several offers.
  ASSERT_GE(sessionOffers.size(), 1u);
  EXPECT_EQ(sessionOffers[0].value("query", ""), "session=1");
  controller_->addParticipant("bob", server_.url("bob"), "", 0, true);

  // Read without waiting: the fallback must be decided by the time addParticipant returns.
  EXPECT_FALSE(controller_->sessionMode());
  EXPECT_EQ(controller_->anchorUserId(), "alice");
  const std::vector<std::string> slots = controller_->slotNames();
  // The table has its full length even with two participants. The anchor holds slot 0 and bob the
  // next one.
  ASSERT_EQ(slots.size(), 34u);
  EXPECT_EQ(slots[0], "alice");
  EXPECT_EQ(slots[1], "bob");
  ASSERT_TRUE(frames_.waitFor("alice", 10));
  ASSERT_TRUE(frames_.waitFor("bob", 10));

  // The count is compared with the one taken before bob arrived, so it holds however many offers
  // the first attempt needed.
  EXPECT_EQ(server_.requests("POST", "/whep/live/session").size(), sessionOffers.size())
      << "the shared connection is reused for bob";
  const std::vector<nlohmann::json> anchorOffers = server_.requests("POST", "/whep/alice");
  ASSERT_EQ(anchorOffers.size(), 1u);
  EXPECT_EQ(anchorOffers[0].value("query", ""), "") << "the anchor plays alice's own stream";
  EXPECT_TRUE(startingWith(log_, "stream=:3").empty()) << "the refused session is no failed subscription";
  EXPECT_EQ(log_.count("auto=alice:0"), 0) << "no auto-subscribe event for the anchor";
  EXPECT_TRUE(log_.waitFor("auto=bob:0"));
}

INSTANTIATE_TEST_SUITE_P(RefusalStatus, GroupSessionRefusedTest, ::testing::Values(404, 503));

TEST_F(GroupWhepTest, RefusedSessionAndAnchorLeaveEachParticipantItsOwnConnection) {
  // The session-only subscription and every plain stream offer (an anchor) are refused; a stream's
  // own session ("<stream>?session=1") is served.
  ASSERT_TRUE(server_.script({{"refuseOffers", {{{"path", "/whep/live/session"}}, {{"query", ""}}}}}));
  controller_->setEdgeHost("127.0.0.1:" + std::to_string(server_.port()));
  controller_->addParticipant("alice", server_.url("alice"), "", 0, true);
  controller_->addParticipant("bob", server_.url("bob"), "", 0, true);

  // Separate connections use no slot table, so there are no names, yet each participant must count
  // as subscribed.
  EXPECT_TRUE(controller_->slotNames().empty());
  for (const GroupSessionController::Participant& participant : controller_->getParticipants()) {
    EXPECT_TRUE(participant.subscribed) << participant.userId;
  }
  ASSERT_TRUE(frames_.waitFor("alice", 10));
  ASSERT_TRUE(frames_.waitFor("bob", 10));
  EXPECT_TRUE(log_.waitFor("auto=alice:0"));
  EXPECT_TRUE(log_.waitFor("auto=bob:0"));
  for (const std::string user : {"alice", "bob"}) {
    std::vector<std::string> queries;
    for (const nlohmann::json& offer : server_.requests("POST", "/whep/" + user)) {
      queries.push_back(offer.value("query", ""));
    }
    // The whole list is compared, which fixes the order as well: the plain offer comes first, and
    // there is no third attempt.
    EXPECT_EQ(queries, (std::vector<std::string>{"", "session=1"})) << user << ": anchor refused, then its own";
  }
  EXPECT_EQ(server_.requests("POST", "/whep/live/session").size(), 2u) << "each arrival tries the session first";
  EXPECT_TRUE(startingWith(log_, "stream=:3").empty());

  controller_->removeParticipant("alice");
  // The event is counted without a wait, so it must be in the log when removeParticipant returns,
  // and only once.
  EXPECT_EQ(log_.count("stream=alice:4:0"), 1);
  ASSERT_EQ(controller_->getParticipants().size(), 1u);
}

class GroupWhipTest : public GroupWhepTest {
 protected:
  // Set in the constructor because SetUp, which reads it, runs after construction.
  GroupWhipTest() { controllerFor_ = true; }
};

// Both controllers publish to the same server, and each then subscribes to the other's stream.
// Publishing is confirmed first, so a missing picture later points to the receiving side.
TEST_F(GroupWhipTest, TwoControllersPublishAndRenderEachOther) {
  std::unique_ptr<GroupSessionController> anna = publishingController();
  std::unique_ptr<GroupSessionController> ben = publishingController();
  EventLog annaLog;
  EventLog benLog;
  recordCallbacks(*anna, annaLog);
  recordCallbacks(*ben, benLog);
  FrameCounter annaSees;
  FrameCounter benSees;
  anna->setRemoteVideoFrameCallback([&](const std::string& user, const std::shared_ptr<halvo::IVideoFrame>& f) {
    return annaSees.onFrame(user, f);
  });
  ben->setRemoteVideoFrameCallback([&](const std::string& user, const std::shared_ptr<halvo::IVideoFrame>& f) {
    return benSees.onFrame(user, f);
  });
  halvo::StreamingConfig config;
  config.width = 320;
  config.height = 240;
  config.fps = 15;
  ASSERT_TRUE(anna->startPublish(server_.whipUrl("anna"), config, 0));
  ASSERT_TRUE(ben->startPublish(server_.whipUrl("ben"), config, 0));
  // The uplink event tells what the controller believes; the wait for video after it checks that
  // frames really reach the server.
  ASSERT_TRUE(annaLog.waitFor("uplink=2"));
  ASSERT_TRUE(benLog.waitFor("uplink=2"));
  ASSERT_TRUE(waitForWhipVideo("anna"));
  ASSERT_TRUE(waitForWhipVideo("ben"));

  const std::string edge = "127.0.0.1:" + std::to_string(server_.port());
  anna->setEdgeHost(edge);
  ben->setEdgeHost(edge);
  // Each side adds only the other, so its frame counter is fed by the remote stream and not by its
  // own.
  anna->addParticipant("ben", server_.url("ben"), "", 0, true);
  ben->addParticipant("anna", server_.url("anna"), "", 0, true);
  ASSERT_TRUE(annaSees.waitFor("ben", 10));
  ASSERT_TRUE(benSees.waitFor("anna", 10));
  EXPECT_EQ(annaSees.size("ben"), "320x240");
  EXPECT_EQ(benSees.size("anna"), "320x240");

  // The publish statistics reach the merged record.
  GroupSessionController::Stats stats;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    stats = anna->collectStats();
    // The bitrate may still be 0 in the first records, so they are read again for up to 60
    // seconds.
    if (stats.local.videoBitrateKbps > 0) break;
    std::unique_lock<std::mutex> lock(annaLog.mutex);
    annaLog.changed.wait_for(lock, std::chrono::milliseconds(250));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_GT(stats.local.videoBitrateKbps, 0);

  anna->dispose();
  ben->dispose();
  // One DELETE for each publisher, already received when the dispose calls have returned.
  EXPECT_EQ(server_.requests("DELETE", "/whip/resource/").size(), 2u);
}

TEST_F(GroupWhipTest, RefusedCredentialsEndPublishingAtOnce) {
  // The status is scripted before publishing starts, so the very first offer is refused.
  ASSERT_TRUE(server_.script({{"whipStatus", 401}}));
  std::unique_ptr<GroupSessionController> controller = publishingController();
  EventLog log;
  recordCallbacks(*controller, log);
  halvo::StreamingConfig config;
  config.width = 320;
  config.height = 240;
  // The return value is left unchecked; the outcome is judged by the uplink events.
  controller->startPublish(server_.whipUrl("refused"), config, 0);
  ASSERT_TRUE(log.waitFor("uplink=4"));
  EXPECT_EQ(log.count("uplink=2"), 0);
  // Counted once the final uplink event is in, then compared after dispose: an equal number means
  // no offer followed the refusal.
  const size_t offers = server_.requests("POST", "/whip/refused").size();
  EXPECT_GE(offers, 1u);
  controller->dispose();
  EXPECT_EQ(server_.requests("POST", "/whip/refused").size(), offers) << "no reconnect after 401";
}

}  // namespace
}  // namespace group_test
