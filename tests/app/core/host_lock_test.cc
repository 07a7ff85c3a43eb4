// The host's lock commands, remote unlock outcome, auto-lock and lid, over faked host systems.
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>

#include "app/core/library_events.h"
#include "app/host/input/input_backend.h"
#include "app/host/input/input_injector.h"
#include "app/host/lock/remote_unlock.h"
#include "app/host/lock/screen_lock.h"
#include "platform/user_context.h"
#include "tests/app/core/engine_flow_fixture.h"
#include "tests/app/core/host_side_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tvl_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

TEST_F(HostSideTest, LockCommandCases) {
  struct Case {
    const char* name;
    const char* text;
    bool secret;
    bool system;
    bool locked;
    bool lock_works;
    std::vector<std::string> replies;
    int lock_requests;
    const char* log;
  };
  const Case cases[] = {
      {"lock", "lock:screen", true, true, false, true, {"lock:ok=screen"}, 1, "controller asked to lock the screen"},
      {"already locked", "lock:screen", true, true, true, true, {"lock:ok=screen"}, 0, nullptr},
      {"a failed lock still answers done", "lock:screen", true, true, false, false, {"lock:ok=screen"}, 1, "lock screen request failed"},
      {"no stored password", "lock:screen", false, true, false, true, {"lock:err=disabled"}, 0,
       "controller asked lock:screen, remote lock is not enabled here (or no SYSTEM host)"},
      {"not the service's host", "lock:unlock", true, false, true, true, {"lock:err=disabled"}, 0,
       "controller asked lock:unlock, remote lock is not enabled here (or no SYSTEM host)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    unlock_secret = c.secret;
    can_type_on_lock_screen = c.system;
    session_locked = c.locked;
    lock_works = c.lock_works;
    receive(c.text);
    EXPECT_THAT(sent, ElementsAreArray(c.replies));
    EXPECT_EQ(lock_requests, c.lock_requests);
    EXPECT_FALSE(unlock_outcome);
    if (c.log) {
      EXPECT_TRUE(has(logs, c.log));
    }
  }
}

TEST_F(HostSideTest, UnlockOutcomeReachesOnlyItsOwnSession) {
  struct Case {
    const char* name;
    bool ok;
    std::string reason;
    bool session_changed;
    bool still_authorised;
    std::vector<std::string> replies;
    const char* log;
  };
  const Case cases[] = {
      {"unlocked", true, "", false, true, {"lock:ok=unlock"}, "remote unlock: unlocked"},
      {"not locked", false, "not-locked", false, true, {"lock:err=not-locked"}, "remote unlock: not-locked"},
      {"no reason", false, "", false, true, {"lock:err=failed"}, "remote unlock: "},
      {"after the call ended", true, "", true, true, {}, "remote unlock: unlocked"},
      {"after deauthorisation", true, "", false, false, {}, "remote unlock: unlocked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    grant(2);
    receive("lock:unlock");
    ASSERT_TRUE(unlock_outcome);
    // The worker types through the input lock into the key injection.
    unlock_key(0x41, true);
    EXPECT_THAT(keys, ElementsAre(std::make_pair(uint16_t{0x41}, true)));
    if (c.session_changed) ++tvl::sessionState().sessionSeq;
    tvl::sessionState().authorised = c.still_authorised;
    unlock_outcome(c.ok, c.reason);
    EXPECT_THAT(sent, IsEmpty());  // nothing before the UI thread runs it
    ASSERT_TRUE(runPosted(1));
    EXPECT_THAT(sent, ElementsAreArray(c.replies));
    EXPECT_TRUE(has(logs, c.log));
  }
}

// An unlock still waiting on the lock screen when its session ends must not type the password
// after the auto-lock: its keys stop with the session's input grant, which the cleanup ends
// before it locks, also on the way out of the program, where the grant still stands. The lock
// itself comes once the unlock has finished: through its outcome on the UI thread, or at exit,
// where no later turn of the UI thread comes, by waiting for the worker.
TEST_F(HostSideTest, ASessionsEndCallsOffItsPendingUnlockAndLocksOnceItHasFinished) {
  for (const char* reason : {"hangup", "exit"}) {
    SCOPED_TRACE(reason);
    restart();
    auto_lock_setting = true;
    session_locked = true;
    grant(2);
    tvl::sessionState().autoLockPending = true;
    receive("lock:unlock");
    ASSERT_TRUE(unlock_key);
    EXPECT_TRUE(unlock_key(0x11, true));  // Ctrl wakes the lock screen, then the worker waits
    const bool exiting = std::string(reason) == "exit";
    if (!exiting) {
      tvl::revokeHostInput();
      ++tvl::sessionState().sessionSeq;
      tvl::sessionState().inCall = false;
    }
    tvl::hostSessionCleanup(reason);
    EXPECT_EQ(lock_requests, 0) << "locked while the unlock was still in flight";
    EXPECT_EQ(logs.back(), "auto lock after remote session (" + std::string(reason) +
                               "): waits for the remote unlock in progress");
    EXPECT_FALSE(unlock_key(0x11, false));
    EXPECT_FALSE(unlock_key('A', true));
    EXPECT_THAT(keys, ElementsAre(std::make_pair(uint16_t{0x11}, true)));
    if (exiting) {
      tvl::finishAutoLockAtExit();
      EXPECT_EQ(unlock_waits.size(), 1u);
    } else {
      unlock_outcome(false, "cancelled");
      ASSERT_TRUE(runPosted(1));
    }
    EXPECT_EQ(lock_requests, 1);
    EXPECT_EQ(logs.back(), "auto lock after remote session (" + std::string(reason) + "): ok");
    EXPECT_THAT(sent, IsEmpty());
    // Nothing is left waiting: a later outcome or exit locks no more.
    tvl::finishAutoLockAtExit();
    EXPECT_EQ(lock_requests, 1);
  }
}

TEST_F(HostSideTest, AnAutoLockWaitingForUnlocksGoesOnWithTheLastOne) {
  auto_lock_setting = true;
  grant(2);
  tvl::sessionState().autoLockPending = true;
  receive("lock:unlock");
  receive("lock:unlock");  // the worker waits for the first one's turn to end
  const auto outcome = unlock_outcome;
  tvl::hostSessionCleanup("hangup");
  outcome(true, "");
  ASSERT_TRUE(runPosted(1));
  EXPECT_EQ(lock_requests, 0) << "locked with an unlock still in flight";
  outcome(false, "cancelled");
  ASSERT_TRUE(runPosted(1));
  EXPECT_EQ(lock_requests, 1);

  // A session authorised while the lock waits locks at its own end, not in the middle of it.
  restart();
  auto_lock_setting = true;
  grant(2);
  tvl::sessionState().autoLockPending = true;
  receive("lock:unlock");
  tvl::hostSessionCleanup("hangup");
  tvl::sessionState().autoLockPending = true;  // the next session's authorisation
  unlock_outcome(true, "");
  ASSERT_TRUE(runPosted(1));
  EXPECT_EQ(lock_requests, 0);
  EXPECT_EQ(logs.back(), "auto lock after remote session (hangup): left to the session authorised since");
  tvl::hostSessionCleanup("hangup");
  EXPECT_EQ(lock_requests, 1);

  // An exit whose wait runs out still locks.
  restart();
  auto_lock_setting = true;
  unlock_worker_running = true;
  grant(2);
  tvl::sessionState().autoLockPending = true;
  receive("lock:unlock");
  tvl::hostSessionCleanup("exit");
  tvl::finishAutoLockAtExit();
  EXPECT_EQ(lock_requests, 1);
  EXPECT_TRUE(has(logs, "auto lock after remote session (exit): the remote unlock did not finish in time"));
}

// The erase of a cancelled unlock comes after its session's grant has ended; it still goes
// under the input lock, its check and all its keys in one hold, so no key of a new controller
// lands between them; a check that fails sends nothing.
TEST_F(HostSideTest, TheUnlocksEraseChecksAndTapsUnderTheInputLockAfterTheGrantHasGone) {
  std::vector<bool> locked;
  tvl::hostSystemOps().keyEvent = [&](uint16_t vk, bool down) {
    keys.emplace_back(vk, down);
    locked.push_back(inputLockHeldElsewhere());
  };
  grant(2);
  receive("lock:unlock");
  ASSERT_TRUE(unlock_erase);
  tvl::revokeHostInput();
  EXPECT_FALSE(unlock_key('A', true));
  for (const bool still_locked : {false, true}) {
    SCOPED_TRACE(still_locked ? "still locked" : "unlocked");
    keys.clear();
    locked.clear();
    EXPECT_EQ(unlock_erase(0x08, 2,
                           [&] {
                             locked.push_back(inputLockHeldElsewhere());
                             return still_locked;
                           }),
              still_locked);
    const std::pair<uint16_t, bool> down{0x08, true}, up{0x08, false};
    if (still_locked) {
      EXPECT_THAT(keys, ElementsAre(down, up, down, up));
      EXPECT_THAT(locked, ElementsAre(true, true, true, true, true));
    } else {
      EXPECT_THAT(keys, IsEmpty());
      EXPECT_THAT(locked, ElementsAre(true));
    }
  }
}

// A lock screen with a password field, fed by the keys that reach the window system: letters go
// into the field, Backspace takes one back, Enter hands the field over. It unlocks only when the
// test says the password was accepted. Any thread.
class LockScreenWithField {
 public:
  bool sessionLocked() {
    bool locked;
    std::function<void()> after;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      locked = locked_;
      after.swap(after_next_check_);
    }
    if (after) after();
    return locked;
  }
  // Runs `after` once, right after the next check has read the lock state (before the check
  // answers), on the checking thread.
  void afterNextCheck(std::function<void()> after) {
    std::lock_guard<std::mutex> lock(mutex_);
    after_next_check_ = std::move(after);
  }
  bool lockSession() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++lock_requests_;
    locked_ = true;
    return true;
  }
  std::vector<platform::KeyLevels> keyLevels() {
    return {{38, "AC01", 'a', 'A'}, {56, "AB05", 'b', 'B'}, {54, "AB03", 'c', 'C'}};
  }

  void key(const tvl::InputRecord& record) {
    if (record.type != tvl::InputRecord::Type::kKey || !record.down) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!locked_) {
      // No lock screen: the key went to whatever window has the focus.
      ++presses_while_unlocked_;
      return;
    }
    if (record.vk >= 'A' && record.vk <= 'Z') field_ += static_cast<char>('a' + (record.vk - 'A'));
    if (record.vk == 0x08 && !field_.empty()) field_.pop_back();
    if (record.vk == 0x0D) {
      submitted_.push_back(field_);
      field_.clear();
    }
  }

  // The password handed over last was accepted: the session is unlocked.
  void acceptSubmitted(const std::string& password) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!submitted_.empty() && submitted_.back() == password) locked_ = false;
  }
  // The session is unlocked from elsewhere (the person at the machine, or a key of the controller).
  void unlock() {
    std::lock_guard<std::mutex> lock(mutex_);
    locked_ = false;
  }
  std::string field() {
    std::lock_guard<std::mutex> lock(mutex_);
    return field_;
  }
  int pressesWhileUnlocked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return presses_while_unlocked_;
  }
  std::vector<std::string> submitted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return submitted_;
  }
  int lockRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lock_requests_;
  }

 private:
  std::mutex mutex_;
  bool locked_ = true;              // guarded by mutex_
  std::string field_;               // guarded by mutex_
  std::vector<std::string> submitted_;  // guarded by mutex_
  int lock_requests_ = 0;           // guarded by mutex_
  int presses_while_unlocked_ = 0;  // guarded by mutex_
  std::function<void()> after_next_check_;  // guarded by mutex_
};

