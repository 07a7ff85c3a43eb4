#ifndef TOVRELA_SRC_ENCODER_NVENC_VIDEO_ENCODER_CORE_H_
#define TOVRELA_SRC_ENCODER_NVENC_VIDEO_ENCODER_CORE_H_

#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/nvEncodeAPI.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "encoder/d3d11_color_converter.h"
#include "encoder/video_encoder.h"
#include "platform/linux/gpu/d3d11_device.h"
#include "platform/linux/gpu/drm_adapters.h"
#include "platform/linux/gpu/vendor_library.h"

namespace halvo::internal {

class D3D11TextureFrame;

// The encoder core over NVIDIA's NVENC interface 11.1, opened at run time from
// libnvidia-encode.so.1 with a CUDA context from libcuda.so.1 on the NVIDIA GPU chosen by PCI
// address. Input slots are pitched CUDA buffers registered as device pointers and filled by
// cuMemcpy2D from NV12 pictures built on the CPU: capture's shared textures are opened on a CPU
// device of the D3D11-shaped layer under their keyed mutex and converted there. Synchronous mode
// only. Driven by one thread; requestKeyFrame() from any thread.
class NvencVideoEncoderCore final : public IVideoEncoderCore {
 public:
  static constexpr const char* kEncodeLibrary = "libnvidia-encode.so.1";
  static constexpr const char* kCudaLibrary = "libcuda.so.1";

  static std::unique_ptr<NvencVideoEncoderCore> create();

  NvencVideoEncoderCore();
  ~NvencVideoEncoderCore() override;

  std::error_code initialize(const EncoderCoreConfig& config) override;
  std::error_code prepareInput(EncoderCoreFrame& frame) override;
  std::error_code encode(EncoderCoreFrame& frame) override;
  void release() override;
  void reconfigure(const EncoderCoreRates& rates) override;
  std::string name() const override { return "NVIDIA NVENC"; }
  void requestKeyFrame() override { keyFrameRequested_.store(1); }

  // For tests.
  size_t bufferCount() const { return slots_.size(); }
  const NV_ENC_INITIALIZE_PARAMS& initializeParams() const { return initParams_; }
  const NV_ENC_CONFIG& encodeConfig() const { return encodeConfig_; }
  bool crossAdapterMode() const { return crossAdapter_; }

 private:
  struct Cuda {
    tcuInit* init = nullptr;
    CUresult (*deviceGetByPciBusId)(CUdevice*, const char*) = nullptr;
    tcuCtxCreate_v2* ctxCreate = nullptr;
    tcuCtxDestroy_v2* ctxDestroy = nullptr;
    tcuCtxPushCurrent_v2* ctxPush = nullptr;
    tcuCtxPopCurrent_v2* ctxPop = nullptr;
    tcuMemAllocPitch_v2* memAllocPitch = nullptr;
    tcuMemFree_v2* memFree = nullptr;
    tcuMemcpy2D_v2* memcpy2D = nullptr;
  };
  struct Slot {
    CUdeviceptr input = 0;
    size_t pitch = 0;
    NV_ENC_REGISTERED_PTR registered = nullptr;
    NV_ENC_INPUT_PTR mapped = nullptr;
    NV_ENC_OUTPUT_PTR bitstream = nullptr;
  };
  struct SharedKey {
    HANDLE handle = nullptr;
    ID3D11Texture2D* source = nullptr;
    bool operator==(const SharedKey& other) const { return handle == other.handle && source == other.source; }
  };
  struct CachedTexture {
    SharedKey key;
    rtc::scoped_refptr<ID3D11Texture2D> texture;
    rtc::scoped_refptr<IDXGIKeyedMutex> mutex;
    rtc::scoped_refptr<ID3D11ShaderResourceView> view;
  };

  bool openDevice();
  void dumpInput(const uint8_t* bgra, int width, int height, int pitch, int64_t frameNs, int64_t contentNs,
                 int64_t latestNs);
  bool loadRuntime();
  bool openSession();
  bool configureEncoder();
  bool allocateBuffers();
  void releaseLocked();

  bool ensureConverter(const char* failure, bool logSuccess);
  bool convertShared(const D3D11TextureFrame& frame);
  bool convertCpuCopy(const D3D11TextureFrame& frame);
  bool uploadNv12(const uint8_t* y, int yPitch, const uint8_t* uv, int uvPitch, int rowBytes, int rows);
  bool uploadI420(const webrtc::I420BufferInterface& buffer);
  bool uploadTexture(ID3D11Texture2D* nv12);

  std::mutex lifecycleMutex_;  // serialises initialize, release and destruction
  EncoderCoreConfig config_;
  GpuAdapter adapter_;
  rtc::scoped_refptr<ID3D11Device> device_;  // CPU device that opens capture's shared textures
  rtc::scoped_refptr<ID3D11DeviceContext> context_;
  std::unique_ptr<VendorLibrary> cudaLibrary_;
  std::unique_ptr<VendorLibrary> encodeLibrary_;
  Cuda cuda_;
  CUcontext cudaContext_ = nullptr;
  NV_ENCODE_API_FUNCTION_LIST api_{};
  void* session_ = nullptr;
  NV_ENC_INITIALIZE_PARAMS initParams_{};
  NV_ENC_CONFIG encodeConfig_{};
  NV_ENC_BUFFER_FORMAT bufferFormat_ = NV_ENC_BUFFER_FORMAT_NV12;
  std::vector<Slot> slots_;
  uint32_t sendCounter_ = 0;
  uint32_t receiveCounter_ = 0;
  std::vector<uint8_t> scratch_;
  std::atomic<uint8_t> keyFrameRequested_{0};
  bool ready_ = false;
  bool encoderInitialized_ = false;
  std::unique_ptr<D3D11ColorConverter> converter_;
  CachedTexture current_;
  CachedTexture previous_;
  SharedKey failedKey_;
  rtc::scoped_refptr<ID3D11Texture2D> upload_;
  rtc::scoped_refptr<ID3D11ShaderResourceView> uploadView_;
  int uploadWidth_ = 0;
  int uploadHeight_ = 0;
  bool gpuChecked_ = false;
  bool crossAdapter_ = false;
  int64_t traceKey_ = 0;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_ENCODER_NVENC_VIDEO_ENCODER_CORE_H_
