#include "platform/linux/gpu/d3d11_texture_frame.h"

#include <algorithm>
#include <cstring>

#include "api/video/i420_buffer.h"
#include "libyuv/convert.h"
#include "platform/linux/capture/shared_output_latest.h"
#include "libyuv/convert_from_argb.h"
#include "libyuv/planar_functions.h"
#include "rtc_base/logging.h"
#include "streaming/video/video_frame_impl.h"

namespace halvo::internal {

namespace {

std::atomic<bool> g_cpu_frame_copy_required{false};

constexpr uint32_t kKeyedMutexTimeoutMs = 100;
// copyNewestImage: the frame's own texture holds a later image, and no newest image of its size is
// known to read instead.
constexpr HRESULT kImageReplaced = S_FALSE;
// copyNewestImage: the texture is not on the frame's device. A copy across devices is dropped, as
// the platform drops invalid copies, so the staging texture would be read as it was.
constexpr HRESULT kOtherDevice = E_INVALIDARG;
constexpr int kUnsupportedFormat = -100;

D3D11_TEXTURE2D_DESC stagingDesc(const D3D11_TEXTURE2D_DESC& source) {
  D3D11_TEXTURE2D_DESC desc;
  desc.Width = source.Width;
  desc.Height = source.Height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = source.Format;
  desc.SampleDesc = {1, 0};
  desc.Usage = D3D11_USAGE_STAGING;
  desc.BindFlags = 0;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  desc.MiscFlags = 0;
  return desc;
}

}  // namespace

HRESULT D3D11TextureFrame::copyNewestImage(ID3D11DeviceContext* context, ID3D11Texture2D* staging) const {
  // A screen capture's frame reads the texture its capturer wrote last, as the encoders do, while
  // that one has the frame's size and lives on the frame's device: a frame read after later
  // captures (an idle replay, a backlog behind a slow encoder) shows the screen as it is now, and
  // reads taken one after another never go back to an older image, since the capturer names a
  // texture in the record before it lets go of the image it wrote there. After a recovery the
  // record names the textures of the capturer's new device, which this frame's device cannot copy
  // from: the frame then reads its own texture. Released textures leave the record before they go,
  // so under its lock the one it names is alive.
  rtc::scoped_refptr<ID3D11Texture2D> source;
  if (shared_output_) {
    std::lock_guard<std::mutex> lock(shared_output_->mutex);
    ID3D11Texture2D* const latest = shared_output_->latestTexture;
    if (latest && latest->device() == device_.get() && shared_output_->latestWidth == width_ &&
        shared_output_->latestHeight == height_) {
      source = latest;
    }
  }
  if (source) {
    D3D11_TEXTURE2D_DESC own_desc;
    D3D11_TEXTURE2D_DESC latest_desc;
    texture_->GetDesc(&own_desc);
    source->GetDesc(&latest_desc);
    if (latest_desc.Width != own_desc.Width || latest_desc.Height != own_desc.Height ||
        latest_desc.Format != own_desc.Format) {
      source = nullptr;
    }
  }
  const bool newest = source != nullptr;
  if (!newest)
    source = texture_;
  if (source->device() != device_.get())
    return kOtherDevice;
  rtc::scoped_refptr<IDXGIKeyedMutex> mutex = source->keyedMutex();
  if (mutex) {
    const HRESULT hr = mutex->AcquireSync(0, kKeyedMutexTimeoutMs);
    if (hr != S_OK)
      return hr;
  }
  // The producer records what it wrote while it holds the keyed mutex, so under it the record
  // cannot change; a released texture is written no more.
  if (!newest && shared_output_ && content_sequence_ != 0 && shared_handle_ != nullptr) {
    bool replaced = false;
    {
      std::lock_guard<std::mutex> lock(shared_output_->mutex);
      for (const auto* record : {&shared_output_->deliveries, &shared_output_->released}) {
        const auto it = record->find(shared_handle_);
        if (it != record->end() && it->second.texture == texture_.get()) {
          replaced = it->second.sequence != content_sequence_;
          break;
        }
      }
    }
    if (replaced) {
      if (mutex)
        mutex->ReleaseSync(0);
      return kImageReplaced;
    }
  }
  context->CopyResource(staging, source.get());
  if (mutex)
    mutex->ReleaseSync(0);
  return S_OK;
}

D3D11TextureFrame::D3D11TextureFrame(ID3D11Device* device, ID3D11Texture2D* texture, int width,
                                     int height, int64_t timestamp, int rotation,
                                     HANDLE shared_handle, DXGI_FORMAT format,
                                     ReleaseCallback release_callback,
                                     std::shared_ptr<D3D11ScratchCache> scratch)
    : device_(device),
      texture_(texture),
      scratch_(scratch ? std::move(scratch) : std::make_shared<D3D11ScratchCache>()),
      width_(width),
      height_(height),
      rotation_(rotation),
      timestamp_(timestamp),
      shared_handle_(shared_handle),
      format_(format),
      release_callback_(std::move(release_callback)) {}

D3D11TextureFrame::~D3D11TextureFrame() {
  texture_ = nullptr;
  // The producer gets its texture back only once this frame no longer holds it.
  if (release_callback_)
    release_callback_();
  release_callback_ = nullptr;
  cpu_bgra_ = nullptr;
  decode_binding_.reset();
  owner_.reset();
  shared_output_.reset();
  scratch_.reset();
  device_ = nullptr;
}

void D3D11TextureFrame::addRef() const {
  ref_count_.fetch_add(1, std::memory_order_relaxed);
}

void D3D11TextureFrame::release() const {
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1)
    delete this;
}

