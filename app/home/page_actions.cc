// The single entry of page actions, and the navigation, settings, code-display and access
// handlers; the shared registration and device-list requests; saving the settings form.
#include <stdio.h>
#include <sys/stat.h>

#include "app/account/account_client.h"
#include "app/account/signaling_relay.h"
#include "app/core/app_settings.h"
#include "app/core/crypto_util.h"
#include "app/home/home_controller.h"
#include "app/home/local_settings.h"
#include "app/ui/pages/connect_code.h"
#include "app/ui/toolkit/ui_scene.h"
#include "platform/os_version.h"

namespace tvl {

namespace {

bool isOneOf(const std::string& value, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (value == name) return true;
  }
  return false;
}

size_t utf16Length(const std::string& text) {
  return utf8ToWide(text).size();
}

}  // namespace

void HomeController::handleAction(const std::string& action, const Json& payload) {
  if (handleAccountAction(action, payload)) return;

  if (action == "navigate") {
    ++requestGeneration;
    resetToken.clear();
    const std::string target = payload.isString() ? payload.asString() : std::string("home");
    if (signedIn() || isOneOf(target, {"home", "entry", "settings", "permissions", "trust", "help", "paused"})) {
      navigate(target);
    } else {
      navigate("login");
    }
  } else if (action == "openLogin") {
    eraseViewStateKey("error");
    navigate("login");
  } else if (action == "closeLogin") {
    closeLogin();
  } else if (action == "logout") {
    logout();
  } else if (action == "checkUpdates") {
    if (callbacks.checkForUpdates) callbacks.checkForUpdates();
  } else if (action == "saveSettings") {
    saveSettings(fieldText("name"), pairingPin());
  } else if (action == "savePairingCode") {
    const std::string pin = payload.isString() ? payload.asString() : std::string();
    if (isSixDigits(pin)) saveSettings(deviceNameUtf8(), pin);
  } else if (action == "viewPairingCode" || action == "editPairingCode") {
    if (callbacks.editPairingCode) callbacks.editPairingCode(action == "editPairingCode" || pairingPin().empty());
  } else if (action == "editRemoteUnlock") {
    if (callbacks.editRemoteUnlock) callbacks.editRemoteUnlock();
    rebuildViewState();
  } else if (action == "recvDir") {
    if (callbacks.chooseReceiveDirectory) callbacks.chooseReceiveDirectory();
    rebuildViewState();
  } else if (action == "toggleAccess" || action == "pause") {
    toggleAccess(action, payload);
  } else if (action == "toggleAutoLock") {
    const bool lock = payload.isBool() ? payload.boolValue() : payload.isNumber() && payload.number() != 0;
    writeAutoLockOnEnd(lock);
    showMessage(lock ? "已开启：远程结束后自动锁屏" : "已关闭：远程结束后不再锁屏");
  } else if (action == "toggleLogin") {
    const bool enable = payload.isBool() ? payload.boolValue() : payload.isNumber() && payload.number() != 0;
    showMessage(setLaunchAtLogin(enable) ? "自动启动设置已保存" : "无法保存自动启动设置，请检查自动启动文件夹的权限。");
  } else if (action == "logs") {
    mkdir(settings.logFolder.c_str(), 0755);
    if (env.shellOpen) env.shellOpen(settings.logFolder);
  } else if (action == "revealApp") {
    if (env.shellOpen) env.shellOpen(executableDirectory());
  } else if (action == "revealDirectoryCode" || action == "hideDirectoryCode") {
    viewState["revealDirectoryCode"] =
        action == "revealDirectoryCode" ? !viewState.getBool("revealDirectoryCode", false) : false;
    directoryCodeHideAt = now() + 30;
    rebuildViewState();
  } else if (action == "copyDirectoryCode") {
    if (callbacks.copyToClipboard) callbacks.copyToClipboard(localConnectCode(settings.deviceId));
    showMessage("本机连接码已复制");
  } else if (action == "regenerateCode") {
    regenerateCode();
  } else if (action == "connect" || action == "retryCall") {
    connectDevice(action, payload);
  } else if (action == "connectCode") {
    connectByCode();
  } else if (action == "entryConnect") {
    entryConnect();
  } else if (action == "cancelCall" || action == "endCall") {
    if (callbacks.endSession) callbacks.endSession();
    navigate(action == "cancelCall" ? "home" : "ended");
  } else if (action == "submitPIN") {
    submitPin(payload);
  } else if (action == "showPIN") {
    navigate(viewState.get("pin").asString().empty() ? "home" : "hostPairing");
  } else if (action == "hidePIN") {
    const bool in_call = callbacks.isInCall && callbacks.isInCall();
    if (in_call && !viewState.get("pin").asString().empty()) {
      const bool hidden = viewState.getBool("hidePin", false);
      viewState["hidePin"] = !hidden;
      navigate(hidden ? "hostPairing" : "hiddenPIN");
    } else {
      navigate("home");
    }
  } else if (action == "copyPIN") {
    const std::string pin = viewState.get("pin").asString();
    if (!pin.empty() && callbacks.copyToClipboard) callbacks.copyToClipboard(pin);
    showMessage(pin.empty() ? "当前没有待提供的配对码" : "配对码已复制");
  } else if (action == "clearTrust") {
    if (callbacks.clearTrustedDevices && callbacks.clearTrustedDevices()) {
      navigate("cleared");
    } else {
      navigate("trust");
      showMessage("清除配对记录失败，请检查当前用户对程序设置存储的访问权限后重试。");
    }
  } else if (action == "installService" || action == "uninstallService") {
    installService(action == "installService");
  } else if (action == "checkPermissions") {
    refreshHostServiceStatus();
    navigate("permissions");
  }
}

