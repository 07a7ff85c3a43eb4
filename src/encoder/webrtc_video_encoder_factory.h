#ifndef TOVRELA_SRC_ENCODER_WEBRTC_VIDEO_ENCODER_FACTORY_H_
#define TOVRELA_SRC_ENCODER_WEBRTC_VIDEO_ENCODER_FACTORY_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "encoder/video_encoder.h"

namespace halvo::internal {

// The video encoder factory the library hands to the WebRTC stack: offers H.264 (and H.265 where
// a hardware transform encodes it) and builds, per stream, the ordered list of every encoder that
// can serve it behind the fallback wrapper. Its state is fixed at construction; any thread.
class WebRTCVideoEncoderFactory final : public webrtc::VideoEncoderFactory {
 public:
  explicit WebRTCVideoEncoderFactory(std::vector<std::string> codecs);
  ~WebRTCVideoEncoderFactory() override;

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  std::vector<webrtc::SdpVideoFormat> GetImplementations() const override;
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> scalabilityMode) const override;
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;

  const std::vector<std::string>& enabledCodecs() const { return codecs_; }

 private:
  bool enabled(const std::string& name) const;

  std::vector<std::string> codecs_;
};

std::unique_ptr<webrtc::VideoEncoderFactory> createWebRTCVideoEncoderFactory(std::vector<std::string> codecs);

// The process-wide answer of the hardware HEVC probe, computed on first need.
bool hardwareHevcEncoderAvailable();

// The vendor cores' creation functions. Their layers arrive later; until then they make nothing.
// Tests install scripted cores through the seam.
struct EncoderCoreMakers {
  std::function<std::unique_ptr<IVideoEncoderCore>()> nvenc;
  std::function<std::unique_ptr<IVideoEncoderCore>()> qsv;
  std::function<std::unique_ptr<IVideoEncoderCore>()> amf;
  std::function<std::unique_ptr<IVideoEncoderCore>()> mf;
};
void setEncoderCoreMakersForTest(EncoderCoreMakers makers);
void resetEncoderCoreMakersForTest();

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_ENCODER_WEBRTC_VIDEO_ENCODER_FACTORY_H_
