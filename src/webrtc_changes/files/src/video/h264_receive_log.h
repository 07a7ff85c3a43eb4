/*
 * Which received H.264 packets get a line before they enter the packet
 * buffer: the first packet seen of each timestamp and every packet that
 * starts or ends a frame, not the middle packets of a frame.
 */
#ifndef VIDEO_H264_RECEIVE_LOG_H_
#define VIDEO_H264_RECEIVE_LOG_H_

#include <stdint.h>

#include "absl/types/optional.h"

namespace webrtc {

class H264PacketLogSelector {
 public:
  // Returns whether the packet is selected; a selected packet's timestamp
  // becomes the last selected one.
  bool Select(uint32_t rtp_timestamp, bool marker, bool first, bool last);

  absl::optional<uint32_t> last_timestamp() const { return last_timestamp_; }

 private:
  absl::optional<uint32_t> last_timestamp_;
};

}  // namespace webrtc

#endif  // VIDEO_H264_RECEIVE_LOG_H_
