/*
 * Diagnostic lines of the network controller under
 * "WebRTC-Halvo-BweDiagnostics": estimate state, pushback, estimate jumps,
 * probe results and application-limited periods. Each line is rate limited
 * or written only on a change; the state behind it advances whether or not
 * the severity is logged.
 */
#ifndef MODULES_CONGESTION_CONTROLLER_GOOG_CC_GOOG_CC_DIAGNOSTICS_H_
#define MODULES_CONGESTION_CONTROLLER_GOOG_CC_GOOG_CC_DIAGNOSTICS_H_

#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "absl/types/optional.h"
#include "api/field_trials_view.h"
#include "api/transport/network_types.h"
#include "api/units/data_rate.h"
#include "api/units/data_size.h"
#include "api/units/time_delta.h"
#include "api/units/timestamp.h"

namespace webrtc {

class GoogCcDiagnostics {
 public:
  struct State {
    DataRate estimate = DataRate::Zero();
    absl::optional<DataRate> delay_based;
    DataRate media = DataRate::Zero();
    DataRate padding = DataRate::Zero();
    absl::optional<DataRate> capacity;
    absl::optional<DataRate> sustained;
    absl::optional<double> loss;
  };
  struct Jump {
    DataRate estimate = DataRate::Zero();
    DataRate delay_based = DataRate::Zero();
    int delay_state = 0;
    int loss_state = 0;
    uint8_t fraction_loss = 0;
    TimeDelta rtt = TimeDelta::PlusInfinity();
    absl::optional<DataRate> acked;
    DataRate link_capacity = DataRate::Zero();
  };

  // Reads the trial; logs "bwe-probe mode=gcc" when it is on.
  explicit GoogCcDiagnostics(const FieldTrialsView* trials);

  bool enabled() const { return enabled_; }
  void set_source(const char* source) { source_ = source; }
  const std::string& source() const { return source_; }

  // At most every 500 ms.
  void MaybeLogState(Timestamp at_time, const State& state);
  // When the pushback ratio leaves the band around the last logged one.
  void MaybeLogPushback(DataRate estimate,
                        DataRate pushback,
                        double drop_ratio,
                        DataSize in_flight,
                        absl::optional<DataSize> window);
  // For the first change and for rises to 1.5x or falls to 2/3 or below.
  void MaybeLogJump(const Jump& jump);
  void LogProbeResult(DataRate measured, DataRate estimate) const;
  // One line for every probe cluster that an update asks the pacer for.
  void LogProbeStarts(const std::vector<ProbeClusterConfig>& clusters,
                      DataRate estimate) const;
  // Logs when the presence of an application-limited period changes.
  void OnAlrState(bool in_alr, DataRate estimate);
  // One-way-delay queueing of media and probe packets, once a second.
  void OnFeedback(const TransportPacketsFeedback& report);

 private:
  const bool enabled_;
  std::string source_ = "init";
  Timestamp last_state_line_ = Timestamp::MinusInfinity();
  double last_pushback_ratio_ = 1.0;
  DataRate last_jump_estimate_ = DataRate::Zero();
  bool in_alr_ = false;

  struct DelayClass {
    TimeDelta max = TimeDelta::Zero();
    TimeDelta sum = TimeDelta::Zero();
    int64_t samples = 0;
    int64_t lost = 0;
    DataSize bytes = DataSize::Zero();
  };
  TimeDelta owd_window_min_ = TimeDelta::PlusInfinity();
  std::deque<TimeDelta> owd_history_;
  DelayClass media_;
  DelayClass probe_;
  Timestamp owd_line_time_ = Timestamp::MinusInfinity();
};

}  // namespace webrtc

#endif  // MODULES_CONGESTION_CONTROLLER_GOOG_CC_GOOG_CC_DIAGNOSTICS_H_
