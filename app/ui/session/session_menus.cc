#include "app/ui/session/session_menus.h"

#include <X11/Xlib.h>

#include <algorithm>

#include "app/core/controller_replies.h"
#include "app/core/session_state.h"
#include "app/ui/session/session_paste.h"
#include "app/ui/session/session_window.h"

namespace tvl {

const QualityProfile kQualityProfiles[3] = {
    {1, "流畅", 1280, 720, 24, 2000},
    {2, "均衡", 1920, 1080, 30, 4000},
    {3, "高清", 1920, 1080, 60, 8000},
};

const ShortcutItem kShortcutItems[3] = {
    {1, "切换应用\tAlt+Tab", 0x09, 4},
    {2, "显示桌面\tWin+D", 0x44, 8},
    {3, "任务管理器\tCtrl+Shift+Esc", 0x1B, 3},
};

namespace {

constexpr float kToolbarDesignWidth = 706;

MenuTracker& menuTracker() {
  static MenuTracker tracker = [](NativeWindow& owner, const std::vector<MenuItem>& items, int x, int y) {
    return trackPopupMenu(owner, items, x, y);
  };
  return tracker;
}

MenuItem item(int id, std::string text, bool checked = false, bool disabled = false) {
  MenuItem entry;
  entry.id = id;
  entry.text = std::move(text);
  entry.checked = checked;
  entry.disabled = disabled;
  return entry;
}

bool authorised() {
  return sessionState().authorised;
}

// Text of a Json member that is a string, else `fallback`.
std::string stringMember(const Json& element, const char* key, const std::string& fallback) {
  const Json& value = element.get(key);
  return value.isString() ? value.asString() : fallback;
}

bool truthyMember(const Json& element, const char* key) {
  const Json& value = element.get(key);
  if (value.isBool()) return value.boolValue();
  if (value.isNumber()) return value.number() != 0;
  return false;
}

// Elements of an array, or the member values of an object, in order.
std::vector<const Json*> elementsOf(const Json& value) {
  std::vector<const Json*> out;
  if (value.isArray()) {
    for (const Json& element : value.items()) out.push_back(&element);
  } else if (value.isObject()) {
    for (const auto& member : value.members()) out.push_back(&member.second);
  }
  return out;
}

bool isRefusalButton(const std::string& text) {
  static const char* const kRefusals[] = {"取消",        "不允许",      "拒绝", "Cancel",
                                          "Don\u2019t Allow", "Don't Allow", "Deny"};
  return std::any_of(std::begin(kRefusals), std::end(kRefusals),
                     [&text](const char* refusal) { return text == refusal; });
}

// Cuts a UTF-8 text after `count` code points.
std::string firstCodePoints(const std::string& text, size_t count, size_t* total) {
  size_t points = 0;
  size_t cut = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (points == count) cut = std::min(cut, i);
    ++points;
  }
  *total = points;
  return text.substr(0, cut);
}

void runToolbarMenu(const char* name, float anchor_x, std::vector<MenuItem> items,
                    const std::function<void(int)>& act) {
  SessionOverlayState& s = sessionOverlay();
  if (!s.window || !s.toolbar) return;
  s.openMenu = name;
  refreshSessionOverlay();
  const float scale = s.window->dpi() / 96.0f;
  const float width = s.toolbarWidth > 0 ? s.toolbarWidth : kToolbarDesignWidth;
  int x = 0;
  int y = 0;
  s.toolbar->clientToScreen(static_cast<int>(width / kToolbarDesignWidth * anchor_x * scale),
                            static_cast<int>(73 * scale), &x, &y);
  s.modalUiOpen = true;
  const int chosen = menuTracker()(*s.window, items, x, y);
  s.modalUiOpen = false;
  s.openMenu.clear();
  refreshSessionOverlay();
  if (chosen != 0) act(chosen);
}

}  // namespace

void setMenuTrackerForTesting(MenuTracker tracker) {
  menuTracker() = tracker ? std::move(tracker)
                          : [](NativeWindow& owner, const std::vector<MenuItem>& items, int x, int y) {
                              return trackPopupMenu(owner, items, x, y);
                            };
}

