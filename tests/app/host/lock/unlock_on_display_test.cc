// The unlock worker against a real X server and a logind stand-in: the keys go through the
// injector's XTEST backend to a locker that holds the keyboard grab.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "app/host/input/input_backend.h"
#include "app/host/input/input_injector.h"
#include "app/host/lock/remote_unlock.h"
#include "app/host/lock/screen_lock.h"
#include "tests/app/host/lock/lock_fixture.h"
#include "tests/support/fake_logind.h"
#include "tests/support/temp_known_folders.h"
#include "tests/support/test_display.h"

namespace tvl {
namespace {

constexpr char kPassword[] = "Tv-Pa55 word!";

class UnlockOnDisplayTest : public test_support::TempKnownFolders {
 protected:
  void SetUp() override {
    TempKnownFolders::SetUp();
    TOVRELA_START_OR_SKIP(display_.start(800, 600));
    TOVRELA_START_OR_SKIP(logind_.start("suspend", "suspend"));
    setEnv("DBUS_SYSTEM_BUS_ADDRESS", logind_.address());
    platform::setUserContext(&context_);
    setLockScreenSystem(createLockScreenSystem(display_.name()));
    InputInjector::setBackend(createXTestInputBackend(display_.name()));
    logind_.setSessionLocked(true);
    locker_ = std::make_unique<TestLocker>(display_.name(), kPassword, [this] { logind_.setSessionLocked(false); });
    ASSERT_TRUE(locker_->ready());
    // Before each lock check, let the locker read everything the server has been sent.
    setRemoteUnlockPause([this](UnlockPause pause) {
      if (pause == UnlockPause::kBeforeCheck) settle();
    });
  }
  void TearDown() override {
    setRemoteUnlockPause(nullptr);
    InputInjector::setBackend(nullptr);
    setLockScreenSystem(nullptr);
    platform::setUserContext(nullptr);
    locker_.reset();
    display_.stop();
    TempKnownFolders::TearDown();
  }

  void settle() {
    InputInjector::sync();
    locker_->drain();
  }

  // `refuse_after`: how many keys the key function injects before it refuses the rest, as it
  // does once the session that asked has ended.
  std::pair<bool, std::string> unlock(size_t refuse_after = SIZE_MAX) {
    UnlockRecorder recorder;
    auto injected = std::make_shared<std::atomic<size_t>>(0);
    startRemoteUnlock(
        [injected, refuse_after](uint16_t vk, bool down) {
          if (injected->fetch_add(1) >= refuse_after) return false;
          InputInjector::keyEvent(vk, down);
          return true;
        },
        [](uint16_t vk, size_t count, const std::function<bool()>& check) {
          if (!check()) return false;
          for (size_t i = 0; i < count; ++i) {
            InputInjector::keyEvent(vk, true);
            InputInjector::keyEvent(vk, false);
          }
          return true;
        },
        recorder.outcomeFunction());
    std::optional<std::pair<bool, std::string>> outcome = recorder.waitOutcome();
    EXPECT_TRUE(outcome) << "no outcome";
    settle();
    return outcome.value_or(std::make_pair(false, std::string("(none)")));
  }

  test_support::XvfbDisplay display_;
  test_support::FakeLogind logind_;
  FakeUserContext context_;
  std::unique_ptr<TestLocker> locker_;
};

TEST_F(UnlockOnDisplayTest, TheRightPasswordUnlocks) {
  ASSERT_TRUE(storeRemoteUnlockPassword(u"Tv-Pa55 word!"));
  EXPECT_EQ(unlock(), std::make_pair(true, std::string()));
  EXPECT_EQ(locker_->typed(), std::string(kPassword) + "\n");
  EXPECT_FALSE(isSessionLocked());
}

TEST_F(UnlockOnDisplayTest, AWrongPasswordFails) {
  ASSERT_TRUE(storeRemoteUnlockPassword(u"Tv-Pa55 word?"));
  EXPECT_EQ(unlock(), std::make_pair(false, std::string("failed")));
  EXPECT_EQ(locker_->typed(), "Tv-Pa55 word?\n");
  EXPECT_TRUE(isSessionLocked());
}

TEST_F(UnlockOnDisplayTest, ACharacterOffTheLayoutStopsBeforeEnter) {
  ASSERT_TRUE(storeRemoteUnlockPassword(u"ab\u00E9cd"));
  EXPECT_EQ(unlock(), std::make_pair(false, std::string("failed")));
  EXPECT_EQ(locker_->typed(), "ab");
  EXPECT_EQ(locker_->enterCount(), 0);
}

TEST_F(UnlockOnDisplayTest, TypesOnTheLayoutInForce) {
  // German: y and z trade places, " is Shift+2, # has a key of its own, ü and Ü exist.
  if (test_support::findProgram("setxkbmap").empty()) GTEST_SKIP() << "setxkbmap is not installed";
  const test_support::ToolResult result =
      test_support::runTool({"setxkbmap", "-layout", "de"}, display_.clientEnv());
  ASSERT_TRUE(result.ok()) << result.output;
  ASSERT_TRUE(storeRemoteUnlockPassword(u"yZ\"#\u00FC\u00DC"));
  locker_->setPassword("yZ\"#\u00FC\u00DC");
  EXPECT_EQ(unlock(), std::make_pair(true, std::string()));
  EXPECT_EQ(locker_->typed(), "yZ\"#\u00FC\u00DC\n");
}

// An unlock called off mid-password leaves the locker's field empty, so the next one types the
// whole password into an empty field and unlocks.
TEST_F(UnlockOnDisplayTest, ACancelledUnlockLeavesTheFieldEmptyForTheNext) {
  ASSERT_TRUE(storeRemoteUnlockPassword(u"Tv-Pa55 word!"));
  // Ctrl, T with Shift around it, v and "-" go in (10 keys), the field holds "Tv-"; then the
  // Shift of "P" is refused.
  EXPECT_EQ(unlock(10), std::make_pair(false, std::string("cancelled-cleared")));
  EXPECT_EQ(locker_->typed(), "Tv-\b\b\b");
  EXPECT_EQ(locker_->field(), "");
  EXPECT_EQ(locker_->enterCount(), 0);
  EXPECT_EQ(unlock(), std::make_pair(true, std::string()));
  EXPECT_FALSE(isSessionLocked());
}

TEST_F(UnlockOnDisplayTest, NothingIsTypedWhenNotLocked) {
  ASSERT_TRUE(storeRemoteUnlockPassword(u"Tv-Pa55 word!"));
  logind_.setSessionLocked(false);
  EXPECT_EQ(unlock(), std::make_pair(false, std::string("not-locked")));
  EXPECT_EQ(locker_->typed(), "");
}

}  // namespace
}  // namespace tvl
