#ifndef TOVRELA_SRC_STREAMING_VIDEO_SOURCE_H_
#define TOVRELA_SRC_STREAMING_VIDEO_SOURCE_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "halvo/video_frame.h"

namespace halvo {

enum class VideoSourceType : int32_t { CAMERA = 0, SCREEN = 1, WINDOW = 2, BITMAP = 3 };

// A producer of raw video frames made elsewhere (screen, window, camera or bitmap) that a
// publisher can attach without owning it. Frames arrive on the source's own thread.
class IVideoSource {
 public:
  using FrameCallback = std::function<void(const std::shared_ptr<IVideoFrame>&)>;

  virtual ~IVideoSource() = default;
  virtual int start() = 0;
  virtual VideoSourceType sourceType() const = 0;
  // An empty callback removes it.
  virtual void setFrameCallback(FrameCallback callback) = 0;
};

}  // namespace halvo

#endif  // TOVRELA_SRC_STREAMING_VIDEO_SOURCE_H_
