#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "engine/interactive_engine_impl.h"
#include "gtest/gtest.h"
#include "tests/src/engine/calls/call_test_support.h"
#include "tests/src/engine/engine_test_support.h"
#include "tests/support/log_capture.h"
#include "tools/peer_server/peer_server.h"

namespace halvo {
namespace {

using call_test::CallEngine;
using call_test::kCallWait;
using call_test::ManualCallClock;

class OneToOneCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::setEngineMediaFactories(call_test::loopbackMedia());
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;
  }
  void TearDown() override { internal::setEngineMediaFactories({}); }

  // A signed-in engine.
  std::unique_ptr<CallEngine> engine(const std::string& name) {
    auto made = std::make_unique<CallEngine>(name);
    EXPECT_TRUE(made->signIn(server_)) << name;
    return made;
  }

  // The holder of `peerKey` in `side`'s map, as an identity for injected state reports.
  static uint64_t holderOf(CallEngine& side, const std::string& peerKey) {
    return side.onControl<uint64_t>([&] { return side.engine.peerHolderSerial(peerKey); });
  }

  static void reportState(CallEngine& side, const std::string& peerKey,
                          webrtc::PeerConnectionInterface::PeerConnectionState state) {
    const uint64_t identity = holderOf(side, peerKey);
    side.engine.postToControlQueue([&side, peerKey, state, identity] {
      side.engine.onHolderStateChanged(peerKey, state, identity);
    });
    test_support::flushControl(side.engine);
  }

  test_support::ScopedInternalConfig config_;
  peer_server::PeerServer server_;
};

TEST_F(OneToOneCallTest, CalleeRingsAcceptsAndEitherSideEndsTheCall) {
  auto controller = engine("controller");
  auto host = engine("host");
  ASSERT_TRUE(call_test::connectCall(*controller, *host));

  EXPECT_EQ(host->handler.eventsStartingWith("onIncomingCall").front(), "onIncomingCall " + controller->key() + " ");
  for (CallEngine* side : {controller.get(), host.get()}) {
    EXPECT_TRUE(side->handler.waitFor("onLocalConnectionStateChanged 2"));
    EXPECT_TRUE(side->engine.isInChannel(""));
  }
  EXPECT_EQ(controller->handler.count("onConnectionStateChanged 1 0 " + host->key()), 1u);

  ASSERT_EQ(controller->engine.hangupPeer(), 0);
  EXPECT_TRUE(host->handler.waitFor("onUserLeave " + controller->key() + " 0"));
  EXPECT_TRUE(controller->handler.waitFor("onUserLeave " + host->key() + " 0"));
  test_support::flushControl(controller->engine);
  test_support::flushControl(host->engine);
  EXPECT_FALSE(controller->engine.isInChannel(""));
  EXPECT_FALSE(host->engine.isInChannel(""));
  EXPECT_EQ(controller->onControl<int>([&] { return controller->engine.peerCall().peerId; }), -1);

  // A second call between the same two engines works on fresh holders.
  controller->handler.clear();
  host->handler.clear();
  ASSERT_TRUE(call_test::connectCall(*controller, *host));
  ASSERT_EQ(host->engine.hangupPeer(), 0);
  EXPECT_TRUE(controller->handler.waitFor("onUserLeave " + host->key() + " 0"));
}

TEST_F(OneToOneCallTest, RepeatedCallsBetweenTheSameEnginesKeepConnecting) {
  auto controller = engine("controller");
  auto host = engine("host");
  test_support::LogCapture log;
  for (int round = 1; round <= 15; ++round) {
    SCOPED_TRACE(round);
    log.clear();
    // The closed report of the previous call's holder comes late; it must not end this call.
    if (!call_test::connectCall(*controller, *host)) {
      std::string lines;
      for (const auto& entry : log.entries()) lines += entry.text + "\n";
      FAIL() << "no connection; the round's log:\n" << lines;
    }
    ASSERT_EQ(controller->engine.hangupPeer(), 0);
    ASSERT_TRUE(host->handler.waitFor("onUserLeave " + controller->key() + " 0"));
    ASSERT_TRUE(controller->handler.waitFor("onUserLeave " + host->key() + " 0"));
    controller->handler.clear();
    host->handler.clear();
  }
}

