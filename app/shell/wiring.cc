#include "app/shell/wiring.h"

#include <memory>

#include "app/core/app_log.h"
#include "app/core/app_mode.h"
#include "app/core/app_settings.h"
#include "app/core/callback_bindings.h"
#include "app/core/host_library_calls.h"
#include "app/core/host_side.h"
#include "app/core/text_protocol.h"
#include "app/home/home_controller.h"
#include "app/host/display/privacy_layout.h"
#include "app/host/display/virtual_display.h"
#include "app/host/power/lid_action.h"
#include "app/host/power/lid_switch.h"
#include "app/shell/app_hooks.h"
#include "app/shell/clipboard_text.h"
#include "app/shell/main_window.h"
#include "app/transfer/receive_directory.h"
#include "app/transfer/receive_folder_picker.h"
#include "app/ui/session/session_menus.h"
#include "app/ui/session/session_sdk_binding.h"
#include "app/ui/session/session_window.h"
#include "app/ui/window/balloon_notifier.h"
#include "app/ui/window/tray_icon.h"

namespace tvl {

void controllerPrivacyPoll(PrivacyView& privacy, uint64_t now, const std::function<void()>& query_again,
                           const std::function<void(const std::string&)>& set_status,
                           const std::function<void(const std::string&)>& send) {
  if (privacy.pendingDeadline != 0 && now >= privacy.pendingDeadline) {
    if (query_again) query_again();
    if (set_status) set_status(kPrivacyUnconfirmedText);
    return;
  }
  if (privacy.queryTries > 0 && now >= privacy.queryDeadline) {
    --privacy.queryTries;
    privacy.queryDeadline = now + kPrivacyQueryRetryMs;
    if (send) send("prv:get");
  }
}

namespace {

void logLine(const char* line) { appLog(line); }

}  // namespace

void repairLeftoversOfHost() {
  setVirtualDisplayLogger(logLine);
  setLidLogger(logLine);
  if (!isHostMode()) return;
  restoreLeftoverLidAction();
  if (privacyRestoreMarkerExists()) {
    appLog("privacy restore marker found at startup, restoring display layout");
    restoreDisplayLayout();
  } else if (unplugLeftoverVirtualDisplay()) {
    appLog("virtual display was left plugged in, unplugged it");
  }
}

void wireSession(AppContext& app) {
  bindSessionLibraryToSdk();
  installSessionReplyUi();
  SessionHooks& hooks = sessionHooks();
  WindowSystem* system = app.system;
  hooks.confirmDisconnect = [system](NativeWindow* owner) {
    return confirmDisconnect(*system, owner, sessionOverlay().peerName);
  };
  NativeWindow* main_window = app.mainWindow;
  hooks.mainWindow = [main_window] { return main_window; };
  hooks.peerPlatform = [&app] {
    HomeController* home = app.homeController();
    return home ? home->view().get("peerPlatform").asString() : std::string();
  };
  hooks.nowSeconds = [] { return nowSeconds(); };
  hooks.clipboardSyncEnabled = [] { return clipboardSyncEnabled(); };
  hooks.setClipboardSyncEnabled = [](bool on) { setClipboardSyncEnabled(on); };
  hooks.receiveDirectoryLabel = [] { return receiveDirectoryLabel(); };
  hooks.chooseReceiveDirectory = [system](NativeWindow* owner) { chooseReceiveDirectory(*system, owner); };

  CallbackBindingHooks& bindings = callbackBindingHooks();
  bindings.sessionWindowExists = [] { return sessionOverlay().window != nullptr; };
  bindings.sessionWindowForeground = [] {
    return sessionOverlay().window && sessionOverlay().window->active();
  };
  bindings.showSessionToast = [](const std::string& text, uint32_t) { showToast(text); };
  bindings.setStatusText = [](const std::string& text) { setStatusText(text); };
  bindings.chooseReceiveDirectory = [system, main_window] {
    SessionOverlayState& s = sessionOverlay();
    chooseReceiveDirectory(*system, s.window && s.window->visible() ? s.window.get() : main_window);
  };
}

void wireTray(AppContext& app) {
  TrayHooks& hooks = trayHooks();
  hooks.showMainWindow = [&app] { app.main->show(); };
  hooks.hasHomeController = [&app] { return app.homeController() != nullptr; };
  hooks.connectCode = [&app] {
    HomeController* home = app.homeController();
    return home ? home->connectCode() : std::string();
  };
  hooks.navigate = [&app](const std::string& page) {
    if (HomeController* home = app.homeController()) home->navigate(page);
  };
  hooks.homeAction = [&app](const std::string& action) {
    if (HomeController* home = app.homeController()) home->handleAction(action, Json());
  };
  hooks.setClipboardText = [](const std::string& text) { setClipboardText(text); };
  hooks.balloon = [&app](const std::string& title, const std::string& text) {
    if (app.balloon) app.balloon->show(title, text);
  };
  hooks.quit = [&app](const std::string& reason) { app.main->quit(reason); };
  hooks.allowAccess = [] { return readSettingBool("AllowAccess", false); };
  hooks.runningAsSystem = [] { return isRunningAsSystem(); };
  hooks.hostModeStart = [] { return isHostMode(); };
  const std::string device = app.deviceId;
  hooks.deviceId = [device] { return device; };
  hooks.setIconPresent = [&app](bool present) {
    if (!present) {
      app.tray->reset();
      return;
    }
    if (*app.tray) return;
    *app.tray = std::make_unique<TrayIcon>(*app.system, app.trayPicture, "Tovrela");
    (*app.tray)->setClickHandler([&app](int button, int, int) {
      if (button == 1) {
        app.main->show();
      } else if (button == 3) {
        showTrayMenu(*app.mainWindow);
      }
    });
    (*app.tray)->dock();
  };
  hooks.setTooltip = [&app](const std::string& tooltip) {
    if (*app.tray) (*app.tray)->setTooltip(tooltip);
  };
}

void wireHostSide(AppContext& app, MainWindowHooks& main_hooks) {
  installLibraryHostCalls();
  installHostCommandHandlers();
  HostSideHooks& hooks = hostSideHooks();
  NativeWindow* window = app.mainWindow;
  hooks.startTimer = [window](int id, uint32_t ms) { window->setTimer(static_cast<uint32_t>(id), ms); };
  hooks.killTimer = [window](int id) { window->killTimer(static_cast<uint32_t>(id)); };
  hooks.logAppLine = [](const std::string& text) { logAppLine(text); };
  main_hooks.onTimer = [](uint32_t id) { return hostOnTimer(static_cast<int>(id)); };
  main_hooks.onDisplayChange = [] { hostOnDisplayChange(); };
  main_hooks.hostAnnounce = [] { hostOnceASecond(); };
  auto lid = std::make_shared<LidSwitchWatcher>();
  main_hooks.lidPoll = [lid] { lid->poll([](bool closed) { onLidSwitch(closed); }); };
}

}  // namespace tvl
