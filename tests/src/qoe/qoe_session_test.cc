/*
 * Checks how sessions opened through a QoeSessionManager turn events, samples and their end into
 * records, which a capturing sink keeps for the test to read back. Time comes from a fake clock
 * that starts at a fixed value, so timestamps and durations can be compared exactly. Samples feed
 * window grades and session totals, and the end record sums these up. The last two tests use the
 * connection tracker and the sample aggregator directly, passing times as plain arguments.
 */
#include "qoe/qoe_session.h"

#include <memory>

#include "gtest/gtest.h"
#include "tests/src/qoe/qoe_test_support.h"
#include "tests/support/log_capture.h"

namespace halvo::qoe {
namespace {

using testing::CaptureSink;
using testing::FakeQoeClock;
using testing::flag;
using testing::integer;
using testing::number;
using testing::text;

class QoeSessionTest : public ::testing::Test {
 protected:
  // The sink and clock already exist when this body runs, because their default initialisers come
  // first. The generator numbers sessions s1, s2 and so on within one test.
  QoeSessionTest() {
    QoeSessionManager::Options options;
    options.sink = sink_;
    options.clock = clock_;
    options.deviceInfoProvider = [] { return QoeDeviceInfo{"model", "os", "desktop", "cpu", "gpu"}; };
    options.idGenerator = [this] { return "s" + std::to_string(++ids_); };
    manager_ = std::make_unique<QoeSessionManager>(std::move(options));
  }
  std::unique_ptr<QoeSession> open(int32_t type, int32_t network = 0) {
    QoeSessionConfig config;
    config.sessionType = type;
    config.protocol = "RTC";
    config.role = "broadcaster";
    config.roomId = "room";
    config.networkType = network;
    return manager_->createSession(config);
  }
  std::shared_ptr<FakeQoeClock> clock_ = std::make_shared<FakeQoeClock>();
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::unique_ptr<QoeSessionManager> manager_;
  int ids_ = 0;
};

TEST_F(QoeSessionTest, StartEventAndEndCarryTheirCommonFields) {
  std::unique_ptr<QoeSession> session = open(QOE_RTC_CALL, 3);
  clock_->advance(250);
  QoeFieldList join;
  join.set("costMs", 250);
  session->recordEvent("JOIN_SUCCESS", join);
  session->end("USER_STOP", {});
  // The first end wins: this second one and the late event add no record, so the sink holds three
  // and the end reason stays USER_STOP.
  session->end("ERROR", {});
  session->recordEvent("LATE", {});
  const std::vector<QoeRecord> records = sink_->records();
  ASSERT_EQ(records.size(), 3u);

  const QoeRecord& start = records[0];
  EXPECT_EQ(start.type, QOE_SESSION_START);
  EXPECT_EQ(start.seq, 0u);
  EXPECT_EQ(start.sessionId, "s1");
  EXPECT_EQ(integer(start, "snapshotSchemaVersion"), 1);
  EXPECT_EQ(integer(start, "sessionStartTs"), 1700000000000);
  EXPECT_EQ(text(start, "roomId"), "room");
  EXPECT_EQ(text(start, "userId"), "<none>");
  EXPECT_EQ(text(start, "networkType"), "ETHERNET");
  EXPECT_TRUE(flag(start, "networkAvailable"));
  // Fields keep their order, and protocol has to be the first.
  EXPECT_EQ(start.fields.fields()[0].key, "protocol");

  const QoeRecord& event = records[1];
  EXPECT_EQ(event.seq, 1u);
  // The clock starts at 1700000000000 and was advanced by 250 before the event.
  EXPECT_EQ(event.ts, 1700000000250);
  EXPECT_EQ(integer(event, "elapsedMs"), 250);
  // An ordinary event carries the common device fields, but neither the schema version of the
  // start record nor the cumulative totals.
  EXPECT_EQ(event.fields.find("snapshotSchemaVersion"), nullptr);
  EXPECT_EQ(event.fields.find("cumulativeGoodMs"), nullptr);
  EXPECT_EQ(text(event, "deviceModel"), "model");

  const QoeRecord& end = records[2];
  EXPECT_EQ(end.type, QOE_SESSION_END);
  EXPECT_EQ(text(end, "endReason"), "USER_STOP");
  EXPECT_EQ(integer(end, "durationMs"), 250);
  EXPECT_EQ(text(end, "summaryCompleteness"), "COMPLETE");
  // No sample was recorded, so the summary is complete but has nothing to grade.
  EXPECT_EQ(text(end, "qualityExclusionReason"), "INSUFFICIENT_METRICS");
  EXPECT_EQ(text(end, "qualityRuleVersion"), "qoe-default-v2.availability-v1");
  EXPECT_TRUE(flag(end, "ruleDegraded"));
  EXPECT_EQ(integer(end, "cumulativeBadCount"), 0);
}

TEST_F(QoeSessionTest, CallOnlyIdsAndNetworkAvailability) {
  std::unique_ptr<QoeSession> pull = open(QOE_RTMP_PULL);
  const QoeRecord start = sink_->records().at(0);
  // The config does contain a room id; it is left out because the session is not a call.
  EXPECT_EQ(text(start, "roomId"), "<none>");
  // With network type 0 the availability is left out rather than reported as false. An event that
  // brings its own networkType gets the flag worked out from that value.
  EXPECT_EQ(start.fields.find("networkAvailable"), nullptr);
  QoeFieldList wifi;
  wifi.set("networkType", "WIFI");
  pull->recordEvent("X", wifi);
  EXPECT_TRUE(flag(sink_->records().back(), "networkAvailable"));
}

TEST_F(QoeSessionTest, PeriodReportsGradeWindowsAndOnlySessionWindowsCount) {
  std::unique_ptr<QoeSession> session = open(QOE_RTC_CALL);
  clock_->advance(7000);
  QoeFieldList sample;
  sample.set("rttMs", 400);
  // A negative duration must count as zero, so the buffering total below stays at 0.
  sample.set("bufferingMs", int64_t{-5});
  session->recordSample(sample);
  QoeRecord report = sink_->records().back();
  // The sample names no window length, so the window runs from the session start: 7000 ms, all of
  // it added to the POOR total because of the RTT of 400.
  EXPECT_EQ(integer(report, "windowDurationMs"), 7000);
  EXPECT_EQ(text(report, "windowQuality"), "POOR");
  EXPECT_EQ(text(report, "windowQualityReason"), "RTT");
  EXPECT_EQ(integer(report, "cumulativePoorMs"), 7000);
  EXPECT_EQ(integer(report, "cumulativePoorCount"), 1);
  EXPECT_EQ(integer(report, "cumulativeBufferingMs"), 0);
  EXPECT_EQ(text(report, "worstQuality"), "POOR");

  clock_->advance(3000);
  // The copy differs in its peer id and an RTT of 900. Its window is graded BAD over the 3000 ms
  // since the last sample, yet the session's BAD total stays 0, because peer windows are graded
  // but not accumulated.
  QoeFieldList peer = sample;
  peer.set("peerUserId", "u1");
  peer.set("rttMs", 900);
  session->recordSample(peer);
  report = sink_->records().back();
  EXPECT_EQ(text(report, "windowQuality"), "BAD");
  EXPECT_EQ(integer(report, "cumulativeBadMs"), 0);
  EXPECT_EQ(integer(report, "windowDurationMs"), 3000);

  clock_->advance(2000);
  QoeFieldList blank;
  // A peer id of blanks does not turn this into a session window. Media was missing for the whole
  // 2000 ms, and that takes precedence over the RTT as the reason.
  blank.set("peerUserId", " \t");
  blank.set("sampleWindowMs", 2000);
  blank.set("mediaUnavailableMs", 2000);
  blank.set("rttMs", 900);
  session->recordSample(blank);
  report = sink_->records().back();
  EXPECT_EQ(text(report, "windowQualityReason"), "MEDIA_STALLED");
  EXPECT_EQ(integer(report, "cumulativeBadMs"), 0);

  QoeFieldList ending;
  // A total given at the end replaces the accumulated one, here 4200 instead of 0.
  ending.set("bufferingMsTotal", int64_t{4200});
  session->end("", ending);
  const QoeRecord end = sink_->records().back();
  EXPECT_EQ(text(end, "endReason"), "UNKNOWN");
  EXPECT_EQ(integer(end, "cumulativeBufferingMs"), 4200);
  // The final reason comes from the first window, the one that counted for the session, and not
  // from the stalled peer window after it.
  EXPECT_EQ(text(end, "finalQualityReason"), "RTT");
  EXPECT_TRUE(flag(end, "qualityEligible"));
}

TEST_F(QoeSessionTest, StartupGradeIsStoredOnceAndNotForPushes) {
  std::unique_ptr<QoeSession> session = open(QOE_RTC_SUBSCRIBE);
  QoeFieldList textCost;
  // A cost given as text yields no grade and does not use up the single startup grade, since the
  // next event is still graded.
  textCost.set("startupCostMs", "fast");
  session->recordEvent("first_video_frame", textCost);
  EXPECT_EQ(sink_->records().back().fields.find("startupQuality"), nullptr);
  QoeFieldList cost;
  cost.set("costMs", 2500);
  session->recordEvent("FIRST_VIDEO_FRAME", cost);
  QoeRecord record = sink_->records().back();
  EXPECT_EQ(text(record, "startupQuality"), "FAIR");
  EXPECT_EQ(number(record, "startupCostMs"), 2500);
  // A cost of 9000 arrives after FAIR was stored for 2500 and must not change it.
  cost.set("costMs", 9000);
  session->recordEvent("FIRST_AUDIO_FRAME", cost);
  EXPECT_EQ(text(sink_->records().back(), "startupQuality"), "FAIR");

  std::unique_ptr<QoeSession> push = open(QOE_LIVE_PUSH);
  push->recordEvent("FIRST_VIDEO_FRAME", cost);
  EXPECT_EQ(sink_->records().back().fields.find("startupQualityReason"), nullptr);
}

TEST_F(QoeSessionTest, RecordsVanishOnceTheSinkIsGone) {
  std::unique_ptr<QoeSession> session = open(QOE_RTC_CALL);
  // The fixture gives up its sink while the session is still open. Later records have nowhere to
  // go, but the session must still reach its ended state.
  sink_.reset();
  session->recordEvent("X", {});
  session->end("USER_STOP", {});
  EXPECT_TRUE(session->ended());
}

TEST_F(QoeSessionTest, ElapsedWrapsAfterTwentyFiveDaysButDurationDoesNot) {
  std::unique_ptr<QoeSession> session = open(QOE_RTC_CALL);
  // 2^31 ms is about 24.9 days. As a signed 32-bit number it wraps to -2147483648, which elapsedMs
  // shows, while durationMs keeps the full value.
  clock_->advance(int64_t{1} << 31);
  session->end("USER_STOP", {});
  const QoeRecord end = sink_->records().back();
  EXPECT_EQ(integer(end, "elapsedMs"), -2147483648LL);
  EXPECT_EQ(integer(end, "durationMs"), 2147483648LL);
}

TEST(QoeConnectionTrackerTest, ReconnectAndStallAccounting) {
  QoeConnectionTracker tracker;
  tracker.reset(true);
  EXPECT_TRUE(tracker.isInitialStall());
  tracker.onReconnectStart(1000);
  EXPECT_EQ(tracker.connectionState(), "RECONNECTING");
  tracker.markRecovering();
  tracker.onReconnecting(1500);  // from RECOVERING: nothing
  EXPECT_EQ(tracker.connectionState(), "RECOVERING");
  tracker.onReconnectStart(2000);  // a new generation, the clock keeps running
  // The state fields are wrapped in a throwaway record because the integer() helper reads from
  // records.
  EXPECT_EQ(integer(QoeRecord{QOE_EVENT, "", 0, 0, 0, {}, tracker.stateFields(), 0}, "connectionGeneration"), 2);
  const auto flow = tracker.markFlowing(4000);
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->connectionGeneration, 2);
  // The stall is measured from the first reconnect at 1000, not from the second at 2000: 4000 -
  // 1000 = 3000.
  EXPECT_EQ(flow->stallMs, 3000);
  QoeFieldList downtime = tracker.downtimeFields(5000);
  EXPECT_EQ(std::get<int64_t>(*downtime.find("mediaUnavailableMs")), 3000);
  // Reading the downtime also resets it, so a second read reports 0 and no downtime is reported
  // twice.
  downtime = tracker.downtimeFields(6000);
  EXPECT_EQ(std::get<int64_t>(*downtime.find("reconnectDowntimeMs")), 0);
  tracker.setMediaFlowing(false, 7000);
  // A stall that is still going on counts up to the time of the read: 7500 - 7000 = 500.
  downtime = tracker.downtimeFields(7500);
  EXPECT_EQ(std::get<int64_t>(*downtime.find("mediaUnavailableMs")), 500);
  // The result tells whether the expectation changed, so repeating the same value gives false.
  EXPECT_TRUE(tracker.setMediaExpected(false, 8000));
  EXPECT_FALSE(tracker.setMediaExpected(false, 8000));
  EXPECT_EQ(std::get<std::string>(*tracker.stateFields().find("mediaState")), "NO_MEDIA_EXPECTED");
}

TEST(QoeSampleAggregatorTest, SumsMaximaAndLastValues) {
  QoeSampleAggregator window;
  EXPECT_FALSE(window.flush(0, 0, false));
  EXPECT_FALSE(window.started());
  auto sample = [](std::initializer_list<std::pair<const char*, QoeValue>> list) {
    QoeFieldList f;
    for (const auto& [k, v] : list) f.set(k, v);
    return f;
  };
  window.add(sample({{"bufferingMs", int64_t{100}}, {"rttMs", int64_t{80}}, {"codec", std::string("a")}}), 1000, true);
  window.add(sample({{"bufferingMs", int64_t{250}}, {"rttMs", 120.0}, {"codec", std::string("b")}}), 2000, true);
  window.add(sample({{"rttMs", int64_t{90}}, {"videoFreezeMs", 1.5}, {"sampleWindowMs", int64_t{9}}}), 3000, true);
  window.add(sample({{"videoFreezeMs", 2.5}, {"audioFreezeMs", -1.0}}), 3500, true);
  // Durations add up, RTT keeps its maximum even when integers and doubles are mixed, and text
  // keeps the last value. The window length is computed as 4000 - 1000 = 3000, and the 9 given in
  // a sample is ignored. The negative freeze leaves no field behind.
  const std::optional<QoeFieldList> out = window.flush(4000, 1000, true);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::get<int64_t>(*out->find("bufferingMs")), 350);
  EXPECT_EQ(std::get<double>(*out->find("videoFreezeMs")), 4.0);
  EXPECT_EQ(std::get<double>(*out->find("rttMs")), 120.0);
  EXPECT_EQ(std::get<std::string>(*out->find("codec")), "b");
  EXPECT_EQ(std::get<int64_t>(*out->find("sampleWindowMs")), 3000);
  EXPECT_EQ(out->find("audioFreezeMs"), nullptr);
  EXPECT_FALSE(window.started());

  // Just 500 ms separate this sample from the flush, which yields nothing.
  window.add(sample({{"rttMs", int64_t{5}}}), 0, true);
  EXPECT_FALSE(window.flush(500, 1000, false));
  window.add(sample({{"codec", std::string("x")}}), 0, true);
  EXPECT_FALSE(window.flush(5000, 1000, true));  // no media signal
}

}  // namespace
}  // namespace halvo::qoe
