#ifndef TOVRELA_SRC_PLATFORM_LINUX_H264HW_VIDEO_DECODE_FRAME_INFO_H_
#define TOVRELA_SRC_PLATFORM_LINUX_H264HW_VIDEO_DECODE_FRAME_INFO_H_

#include <cstdint>
#include <limits>

#include "api/scoped_refptr.h"
#include "api/video/encoded_image.h"

namespace streamer::decoder {

enum : int32_t {
  kFrameTypeKey = 3,
  kFrameTypeDelta = 4,
};

// One access unit as the front hands it to a core. The core reads only the bytes; the record
// travels unchanged to the picture and on to the delivered frame.
struct VideoDecodeFrameInfo {
  rtc::scoped_refptr<webrtc::EncodedImageBufferInterface> buffer;
  int32_t frame_type = kFrameTypeDelta;
  // Milliseconds as the front passes them; the minimum value means none.
  int64_t timestamp = std::numeric_limits<int64_t>::min();
};

}  // namespace streamer::decoder

#endif  // TOVRELA_SRC_PLATFORM_LINUX_H264HW_VIDEO_DECODE_FRAME_INFO_H_
