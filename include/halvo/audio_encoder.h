#ifndef HALVO_AUDIO_ENCODER_H_
#define HALVO_AUDIO_ENCODER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "halvo/audio_frame.h"
#include "tovrela_export.h"

namespace halvo {

enum class AudioCodecType : int32_t { AAC = 0, Opus = 1, MP3 = 2, PCM = 3 };

// Nine 32-bit fields whose order is part of the exported class interface.
struct AudioEncoderConfig {
  int32_t sampleRate = 48000;
  int32_t channels = 2;
  int32_t bitsPerSample = 16;
  int32_t codec = 0;  // AudioCodecType
  int32_t reserved = 0;
  int32_t bitrate = 128000;
  int32_t minBitrate = 64000;
  int32_t maxBitrate = 256000;
  int32_t frameSize = 1024;  // samples per channel of one encoded frame
};

struct EncodedAudioFrame {
  std::vector<uint8_t> data;
  int64_t pts = 0;       // nanoseconds
  int64_t dts = 0;       // nanoseconds
  int64_t duration = 0;  // nanoseconds
  int32_t codec = 0;
  int32_t sampleRate = 0;
  int32_t channels = 0;
  int32_t samplesPerFrame = 0;
  std::vector<uint8_t> codecConfig;  // AudioSpecificConfig, or the Opus identification header
};

// An audio encoder fed with 16-bit PCM. Every operation takes the encoder's one lock; the
// callbacks run under it on the calling thread and must not call back into the encoder.
class TOVRELA_API IAudioEncoder : public IAudioFrameSink {
 public:
  using EncodedFrameCallback = std::function<void(const EncodedAudioFrame&)>;
  using ErrorCallback = std::function<void(int, const std::string&)>;

  IAudioEncoder() = default;
  IAudioEncoder(const IAudioEncoder&) = default;
  IAudioEncoder& operator=(const IAudioEncoder&) = default;
  IAudioEncoder& operator=(IAudioEncoder&&) = default;
  ~IAudioEncoder() override {}

  void onAudioFrame(const AudioFrame& frame) override;
  std::string sinkName() const override;
  bool isReady() const override;

  virtual int initialize(const AudioEncoderConfig& config) = 0;
  virtual void release() = 0;
  virtual bool isInitialized() const = 0;
  // 0 accepted, -1 refused.
  virtual int encode(const int16_t* samples, int32_t samplesPerChannel, int32_t channels, int32_t sampleRate,
                     int64_t timestampNs) = 0;
  virtual int setBitrate(int bitrate) = 0;
  virtual AudioEncoderConfig config() const = 0;
  virtual std::string encoderName() const = 0;
  virtual void setEncodedFrameCallback(EncodedFrameCallback callback) = 0;
  virtual void setErrorCallback(ErrorCallback callback) = 0;
  virtual void flush() = 0;
  virtual std::vector<uint8_t> codecConfig() const = 0;
};

class TOVRELA_API AudioEncoderFactory {
 public:
  AudioEncoderFactory& operator=(const AudioEncoderFactory&) = default;
  AudioEncoderFactory& operator=(AudioEncoderFactory&&) = default;

  // Not initialised: the caller calls initialize with the configuration. Null for MP3, PCM and
  // unknown codecs.
  static std::unique_ptr<IAudioEncoder> create(const AudioEncoderConfig& config);
  static bool isCodecSupported(AudioCodecType codec);
};

}  // namespace halvo

#endif  // HALVO_AUDIO_ENCODER_H_
