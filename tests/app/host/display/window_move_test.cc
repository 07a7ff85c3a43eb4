#include "app/host/display/window_move.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/app/host/display/staged_window_manager.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xorg_dummy_display.h"

// After gtest: Xlib's macros clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace platform {
// For gtest's failure messages.
void PrintTo(const ScreenRect& rect, std::ostream* out) {
  *out << "(" << rect.left << "," << rect.top << " " << rect.width() << "x" << rect.height() << ")";
}
}  // namespace platform

namespace tvl {
namespace {

using namespace std::chrono_literals;

TEST(MapRectToAreaTest, KeepsRelativePlaceAndShrinksToFit) {
  const ScreenRect source{0, 0, 1000, 800};
  const ScreenRect target{1000, 0, 3000, 1000};
  struct Case {
    const char* what;
    ScreenRect window;
    ScreenRect source;
    ScreenRect expected;
  };
  const Case cases[] = {
      {"half width, flush left", {0, 100, 500, 300}, source, {1000, 133, 1500, 333}},
      {"half width, flush right", {500, 100, 1000, 300}, source, {2500, 133, 3000, 333}},
      {"larger than the target", {0, 0, 2500, 1200}, source, {1000, 0, 3000, 1000}},
      {"as wide as the source: centred", {0, 0, 1000, 400}, source, {1500, 0, 2500, 400}},
      {"free space 1: centred", {0, 0, 999, 400}, source, {1501, 0, 2500, 400}},
      {"no source area: centred", {0, 0, 400, 200}, ScreenRect{}, {1800, 400, 2200, 600}},
      {"left of the source clamps to 0", {-300, 0, 200, 100}, source, {1000, 0, 1500, 100}},
  };
  for (const Case& c : cases) {
    const ScreenRect out = mapRectToArea(c.window, c.source, target);
    EXPECT_EQ(out.left, c.expected.left) << c.what;
    EXPECT_EQ(out.top, c.expected.top) << c.what;
    EXPECT_EQ(out.right, c.expected.right) << c.what;
    EXPECT_EQ(out.bottom, c.expected.bottom) << c.what;
  }
}

class FakeWindows : public platform::EwmhWindows {
 public:
  uint64_t active = 7;
  platform::TopLevelState window;
  std::vector<ScreenRect> moves;
  uint64_t activeWindow() override { return active; }
  std::optional<platform::TopLevelState> state(uint64_t) override { return window; }
  std::vector<platform::MonitorArea> monitors() override {
    return {{{0, 0, 1000, 800}, {0, 0, 1000, 760}}, {{1000, 0, 2000, 800}, {1000, 0, 2000, 760}}};
  }
  bool setMaximized(uint64_t, bool maximized) override {
    window.maximized = maximized;
    return true;
  }
  bool moveFrame(uint64_t, const ScreenRect& frame, bool keep_size) override {
    moves.push_back(frame);
    const int width = window.frame.width(), height = window.frame.height();
    window.frame = frame;
    if (keep_size) {
      window.frame.right = frame.left + width;
      window.frame.bottom = frame.top + height;
    }
    return true;
  }
};

TEST(WindowMoveTest, AnswersForWindowsThatAreNotMoved) {
  const ScreenRect monitor{1000, 0, 2000, 800};
  const ScreenRect work{1000, 0, 2000, 760};
  struct Case {
    const char* what;
    uint64_t active;
    platform::TopLevelState state;
    ScreenRect work;
    const char* answer;
  };
  platform::TopLevelState normal;
  normal.viewable = true;
  normal.decorated = true;
  normal.frame = {100, 100, 500, 400};
  auto with = [&](auto change) {
    platform::TopLevelState s = normal;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"empty work area", 7, normal, {1000, 0, 1000, 760}, "badscreen"},
      {"no active window", 0, normal, work, "nowindow"},
      {"unmapped", 7, with([](auto& s) { s.viewable = false; }), work, "nowindow"},
      {"desktop or dock", 7, with([](auto& s) { s.desktopOrDock = true; }), work, "nowindow"},
      {"our own window", 7, with([](auto& s) { s.ownProcess = true; }), work, "nowindow"},
      {"minimised", 7, with([](auto& s) { s.hidden = true; }), work, "nowindow"},
      {"fullscreen state", 7, with([](auto& s) { s.fullscreen = true; }), work, "fullscreen"},
      {"borderless over its monitor", 7,
       with([](auto& s) { s.decorated = false; s.frame = {0, 0, 1000, 800}; }), work, "fullscreen"},
      {"decorated over its monitor", 7, with([](auto& s) { s.frame = {0, 0, 1000, 800}; }), work, "ok"},
      {"normal", 7, normal, work, "ok"},
  };
  for (const Case& c : cases) {
    FakeWindows windows;
    windows.active = c.active;
    windows.window = c.state;
    EXPECT_EQ(moveForegroundWindowToScreen(windows, monitor, c.work), c.answer) << c.what;
    if (std::string(c.answer) != "ok") {
      EXPECT_TRUE(windows.moves.empty()) << c.what;
    }
  }
}

// A top-level window of another process under openbox on two outputs.
class OpenboxWindowMoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string openbox = test_support::findProgram("openbox");
    if (openbox.empty()) GTEST_SKIP() << "openbox is not installed";
    TOVRELA_START_OR_SKIP(display_.start({{1024, 768}, {1280, 1024}}));
    const std::string ready = temp_.path() + "/ready";
    test_support::ChildOptions options;
    options.argv = {openbox, "--sm-disable", "--startup", "touch " + ready};
    options.env = display_.clientEnv();
    std::string error;
    ASSERT_TRUE(wm_.start(options, &error)) << error;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (access(ready.c_str(), F_OK) != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "openbox did not start";
      usleep(20000);
    }
    windows_ = platform::EwmhWindows::open(display_.name());
    ASSERT_TRUE(windows_);
  }
  void TearDown() override {
    windows_.reset();
    if (child_ > 0) {
      kill(child_, SIGKILL);
      test_support::waitChild(child_);
    }
    wm_.stop();
  }

  // Starts a window of another process at (x, y, w, h), maximised when asked, and waits until
  // the manager has made it the active window.
  uint64_t showWindow(int x, int y, int w, int h, bool maximized, bool fullscreen) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 0;
    const std::string name = display_.name();
    child_ = test_support::forkChild([=] {
      close(pipe_fds[0]);
      Display* display = XOpenDisplay(name.c_str());
      if (!display) return 1;
      const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, w, h, 0, 0, 0);
      XSizeHints hints = {};
      hints.flags = USPosition | USSize;
      hints.x = x;
      hints.y = y;
      hints.width = w;
      hints.height = h;
      XSetWMNormalHints(display, window, &hints);
      const long pid = getpid();
      XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
      std::vector<Atom> states;
      if (maximized) {
        states.push_back(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False));
        states.push_back(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
      }
      if (fullscreen) states.push_back(XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False));
      XChangeProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(states.data()),
                      static_cast<int>(states.size()));
      XMapWindow(display, window);
      XSync(display, False);
      const uint64_t id = window;
      if (write(pipe_fds[1], &id, sizeof(id)) != sizeof(id)) return 2;
      while (true) {
        XEvent event;
        XNextEvent(display, &event);
      }
    });
    close(pipe_fds[1]);
    uint64_t id = 0;
    if (read(pipe_fds[0], &id, sizeof(id)) != sizeof(id)) id = 0;
    close(pipe_fds[0]);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (windows_->activeWindow() != id || !windows_->state(id)->viewable) {
      if (std::chrono::steady_clock::now() > deadline) return 0;
      usleep(20000);
    }
    return id;
  }

  test_support::XorgDummyDisplay display_;
  test_support::TempDir temp_{"host-window-move"};
  test_support::ChildProcess wm_;
  std::unique_ptr<platform::EwmhWindows> windows_;
  pid_t child_ = -1;
};

