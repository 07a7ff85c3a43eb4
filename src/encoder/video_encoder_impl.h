#ifndef TOVRELA_SRC_ENCODER_VIDEO_ENCODER_IMPL_H_
#define TOVRELA_SRC_ENCODER_VIDEO_ENCODER_IMPL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "encoder/encode_diagnostics.h"
#include "encoder/encode_statistics.h"
#include "encoder/video_encoder.h"
#include "platform/linux/gpu/nvidia_power_profile.h"

namespace halvo::internal {

// Clocks of the encoder: the stack's millisecond clock and the microsecond clock of the stage
// trace. Tests inject their own.
struct EncoderClock {
  std::function<int64_t()> nowMs;
  std::function<int64_t()> nowUs;
  static EncoderClock system();
};

// The maximum bitrate the stack's rate parameters carry (bps, 0 = none).
int64_t rateParametersMaxBitrate(const webrtc::VideoEncoder::RateControlParameters& parameters);

// The WebRTC encoder over one encoder core: start bitrate, per-frame request, a pool of output
// buffers, key frames, codec-specific information and error mapping for the fallback wrapper.
// Every operation runs on the stack's encoder thread.
class VideoEncoderImpl final : public VideoEncoder {
 public:
  static constexpr size_t kPoolSize = 5;
  static constexpr size_t kOutputCapacity = 65536;

  VideoEncoderImpl(std::unique_ptr<IVideoEncoderCore> core, uint32_t deviceId, uint64_t adapterId,
                   EncoderClock clock = EncoderClock::system());
  ~VideoEncoderImpl() override;

  int initEncodeWithFormat(const webrtc::VideoCodec* codecSettings, const webrtc::VideoEncoder::Settings& settings,
                           int inputFormat) override;
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frameTypes) override;
  void SetRates(const RateControlParameters& parameters) override;
  void SetFecControllerOverride(webrtc::FecControllerOverride*) override {}
  void OnPacketLossRateUpdate(float) override {}
  void OnRttUpdate(int64_t) override {}
  void OnLossNotification(const LossNotification&) override {}
  EncoderInfo GetEncoderInfo() const override;

  IVideoEncoderCore* core() const { return core_.get(); }

 private:
  int encodeAndDeliver(EncoderCoreFrame& request, std::error_code& result);
  rtc::scoped_refptr<EncodedImageBuffer> takeOutputBuffer();
  void releaseSteps();

  std::unique_ptr<IVideoEncoderCore> core_;
  // The NVIDIA maximum-performance mode, held from InitEncode until Release.
  std::unique_ptr<NvidiaPerformanceHold> performanceHold_;
  EncoderClock clock_;
  EncodeDiagnostics diagnostics_;
  std::unique_ptr<EncodedStreamDump> dump_;
  webrtc::EncodedImageCallback* callback_ = nullptr;
  bool initialized_ = false;
  int64_t queueLatencyMs_ = 0;
  uint16_t currentFrameId_ = 0;
  EncodeStatistics statistics_;
  int64_t encodeEntryUs_ = 0;
  int64_t submitDoneUs_ = 0;
  int64_t captureKey_ = -1;
  std::vector<rtc::scoped_refptr<EncodedImageBuffer>> pool_;

  int64_t lastTargetBitrate_ = 0;
  uint32_t lastFrameRate_ = 60;
  bool ratesPending_ = true;
  int64_t knownMaxBitrate_ = 0;
  bool lastBottleneck_ = false;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_ENCODER_VIDEO_ENCODER_IMPL_H_
