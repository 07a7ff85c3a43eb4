// The main window's procedure on a real window (Xvfb) with the UI loop on an injected clock:
// the housekeeping tick's order, the connection deadline, closes, quit and keep-awake.
#include <algorithm>
#include <chrono>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/account/ui_dispatch.h"
#include "app/account/update_check.h"
#include "app/core/app_config.h"
#include "app/core/engine_hooks.h"
#include "app/core/update_schedule.h"
#include "app/shell/keep_awake.h"
#include "app/shell/main_window.h"
#include "app/shell/wiring.h"
#include "app/ui/window/native_window.h"
#include "app/ui/window/ui_loop.h"
#include "app/ui/window/window_system.h"
#include "platform/host_exit.h"
#include "tests/support/test_display.h"

// After gtest: Xlib's macros would break its headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tvl {
namespace {

bool pumpUntil(UiLoop& loop, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    loop.runOnce(50);
  }
  return true;
}

struct FakeKeepAwakeSystem {
  bool grant = true;
  std::optional<uint64_t> idle;
  int acquired = 0;
  int released = 0;
  int moves = 0;
  KeepAwakeSystem hooks() {
    return {[this] { ++acquired; return grant; }, [this] { ++released; }, [this] { return idle; },
            [this] { ++moves; }};
  }
};

TEST(KeepAwakeTest, NudgesOnlyWhenIdleAndUndoesEverythingAtStop) {
  uint64_t now = 1000000;
  UiLoop loop([&] { return now; });
  FakeKeepAwakeSystem fake;
  fake.idle = 1000;  // the user is working
  KeepAwake keep(loop, 1, fake.hooks());
  keep.start(true);
  EXPECT_EQ(fake.acquired, 1);
  EXPECT_EQ(fake.moves, 0);
  EXPECT_TRUE(loop.hasTimer(1, kKeepAwakeTimerId));

  struct Step {
    std::optional<uint64_t> idle;
    int moves_after;
  };
  const Step steps[] = {{14999, 0}, {15000, 1}, {std::nullopt, 2}, {40000, 3}, {0, 3}};
  for (const Step& step : steps) {
    fake.idle = step.idle;
    now += kKeepAwakePeriodMs;
    loop.runOnce(0);
    EXPECT_EQ(fake.moves, step.moves_after);
  }
  keep.stop();
  EXPECT_EQ(fake.released, 1);
  EXPECT_EQ(fake.moves, 4);  // the last zero move
  EXPECT_FALSE(loop.hasTimer(1, kKeepAwakeTimerId));
  keep.stop();
  EXPECT_EQ(fake.released, 1);
}

