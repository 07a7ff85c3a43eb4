// The controller's object, its view model, start-up, the tick and navigation.
#include "app/home/home_controller.h"

#include <sys/random.h>
#include <time.h>

#include <utility>

#include "app/account/account_client.h"
#include "app/core/app_settings.h"
#include "app/core/tick_clock.h"
#include "app/home/local_settings.h"
#include "app/home/service_script.h"
#include "app/ui/pages/connect_code.h"
#include "app/ui/pages/main_scene.h"
#include "app/ui/toolkit/popup_menu.h"
#include "app/ui/toolkit/ui_host.h"
#include "platform/os_version.h"

namespace tvl {

HomeControllerEnvironment defaultHomeControllerEnvironment(UiHost* ui) {
  HomeControllerEnvironment env;
  env.tickSeconds = [] { return static_cast<double>(tickCountMs()) / 1000.0; };
  env.wallClock = [] {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
  };
  env.confirmNewConnectCode = [ui] {
    NativeWindow* owner = ui ? ui->window() : nullptr;
    if (!owner) return false;
    return messageBox(owner, owner->system(),
                      "换一个新的本机连接码？\n\n旧的码会立即失效，已经知道旧码的人将无法再用它找到这台电脑。", "重新生成连接码",
                      MessageBoxButtons::kOkCancel) == kIdOk;
  };
  env.randomDraw = [](uint32_t* value) {
    return getrandom(value, sizeof(*value), 0) == static_cast<ssize_t>(sizeof(*value));
  };
  env.shellOpen = [](const std::string& path) { shellOpen(path); };
  env.queryHostService = [] { return hostServiceStatus(); };
  env.runServiceScript = [](bool install) { return runServiceScript(executableDirectory(), install); };
  env.osVersion = [] { return platform::osVersionName(); };
  return env;
}

bool isPlausibleEmail(const std::string& text) {
  return !text.empty() && text.find('@') != std::string::npos && text.find('.') != std::string::npos;
}

HomeController::HomeController(UiHost* ui_host, AccountClient* account_client, SignalingRelay* signaling_relay,
                               HomeControllerCallbacks hooks, HomeControllerSettings start_settings,
                               HomeControllerEnvironment environment)
    : viewState(Json{{"screen", "home"}, {"devices", Json::array()}}),
      ui(ui_host),
      account(account_client),
      relay(signaling_relay),
      callbacks(std::move(hooks)),
      settings(std::move(start_settings)),
      env(std::move(environment)) {
  if (ui) {
    ui->setActionCallback([this](const std::string& action, const Json& payload) { handleAction(action, payload); });
  }
  if (account) account->onSessionChanged = [this] { onSessionChanged(); };
}

HomeController::HomeController(UiHost* ui_host, AccountClient* account_client, SignalingRelay* signaling_relay,
                               HomeControllerCallbacks hooks, HomeControllerSettings start_settings)
    : HomeController(ui_host, account_client, signaling_relay, std::move(hooks), std::move(start_settings),
                     defaultHomeControllerEnvironment(ui_host)) {}

HomeController::~HomeController() {
  if (ui) ui->setActionCallback(nullptr);
  if (account) account->onSessionChanged = nullptr;
}

double HomeController::now() const {
  return env.tickSeconds();
}

bool HomeController::signedIn() const {
  return account && account->isSignedIn();
}

std::string HomeController::signalingApiKey() const {
  if (!account) return {};
  const Json& key = account->session.get("signaling").get("api_key");
  return key.isString() ? key.asString() : std::string();
}

double HomeController::sessionExpiresAt() const {
  if (!account) return 0;
  const Json& expiry = account->session.get("expires_at");
  return expiry.isNumber() ? expiry.number() : 0;
}

std::string HomeController::fieldText(const char* id) const {
  return ui ? ui->textFieldValue(id) : std::string();
}

void HomeController::setFieldText(const char* id, const std::string& text) {
  if (ui) ui->setTextFieldValue(id, text);
}

std::string HomeController::currentScreen() const {
  const Json& screen = viewState.get("screen");
  return screen.isString() ? screen.asString() : std::string("login");
}

void HomeController::eraseViewStateKey(const char* key) {
  if (viewState.isObject()) viewState.mutableMembers().erase(key);
}

void HomeController::showMessage(const std::string& text) {
  viewState["message"] = text;
  rebuildViewState();
}

void HomeController::rebuildViewState() {
  if (hostServiceStatus.isNull() || now() - hostServiceCheckedAt > 5) refreshHostServiceStatus();

  viewState["deviceName"] = localDeviceName();
  viewState["deviceId"] = settings.deviceId;
  viewState["localCode"] = localConnectCode(settings.deviceId);
  if (recentDeviceUntil <= 0) eraseViewStateKey("recentDeviceID");

  const Json& user = account ? account->session.get("user") : Json::object();
  viewState["user"] = user.isObject() ? user : Json::object();

  const bool online = callbacks.isOnline && callbacks.isOnline();
  viewState["online"] = online;
  if (!online) {
    Json devices = Json::array();
    for (const Json& device : viewState.get("devices").items()) {
      Json copy = device;
      copy["online"] = false;
      copy["connectable"] = false;
      devices.mutableItems().push_back(std::move(copy));
    }
    viewState["devices"] = std::move(devices);
  }

  viewState["inCall"] = callbacks.isInCall && callbacks.isInCall();
  viewState["appVersion"] = settings.appVersion;
  viewState["fixedPin"] = pairingPin();
  viewState["allowAccess"] = readSettingBool("AllowAccess", false);
  viewState["launchAtLogin"] = launchAtLoginEnabled();
  viewState["autoLockOnEnd"] = readSettingBool("AutoLockOnEnd", false);
  viewState["remoteUnlock"] = callbacks.hasRemoteUnlockSecret && callbacks.hasRemoteUnlockSecret();
  if (callbacks.receiveDirectoryLabel) {
    viewState["recvDir"] = callbacks.receiveDirectoryLabel();
  } else {
    eraseViewStateKey("recvDir");
  }
  viewState["hostService"] = hostServiceStatus;
  viewState["logDir"] = settings.logFolder;

  Json trusted = Json::array();
  if (callbacks.trustedDeviceIds) {
    if (!viewState.get("devices").isArray()) viewState["devices"] = Json::array();
    for (const std::string& id : callbacks.trustedDeviceIds()) {
      std::string name = id;
      for (const Json& device : viewState.get("devices").items()) {
        const Json& device_id = device.get("id");
        if (device_id.isString() && device_id.asString() == id) name = device.get("name").asString();
      }
      trusted.mutableItems().push_back(Json{{"id", id}, {"name", name}, {"detail", "已完成设备配对 · 可随时撤销"}});
    }
  }
  viewState["trusted"] = std::move(trusted);

  if (!ui) return;
  UiScene scene;
  scene.background = "subtle";
  buildMainScene(scene, viewState);
  ui->setScene(scene);
}

void HomeController::start() {
  if (!signedIn()) {
    navigate("entry");
    return;
  }
  navigate("home");
  accountOnline = false;
  if (sessionExpiresAt() > env.wallClock() + 120) {
    registerDevice();
    return;
  }
  lastSessionRefreshAt = now();
  account->refreshSession(
      [this](const Json& answer, const std::string& error, int status) { onStartRefreshDone(answer, error, status); });
}

void HomeController::onStartRefreshDone(const Json& answer, const std::string& error, int /*status*/) {
  if (!error.empty()) {
    viewState["deviceError"] = error;
    sessionRefreshWanted = signedIn();
    navigate("home");
    return;
  }
  if (!answer.isNull()) registerDevice();
}

void HomeController::navigate(const std::string& screen) {
  std::string target = screen;
  if (target == "home" && !signedIn()) target = "entry";
  if (target != currentScreen()) {
    eraseViewStateKey("revealDirectoryCode");
    clearPasswordFields();
    if (target != "resetPassword") resetToken.clear();
  }
  viewState["screen"] = target;
  eraseViewStateKey("message");
  rebuildViewState();
}

void HomeController::onTick() {
  const double t = now();
  if (viewState.getBool("revealDirectoryCode", false) && t >= directoryCodeHideAt) {
    handleAction("hideDirectoryCode", Json());
  }
  if (accountOnline && !signedIn()) {
    if (callbacks.goOffline) callbacks.goOffline();
    accountOnline = false;
    return;
  }
  if (!signedIn() && isRunningAsSystem() && t - lastStoredSessionCheckAt > 10) {
    lastStoredSessionCheckAt = t;
    if (account && account->reloadStoredSession() && signedIn()) {
      navigate("home");
      registerDevice();
      return;
    }
  }
  if (sessionRefreshWanted && !accountOnline && signedIn() && t - lastScheduledRefreshAt > 15) {
    sessionRefreshWanted = false;
    lastScheduledRefreshAt = t;
    account->refreshSession([this](const Json& answer, const std::string& error, int status) {
      onScheduledRefreshDone(answer, error, status);
    });
  }
  if (recentDeviceUntil > 0 && t >= recentDeviceUntil) {
    recentDeviceUntil = 0;
    if (currentScreen() == "home") rebuildViewState();
  }
  if (accountOnline && t - lastDevicePollAt > 20) {
    lastDevicePollAt = t;
    refreshDeviceList();
    account->sendHeartbeat(deviceRegistrationBody(), [](const Json&, const std::string&, int) {});
  }
  const double margin = isRunningAsSystem() ? 60 : 120;
  if (accountOnline && !sessionRefreshInFlight && sessionExpiresAt() < env.wallClock() + margin &&
      t - lastSessionRefreshAt > 30) {
    sessionRefreshInFlight = true;
    lastSessionRefreshAt = t;
    const std::string key = signalingApiKey();
    account->refreshSession([this, key](const Json& answer, const std::string& error, int) {
      onEarlyRefreshDone(answer, error, key);
    });
  }
  if (!viewState.get("resendRemaining").isNull() && t - lastResendStepAt >= 1) {
    lastResendStepAt = t;
    const Json& remaining = viewState.get("resendRemaining");
    const int n = remaining.isNumber() ? static_cast<int>(remaining.number()) : 0;
    const std::string screen = currentScreen();
    const bool code_page =
        screen == "resetCode" || (screen == "login" && viewState.get("emailStage").asString() == "code");
    if (n - 1 > 0 && code_page) {
      viewState["resendRemaining"] = n - 1;
      rebuildViewState();
    } else {
      eraseViewStateKey("resendRemaining");
      if (code_page) rebuildViewState();
    }
  }
}

void HomeController::onScheduledRefreshDone(const Json& answer, const std::string& error, int /*status*/) {
  if (error.empty() && !answer.isNull()) {
    if (!accountOnline) registerDevice();
    return;
  }
  sessionRefreshWanted = signedIn();
}

void HomeController::onEarlyRefreshDone(const Json& /*answer*/, const std::string& error, const std::string& oldKey) {
  sessionRefreshInFlight = false;
  if (!error.empty()) return;
  if (signalingApiKey() == oldKey) return;
  if (callbacks.goOffline) callbacks.goOffline();
  registerDevice();
}

void HomeController::onSessionChanged() {
  if (signedIn() || !accountOnline) return;
  if (callbacks.goOffline) callbacks.goOffline();
  accountOnline = false;
  ++requestGeneration;
  resetToken.clear();
  clearPasswordFields();
  currentPeerDevice = Json();
  viewState = Json{{"screen", "home"}, {"devices", Json::array()}};
  rebuildViewState();
}

void HomeController::requestSessionRefresh() {
  if (!signedIn()) return;
  accountOnline = false;
  sessionRefreshWanted = true;
  lastScheduledRefreshAt = now();
}

void HomeController::clearPasswordFields() {
  setFieldText("password", "");
  setFieldText("confirmPassword", "");
}

}  // namespace tvl