class UserSettings : public platform::UserContext {
 public:
  bool isRunningAsSystem() override { return false; }
  std::optional<std::string> consoleUserConfigFolder() override { return std::nullopt; }
};

// Holds a worker inside one of its pauses until the test lets it go on. Any thread.
class PauseGate {
 public:
  void hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
  }
  bool waitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;      // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
};

// The real unlock worker, key injection and screen lock on the host side of a session, with the
// password stored in the test's own settings; the lock screen and the window system are one fake.
class HostUnlockFlowTest : public HostSideTest {
 protected:
  void SetUp() override {
    HostSideTest::SetUp();
    ASSERT_TRUE(folders_.valid());
    for (const char* folder : {"config", "data", "home", "programdata", "run"}) {
      ASSERT_EQ(mkdir((folders_.path() + "/" + folder).c_str(), 0700), 0);
    }
    env_.set("XDG_CONFIG_HOME", folders_.path() + "/config");
    env_.set("XDG_DATA_HOME", folders_.path() + "/data");
    env_.set("HOME", folders_.path() + "/home");
    env_.set("TOVRELA_PROGRAMDATA", folders_.path() + "/programdata");
    env_.set("XDG_RUNTIME_DIR", folders_.path() + "/run");
    env_.set("TMPDIR", folders_.path());
    platform::setUserContext(&user_);
    ASSERT_TRUE(tvl::storeRemoteUnlockPassword(u"abc"));

    const tvl::HostSideHooks hooks = tvl::hostSideHooks();
    const tvl::HostSystemOps fakes = tvl::hostSystemOps();
    tvl::resetHostSide();
    const tvl::HostSystemOps real = tvl::hostSystemOps();
    tvl::hostSideHooks() = hooks;
    tvl::HostSystemOps& ops = tvl::hostSystemOps();
    ops = fakes;
    ops.keyEvent = real.keyEvent;
    ops.sessionLocked = real.sessionLocked;
    ops.lockWorkstation = real.lockWorkstation;
    ops.startRemoteUnlock = real.startRemoteUnlock;
    ops.waitUnlocksFinished = real.waitUnlocksFinished;
    screen_ = std::make_shared<LockScreenWithField>();
    tvl::setLockScreenSystem(std::make_unique<LockScreenForwarder>(screen_));
    tvl::InputInjector::setBackend(std::make_unique<BackendForwarder>(screen_));

    auto_lock_setting = true;
    grant(42);
    tvl::sessionState().autoLockPending = true;
  }
  void TearDown() override {
    EXPECT_TRUE(tvl::waitRemoteUnlocksFinished(60000));
    tvl::setRemoteUnlockPause(nullptr);
    tvl::InputInjector::setBackend(nullptr);
    tvl::setLockScreenSystem(nullptr);
    platform::setUserContext(nullptr);
    env_.restore();
    HostSideTest::TearDown();
  }