// The call reports connected before its data channels open: input sent at that instant waits for
// them and arrives whole and in order, and the sends report success only because of that.
TEST_F(OneToOneCallTest, InputSentTheInstantTheCallConnectsReachesTheHostInOrder) {
  constexpr const char* kMove1 = R"({"t":1,"x":1,"y":1,"w":9,"h":9})";
  constexpr const char* kMove2 = R"({"t":1,"x":2,"y":2,"w":9,"h":9})";
  constexpr const char* kLast = R"({"t":4,"k":13,"a":0,"m":0})";
  auto controller = engine("controller");
  auto host = engine("host");
  const std::vector<std::string> events = {
      R"({"t":1,"x":100,"y":50,"w":1280,"h":720})", R"({"t":2,"b":1,"a":1})", R"({"t":2,"b":1,"a":0})",
      R"({"t":4,"k":65,"a":1,"m":0})",             R"({"t":4,"k":65,"a":0,"m":0})",
  };
  std::promise<std::vector<int>> sent;
  controller->handler.runOnEvent("onConnectionStateChanged 2 0 " + host->key(), [&] {
    std::vector<int> results;
    for (const std::string& event : events) {
      results.push_back(controller->engine.sendInputEvent(host->key(), event, "", true, false));
    }
    // Coalesced moves may replace each other; the next plain event sends the waiting one first.
    results.push_back(controller->engine.sendInputEvent(host->key(), kMove1, "", false, true));
    results.push_back(controller->engine.sendInputEvent(host->key(), kMove2, "", false, true));
    results.push_back(controller->engine.sendInputEvent(host->key(), kLast, "", true, false));
    sent.set_value(results);
  });
  std::future<std::vector<int>> results = sent.get_future();
  ASSERT_TRUE(call_test::connectCall(*controller, *host));
  ASSERT_EQ(results.wait_for(call_test::kCallWait), std::future_status::ready);
  EXPECT_EQ(results.get(), std::vector<int>(events.size() + 3, 0));
  ASSERT_TRUE(host->waitForInputs(events.size() + 2));
  auto received = host->inputs();
  if (received.back().second != kLast) {
    ASSERT_TRUE(host->waitForInputs(events.size() + 3));
    received = host->inputs();
  }
  ASSERT_EQ(received.back().second, kLast);
  ASSERT_GE(received.size(), events.size() + 2);
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(received[i].second, events[i]) << i;
  EXPECT_EQ(received[received.size() - 2].second, kMove2);

  // Once the call is over nothing routes input: the send says so, from the report of the call's
  // end on. The end waits, before the call leaves its channel, until every report raised so far
  // has been handled: a report raised before that point is handled while the call still routes.
  std::promise<int> sent_on_leave;
  controller->handler.runOnEvent("onUserLeave " + host->key() + " 0", [&] {
    sent_on_leave.set_value(controller->engine.sendInputEvent(host->key(), events[0], "", true, false));
  });
  controller->engine.setPeerCallEndingHookForTest([&] { test_support::flushCallbacks(controller->engine); });
  ASSERT_EQ(controller->engine.hangupPeer(), 0);
  ASSERT_TRUE(controller->handler.waitFor("onUserLeave " + host->key() + " 0"));
  controller->engine.setPeerCallEndingHookForTest(nullptr);
  std::future<int> on_leave = sent_on_leave.get_future();
  ASSERT_EQ(on_leave.wait_for(call_test::kCallWait), std::future_status::ready);
  EXPECT_EQ(on_leave.get(), 4);
  EXPECT_EQ(controller->engine.sendInputEvent(host->key(), events[0], "", true, false), 4);
}

TEST_F(OneToOneCallTest, DecliningAndHangingUpWhileRingingSendBye) {
  auto controller = engine("controller");
  auto host = engine("host");
  ASSERT_EQ(controller->engine.callPeer(host->id(), ChannelMediaOptions()), 0);
  ASSERT_TRUE(host->handler.waitFor("onIncomingCall " + controller->key()));
  ASSERT_EQ(host->engine.answerPeerCall(controller->id(), false), 0);
  EXPECT_TRUE(controller->handler.waitFor("onUserLeave " + host->key() + " 0"));
  EXPECT_TRUE(host->handler.waitFor("onUserLeave " + controller->key() + " 0"));

  // A second answer for the same, now ended, call does nothing.
  ASSERT_EQ(host->engine.answerPeerCall(controller->id(), true), 0);
  test_support::flushControl(host->engine);
  EXPECT_EQ(host->handler.count("onConnectionStateChanged"), 0u);
  EXPECT_EQ(host->engine.answerPeerCall(-1, true), 1);
}

