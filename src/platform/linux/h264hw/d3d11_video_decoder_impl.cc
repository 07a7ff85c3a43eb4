#include "platform/linux/h264hw/d3d11_video_decoder_impl.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "api/make_ref_counted.h"
#include "rtc_base/checks.h"

namespace streamer::decoder {

using namespace halvo::internal;

namespace {

constexpr int kBeginFrameAttempts = 2000;
constexpr uint32_t kOutputKeyedMutexTimeoutMs = 2;

}  // namespace

// --- Buffers ---------------------------------------------------------------------------------------

ScopedD3D11DecoderBuffer::ScopedD3D11DecoderBuffer(ID3D11VideoContext* context,
                                                   ID3D11VideoDecoder* decoder,
                                                   std::vector<D3D11_VIDEO_DECODER_BUFFER_DESC>* pending,
                                                   D3D11_VIDEO_DECODER_BUFFER_TYPE type,
                                                   uint32_t min_size)
    : context_(context), decoder_(decoder), pending_(pending), type_(type), min_size_(min_size) {
  if (!context_ || !decoder_)
    return;
  uint32_t size = 0;
  void* data = nullptr;
  if (FAILED(context_->GetDecoderBuffer(decoder_.get(), type_, &size, &data)))
    return;
  // A buffer below the minimum is not used and not given back.
  if (size < min_size_)
    return;
  data_ = static_cast<uint8_t*>(data);
  size_ = size;
}

ScopedD3D11DecoderBuffer::~ScopedD3D11DecoderBuffer() {
  Commit();
}

bool ScopedD3D11DecoderBuffer::Commit(uint32_t written_size) {
  if (empty() || !pending_)
    return false;
  if (FAILED(context_->ReleaseDecoderBuffer(decoder_.get(), type_)))
    return false;
  D3D11_VIDEO_DECODER_BUFFER_DESC desc;
  desc.BufferType = type_;
  desc.DataSize = written_size;
  pending_->push_back(desc);
  data_ = nullptr;
  size_ = 0;
  return true;
}

bool ScopedD3D11DecoderBuffer::Commit() {
  return Commit(static_cast<uint32_t>(std::min<uint64_t>(size_, min_size_)));
}

ScopedSequenceD3DInputBuffer::~ScopedSequenceD3DInputBuffer() {
  Commit();
}

uint64_t ScopedSequenceD3DInputBuffer::Write(const uint8_t* data, uint64_t size) {
  const uint64_t count = std::min(size, BytesAvailable());
  if (count > 0) {
    std::memcpy(buffer_->data() + offset_, data, count);
    offset_ += count;
  }
  return count;
}

bool ScopedSequenceD3DInputBuffer::Commit() {
  if (committed_)
    return false;
  committed_ = true;
  return buffer_->Commit(static_cast<uint32_t>(offset_));
}

// --- D3D11VideoDecoderImpl ---------------------------------------------------------------------------

D3D11VideoDecoderImpl::D3D11VideoDecoderImpl() = default;

D3D11VideoDecoderImpl::~D3D11VideoDecoderImpl() = default;

void D3D11VideoDecoderImpl::SetVideoDecoder(std::shared_ptr<streamer::D3D11Allocator> allocator,
                                            rtc::scoped_refptr<ID3D11VideoDecoder> decoder,
                                            const GUID& profile) {
  allocator_ = std::move(allocator);
  video_decoder_ = std::move(decoder);
  profile_ = profile;
}

void D3D11VideoDecoderImpl::SetCodedSize(int32_t width, int32_t height) {
  coded_width_ = width;
  coded_height_ = height;
}

void D3D11VideoDecoderImpl::TeardownDecoder() {
  // Buffers still lent go back (and are described) before their decoder goes.
  bitstream_buffer_.reset();
  slice_entries_.clear();
  pending_descs_.clear();
  ReleaseTextureQueues();
  video_decoder_ = nullptr;
  allocator_.reset();
  mode_flags_ = 0;
}

std::unique_ptr<ScopedD3D11DecoderBuffer> D3D11VideoDecoderImpl::GetDecoderBuffer(
    D3D11_VIDEO_DECODER_BUFFER_TYPE type, uint32_t min_size) {
  ID3D11VideoContext* context = allocator_ ? allocator_->VideoContext() : nullptr;
  return std::make_unique<ScopedD3D11DecoderBuffer>(context, video_decoder_.get(), &pending_descs_,
                                                    type, min_size);
}

ScopedSequenceD3DInputBuffer* D3D11VideoDecoderImpl::BitstreamBuffer(uint32_t min_size) {
  if (!bitstream_buffer_) {
    bitstream_buffer_ = std::make_unique<ScopedSequenceD3DInputBuffer>(
        GetDecoderBuffer(D3D11_VIDEO_DECODER_BUFFER_BITSTREAM, min_size));
  }
  return bitstream_buffer_.get();
}

bool D3D11VideoDecoderImpl::EnsureBitstreamBuffer(uint32_t min_size) {
  if (bitstream_buffer_ && bitstream_buffer_->BytesAvailable() < min_size) {
    if (!SubmitSliceData())
      return false;
  }
  ScopedSequenceD3DInputBuffer* buffer = BitstreamBuffer(min_size);
  if (!buffer || buffer->empty())
    return false;
  RTC_CHECK(bitstream_buffer_->BytesWritten() == 0u) << "m_bitstream_buffer->BytesWritten() == 0u";
  RTC_CHECK(bitstream_buffer_->BytesAvailable() > 0u) << "m_bitstream_buffer->BytesAvailable() > 0u";
  return true;
}

bool D3D11VideoDecoderImpl::SubmitSliceData() {
  if (!slice_entries_.empty()) {
    const uint32_t bytes = static_cast<uint32_t>(slice_entries_.size() * sizeof(DXVA_Slice_H264_Short));
    std::unique_ptr<ScopedD3D11DecoderBuffer> control =
        GetDecoderBuffer(D3D11_VIDEO_DECODER_BUFFER_SLICE_CONTROL, bytes);
    if (control->empty() || control->size() < bytes)
      return false;
    std::memcpy(control->data(), slice_entries_.data(), bytes);
    slice_entries_.clear();
    if (!control->Commit())
      return false;
  }
  if (!bitstream_buffer_)
    return false;
  const bool committed = bitstream_buffer_->Commit();
  bitstream_buffer_.reset();
  if (!committed || pending_descs_.empty())
    return false;
  ID3D11VideoContext* context = allocator_ ? allocator_->VideoContext() : nullptr;
  if (!context)
    return false;
  const HRESULT hr = context->SubmitDecoderBuffers(
      video_decoder_.get(), static_cast<uint32_t>(pending_descs_.size()), pending_descs_.data());
  pending_descs_.clear();
  return SUCCEEDED(hr);
}

bool D3D11VideoDecoderImpl::HasPendingBuffer(D3D11_VIDEO_DECODER_BUFFER_TYPE type) const {
  return std::any_of(pending_descs_.begin(), pending_descs_.end(),
                     [type](const D3D11_VIDEO_DECODER_BUFFER_DESC& d) { return d.BufferType == type; });
}

bool D3D11VideoDecoderImpl::BeginFrame(D3D11TextureFrame* frame) {
  if (!frame || !frame->OutputView() || !allocator_ || !allocator_->VideoContext())
    return false;
  ID3D11VideoContext* context = allocator_->VideoContext();
  for (int attempt = 0; attempt < kBeginFrameAttempts; ++attempt) {
    const HRESULT hr = context->DecoderBeginFrame(video_decoder_.get(), frame->OutputView(), 0, nullptr);
    if (hr == E_PENDING || hr == D3DERR_WASSTILLDRAWING) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    return SUCCEEDED(hr);
  }
  return false;
}

bool D3D11VideoDecoderImpl::EndFrame() {
  if (!allocator_ || !allocator_->VideoContext())
    return false;
  return SUCCEEDED(allocator_->VideoContext()->DecoderEndFrame(video_decoder_.get()));
}

bool D3D11VideoDecoderImpl::AllocateTextures(uint32_t dpb_max) {
  if (!allocator_ || !allocator_->Device())
    return false;
  ID3D11Device* device = allocator_->Device();
  const uint32_t surfaces = dpb_max + 5;
  const uint32_t outputs = std::clamp<uint32_t>(surfaces, 16, 32);

  auto output_queue = std::make_shared<D3D11SurfaceQueue>();
  D3D11_TEXTURE2D_DESC desc;
  desc.Width = static_cast<uint32_t>(coded_width_);
  desc.Height = static_cast<uint32_t>(coded_height_);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_NV12;
  desc.SampleDesc = {1, 0};
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  desc.CPUAccessFlags = 0;
  desc.MiscFlags = (mode_flags_ & kSharedOutput) ? D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX : 0;
  for (uint32_t i = 0; i < outputs; ++i) {
    rtc::scoped_refptr<ID3D11Texture2D> texture;
    if (FAILED(device->CreateTexture2D(&desc, nullptr, &texture)))
      return false;
    output_queue->decodeQueue().push(
        std::make_shared<DXGINv12TextureFrame>(texture, i, nullptr, allocator_));
  }

  auto surface_queue = std::make_shared<D3D11SurfaceQueue>();
  desc.ArraySize = surfaces;
  desc.BindFlags = D3D11_BIND_DECODER;
  desc.MiscFlags = 0;
  rtc::scoped_refptr<ID3D11Texture2D> array;
  if (FAILED(device->CreateTexture2D(&desc, nullptr, &array)))
    return false;
  ID3D11VideoDevice* video_device = allocator_->VideoDevice();
  for (uint32_t i = 0; i < surfaces; ++i) {
    rtc::scoped_refptr<ID3D11VideoDecoderOutputView> view;
    if (video_device) {
      D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC view_desc;
      view_desc.DecodeProfile = profile_;
      view_desc.ViewDimension = D3D11_VDOV_DIMENSION_TEXTURE2D;
      view_desc.ArraySlice = i;
      if (FAILED(video_device->CreateVideoDecoderOutputView(array.get(), &view_desc, &view)))
        view = nullptr;
    }
    surface_queue->decodeQueue().push(std::make_shared<DXGINv12TextureFrame>(array, i, view, allocator_));
  }
  output_queue_ = std::move(output_queue);
  surface_queue_ = std::move(surface_queue);
  return true;
}

void D3D11VideoDecoderImpl::ReleaseTextureQueues() {
  output_queue_.reset();
  surface_queue_.reset();
}

bool D3D11VideoDecoderImpl::OutputSurface(D3D11TextureFrame* surface, const VideoDecodeFrameInfo& info) {
  if (!surface || !output_queue_)
    return true;
  std::shared_ptr<D3D11TextureFrame> output = output_queue_->PopDecodeFrame();
  if (!output)
    return true;
  {
    // Released before delivery: consumers called from DeliverFrame take the same mutex.
    KeyedMutexGuard guard((mode_flags_ & kSharedOutput) ? output : nullptr, 0, kOutputKeyedMutexTimeoutMs);
    ID3D11DeviceContext* context = output->Allocator() ? output->Allocator()->Context() : nullptr;
    if (context) {
      const D3D11_BOX box{0, 0, 0, surface->Width(), surface->Height(), 1};
      context->CopySubresourceRegion(output->Texture(), 0, 0, 0, 0, surface->Texture(),
                                     surface->ArraySlice(), &box);
    }
  }
  DeliverFrame(info, std::move(output));
  return true;
}

void D3D11VideoDecoderImpl::DeliverFrame(const VideoDecodeFrameInfo& info,
                                         std::shared_ptr<D3D11TextureFrame> output,
                                         const CodecPicture::Rect* picture_rect) {
  output_queue_->renderQueue().push(std::move(output));
  const CodecPicture::Rect& rect = picture_rect ? *picture_rect : visible_rect_;
  std::optional<CodecPicture::Rect> visible;
  if (rect.left < rect.right && rect.top < rect.bottom)
    visible = rect;
  rtc::scoped_refptr<OutputNativeFrameBuffer> buffer =
      rtc::make_ref_counted<D3D11FrameBuffer>(coded_width_, coded_height_, visible, output_queue_);
  if ((mode_flags_ & kSharedOutput) && allocator_ && allocator_->Context())
    allocator_->Context()->Flush();
  result_callback_(std::make_tuple(std::error_code(), info, std::move(buffer)));
}

void D3D11VideoDecoderImpl::DeliverDropped(const VideoDecodeFrameInfo& info) {
  if (result_callback_)
    result_callback_(std::make_tuple(std::error_code(), info, rtc::scoped_refptr<OutputNativeFrameBuffer>()));
}

}  // namespace streamer::decoder
