#include "app/host/display/window_move.h"

#include <algorithm>
#include <cmath>

namespace tvl {
namespace {

int overlapArea(const ScreenRect& a, const ScreenRect& b) {
  const int width = std::min(a.right, b.right) - std::max(a.left, b.left);
  const int height = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  return width > 0 && height > 0 ? width * height : 0;
}

// The monitor that holds most of `frame`, or none.
const platform::MonitorArea* monitorOf(const std::vector<platform::MonitorArea>& monitors,
                                       const ScreenRect& frame) {
  const platform::MonitorArea* best = nullptr;
  int best_area = 0;
  for (const platform::MonitorArea& monitor : monitors) {
    const int area = overlapArea(monitor.monitor, frame);
    if (area > best_area) {
      best = &monitor;
      best_area = area;
    }
  }
  return best;
}

bool centreInside(const ScreenRect& frame, const ScreenRect& monitor) {
  const int x = frame.left + (frame.right - frame.left) / 2;
  const int y = frame.top + (frame.bottom - frame.top) / 2;
  return x >= monitor.left && x < monitor.right && y >= monitor.top && y < monitor.bottom;
}

}  // namespace

ScreenRect mapRectToArea(const ScreenRect& window, const ScreenRect& source, const ScreenRect& target) {
  const int width = std::min(target.width(), window.width());
  const int height = std::min(target.height(), window.height());
  double fx = 0.5, fy = 0.5;
  if (source.width() > 0 && source.height() > 0) {
    const int free_x = source.width() - window.width();
    const int free_y = source.height() - window.height();
    fx = free_x > 1 ? static_cast<double>(window.left - source.left) / free_x : 0.5;
    fy = free_y > 1 ? static_cast<double>(window.top - source.top) / free_y : 0.5;
    fx = std::clamp(fx, 0.0, 1.0);
    fy = std::clamp(fy, 0.0, 1.0);
  }
  ScreenRect out;
  out.left = target.left + static_cast<int>(std::trunc((target.width() - width) * fx + 0.5));
  out.right = out.left + width;
  out.top = target.top + static_cast<int>(std::trunc((target.height() - height) * fy + 0.5));
  out.bottom = out.top + height;
  return out;
}

std::string moveForegroundWindowToScreen(platform::EwmhWindows& windows, const ScreenRect& monitor,
                                         const ScreenRect& work_area) {
  if (work_area.width() <= 0 || work_area.height() <= 0) return "badscreen";
  const uint64_t window = windows.activeWindow();
  if (window == 0) return "nowindow";
  std::optional<platform::TopLevelState> state = windows.state(window);
  if (!state || !state->viewable) return "nowindow";
  // The desktop and panels stand where the shell's own windows stand on other systems.
  if (state->desktopOrDock || state->ownProcess || state->hidden) return "nowindow";
  const std::vector<platform::MonitorArea> monitors = windows.monitors();
  const platform::MonitorArea* home = monitorOf(monitors, state->frame);
  const ScreenRect source = home ? home->work : ScreenRect();

  if (state->maximized) {
    if (!windows.setMaximized(window, false)) return "failed";
    std::optional<platform::TopLevelState> restored = windows.state(window);
    if (!restored) return "failed";
    const ScreenRect target = mapRectToArea(restored->frame, source, work_area);
    const bool moved = windows.moveFrame(window, target, false);
    windows.setMaximized(window, true);
    if (!moved) return "failed";
  } else {
    if (state->fullscreen ||
        (home && !state->decorated && state->frame.left <= home->monitor.left &&
         state->frame.top <= home->monitor.top && state->frame.right >= home->monitor.right &&
         state->frame.bottom >= home->monitor.bottom)) {
      return "fullscreen";
    }
    const ScreenRect target = mapRectToArea(state->frame, source, work_area);
    const bool keep_size =
        target.width() >= state->frame.width() && target.height() >= state->frame.height();
    if (!windows.moveFrame(window, target, keep_size)) return "failed";
  }
  std::optional<platform::TopLevelState> after = windows.state(window);
  if (!after) return "failed";
  return centreInside(after->frame, monitor) ? "ok" : "failed";
}

std::string moveForegroundWindowToScreen(const ScreenRect& monitor, const ScreenRect& work_area) {
  std::unique_ptr<platform::EwmhWindows> windows = platform::EwmhWindows::open();
  if (!windows) return "failed";
  return moveForegroundWindowToScreen(*windows, monitor, work_area);
}

}  // namespace tvl
