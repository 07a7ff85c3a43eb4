#include "app/ui/window/native_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xrender.h>
#include <X11/extensions/shape.h>
#include <cairo-xlib.h>
#include <cairo.h>

#include <algorithm>
#include <cstring>

#include "platform/host_exit.h"

namespace tvl {
namespace {

constexpr long kEventMask = ExposureMask | StructureNotifyMask | KeyPressMask | KeyReleaseMask |
                            ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                            EnterWindowMask | LeaveWindowMask | FocusChangeMask;

uint32_t modifiersOf(unsigned state) {
  uint32_t modifiers = 0;
  if (state & ShiftMask) modifiers |= kModShift;
  if (state & ControlMask) modifiers |= kModControl;
  if (state & Mod1Mask) modifiers |= kModAlt;
  return modifiers;
}

// Text of a key symbol when no input method is open: Latin-1 and the Unicode keysym range.
std::string keysymText(KeySym keysym) {
  uint32_t code = 0;
  if (keysym >= 0x20 && keysym <= 0xFF) {
    code = static_cast<uint32_t>(keysym);
  } else if ((keysym & 0xFF000000) == 0x01000000) {
    code = static_cast<uint32_t>(keysym & 0x00FFFFFF);
  } else if (keysym == XK_Return || keysym == XK_KP_Enter) {
    code = '\r';
  } else if (keysym == XK_Tab) {
    code = '\t';
  } else if (keysym == XK_Escape) {
    code = 0x1B;
  } else if (keysym == XK_BackSpace) {
    code = 0x08;
  }
  std::string text;
  if (code == 0) return text;
  if (code < 0x80) {
    text += static_cast<char>(code);
  } else if (code < 0x800) {
    text += static_cast<char>(0xC0 | (code >> 6));
    text += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    text += static_cast<char>(0xE0 | (code >> 12));
    text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | (code >> 18));
    text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (code & 0x3F));
  }
  return text;
}

}  // namespace

NativeWindow::NativeWindow(WindowSystem& system, const WindowOptions& options)
    : system_(system), system_alive_(system.alive_), parent_(options.parent) {
  Display* display = system_.display();
  width_ = std::max(1, options.width);
  height_ = std::max(1, options.height);
  XSetWindowAttributes attributes = {};
  attributes.event_mask = kEventMask;
  attributes.background_pixmap = None;  // the paint covers everything; no flash of background
  attributes.bit_gravity = NorthWestGravity;
  attributes.override_redirect = options.popup ? True : False;
  const Window parent = parent_ ? parent_->id() : DefaultRootWindow(display);
  window_ = XCreateWindow(display, parent, options.x, options.y, width_, height_, 0, CopyFromParent,
                          InputOutput, CopyFromParent,
                          CWEventMask | CWBackPixmap | CWBitGravity | CWOverrideRedirect,
                          &attributes);
  if (!parent_) {
    Atom protocols[] = {static_cast<Atom>(system_.atom("WM_DELETE_WINDOW"))};
    XSetWMProtocols(display, window_, protocols, 1);
    XClassHint hint;
    std::string name = options.className;
    hint.res_name = name.data();
    hint.res_class = name.data();
    XSetClassHint(display, window_, &hint);
    if (options.owner) XSetTransientForHint(display, window_, options.owner);
    XSizeHints size_hints = {};
    size_hints.flags = PPosition;
    size_hints.x = options.x;
    size_hints.y = options.y;
    XSetWMNormalHints(display, window_, &size_hints);
    setTitle(options.title);
  }
  system_.registerWindow(this);
}

NativeWindow::~NativeWindow() {
  *alive_ = false;
  if (!*system_alive_) {
    // The connection is gone, and the X window with it.
    if (back_buffer_) cairo_surface_destroy(back_buffer_);
    return;
  }
  std::vector<std::pair<int, std::function<void()>>> listeners;
  listeners.swap(destroy_listeners_);
  for (auto& entry : listeners) entry.second();
  WindowMessage message;
  message.kind = MessageKind::kDestroy;
  send(message);
  system_.loop().killTimers(window_);
  if (captured_) releaseCapture();
  releaseKeyboard();
  if (ic_) XDestroyIC(ic_);
  system_.unregisterWindow(this);
  freeCursor();
  XDestroyWindow(system_.display(), window_);
  XFlush(system_.display());
  if (back_buffer_) cairo_surface_destroy(back_buffer_);
}

