#ifndef HALVO_VIDEO_FRAME_H_
#define HALVO_VIDEO_FRAME_H_

#include <cstdint>
#include <memory>

#include "tovrela_export.h"

namespace halvo {

// Pixel layout of a frame. The values travel across the class interface; 2, 3, 6 and 7 are not
// produced by any maker.
enum class VideoFrameType : int32_t {
  I420 = 0,          // Y, U and V planes, chroma halved in both directions
  NV12 = 1,          // Y plane and one interleaved UV plane of half height
  RGBA = 4,          // one packed plane, bytes R, G, B, A
  BGRA = 5,          // one packed plane, bytes B, G, R, A
  D3D11Texture = 8,  // no planes in memory; the pixels live in the frame's texture
};

// A raw video frame, shared between threads read-only once built. The order of the virtual
// operations is part of the exported class interface: append, never reorder.
//
// Frames normally travel as std::shared_ptr. The intrusive count serves frames built directly on
// the heap: such a frame starts with count 1 and the last release() deletes it; a shared_ptr that
// wraps one uses a deleter calling release().
class TOVRELA_API IVideoFrame {
 public:
  virtual ~IVideoFrame() = default;

  virtual VideoFrameType type() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // Degrees: 0, 90, 180 or 270.
  virtual int rotation() const = 0;
  // Producer clock in nanoseconds; INT64_MIN when no time is known.
  virtual int64_t timestampNs() const = 0;

  // Planes 0 (Y or packed pixels), 1 (U), 2 (V) and 3 (UV); null when the plane is empty.
  virtual const uint8_t* dataY() const = 0;
  virtual const uint8_t* dataU() const = 0;
  virtual const uint8_t* dataV() const = 0;
  virtual const uint8_t* dataUV() const = 0;
  virtual int strideY() const = 0;
  virtual int strideU() const = 0;
  virtual int strideV() const = 0;
  virtual int strideUV() const = 0;

  virtual uintptr_t reservedA() const = 0;
  virtual uintptr_t reservedB() const = 0;
  virtual uintptr_t reservedC() const = 0;
  // GPU texture frames only: the texture and its device; null for frames in memory.
  virtual void* texture() const = 0;
  virtual void* device() const = 0;
  virtual uintptr_t reservedD() const = 0;

  virtual void addRef() const = 0;
  virtual void release() const = 0;
  virtual int refCount() const = 0;

  // Deep copies in I420 or in a packed RGBA/BGRA layout; empty when this frame cannot give one.
  virtual std::shared_ptr<IVideoFrame> toI420() const = 0;
  virtual std::shared_ptr<IVideoFrame> toRGBA() const = 0;
};

}  // namespace halvo

#endif  // HALVO_VIDEO_FRAME_H_
