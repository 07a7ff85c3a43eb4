/*
 * How long the NACK requester holds a missing packet before asking for it:
 * long enough for reordered packets and, on FEC-protected streams, for FEC
 * to fill the gap ("WebRTC-Halvo-NackHold").
 */
#ifndef MODULES_VIDEO_CODING_NACK_HOLD_H_
#define MODULES_VIDEO_CODING_NACK_HOLD_H_

#include "api/field_trials_view.h"
#include "api/units/time_delta.h"

namespace webrtc {

struct NackHoldConfig {
  // Reads the trial; values are clamped to 0..200 ms and 0..500 ms.
  explicit NackHoldConfig(const FieldTrialsView& trials);

  // Hold for a missing packet at the given send delay, protection and RTT.
  TimeDelta Hold(TimeDelta send_nack_delay,
                 bool fec_protected,
                 TimeDelta rtt) const;
  // Age at which a still missing packet is given up: 4 RTT, at least 1.5 s.
  static TimeDelta GiveUpAge(TimeDelta rtt);

  TimeDelta reorder_hold;
  TimeDelta fec_hold;
};

}  // namespace webrtc

#endif  // MODULES_VIDEO_CODING_NACK_HOLD_H_