std::vector<MenuItem> buildDisplayMenu() {
  const HostView& view = hostView();
  const SessionOverlayState& s = sessionOverlay();
  std::vector<MenuItem> items;
  if (view.screens.empty()) items.push_back(item(0, "正在读取对方的显示器…", false, true));
  for (size_t i = 0; i < view.screens.size(); ++i) {
    items.push_back(item(100 + static_cast<int>(i), view.screens[i].label, view.screens[i].id == view.screenId));
  }
  items.push_back(MenuItem::Separator());
  items.push_back(item(200, "适应窗口", !s.nativeSize));
  items.push_back(item(201, "原始大小", s.nativeSize));
  items.push_back(item(202, "跟随本机分辨率", view.fitActive, !authorised()));
  if (view.winMoveCap) {
    items.push_back(item(203, "把前台窗口移到当前屏幕", false, !(authorised() && view.screenId >= 0)));
  }
  return items;
}

void actOnDisplayMenu(int id) {
  const HostView& view = hostView();
  if (id >= 100 && id < 100 + static_cast<int>(view.screens.size())) {
    handleSessionAction("selectScreen", Json(view.screens[static_cast<size_t>(id - 100)].id));
  } else if (id == 200 || id == 201) {
    handleSessionAction("scale", Json(id == 201));
  } else if (id == 203) {
    moveFrontWindowHere();
  } else if (id == 202 && authorised()) {
    if (!view.fitActive) {
      followLocalResolution();
    } else {
      sendToHost("cfg:fit=off");
    }
  }
}

std::vector<MenuItem> buildQualityMenu() {
  const HostView& view = hostView();
  std::vector<MenuItem> items;
  for (const QualityProfile& p : kQualityProfiles) {
    const bool current = !view.fitActive && p.width == view.encoderWidth && p.height == view.encoderHeight &&
                         p.fps == view.encoderFps && p.kbps == view.encoderKbps;
    items.push_back(item(p.id, p.text, current));
  }
  items.push_back(MenuItem::Separator());
  items.push_back(item(4, "高级画质…"));
  return items;
}

void actOnQualityMenu(int id) {
  if (id == 4) {
    sessionOverlay().panelShown = true;
    refreshSessionOverlay();
    return;
  }
  for (const QualityProfile& p : kQualityProfiles) {
    if (p.id != id) continue;
    if (hostView().fitActive) sendToHost("cfg:fit=off");
    sendEncoderProfile(p.width, p.height, p.fps, p.kbps);
  }
}

std::vector<MenuItem> buildKeyboardMenu(MenuChoices* choices) {
  std::vector<MenuItem> items;
  items.push_back(item(4, "粘贴到对方\tCtrl+V"));
  items.push_back(MenuItem::Separator());
  for (const ShortcutItem& shortcut : kShortcutItems) items.push_back(item(shortcut.id, shortcut.text));
  const std::vector<const Json*> layouts = elementsOf(hostView().layouts);
  choices->layoutIds.clear();
  if (!layouts.empty()) {
    items.push_back(MenuItem::Separator());
    MenuItem sub;
    std::string current;
    for (size_t k = 0; k < layouts.size(); ++k) {
      const Json& element = *layouts[k];
      const std::string name = stringMember(element, "name", "?");
      const bool checked = element.get("cur").isBool() && element.get("cur").boolValue();
      if (checked) current = name;
      sub.submenu.push_back(item(100 + static_cast<int>(k), name, checked));
      choices->layoutIds.push_back(stringMember(element, "id", ""));
    }
    sub.text = "对方输入法\t" + current;
    items.push_back(std::move(sub));
  }
  return items;
}

void actOnKeyboardMenu(int id, const MenuChoices& choices) {
  if (id == 4) {
    pasteToPeer();
    return;
  }
  for (const ShortcutItem& shortcut : kShortcutItems) {
    if (shortcut.id != id) continue;
    if (!sendKeyCombination(shortcut.key, shortcut.modifiers)) {
      showToast("快捷键发送失败，请检查键盘控制和连接状态");
    }
    return;
  }
  if (id >= 100 && id < 100 + static_cast<int>(choices.layoutIds.size())) {
    sendToHost("ime:set=" + choices.layoutIds[static_cast<size_t>(id - 100)]);
  }
}

