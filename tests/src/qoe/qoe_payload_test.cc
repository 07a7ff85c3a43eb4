#include "qoe/qoe_payload.h"

#include <cmath>
#include <limits>
#include <string>

#include "gtest/gtest.h"

namespace halvo::qoe {
namespace {

TEST(QoePayloadEncoderTest, GoldenBatchByteForByte) {
  setQoeCustomFieldAllowList("");
  setQoeChannel(kQoeBuildChannel);
  QoeBatch batch;
  batch.batchId = "b-1";
  batch.platform = "windows";
  batch.appPackage = "demo.exe";
  batch.appName = "Demo";
  batch.appVersion = "1.2";
  batch.sdkVersion = "3.4.5";
  batch.installId = "inst-1";
  batch.sentTs = 1700000000123;

  QoeRecord start;
  start.type = QOE_SESSION_START;
  start.sessionId = "s1";
  start.seq = 0;
  start.ts = 1700000000000;
  start.sessionType = QOE_RTC_CALL;
  start.fields.set("nan", std::nan(""));
  start.fields.set("protocol", "RTC");
  start.fields.set("roomId", "r1");
  start.fields.set("text", "x\ty\"\\/\x01\x7f\xc3\xa9");
  start.fields.setCustom("threadCount", QoeValue(int64_t{3}));
  start.fields.set("half", 2.5);
  start.fields.set("hundred", 100.0);
  start.fields.set("minusZero", -0.0);
  start.fields.set("tiny", 1e-7);
  start.fields.set("long", 1234.5678901);
  start.fields.set("negative", int64_t{-5});
  start.fields.set("min", std::numeric_limits<int64_t>::min());
  start.fields.set("flag", true);
  start.fields.set("inf", std::numeric_limits<double>::infinity());

  QoeRecord event;
  event.type = QOE_EVENT;
  event.sessionId = "s1";
  event.seq = 1;
  event.ts = 1700000000500;
  event.sessionType = QOE_RTC_CALL;
  event.eventType = "FIRST_VIDEO_FRAME";
  event.fields.set("peerUserId", " bob\t");
  event.fields.set("costMs", 320);
  event.fields.set("seq", 99);

  QoeRecord report;
  report.type = QOE_PERIOD_REPORT;
  report.sessionId = "s2";
  report.seq = 258;
  report.ts = 1700000001000;
  report.sessionType = QOE_RTMP_PUSH;
  report.fields.set("roomId", "r2");
  report.fields.set("uplinkLoss", 0.1);

  batch.records = {start, event, report};
  const std::string expected =
      "{\"schemaVersion\":2,\"batchId\":\"b-1\",\"platform\":\"windows\",\"appPackage\":\"demo.exe\","
      "\"appName\":\"Demo\",\"appVersion\":\"1.2\",\"sdkVersion\":\"3.4.5\",\"installId\":\"inst-1\","
      "\"sentTs\":1700000000123,\"events\":["
      "{\"type\":\"session_start\",\"sessionId\":\"s1\",\"seq\":0,\"ts\":1700000000000,\"sessionType\":\"RTC_CALL\","
      "\"protocol\":\"RTC\",\"roomId\":\"r1\",\"text\":\"x\\ty\\\"\\\\/\\u0001\x7f\xc3\xa9\",\"half\":2.5,"
      "\"hundred\":100,\"minusZero\":0,\"tiny\":0,\"long\":1234.56789,\"negative\":-5,"
      "\"min\":-9223372036854775808,\"flag\":true,"
      "\"recordId\":\"af18d73c039f0f7f794ad3bce2d7568ae0ea9bc2cf8772ceab6f3903a7e4afad\","
      "\"recordScope\":\"SESSION\"},"
      "{\"type\":\"event\",\"sessionId\":\"s1\",\"seq\":1,\"ts\":1700000000500,\"sessionType\":\"RTC_CALL\","
      "\"eventType\":\"FIRST_VIDEO_FRAME\",\"peerUserId\":\" bob\\t\",\"costMs\":320,"
      "\"recordId\":\"d79a2ec7fe548c4838b817102908acc6b133eb4fe08599eebcd982c615406fe6\","
      "\"recordScope\":\"PEER\"},"
      "{\"type\":\"period_report\",\"sessionId\":\"s2\",\"seq\":258,\"ts\":1700000001000,"
      "\"sessionType\":\"RTMP_PUSH\",\"uplinkLoss\":0.1,"
      "\"recordId\":\"a4ccbd0011098d4388d60e1983ba85b2bb3df37447e04c848b90156caae66659\","
      "\"recordScope\":\"SESSION\"}]}";
  EXPECT_EQ(QoeJsonPayloadEncoder().encode(batch), expected);
}

TEST(QoePayloadEncoderTest, EmptyBatchAndNoStrayCommaBeforeFirstMember) {
  QoeBatch batch;
  EXPECT_EQ(QoeJsonPayloadEncoder().encode(batch),
            "{\"schemaVersion\":2,\"batchId\":\"\",\"platform\":\"\",\"appPackage\":\"\",\"appName\":\"\","
            "\"appVersion\":\"\",\"sdkVersion\":\"\",\"installId\":\"\",\"sentTs\":0,\"events\":[]}");
  QoeFieldList fields;
  fields.set("a", std::nan(""));
  fields.set("b", QoeValue());
  fields.set("c", 1);
  EXPECT_EQ(encodeQoeFieldList(fields), "{\"c\":1}");
  QoeFieldList none;
  none.set("a", std::numeric_limits<double>::infinity());
  EXPECT_EQ(encodeQoeFieldList(none), "{}");
}

TEST(QoePayloadEncoderTest, FloatFormatting) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{2.0, "2"}, {0.25, "0.25"}, {1e-7, "0"}, {-1e-9, "0"}, {1234.5678901, "1234.56789"},
               {100.0, "100"}, {-0.0, "0"}, {0.1, "0.1"}, {-2.5, "-2.5"}};
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(appendQoeJsonFloat(out, c.value));
    EXPECT_EQ(out, c.text) << c.value;
  }
  std::string out;
  EXPECT_FALSE(appendQoeJsonFloat(out, std::nan("")));
  EXPECT_TRUE(out.empty());
}

