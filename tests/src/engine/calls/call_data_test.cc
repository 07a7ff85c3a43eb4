/*
 * Connects two real engines of one process through a local peer server and checks what passes
 * between them: input events, text messages, cursor updates and byte blocks, and which audio
 * devices a call uses. One side sends; the other side's callbacks store what arrives, so each test
 * waits for the expected arrivals before reading them. The media factories are process-wide state,
 * set before the engines are created and cleared after they are destroyed.
 */
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/interactive_engine_impl.h"
#include "gtest/gtest.h"
#include "tests/src/engine/calls/call_test_support.h"
#include "tests/src/engine/engine_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_server.h"
#include "tests/support/start_status.h"
#include "tools/peer_server/peer_server.h"

namespace halvo {
namespace {

using call_test::CallEngine;

// A controller and a host in a connected call.
class CallDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::setEngineMediaFactories(call_test::loopbackMedia());
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;
    controller_ = std::make_unique<CallEngine>("controller");
    host_ = std::make_unique<CallEngine>("host");
    // Both sides must sign in before the call, because the server assigns the ids they dial and
    // answer with.
    ASSERT_TRUE(controller_->signIn(server_));
    ASSERT_TRUE(host_->signIn(server_));
    ASSERT_TRUE(call_test::connectCall(*controller_, *host_));
    // The data channels open with the connection; the control channel reports it.
    ASSERT_TRUE(waitForOpenChannel(*controller_));
    ASSERT_TRUE(waitForOpenChannel(*host_));
  }
  void TearDown() override {
    // Destroying an engine releases it, which has to happen while the server still exists and
    // before the factories are cleared.
    controller_.reset();
    host_.reset();
    internal::setEngineMediaFactories({});
  }

  static bool waitForOpenChannel(CallEngine& side) {
    // Each holder logs its channels opening; the other side's lines wake this wait too, so the
    // channel is looked at again after every such line.
    test_support::LogCapture log;
    const auto deadline = std::chrono::steady_clock::now() + call_test::kCallWait;
    while (std::chrono::steady_clock::now() < deadline) {
      // A negative amount means there is no open channel; after a hangup the same call returns -1.
      if (side.engine.dataBufferedAmount("", "") >= 0) return true;
      // The short timeout covers a channel that opened before the capture began or just before
      // clear(): no new line would come, but the next pass finds it by its buffered amount.
      log.waitFor("]: DataChannel(bulk) state: open", std::chrono::milliseconds(100));
      log.clear();
    }
    return false;
  }

  test_support::ScopedInternalConfig config_;
  peer_server::PeerServer server_;
  // Held by pointer so that TearDown can end the engines ahead of the other members.
  std::unique_ptr<CallEngine> controller_;
  std::unique_ptr<CallEngine> host_;
};

TEST_F(CallDataTest, InputEventsOfEveryTypeReachTheHostInOrder) {
  const std::vector<std::string> events = {
      R"({"t":1,"x":100,"y":50,"w":1280,"h":720})",
      R"({"t":2,"b":1,"a":1})",
      R"({"t":2,"b":1,"a":0})",
      R"({"t":3,"dx":0,"dy":-120})",
      R"({"t":4,"k":65,"a":1,"m":2})",
      R"({"t":4,"k":65,"a":0,"m":2})",
      R"({"t":5,"text":"粘贴 text"})",
      R"({"t":6,"w":1280,"h":720,"p":[[0,10,20],[1,30,40]]})",
  };
  // 25 rounds of 8 events make 200 sends, enough for reordering between rounds to show.
  for (int round = 0; round < 25; ++round) {
    for (const std::string& event : events) controller_->engine.sendInputEvent(host_->key(), event, "", true, false);
  }
  ASSERT_TRUE(host_->waitForInputs(events.size() * 25));
  const auto received = host_->inputs();
  // The wait ends at 200 or more, so this exact count is what catches duplicates.
  ASSERT_EQ(received.size(), events.size() * 25);
  for (size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i].first, controller_->key());
    // The expected event follows from the position alone: item 17 must be events[1], since 17 % 8
    // is 1.
    EXPECT_EQ(received[i].second, events[i % events.size()]) << i;
  }
}

TEST_F(CallDataTest, MessagesAndCursorUpdatesArriveAsTextEvents) {
  // With an empty peer the message goes to the other side of the call; the non-ASCII text must
  // arrive unchanged.
  EXPECT_EQ(controller_->engine.sendMessage("scr:set=1 你好", "", ""), 0);
  EXPECT_TRUE(host_->handler.waitFor("onMessageReceived " + controller_->key() + " scr:set=1 你好"));
  // A message addressed to a peer that is not in the call has no route.
  EXPECT_EQ(controller_->engine.sendMessage("lost", "999999", ""), 4);

  CursorUpdate update;
  update.x = 10;
  update.y = 20;
  update.visible = true;
  update.shapeId = 7;
  host_->engine.sendCursorUpdate(update);
  update.hasShape = true;
  update.width = update.height = 1;
  update.pixels = {1, 2, 3, 4};
  host_->engine.sendCursorUpdate(update);
  // Both updates travel as ordinary messages with a "cursor:" prefix, so the wait asks for two of
  // them before the list is indexed.
  ASSERT_TRUE(controller_->handler.waitFor("onMessageReceived " + host_->key() + " cursor:", 2));
  const auto cursors = controller_->handler.eventsStartingWith("onMessageReceived " + host_->key() + " cursor:");
  EXPECT_EQ(cursors[0], "onMessageReceived " + host_->key() + " cursor:10|20|1|7");
  // With a shape, the text goes on after the shape id: size 1 by 1, two zeros, then the pixel
  // bytes 1, 2, 3, 4 in Base64, where 1, 2, 3 give "AQID" and 4 gives "BA==".
  EXPECT_EQ(cursors[1], "onMessageReceived " + host_->key() + " cursor:10|20|1|7|1|1|0|0|AQIDBA==");
}

