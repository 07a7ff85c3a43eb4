#ifndef TOVRELA_SRC_ENCODER_MF_VIDEO_ENCODER_CORE_H_
#define TOVRELA_SRC_ENCODER_MF_VIDEO_ENCODER_CORE_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "encoder/video_encoder.h"
#include "halvo/video_encoder_factory.h"
#include "platform/linux/mf/video_encode_transform.h"

namespace halvo::internal {

// The encoder core over a Media Foundation encoder transform (the Linux layer backs it with
// libavcodec: VA-API where a render node encodes, else libx264). Prefers a hardware transform and
// drives it synchronously: one input per frame, one output per encode call. Takes CPU frames
// (I420, NV12) only. Runs on the encoder thread; requestKeyFrame() from any thread.
class MFVideoEncoderCore final : public IVideoEncoderCore {
 public:
  static std::unique_ptr<MFVideoEncoderCore> create();
  // A hardware H.264 transform exists; asks anew on every call.
  static bool isHardwareAvailable();
  static EncoderCapability capability();

  MFVideoEncoderCore();
  ~MFVideoEncoderCore() override;

  std::error_code initialize(const EncoderCoreConfig& config) override;
  std::error_code prepareInput(EncoderCoreFrame& frame) override;
  std::error_code encode(EncoderCoreFrame& frame) override;
  void release() override;
  void reconfigure(const EncoderCoreRates& rates) override;
  std::string name() const override;
  void requestKeyFrame() override { keyFrameRequested_.store(true); }

 private:
  void releaseLocked();
  std::error_code collectOutput(EncoderCoreFrame& frame);

  std::mutex lifecycleMutex_;  // serialises initialize, release and destruction
  std::unique_ptr<mf::VideoEncodeTransform> transform_;
  EncoderCoreConfig config_;
  std::string name_ = "MFVideoEncoderCore";
  int state_ = 0;
  bool started_ = false;
  bool streaming_ = false;
  int fps_ = 30;
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> output_;
  uint64_t frameCount_ = 0;
  std::atomic<bool> keyFrameRequested_{false};
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_ENCODER_MF_VIDEO_ENCODER_CORE_H_
