// The host's lock commands, remote unlock outcome, auto-lock and lid, over faked host systems.
#include "tests/app/core/host_side_fixture.h"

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
    if (c.log) EXPECT_TRUE(has(logs, c.log));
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
// before it locks, also on the way out of the program, where the grant still stands.
TEST_F(HostSideTest, ASessionsEndCallsOffItsPendingUnlockBeforeTheAutoLock) {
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
    if (std::string(reason) == "hangup") tvl::revokeHostInput();
    tvl::hostSessionCleanup(reason);
    EXPECT_EQ(lock_requests, 1);
    EXPECT_FALSE(unlock_key(0x11, false));
    EXPECT_FALSE(unlock_key('A', true));
    EXPECT_THAT(keys, ElementsAre(std::make_pair(uint16_t{0x11}, true)));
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
