#ifndef TOVRELA_SRC_ENCODER_WEBRTC_ENCODER_ADAPTER_H_
#define TOVRELA_SRC_ENCODER_WEBRTC_ENCODER_ADAPTER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "halvo/video_encoder.h"
#include "halvo/video_encoder_factory.h"

namespace halvo::internal {

struct ParameterSets {
  std::vector<uint8_t> vps;
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
};

// The parameter-set NAL units of an encoded picture in Annex B or with 4-byte length prefixes.
void extractParameterSets(const uint8_t* bytes, size_t size, bool hevc, ParameterSets& out);

// The stand-alone encoder over a WebRTC video encoder made by a WebRTC encoder factory: converts
// library frames into WebRTC frames and encodes them on the worker "halvo-enc-adapter".
// onFrame() is called by one producer thread; control operations from any thread.
class WebRTCEncoderAdapter final : public IVideoEncoder {
 public:
  explicit WebRTCEncoderAdapter(std::unique_ptr<webrtc::VideoEncoderFactory> factory);
  ~WebRTCEncoderAdapter() override;

  void onFrame(const std::shared_ptr<IVideoFrame>& frame) override;
  std::string sinkName() const override;
  bool isReady() const override;
  int initialize(const VideoEncoderConfig& config) override;
  int initializeDeferred(const VideoEncoderConfig& config);
  void release() override;
  bool isInitialized() const override { return initialized_.load(); }
  int encode(const std::shared_ptr<IVideoFrame>& frame) override;
  void requestKeyFrame() override { keyFrameRequested_.store(true); }
  int setBitrate(int bitrate) override;
  int setFrameRate(int frameRate) override;
  VideoEncoderConfig config() const override;
  EncoderType encoderType() const override { return EncoderType::Software; }
  std::string encoderName() const override;
  void setEncodedFrameCallback(EncodedFrameCallback callback) override;
  void setErrorCallback(ErrorCallback callback) override;
  void flush() override;

  // For tests: the steady clock the input limiter reads, in nanoseconds.
  void setClockForTest(std::function<int64_t()> nowNs) { nowNs_ = std::move(nowNs); }
  // Frames dropped by the full queue in this process.
  static uint64_t queueDropsForTest();
  // Frames the input limiter let through since construction.
  uint64_t admittedForTest() const { return admittedTotal_; }

 private:
  class EncodedImageCallbackImpl;

  bool admit();
  void startWorker();
  void workerLoop();
  int setUpEncoder(int width, int height);
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> convert(const std::shared_ptr<IVideoFrame>& frame);
  void applyPendingRates();
  void deliver(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info);

  std::unique_ptr<webrtc::VideoEncoderFactory> factory_;
  std::unique_ptr<webrtc::VideoEncoder> encoder_;
  std::unique_ptr<EncodedImageCallbackImpl> callbackObject_;
  VideoEncoderConfig config_;
  webrtc::VideoCodec codecSettings_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> deferred_{false};
  std::atomic<int> currentBitrate_{0};
  std::atomic<int> currentFrameRate_{0};

  // Input limiter, touched by the onFrame caller only.
  int64_t limiterStartNs_ = 0;
  int64_t limiterAdmitted_ = 0;
  int limiterRate_ = 0;
  int64_t lastAdmittedNs_ = 0;
  uint64_t admittedTotal_ = 0;
  std::function<int64_t()> nowNs_;

  EncodedFrameCallback encodedFrameCallback_;
  ErrorCallback errorCallback_;

  mutable std::recursive_mutex stateMutex_;  // initialisation, the deferred set-up and release
  std::mutex ratesMutex_;                    // guards pendingRates_
  std::optional<webrtc::VideoEncoder::RateControlParameters> pendingRates_;
  std::mutex queueMutex_;                    // guards queue_
  std::condition_variable queueWake_;
  std::deque<std::shared_ptr<IVideoFrame>> queue_;
  std::thread worker_;
  std::atomic<bool> running_{false};
  uint32_t frameCounter_ = 0;
  std::atomic<bool> keyFrameRequested_{false};
};

// A new adapter over the library's factory for H.264; not initialised.
std::unique_ptr<WebRTCEncoderAdapter> createH264EncoderAdapter();

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_ENCODER_WEBRTC_ENCODER_ADAPTER_H_
