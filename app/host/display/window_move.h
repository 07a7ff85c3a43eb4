// Sends the host's active window to another screen, keeping its relative place and, where it
// fits, its size. Runs on the worker that the core starts per request; keeps no state.
#ifndef APP_HOST_DISPLAY_WINDOW_MOVE_H_
#define APP_HOST_DISPLAY_WINDOW_MOVE_H_

#include <string>

#include "platform/ewmh_windows.h"

namespace tvl {

using platform::ScreenRect;

// The rectangle `window` gets in `target` when it keeps its relative place in `source`.
ScreenRect mapRectToArea(const ScreenRect& window, const ScreenRect& source, const ScreenRect& target);

// "ok", "badscreen", "nowindow", "fullscreen", "denied" or "failed".
std::string moveForegroundWindowToScreen(platform::EwmhWindows& windows, const ScreenRect& monitor,
                                         const ScreenRect& work_area);
// The same on $DISPLAY.
std::string moveForegroundWindowToScreen(const ScreenRect& monitor, const ScreenRect& work_area);

}  // namespace tvl

#endif  // APP_HOST_DISPLAY_WINDOW_MOVE_H_