TEST_F(OneToOneCallTest, AnOfferToABusyHostIsRefusedWithReasonBusy) {
  auto controller = engine("controller");
  auto host = engine("host");
  auto other = engine("other");
  ASSERT_TRUE(call_test::connectCall(*controller, *host));

  ASSERT_EQ(other->engine.callPeer(host->id(), ChannelMediaOptions()), 0);
  EXPECT_TRUE(other->handler.waitFor("onUserLeave " + host->key() + " 7"));
  test_support::flushControl(host->engine);
  EXPECT_EQ(host->handler.count("onIncomingCall " + other->key()), 0u);
  EXPECT_EQ(host->handler.count("onUserLeave"), 0u);
  EXPECT_EQ(host->onControl<int>([&] { return host->engine.peerCall().peerId; }), controller->id());
}

TEST_F(OneToOneCallTest, TwoEnginesCallingEachOtherAtOnceBothEndBusy) {
  auto a = engine("a");
  auto b = engine("b");
  // The server hands out nothing until both offers are in, so that each engine is calling when the
  // other's offer reaches it. An offer goes out only once its holder has made it: were the first
  // offer delivered before the callee's own went out, the callee would refuse it as busy and its
  // own offer would then ring the caller whose call had just ended.
  server_.holdDeliveries(true);
  ASSERT_EQ(a->engine.callPeer(b->id(), ChannelMediaOptions()), 0);
  ASSERT_EQ(b->engine.callPeer(a->id(), ChannelMediaOptions()), 0);
  const std::string offer = R"("type":"offer")";
  ASSERT_TRUE(server_.waitForMessage(a->id(), b->id(), offer, kCallWait)) << "a's offer to b never reached the server";
  ASSERT_TRUE(server_.waitForMessage(b->id(), a->id(), offer, kCallWait)) << "b's offer to a never reached the server";
  server_.holdDeliveries(false);
  const auto callEvents = [](CallEngine& side) {
    std::string seen;
    for (const std::string& event : side.handler.events()) {
      if (event.rfind("onDuration", 0) != 0) seen += " [" + event + "]";
    }
    return seen;
  };
  for (CallEngine* side : {a.get(), b.get()}) {
    CallEngine& other = side == a.get() ? *b : *a;
    EXPECT_TRUE(side->handler.waitFor("onUserLeave " + other.key() + " 7"))
        << "awaited the busy end of the call to " << other.key() << "; events:" << callEvents(*side);
    EXPECT_EQ(side->handler.count("onIncomingCall"), 0u) << "events:" << callEvents(*side);
  }
}

TEST_F(OneToOneCallTest, CandidatesArrivingBeforeTheAnswerAreKeptAndApplied) {
  auto controller = engine("controller");
  auto host = engine("host");
  ASSERT_EQ(controller->engine.callPeer(host->id(), ChannelMediaOptions()), 0);
  ASSERT_TRUE(host->handler.waitFor("onIncomingCall " + controller->key()));
  // The controller's candidates follow its offer; the ringing host keeps them.
  const auto deadline = std::chrono::steady_clock::now() + kCallWait;
  size_t buffered = 0;
  while (buffered == 0 && std::chrono::steady_clock::now() < deadline) {
    buffered = host->onControl<size_t>([&] { return host->engine.peerCall().bufferedIce.size(); });
    if (buffered == 0) test_support::flushControl(host->engine);
  }
  ASSERT_GT(buffered, 0u);

  test_support::LogCapture log;
  ASSERT_EQ(host->engine.answerPeerCall(controller->id(), true), 0);
  EXPECT_TRUE(host->handler.waitFor("onConnectionStateChanged 2 0 " + controller->key()));
  EXPECT_TRUE(controller->handler.waitFor("onConnectionStateChanged 2 0 " + host->key()));
  EXPECT_EQ(host->onControl<size_t>([&] { return host->engine.peerCall().bufferedIce.size(); }), 0u);
  EXPECT_FALSE(log.contains("Failed to parse ICE candidate"));
}

