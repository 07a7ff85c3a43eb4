// What the room server tells a joined engine: join refusals, token and error messages,
// administrative commands, forced leave, close codes, and the GROUP publish states.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/data_channel_codec.h"
#include "tests/src/engine/channels/channel_test_support.h"
#include "tests/src/engine/engine_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/room_server.h"

namespace halvo {
namespace {

using channel_test::RoomEngine;
using nlohmann::json;

class RoomControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::RoomServer::Options options;
    options.script = TOVRELA_ROOM_SERVER_SCRIPT;
    const test_support::StartStatus status = server_.start(options);
    if (status.toolMissing()) GTEST_SKIP() << status.message();
    ASSERT_TRUE(status.ok()) << status.message();
    engine_ = std::make_unique<RoomEngine>("u1", server_.url());
    ASSERT_TRUE(engine_->initialized());
  }

  void send(const json& message, const std::string& user = "u1") {
    ASSERT_TRUE(server_.command({{"cmd", "send"}, {"user", user}, {"message", message}})["ok"]);
  }

  json acks(size_t count) {
    const json found = server_.waitFor("ADMIN_ACK", "u1", static_cast<int>(count));
    EXPECT_TRUE(found["ok"]);
    return found["messages"];
  }

  test_support::ScopedInternalConfig config_;
  test_support::RoomServer server_;
  std::unique_ptr<RoomEngine> engine_;
};

TEST_F(RoomControlTest, AFullRoomRefusesTheJoinWithError9) {
  server_.command({{"cmd", "config_room"}, {"room", "full"}, {"refuseJoin", {{"code", "call_full"}, {"message", "no seats"}}}});
  ASSERT_EQ(engine_->engine.joinChannel("", "full", "u1", CALL_TYPE_GROUP, ChannelMediaOptions()), 0);
  ASSERT_TRUE(engine_->handler.waitFor("error 9 call_full: no seats"));
  const std::vector<std::string> events = engine_->handler.events();
  const auto failed = std::find(events.begin(), events.end(), "state 4 9");
  ASSERT_NE(failed, events.end());
  EXPECT_LT(failed, std::find(events.begin(), events.end(), "error 9 call_full: no seats"));
  EXPECT_EQ(engine_->handler.count("joined full u1 0"), 0u);
  EXPECT_FALSE(engine_->engine.isInChannel(""));
}

TEST_F(RoomControlTest, AFullPublishQuotaJoinsAgainWithoutPublishing) {
  server_.command({{"cmd", "config_room"},
                   {"room", "quota"},
                   {"refuseJoin", {{"code", "publish_full"}, {"onlyPublishing", true}}},
                   {"joinOk", {{"features", {{"publishLimit", 2}}}}}});
  ASSERT_TRUE(engine_->join("quota", CALL_TYPE_GROUP));
  EXPECT_TRUE(engine_->handler.waitFor("publish 0 2"));
  const json joins = server_.received("JOIN", "u1")["messages"];
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(joins[0]["msg"]["payload"]["publishing"], true);
  EXPECT_EQ(joins[1]["msg"]["payload"]["publishing"], false);
  EXPECT_EQ(joins[1]["msg"]["payload"]["roomSync"], 2);
  EXPECT_EQ(engine_->engine.getChannelMediaOptions("").pubStream, 0);
  EXPECT_EQ(engine_->engine.getConferencePublishLimit(""), 2);
}

TEST_F(RoomControlTest, GroupPublishStatesFollowTheLimitAndTheRequestAnswer) {
  ChannelMediaOptions options;
  options.pubStream = 0;
  server_.command({{"cmd", "config_room"}, {"room", "conf"}, {"joinOk", {{"features", {{"publishLimit", 1}}}}}});
  ASSERT_TRUE(engine_->join("conf", CALL_TYPE_GROUP, options));
  EXPECT_EQ(engine_->engine.getPublishState(""), 0);
  options.pubStream = 1;
  ASSERT_EQ(engine_->engine.updateChannelMediaOptions(options, ""), 0);
  // A limit: the request goes out as CONTROL with "publishing", and its acknowledgement grants it.
  ASSERT_TRUE(engine_->handler.waitFor("publish 1 0"));
  ASSERT_TRUE(engine_->handler.waitFor("publish 2 1"));
  const json controls = server_.received("CONTROL", "u1")["messages"];
  ASSERT_FALSE(controls.empty());
  EXPECT_EQ(controls.back()["msg"]["payload"]["publishing"], true);
  EXPECT_EQ(engine_->engine.getPublishState(""), 2);

  RoomEngine open("u2", server_.url());
  ASSERT_TRUE(open.join("open", CALL_TYPE_GROUP));
  EXPECT_TRUE(open.handler.waitFor("publish 2 1"));
}