int D3D11TextureFrame::refCount() const {
  return ref_count_.load(std::memory_order_acquire);
}

void D3D11TextureFrame::setSourceAdapter(LUID luid, uint32_t vendor_id) {
  source_adapter_known_ = true;
  source_adapter_luid_ = luid;
  source_adapter_vendor_id_ = vendor_id;
}

void D3D11TextureFrame::setCpuBgraCopy(rtc::scoped_refptr<const CpuBgraBytes> bytes, int stride, int width,
                                       int height) {
  cpu_bgra_ = std::move(bytes);
  cpu_stride_ = stride;
  cpu_width_ = width;
  cpu_height_ = height;
}

void D3D11TextureFrame::setCpuBgraCopy(std::vector<uint8_t> bytes, int stride, int width, int height) {
  setCpuBgraCopy(rtc::make_ref_counted<std::vector<uint8_t>>(std::move(bytes)), stride, width, height);
}

const std::vector<uint8_t>& D3D11TextureFrame::cpuBgraBytes() const {
  static const std::vector<uint8_t> kNone;
  return cpu_bgra_ ? *cpu_bgra_ : kNone;
}

HRESULT D3D11TextureFrame::ensureStaging(const D3D11_TEXTURE2D_DESC& desc, bool* created) const {
  D3D11ScratchCache& cache = *scratch_;
  *created = false;
  if (cache.staging_texture && cache.staging_device == device_ &&
      cache.staging_width == static_cast<int32_t>(desc.Width) &&
      cache.staging_height == static_cast<int32_t>(desc.Height) && cache.staging_format == desc.Format) {
    return S_OK;
  }
  cache.staging_texture = nullptr;
  const D3D11_TEXTURE2D_DESC staging = stagingDesc(desc);
  const HRESULT hr = device_->CreateTexture2D(&staging, nullptr, &cache.staging_texture);
  if (FAILED(hr))
    return hr;
  cache.staging_device = device_;
  cache.staging_width = static_cast<int32_t>(desc.Width);
  cache.staging_height = static_cast<int32_t>(desc.Height);
  cache.staging_format = desc.Format;
  *created = true;
  return S_OK;
}

