#include "app/ui/window/window_system.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/core/app_log.h"
#include "app/ui/window/native_window.h"

namespace tvl {
namespace {

// Xlib's default handler ends the process; a window that went away under a request is normal here.
int logXError(Display* display, XErrorEvent* error) {
  char text[128] = {};
  XGetErrorText(display, error->error_code, text, sizeof(text) - 1);
  appLog("[ui] X error " + std::to_string(error->error_code) + " (" + text + ") on request " +
         std::to_string(error->request_code));
  return 0;
}

int endOnLostServer(Display* display) {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) pause();  // another thread is ending the process
  }
  appLog(std::string("[ui] lost the connection to the X server ") + DisplayString(display) + ", ending");
  _exit(1);
}

std::string windowProperty(Display* display, Window window, Atom property, Atom type,
                           int* format_out = nullptr) {
  Atom actual_type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  std::string value;
  if (XGetWindowProperty(display, window, property, 0, 1 << 20, False, type, &actual_type,
                         &format, &items, &remaining, &data) == Success &&
      data) {
    // Xlib hands 32-bit items back as longs.
    const size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
    value.assign(reinterpret_cast<const char*>(data), items * unit);
  }
  if (data) XFree(data);
  if (format_out) *format_out = format;
  return value;
}

uint32_t readCard32(const std::string& blob, size_t offset, bool big_endian) {
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data()) + offset;
  return big_endian ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
                    : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
}

}  // namespace

void WindowSystem::endProcessWhenServerGoes() {
  XSetIOErrorHandler(&endOnLostServer);
}

std::unique_ptr<WindowSystem> WindowSystem::open(UiLoop& loop, const std::string& display_name) {
  // The input method returns text in the locale's encoding: make it UTF-8.
  const char* ctype = std::setlocale(LC_CTYPE, nullptr);
  if (!ctype || std::strstr(ctype, "UTF-8") == nullptr) {
    if (!std::setlocale(LC_CTYPE, "")) std::setlocale(LC_CTYPE, "C.UTF-8");
    ctype = std::setlocale(LC_CTYPE, nullptr);
    if (!ctype || (std::strstr(ctype, "UTF-8") == nullptr && std::strstr(ctype, "utf8") == nullptr))
      std::setlocale(LC_CTYPE, "C.UTF-8");
  }
  XSetLocaleModifiers("");
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) {
    appLog("[ui] cannot open the X display " + display_name);
    return nullptr;
  }
  static std::once_flag handler_once;
  std::call_once(handler_once, [] { XSetErrorHandler(&logXError); });
  return std::unique_ptr<WindowSystem>(new WindowSystem(loop, display));
}

std::string WindowSystem::displayName() const {
  return DisplayString(display_);
}

WindowSystem::WindowSystem(UiLoop& loop, Display* display)
    : loop_(loop), display_(display), alive_(std::make_shared<bool>(true)) {
  const Window root = DefaultRootWindow(display_);
  XSelectInput(display_, root, PropertyChangeMask | StructureNotifyMask);
  int error_base = 0;
  if (XRRQueryExtension(display_, &randr_event_base_, &error_base)) {
    XRRSelectInput(display_, root, RRScreenChangeNotifyMask);
  } else {
    randr_event_base_ = -1;
  }
  readKeyNames();
  readDpi();
  loop_.watchFd(ConnectionNumber(display_), [this] { dispatchPending(); });
  prepare_hook_ = loop_.addPrepareHook([this] { dispatchPending(); });
}

WindowSystem::~WindowSystem() {
  *alive_ = false;
  loop_.removePrepareHook(prepare_hook_);
  loop_.unwatchFd(ConnectionNumber(display_));
  if (im_) XCloseIM(im_);
  XCloseDisplay(display_);
}

unsigned long WindowSystem::rootWindow() const {
  return DefaultRootWindow(display_);
}

