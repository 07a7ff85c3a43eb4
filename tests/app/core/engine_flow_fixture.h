// The engine code's surroundings for tests: an injected clock, a queue in place of the UI
// thread's event posts, a recording home controller, window hooks that record what they are asked,
// the real host side over a recording library and host system, the real transfer service without
// a clipboard, a recording input backend, private known folders and settings, and clean
// process-wide state before and after every test.
#ifndef TESTS_APP_CORE_ENGINE_FLOW_FIXTURE_H_
#define TESTS_APP_CORE_ENGINE_FLOW_FIXTURE_H_

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/engine_hooks.h"
#include "app/core/host_side.h"
#include "app/core/library_events.h"
#include "app/core/text_protocol.h"
#include "app/host/input/input_backend.h"
#include "platform/user_context.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_known_folders.h"

namespace tvl_test {

// Every call is one line in `calls`, e.g. "showFailure:text".
class RecordingHome : public tvl::HomePort {
 public:
  void rebuildViewState() override { calls.push_back("rebuildViewState"); }
  void refresh() override { calls.push_back("refresh"); }
  void refreshDevices() override { calls.push_back("refreshDevices"); }
  void showFailure(const std::string& text) override { calls.push_back("showFailure:" + text); }
  void onCallEnded(bool lost) override { calls.push_back(std::string("onCallEnded:") + (lost ? "1" : "0")); }
  void closeHostPairing() override { calls.push_back("closeHostPairing"); }
  void onServerDisconnected(bool wasInCall) override {
    calls.push_back(std::string("onServerDisconnected:") + (wasInCall ? "1" : "0"));
  }
  void setPeerName(const std::string& name) override { calls.push_back("setPeerName:" + name); }
  void showHostPairing(const std::string& pin, bool fixed) override {
    calls.push_back("showHostPairing:" + pin + (fixed ? ":fixed" : ":random"));
  }
  void showPairingScreen() override { calls.push_back("showPairingScreen"); }
  void showPairError() override { calls.push_back("showPairError"); }
  void goHome() override { calls.push_back("goHome"); }
  std::string pairingPin() const override { return pin; }
  void requestSessionRefresh() override { calls.push_back("requestSessionRefresh"); }
  void savePairingCode(const std::string& code) override { calls.push_back("savePairingCode:" + code); }

  bool has(const std::string& call) const;

  std::string pin = "123456";
  std::vector<std::string> calls;
};

struct InputLog {
  // Waits until `done` holds (checked under the mutex); false on time-out.
  bool waitFor(const std::function<bool()>& done, int timeoutMs);

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<tvl::InputRecord> sent;  // guarded by mutex
  std::vector<std::string> clipboard;  // guarded by mutex
};

class RecordingInputBackend : public tvl::InputBackend {
 public:
  explicit RecordingInputBackend(InputLog* log) : log_(log) {}
  bool send(const tvl::InputRecord& record, int*) override;
  std::optional<uint64_t> attach() override { return 1; }
  tvl::DesktopLayout layout() override { return {0, 0, 1920, 1080, 1}; }
  bool setClipboardText(const std::string& text) override;
  void sync() override {}

 private:
  InputLog* log_;
};

// Settings in the test's own folders: the process is never the system account here.
class UserSettingsContext : public platform::UserContext {
 public:
  bool isRunningAsSystem() override { return false; }
  std::optional<std::string> consoleUserConfigFolder() override { return std::nullopt; }
};

struct PostedEvent {
  int kind = 0;
  std::shared_ptr<tvl::EngineEvent> event;
};

class EngineFlowTest : public test_support::TempKnownFolders {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Every window hook, library call and host system call records its name (and argument) in
  // `hooks_`; the answers come from the members.
  void bindRecordingHooks();
  void bindRecordingHostSide();
  // A per-user setting, as the settings page writes it.
  void writeSetting(const char* name, bool value);
  // The transfer service made anew, as the program makes it, without a clipboard.
  void remakeTransferManager();
  bool hooked(const std::string& call) const;
  // Moves the injected clock.
  void advance(uint64_t ms) { now_ += ms; }
  // Posted events, oldest first.
  std::vector<PostedEvent> takePosted();
  // Waits for a posted event of `kind`, handing every earlier one to handleEngineEvent when
  // `handle` is set; false on time-out.
  bool pumpUntil(int kind, int timeoutMs, bool handle = true);
  void deliver(int kind, tvl::EngineEvent event = {});
  // A call in progress with the given role, transport up, optionally authorised.
  void enterCall(bool controller, int peer, bool authorised);

  uint64_t now_ = 1000000;
  RecordingHome homePage_;
  std::vector<std::string> hooks_;
  std::vector<std::string> lines_;  // logAppLine and setStatusText texts
  std::vector<std::string> sent_;   // the host side's replies to the peer
  std::vector<std::string> hostLogs_;
  std::vector<std::string> transferLogs_;
  std::vector<HalvoScreenInfo> screens_;  // what the library lists
  tvl::HostSideHooks libraryHooks_;       // the host side's real library calls
  bool hostServiceRunning_ = false;
  bool captureWorks_ = true;
  bool headless_ = false;
  bool mainWindowVisible_ = true;
  bool runningAsSystem_ = true;
  InputLog input_;
  UserSettingsContext settingsContext_;
  tvl::TextRouterHooks savedRouterHooks_;
  test_support::TempDir logs_{"tovrela-flow-logs"};

  std::mutex posted_mutex_;
  std::condition_variable posted_changed_;
  std::deque<PostedEvent> posted_;  // guarded by posted_mutex_
};

}  // namespace tvl_test

#endif  // TESTS_APP_CORE_ENGINE_FLOW_FIXTURE_H_
