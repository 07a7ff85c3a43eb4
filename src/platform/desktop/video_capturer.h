#ifndef TOVRELA_SRC_PLATFORM_DESKTOP_VIDEO_CAPTURER_H_
#define TOVRELA_SRC_PLATFORM_DESKTOP_VIDEO_CAPTURER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "halvo/engine_types.h"
#include "halvo/video_frame.h"

namespace halvo {

// What a camera capturer opens: the size and rate asked for (the size is only logged: the
// encoder scales), the side (0 front, 1 back) and a device id (empty: follow the camera
// selected for the process, else the first one). A rate below 1 paces at 30.
struct CameraCaptureConfig {
  int width = 1280;
  int height = 720;
  int frameRate = 30;
  int facing = 0;
  std::string deviceId;
};
using VideoCapturerConfig = CameraCaptureConfig;

// One camera of the list: its id, its name (the id when it has none), its side and whether it is
// the first of the list.
struct CameraDeviceInfo {
  std::string id;
  std::string name;
  int facing = 0;
  bool isDefault = false;
};

// Why a camera failed; each kind has a fixed text (cameraErrorText).
enum CameraErrorKind : int {
  kCameraErrorNone = 0,
  kCameraErrorFailed = 1,
  kCameraErrorBusy = 2,
  kCameraErrorAccessDenied = 3,
  kCameraErrorDisconnected = 4,
};
// Any value other than 2, 3 and 4 reads as kind 1's text.
const char* cameraErrorText(int kind);

// A camera capturer, owned by whoever made it. Operations come from the owner's threads; frames
// and errors arrive on the capturer's own threads.
class IVideoCapturer {
 public:
  using FrameCallback = std::function<void(const std::shared_ptr<IVideoFrame>&)>;
  // A CameraErrorKind and its text.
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
  virtual bool isInitialized() const { return false; }
  // The CameraErrorKind of the last failure, 0 after a successful open.
  virtual int lastErrorKind() const { return kCameraErrorNone; }
  virtual std::vector<CameraDeviceInfo> enumerateDevices() { return {}; }
};

}  // namespace halvo

#endif  // TOVRELA_SRC_PLATFORM_DESKTOP_VIDEO_CAPTURER_H_
