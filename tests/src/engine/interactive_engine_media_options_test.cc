/*
 * Checks the options and state reports of an initialised engine without any server: the xor key,
 * the per-connection media switches, the conference publish state and the state events. Tests act
 * on connection objects directly, marking them as joined group calls and feeding in answers to
 * publish requests. The engine works on a control queue and delivers events through callbacks, so
 * tests settle both before they look. The publish state follows the switches and the publish
 * limit: 0 is off, 1 is asked for and 2 is published, and the controller's send gate is open in
 * state 2 and closed in state 1.
 */
#include <memory>
#include <string>

#include "engine/interactive_engine_impl.h"
#include "gtest/gtest.h"
#include "tests/src/engine/engine_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace halvo {
namespace {

using test_support::RecordingHandler;

// The handler is declared before the engine, so the engine is destroyed first and can still reach
// its handler until then.
class EngineMediaOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineConfig config;
    config.appId = "options-test";
    config.logDir = logs_.path();
    ASSERT_EQ(engine_.initialize(config), 0);
    engine_.setEventHandler(&handler_);
  }

  // The order matters: steps on the control queue raise events, so flushing the callbacks first
  // would miss those raised by steps still waiting.
  void settle() {
    test_support::flushControl(engine_);
    test_support::flushCallbacks(engine_);
  }

  // Puts a connection into the state a successful conference join would leave, with no signaling
  // involved. The tests can then change its limit or attach a controller as they need.
  InteractiveEngineImpl::ConnectionRef joinedGroup(const std::string& id) {
    const auto connection = engine_.ensureChannel(id);
    connection->callType.store(CALL_TYPE_GROUP);
    engine_.setJoined(connection, true);
    return connection;
  }

  test_support::ScopedInternalConfig internalConfig_;
  test_support::TempDir logs_{"engine-logs"};
  RecordingHandler handler_;
  InteractiveEngineImpl engine_;
};

TEST_F(EngineMediaOptionsTest, XorKeyMustBeEvenLengthHexOfAtMostSixtyFourCharacters) {
  struct Case {
    std::string key;
    int result;
    std::string log;
  };
  // abc has an odd length and zz has an even one but no hex digits, so each trips a different
  // check. Two characters make a byte: 64 characters are 32 bytes and still fit, 66 are 33 and do
  // not. An empty key is valid and clears the stored one.
  const Case cases[] = {
      {"0a1B", 0, "xorKey set (applies to peers created from now on)"},
      {"abc", 1, "setXorKey rejected: xorKey must be an even-length hex string, got length 3"},
      {"zz", 1, "setXorKey rejected: xorKey contains a non-hex character (only 0-9 a-f A-F allowed)"},
      {std::string(64, 'f'), 0, "xorKey set"},
      {std::string(66, 'f'), 1, "setXorKey rejected: xorKey is too long: 33 bytes, max 32"},
      {"", 0, "xorKey cleared (applies to peers created from now on)"},
  };
  // Follows the last accepted key. After 0a1B the two rejected keys abc and zz must both leave
  // 0a1B in place, with its letter case unchanged.
  std::string stored;
  for (const Case& c : cases) {
    test_support::LogCapture log;
    EXPECT_EQ(engine_.setXorKey(c.key), c.result) << c.key;
    EXPECT_TRUE(log.contains(c.log)) << c.key;
    if (c.result == 0) stored = c.key;
    // A rejected key leaves the stored one.
    EXPECT_EQ(engine_.getXorKey(), stored) << c.key;
  }
}

TEST_F(EngineMediaOptionsTest, UpdatedOptionsReachTheLiveSwitchesButNotTheScreenTrackChoice) {
  test_support::LogCapture log;
  // An unknown connection is refused with 4 and is not created by the update.
  EXPECT_EQ(engine_.updateChannelMediaOptions(ChannelMediaOptions(), "missing"), 4);
  EXPECT_TRUE(log.contains("updateChannelMediaOptions: no such connection: missing"));

  ChannelMediaOptions options;
  options.pubA = 0;
  options.subV = 0;
  options.separateScreenTrack = 1;
  // The empty id addresses the default connection, which is why the log and the getter below name
  // it as default.
  ASSERT_EQ(engine_.updateChannelMediaOptions(options, ""), 0);
  settle();
  EXPECT_TRUE(log.contains(
      "[default] update media options: pubA=0 pubV=1 pubStream=1 subA=1 subV=0 autoSubA=1 autoSubV=1"));
  const ChannelMediaOptions seen = engine_.getChannelMediaOptions("default");
  EXPECT_EQ(seen.pubA, 0);
  EXPECT_EQ(seen.pubV, 1);
  EXPECT_EQ(seen.subV, 0);
  EXPECT_EQ(seen.subA, 1);
  // The update asked for 1, yet the stored value stays 0: the other switches are taken over from
  // the same call and this one is not.
  EXPECT_EQ(seen.separateScreenTrack, 0);
  // An unknown connection shows the defaults.
  const ChannelMediaOptions defaults = engine_.getChannelMediaOptions("missing");
  EXPECT_EQ(defaults.pubA, 1);
  EXPECT_EQ(defaults.separateScreenTrack, 0);
}

