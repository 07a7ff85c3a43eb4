// The library's C callbacks: what each copies and posts, the input gate on the library's input
// thread, and the remote-screen thumbnail.
#include "app/core/library_events.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/host/input/input_gate.h"
#include "tests/app/core/engine_flow_fixture.h"

namespace tvl_test {
namespace {

using namespace tvl;

using LibraryEventsTest = EngineFlowTest;

TEST_F(LibraryEventsTest, CallbacksCopyTheirArgumentsIntoPostedEvents) {
  const HalvoEngineEventCallbacks events = engineEventCallbacks();
  const HalvoPeerServerCallbacks peers = peerServerCallbacks();
  events.on_join_channel_success(nullptr, "room", "u1", 5);
  events.on_connection_state_changed(nullptr, 3, 9);
  events.on_user_leave(nullptr, nullptr, 2);
  events.on_error(nullptr, 104, "Failed to sign in");
  events.on_first_remote_video_frame(nullptr, "7", 0, 0, 12);
  peers.on_peer_server_connected(nullptr, 42);
  peers.on_peer_online(nullptr, 8, "office");
  peers.on_incoming_call(nullptr, 9, "");
  onEngineData(nullptr, "7", "abc", 3);
  onEngineData(nullptr, "7", nullptr, 3);
  onEngineData(nullptr, "7", "abc", 0);
  onEngineData(nullptr, nullptr, "abc", 3);
  EXPECT_EQ(events.on_remote_video_enabled, nullptr);
  EXPECT_EQ(events.on_kicked, nullptr);

  const std::vector<PostedEvent> posted = takePosted();
  ASSERT_EQ(posted.size(), 9u);
  struct Expected {
    int kind;
    std::string subject;
    std::string payload;
    int value1, value2, value3;
  };
  const std::vector<Expected> expected = {
      {kEventJoinedChannel, "room", "u1", 5, 0, 0}, {kEventConnectionState, "", "", 3, 9, 0},
      {kEventUserLeft, "", "", 2, 0, 0},           {kEventError, "Failed to sign in", "", 104, 0, 0},
      {kEventFirstRemoteFrame, "7", "", 0, 0, 12}, {kEventSignedIn, "", "", 42, 0, 0},
      {kEventPeerOnline, "office", "", 8, 0, 0},   {kEventIncomingCall, "", "", 9, 0, 0},
      {kEventData, "7", "abc", 0, 0, 0},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(posted[i].kind, expected[i].kind);
    EXPECT_EQ(posted[i].event->subject, expected[i].subject);
    EXPECT_EQ(posted[i].event->payload, expected[i].payload);
    EXPECT_EQ(posted[i].event->value1, expected[i].value1);
    EXPECT_EQ(posted[i].event->value2, expected[i].value2);
    EXPECT_EQ(posted[i].event->value3, expected[i].value3);
  }
}

TEST_F(LibraryEventsTest, TextMessagesUpToOneMebibyteArePosted) {
  const HalvoEngineEventCallbacks events = engineEventCallbacks();
  const std::string limit(kMaxEngineMessageBytes, 'a');
  const std::string over(kMaxEngineMessageBytes + 1, 'b');
  events.on_message_received(nullptr, "7", limit.c_str());
  events.on_message_received(nullptr, "7", over.c_str());
  events.on_message_received(nullptr, nullptr, "x");
  events.on_message_received(nullptr, "7", nullptr);
  events.on_message_received(nullptr, "7", "");
  const std::vector<PostedEvent> posted = takePosted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].event->payload.size(), kMaxEngineMessageBytes);
  EXPECT_EQ(posted[1].event->payload, "");
}

TEST_F(LibraryEventsTest, PeerListsAreCopiedWhole) {
  const HalvoPeerServerCallbacks peers = peerServerCallbacks();
  HalvoPeerServerInfo list[2];
  memset(list, 0, sizeof(list));
  list[0].peer_id = 3;
  strcpy(list[0].name, "alpha");
  list[0].connected = 1;
  list[1].peer_id = 4;
  peers.on_peer_list(nullptr, list, 2);
  peers.on_peer_list(nullptr, nullptr, 5);
  peers.on_peer_list(nullptr, list, 0);
  const std::vector<PostedEvent> posted = takePosted();
  ASSERT_EQ(posted.size(), 3u);
  ASSERT_EQ(posted[0].event->peers.size(), 2u);
  EXPECT_STREQ(posted[0].event->peers[0].name, "alpha");
  EXPECT_EQ(posted[0].event->peers[1].peer_id, 4);
  EXPECT_TRUE(posted[1].event->peers.empty());
  EXPECT_EQ(posted[1].event->value1, 5);
  EXPECT_TRUE(posted[2].event->peers.empty());
}

