#include "modules/rtp_rtcp/source/rtx_fec.h"

#include "absl/strings/match.h"
#include "rtc_base/logging.h"

namespace webrtc {

bool RtxFecEnabled(const FieldTrialsView& trials) {
  return absl::StartsWith(trials.Lookup("WebRTC-Halvo-RtxFec"), "Enabled");
}

void CopyHeaderForRtxFec(const RtpPacketToSend& original,
                         uint8_t rtx_payload_type,
                         uint32_t rtx_ssrc,
                         RtpPacketToSend* rtx) {
  rtx->CopyHeaderFrom(original);
  rtx->SetPayloadType(rtx_payload_type);
  rtx->SetSsrc(rtx_ssrc);
}

void FlexfecRetransmissionFeed::OnFed(int64_t recovered,
                                      int64_t recovered_total,
                                      Timestamp now) {
  ++fed_;
  recovered_by_retransmission_ += recovered;
  if (!last_retransmission_log_.IsMinusInfinity() &&
      now - last_retransmission_log_ <= TimeDelta::Seconds(10)) {
    return;
  }
  last_retransmission_log_ = now;
  if (RTC_LOG_CHECK_LEVEL(LS_INFO)) {
    RTC_LOG(LS_INFO) << "FlexFEC with retransmissions: fed=" << fed_
                     << " recovered_by_retransmission="
                     << recovered_by_retransmission_
                     << " recovered_total=" << recovered_total;
  }
}

}  // namespace webrtc
