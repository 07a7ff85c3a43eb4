#include "tests/app/host/display/staged_window_manager.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace tvl {
namespace {

constexpr long kBorder = 1;

struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A move and size carried out at `due`.
struct Pending {
  std::chrono::steady_clock::time_point due;
  Window window = 0;
  Geometry geometry;
};

// Set when another manager holds the root window's redirection. Other errors (a window gone
// before its delayed move) are ignored while the manager runs.
std::atomic<bool> g_refused{false};

int recordRefusal(Display*, XErrorEvent* error) {
  if (error->error_code == BadAccess) g_refused = true;
  return 0;
}

class Manager {
 public:
  Manager(Display* x, std::chrono::milliseconds delay) : x_(x), root_(DefaultRootWindow(x)), delay_(delay) {}

  void handle(const XEvent& event) {
    switch (event.type) {
      case MapRequest:
        setExtents(event.xmaprequest.window, kBorder);
        XMapWindow(x_, event.xmaprequest.window);
        setProperty(root_, "_NET_ACTIVE_WINDOW", XA_WINDOW, {static_cast<long>(event.xmaprequest.window)});
        break;
      case ConfigureRequest: {
        const XConfigureRequestEvent& request = event.xconfigurerequest;
        XWindowChanges changes{};
        changes.x = request.x;
        changes.y = request.y;
        changes.width = request.width;
        changes.height = request.height;
        changes.border_width = request.border_width;
        changes.sibling = request.above;
        changes.stack_mode = request.detail;
        XConfigureWindow(x_, request.window, static_cast<unsigned>(request.value_mask), &changes);
        break;
      }
      case ClientMessage:
        if (event.xclient.message_type == atom("_NET_WM_STATE")) changeState(event.xclient);
        if (event.xclient.message_type == atom("_NET_MOVERESIZE_WINDOW")) moveResize(event.xclient);
        break;
      default:
        break;
    }
  }

  // Carries out the moves whose time has come.
  void runDue() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      XMoveResizeWindow(x_, it->window, it->geometry.x, it->geometry.y, it->geometry.width, it->geometry.height);
      it = pending_.erase(it);
    }
  }

 private:
  Atom atom(const char* name) { return XInternAtom(x_, name, False); }

  void setProperty(Window window, const char* name, Atom type, const std::vector<long>& values) {
    XChangeProperty(x_, window, atom(name), type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
  }

  void setExtents(Window window, long border) {
    setProperty(window, "_NET_FRAME_EXTENTS", XA_CARDINAL, {border, border, border, border});
  }

  bool maximized(Window window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(x_, window, atom("_NET_WM_STATE"), 0, 16, False, XA_ATOM, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && format == 32) {
      const auto* atoms = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long i = 0; i < count; ++i) found = found || atoms[i] == atom("_NET_WM_STATE_MAXIMIZED_VERT");
    }
    if (data != nullptr) XFree(data);
    return found;
  }

  Geometry geometryOf(Window window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(x_, window, &attributes);
    return {attributes.x, attributes.y, attributes.width, attributes.height};
  }

  // The monitor that holds the window's centre (the first when none does).
  Geometry monitorOf(const Geometry& window) {
    Geometry chosen;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(x_, root_, True, &count);
    const int cx = window.x + window.width / 2;
    const int cy = window.y + window.height / 2;
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      const bool holds = cx >= m.x && cx < m.x + m.width && cy >= m.y && cy < m.y + m.height;
      if (i == 0 || holds) chosen = {m.x, m.y, m.width, m.height};
      if (holds) break;
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    return chosen;
  }

  // The state and the border change now; the window moves and changes size `delay_` later.
  void changeState(const XClientMessageEvent& message) {
    const Window window = message.window;
    const bool both = (static_cast<Atom>(message.data.l[1]) == atom("_NET_WM_STATE_MAXIMIZED_VERT") &&
                       static_cast<Atom>(message.data.l[2]) == atom("_NET_WM_STATE_MAXIMIZED_HORZ"));
    if (!both) return;
    const bool now = maximized(window);
    const long action = message.data.l[0];
    const bool wanted = action == 2 ? !now : action == 1;
    if (wanted == now) return;
    Geometry target;
    const Geometry current = geometryOf(window);
    if (wanted) {
      restore_[window] = current;
      target = monitorOf(current);
      setProperty(window, "_NET_WM_STATE", XA_ATOM,
                  {static_cast<long>(atom("_NET_WM_STATE_MAXIMIZED_VERT")),
                   static_cast<long>(atom("_NET_WM_STATE_MAXIMIZED_HORZ"))});
      setExtents(window, 0);
      XMoveWindow(x_, window, current.x - kBorder, current.y - kBorder);
    } else {
      target = restore_.count(window) ? restore_[window] : current;
      setProperty(window, "_NET_WM_STATE", XA_ATOM, {});
      setExtents(window, kBorder);
      XMoveWindow(x_, window, current.x + kBorder, current.y + kBorder);
    }
    pending_.push_back({std::chrono::steady_clock::now() + delay_, window, target});
  }

  // North-west gravity: (x, y) is where the frame's corner goes.
  void moveResize(const XClientMessageEvent& message) {
    const long flags = message.data.l[0];
    const long border = maximized(message.window) ? 0 : kBorder;
    Geometry geometry = geometryOf(message.window);
    if (flags & (1 << 8)) geometry.x = static_cast<int>(message.data.l[1] + border);
    if (flags & (1 << 9)) geometry.y = static_cast<int>(message.data.l[2] + border);
    if (flags & (1 << 10)) geometry.width = static_cast<int>(message.data.l[3]);
    if (flags & (1 << 11)) geometry.height = static_cast<int>(message.data.l[4]);
    XMoveResizeWindow(x_, message.window, geometry.x, geometry.y, geometry.width, geometry.height);
  }

  Display* const x_;
  const Window root_;
  const std::chrono::milliseconds delay_;
  std::vector<Pending> pending_;
  std::map<Window, Geometry> restore_;
};

}  // namespace

StagedWindowManager::StagedWindowManager(std::string display, std::chrono::milliseconds delay)
    : display_(std::move(display)), delay_(delay), thread_([this] { run(); }) {}

StagedWindowManager::~StagedWindowManager() {
  stop_ = true;
  thread_.join();
}

bool StagedWindowManager::waitUntilManaging(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (managing_.load() == 0 && std::chrono::steady_clock::now() < deadline) usleep(10000);
  return managing_.load() == 1;
}

void StagedWindowManager::run() {
  Display* x = XOpenDisplay(display_.c_str());
  if (x == nullptr) {
    managing_ = -1;
    return;
  }
  g_refused = false;
  XErrorHandler previous = XSetErrorHandler(recordRefusal);
  XSelectInput(x, DefaultRootWindow(x), SubstructureRedirectMask | SubstructureNotifyMask);
  XSync(x, False);
  if (g_refused) {
    managing_ = -1;
    XSetErrorHandler(previous);
    XCloseDisplay(x);
    return;
  }
  managing_ = 1;
  Manager manager(x, delay_);
  while (!stop_.load()) {
    manager.runDue();
    XFlush(x);
    while (XPending(x) > 0) {
      XEvent event;
      XNextEvent(x, &event);
      manager.handle(event);
    }
    XFlush(x);
    pollfd fd{ConnectionNumber(x), POLLIN, 0};
    poll(&fd, 1, 10);
  }
  XCloseDisplay(x);
  XSetErrorHandler(previous);
}

}  // namespace tvl
