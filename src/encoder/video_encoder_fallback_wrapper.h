#ifndef TOVRELA_SRC_ENCODER_VIDEO_ENCODER_FALLBACK_WRAPPER_H_
#define TOVRELA_SRC_ENCODER_VIDEO_ENCODER_FALLBACK_WRAPPER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_encoder.h"

namespace halvo::internal {

// The one encoder the stack holds for a negotiated H.264 or H.265 stream when several encoders can
// serve it: initialises lazily at the stream's size on the first frame, falls back down the list
// after a fallback request or three failures in a row, and moves the capture GPU's vendor to the
// front. Every operation runs on the stack's encoder thread.
class VideoEncoderFallbackWrapper final : public webrtc::VideoEncoder {
 public:
  struct EncoderEntry {
    std::unique_ptr<webrtc::VideoEncoder> encoder;
    bool available = true;
    std::string name;
  };

  // One encoder comes back as itself; an empty list gives null.
  static std::unique_ptr<webrtc::VideoEncoder> create(std::vector<std::unique_ptr<webrtc::VideoEncoder>> encoders);

  explicit VideoEncoderFallbackWrapper(std::vector<std::unique_ptr<webrtc::VideoEncoder>> encoders);
  ~VideoEncoderFallbackWrapper() override;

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

  // For tests: the entries in their current order, and the index in use.
  const std::vector<EncoderEntry>& entries() const { return entries_; }
  size_t current() const { return current_; }
  int state() const { return state_; }
  // Replaces the reading of [encoder] prefer_capture_gpu.
  void setPreferCaptureGpuForTest(bool prefer) { preferCaptureGpu_ = prefer; }

 private:
  int32_t encodeInner(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frameTypes,
                      int64_t t0, bool outermost);
  bool initializeAt(int width, int height);
  bool initializeEntry(size_t index);
  void applyRateState(webrtc::VideoEncoder& encoder);
  bool preferCaptureGpu(const webrtc::VideoFrame& frame);
  void releaseAll();

  std::vector<EncoderEntry> entries_;
  size_t current_ = 0;
  int state_ = 0;
  std::optional<webrtc::VideoCodec> codecSettings_;
  std::optional<webrtc::VideoEncoder::Settings> encoderSettings_;
  webrtc::EncodedImageCallback* callback_ = nullptr;
  std::optional<RateControlParameters> rates_;
  std::optional<float> packetLossRate_;
  std::optional<int64_t> rttMs_;
  std::optional<LossNotification> lossNotification_;
  int currentWidth_ = 0;
  int currentHeight_ = 0;
  uint32_t consecutiveErrors_ = 0;
  // A key frame was asked for on a frame whose failure went back as "no output": the stack then
  // forgets the request, so the wrapper asks for it on the frames that follow until one encodes.
  bool keyFrameOwed_ = false;
  bool captureAdapterSeen_ = false;
  uint64_t captureAdapter_ = 0;
  std::optional<bool> preferCaptureGpu_;
  int callDepth_ = 0;
  int64_t lastCallEndUs_ = 0;
  int64_t lastCallDurationUs_ = 0;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_ENCODER_VIDEO_ENCODER_FALLBACK_WRAPPER_H_
