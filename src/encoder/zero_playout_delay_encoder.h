#ifndef TOVRELA_SRC_ENCODER_ZERO_PLAYOUT_DELAY_ENCODER_H_
#define TOVRELA_SRC_ENCODER_ZERO_PLAYOUT_DELAY_ENCODER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_encoder.h"

namespace halvo::internal {

// Whether the process's field trials ask for a playout delay of zero on every encoded video frame.
bool zeroPlayoutDelayTrialEnabled();

// Holds an encoder that does not stamp its frames itself (the stack's software H.264 encoder) and
// hands each of its frames on with a playout delay of minimum 0 and maximum 0, as the core-driven
// encoder stamps its own; without it the receiver holds every frame for its jitter and render
// delays. Everything else passes through unchanged.
class ZeroPlayoutDelayEncoder final : public webrtc::VideoEncoder, private webrtc::EncodedImageCallback {
 public:
  explicit ZeroPlayoutDelayEncoder(std::unique_ptr<webrtc::VideoEncoder> encoder);

  void SetFecControllerOverride(webrtc::FecControllerOverride* override) override;
  int InitEncode(const webrtc::VideoCodec* codecSettings, const webrtc::VideoEncoder::Settings& settings) override;
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frameTypes) override;
  void SetRates(const RateControlParameters& parameters) override;
  void OnPacketLossRateUpdate(float packetLossRate) override;
  void OnRttUpdate(int64_t rttMs) override;
  void OnLossNotification(const LossNotification& lossNotification) override;
  EncoderInfo GetEncoderInfo() const override;

 private:
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override;
  void OnDroppedFrame(DropReason reason) override;

  std::unique_ptr<webrtc::VideoEncoder> encoder_;
  webrtc::EncodedImageCallback* callback_ = nullptr;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_ENCODER_ZERO_PLAYOUT_DELAY_ENCODER_H_
