#include "modules/congestion_controller/goog_cc/padding_probe.h"

#include <cmath>

#include "rtc_base/experiments/field_trial_parser.h"

namespace webrtc {

PaddingProbeSettings::PaddingProbeSettings(const FieldTrialsView* trials) {
  FieldTrialFlag enabled_flag("Enabled");
  FieldTrialParameter<double> headroom_p("headroom", headroom);
  FieldTrialParameter<bool> startup_p("startup", startup);
  FieldTrialParameter<double> strict_p("strict_pacing", strict_pacing);
  if (trials) {
    ParseFieldTrial({&enabled_flag, &headroom_p, &startup_p, &strict_p},
                    trials->Lookup("WebRTC-Halvo-PaddingProbe"));
  }
  enabled = enabled_flag.Get();
  headroom = headroom_p.Get();
  startup = startup_p.Get();
  strict_pacing = strict_p.Get();
}

DataRate PaddingProbeMediaRate(const PaddingProbeSettings& settings,
                               DataRate loss_based_target) {
  if (!loss_based_target.IsFinite())
    return loss_based_target;
  return DataRate::BitsPerSec(
      std::llrint(loss_based_target.bps() / (1 + settings.headroom)));
}

PaddingProbeDecision DecidePaddingProbe(const PaddingProbeSettings& settings,
                                        const AimdRateControl* rate_control,
                                        DataRate loss_based_target) {
  PaddingProbeDecision decision;
  if (!rate_control)
    return decision;
  decision.startup = settings.startup &&
                     rate_control->SustainedWaitingForCapacity() &&
                     !rate_control->HasEnoughCapacity();
  decision.probe = settings.enabled &&
                   (rate_control->IsSustainedProbing() || decision.startup) &&
                   !loss_based_target.IsZero();
  if (decision.probe)
    decision.padding_rate = loss_based_target;
  decision.strict = settings.enabled && rate_control->sustained_enabled() &&
                    !rate_control->SustainedWaitingForCapacity() &&
                    !rate_control->HasEnoughCapacity();
  return decision;
}

}  // namespace webrtc
