#ifndef TOVRELA_SRC_PLATFORM_LINUX_H264HW_D3D11_VIDEO_DECODER_IMPL_H_
#define TOVRELA_SRC_PLATFORM_LINUX_H264HW_D3D11_VIDEO_DECODER_IMPL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <tuple>
#include <vector>

#include "api/scoped_refptr.h"
#include "platform/linux/gpu/d3d11_video_device.h"
#include "platform/linux/h264hw/dxva_h264.h"
#include "platform/linux/h264hw/codec_picture.h"
#include "platform/linux/h264hw/d3d11_allocator.h"
#include "platform/linux/h264hw/d3d11_frame_buffer.h"
#include "platform/linux/h264hw/d3d11_frame_queue.h"
#include "platform/linux/h264hw/video_decode_frame_info.h"

namespace streamer::decoder {

// A buffer lent by the accelerator: data and size; empty when the size is 0.
class ScopedD3DBuffer {
 public:
  ScopedD3DBuffer() = default;
  virtual ~ScopedD3DBuffer() = default;
  ScopedD3DBuffer(const ScopedD3DBuffer&) = delete;
  ScopedD3DBuffer& operator=(const ScopedD3DBuffer&) = delete;

  virtual bool Commit(uint32_t written_size) = 0;
  virtual bool Commit() = 0;

  uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 protected:
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

// One decoder buffer of a type. Committing gives it back to the decoder and records its
// description for the next SubmitDecoderBuffers.
class ScopedD3D11DecoderBuffer final : public ScopedD3DBuffer {
 public:
  ScopedD3D11DecoderBuffer(halvo::internal::ID3D11VideoContext* context,
                           halvo::internal::ID3D11VideoDecoder* decoder,
                           std::vector<halvo::internal::D3D11_VIDEO_DECODER_BUFFER_DESC>* pending,
                           halvo::internal::D3D11_VIDEO_DECODER_BUFFER_TYPE type, uint32_t min_size);
  // Commits min(size, minimum size) when still held.
  ~ScopedD3D11DecoderBuffer() override;

  bool Commit(uint32_t written_size) override;
  bool Commit() override;

 private:
  rtc::scoped_refptr<halvo::internal::ID3D11VideoContext> context_;
  rtc::scoped_refptr<halvo::internal::ID3D11VideoDecoder> decoder_;
  std::vector<halvo::internal::D3D11_VIDEO_DECODER_BUFFER_DESC>* pending_;
  halvo::internal::D3D11_VIDEO_DECODER_BUFFER_TYPE type_;
  uint32_t min_size_;
};

class D3DInputBuffer {
 public:
  explicit D3DInputBuffer(std::unique_ptr<ScopedD3DBuffer> buffer) : buffer_(std::move(buffer)) {}
  virtual ~D3DInputBuffer() = default;
  virtual bool Commit() { return buffer_->Commit(); }
  bool empty() const { return buffer_->empty(); }

 protected:
  std::unique_ptr<ScopedD3DBuffer> buffer_;
};

// Written front to back.
class ScopedSequenceD3DInputBuffer final : public D3DInputBuffer {
 public:
  using D3DInputBuffer::D3DInputBuffer;
  // Commits exactly the bytes written.
  ~ScopedSequenceD3DInputBuffer() override;

  uint64_t BytesAvailable() const { return buffer_->size() - offset_; }
  uint64_t BytesWritten() const { return offset_; }
  // Copies what fits; returns the count.
  uint64_t Write(const uint8_t* data, uint64_t size);
  bool Commit() override;

 private:
  uint64_t offset_ = 0;
  bool committed_ = false;
};

// Filled as one record.
class ScopedRandomAccessD3DInputBuffer final : public D3DInputBuffer {
 public:
  using D3DInputBuffer::D3DInputBuffer;
  uint8_t* data() const { return buffer_->data(); }
  uint64_t size() const { return buffer_->size(); }
};

// The DXVA side shared by the hardware decoding cores: the video decoder, the device through the
// allocator, the pending buffers of the picture in progress, the decode surfaces and the output
// textures with their queues. Runs on the decoding thread; frame queues are shared with consumers.
class D3D11VideoDecoderImpl {
 public:
  // Mode flags.
  static constexpr uint64_t kSharedOutput = 1;      // output textures are keyed-mutex shared
  static constexpr uint64_t kRecreateOnChange = 2;  // a new sequence needs a new video decoder

