#include "streaming/video/video_decoder_factory.h"

#include <vector>

#include "internal/sdk_runtime.h"
#include "platform/linux/h264hw/d3d11_chromium_h264_decoder.h"
#include "platform/linux/h264hw/d3d11_chromium_h265_decoder.h"
#include "rtc_base/logging.h"
#include "streaming/video/fallback_decoder_wrapper.h"

namespace halvo::internal {

std::unique_ptr<IVideoDecoder> VideoDecoderFactory::create(int codec_id, const RendererDeviceInfo* device,
                                                           std::string* error) {
  return create(codec_id, device, error, SdkRuntime::instance());
}

std::unique_ptr<IVideoDecoder> VideoDecoderFactory::create(int codec_id, const RendererDeviceInfo* device,
                                                           std::string* error,
                                                           const SdkRuntime& runtime) {
  if (codec_id != kCodecIdH264 && codec_id != kCodecIdHevc)
    return nullptr;
  const std::optional<bool> forced = runtime.forceSoftwareDecoder();
  if (forced.value_or(false)) {
    const int version = runtime.configVersion();
    RTC_LOG(LS_INFO) << "[VideoDecoderFactory] 远程配置要求强制软解" << "（config version=" << version
                     << "），跳过平台硬解码器";
    if (error)
      *error = "forced by remote config (version " + std::to_string(version) + ")";
    return nullptr;
  }
  std::vector<std::unique_ptr<IVideoDecoder>> candidates;
  if (codec_id == kCodecIdH264) {
    auto decoder = std::make_unique<D3D11ChromiumH264Decoder>();
    decoder->setSharedDevice(device);
    candidates.push_back(std::move(decoder));
  } else {
    auto decoder = std::make_unique<D3D11ChromiumH265Decoder>();
    decoder->setSharedDevice(device);
    candidates.push_back(std::move(decoder));
  }
  if (candidates.empty()) {
    if (error)
      *error = "no hardware decoder for this codec on this platform";
    return nullptr;
  }
  return std::make_unique<FallbackDecoderWrapper>(std::move(candidates));
}

}  // namespace halvo::internal
