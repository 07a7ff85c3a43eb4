/*
 * Decides when bandwidth diagnostics are due: a field-trial switch, a relative-change test for
 * video rates and a collector of pacer-queue peaks.
 */
#include "call/bwe_diagnostics.h"

#include <algorithm>

#include "absl/strings/match.h"

namespace webrtc {

bool BweDiagnosticsEnabled(const FieldTrialsView& trials) {
  return absl::StartsWith(trials.Lookup("WebRTC-Halvo-BweDiagnostics"),
                          "Enabled");
}

// The limits in integers: after 1000, 799 and 1251 pass but 800 and 1250 don't. After 0, any
// non-zero rate passes.
bool VideoRateWorthLogging(uint64_t now_bps, uint64_t logged_bps) {
  return 5 * now_bps < 4 * logged_bps || 4 * now_bps > 5 * logged_bps;
}

absl::optional<PacerQueuePeaks::Report> PacerQueuePeaks::OnSample(
    Timestamp now,
    TimeDelta oldest_wait,
    DataSize queue) {
  max_wait_ = std::max(max_wait_, oldest_wait);
  max_queue_ = std::max(max_queue_, queue);
  // The first sample only starts the period; its own peaks are dropped.
  if (log_time_.IsMinusInfinity()) {
    log_time_ = now;
    max_wait_ = TimeDelta::Zero();
    max_queue_ = DataSize::Zero();
    return absl::nullopt;
  }
  if (now - log_time_ < TimeDelta::Seconds(1))
    return absl::nullopt;
  Report report{max_wait_, max_queue_};
  log_time_ = now;
  max_wait_ = TimeDelta::Zero();
  max_queue_ = DataSize::Zero();
  return report;
}

}  // namespace webrtc