unsigned long WindowSystem::atom(const char* name) {
  auto it = atoms_.find(name);
  if (it != atoms_.end()) return it->second;
  const Atom value = XInternAtom(display_, name, False);
  atoms_[name] = value;
  return value;
}

float WindowSystem::dpiFromResources(const std::string& resources) {
  size_t start = 0;
  while (start < resources.size()) {
    size_t end = resources.find('\n', start);
    if (end == std::string::npos) end = resources.size();
    const std::string line = resources.substr(start, end - start);
    start = end + 1;
    if (line.rfind("Xft.dpi:", 0) != 0) continue;
    const char* value = line.c_str() + 8;
    char* rest = nullptr;
    const double dpi = std::strtod(value, &rest);
    if (rest != value && dpi > 0 && dpi < 10000) return static_cast<float>(dpi);
    return 0;
  }
  return 0;
}

void WindowSystem::readDpi() {
  const std::string resources =
      windowProperty(display_, DefaultRootWindow(display_), XA_RESOURCE_MANAGER, XA_STRING);
  const float dpi = dpiFromResources(resources);
  dpi_ = dpi > 0 ? dpi : 96;
}

std::optional<int32_t> WindowSystem::integerFromXSettings(const std::string& blob, const std::string& wanted) {
  if (blob.size() < 12) return std::nullopt;
  const bool big_endian = blob[0] != 0;  // MSBFirst is 1
  const uint32_t count = readCard32(blob, 8, big_endian);
  size_t offset = 12;
  for (uint32_t i = 0; i < count; ++i) {
    if (offset + 4 > blob.size()) return std::nullopt;
    const auto type = static_cast<unsigned char>(blob[offset]);
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data()) + offset + 2;
    const size_t name_length = big_endian ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]);
    const size_t padded = (name_length + 3) & ~size_t{3};
    if (offset + 4 + padded + 4 > blob.size()) return std::nullopt;
    const std::string name = blob.substr(offset + 4, name_length);
    size_t value_offset = offset + 4 + padded + 4;  // after the last-change serial
    size_t value_size = 0;
    if (type == 0) {
      value_size = 4;
    } else if (type == 1) {
      if (value_offset + 4 > blob.size()) return std::nullopt;
      value_size = 4 + ((readCard32(blob, value_offset, big_endian) + 3) & ~uint32_t{3});
    } else if (type == 2) {
      value_size = 8;
    } else {
      return std::nullopt;
    }
    if (value_offset + value_size > blob.size()) return std::nullopt;
    if (name == wanted) {
      if (type != 0) return std::nullopt;
      return static_cast<int32_t>(readCard32(blob, value_offset, big_endian));
    }
    offset = value_offset + value_size;
  }
  return std::nullopt;
}

int WindowSystem::enableAnimationsFromXSettings(const std::string& blob) {
  const std::optional<int32_t> value = integerFromXSettings(blob, "Gtk/EnableAnimations");
  if (!value) return -1;
  return *value != 0 ? 1 : 0;
}

std::string WindowSystem::xsettingsBlob() {
  const std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(display_));
  const Window owner = XGetSelectionOwner(display_, atom(selection.c_str()));
  if (owner == None) return std::string();
  const Atom settings = atom("_XSETTINGS_SETTINGS");
  return windowProperty(display_, owner, settings, settings);
}

bool WindowSystem::animationsEnabled() {
  return enableAnimationsFromXSettings(xsettingsBlob()) != 0;
}

int WindowSystem::doubleClickTimeMs() {
  const std::optional<int32_t> value = integerFromXSettings(xsettingsBlob(), "Net/DoubleClickTime");
  return value && *value > 0 ? *value : 400;
}

void WindowSystem::beep() {
  XBell(display_, 0);
  XFlush(display_);
}

bool WindowSystem::windowManagerRunning() {
  const Window root = DefaultRootWindow(display_);
  int format = 0;
  const std::string check =
      windowProperty(display_, root, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, &format);
  if (check.size() < sizeof(long)) return false;
  const Window wm = static_cast<Window>(*reinterpret_cast<const long*>(check.data()));
  // A stale property outlives its window manager: the child must point at itself.
  const std::string self =
      windowProperty(display_, wm, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, &format);
  return self.size() >= sizeof(long) &&
         static_cast<Window>(*reinterpret_cast<const long*>(self.data())) == wm;
}

