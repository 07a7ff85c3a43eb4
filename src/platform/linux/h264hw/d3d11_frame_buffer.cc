/*
 * Gives the first reader of a frame buffer the newest decoder output and puts the texture back on
 * the free list when the buffer dies; KeyedMutexGuard ties a keyed mutex to a scope.
 */
#include "platform/linux/h264hw/d3d11_frame_buffer.h"

namespace streamer::decoder {

D3D11FrameBuffer::D3D11FrameBuffer(int width, int height, std::optional<CodecPicture::Rect> visible,
                                   std::shared_ptr<D3D11SurfaceQueue> queue)
    : width_(width), height_(height), visible_(visible), queue_(std::move(queue)) {}

D3D11FrameBuffer::~D3D11FrameBuffer() {
  if (texture_ && queue_)
    queue_->decodeQueue().push(std::move(texture_));
}

std::shared_ptr<D3D11TextureFrame> D3D11FrameBuffer::Texture() {
  std::lock_guard<std::mutex> lock(texture_mutex_);
  // The queue is consulted once only, so later calls repeat the first answer, even if that was
  // null.
  if (accessed_ || !queue_)
    return texture_;
  accessed_ = true;
  // Newest output wins: everything older that nobody took goes back to the free list.
  while (std::shared_ptr<D3D11TextureFrame> frame = queue_->renderQueue().pop()) {
    if (queue_->renderQueue().empty()) {
      texture_ = std::move(frame);
      break;
    }
    queue_->decodeQueue().push(std::move(frame));
  }
  return texture_;
}

KeyedMutexGuard::KeyedMutexGuard(std::shared_ptr<D3D11TextureFrame> frame, uint64_t key,
                                 uint32_t timeout_ms)
    : key_(key), frame_(std::move(frame)) {
  // Zero from AcquireSync means success; with a null frame or a nonzero result the destructor
  // releases nothing.
  acquired_ = frame_ && !frame_->AcquireSync(key, timeout_ms);
}

KeyedMutexGuard::~KeyedMutexGuard() {
  if (acquired_)
    frame_->ReleaseSync(key_);
}

}  // namespace streamer::decoder