TEST_F(RoomControlTest, PublishingSwitchedBackOnUnderALimitIsRequestedAgain) {
  server_.command({{"cmd", "config_room"}, {"room", "conf"}, {"joinOk", {{"features", {{"publishLimit", 1}}}}}});
  ASSERT_TRUE(engine_->join("conf", CALL_TYPE_GROUP));
  // The JOIN asked to publish: its JOIN_OK is the grant.
  ASSERT_TRUE(engine_->handler.waitFor("publish 2 1"));
  ChannelMediaOptions options;
  options.pubStream = 0;
  ASSERT_EQ(engine_->engine.updateChannelMediaOptions(options, ""), 0);
  ASSERT_TRUE(engine_->handler.waitFor("publish 0 0"));
  options.pubStream = 1;
  ASSERT_EQ(engine_->engine.updateChannelMediaOptions(options, ""), 0);
  // The earlier grant does not cover the new publication: the server is asked first.
  ASSERT_TRUE(engine_->handler.waitFor("publish 2 1", 2));
  const std::vector<std::string> events = engine_->handler.events();
  const auto off = std::find(events.begin(), events.end(), "publish 0 0");
  ASSERT_NE(off, events.end());
  ASSERT_NE(off + 1, events.end());
  EXPECT_EQ(*(off + 1), "publish 1 0");
  // The request: a CONTROL that publishes, after those of the switch-off.
  const json controls = server_.received("CONTROL", "u1")["messages"];
  size_t lastOff = controls.size();
  for (size_t i = 0; i < controls.size(); ++i) {
    if (controls[i]["msg"]["payload"]["publishing"] == false) lastOff = i;
  }
  ASSERT_LT(lastOff, controls.size());
  ASSERT_LT(lastOff + 1, controls.size());
  EXPECT_EQ(controls[lastOff + 1]["msg"]["payload"]["publishing"], true);
}

TEST_F(RoomControlTest, TokenAndErrorMessagesBecomeEvents) {
  ASSERT_TRUE(engine_->join("room", CALL_TYPE_GROUP));
  send({{"type", "TOKEN_WILL_EXPIRE"}, {"payload", {{"seconds", 30}}}});
  send({{"type", "TOKEN_EXPIRED"}});
  send({{"type", "ERROR"}, {"payload", {{"code", "call_full"}, {"message", "room full"}}}});
  send({{"type", "ERROR"}, {"payload", json::object()}});
  send({{"type", "ERROR"}, {"payload", {{"message", 5}}}});  // strict: dropped whole
  send({{"type", "LEAVE"}, {"from", "x"}, {"payload", {{"reason", "bye"}}}});
  ASSERT_TRUE(engine_->handler.waitFor("userLeave x 6"));
  const std::vector<std::string> events = engine_->handler.events();
  const std::vector<std::string> tail(events.end() - 5, events.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"tokenWillExpire 30", "tokenExpired", "error 9 room full",
                                            "error 103 unknown error", "userLeave x 6"}));

  ASSERT_EQ(engine_->engine.renewToken("fresh-token", 0, ""), 0);
  const json auth = server_.waitFor("AUTH", "u1");
  ASSERT_TRUE(auth["ok"]);
  EXPECT_EQ(auth["messages"][0]["msg"]["payload"]["token"], "fresh-token");
  EXPECT_EQ(engine_->engine.renewToken("t", 0, "nobody"), ERR_NOT_IN_CHANNEL);
}

TEST_F(RoomControlTest, AdminControlAppliesNewRevisionsAndAcknowledgesEveryOne) {
  ASSERT_TRUE(engine_->join("admin", CALL_TYPE_GROUP));
  const struct {
    const char* revision;
    const char* commandId;
    bool video;
    bool expectVideo;
  } commands[] = {
      {"5-10", "c1", false, false},  // applied
      {"5-2", "c2", true, false},    // stale: acknowledged with the current permissions
      {"7", "c3", true, true},       // (7,0) > (5,10): applied
      {"abc", "c4", false, true},    // (0,0): stale
  };
  size_t n = 0;
  for (const auto& c : commands) {
    send({{"type", "ADMIN_CONTROL"},
          {"payload", {{"revision", c.revision}, {"commandId", c.commandId}, {"publishVideoAllowed", c.video}}}});
    const json ack = acks(++n).back()["msg"]["payload"];
    EXPECT_EQ(ack["commandId"], c.commandId);
    EXPECT_EQ(ack["publishVideoAllowed"], c.expectVideo) << c.revision;
    EXPECT_EQ(ack["publishAudioAllowed"], true);
    EXPECT_EQ(ack["result"], "applied");
  }
  test_support::flushControl(engine_->engine);
  test_support::flushCallbacks(engine_->engine);
  EXPECT_EQ(engine_->handler.count("permission 1 0 admin_control"), 1u);
  EXPECT_EQ(engine_->handler.count("permission 1 1 admin_control"), 1u);
}

