#ifndef TOVRELA_SRC_ENCODER_AMF_VIDEO_ENCODER_CORE_H_
#define TOVRELA_SRC_ENCODER_AMF_VIDEO_ENCODER_CORE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "encoder/amf_interface.h"
#include "encoder/gpu_texture_input.h"
#include "encoder/vulkan_gpu_device.h"
#include "encoder/video_encoder.h"
#include "platform/linux/gpu/drm_adapters.h"

namespace webrtc {
class I420BufferInterface;
}

namespace halvo::internal {

// The encoder core over AMD's AMF runtime (libamfrt64.so.1, opened at run time once per process):
// an AMF context on a Vulkan device of the chosen AMD GPU, one H.264 or H.265 encoder component and three
// host-memory NV12 surfaces used in rotation. One frame in flight. Driven by one thread;
// requestKeyFrame() from any thread.
class AmfVideoEncoderCore final : public IVideoEncoderCore {
 public:
  static std::unique_ptr<AmfVideoEncoderCore> create();

  AmfVideoEncoderCore();
  ~AmfVideoEncoderCore() override;

  std::error_code initialize(const EncoderCoreConfig& config) override;
  std::error_code prepareInput(EncoderCoreFrame& frame) override;
  std::error_code encode(EncoderCoreFrame& frame) override;
  void release() override;
  void reconfigure(const EncoderCoreRates& rates) override;
  std::string name() const override { return "AMD AMF"; }
  void requestKeyFrame() override { keyFrameRequested_.exchange(true); }

  // For tests.
  int frameRate() const { return frameRate_; }
  bool queryTimeoutSet() const { return queryTimeoutSet_; }
  size_t poolSize() const { return inputPool_.size(); }
  const GpuTextureInput& textureInput() const { return textureInput_; }
  AMFSurface* poolSurface(size_t index) const { return index < inputPool_.size() ? inputPool_[index] : nullptr; }
  int nextSlot() const { return nextSlot_; }
  // The runtime is kept per vendor-library folder; tests that change what the fake runtime reports
  // make the next use load it again.
  static void forgetRuntimeForTesting();

 private:
  bool createContext();
  bool configureEncoder();
  bool allocatePool();
  void releaseLocked();
  AMF_RESULT setProperty(const char* name, const AMFVariantStruct& value);
  void setRates(int64_t bitrate, int64_t peak, int64_t vbv, int fps);
  bool uploadI420(const webrtc::I420BufferInterface& source, AMFSurface* target);
  bool uploadNv12(const uint8_t* y, int yStride, const uint8_t* uv, int uvStride, AMFSurface* target);
  void account(int64_t t0, int64_t t1, int retries);

  std::mutex lifecycleMutex_;  // serialises initialize, release and destruction
  int state_ = 0;
  EncoderCoreConfig config_;
  int encodeWidth_ = 0;
  int encodeHeight_ = 0;
  int frameRate_ = 30;
  int64_t frameCount_ = 0;
  AMFFactory* factory_ = nullptr;
  // The context runs on a Vulkan device of the chosen AMD GPU; the record handed to InitVulkan
  // lives as long as the context.
  std::unique_ptr<VulkanGpuDevice> vulkan_;
  std::unique_ptr<AMFVulkanDevice> vulkanRecord_;
  AMFContext* amfContext_ = nullptr;
  AMFComponent* encoder_ = nullptr;
  bool queryTimeoutSet_ = false;
  std::vector<AMFSurface*> inputPool_;
  int nextSlot_ = 0;
  int preparedSlot_ = -1;
  std::atomic<bool> keyFrameRequested_{false};
  int64_t submitStartUs_ = 0;
  double lastSubmitMs_ = 0;
  struct Window {
    int frames = 0;
    double submitSum = 0, submitMax = 0, encodeSum = 0, encodeMax = 0;
    int inputFullRetries = 0;
    int64_t startUs = 0;
  } window_;
  GpuTextureInput textureInput_{"AmfVideoEncoderCore", "AMD", "AMF"};
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_ENCODER_AMF_VIDEO_ENCODER_CORE_H_
