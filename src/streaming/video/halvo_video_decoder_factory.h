#ifndef TOVRELA_SRC_STREAMING_VIDEO_HALVO_VIDEO_DECODER_FACTORY_H_
#define TOVRELA_SRC_STREAMING_VIDEO_HALVO_VIDEO_DECODER_FACTORY_H_

#include <memory>
#include <string>
#include <vector>

#include "api/video_codecs/video_decoder_factory.h"

namespace halvo::internal {

// The decoder factory of every peer-connection factory the library builds: advertises only the
// given hardware codecs ("H264"; "H265" only where a hardware HEVC decoder exists), gives H.264
// and H.265 the library's decoder adapter inside WebRTC's software-fallback wrapper and leaves
// every other codec to the stack's own decoders.
std::unique_ptr<webrtc::VideoDecoderFactory> createHalvoVideoDecoderFactory(std::vector<std::string> codecs);

// Whether the platform offers an HEVC Main decoder with NV12 output. Probed once per process.
bool hardwareHevcDecoderAvailable();

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_VIDEO_HALVO_VIDEO_DECODER_FACTORY_H_
