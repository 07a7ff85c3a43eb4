#include "app/ui/session/session_input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "app/core/app_log.h"
#include "app/core/callback_bindings.h"
#include "app/core/controller_replies.h"
#include "app/core/session_state.h"
#include "app/host/input/controller_key_grabber.h"
#include "app/host/input/input_injector.h"
#include "app/ui/session/session_library.h"
#include "app/ui/session/session_paste.h"
#include "app/ui/session/session_window.h"
#include "app/ui/session/text_send_window.h"
#include "app/ui/window/virtual_keys.h"

namespace tvl {

namespace {

constexpr uint16_t kVkCapital = 0x14;
constexpr uint16_t kVkProcessKey = 0xE5;
constexpr uint16_t kVkLWin = 0x5B;
constexpr uint16_t kVkRWin = 0x5C;
constexpr uint16_t kRightShiftScanCode = 0x36;

bool forwardingSession() {
  const SessionState& state = sessionState();
  return state.inCall && !state.peerId.empty() && state.isController && state.authorised &&
         state.transportUp;
}

int sendKeyboardEvent(uint16_t key, bool down, uint8_t modifiers) {
  const SessionState& state = sessionState();
  const SessionLibrary& calls = sessionLibrary();
  if (state.engineHandle == 0 || state.peerId.empty() || !calls.sendKeyboard) return 1;
  return calls.sendKeyboard(state.engineHandle, state.peerId, key, down, modifiers);
}

// The left- or right-hand code of a generic modifier key.
uint16_t sidedKey(const WindowMessage& message) {
  switch (message.vk) {
    case kVkShift:
      return message.scanCode == kRightShiftScanCode ? kVkRShift : kVkLShift;
    case kVkControl:
      return message.extended ? kVkRControl : kVkLControl;
    case kVkMenu:
      return message.extended ? kVkRMenu : kVkLMenu;
    default:
      return message.vk;
  }
}

bool defaultSurfaceMessage(NativeWindow& surface, const WindowMessage& message) {
  (void)surface;
  if (message.kind != MessageKind::kPaint) return false;
  const SessionState& state = sessionState();
  if (!state.inCall || state.peerId.empty()) {
    cairo_set_source_rgb(message.cr, 0, 0, 0);
    cairo_paint(message.cr);
  }
  return true;
}

void sendMouse(int button, bool down) {
  const SessionState& state = sessionState();
  const SessionLibrary& calls = sessionLibrary();
  if (calls.sendMouseButton) calls.sendMouseButton(state.engineHandle, state.peerId, button, down);
}

}  // namespace

SessionInputState& sessionInput() {
  static SessionInputState state;
  return state;
}

std::function<bool()>& capsLockReader() {
  static std::function<bool()> reader = [] {
    SessionOverlayState& s = sessionOverlay();
    if (!s.window) return false;
    Display* display = s.window->system().display();
    XkbStateRec xkb{};
    if (XkbGetState(display, XkbUseCoreKbd, &xkb) != Success) return false;
    return (xkb.locked_mods & LockMask) != 0;
  };
  return reader;
}

KeyGrabberCalls& keyGrabber() {
  static KeyGrabberCalls calls = systemKeyGrabber();
  return calls;
}

KeyGrabberCalls systemKeyGrabber() {
  KeyGrabberCalls c;
  c.start = [](unsigned long target, uint32_t message, std::function<bool()> predicate) {
    return ControllerKeyGrabber::start(target, message, std::move(predicate));
  };
  c.stop = [] { ControllerKeyGrabber::stop(); };
  c.running = [] { return ControllerKeyGrabber::isRunning(); };
  c.setActive = [](bool active) { ControllerKeyGrabber::setActive(active); };
  return c;
}

std::optional<RemotePoint> mapVideoPoint(double x, double y, int client_w, int client_h, int remote_w,
                                         int remote_h) {
  const double W = client_w;
  const double H = client_h;
  const int vw = remote_w < 1 ? client_w : remote_w;
  const int vh = remote_h < 1 ? client_h : remote_h;
  if (vw < 1 || vh < 1) return std::nullopt;
  const double s = std::min(H / vh, W / vw);
  const double dw = s * vw;
  const double dh = s * vh;
  const double l = (W - dw) / 2;
  const double t = (H - dh) / 2;
  if (x < l || x > W - l || y < t || y > H - t) return std::nullopt;
  const double u = std::clamp((x - l) / dw, 0.0, 1.0);
  const double v = std::clamp((y - t) / dh, 0.0, 1.0);
  RemotePoint p;
  p.x = static_cast<int>(u * (vw - 1));
  p.y = static_cast<int>(v * (vh - 1));
  p.width = vw;
  p.height = vh;
  return p;
}

uint8_t modifierBits(const std::set<uint16_t>& pressed) {
  auto any = [&pressed](std::initializer_list<uint16_t> keys) {
    return std::any_of(keys.begin(), keys.end(), [&pressed](uint16_t k) { return pressed.count(k) > 0; });
  };
  uint8_t bits = 0;
  if (any({kVkShift, kVkLShift, kVkRShift})) bits |= 1;
  if (any({kVkControl, kVkLControl, kVkRControl})) bits |= 2;
  if (any({kVkMenu, kVkLMenu, kVkRMenu})) bits |= 4;
  if (any({kVkLWin, kVkRWin})) bits |= 8;
  return bits;
}

void sendKeyToPeer(uint16_t key, bool down) {
  if (key == 0 || key == kVkProcessKey || key >= 256) return;
  if (key == kVkCapital) {
    if (!down) syncCapsLock();
    return;
  }
  SessionInputState& input = sessionInput();
  if (down) {
    input.pressed.insert(key);
  } else {
    input.pressed.erase(key);
  }
  const uint8_t bits = modifierBits(input.pressed);
  if (key == kVkHome && (bits & 6) == 6) {
    if (down) setToolbarShown(!sessionOverlay().toolbarShown);
    return;
  }
  if (clipboardSyncEnabled() && down && key == kVkV && (bits & (2 | 8)) != 0 && interceptPasteKey()) return;
  sendKeyboardEvent(key, down, bits);
  if (down) {
    input.sent.insert(key);
  } else {
    input.sent.erase(key);
  }
}

void releaseStuckKeys(const std::string& reason) {
  SessionInputState& input = sessionInput();
  input.pressed.clear();
  if (input.sent.empty()) return;
  const SessionState& state = sessionState();
  if (state.engineHandle != 0 && !state.peerId.empty()) {
    appLog("[input] releasing " + std::to_string(input.sent.size()) + " stuck key(s) (" + reason + ")");
    for (uint16_t key : input.sent) sendKeyboardEvent(key, false, 0);
  }
  input.sent.clear();
}

void syncCapsLock() {
  const SessionState& state = sessionState();
  if (!state.isController || !state.authorised) return;
  const bool on = capsLockReader() && capsLockReader()();
  sendToHost(on ? "kbd:caps=1" : "kbd:caps=0");
}

void updateRemoteCursor() {
  SessionOverlayState& s = sessionOverlay();
  if (!s.videoSurface) return;
  const SessionState& state = sessionState();
  if (!state.isController || !state.authorised) return;
  const HostView& view = hostView();
  if (view.cursorHidden) {
    s.videoSurface->setCursor(CursorKind::kNone);
    return;
  }
  if (!view.cursorIcon) {
    s.videoSurface->setCursor(CursorKind::kArrow);
    return;
  }
  const RemoteCursorShape& shape = *view.cursorIcon;
  cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, shape.width, shape.height);
  unsigned char* data = cairo_image_surface_get_data(picture);
  const int stride = cairo_image_surface_get_stride(picture);
  for (int y = 0; y < shape.height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < shape.width; ++x) {
      const uint32_t p = shape.pixels[static_cast<size_t>(y) * shape.width + x];
      const uint32_t a = p >> 24;
      auto premultiply = [a](uint32_t c) { return (c * a + 127) / 255; };
      row[x] = a << 24 | premultiply(p >> 16 & 0xFF) << 16 | premultiply(p >> 8 & 0xFF) << 8 |
               premultiply(p & 0xFF);
    }
  }
  cairo_surface_mark_dirty(picture);
  if (!s.videoSurface->setCursorImage(picture, shape.hotX, shape.hotY)) {
    s.videoSurface->setCursor(CursorKind::kArrow);
  }
  cairo_surface_destroy(picture);
}

