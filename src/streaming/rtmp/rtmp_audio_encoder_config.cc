/*
 * Turns the streaming configuration into fixed audio encoder settings, in which just the codec
 * and, for Opus, the channel count and frame size vary.
 */
#include "streaming/rtmp/rtmp_audio_encoder_config.h"

namespace halvo::internal {

AudioEncoderConfig rtmpAudioEncoderConfig(const StreamingConfig& config) {
  AudioEncoderConfig encoder;
  const bool opus = config.audioCodec == 1;
  encoder.codec = static_cast<int32_t>(opus ? AudioCodecType::Opus : AudioCodecType::AAC);
  encoder.sampleRate = 48000;
  encoder.channels = 2;
  encoder.bitsPerSample = 16;
  encoder.bitrate = 128000;
  encoder.minBitrate = 64000;
  encoder.maxBitrate = 256000;
  encoder.frameSize = 1024;
  // AAC stays stereo whatever config.stereo says. At 48000 Hz, 960 samples make one 20 ms Opus
  // frame.
  if (opus) {
    encoder.channels = config.stereo ? 2 : 1;
    encoder.frameSize = 960;
  }
  return encoder;
}

}  // namespace halvo::internal
