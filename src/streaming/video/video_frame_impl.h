#ifndef STREAMING_VIDEO_FRAME_IMPL_H_
#define STREAMING_VIDEO_FRAME_IMPL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "api/scoped_refptr.h"
#include "api/video/video_frame_buffer.h"
#include "halvo/video_frame.h"

namespace halvo {

// A frame whose pixels lie in up to four planes that it owns, or in a stack I420 buffer that it
// holds a reference to. Filled once by a maker (or by the constructor and setters) before it is
// shared; afterwards read-only from any thread. Only the intrusive count changes later.
//
// Each plane buffer holds exactly rows x stride bytes; a stride wider than the visible row is
// kept, and the bytes past the row travel with the plane.
class VideoFrameImpl final : public IVideoFrame {
 public:
  VideoFrameImpl(VideoFrameType type, int width, int height, int64_t timestampNs, int rotation);
  ~VideoFrameImpl() override;

  // Makers: one allocation holds the frame and the shared_ptr control block. The argument orders
  // differ between makers and are part of the interface. A null pixel pointer leaves its plane
  // zero-filled at full size.
  static std::shared_ptr<VideoFrameImpl> createI420(int width, int height, const uint8_t* y, int strideY,
                                                    const uint8_t* u, int strideU, const uint8_t* v,
                                                    int strideV, int64_t timestampNs, int rotation);
  static std::shared_ptr<VideoFrameImpl> createNV12(int width, int height, const uint8_t* y, int strideY,
                                                    const uint8_t* uv, int strideUV, int64_t timestampNs,
                                                    int rotation);
  static std::shared_ptr<VideoFrameImpl> createBGRA(const uint8_t* data, int width, int height, int stride,
                                                    int64_t timestampNs, int rotation, uint64_t size);
  static std::shared_ptr<VideoFrameImpl> createRGBA(int width, int height, const uint8_t* data, int stride,
                                                    int64_t timestampNs, int rotation, uint64_t size);
  // An I420 frame over `pixels` without a copy: a producer converts into a buffer of its pool and
  // hands it on; the buffer goes back to the pool once this frame is gone. Null for no buffer.
  static std::shared_ptr<VideoFrameImpl> wrapI420(rtc::scoped_refptr<webrtc::I420BufferInterface> pixels,
                                                  int64_t timestampNs, int rotation);

  // Plane 0 gets `height` rows, planes 1 and 2 get (height + 1) / 2 rows; the last row of each
  // reads only the visible bytes, so decoder buffers with a short last row are not over-read.
  void setYPlane(const uint8_t* src, int stride);
  void setUPlane(const uint8_t* src, int stride);
  void setVPlane(const uint8_t* src, int stride);
  // Packed pixels: copies `size` bytes (0 means stride x height). A size short of whole
  // stride x height lowers the height to the whole rows it holds.
  void setPackedPlane(const uint8_t* data, int stride, uint64_t size);

  VideoFrameType type() const override;
  int width() const override;
  int height() const override;
  int rotation() const override;
  int64_t timestampNs() const override;
  const uint8_t* dataY() const override;
  const uint8_t* dataU() const override;
  const uint8_t* dataV() const override;
  const uint8_t* dataUV() const override;
  int strideY() const override;
  int strideU() const override;
  int strideV() const override;
  int strideUV() const override;
  uintptr_t reservedA() const override;
  uintptr_t reservedB() const override;
  uintptr_t reservedC() const override;
  void* texture() const override;
  void* device() const override;
  uintptr_t reservedD() const override;
  void addRef() const override;
  void release() const override;
  int refCount() const override;
  // Only an I420 frame gives an I420 copy and only an RGBA or BGRA frame a packed copy (same byte
  // order); nothing is converted here.
  std::shared_ptr<IVideoFrame> toI420() const override;
  std::shared_ptr<IVideoFrame> toRGBA() const override;

 private:
  enum Plane { kPlaneY = 0, kPlaneU = 1, kPlaneV = 2, kPlaneUV = 3, kPlaneCount = 4 };

  void setPlane(Plane plane, const uint8_t* src, int stride, int rows, int lastRowBytes);
  const uint8_t* planeData(Plane plane) const;

  VideoFrameType type_;
  int32_t width_;
  int32_t height_;
  int32_t rotation_;
  int64_t timestampNs_;
  // Sizing a plane leaves its bytes as they are: every byte is copied or filled once.
  template <typename T>
  struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
      using other = UninitializedAllocator<U>;
    };
    template <typename U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
  };
  using PlaneBytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

  PlaneBytes planes_[kPlaneCount];
  rtc::scoped_refptr<webrtc::I420BufferInterface> wrapped_;
  int32_t strides_[kPlaneCount] = {0, 0, 0, 0};
  mutable std::atomic<int32_t> refCount_{1};
};

}  // namespace halvo

#endif  // STREAMING_VIDEO_FRAME_IMPL_H_
