// One X window, top-level or child, with a handler that receives its WindowMessages: the window
// layer's HWND and window procedure.
//
// Painting is double-buffered: invalidate() marks the window, and before the loop waits again
// the handler gets kPaint with a cairo context on an image back buffer of the client size, which
// is then copied to the window unchanged (so the window shows exactly the offscreen pixels).
// UI thread only.
#ifndef APP_UI_WINDOW_NATIVE_WINDOW_H_
#define APP_UI_WINDOW_NATIVE_WINDOW_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ui/window/window_message.h"
#include "app/ui/window/window_system.h"

typedef struct _cairo_surface cairo_surface_t;
typedef struct _XIC* XIC;

namespace tvl {

struct WindowOptions {
  NativeWindow* parent = nullptr;  // a child window of it when set
  unsigned long owner = 0;         // WM_TRANSIENT_FOR of a top-level window
  int x = 0;
  int y = 0;
  int width = 100;
  int height = 100;
  std::string title;
  std::string className = "Tovrela";
  bool popup = false;  // override-redirect: menus and other pop-ups the window manager leaves alone
};

enum class CursorKind { kArrow, kHand, kIBeam, kNone };

class NativeWindow {
 public:
  // Handled messages return true. Returning false from kClose lets nothing happen (the owner
  // decides whether a close destroys).
  using Handler = std::function<bool(NativeWindow& window, const WindowMessage& message)>;

  NativeWindow(WindowSystem& system, const WindowOptions& options);
  // Sends kDestroy, kills the window's timers and destroys the X window.
  ~NativeWindow();
  NativeWindow(const NativeWindow&) = delete;
  NativeWindow& operator=(const NativeWindow&) = delete;

  WindowSystem& system() const { return system_; }
  unsigned long id() const { return window_; }
  bool isChild() const { return parent_ != nullptr; }
  NativeWindow* parent() const { return parent_; }

  void setHandler(Handler handler) { handler_ = std::move(handler); }
  // Delivers `message` to the handler now, as SendMessage would.
  bool send(const WindowMessage& message);

  void show(bool activate = true);
  // A top-level window starts minimised and inactive (the window manager's iconic state); show()
  // restores it. Without a window manager it stays unmapped.
  void showMinimized();
  void hide();
  bool visible() const { return mapped_; }
  // Pixels, relative to the parent (children) or the screen (top-level windows).
  void setGeometry(int x, int y, int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  void raise();
  // A disabled window, and every child of it, gets no mouse, wheel or key input and no close
  // from the window manager, as EnableWindow(FALSE) does; posted and timer messages still come.
  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool enabled() const { return enabled_; }
  // False while this window or one of its ancestors is disabled.
  bool acceptsInput() const;
  // The window manager keeps a top-level window at least this large (pixels).
  void setMinimumSize(int width, int height);
  void setTitle(const std::string& title);
  // Current position of the window's client origin on the screen.
  void clientToScreen(int x, int y, int* screen_x, int* screen_y) const;

  void invalidate();
  bool needsPaint() const { return needs_paint_; }
  // Paints now when invalidated (normally done by the loop before it waits).
  void paintNow();
  // The last picture shown, premultiplied ARGB32; nullptr before the first paint.
  cairo_surface_t* backBuffer() const { return back_buffer_; }

  // Timer `id` every `period_ms` on the UI loop's clock; kTimer reaches the handler.
  void setTimer(uint32_t id, uint32_t period_ms);
  void killTimer(uint32_t id);

  // Pointer grab: mouse messages keep coming here until releaseCapture(); kCaptureLost on loss.
  void setCapture();
  void releaseCapture();
  bool hasCapture() const { return captured_; }
  // All key events come here until released (modal menus).
  bool grabKeyboard();
  void releaseKeyboard();

  // Keyboard focus to this window (it must be shown); kSetFocus/kKillFocus follow from the server.
  void setFocus();
  bool hasFocus() const { return focused_; }
  // Whether the keyboard focus is in this window or one of its children, asked of the server: the
  // kActivate messages lag behind focus changes this process has just asked for.
  bool holdsFocusNow() const;
  // Raises and activates a top-level window: through the window manager when one runs (EWMH
  // _NET_ACTIVE_WINDOW), else directly.
  void activate();
  void setFullscreen(bool on);
  bool fullscreen() const { return fullscreen_; }

  // Bounding shape from rectangles in client pixels; an empty list removes the shape.
  void setShape(const std::vector<ScreenRect>& rects);
  // The shape of the pixels of a premultiplied ARGB32 picture whose alpha is at least 50 %.
  void setShapeFromAlpha(cairo_surface_t* picture);

  void setCursor(CursorKind kind);
  // An ARGB cursor (premultiplied ARGB32 picture) through XRender.
  bool setCursorImage(cairo_surface_t* picture, int hot_x, int hot_y);

  // Turns key presses into kChar text through the input method (XIM), for text fields.
  void enableTextInput(bool on);

  // Called when the window is destroyed; runs before kDestroy reaches the handler.
  int addDestroyListener(std::function<void()> listener);
  void removeDestroyListener(int id);

  float dpi() const { return system_.dpi(); }

 private:
  friend class WindowSystem;

  void handleEvent(union _XEvent& event);
  void paint();
  void dispatchKey(union _XEvent& event, bool press);
  void freeCursor();
  // The WM_HINTS initial state (NormalState or IconicState) that the next map asks for.
  void setInitialState(int state);

  WindowSystem& system_;
  const std::shared_ptr<bool> system_alive_;
  NativeWindow* parent_;
  unsigned long window_ = 0;
  Handler handler_;
  int width_ = 0;
  int height_ = 0;
  bool mapped_ = false;
  bool needs_paint_ = false;
  bool captured_ = false;
  bool keyboard_grabbed_ = false;
  bool focused_ = false;
  bool active_ = false;
  bool fullscreen_ = false;
  bool enabled_ = true;
  bool iconic_hint_ = false;
  bool pointer_inside_ = false;
  unsigned last_key_down_ = 0;  // key code of the last press, for repeat detection
  cairo_surface_t* back_buffer_ = nullptr;
  unsigned long cursor_ = 0;
  bool own_cursor_ = false;
  XIC ic_ = nullptr;
  std::vector<std::pair<int, std::function<void()>>> destroy_listeners_;
  // False once destroyed: code that called the handler checks it before touching members, since
  // a handler may destroy its own window.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int next_listener_id_ = 1;
};

}  // namespace tvl

#endif  // APP_UI_WINDOW_NATIVE_WINDOW_H_