std::shared_ptr<IVideoFrame> D3D11TextureFrame::toI420() const {
  if (hasCpuBgraCopy() && cpu_width_ > 0 && cpu_height_ > 0)
    return buildI420FromCpuBgra();
  if (!device_ || !texture_) {
    RTC_LOG(LS_ERROR) << "D3D11TextureFrame::toI420() - invalid device or texture";
    return nullptr;
  }
  D3D11ScratchCache& cache = *scratch_;
  std::lock_guard<std::mutex> lock(cache.mutex);
  rtc::scoped_refptr<ID3D11DeviceContext> context;
  device_->GetImmediateContext(&context);
  if (!context) {
    RTC_LOG(LS_ERROR) << "D3D11TextureFrame::toI420() - failed to get device context";
    return nullptr;
  }
  D3D11_TEXTURE2D_DESC desc;
  texture_->GetDesc(&desc);
  bool created = false;
  HRESULT hr = ensureStaging(desc, &created);
  if (FAILED(hr)) {
    RTC_LOG(LS_ERROR) << "D3D11TextureFrame::toI420() - failed to create staging texture: 0x"
                      << formatHresultHex(hr);
    return nullptr;
  }
  if (created) {
    RTC_LOG(LS_INFO) << "D3D11TextureFrame::toI420() - created new staging texture " << desc.Width
                     << "x" << desc.Height;
  }
  hr = copyNewestImage(context.get(), cache.staging_texture.get());
  if (hr == kImageReplaced) {
    RTC_LOG(LS_INFO) << "D3D11TextureFrame::toI420() - the texture holds a later image (frame skipped)";
    return nullptr;
  }
  if (hr == kOtherDevice) {
    RTC_LOG(LS_ERROR) << "D3D11TextureFrame::toI420() - the texture is not on the frame's device (frame skipped)";
    return nullptr;
  }
  if (hr != S_OK) {
    RTC_LOG(LS_INFO) << "D3D11TextureFrame::toI420() - AcquireSync not granted: 0x"
                     << formatHresultHex(hr) << " (frame skipped)";
    return nullptr;
  }
  D3D11_MAPPED_SUBRESOURCE mapped;
  hr = context->Map(cache.staging_texture.get(), 0, D3D11_MAP_READ, 0, &mapped);
  if (FAILED(hr)) {
    RTC_LOG(LS_ERROR) << "D3D11TextureFrame::toI420() - failed to map staging texture: 0x"
                      << formatHresultHex(hr);
    return nullptr;
  }
  int width = static_cast<int>(desc.Width);
  int height = static_cast<int>(desc.Height);
  if (crop_to_frame_size_) {
    width = std::min(width, width_);
    height = std::min(height, height_);
  }
  const int chroma_width = (width + 1) / 2;
  const int chroma_height = (height + 1) / 2;
  rtc::scoped_refptr<webrtc::I420Buffer> picture = cache.i420_pool.CreateI420Buffer(width, height);
  uint8_t* const y = picture->MutableDataY();
  uint8_t* const u = picture->MutableDataU();
  uint8_t* const v = picture->MutableDataV();
  const int stride_y = picture->StrideY();
  const int stride_u = picture->StrideU();
  const int stride_v = picture->StrideV();
  const uint8_t* src = static_cast<const uint8_t*>(mapped.pData);
  const int pitch = static_cast<int>(mapped.RowPitch);
  int result = 0;
  switch (desc.Format) {
    case DXGI_FORMAT_B8G8R8A8_UNORM:
      result = libyuv::ARGBToI420(src, pitch, y, stride_y, u, stride_u, v, stride_v, width, height);
      break;
    case DXGI_FORMAT_R8G8B8A8_UNORM:
      result = libyuv::ABGRToI420(src, pitch, y, stride_y, u, stride_u, v, stride_v, width, height);
      break;
    case DXGI_FORMAT_NV12:
      // Chroma follows the whole texture, not the cropped height.
      result = libyuv::NV12ToI420(src, pitch, src + static_cast<size_t>(desc.Height) * pitch, pitch, y,
                                  stride_y, u, stride_u, v, stride_v, width, height);
      break;
    case DXGI_FORMAT_P010: {
      const auto* src16 = reinterpret_cast<const uint16_t*>(src);
      const int pitch16 = pitch / 2;
      cache.uv.resize(static_cast<size_t>(chroma_width) * 2 * chroma_height);
      libyuv::Convert16To8Plane(src16, pitch16, y, stride_y, 256, width, height);
      libyuv::Convert16To8Plane(src16 + static_cast<size_t>(desc.Height) * pitch16, pitch16,
                                cache.uv.data(), chroma_width * 2, 256, chroma_width * 2,
                                chroma_height);
      libyuv::SplitUVPlane(cache.uv.data(), chroma_width * 2, u, stride_u, v, stride_v, chroma_width,
                           chroma_height);
      break;
    }
    default:
      RTC_LOG(LS_ERROR) << "D3D11TextureFrame::toI420() - unsupported texture format: "
                        << static_cast<int>(desc.Format);
      result = kUnsupportedFormat;
      break;
  }
  context->Unmap(cache.staging_texture.get(), 0);
  if (result != 0) {
    RTC_LOG(LS_ERROR) << "D3D11TextureFrame::toI420() - libyuv conversion failed: " << result;
    return nullptr;
  }
  return VideoFrameImpl::wrapI420(std::move(picture), timestamp_, rotation_);
}

