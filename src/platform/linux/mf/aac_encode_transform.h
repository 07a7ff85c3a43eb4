#ifndef TOVRELA_SRC_PLATFORM_LINUX_MF_AAC_ENCODE_TRANSFORM_H_
#define TOVRELA_SRC_PLATFORM_LINUX_MF_AAC_ENCODE_TRANSFORM_H_

// The AAC encoder transform of the Media Foundation layer, backed by FFmpeg's "aac" encoder with
// libswresample for the 16-bit input and an audio FIFO, so that inputs of any length make whole
// 1024-sample AAC frames. Output is raw access units. Not thread-safe; one owner thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

struct AVCodecContext;
struct AVAudioFifo;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace halvo::internal::mf {

class AacEncodeTransform {
 public:
  struct Output {
    std::vector<uint8_t> data;
    int64_t sampleTime = 0;  // 100-nanosecond units
    int64_t duration = 0;
  };

  // Null when the encoder is missing.
  static std::unique_ptr<AacEncodeTransform> create();
  ~AacEncodeTransform();

  // Output (AAC LC, raw) and input (16-bit PCM) types. 0 or a negative error.
  int setTypes(int sampleRate, int channels, int bitrate);
  // The output type's user data: a 12-byte wave-format tail followed by the AudioSpecificConfig.
  std::vector<uint8_t> userData() const;
  // Interleaved 16-bit PCM of `frames` sample frames. 0 or a negative error.
  int processInput(const int16_t* pcm, int frames, int64_t sampleTime);
  // One access unit; false when none is ready.
  bool processOutput(Output* out);
  // Encodes what is buffered (padded with silence) and keeps the access units for processOutput.
  int drain();

 private:
  AacEncodeTransform() = default;
  int encodeAvailable(bool final);
  int sendFrame(AVFrame* frame);

  AVCodecContext* context_ = nullptr;
  SwrContext* resampler_ = nullptr;
  AVAudioFifo* fifo_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int sampleRate_ = 0;
  int channels_ = 0;
  int bitrate_ = 0;
  bool haveBase_ = false;
  int64_t baseTime_ = 0;
  int64_t samplesSent_ = 0;
  std::deque<Output> outputs_;
};

}  // namespace halvo::internal::mf

#endif  // TOVRELA_SRC_PLATFORM_LINUX_MF_AAC_ENCODE_TRANSFORM_H_
