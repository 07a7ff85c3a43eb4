#include "tests/app/host/input/x_input_client_fixture.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

namespace tvl {
namespace {

using Clock = std::chrono::steady_clock;

bool waitReadable(Display* display, Clock::time_point deadline) {
  while (XPending(display) == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fd = {ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left.count()));
  }
  return true;
}

}  // namespace

XInputClient::XInputClient(const std::string& display_name) {
  display_ = XOpenDisplay(display_name.c_str());
  if (!display_) return;
  const Window root = DefaultRootWindow(display_);
  XWindowAttributes root_attributes;
  XGetWindowAttributes(display_, root, &root_attributes);
  XSetWindowAttributes attributes = {};
  attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                          PointerMotionMask | StructureNotifyMask | FocusChangeMask;
  attributes.override_redirect = True;
  const Window window =
      XCreateWindow(display_, root, 0, 0, root_attributes.width, root_attributes.height, 0,
                    CopyFromParent, InputOutput, CopyFromParent, CWEventMask | CWOverrideRedirect,
                    &attributes);
  XMapRaised(display_, window);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  bool mapped = false;
  while (!mapped && waitReadable(display_, deadline)) {
    XEvent event;
    XNextEvent(display_, &event);
    mapped = event.type == MapNotify && event.xmap.window == window;
  }
  if (!mapped) return;
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  XSync(display_, False);
  window_ = window;
}

XInputClient::~XInputClient() {
  if (display_) XCloseDisplay(display_);
}

std::optional<XInputClient::Event> XInputClient::next(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (waitReadable(display_, deadline)) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      continue;
    }
    if (event.type == KeyPress || event.type == KeyRelease) {
      Event out;
      out.type = event.type;
      out.keycode = event.xkey.keycode;
      out.state = event.xkey.state;
      // A fresh keymap: the key code may have been remapped just before this event.
      XkbDescPtr keymap = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
      if (keymap) {
        const int groups = XkbKeyNumGroups(keymap, out.keycode);
        const int group = XkbGroupForCoreState(out.state);
        if (groups > 0) {
          out.keysym = static_cast<uint32_t>(
              XkbKeySymEntry(keymap, out.keycode, 0, group < groups ? group : group % groups));
        }
        XkbFreeKeyboard(keymap, 0, True);
      }
      return out;
    }
    if (event.type == ButtonPress || event.type == ButtonRelease) {
      Event out;
      out.type = event.type;
      out.button = event.xbutton.button;
      out.state = event.xbutton.state;
      out.rootX = event.xbutton.x_root;
      out.rootY = event.xbutton.y_root;
      return out;
    }
  }
  return std::nullopt;
}

std::optional<uint32_t> XInputClient::nextKeyPress(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::optional<Event> event = next(left.count() > 0 ? left : std::chrono::milliseconds(0));
    if (!event) return std::nullopt;
    if (event->type == KeyPress) return event->keysym;
  }
}

std::optional<unsigned> XInputClient::nextButtonPress(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::optional<Event> event = next(left.count() > 0 ? left : std::chrono::milliseconds(0));
    if (!event) return std::nullopt;
    if (event->type == ButtonPress) return event->button;
  }
}

bool XInputClient::waitForMotionTo(int x, int y, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (waitReadable(display_, deadline)) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == MotionNotify && event.xmotion.x_root == x && event.xmotion.y_root == y) return true;
  }
  return false;
}

void XInputClient::pointer(int* x, int* y) {
  Window root = 0, child = 0;
  int window_x = 0, window_y = 0;
  unsigned mask = 0;
  XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, x, y, &window_x, &window_y,
                &mask);
}

}  // namespace tvl