TEST_F(EngineMediaOptionsTest, PublishSwitchChangesReevaluateTheConferencePublishState) {
  const auto conference = joinedGroup("conference");
  const auto controller = std::make_shared<GroupSessionController>();
  // The controller is attached so that the test can watch its send gate follow the publish state.
  engine_.setGroupController(conference, controller);
  test_support::LogCapture log;

  ChannelMediaOptions off;
  off.pubStream = 0;
  // The state is still 0 before anything was published, so switching off changes nothing and must
  // stay silent.
  ASSERT_EQ(engine_.updateChannelMediaOptions(off, "conference"), 0);
  settle();
  // Already 0: nothing to report.
  EXPECT_EQ(handler_.count("onPublishStateChanged"), 0u);
  EXPECT_EQ(engine_.getPublishState("conference"), 0);

  // No publish limit: published at once.
  ASSERT_EQ(engine_.updateChannelMediaOptions(ChannelMediaOptions(), "conference"), 0);
  settle();
  EXPECT_EQ(handler_.eventsStartingWith("onPublishStateChanged"), std::vector<std::string>{"onPublishStateChanged 2 1"});
  EXPECT_TRUE(log.contains("[conference] 推流状态 0 -> 2 reason=1"));
  EXPECT_TRUE(controller->sendGateOpen());
  EXPECT_EQ(engine_.getPublishState("conference"), 2);

  // With a limit the connection asks first.
  conference->publishLimit.store(4);
  // The two updates are not settled in between, yet both count: the state goes from 2 to 0 and
  // then to 1, and neither step is merged away.
  ASSERT_EQ(engine_.updateChannelMediaOptions(off, "conference"), 0);
  ASSERT_EQ(engine_.updateChannelMediaOptions(ChannelMediaOptions(), "conference"), 0);
  settle();
  // The handler was not cleared, so the list still begins with the event from the unlimited round.
  EXPECT_EQ(handler_.eventsStartingWith("onPublishStateChanged"),
            (std::vector<std::string>{"onPublishStateChanged 2 1", "onPublishStateChanged 0 0",
                                      "onPublishStateChanged 1 0"}));
  // State 1 is a request without an answer, so nothing may be sent yet.
  EXPECT_FALSE(controller->sendGateOpen());
  EXPECT_EQ(engine_.getConferencePublishLimit("conference"), 4);
}

TEST_F(EngineMediaOptionsTest, SwitchingPublishingBackOnUnderALimitAsksAgainDespiteTheJoinsGrant) {
  const auto conference = joinedGroup("conference");
  const auto controller = std::make_shared<GroupSessionController>();
  engine_.setGroupController(conference, controller);
  conference->publishLimit.store(2);
  // The JOIN asked to publish and its JOIN_OK granted it.
  conference->joinPublishing.store(1);
  engine_.reevaluatePublishState(conference);
  ChannelMediaOptions off;
  off.pubStream = 0;
  ASSERT_EQ(engine_.updateChannelMediaOptions(off, "conference"), 0);
  // The join's grant is used up once publishing was switched off. Switching it on again therefore
  // ends in state 1 with the gate closed, although joinPublishing was set to 1 at the start.
  ASSERT_EQ(engine_.updateChannelMediaOptions(ChannelMediaOptions(), "conference"), 0);
  settle();
  EXPECT_EQ(handler_.eventsStartingWith("onPublishStateChanged"),
            (std::vector<std::string>{"onPublishStateChanged 2 1", "onPublishStateChanged 0 0",
                                      "onPublishStateChanged 1 0"}));
  EXPECT_FALSE(controller->sendGateOpen());
}

TEST_F(EngineMediaOptionsTest, AnAnswerToARequestThatALaterSwitchVoidedIsIgnored) {
  const auto conference = joinedGroup("conference");
  conference->publishLimit.store(2);
  ChannelMediaOptions off;
  off.pubStream = 0;
  ASSERT_EQ(engine_.updateChannelMediaOptions(off, "conference"), 0);
  ASSERT_EQ(engine_.updateChannelMediaOptions(ChannelMediaOptions(), "conference"), 0);
  settle();
  // The generation identifies the open request. It is read after settling, because the request is
  // made on the control queue.
  const int64_t first = conference->publishGeneration.load();
  ASSERT_EQ(engine_.getPublishState("conference"), 1);
  ASSERT_EQ(engine_.updateChannelMediaOptions(off, "conference"), 0);
  ASSERT_EQ(engine_.updateChannelMediaOptions(ChannelMediaOptions(), "conference"), 0);
  settle();
  const int64_t second = conference->publishGeneration.load();
  // Switching off and on again starts another request, so an answer to the first one can be
  // recognised as out of date.
  ASSERT_NE(first, second);

  auto answer = [&](int64_t generation, int code, const std::string& message) {
    // The result is handled on the control queue, as the engine expects. The captured references
    // stay valid because callOnControl waits for the step, and the 0 is there since it needs an
    // int to return.
    engine_.callOnControl([&] {
      engine_.onPublishRequestResult(conference, generation, code, message);
      return 0;
    });
    settle();
  };
  // A refusal of the first request would clear the switch: it is not the current request.
  answer(first, 1003, "no");
  EXPECT_EQ(engine_.getPublishState("conference"), 1);
  EXPECT_EQ(engine_.getChannelMediaOptions("conference").pubStream, 1);
  // Not answered at all: the request stays open.
  answer(second, -1, "");
  EXPECT_EQ(engine_.getPublishState("conference"), 1);
  answer(second, 0, "");
  EXPECT_EQ(engine_.getPublishState("conference"), 2);
  // Neither the outdated refusal nor the missing answer is reported to the application as an
  // error.
  EXPECT_EQ(handler_.count("onError"), 0u);
}

