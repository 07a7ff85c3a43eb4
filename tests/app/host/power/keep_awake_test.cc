// Keep-awake against a fake logind and an Xvfb server; the lid state against the fake logind.
#include "app/host/power/keep_awake.h"

#include <chrono>
#include <thread>
#include <vector>

#include "app/host/power/lid_switch.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/fake_logind.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_display.h"

// Last: its macros clash with the test framework.
#include <X11/Xlib.h>

namespace tvl {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Polls `done` until it holds or 30 s pass.
template <typename Predicate>
bool waitFor(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(KeepAwakeTest, HoldsTheSleepInhibitorAndResetsTheIdleTime) {
  test_support::XvfbDisplay display;
  TOVRELA_START_OR_SKIP(display.start(640, 480));
  test_support::FakeLogind logind;
  TOVRELA_START_OR_SKIP(logind.start("suspend", "suspend"));
  test_support::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", logind.address());
  setKeepAwakeDisplay(display.name());

  EXPECT_TRUE(requestKeepAwake());
  EXPECT_EQ(logind.heldInhibitors("sleep:idle"), 1);
  EXPECT_TRUE(requestKeepAwake());  // a second request takes nothing more
  EXPECT_EQ(logind.heldInhibitors("sleep:idle"), 1);

  // The nudge counts as input without moving the pointer.
  Display* observer = XOpenDisplay(display.name().c_str());
  ASSERT_NE(observer, nullptr);
  auto pointer = [&] {
    Window root, child;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(observer, DefaultRootWindow(observer), &root, &child, &x, &y, &wx, &wy, &mask);
    return std::make_pair(x, y);
  };
  const auto before = pointer();
  uint32_t idle_before = 0;
  ASSERT_TRUE(waitFor([&] {
    const std::optional<uint32_t> idle = userIdleMs();
    if (idle) idle_before = *idle;
    return idle && *idle >= 500;
  }));
  ASSERT_TRUE(injectZeroMouseMove());
  const std::optional<uint32_t> idle_after = userIdleMs();
  ASSERT_TRUE(idle_after);
  EXPECT_LT(*idle_after, idle_before);
  EXPECT_EQ(pointer(), before);
  XCloseDisplay(observer);

  releaseKeepAwake();
  EXPECT_EQ(logind.heldInhibitors("sleep:idle"), 0);
  releaseKeepAwake();
}

TEST(KeepAwakeTest, WithoutLogindTheRequestIsRefused) {
  test_support::XvfbDisplay display;
  TOVRELA_START_OR_SKIP(display.start(640, 480));
  test_support::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  setKeepAwakeDisplay(display.name());
  EXPECT_FALSE(requestKeepAwake());
  releaseKeepAwake();
}

class ScriptedLid : public LidSwitchSource {
 public:
  explicit ScriptedLid(std::vector<std::optional<bool>>* readings) : readings_(readings) {}
  std::optional<bool> lidClosed() override {
    if (readings_->empty()) return std::nullopt;
    const std::optional<bool> reading = readings_->front();
    readings_->erase(readings_->begin());
    return reading;
  }

 private:
  std::vector<std::optional<bool>>* readings_;
};

TEST(LidSwitchTest, ReportsTheFirstReadingAndEachChange) {
  std::vector<std::optional<bool>> readings = {false, false, std::nullopt, true, true, false};
  LidSwitchWatcher watcher(std::make_unique<ScriptedLid>(&readings));
  std::vector<bool> reports;
  for (int i = 0; i < 6; ++i) watcher.poll([&](bool closed) { reports.push_back(closed); });
  EXPECT_THAT(reports, ElementsAre(false, true, false));
}

TEST(LidSwitchTest, ReadsLogindsLidClosed) {
  test_support::FakeLogind logind;
  TOVRELA_START_OR_SKIP(logind.start("suspend", "suspend"));
  test_support::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", logind.address());
  LidSwitchWatcher watcher;
  std::vector<bool> reports;
  auto report = [&](bool closed) { reports.push_back(closed); };
  watcher.poll(report);
  watcher.poll(report);
  logind.setLidClosed(true);
  watcher.poll(report);
  EXPECT_THAT(reports, ElementsAre(false, true));
}

TEST(LidSwitchTest, NoBusReportsNothing) {
  test_support::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  LidSwitchWatcher watcher;
  std::vector<bool> reports;
  watcher.poll([&](bool closed) { reports.push_back(closed); });
  EXPECT_THAT(reports, IsEmpty());
}

}  // namespace
}  // namespace tvl