TEST_F(RoomControlTest, ForceLeaveIsCarriedOutOnce) {
  ASSERT_TRUE(engine_->join("kick", CALL_TYPE_GROUP));
  test_support::LogCapture log;
  // Both arrive before the engine has left and closed its connection.
  ASSERT_TRUE(server_.command({{"cmd", "send"},
                               {"user", "u1"},
                               {"messages",
                                {{{"type", "FORCE_LEAVE"}, {"payload", {{"reason", "DUPLICATE_LOGIN"}, {"ruleId", "r9"}}}},
                                 {{"type", "FORCE_LEAVE"}, {"payload", json::object()}}}}})["ok"]);
  ASSERT_TRUE(engine_->handler.waitFor("left"));
  const json ack = acks(1)[0]["msg"]["payload"];
  EXPECT_EQ(ack["commandId"], "r9");
  EXPECT_EQ(ack["result"], "leaving");
  test_support::flushCallbacks(engine_->engine);
  EXPECT_EQ(engine_->handler.count("kicked DUPLICATE_LOGIN 6 r9"), 1u);
  EXPECT_EQ(engine_->handler.count("left"), 1u);
  EXPECT_EQ(server_.received("ADMIN_ACK", "u1")["messages"].size(), 1u);
  EXPECT_TRUE(server_.waitFor("LEAVE", "u1")["ok"]);
  EXPECT_FALSE(engine_->engine.isInChannel(""));
}

TEST_F(RoomControlTest, CloseCodesEndTheConnectionWithTokenOrConnectionErrors) {
  const struct {
    int code;
    const char* reason;
    const char* error;
  } cases[] = {{4403, "forbidden", "error 300 forbidden"}, {4409, "", "error 300 websocket closed, code=4409"},
               {4407, "gone", "error 101 gone"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string room = "close" + std::to_string(n++);
    ASSERT_TRUE(engine_->join(room, CALL_TYPE_GROUP));
    server_.command({{"cmd", "close"}, {"user", "u1"}, {"code", c.code}, {"reason", c.reason}});
    ASSERT_TRUE(engine_->handler.waitFor(c.error));
    EXPECT_TRUE(engine_->handler.waitFor("state 4 " + std::to_string(c.code)));
    EXPECT_FALSE(engine_->engine.isInChannel(""));
  }
}

TEST_F(RoomControlTest, ANonFatalCloseRejoinsWithReconnectSet) {
  ASSERT_TRUE(engine_->join("again", CALL_TYPE_GROUP));
  test_support::LogCapture log;
  server_.command({{"cmd", "close"}, {"user", "u1"}, {"code", 4406}, {"reason", "replaced"}});
  ASSERT_TRUE(engine_->handler.waitFor("state 3 0"));
  const json joins = server_.waitFor("JOIN", "u1", 2)["messages"];
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(joins[1]["msg"]["payload"]["reconnect"], true);
  EXPECT_TRUE(log.waitFor("JOIN_OK after a signaling reconnect", channel_test::kRoomWait));
  EXPECT_TRUE(engine_->engine.isInChannel(""));
  EXPECT_EQ(engine_->handler.count("joined again u1 0"), 1u);
}

TEST_F(RoomControlTest, GroupInputOnlyFromMembers) {
  ASSERT_TRUE(engine_->join("inputs", CALL_TYPE_GROUP));
  RoomEngine member("u2", server_.url());
  ASSERT_TRUE(member.join("inputs", CALL_TYPE_GROUP));
  ASSERT_TRUE(engine_->handler.waitFor("userJoined u2"));
  const std::string event = R"({"t":1,"x":1,"y":2,"w":10,"h":10})";
  test_support::LogCapture log;
  send({{"type", "MESSAGE"}, {"from", "intruder"}, {"payload", {{"message", event}, {"ch", "input"}}}});
  send({{"type", "MESSAGE"}, {"from", "u2"}, {"payload", {{"message", event}}}});
  ASSERT_TRUE(engine_->waitForInputs(1));
  test_support::flushControl(engine_->engine);
  EXPECT_EQ(engine_->inputs(), (std::vector<std::pair<std::string, std::string>>{{"u2", event}}));
  EXPECT_TRUE(log.contains("room input from intruder dropped: not a member of this connection"));
}

TEST_F(RoomControlTest, JoinOkIdleTimeoutSetsTheReconnectWindow) {
  const struct {
    json idle;
    uint64_t windowMs;
  } cases[] = {{5, 10000}, {7200, 3600000}, {12.5, 12500}, {0, 30000}, {-3, 30000}, {"60", 30000}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idle.dump());
    RoomEngine side("w" + std::to_string(n), server_.url());
    const std::string room = "idle" + std::to_string(n++);
    server_.command({{"cmd", "config_room"}, {"room", room}, {"joinOk", {{"idleTimeoutSeconds", c.idle}}}});
    ASSERT_TRUE(side.join(room, CALL_TYPE_GROUP));
    const uint64_t window = side.onControl<uint64_t>([&side] {
      return side.engine.defaultChannel()->signalingClient->reconnectWindowMs();
    });
    EXPECT_EQ(window, c.windowMs);
  }
}