void HomeController::closeLogin() {
  ++requestGeneration;
  if (account) account->cancelSignIn();
  resetToken.clear();
  clearPasswordFields();
  eraseViewStateKey("resendRemaining");
  for (const char* key : {"authBusy", "emailBusy", "error", "emailInputError", "emailStage", "pendingConnectCode"}) {
    eraseViewStateKey(key);
  }
  if (signedIn()) {
    navigate(currentScreen() == "setPassword" ? "security" : "home");
  } else {
    navigate("home");
  }
}

void HomeController::logout() {
  ++requestGeneration;
  resetToken.clear();
  clearPasswordFields();
  eraseViewStateKey("resendRemaining");
  if (callbacks.goOffline) callbacks.goOffline();
  accountOnline = false;
  if (account) account->signOut();
  currentPeerDevice = Json();
  viewState = Json{{"screen", "login"}, {"devices", Json::array()}};
  navigate("entry");
}

void HomeController::toggleAccess(const std::string& action, const Json& payload) {
  bool allow = false;
  if (action == "pause") {
    allow = !readSettingBool("AllowAccess", false);
  } else {
    allow = payload.isBool() ? payload.boolValue() : payload.isNumber() && payload.number() != 0;
  }
  writeAllowAccess(allow);
  if (callbacks.refreshTray) callbacks.refreshTray(allow);
  const bool hosting =
      callbacks.isInCall && callbacks.isInCall() && !(callbacks.isController && callbacks.isController());
  if (allow) {
    if (currentScreen() == "paused") {
      navigate("settings");
    } else {
      rebuildViewState();
    }
  } else {
    if (hosting && callbacks.endSession) callbacks.endSession();
    if (action == "pause") {
      navigate("paused");
    } else {
      rebuildViewState();
    }
  }
  if (accountOnline && account) {
    account->sendHeartbeat(deviceRegistrationBody(), [](const Json&, const std::string&, int) {});
  }
}