std::shared_ptr<IVideoFrame> D3D11TextureFrame::buildI420FromCpuBgra() const {
  const int stride = cpu_stride_ > 0 ? cpu_stride_ : cpu_width_ * 4;
  const std::vector<uint8_t>& bytes = cpuBgraBytes();
  if (cpu_width_ < 1 || cpu_height_ < 1 || bytes.size() < static_cast<size_t>(cpu_height_) * stride) {
    RTC_LOG(LS_ERROR) << "D3D11TextureFrame::buildI420FromCpuBgra() - attached CPU BGRA is "
                      << cpu_width_ << "x" << cpu_height_ << " stride=" << stride << " but only "
                      << bytes.size() << " bytes";
    return nullptr;
  }
  rtc::scoped_refptr<webrtc::I420Buffer> picture;
  {
    std::lock_guard<std::mutex> lock(scratch_->mutex);
    picture = scratch_->i420_pool.CreateI420Buffer(cpu_width_, cpu_height_);
  }
  // The CPU copy is this frame's own: converting it needs no lock.
  const int result = libyuv::ARGBToI420(bytes.data(), stride, picture->MutableDataY(), picture->StrideY(),
                                        picture->MutableDataU(), picture->StrideU(), picture->MutableDataV(),
                                        picture->StrideV(), cpu_width_, cpu_height_);
  if (result != 0) {
    RTC_LOG(LS_ERROR) << "D3D11TextureFrame::buildI420FromCpuBgra() - libyuv failed: " << result;
    return nullptr;
  }
  return VideoFrameImpl::wrapI420(std::move(picture), timestamp_, rotation_);
}

std::shared_ptr<IVideoFrame> D3D11TextureFrame::toRGBA() const {
  if (!device_ || !texture_) {
    RTC_LOG(LS_ERROR) << "D3D11TextureFrame::toRGBA() - invalid device or texture";
    return nullptr;
  }
  rtc::scoped_refptr<ID3D11DeviceContext> context;
  device_->GetImmediateContext(&context);
  if (!context) {
    RTC_LOG(LS_ERROR) << "D3D11TextureFrame::toRGBA() - failed to get device context";
    return nullptr;
  }
  D3D11_TEXTURE2D_DESC desc;
  texture_->GetDesc(&desc);
  if (desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM && desc.Format != DXGI_FORMAT_R8G8B8A8_UNORM)
    return nullptr;
  const D3D11_TEXTURE2D_DESC staging_desc = stagingDesc(desc);
  rtc::scoped_refptr<ID3D11Texture2D> staging;
  HRESULT hr = device_->CreateTexture2D(&staging_desc, nullptr, &staging);
  if (FAILED(hr)) {
    RTC_LOG(LS_ERROR) << "D3D11TextureFrame::toRGBA() - failed to create staging texture: 0x"
                      << formatHresultHex(hr);
    return nullptr;
  }
  if (copyNewestImage(context.get(), staging.get()) != S_OK)
    return nullptr;
  D3D11_MAPPED_SUBRESOURCE mapped;
  hr = context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &mapped);
  if (FAILED(hr)) {
    RTC_LOG(LS_ERROR) << "D3D11TextureFrame::toRGBA() - failed to map staging texture: 0x"
                      << formatHresultHex(hr);
    return nullptr;
  }
  const auto* data = static_cast<const uint8_t*>(mapped.pData);
  const int width = static_cast<int>(desc.Width);
  const int height = static_cast<int>(desc.Height);
  const uint64_t size = uint64_t{mapped.RowPitch} * desc.Height;
  std::shared_ptr<IVideoFrame> frame;
  if (desc.Format == DXGI_FORMAT_B8G8R8A8_UNORM) {
    frame = VideoFrameImpl::createBGRA(data, width, height, static_cast<int>(mapped.RowPitch),
                                       timestamp_, rotation_, size);
  } else {
    frame = VideoFrameImpl::createRGBA(width, height, data, static_cast<int>(mapped.RowPitch),
                                       timestamp_, rotation_, size);
  }
  context->Unmap(staging.get(), 0);
  return frame;
}

