#ifndef TOVRELA_SRC_ENCODER_MF_AAC_ENCODER_H_
#define TOVRELA_SRC_ENCODER_MF_AAC_ENCODER_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "halvo/audio_encoder.h"
#include "platform/linux/mf/aac_encode_transform.h"

namespace halvo::internal {

// The 2-byte AudioSpecificConfig of AAC LC for a rate and channel count.
std::vector<uint8_t> makeAacAudioSpecificConfig(int sampleRate, int channels);

// AAC through the Media Foundation AAC encoder transform (on Linux FFmpeg's "aac"). Cuts the PCM
// into frames of frameSize samples per channel and delivers every access unit with the
// AudioSpecificConfig. One re-entrant lock serialises every operation; the callbacks run under it.
class MFAACEncoder final : public IAudioEncoder {
 public:
  MFAACEncoder();
  ~MFAACEncoder() override;

  int initialize(const AudioEncoderConfig& config) override;
  void release() override;
  bool isInitialized() const override { return initialized_.load(); }
  int encode(const int16_t* samples, int32_t samplesPerChannel, int32_t channels, int32_t sampleRate,
             int64_t timestampNs) override;
  int setBitrate(int bitrate) override;
  AudioEncoderConfig config() const override;
  std::string encoderName() const override { return "Media Foundation AAC"; }
  void setEncodedFrameCallback(EncodedFrameCallback callback) override;
  void setErrorCallback(ErrorCallback callback) override;
  void flush() override;
  std::vector<uint8_t> codecConfig() const override;

 private:
  void reportError(int code, const std::string& text);
  bool submit(int64_t pts);
  bool collectOne();
  void releaseLocked();

  mutable std::recursive_mutex mutex_;  // guards everything below
  AudioEncoderConfig config_;
  std::unique_ptr<mf::AacEncodeTransform> transform_;
  bool started_ = false;
  std::vector<uint8_t> codecConfig_;
  std::vector<int16_t> pcm_;
  int pcmFrames_ = 0;
  int64_t sampleCount_ = 0;
  int64_t baseTimestamp_ = 0;
  bool firstInput_ = true;
  EncodedFrameCallback encodedFrameCallback_;
  ErrorCallback errorCallback_;
  std::atomic<bool> initialized_{false};
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_ENCODER_MF_AAC_ENCODER_H_