TEST(KeepAwakeTest, ConfigurationOffOrRefusedRequest) {
  uint64_t now = 5000;
  UiLoop loop([&] { return now; });
  FakeKeepAwakeSystem off;
  KeepAwake disabled(loop, 1, off.hooks());
  disabled.start(false);
  EXPECT_EQ(off.acquired, 0);
  EXPECT_FALSE(loop.hasTimer(1, kKeepAwakeTimerId));
  disabled.stop();
  EXPECT_EQ(off.released, 0);

  // A refused request still nudges on the timer.
  FakeKeepAwakeSystem refused;
  refused.grant = false;
  KeepAwake keep(loop, 2, refused.hooks());
  keep.start(true);
  EXPECT_EQ(refused.moves, 1);
  now += kKeepAwakePeriodMs;
  loop.runOnce(0);
  EXPECT_EQ(refused.moves, 2);
}

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVRELA_START_OR_SKIP(display_.start(1280, 1024));
    system_ = WindowSystem::open(loop_, display_.name());
    ASSERT_NE(system_, nullptr);
    WindowOptions options;
    options.title = "Tovrela";
    options.className = "TovrelaMainWindow";
    options.width = 400;
    options.height = 300;
    window_ = std::make_unique<NativeWindow>(*system_, options);
    keep_awake_ = std::make_unique<KeepAwake>(loop_, 77, keep_fake_.hooks());
  }
  void TearDown() override {
    main_.reset();
    window_.reset();
    system_.reset();
  }

  MainWindowHooks hooks(bool host_mode) {
    MainWindowHooks h;
    h.hostMode = host_mode;
    h.call = [this] { return call_; };
    h.privacyPoll = [this](uint64_t) { log_.push_back("privacy"); };
    h.pairingTick = [this](uint64_t) { log_.push_back("pairing"); };
    h.engineRetry = [this](uint64_t) { log_.push_back("retry"); };
    h.controllerSteps = [this](uint64_t) { log_.push_back("controller"); };
    h.hostAnnounce = [this] { log_.push_back("announce"); };
    h.transferStep = [this] { log_.push_back("transfer"); };
    h.homeTick = [this] { log_.push_back("home"); };
    h.lockPoll = [this] { log_.push_back("lock"); };
    h.hangUp = [this] {
      log_.push_back("hangup");
      call_ = CallSnapshot();
    };
    h.logAppLine = [this](const std::string& text) { log_.push_back("line:" + text); };
    h.showFailure = [this](const std::string& text) { log_.push_back("failure:" + text); };
    h.removeTray = [this] { log_.push_back("tray-off"); };
    h.teardown = [this] { log_.push_back("teardown"); };
    return h;
  }
  void make(bool host_mode) {
    main_ = std::make_unique<MainWindow>(loop_, *window_, nullptr, keep_awake_.get(), hooks(host_mode));
    main_->start();
  }
  // Moves the clock one period on and runs what is due.
  std::vector<std::string> tick() {
    log_.clear();
    now_ += kHousekeepingPeriodMs;
    loop_.runOnce(0);
    return log_;
  }
  void sendExitClose(long value) {
    Display* other = display_.openConnection();
    ASSERT_NE(other, nullptr);
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window_->id();
    event.xclient.message_type = XInternAtom(other, platform::kExitCloseAtom, False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = value;
    XSendEvent(other, window_->id(), False, NoEventMask, &event);
    XSync(other, False);
    XCloseDisplay(other);
  }

  uint64_t now_ = 10000000;
  UiLoop loop_{[this] { return now_; }};
  test_support::XvfbDisplay display_;
  std::unique_ptr<WindowSystem> system_;
  std::unique_ptr<NativeWindow> window_;
  FakeKeepAwakeSystem keep_fake_;
  std::unique_ptr<KeepAwake> keep_awake_;
  std::unique_ptr<MainWindow> main_;
  CallSnapshot call_;
  std::vector<std::string> log_;
};

TEST_F(MainWindowTest, HousekeepingRunsItsStepsInOrderForTheCallState) {
  struct Case {
    const char* name;
    bool host_mode;
    CallSnapshot call;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"idle controller", false, {}, {"retry", "controller", "home"}},
      {"idle host", true, {}, {"retry", "home", "lock"}},
      {"controller pairing", false, {true, true, true, false, 0}, {"pairing", "retry", "controller", "home"}},
      {"controller session", false, {true, true, true, true, 0},
       {"privacy", "pairing", "retry", "controller", "transfer", "home"}},
      {"host session", true, {true, false, true, true, 0},
       {"pairing", "retry", "announce", "transfer", "home", "lock"}},
      {"host, transport down", true, {true, false, false, true, 0}, {"retry", "home", "lock"}},
  };
  for (const Case& c : cases) {
    main_.reset();
    make(c.host_mode);
    call_ = c.call;
    EXPECT_EQ(tick(), c.steps) << c.name;
  }
}

TEST_F(MainWindowTest, PassedConnectDeadlineEndsTheCallWithItsReason) {
  struct Case {
    const char* name;
    CallSnapshot call;
    std::vector<std::string> steps;
    bool shown;
  };
  const std::string failure = std::string("failure:") + kDeadlineFailureText;
  const Case cases[] = {
      {"controller, no transport", {true, true, false, false, 1},
       {"hangup", std::string("line:") + kDeadlineConnectText, failure}, true},
      {"controller, pairing", {true, true, true, false, 1},
       {"pairing", "hangup", std::string("line:") + kDeadlinePairingText, failure}, true},
      {"host, lost after authorisation", {true, false, false, true, 1},
       {"hangup", std::string("line:") + kDeadlineReconnectText}, false},
  };
  for (const Case& c : cases) {
    main_.reset();
    window_->hide();
    ASSERT_TRUE(pumpUntil(loop_, [&] { return !window_->visible(); }));
    make(!c.call.isController);
    call_ = c.call;
    call_.connectDeadline = now_ + 2 * kHousekeepingPeriodMs;
    std::vector<std::string> first = tick();
    EXPECT_EQ(std::count(first.begin(), first.end(), "hangup"), 0) << c.name;
    std::vector<std::string> steps = tick();
    steps.erase(std::remove_if(steps.begin(), steps.end(),
                               [](const std::string& s) {
                                 return s == "retry" || s == "controller" || s == "home" || s == "lock";
                               }),
                steps.end());
    EXPECT_EQ(steps, c.steps) << c.name;
    EXPECT_EQ(window_->visible(), c.shown) << c.name;
  }
}

