#ifndef TOVRELA_SRC_PLATFORM_LINUX_H264HW_DECODER_TEXTURE_FRAME_H_
#define TOVRELA_SRC_PLATFORM_LINUX_H264HW_DECODER_TEXTURE_FRAME_H_

#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include "api/scoped_refptr.h"
#include "platform/linux/gpu/d3d11_device.h"
#include "platform/linux/gpu/d3d11_video_device.h"
#include "platform/linux/h264hw/d3d11_allocator.h"

namespace streamer::decoder {

// Pixel format kinds of decoder textures.
enum : int32_t {
  kPixelFormatNv12 = 3,
  kPixelFormatAyuv = 13,
  kPixelFormatY410 = 14,
  kPixelFormatP010 = 16,
};

// One texture (or one slice of a texture array) of a decoding core: a decode surface (with its
// output view) or an output texture. Lives in exactly one place at a time: a frame queue, a
// picture, a frame buffer. Shared between the decoding thread and consumers.
class D3D11TextureFrame {
 public:
  D3D11TextureFrame(rtc::scoped_refptr<halvo::internal::ID3D11Texture2D> texture, uint32_t slice,
                    rtc::scoped_refptr<halvo::internal::ID3D11VideoDecoderOutputView> output_view,
                    std::shared_ptr<D3D11Allocator> allocator);
  virtual ~D3D11TextureFrame();

  // {luma, chroma}, made once; empty without a texture or when a view cannot be made.
  virtual std::vector<halvo::internal::ID3D11ShaderResourceView*> ShaderResourceViews();
  virtual std::error_code AcquireSync(uint64_t key, uint32_t timeout_ms);
  virtual std::error_code ReleaseSync(uint64_t key);
  virtual bool IsShareable() const;
  virtual int32_t LumaWidth() const;

  halvo::internal::ID3D11Texture2D* Texture() const { return texture_.get(); }
  halvo::internal::ID3D11VideoDecoderOutputView* OutputView() const { return output_view_.get(); }
  const std::shared_ptr<D3D11Allocator>& Allocator() const { return allocator_; }
  halvo::internal::HANDLE SharedHandle() const { return shared_handle_; }
  uint32_t ArraySize() const { return array_size_; }
  uint32_t ArraySlice() const { return array_slice_; }
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  int32_t Kind() const { return kind_; }

 protected:
  // A 2-D view of a single texture, or a 2-D array view of this frame's slice.
  rtc::scoped_refptr<halvo::internal::ID3D11ShaderResourceView> MakeView(
      halvo::internal::DXGI_FORMAT format) const;

  halvo::internal::HANDLE shared_handle_ = nullptr;
  uint32_t array_size_ = 1;
  uint32_t array_slice_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  int32_t kind_ = kPixelFormatNv12;
  rtc::scoped_refptr<halvo::internal::ID3D11Texture2D> texture_;
  std::shared_ptr<D3D11Allocator> allocator_;
  rtc::scoped_refptr<halvo::internal::ID3D11VideoDecoderOutputView> output_view_;
  rtc::scoped_refptr<halvo::internal::IDXGIKeyedMutex> keyed_mutex_;
  rtc::scoped_refptr<halvo::internal::ID3D11ShaderResourceView> luma_view_;
};

// Two-plane frame: the second handle, texture and keyed mutex are the base's for NV12 textures.
class Nv12TextureFrame : public D3D11TextureFrame {
 public:
  using D3D11TextureFrame::D3D11TextureFrame;

  std::vector<halvo::internal::ID3D11ShaderResourceView*> ShaderResourceViews() override;
  std::error_code AcquireSync(uint64_t key, uint32_t timeout_ms) override;
  std::error_code ReleaseSync(uint64_t key) override;
  bool IsShareable() const override;

 protected:
  halvo::internal::HANDLE shared_handle2_ = nullptr;
  rtc::scoped_refptr<halvo::internal::ID3D11Texture2D> texture2_;
  rtc::scoped_refptr<halvo::internal::IDXGIKeyedMutex> keyed_mutex2_;
  rtc::scoped_refptr<halvo::internal::ID3D11ShaderResourceView> chroma_view_;
};

class DXGINv12TextureFrame final : public Nv12TextureFrame {
 public:
  DXGINv12TextureFrame(rtc::scoped_refptr<halvo::internal::ID3D11Texture2D> texture, uint32_t slice,
                       rtc::scoped_refptr<halvo::internal::ID3D11VideoDecoderOutputView> output_view,
                       std::shared_ptr<D3D11Allocator> allocator);
};

// The NV12 frame with 16-bit samples (10-bit 4:2:0 streams).
class P010TextureFrame : public Nv12TextureFrame {
 public:
  using Nv12TextureFrame::Nv12TextureFrame;

  std::vector<halvo::internal::ID3D11ShaderResourceView*> ShaderResourceViews() override;
};

class DXGIP010TextureFrame final : public P010TextureFrame {
 public:
  DXGIP010TextureFrame(rtc::scoped_refptr<halvo::internal::ID3D11Texture2D> texture, uint32_t slice,
                       rtc::scoped_refptr<halvo::internal::ID3D11VideoDecoderOutputView> output_view,
                       std::shared_ptr<D3D11Allocator> allocator);
};

// Single-plane packed 4:4:4 frames: AYUV (8-bit) and Y410 (10-bit).
class PackedYuvTextureFrame : public D3D11TextureFrame {
 public:
  PackedYuvTextureFrame(rtc::scoped_refptr<halvo::internal::ID3D11Texture2D> texture, uint32_t slice,
                        rtc::scoped_refptr<halvo::internal::ID3D11VideoDecoderOutputView> output_view,
                        std::shared_ptr<D3D11Allocator> allocator, int32_t kind,
                        halvo::internal::DXGI_FORMAT view_format);

  std::vector<halvo::internal::ID3D11ShaderResourceView*> ShaderResourceViews() override;

 private:
  const halvo::internal::DXGI_FORMAT view_format_;
};

class AYUVTextureFrame final : public PackedYuvTextureFrame {
 public:
  AYUVTextureFrame(rtc::scoped_refptr<halvo::internal::ID3D11Texture2D> texture, uint32_t slice,
                   rtc::scoped_refptr<halvo::internal::ID3D11VideoDecoderOutputView> output_view,
                   std::shared_ptr<D3D11Allocator> allocator)
      : PackedYuvTextureFrame(std::move(texture), slice, std::move(output_view), std::move(allocator),
                              kPixelFormatAyuv, halvo::internal::DXGI_FORMAT_R8G8B8A8_UNORM) {}
};

class Y410TextureFrame final : public PackedYuvTextureFrame {
 public:
  Y410TextureFrame(rtc::scoped_refptr<halvo::internal::ID3D11Texture2D> texture, uint32_t slice,
                   rtc::scoped_refptr<halvo::internal::ID3D11VideoDecoderOutputView> output_view,
                   std::shared_ptr<D3D11Allocator> allocator)
      : PackedYuvTextureFrame(std::move(texture), slice, std::move(output_view), std::move(allocator),
                              kPixelFormatY410, halvo::internal::DXGI_FORMAT_R10G10B10A2_UNORM) {}
};

}  // namespace streamer::decoder

#endif  // TOVRELA_SRC_PLATFORM_LINUX_H264HW_DECODER_TEXTURE_FRAME_H_
