#ifndef TOVRELA_SRC_PLATFORM_DESKTOP_VIDEO_CAPTURER_H_
#define TOVRELA_SRC_PLATFORM_DESKTOP_VIDEO_CAPTURER_H_

#include <functional>
#include <string>

#include "halvo/engine_types.h"

namespace halvo {

// A camera capturer, owned by whoever made it. The camera capture layer adds its configuration,
// start and frame delivery; so far the platform has none to offer, and the operations here are
// the ones its owners already rely on. Errors may be reported from any thread.
class IVideoCapturer {
 public:
  // Failure kind (2 device busy, 3 access denied, other values other failures) and a message.
  using ErrorCallback = std::function<void(int code, const std::string& message)>;

  virtual ~IVideoCapturer() = default;

  // An empty callback removes it.
  virtual void setErrorCallback(ErrorCallback callback) = 0;
  virtual int stop() = 0;
  virtual void release() = 0;
  // 0 on success.
  virtual int switchCamera() = 0;
  virtual CameraFacing facing() const = 0;
};

}  // namespace halvo

#endif  // TOVRELA_SRC_PLATFORM_DESKTOP_VIDEO_CAPTURER_H_
