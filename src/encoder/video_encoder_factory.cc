/*
 * Builds the library's public encoder from an H.264 WebRTC encoder factory wrapped in an adapter,
 * and answers queries about which encoders exist. Creation either returns an initialized encoder
 * or logs the reason and returns null. The queries rest on the hardware probe of
 * MFVideoEncoderCore, to which a fixed software entry is added.
 */
#include "halvo/video_encoder_factory.h"

#include <utility>

#include "encoder/mf_video_encoder_core.h"
#include "encoder/webrtc_encoder_adapter.h"
#include "encoder/webrtc_video_encoder_factory.h"
#include "rtc_base/logging.h"

namespace halvo {
namespace {

constexpr const char* kTag = "VideoEncoderFactory";

}  // namespace

// As a frame sink, the encoder encodes each delivered frame directly on the calling thread's path
// into encode().
void IVideoEncoder::onFrame(const std::shared_ptr<IVideoFrame>& frame) { encode(frame); }

std::string IVideoEncoder::sinkName() const { return "VideoEncoder"; }

bool IVideoEncoder::isReady() const { return isInitialized(); }

std::unique_ptr<IVideoEncoder> VideoEncoderFactory::create(const VideoEncoderConfig& config) {
  std::unique_ptr<webrtc::VideoEncoderFactory> factory = internal::createWebRTCVideoEncoderFactory({"H264"});
  if (!factory) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to create WebRTC encoder factory";
    return nullptr;
  }
  auto adapter = std::make_unique<internal::WebRTCEncoderAdapter>(std::move(factory));
  if (adapter->initialize(config) != 0) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to initialize encoder";
    return nullptr;
  }
  RTC_LOG(LS_INFO) << kTag << ": Created encoder with fallback support (HW -> SW)";
  return adapter;
}

// The type goes only into the log; the same encoder with fallback is built whichever type is
// passed.
std::unique_ptr<IVideoEncoder> VideoEncoderFactory::create(EncoderType type, const VideoEncoderConfig& config) {
  RTC_LOG(LS_INFO) << kTag << ": create(type=" << static_cast<int>(type) << ") - using unified fallback encoder";
  return create(config);
}

// Hardware, when present, comes first. The software entry is appended in each case, so the list is
// never empty.
std::vector<EncoderCapability> VideoEncoderFactory::getAvailableEncoders() {
  std::vector<EncoderCapability> encoders;
  if (internal::MFVideoEncoderCore::isHardwareAvailable())
    encoders.push_back(internal::MFVideoEncoderCore::capability());
  EncoderCapability software;
  software.type = EncoderType::Software;
  software.name = "OpenH264 (WebRTC)";
  software.codecs = {VideoCodecType::H264};
  software.maxWidth = 4096;
  software.maxHeight = 4096;
  software.isHardware = false;
  software.flag1 = false;
  software.flag2 = true;
  software.flag3 = true;
  encoders.push_back(std::move(software));
  return encoders;
}

// Works on the enum's integer values: 1 to 4 depend on the hardware probe, 0, 5 and 6 hold without
// it, and other values are reported as unavailable.
bool VideoEncoderFactory::isEncoderAvailable(EncoderType type) {
  const int value = static_cast<int>(type);
  if (value == 0 || value == 5 || value == 6)
    return true;
  if (value >= 1 && value <= 4)
    return internal::MFVideoEncoderCore::isHardwareAvailable();
  return false;
}

// Software entries are skipped, so H264 gives false when only the software encoder offers it.
bool VideoEncoderFactory::isHardwareEncodingAvailable(VideoCodecType codec) {
  for (const EncoderCapability& capability : getAvailableEncoders()) {
    if (!capability.isHardware)
      continue;
    for (VideoCodecType offered : capability.codecs) {
      if (offered == codec)
        return true;
    }
  }
  return false;
}

}  // namespace halvo