TEST_F(EngineMediaOptionsTest, ConferenceBitrateIsTheConfiguredMaximumAndSetOnce) {
  const auto conference = joinedGroup("conference");
  const auto controller = std::make_shared<GroupSessionController>();
  engine_.setGroupController(conference, controller);
  test_support::LogCapture log;
  // The second call finds 1200 already applied and does nothing, which the single log line below
  // shows.
  engine_.applyConferencePublishBitrate(conference);
  engine_.applyConferencePublishBitrate(conference);
  // The value equals the default maximum of 1200000 bits per second, and is not divided by the
  // number of members.
  EXPECT_EQ(controller->publishBitrateKbps(), 1200);
  EXPECT_EQ(conference->conferenceBitrateKbps.load(), 1200);
  EXPECT_EQ(log.count("[Conf] publish bitrate -> 1200kbps (应用设定,会议不按人数分摊) connection=conference"), 1u);

  // Not a conference, or no controller: nothing.
  const auto call = engine_.ensureChannel("call");
  engine_.applyConferencePublishBitrate(call);
  EXPECT_EQ(call->conferenceBitrateKbps.load(), 0);
}

TEST_F(EngineMediaOptionsTest, StateEventsAreRaisedOnlyOnChange) {
  const auto connection = engine_.defaultChannel();
  test_support::LogCapture log;
  engine_.setLocalUplinkState(connection, CONNECTION_STATE_CONNECTED);
  engine_.setLocalUplinkState(connection, CONNECTION_STATE_CONNECTED);
  // A null connection is ignored: no event and no crash.
  engine_.setLocalUplinkState(nullptr, CONNECTION_STATE_FAILED);
  // State and reason are compared together. The repeat with the same reason is silent, while the
  // same state with another reason is reported, which gives 2 2 and then 2 1.
  engine_.setLocalVideoState(connection, LOCAL_VIDEO_STATE_FAILED, LOCAL_VIDEO_REASON_DEVICE_BUSY);
  engine_.setLocalVideoState(connection, LOCAL_VIDEO_STATE_FAILED, LOCAL_VIDEO_REASON_DEVICE_BUSY);
  engine_.setLocalVideoState(connection, LOCAL_VIDEO_STATE_FAILED, LOCAL_VIDEO_REASON_NO_PERMISSION);
  engine_.raiseConnectionStateChanged(connection, CONNECTION_STATE_FAILED, 104, "7");
  settle();
  EXPECT_EQ(handler_.events(), (std::vector<std::string>{
                                   "onLocalConnectionStateChanged 2",
                                   "onLocalVideoStateChanged 2 2",
                                   "onLocalVideoStateChanged 2 1",
                                   "onConnectionStateChanged 4 104 7",
                               }));
  EXPECT_EQ(log.count("[default] Local uplink state -> 2"), 1u);
  EXPECT_TRUE(log.contains("Local video state -> 2 reason=1"));
}

TEST_F(EngineMediaOptionsTest, NothingIsQueuedWithoutAHandler) {
  // Events raised with no handler are dropped when they are raised, not held back. If they were
  // queued, the handler set further down would receive them.
  engine_.setEventHandler(nullptr);
  RecordingHandler late;
  const auto connection = engine_.defaultChannel();
  engine_.setLocalUplinkState(connection, CONNECTION_STATE_CONNECTING);
  engine_.raiseConnectionStateChanged(connection, CONNECTION_STATE_CONNECTING, 0, "");
  engine_.setEventHandler(&late);
  settle();
  EXPECT_TRUE(late.events().empty());
  engine_.setEventHandler(nullptr);  // the engine outlives `late`
}

TEST_F(EngineMediaOptionsTest, SwitchCameraWithoutACameraFailsWithoutAnEvent) {
  test_support::LogCapture log;
  EXPECT_EQ(engine_.switchCamera(), -1);  // the capturer has no second camera to move to
  EXPECT_TRUE(log.contains("Switch camera"));
  // Settling first makes the 0 below mean that no event was raised, and not that one is still on
  // its way.
  settle();
  EXPECT_EQ(handler_.count("onCameraSwitched"), 0u);
}

}  // namespace
}  // namespace halvo
