/*
 * Checks how measurements from calls and playback become quality grades with a reason attached.
 * sessionQualityPolicy binds a policy to a session type, and windows and startups are graded
 * against the resulting rules. A verdict carries the reason, value and threshold that decided it.
 * The session summary then picks one reason out of the collected entries.
 */
#include "qoe/qoe_quality.h"

#include <string>

#include "gtest/gtest.h"

namespace halvo::qoe {
namespace {

QoeSessionQualityRules rulesFor(int32_t type) { return sessionQualityPolicy(defaultQoeQualityPolicy(), type); }

TEST(QoeQualityTest, GradesAtThresholdEquality) {
  // Thresholds are inclusive, and the one reported is the limit that was reached: 799.9 is POOR
  // against 300, and becomes BAD only at 800. A GOOD value reports threshold 0.
  struct Case {
    double rtt;
    int32_t level;
    const char* reason;
    double threshold;
  } cases[] = {{800, QOE_BAD, "RTT", 800},  {799.9, QOE_POOR, "RTT", 300}, {300, QOE_POOR, "RTT", 300},
               {150, QOE_FAIR, "RTT", 150}, {149.9, QOE_GOOD, "OK", 0}};
  for (const Case& c : cases) {
    const QoeQualityVerdict v = gradeQualityValue(c.rtt, 150, 300, 800, "RTT", QOE_UNIT_MS);
    EXPECT_TRUE(v.eligible);
    EXPECT_EQ(v.level, c.level) << c.rtt;
    EXPECT_EQ(v.reason, c.reason) << c.rtt;
    EXPECT_EQ(v.threshold, c.threshold) << c.rtt;
    EXPECT_EQ(v.value, c.rtt);
  }
  // A missing value is marked ineligible, so callers can tell it from a good one.
  const QoeQualityVerdict missing = gradeQualityValue(std::nullopt, 1, 2, 3, "RTT", QOE_UNIT_MS);
  EXPECT_FALSE(missing.eligible);
  EXPECT_EQ(missing.reason, "INSUFFICIENT_METRICS");
}

TEST(QoeQualityTest, WindowGradingTable) {
  struct Case {
    const char* name;
    int32_t type;
    QoeFieldList fields;
    int64_t windowMs;
    std::string send, recv, window;   // reasons
    int32_t windowLevel;
  };
  auto fields = [](std::initializer_list<std::pair<const char*, QoeValue>> list) {
    QoeFieldList f;
    for (const auto& [k, v] : list) f.set(k, v);
    return f;
  };
  // Freeze and buffering times are graded as a share of the window, so 500 of 10000 ms is 5% and
  // 1000 ms is 10%. The window takes the worse of the send and receive verdicts; on equal levels,
  // as with 6% uplink loss against 4% video freeze, the rank of the reasons decides.
  const Case cases[] = {
      {"push rtt poor", QOE_LIVE_PUSH, fields({{"rttMs", int64_t{320}}, {"uplinkLoss", 1.0}}), 10000, "RTT",
       "NO_MEDIA_EXPECTED", "RTT", QOE_POOR},
      {"audio freeze 5%", QOE_RTC_SUBSCRIBE, fields({{"audioFreezeMs", int64_t{500}}}), 10000, "NO_MEDIA_EXPECTED",
       "AUDIO_FREEZE", "AUDIO_FREEZE", QOE_POOR},
      {"buffering 10%", QOE_RTC_SUBSCRIBE, fields({{"audioFreezeMs", int64_t{500}}, {"bufferingMs", int64_t{1000}}}),
       10000, "NO_MEDIA_EXPECTED", "BUFFERING", "BUFFERING", QOE_BAD},
      {"tie broken by rank", QOE_RTC_CALL, fields({{"uplinkLoss", 6.0}, {"videoFreezeMs", int64_t{400}}}), 10000,
       "UPLINK_LOSS", "VIDEO_FREEZE", "VIDEO_FREEZE", QOE_POOR},
      {"stalled", QOE_RTC_CALL, fields({{"rttMs", 900.0}, {"mediaUnavailableMs", int64_t{10000}}}), 10000,
       "MEDIA_STALLED", "MEDIA_STALLED", "MEDIA_STALLED", QOE_GOOD},
      {"not expected", QOE_RTC_CALL, fields({{"rttMs", 900.0}, {"mediaExpected", false}}), 10000,
       "NO_MEDIA_EXPECTED", "NO_MEDIA_EXPECTED", "NO_MEDIA_EXPECTED", QOE_GOOD},
      {"publish with downstream", QOE_RTC_PUBLISH, fields({{"downstreamExpected", true}, {"downlinkLoss", 20.0}}),
       10000, "INSUFFICIENT_METRICS", "DOWNLINK_LOSS", "DOWNLINK_LOSS", QOE_BAD},
      {"no metrics", QOE_RTC_CALL, fields({{"rttMs", -1.0}}), 10000, "INSUFFICIENT_METRICS",
       "INSUFFICIENT_METRICS", "INSUFFICIENT_METRICS", QOE_GOOD},
  };
  for (const Case& c : cases) {
    const QoeWindowQuality q = classifyWindowQuality(rulesFor(c.type), c.fields, c.windowMs);
    EXPECT_EQ(q.send.reason, c.send) << c.name;
    EXPECT_EQ(q.recv.reason, c.recv) << c.name;
    EXPECT_EQ(q.window.reason, c.window) << c.name;
    // GOOD is also the level when nothing was graded, as in the stalled and not-expected rows
    // despite an RTT of 900, so a level means little without its reason.
    EXPECT_EQ(q.window.level, c.windowLevel) << c.name;
  }
  const QoeWindowQuality push =
      classifyWindowQuality(rulesFor(QOE_LIVE_PUSH), fields({{"rttMs", int64_t{320}}}), 10000);
  EXPECT_EQ(push.window.value, 320);
  EXPECT_EQ(push.window.threshold, 300);
  EXPECT_EQ(push.window.unit, QOE_UNIT_MS);
  const QoeWindowQuality freeze =
      classifyWindowQuality(rulesFor(QOE_RTC_SUBSCRIBE), fields({{"audioFreezeMs", int64_t{500}}}), 10000);
  // The value is a percentage, 500 * 100 / 10000 = 5, compared with a limit of 3.
  EXPECT_EQ(freeze.recv.threshold, 3);
  EXPECT_EQ(freeze.recv.value, 5);
}

TEST(QoeQualityTest, InvalidPolicyFallsBackToTheBuiltIn) {
  QoeQualityPolicy policy = defaultQoeQualityPolicy();
  policy.version = "custom";
  policy.ruleDegraded = false;
  EXPECT_TRUE(isValidQualityPolicy(policy));
  EXPECT_EQ(sessionQualityPolicy(policy, QOE_RTC_CALL).policy.version, "custom");
  // Poor at 100 now lies below fair, which breaks the rising order. sessionQualityPolicy then
  // substitutes the whole built-in policy, so the custom version goes too, and sets ruleDegraded.
  policy.rttPoorMs = 100;
  EXPECT_FALSE(isValidQualityPolicy(policy));
  const QoeSessionQualityRules rules = sessionQualityPolicy(policy, QOE_RTC_CALL);
  EXPECT_EQ(rules.policy.version, "qoe-default-v2");
  EXPECT_TRUE(rules.policy.ruleDegraded);
  policy = defaultQoeQualityPolicy();
  // Equal limits are invalid as well; poor must lie strictly above fair.
  policy.firstFramePoorMs = policy.firstFrameFairMs;
  EXPECT_FALSE(isValidQualityPolicy(policy));
  EXPECT_EQ(qualityRuleVersion(rulesFor(QOE_RTC_CALL)), "qoe-default-v2.availability-v1");
  policy = defaultQoeQualityPolicy();
  policy.version = std::string(60, 'v');
  // The version is cut to 48 characters, which together with the 16-character suffix gives 64.
  EXPECT_EQ(qualityRuleVersion(sessionQualityPolicy(policy, 0)), std::string(48, 'v') + ".availability-v1");
}

TEST(QoeQualityTest, StartupGrading) {
  const QoeSessionQualityRules rules = rulesFor(QOE_VOD_PLAY);
  QoeQualityVerdict v = classifyStartupQuality(rules, 3500.0, false);
  EXPECT_EQ(v.level, QOE_POOR);
  EXPECT_EQ(v.reason, "FIRST_FRAME");
  // A failed start is BAD without any first-frame time, so the verdict has no value and its
  // threshold is 0.
  v = classifyStartupQuality(rules, std::nullopt, true);
  EXPECT_EQ(v.level, QOE_BAD);
  EXPECT_EQ(v.reason, "PLAY_START_FAILURE");
  EXPECT_FALSE(v.value);
  EXPECT_EQ(v.threshold, 0);
  EXPECT_FALSE(classifyStartupQuality(rules, -1.0, false).eligible);
  QoeQualityPolicy off = defaultQoeQualityPolicy();
  off.startupQualityEnabled = false;
  // With startup grading switched off, even a 100 ms start is left ungraded rather than called
  // good.
  EXPECT_EQ(classifyStartupQuality(sessionQualityPolicy(off, 6), 100.0, false).reason, "INSUFFICIENT_METRICS");
}

TEST(QoeQualityTest, SummaryPicksLevelThenDuration) {
  // Both entries are POOR, so duration decides: 40000 for RTT beats 12000 for BUFFERING.
  QoeQualityReasonEntry a{QOE_POOR, "RTT", 40000, 1, 10, 20, 320.0, 300.0, QOE_UNIT_MS};
  QoeQualityReasonEntry b{QOE_POOR, "BUFFERING", 12000, 5, 5, 30, std::nullopt, std::nullopt, QOE_UNIT_PERCENT};
  QoeFieldList fields;
  appendQualitySummaryFields({a, b}, fields, true);
  EXPECT_EQ(std::get<std::string>(*fields.find("worstQualityReason")), "RTT");
  EXPECT_EQ(std::get<std::string>(*fields.find("finalQuality")), "POOR");
  EXPECT_EQ(std::get<bool>(*fields.find("qualityEligible")), true);
  EXPECT_EQ(std::get<double>(*fields.find("finalQualityReasonThreshold")), 300.0);
  EXPECT_EQ(std::get<std::string>(*fields.find("finalQualityReasonUnit")), "MS");

  QoeFieldList none;
  // Without entries the last argument decides: true writes two fields, one of them the exclusion
  // reason, and false writes nothing.
  appendQualitySummaryFields({}, none, true);
  EXPECT_EQ(none.size(), 2u);
  EXPECT_EQ(std::get<std::string>(*none.find("qualityExclusionReason")), "INSUFFICIENT_METRICS");
  QoeFieldList nothing;
  appendQualitySummaryFields({}, nothing, false);
  EXPECT_TRUE(nothing.empty());
}

TEST(QoeQualityTest, AvailableWindow) {
  QoeFieldList fields;
  EXPECT_EQ(availableWindowMs(fields, 5000), 5000);
  fields.set("mediaUnavailableMs", 1200.7);
  // 5000 - 1200.7 is 3799.3, but the result is 3800: whole milliseconds, with the fraction counted
  // as available. Unavailable time beyond the window, or a negative window, gives 0.
  EXPECT_EQ(availableWindowMs(fields, 5000), 3800);
  fields.set("mediaUnavailableMs", int64_t{9000});
  EXPECT_EQ(availableWindowMs(fields, 5000), 0);
  EXPECT_EQ(availableWindowMs(fields, -5), 0);
}

}  // namespace
}  // namespace halvo::qoe