bool NativeWindow::send(const WindowMessage& message) {
  if (!handler_) return false;
  Handler handler = handler_;  // the handler may replace itself
  return handler(*this, message);
}

void NativeWindow::setInitialState(int state) {
  XWMHints* hints = XAllocWMHints();
  if (!hints) return;
  hints->flags = StateHint | InputHint;
  hints->initial_state = state;
  hints->input = True;
  XSetWMHints(system_.display(), window_, hints);
  XFree(hints);
  iconic_hint_ = state == IconicState;
}

void NativeWindow::show(bool activate_window) {
  // A window that started iconic maps normally from now on, also after a later hide.
  if (iconic_hint_) setInitialState(NormalState);
  XMapWindow(system_.display(), window_);
  mapped_ = true;
  invalidate();
  if (activate_window && !parent_) activate();
  XFlush(system_.display());
}

void NativeWindow::showMinimized() {
  if (parent_) return show(false);
  // The window manager keeps a window mapped with the iconic hint as an icon; without one nothing
  // could show the icon, so the window stays hidden until show().
  if (!system_.windowManagerRunning()) return;
  setInitialState(IconicState);
  XMapWindow(system_.display(), window_);
  mapped_ = true;
  XFlush(system_.display());
}

void NativeWindow::hide() {
  if (captured_) releaseCapture();
  XUnmapWindow(system_.display(), window_);
  mapped_ = false;
  XFlush(system_.display());
}

void NativeWindow::setGeometry(int x, int y, int width, int height) {
  width = std::max(1, width);
  height = std::max(1, height);
  XMoveResizeWindow(system_.display(), window_, x, y, width, height);
  if (width != width_ || height != height_) {
    // Children learn their size from the request at once; the server's notify confirms it.
    width_ = width;
    height_ = height;
    WindowMessage message;
    message.kind = MessageKind::kSize;
    message.width = width;
    message.height = height;
    send(message);
    invalidate();
  }
}

void NativeWindow::raise() {
  XRaiseWindow(system_.display(), window_);
}