std::string dialogMenuTitle(const std::string& text, const std::string& app) {
  if (text.empty()) return app;
  size_t total = 0;
  const std::string head = firstCodePoints(text, 36, &total);
  return total >= 37 ? head + "…" : text;
}

std::vector<MenuItem> buildExtrasMenu(MenuChoices* choices) {
  const PrivacyView& p = sessionOverlay().privacy;
  const HostView& view = hostView();
  const bool pending = p.pendingDeadline != 0;
  std::vector<MenuItem> items;
  std::string privacy_text = p.known && !p.on ? "开启隐私屏" : "关闭隐私屏";
  if (!p.known) {
    privacy_text += "（等待对方确认）";
  } else if (pending) {
    privacy_text += "（正在切换…）";
  }
  items.push_back(item(1, privacy_text, false, !p.available || pending));
  items.push_back(item(2, "检测隐私屏状态", false, pending));
  const std::string lock_suffix = view.lockCap < 0 ? "\t对方版本不支持" : view.lockCap == 0 ? "\t对方未开启" : "";
  const bool lock_enabled = view.lockCap == 1 && !view.lockRequestPending;
  items.push_back(item(3, "锁定对方屏幕" + lock_suffix, false, !lock_enabled));
  items.push_back(item(4, "解锁对方屏幕" + lock_suffix, false, !lock_enabled));
  items.push_back(MenuItem::Separator());

  choices->dialogButtons.clear();
  const std::vector<const Json*> dialogs = elementsOf(view.dialogs);
  if (view.dialogs.isNull()) {
    items.push_back(item(0, "对方的系统弹窗\t对方版本不支持", false, true));
  } else if (dialogs.empty()) {
    items.push_back(item(0, "对方的系统弹窗\t没有", false, true));
  } else {
    for (const Json* dialog : dialogs) {
      MenuItem sub;
      sub.text = "对方弹窗：" + dialogMenuTitle(stringMember(*dialog, "text", ""), stringMember(*dialog, "app", ""));
      const bool password = truthyMember(*dialog, "password");
      const std::string dialog_id = stringMember(*dialog, "id", "");
      const Json& buttons = dialog->get("buttons");
      int position = 0;
      for (const Json& button : buttons.items()) {
        const std::string text = button.isString() ? button.asString() : "?";
        const bool marker = password && !isRefusalButton(text);
        const int id = 1000 + static_cast<int>(choices->dialogButtons.size());
        sub.submenu.push_back(item(id, marker ? text + "（自动填对方开机密码）" : text));
        choices->dialogButtons.push_back({dialog_id, position, marker});
        ++position;
      }
      items.push_back(std::move(sub));
    }
  }
  items.push_back(MenuItem::Separator());
  items.push_back(item(5, "更多设置…"));
  return items;
}

void actOnExtrasMenu(int id, const MenuChoices& choices) {
  if (id == 5) {
    sessionOverlay().panelShown = true;
    refreshSessionOverlay();
    return;
  }
  if (id == 0 || !authorised()) return;
  HostView& view = hostView();
  const PrivacyView& p = sessionOverlay().privacy;
  if (id == 1) {
    handleSessionAction("privacy", Json(p.known && !p.on));
  } else if (id == 2) {
    handleSessionAction("privacyQuery", Json());
  } else if (id == 3 || id == 4) {
    if (view.lockCap != 1) return;
    view.lockRequestPending = true;
    sendToHost(id == 3 ? "lock:screen" : "lock:unlock");
    showToast(id == 3 ? "正在锁定对方屏幕…" : "正在解锁对方屏幕…");
  } else if (id >= 1000 && id < 1000 + static_cast<int>(choices.dialogButtons.size())) {
    const MenuChoices::DialogButton& b = choices.dialogButtons[static_cast<size_t>(id - 1000)];
    sendToHost("dlg:act=" + b.dialogId + "," + std::to_string(b.position) + "," + (b.password ? "1" : "0"));
  }
}

