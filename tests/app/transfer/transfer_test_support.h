// Two TransferManagers on one UI loop with an injected clock, joined by an in-memory link that
// the test delivers by hand (texts and payloads in arrival order, or texts held back), and a
// UserContext of the test's own.
#ifndef TESTS_APP_TRANSFER_TRANSFER_TEST_SUPPORT_H_
#define TESTS_APP_TRANSFER_TRANSFER_TEST_SUPPORT_H_

#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/user_context.h"
#include "app/transfer/transfer_engine.h"
#include "app/transfer/transfer_manager.h"
#include "app/ui/window/ui_loop.h"
#include "gtest/gtest.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tvl_test {

// The console user and the root role as a test sets them.
class FakeUserContext : public platform::UserContext {
 public:
  bool isRunningAsSystem() override { return system; }
  std::optional<std::string> consoleUserConfigFolder() override { return configFolder; }
  std::atomic<bool> system{false};
  std::optional<std::string> configFolder;
};

// One direction of the link: what the sender handed over, in order. Thread-safe.
class MemoryPipe {
 public:
  struct Item {
    bool isText = false;
    std::string bytes;
  };
  int push(bool isText, const void* data, size_t size);
  std::deque<Item> take();
  size_t pending();
  // sendData answers 105 this many more times before it accepts again.
  std::atomic<int> fullFor{0};
  // sendData answers 105 for good once this many payload bytes were accepted (0: never).
  std::atomic<uint64_t> stallAfter{0};
  std::atomic<uint64_t> dataBytes{0};
  std::atomic<int> refused{0};
  std::vector<std::string> texts();  // every text handed over so far

 private:
  std::mutex mutex_;
  std::deque<Item> items_;        // guarded by mutex_
  std::vector<std::string> log_;  // guarded by mutex_
};

class TransferPairTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates the two managers (controller first) and binds them to the link.
  void createManagers();
  void startSession();
  void endSession();
  // Delivers everything waiting in both directions in arrival order; true when anything moved.
  bool deliverAll();
  // Delivers both directions and runs the loop until `done` holds; false after `timeoutMs` of
  // real time.
  bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 60000);
  // Runs the loop until `done` holds, delivering nothing: `done` moves the messages itself.
  bool runUntil(const std::function<bool()>& done, int timeoutMs = 60000);
  std::optional<tvl::TransferRecord> record(tvl::TransferManager& manager, uint32_t id);
  std::optional<tvl::TransferRecord> lastRecord(tvl::TransferManager& manager);
  bool finished(tvl::TransferManager& manager, uint32_t id);
  std::string makeFile(const std::string& name, size_t size, unsigned seed = 1);
  bool logged(const std::string& side, const std::string& text);
  std::vector<std::string> statuses(const std::string& side);
  std::string hostLogText();

  // X displays of the two clipboards; none when empty.
  std::string controllerDisplay_, hostDisplay_;
  // The host's reader of copied files as the console user; the default when empty.
  std::function<std::vector<std::string>(std::string*)> hostClipFilesReader_;
  // Texts the controller sent through the input channel's clipboard event, for the host.
  std::vector<std::string> clipboardTexts_;  // guarded by logMutex_

  uint64_t clockMs_ = 1000000;
  std::unique_ptr<tvl::UiLoop> loop_;
  test_support::TempDir temp_{"tovrela-transfer"};
  std::string sourceDir_, controllerDir_, hostDir_;
  FakeUserContext userContext_;
  test_support::ScopedEnv homeEnv_;  // HOME: the test's own home folder
  MemoryPipe toHost_, toController_;
  std::unique_ptr<tvl::TransferManager> controller_, host_;
  std::optional<uint64_t> hostFree_;
  std::vector<std::string> controllerLog_, hostLog_, controllerStatus_, hostStatus_;
  std::mutex logMutex_;  // guards the two logs (the sender thread logs too)
};

// A pattern file of `size` bytes.
bool writePatternFile(const std::string& path, uint64_t size, unsigned seed);
// Lower-case hex SHA-256 of a whole file; empty when it cannot be read.
std::string sha256OfFile(const std::string& path);

}  // namespace tvl_test

#endif  // TESTS_APP_TRANSFER_TRANSFER_TEST_SUPPORT_H_
