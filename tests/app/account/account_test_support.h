// Shared pieces of the account tests: a test authority that the HTTPS routine trusts, certificates
// it issues, and pumping the UI loop until a condition holds.
#ifndef TESTS_APP_ACCOUNT_ACCOUNT_TEST_SUPPORT_H_
#define TESTS_APP_ACCOUNT_ACCOUNT_TEST_SUPPORT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/user_context.h"
#include "app/ui/window/ui_loop.h"
#include "tests/support/temp_known_folders.h"
#include "tools/account_service/account_service.h"
#include "tools/routing_proxy/test_certificate.h"

namespace tvl_test {

// Plays an ordinary account (the default) or root acting for a console user.
class FakeUserContext : public platform::UserContext {
 public:
  bool isRunningAsSystem() override { return root; }
  std::optional<std::string> consoleUserConfigFolder() override {
    if (consoleFolder.empty()) return std::nullopt;
    return consoleFolder;
  }
  bool root = false;
  std::string consoleFolder;
};

// An answer the service holds back until release(): a request in flight for as long as a test
// needs one. The handler keeps what it waits on, so it may still wake after the test has ended.
class HeldAnswer {
 public:
  explicit HeldAnswer(tovrela_tools::ScriptedAnswer answer);
  ~HeldAnswer() { release(); }
  HeldAnswer(const HeldAnswer&) = delete;
  HeldAnswer& operator=(const HeldAnswer&) = delete;

  // For AccountServiceFixture::handle.
  tovrela_tools::AccountServiceFixture::Handler handler() const;
  void release();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;  // guarded by mutex
    tovrela_tools::ScriptedAnswer answer;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Known folders in a temporary place, a test authority named by TOVRELA_EXTRA_CA_FILE, a server
// certificate for 127.0.0.1 from it, and a UI loop that postToUi reaches.
class AccountTest : public test_support::TempKnownFolders {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the loop until `done` holds; false after `timeout`.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::string pki_;
  tovrela_tools::TestAuthority authority_;
  tovrela_tools::TestCertificate serverCert_;
  std::unique_ptr<tvl::UiLoop> loop_;
  FakeUserContext user_;
};

}  // namespace tvl_test

#endif  // TESTS_APP_ACCOUNT_ACCOUNT_TEST_SUPPORT_H_
