// The home controller behind the engine code's HomePort.
#ifndef APP_CORE_ENGINE_HOME_PORT_H_
#define APP_CORE_ENGINE_HOME_PORT_H_

#include "app/core/engine_hooks.h"

namespace tvl {

class HomeController;

class HomeControllerPort : public HomePort {
 public:
  explicit HomeControllerPort(HomeController* home) : home_(home) {}

  void rebuildViewState() override;
  void refresh() override;
  void refreshDevices() override;
  void showFailure(const std::string& text) override;
  void onCallEnded(bool lost) override;
  void closeHostPairing() override;
  void onServerDisconnected(bool wasInCall) override;
  void setPeerName(const std::string& name) override;
  void showHostPairing(const std::string& pin, bool fixed) override;
  void showPairingScreen() override;
  void showPairError() override;
  void goHome() override;
  std::string pairingPin() const override;
  void requestSessionRefresh() override;
  void savePairingCode(const std::string& code) override;

 private:
  HomeController* const home_;
};

}  // namespace tvl

#endif  // APP_CORE_ENGINE_HOME_PORT_H_