void NativeWindow::setTitle(const std::string& title) {
  Display* display = system_.display();
  XChangeProperty(display, window_, system_.atom("_NET_WM_NAME"), system_.atom("UTF8_STRING"), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  Xutf8SetWMProperties(display, window_, title.c_str(), nullptr, nullptr, 0, nullptr, nullptr,
                       nullptr);
}

void NativeWindow::clientToScreen(int x, int y, int* screen_x, int* screen_y) const {
  Window child = None;
  XTranslateCoordinates(system_.display(), window_, DefaultRootWindow(system_.display()), x, y,
                        screen_x, screen_y, &child);
}

void NativeWindow::invalidate() {
  needs_paint_ = true;
}

void NativeWindow::paintNow() {
  if (!needs_paint_) return;
  needs_paint_ = false;
  if (!mapped_) return;
  paint();
}

void NativeWindow::paint() {
  if (!back_buffer_ || cairo_image_surface_get_width(back_buffer_) != width_ ||
      cairo_image_surface_get_height(back_buffer_) != height_) {
    if (back_buffer_) cairo_surface_destroy(back_buffer_);
    back_buffer_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_, height_);
  }
  cairo_t* cr = cairo_create(back_buffer_);
  WindowMessage message;
  message.kind = MessageKind::kPaint;
  message.cr = cr;
  message.width = width_;
  message.height = height_;
  message.dpi = dpi();
  send(message);
  cairo_destroy(cr);
  cairo_surface_flush(back_buffer_);

  Display* display = system_.display();
  const int screen = DefaultScreen(display);
  cairo_surface_t* target = cairo_xlib_surface_create(display, window_, DefaultVisual(display, screen),
                                                      width_, height_);
  cairo_t* copy = cairo_create(target);
  cairo_set_operator(copy, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(copy, back_buffer_, 0, 0);
  cairo_paint(copy);
  cairo_destroy(copy);
  cairo_surface_flush(target);
  cairo_surface_destroy(target);
}

void NativeWindow::setTimer(uint32_t id, uint32_t period_ms) {
  const unsigned long window = window_;
  WindowSystem* system = &system_;
  system_.loop().setTimer(window_, id, period_ms, [system, window, id] {
    NativeWindow* target = system->find(window);
    if (!target) return;
    WindowMessage message;
    message.kind = MessageKind::kTimer;
    message.timerId = id;
    target->send(message);
  });
}

void NativeWindow::killTimer(uint32_t id) {
  system_.loop().killTimer(window_, id);
}

bool NativeWindow::acceptsInput() const {
  for (const NativeWindow* window = this; window; window = window->parent_) {
    if (!window->enabled_) return false;
  }
  return true;
}

void NativeWindow::setCapture() {
  if (captured_) return;
  const int result = XGrabPointer(system_.display(), window_, False,
                                  ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                                  GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
  captured_ = result == GrabSuccess;
}

void NativeWindow::releaseCapture() {
  if (!captured_) return;
  captured_ = false;
  XUngrabPointer(system_.display(), CurrentTime);
  XFlush(system_.display());
}

bool NativeWindow::grabKeyboard() {
  if (keyboard_grabbed_) return true;
  keyboard_grabbed_ = XGrabKeyboard(system_.display(), window_, False, GrabModeAsync,
                                    GrabModeAsync, CurrentTime) == GrabSuccess;
  return keyboard_grabbed_;
}

void NativeWindow::releaseKeyboard() {
  if (!keyboard_grabbed_) return;
  keyboard_grabbed_ = false;
  XUngrabKeyboard(system_.display(), CurrentTime);
  XFlush(system_.display());
}

void NativeWindow::setMinimumSize(int width, int height) {
  if (parent_) return;
  XSizeHints hints = {};
  long supplied = 0;
  XGetWMNormalHints(system_.display(), window_, &hints, &supplied);  // keeps the position hint
  hints.flags |= PMinSize;
  hints.min_width = width;
  hints.min_height = height;
  XSetWMNormalHints(system_.display(), window_, &hints);
  XFlush(system_.display());
}

void NativeWindow::setFocus() {
  if (!mapped_) return;
  // The focus needs a viewable window: a child of a hidden window, or a top-level window that
  // the window manager has not mapped yet, would get BadMatch.
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(system_.display(), window_, &attributes) || attributes.map_state != IsViewable) {
    return;
  }
  XSetInputFocus(system_.display(), window_, RevertToParent, CurrentTime);
  XFlush(system_.display());
}

bool NativeWindow::holdsFocusNow() const {
  Display* display = system_.display();
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  const Window root = DefaultRootWindow(display);
  while (focus != 0 && focus != PointerRoot && focus != root) {
    if (focus == window_) return true;
    Window tree_root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, focus, &tree_root, &parent, &children, &count)) return false;
    if (children) XFree(children);
    focus = parent;
  }
  return false;
}

void NativeWindow::activate() {
  Display* display = system_.display();
  if (parent_) return;
  if (system_.windowManagerRunning()) {
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window_;
    event.xclient.message_type = system_.atom("_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1;  // from an application
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    XRaiseWindow(display, window_);
    // Focus needs a viewable window; wait for the map to happen first.
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window_, &attributes) && attributes.map_state == IsViewable)
      XSetInputFocus(display, window_, RevertToParent, CurrentTime);
  }
  XFlush(display);
}

void NativeWindow::setFullscreen(bool on) {
  if (parent_ || on == fullscreen_) return;
  fullscreen_ = on;
  Display* display = system_.display();
  const Atom state = system_.atom("_NET_WM_STATE");
  const Atom full = system_.atom("_NET_WM_STATE_FULLSCREEN");
  if (system_.windowManagerRunning() && mapped_) {
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window_;
    event.xclient.message_type = state;
    event.xclient.format = 32;
    event.xclient.data.l[0] = on ? 1 : 0;  // _NET_WM_STATE_ADD / _REMOVE
    event.xclient.data.l[1] = static_cast<long>(full);
    event.xclient.data.l[3] = 1;
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    if (on) {
      XChangeProperty(display, window_, state, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&full), 1);
      // Without a window manager the window covers its monitor itself.
      int sx = 0;
      int sy = 0;
      clientToScreen(width_ / 2, height_ / 2, &sx, &sy);
      for (const MonitorInfo& monitor : system_.monitors()) {
        const ScreenRect& b = monitor.bounds;
        if (sx >= b.x && sx < b.x + b.width && sy >= b.y && sy < b.y + b.height) {
          setGeometry(b.x, b.y, b.width, b.height);
          break;
        }
      }
    } else {
      XDeleteProperty(display, window_, state);
    }
  }
  XFlush(display);
}

