/*
 * Takes a frame at construction and, for both codecs, pushes it at destruction to the queue given
 * through SetQueue.
 */
#include "platform/linux/h264hw/codec_picture.h"

namespace streamer::decoder {

D3D11H264Picture::D3D11H264Picture(std::shared_ptr<D3D11TextureFrame> frame)
    : frame_(std::move(frame)) {}

D3D11H264Picture::~D3D11H264Picture() {
  if (!frame_)
    return;
  // Without SetQueue, or once the queue is gone, lock() gives null and the frame reference is just
  // dropped.
  if (std::shared_ptr<D3D11SurfaceQueue> queue = queue_.lock())
    queue->decodeQueue().push(std::move(frame_));
}

D3D11H265Picture::D3D11H265Picture(std::shared_ptr<D3D11TextureFrame> frame)
    : frame_(std::move(frame)) {}

D3D11H265Picture::~D3D11H265Picture() {
  if (!frame_)
    return;
  if (std::shared_ptr<D3D11SurfaceQueue> queue = queue_.lock())
    queue->decodeQueue().push(std::move(frame_));
}

}  // namespace streamer::decoder