TEST_F(MainWindowTest, WindowManagerCloseHidesAndTheSharedValueCloseShutsDown) {
  make(false);
  main_->show();
  ASSERT_TRUE(pumpUntil(loop_, [&] { return window_->visible(); }));
  // A plain close and an exit close with another value only hide.
  for (long value : {0L, static_cast<long>(platform::ExitCloseCode) + 1}) {
    WindowMessage close;
    close.kind = MessageKind::kClose;
    close.userValue = value;
    window_->send(close);
    EXPECT_FALSE(main_->destroyed());
    main_->show();
  }
  keep_awake_->start(true);
  sendExitClose(static_cast<long>(platform::ExitCloseCode));
  log_.clear();
  const int code = loop_.run();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(main_->destroyed());
  EXPECT_EQ(log_, (std::vector<std::string>{"tray-off", "teardown"}));
  EXPECT_EQ(keep_fake_.released, 1);
  EXPECT_FALSE(keep_awake_->running());
  // The tick is gone with the window.
  EXPECT_TRUE(tick().empty());
}

TEST_F(MainWindowTest, UserQuitEndsTheLoopWithTheUserQuitCode) {
  make(false);
  loop_.post([&] { main_->quit("tray"); });
  EXPECT_EQ(loop_.run(), platform::kUserQuitExitCode);
  EXPECT_EQ(main_->exitCode(), platform::kUserQuitExitCode);
  // A second destroy does nothing.
  log_.clear();
  main_->destroy();
  EXPECT_TRUE(log_.empty());
}

// The dialog of a required update comes back after Esc; Enter chooses its default, the update.
TEST_F(MainWindowTest, ForcedUpdateDialogIsNotDismissedByEscape) {
  make(false);
  Display* input = display_.openConnection();
  ASSERT_NE(input, nullptr);
  // Drives the dialog from inside its loop: Esc, then Enter on whichever dialog has the focus.
  int stage = 0;
  // A timer that never comes due keeps the loop waking (the clock stands still), so the hook
  // below polls; past a generous limit it ends the program, which ends any dialog.
  loop_.setTimer(999, 1, 20, [] {});
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const int hook = loop_.addPrepareHook([&] {
    if (std::chrono::steady_clock::now() > limit && !main_->destroyed()) main_->destroy();
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(input, &focus, &revert);
    if (focus == 0 || focus == PointerRoot || focus == window_->id()) return;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(input, focus, &attributes) || attributes.map_state != IsViewable) return;
    const unsigned key = XKeysymToKeycode(input, stage == 0 ? XK_Escape : XK_Return);
    if (stage >= 2) return;
    XTestFakeKeyEvent(input, key, True, CurrentTime);
    XTestFakeKeyEvent(input, key, False, CurrentTime);
    XSync(input, False);
    ++stage;
  });
  bool updater_running = false;
  int started = 0;
  int answer = -1;
  loop_.post([&] {
    answer = showForcedUpdateDialog(*system_, *main_, "0.6.0", &updater_running, false, [&] { ++started; });
  });
  ASSERT_TRUE(pumpUntil(loop_, [&] { return answer != -1; }));
  loop_.removePrepareHook(hook);
  loop_.killTimer(999, 1);
  XCloseDisplay(input);
  EXPECT_EQ(stage, 2);
  EXPECT_EQ(answer, kForcedUpdateButton);
  EXPECT_TRUE(updater_running);
  EXPECT_EQ(started, 1);
  EXPECT_FALSE(main_->destroyed());
  // While the updater runs, or a call is up, it is not shown.
  EXPECT_EQ(showForcedUpdateDialog(*system_, *main_, "0.6.0", &updater_running, false, nullptr), 0);
  updater_running = false;
  EXPECT_EQ(showForcedUpdateDialog(*system_, *main_, "0.6.0", &updater_running, true, nullptr), 0);
}

