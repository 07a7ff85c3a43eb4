#ifndef TOVRELA_SRC_PLATFORM_LINUX_GPU_D3D11_TEXTURE_FRAME_H_
#define TOVRELA_SRC_PLATFORM_LINUX_GPU_D3D11_TEXTURE_FRAME_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "api/scoped_refptr.h"
#include "common_video/include/video_frame_buffer_pool.h"
#include "halvo/video_frame.h"
#include "platform/linux/gpu/cpu_copy_pool.h"
#include "platform/linux/gpu/d3d11_device.h"

namespace halvo::internal {

class DecodeDeviceBinding;
struct SharedOutputLatest;

// Staging texture and I420 buffers that the frames of one producer share for CPU conversions.
// Lives as long as its producer or its last frame; any thread, under `mutex`.
struct D3D11ScratchCache {
  std::mutex mutex;  // guards every member below and serialises the conversions that use them
  rtc::scoped_refptr<ID3D11Device> staging_device;
  rtc::scoped_refptr<ID3D11Texture2D> staging_texture;
  int32_t staging_width = 0;
  int32_t staging_height = 0;
  int32_t staging_format = 0;
  // The frames' I420 forms are converted straight into these buffers and handed on in them; one
  // goes back to the pool once the I420 frame over it is gone, wherever that happens.
  webrtc::VideoFrameBufferPool i420_pool;
  std::vector<uint8_t> uv;  // interleaved chroma of the P010 conversion
};

// A frame over one texture: screen captures (B8G8R8A8) and decoded pictures (NV12, P010), either
// pool copies or the decoder's own surfaces. Immutable once handed on; shared between the capture,
// decoding, encoder and render threads. The producer fills the optional fields below after
// construction and before it hands the frame on.
class D3D11TextureFrame final : public IVideoFrame {
 public:
  using ReleaseCallback = std::function<void()>;

  D3D11TextureFrame(ID3D11Device* device, ID3D11Texture2D* texture, int width, int height,
                    int64_t timestamp, int rotation, HANDLE shared_handle, DXGI_FORMAT format,
                    ReleaseCallback release_callback, std::shared_ptr<D3D11ScratchCache> scratch);
  ~D3D11TextureFrame() override;

