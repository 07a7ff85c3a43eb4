#include "app/core/engine_home_port.h"

#include "app/home/home_controller.h"

namespace tvl {

void HomeControllerPort::rebuildViewState() { home_->rebuildViewState(); }
void HomeControllerPort::refresh() { home_->refresh(); }
void HomeControllerPort::refreshDevices() { home_->refreshDevices(); }
void HomeControllerPort::showFailure(const std::string& text) { home_->showFailure(text); }
void HomeControllerPort::onCallEnded(bool lost) { home_->onCallEnded(lost); }
void HomeControllerPort::closeHostPairing() { home_->closeHostPairing(); }
void HomeControllerPort::onServerDisconnected(bool wasInCall) { home_->onServerDisconnected(wasInCall); }
void HomeControllerPort::setPeerName(const std::string& name) { home_->setPeerName(name); }
void HomeControllerPort::showHostPairing(const std::string& pin, bool fixed) { home_->showHostPairing(pin, fixed); }
void HomeControllerPort::showPairingScreen() { home_->showPairingScreen(); }
void HomeControllerPort::showPairError() { home_->showPairError(); }
void HomeControllerPort::goHome() { home_->goHome(); }
std::string HomeControllerPort::pairingPin() const { return home_->pairingPin(); }
void HomeControllerPort::requestSessionRefresh() { home_->requestSessionRefresh(); }
void HomeControllerPort::savePairingCode(const std::string& code) {
  home_->handleAction("savePairingCode", Json(code));
}

}  // namespace tvl