bool D3D11TextureFrame::readBackBGRA(std::vector<uint8_t>& out, int& row_pitch, int& width,
                                     int& height) const {
  if (!device_ || !texture_) {
    RTC_LOG(LS_ERROR) << "D3D11TextureFrame::readBackBGRA() - invalid device or texture";
    return false;
  }
  D3D11ScratchCache& cache = *scratch_;
  std::lock_guard<std::mutex> lock(cache.mutex);
  rtc::scoped_refptr<ID3D11DeviceContext> context;
  device_->GetImmediateContext(&context);
  if (!context) {
    RTC_LOG(LS_ERROR) << "D3D11TextureFrame::readBackBGRA() - no device context";
    return false;
  }
  D3D11_TEXTURE2D_DESC desc;
  texture_->GetDesc(&desc);
  bool created = false;
  HRESULT hr = ensureStaging(desc, &created);
  if (FAILED(hr)) {
    RTC_LOG(LS_ERROR) << "D3D11TextureFrame::readBackBGRA() - create staging failed: 0x"
                      << formatHresultHex(hr);
    return false;
  }
  hr = copyNewestImage(context.get(), cache.staging_texture.get());
  if (hr == kImageReplaced) {
    RTC_LOG(LS_INFO) << "D3D11TextureFrame::readBackBGRA() - the texture holds a later image (frame skipped)";
    return false;
  }
  if (hr == kOtherDevice) {
    RTC_LOG(LS_ERROR) << "D3D11TextureFrame::readBackBGRA() - the texture is not on the frame's device (frame skipped)";
    return false;
  }
  if (hr != S_OK) {
    RTC_LOG(LS_INFO) << "D3D11TextureFrame::readBackBGRA() - AcquireSync not granted: 0x"
                     << formatHresultHex(hr) << " (frame skipped)";
    return false;
  }
  D3D11_MAPPED_SUBRESOURCE mapped;
  hr = context->Map(cache.staging_texture.get(), 0, D3D11_MAP_READ, 0, &mapped);
  if (FAILED(hr)) {
    RTC_LOG(LS_ERROR) << "D3D11TextureFrame::readBackBGRA() - map failed: 0x" << formatHresultHex(hr);
    return false;
  }
  out.resize(static_cast<size_t>(desc.Height) * mapped.RowPitch);
  std::memcpy(out.data(), mapped.pData, out.size());
  row_pitch = static_cast<int>(mapped.RowPitch);
  width = static_cast<int>(desc.Width);
  height = static_cast<int>(desc.Height);
  context->Unmap(cache.staging_texture.get(), 0);
  return true;
}

std::shared_ptr<D3D11TextureFrame> makeD3D11TextureFrame(
    ID3D11Device* device, ID3D11Texture2D* texture, int width, int height, int64_t timestamp,
    int rotation, HANDLE shared_handle, DXGI_FORMAT format,
    D3D11TextureFrame::ReleaseCallback release_callback, std::shared_ptr<D3D11ScratchCache> scratch) {
  return std::make_shared<D3D11TextureFrame>(device, texture, width, height, timestamp, rotation,
                                             shared_handle, format, std::move(release_callback),
                                             std::move(scratch));
}

bool isFullRangeFrame(const IVideoFrame& frame) {
  if (frame.type() != VideoFrameType::D3D11Texture)
    return false;
  const auto* texture = dynamic_cast<const D3D11TextureFrame*>(&frame);
  return texture && texture->fullRange();
}

bool cpuFrameCopyRequired() {
  return g_cpu_frame_copy_required.load();
}

void setCpuFrameCopyRequired(bool required) {
  g_cpu_frame_copy_required.exchange(required);
}

}  // namespace halvo::internal