  VideoFrameType type() const override { return VideoFrameType::D3D11Texture; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  int rotation() const override { return rotation_; }
  int64_t timestampNs() const override { return timestamp_; }
  const uint8_t* dataY() const override { return nullptr; }
  const uint8_t* dataU() const override { return nullptr; }
  const uint8_t* dataV() const override { return nullptr; }
  const uint8_t* dataUV() const override { return nullptr; }
  int strideY() const override { return 0; }
  int strideU() const override { return 0; }
  int strideV() const override { return 0; }
  int strideUV() const override { return 0; }
  uintptr_t reservedA() const override { return 0; }
  uintptr_t reservedB() const override { return 0; }
  uintptr_t reservedC() const override { return 0; }
  void* texture() const override { return texture_.get(); }
  void* device() const override { return device_.get(); }
  uintptr_t reservedD() const override { return 0; }
  void addRef() const override;
  void release() const override;
  int refCount() const override;
  std::shared_ptr<IVideoFrame> toI420() const override;
  std::shared_ptr<IVideoFrame> toRGBA() const override;

  // Copies the whole texture into `out` at the row pitch the mapping gives.
  bool readBackBGRA(std::vector<uint8_t>& out, int& row_pitch, int& width, int& height) const;

  ID3D11Texture2D* d3d11Texture() const { return texture_.get(); }
  ID3D11Device* d3d11Device() const { return device_.get(); }
  HANDLE sharedHandle() const { return shared_handle_; }
  DXGI_FORMAT dxgiFormat() const { return format_; }
  const std::shared_ptr<D3D11ScratchCache>& scratchCache() const { return scratch_; }

  // Producer-side fields.
  void setOwner(std::shared_ptr<void> owner) { owner_ = std::move(owner); }
  // A screen capturer's frames are owned by its shared-output record; encoders read it back.
  void setOwner(std::shared_ptr<SharedOutputLatest> output) {
    shared_output_ = output;
    owner_ = std::move(output);
  }
  const std::shared_ptr<SharedOutputLatest>& sharedOutput() const { return shared_output_; }
  // The change sequence of the image the producer wrote into the texture for this frame (0:
  // unknown). A screen capturer writes its textures by turns, so a reader that comes late may find
  // a later image in the texture: reading the frame's pixels gives the capturer's newest image then
  // (as it does whenever one of the frame's size is known on the frame's device), and fails where
  // none is, rather than give an image out of order.
  void setContentSequence(uint64_t sequence) { content_sequence_ = sequence; }
  uint64_t contentSequence() const { return content_sequence_; }
  void setSourceAdapter(LUID luid, uint32_t vendor_id);
  bool sourceAdapterKnown() const { return source_adapter_known_; }
  LUID sourceAdapterLuid() const { return source_adapter_luid_; }
  uint32_t sourceAdapterVendorId() const { return source_adapter_vendor_id_; }
  void setCropToFrameSize(bool crop) { crop_to_frame_size_ = crop; }
  bool cropToFrameSize() const { return crop_to_frame_size_; }
  // A decoded picture whose stream says its samples use the full 0-255 range; otherwise YUV
  // samples are limited range (luma 16-235, chroma 16-240).
  void setFullRange(bool full) { full_range_ = full; }
  bool fullRange() const { return full_range_; }
  void setDecodeBinding(std::shared_ptr<DecodeDeviceBinding> binding) { decode_binding_ = std::move(binding); }
  const std::shared_ptr<DecodeDeviceBinding>& decodeBinding() const { return decode_binding_; }
  // The bytes are shared, not copied: a producer's pooled buffer, or the copy of the frame that
  // this one replays. Nobody writes them while a frame holds them.
  void setCpuBgraCopy(rtc::scoped_refptr<const CpuBgraBytes> bytes, int stride, int width, int height);
  void setCpuBgraCopy(std::vector<uint8_t> bytes, int stride, int width, int height);
  bool hasCpuBgraCopy() const { return cpu_bgra_ && !cpu_bgra_->empty(); }
  const std::vector<uint8_t>& cpuBgraBytes() const;
  const rtc::scoped_refptr<const CpuBgraBytes>& cpuBgraCopy() const { return cpu_bgra_; }
  int cpuBgraStride() const { return cpu_stride_; }
  int cpuBgraWidth() const { return cpu_width_; }
  int cpuBgraHeight() const { return cpu_height_; }

 private:
  std::shared_ptr<IVideoFrame> buildI420FromCpuBgra() const;
  // Copies into `staging`, under the source's keyed mutex (when it has one), the newest image of a
  // screen capture's output where one of the frame's size is known on the frame's device, else the
  // frame's own texture while it still holds this frame's image. Anything but S_OK means the frame
  // is skipped.
  HRESULT copyNewestImage(ID3D11DeviceContext* context, ID3D11Texture2D* staging) const;
  // Under the cache mutex: a staging texture matching the frame's texture on its device.
  HRESULT ensureStaging(const D3D11_TEXTURE2D_DESC& desc, bool* created) const;

  rtc::scoped_refptr<ID3D11Device> device_;
  rtc::scoped_refptr<ID3D11Texture2D> texture_;
  std::shared_ptr<D3D11ScratchCache> scratch_;
  int32_t width_;
  int32_t height_;
  int32_t rotation_;
  int64_t timestamp_;
  HANDLE shared_handle_;
  std::shared_ptr<void> owner_;
  std::shared_ptr<SharedOutputLatest> shared_output_;
  uint64_t content_sequence_ = 0;
  bool source_adapter_known_ = false;
  LUID source_adapter_luid_;
  uint32_t source_adapter_vendor_id_ = 0;
  DXGI_FORMAT format_;
  bool crop_to_frame_size_ = false;
  bool full_range_ = false;
  std::shared_ptr<DecodeDeviceBinding> decode_binding_;
  rtc::scoped_refptr<const CpuBgraBytes> cpu_bgra_;
  int32_t cpu_stride_ = 0;
  int32_t cpu_width_ = 0;
  int32_t cpu_height_ = 0;
  ReleaseCallback release_callback_;
  mutable std::atomic<int32_t> ref_count_{1};
};

std::shared_ptr<D3D11TextureFrame> makeD3D11TextureFrame(
    ID3D11Device* device, ID3D11Texture2D* texture, int width, int height, int64_t timestamp,
    int rotation, HANDLE shared_handle, DXGI_FORMAT format,
    D3D11TextureFrame::ReleaseCallback release_callback, std::shared_ptr<D3D11ScratchCache> scratch);

// Whether `frame`'s YUV samples use the full range: only a texture frame marked so does; every
// other frame is limited range.
bool isFullRangeFrame(const IVideoFrame& frame);

// Process-wide: set by the encoders when the capturer must attach CPU copies to its frames.
bool cpuFrameCopyRequired();
void setCpuFrameCopyRequired(bool required);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_GPU_D3D11_TEXTURE_FRAME_H_
