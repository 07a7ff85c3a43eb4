// A home controller on a real main window (Xvfb), a real account client against the
// account-service fixture over HTTPS, the real relay, and the core's hooks played by FakeCore.
// Time is the test's: the controller's tick and wall clocks and the account client's wall clock.
#ifndef TESTS_APP_HOME_HOME_TEST_SUPPORT_H_
#define TESTS_APP_HOME_HOME_TEST_SUPPORT_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/account/account_client.h"
#include "app/account/signaling_relay.h"
#include "app/home/home_controller.h"
#include "app/ui/toolkit/ui_host.h"
#include "app/ui/window/native_window.h"
#include "app/ui/window/window_system.h"
#include "tests/app/account/account_test_support.h"
#include "tests/support/test_display.h"
#include "tools/account_service/account_service.h"

namespace tvl_test {

inline constexpr const char* kHomeDeviceId = "0123456789abcdef0123456789abcdef";

// The core's side of the hooks: answers from its fields, every call logged in order.
struct FakeCore {
  bool online = true;
  bool inCall = false;
  bool controller = false;
  bool reachable = true;
  bool callResult = true;
  bool clearResult = true;
  bool remoteUnlock = false;
  std::vector<std::string> trusted;
  std::vector<std::string> calls;
  tvl::Json turn;

  tvl::HomeControllerCallbacks hooks();
  bool called(const std::string& call) const;
  int count(const std::string& prefix) const;
};

std::string signInAnswer(const std::string& access, double expiresIn = 3600, const std::string& email = "ann@example.com");
tovrela_tools::ScriptedAnswer okAnswer(const std::string& body);
tovrela_tools::ScriptedAnswer errorAnswer(int status, const std::string& code);

class HomeTest : public AccountTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds the controller (after the test has set up the fakes and the account state).
  void makeController();
  // Signs the account client in with the password operation; expiresIn from now.
  void signIn(double expiresIn = 3600, const std::string& access = "access-1");
  // Answers for the requests that a signed-in start makes.
  void scriptOnlineService(const std::string& devicesJson);
  void advance(double seconds) { tick_ += seconds; wall_ += seconds; }
  bool waitForRequests(const std::string& key, size_t count);
  // Pumps the loop until the condition holds or the wait gives up.
  bool pump(const std::function<bool()>& done) { return pumpUntil(done); }
  std::string screen() const { return controller_->currentScreen(); }
  const tvl::Json& view() const { return controller_->viewState; }
  std::string message() const { return view().get("message").asString(); }
  std::string field(const std::string& id) const { return host_->textFieldValue(id); }
  void setField(const std::string& id, const std::string& text) { host_->setTextFieldValue(id, text); }
  void act(const std::string& action, const tvl::Json& payload = tvl::Json()) {
    controller_->handleAction(action, payload);
  }

  tovrela_tools::AccountServiceFixture service_;
  test_support::XvfbDisplay display_;
  std::unique_ptr<tvl::WindowSystem> system_;
  std::unique_ptr<tvl::NativeWindow> window_;
  std::unique_ptr<tvl::UiHost> host_;
  std::unique_ptr<tvl::AccountClient> account_;
  std::unique_ptr<tvl::SignalingRelay> relay_;
  std::unique_ptr<tvl::HomeController> controller_;
  FakeCore core_;
  tvl::HomeControllerSettings settings_;
  double tick_ = 1000;
  double wall_ = 1.8e9;
  bool confirm_ = true;
  std::vector<uint32_t> draws_;
  std::vector<std::string> opened_;
  tvl::HostServiceStatus service_status_;
  std::vector<bool> scripts_run_;
  bool script_result_ = true;
};

}  // namespace tvl_test

#endif  // TESTS_APP_HOME_HOME_TEST_SUPPORT_H_
