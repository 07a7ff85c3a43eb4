/*
 * Wraps a decoder texture, or one slice of a texture array, and hands out the shader views and
 * keyed-mutex locking its users need. Construction reads the dimensions from the texture; the
 * format-specific classes then pick up the shared handle and keyed mutex if the texture was made
 * with that flag. Views are created on first request through MakeView and kept in the frame, so
 * the raw pointers returned stay valid while the frame lives. Without a keyed mutex the sync calls
 * answer NotShareable, and a successful AcquireSync has to be paired with a ReleaseSync.
 */
#include "platform/linux/h264hw/decoder_texture_frame.h"

#include "platform/linux/h264hw/streamer_error.h"

namespace streamer::decoder {

using namespace halvo::internal;

D3D11TextureFrame::D3D11TextureFrame(rtc::scoped_refptr<ID3D11Texture2D> texture, uint32_t slice,
                                     rtc::scoped_refptr<ID3D11VideoDecoderOutputView> output_view,
                                     std::shared_ptr<D3D11Allocator> allocator)
    : array_slice_(slice),
      texture_(std::move(texture)),
      allocator_(std::move(allocator)),
      output_view_(std::move(output_view)) {
  // A null texture is accepted: the frame keeps an array size of 1 and a size of 0x0, and the view
  // methods return nothing.
  if (texture_) {
    D3D11_TEXTURE2D_DESC desc;
    texture_->GetDesc(&desc);
    array_size_ = desc.ArraySize;
    width_ = desc.Width;
    height_ = desc.Height;
  }
}

D3D11TextureFrame::~D3D11TextureFrame() = default;

rtc::scoped_refptr<ID3D11ShaderResourceView> D3D11TextureFrame::MakeView(DXGI_FORMAT format) const {
  if (!texture_ || !allocator_ || !allocator_->Device())
    return nullptr;
  D3D11_SHADER_RESOURCE_VIEW_DESC desc;
  desc.Format = format;
  desc.MostDetailedMip = 0;
  desc.MipLevels = 1;
  // An array texture needs an array view narrowed to this frame's slice: slice 5 of 20 gives
  // FirstArraySlice 5 and ArraySize 1. A lone texture takes the plain 2-D view.
  if (array_size_ < 2) {
    desc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
  } else {
    desc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2DARRAY;
    desc.FirstArraySlice = array_slice_;
    desc.ArraySize = 1;
  }
  rtc::scoped_refptr<ID3D11ShaderResourceView> view;
  if (FAILED(allocator_->Device()->CreateShaderResourceView(texture_.get(), &desc, &view)))
    return nullptr;
  return view;
}

std::vector<ID3D11ShaderResourceView*> D3D11TextureFrame::ShaderResourceViews() {
  if (!texture_)
    return {};
  if (!luma_view_)
    luma_view_ = MakeView(DXGI_FORMAT_R8_UNORM);
  if (!luma_view_)
    return {};
  return {luma_view_.get()};
}

std::error_code D3D11TextureFrame::AcquireSync(uint64_t key, uint32_t timeout_ms) {
  if (!keyed_mutex_)
    return MakeStreamerError(StreamerError::NotShareable);
  // Compared with S_OK instead of using FAILED(), because DXGI reports a timed-out wait as
  // WAIT_TIMEOUT, which is not a failure code.
  if (keyed_mutex_->AcquireSync(key, timeout_ms) != S_OK)
    return MakeStreamerError(StreamerError::DeviceError);
  return MakeStreamerError(StreamerError::Success);
}

std::error_code D3D11TextureFrame::ReleaseSync(uint64_t key) {
  if (!keyed_mutex_)
    return MakeStreamerError(StreamerError::NotShareable);
  keyed_mutex_->ReleaseSync(key);
  return MakeStreamerError(StreamerError::Success);
}

bool D3D11TextureFrame::IsShareable() const {
  return shared_handle_ && keyed_mutex_;
}

int32_t D3D11TextureFrame::LumaWidth() const {
  // A 1920-wide P010 or Y410 texture gives 3840, an NV12 or AYUV one 1920.
  const bool wide = kind_ == kPixelFormatP010 || kind_ == kPixelFormatY410;
  return static_cast<int32_t>(wide ? width_ * 2 : width_);
}

std::vector<ID3D11ShaderResourceView*> Nv12TextureFrame::ShaderResourceViews() {
  if (!texture_)
    return {};
  if (!luma_view_ || !chroma_view_) {
    auto luma = MakeView(DXGI_FORMAT_R8_UNORM);
    auto chroma = MakeView(DXGI_FORMAT_R8G8_UNORM);
    // Both views are built in locals and stored together, so the cache never holds one plane
    // without the other and a failed attempt is retried on the next call.
    if (!luma || !chroma)
      return {};
    luma_view_ = std::move(luma);
    chroma_view_ = std::move(chroma);
  }
  return {luma_view_.get(), chroma_view_.get()};
}

std::error_code Nv12TextureFrame::AcquireSync(uint64_t key, uint32_t timeout_ms) {
  if (!IsShareable())
    return MakeStreamerError(StreamerError::NotShareable);
  if (keyed_mutex_->AcquireSync(key, timeout_ms) != S_OK)
    return MakeStreamerError(StreamerError::DeviceError);
  // When both members name one mutex, as the DXGI frames set them, it is taken once here and
  // released once in ReleaseSync.
  if (keyed_mutex2_ != keyed_mutex_ && keyed_mutex2_->AcquireSync(key, timeout_ms) != S_OK)
    return MakeStreamerError(StreamerError::DeviceError);
  return MakeStreamerError(StreamerError::Success);
}

std::error_code Nv12TextureFrame::ReleaseSync(uint64_t key) {
  if (!IsShareable())
    return MakeStreamerError(StreamerError::NotShareable);
  keyed_mutex_->ReleaseSync(key);
  if (keyed_mutex2_ != keyed_mutex_)
    keyed_mutex2_->ReleaseSync(key);
  return MakeStreamerError(StreamerError::Success);
}

// AcquireSync and ReleaseSync use both mutexes without further null checks, so this test has to
// cover them both.
bool Nv12TextureFrame::IsShareable() const {
  return shared_handle_ && shared_handle2_ && keyed_mutex_ && keyed_mutex2_;
}

std::vector<ID3D11ShaderResourceView*> P010TextureFrame::ShaderResourceViews() {
  if (!texture_)
    return {};
  if (!luma_view_ || !chroma_view_) {
    // P010 keeps its 10 bits at the top of each 16-bit sample, so a normalized read needs no
    // scaling: 512 is stored as 32768 and reads as about 0.5.
    auto luma = MakeView(DXGI_FORMAT_R16_UNORM);
    auto chroma = MakeView(DXGI_FORMAT_R16G16_UNORM);
    if (!luma || !chroma)
      return {};
    luma_view_ = std::move(luma);
    chroma_view_ = std::move(chroma);
  }
  return {luma_view_.get(), chroma_view_.get()};
}

namespace {

// The shared handle and keyed mutex of a texture made with the shared keyed-mutex flag.
void TakeSharing(ID3D11Texture2D* texture, HANDLE* handle, rtc::scoped_refptr<IDXGIKeyedMutex>* mutex) {
  // With no texture, or one made without the flag, both outputs keep their null defaults and the
  // frame reports itself as not shareable.
  if (!texture)
    return;
  D3D11_TEXTURE2D_DESC desc;
  texture->GetDesc(&desc);
  if (desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX) {
    texture->GetSharedHandle(handle);
    *mutex = texture->keyedMutex();
  }
}

}  // namespace

DXGIP010TextureFrame::DXGIP010TextureFrame(rtc::scoped_refptr<ID3D11Texture2D> texture,
                                           uint32_t slice,
                                           rtc::scoped_refptr<ID3D11VideoDecoderOutputView> output_view,
                                           std::shared_ptr<D3D11Allocator> allocator)
    : P010TextureFrame(std::move(texture), slice, std::move(output_view), std::move(allocator)) {
  kind_ = kPixelFormatP010;
  // Both planes live in one texture, so the second set of members repeats the first. The
  // constructor argument was moved into the base and is null by now, so the member has to be read.
  texture2_ = texture_;
  TakeSharing(texture_.get(), &shared_handle_, &keyed_mutex_);
  shared_handle2_ = shared_handle_;
  keyed_mutex2_ = keyed_mutex_;
}

PackedYuvTextureFrame::PackedYuvTextureFrame(rtc::scoped_refptr<ID3D11Texture2D> texture, uint32_t slice,
                                             rtc::scoped_refptr<ID3D11VideoDecoderOutputView> output_view,
                                             std::shared_ptr<D3D11Allocator> allocator, int32_t kind,
                                             DXGI_FORMAT view_format)
    : D3D11TextureFrame(std::move(texture), slice, std::move(output_view), std::move(allocator)),
      view_format_(view_format) {
  kind_ = kind;
  TakeSharing(texture_.get(), &shared_handle_, &keyed_mutex_);
}

std::vector<ID3D11ShaderResourceView*> PackedYuvTextureFrame::ShaderResourceViews() {
  if (!texture_)
    return {};
  // One view carries all components, with luma_view_ as its cache. In the layout the FFmpeg
  // backend writes, an AYUV texel reads V, U, Y, A as red, green, blue, alpha, and a Y410 texel
  // reads U, Y, V, A.
  if (!luma_view_)
    luma_view_ = MakeView(view_format_);
  if (!luma_view_)
    return {};
  return {luma_view_.get()};
}

DXGINv12TextureFrame::DXGINv12TextureFrame(rtc::scoped_refptr<ID3D11Texture2D> texture,
                                           uint32_t slice,
                                           rtc::scoped_refptr<ID3D11VideoDecoderOutputView> output_view,
                                           std::shared_ptr<D3D11Allocator> allocator)
    : Nv12TextureFrame(std::move(texture), slice, std::move(output_view), std::move(allocator)) {
  kind_ = kPixelFormatNv12;
  texture2_ = texture_;
  if (!texture_)
    return;
  D3D11_TEXTURE2D_DESC desc;
  texture_->GetDesc(&desc);
  if (desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX) {
    texture_->GetSharedHandle(&shared_handle_);
    keyed_mutex_ = texture_->keyedMutex();
    shared_handle2_ = shared_handle_;
    keyed_mutex2_ = keyed_mutex_;
  }
}

}  // namespace streamer::decoder
