/*
 * Pins the JSON text that MessageCodec writes and the fields it reads back, along with the masking
 * of secrets for logs. The encoder tests build messages from one fixed client identity, blank out
 * the clock reading and compare whole strings, so key order and omitted fields count too. The
 * decoder and masking tests run tables of inputs against expected results. The tests share no
 * state and need no server.
 */
#include "signaling/message_codec.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace halvo {
namespace {

// These values are spelled out again in envelope() and in the context text of the golden test, so
// a change here has to be made there as well.
SignalingClientInfo testInfo() {
  SignalingClientInfo info;
  info.vhost = "vh";
  info.channelName = "room1";
  info.userId = "u1";
  info.callType = 2;
  info.sdkVersion = "1.0.0";
  info.deviceModel = "box";
  info.osVersion = "12";
  return info;
}

// The encoding with its clock reading replaced by 0.
std::string masked(const std::string& text) {
  // Matches a bare number only. A timestamp written as a quoted string would stay unmasked and
  // fail the comparison with the golden text.
  return std::regex_replace(text, std::regex("\"timestamp\":[0-9]+"), "\"timestamp\":0");
}

// Builds the expected text with its keys in alphabetical order and no spaces. The seq is fixed at
// 7, so the golden cases have to pass 7 to their encoder. The payload is inserted as it stands and
// must already be compact JSON with sorted keys.
std::string envelope(const std::string& type, const std::string& to, const std::string& payload) {
  return "{\"callType\":2,\"channelName\":\"room1\",\"from\":\"u1\",\"payload\":" + payload +
         ",\"protocolVersion\":1,\"seq\":7,\"timestamp\":0,\"to\":\"" + to + "\",\"type\":\"" + type +
         "\",\"vhost\":\"vh\"}";
}

struct GoldenCase {
  const char* name;
  std::string encoded;
  std::string expected;
};

TEST(MessageCodecTest, EncodersWriteTheGoldenTexts) {
  const SignalingClientInfo info = testInfo();
  const std::string context =
      "\"context\":{\"deviceModel\":\"box\",\"osVersion\":\"12\",\"platform\":\"windows\",\"sdk\":\"windows-native\","
      "\"sdkVersion\":\"1.0.0\"}";
  // The last two arguments of encodeJoin and encodeControl are three-state: -1 leaves the field
  // out, 0 writes false and 1 writes true. So encodeControl with 0, 1 gives lowStream false and
  // publishing true. An empty mid, channel or target is handled per field: mid and ch disappear,
  // while "to" stays as an empty string. With video off, an empty source becomes "camera" and an
  // empty reason "user"; with video on, the reason is dropped. The needVer of 9000000000 does not
  // fit in 32 bits and must come through unshortened.
  const GoldenCase cases[] = {
      {"auth", MessageCodec::encodeAuth(info, 7, "tk"), envelope("AUTH", "", "{\"token\":\"tk\"}")},
      {"join plain", MessageCodec::encodeJoin(info, 7, false, -1, -1),
       envelope("JOIN", "", "{" + context + ",\"reconnect\":false}")},
      {"join publishing false", MessageCodec::encodeJoin(info, 7, true, 1, 0),
       envelope("JOIN", "",
                "{" + context + ",\"lowStream\":true,\"publishLimit\":1,\"publishing\":false,\"reconnect\":true,"
                                "\"roomSync\":2}")},
      {"leave", MessageCodec::encodeLeave(info, 7, "CLIENT_LEAVE"),
       envelope("LEAVE", "", "{\"reason\":\"CLIENT_LEAVE\"}")},
      {"offer with mid", MessageCodec::encodeOffer(info, 7, "u2", "v=0", "0"),
       envelope("OFFER", "u2", "{\"mid\":\"0\",\"sdp\":\"v=0\"}")},
      {"offer no mid, no target", MessageCodec::encodeOffer(info, 7, "", "v=0", ""),
       envelope("OFFER", "", "{\"sdp\":\"v=0\"}")},
      {"answer", MessageCodec::encodeAnswer(info, 7, "u2", "v=0", ""), envelope("ANSWER", "u2", "{\"sdp\":\"v=0\"}")},
      {"ice", MessageCodec::encodeIce(info, 7, "u2", "candidate:1", "video", 1),
       envelope("ICE", "u2", "{\"candidate\":\"candidate:1\",\"sdpMLineIndex\":1,\"sdpMid\":\"video\"}")},
      {"ice no mid", MessageCodec::encodeIce(info, 7, "u2", "c", "", 0),
       envelope("ICE", "u2", "{\"candidate\":\"c\",\"sdpMLineIndex\":0}")},
      {"audio control", MessageCodec::encodeAudioControl(info, 7, true), envelope("CONTROL", "", "{\"audio\":true}")},
      {"control video on", MessageCodec::encodeControl(info, 7, true, true, "screen", "ignored", -1, -1),
       envelope("CONTROL", "", "{\"audio\":true,\"video\":true,\"videoSource\":\"screen\"}")},
      {"control video off defaults", MessageCodec::encodeControl(info, 7, false, false, "", "", 0, 1),
       envelope("CONTROL", "",
                "{\"audio\":false,\"lowStream\":false,\"publishing\":true,\"video\":false,\"videoOffReason\":\"user\","
                "\"videoSource\":\"camera\"}")},
      {"message", MessageCodec::encodeMessage(info, 7, "hi", "u2", "user"),
       envelope("MESSAGE", "u2", "{\"ch\":\"user\",\"message\":\"hi\"}")},
      {"message to room", MessageCodec::encodeMessage(info, 7, "hi", "", ""),
       envelope("MESSAGE", "", "{\"message\":\"hi\"}")},
      {"admin ack", MessageCodec::encodeAdminAck(info, 7, "cmd-1", true, false, "applied"),
       envelope("ADMIN_ACK", "",
                "{\"commandId\":\"cmd-1\",\"publishAudioAllowed\":true,\"publishVideoAllowed\":false,"
                "\"result\":\"applied\"}")},
      {"room sync", MessageCodec::encodeRoomSync(info, 7, "e1", 9000000000LL, true),
       envelope("ROOM_SYNC", "", "{\"fresh\":true,\"needVer\":9000000000,\"roomEpoch\":\"e1\"}")},
      {"ping", MessageCodec::encodePing(info, 7), envelope("PING", "", "{}")},
      {"raw utf-8", MessageCodec::encodeMessage(info, 7, "\xe4\xbd\xa0\xe5\xa5\xbd", "", ""),
       envelope("MESSAGE", "", "{\"message\":\"\xe4\xbd\xa0\xe5\xa5\xbd\"}")},
  };
  for (const GoldenCase& c : cases) {
    // Only the encoded side is masked, since the expected text already carries a timestamp of 0.
    EXPECT_EQ(masked(c.encoded), c.expected) << c.name;
  }
}

TEST(MessageCodecTest, InvalidUtf8ProducesNoText) {
  // The byte 0xff can't occur in UTF-8. The encoder answers with an empty string instead of
  // throwing or sending a repaired text.
  EXPECT_EQ(MessageCodec::encodeMessage(testInfo(), 1, "bad \xff byte", "", ""), "");
  SignalingClientInfo info = testInfo();
  // 0xc3 opens a two-byte sequence that never continues. Here the bad byte sits in the envelope's
  // "from" field, so the check has to cover more than the payload.
  info.userId = "\xc3";
  EXPECT_EQ(MessageCodec::encodePing(info, 1), "");
}

TEST(MessageCodecTest, TwoEncodingsDifferOnlyInTheTimestamp) {
  const std::string first = MessageCodec::encodeJoin(testInfo(), 3, false, -1, 1);
  const std::string second = MessageCodec::encodeJoin(testInfo(), 3, false, -1, 1);
  EXPECT_EQ(masked(first), masked(second));
  // Without this check the comparison above would also pass if the encoder wrote no timestamp at
  // all.
  EXPECT_NE(first.find("\"timestamp\":"), std::string::npos);
}

// The expected result of one decode. Fields that are absent from the text or have the wrong type
// are expected as an empty string, or 0 for seq.
struct DecodeCase {
  const char* text;
  const char* type;
  const char* from;
  const char* to;
  const char* channel;
  const char* payload;
  int64_t seq;
};

TEST(MessageCodecTest, DecodeTable) {
  // A seq given as a string is read like a leading integer: " -42abc" gives -42, "x42" gives 0,
  // and a value beyond 64 bits gives 0 rather than a clamped number. Fractions are cut toward
  // zero, so -42.9 becomes -42. A payload survives only as an object and is rewritten compactly
  // with sorted keys, so {"b":1,"a":[1,2]} comes back with "a" first; an empty object stays "{}",
  // which differs from no payload. A frame that is not one valid JSON object leaves all fields at
  // their defaults.
  const DecodeCase cases[] = {
      {R"({"type":"JOIN_OK","from":"s","to":"u1","channelName":"r","seq":5,"payload":{"b":1,"a":[1,2]}})",
       "JOIN_OK", "s", "u1", "r", R"({"a":[1,2],"b":1})", 5},
      {R"({"type":"PONG","seq":"42"})", "PONG", "", "", "", "", 42},
      {R"({"type":"PONG","seq":" -42abc"})", "PONG", "", "", "", "", -42},
      {R"({"type":"PONG","seq":"x42"})", "PONG", "", "", "", "", 0},
      {R"({"type":"PONG","seq":"99999999999999999999"})", "PONG", "", "", "", "", 0},
      {R"({"type":"PONG","seq":42.9})", "PONG", "", "", "", "", 42},
      {R"({"type":"PONG","seq":-42.9})", "PONG", "", "", "", "", -42},
      {R"({"type":"PONG","seq":true})", "PONG", "", "", "", "", 0},
      {R"({"type":"X","payload":"text"})", "X", "", "", "", "", 0},
      {R"({"type":"X","payload":[1]})", "X", "", "", "", "", 0},
      {R"({"type":"X","payload":{}})", "X", "", "", "", "{}", 0},
      {R"({"type":"X","payload":{"m":"你好"}})", "X", "", "", "", "{\"m\":\"你好\"}", 0},
      {R"({"type":5,"from":7,"to":null,"channelName":[]})", "", "", "", "", "", 0},
      {R"([{"type":"JOIN_OK"}])", "", "", "", "", "", 0},
      {"not json", "", "", "", "", "", 0},
      {R"({"type":"X"} // comment)", "", "", "", "", "", 0},
      // A number too large for a double is refused like any malformed frame, not thrown.
      {R"({"type":"JOIN_OK","protocolVersion":1e999})", "", "", "", "", "", 0},
      {R"({"type":"X","payload":{"n":-2e400}})", "", "", "", "", "", 0},
  };
  for (const DecodeCase& c : cases) {
    const SignalingMessage message = MessageCodec::decode(c.text);
    EXPECT_EQ(message.type, c.type) << c.text;
    EXPECT_EQ(message.from, c.from) << c.text;
    EXPECT_EQ(message.to, c.to) << c.text;
    EXPECT_EQ(message.channelName, c.channel) << c.text;
    EXPECT_EQ(message.payload, c.payload) << c.text;
    EXPECT_EQ(message.seq, c.seq) << c.text;
  }
}

TEST(MessageCodecTest, MaskSecretsHidesTokensCredentialsAndIcePasswords) {
  // A value ends at the delimiter of its surroundings: "&" in a URL, the line break in SDP, the
  // escaped \r inside a JSON string, or the closing quote. Names must match as a whole, so
  // "monkey=1" is left alone although it ends in "key", and so is "tokens=2". The ICE user
  // fragment and the TURN username stay readable.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"ws://h/ws?token=abc&x=1", "ws://h/ws?token=***&x=1"},
      {"http://h/whip?app=1&key=k1", "http://h/whip?app=1&key=***"},
      {"a=ice-ufrag:u\r\na=ice-pwd:secretpw\r\n", "a=ice-ufrag:u\r\na=ice-pwd:***\r\n"},
      {R"({"sdp":"v=0\r\na=ice-pwd:pw\r\n"})", R"({"sdp":"v=0\r\na=ice-pwd:***\r\n"})"},
      {R"({"turn":{"credential":"c1","username":"u"},"token":"t"})",
       R"({"turn":{"credential":"***","username":"u"},"token":"***"})"},
      {"monkey=1&tokens=2", "monkey=1&tokens=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskSecrets(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace halvo
