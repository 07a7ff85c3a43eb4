#ifndef TOVRELA_SRC_STREAMING_VIDEO_FALLBACK_DECODER_WRAPPER_H_
#define TOVRELA_SRC_STREAMING_VIDEO_FALLBACK_DECODER_WRAPPER_H_

#include <memory>
#include <string>
#include <vector>

#include "streaming/video/video_decoder.h"

namespace halvo::internal {

// Tries its candidate decoders in order at initialize and forwards everything to the first that
// initialised. It never switches afterwards: a failing decode is only reported, and the caller
// reads needsSoftwareFallback to decide whether to leave the platform decoder. No lock: driven by
// one caller thread at a time, like every decoder.
class FallbackDecoderWrapper : public IVideoDecoder {
 public:
  explicit FallbackDecoderWrapper(std::vector<std::unique_ptr<IVideoDecoder>> candidates);
  ~FallbackDecoderWrapper() override;

  bool initialize(int codec_id, int width, int height, const uint8_t* extradata,
                  unsigned extradata_size) override;
  bool decode(const uint8_t* data, int size, int64_t timestamp) override;
  void release() override;
  void reset() override;
  void flush() override;
  const char* name() const override;
  const char* fallbackReason() const override { return fallback_reason_.c_str(); }
  bool needsSoftwareFallback() const override;
  bool outputsInDecodeOrder() const override;
  void setLowLatency(bool on) override;
  void setCallback(FrameDroppedCallback callback) override;
  void setFrameCallback(FrameCallback callback) override;

 private:
  std::vector<std::unique_ptr<IVideoDecoder>> candidates_;
  IVideoDecoder* active_ = nullptr;
  FrameDroppedCallback dropped_callback_;
  std::string fallback_reason_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_VIDEO_FALLBACK_DECODER_WRAPPER_H_