// Through the program's wiring: "立即更新" disables the main window while the updater runs; the
// updater giving up (its feed cannot be read here) enables it again and asks again at once.
TEST_F(MainWindowTest, ForcedUpdaterDisablesTheMainWindowUntilItGivesUp) {
  make(false);
  AppContext app;
  app.loop = &loop_;
  app.system = system_.get();
  app.mainWindow = window_.get();
  app.main = main_.get();
  MainWindowHooks unused;
  wireEngine(app, unused);
  initUiDispatch(&loop_);
  AppConfig saved = appConfig();
  appConfig().updateHost = "127.0.0.1:1";
  appConfig().updatePublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  resetUpdaterForTesting();
  std::vector<bool> enabled_when_notified;
  UpdaterHooks updater;
  updater.notify = [&](const std::string&) { enabled_when_notified.push_back(window_->enabled()); };
  setUpdaterHooks(updater);
  updateScheduleState() = UpdateScheduleState();
  updateScheduleState().updateRequired = true;
  updateScheduleState().minimumVersion = "0.6.0";

  Display* input = display_.openConnection();
  ASSERT_NE(input, nullptr);
  // Enter on the first dialog; the second one, asked when the updater gave up, is ended by the
  // application's end (as is any dialog past a generous limit).
  int dialogs = 0;
  Window last_dialog = 0;
  std::vector<bool> enabled_at_dialog;
  loop_.setTimer(999, 1, 20, [] {});
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const int hook = loop_.addPrepareHook([&] {
    if (main_->destroyed()) return;
    if (std::chrono::steady_clock::now() > limit) main_->destroy();
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(input, &focus, &revert);
    if (focus == 0 || focus == PointerRoot || focus == DefaultRootWindow(input) || focus == window_->id() ||
        focus == last_dialog) {
      return;
    }
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(input, focus, &attributes) || attributes.map_state != IsViewable) return;
    last_dialog = focus;
    ++dialogs;
    enabled_at_dialog.push_back(window_->enabled());
    if (dialogs == 1) {
      const unsigned key = XKeysymToKeycode(input, XK_Return);
      XTestFakeKeyEvent(input, key, True, CurrentTime);
      XTestFakeKeyEvent(input, key, False, CurrentTime);
      XSync(input, False);
    } else {
      main_->destroy();
    }
  });
  loop_.post([] { engineHooks().showForcedUpdateDialog(); });
  EXPECT_TRUE(pumpUntil(loop_, [&] { return main_->destroyed(); }));
  loop_.removePrepareHook(hook);
  loop_.killTimer(999, 1);
  XCloseDisplay(input);

  EXPECT_EQ(dialogs, 2);
  EXPECT_EQ(enabled_at_dialog, (std::vector<bool>{true, true}));
  // The updater ran (and told why it stopped) while the window was disabled.
  EXPECT_EQ(enabled_when_notified, (std::vector<bool>{false}));
  EXPECT_FALSE(updateScheduleState().updaterRunning);

  engineHooks() = EngineHooks();
  updateScheduleState() = UpdateScheduleState();
  resetUpdaterForTesting();
  appConfig() = saved;
  initUiDispatch(nullptr);
}

TEST(MainWindowTextTest, DeadlineTextsAndForcedUpdateContent) {
  EXPECT_EQ(connectDeadlineText({true, true, true, true, 1}), kDeadlinePairingText);
  EXPECT_EQ(connectDeadlineText({true, true, false, true, 1}), kDeadlineReconnectText);
  EXPECT_EQ(connectDeadlineText({true, true, false, false, 1}), kDeadlineConnectText);
  EXPECT_EQ(forcedUpdateContent("0.6.0"),
            "当前版本 0.5.8 已停止支持，需要更新到 0.6.0 才能继续使用 Tovrela。\n更新完成后 Tovrela 会自动重新打开。");
}

}  // namespace
}  // namespace tvl
