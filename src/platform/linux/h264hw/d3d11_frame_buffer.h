#ifndef TOVRELA_SRC_PLATFORM_LINUX_H264HW_D3D11_FRAME_BUFFER_H_
#define TOVRELA_SRC_PLATFORM_LINUX_H264HW_D3D11_FRAME_BUFFER_H_

#include <memory>
#include <optional>

#include "api/video/video_frame_buffer.h"
#include "platform/linux/h264hw/codec_picture.h"
#include "platform/linux/h264hw/d3d11_frame_queue.h"
#include "platform/linux/h264hw/decoder_texture_frame.h"

namespace streamer::decoder {

// A native WebRTC frame buffer whose pixels live in a decoder's output texture.
class OutputNativeFrameBuffer : public webrtc::VideoFrameBuffer {
 public:
  Type type() const override { return Type::kNative; }
  // No CPU conversion: consumers draw or copy the texture.
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return nullptr; }

  virtual std::optional<CodecPicture::Rect> VisibleRect() const = 0;
  // The output texture: on first access the newest delivered output; null when a newer buffer
  // already took it.
  virtual std::shared_ptr<D3D11TextureFrame> Texture() = 0;
  virtual bool HasTexture() = 0;
};

// Delivered by a decoding core for each output picture. The first consumer to access the texture
// gets the newest output and sends older untaken outputs back to the free list; the texture goes
// back when the buffer dies. Any thread may access and drop it.
class D3D11FrameBuffer : public OutputNativeFrameBuffer {
 public:
  D3D11FrameBuffer(int width, int height, std::optional<CodecPicture::Rect> visible,
                   std::shared_ptr<D3D11SurfaceQueue> queue);
  ~D3D11FrameBuffer() override;

  int width() const override { return width_; }
  int height() const override { return height_; }
  std::optional<CodecPicture::Rect> VisibleRect() const override { return visible_; }
  std::shared_ptr<D3D11TextureFrame> Texture() override;
  bool HasTexture() override { return Texture() != nullptr; }

 private:
  const int width_;
  const int height_;
  const std::optional<CodecPicture::Rect> visible_;
  const int32_t kind_ = kPixelFormatNv12;
  std::shared_ptr<D3D11SurfaceQueue> queue_;
  std::mutex texture_mutex_;  // guards texture_ and accessed_
  std::shared_ptr<D3D11TextureFrame> texture_;
  bool accessed_ = false;
};

// Releases a keyed mutex it acquired, with the same key, when it goes out of scope.
class KeyedMutexGuard {
 public:
  KeyedMutexGuard(std::shared_ptr<D3D11TextureFrame> frame, uint64_t key, uint32_t timeout_ms);
  ~KeyedMutexGuard();
  bool acquired() const { return acquired_; }

 private:
  bool acquired_ = false;
  uint64_t key_;
  std::shared_ptr<D3D11TextureFrame> frame_;
};

}  // namespace streamer::decoder

#endif  // TOVRELA_SRC_PLATFORM_LINUX_H264HW_D3D11_FRAME_BUFFER_H_