void NativeWindow::setShape(const std::vector<ScreenRect>& rects) {
  Display* display = system_.display();
  if (rects.empty()) {
    XShapeCombineMask(display, window_, ShapeBounding, 0, 0, None, ShapeSet);
    return;
  }
  std::vector<XRectangle> list;
  list.reserve(rects.size());
  for (const ScreenRect& r : rects) {
    list.push_back({static_cast<short>(r.x), static_cast<short>(r.y),
                    static_cast<unsigned short>(r.width), static_cast<unsigned short>(r.height)});
  }
  XShapeCombineRectangles(display, window_, ShapeBounding, 0, 0, list.data(),
                          static_cast<int>(list.size()), ShapeSet, Unsorted);
}

void NativeWindow::setShapeFromAlpha(cairo_surface_t* picture) {
  cairo_surface_flush(picture);
  const int width = cairo_image_surface_get_width(picture);
  const int height = cairo_image_surface_get_height(picture);
  const int stride = cairo_image_surface_get_stride(picture);
  const unsigned char* data = cairo_image_surface_get_data(picture);
  std::vector<ScreenRect> rects;
  for (int y = 0; y < height && data; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    int x = 0;
    while (x < width) {
      while (x < width && (row[x] >> 24) < 128) ++x;
      const int start = x;
      while (x < width && (row[x] >> 24) >= 128) ++x;
      if (x > start) rects.push_back({start, y, x - start, 1});
    }
  }
  if (rects.empty()) rects.push_back({0, 0, 0, 0});
  setShape(rects);
}

void NativeWindow::freeCursor() {
  if (cursor_ && own_cursor_) XFreeCursor(system_.display(), cursor_);
  cursor_ = 0;
  own_cursor_ = false;
}

void NativeWindow::setCursor(CursorKind kind) {
  Display* display = system_.display();
  freeCursor();
  switch (kind) {
    case CursorKind::kArrow:
      cursor_ = XCreateFontCursor(display, XC_left_ptr);
      break;
    case CursorKind::kHand:
      cursor_ = XCreateFontCursor(display, XC_hand2);
      break;
    case CursorKind::kIBeam:
      cursor_ = XCreateFontCursor(display, XC_xterm);
      break;
    case CursorKind::kNone: {
      static const char kEmpty[1] = {0};
      Pixmap blank = XCreateBitmapFromData(display, window_, kEmpty, 1, 1);
      XColor black = {};
      cursor_ = XCreatePixmapCursor(display, blank, blank, &black, &black, 0, 0);
      XFreePixmap(display, blank);
      break;
    }
  }
  own_cursor_ = true;
  XDefineCursor(display, window_, cursor_);
  XFlush(display);
}

bool NativeWindow::setCursorImage(cairo_surface_t* picture, int hot_x, int hot_y) {
  Display* display = system_.display();
  cairo_surface_flush(picture);
  const int width = cairo_image_surface_get_width(picture);
  const int height = cairo_image_surface_get_height(picture);
  XRenderPictFormat* format = XRenderFindStandardFormat(display, PictStandardARGB32);
  if (!format || width <= 0 || height <= 0) return false;
  Pixmap pixmap = XCreatePixmap(display, window_, width, height, 32);
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XImage* image = XCreateImage(display, nullptr, 32, ZPixmap, 0,
                               reinterpret_cast<char*>(cairo_image_surface_get_data(picture)),
                               width, height, 32, cairo_image_surface_get_stride(picture));
  XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, width, height);
  image->data = nullptr;  // owned by the cairo surface
  XDestroyImage(image);
  XFreeGC(display, gc);
  Picture source = XRenderCreatePicture(display, pixmap, format, 0, nullptr);
  const Cursor cursor = XRenderCreateCursor(display, source, hot_x, hot_y);
  XRenderFreePicture(display, source);
  XFreePixmap(display, pixmap);
  if (!cursor) return false;
  freeCursor();
  cursor_ = cursor;
  own_cursor_ = true;
  XDefineCursor(display, window_, cursor_);
  XFlush(display);
  return true;
}