TEST_F(OneToOneCallTest, AnOfferIsAnsweredUpToThirtySecondsAfterItArrived) {
  struct Case {
    std::chrono::milliseconds ringing;
    bool answered;
  };
  for (const Case& c : {Case{std::chrono::milliseconds(30000), true}, Case{std::chrono::milliseconds(30001), false}}) {
    SCOPED_TRACE(c.ringing.count());
    auto controller = engine("controller");
    auto host = engine("host");
    auto clock = std::make_shared<ManualCallClock>(host->engine);
    host->engine.setCallClock(clock);
    ASSERT_EQ(controller->engine.callPeer(host->id(), ChannelMediaOptions()), 0);
    ASSERT_TRUE(host->handler.waitFor("onIncomingCall " + controller->key()));
    clock->advance(c.ringing);
    ASSERT_EQ(host->engine.answerPeerCall(controller->id(), true), 0);
    if (c.answered) {
      EXPECT_TRUE(controller->handler.waitFor("onConnectionStateChanged 2 0 " + host->key()));
    } else {
      EXPECT_TRUE(controller->handler.waitFor("onUserLeave " + host->key() + " 0"));
      EXPECT_TRUE(host->handler.waitFor("onUserLeave " + controller->key() + " 0"));
      EXPECT_EQ(controller->handler.count("onConnectionStateChanged 2"), 0u);
    }
  }
}

TEST_F(OneToOneCallTest, ADisconnectedCallThatComesBackWithinFifteenSecondsGoesOn) {
  auto controller = engine("controller");
  auto host = engine("host");
  auto clock = std::make_shared<ManualCallClock>(controller->engine);
  controller->engine.setCallClock(clock);
  ASSERT_TRUE(call_test::connectCall(*controller, *host));
  controller->handler.clear();

  reportState(*controller, host->key(), webrtc::PeerConnectionInterface::PeerConnectionState::kDisconnected);
  EXPECT_TRUE(controller->handler.waitFor("onLocalConnectionStateChanged 3"));
  EXPECT_TRUE(controller->handler.waitFor("onConnectionStateChanged 3 0 " + host->key()));
  clock->advance(std::chrono::milliseconds(14000));
  reportState(*controller, host->key(), webrtc::PeerConnectionInterface::PeerConnectionState::kConnected);
  EXPECT_TRUE(controller->handler.waitFor("onLocalConnectionStateChanged 2"));
  // The deadline of the closed window runs out harmlessly.
  clock->advance(std::chrono::milliseconds(2000));
  test_support::flushCallbacks(controller->engine);
  EXPECT_EQ(controller->handler.count("onError"), 0u);
  EXPECT_EQ(controller->handler.count("onUserLeave"), 0u);
  EXPECT_TRUE(controller->engine.isInChannel(""));
}

TEST_F(OneToOneCallTest, ACallNotBackAfterFifteenSecondsEnds) {
  auto controller = engine("controller");
  auto host = engine("host");
  auto clock = std::make_shared<ManualCallClock>(controller->engine);
  controller->engine.setCallClock(clock);
  ASSERT_TRUE(call_test::connectCall(*controller, *host));
  controller->handler.clear();

  reportState(*controller, host->key(), webrtc::PeerConnectionInterface::PeerConnectionState::kDisconnected);
  clock->advance(std::chrono::milliseconds(14999));
  test_support::flushCallbacks(controller->engine);
  EXPECT_EQ(controller->handler.count("onError"), 0u);
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(controller->handler.waitFor("onError 400 Peer connection not recovered in 15s for " + host->key()));
  EXPECT_TRUE(controller->handler.waitFor("onConnectionStateChanged 4 0 " + host->key()));
  EXPECT_TRUE(controller->handler.waitFor("onUserLeave " + host->key() + " 0"));
  EXPECT_TRUE(host->handler.waitFor("onUserLeave " + controller->key() + " 0"));
}

TEST_F(OneToOneCallTest, StateReportsOfAReplacedHolderAreIgnored) {
  auto controller = engine("controller");
  auto host = engine("host");
  ASSERT_TRUE(call_test::connectCall(*controller, *host));
  controller->handler.clear();
  test_support::LogCapture log;
  const uint64_t stale = holderOf(*controller, host->key()) + 1000;
  controller->engine.postToControlQueue([&] {
    controller->engine.onHolderStateChanged(host->key(), webrtc::PeerConnectionInterface::PeerConnectionState::kClosed,
                                            stale);
  });
  test_support::flushControl(controller->engine);
  test_support::flushCallbacks(controller->engine);
  EXPECT_TRUE(log.contains("state=5 from a replaced PeerHolder, ignored"));
  EXPECT_EQ(controller->handler.count("onUserLeave"), 0u);
}

