#include "streaming/video/halvo_video_decoder_factory.h"

#include "absl/strings/match.h"
#include "api/video_codecs/h264_profile_level_id.h"
#include "api/video_codecs/video_decoder_software_fallback_wrapper.h"
#include "media/engine/internal_decoder_factory.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "platform/linux/gpu/d3d11_device.h"
#include "platform/linux/gpu/d3d11_video_device.h"
#include "rtc_base/logging.h"
#include "streaming/video/video_decoder.h"
#include "streaming/video/webrtc_hw_video_decoder.h"

namespace halvo::internal {

namespace {

bool probeHevc() {
  rtc::scoped_refptr<ID3D11Device> device;
  bool found = false;
  if (SUCCEEDED(D3D11CreateDevice(D3D11_CREATE_DEVICE_VIDEO_SUPPORT, nullptr, &device, nullptr)) && device) {
    rtc::scoped_refptr<ID3D11VideoDevice> video;
    if (SUCCEEDED(device->QueryVideoDevice(&video)) && video) {
      const uint32_t count = video->GetVideoDecoderProfileCount();
      for (uint32_t i = 0; i < count && !found; ++i) {
        GUID profile;
        if (FAILED(video->GetVideoDecoderProfile(i, &profile)) || profile != D3D11_DECODER_PROFILE_HEVC_VLD_MAIN)
          continue;
        bool supported = false;
        found = SUCCEEDED(video->CheckVideoDecoderFormat(&profile, DXGI_FORMAT_NV12, &supported)) && supported;
        break;
      }
    }
  }
  RTC_LOG(LS_INFO) << "HalvoVideoDecoderFactory: hardware HEVC decoder " << (found ? "found" : "not found");
  return found;
}

class HalvoVideoDecoderFactory final : public webrtc::VideoDecoderFactory {
 public:
  explicit HalvoVideoDecoderFactory(std::vector<std::string> codecs)
      : software_(std::make_unique<webrtc::InternalDecoderFactory>()) {
    for (std::string& name : codecs) {
      if (absl::EqualsIgnoreCase(name, "H264") ||
          (absl::EqualsIgnoreCase(name, "H265") && hardwareHevcDecoderAvailable())) {
        names_.push_back(std::move(name));
      }
    }
  }

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    std::vector<webrtc::SdpVideoFormat> formats;
    for (const std::string& name : names_) {
      if (absl::EqualsIgnoreCase(name, "H264"))
        formats.push_back(webrtc::CreateH264Format(webrtc::H264Profile::kProfileConstrainedBaseline,
                                                   webrtc::H264Level::kLevel3_1, "1", false));
      else
        formats.push_back(webrtc::SdpVideoFormat("H265"));
    }
    return formats;
  }

  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format, bool) const override {
    CodecSupport support;
    support.is_supported = listed(format.name);
    support.is_power_efficient = false;
    return support;
  }

  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& format) override {
    const bool h264 = absl::EqualsIgnoreCase(format.name, "H264");
    const bool h265 = absl::EqualsIgnoreCase(format.name, "H265");
    if (!h264 && (!listed(format.name) || !h265))
      return software_->CreateVideoDecoder(format);
    auto adapter = std::make_unique<WebRtcHwVideoDecoder>(h264 ? kCodecIdH264 : kCodecIdHevc);
    std::unique_ptr<webrtc::VideoDecoder> software = software_->CreateVideoDecoder(format);
    if (software)
      return webrtc::CreateVideoDecoderSoftwareFallbackWrapper(std::move(software), std::move(adapter));
    return adapter;
  }

 private:
  bool listed(const std::string& name) const {
    for (const std::string& entry : names_) {
      if (absl::EqualsIgnoreCase(entry, name))
        return true;
    }
    return false;
  }

  std::unique_ptr<webrtc::VideoDecoderFactory> software_;
  std::vector<std::string> names_;
};

}  // namespace

bool hardwareHevcDecoderAvailable() {
  static const bool found = probeHevc();
  return found;
}

std::unique_ptr<webrtc::VideoDecoderFactory> createHalvoVideoDecoderFactory(std::vector<std::string> codecs) {
  return std::make_unique<HalvoVideoDecoderFactory>(std::move(codecs));
}

}  // namespace halvo::internal
