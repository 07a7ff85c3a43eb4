#ifndef HALVO_VIDEO_ENCODER_CONFIG_H_
#define HALVO_VIDEO_ENCODER_CONFIG_H_

#include <cstdint>

namespace halvo {

// Settings of one video encoder: twenty 32-bit fields whose order is part of the exported class
// interface. Bitrates are bits per second unless the name says kbps.
struct VideoEncoderConfig {
  int32_t width = 1280;
  int32_t height = 720;
  int32_t frameRate = 30;
  int32_t bitrate = 2500000;  // target (start) rate
  int32_t minBitrate = 500000;
  int32_t maxBitrate = 5000000;
  int32_t minBitrateKbps = 500;
  int32_t maxBitrateKbps = 2000;
  int32_t reserved9 = 0;
  int32_t reserved10 = 0;
  int32_t profile = 66;
  int32_t reserved12 = 0;
  int32_t keyFrameInterval = 2;  // below 1: key frames on request only
  int32_t reserved14 = 60;
  int32_t reserved15 = 23;
  int32_t reserved16 = 0;
  int32_t reserved17 = 1;  // a flag
  int32_t reserved18 = 0;
  int32_t reserved19 = 1;
  int32_t reserved20 = 0;
};

}  // namespace halvo

#endif  // HALVO_VIDEO_ENCODER_CONFIG_H_