TEST_F(OpenboxWindowMoveTest, MovesANormalWindowToTheSecondScreenKeepingItsPlace) {
  const uint64_t window = showWindow(0, 0, 400, 300, false, false);
  ASSERT_NE(window, 0u);
  const std::vector<platform::MonitorArea> monitors = windows_->monitors();
  ASSERT_EQ(monitors.size(), 2u);
  const platform::MonitorArea& second = monitors[1].monitor.left > 0 ? monitors[1] : monitors[0];
  const platform::MonitorArea& first = monitors[1].monitor.left > 0 ? monitors[0] : monitors[1];
  const ScreenRect before = windows_->state(window)->frame;
  EXPECT_EQ(moveForegroundWindowToScreen(*windows_, second.monitor, second.work), "ok");
  const ScreenRect after = windows_->state(window)->frame;
  EXPECT_EQ(after.width(), before.width());
  EXPECT_EQ(after.height(), before.height());
  EXPECT_EQ(after, mapRectToArea(before, first.work, second.work));
}

TEST_F(OpenboxWindowMoveTest, MaximisedWindowEndsMaximisedOnTheTarget) {
  const uint64_t window = showWindow(0, 0, 400, 300, true, false);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(windows_->state(window)->maximized);
  const std::vector<platform::MonitorArea> monitors = windows_->monitors();
  ASSERT_EQ(monitors.size(), 2u);
  const platform::MonitorArea& second = monitors[1].monitor.left > 0 ? monitors[1] : monitors[0];
  EXPECT_EQ(moveForegroundWindowToScreen(*windows_, second.monitor, second.work), "ok");
  // Openbox drops the border of a maximised frame in a later step of its own.
  std::optional<platform::TopLevelState> after;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    after = windows_->state(window);
    ASSERT_TRUE(after);
    if (after->frame.left == second.work.left && after->frame.width() == second.work.width()) break;
    usleep(10000);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(after->maximized);
  EXPECT_EQ(after->frame.left, second.work.left);
  EXPECT_EQ(after->frame.width(), second.work.width());
}

