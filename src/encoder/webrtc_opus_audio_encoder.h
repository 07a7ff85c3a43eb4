#ifndef TOVRELA_SRC_ENCODER_WEBRTC_OPUS_AUDIO_ENCODER_H_
#define TOVRELA_SRC_ENCODER_WEBRTC_OPUS_AUDIO_ENCODER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "halvo/audio_encoder.h"

namespace halvo::internal {

// The 19-byte Opus identification header ("OpusHead", little-endian fields).
std::vector<uint8_t> buildOpusHead(int channels, int inputSampleRate, int preSkip);

// Opus over the WebRTC stack's encoder: any input rate divisible by 100 and any channel count,
// converted to 1 or 2 channels at 48000 Hz, one frame per 20 ms packet.
std::unique_ptr<IAudioEncoder> createWebRTCOpusAudioEncoder();

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_ENCODER_WEBRTC_OPUS_AUDIO_ENCODER_H_
