#include "app/shell/wiring.h"

#include <memory>

#include "app/core/app_config.h"
#include "app/core/app_log.h"
#include "app/core/host_service_status.h"
#include "app/core/app_mode.h"
#include "app/core/app_settings.h"
#include "app/core/call_events.h"
#include "app/core/callback_bindings.h"
#include "app/core/controller_replies.h"
#include "app/core/engine_hooks.h"
#include "app/core/engine_lifecycle.h"
#include "app/core/pairing_flow.h"
#include "app/core/pairing_session.h"
#include "app/core/session_state.h"
#include "app/core/trust_scope.h"
#include "app/core/update_schedule.h"
#include "app/host/input/input_gate.h"
#include "app/host/input/input_injector.h"
#include "app/host/lock/remote_unlock.h"
#include "app/host/lock/remote_unlock_dialog.h"
#include "app/shell/device_card.h"
#include "app/shell/pairing_code_dialog.h"
#include "app/transfer/file_browser_window.h"
#include "app/transfer/transfer_manager.h"
#include "app/ui/session/session_input.h"
#include "app/ui/session/text_send_window.h"
#include "app/ui/toolkit/popup_menu.h"
#include "app/ui/toolkit/text_field.h"
#include "app/core/host_side.h"
#include "app/core/text_protocol.h"
#include "app/account/account_client.h"
#include "app/account/signaling_relay.h"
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
#include "app/ui/session/session_privacy.h"
#include "app/ui/session/session_window.h"
#include "app/ui/window/balloon_notifier.h"
#include "app/ui/window/tray_icon.h"
#include "platform/clipboard.h"

