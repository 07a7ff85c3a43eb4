#ifndef TOVRELA_SRC_STREAMING_RTMP_RTMP_AUDIO_ENCODER_CONFIG_H_
#define TOVRELA_SRC_STREAMING_RTMP_RTMP_AUDIO_ENCODER_CONFIG_H_

#include "halvo/audio_encoder.h"
#include "halvo/streaming_types.h"

namespace halvo::internal {

// The audio encoder of an RTMP stream: AAC, or Opus when the configuration asks for it, always at
// 48000 Hz whatever audio rate the configuration names. The streaming manager makes its encoder
// with it and the RTMP publisher declares the stream's audio from it, so the FLV header and the
// metadata describe the frames that the encoder actually produces.
AudioEncoderConfig rtmpAudioEncoderConfig(const StreamingConfig& config);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_RTMP_RTMP_AUDIO_ENCODER_CONFIG_H_
