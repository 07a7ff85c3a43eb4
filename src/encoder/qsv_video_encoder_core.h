/*
 * Declares a hardware encoder core that keeps its Media SDK session, VA display, surfaces and
 * coded output in one object. A frame passes through prepareInput() and then encode(), with
 * preparedSurface_ as the index that can carry the chosen surface from one step to the other.
 * Frame memory is described by Holder objects, which the surfaces refer to through Data.MemId, and
 * the static callbacks are the C entry points to the allocator. Apart from the atomic key-frame
 * flag, the state is plain data and relies on being driven by one thread.
 */
#ifndef TOVRELA_SRC_ENCODER_QSV_VIDEO_ENCODER_CORE_H_
#define TOVRELA_SRC_ENCODER_QSV_VIDEO_ENCODER_CORE_H_

#include <mfx/mfxvideo.h>
#include <va/va.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "encoder/gpu_texture_input.h"
#include "encoder/video_encoder.h"
#include "platform/linux/gpu/drm_adapters.h"
#include "platform/linux/gpu/vendor_library.h"

namespace halvo::internal {

// The encoder core over Intel Quick Sync through the Media SDK API 1.x: the dispatcher
// (libmfx.so.1, else libvpl.so.2) is opened at run time and runs on VA-API with the display of the
// Intel GPU's render node; the core's frame allocator makes the VA surfaces and coded buffers.
// One frame in flight. Driven by one thread; requestKeyFrame() from any thread.
class QsvVideoEncoderCore final : public IVideoEncoderCore {
 public:
  static std::unique_ptr<QsvVideoEncoderCore> create();

  QsvVideoEncoderCore();
  ~QsvVideoEncoderCore() override;

  std::error_code initialize(const EncoderCoreConfig& config) override;
  std::error_code prepareInput(EncoderCoreFrame& frame) override;
  std::error_code encode(EncoderCoreFrame& frame) override;
  void release() override;
  void reconfigure(const EncoderCoreRates& rates) override;
  std::string name() const override { return "INTEL QSV"; }
  // An atomic store without lifecycleMutex_, so a caller on another thread never waits for an
  // initialize or release in progress.
  void requestKeyFrame() override { keyFrameRequested_.exchange(true); }

  // For tests.
  const mfxVideoParam& videoParam() const { return videoParam_; }
  size_t surfaceCount() const { return surfaces_.size(); }
  size_t bitstreamCapacity() const { return bitstream_.size(); }
  size_t attachedBuffers() const { return extBuffers_.size(); }
  const GpuTextureInput& textureInput() const { return textureInput_; }
  bool rgbInput() const { return rgbInput_; }
  // Reads MemId as a pointer to Holder, so it holds only while every entry of surfaces_ carries a
  // MemId that refers to a live Holder. An index past the end gives VA_INVALID_SURFACE instead of
  // an access out of range.
  VASurfaceID vaSurface(size_t index) const {
    return index < surfaces_.size() ? static_cast<const Holder*>(surfaces_[index].Data.MemId)->surface
                                    : VA_INVALID_SURFACE;
  }

 private:
  // Mfx and Va are incomplete here and owned through unique_ptr, so the constructor and destructor
  // have to be defined where both types are complete.
  struct Mfx;
  struct Va;
  // What a surface's MemId points to. Both ids start at their VA "invalid" values, because 0 can't
  // serve as the mark for an unset id.
  struct Holder {
    VASurfaceID surface = VA_INVALID_SURFACE;
    VABufferID buffer = VA_INVALID_ID;
  };
  // The holders sit behind unique_ptr so that their addresses stay the same when the vector grows;
  // raw pointers to them are kept in MemId.
  struct Allocation {
    std::vector<mfxMemId> mids;
    std::vector<std::unique_ptr<Holder>> holders;
  };

  bool openSession();
  bool tryAdapter(const GpuAdapter& adapter, int index);
  bool configureEncoder();
  mfxStatus queryAndInit();
  bool allocateSurfaces();
  void releaseLocked();
  void closeDisplay();
  void attach(mfxExtBuffer* buffer);