void showDisplayMenu() {
  runToolbarMenu("displayMenu", 129, buildDisplayMenu(), actOnDisplayMenu);
}

void showQualityMenu() {
  runToolbarMenu("qualityMenu", 193, buildQualityMenu(), actOnQualityMenu);
}

void showKeyboardMenu() {
  MenuChoices choices;
  std::vector<MenuItem> items = buildKeyboardMenu(&choices);
  runToolbarMenu("keyboardMenu", 257, std::move(items), [&choices](int id) { actOnKeyboardMenu(id, choices); });
}

void showExtrasMenu() {
  MenuChoices choices;
  std::vector<MenuItem> items = buildExtrasMenu(&choices);
  runToolbarMenu("extrasMenu", 449, std::move(items), [&choices](int id) { actOnExtrasMenu(id, choices); });
}

void sendEncoderProfile(int width, int height, int fps, int kbps) {
  const SessionState& state = sessionState();
  if (!state.isController || !state.authorised || fps <= 0 || kbps <= 0) return;
  if ((width == 0) != (height == 0)) return;
  auto u = [](int v) { return std::to_string(static_cast<unsigned>(v)); };
  sendToHost("cfg:enc=" + u(width) + "," + u(height) + "," + u(fps) + "," + u(kbps));
  setStatusText("正在应用 " + resolutionLabel(width, height) + "@" + u(fps) + "fps / " + u(kbps) + "kbps...");
}

void moveFrontWindowHere() {
  const SessionState& state = sessionState();
  const HostView& view = hostView();
  if (!state.isController || !state.authorised || !view.winMoveCap || view.screenId < 0) return;
  clearFocusNotice();
  if (sendToHost("win:move=" + std::to_string(view.screenId))) {
    setStatusText("正在把对方前台窗口移到当前屏幕...");
  }
}

void followLocalResolution() {
  SessionOverlayState& s = sessionOverlay();
  if (!s.window) return;
  int cx = 0;
  int cy = 0;
  s.window->clientToScreen(s.window->width() / 2, s.window->height() / 2, &cx, &cy);
  const std::vector<MonitorInfo> monitors = s.window->system().monitors();
  ScreenRect bounds;
  long best = -1;
  for (const MonitorInfo& m : monitors) {
    // The monitor holding the window's centre, else the nearest one.
    const long dx = cx < m.bounds.x ? m.bounds.x - cx : cx >= m.bounds.x + m.bounds.width ? cx - (m.bounds.x + m.bounds.width - 1) : 0;
    const long dy = cy < m.bounds.y ? m.bounds.y - cy : cy >= m.bounds.y + m.bounds.height ? cy - (m.bounds.y + m.bounds.height - 1) : 0;
    const long d = dx * dx + dy * dy;
    if (best < 0 || d < best) {
      best = d;
      bounds = m.bounds;
    }
  }
  if (best < 0) return;
  sendToHost("cfg:fit=" + std::to_string(bounds.width) + "," + std::to_string(bounds.height));
  showToast("正在让对方匹配本机 " + std::to_string(bounds.width) + " × " + std::to_string(bounds.height) + "…");
}

void queryPrivacyState() {
  PrivacyView& p = sessionOverlay().privacy;
  p.queryDeadline = sessionNowMs() + 2000;
  p.pendingDeadline = 0;
  p.queryTries = 2;
  sendToHost("prv:get");
}

std::string privacyErrorText(const std::string& code) {
  static const std::pair<const char*, const char*> kTexts[] = {
      {"driver-missing", "被控端没有安装虚拟屏驱动"},
      {"access-denied", "被控端权限不足(需要由常驻服务以 root 身份运行)"},
      {"display-timeout", "虚拟屏没有出现"},
      {"topology-failed", "切换显示布局失败"},
      {"input-block-failed", "无法屏蔽被控机本地键鼠"},
      {"restore-failed", "恢复被控机显示布局失败,被控端重启后会再试"},
      {"busy", "正在切换,请稍候再试"},
  };
  for (const auto& entry : kTexts) {
    if (code == entry.first) return entry.second;
  }
  return code;
}

// --- Notification-area icon ------------------------------------------------------------------

