#include "streaming/video/video_frame_impl.h"

#include <algorithm>
#include <cstring>

namespace halvo {
namespace {

int chromaSize(int size) { return (size + 1) / 2; }

// Sizes the buffer to rows x stride bytes, reusing its capacity, and copies whole rows except the
// last, of which only lastRowBytes are read. Only what is not copied is zeroed: all of it without a
// source, else the end of the last row.
template <typename Plane>
void copyPlaneRows(Plane& plane, const uint8_t* src, int stride, int rows, int lastRowBytes) {
  if (stride <= 0 || rows <= 0) {
    plane.clear();
    return;
  }
  const size_t rowBytes = static_cast<size_t>(stride);
  const size_t size = rowBytes * static_cast<size_t>(rows);
  plane.resize(size);
  if (src == nullptr) {
    std::memset(plane.data(), 0, size);
    return;
  }
  const size_t offset = rowBytes * static_cast<size_t>(rows - 1);
  if (rows > 1) std::memcpy(plane.data(), src, offset);
  // A last row longer than the stride would write past the plane.
  const size_t last = std::min(static_cast<size_t>(std::max(lastRowBytes, 0)), rowBytes);
  std::memcpy(plane.data() + offset, src + offset, last);
  std::memset(plane.data() + offset + last, 0, rowBytes - last);
}

}  // namespace

VideoFrameImpl::VideoFrameImpl(VideoFrameType type, int width, int height, int64_t timestampNs, int rotation)
    : type_(type), width_(width), height_(height), rotation_(rotation), timestampNs_(timestampNs) {}

VideoFrameImpl::~VideoFrameImpl() = default;

std::shared_ptr<VideoFrameImpl> VideoFrameImpl::createI420(int width, int height, const uint8_t* y, int strideY,
                                                           const uint8_t* u, int strideU, const uint8_t* v,
                                                           int strideV, int64_t timestampNs, int rotation) {
  auto frame = std::make_shared<VideoFrameImpl>(VideoFrameType::I420, width, height, timestampNs, rotation);
  frame->setYPlane(y, strideY);
  frame->setUPlane(u, strideU);
  frame->setVPlane(v, strideV);
  return frame;
}

std::shared_ptr<VideoFrameImpl> VideoFrameImpl::createNV12(int width, int height, const uint8_t* y, int strideY,
                                                           const uint8_t* uv, int strideUV, int64_t timestampNs,
                                                           int rotation) {
  auto frame = std::make_shared<VideoFrameImpl>(VideoFrameType::NV12, width, height, timestampNs, rotation);
  frame->setYPlane(y, strideY);
  // Interleaved U/V pairs; the last row reads `width` bytes.
  frame->setPlane(kPlaneUV, uv, strideUV, chromaSize(height), width);
  return frame;
}

std::shared_ptr<VideoFrameImpl> VideoFrameImpl::createBGRA(const uint8_t* data, int width, int height, int stride,
                                                           int64_t timestampNs, int rotation, uint64_t size) {
  auto frame = std::make_shared<VideoFrameImpl>(VideoFrameType::BGRA, width, height, timestampNs, rotation);
  frame->setPackedPlane(data, stride, size);
  return frame;
}

std::shared_ptr<VideoFrameImpl> VideoFrameImpl::createRGBA(int width, int height, const uint8_t* data, int stride,
                                                           int64_t timestampNs, int rotation, uint64_t size) {
  auto frame = std::make_shared<VideoFrameImpl>(VideoFrameType::RGBA, width, height, timestampNs, rotation);
  frame->setPackedPlane(data, stride, size);
  return frame;
}

std::shared_ptr<VideoFrameImpl> VideoFrameImpl::wrapI420(rtc::scoped_refptr<webrtc::I420BufferInterface> pixels,
                                                         int64_t timestampNs, int rotation) {
  if (!pixels) return nullptr;
  auto frame = std::make_shared<VideoFrameImpl>(VideoFrameType::I420, pixels->width(), pixels->height(),
                                                timestampNs, rotation);
  frame->strides_[kPlaneY] = pixels->StrideY();
  frame->strides_[kPlaneU] = pixels->StrideU();
  frame->strides_[kPlaneV] = pixels->StrideV();
  frame->wrapped_ = std::move(pixels);
  return frame;
}

void VideoFrameImpl::setPlane(Plane plane, const uint8_t* src, int stride, int rows, int lastRowBytes) {
  strides_[plane] = stride;
  copyPlaneRows(planes_[plane], src, stride, rows, lastRowBytes);
}

void VideoFrameImpl::setYPlane(const uint8_t* src, int stride) { setPlane(kPlaneY, src, stride, height_, width_); }

void VideoFrameImpl::setUPlane(const uint8_t* src, int stride) {
  setPlane(kPlaneU, src, stride, chromaSize(height_), chromaSize(width_));
}

void VideoFrameImpl::setVPlane(const uint8_t* src, int stride) {
  setPlane(kPlaneV, src, stride, chromaSize(height_), chromaSize(width_));
}

void VideoFrameImpl::setPackedPlane(const uint8_t* data, int stride, uint64_t size) {
  strides_[kPlaneY] = stride;
  // A stride or height of 0 or below leaves no plane, whatever size was passed.
  const uint64_t needed =
      stride > 0 ? static_cast<uint64_t>(stride) * static_cast<uint64_t>(std::max(height_, 0)) : 0;
  uint64_t bytes = needed;
  if (size != 0) {
    bytes = std::min(size, needed);
    if (bytes < needed) height_ = static_cast<int32_t>(bytes / static_cast<uint64_t>(stride));
  }
  PlaneBytes& plane = planes_[kPlaneY];
  if (bytes == 0) {
    plane.clear();
    return;
  }
  plane.resize(bytes);
  if (data != nullptr) {
    std::memcpy(plane.data(), data, bytes);
  } else {
    std::memset(plane.data(), 0, bytes);
  }
}

const uint8_t* VideoFrameImpl::planeData(Plane plane) const {
  if (wrapped_) {
    switch (plane) {
      case kPlaneY:
        return wrapped_->DataY();
      case kPlaneU:
        return wrapped_->DataU();
      case kPlaneV:
        return wrapped_->DataV();
      default:
        return nullptr;
    }
  }
  return planes_[plane].empty() ? nullptr : planes_[plane].data();
}

VideoFrameType VideoFrameImpl::type() const { return type_; }
int VideoFrameImpl::width() const { return width_; }
int VideoFrameImpl::height() const { return height_; }
int VideoFrameImpl::rotation() const { return rotation_; }
int64_t VideoFrameImpl::timestampNs() const { return timestampNs_; }
const uint8_t* VideoFrameImpl::dataY() const { return planeData(kPlaneY); }
const uint8_t* VideoFrameImpl::dataU() const { return planeData(kPlaneU); }
const uint8_t* VideoFrameImpl::dataV() const { return planeData(kPlaneV); }
const uint8_t* VideoFrameImpl::dataUV() const { return planeData(kPlaneUV); }
int VideoFrameImpl::strideY() const { return strides_[kPlaneY]; }
int VideoFrameImpl::strideU() const { return strides_[kPlaneU]; }
int VideoFrameImpl::strideV() const { return strides_[kPlaneV]; }
int VideoFrameImpl::strideUV() const { return strides_[kPlaneUV]; }
uintptr_t VideoFrameImpl::reservedA() const { return 0; }
uintptr_t VideoFrameImpl::reservedB() const { return 0; }
uintptr_t VideoFrameImpl::reservedC() const { return 0; }
void* VideoFrameImpl::texture() const { return nullptr; }
void* VideoFrameImpl::device() const { return nullptr; }
uintptr_t VideoFrameImpl::reservedD() const { return 0; }

void VideoFrameImpl::addRef() const { refCount_.fetch_add(1, std::memory_order_relaxed); }

void VideoFrameImpl::release() const {
  // acq_rel: the deleting thread must see every other owner's last use of the frame.
  if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

int VideoFrameImpl::refCount() const { return refCount_.load(std::memory_order_acquire); }

std::shared_ptr<IVideoFrame> VideoFrameImpl::toI420() const {
  if (type_ != VideoFrameType::I420) return nullptr;
  return createI420(width_, height_, dataY(), strides_[kPlaneY], dataU(), strides_[kPlaneU], dataV(),
                    strides_[kPlaneV], timestampNs_, rotation_);
}

std::shared_ptr<IVideoFrame> VideoFrameImpl::toRGBA() const {
  if (type_ != VideoFrameType::RGBA && type_ != VideoFrameType::BGRA) return nullptr;
  auto copy = std::make_shared<VideoFrameImpl>(type_, width_, height_, timestampNs_, rotation_);
  copy->setPackedPlane(dataY(), strides_[kPlaneY], planes_[kPlaneY].size());
  return copy;
}

}  // namespace halvo