void HomeController::regenerateCode() {
  if (!env.confirmNewConnectCode || !env.confirmNewConnectCode()) return;
  // The message box ran a nested loop: everything is read again now.
  const std::string current = localConnectCode(settings.deviceId);
  std::string candidate = current;
  // A failing generator leaves the code as it is rather than looping for ever.
  for (int attempt = 0; attempt < 16 && candidate == current; ++attempt) {
    uint32_t draw = 0;
    if (!env.randomDraw || !env.randomDraw(&draw)) break;
    char text[8];
    snprintf(text, sizeof(text), "%06u", static_cast<unsigned>(draw % 1000000u));
    candidate = text;
  }
  if (candidate == current) return;
  writeSettingString("ConnectCode", candidate);
  if (accountOnline && account) {
    account->registerDevice(deviceRegistrationBody(), [this](const Json& answer, const std::string& error, int status) {
      onConnectCodeSynced(answer, error, status);
    });
  } else {
    showMessage("已换成新的连接码；登录后同步给你的其他电脑");
  }
}

void HomeController::registerDevice() {
  lastDevicePollAt = 0;
  lastSessionRefreshAt = now();
  sessionRefreshInFlight = false;
  std::string error;
  if (relay && relay->start(settings.accountBaseUrl, &error)) {
    accountOnline = true;
    Json body = deviceRegistrationBody();
    body["request_turn"] = true;
    account->registerDevice(body, [this](const Json& answer, const std::string& error_text, int status) {
      onRegisterDone(answer, error_text, status);
    });
    return;
  }
  accountOnline = false;
  sessionRefreshWanted = true;
  viewState["deviceError"] = error;
  navigate("home");
}

Json HomeController::deviceRegistrationBody() const {
  std::string os_version = env.osVersion ? env.osVersion() : platform::osVersionName();
  if (os_version.size() > 63) os_version.resize(63);
  return Json{
      {"allow_access", readSettingBool("AllowAccess", false) && !pairingPin().empty()},
      {"connect_code", localConnectCode(settings.deviceId)},
      {"device_id", settings.deviceId},
      {"input_permission", true},
      {"name", deviceNameUtf8()},
      {"os_version", os_version},
      {"platform", kDevicePlatform},
      {"screen_permission", true},
  };
}

void HomeController::refreshDeviceList() {
  if (!signedIn()) return;
  viewState["loading"] = true;
  account->fetchDevices(
      [this](const Json& answer, const std::string& error, int status) { onDeviceList(answer, error, status); });
}

std::string HomeController::deviceNameUtf8() const {
  return localDeviceName();
}

void HomeController::saveSettings(const std::string& entered_name, const std::string& entered_pin) {
  const std::string name = trimWhitespace(entered_name);
  const std::string pin = trimWhitespace(entered_pin);
  if (name.empty() || utf16Length(entered_name) > 80) {
    showMessage("请输入 1–80 个字符的设备名称。");
    return;
  }
  if (!pin.empty() && !isSixDigits(pin)) {
    showMessage("配对码必须是 6 位数字。清空后本机无法被连接。");
    return;
  }
  const bool name_changed = name != localDeviceName();
  const bool pin_changed = pin != pairingPin();
  if (!writeSettingString("PairingPin", pin)) {
    showMessage("配对码保存失败，请重试。");
    return;
  }
  writeSettingString("DeviceName", name);
  if (pin_changed && callbacks.isInCall && callbacks.isInCall() &&
      !(callbacks.isController && callbacks.isController()) && callbacks.endSession) {
    callbacks.endSession();
  }
  showMessage("设置已保存");
  if (signedIn()) {
    account->registerDevice(deviceRegistrationBody(), [this, name, name_changed](const Json& answer,
                                                                                 const std::string& error, int) {
      onDeviceUpdated(answer, error, name, name_changed);
    });
  }
}

void HomeController::onDeviceUpdated(const Json& /*answer*/, const std::string& error, const std::string& name,
                                     bool nameChanged) {
  viewState["message"] = error.empty() ? std::string("设置已保存") : error;
  if (!nameChanged || !error.empty()) {
    rebuildViewState();
    return;
  }
  if (!(callbacks.isOnline && callbacks.isOnline()) || (callbacks.isInCall && callbacks.isInCall())) {
    rebuildViewState();
    return;
  }
  if (callbacks.goOffline) callbacks.goOffline();
  if (callbacks.goOnline) callbacks.goOnline(relay ? relay->localUrl() : std::string(), signalingApiKey(), name);
  rebuildViewState();
}

}  // namespace tvl