TEST_F(LibraryEventsTest, InputIsInjectedOnlyForTheAuthorisedController) {
  HalvoMouseButtonEvent click{1, 1};
  struct Case {
    const char* name;
    int authorised;
    const char* sender;
    bool injected;
  };
  const std::vector<Case> cases = {
      {"authorised controller", 7, "7", true},
      {"before authorisation", -1, "7", false},
      {"another peer", 7, "8", false},
      {"padded id", 7, "07", false},
      {"no sender", 7, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(input_.mutex);
      input_.sent.clear();
    }
    setAuthorisedControllerPeer(c.authorised);
    onEngineInputEvent(nullptr, c.sender, HALVO_INPUT_MOUSE_BUTTON, &click);
    onEngineInputEvent(nullptr, c.sender, HALVO_INPUT_CLIPBOARD, "copied");
    std::lock_guard<std::mutex> lock(input_.mutex);
    EXPECT_EQ(!input_.sent.empty(), c.injected);
    const std::vector<PostedEvent> posted = takePosted();
    ASSERT_EQ(posted.size(), c.injected ? 1u : 0u);
    if (c.injected) {
      EXPECT_EQ(posted[0].kind, kEventClipboardText);
      EXPECT_EQ(posted[0].event->payload, "copied");
      EXPECT_EQ(posted[0].event->subject, "7");
    }
  }
}

TEST_F(LibraryEventsTest, CapsLockFromTheControllerIsInjectedAndNoted) {
  std::vector<bool> notes;
  setCapsLockNotice([&](bool down) { notes.push_back(down); });
  setAuthorisedControllerPeer(7);
  HalvoKeyboardEvent caps{20, 1, 0};
  HalvoKeyboardEvent letter{65, 1, 0};
  onEngineInputEvent(nullptr, "7", HALVO_INPUT_KEYBOARD, &caps);
  caps.down = 0;
  onEngineInputEvent(nullptr, "7", HALVO_INPUT_KEYBOARD, &caps);
  onEngineInputEvent(nullptr, "7", HALVO_INPUT_KEYBOARD, &letter);
  onEngineInputEvent(nullptr, "7", HALVO_INPUT_KEYBOARD, nullptr);
  EXPECT_EQ(notes, (std::vector<bool>{true, false}));
  std::lock_guard<std::mutex> lock(input_.mutex);
  size_t keys = 0;
  for (const InputRecord& record : input_.sent) keys += record.type == InputRecord::Type::kKey ? 1 : 0;
  EXPECT_GE(keys, 3u);
}

struct Plane {
  std::vector<uint8_t> y, u, v;
};

Plane flatFrame(int width, int height, uint8_t y, uint8_t u, uint8_t v) {
  return {std::vector<uint8_t>(width * height, y), std::vector<uint8_t>((width / 2) * (height / 2), u),
          std::vector<uint8_t>((width / 2) * (height / 2), v)};
}

TEST(ThumbnailTest, SizeDarknessAndColours) {
  struct Case {
    const char* name;
    int width, height;
    uint8_t y, u, v;
    bool made;
    int outWidth, outHeight;
    uint8_t b, g, r;
  };
  const std::vector<Case> cases = {
      {"full HD", 1920, 1080, 235, 128, 128, true, 672, 378, 255, 255, 255},
      {"small stays its size", 320, 200, 81, 90, 240, true, 320, 200, 0, 0, 255},
      {"too narrow", 63, 200, 200, 128, 128, false, 0, 0, 0, 0, 0},
      {"too low", 200, 63, 200, 128, 128, false, 0, 0, 0, 0, 0},
      {"black", 640, 480, 16, 128, 128, false, 0, 0, 0, 0, 0},
      {"just dark", 640, 480, 19, 128, 128, false, 0, 0, 0, 0, 0},
      {"just bright enough", 640, 480, 20, 128, 128, true, 640, 480, 5, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plane p = flatFrame(c.width, c.height, c.y, c.u, c.v);
    auto t = makeThumbnail(c.width, c.height, p.y.data(), c.width, p.u.data(), c.width / 2, p.v.data(), c.width / 2);
    ASSERT_EQ(t != nullptr, c.made);
    if (!t) continue;
    EXPECT_EQ(t->width, c.outWidth);
    EXPECT_EQ(t->height, c.outHeight);
    ASSERT_EQ(t->pixels.size(), static_cast<size_t>(c.outWidth * c.outHeight * 4));
    EXPECT_EQ(t->pixels[0], c.b);
    EXPECT_EQ(t->pixels[1], c.g);
    EXPECT_EQ(t->pixels[2], c.r);
    EXPECT_EQ(t->pixels[3], 255);
  }
}

TEST_F(LibraryEventsTest, ThumbnailsComeAtMostEveryFifteenSecondsWhileWanted) {
  const int width = 640, height = 480;
  Plane p = flatFrame(width, height, 120, 128, 128);
  auto frame = [&] {
    onEngineRemoteFrame(nullptr, "7", width, height, p.y.data(), width, p.u.data(), width / 2, p.v.data(), width / 2,
                        0);
    return takePosted().size();
  };
  EXPECT_EQ(frame(), 0u);  // not wanted
  thumbnailWanted().store(true);
  nextThumbnailAt().store(now_ + 3000);
  EXPECT_EQ(frame(), 0u);  // too early
  advance(3000);
  EXPECT_EQ(frame(), 1u);
  EXPECT_EQ(nextThumbnailAt().load(), now_ + kThumbnailIntervalMs);
  advance(kThumbnailIntervalMs - 1);
  EXPECT_EQ(frame(), 0u);
  advance(1);
  EXPECT_EQ(frame(), 1u);
  auto thumbnail = takeThumbnail();
  ASSERT_NE(thumbnail, nullptr);
  EXPECT_EQ(thumbnail->width, 640);
  EXPECT_EQ(takeThumbnail(), nullptr);
}

}  // namespace
}  // namespace tvl_test
