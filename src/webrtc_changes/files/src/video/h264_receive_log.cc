#include "video/h264_receive_log.h"

namespace webrtc {

bool H264PacketLogSelector::Select(uint32_t rtp_timestamp,
                                   bool marker,
                                   bool first,
                                   bool last) {
  if (last_timestamp_ && *last_timestamp_ == rtp_timestamp && !marker &&
      !first && !last)
    return false;
  last_timestamp_ = rtp_timestamp;
  return true;
}

}  // namespace webrtc