TEST_F(CallDataTest, BlocksUpToSixtyFourKilobytesArriveWhole) {
  std::vector<uint8_t> block(65536);
  // Neighbouring bytes differ (7, 138, 13, ...), so a block shifted by one byte would not compare
  // equal.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131 + 7);
  EXPECT_EQ(controller_->engine.sendData(block.data(), block.size(), host_->key(), true, ""), 0);
  const uint8_t one = 42;
  // Sent right behind the largest block, this single byte must arrive second and as a block of its
  // own.
  EXPECT_EQ(controller_->engine.sendData(&one, 1, "", true, ""), 0);
  ASSERT_TRUE(host_->waitForData(2));
  const auto received = host_->data();
  EXPECT_EQ(received[0].first, controller_->key());
  EXPECT_EQ(received[0].second, block);
  EXPECT_EQ(received[1].second, std::vector<uint8_t>{42});

  test_support::LogCapture log;
  std::vector<uint8_t> tooBig(65537);
  // The call is still connected, so the 1 comes from the size, one byte over the limit; a missing
  // route gives 4 instead.
  EXPECT_EQ(controller_->engine.sendData(tooBig.data(), tooBig.size(), host_->key(), true, ""), 1);
  EXPECT_TRUE(log.contains("sendData rejected: 65537 bytes exceeds the 65536-byte limit"));
  EXPECT_EQ(controller_->engine.sendData(nullptr, 0, "", true, ""), 1);
}

TEST_F(CallDataTest, NothingIsSentOutsideACall) {
  ASSERT_EQ(controller_->engine.hangupPeer(), 0);
  ASSERT_TRUE(host_->handler.waitFor("onUserLeave " + controller_->key() + " 0"));
  // The host's event says nothing about the controller's progress, so work still queued on the
  // controller's control queue is run before the sends are tried.
  test_support::flushControl(controller_->engine);
  const uint8_t byte = 1;
  EXPECT_EQ(controller_->engine.sendData(&byte, 1, "", true, ""), 4);
  EXPECT_EQ(controller_->engine.sendMessage("hi", "", ""), 4);
  EXPECT_EQ(controller_->engine.dataBufferedAmount("", ""), -1);
}

}  // namespace
}  // namespace halvo

namespace halvo {
namespace {

TEST(CallAudioTest, CallsUseThePlatformAudioModuleOfTheSoundServer) {
  test_support::PulseServer pulse;
  // Comes before the factories are installed, so a skipped test leaves no process-wide setting
  // behind.
  TOVRELA_START_OR_SKIP(pulse.start({{"tovrela_sink"}}));
  internal::setEngineMediaFactories(call_test::loopbackMedia());
  test_support::ScopedInternalConfig config;
  peer_server::PeerServer server;
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  // Opened before the engines exist, because the line about the audio module is written while they
  // are set up and connected.
  test_support::LogCapture log;
  {
    // The inner scope ends both engines before the factories are cleared below.
    CallEngine controller("controller");
    CallEngine host("host");
    ASSERT_TRUE(controller.signIn(server));
    ASSERT_TRUE(host.signIn(server));
    ASSERT_TRUE(call_test::connectCall(controller, host));
    EXPECT_TRUE(log.contains("platform default ADM created"));
    // The engine lists the sound server's devices under the library's ids.
    const std::vector<AudioDeviceInfo> speakers = controller.engine.getAudioDevices(false);
    ASSERT_EQ(speakers.size(), 1u);
    EXPECT_EQ(speakers[0].id, "tovrela_sink");
    EXPECT_TRUE(speakers[0].isDefault);
    EXPECT_EQ(speakers[0].kind, 0);
    // The stack's module names its devices by their description ("Null Output"), after an entry
    // for the sound server's default: the id finds the device through its description.
    EXPECT_EQ(controller.engine.applyPlaybackDevice("tovrela_sink"), 0);
    // Index 0 is the entry for the server's default, so the only sink is at index 1.
    EXPECT_TRUE(log.contains("Playout device switched to index 1"));
    // A description is not accepted as an id: it fails with 1, just like a name no device has.
    EXPECT_EQ(controller.engine.applyPlaybackDevice("Null Output"), 1);
    EXPECT_EQ(controller.engine.applyPlaybackDevice("no-such-sink"), 1);
  }
  internal::setEngineMediaFactories({});
}

}  // namespace
}  // namespace halvo