TrayHooks& trayHooks() {
  static TrayHooks hooks;
  return hooks;
}

namespace {

bool hookTrue(const std::function<bool()>& hook) {
  return hook && hook();
}

void showMain() {
  if (trayHooks().showMainWindow) trayHooks().showMainWindow();
}

// A UTF-8 text cut to at most `units` UTF-16 units, on a code point boundary.
std::string truncateUtf16(const std::string& text, size_t units) {
  size_t used = 0;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const size_t cost = length == 4 ? 2 : 1;
    if (used + cost > units) break;
    used += cost;
    i += length;
  }
  return text.substr(0, std::min(i, text.size()));
}

}  // namespace

std::vector<MenuItem> buildTrayMenu() {
  std::vector<MenuItem> items;
  items.push_back(item(49001, "显示主窗口"));
  items.push_back(item(49005, "复制本机连接码"));
  items.push_back(item(49006, "清除已配对设备"));
  items.push_back(item(49002, hookTrue(trayHooks().allowAccess) ? "暂停远程访问" : "恢复远程访问"));
  items.push_back(item(49015, "检查并更新"));
  items.push_back(item(49007, "检查常驻服务"));
  items.push_back(item(49009, "立即断开当前连接", false, !sessionState().inCall));
  if (!hookTrue(trayHooks().runningAsSystem)) {
    items.push_back(MenuItem::Separator());
    items.push_back(item(49003, "退出"));
  }
  return items;
}

void actOnTrayMenu(int id) {
  TrayHooks& hooks = trayHooks();
  const bool home = hookTrue(hooks.hasHomeController);
  switch (id) {
    case 49001:
      showMain();
      break;
    case 49005:
      if (home) {
        if (hooks.setClipboardText && hooks.connectCode) hooks.setClipboardText(hooks.connectCode());
        if (hooks.balloon) hooks.balloon("本机连接码已复制", "粘贴发给要连接这台电脑的人。");
      }
      break;
    case 49006:
      if (home) {
        if (hooks.navigate) hooks.navigate("revoke");
        showMain();
      }
      break;
    case 49002:
      if (home && hooks.homeAction) hooks.homeAction("pause");
      showMain();
      break;
    case 49015:
      if (hooks.checkForUpdatesManually) hooks.checkForUpdatesManually();
      break;
    case 49007:
      if (home && hooks.homeAction) hooks.homeAction("checkPermissions");
      showMain();
      break;
    case 49009:
      if (home && hooks.homeAction) hooks.homeAction("endCall");
      break;
    case 49003:
      if (hooks.quit) hooks.quit("tray");
      break;
    default:
      break;
  }
}

void showTrayMenu(NativeWindow& owner) {
  owner.activate();
  int x = 0;
  int y = 0;
  Display* display = owner.system().display();
  Window root = 0;
  Window child = 0;
  int wx = 0;
  int wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(display, owner.system().rootWindow(), &root, &child, &x, &y, &wx, &wy, &mask)) {
    owner.clientToScreen(0, 0, &x, &y);
  }
  const int chosen = menuTracker()(owner, buildTrayMenu(), x, y);
  actOnTrayMenu(chosen);
}

std::string trayTooltipText() {
  const TrayHooks& hooks = trayHooks();
  const char* word = sessionState().inCall ? "远控会话中" : hookTrue(hooks.signedIn) ? "在线待命" : "离线";
  const std::string id = hooks.deviceId ? hooks.deviceId() : std::string();
  const std::string prefix = hookTrue(hooks.runningAsSystem) ? "Tovrela 常驻服务 · " : "Tovrela · ";
  return truncateUtf16(prefix + word + " · " + id, 127);
}

void updateTrayIcon() {
  TrayHooks& hooks = trayHooks();
  if (!hooks.setIconPresent) return;
  const bool wanted = !(hookTrue(hooks.hostModeStart) && hookTrue(hooks.runningAsSystem));
  if (wanted != hooks.iconPresent) {
    hooks.iconPresent = wanted;
    hooks.setIconPresent(wanted);
  }
  if (wanted && hooks.setTooltip) hooks.setTooltip(trayTooltipText());
}

}  // namespace tvl
