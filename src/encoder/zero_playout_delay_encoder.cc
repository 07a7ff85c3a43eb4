#include "encoder/zero_playout_delay_encoder.h"

#include <utility>

#include "api/video/video_frame.h"
#include "system_wrappers/include/field_trial.h"

namespace halvo::internal {

bool zeroPlayoutDelayTrialEnabled() { return webrtc::field_trial::IsEnabled("WebRTC-VideoPlayoutDelayZero"); }

ZeroPlayoutDelayEncoder::ZeroPlayoutDelayEncoder(std::unique_ptr<webrtc::VideoEncoder> encoder)
    : encoder_(std::move(encoder)) {}

void ZeroPlayoutDelayEncoder::SetFecControllerOverride(webrtc::FecControllerOverride* override) {
  encoder_->SetFecControllerOverride(override);
}

int ZeroPlayoutDelayEncoder::InitEncode(const webrtc::VideoCodec* codecSettings,
                                        const webrtc::VideoEncoder::Settings& settings) {
  return encoder_->InitEncode(codecSettings, settings);
}

int32_t ZeroPlayoutDelayEncoder::RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) {
  callback_ = callback;
  return encoder_->RegisterEncodeCompleteCallback(callback ? this : nullptr);
}

int32_t ZeroPlayoutDelayEncoder::Release() { return encoder_->Release(); }

int32_t ZeroPlayoutDelayEncoder::Encode(const webrtc::VideoFrame& frame,
                                        const std::vector<webrtc::VideoFrameType>* frameTypes) {
  return encoder_->Encode(frame, frameTypes);
}

void ZeroPlayoutDelayEncoder::SetRates(const RateControlParameters& parameters) { encoder_->SetRates(parameters); }

void ZeroPlayoutDelayEncoder::OnPacketLossRateUpdate(float packetLossRate) {
  encoder_->OnPacketLossRateUpdate(packetLossRate);
}

void ZeroPlayoutDelayEncoder::OnRttUpdate(int64_t rttMs) { encoder_->OnRttUpdate(rttMs); }

void ZeroPlayoutDelayEncoder::OnLossNotification(const LossNotification& lossNotification) {
  encoder_->OnLossNotification(lossNotification);
}

webrtc::VideoEncoder::EncoderInfo ZeroPlayoutDelayEncoder::GetEncoderInfo() const { return encoder_->GetEncoderInfo(); }

webrtc::EncodedImageCallback::Result ZeroPlayoutDelayEncoder::OnEncodedImage(const webrtc::EncodedImage& image,
                                                                           const webrtc::CodecSpecificInfo* info) {
  if (!callback_)
    return Result(Result::ERROR_SEND_FAILED);
  webrtc::EncodedImage stamped(image);
  stamped.playout_delay_ = webrtc::VideoPlayoutDelay(0, 0);
  return callback_->OnEncodedImage(stamped, info);
}

void ZeroPlayoutDelayEncoder::OnDroppedFrame(DropReason reason) {
  if (callback_)
    callback_->OnDroppedFrame(reason);
}

}  // namespace halvo::internal
