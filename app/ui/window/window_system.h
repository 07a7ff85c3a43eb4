// The window layer's connection to the X server: Xlib in place of the Win32 window manager
// functions. It watches the connection in the UI loop, turns X events into WindowMessages for the
// NativeWindows it created, and answers the desktop questions the toolkit asks: DPI (Xft.dpi from
// RESOURCE_MANAGER, else 96, for all monitors), monitors (RandR) and work areas (_NET_WORKAREA),
// the animation setting (XSETTINGS Gtk/EnableAnimations), the double-click time (XSETTINGS
// Net/DoubleClickTime), whether a window manager runs.
//
// UI thread only, except postMessage(), which any thread may call while the system lives.
#ifndef APP_UI_WINDOW_WINDOW_SYSTEM_H_
#define APP_UI_WINDOW_WINDOW_SYSTEM_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/window/ui_loop.h"
#include "app/ui/window/virtual_keys.h"
#include "app/ui/window/window_message.h"

typedef struct _XDisplay Display;
typedef struct _XIM* XIM;
union _XEvent;

namespace tvl {

class NativeWindow;

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct MonitorInfo {
  ScreenRect bounds;
  ScreenRect workArea;
  bool primary = false;
};

class WindowSystem {
 public:
  // From then on, any of the process's X connections losing its server (the session ended, the
  // server was killed) ends the process at once with a log line and exit code 1. Xlib's default
  // is exit() from whichever thread noticed, while the other threads run on into the static
  // destructors; and no later Xlib call on such a connection is safe (event reads crash,
  // requests can block). Connections that handle the loss themselves keep doing so.
  static void endProcessWhenServerGoes();

  // Connects to `display_name` (empty: $DISPLAY) and attaches to `loop`; nullptr when the display
  // cannot be opened.
  static std::unique_ptr<WindowSystem> open(UiLoop& loop, const std::string& display_name = "");
  ~WindowSystem();
  WindowSystem(const WindowSystem&) = delete;
  WindowSystem& operator=(const WindowSystem&) = delete;

  Display* display() const { return display_; }
  // The name of the display this connection is to (":1"), for other connections to the same one.
  std::string displayName() const;
  UiLoop& loop() const { return loop_; }
  unsigned long rootWindow() const;
  unsigned long atom(const char* name);

  // Xft.dpi of RESOURCE_MANAGER as last read, else 96.
  float dpi() const { return dpi_; }
  std::vector<MonitorInfo> monitors();
  // _NET_WORKAREA, else the whole screen.
  ScreenRect workArea();
  // XSETTINGS Gtk/EnableAnimations; on when no settings manager says otherwise.
  bool animationsEnabled();
  // XSETTINGS Net/DoubleClickTime: the longest time between the two clicks of a double click,
  // in ms; 400 (the toolkits' own default) when no settings manager says otherwise.
  int doubleClickTimeMs();
  // An EWMH window manager announces itself on the root window.
  bool windowManagerRunning();
  // The warning sound (the keyboard bell).
  void beep();

  // The key of an X key code, from the server's XKB key names; nullptr for unknown keys.
  const VirtualKey* keyForKeycode(unsigned keycode) const;
  // The X key code for a virtual key, 0 when the keyboard has none.
  unsigned keycodeForVirtualKey(uint16_t vk) const;

  // Any thread: delivers a kUser message to `window` in the UI loop's FIFO, dropped when the
  // window is gone by then.
  void postMessage(unsigned long window, uint32_t user_id, intptr_t value);

  // Handles every event that has arrived, then paints invalidated windows.
  void dispatchPending();

  NativeWindow* find(unsigned long window) const;

  // Client messages sent to the root window (the tray manager's MANAGER announcement); returns
  // an id for removeRootMessageListener. The callback gets the message type and its five longs.
  using RootMessageListener = std::function<void(unsigned long type, const long* data)>;
  int addRootMessageListener(RootMessageListener listener);
  void removeRootMessageListener(int id);

  // Reads Xft.dpi out of a resource-database text; 0 when absent or unreadable.
  static float dpiFromResources(const std::string& resources);
  // Gtk/EnableAnimations in an _XSETTINGS_SETTINGS blob; -1 when absent or malformed.
  static int enableAnimationsFromXSettings(const std::string& blob);
  // The integer setting `name` of an _XSETTINGS_SETTINGS blob; nullopt when absent, of another
  // type, or the blob is malformed.
  static std::optional<int32_t> integerFromXSettings(const std::string& blob, const std::string& name);

 private:
  friend class NativeWindow;

  WindowSystem(UiLoop& loop, Display* display);
  void handleEvent(union _XEvent& event);
  void readKeyNames();
  void readDpi();
  std::string xsettingsBlob();
  void paintInvalidated();
  void registerWindow(NativeWindow* window);
  void unregisterWindow(NativeWindow* window);
  XIM inputMethod();

  UiLoop& loop_;
  Display* display_;
  int prepare_hook_ = 0;
  float dpi_ = 96;
  int randr_event_base_ = -1;
  bool im_tried_ = false;
  XIM im_ = nullptr;
  std::map<std::string, unsigned long> atoms_;
  std::map<unsigned long, NativeWindow*> windows_;
  std::map<unsigned, const VirtualKey*> keys_;
  std::vector<std::pair<int, RootMessageListener>> root_listeners_;
  int next_listener_id_ = 1;
  // Pointer to a shared flag that posted messages check before touching this object.
  std::shared_ptr<bool> alive_;
};

}  // namespace tvl

#endif  // APP_UI_WINDOW_WINDOW_SYSTEM_H_
