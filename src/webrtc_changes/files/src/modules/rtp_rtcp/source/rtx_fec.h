/*
 * RTX into FlexFEC ("WebRTC-Halvo-RtxFec"): RTX packets keep the original
 * media header, so that the packet the receiver rebuilds from RTX equals the
 * original and can complete a FlexFEC group.
 */
#ifndef MODULES_RTP_RTCP_SOURCE_RTX_FEC_H_
#define MODULES_RTP_RTCP_SOURCE_RTX_FEC_H_

#include <stdint.h>

#include "api/field_trials_view.h"
#include "api/units/timestamp.h"
#include "modules/rtp_rtcp/source/rtp_packet_to_send.h"

namespace webrtc {

// rtcp-fb parameter on the flexfec-03 codec that offers the feature.
inline constexpr char kRtxFecFeedbackParam[] = "x-halvo-rtxfec";

// True when the trial value begins with "Enabled".
bool RtxFecEnabled(const FieldTrialsView& trials);

// Makes `rtx` carry the whole header of `original` (marker, sequence number,
// timestamp, CSRCs and every extension byte for byte), then sets the RTX
// payload type and SSRC. The payload is left empty.
void CopyHeaderForRtxFec(const RtpPacketToSend& original,
                         uint8_t rtx_payload_type,
                         uint32_t rtx_ssrc,
                         RtpPacketToSend* rtx);

// What the FlexFEC receiver did with RTX-rebuilt packets; logs at most once
// per 10 s.
class FlexfecRetransmissionFeed {
 public:
  // One RTX-rebuilt packet went through the decoder and FEC recovered
  // `recovered` packets meanwhile; `recovered_total` is the receiver's total.
  void OnFed(int64_t recovered, int64_t recovered_total, Timestamp now);

  int64_t fed() const { return fed_; }
  int64_t recovered_by_retransmission() const {
    return recovered_by_retransmission_;
  }

 private:
  int64_t fed_ = 0;
  int64_t recovered_by_retransmission_ = 0;
  Timestamp last_retransmission_log_ = Timestamp::MinusInfinity();
};

}  // namespace webrtc

#endif  // MODULES_RTP_RTCP_SOURCE_RTX_FEC_H_