  using ResultCallback = std::function<void(
      std::tuple<std::error_code, VideoDecodeFrameInfo, rtc::scoped_refptr<OutputNativeFrameBuffer>>)>;

  D3D11VideoDecoderImpl();
  virtual ~D3D11VideoDecoderImpl();

  // Set-up by the front.
  void SetVideoDecoder(std::shared_ptr<streamer::D3D11Allocator> allocator,
                       rtc::scoped_refptr<halvo::internal::ID3D11VideoDecoder> decoder,
                       const halvo::internal::GUID& profile);
  void SetModeFlags(uint64_t flags) { mode_flags_ = flags; }
  uint64_t ModeFlags() const { return mode_flags_; }
  void SetResultCallback(ResultCallback callback) { result_callback_ = std::move(callback); }
  const ResultCallback& GetResultCallback() const { return result_callback_; }
  void SetCodedSize(int32_t width, int32_t height);
  int32_t CodedWidth() const { return coded_width_; }
  int32_t CodedHeight() const { return coded_height_; }
  const CodecPicture::Rect& VisibleRect() const { return visible_rect_; }
  const std::shared_ptr<streamer::D3D11Allocator>& Allocator() const { return allocator_; }
  halvo::internal::ID3D11VideoDecoder* VideoDecoder() const { return video_decoder_.get(); }
  bool HasVideoDecoder() const { return video_decoder_ != nullptr; }
  // Drops the video decoder, the allocator, the pending buffers, the flags and the queues.
  virtual void TeardownDecoder();
  void SetCurrentFrameSize(uint32_t size) { current_frame_size_ = size; }

  // Texture side.
  bool AllocateTextures(uint32_t dpb_max);
  void ReleaseTextureQueues();
  const std::shared_ptr<D3D11SurfaceQueue>& OutputQueue() const { return output_queue_; }
  const std::shared_ptr<D3D11SurfaceQueue>& DecodeSurfaceQueue() const { return surface_queue_; }
  // Pushes an output texture to the render queue and hands a frame buffer to the result callback.
  // The buffer's visible rectangle is `visible` when given (the picture's own), else the current one.
  void DeliverFrame(const VideoDecodeFrameInfo& info, std::shared_ptr<D3D11TextureFrame> output,
                    const CodecPicture::Rect* visible = nullptr);
  // Tells the result callback that a picture leaves without a frame: its frame information and
  // no buffer, so the front can give the picture's input timestamp back.
  void DeliverDropped(const VideoDecodeFrameInfo& info);

 protected:
  std::unique_ptr<ScopedD3D11DecoderBuffer> GetDecoderBuffer(
      halvo::internal::D3D11_VIDEO_DECODER_BUFFER_TYPE type, uint32_t min_size);
  ScopedSequenceD3DInputBuffer* BitstreamBuffer(uint32_t min_size);
  bool EnsureBitstreamBuffer(uint32_t min_size);
  bool SubmitSliceData();
  bool BeginFrame(D3D11TextureFrame* frame);
  bool EndFrame();
  // Copies a finished decode surface into an output texture and delivers it.
  bool OutputSurface(D3D11TextureFrame* surface, const VideoDecodeFrameInfo& info);
  bool HasPendingBuffer(halvo::internal::D3D11_VIDEO_DECODER_BUFFER_TYPE type) const;

  rtc::scoped_refptr<halvo::internal::ID3D11VideoDecoder> video_decoder_;
  std::shared_ptr<streamer::D3D11Allocator> allocator_;
  halvo::internal::GUID profile_{};
  uint64_t mode_flags_ = 0;
  uint32_t current_frame_size_ = 0;
  std::vector<halvo::internal::DXVA_Slice_H264_Short> slice_entries_;
  std::unique_ptr<ScopedSequenceD3DInputBuffer> bitstream_buffer_;
  std::vector<halvo::internal::D3D11_VIDEO_DECODER_BUFFER_DESC> pending_descs_;
  int32_t coded_width_ = 0;
  int32_t coded_height_ = 0;
  CodecPicture::Rect visible_rect_;
  ResultCallback result_callback_;
  std::shared_ptr<D3D11SurfaceQueue> output_queue_;
  std::shared_ptr<D3D11SurfaceQueue> surface_queue_;
};

}  // namespace streamer::decoder

#endif  // TOVRELA_SRC_PLATFORM_LINUX_H264HW_D3D11_VIDEO_DECODER_IMPL_H_
