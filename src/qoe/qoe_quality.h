/*
 * Declares the data and functions that turn QoE metrics into quality levels. sessionQualityPolicy
 * binds a checked policy to a session type, and the resulting rules feed the window and startup
 * classifiers, which return verdicts. Reason entries hold accumulated results per level and
 * reason, and the append functions write them to a field list.
 */
#ifndef TOVRELA_SRC_QOE_QOE_QUALITY_H_
#define TOVRELA_SRC_QOE_QOE_QUALITY_H_

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "qoe/qoe_record.h"

namespace halvo::qoe {

// Thresholds a session grades with; the service delivers them versioned (see qoe_policy.h).
struct QoeQualityPolicy {
  std::string version = "qoe-default-v2";
  // Each limit is the lowest value of its level, so an rtt of exactly 300 ms is POOR.
  double rttFairMs = 150, rttPoorMs = 300, rttBadMs = 800;
  double lossFairPct = 2, lossPoorPct = 5, lossBadPct = 15;
  // Percent of the window's length, also used for buffering.
  double freezeFairPct = 1, freezePoorPct = 3, freezeBadPct = 10;
  double firstFrameFairMs = 2000, firstFramePoorMs = 3000, firstFrameBadMs = 5000;
  // When false, a measured first frame is not graded, but a failed start still is.
  bool startupQualityEnabled = true;
  bool ruleDegraded = true;  // the built-in policy counts as degraded
  int64_t effectiveAt = 0;
  int64_t expiresAt = std::numeric_limits<int64_t>::max();
};

QoeQualityPolicy defaultQoeQualityPolicy();

// Verdicts are compared by these numbers, so a worse level must have a higher value.
enum QoeQualityLevel : int32_t { QOE_GOOD = 0, QOE_FAIR = 1, QOE_POOR = 2, QOE_BAD = 3 };
enum QoeQualityUnit : int32_t { QOE_UNIT_NONE = 0, QOE_UNIT_MS = 1, QOE_UNIT_PERCENT = 2 };

struct QoeQualityVerdict {
  int32_t level = QOE_GOOD;
  // False for excluded verdicts, whose level is only the default.
  bool hasLevel = false;
  std::string reason;
  bool eligible = false;
  std::optional<double> value;
  // The limit that was reached, or 0 for a GOOD verdict.
  std::optional<double> threshold;
  int32_t unit = QOE_UNIT_NONE;
};

struct QoeWindowQuality {
  QoeQualityVerdict send;
  QoeQualityVerdict recv;
  // The worse of the eligible sides, or an exclusion when neither is eligible.
  QoeQualityVerdict window;
};

// One line of a session's quality accounting per (level, reason).
struct QoeQualityReasonEntry {
  int32_t level = QOE_GOOD;
  std::string reason;
  // Decides between entries of equal level before count does.
  int64_t totalMs = 0;
  int64_t count = 0;
  int64_t firstTs = 0;
  int64_t lastTs = 0;
  std::optional<double> value;
  std::optional<double> threshold;
  int32_t unit = QOE_UNIT_NONE;
};

// Build it with sessionQualityPolicy; the classifiers use the thresholds without checking their
// order.
struct QoeSessionQualityRules {
  QoeQualityPolicy policy;
  int32_t sessionType = QOE_RTC_CALL;
};

std::string qualityLevelName(int32_t level);
std::string qualityUnitName(int32_t unit);
int qualityReasonSeverity(const std::string& reason);

bool isValidQualityPolicy(const QoeQualityPolicy& policy);
QoeSessionQualityRules sessionQualityPolicy(const QoeQualityPolicy& policy, int32_t sessionType);
QoeQualityVerdict excludedVerdict(const std::string& reason);
// Expects fair, poor and bad in rising order; an empty value gives an ineligible verdict.
QoeQualityVerdict gradeQualityValue(std::optional<double> value, double fair, double poor, double bad,
                                    const std::string& reason, int32_t unit);
QoeQualityVerdict pickWorstVerdict(const std::vector<QoeQualityVerdict>& verdicts);
QoeWindowQuality classifyWindowQuality(const QoeSessionQualityRules& rules, const QoeFieldList& fields,
                                       int64_t windowMs);
QoeQualityVerdict classifyStartupQuality(const QoeSessionQualityRules& rules, std::optional<double> firstFrameMs,
                                         bool playStartFailed);
// Never negative and never more than the window.
int64_t availableWindowMs(const QoeFieldList& fields, int64_t windowMs);
std::string qualityRuleVersion(const QoeSessionQualityRules& rules);

// Worst and final quality of a session's accounting.
void appendQualitySummaryFields(const std::vector<QoeQualityReasonEntry>& reasons, QoeFieldList& fields,
                                bool includeEligibility);
// The session's startup grade, when it holds one.
void appendStartupQualityFields(const std::optional<QoeQualityVerdict>& startup, std::optional<double> costMs,
                                std::optional<int64_t> ts, QoeFieldList& fields);

}  // namespace halvo::qoe

#endif  // TOVRELA_SRC_QOE_QOE_QUALITY_H_
