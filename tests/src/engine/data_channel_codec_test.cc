#include "engine/data_channel_codec.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace halvo {
namespace {

TEST(DataChannelCodecTest, InputEventShapesFollowTheTypeTable) {
  struct Case {
    const char* json;
    bool input;
  };
  const Case cases[] = {
      {R"({"t":1,"x":5,"y":5,"w":10,"h":10})", true},
      {R"({"t":1,"x":5,"y":5,"w":10})", false},  // no "h"
      {R"({"t":1.0,"x":5,"y":5,"w":10,"h":10})", false},  // "t" must be an integer
      {R"({"t":257,"x":5,"y":5,"w":10,"h":10})", true},   // taken as 8 bits: type 1
      {R"({"t":1,"x":"5","y":5,"w":10,"h":10})", false},
      {R"({"t":2,"b":1,"a":1})", true},
      {R"({"t":2,"b":1})", false},
      {R"({"t":3,"dx":0.5,"dy":-1})", true},
      {R"({"t":4,"k":65,"a":1,"m":0})", true},
      {R"({"t":4,"k":65,"a":1})", false},
      {R"({"t":5,"text":"hi"})", true},
      {R"({"t":5,"text":5})", false},
      {R"({"t":6,"w":100,"h":50,"p":[[0,1,2],[1,99,49]]})", true},
      {R"({"t":6,"w":100,"h":50,"p":[]})", true},
      {R"({"t":6,"w":100,"h":50,"p":[[1,0,0],[1,5,5]]})", false},  // repeated id
      {R"({"t":6,"w":100,"h":50,"p":[[0,100,0]]})", false},        // x not below w
      {R"({"t":6,"w":0,"h":50,"p":[]})", false},
      {R"({"t":6,"w":32768,"h":50,"p":[]})", false},
      {R"({"t":6,"w":100,"h":50,"p":[[0,1]]})", false},
      {R"({"t":6,"w":100,"h":50,"p":[[256,1,1]]})", false},
      {R"({"t":7})", false},
      {R"([1,2])", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isInputEventJson(nlohmann::json::parse(c.json)), c.input) << c.json;
  }
}

TEST(DataChannelCodecTest, TouchEventsHoldAtMostTenDistinctPoints) {
  nlohmann::json touch = {{"w", 1920}, {"h", 1080}, {"p", nlohmann::json::array()}};
  for (int i = 0; i < 10; ++i) touch["p"].push_back({i, i * 10, i * 5});
  TouchEvent event;
  ASSERT_TRUE(parseTouchEvent(touch, &event));
  EXPECT_EQ(event.width, 1920);
  EXPECT_EQ(event.pointCount, 10);
  EXPECT_EQ(event.points[9].x, 90);
  touch["p"].push_back({10, 1, 1});
  EXPECT_FALSE(parseTouchEvent(touch, &event));
}

TEST(DataChannelCodecTest, StrictBase64RefusesWhatTheEncoderNeverWrites) {
  std::vector<uint8_t> bytes;
  for (const char* bad : {"abc", "ab=c", "a===", "QR==", "QUI=x===", "QU*=", "Q U="}) {
    EXPECT_FALSE(base64DecodeStrict(bad, &bytes)) << bad;
  }
  EXPECT_TRUE(base64DecodeStrict("", &bytes));
  EXPECT_TRUE(bytes.empty());
  for (size_t size : {1u, 2u, 3u, 4u, 255u, 256u}) {
    std::vector<uint8_t> original(size);
    for (size_t i = 0; i < size; ++i) original[i] = static_cast<uint8_t>(i * 37 + 11);
    const std::string text = base64Encode(original.data(), original.size());
    EXPECT_EQ(text.size() % 4, 0u);
    ASSERT_TRUE(base64DecodeStrict(text, &bytes)) << text;
    EXPECT_EQ(bytes, original);
  }
  EXPECT_EQ(base64Encode(reinterpret_cast<const uint8_t*>("hello"), 5), "aGVsbG8=");
}

TEST(DataChannelCodecTest, ControlMessagesPutTheSubChannelFirstAndKeepUtf8) {
  std::string text;
  ASSERT_TRUE(buildControlMessage("user", "hello", &text));
  EXPECT_EQ(text, R"({"ch":"user","m":"hello"})");
  ASSERT_TRUE(buildControlMessage("user", "你好 \"q\"", &text));
  EXPECT_EQ(text, "{\"ch\":\"user\",\"m\":\"你好 \\\"q\\\"\"}");
  EXPECT_FALSE(buildControlMessage("user", std::string("\xff\xfe"), &text));
}

TEST(DataChannelCodecTest, CursorTextCarriesTheShapeOnlyWhenThereIsOne) {
  CursorUpdate update;
  update.x = 10;
  update.y = 20;
  update.visible = true;
  update.shapeId = 7;
  EXPECT_EQ(cursorUpdateText(update), "10|20|1|7");
  update.hasShape = true;
  EXPECT_EQ(cursorUpdateText(update), "10|20|1|7");  // a shape without pixels is not sent
  update.width = 1;
  update.height = 1;
  update.hotspotX = 0;
  update.hotspotY = 0;
  update.pixels = {1, 2, 3, 4};
  EXPECT_EQ(cursorUpdateText(update), "10|20|1|7|1|1|0|0|AQIDBA==");
}

}  // namespace
}  // namespace halvo
