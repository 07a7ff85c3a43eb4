#ifndef TESTS_APP_HOST_LOCK_LOCK_FIXTURE_H_
#define TESTS_APP_HOST_LOCK_LOCK_FIXTURE_H_

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/user_context.h"
#include "app/host/lock/remote_unlock.h"
#include "app/host/lock/screen_lock.h"
#include "platform/keyboard_levels.h"

typedef struct _XDisplay Display;

namespace tvl {

class FakeUserContext : public platform::UserContext {
 public:
  bool isRunningAsSystem() override { return system; }
  std::optional<std::string> consoleUserConfigFolder() override { return console_folder; }

  bool system = false;
  std::optional<std::string> console_folder;
};

// A US keyboard's letters, digits, a few symbols and the space bar, as XKB reports them.
std::vector<platform::KeyLevels> usKeyLevels();

// A lock screen whose state the test sets. Any thread.
class FakeLockScreen : public LockScreenSystem {
 public:
  struct State {
    std::atomic<bool> locked{true};
    std::atomic<int> checks{0};
    std::atomic<int> lockRequests{0};
    std::vector<platform::KeyLevels> keys = usKeyLevels();
  };
  explicit FakeLockScreen(State* state) : state_(state) {}
  bool sessionLocked() override {
    state_->checks.fetch_add(1);
    return state_->locked.load();
  }
  bool lockSession() override {
    state_->lockRequests.fetch_add(1);
    state_->locked.store(true);
    return true;
  }
  std::vector<platform::KeyLevels> keyLevels() override { return state_->keys; }

 private:
  State* state_;
};

// Collects the keys, the erases and the one outcome of an unlock. Any thread.
class UnlockRecorder {
 public:
  UnlockKeyFunction keyFunction(UnlockKeyFunction forward = nullptr);
  // Records each erase whose check held (a forwarded one: that `forward` made), as the caller's
  // erase taps only then.
  UnlockEraseFunction eraseFunction(UnlockEraseFunction forward = nullptr);
  UnlockOutcomeFunction outcomeFunction();
  // The outcome, or nullopt when none came within `timeout`.
  std::optional<std::pair<bool, std::string>> waitOutcome(
      std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::vector<std::pair<uint16_t, bool>> keys();
  // The virtual keys pressed, in order.
  std::vector<uint16_t> presses();
  // (virtual-key code, count) of each erase.
  std::vector<std::pair<uint16_t, size_t>> erases();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<uint16_t, bool>> keys_;                // guarded by mutex_
  std::vector<std::pair<uint16_t, size_t>> erases_;            // guarded by mutex_
  std::optional<std::pair<bool, std::string>> outcome_;  // guarded by mutex_
};

// A screen locker on an X display: a window over the screen that grabs the keyboard and reads
// what is typed (as UTF-8) into its field; Backspace takes the field's last character back; Enter
// with `password` in the field unlocks (through `unlock`), any other Enter starts over.
// It reads only when drain() is called. Any thread, one at a time (a mutex serialises it).
class TestLocker {
 public:
  TestLocker(const std::string& display_name, std::string password, std::function<void()> unlock);
  ~TestLocker();
  // True once the window is viewable and the keyboard grab is held.
  bool ready() const { return ready_; }
  void setPassword(const std::string& password);
  // Handles every event the server has sent so far.
  void drain();
  int enterCount();
  // Everything typed, Enter shown as '\n' and Backspace as '\b'.
  std::string typed();
  // What the field holds now.
  std::string field();

 private:
  std::mutex mutex_;
  Display* display_ = nullptr;
  unsigned long window_ = 0;
  bool ready_ = false;
  std::string password_;
  std::function<void()> unlock_;
  std::string line_;
  std::string typed_;
  int enters_ = 0;
};

}  // namespace tvl

#endif  // TESTS_APP_HOST_LOCK_LOCK_FIXTURE_H_
