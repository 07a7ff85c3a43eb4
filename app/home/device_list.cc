// Registration and device-list answers, and the notice after a connect-code change reached the
// service.
#include "app/account/account_client.h"
#include "app/account/signaling_relay.h"
#include "app/core/app_settings.h"
#include "app/home/home_controller.h"
#include "app/ui/toolkit/ui_host.h"

namespace tvl {

void HomeController::onRegisterDone(const Json& answer, const std::string& error, int /*status*/) {
  if (!error.empty()) {
    accountOnline = false;
    sessionRefreshWanted = signedIn();
    viewState["deviceError"] = error;
    rebuildViewState();
    return;
  }
  if (callbacks.applyTurnServers) callbacks.applyTurnServers(answer.get("turn"));
  sessionRefreshWanted = false;
  eraseViewStateKey("deviceError");
  if (callbacks.goOnline) {
    callbacks.goOnline(relay ? relay->localUrl() : std::string(), signalingApiKey(), localDeviceName());
  }
  refreshDeviceList();
}

void HomeController::onDeviceList(const Json& answer, const std::string& error, int /*status*/) {
  viewState["loading"] = false;
  bool built = false;
  if (!error.empty()) {
    viewState["deviceError"] = error;
  } else {
    const Json list = buildDeviceList(answer);
    if (list.isNull()) {
      viewState["deviceError"] = "无法读取设备列表，请重试。";
    } else {
      built = true;
      const bool online_here = callbacks.isOnline && callbacks.isOnline();
      Json devices = Json::array();
      for (const Json& record : list.items()) {
        const std::string id = record.get("id").asString();
        if (id == settings.deviceId) continue;
        Json copy = record;
        const bool online = record.getBool("online", false) && online_here;
        copy["online"] = online;
        copy["connectable"] = online && record.getBool("connectable", false);
        copy["trusted"] = callbacks.isTrusted && callbacks.isTrusted(id);
        devices.mutableItems().push_back(std::move(copy));
      }
      viewState["devices"] = std::move(devices);
      eraseViewStateKey("deviceError");
    }
  }
  const std::string screen = currentScreen();
  if (screen == "home" || screen == "trust") rebuildViewState();
  if (built) processPendingConnectCode();
}

void HomeController::processPendingConnectCode() {
  const Json& pending = viewState.get("pendingConnectCode");
  const std::string code = pending.isString() ? pending.asString() : std::string();
  if (code.empty() || currentScreen() != "home") return;
  eraseViewStateKey("pendingConnectCode");
  setFieldText("directoryCode", code);
  connectByCode();
}

void HomeController::onConnectCodeSynced(const Json& /*answer*/, const std::string& error, int /*status*/) {
  if (!error.empty()) {
    showMessage("新连接码已保存在本机，但没能同步到服务器：" + error);
  } else {
    showMessage("已换成新的连接码，旧码已失效");
  }
}

}  // namespace tvl
