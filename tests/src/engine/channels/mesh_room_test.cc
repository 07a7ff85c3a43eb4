// Engines calling each other through rooms of the room server fixture: MESH rooms of three, offer
// collisions, recovery of a failed pair, and the room ONE_TO_ONE call.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/src/engine/calls/call_test_support.h"
#include "tests/src/engine/channels/channel_test_support.h"
#include "tests/src/engine/engine_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/room_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_display.h"

namespace halvo {
namespace {

using channel_test::RoomEngine;
using nlohmann::json;

class RoomCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::setEngineMediaFactories(call_test::loopbackMedia());
    test_support::RoomServer::Options options;
    options.script = TOVRELA_ROOM_SERVER_SCRIPT;
    const test_support::StartStatus status = server_.start(options);
    if (status.toolMissing()) GTEST_SKIP() << status.message();
    ASSERT_TRUE(status.ok()) << status.message();
  }
  void TearDown() override {
    engines_.clear();
    internal::setEngineMediaFactories({});
  }

  RoomEngine& add(const std::string& name) {
    engines_.push_back(std::make_unique<RoomEngine>(name, server_.url()));
    EXPECT_TRUE(engines_.back()->initialized());
    return *engines_.back();
  }

  // Every engine can send bytes and a user message to every other one, and each arrives once.
  void expectEveryPairTalks() {
    size_t index = 0;
    for (auto& from : engines_) {
      for (auto& to : engines_) {
        if (from == to) continue;
        ASSERT_TRUE(from->waitForOpenChannel(to->name)) << from->name << " -> " << to->name;
        const std::vector<uint8_t> bytes = {static_cast<uint8_t>(index++), 7};
        EXPECT_EQ(from->engine.sendData(bytes.data(), bytes.size(), to->name, true, ""), 0);
        EXPECT_EQ(from->engine.sendMessage("hi " + to->name + " from " + from->name, to->name, ""), 0);
      }
    }
    for (auto& to : engines_) {
      for (auto& from : engines_) {
        if (from == to) continue;
        EXPECT_TRUE(to->handler.waitFor("message " + from->name + " hi " + to->name + " from " + from->name))
            << from->name << " -> " << to->name;
      }
      ASSERT_TRUE(to->waitForData(engines_.size() - 1)) << to->name;
    }
  }

  // Number of peer holders each engine keeps, by peer.
  std::vector<std::string> holderPeers(RoomEngine& side) {
    return side.onControl<std::vector<std::string>>([&side] {
      std::vector<std::string> peers;
      for (const std::string& other : {std::string("a"), std::string("b"), std::string("c")}) {
        if (side.engine.peerHolder(other)) peers.push_back(other);
      }
      return peers;
    });
  }

  test_support::ScopedInternalConfig config_;
  test_support::RoomServer server_;
  std::vector<std::unique_ptr<RoomEngine>> engines_;
};

