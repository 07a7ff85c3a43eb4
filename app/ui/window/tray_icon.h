// The notification-area icon: an XEmbed system-tray client. It docks into the tray manager that
// owns _NET_SYSTEM_TRAY_S<screen>, and again whenever a manager announces itself with MANAGER
// (a restarted panel, as Windows' "TaskbarCreated"). UI thread only.
#ifndef APP_UI_WINDOW_TRAY_ICON_H_
#define APP_UI_WINDOW_TRAY_ICON_H_

#include <functional>
#include <memory>
#include <string>

#include "app/ui/window/native_window.h"
#include "app/ui/window/window_system.h"

typedef struct _cairo_surface cairo_surface_t;

namespace tvl {

class TrayIcon {
 public:
  // button: 1 left, 3 right; screen position of the click.
  using ClickHandler = std::function<void(int button, int screen_x, int screen_y)>;

  // `icon`: a premultiplied ARGB32 picture (referenced, drawn scaled into the tray slot).
  TrayIcon(WindowSystem& system, cairo_surface_t* icon, const std::string& tooltip);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  void setClickHandler(ClickHandler handler) { on_click_ = std::move(handler); }
  void setTooltip(const std::string& tooltip);
  // Sends the dock request when a tray manager runs; false when none does.
  bool dock();
  NativeWindow& window() { return *window_; }

 private:
  bool handle(const WindowMessage& message);

  WindowSystem& system_;
  std::unique_ptr<NativeWindow> window_;
  cairo_surface_t* icon_ = nullptr;
  ClickHandler on_click_;
  int listener_ = 0;
};

}  // namespace tvl

#endif  // APP_UI_WINDOW_TRAY_ICON_H_