void NativeWindow::enableTextInput(bool on) {
  if (!on) {
    if (ic_) XDestroyIC(ic_);
    ic_ = nullptr;
    return;
  }
  if (ic_) return;
  XIM im = system_.inputMethod();
  if (!im) return;
  NativeWindow* top = this;
  while (top->parent_) top = top->parent_;
  ic_ = XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                  top->window_, XNFocusWindow, window_, nullptr);
  if (ic_ && focused_) XSetICFocus(ic_);
}

int NativeWindow::addDestroyListener(std::function<void()> listener) {
  const int id = next_listener_id_++;
  destroy_listeners_.push_back({id, std::move(listener)});
  return id;
}

void NativeWindow::removeDestroyListener(int id) {
  destroy_listeners_.erase(
      std::remove_if(destroy_listeners_.begin(), destroy_listeners_.end(),
                     [id](const auto& entry) { return entry.first == id; }),
      destroy_listeners_.end());
}

void NativeWindow::dispatchKey(XEvent& event, bool press) {
  XKeyEvent& key = event.xkey;
  WindowMessage message;
  message.kind = press ? MessageKind::kKeyDown : MessageKind::kKeyUp;
  message.modifiers = modifiersOf(key.state);
  if (const VirtualKey* vk = system_.keyForKeycode(key.keycode)) {
    message.vk = vk->vk;
    message.scanCode = vk->scanCode;
    message.extended = vk->extended;
  }
  if (press) {
    message.repeat = last_key_down_ == key.keycode;
    last_key_down_ = key.keycode;
  } else {
    // Auto-repeat sends release and press with the same time stamp; keep the key held.
    if (XEventsQueued(system_.display(), QueuedAfterReading) > 0) {
      XEvent next;
      XPeekEvent(system_.display(), &next);
      if (next.type == KeyPress && next.xkey.keycode == key.keycode && next.xkey.time == key.time)
        return;
    }
    last_key_down_ = 0;
  }
  const std::shared_ptr<bool> alive = alive_;
  send(message);
  if (!*alive || !press) return;

  std::string text;
  if (ic_) {
    char buffer[64];
    KeySym keysym = NoSymbol;
    Status status = 0;
    int length = Xutf8LookupString(ic_, &key, buffer, sizeof(buffer) - 1, &keysym, &status);
    if (status == XBufferOverflow) {
      std::string big(static_cast<size_t>(length) + 1, '\0');
      length = Xutf8LookupString(ic_, &key, big.data(), length, &keysym, &status);
      text.assign(big.data(), std::max(0, length));
    } else if (status == XLookupChars || status == XLookupBoth) {
      text.assign(buffer, std::max(0, length));
    }
  } else {
    KeySym keysym = NoSymbol;
    char buffer[16];
    XLookupString(&key, buffer, sizeof(buffer), &keysym, nullptr);
    text = keysymText(keysym);
    if (text.size() == 1 && (key.state & ControlMask) && text[0] >= 0x40) {
      text[0] = static_cast<char>(text[0] & 0x1F);
    }
  }
  if (text.empty()) return;
  WindowMessage chars;
  chars.kind = MessageKind::kChar;
  chars.text = text;
  chars.modifiers = message.modifiers;
  send(chars);
}