std::vector<MonitorInfo> WindowSystem::monitors() {
  std::vector<MonitorInfo> result;
  const ScreenRect area = workArea();
  int count = 0;
  XRRMonitorInfo* infos =
      randr_event_base_ >= 0
          ? XRRGetMonitors(display_, DefaultRootWindow(display_), True, &count)
          : nullptr;
  for (int i = 0; i < count; ++i) {
    MonitorInfo monitor;
    monitor.bounds = {infos[i].x, infos[i].y, infos[i].width, infos[i].height};
    monitor.primary = infos[i].primary != 0;
    const int left = std::max(monitor.bounds.x, area.x);
    const int top = std::max(monitor.bounds.y, area.y);
    const int right = std::min(monitor.bounds.x + monitor.bounds.width, area.x + area.width);
    const int bottom = std::min(monitor.bounds.y + monitor.bounds.height, area.y + area.height);
    monitor.workArea = right > left && bottom > top ? ScreenRect{left, top, right - left, bottom - top}
                                                     : monitor.bounds;
    result.push_back(monitor);
  }
  if (infos) XRRFreeMonitors(infos);
  if (result.empty()) {
    MonitorInfo whole;
    whole.bounds = {0, 0, DisplayWidth(display_, DefaultScreen(display_)),
                    DisplayHeight(display_, DefaultScreen(display_))};
    whole.workArea = area;
    whole.primary = true;
    result.push_back(whole);
  }
  return result;
}

ScreenRect WindowSystem::workArea() {
  const ScreenRect screen{0, 0, DisplayWidth(display_, DefaultScreen(display_)),
                          DisplayHeight(display_, DefaultScreen(display_))};
  const std::string value =
      windowProperty(display_, DefaultRootWindow(display_), atom("_NET_WORKAREA"), XA_CARDINAL);
  if (value.size() < 4 * sizeof(long)) return screen;
  const long* numbers = reinterpret_cast<const long*>(value.data());
  if (numbers[2] <= 0 || numbers[3] <= 0) return screen;
  return {static_cast<int>(numbers[0]), static_cast<int>(numbers[1]), static_cast<int>(numbers[2]),
          static_cast<int>(numbers[3])};
}

void WindowSystem::readKeyNames() {
  keys_.clear();
  XkbDescPtr keyboard = XkbGetMap(display_, 0, XkbUseCoreKbd);
  if (!keyboard) return;
  if (XkbGetNames(display_, XkbKeyNamesMask, keyboard) == Success && keyboard->names &&
      keyboard->names->keys) {
    for (int code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code) {
      const char* raw = keyboard->names->keys[code].name;
      const std::string name(raw, strnlen(raw, XkbKeyNameLength));
      if (const VirtualKey* key = virtualKeyForXkbName(name)) keys_[code] = key;
    }
  }
  XkbFreeKeyboard(keyboard, 0, True);
}

const VirtualKey* WindowSystem::keyForKeycode(unsigned keycode) const {
  auto it = keys_.find(keycode);
  return it == keys_.end() ? nullptr : it->second;
}

unsigned WindowSystem::keycodeForVirtualKey(uint16_t vk) const {
  const VirtualKey* wanted = virtualKeyForCode(vk);
  for (const auto& [code, key] : keys_) {
    if (key == wanted) return code;
  }
  for (const auto& [code, key] : keys_) {
    if (key->vk == vk) return code;
  }
  return 0;
}

void WindowSystem::postMessage(unsigned long window, uint32_t user_id, intptr_t value) {
  std::shared_ptr<bool> alive = alive_;
  loop_.post([this, alive, window, user_id, value] {
    if (!*alive) return;
    NativeWindow* target = find(window);
    if (!target) return;
    WindowMessage message;
    message.kind = MessageKind::kUser;
    message.userId = user_id;
    message.userValue = value;
    target->send(message);
  });
}

