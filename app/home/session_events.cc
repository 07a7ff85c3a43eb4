// What the core's session, pairing and peer-server events change on the main window.
#include "app/home/home_controller.h"
#include "app/ui/toolkit/ui_host.h"

namespace tvl {

void HomeController::onCallEnded(bool lost) {
  const Json& name = viewState.get("peerName");
  const std::string peer = name.isString() ? name.asString() : std::string("对方电脑");
  if (!currentPeerDevice.isNull()) {
    viewState["recentDeviceID"] = currentPeerDevice.get("id").asString();
    recentDeviceUntil = now() + 30;
  }
  viewState["screen"] = "home";
  viewState["message"] = lost ? "与「" + peer + "」的连接已断开" : "已断开与「" + peer + "」的连接";
  rebuildViewState();
  if (accountOnline) refreshDeviceList();
}

void HomeController::showFailure(const std::string& text) {
  viewState["error"] = text;
  navigate("failed");
}

void HomeController::setPeerName(const std::string& name) {
  viewState["peerName"] = name.empty() ? std::string("同账号设备") : name;
}

void HomeController::showHostPairing(const std::string& pin, bool fixed) {
  viewState["pin"] = pin;
  viewState["pinFixed"] = fixed;
  viewState["hidePin"] = false;
  navigate("hostPairing");
  if (callbacks.showMainWindow) callbacks.showMainWindow();
}

void HomeController::showPairingScreen() {
  eraseViewStateKey("error");
  // The window first: activating it takes the keyboard focus, which must not leave the PIN field
  // once the field has it (keys typed in between would be lost).
  if (callbacks.showMainWindow) callbacks.showMainWindow();
  navigate("pairing");
  if (ui) ui->focusTextField("pin");
}

void HomeController::showPairError() {
  navigate("pairError");
}

void HomeController::closeHostPairing() {
  eraseViewStateKey("pin");
  eraseViewStateKey("pinFixed");
  const std::string screen = currentScreen();
  if (screen == "hostPairing" || screen == "hiddenPIN") {
    navigate("home");
  } else {
    rebuildViewState();
  }
}

void HomeController::goHome() {
  navigate("home");
  if (accountOnline) refreshDeviceList();
}

void HomeController::refreshDevices() {
  refreshDeviceList();
}

void HomeController::refresh() {
  rebuildViewState();
  refreshDeviceList();
}

void HomeController::onServerDisconnected(bool wasInCall) {
  if (wasInCall) {
    navigate("disconnected");
  } else {
    rebuildViewState();
  }
}

}  // namespace tvl