void NativeWindow::handleEvent(XEvent& event) {
  WindowMessage message;
  switch (event.type) {
    case Expose:
      invalidate();
      return;
    case ConfigureNotify:
      if (event.xconfigure.width != width_ || event.xconfigure.height != height_) {
        width_ = event.xconfigure.width;
        height_ = event.xconfigure.height;
        message.kind = MessageKind::kSize;
        message.width = width_;
        message.height = height_;
        send(message);
        invalidate();
      }
      return;
    case MapNotify:
      mapped_ = true;
      invalidate();
      return;
    case UnmapNotify:
      mapped_ = false;
      return;
    case MotionNotify:
      if (!acceptsInput()) return;
      message.kind = MessageKind::kMouseMove;
      message.x = event.xmotion.x;
      message.y = event.xmotion.y;
      message.screenX = event.xmotion.x_root;
      message.screenY = event.xmotion.y_root;
      message.modifiers = modifiersOf(event.xmotion.state);
      pointer_inside_ = true;
      send(message);
      return;
    case EnterNotify:
      pointer_inside_ = true;
      return;
    case LeaveNotify:
      if (event.xcrossing.mode != NotifyNormal || captured_) return;
      pointer_inside_ = false;
      message.kind = MessageKind::kMouseLeave;
      send(message);
      return;
    case ButtonPress:
    case ButtonRelease: {
      if (!acceptsInput()) return;
      const unsigned button = event.xbutton.button;
      message.x = event.xbutton.x;
      message.y = event.xbutton.y;
      message.screenX = event.xbutton.x_root;
      message.screenY = event.xbutton.y_root;
      message.modifiers = modifiersOf(event.xbutton.state);
      // X buttons 4 to 7 are wheel notches (up, down, left, right), 8 and 9 the extra buttons.
      if (button >= Button4 && button <= 7) {
        if (event.type == ButtonRelease) return;
        message.kind = MessageKind::kWheel;
        message.horizontal = button >= 6;
        message.wheelDelta = button == Button4 || button == 7 ? 120 : -120;
        send(message);
        return;
      }
      if (button > 9) return;
      message.kind =
          event.type == ButtonPress ? MessageKind::kButtonDown : MessageKind::kButtonUp;
      message.button = button >= 8 ? static_cast<int>(button) - 4 : static_cast<int>(button);
      send(message);
      return;
    }
    case KeyPress:
    case KeyRelease:
      if (acceptsInput()) dispatchKey(event, event.type == KeyPress);
      return;
    case FocusIn:
    case FocusOut: {
      const bool in = event.type == FocusIn;
      const int detail = event.xfocus.detail;
      if (event.xfocus.mode == NotifyGrab || event.xfocus.mode == NotifyUngrab) return;
      if (detail == NotifyPointer || detail == NotifyPointerRoot || detail == NotifyDetailNone)
        return;
      // The window that gains or loses the focus itself sees these details; its ancestors see
      // the virtual ones.
      const bool self = detail == NotifyAncestor || detail == NotifyInferior ||
                        detail == NotifyNonlinear;
      if (self && focused_ != in) {
        focused_ = in;
        if (ic_) {
          if (in) {
            XSetICFocus(ic_);
          } else {
            XUnsetICFocus(ic_);
          }
        }
        message.kind = in ? MessageKind::kSetFocus : MessageKind::kKillFocus;
        const std::shared_ptr<bool> alive = alive_;
        send(message);
        if (!*alive) return;
      }
      if (!parent_) {
        // Focus moving into one of our children keeps the top-level active.
        const bool active = in || detail == NotifyInferior;
        if (active != active_) {
          active_ = active;
          WindowMessage activation;
          activation.kind = MessageKind::kActivate;
          activation.active = active;
          send(activation);
        }
      }
      return;
    }
    case ClientMessage:
      if (static_cast<unsigned long>(event.xclient.message_type) ==
              system_.atom("WM_PROTOCOLS") &&
          static_cast<unsigned long>(event.xclient.data.l[0]) ==
              system_.atom("WM_DELETE_WINDOW")) {
        if (!acceptsInput()) return;
        message.kind = MessageKind::kClose;
        send(message);
      } else if (static_cast<unsigned long>(event.xclient.message_type) ==
                 system_.atom(platform::kExitCloseAtom)) {
        // The shared-value close; userValue carries the value for the owner to check.
        message.kind = MessageKind::kClose;
        message.userValue = static_cast<intptr_t>(static_cast<uint32_t>(event.xclient.data.l[0]));
        send(message);
      }
      return;
    default:
      return;
  }
}

}  // namespace tvl
