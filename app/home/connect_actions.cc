// Calling a device from its card or by its connect code, the controller's PIN entry, and the PIN
// this machine expects as a host.
#include <limits.h>

#include "app/account/account_client.h"
#include "app/core/app_log.h"
#include "app/core/app_settings.h"
#include "app/core/crypto_util.h"
#include "app/home/home_controller.h"
#include "app/home/local_settings.h"
#include "app/ui/pages/connect_code.h"

namespace tvl {

void HomeController::connectDevice(const std::string& action, const Json& payload) {
  const Json record = action == "connect" ? payload : currentPeerDevice;
  if (record.isNull() || !(callbacks.isOnline && callbacks.isOnline())) {
    viewState["error"] = "设备尚未上线，请刷新设备列表后重试。";
    navigate("failed");
    return;
  }
  currentPeerDevice = record;
  viewState["connectingDeviceID"] = record.get("id").asString();
  const Json& name = record.get("name");
  viewState["peerName"] = name.isString() ? name.asString() : std::string("远程电脑");
  viewState["peerTrusted"] = record.getBool("trusted", false);
  const Json& peer = record.get("peer_id");
  // Truncated like any 32-bit read of the number; one outside the range (or NaN) reads as 0.
  const double raw_peer = peer.isNumber() ? peer.number() : 0;
  const int peer_id = raw_peer > INT_MIN - 1.0 && raw_peer < INT_MAX + 1.0 ? static_cast<int>(raw_peer) : 0;
  if (!(callbacks.isPeerReachable && callbacks.isPeerReachable(peer_id))) {
    viewState["error"] = "对方已离线，请刷新设备列表。";
    navigate("failed");
    return;
  }
  navigate("connecting");
  if (callbacks.callPeer && callbacks.callPeer(peer_id, name.asString())) return;
  viewState["error"] = "连接请求未能发出，请刷新设备列表后重试。";
  navigate("failed");
}

void HomeController::connectByCode() {
  const std::string code = trimWhitespace(fieldText("directoryCode"));
  if (!isConnectCode(code)) {
    showMessage("请输入 6 位数字连接码");
    return;
  }
  viewState["pendingDirectoryCode"] = code;
  if (!signedIn()) {
    viewState["pendingConnectCode"] = code;
    navigate("login");
    showMessage("登录后连接 " + code.substr(0, 3) + " " + code.substr(3));
    return;
  }
  if (code == localConnectCode(settings.deviceId)) {
    showMessage("这是本机的连接码");
    return;
  }
  std::vector<Json> matches;
  for (const Json& device : viewState.get("devices").items()) {
    if (deviceConnectCode(device) == code) matches.push_back(device);
  }
  if (matches.size() == 1 && matches[0].getBool("online", false) && matches[0].getBool("connectable", false) &&
      !(callbacks.isInCall && callbacks.isInCall())) {
    handleAction("connect", matches[0]);
    return;
  }
  showMessage(matches.size() >= 2 ? "连接码重复，请选择设备卡片" : matches.empty() ? "当前账号中没有此连接码" : "设备暂不可连接");
}

void HomeController::entryConnect() {
  const std::string code = trimWhitespace(fieldText("directoryCode"));
  if (!isConnectCode(code)) {
    showMessage("请输入 6 位设备连接码");
    return;
  }
  viewState["pendingDirectoryCode"] = code;
  navigate("login");
}

void HomeController::submitPin(const Json& payload) {
  std::string pin = payload.isString() && !payload.asString().empty() ? payload.asString() : fieldText("pin");
  pin = trimWhitespace(pin);
  if (!(callbacks.isInCall && callbacks.isInCall() && callbacks.isController && callbacks.isController())) {
    appLog("pairing: PIN not taken: no outgoing call");
    return;
  }
  if (isSixDigits(pin)) {
    if (callbacks.submitPairingPin) callbacks.submitPairingPin(pin);
    navigate("connecting");
    return;
  }
  viewState["error"] = "请输入 6 位数字配对码。";
  rebuildViewState();
}

std::string HomeController::pairingPin() const {
  std::optional<std::string> stored = readSettingString("PairingPin");
  const std::string pin = stored ? *stored : settings.configPairingPin;
  return isSixDigits(pin) ? pin : std::string();
}

std::string HomeController::connectCode() const {
  return localConnectCode(settings.deviceId);
}

}  // namespace tvl
