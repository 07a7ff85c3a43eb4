#ifndef TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_DESKTOP_CAPTURER_H_
#define TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_DESKTOP_CAPTURER_H_

// Screen and window capture as the engine, the streaming manager and the desktop video source see
// it. Nothing here names the X server: backends live behind createDesktopCapturer().

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "halvo/video_frame.h"

namespace halvo {

// An X11 window id; 0 is "no window".
using WindowHandle = uintptr_t;

// Codes that reach a video source's error callback.
using VideoSourceError = int32_t;
inline constexpr VideoSourceError kVideoSourceErrorCaptureFailed = 6;  // "Both DXGI and GDI capture failed"
inline constexpr VideoSourceError kVideoSourceErrorWindowClosed = 7;   // "Target window was closed"

// A rectangle in virtual-desktop (root window) coordinates; a width or height below 1 means the
// whole screen.
struct CaptureRegion {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;

  bool operator==(const CaptureRegion&) const = default;
};

struct DesktopCaptureConfig {
  // Both at least 1: frames are scaled down to fit this box (never enlarged).
  int32_t outputWidth = 0;
  int32_t outputHeight = 0;
  int32_t fps = 30;
  bool captureCursor = true;
  // The pointer travels as CursorUpdate records instead of being drawn into the frames.
  bool separateCursor = false;
  // Carried for the callers' logs; the capturer does not read it.
  bool preferDxgi = true;
  // 2 and 3 name capture methods that no longer exist; they only cause a warning.
  int32_t method = 1;
  CaptureRegion region;
};

// One monitor. `id` is the position in the list sorted by name.
struct ScreenInfo {
  int32_t id = 0;
  std::string name;
  std::string deviceName;
  int32_t width = 0;
  int32_t height = 0;
  int32_t x = 0;
  int32_t y = 0;
  bool isPrimary = false;
  int32_t refreshHz = 60;
};

// One capturable top-level window.
struct WindowInfo {
  WindowHandle hwnd = 0;
  std::string title;
  std::string processName;  // empty when the owning process is unknown or not readable
  std::string className;
  int32_t processId = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t x = 0;
  int32_t y = 0;
  bool isVisible = false;
  bool isMinimized = false;
};

// A pointer update handed out while the pointer travels apart from the frames.
struct CursorUpdate {
  bool hasShape = false;
  uint32_t shapeId = 0;
  // 0 unless hasShape is set.
  int32_t width = 0;
  int32_t height = 0;
  int32_t hotspotX = 0;
  int32_t hotspotY = 0;
  // width x height pixels, rows top-down, bytes B, G, R, A; only when hasShape is set.
  std::vector<uint8_t> pixels;
  // Top-left corner of the pointer image relative to the captured area.
  int32_t x = 0;
  int32_t y = 0;
  bool visible = false;
};

using VideoFrameCallback = std::function<void(const std::shared_ptr<IVideoFrame>&)>;
using CaptureErrorCallback = std::function<void(VideoSourceError, const std::string&)>;
using CursorUpdateCallback = std::function<void(const CursorUpdate&)>;

// Screen and window capture through one backend at a time. Operations are called from the owner's
// threads; frames, errors and pointer updates arrive on the capturer's own thread
// "halvo-capture", and those callbacks must not call back into the capturer.
class IDesktopCapturer {
 public:
  virtual ~IDesktopCapturer() = default;

  virtual void setSeparateCursor(bool separate) = 0;
  virtual void setCursorCallback(CursorUpdateCallback callback) = 0;
  // Always 0.
  virtual int initialize(const DesktopCaptureConfig& config) = 0;
  virtual void release() = 0;
  virtual bool isInitialized() const = 0;
  // 0, or -1 when no backend can capture the screen.
  virtual int selectScreen(int screenId) = 0;
  // 0, or a negative code.
  virtual int selectWindow(WindowHandle window) = 0;
  // 1 screen, 2 window.
  virtual int sourceType() const = 0;
  virtual int selectedScreen() const = 0;
  virtual WindowHandle selectedWindow() const = 0;
  // 0, -1 not initialised, -2 no screen backend, -3 no window selected.
  virtual int start() = 0;
  virtual int stop() = 0;
  virtual bool isCapturing() const = 0;
  virtual std::vector<ScreenInfo> enumerateScreens() = 0;
  virtual std::vector<WindowInfo> enumerateWindows(bool includeMinimized) = 0;
  virtual void refreshWindowList() = 0;
  virtual void setFrameCallback(VideoFrameCallback callback) = 0;
  virtual void setErrorCallback(CaptureErrorCallback callback) = 0;
  virtual int updateConfig(const DesktopCaptureConfig& config) = 0;
  virtual void config(DesktopCaptureConfig* out) const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual int frameRate() const = 0;
  virtual int screenX() const = 0;
  virtual int screenY() const = 0;
  virtual int captureWidth() const = 0;
  virtual int captureHeight() const = 0;
  // 0 x 0 is the native size.
  virtual void setOutputSize(int width, int height) = 0;
  // Ceiling of the delivery rate; below 1 means none.
  virtual void setOutputFrameRate(int fps) = 0;
};

// A new capturer in its default state: nothing initialised, no thread.
std::unique_ptr<IDesktopCapturer> createDesktopCapturer();

}  // namespace halvo

#endif  // TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_DESKTOP_CAPTURER_H_
