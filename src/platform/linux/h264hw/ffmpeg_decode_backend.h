#ifndef TOVRELA_SRC_PLATFORM_LINUX_H264HW_FFMPEG_DECODE_BACKEND_H_
#define TOVRELA_SRC_PLATFORM_LINUX_H264HW_FFMPEG_DECODE_BACKEND_H_

#include <memory>
#include <vector>

#include "platform/linux/gpu/d3d11_video_device.h"

namespace halvo::internal {

// The software backend of the decode accelerator layer: each picture's slices go, with the
// parameter sets they use, to FFmpeg's H.264 or HEVC decoder, and the decoded picture lands in
// the output view's surface when the frame ends, in decode order. FFmpeg keeps its own reference pictures;
// the caller's picture management decides only which surface gets which picture and when a
// surface is shown.
class FfmpegDecodeBackendProvider : public VideoDecodeBackendProvider {
 public:
  // `threads`: FFmpeg slice threads per decoder (0 picks by core count). Frame threading is never
  // used: it would finish pictures after their frame ends.
  explicit FfmpegDecodeBackendProvider(int threads = 1) : threads_(threads) {}

  std::vector<GUID> profiles() const override;
  bool supportsFormat(const GUID& profile, DXGI_FORMAT format) const override;
  std::vector<D3D11_VIDEO_DECODER_CONFIG> configs(const D3D11_VIDEO_DECODER_DESC& desc) const override;
  HRESULT createBackend(const D3D11_VIDEO_DECODER_DESC& desc, const D3D11_VIDEO_DECODER_CONFIG& config,
                        std::unique_ptr<VideoDecodeBackend>* backend) override;

 private:
  const int threads_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_H264HW_FFMPEG_DECODE_BACKEND_H_