  // What the program's hang-up does on the host side.
  void hangUp() {
    tvl::SessionState& state = tvl::sessionState();
    ++state.sessionSeq;
    state.inCall = false;
    tvl::hostSessionCleanup("hangup");
  }

  // The lock screen and the window system, as their owners take them.
  class LockScreenForwarder : public tvl::LockScreenSystem {
   public:
    explicit LockScreenForwarder(std::shared_ptr<LockScreenWithField> screen) : screen_(std::move(screen)) {}
    bool sessionLocked() override { return screen_->sessionLocked(); }
    bool lockSession() override { return screen_->lockSession(); }
    std::vector<platform::KeyLevels> keyLevels() override { return screen_->keyLevels(); }

   private:
    std::shared_ptr<LockScreenWithField> screen_;
  };
  class BackendForwarder : public tvl::InputBackend {
   public:
    explicit BackendForwarder(std::shared_ptr<LockScreenWithField> screen) : screen_(std::move(screen)) {}
    bool send(const tvl::InputRecord& record, int*) override {
      screen_->key(record);
      return true;
    }
    std::optional<uint64_t> attach() override { return 1; }
    tvl::DesktopLayout layout() override { return {0, 0, 1920, 1080, 1}; }
    bool setClipboardText(const std::string&) override { return true; }
    void sync() override {}

