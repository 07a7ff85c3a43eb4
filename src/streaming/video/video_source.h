#ifndef TOVRELA_SRC_STREAMING_VIDEO_VIDEO_SOURCE_H_
#define TOVRELA_SRC_STREAMING_VIDEO_VIDEO_SOURCE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "halvo/video_frame.h"
#include "platform/linux/capture/desktop_capturer.h"

namespace halvo {

enum class VideoSourceType : int32_t { CAMERA = 0, SCREEN = 1, WINDOW = 2, BITMAP = 3 };

enum class VideoSourceState : int32_t { IDLE = 0, INITIALIZED = 1, RUNNING = 2, PAUSED = 3, FAILED = 4 };

// Codes a camera source reports besides the desktop capturer's (VideoSourceError).
inline constexpr VideoSourceError kVideoSourceErrorCameraFailed = 1;
inline constexpr VideoSourceError kVideoSourceErrorCameraDenied = 3;

// "CAMERA", "SCREEN", ...; "UNKNOWN" for other values.
const char* videoSourceTypeName(VideoSourceType type);
const char* videoSourceStateName(VideoSourceState state);

// What a video source captures. The fields after `region` and `sourceHandle` are carried for
// their writers and not read by the sources.
struct VideoSourceConfig {
  VideoSourceType type = VideoSourceType::CAMERA;
  int32_t facing = 0;         // cameras only
  std::string deviceId;       // cameras only; empty: the process's camera choice
  int32_t screenId = 0;       // SCREEN sources
  int64_t sourceHandle = 0;
  WindowHandle windowHandle = 0;  // WINDOW sources
  int32_t width = 1280;
  int32_t height = 720;
  int32_t fps = 30;
  bool captureCursor = true;  // desktop sources only
  bool preferDxgi = true;     // desktop sources only
  CaptureRegion region;       // desktop sources only; a width or height below 1: the whole screen
  std::string tag;
  int64_t tagValue = 0;
  int32_t reserved1 = 0;
  int32_t reserved2 = 0;
};

// A producer of raw video frames (screen, window, camera or bitmap) over one platform capturer.
// Control operations come from the owner's thread one at a time; frames, errors and the state
// changes they cause arrive on the capturer's threads, with the source's lock held, so callbacks
// must not call the setters, release or destroy the source.
class IVideoSource {
 public:
  using FrameCallback = std::function<void(const std::shared_ptr<IVideoFrame>&)>;
  using ErrorCallback = std::function<void(VideoSourceError, const std::string&)>;
  using StateCallback = std::function<void(VideoSourceState)>;

  virtual ~IVideoSource() = default;
  // 0, or a failure code.
  virtual int initialize(const VideoSourceConfig& config) = 0;
  virtual void release() = 0;
  virtual bool isInitialized() const = 0;
  virtual int start() = 0;
  virtual int stop() = 0;
  virtual int pause() = 0;
  virtual int resume() = 0;
  virtual bool isRunning() const = 0;
  virtual VideoSourceType sourceType() const = 0;
  virtual VideoSourceState state() const = 0;
  virtual VideoSourceConfig config() const = 0;
  virtual int updateConfig(const VideoSourceConfig& config) = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual int frameRate() const = 0;
  // An empty callback removes it.
  virtual void setFrameCallback(FrameCallback callback) = 0;
  virtual void setErrorCallback(ErrorCallback callback) = 0;
  virtual void setStateCallback(StateCallback callback) = 0;
};

}  // namespace halvo

#endif  // TOVRELA_SRC_STREAMING_VIDEO_VIDEO_SOURCE_H_
