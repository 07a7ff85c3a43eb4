#ifndef TOVRELA_SRC_STREAMING_VIDEO_VIDEO_DECODER_FACTORY_H_
#define TOVRELA_SRC_STREAMING_VIDEO_VIDEO_DECODER_FACTORY_H_

#include <memory>
#include <string>

#include "streaming/video/video_decoder.h"

namespace halvo::internal {

class SdkRuntime;

// Offers the platform decoders of a codec behind a FallbackDecoderWrapper. No software decoder is
// offered here: callers fall back to decoders of their own. Any thread.
class VideoDecoderFactory {
 public:
  // Null for a codec other than H.264 (27) or H.265 (173) (error text untouched), when the
  // remote configuration forces software decoding, or when the platform has no decoder for the
  // codec; `error`, when given, then says why. `device`, when given, must outlive the decoder.
  static std::unique_ptr<IVideoDecoder> create(int codec_id, const RendererDeviceInfo* device,
                                               std::string* error = nullptr);
  // The same with the runtime whose remote configuration is read (tests pass their own).
  static std::unique_ptr<IVideoDecoder> create(int codec_id, const RendererDeviceInfo* device,
                                               std::string* error, const SdkRuntime& runtime);
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_VIDEO_VIDEO_DECODER_FACTORY_H_