   private:
    std::shared_ptr<LockScreenWithField> screen_;
  };

  test_support::TempDir folders_{"tovrela-host-unlock"};
  test_support::ScopedEnv env_;
  UserSettings user_;
  std::shared_ptr<LockScreenWithField> screen_;
};

// The controller hangs up while the password is being typed: the rest of it is not typed, what
// was typed leaves the lock screen's field, and the machine stays locked.
TEST_F(HostUnlockFlowTest, AHangUpMidPasswordErasesWhatTheUnlockTyped) {
  PauseGate gate;
  int characters = 0;
  tvl::setRemoteUnlockPause([&](tvl::UnlockPause pause) {
    if (pause == tvl::UnlockPause::kAfterCharacter && ++characters == 2) gate.hold();
  });
  receive("lock:unlock");
  ASSERT_TRUE(gate.waitHeld()) << "the unlock never typed its second character";
  ASSERT_EQ(screen_->field(), "ab");
  hangUp();
  gate.release();
  ASSERT_TRUE(runPosted(1)) << "no outcome of the unlock";
  EXPECT_EQ(screen_->field(), "") << "the cancelled unlock left part of the password in the lock screen's field";
  EXPECT_THAT(screen_->submitted(), IsEmpty());
  EXPECT_TRUE(has(logs, "remote unlock: cancelled-cleared"));
  EXPECT_TRUE(screen_->sessionLocked());
  EXPECT_EQ(screen_->lockRequests(), 1);
  EXPECT_THAT(sent, IsEmpty());
}