TEST_F(RoomCallTest, ThreeMembersOfAMeshRoomFormAFullMesh) {
  RoomEngine& a = add("a");
  RoomEngine& b = add("b");
  RoomEngine& c = add("c");
  ASSERT_TRUE(a.join("mesh", CALL_TYPE_MESH));
  ASSERT_TRUE(b.join("mesh", CALL_TYPE_MESH));
  ASSERT_TRUE(c.join("mesh", CALL_TYPE_MESH));
  for (RoomEngine* side : {&a, &b, &c}) {
    for (const std::string other : {"a", "b", "c"}) {
      if (other != side->name) {
        EXPECT_TRUE(side->handler.waitFor("userJoined " + other)) << side->name;
      }
    }
  }
  expectEveryPairTalks();
  EXPECT_EQ(holderPeers(a), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(holderPeers(b), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(holderPeers(c), (std::vector<std::string>{"a", "b"}));
  // The joiner offers: only b and c sent offers, and only to members already there.
  const json offers = server_.received("OFFER")["messages"];
  std::vector<std::string> pairs;
  for (const json& offer : offers) pairs.push_back(offer["user"].get<std::string>() + ">" + offer["msg"]["to"].get<std::string>());
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs, (std::vector<std::string>{"b>a", "c>a", "c>b"}));

  // A leaving member is gone for the others, with its peer connection.
  ASSERT_EQ(c.engine.leaveChannel(), 0);
  ASSERT_TRUE(c.handler.waitFor("left"));
  EXPECT_TRUE(a.handler.waitFor("userLeave c 0"));
  EXPECT_TRUE(b.handler.waitFor("userLeave c 0"));
  EXPECT_EQ(holderPeers(a), (std::vector<std::string>{"b"}));
}

TEST_F(RoomCallTest, CrossingOffersEndWithOnePeerConnectionPerPair) {
  // The server keeps what it would relay until both offers are made, so that they cross.
  server_.command({{"cmd", "config_room"}, {"room", "cross"}, {"silent", true}, {"holdRelay", true}});
  RoomEngine& a = add("a");
  RoomEngine& b = add("b");
  ASSERT_EQ(a.engine.joinChannel("", "cross", "a", CALL_TYPE_MESH, ChannelMediaOptions()), 0);
  ASSERT_TRUE(server_.waitFor("JOIN", "a")["ok"]);
  ASSERT_EQ(b.engine.joinChannel("", "cross", "b", CALL_TYPE_MESH, ChannelMediaOptions()), 0);
  ASSERT_TRUE(server_.waitFor("JOIN", "b")["ok"]);
  // Both hear of the other in their JOIN_OK at once, so both offer.
  test_support::LogCapture log;
  for (const auto& [self, other] : {std::pair<std::string, std::string>{"a", "b"}, {"b", "a"}}) {
    const int64_t seq = server_.received("JOIN", self)["messages"][0]["msg"]["seq"];
    server_.command({{"cmd", "send"},
                     {"user", self},
                     {"message",
                      {{"type", "JOIN_OK"},
                       {"seq", seq},
                       {"payload", {{"participants", {{{"userId", other}, {"connectionId", "x" + other}}}}}}}}});
  }
  ASSERT_TRUE(a.handler.waitFor("joined cross a 0"));
  ASSERT_TRUE(b.handler.waitFor("joined cross b 0"));
  ASSERT_TRUE(server_.waitFor("OFFER", "a")["ok"]);
  ASSERT_TRUE(server_.waitFor("OFFER", "b")["ok"]);
  ASSERT_TRUE(server_.command({{"cmd", "release"}, {"room", "cross"}})["ok"]);
  expectEveryPairTalks();
  EXPECT_TRUE(log.contains("[Mesh] offer collision with b, keeping ours"));
  EXPECT_EQ(holderPeers(a), std::vector<std::string>{"b"});
  EXPECT_EQ(holderPeers(b), std::vector<std::string>{"a"});
}

TEST_F(RoomCallTest, AFailedPairRecoversThroughTheSmallerIdsOffer) {
  RoomEngine& a = add("a");
  RoomEngine& b = add("b");
  ASSERT_TRUE(a.join("cut", CALL_TYPE_MESH));
  ASSERT_TRUE(b.join("cut", CALL_TYPE_MESH));
  expectEveryPairTalks();
  const size_t offersBefore = server_.received("OFFER")["messages"].size();
  test_support::LogCapture log;
  // Both sides see their peer connection fail.
  b.engine.callOnControl([&b] {
    b.engine.onMeshPeerConnectionState(b.engine.defaultChannel(), "a", 4);
    return 0;
  });
  a.engine.callOnControl([&a] {
    a.engine.onMeshPeerConnectionState(a.engine.defaultChannel(), "b", 4);
    return 0;
  });
  EXPECT_TRUE(log.contains("[Mesh] PeerConnection with b failed, re-offering"));
  EXPECT_TRUE(log.contains("[Mesh] PeerConnection with a failed, waiting for its offer"));
  const json offers = server_.waitFor("OFFER", "a", 1)["messages"];
  ASSERT_EQ(server_.received("OFFER")["messages"].size(), offersBefore + 1);
  EXPECT_EQ(offers.back()["msg"]["to"], "b");
  expectEveryPairTalks();
}

TEST_F(RoomCallTest, ARoomOneToOneCallConnectsThroughReady) {
  RoomEngine& host = add("host");
  RoomEngine& viewer = add("viewer");
  ASSERT_TRUE(host.join("pair", CALL_TYPE_ONE_TO_ONE));
  ASSERT_TRUE(viewer.join("pair", CALL_TYPE_ONE_TO_ONE));
  // The newcomer is the callee and offers.
  ASSERT_TRUE(server_.waitFor("OFFER", "viewer")["ok"]);
  EXPECT_EQ(server_.received("OFFER", "host")["messages"].size(), 0u);
  ASSERT_TRUE(viewer.handler.waitFor("uplink 2"));
  ASSERT_TRUE(host.handler.waitFor("uplink 2"));
  expectEveryPairTalks();

  // Input from the peer reaches the input callback; from anyone else, whatever "from" says, not.
  const std::string event = R"({"t":1,"x":10,"y":20,"w":100,"h":100})";
  for (const char* sender : {"mallory", "host", "viewer"}) {
    server_.command({{"cmd", "send"},
                     {"user", "host"},
                     {"message", {{"type", "MESSAGE"}, {"from", sender}, {"payload", {{"message", event}, {"ch", "input"}}}}}});
  }
  server_.command({{"cmd", "send"},
                   {"user", "host"},
                   {"message", {{"type", "MESSAGE"}, {"from", "viewer"}, {"payload", {{"message", "done"}, {"ch", "user"}}}}}});
  ASSERT_TRUE(host.handler.waitFor("message viewer done"));
  ASSERT_TRUE(host.waitForInputs(1));
  test_support::flushControl(host.engine);
  EXPECT_EQ(host.inputs(), (std::vector<std::pair<std::string, std::string>>{{"viewer", event}}));
}

// Counts each user's decoded remote frames.
class FrameCounter {
 public:
  void attach(InteractiveEngineImpl& engine) {
    engine.setRemoteVideoFrameCallback([this](const std::shared_ptr<IVideoFrame>&, const std::string& userId) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++frames_[userId];
      changed_.notify_all();
      return true;
    });
  }
  bool waitFor(const std::string& userId) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, channel_test::kRoomWait, [&] { return frames_[userId] > 0; });
  }

 private:
  std::mutex mutex_;  // guards frames_
  std::condition_variable changed_;
  std::map<std::string, int> frames_;
};