  std::error_code fillSurface(EncoderCoreFrame& frame, int index);
  bool uploadI420(const webrtc::I420BufferInterface& buffer, VASurfaceID surface);
  bool uploadBgra(const uint8_t* bgra, int stride, VASurfaceID surface);
  void account(int64_t t0, int64_t t1, int64_t t2, int busyRetries);
  bool uploadNv12(const uint8_t* y, int yStride, const uint8_t* uv, int uvStride, VASurfaceID surface);

  // The Media SDK calls its allocator through plain C function pointers, so these are static, use
  // the SDK's calling convention and receive their context as pthis.
  static mfxStatus MFX_CDECL allocCallback(mfxHDL pthis, mfxFrameAllocRequest* request,
                                           mfxFrameAllocResponse* response);
  static mfxStatus MFX_CDECL lockCallback(mfxHDL pthis, mfxMemId mid, mfxFrameData* data);
  static mfxStatus MFX_CDECL unlockCallback(mfxHDL pthis, mfxMemId mid, mfxFrameData* data);
  static mfxStatus MFX_CDECL getHdlCallback(mfxHDL pthis, mfxMemId mid, mfxHDL* handle);
  static mfxStatus MFX_CDECL freeCallback(mfxHDL pthis, mfxFrameAllocResponse* response);
  mfxStatus alloc(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response);
  mfxStatus free(mfxFrameAllocResponse* response);

  std::mutex lifecycleMutex_;  // serialises initialize, release and destruction
  int state_ = 0;
  EncoderCoreConfig config_;
  int encodeWidth_ = 0;
  int encodeHeight_ = 0;
  int frameRate_ = 30;
  // Members are destroyed in reverse order of declaration, so mfx_ and va_ go before the library
  // objects they are declared after. Keep that order when adding members.
  std::unique_ptr<VendorLibrary> mfxLibrary_;
  std::unique_ptr<VendorLibrary> vaLibrary_;
  std::unique_ptr<VendorLibrary> vaDrmLibrary_;
  std::unique_ptr<Mfx> mfx_;
  std::unique_ptr<Va> va_;
  // -1 means no descriptor; 0 would be a valid one.
  int renderFd_ = -1;
  VADisplay display_ = nullptr;
  mfxSession session_ = nullptr;
  bool encoderOpen_ = false;
  // The empty braces here and on the structures below zero them, as the Media SDK requires for
  // reserved fields.
  mfxVersion apiVersion_{};
  mfxVideoParam videoParam_{};
  mfxExtCodingOption codingOption_{};
  mfxExtCodingOption2 codingOption2_{};
  mfxExtCodingOption3 codingOption3_{};
  mfxExtHEVCParam hevcParam_{};
  mfxExtVideoSignalInfo signalInfo_{};
  // Raw pointers that own nothing: the buffers they point at must stay in place for as long as
  // this list is in use.
  std::vector<mfxExtBuffer*> extBuffers_;
  bool rgbInput_ = false;  // the encoder takes BGRA (RGB4) surfaces
  mfxFrameAllocator allocator_{};
  std::list<std::unique_ptr<Allocation>> allocations_;
  mfxFrameAllocResponse allocResponse_{};
  bool surfacesAllocated_ = false;
  std::vector<mfxFrameSurface1> surfaces_;
  // Index into surfaces_; -1 lies outside it and means that no surface is prepared.
  int preparedSurface_ = -1;
  std::vector<uint8_t> bitstream_;
  std::atomic<bool> keyFrameRequested_{false};
  int64_t submitStartUs_ = 0;
  double lastSubmitMs_ = 0;
  struct Window {
    int frames = 0;
    double submitSum = 0, submitMax = 0, asyncSum = 0, asyncMax = 0, syncSum = 0, syncMax = 0;
    int busyRetries = 0;
    int64_t startUs = 0;
  } window_;
  GpuTextureInput textureInput_{"QsvVideoEncoderCore", "QSV", "QSV"};
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_ENCODER_QSV_VIDEO_ENCODER_CORE_H_
