#include "app/ui/session/session_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "app/core/app_log.h"
#include "app/core/app_settings.h"
#include "app/core/controller_replies.h"
#include "app/core/debug_output.h"
#include "app/core/callback_bindings.h"
#include "app/core/session_state.h"
#include "app/transfer/receive_folder_picker.h"
#include "app/core/text_protocol.h"
#include "app/core/tick_clock.h"
#include "app/home/local_settings.h"
#include "app/host/input/controller_key_grabber.h"
#include "app/transfer/transfer_manager.h"
#include "app/ui/session/session_input.h"
#include "app/ui/session/session_library.h"
#include "app/ui/session/session_menus.h"
#include "app/ui/session/session_paste.h"
#include "app/ui/session/session_privacy.h"
#include "app/ui/session/session_scenes.h"
#include "app/ui/session/session_tab_dock_view.h"
#include "app/ui/session/text_send_window.h"
#include "app/ui/toolkit/popup_menu.h"
#include "app/ui/toolkit/ui_surface.h"

namespace tvl {

namespace {

constexpr uint32_t kToastMs = 3000;
constexpr uint32_t kDockAnimationMs = 16;
constexpr uint32_t kNoticeMs = 8000;
constexpr uint32_t kLatencyMs = 2000;
constexpr float kMinTrackWidth = 820;
constexpr float kMinTrackHeight = 730;
constexpr char kDockSettingName[] = "SessionTabDock";

float scaleOf(const NativeWindow& window) {
  return window.dpi() / 96.0f;
}

int px(float dips, float scale) {
  return static_cast<int>(dips * scale);
}

double nowSecondsValue() {
  if (sessionHooks().nowSeconds) return sessionHooks().nowSeconds();
  return 0;
}

// Width of `text` at `size` DIPs in the UI font.
double measureText(const std::string& text, float size) {
  UiSurface surface;
  return surface.textWidth(text, size);
}

void placeChild(NativeWindow* child, const OverlayRect& rect, float scale, bool shown) {
  if (!child) return;
  child->setGeometry(px(rect.x, scale), px(rect.y, scale), std::max(1, px(rect.width, scale)),
                     std::max(1, px(rect.height, scale)));
  // Stacking stays the creation order: panel, toolbar, toast, move-window bar from bottom to top.
  if (shown) {
    if (!child->visible()) child->show(false);
  } else if (child->visible()) {
    child->hide();
  }
}

// Suffix of the tab title: the latency while connected, else "重连中".
std::string tabSuffix() {
  if (!sessionConnected()) return "重连中";
  const int latency = sessionOverlay().latencyMs;
  return latency == 0 ? std::string("—") + " ms" : std::to_string(latency) + " ms";
}

void focusVideoIfForeground() {
  SessionOverlayState& s = sessionOverlay();
  if (s.videoSurface && s.window && s.window->holdsFocusNow()) s.videoSurface->setFocus();
}

bool sendCommand(const std::string& text) {
  return sendToHost(text);
}

void evaluateDockAnimation() {
  SessionOverlayState& s = sessionOverlay();
  if (!s.window) return;
  layoutSessionOverlay();
  const double now = nowSecondsValue();
  const SessionTabDockState& d = s.dockPlacement;
  const bool collapsing = d.tearOffTime >= 0 && now - d.tearOffTime < 0.65;
  const bool settling = d.dockedTime >= 0 && now - d.dockedTime < 1.01;
  if ((collapsing || settling) && !s.dockAnimationsOff) {
    s.window->setTimer(kDockAnimationTimerId, kDockAnimationMs);
  } else {
    s.window->killTimer(kDockAnimationTimerId);
  }
}

// Client DIPs of the session window for a screen pixel.
void screenToSessionDips(int screen_x, int screen_y, double* x, double* y) {
  SessionOverlayState& s = sessionOverlay();
  int ox = 0;
  int oy = 0;
  s.window->clientToScreen(0, 0, &ox, &oy);
  const float scale = scaleOf(*s.window);
  *x = (screen_x - ox) / scale;
  *y = (screen_y - oy) / scale;
}

void finishDockDrag(bool store) {
  SessionOverlayState& s = sessionOverlay();
  SessionTabDockState& d = s.dockPlacement;
  if (!d.pressed) return;
  const bool moved = d.dragging != 0;
  d.finishDrag(nowSecondsValue());
  if (s.dock && s.dock->window().hasCapture()) s.dock->window().releaseCapture();
  if (store) {
    if (moved) {
      std::ostringstream text;
      text << d.edge << ' ' << d.fracX << ' ' << d.fracY;
      if (sessionHooks().writeDockSetting) sessionHooks().writeDockSetting(text.str());
    } else {
      handleSessionAction("togglePanel", Json());
    }
  }
  evaluateDockAnimation();
}

bool dockMessage(NativeWindow& window, const WindowMessage& message) {
  SessionOverlayState& s = sessionOverlay();
  SessionTabDockState& d = s.dockPlacement;
  switch (message.kind) {
    case MessageKind::kButtonDown:
      if (message.button == 1) beginTabDockDrag(message.screenX, message.screenY);
      return true;
    case MessageKind::kMouseMove: {
      if (!d.pressed || !s.window) return true;
      double x = 0;
      double y = 0;
      screenToSessionDips(message.screenX, message.screenY, &x, &y);
      const double dx = x - d.pressX;
      const double dy = y - d.pressY;
      if (!d.dragging && std::hypot(dx, dy) < SessionTabDockState::kDragThreshold) return true;
      d.dragging = 1;
      d.posX = std::clamp(d.startX + dx, 0.0, d.width);
      d.posY = std::clamp(d.startY + dy, 0.0, d.height);
      if (d.edge != SessionTabDockState::kFloating && d.tearOffTime < 0 &&
          std::hypot(d.posX - d.startX, d.posY - d.startY) >= SessionTabDockState::kTearOffDistance) {
        d.tearOffTime = nowSecondsValue();
      }
      evaluateDockAnimation();
      return true;
    }
    case MessageKind::kButtonUp:
      if (message.button == 1) finishDockDrag(true);
      return true;
    case MessageKind::kCaptureLost:
      finishDockDrag(false);
      return true;
    default:
      (void)window;
      return false;
  }
}

bool overlayMessage(UiHost& host, NativeWindow& window, const WindowMessage& message) {
  return host.handleMessage(window, message);
}

void toggleFullscreen() {
  SessionOverlayState& s = sessionOverlay();
  if (!s.window) return;
  s.fullscreen = !s.fullscreen;
  s.window->setFullscreen(s.fullscreen);
  refreshSessionOverlay();
}

bool sessionWindowMessage(NativeWindow& window, const WindowMessage& message) {
  SessionOverlayState& s = sessionOverlay();
  switch (message.kind) {
    case MessageKind::kSize:
      fitVideoSurface();
      return true;
    case MessageKind::kActivate:
      if (message.active && sessionState().isController && sessionConnected()) {
        syncCapsLock();
        if (TransferManager* manager = transferManager()) manager->syncClipboard();
      }
      return true;
    case MessageKind::kClose:
      handleSessionAction("endCall", Json());
      return true;
    case MessageKind::kPaint:
      cairo_set_source_rgb(message.cr, 0, 0, 0);
      cairo_paint(message.cr);
      return true;
    case MessageKind::kTimer:
      switch (message.timerId) {
        case kToastTimerId:
          window.killTimer(kToastTimerId);
          s.toastText.clear();
          refreshSessionOverlay();
          return true;
        case kDockAnimationTimerId:
          evaluateDockAnimation();
          return true;
        case kNoticeTimerId:
          clearFocusNotice();
          return true;
        case kDeferredPasteTimerId:
          window.killTimer(kDeferredPasteTimerId);
          runDeferredPaste();
          return true;
        case kLatencyTimerId:
          pollLatency();
          return true;
        default:
          return false;
      }
    case MessageKind::kButtonDown:
      if (message.button == 1 && beginTabDockDrag(message.screenX, message.screenY)) return true;
      if (s.toolbarShown && !s.pinned && !s.modalUiOpen) {
        s.toolbarShown = false;
        s.panelShown = false;
        refreshSessionOverlay();
      }
      return true;
    case MessageKind::kDpiChanged:
      fitVideoSurface();
      return true;
    default:
      return false;
  }
}

bool videoSurfaceMessage(NativeWindow& surface, const WindowMessage& message) {
  if (sessionInput().subclassed) return videoSurfaceProc(surface, message);
  if (message.kind == MessageKind::kPaint) {
    cairo_set_source_rgb(message.cr, 0, 0, 0);
    cairo_paint(message.cr);
    return true;
  }
  return false;
}

}  // namespace

SessionOverlayState& sessionOverlay() {
  static SessionOverlayState state;
  return state;
}

SessionHooks defaultSessionHooks() {
  SessionHooks hooks;
  hooks.nowSeconds = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  hooks.nowMs = [] { return tickCountMs(); };
  hooks.readDockSetting = [] { return readSettingString(kDockSettingName); };
  hooks.writeDockSetting = [](const std::string& text) { writeSettingString(kDockSettingName, text); };
  return hooks;
}

SessionHooks& sessionHooks() {
  static SessionHooks hooks = defaultSessionHooks();
  return hooks;
}

bool sessionConnected() {
  const SessionState& state = sessionState();
  return state.authorised && state.inCall && state.transportUp;
}

SessionWindowGeometry sessionWindowGeometry(const ScreenRect& work_area, float dpi) {
  const int d = static_cast<int>(dpi);
  SessionWindowGeometry g;
  g.clientWidth = std::min(1120 * d / 96, work_area.width);
  g.clientHeight = std::min(728 * d / 96, work_area.height - 32);
  g.window.width = g.clientWidth;
  g.window.height = g.clientHeight;
  g.window.x = (work_area.width - g.window.width) / 2 + work_area.x;
  g.window.y = (work_area.height - g.window.height) / 2 + work_area.y;
  return g;
}

ScreenRect fitVideoRect(int client_w, int client_h, int remote_w, int remote_h, bool native_size) {
  ScreenRect r;
  if (remote_w <= 0 || remote_h <= 0) {
    r.width = client_w;
    r.height = client_h;
    return r;
  }
  if (native_size) {
    r.width = remote_w;
    r.height = remote_h;
  } else {
    const double ratio = static_cast<double>(remote_w) / remote_h;
    if (static_cast<double>(client_w) / client_h > ratio) {
      r.width = static_cast<int>(client_h * ratio);
      r.height = client_h;
    } else {
      r.width = client_w;
      r.height = static_cast<int>(client_w / ratio);
    }
  }
  r.x = (client_w - r.width) / 2;
  r.y = (client_h - r.height) / 2;
  return r;
}

double tabLengthForTitle(double measured) {
  return std::min(measured + 64, 260.0);
}

OverlayLayout computeOverlayLayout(const SessionTabDockState& dock, bool toolbar_shown) {
  (void)toolbar_shown;
  OverlayLayout l;
  const double W = dock.width;
  const double H = dock.height;
  const SessionTabDockState::Rect tab = dock.tabRect();
  l.tab = tab;
  const double m = std::min<double>(kToolbarWidth, W);
  l.toolbarWidth = static_cast<float>(m);
  double tx = std::clamp(tab.x + tab.width / 2 - m / 2, 0.0, std::max(W - m, 0.0));
  double ty = 0;
  switch (dock.edge) {
    case SessionTabDockState::kTop:
      ty = H >= 77 ? 8 : std::max(tab.y - 77, 0.0);
      break;
    case SessionTabDockState::kBottom:
      ty = std::max(tab.y - 77, 0.0);
      break;
    case SessionTabDockState::kFloating:
      ty = tab.y + tab.height + 8 + kToolbarHeight <= H ? tab.y + tab.height + 8 : std::max(tab.y - 77, 0.0);
      break;
    default:
      tx = dock.edge == SessionTabDockState::kRight ? std::max(W - m - 8, 0.0) : 8;
      ty = std::clamp(tab.y + tab.height / 2 - 34.5, 0.0, std::max(H - kToolbarHeight, 0.0));
      break;
  }
  const double py = ty + 73 + kPanelHeight <= H ? ty + 73 : std::max(ty - 4 - kPanelHeight, 0.0);
  l.toolbar = {static_cast<float>(tx), static_cast<float>(ty), static_cast<float>(m), kToolbarHeight};
  l.panel = {static_cast<float>(tx), static_cast<float>(py), kPanelWidth, kPanelHeight};
  l.toast = {static_cast<float>((W - kToastWidth) / 2), static_cast<float>(H - 142), kToastWidth,
             kToastHeight};
  const bool side = dock.edge == SessionTabDockState::kRight || dock.edge == SessionTabDockState::kLeft;
  const double bar_y = toolbar_shown && !side && ty < H / 2 ? ty + kToolbarHeight + 8 : 40;
  l.moveBar = {static_cast<float>((W - kMoveBarWidth) / 2), static_cast<float>(bar_y), kMoveBarWidth,
               kMoveBarHeight};
  return l;
}

void applyDockSetting(SessionTabDockState& dock, const std::optional<std::string>& text) {
  if (text) dock.applyPlacementSetting(*text);
}

bool createSessionWindow(WindowSystem& system, const std::string& peer_name, const ScreenRect& work_area,
                         float dpi) {
  SessionOverlayState& s = sessionOverlay();
  if (s.window) destroySessionWindow();
  const SessionWindowGeometry g = sessionWindowGeometry(work_area, dpi);
  WindowOptions options;
  options.className = "TovrelaDesktopWindow";
  options.title = "Tovrela — " + peer_name;
  options.x = g.window.x;
  options.y = g.window.y;
  options.width = std::max(1, g.clientWidth);
  options.height = std::max(1, g.clientHeight);
  s.window = std::make_unique<NativeWindow>(system, options);
  s.window->setHandler(sessionWindowMessage);
  s.window->setMinimumSize(px(kMinTrackWidth, dpi / 96.0f), px(kMinTrackHeight, dpi / 96.0f));
  s.peerName = peer_name;

  WindowOptions surface;
  surface.parent = s.window.get();
  surface.className = "TovrelaVideoSurface";
  surface.width = options.width;
  surface.height = options.height;
  s.videoSurface = std::make_unique<NativeWindow>(system, surface);
  s.videoSurface->setHandler(videoSurfaceMessage);
  s.videoSurface->show(false);
  initSessionOverlay();
  return true;
}

ScreenRect workAreaAt(const std::vector<MonitorInfo>& monitors, int x, int y, const ScreenRect& fallback) {
  const MonitorInfo* primary = nullptr;
  for (const MonitorInfo& m : monitors) {
    const ScreenRect& b = m.bounds;
    if (x >= b.x && y >= b.y && x < b.x + b.width && y < b.y + b.height) return m.workArea;
    if (m.primary && !primary) primary = &m;
  }
  if (primary) return primary->workArea;
  return monitors.empty() ? fallback : monitors.front().workArea;
}

bool createSessionWindow(WindowSystem& system, const std::string& peer_name) {
  NativeWindow* main = sessionHooks().mainWindow ? sessionHooks().mainWindow() : nullptr;
  int x = -1;
  int y = -1;
  if (main) main->clientToScreen(main->width() / 2, main->height() / 2, &x, &y);
  const ScreenRect work = workAreaAt(system.monitors(), x, y, system.workArea());
  return createSessionWindow(system, peer_name, work, system.dpi());
}

std::unique_ptr<NativeWindow> createOverlayChild(NativeWindow& parent, UiHost& host, float width,
                                                 float height, float radius) {
  const float scale = scaleOf(parent);
  WindowOptions options;
  options.parent = &parent;
  options.className = "TovrelaOverlay";
  options.width = std::max(1, px(width, scale));
  options.height = std::max(1, px(height, scale));
  auto child = std::make_unique<NativeWindow>(parent.system(), options);
  host.attach(child.get());
  host.setActionCallback(handleSessionAction);
  child->setHandler([&host](NativeWindow& window, const WindowMessage& message) {
    return overlayMessage(host, window, message);
  });
  if (radius > 0) {
    // A rounded rectangle: full rows between the corners, corner rows shortened by the arc.
    const int w = px(width, scale) + 1;
    const int h = px(height, scale) + 1;
    const double r = radius * scale;
    std::vector<ScreenRect> rows;
    const int corner = static_cast<int>(std::ceil(r));
    for (int y = 0; y < std::min(corner, h / 2); ++y) {
      const double dy = r - (y + 0.5);
      const int inset = static_cast<int>(std::lround(r - std::sqrt(std::max(0.0, r * r - dy * dy))));
      rows.push_back({inset, y, std::max(0, w - 2 * inset), 1});
      rows.push_back({inset, h - 1 - y, std::max(0, w - 2 * inset), 1});
    }
    const int middle = std::min(corner, h / 2);
    rows.push_back({0, middle, w, std::max(0, h - 2 * middle)});
    child->setShape(rows);
  }
  return child;
}

void initSessionOverlay() {
  SessionOverlayState& s = sessionOverlay();
  s.toolbarShown = s.panelShown = s.pinned = s.fullscreen = s.modalUiOpen = false;
  s.latencyMs = 0;
  s.lastRoundTrip = 0;
  s.openMenu.clear();
  s.dockPlacement.reset();
  s.cachedTabTitle.clear();
  s.cachedTabDpi = 0;
  s.toolbarWidth = 0;
  if (sessionHooks().readDockSetting) applyDockSetting(s.dockPlacement, sessionHooks().readDockSetting());
  s.toastText.clear();
  hostView().focusNoticeText.clear();
  hostView().focusNoticeScreenId = -1;
  if (!s.window) return;
  s.dock = std::make_unique<SessionTabDockView>(*s.window);
  s.dock->setInputHandler(dockMessage);
  s.window->setTimer(kLatencyTimerId, kLatencyMs);
  s.panel = createOverlayChild(*s.window, s.panelHost, kPanelWidth, kPanelHeight, 12);
  s.toolbar = createOverlayChild(*s.window, s.toolbarHost, kToolbarWidth, kToolbarHeight, 14);
  s.toast = createOverlayChild(*s.window, s.toastHost, kToastWidth, kToastHeight, 12);
  s.moveBar = createOverlayChild(*s.window, s.moveBarHost, kMoveBarWidth, kMoveBarHeight, 8);
  refreshSessionOverlay();
}

void destroySessionWindow() {
  SessionOverlayState& s = sessionOverlay();
  if (!s.window) return;
  s.panelHost.detach();
  s.toolbarHost.detach();
  s.toastHost.detach();
  s.moveBarHost.detach();
  s.pinned = s.toolbarShown = s.panelShown = s.fullscreen = false;
  hostView().focusNoticeText.clear();
  hostView().screens.clear();
  hostView().screenId = -1;
  hostView().encoderKnown = false;
  s.statusText.clear();
  s.privacy = PrivacyView();
  resetHostView();
  s.dock.reset();
  s.panel.reset();
  s.toolbar.reset();
  s.toast.reset();
  s.moveBar.reset();
  s.videoSurface.reset();
  s.window.reset();
}

void fitVideoSurface() {
  SessionOverlayState& s = sessionOverlay();
  if (!s.window || !s.videoSurface) return;
  const int w = s.window->width();
  const int h = s.window->height();
  if (w <= 0 || h <= 0) return;
  const SessionState& state = sessionState();
  const ScreenRect r = fitVideoRect(w, h, state.remoteVideoWidth, state.remoteVideoHeight, s.nativeSize);
  s.videoSurface->setGeometry(r.x, r.y, std::max(1, r.width), std::max(1, r.height));
  s.videoSurface->invalidate();
  layoutSessionOverlay();
}

void layoutSessionOverlay() {
  SessionOverlayState& s = sessionOverlay();
  if (!s.window) return;
  const float scale = scaleOf(*s.window);
  SessionTabDockState& dock = s.dockPlacement;
  dock.width = s.window->width() / scale;
  dock.height = s.window->height() / scale;

  const std::string suffix = tabSuffix();
  const std::string title = s.peerName + " · " + suffix;
  if (title != s.cachedTabTitle || s.window->dpi() != s.cachedTabDpi) {
    dock.tabLength = tabLengthForTitle(measureText(title, 12));
    s.cachedTabTitle = title;
    s.cachedTabDpi = s.window->dpi();
  }
  const OverlayLayout l = computeOverlayLayout(dock, s.toolbarShown);
  if (s.toolbar && s.toolbarShown && l.toolbarWidth != s.toolbarWidth) {
    s.toolbarWidth = l.toolbarWidth;
    UiScene scene;
    scene.background = "subtle";
    buildSessionToolbarScene(scene, buildSessionViewState(), s.toolbarWidth);
    s.toolbarHost.setScene(scene);
  }
  placeChild(s.toolbar.get(), l.toolbar, scale, s.toolbarShown);
  placeChild(s.panel.get(), l.panel, scale, s.toolbarShown && s.panelShown);
  if (s.dock) {
    if (s.toolbarShown) {
      s.dock->window().hide();
    } else {
      // The side tabs and the ball show the number alone, with "ms" drawn under it.
      const std::string latency =
          sessionConnected() && s.latencyMs > 0 ? std::to_string(s.latencyMs) : std::string("—");
      s.dock->render(dock, nowSecondsValue(), title, latency, sessionConnected());
    }
  }
  placeChild(s.toast.get(), l.toast, scale, !s.toastText.empty());
  placeChild(s.moveBar.get(), l.moveBar, scale, !hostView().focusNoticeText.empty());
}

Json buildSessionViewState() {
  const SessionOverlayState& s = sessionOverlay();
  const HostView& view = hostView();
  Json state = Json::object();
  state["latency"] = Json(s.latencyMs);
  state["pinned"] = Json(s.pinned);
  state["peerName"] = Json(s.peerName);
  const bool authorized = sessionConnected();
  state["authorized"] = Json(authorized);
  Json screens = Json::array();
  for (const RemoteScreen& screen : view.screens) {
    Json entry = Json::object();
    entry["title"] = Json(screen.label);
    entry["value"] = Json(screen.id);
    screens.mutableItems().push_back(std::move(entry));
  }
  state["screens"] = std::move(screens);
  state["screenID"] = Json(view.screenId);
  state["resolution"] = Json(std::to_string(view.encoderWidth) + "x" + std::to_string(view.encoderHeight));
  state["fps"] = Json(view.encoderFps);
  state["kbps"] = Json(view.encoderKbps);
  state["nativeSize"] = Json(s.nativeSize);
  state["status"] = Json(s.statusText.empty() ? std::string("等待远端画面") : s.statusText);
  state["muted"] = Json(sessionHooks().remoteAudioMuted && sessionHooks().remoteAudioMuted());
  state["fullscreen"] = Json(s.fullscreen);
  state["menu"] = Json(s.openMenu);
  const PrivacyView& p = s.privacy;
  const bool pending = p.pendingDeadline != 0;
  state["privacy"] = Json(p.known && p.on);
  state["privacyNext"] = Json(p.known && !p.on);
  state["privacyAvailable"] = Json(p.available && !pending);
  state["privacyPending"] = Json(pending);
  sessionOverlay().grabAllowed = authorized && sessionState().isController;
  return state;
}

void refreshSessionOverlay() {
  SessionOverlayState& s = sessionOverlay();
  if (!s.toolbar) return;
  const Json state = buildSessionViewState();
  UiScene panel;
  panel.background = "subtle";
  buildSessionPanelScene(panel, state);
  UiScene toolbar;
  toolbar.background = "subtle";
  buildSessionToolbarScene(toolbar, state, s.toolbarWidth > 0 ? s.toolbarWidth : kToolbarWidth);
  UiScene toast;
  toast.background = "subtle";
  buildToastScene(toast, s.toastText);
  UiScene bar;
  bar.background = "subtle";
  const HostView& view = hostView();
  buildMoveWindowBarScene(bar, view.focusNoticeText, view.winMoveCap && view.screenId >= 0);
  s.panelHost.setScene(panel);
  s.toolbarHost.setScene(toolbar);
  s.toastHost.setScene(toast);
  s.moveBarHost.setScene(bar);
  layoutSessionOverlay();
}

void setStatusText(const std::string& text) {
  sessionOverlay().statusText = text;
  logAppLine(text);
  refreshSessionOverlay();
}

void showToast(const std::string& text) {
  SessionOverlayState& s = sessionOverlay();
  s.toastText = text;
  refreshSessionOverlay();
  if (s.window) s.window->setTimer(kToastTimerId, kToastMs);
}

void logAppLine(const std::string& text) {
  sessionOverlay().latestAppLine = text;
  debuggerOutput("[app] " + text + "\n");
  appLog(text);
  updateTrayIcon();
}

void setToolbarShown(bool shown) {
  SessionOverlayState& s = sessionOverlay();
  if (!shown) {
    s.panelShown = false;
    s.pinned = false;
  }
  if (shown == s.toolbarShown) {
    refreshSessionOverlay();
    return;
  }
  s.toolbarShown = shown;
  refreshSessionOverlay();
  if (!shown && s.window && s.videoSurface && s.window->holdsFocusNow()) s.videoSurface->setFocus();
}

namespace {

int payloadInt(const Json& payload) {
  return payload.isNumber() ? static_cast<int>(payload.number()) : 0;
}

bool payloadBool(const Json& payload) {
  if (payload.isBool()) return payload.boolValue();
  if (payload.isNumber()) return payload.number() != 0;
  return false;
}

void requestPrivacyChange() {
  PrivacyView& p = sessionOverlay().privacy;
  const bool want_on = p.known && !p.on;
  p.known = false;
  p.queryTries = 0;
  p.pendingDeadline = sessionNowMs() + 18000;
  if (!sendCommand(want_on ? "prv:set=1" : "prv:set=0")) {
    queryPrivacyState();
    setStatusText("隐私屏指令发送失败，正在检测状态");
  } else {
    setStatusText(want_on ? "请求远端开启隐私屏..." : "请求远端关闭隐私屏...");
  }
}

void runSessionAction(const std::string& action, const Json& payload) {
  SessionOverlayState& s = sessionOverlay();
  HostView& view = hostView();
  if (action == "dismissToast") {
    s.toastText.clear();
    refreshSessionOverlay();
    return;
  }
  if (action == "focusSwitch") {
    const int id = view.focusNoticeScreenId;
    clearFocusNotice();
    if (id >= 0 && sessionState().authorised) sendCommand("scr:set=" + std::to_string(id));
    return;
  }
  if (action == "moveFrontWindow") return moveFrontWindowHere();
  if (action == "togglePanel") return setToolbarShown(!s.toolbarShown);
  if (action == "advanced") {
    s.panelShown = !s.panelShown;
    refreshSessionOverlay();
    return;
  }
  if (action == "pinBar") {
    s.pinned = !s.pinned;
    refreshSessionOverlay();
    return;
  }
  if (action == "fullscreen") {
    if (s.window) toggleFullscreen();
    return;
  }
  if (action == "endCall") {
    // While the question is open, clicks on the video must not close the toolbar behind it.
    s.modalUiOpen = true;
    const bool confirmed =
        !sessionHooks().confirmDisconnect || sessionHooks().confirmDisconnect(s.window.get());
    s.modalUiOpen = false;
    if (confirmed && sessionHooks().endSession) sessionHooks().endSession();
    return;
  }
  if (action == "scale") {
    s.nativeSize = payloadBool(payload);
    fitVideoSurface();
    refreshSessionOverlay();
    return;
  }
  if (action == "displayMenu") return showDisplayMenu();
  if (action == "fileMenu") return openFileTransferWindow();
  if (action == "extrasMenu") return showExtrasMenu();

  if (!sessionConnected()) return;
  if (action == "mute" || action == "sound") {
    const bool muted = !(sessionHooks().remoteAudioMuted && sessionHooks().remoteAudioMuted());
    if (sessionHooks().setRemoteAudioMuted) sessionHooks().setRemoteAudioMuted(muted);
    setStatusText(muted ? "已静音远端声音" : "已取消静音");
    showToast(muted ? "已静音对方声音" : "已打开对方声音");
  } else if (action == "qualityMenu") {
    showQualityMenu();
  } else if (action == "keyboardMenu") {
    showKeyboardMenu();
  } else if (action == "paste") {
    pasteToPeer();
  } else if (action == "selectScreen") {
    if (!payload.isNumber()) return;
    const int n = payloadInt(payload);
    if (n < 0 || n == view.screenId) return;
    sendCommand("scr:set=" + std::to_string(n));
    setStatusText("正在切换显示器...");
  } else if (action == "nextScreen") {
    if (view.screens.empty()) return;
    size_t next = 0;
    for (size_t i = 0; i < view.screens.size(); ++i) {
      if (view.screens[i].id == view.screenId) {
        next = (i + 1) % view.screens.size();
        break;
      }
    }
    sendCommand("scr:set=" + std::to_string(view.screens[next].id));
  } else if (action == "privacyQuery") {
    if (s.privacy.pendingDeadline == 0) queryPrivacyState();
  } else if (action == "privacy") {
    if (s.privacy.available && s.privacy.pendingDeadline == 0) requestPrivacyChange();
  } else if (action == "sendFile") {
    openFileTransferWindow();
  } else if (action == "typeText") {
    NativeWindow* owner = s.window ? s.window.get() : s.videoSurface.get();
    if (owner) showTextSendWindow(owner->system(), owner, typeTextToPeer);
  } else if (action == "resolution") {
    if (!payload.isString()) return;
    int w = 0;
    int h = 0;
    if (sscanf(payload.asString().c_str(), "%dx%d", &w, &h) != 2) return;
    if (view.fitActive) sendCommand("cfg:fit=off");
    sendEncoderProfile(w, h, view.encoderFps, view.encoderKbps);
  } else if (action == "fps") {
    sendEncoderProfile(view.encoderWidth, view.encoderHeight, payloadInt(payload), view.encoderKbps);
  } else if (action == "bitrate") {
    sendEncoderProfile(view.encoderWidth, view.encoderHeight, view.encoderFps, payloadInt(payload));
  }
}

}  // namespace

uint64_t sessionNowMs() {
  return sessionHooks().nowMs ? sessionHooks().nowMs() : tickCountMs();
}

void handleSessionAction(const std::string& action, const Json& payload) {
  runSessionAction(action, payload);
  focusVideoIfForeground();
}

void applyRemoteScreenList(std::string_view argument) {
  int current = -1;
  parseRemoteScreenList(argument, &hostView().screens, &current);
  if (current >= 0) hostView().screenId = current;
  refreshSessionOverlay();
}

void showForegroundNotice(int screen_id, const std::string& window_title) {
  SessionOverlayState& s = sessionOverlay();
  if (!s.window || !sessionState().authorised) return;
  HostView& view = hostView();
  const RemoteScreen* screen = nullptr;
  for (const RemoteScreen& entry : view.screens) {
    if (entry.id == screen_id) screen = &entry;
  }
  if (!screen) return;
  view.focusNoticeScreenId = screen_id;
  view.focusNoticeText = window_title.empty()
                             ? "对方正在操作的窗口在「" + screen->label + "」 · 点击切过去"
                             : "「" + window_title + "」在「" + screen->label + "」上 · 点击切过去";
  refreshSessionOverlay();
  s.window->setTimer(kNoticeTimerId, kNoticeMs);
}

void pollLatency() {
  SessionOverlayState& s = sessionOverlay();
  const SessionState& state = sessionState();
  if (state.engineHandle == 0 || state.peerId.empty() || !state.isController) return;
  int latency = 0;
  if (state.transportUp) {
    double rtt = -1;
    const SessionLibrary& calls = sessionLibrary();
    const int result = calls.remoteRoundTrip ? calls.remoteRoundTrip(state.engineHandle, state.peerId, &rtt) : 1;
    if (result == 0 && std::isfinite(rtt) && rtt > 0) latency = static_cast<int>(std::lround(rtt));
    s.lastRoundTrip = rtt;
  }
  if (latency != s.latencyMs) {
    s.latencyMs = latency;
    refreshSessionOverlay();
  }
}

void installControllerSession(WindowSystem& system) {
  const std::string display_name = system.displayName();
  installControllerReplyHandlers();
  installSessionReplyUi();
  bindSystemClipboard(display_name);
  ControllerKeyGrabber::setDisplayName(display_name);
  ControllerKeyGrabber::setPoster([&system](unsigned long window, uint32_t message, intptr_t value) {
    system.postMessage(window, message, value);
  });
}

bool beginTabDockDrag(int screen_x, int screen_y) {
  SessionOverlayState& s = sessionOverlay();
  if (!s.window || !s.dock) return false;
  SessionTabDockState& d = s.dockPlacement;
  double x = 0;
  double y = 0;
  screenToSessionDips(screen_x, screen_y, &x, &y);
  const SessionTabDockState::Rect tab = d.tabRect();
  if (s.toolbarShown || x < tab.x || y < tab.y || x > tab.x + tab.width || y > tab.y + tab.height) {
    return false;
  }
  d.pressed = 1;
  d.dragging = 0;
  d.pressX = x;
  d.pressY = y;
  d.startX = d.posX = d.anchorX = tab.x + tab.width / 2;
  d.startY = d.posY = d.anchorY = tab.y + tab.height / 2;
  d.fromEdge = d.edge == SessionTabDockState::kFloating ? 4 : static_cast<int32_t>(d.edge);
  d.tearOffTime = -1;
  s.dockAnimationsOff = !s.window->system().animationsEnabled();
  d.noAnimation = s.dockAnimationsOff ? 1 : 0;
  s.dock->window().setCapture();
  return true;
}

void installSessionReplyUi() {
  ControllerReplyUi& ui = controllerReplyUi();
  ui.setStatusText = setStatusText;
  ui.showToast = showToast;
  ui.messageBox = [](const std::string& title, const std::string& text) {
    SessionOverlayState& s = sessionOverlay();
    NativeWindow* owner = s.window ? s.window.get()
                                   : (sessionHooks().mainWindow ? sessionHooks().mainWindow() : nullptr);
    if (!owner) return;
    messageBox(owner, owner->system(), text, title, MessageBoxButtons::kOk);
  };
  ui.refreshOverlay = refreshSessionOverlay;
  ui.showForegroundNotice = showForegroundNotice;
  ui.stopFocusNoticeTimer = [] {
    if (sessionOverlay().window) sessionOverlay().window->killTimer(kNoticeTimerId);
  };
  ui.applyRemoteScreenList = applyRemoteScreenList;
  ui.updateRemoteCursor = updateRemoteCursor;
  ui.capsLockOn = [] { return capsLockReader() && capsLockReader()(); };
  controllerCommandHandlers().prv = [](std::string_view text, std::string_view) { handlePrivacyReply(text); };

  CallbackBindingHooks& bindings = callbackBindingHooks();
  bindings.sessionWindowExists = [] { return sessionOverlay().window != nullptr; };
  bindings.sessionWindowForeground = [] { return sessionOverlay().window && sessionOverlay().window->holdsFocusNow(); };
  bindings.showSessionToast = [](const std::string& text, uint32_t) { showToast(text); };
  bindings.setStatusText = [](const std::string& text) { setStatusText(text); };
  // The folder picker is owned by the session window while it shows, else by the main window.
  bindings.chooseReceiveDirectory = [] {
    SessionOverlayState& s = sessionOverlay();
    NativeWindow* owner = s.window && s.window->visible()
                              ? s.window.get()
                              : (sessionHooks().mainWindow ? sessionHooks().mainWindow() : nullptr);
    if (owner) chooseReceiveDirectory(owner->system(), owner);
  };
}

}  // namespace tvl
