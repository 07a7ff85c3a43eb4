/*
 * Reads the state and geometry of top-level windows and asks the window manager to maximise or
 * move them, through the EWMH properties and messages. Requests go to the root window and are only
 * wishes, so setMaximized and moveFrame first take a snapshot, send one message and then poll
 * fresh snapshots in waitFor until the result shows or the time is up. Reads go through property,
 * and the calls share one display connection that the object owns.
 */
#include "platform/ewmh_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace platform {
namespace {

// How long a request may take the window manager; a manager on a busy machine can take
// seconds, and the move runs on a worker of its own.
constexpr std::chrono::seconds kManagerTimeout(10);
// How long a window whose size a (un)maximise keeps must stand still before the change counts as done.
constexpr std::chrono::seconds kSameSizeSettle(2);

// Takes over the Display passed in and closes it on destruction.
class X11EwmhWindows final : public EwmhWindows {
 public:
  explicit X11EwmhWindows(Display* display) : display_(display), root_(DefaultRootWindow(display)) {}
  ~X11EwmhWindows() override { XCloseDisplay(display_); }

  uint64_t activeWindow() override {
    std::vector<unsigned long> value = property(root_, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return value.empty() ? 0 : value[0];
  }

  std::optional<TopLevelState> state(uint64_t window) override {
    std::optional<Snapshot> now = snapshot(window);
    if (!now) return std::nullopt;
    return now->state;
  }

  // _NET_WORKAREA is one rectangle for the whole desktop (the first four values: x, y, width,
  // height), so each monitor gets its overlap with it. With two 1920x1080 monitors side by side
  // and a work area of 0, 27, 3840, 1053, both work areas start at y 27 and end at 1080.
  std::vector<MonitorArea> monitors() override {
    std::vector<MonitorArea> result;
    ScreenRect work_area;
    std::vector<unsigned long> work = property(root_, "_NET_WORKAREA", XA_CARDINAL);
    const bool have_work = work.size() >= 4;
    if (have_work) {
      work_area = {static_cast<int>(work[0]), static_cast<int>(work[1]),
                   static_cast<int>(work[0] + work[2]), static_cast<int>(work[1] + work[3])};
    }
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display_, root_, True, &count);
    for (int i = 0; i < count; ++i) {
      MonitorArea area;
      area.monitor = {monitors[i].x, monitors[i].y, monitors[i].x + monitors[i].width,
                      monitors[i].y + monitors[i].height};
      area.work = area.monitor;
      if (have_work) {
        area.work.left = std::max(area.monitor.left, work_area.left);
        area.work.top = std::max(area.monitor.top, work_area.top);
        area.work.right = std::min(area.monitor.right, work_area.right);
        area.work.bottom = std::min(area.monitor.bottom, work_area.bottom);
        // No overlap with the work area: the whole monitor is used, so that callers do not get an
        // empty or inverted rectangle.
        if (area.work.width() <= 0 || area.work.height() <= 0) area.work = area.monitor;
      }
      result.push_back(area);
    }
    if (monitors) XRRFreeMonitors(monitors);
    return result;
  }

  bool setMaximized(uint64_t window, bool maximized) override {
    std::optional<Snapshot> before = snapshot(window);
    if (!before) return false;
    // A window maximised in one direction only counts as not maximised, so asking to unmaximise it
    // returns here without a message.
    if (before->state.maximized == maximized) return true;
    // The first value adds (1) or removes (0) the two states in one request; the 2 in fourth place
    // marks it as coming from a pager or a direct user action.
    sendMessage(window, "_NET_WM_STATE",
                {maximized ? 1l : 0l, static_cast<long>(intern("_NET_WM_STATE_MAXIMIZED_VERT")),
                 static_cast<long>(intern("_NET_WM_STATE_MAXIMIZED_HORZ")), 2, 0});
    // The manager announces the state and changes the frame's border (which moves the window
    // inside its frame) before it sizes the window itself: done once the window's size has
    // changed, or, where the change keeps the size, once the window has stood still for a while.
    std::optional<Snapshot> last;
    auto stillSince = std::chrono::steady_clock::now();
    return waitFor([&] {
      std::optional<Snapshot> now = snapshot(window);
      if (!now) return false;
      // Any change of the client or frame rectangle restarts the clock; the first pass does too,
      // as there is nothing to compare with yet.
      if (!last || !(now->client == last->client) || !(now->state.frame == last->state.frame)) {
        last = now;
        stillSince = std::chrono::steady_clock::now();
      }
      if (now->state.maximized != maximized) return false;
      // Compared with the size before the request, not with the previous pass, so a resize that
      // happened between two looks still counts.
      if (now->client.width() != before->client.width() || now->client.height() != before->client.height()) {
        return true;
      }
      return std::chrono::steady_clock::now() - stillSince >= kSameSizeSettle;
    });
  }

