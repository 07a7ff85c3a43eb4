// The wire form of input events between engines, which peers of other builds read and write.
#include "c_api/input_payload.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halvo::capi {
namespace {

HalvoTouchEvent touchOf(int16_t width, int16_t height, std::vector<HalvoTouchPoint> points) {
  HalvoTouchEvent event;
  std::memset(&event, 0, sizeof(event));
  event.width = width;
  event.height = height;
  event.count = static_cast<uint8_t>(points.size());
  for (size_t i = 0; i < points.size() && i < 10; ++i) event.points[i] = points[i];
  return event;
}

TEST(InputPayloadTest, EncodesEveryEventAsCompactJsonWithSortedMembers) {
  EXPECT_EQ(R"({"a":1,"k":65,"m":2,"t":4})", encodeKeyboard({65, 1, 2}));
  EXPECT_EQ(R"({"a":0,"k":65535,"m":255,"t":4})", encodeKeyboard({65535, 0, 255}));
  EXPECT_EQ(R"({"h":1080,"t":1,"w":1920,"x":-5,"y":10})", encodeMouseMove({-5, 10, 1920, 1080}));
  EXPECT_EQ(R"({"a":1,"b":0,"t":2})", encodeMouseButton({0, 1}));
  EXPECT_EQ(R"({"a":1,"b":3,"t":2})", encodeMouseButton({3, 7}));
  EXPECT_EQ(R"({"dx":-1,"dy":120,"t":3})", encodeMouseScroll({-1, 120}));
  EXPECT_EQ("{\"t\":5,\"text\":\"h\xc3\xa9llo \\\"q\\\"\"}", encodeClipboard("h\xc3\xa9llo \"q\""));
  EXPECT_EQ(R"({"h":100,"p":[],"t":6,"w":100})", encodeTouch(touchOf(100, 100, {})));
  EXPECT_EQ(R"({"h":50,"p":[[1,0,49],[200,99,0]],"t":6,"w":100})",
            encodeTouch(touchOf(100, 50, {{1, 0, 0, 49}, {200, 0, 99, 0}})));
}

TEST(InputPayloadTest, ClipboardTextThatIsNotUtf8CannotBeEncoded) {
  EXPECT_ANY_THROW(encodeClipboard("bad \xff text"));
}

TEST(InputPayloadTest, TouchEventsAreCheckedBeforeSending) {
  EXPECT_TRUE(isValidTouchEvent(touchOf(100, 100, {})));
  EXPECT_TRUE(isValidTouchEvent(touchOf(100, 100, {{1, 0, 99, 99}, {2, 0, 0, 0}})));
  EXPECT_FALSE(isValidTouchEvent(touchOf(0, 100, {})));
  EXPECT_FALSE(isValidTouchEvent(touchOf(100, 100, {{1, 0, 10, 10}, {1, 0, 20, 20}})));  // same id
  EXPECT_FALSE(isValidTouchEvent(touchOf(100, 100, {{1, 0, 100, 10}})));                 // x == width
  EXPECT_FALSE(isValidTouchEvent(touchOf(100, 100, {{1, 0, 10, -1}})));
  HalvoTouchEvent tooMany = touchOf(100, 100, {});
  tooMany.count = 11;
  EXPECT_FALSE(isValidTouchEvent(tooMany));
}

TEST(InputPayloadTest, DecodesWhatItEncodes) {
  const DecodedInputEvent key = decodeInputPayload(encodeKeyboard({65, 1, 2}));
  ASSERT_EQ(HALVO_INPUT_KEYBOARD, key.type);
  EXPECT_EQ(65, key.keyboard.key);
  EXPECT_EQ(1, key.keyboard.down);
  EXPECT_EQ(2, key.keyboard.modifiers);
  EXPECT_EQ(&key.keyboard, key.eventPointer());

  const DecodedInputEvent move = decodeInputPayload(encodeMouseMove({-5, 10, 1920, 1080}));
  ASSERT_EQ(HALVO_INPUT_MOUSE_MOVE, move.type);
  EXPECT_EQ(-5, move.move.x);
  EXPECT_EQ(1080, move.move.h);

  const DecodedInputEvent touch = decodeInputPayload(encodeTouch(touchOf(100, 50, {{4, 0, 1, 2}, {9, 0, 3, 4}})));
  ASSERT_EQ(HALVO_INPUT_TOUCH, touch.type);
  EXPECT_EQ(2, touch.touch.count);
  EXPECT_EQ(9, touch.touch.points[1].id);
  EXPECT_EQ(4, touch.touch.points[1].y);

  const DecodedInputEvent text = decodeInputPayload(encodeClipboard("h\xc3\xa9llo"));
  ASSERT_EQ(HALVO_INPUT_CLIPBOARD, text.type);
  EXPECT_STREQ("h\xc3\xa9llo", static_cast<const char*>(text.eventPointer()));
}

TEST(InputPayloadTest, MissingMembersReadAsZeroAndWrongKindsDecodeToNothing) {
  const DecodedInputEvent button = decodeInputPayload(R"({"t":2})");
  ASSERT_EQ(HALVO_INPUT_MOUSE_BUTTON, button.type);
  EXPECT_EQ(0, button.button.button);
  EXPECT_EQ(0, button.button.down);
  EXPECT_EQ(HALVO_INPUT_CLIPBOARD, decodeInputPayload(R"({"t":5})").type);
  EXPECT_EQ(1, decodeInputPayload(R"({"a":-3,"k":1,"t":4})").keyboard.down);

  struct Case {
    const char* payload;
    const char* why;
  };
  const std::vector<Case> refused = {
      {R"({"t":4,"k":"A"})", "key as a string"},
      {"not json", "not JSON"},
      {"[4]", "not an object"},
      {R"({"k":65})", "no type"},
      {R"({"t":"4","k":65})", "type as a string"},
      {R"({"t":9})", "unknown type"},
      {R"({"t":1,"x":1.5})", "fraction"},
      {R"({"t":5,"text":7})", "text as a number"},
      {R"({"h":10,"p":[[1,0,0],[2,0,0],[3,0,0],[4,0,0],[5,0,0],[6,0,0],[7,0,0],[8,0,0],[9,0,0],[10,0,0],[11,0,0]],"t":6,"w":10})",
       "eleven touch points"},
      {R"({"h":10,"p":[[1,10,0]],"t":6,"w":10})", "touch point outside the surface"},
      {R"({"h":10,"p":[[1,0,0],[1,2,2]],"t":6,"w":10})", "repeated touch id"},
  };
  for (const Case& row : refused) {
    const DecodedInputEvent event = decodeInputPayload(row.payload);
    EXPECT_EQ(0, event.type) << row.why;
    EXPECT_EQ(nullptr, event.eventPointer()) << row.why;
  }
}

}  // namespace
}  // namespace halvo::capi
