#ifndef TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_WINDOW_CAPTURER_WIN_H_
#define TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_WINDOW_CAPTURER_WIN_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/linux/capture/desktop_capturer.h"

namespace halvo::internal {

class XConnection;

// The capturable top-level windows, topmost first: client windows (the ones a window manager
// frames) that are visible or minimised, have a title, and are not docks, desktops, menus, tool
// windows and the like. Minimised ones only when asked for. Any thread; keeps no state.
std::vector<WindowInfo> enumerateCapturableWindows(bool includeMinimized);

// Whether `window` names an existing window of the display.
bool isExistingWindow(WindowHandle window);

// Copies one window into a 32-bit BGRA frame: from its composited contents (XComposite) where the
// server offers them, which shows the window even when it is covered, and from the screen at the
// window's place otherwise, which shows whatever covers it. The frame size follows the window.
//
// Owned by DesktopCapturerWindows; initialisation, capture and release hold the object's mutex.
class WindowCapturerWin {
 public:
  WindowCapturerWin();
  ~WindowCapturerWin();
  WindowCapturerWin(const WindowCapturerWin&) = delete;
  WindowCapturerWin& operator=(const WindowCapturerWin&) = delete;

  // 0; -1 invalid handle; -2 the window has no size; -3 no display connection; -5 no buffer.
  int initialize(WindowHandle window);
  std::shared_ptr<IVideoFrame> capture();
  // The window exists and is shown (a minimised window counts as shown).
  bool isValid();
  // Iconified, or hidden by the window manager on another workspace: shown, but without contents.
  bool isMinimized();
  void release();

  int clientWidth() const;
  int clientHeight() const;

 private:
  // Mutex held.
  bool updateClientArea();
  bool windowExists();
  bool minimizedLocked();
  void releaseLocked();

  mutable std::mutex mutex_;
  std::unique_ptr<XConnection> connection_;
  WindowHandle window_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t clientX_ = 0;
  int32_t clientY_ = 0;
  std::vector<uint8_t> pixels_;
  unsigned long redMask_ = 0;
  unsigned long greenMask_ = 0;
  unsigned long blueMask_ = 0;
  bool compositorOn_ = false;
  std::atomic<bool> initialized_{false};
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_WINDOW_CAPTURER_WIN_H_
