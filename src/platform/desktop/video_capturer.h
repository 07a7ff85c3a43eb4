#ifndef TOVRELA_SRC_PLATFORM_DESKTOP_VIDEO_CAPTURER_H_
#define TOVRELA_SRC_PLATFORM_DESKTOP_VIDEO_CAPTURER_H_

#include <functional>
#include <memory>
#include <string>

#include "halvo/engine_types.h"
#include "halvo/video_frame.h"

namespace halvo {

// A camera capturer, owned by whoever made it. The camera capture layer adds its configuration,
// start and frame delivery; so far the platform has none to offer, and the operations here are
// the ones its owners already rely on. Errors may be reported from any thread.
// What a camera capturer opens: the size and rate asked for, the side (0 front, 1 back) and a
// device id (empty: the camera selected for the process, else the first one).
struct CameraCaptureConfig {
  int width = 1280;
  int height = 720;
  int frameRate = 30;
  int facing = 1;
  std::string deviceId;
};

class IVideoCapturer {
 public:
  using FrameCallback = std::function<void(const std::shared_ptr<IVideoFrame>&)>;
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
  // 0 on success.
  virtual int initialize(const CameraCaptureConfig& config) = 0;
  virtual int start() = 0;
  virtual bool isCapturing() const = 0;
  virtual int updateConfig(const CameraCaptureConfig& config) = 0;
  virtual CameraCaptureConfig config() const = 0;
  // An empty callback removes it; frames arrive on the capturer's thread.
  virtual void setFrameCallback(FrameCallback callback) = 0;
};

}  // namespace halvo

#endif  // TOVRELA_SRC_PLATFORM_DESKTOP_VIDEO_CAPTURER_H_
