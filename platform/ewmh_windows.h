// Top-level windows as an EWMH window manager presents them: the active window, its frame
// rectangle, type and state, the monitors with their work areas, and moves and (un)maximising
// requested through the window manager. Requests wait (bounded) until the manager has acted.
//
// One thread at a time (the window-move worker).
#ifndef PLATFORM_EWMH_WINDOWS_H_
#define PLATFORM_EWMH_WINDOWS_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ScreenRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const ScreenRect& other) const {
    return left == other.left && top == other.top && right == other.right && bottom == other.bottom;
  }
};

struct TopLevelState {
  bool viewable = false;
  bool hidden = false;         // minimised
  bool maximized = false;      // both directions
  bool fullscreen = false;     // _NET_WM_STATE_FULLSCREEN
  bool desktopOrDock = false;  // _NET_WM_WINDOW_TYPE DESKTOP or DOCK
  bool ownProcess = false;     // _NET_WM_PID is this process
  bool decorated = false;      // the manager draws a frame around it
  ScreenRect frame;            // with the frame, root coordinates
};

struct MonitorArea {
  ScreenRect monitor;
  ScreenRect work;  // the monitor within _NET_WORKAREA
};

class EwmhWindows {
 public:
  // nullptr when the display cannot be opened.
  static std::unique_ptr<EwmhWindows> open(const std::string& display_name = "");
  virtual ~EwmhWindows() = default;

  // _NET_ACTIVE_WINDOW; 0 when none.
  virtual uint64_t activeWindow() = 0;
  virtual std::optional<TopLevelState> state(uint64_t window) = 0;
  virtual std::vector<MonitorArea> monitors() = 0;
  // True once the manager shows the wanted state.
  virtual bool setMaximized(uint64_t window, bool maximized) = 0;
  // Moves the frame's top-left to `frame`'s and, unless `keep_size`, sizes the frame to it; true
  // once the frame is there.
  virtual bool moveFrame(uint64_t window, const ScreenRect& frame, bool keep_size) = 0;
};

}  // namespace platform

#endif  // PLATFORM_EWMH_WINDOWS_H_
