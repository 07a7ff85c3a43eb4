#include "modules/video_coding/nack_hold.h"

#include <algorithm>

#include "rtc_base/experiments/field_trial_parser.h"

namespace webrtc {
namespace {

TimeDelta ClampedMs(int ms, int max_ms) {
  return TimeDelta::Millis(ms < 1 ? 0 : std::min(ms, max_ms));
}

}  // namespace

NackHoldConfig::NackHoldConfig(const FieldTrialsView& trials)
    : reorder_hold(TimeDelta::Millis(20)), fec_hold(TimeDelta::Millis(50)) {
  FieldTrialParameter<int> reorder_ms("reorder_ms", 20);
  FieldTrialParameter<int> fec_ms("fec_ms", 50);
  ParseFieldTrial({&reorder_ms, &fec_ms},
                  trials.Lookup("WebRTC-Halvo-NackHold"));
  reorder_hold = ClampedMs(reorder_ms.Get(), 200);
  fec_hold = ClampedMs(fec_ms.Get(), 500);
}

TimeDelta NackHoldConfig::Hold(TimeDelta send_nack_delay,
                               bool fec_protected,
                               TimeDelta rtt) const {
  TimeDelta hold = std::max(send_nack_delay, reorder_hold);
  if (fec_protected)
    hold = std::max(hold, std::min(TimeDelta::Micros(rtt.us() / 2), fec_hold));
  return hold;
}

TimeDelta NackHoldConfig::GiveUpAge(TimeDelta rtt) {
  return std::max(4 * rtt, TimeDelta::Micros(1'500'000));
}

}  // namespace webrtc