bool videoSurfaceProc(NativeWindow& surface, const WindowMessage& message) {
  SessionOverlayState& s = sessionOverlay();
  if (message.kind == MessageKind::kButtonDown) {
    if (message.button == 1 && beginTabDockDrag(message.screenX, message.screenY)) return true;
    if (s.toolbarShown && !s.pinned && !s.modalUiOpen) {
      s.toolbarShown = false;
      s.panelShown = false;
      refreshSessionOverlay();
    }
  }
  if (!forwardingSession()) return defaultSurfaceMessage(surface, message);

  const SessionSwitches& switches = sessionSwitches();
  const SessionState& state = sessionState();
  const SessionLibrary& calls = sessionLibrary();
  switch (message.kind) {
    case MessageKind::kSetFocus:
      if (keyGrabber().setActive) keyGrabber().setActive(true);
      releaseStuckKeys("focus gained");
      syncCapsLock();
      return true;
    case MessageKind::kKillFocus:
      if (keyGrabber().setActive) keyGrabber().setActive(false);
      releaseStuckKeys("focus lost");
      return true;
    case MessageKind::kKeyDown:
    case MessageKind::kKeyUp: {
      if (!switches.keyboardControl) return defaultSurfaceMessage(surface, message);
      const bool down = message.kind == MessageKind::kKeyDown;
      if (message.vk == kVkCapital) {
        if (!down) syncCapsLock();
        return true;
      }
      if (keyGrabber().running && keyGrabber().running()) return true;
      sendKeyToPeer(sidedKey(message), down);
      return true;
    }
    case MessageKind::kUser:
      if (message.userId != kGrabMessage || !switches.keyboardControl) {
        return defaultSurfaceMessage(surface, message);
      }
      sendKeyToPeer(static_cast<uint16_t>(message.userValue & 0xFFFF), (message.userValue >> 16 & 1) != 0);
      return true;
    case MessageKind::kMouseMove: {
      if (!switches.mouseControl) return defaultSurfaceMessage(surface, message);
      const auto p = mapVideoPoint(message.x, message.y, surface.width(), surface.height(), state.remoteVideoWidth,
                                   state.remoteVideoHeight);
      if (p && calls.sendMouseMove) calls.sendMouseMove(state.engineHandle, state.peerId, p->x, p->y, p->width, p->height);
      return true;
    }
    case MessageKind::kButtonDown:
    case MessageKind::kButtonUp: {
      if (!switches.mouseControl) return defaultSurfaceMessage(surface, message);
      const bool down = message.kind == MessageKind::kButtonDown;
      if (message.button == 2 || message.button == 4 || message.button == 5) {
        sendMouse(message.button, down);
        return true;
      }
      if (message.button != 1 && message.button != 3) return defaultSurfaceMessage(surface, message);
      if (down) {
        const auto p = mapVideoPoint(message.x, message.y, surface.width(), surface.height(),
                                     state.remoteVideoWidth, state.remoteVideoHeight);
        if (!p) return defaultSurfaceMessage(surface, message);
        surface.setCapture();
        surface.setFocus();
      } else {
        surface.releaseCapture();
      }
      sendMouse(message.button, down);
      return true;
    }
    case MessageKind::kWheel:
      if (!switches.mouseControl) return defaultSurfaceMessage(surface, message);
      if (calls.sendMouseScroll) {
        calls.sendMouseScroll(state.engineHandle, state.peerId, message.horizontal ? message.wheelDelta : 0,
                              message.horizontal ? 0 : message.wheelDelta);
      }
      return true;
    default:
      return defaultSurfaceMessage(surface, message);
  }
}

void startKeyGrab() {
  SessionOverlayState& s = sessionOverlay();
  SessionInputState& input = sessionInput();
  if (s.videoSurface && !input.subclassed) input.subclassed = true;
  if (!sessionState().isController || !s.videoSurface) return;
  const bool started = keyGrabber().start &&
                       keyGrabber().start(s.videoSurface->id(), kGrabMessage,
                                          [] { return sessionOverlay().grabAllowed.load(); });
  appLog(started ? "[input] global key grab on"
                 : "[input] global key grab unavailable, using window messages");
  if (keyGrabber().setActive) keyGrabber().setActive(s.videoSurface->hasFocus());
}

void endSessionInput() {
  sessionOverlay().grabAllowed = false;
  closeTextSendWindow();
  if (keyGrabber().stop) keyGrabber().stop();
  releaseStuckKeys("session end");
  sessionInput().subclassed = false;
}

}  // namespace tvl