namespace tvl {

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

void wireProgram(AppContext& app, MainWindowHooks& main_hooks) {
  wireMainWindow(app, main_hooks);
  wireHostSide(app, main_hooks);
  wireTray(app);
  wireSession(app);
  wireEngine(app, main_hooks);
}

void wireMainWindow(AppContext& app, MainWindowHooks& main_hooks) {
  main_hooks.hostMode = app.hostMode;
  main_hooks.privacyPoll = [](uint64_t now) { pollPrivacyState(now); };
  main_hooks.homeTick = [&app] {
    if (HomeController* home = app.homeController()) home->onTick();
  };
  main_hooks.logAppLine = [](const std::string& text) { logAppLine(text); };
  main_hooks.onDeactivate = [&app] {
    HomeController* home = app.homeController();
    if (home && home->view().getBool("revealDirectoryCode", false)) home->handleAction("hideDirectoryCode", Json());
  };
  main_hooks.onDpiChanged = [&app] {
    if (HomeController* home = app.homeController()) home->rebuildViewState();
  };
  main_hooks.showFailure = [&app](const std::string& text) {
    if (HomeController* home = app.homeController()) home->showFailure(text);
  };
  main_hooks.removeTray = [&app] { app.tray->reset(); };
  main_hooks.teardown = [&app] { shutdownSessionAndEngine(app.relay ? app.relay->get() : nullptr); };
}

void wireSession(AppContext& app) {
  installControllerSession(*app.system);
  app.textFieldClipboard = platform::Clipboard::open(app.system->displayName());
  if (app.textFieldClipboard) useSystemClipboardForTextFields(*app.textFieldClipboard);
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
  main_hooks.lockPoll = [] { forgetLeftInFieldOnceUnlocked(); };
}

namespace {

UpdaterOwner updaterOwner(AppContext& app) {
  UpdaterOwner owner;
  owner.window = app.mainWindow;
  owner.system = app.system;
  UiLoop* loop = app.loop;
  MainWindow* main = app.main;
  owner.postClose = [loop, main] { loop->post([main] { main->destroy(); }); };
  return owner;
}

void presentSessionWindow() {
  SessionOverlayState& s = sessionOverlay();
  if (!s.window) return;
  s.window->show(true);
  s.window->activate();
  fitVideoSurface();
  refreshSessionOverlay();
  if (s.videoSurface && s.videoSurface->visible()) s.videoSurface->setFocus();
}

}  // namespace

void wireEngine(AppContext& app, MainWindowHooks& main_hooks) {
  EngineHooks& h = engineHooks();
  MainWindow* main = app.main;
  NativeWindow* window = app.mainWindow;
  WindowSystem* system = app.system;
  h.logAppLine = [](const std::string& text) { logAppLine(text); };
  h.setStatusText = [](const std::string& text) { setStatusText(text); };
  h.showMainWindow = [main] { main->show(); };
  h.hideMainWindow = [window] { window->hide(); };
  h.enableMainWindow = [window] { window->setEnabled(true); };
  h.isMainWindowVisible = [window] { return window->visible(); };
  h.messageBox = [window, system](const std::string& title, const std::string& text, MessageBoxIcon) {
    messageBox(window, *system, text, title, MessageBoxButtons::kOk);
  };
  h.trayBalloon = [&app](const std::string& title, const std::string& text) {
    if (app.balloon) app.balloon->show(title, text);
  };
  h.pairingCodeDialog = [window, system](const std::string& pin, bool edit) -> std::optional<std::string> {
    std::string code = pin;
    if (showPairingCodeDialog(*system, window, edit, &code) != 1) return std::nullopt;
    return code;
  };
  h.showForcedUpdateDialog = [&app, main, system] {
    UpdateScheduleState& update = updateScheduleState();
    if (!update.updateRequired) return;
    const UpdaterOwner owner = updaterOwner(app);
    showForcedUpdateDialog(*system, *main, update.minimumVersion, &update.updaterRunning, sessionState().inCall,
                           [owner] { installRequiredUpdate(owner, [] { onForcedUpdaterClosed(); }); });
  };
  h.installUpdateWithUi = [&app] { installUpdateWithUi(updaterOwner(app)); };

  h.createSessionWindow = [system](const std::string& name) { return createSessionWindow(*system, name); };
  h.destroySessionWindow = [] { destroySessionWindow(); };
  h.sessionWindowExists = [] { return sessionOverlay().window != nullptr; };
  h.presentSessionWindow = [] { presentSessionWindow(); };
  h.fitVideoSurface = [] { fitVideoSurface(); };
  h.refreshSessionOverlay = [] { refreshSessionOverlay(); };
  h.setGrabAllowed = [](bool allowed) { sessionOverlay().grabAllowed = allowed; };
  h.videoSurfaceWindow = []() -> HalvoWindowHandle {
    const SessionOverlayState& s = sessionOverlay();
    return s.videoSurface ? s.videoSurface->id() : 0;
  };
  h.startKeyGrab = [] { startKeyGrab(); };
  h.endControllerInput = [](const char* reason) {
    closeTextSendWindow();
    if (keyGrabber().stop) keyGrabber().stop();
    releaseStuckKeys(reason);
    sessionInput().subclassed = false;
  };
  h.releaseStuckKeys = [](const char* reason) { releaseStuckKeys(reason); };
  h.endSessionInput = [] { endSessionInput(); };
  h.syncCapsLock = [] { syncCapsLock(); };
  h.queryPrivacyState = [] { queryPrivacyState(); };
  h.clearControllerPrivacy = [] { sessionOverlay().privacy = PrivacyView(); };
  h.beginControllerSession = [] { beginControllerSession(); };

  h.saveDeviceCardPicture = [](const Thumbnail& thumbnail, const std::string& device) {
    saveDeviceCardPicture(thumbnail, device);
  };
  h.queryHostServiceRunning = [] { return hostServiceStatus().running; };
  // The trust scope is the signed-in account's.
  setAccountSessionReader([&app]() -> std::optional<Json> {
    if (!app.account || !*app.account) return std::nullopt;
    return (*app.account)->session;
  });
  // "file:", "clip:" and "fs:" texts of an authorised session go to the transfer service.
  textRouterHooks().transfer = [](std::string_view text) {
    TransferManager* transfer = transferManager();
    return transfer != nullptr && transfer->handleMessage(std::string(text));
  };

  SessionHooks& session = sessionHooks();
  session.endSession = [] { endCallConfirmed(); };
  session.remoteAudioMuted = [] { return sessionState().remoteAudioMuted; };
  session.setRemoteAudioMuted = [](bool muted) {
    sessionState().remoteAudioMuted = muted;
    applyRemoteAudioMute();
  };
  trayHooks().checkForUpdatesManually = [] { checkForUpdatesManually(); };
  trayHooks().signedIn = [] { return sessionState().online; };

  main_hooks.call = [] {
    const SessionState& s = sessionState();
    CallSnapshot call;
    call.inCall = s.inCall;
    call.isController = s.isController;
    call.transportUp = s.transportUp;
    call.authorised = s.authorised;
    call.connectDeadline = s.connectDeadline;
    return call;
  };
  main_hooks.pairingTick = [](uint64_t now) { pairingSession().tick(now); };
  main_hooks.hangUp = [] { hangUp(); };
  main_hooks.engineRetry = [](uint64_t) { engineTick(); };
  main_hooks.controllerSteps = [](uint64_t) { updateTick(); };
  main_hooks.transferStep = [] {
    if (TransferManager* transfer = transferManager()) transfer->onTick();
  };
}

HomeControllerCallbacks homeControllerHooks(AppContext& app) {
  HomeControllerCallbacks hooks;
  MainWindow* main = app.main;
  WindowSystem* system = app.system;
  NativeWindow* window = app.mainWindow;
  hooks.goOnline = [](const std::string& url, const std::string& key, const std::string& name) {
    return startEngineFromHome(url, key, name);
  };
  hooks.goOffline = [] { goOffline(); };
  hooks.callPeer = [](int peer, const std::string& name) { return placeCall(peer, name); };
  hooks.endSession = [] { hangUp(); };
  hooks.submitPairingPin = [](const std::string& pin) { pairingSession().submitPin(pin); };
  hooks.clearTrustedDevices = [] { return clearPairingRecords(); };
  hooks.trustedDeviceIds = [] { return trustedDeviceIds(); };
  hooks.isTrusted = [](const std::string& device) { return isPeerTrusted(device); };
  hooks.isOnline = [] { return onlineOrParked(sessionState().online, sessionState().parked); };
  hooks.isInCall = [] { return sessionState().inCall; };
  hooks.isController = [] { return sessionState().isController; };
  hooks.isPeerReachable = [](int peer) {
    const SessionState& s = sessionState();
    std::vector<int> numbers;
    for (const OnlinePeer& online : s.onlinePeers) numbers.push_back(online.number);
    return peerReachable(peer, numbers, s.parked, s.online);
  };
  hooks.showMainWindow = [main] { main->show(); };
  hooks.copyToClipboard = [](const std::string& text) { setClipboardText(text); };
  hooks.setStatusText = [](const std::string& text) {
    if (sessionState().inCall && sessionState().isController && sessionOverlay().window) {
      showToast(text);
    } else {
      setStatusText(text);
    }
  };
  hooks.checkForUpdates = [window, system] {
    if (isHostMode()) {
      messageBox(window, *system, "请从桌面的应用菜单打开 Tovrela，然后在本机设置中检查更新。", "软件更新",
                 MessageBoxButtons::kOk);
      return;
    }
    checkForUpdatesManually();
  };
  hooks.editPairingCode = [](bool edit) { editPairingCode(edit); };
  hooks.applyTurnServers = [](const Json& turn) { applyAccountTurnCredentials(turn, &appConfig()); };
  hooks.refreshTray = [](bool) { updateTrayIcon(); };
  hooks.editRemoteUnlock = [&app, window, system] {
    if (!showRemoteUnlockDialog(*system, window)) return;
    if (HomeController* home = app.homeController()) {
      home->showMessage(remoteUnlockNotice(hasRemoteUnlockSecret(), isHostServiceRunning(), isRunningAsSystem()));
    }
  };
  hooks.chooseReceiveDirectory = [] {
    auto& choose = callbackBindingHooks().chooseReceiveDirectory;
    if (choose) choose();
  };
  hooks.hasRemoteUnlockSecret = [] { return hasRemoteUnlockSecret(); };
  hooks.receiveDirectoryLabel = [] { return receiveDirectoryLabel(); };
  return hooks;
}

void shutdownSessionAndEngine(SignalingRelay* relay) {
  SessionState& s = sessionState();
  // The host's session ends first: the relay's stop waits for its handlers, a stuck one for
  // seconds, and the privacy screen's end and the lock do not wait with it.
  if (!s.isController) hostSessionCleanup("exit");
  finishAutoLockAtExit();
  if (relay) relay->stop();
  if (TransferManager* transfer = transferManager()) transfer->shutdown();
  resetPairing();
  s.transportUp = false;
  s.engineWanted = false;
  revokeHostInput();
  endSessionInput();
  InputInjector::releaseHeldInput("cleanup");
  detachRemoteVideo();
  destroySessionWindow();
  destroyEngine();
  s.inCall = false;
  s.online = false;
  s.peerId.clear();
  s.peerNumber = -1;
  s.onlinePeers.clear();
}

}  // namespace tvl
