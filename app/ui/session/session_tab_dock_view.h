// Pixels of the session tab dock: the shapes to draw at a moment of its animation, the frame
// they make, and the dock window that shows the frame.
//
// Without a compositor X does not blend a 32-bit child over its parent, so the dock window is a
// child shaped from the frame's alpha (50 % and more) and drawn opaque. UI thread only.
#ifndef APP_UI_SESSION_SESSION_TAB_DOCK_VIEW_H_
#define APP_UI_SESSION_SESSION_TAB_DOCK_VIEW_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "app/core/session_tab_dock.h"
#include "app/ui/toolkit/ui_surface.h"
#include "app/ui/window/native_window.h"

typedef struct _cairo_surface cairo_surface_t;

namespace tvl {

struct DockShape {
  enum Kind : int32_t { kSurface = 0, kDrop = 1, kTail = 2, kTabBody = 3 };
  int32_t kind = kSurface;
  int32_t edge = 0;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double opacity = 0;
  bool landing = false;
};

// The shapes at `now` (seconds of the state's clock), in drawing order.
std::vector<DockShape> buildDockShapes(const SessionTabDockState& state, double now);

// One painted frame: a premultiplied ARGB32 picture and where it goes in the session window's
// client area, in pixels.
struct DockFrame {
  cairo_surface_t* picture = nullptr;  // owned
  int leftPx = 0;
  int topPx = 0;

  DockFrame() = default;
  DockFrame(DockFrame&& other) noexcept;
  DockFrame& operator=(DockFrame&& other) noexcept;
  ~DockFrame();
};

// Paints the shapes into a frame covering their bounds plus the shadow margins; an empty frame
// (no picture) when there are no shapes or the bounds are empty. `label` is the top and bottom
// edges' text, `latency` the side edges' and the ball's.
DockFrame paintSessionTabDockFrame(UiSurface& surface, const std::vector<DockShape>& shapes,
                                   const SessionTabDockState& state, float dpi,
                                   const std::string& label, const std::string& latency,
                                   bool connected);

// The dock window over the session window.
class SessionTabDockView {
 public:
  explicit SessionTabDockView(NativeWindow& session_window);
  ~SessionTabDockView();
  SessionTabDockView(const SessionTabDockView&) = delete;
  SessionTabDockView& operator=(const SessionTabDockView&) = delete;

  // Paints and shows the dock for `state` at `now`: hidden when there is nothing to draw; an
  // empty frame keeps the last picture and position.
  void render(const SessionTabDockState& state, double now, const std::string& label,
              const std::string& latency, bool connected);
  NativeWindow& window() { return *window_; }
  const DockFrame& frame() const { return frame_; }
  // Receives the dock window's messages other than painting (presses, moves, capture loss).
  void setInputHandler(NativeWindow::Handler handler) { input_handler_ = std::move(handler); }

 private:
  std::unique_ptr<NativeWindow> window_;
  UiSurface surface_;
  DockFrame frame_;
  NativeWindow::Handler input_handler_;
};

}  // namespace tvl

#endif  // APP_UI_SESSION_SESSION_TAB_DOCK_VIEW_H_