TEST_F(RoomControlTest, ATokenNamingAnotherChannelJoinsThatChannel) {
  const std::string plain = "vh|tokenroom|u1|1700000000|1|mac";
  const std::string token = base64Encode(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
  ASSERT_EQ(engine_->engine.joinChannel(token, "asked", "someone", CALL_TYPE_GROUP, ChannelMediaOptions()), 0);
  ASSERT_TRUE(engine_->handler.waitFor("joined tokenroom u1 0"));
  EXPECT_EQ(engine_->engine.getChannelId(""), "tokenroom");
  EXPECT_EQ(engine_->engine.getUserId(""), "u1");
  const json join = server_.waitFor("JOIN", "u1")["messages"][0];
  EXPECT_EQ(join["msg"]["vhost"], "vh");
  EXPECT_EQ(join["msg"]["channelName"], "tokenroom");
  EXPECT_EQ(join["auth"], "Bearer " + token);
}

TEST_F(RoomControlTest, MalformedMembersDropTheirMessageOrOnlyTheirPart) {
  ASSERT_TRUE(engine_->join("strict", CALL_TYPE_GROUP));
  test_support::LogCapture log;
  send({{"type", "CONTROL"}, {"from", "x"}, {"payload", {{"audio", "yes"}}}});
  send({{"type", "ADMIN_CONTROL"}, {"payload", {{"publishAudioAllowed", 1}, {"commandId", "bad"}}}});
  send({{"type", "READY"}, {"payload", {{"turn", {{"uris", {"turn:a", 5, "turn:b"}}, {"credential", "secret"}}}}}});
  send({{"type", "TOKEN_WILL_EXPIRE"}, {"payload", {{"seconds", 9}}}});
  ASSERT_TRUE(engine_->handler.waitFor("tokenWillExpire 9"));
  EXPECT_EQ(log.count("Failed to parse signaling message: "), 2u);
  EXPECT_TRUE(log.contains("Ignoring READY in GROUP mode"));
  EXPECT_FALSE(log.contains("TURN credentials received"));
  EXPECT_EQ(server_.received("ADMIN_ACK", "u1")["messages"].size(), 0u);
}

TEST_F(RoomControlTest, RoomStateVersionTwoTurnsRoomUpdatesIntoMemberEvents) {
  server_.command({{"cmd", "config_room"}, {"room", "v2"}, {"roomSync", true}});
  ASSERT_TRUE(engine_->join("v2", CALL_TYPE_GROUP));
  test_support::LogCapture log;
  {
    RoomEngine other("u2", server_.url());
    ASSERT_TRUE(other.join("v2", CALL_TYPE_GROUP));
    ASSERT_TRUE(engine_->handler.waitFor("userJoined u2"));
    ASSERT_EQ(other.engine.leaveChannel(), 0);
    ASSERT_TRUE(other.handler.waitFor("left"));
  }
  ASSERT_TRUE(engine_->handler.waitFor("userLeave u2 0"));
  EXPECT_EQ(engine_->handler.count("userJoined u2"), 1u);
  // An update from another epoch asks for a fresh snapshot, which lists nobody new.
  send({{"type", "ROOM_UPDATE"}, {"payload", {{"roomEpoch", "e9"}, {"events", json::array()}}}});
  const json sync = server_.waitFor("ROOM_SYNC", "u1")["messages"][0]["msg"]["payload"];
  EXPECT_EQ(sync["fresh"], true);
  EXPECT_EQ(sync["needVer"], 0);
  EXPECT_TRUE(log.contains("] ROOM_SYNC epoch=e1 needVer=0 fresh=1"));
  EXPECT_EQ(engine_->handler.count("userJoined u2"), 1u);
}

}  // namespace
}  // namespace halvo