  bool moveFrame(uint64_t window, const ScreenRect& frame, bool keep_size) override {
    std::optional<Snapshot> before = snapshot(window);
    if (!before) return false;
    // The client's size is the frame's less the decorations.
    const int extra_width = before->state.frame.width() - before->client.width();
    const int extra_height = before->state.frame.height() - before->client.height();
    // Bits 8 and 9 say that x and y are given, bits 10 and 11 the same for width and height, and
    // the 2 at bit 12 is the source, as in setMaximized. NorthWest gravity makes x and y the
    // corner of the frame, not of the client. With keep_size the manager ignores the two sizes
    // sent.
    long flags = 1 /* NorthWest */ | (1 << 8) | (1 << 9) | (2 << 12);
    if (!keep_size) flags |= (1 << 10) | (1 << 11);
    sendMessage(window, "_NET_MOVERESIZE_WINDOW",
                {flags, frame.left, frame.top, std::max(1, frame.width() - extra_width),
                 std::max(1, frame.height() - extra_height)});
    // Succeeds only on an exact match: a manager that places the window elsewhere, or rounds its
    // size, leaves this waiting until the deadline and the result is false.
    return waitFor([&] {
      std::optional<TopLevelState> now = state(window);
      if (!now || now->frame.left != frame.left || now->frame.top != frame.top) return false;
      return keep_size || (now->frame.width() == frame.width() && now->frame.height() == frame.height());
    });
  }

 private:
  // The window's state and its own (client) place and size, the frame derived from the same read.
  struct Snapshot {
    TopLevelState state;
    ScreenRect client;  // root coordinates
  };
  // Collects everything in one pass so that callers can compare client and frame; nullopt when the
  // window's attributes cannot be read.
  std::optional<Snapshot> snapshot(Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, window, &attributes)) return std::nullopt;
    TopLevelState out;
    out.viewable = attributes.map_state == IsViewable;
    bool vertical = false, horizontal = false;
    for (unsigned long atom : property(window, "_NET_WM_STATE", XA_ATOM)) {
      if (atom == intern("_NET_WM_STATE_HIDDEN")) out.hidden = true;
      if (atom == intern("_NET_WM_STATE_FULLSCREEN")) out.fullscreen = true;
      if (atom == intern("_NET_WM_STATE_MAXIMIZED_VERT")) vertical = true;
      if (atom == intern("_NET_WM_STATE_MAXIMIZED_HORZ")) horizontal = true;
    }
    out.maximized = vertical && horizontal;
    for (unsigned long atom : property(window, "_NET_WM_WINDOW_TYPE", XA_ATOM)) {
      if (atom == intern("_NET_WM_WINDOW_TYPE_DESKTOP") || atom == intern("_NET_WM_WINDOW_TYPE_DOCK")) {
        out.desktopOrDock = true;
      }
    }
    std::vector<unsigned long> pid = property(window, "_NET_WM_PID", XA_CARDINAL);
    out.ownProcess = !pid.empty() && pid[0] == static_cast<unsigned long>(getpid());
    int x = 0, y = 0;
    Window child = 0;
    // The x and y in the attributes are relative to the parent, which is the manager's frame once
    // the window is reparented, so the origin is translated to root coordinates.
    XTranslateCoordinates(display_, window, root_, 0, 0, &x, &y, &child);
    // The order is left, right, top, bottom. A client of 798x575 at 101,124 with extents 1, 1, 24,
    // 1 has the frame 100,100 to 900,700. Without the property the frame equals the client and
    // decorated stays false.
    std::vector<unsigned long> extents = property(window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    long left = 0, right = 0, top = 0, bottom = 0;
    if (extents.size() >= 4) {
      left = static_cast<long>(extents[0]);
      right = static_cast<long>(extents[1]);
      top = static_cast<long>(extents[2]);
      bottom = static_cast<long>(extents[3]);
    }
    out.decorated = left || right || top || bottom;
    out.frame.left = x - static_cast<int>(left);
    out.frame.top = y - static_cast<int>(top);
    out.frame.right = x + attributes.width + static_cast<int>(right);
    out.frame.bottom = y + attributes.height + static_cast<int>(bottom);
    return Snapshot{out, {x, y, x + attributes.width, y + attributes.height}};
  }

  Atom intern(const char* name) { return XInternAtom(display_, name, False); }

  // An absent property, or one of another type, gives an empty list, which callers take as "not
  // set". Format 32 items arrive as longs whatever their size on the wire.
  std::vector<unsigned long> property(Window window, const char* name, Atom type) {
    std::vector<unsigned long> values;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, intern(name), 0, 1024, False, type, &actual, &format,
                           &count, &after, &data) == Success &&
        data && format == 32) {
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      values.assign(items, items + count);
    }
    if (data) XFree(data);
    return values;
  }

  // Takes at most five values, the room in a format 32 ClientMessage; those left out stay 0.
  void sendMessage(Window window, const char* type, std::initializer_list<long> data) {
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = intern(type);
    event.xclient.format = 32;
    int i = 0;
    for (long value : data) event.xclient.data.l[i++] = value;
    // The event names the window but is sent to the root with the masks a window manager selects
    // there, which is how it reaches the manager and not the client.
    XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display_);
  }

  // Looks again whenever the server sends something, and at least every 50 ms.
  bool waitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kManagerTimeout;
    while (true) {
      // Checked before the deadline, so the condition is tested at least once and once more after
      // the last wait.
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd fd = {ConnectionNumber(display_), POLLIN, 0};
      poll(&fd, 1, 50);
      // The events themselves do not matter, only that something happened. They are drained
      // because unread ones would make poll return at once and would pile up in Xlib's queue.
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
      }
    }
  }

  Display* display_;
  Window root_;
};

}  // namespace

std::unique_ptr<EwmhWindows> EwmhWindows::open(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) return nullptr;
  return std::make_unique<X11EwmhWindows>(display);
}

}  // namespace platform
