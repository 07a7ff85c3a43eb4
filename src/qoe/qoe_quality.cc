/*
 * Grades measured call and playback figures into GOOD, FAIR, POOR or BAD and writes the outcome
 * into a field list. A window grade starts with the checks that exclude the window, then grades
 * send and receive metrics against the policy's thresholds, keeps the worst verdict per side and
 * then the worse side. Startup is graded separately from the first-frame time. An excluded verdict
 * carries a reason but no level, so callers must test eligible before reading level. The functions
 * keep no mutable state between calls; the policy travels in the rules argument.
 */
#include "qoe/qoe_quality.h"

#include <algorithm>
#include <cmath>
#include <variant>

namespace halvo::qoe {
namespace {

// A non-negative finite number, else missing.
std::optional<double> metric(const QoeFieldList& fields, const std::string& key) {
  // The pointer refers into the field list, so it is read before anything can change that list.
  const QoeValue* value = fields.find(key);
  if (value == nullptr) return std::nullopt;
  double v = 0;
  // Only the integer and float alternatives count as numbers; a bool or text under the same key is
  // treated as missing rather than converted.
  if (const int64_t* i = std::get_if<int64_t>(value)) {
    v = static_cast<double>(*i);
  } else if (const double* d = std::get_if<double>(value)) {
    v = *d;
  } else {
    return std::nullopt;
  }
  // NaN has to stop here: it compares false with every threshold, so gradeQualityValue would fall
  // through to its last branch and report GOOD.
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

// Gives three outcomes: true, false, or nothing when the key is absent or holds another type.
// Callers rely on the third to keep their own default.
std::optional<bool> boolField(const QoeFieldList& fields, const std::string& key) {
  const QoeValue* value = fields.find(key);
  if (value == nullptr) return std::nullopt;
  if (const bool* b = std::get_if<bool>(value)) return *b;
  return std::nullopt;
}

// Turns a duration into a percentage of the window: 200 ms of freeze in a 10000 ms window gives 2.
// The result is not capped, so a duration longer than the window exceeds 100.
std::optional<double> windowShare(std::optional<double> value, int64_t windowMs) {
  if (!value || windowMs <= 0) return std::nullopt;
  return *value * 100.0 / static_cast<double>(windowMs);
}

}  // namespace

QoeQualityPolicy defaultQoeQualityPolicy() { return QoeQualityPolicy{}; }

// An unknown level reads as GOOD, the same text as QOE_GOOD.
std::string qualityLevelName(int32_t level) {
  switch (level) {
    case QOE_FAIR: return "FAIR";
    case QOE_POOR: return "POOR";
    case QOE_BAD: return "BAD";
    default: return "GOOD";
  }
}

std::string qualityUnitName(int32_t unit) {
  switch (unit) {
    case QOE_UNIT_MS: return "MS";
    case QOE_UNIT_PERCENT: return "PERCENT";
    default: return "";
  }
}

// Ranks reasons so that verdicts of equal level can be ordered; a higher number wins. A reason
// outside the table, such as "OK", ranks 0, which is above the two negative exclusion reasons and
// below the real problems.
int qualityReasonSeverity(const std::string& reason) {
  static const std::pair<const char*, int> kRanks[] = {
      {"RTT", 10},          {"UPLINK_LOSS", 20},          {"DOWNLINK_LOSS", 21},        {"AUDIO_FREEZE", 30},
      {"VIDEO_FREEZE", 31}, {"BUFFERING", 32},            {"FIRST_FRAME", 40},          {"PLAY_START_FAILURE", 50},
      {"NETWORK_UNAVAILABLE", 60}, {"MEDIA_STALLED", 61}, {"INSUFFICIENT_METRICS", -1}, {"NO_MEDIA_EXPECTED", -2}};
  for (const auto& [name, rank] : kRanks) {
    if (reason == name) return rank;
  }
  return 0;
}

// Rtt, loss and freeze limits may be equal, which makes the lower level unreachable, while
// first-frame limits must strictly increase.
bool isValidQualityPolicy(const QoeQualityPolicy& p) {
  // Comparisons with NaN are false, so any NaN fails.
  return p.rttFairMs <= p.rttPoorMs && p.rttPoorMs <= p.rttBadMs && p.lossFairPct <= p.lossPoorPct &&
         p.lossPoorPct <= p.lossBadPct && p.freezeFairPct <= p.freezePoorPct && p.freezePoorPct <= p.freezeBadPct &&
         p.firstFrameFairMs < p.firstFramePoorMs && p.firstFramePoorMs < p.firstFrameBadMs;
}

QoeSessionQualityRules sessionQualityPolicy(const QoeQualityPolicy& policy, int32_t sessionType) {
  QoeSessionQualityRules rules;
  // An unordered policy is replaced as a whole, never repaired field by field, so grading does not
  // mix delivered and built-in thresholds.
  rules.policy = isValidQualityPolicy(policy) ? policy : defaultQoeQualityPolicy();
  rules.sessionType = sessionType;
  return rules;
}

// Leaves eligible and hasLevel false and level at its default QOE_GOOD, so the level of such a
// verdict means nothing.
QoeQualityVerdict excludedVerdict(const std::string& reason) {
  QoeQualityVerdict verdict;
  verdict.reason = reason;
  return verdict;
}

// Each limit belongs to the level it opens. With loss limits 2, 5 and 15, a value of 5 is POOR
// with threshold 5, 4.9 is FAIR with threshold 2, and 1.9 is GOOD with reason "OK".
QoeQualityVerdict gradeQualityValue(std::optional<double> value, double fair, double poor, double bad,
                                    const std::string& reason, int32_t unit) {
  if (!value) return excludedVerdict("INSUFFICIENT_METRICS");
  QoeQualityVerdict verdict;
  verdict.eligible = true;
  verdict.hasLevel = true;
  verdict.value = value;
  verdict.unit = unit;
  verdict.reason = reason;
  // Tested from the worst limit down, because a value past bad is also past poor and fair.
  if (*value >= bad) {
    verdict.level = QOE_BAD;
    verdict.threshold = bad;
  } else if (*value >= poor) {
    verdict.level = QOE_POOR;
    verdict.threshold = poor;
  } else if (*value >= fair) {
    verdict.level = QOE_FAIR;
    verdict.threshold = fair;
  } else {
    verdict.level = QOE_GOOD;
    verdict.threshold = 0.0;
    verdict.reason = "OK";
  }
  return verdict;
}

// Orders by level first and reason severity second. If RTT and UPLINK_LOSS are both BAD,
// UPLINK_LOSS is returned because 20 beats 10. On a full tie the earlier element stays.
// Eligibility is not checked here, so callers filter beforehand.
QoeQualityVerdict pickWorstVerdict(const std::vector<QoeQualityVerdict>& verdicts) {
  if (verdicts.empty()) return excludedVerdict("INSUFFICIENT_METRICS");
  const QoeQualityVerdict* chosen = &verdicts.front();
  for (const QoeQualityVerdict& verdict : verdicts) {
    if (verdict.level > chosen->level ||
        (verdict.level == chosen->level &&
         qualityReasonSeverity(verdict.reason) > qualityReasonSeverity(chosen->reason))) {
      chosen = &verdict;
    }
  }
  return *chosen;
}

QoeWindowQuality classifyWindowQuality(const QoeSessionQualityRules& rules, const QoeFieldList& fields,
                                       int64_t windowMs) {
  QoeWindowQuality out;
  const std::optional<bool> mediaExpected = boolField(fields, "mediaExpected");
  // Comes before the stall check because a window of zero or less also has no available time and
  // would otherwise be reported as MEDIA_STALLED.
  if ((mediaExpected && !*mediaExpected) || windowMs <= 0) {
    out.send = out.recv = out.window = excludedVerdict("NO_MEDIA_EXPECTED");
    return out;
  }
  // Media was unavailable for the whole window, so metrics are not graded at all.
  if (availableWindowMs(fields, windowMs) <= 0) {
    out.send = out.recv = out.window = excludedVerdict("MEDIA_STALLED");
    return out;
  }
  // Both directions are expected unless the session type is one-way, so calls and unknown types
  // are graded on both sides.
  bool sendExpected = true;
  bool recvExpected = true;
  switch (rules.sessionType) {
    case QOE_LIVE_PUSH:
    case QOE_RTMP_PUSH:
    case QOE_RTC_PUSH:
    case QOE_RTC_PUBLISH:
      recvExpected = false;
      break;
    case QOE_LIVE_PULL:
    case QOE_RTMP_PULL:
    case QOE_RTC_PULL:
    case QOE_VOD_PLAY:
    case QOE_RTC_SUBSCRIBE:
      sendExpected = false;
      break;
    default:
      break;
  }
  // Explicit flags come last and override the session type; a missing flag leaves the default from
  // the switch.
  if (const std::optional<bool> flag = boolField(fields, "upstreamExpected")) sendExpected = *flag;
  if (const std::optional<bool> flag = boolField(fields, "downstreamExpected")) recvExpected = *flag;

  const QoeQualityPolicy& p = rules.policy;
  const std::optional<double> rtt = metric(fields, "rttMs");
  // Drops excluded verdicts first, so a missing metric cannot take part in the comparison. If
  // nothing is left, pickWorstVerdict answers INSUFFICIENT_METRICS.
  auto worstEligible = [](std::initializer_list<QoeQualityVerdict> all) {
    std::vector<QoeQualityVerdict> eligible;
    for (const QoeQualityVerdict& v : all) {
      if (v.eligible) eligible.push_back(v);
    }
    return pickWorstVerdict(eligible);
  };
  // Round-trip time belongs to both directions, so one verdict is shared by send and recv.
  const QoeQualityVerdict rttVerdict = gradeQualityValue(rtt, p.rttFairMs, p.rttPoorMs, p.rttBadMs, "RTT", QOE_UNIT_MS);
  if (sendExpected) {
    out.send = worstEligible({rttVerdict, gradeQualityValue(metric(fields, "uplinkLoss"), p.lossFairPct,
                                                            p.lossPoorPct, p.lossBadPct, "UPLINK_LOSS",
                                                            QOE_UNIT_PERCENT)});
  } else {
    out.send = excludedVerdict("NO_MEDIA_EXPECTED");
  }
  if (recvExpected) {
    auto freeze = [&](const char* key, const char* reason) {
      // The share is taken of the full window length, not of the time left after unavailability.
      return gradeQualityValue(windowShare(metric(fields, key), windowMs), p.freezeFairPct, p.freezePoorPct,
                               p.freezeBadPct, reason, QOE_UNIT_PERCENT);
    };
    out.recv = worstEligible({rttVerdict,
                              gradeQualityValue(metric(fields, "downlinkLoss"), p.lossFairPct, p.lossPoorPct,
                                                p.lossBadPct, "DOWNLINK_LOSS", QOE_UNIT_PERCENT),
                              freeze("audioFreezeMs", "AUDIO_FREEZE"), freeze("videoFreezeMs", "VIDEO_FREEZE"),
                              freeze("bufferingMs", "BUFFERING")});
  } else {
    out.recv = excludedVerdict("NO_MEDIA_EXPECTED");
  }
  std::vector<QoeQualityVerdict> sides;
  if (out.send.eligible) sides.push_back(out.send);
  if (out.recv.eligible) sides.push_back(out.recv);
  if (sides.empty()) {
    // Separates a window where a direction was expected but gave no usable metric from one where
    // no direction was expected.
    out.window = excludedVerdict(sendExpected || recvExpected ? "INSUFFICIENT_METRICS" : "NO_MEDIA_EXPECTED");
  } else {
    out.window = pickWorstVerdict(sides);
  }
  return out;
}

// A failed start is BAD whatever the policy says, even with startup grading disabled, and keeps
// the first-frame time as given, possibly empty. Otherwise the time must be present, finite and
// non-negative.
QoeQualityVerdict classifyStartupQuality(const QoeSessionQualityRules& rules, std::optional<double> firstFrameMs,
                                         bool playStartFailed) {
  if (playStartFailed) {
    QoeQualityVerdict verdict;
    verdict.level = QOE_BAD;
    verdict.hasLevel = true;
    verdict.reason = "PLAY_START_FAILURE";
    verdict.eligible = true;
    verdict.value = firstFrameMs;
    verdict.threshold = 0.0;
    verdict.unit = QOE_UNIT_MS;
    return verdict;
  }
  if (!rules.policy.startupQualityEnabled || !firstFrameMs || !std::isfinite(*firstFrameMs) || *firstFrameMs < 0) {
    return excludedVerdict("INSUFFICIENT_METRICS");
  }
  const QoeQualityPolicy& p = rules.policy;
  return gradeQualityValue(firstFrameMs, p.firstFrameFairMs, p.firstFramePoorMs, p.firstFrameBadMs, "FIRST_FRAME",
                           QOE_UNIT_MS);
}

// Window time minus media outage, held between 0 and the window: 10000 with 3000 unavailable
// leaves 7000, with 12000 leaves 0. A missing or unusable outage figure counts as 0.
int64_t availableWindowMs(const QoeFieldList& fields, int64_t windowMs) {
  const int64_t w = windowMs > 0 ? windowMs : 0;
  const std::optional<double> unavailable = metric(fields, "mediaUnavailableMs");
  const int64_t u = unavailable ? static_cast<int64_t>(*unavailable) : 0;
  return std::max<int64_t>(0, w - std::min(u, w));
}

std::string qualityRuleVersion(const QoeSessionQualityRules& rules) {
  // Cuts the policy version to 48 bytes before the suffix, which bounds the length. The built-in
  // policy gives "qoe-default-v2.availability-v1".
  return rules.policy.version.substr(0, 48) + ".availability-v1";
}

void appendQualitySummaryFields(const std::vector<QoeQualityReasonEntry>& reasons, QoeFieldList& fields,
                                bool includeEligibility) {
  if (reasons.empty()) {
    if (includeEligibility) {
      fields.set("qualityEligible", false);
      fields.set("qualityExclusionReason", "INSUFFICIENT_METRICS");
    }
    return;
  }
  // Picks one entry by level, then total time, then count, then reason severity, then earliest
  // firstTs. Two FAIR entries of 20000 ms and 15000 ms yield the first even if the second has the
  // higher count.
  const QoeQualityReasonEntry* chosen = &reasons.front();
  for (const QoeQualityReasonEntry& entry : reasons) {
    bool better = false;
    if (entry.level != chosen->level) {
      better = entry.level > chosen->level;
    } else if (entry.totalMs != chosen->totalMs) {
      better = entry.totalMs > chosen->totalMs;
    } else if (entry.count != chosen->count) {
      better = entry.count > chosen->count;
    } else if (qualityReasonSeverity(entry.reason) != qualityReasonSeverity(chosen->reason)) {
      better = qualityReasonSeverity(entry.reason) > qualityReasonSeverity(chosen->reason);
    } else {
      better = entry.firstTs < chosen->firstTs;
    }
    if (better) chosen = &entry;
  }
  if (includeEligibility) {
    fields.set("qualityEligible", true);
    fields.set("qualityExclusionReason", "");
  }
  fields.set("worstQuality", qualityLevelName(chosen->level));
  // Worst and final values come from the same chosen entry, so the paired keys agree.
  fields.set("finalQuality", qualityLevelName(chosen->level));
  fields.set("worstQualityReason", chosen->reason);
  fields.set("finalQualityReason", chosen->reason);
  fields.set("finalQualityReasonFirstTs", chosen->firstTs);
  fields.set("finalQualityReasonLastTs", chosen->lastTs);
  if (chosen->value) fields.set("finalQualityReasonValue", *chosen->value);
  if (chosen->threshold) fields.set("finalQualityReasonThreshold", *chosen->threshold);
  if (chosen->unit != QOE_UNIT_NONE) fields.set("finalQualityReasonUnit", qualityUnitName(chosen->unit));
}

void appendStartupQualityFields(const std::optional<QoeQualityVerdict>& startup, std::optional<double> costMs,
                                std::optional<int64_t> ts, QoeFieldList& fields) {
  if (!startup) return;
  if (costMs) fields.set("startupCostMs", *costMs);
  // An excluded verdict still holds the default level, so without this test it would be written as
  // GOOD.
  if (startup->eligible && startup->hasLevel) fields.set("startupQuality", qualityLevelName(startup->level));
  fields.set("startupQualityReason", startup->reason);
  fields.set("startupQualityEligible", startup->eligible);
  if (ts) fields.set("startupQualityTs", *ts);
}

}  // namespace halvo::qoe