// The session is unlocked by an injected key (the controller, its input back, types the password
// itself) just as the cancelled unlock checks whether the lock screen is still there to erase
// from. The check and the Backspaces go under one hold of the input lock, which the injected key
// needs too: it comes after the Backspaces, and none of them reaches the focused window of the
// unlocked session.
TEST_F(HostUnlockFlowTest, AnUnlockRightAfterTheErasesCheckGetsNoBackspace) {
  PauseGate gate;
  int characters = 0;
  tvl::setRemoteUnlockPause([&](tvl::UnlockPause pause) {
    if (pause == tvl::UnlockPause::kAfterCharacter && ++characters == 2) gate.hold();
  });
  receive("lock:unlock");
  ASSERT_TRUE(gate.waitHeld()) << "the unlock never typed its second character";
  ASSERT_EQ(screen_->field(), "ab");
  // The input is taken back with the call going on: the unlock stops at its next key.
  tvl::revokeHostInput();

  // The injected key that unlocks: it waits for the input lock when it finds it taken, and the
  // check goes on once it is waiting or done.
  struct Unlocker {
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;  // guarded by mutex
    bool done = false;     // guarded by mutex
    std::thread thread;
  } unlocker;
  LockScreenWithField* screen = screen_.get();
  screen_->afterNextCheck([&unlocker, screen] {
    unlocker.thread = std::thread([&unlocker, screen] {
      std::unique_lock<std::mutex> input(tvl::inputLock(), std::try_to_lock);
      if (!input) {
        {
          std::lock_guard<std::mutex> lock(unlocker.mutex);
          unlocker.waiting = true;
        }
        unlocker.changed.notify_all();
        input.lock();
      }
      screen->unlock();
      {
        std::lock_guard<std::mutex> lock(unlocker.mutex);
        unlocker.done = true;
      }
      unlocker.changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(unlocker.mutex);
    unlocker.changed.wait(lock, [&unlocker] { return unlocker.waiting || unlocker.done; });
  });
  gate.release();
  ASSERT_TRUE(runPosted(1)) << "no outcome of the unlock";
  ASSERT_TRUE(unlocker.thread.joinable()) << "the cancelled unlock never checked the lock screen";
  unlocker.thread.join();
  EXPECT_FALSE(screen_->sessionLocked());
  EXPECT_EQ(screen_->pressesWhileUnlocked(), 0) << "Backspaces of the erase reached the unlocked session";
  EXPECT_EQ(screen_->field(), "");
  EXPECT_THAT(sent, ElementsAre("lock:err=cancelled-cleared"));
}

// The lock screen's query hangs (a session manager that takes the question and never answers)
// just as the cancelled unlock asks it whether there is still a field to erase from. The erase
// asks holding the input lock, which the next controller's grant and every key it injects need
// too: they wait no longer than the erase's bound, after which the unanswered check counts as
// "not locked" and no Backspace goes out.
TEST_F(HostUnlockFlowTest, AHangingLockScreenQueryHoldsTheInputNoLongerThanTheErasesBound) {
  // Ten times the bound leaves a busy machine its scheduling; without the bound the input waits
  // for as long as the query hangs, here until the test lets it answer.
  constexpr auto kHeldAtMost = std::chrono::milliseconds(10 * tvl::kUnlockEraseCheckMs);
  PauseGate typing;
  int characters = 0;
  tvl::setRemoteUnlockPause([&](tvl::UnlockPause pause) {
    if (pause == tvl::UnlockPause::kAfterCharacter && ++characters == 2) typing.hold();
  });
  receive("lock:unlock");
  ASSERT_TRUE(typing.waitHeld()) << "the unlock never typed its second character";
  ASSERT_EQ(screen_->field(), "ab");
  tvl::revokeHostInput();
  // Shared with the check, which may still be running when the test has ended.
  auto query = std::make_shared<PauseGate>();
  screen_->afterNextCheck([query] { query->hold(); });
  typing.release();
  ASSERT_TRUE(query->waitHeld()) << "the cancelled unlock never asked the lock screen";

  // The next controller is admitted and types, on the library's input thread.
  const auto began = std::chrono::steady_clock::now();
  std::future<void> next = std::async(std::launch::async, [] {
    tvl::setAuthorisedControllerPeer(43);
    for (const uint8_t down : {1, 0}) {
      const HalvoKeyboardEvent key{'C', down, 0};
      tvl::onEngineInputEvent(nullptr, "43", HALVO_INPUT_KEYBOARD, &key);
    }
  });
  const bool through = next.wait_for(kHeldAtMost) == std::future_status::ready;
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  const bool finished = through && runPosted(1);
  query->release();
  next.wait();
  ASSERT_TRUE(through) << "the hanging query still held the next controller's input after " << held.count()
                       << " ms";
  ASSERT_TRUE(finished) << "no outcome of the unlock while the query hung";
  EXPECT_EQ(screen_->field(), "abc") << "the erase sent Backspaces on a check that never answered";
  EXPECT_EQ(screen_->pressesWhileUnlocked(), 0);
  EXPECT_THAT(sent, ElementsAre("lock:err=cancelled"));
}

// The erase of a cancelled unlock went unanswered, so what it typed stayed in the lock screen's
// field; the next unlock takes that back before it types: the field it hands over holds the
// password once, not after the rest of the first attempt.
TEST_F(HostUnlockFlowTest, AnUnlockAfterAnUnansweredEraseHandsOverThePasswordOnce) {
  PauseGate typing;
  int characters = 0;
  tvl::setRemoteUnlockPause([&](tvl::UnlockPause pause) {
    if (pause == tvl::UnlockPause::kAfterCharacter && ++characters == 2) typing.hold();
    if (pause == tvl::UnlockPause::kBeforeCheck) screen_->acceptSubmitted("abc");
  });
  receive("lock:unlock");
  ASSERT_TRUE(typing.waitHeld()) << "the unlock never typed its second character";
  tvl::revokeHostInput();
  auto query = std::make_shared<PauseGate>();
  screen_->afterNextCheck([query] { query->hold(); });
  typing.release();
  ASSERT_TRUE(query->waitHeld()) << "the cancelled unlock never asked the lock screen";
  const bool first_finished = runPosted(1);
  query->release();
  ASSERT_TRUE(first_finished) << "no outcome of the first unlock";
  ASSERT_THAT(sent, ElementsAre("lock:err=cancelled"));
  ASSERT_EQ(screen_->field(), "ab");

  sent.clear();
  grant(42);
  receive("lock:unlock");
  ASSERT_TRUE(runPosted(1)) << "no outcome of the second unlock";
  EXPECT_THAT(screen_->submitted(), ElementsAre("abc"));
  EXPECT_FALSE(screen_->sessionLocked());
  EXPECT_EQ(screen_->pressesWhileUnlocked(), 0);
  EXPECT_THAT(sent, ElementsAre("lock:ok=unlock"));
}

// Enter went out just before the hang-up, and the lock screen takes its time over the password:
// the auto-lock must come after the unlock, or the machine is left open.
TEST_F(HostUnlockFlowTest, AnUnlockWhoseEnterWentOutBeforeTheHangUpIsLockedAfterwards) {
  PauseGate gate;
  int checks = 0;
  tvl::setRemoteUnlockPause([&](tvl::UnlockPause pause) {
    if (pause != tvl::UnlockPause::kBeforeCheck) return;
    ++checks;
    if (checks == 1) gate.hold();
    if (checks == 2) screen_->acceptSubmitted("abc");
  });
  receive("lock:unlock");
  ASSERT_TRUE(gate.waitHeld()) << "the unlock never pressed Enter";
  ASSERT_THAT(screen_->submitted(), ElementsAre("abc"));
  hangUp();
  gate.release();
  ASSERT_TRUE(runPosted(1)) << "no outcome of the unlock";
  EXPECT_TRUE(has(logs, "remote unlock: unlocked"));
  EXPECT_TRUE(screen_->sessionLocked()) << "the machine was left unlocked: the auto-lock ran before the unlock";
  EXPECT_EQ(screen_->lockRequests(), 1);
  EXPECT_EQ(logs.back(), "auto lock after remote session (hangup): ok");
  EXPECT_THAT(sent, IsEmpty());
}

// The host side of an authorised call with its real call events: what the controller is told of
// an unlock the host called off says what happened.
using HostUnlockCallTest = EngineFlowTest;

TEST_F(HostUnlockCallTest, ACalledOffUnlockIsAnsweredWithWhatHappened) {
  tvl::EngineEvent reconnecting, reconnected, other_left;
  reconnecting.value1 = 3;
  reconnected.value1 = 2;
  other_left.subject = "9";
  struct Case {
    const char* name;
    std::vector<std::pair<int, tvl::EngineEvent>> events;
    const char* word;  // the worker's
    const char* reply;
  };
  const Case cases[] = {
      {"the connection dropped and came back, the typed part erased",
       {{tvl::kEventConnectionState, reconnecting}, {tvl::kEventConnectionState, reconnected}},
       "cancelled-cleared",
       "lock:err=dropped-cleared"},
      {"the connection dropped and came back, nothing typed yet",
       {{tvl::kEventConnectionState, reconnecting}, {tvl::kEventConnectionState, reconnected}},
       "cancelled",
       "lock:err=dropped"},
      {"input taken back with the call going on, the typed part erased",
       {{tvl::kEventUserLeft, other_left}},
       "cancelled-cleared",
       "lock:err=cancelled-cleared"},
      {"input taken back with the call going on, nothing erased",
       {{tvl::kEventUserLeft, other_left}},
       "cancelled",
       "lock:err=cancelled"},
  };
  tvl::installHostCommandHandlers();
  tvl::HostSystemOps& ops = tvl::hostSystemOps();
  ops.hasUnlockSecret = [] { return true; };
  ops.canTypeOnLockScreen = [] { return true; };
  std::function<bool(uint16_t, bool)> key;
  std::function<void(bool, const std::string&)> outcome;
  ops.startRemoteUnlock = [&](std::function<bool(uint16_t, bool)> unlock_key,
                              std::function<bool(uint16_t, size_t, const std::function<bool()>&)>,
                              std::function<void(bool, const std::string&)> unlock_outcome) {
    key = std::move(unlock_key);
    outcome = std::move(unlock_outcome);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    enterCall(false, 7, true);
    tvl::setAuthorisedControllerPeer(7);
    key = nullptr;
    tvl::EngineEvent request;
    request.subject = "7";
    request.payload = "lock:unlock";
    deliver(tvl::kEventMessage, request);
    ASSERT_TRUE(key) << "the unlock did not start";
    EXPECT_TRUE(key(0x11, true));
    for (const auto& [kind, event] : c.events) deliver(kind, event);
    EXPECT_FALSE(key('A', true)) << "the unlock's grant outlived the events";
    sent_.clear();
    outcome(false, c.word);
    EXPECT_THAT(sent_, ElementsAre(c.reply));
  }
}

TEST_F(HostSideTest, LockCapabilityIsResentWhenItChanges) {
  receive("lock:get");
  tvl::hostOnceASecond();
  EXPECT_THAT(sent, ElementsAre("lock:cap=1", ::testing::StartsWith("ime:list=")));
  sent.clear();
  unlock_secret = false;
  tvl::hostOnceASecond();
  tvl::hostOnceASecond();
  EXPECT_THAT(sent, ElementsAre("lock:cap=0"));
  // After the session state is forgotten the next tick reports it again.
  sent.clear();
  tvl::sessionState().lastLockCap.reset();
  tvl::hostOnceASecond();
  EXPECT_THAT(sent, ElementsAre("lock:cap=0"));
}

TEST_F(HostSideTest, AutoLockOncePerAuthorisedSession) {
  struct Case {
    const char* name;
    bool pending;
    bool setting;
    bool system;
    bool lock_works;
    int lock_requests;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"no session since the last", false, true, true, true, 0, {}},
      {"setting off", true, false, true, true, 0, {}},
      {"locked", true, true, true, true, 1, {"auto lock after remote session (hangup): ok"}},
      {"not the service's host", true, true, false, true, 0,
       {"auto lock after remote session (hangup): SKIPPED, host is not running as SYSTEM (TovrelaHostService "
        "stopped?) and could not serve the lock screen remotely"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    tvl::sessionState().autoLockPending = c.pending;
    auto_lock_setting = c.setting;
    running_as_system = c.system;
    lock_works = c.lock_works;
    tvl::autoLockAfterSession("hangup");
    tvl::autoLockAfterSession("exit");  // the cleanup after it finds nothing pending
    EXPECT_EQ(lock_requests, c.lock_requests);
    EXPECT_THAT(logs, ElementsAreArray(c.logs));
    EXPECT_FALSE(tvl::sessionState().autoLockPending);
  }

  restart();
  auto_lock_setting = true;
  lock_works = false;
  tvl::sessionState().autoLockPending = true;
  tvl::autoLockAfterSession("disconnect");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], ::testing::StartsWith("auto lock after remote session (disconnect): FAILED err="));

  // Two sessions in a row: two locks.
  restart();
  auto_lock_setting = true;
  for (int session = 0; session < 2; ++session) {
    tvl::sessionState().autoLockPending = true;
    tvl::autoLockAfterSession("hangup");
    tvl::autoLockAfterSession("exit");
  }
  EXPECT_EQ(lock_requests, 2);
}

// One lid notification and what the host is expected to do with it.
struct LidStep {
  bool closed;
  uint64_t after_ms;  // clock moved on before the notification
  const char* log;
  int capture_stops;  // running totals
  int vdd_enables;
  bool pending;
};

TEST_F(HostSideTest, LidSequences) {
  struct Case {
    const char* name;
    int vdd_state;
    bool real_display;
    std::vector<LidStep> steps;
    bool authorised = true;
  };
  const Case cases[] = {
      {"close then open",
       1,
       true,
       {{true, 0, "[lid] lid closed", 1, 1, true}, {false, 2000, "[lid] lid opened", 2, 1, true}}},
      {"repeated close after the pause settled pauses again",
       2,
       true,
       {{true, 0, "[lid] lid closed", 1, 0, true}, {true, 2000, "[lid] lid closed (repeat)", 2, 0, true}}},
      {"notifications during a pause are only logged",
       1,
       true,
       {{true, 0, "[lid] lid closed", 1, 1, true}, {false, 100, "[lid] lid opened", 1, 1, true}}},
      {"repeated open does nothing",
       1,
       true,
       {{false, 0, "[lid] lid opened (repeat)", 0, 0, false}}},
      {"open without a real display keeps the virtual one",
       1,
       false,
       {{true, 0, "[lid] lid closed", 1, 1, true}, {false, 2000, "[lid] lid opened", 1, 1, false}}},
      {"outside a session only the state follows",
       1,
       true,
       {{true, 0, "[lid] lid closed", 0, 0, false}, {false, 0, "[lid] lid opened", 0, 0, false}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    vdd_state = c.vdd_state;
    real_display_active = c.real_display;
    tvl::sessionState().authorised = c.authorised;
    for (const LidStep& step : c.steps) {
      SCOPED_TRACE(step.log);
      advance(step.after_ms);
      tvl::onLidSwitch(step.closed);
      EXPECT_TRUE(has(logs, step.log));
      EXPECT_EQ(tvl::sessionState().lidClosed, step.closed);
      EXPECT_EQ(capture_stops, step.capture_stops);
      EXPECT_EQ(static_cast<int>(vdd_enables.size()), step.vdd_enables);
      EXPECT_EQ(tvl::sessionState().displaySwitchPending, step.pending);
    }
  }
}

// What the lid and the displays changed in a session is undone by its cleanup: the virtual
// display plugged for a closed lid, or for the last display gone, is unplugged, and the lid's
// action is put back.
TEST_F(HostSideTest, TheSessionsCleanupUnplugsTheVirtualDisplayItPlugged) {
  for (const bool lid : {true, false}) {
    SCOPED_TRACE(lid ? "closed lid" : "last display gone");
    restart();
    if (lid) {
      tvl::onLidSwitch(true);
    } else {
      plugged_if_headless = true;
      tvl::hostOnDisplayChange();
      advance(1500);
    }
    ASSERT_TRUE(tvl::sessionState().headlessVirtualDisplay);
    tvl::hostSessionCleanup("hangup");
    EXPECT_EQ(vdd_unplugs, 1);
    EXPECT_EQ(lid_action_restored, 1);
    EXPECT_FALSE(tvl::sessionState().headlessVirtualDisplay);
    EXPECT_FALSE(tvl::sessionState().displaySwitchPending);
  }
}

TEST_F(HostSideTest, LidOpenedUnplugsOnlyTheLidsVirtualDisplay) {
  tvl::onLidSwitch(true);
  EXPECT_TRUE(tvl::sessionState().headlessVirtualDisplay);
  EXPECT_TRUE(has(logs, "[lid] lid closed, internal panel is dark: virtual display plugged in"));
  advance(1500);
  tvl::onLidSwitch(false);
  EXPECT_EQ(vdd_unplugs, 1);
  EXPECT_FALSE(tvl::sessionState().headlessVirtualDisplay);
  EXPECT_TRUE(has(logs, "[lid] lid opened, internal panel back: virtual display unplugged"));
  EXPECT_TRUE(has(logs, "display switch (lid opened): capture paused until displays settle"));

  // With the privacy screen on, the virtual display stays.
  restart();
  tvl::onLidSwitch(true);
  advance(1500);
  tvl::sessionState().privacyOn = true;
  tvl::onLidSwitch(false);
  EXPECT_EQ(vdd_unplugs, 0);
}

TEST_F(HostSideTest, VirtualDisplayForAClosedLid) {
  struct Case {
    const char* name;
    bool lid_closed;
    bool privacy;
    bool headless;
    int vdd_state;
    bool enable_works;
    bool result;
    const char* log;
  };
  const Case cases[] = {
      {"plugged in", true, false, false, 1, true, true,
       "[lid] lid closed, internal panel is dark: virtual display plugged in"},
      {"plugging fails", true, false, false, 1, false, false, "[lid] lid closed, plugging in the virtual display failed"},
      {"already enabled", true, false, false, 2, true, false,
       "[lid] virtual display already enabled, waiting for Windows to show it"},
      {"no driver", true, false, false, 0, true, false, "[lid] virtual display driver not installed"},
      {"lid open", false, false, false, 1, true, false, nullptr},
      {"privacy on", true, true, false, 1, true, false, nullptr},
      {"already headless", true, false, true, 1, true, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    tvl::SessionState& state = tvl::sessionState();
    state.lidClosed = c.lid_closed;
    state.privacyOn = c.privacy;
    state.headlessVirtualDisplay = c.headless;
    vdd_state = c.vdd_state;
    vdd_enable_works = c.enable_works;
    EXPECT_EQ(tvl::plugVirtualDisplayForClosedLid(), c.result);
    EXPECT_EQ(state.headlessVirtualDisplay, c.headless || c.result);
    if (c.log) {
      EXPECT_THAT(logs, ElementsAre(c.log));
    } else {
      EXPECT_THAT(logs, IsEmpty());
    }
  }
}

}  // namespace
}  // namespace tvl_test