TEST_F(OpenboxWindowMoveTest, FullscreenWindowIsNotMoved) {
  const uint64_t window = showWindow(0, 0, 400, 300, false, true);
  ASSERT_NE(window, 0u);
  const ScreenRect before = windows_->state(window)->frame;
  const std::vector<platform::MonitorArea> monitors = windows_->monitors();
  ASSERT_EQ(monitors.size(), 2u);
  const platform::MonitorArea& second = monitors[1].monitor.left > 0 ? monitors[1] : monitors[0];
  EXPECT_EQ(moveForegroundWindowToScreen(*windows_, second.monitor, second.work), "fullscreen");
  EXPECT_EQ(windows_->state(window)->frame, before);
}

// Openbox on a busy machine announces an (un)maximised state and changes the frame's border before
// it moves and sizes the window. Requests wait for the window itself, so a maximised window is
// restored, moved and maximised again on the target screen.
TEST(StagedManagerWindowMoveTest, MaximisedWindowMovesOnceTheManagerHasActedOnTheWindow) {
  test_support::XorgDummyDisplay display;
  TOVRELA_START_OR_SKIP(display.start({{1024, 768}, {1280, 1024}}));
  StagedWindowManager manager(display.name(), 300ms);
  ASSERT_TRUE(manager.waitUntilManaging(30s));
  Display* client = XOpenDisplay(display.name().c_str());
  ASSERT_NE(client, nullptr);
  const Window window = XCreateSimpleWindow(client, DefaultRootWindow(client), 100, 100, 400, 300, 0, 0, 0);
  XMapWindow(client, window);
  XSync(client, False);
  std::unique_ptr<platform::EwmhWindows> windows = platform::EwmhWindows::open(display.name());
  ASSERT_TRUE(windows);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (windows->activeWindow() != window || !windows->state(window)->viewable) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the window was not mapped";
    usleep(10000);
  }
  std::vector<platform::MonitorArea> monitors = windows->monitors();
  ASSERT_EQ(monitors.size(), 2u);
  std::sort(monitors.begin(), monitors.end(),
            [](const platform::MonitorArea& a, const platform::MonitorArea& b) { return a.monitor.left < b.monitor.left; });

  ASSERT_TRUE(windows->setMaximized(window, true));
  EXPECT_EQ(windows->state(window)->frame, monitors[0].monitor);
  EXPECT_EQ(moveForegroundWindowToScreen(*windows, monitors[1].monitor, monitors[1].work), "ok");
  const std::optional<platform::TopLevelState> after = windows->state(window);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->maximized);
  EXPECT_EQ(after->frame, monitors[1].monitor);
  XCloseDisplay(client);
}

}  // namespace
}  // namespace tvl