// The host's holder of an ended call reports its close from the WebRTC thread while the engine
// disposes it; on a busy machine the next call's offer can be queued first. Every state that
// holder reports while the next call rings is its own, not the ringing call's.
TEST_F(OneToOneCallTest, ReportsOfTheEndedCallsHolderDoNotTouchTheNextCallWhileItRings) {
  using State = webrtc::PeerConnectionInterface::PeerConnectionState;
  auto controller = engine("controller");
  auto host = engine("host");
  ASSERT_TRUE(call_test::connectCall(*controller, *host));
  const uint64_t ended = holderOf(*host, controller->key());
  ASSERT_NE(ended, 0u);
  ASSERT_EQ(controller->engine.hangupPeer(), 0);
  ASSERT_TRUE(host->handler.waitFor("onUserLeave " + controller->key() + " 0"));
  ASSERT_TRUE(controller->handler.waitFor("onUserLeave " + host->key() + " 0"));
  controller->handler.clear();
  host->handler.clear();

  ASSERT_EQ(controller->engine.callPeer(host->id(), ChannelMediaOptions()), 0);
  ASSERT_TRUE(host->handler.waitFor("onIncomingCall " + controller->key()));
  const std::string key = controller->key();
  for (State state : {State::kConnecting, State::kConnected, State::kDisconnected, State::kFailed, State::kClosed}) {
    host->engine.postToControlQueue(
        [&host, key, state, ended] { host->engine.onHolderStateChanged(key, state, ended); });
  }
  test_support::flushControl(host->engine);
  test_support::flushCallbacks(host->engine);
  EXPECT_EQ(host->handler.count("onConnectionStateChanged"), 0u);
  EXPECT_EQ(host->handler.count("onUserLeave"), 0u);
  EXPECT_EQ(host->onControl<int>([&] { return host->engine.peerCall().peerId; }), controller->id());

  ASSERT_EQ(host->engine.answerPeerCall(controller->id(), true), 0);
  EXPECT_TRUE(controller->handler.waitFor("onConnectionStateChanged 2 0 " + host->key()));
  EXPECT_TRUE(host->handler.waitFor("onConnectionStateChanged 2 0 " + controller->key()));
  EXPECT_EQ(controller->handler.count("onUserLeave"), 0u);
}

TEST_F(OneToOneCallTest, CallingWithoutThePeerServerReportsNotConnected) {
  CallEngine lonely("lonely");
  EngineConfig config;
  ASSERT_EQ(lonely.engine.initialize(config), 0);
  ASSERT_EQ(lonely.engine.callPeer(5, ChannelMediaOptions()), 0);
  EXPECT_TRUE(lonely.handler.waitFor("onError 4 Not connected to PeerServer"));
}

TEST_F(OneToOneCallTest, CutTrafficInAPrivateNetworkRecoversWithinFifteenSeconds) {
  if (!call_test::inPrivateNetwork()) {
    GTEST_SKIP() << "needs root: cutting traffic runs in a network namespace of the test's own";
  }
  auto controller = engine("controller");
  auto host = engine("host");
  ASSERT_TRUE(call_test::connectCall(*controller, *host));
  controller->handler.clear();

  // A token bucket of one byte a second on the only interface: nothing gets through.
  ASSERT_EQ(std::system("tc qdisc add dev lo root tbf rate 8bit burst 100 limit 1"), 0);
  const bool dropped = controller->handler.waitFor("onConnectionStateChanged 3 0 " + host->key(), 1,
                                                   std::chrono::seconds(20));
  ASSERT_EQ(std::system("tc qdisc del dev lo root"), 0);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(controller->handler.waitFor("onConnectionStateChanged 2 0 " + host->key(), 1, std::chrono::seconds(15)));
  EXPECT_EQ(controller->handler.count("onError"), 0u);
  EXPECT_EQ(controller->handler.count("onUserLeave"), 0u);
}

}  // namespace
}  // namespace halvo
