// Receiving side of the group session controller: the three ways of subscribing, the slot table,
// big and small streams and the receive switches, on recording subscription connections.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/group_session_controller.h"
#include "tests/src/engine/group/group_test_support.h"

namespace group_test {
namespace {

using halvo::GroupSessionController;

// Small-stream slots are listed as the user id plus this suffix, so "zed" with a small stream
// fills one slot as "zed" and another as "zed\x1flow".
const std::string kLow = std::string("\x1f") + "low";

// Refuses just the session-only URL, which carries "session=1". The later attempt on a
// participant's own play URL still succeeds, and that is what pushes the controller into anchor
// mode.
bool refuseSession(const std::string& url, const halvo::PullConfig&) { return url.find("session=1") == std::string::npos; }
// Accepts only connections with a single slot. The session and anchor attempts both ask for more,
// so both fail and the controller is left with one connection per participant.
bool refuseShared(const std::string&, const halvo::PullConfig& config) { return config.slotCount == 1; }

// The text after '?' differs per user, so a recorded bind such as "bind 0 zed ?token=t-zed
// confirm" shows that the query came from that participant's URL.
std::string playUrl(const std::string& user) { return "http://edge:8080/whep/live/" + user + "?token=t-" + user; }

// Pads to two digits, so 3 gives "u03" and 17 gives "u17".
std::string userName(int i) {
  std::string name = "u";
  if (i < 10) name += "0";
  return name + std::to_string(i);
}

// Compares whole recorded lines and ignores their order and number. A missing " confirm" at the
// end therefore makes the match fail.
bool contains(const std::vector<std::string>& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

class GroupSubscriptionTest : public ::testing::Test {
 protected:
  GroupSubscriptionTest() { make(); }

  // Also called in the middle of a test that has replaced world_, because the factory taken here
  // stays tied to the world it came from. The log is not cleared, so events from the earlier
  // controller remain in it.
  void make() {
    GroupSessionController::Options options;
    // These tests only receive, so the publisher factory returns null.
    options.makePublisher = [] { return std::unique_ptr<halvo::GroupPublisher>(); };
    options.makeSubscriber = world_->factory();
    options.clock = std::make_shared<ManualClock>();
    controller_ = std::make_unique<GroupSessionController>(std::move(options));
    recordCallbacks(*controller_, log_);
  }

  // The tests use three values of low: 0 offers no small stream, 1 has it bound together with the
  // big one, and 2 offers it but leaves the bind until it is asked for.
  void add(const std::string& user, int low = 0, bool publishing = true) {
    controller_->addParticipant(user, playUrl(user), "vh", low, publishing);
  }

  std::vector<std::string> names() { return controller_->slotNames(); }

  std::shared_ptr<FakeWorld> world_ = std::make_shared<FakeWorld>();
  EventLog log_;
  // Declared last so that it is destroyed first: the installed callbacks hold a reference to log_,
  // which must still exist while the controller shuts down.
  std::unique_ptr<GroupSessionController> controller_;
};

TEST_F(GroupSubscriptionTest, EdgeHostGivesSessionOnlySubscriptionAndSlotsInArrivalOrder) {
  controller_->setEdgeHost("10.0.0.9:8080");
  add("zed", 1);
  add("amy");

  ASSERT_EQ(world_->made(), 1u);
  EXPECT_EQ(world_->urls[0], "http://10.0.0.9:8080/whep/live/session?session=1");
  // 34 slots are room for 17 participants with a big and a small stream each.
  EXPECT_EQ(world_->configs[0].slotCount, 34);
  EXPECT_TRUE(world_->configs[0].conferenceMode);
  EXPECT_TRUE(world_->configs[0].reconnectWindowMode);
  EXPECT_FALSE(world_->configs[0].noMediaTimeoutEnabled);
  EXPECT_TRUE(controller_->sessionMode());
  const std::vector<std::string> slots = names();
  ASSERT_EQ(slots.size(), 34u);
  // Order of arrival decides, not the name: "zed" was added before "amy" and takes slots 0 and 1,
  // so "amy" starts at slot 2.
  EXPECT_EQ(slots[0], "zed");
  EXPECT_EQ(slots[1], "zed" + kLow);
  EXPECT_EQ(slots[2], "amy");
  const std::vector<std::string> calls = world_->callsOf(0);
  EXPECT_TRUE(contains(calls, "bind 0 zed ?token=t-zed confirm"));
  // The small stream uses the same stream name. It is told apart by the appended query, starts
  // paused, and lacks the "confirm" that the big bind carries.
  EXPECT_TRUE(contains(calls, "bind 1 zed ?token=t-zed&stream_type=low&paused=1"));
  EXPECT_TRUE(contains(calls, "bind 2 amy ?token=t-amy confirm"));
  // One event per participant: the bind of zed's small slot raises none of its own.
  EXPECT_EQ(log_.snapshot(), (std::vector<std::string>{"auto=zed:0", "auto=amy:0"}));
  for (const GroupSessionController::Participant& p : controller_->getParticipants()) EXPECT_TRUE(p.subscribed);
}

TEST_F(GroupSubscriptionTest, SessionUrlBorrowsTheFirstPlayUrlPrefixWithoutEdgeHost) {
  controller_->addParticipant("bob", "https://m.example:9443/app/live/bobstream/?token=x", "", 0, true);
  ASSERT_EQ(world_->made(), 1u);
  EXPECT_EQ(world_->urls[0], "https://m.example:9443/app/live/session?session=1");
  EXPECT_TRUE(contains(world_->callsOf(0), "bind 0 bobstream ?token=x confirm"));

  // A URL without a path gives no session URL: the participant becomes the anchor instead.
  world_ = std::make_shared<FakeWorld>();
  // Needed after replacing world_, since the old controller would go on creating connections in
  // the old world.
  make();
  controller_->addParticipant("cat", "http://host-only", "", 0, true);
  ASSERT_EQ(world_->made(), 1u);
  EXPECT_EQ(world_->urls[0], "http://host-only");
  EXPECT_EQ(controller_->anchorUserId(), "cat");
}

TEST_F(GroupSubscriptionTest, RefusedSessionFallsBackToAnchorThenToOwnConnections) {
  controller_->setEdgeHost("edge:1");
  world_->startPullOk = refuseSession;
  add("a");
  add("b");
  add("c");
  // Session refused once, then "a" is the anchor at slot 0; later participants use free slots.
  EXPECT_EQ(controller_->anchorUserId(), "a");
  EXPECT_FALSE(controller_->sessionMode());
  std::vector<std::string> slots = names();
  EXPECT_EQ(slots[0], "a");
  EXPECT_EQ(slots[1], "b");
  EXPECT_EQ(slots[2], "c");
  // Index 0 is the refused session attempt, which still counts as a made connection, so the anchor
  // is index 1.
  EXPECT_EQ(world_->urls[1], playUrl("a"));
  // The anchor comes up with the connection itself and raises no auto event; only b and c, bound
  // to slots afterwards, do.
  EXPECT_EQ(log_.snapshot(), (std::vector<std::string>{"auto=b:0", "auto=c:0"}));

  // Nothing shared can be made: every participant gets its own connection, at most 17.
  world_ = std::make_shared<FakeWorld>();
  make();
  world_->startPullOk = refuseShared;
  // One participant more than the limit of 17, so u17 is the one left without a connection.
  for (int i = 0; i < 18; ++i) add(userName(i));
  int own = 0;
  for (const GroupSessionController::Participant& p : controller_->getParticipants()) own += p.subscribed ? 1 : 0;
  EXPECT_EQ(own, 17);
  EXPECT_EQ(log_.count("auto=u00:0"), 1);
  EXPECT_EQ(log_.count("auto=u17:0"), 0);
  // With own connections there is no shared slot table, so the list is empty rather than filled
  // with empty names.
  EXPECT_TRUE(controller_->slotNames().empty());
  const halvo::PullConfig& config = world_->configs[2];  // session and anchor attempts come first
  EXPECT_EQ(world_->urls[2], playUrl("u00"));
  EXPECT_EQ(config.slotCount, 1);
  EXPECT_TRUE(config.sessionOnly);
  EXPECT_EQ(config.sourceLiveTimeoutMs, 0);
  EXPECT_TRUE(config.conferenceMode);
  EXPECT_EQ(config.vhost, "vh");
}

TEST_F(GroupSubscriptionTest, EighteenthParticipantIsRefusedUntilReevaluated) {
  controller_->setEdgeHost("edge:1");
  for (int i = 0; i < 18; ++i) add(userName(i));
  std::vector<std::string> slots = names();
  // 18 of the 34 slots would be enough for everybody here, so it is the limit on participants that
  // keeps u17 out, not a full table.
  EXPECT_EQ(std::count_if(slots.begin(), slots.end(), [](const std::string& s) { return !s.empty(); }), 17);
  EXPECT_EQ(log_.count("auto=u17:0"), 0);

  controller_->removeParticipant("u03");
  EXPECT_EQ(names()[3], "");
  EXPECT_TRUE(contains(world_->callsOf(0), "unbind 3"));
  EXPECT_EQ(log_.count("auto=u17:0"), 0) << "removal alone does not subscribe the waiting participant";

  // Both flags were already on; the call matters because it makes the controller look at u17
  // again. The participant then lands in slot 3, the lowest free one, although slots 17 to 33 are
  // free too.
  controller_->setParticipantReceive("u17", true, true);
  EXPECT_EQ(names()[3], "u17");
  EXPECT_EQ(log_.count("auto=u17:0"), 1);
}

TEST_F(GroupSubscriptionTest, AnchorCountsAgainstTheLimit) {
  controller_->setEdgeHost("edge:1");
  world_->startPullOk = refuseSession;
  for (int i = 0; i < 18; ++i) add(userName(i));
  std::vector<std::string> slots = names();
  EXPECT_EQ(slots[0], "u00");
  // The anchor in slot 0 is one of the 17, which leaves room for 16 more and again shuts out u17.
  EXPECT_EQ(std::count_if(slots.begin(), slots.end(), [](const std::string& s) { return !s.empty(); }), 17);
  EXPECT_EQ(log_.count("auto=u17:0"), 0);
}

TEST_F(GroupSubscriptionTest, RemovedAnchorClosesAndRebuildsTheSharedConnection) {
  controller_->setEdgeHost("edge:1");
  bool refusing = true;
  // Captures refusing by reference, so the test can let session URLs through later without
  // installing a new answer.
  world_->startPullOk = [&](const std::string& url, const halvo::PullConfig&) {
    return !(refusing && url.find("session=1") != std::string::npos);
  };
  add("a");
  add("b");
  add("c");
  ASSERT_EQ(controller_->anchorUserId(), "a");
  // Connections are numbered in the order they were made, so before - 1 is the newest one, which
  // carries the anchor.
  const size_t before = world_->made();
  log_.clear();
  // Has to come before the removal, because the rebuild runs inside removeParticipant and should
  // find the session accepted this time.
  refusing = false;
  controller_->removeParticipant("a");

  EXPECT_FALSE(world_->alive(static_cast<int>(before) - 1));
  EXPECT_TRUE(controller_->sessionMode());
  const std::vector<std::string> slots = names();
  EXPECT_EQ(slots[0], "b");
  EXPECT_EQ(slots[1], "c");
  const std::vector<std::string> events = log_.snapshot();
  ASSERT_FALSE(events.empty());
  // The empty user stands for the shared connection. Its closing report comes before the auto
  // events of the rebuild.
  EXPECT_EQ(events[0], "stream=:4:0");
  EXPECT_EQ(log_.count("auto=b:0"), 1);
  EXPECT_EQ(log_.count("auto=c:0"), 1);
}

TEST_F(GroupSubscriptionTest, ReceiveMediaOffClosesEverythingAndOnRebuilds) {
  controller_->setEdgeHost("edge:1");
  add("a");
  add("b");
  log_.clear();
  controller_->setReceiveMedia(false, false);
  EXPECT_TRUE(names().empty());
  // A single report covers the whole shared connection; a and b get no closing event each.
  EXPECT_EQ(log_.snapshot(), std::vector<std::string>{"stream=:4:0"});
  for (const GroupSessionController::Participant& p : controller_->getParticipants()) EXPECT_FALSE(p.subscribed);

  controller_->setReceiveMedia(false, false);  // unchanged: nothing happens
  EXPECT_EQ(world_->made(), 1u);
  controller_->setReceiveMedia(true, false);
  ASSERT_EQ(world_->made(), 2u);
  // The new switches reach the rebuilt connection through its configuration, so video is already
  // off when the pull starts.
  EXPECT_FALSE(world_->configs[1].receiveVideo);
  EXPECT_TRUE(world_->configs[1].receiveAudio);
  EXPECT_EQ(names()[0], "a");
  EXPECT_EQ(names()[1], "b");
}

TEST_F(GroupSubscriptionTest, OwnConnectionsCloseWithAReportWhenReceiveChanges) {
  world_->startPullOk = refuseShared;
  add("a");
  add("b");
  // The last URL pulled being b's own play URL proves that b did not join a shared connection.
  ASSERT_EQ(world_->urls.back(), playUrl("b"));
  log_.clear();
  // Set before the switch, since the rebuild happens within setReceiveMedia and needs a shared
  // connection to be accepted.
  world_->startPullOk = [](const std::string&, const halvo::PullConfig&) { return true; };
  controller_->setReceiveMedia(true, false);
  // Both own connections close with state 4; the rebuild makes a shared connection for both.
  const std::vector<std::string> events = log_.snapshot();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "stream=a:4:0");
  EXPECT_EQ(events[1], "stream=b:4:0");
  EXPECT_EQ(names()[0], "a");
  EXPECT_EQ(names()[1], "b");

  // Removing a participant on the shared connection reports nothing.
  log_.clear();
  controller_->removeParticipant("a");
  EXPECT_TRUE(log_.snapshot().empty());
}

TEST_F(GroupSubscriptionTest, PullerFailureIsReportedOnceWithItsErrorCode) {
  controller_->setEdgeHost("edge:1");
  add("a");
  halvo::internal::IPullerListener* listener = world_->listener(0);
  ASSERT_NE(listener, nullptr);
  log_.clear();
  // An error that arrives before any failed state raises no event, and its 77 must not turn up in
  // the later report.
  listener->onError({0, "stray", 77, 0});
  listener->onStateChanged(halvo::PullState::PLAYING, "", {});
  listener->onStateChanged(halvo::PullState::RECONNECTING, "", {});
  // FAILED alone has no code to give, so the report waits for the next onError and becomes
  // "stream=:3:1234". The second error, 99, finds nothing left to report.
  listener->onStateChanged(halvo::PullState::FAILED, "", {});
  listener->onError({0, "gone", 1234, 0});
  listener->onError({0, "again", 99, 0});
  EXPECT_EQ(log_.snapshot(), (std::vector<std::string>{"stream=:1:0", "stream=:2:0", "stream=:3:1234"}));
}

TEST_F(GroupSubscriptionTest, RejectedBindReclaimsTheSlotOnlyForItsCurrentStream) {
  controller_->setEdgeHost("edge:1");
  add("a", 1);
  add("b");
  // Slots are now 0 for a, 1 for a's small stream and 2 for b.
  const halvo::GroupSubscriber::BindResultCallback forward = world_->bindCallback(0);
  ASSERT_TRUE(forward);
  // Forwarding the refusal only raises the event. The slot stays with b, as the checks below show,
  // until onSubscribeRejected is called.
  forward(2, "b", false, 404, false);
  EXPECT_EQ(log_.count("bind=2:b:0"), 1);

  // A refusal naming a stream that no longer matches the slot is stale, so it must not take the
  // slot from its present owner.
  EXPECT_EQ(controller_->onSubscribeRejected(2, "other-stream", false), "");
  EXPECT_EQ(names()[2], "b");
  // With true the call names the participant but leaves the slot bound, which is why the same call
  // with false can still reclaim it below.
  EXPECT_EQ(controller_->onSubscribeRejected(2, "b", true), "b");
  EXPECT_EQ(controller_->onSubscribeRejected(1, "a", false), "") << "small-stream slots are only logged";
  // Slot 9 is empty, so there is no participant to name.
  EXPECT_EQ(controller_->onSubscribeRejected(9, "b", false), "");
  EXPECT_EQ(controller_->onSubscribeRejected(2, "b", false), "b");
  EXPECT_EQ(names()[2], "");
  EXPECT_TRUE(contains(world_->callsOf(0), "unbind 2"));
  for (const GroupSessionController::Participant& p : controller_->getParticipants()) {
    EXPECT_EQ(p.subscribed, p.userId == "a") << p.userId;
  }

  // Reclaiming a participant with a small stream frees both of its slots.
  EXPECT_EQ(controller_->onSubscribeRejected(0, "a", false), "a");
  EXPECT_EQ(names()[0], "");
  EXPECT_EQ(names()[1], "");
}

TEST_F(GroupSubscriptionTest, BigAndSmallSwitchingIsASlotPauseAndResume) {
  controller_->setEdgeHost("edge:1");
  add("a", 1);
  add("b", 2);  // offers a small stream but is not bound in advance
  EXPECT_EQ(names()[1], "a" + kLow);
  EXPECT_EQ(names()[2], "b");

  EXPECT_TRUE(controller_->setRemoteVideoStreamType("a", true));
  // The recorded numbers are slot, active and partner: the small slot 1 goes on, with the big slot
  // 0 as its partner. A single call covers both sides of the switch.
  EXPECT_TRUE(contains(world_->callsOf(0), "videoActive 1 1 0"));
  EXPECT_TRUE(controller_->setRemoteVideoStreamType("a", false));
  EXPECT_TRUE(contains(world_->callsOf(0), "videoActive 0 1 1"));

  // "b" binds its small stream on demand, paused, without the publisher check.
  EXPECT_TRUE(controller_->setRemoteVideoStreamType("b", true));
  EXPECT_EQ(names()[3], "b" + kLow);
  EXPECT_TRUE(contains(world_->callsOf(0), "bind 3 b ?token=t-b&stream_type=low&paused=1"));
  EXPECT_TRUE(contains(world_->callsOf(0), "videoActive 3 1 2"));

  // The server refusing the switch leaves the active stream as it was.
  world_->videoActiveOk = false;
  // Had the controller noted the switch in spite of the refusal, its idea of the active stream
  // would differ from the server's.
  EXPECT_FALSE(controller_->setRemoteVideoStreamType("b", false));
  world_->videoActiveOk = true;
  EXPECT_TRUE(controller_->setRemoteVideoStreamType("b", false));

  EXPECT_FALSE(controller_->setRemoteVideoStreamType("nobody", true));

  // The participant stops offering a small stream: the small slot is released.
  controller_->setParticipantLowStream("a", 0);
  EXPECT_EQ(names()[1], "");
}

TEST_F(GroupSubscriptionTest, DefaultStreamTypeSwitchesOnlyParticipantsWithoutPreference) {
  controller_->setEdgeHost("edge:1");
  add("a", 1);
  add("b", 1);
  // An explicit choice of big, which b receives already. It sends no switch but counts as a
  // preference, so the new default leaves b alone.
  ASSERT_TRUE(controller_->setRemoteVideoStreamType("b", false));
  controller_->setDefaultRemoteStreamType(true);
  const std::vector<std::string> calls = world_->matching("videoActive");
  // The leading "0:" is the connection index. Exactly one switch is expected, the one for a.
  EXPECT_EQ(calls, std::vector<std::string>{"0:videoActive 1 1 0"});
}

TEST_F(GroupSubscriptionTest, SmallStreamWhileVideoIsOffIsRememberedAndResumedLater) {
  controller_->setEdgeHost("edge:1");
  add("a", 1);
  controller_->setParticipantReceive("a", true, false);
  // Turning video off pauses both slots, and partner -1 says that no other slot takes over.
  EXPECT_TRUE(contains(world_->callsOf(0), "videoActive 0 0 -1"));
  EXPECT_TRUE(contains(world_->callsOf(0), "videoActive 1 0 -1"));
  // The two digits are audio and video, so "10" means audio on and video off.
  EXPECT_TRUE(contains(world_->callsOf(0), "receive 0 10"));

  const size_t before = world_->matching("videoActive").size();
  // Returns true although nothing is sent: the choice is stored and takes effect when video comes
  // back, where slot 1 and not slot 0 is activated.
  EXPECT_TRUE(controller_->setRemoteVideoStreamType("a", true));
  EXPECT_EQ(world_->matching("videoActive").size(), before) << "no server switch while video is off";

  controller_->setParticipantReceive("a", true, true);
  EXPECT_EQ(world_->matching("videoActive").back(), "0:videoActive 1 1 0") << "the small stream resumes";
}

TEST_F(GroupSubscriptionTest, AudioOffPausesTheBigSlotAndRefusalStaysLocal) {
  controller_->setEdgeHost("edge:1");
  add("a");
  // The refused pause must not stop the local switch, so "receive 0 01" is still expected after
  // "audioActive 0 0".
  world_->audioActiveOk = false;
  controller_->setParticipantReceive("a", false, true);
  EXPECT_TRUE(contains(world_->callsOf(0), "audioActive 0 0"));
  EXPECT_TRUE(contains(world_->callsOf(0), "receive 0 01"));
  EXPECT_EQ(names()[0], "a") << "video still wanted: stays subscribed";

  controller_->setParticipantReceive("a", false, false);
  EXPECT_EQ(names()[0], "");
  // Event 1 marks the end through the receive switches; a participant who stops publishing ends
  // with 2 instead.
  EXPECT_EQ(log_.count("auto=a:1"), 1);
}

TEST_F(GroupSubscriptionTest, FullTableAndRefusedSmallStreamsKeepTheBigStream) {
  controller_->setEdgeHost("edge:1");
  for (int i = 0; i < 16; ++i) add(userName(i), 1);  // slots 0-31, big and small
  add("p", 2);                                        // slot 32, small stream not bound in advance
  std::vector<std::string> slots = names();
  EXPECT_EQ(slots[32], "p");
  EXPECT_EQ(slots[33], "");

  // The last free slot takes p's small stream: 17 big and 17 small streams fill the table.
  EXPECT_TRUE(controller_->setRemoteVideoStreamType("p", true));
  slots = names();
  EXPECT_EQ(slots[33], "p" + kLow);
  // No empty name is left, so all 34 slots are taken before q arrives.
  EXPECT_EQ(std::count(slots.begin(), slots.end(), std::string()), 0);
  add("q", 1);
  EXPECT_EQ(log_.count("auto=q:0"), 0);
  // Comparing the full list shows that q neither got a slot nor displaced someone.
  EXPECT_EQ(names(), slots);

  // u00 stops offering its small stream, then offers one that is not bound in advance; q took
  // nothing meanwhile. A small-stream bind the server refuses keeps u00 on its big stream.
  controller_->setParticipantLowStream("u00", 0);
  EXPECT_EQ(names()[1], "");
  controller_->setParticipantLowStream("u00", 2);
  // Refuses small-stream binds only, recognised by their query; big ones would still pass.
  world_->bindOk = [](int, const std::string&, const std::string& query) {
    return query.find("stream_type=low") == std::string::npos;
  };
  // Counted beforehand, so that the equal count below proves no switch was requested after the
  // failed bind.
  const size_t switches = world_->matching("videoActive").size();
  EXPECT_FALSE(controller_->setRemoteVideoStreamType("u00", true));
  EXPECT_EQ(names()[1], "");
  EXPECT_EQ(world_->matching("videoActive").size(), switches);
  // The player handed to slot 1 is taken off again once the bind fails.
  EXPECT_TRUE(contains(world_->callsOf(0), "slotPlayer 1 null"));
}

TEST_F(GroupSubscriptionTest, RepublishedParticipantGetsANewRecordAndSubscription) {
  controller_->setEdgeHost("edge:1");
  add("a");
  controller_->addParticipant("a", playUrl("a"), "vh", 0, true);  // same URL: only updates
  EXPECT_EQ(log_.count("auto=a:0"), 1);
  controller_->addParticipant("a", "http://edge:8080/whep/live/a2", "vh", 0, true);
  EXPECT_TRUE(contains(world_->callsOf(0), "unbind 0"));
  // The new URL has no query, and the recorder writes the '?' regardless, which leaves it standing
  // alone.
  EXPECT_TRUE(contains(world_->callsOf(0), "bind 0 a2 ? confirm"));
  EXPECT_EQ(log_.count("auto=a:0"), 2);

  // Re-published and not publishing: the earlier subscription ends with NotPublishing.
  controller_->addParticipant("a", "http://edge:8080/whep/live/a3", "vh", 0, false);
  // The old subscription is ended although the URL changed in the same call, and the new stream is
  // not bound while a is not publishing.
  EXPECT_EQ(log_.count("auto=a:2"), 1);
  EXPECT_EQ(names()[0], "");

  // Same URL, publishing again: subscribed through the re-evaluation.
  controller_->addParticipant("a", "http://edge:8080/whep/live/a3", "vh", 0, true);
  EXPECT_EQ(names()[0], "a");
}

TEST_F(GroupSubscriptionTest, PublishingSwitchSubscribesAndUnsubscribes) {
  controller_->setEdgeHost("edge:1");
  add("a", 0, false);
  // A participant who is not publishing does not even cause the shared connection to be made.
  EXPECT_EQ(world_->made(), 0u);
  controller_->setParticipantPublishing("a", true);
  EXPECT_EQ(names()[0], "a");
  controller_->setParticipantPublishing("a", false);
  EXPECT_EQ(names()[0], "");
  EXPECT_EQ(log_.snapshot(), (std::vector<std::string>{"auto=a:0", "auto=a:2"}));
}

}  // namespace
}  // namespace group_test
