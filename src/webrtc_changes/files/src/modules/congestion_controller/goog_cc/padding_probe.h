/*
 * Padding probe and strict pacing of the network controller: while the link
 * estimate is to be tested, media gets the loss-based target less a headroom
 * and the pacer pads up to the full target; while the sustained-rate mode
 * holds a capacity that is not yet enough, the pacing multiplier is capped.
 */
#ifndef MODULES_CONGESTION_CONTROLLER_GOOG_CC_PADDING_PROBE_H_
#define MODULES_CONGESTION_CONTROLLER_GOOG_CC_PADDING_PROBE_H_

#include <string>

#include "api/field_trials_view.h"
#include "api/units/data_rate.h"
#include "modules/remote_bitrate_estimator/aimd_rate_control.h"

namespace webrtc {

struct PaddingProbeSettings {
  // Reads "WebRTC-Halvo-PaddingProbe".
  explicit PaddingProbeSettings(const FieldTrialsView* trials);

  bool enabled = false;
  double headroom = 0.25;
  bool startup = true;
  double strict_pacing = 1.1;
};

struct PaddingProbeDecision {
  bool startup = false;
  bool probe = false;
  // Loss-based target while probing, zero otherwise.
  DataRate padding_rate = DataRate::Zero();
  bool strict = false;
};

// `rate_control` is the delay-based estimator's rate control, null without
// a delay-based estimator.
PaddingProbeDecision DecidePaddingProbe(const PaddingProbeSettings& settings,
                                        const AimdRateControl* rate_control,
                                        DataRate loss_based_target);

// The target less the headroom, rounded to whole bits per second.
DataRate PaddingProbeMediaRate(const PaddingProbeSettings& settings,
                               DataRate loss_based_target);

}  // namespace webrtc

#endif  // MODULES_CONGESTION_CONTROLLER_GOOG_CC_PADDING_PROBE_H_