TEST(QoeResponseParserTest, ReadsTheKnownMembers) {
  const QoeJsonResponseParser parser;
  QoeUploadResponse r = parser.parse("{\"code\":0,\"message\":\"ok\",\"accepted\":5}");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.message, "ok");
  EXPECT_EQ(r.accepted, 5);
  EXPECT_FALSE(r.serverTime);
  EXPECT_FALSE(r.sampleIntervalMs);
  EXPECT_FALSE(r.sampleMode);

  r = parser.parse("{\"sampleMode\":\"summary_only\",\"serverTime\":null,\"sampleIntervalMs\":\"30000\"}");
  EXPECT_FALSE(r.sampleMode);
  EXPECT_FALSE(r.serverTime);
  EXPECT_EQ(r.sampleIntervalMs, 30000);
  EXPECT_EQ(parser.parse("{\"sampleMode\":\"SUMMARY_ONLY\"}").sampleMode, QoeSampleMode::SUMMARY_ONLY);
  EXPECT_EQ(parser.parse("{\"code\": 12.5 }").code, 12);
  EXPECT_EQ(parser.parse("{\"code\":\"42abc\"}").code, 42);
  EXPECT_FALSE(parser.parse("{\"code\":abc}").code);
  EXPECT_FALSE(parser.parse("{\"code\":99999999999}").code);
  EXPECT_EQ(parser.parse("{\"serverTime\":99999999999}").serverTime, 99999999999);
  EXPECT_EQ(parser.parse("{\"message\":7}").message, "7");
  EXPECT_FALSE(parser.parse("").code);
  EXPECT_FALSE(parser.parse("{\"code\"").code);
}

TEST(QoeResponseParserTest, PlainTextSearchAndEscapes) {
  const QoeJsonResponseParser parser;
  // The first occurrence wins, nested or not.
  QoeUploadResponse r = parser.parse("{\"detail\":{\"code\":5},\"code\":3}");
  EXPECT_EQ(r.code, 5);
  r = parser.parse("{\"message\":\"a\\u00e9b\"}");
  EXPECT_EQ(r.message, "a\xC3\xA9" "b");
  EXPECT_FALSE(parser.parse("{\"message\":\"a\\qb\"}").message);
  EXPECT_FALSE(parser.parse("{\"message\":\"a\\u00e\"}").message);
  EXPECT_FALSE(parser.parse("{\"message\":\"open").message);
  EXPECT_EQ(parser.parse("{\"message\":\"a\\/b\\n\"}").message, "a/b\n");
}

}  // namespace
}  // namespace halvo::qoe