TEST_F(RoomCallTest, ScreenFramesCrossEveryPairOfAMeshRoom) {
  test_support::XvfbDisplay display;
  TOVRELA_START_OR_SKIP(display.start(320, 240));
  const test_support::ScopedEnv displayEnv("DISPLAY", display.name());
  FrameCounter counters[3];
  int index = 0;
  for (const char* name : {"a", "b", "c"}) {
    RoomEngine& side = add(name);
    counters[index++].attach(side.engine);
    ScreenCaptureOptions options;
    options.captureCursor = false;
    options.frameRate = 10;
    ASSERT_EQ(side.engine.startScreenCapture(0, options), 0);
    ASSERT_TRUE(side.join("frames", CALL_TYPE_MESH));
  }
  for (int to = 0; to < 3; ++to) {
    for (int from = 0; from < 3; ++from) {
      if (from != to) {
        EXPECT_TRUE(counters[to].waitFor(engines_[from]->name)) << from << " -> " << to;
      }
    }
  }
  engines_.clear();
}

TEST_F(RoomCallTest, ConnectedPeerConnectionsSurviveASignalingReconnect) {
  server_.command({{"cmd", "config_room"}, {"room", "keep"}, {"keepOnDisconnect", true}});
  RoomEngine& a = add("a");
  RoomEngine& b = add("b");
  ASSERT_TRUE(a.join("keep", CALL_TYPE_MESH));
  ASSERT_TRUE(b.join("keep", CALL_TYPE_MESH));
  expectEveryPairTalks();
  const auto serial = [](RoomEngine& side, const std::string& peer) {
    return side.onControl<uint64_t>([&side, peer] { return side.engine.peerHolderSerial(peer); });
  };
  const uint64_t aHolder = serial(a, "b");
  const uint64_t bHolder = serial(b, "a");
  const size_t offers = server_.received("OFFER")["messages"].size();
  test_support::LogCapture log;

  server_.command({{"cmd", "close"}, {"user", "b"}, {"code", 4406}, {"reason", "moved"}});
  ASSERT_TRUE(server_.waitFor("JOIN", "b", 2)["ok"]);
  ASSERT_TRUE(log.waitFor("JOIN_OK after a signaling reconnect", channel_test::kRoomWait));
  // a hears b again with a new signaling connection; both keep what is connected.
  ASSERT_TRUE(log.waitFor("[Mesh] b reconnected signaling", channel_test::kRoomWait));
  EXPECT_TRUE(log.waitFor("[Mesh] keeping the connected PeerConnection with b", channel_test::kRoomWait));
  EXPECT_TRUE(log.waitFor("[Mesh] keeping the connected PeerConnection with a", channel_test::kRoomWait));
  test_support::flushControl(a.engine);
  test_support::flushControl(b.engine);
  EXPECT_EQ(serial(a, "b"), aHolder);
  EXPECT_EQ(serial(b, "a"), bHolder);
  EXPECT_EQ(server_.received("OFFER")["messages"].size(), offers);
  EXPECT_EQ(a.handler.count("userJoined b"), 1u);
  EXPECT_EQ(a.handler.count("userLeave b 6"), 0u);
  EXPECT_EQ(b.engine.sendMessage("still here", "a", ""), 0);
  EXPECT_TRUE(a.handler.waitFor("message b still here"));
}

}  // namespace
}  // namespace halvo
