/*
 * Send-side bandwidth-estimation diagnostics ("WebRTC-Halvo-BweDiagnostics"):
 * the once-a-second pacer-queue summary and the rule for video-rate lines.
 */
#ifndef CALL_BWE_DIAGNOSTICS_H_
#define CALL_BWE_DIAGNOSTICS_H_

#include <stdint.h>

#include "absl/types/optional.h"
#include "api/field_trials_view.h"
#include "api/units/data_size.h"
#include "api/units/time_delta.h"
#include "api/units/timestamp.h"

namespace webrtc {

bool BweDiagnosticsEnabled(const FieldTrialsView& trials);

// True when the encoder target `now_bps` is below 80 % or above 125 % of the
// last logged `logged_bps`.
bool VideoRateWorthLogging(uint64_t now_bps, uint64_t logged_bps);

// Peaks of the pacer queue between lines written at most once a second.
class PacerQueuePeaks {
 public:
  struct Report {
    TimeDelta max_wait;
    DataSize max_queue;
  };
  // One sample of the 25 ms pacer-queue task; returns the peaks when a line
  // is due, and starts the next period then.
  absl::optional<Report> OnSample(Timestamp now,
                                  TimeDelta oldest_wait,
                                  DataSize queue);

 private:
  Timestamp log_time_ = Timestamp::MinusInfinity();
  TimeDelta max_wait_ = TimeDelta::Zero();
  DataSize max_queue_ = DataSize::Zero();
};

}  // namespace webrtc

#endif  // CALL_BWE_DIAGNOSTICS_H_
