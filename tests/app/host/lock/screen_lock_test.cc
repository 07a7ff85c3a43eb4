#include "app/host/lock/screen_lock.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "platform/session_lock.h"
#include "tests/app/host/lock/lock_fixture.h"
#include "tests/support/fake_logind.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_display.h"

namespace tvl {
namespace {

class ScreenLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRELA_START_OR_SKIP(logind_.start("suspend", "suspend"));
    env_.set("DBUS_SYSTEM_BUS_ADDRESS", logind_.address());
    env_.set("DISPLAY", std::nullopt);
    setLockScreenSystem(nullptr);
  }
  void TearDown() override {
    setLockScreenSystem(nullptr);
    env_.restore();
  }

  test_support::FakeLogind logind_;
  test_support::ScopedEnv env_;
};

TEST_F(ScreenLockTest, FollowsTheConsoleSessionsLockedHintAndLocksIt) {
  logind_.setSessionLocked(false);
  EXPECT_EQ(platform::logindSessionLockState(), platform::LockState::kUnlocked);
  EXPECT_FALSE(isSessionLocked());
  logind_.setSessionLocked(true);
  EXPECT_TRUE(isSessionLocked());

  logind_.setSessionLocked(false);
  EXPECT_TRUE(lockWorkstation());
  EXPECT_EQ(logind_.lockRequests(), 1);
  EXPECT_TRUE(isSessionLocked());
}

TEST_F(ScreenLockTest, NobodyAtTheSeatMeansNoLockAndAnUnknownState) {
  logind_.setSeatOccupied(false);
  EXPECT_EQ(platform::logindSessionLockState(), platform::LockState::kUnknown);
  EXPECT_FALSE(lockWorkstation());
  EXPECT_EQ(logind_.lockRequests(), 0);
  // Neither logind nor a display can tell: counted as locked.
  EXPECT_TRUE(isSessionLocked());
}

TEST_F(ScreenLockTest, WithoutLogindTheScreenSaverTells) {
  test_support::XvfbDisplay display;
  TOVRELA_START_OR_SKIP(display.start(640, 480));
  test_support::TempDir nowhere("no-bus");
  env_.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + nowhere.path() + "/none");
  setLockScreenSystem(createLockScreenSystem(display.name()));
  EXPECT_EQ(platform::logindSessionLockState(), platform::LockState::kUnknown);
  EXPECT_FALSE(lockWorkstation());

  EXPECT_FALSE(isSessionLocked());
  XForceScreenSaver(display.connection(), ScreenSaverActive);
  XSync(display.connection(), False);
  EXPECT_TRUE(isSessionLocked());
  XForceScreenSaver(display.connection(), ScreenSaverReset);
  XSync(display.connection(), False);
  EXPECT_FALSE(isSessionLocked());
}

TEST(CanTypeOnLockScreenTest, OnlyTheHostStartedAsRootTypes) {
  FakeUserContext context;
  platform::setUserContext(&context);
  EXPECT_FALSE(canTypeOnLockScreen());
  context.system = true;
  EXPECT_TRUE(canTypeOnLockScreen());
  platform::setUserContext(nullptr);
}

}  // namespace
}  // namespace tvl