int WindowSystem::addRootMessageListener(RootMessageListener listener) {
  const int id = next_listener_id_++;
  root_listeners_.push_back({id, std::move(listener)});
  return id;
}

void WindowSystem::removeRootMessageListener(int id) {
  root_listeners_.erase(std::remove_if(root_listeners_.begin(), root_listeners_.end(),
                                       [id](const auto& entry) { return entry.first == id; }),
                        root_listeners_.end());
}

NativeWindow* WindowSystem::find(unsigned long window) const {
  auto it = windows_.find(window);
  return it == windows_.end() ? nullptr : it->second;
}

void WindowSystem::registerWindow(NativeWindow* window) {
  windows_[window->id()] = window;
}

void WindowSystem::unregisterWindow(NativeWindow* window) {
  windows_.erase(window->id());
}

XIM WindowSystem::inputMethod() {
  if (!im_tried_) {
    im_tried_ = true;
    im_ = XOpenIM(display_, nullptr, nullptr, nullptr);
    if (!im_) {
      // No input method server: the built-in one still composes and converts to UTF-8.
      XSetLocaleModifiers("@im=none");
      im_ = XOpenIM(display_, nullptr, nullptr, nullptr);
    }
    if (!im_) appLog("[ui] no X input method; text input uses plain key symbols");
  }
  return im_;
}

void WindowSystem::dispatchPending() {
  // Painting makes round trips, which read new events into Xlib's queue; the loop must not wait
  // on the socket while any are queued there.
  do {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (XFilterEvent(&event, None)) continue;
      handleEvent(event);
    }
    paintInvalidated();
    XFlush(display_);
  } while (XEventsQueued(display_, QueuedAlready) > 0);
}

void WindowSystem::paintInvalidated() {
  std::vector<unsigned long> ids;
  for (const auto& [id, window] : windows_) {
    if (window->needsPaint()) ids.push_back(id);
  }
  for (unsigned long id : ids) {
    if (NativeWindow* window = find(id)) window->paintNow();
  }
}

void WindowSystem::handleEvent(XEvent& event) {
  const Window root = DefaultRootWindow(display_);
  if (event.type == MappingNotify) {
    XRefreshKeyboardMapping(&event.xmapping);
    readKeyNames();
    return;
  }
  if (randr_event_base_ >= 0 && event.type == randr_event_base_ + RRScreenChangeNotify) {
    XRRUpdateConfiguration(&event);
    std::vector<unsigned long> ids;
    for (const auto& [id, window] : windows_) {
      if (!window->isChild()) ids.push_back(id);
    }
    for (unsigned long id : ids) {
      if (NativeWindow* window = find(id)) {
        WindowMessage message;
        message.kind = MessageKind::kDisplayChange;
        window->send(message);
      }
    }
    return;
  }
  if (event.xany.window == root) {
    if (event.type == ClientMessage && event.xclient.format == 32) {
      const auto listeners = root_listeners_;  // a listener may remove itself
      for (const auto& entry : listeners) entry.second(event.xclient.message_type, event.xclient.data.l);
      return;
    }
    if (event.type == PropertyNotify && event.xproperty.atom == XA_RESOURCE_MANAGER) {
      const float before = dpi_;
      readDpi();
      if (dpi_ != before) {
        std::vector<unsigned long> ids;
        for (const auto& [id, window] : windows_) {
          if (!window->isChild()) ids.push_back(id);
        }
        for (unsigned long id : ids) {
          if (NativeWindow* window = find(id)) {
            WindowMessage message;
            message.kind = MessageKind::kDpiChanged;
            message.dpi = dpi_;
            window->send(message);
          }
        }
      }
    }
    return;
  }
  if (NativeWindow* window = find(event.xany.window)) window->handleEvent(event);
}

}  // namespace tvl
