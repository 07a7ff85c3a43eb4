// Chains that cross the program's modules, each through the real binaries: typing a text on the
// host, the host's input gate before pairing, the lock at the end of a session, clicks on the
// intended host pixel, and a host with two screens.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/e2e/scripted_controller.h"
#include "tests/app/e2e/session_fixture.h"
#include "tests/support/fake_logind.h"
#include "tests/support/scoped_env.h"
#include "tests/support/xorg_dummy_display.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace e2e {
namespace {

using ChainTest = SessionTest;

// Panel buttons, in DIPs of the panel (the program runs at 96 DPI here).
constexpr int kTypeTextX = 20 + 310 / 2;
constexpr int kTypeTextY = 630 + 36 / 2;

TEST_F(ChainTest, TypedTextAppearsInAWindowOnTheHost) {
  setUpHostMachine();
  if (HasFatalFailure()) return;
  RecorderWindow recorder(host_.display->openConnection(), {0, 0, kScreenWidth, kScreenHeight});
  recorder.focus();
  ChildProcess host;
  startHost(host);
  if (HasFatalFailure()) return;
  ChildProcess controller;
  const Window main = startController(controller);
  if (HasFatalFailure() || main == 0) return;
  const Window session = callAndPair(main, kPin);
  ASSERT_NE(session, 0u);
  // The host showed its pairing page meanwhile; the window on the host has the keyboard again.
  recorder.focus();

  // "输入文字到对方…" in the session panel opens the text window; Return sends what was typed.
  Screen& screen = *controller_.screen;
  const Rect panel = openPanel(session);
  ASSERT_FALSE(panel.empty());
  Window text_window = 0;
  ASSERT_TRUE(waitUntil([&] {
    if ((text_window = screen.mappedWindowOfClass("QuorviDeskTextSend")) != 0) return true;
    screen.click(panel.x + kTypeTextX, panel.y + kTypeTextY);
    return waitUntil([&] { return (text_window = screen.mappedWindowOfClass("QuorviDeskTextSend")) != 0; },
                     std::chrono::seconds(3));
  })) << controller_.logOf("controller");
  ASSERT_TRUE(waitUntil([&] { return screen.focusWithin(text_window); })) << controller_.logOf("controller");
  screen.type("tovrela ");
  for (char32_t character : std::u32string(U"发送文字")) screen.typeCharacter(character);
  screen.key(XK_Return);

  const std::u32string expected = U"tovrela 发送文字";
  ASSERT_TRUE(waitUntil([&] { return recorder.keys().size() >= expected.size(); }))
      << recorder.keys().size() << " key(s)\n"
      << controller_.logOf("controller") << host_.logOf("host");
  EXPECT_EQ(textOfKeysyms(recorder.keys()), expected);
  EXPECT_EQ(countInAppLog(host_, "[input] typing 12 UTF-16 chars"), 1u) << host_.logOf("host");
  hangUp(session);
}

// A controller's input reaches the host only while its session is authorised: not from another
// controller whose PIN is wrong, and not from the controller of the session before once it calls
// again without its pairing record, until it has paired.
TEST_F(ChainTest, NoInputReachesTheHostBeforePairing) {
  setUpHostMachine();
  if (HasFatalFailure()) return;
  RecorderWindow recorder(host_.display->openConnection(), {0, 0, kScreenWidth, kScreenHeight});
  recorder.focus();
  ChildProcess host;
  startHost(host);
  if (HasFatalFailure()) return;
  const int host_peer = service_.peerServer().peerIdOfDevice(host_device_);
  const std::string logs = pki_.makeSubdir("scripted-logs");
  // The scripted controllers' engines run in this process, with the test's sound server.
  test_support::ScopedEnv sound("PULSE_SERVER", pulse_.serverAddress());
  test_support::ScopedEnv display("DISPLAY", controller_.display->name());
  ScriptedController first("scripted-first", logs);
  ScriptedController second("scripted-second", logs);
  ASSERT_TRUE(first.signIn(service_.peerServer().url(), kSignalingKey));
  ASSERT_TRUE(second.signIn(service_.peerServer().url(), kSignalingKey));
  auto moved_to = [&](int x, int y) {
    for (const auto& [mx, my] : recorder.moves()) {
      if (std::abs(mx - x) <= 2 && std::abs(my - y) <= 2) return true;
    }
    return false;
  };
  auto host_idle = [&] { return countInAppLog(host_, "已挂断"); };
  // The host admits a paired controller a moment after it told it so: a move is sent until it is
  // seen.
  auto move_until_seen = [&](ScriptedController& controller, int x, int y) {
    return waitUntil([&] {
      controller.moveTo(x, y, kScreenWidth, kScreenHeight);
      return waitUntil([&] { return moved_to(x, y); }, std::chrono::seconds(1));
    });
  };

  // Paired: its input is the host's.
  ASSERT_TRUE(first.call(host_peer)) << host_.logOf("host");
  ASSERT_TRUE(first.pairWith(kPin)) << host_.logOf("host");
  ASSERT_TRUE(move_until_seen(first, 1500, 200)) << host_.logOf("host");
  size_t ended = host_idle();
  first.hangUp();
  ASSERT_TRUE(waitUntil([&] { return host_idle() > ended; })) << host_.logOf("host");

  // Another controller with a wrong PIN.
  ASSERT_TRUE(second.call(host_peer)) << host_.logOf("host");
  recorder.focus();
  second.moveTo(200, 800, kScreenWidth, kScreenHeight);
  second.tapKey('Q');
  ended = host_idle();
  EXPECT_FALSE(second.pairWith("135791"));
  ASSERT_TRUE(waitUntil([&] { return host_idle() > ended; })) << host_.logOf("host");

  // The first controller again, without its pairing record: a wrong PIN, then the right one.
  first.forgetTrust();
  ASSERT_TRUE(first.call(host_peer)) << host_.logOf("host");
  recorder.focus();
  first.moveTo(100, 100, kScreenWidth, kScreenHeight);
  first.tapKey('W');
  ended = host_idle();
  EXPECT_FALSE(first.pairWith("135792"));
  ASSERT_TRUE(waitUntil([&] { return host_idle() > ended; })) << host_.logOf("host");
  ASSERT_TRUE(first.call(host_peer)) << host_.logOf("host");
  recorder.focus();
  first.moveTo(300, 900, kScreenWidth, kScreenHeight);
  first.tapKey('E');
  ASSERT_TRUE(first.pairWith(kPin)) << host_.logOf("host");
  // Input of one call arrives in order: once this move is there, everything sent before it was.
  recorder.focus();
  ASSERT_TRUE(move_until_seen(first, 1700, 1000)) << host_.logOf("host");
  first.tapKey('R');
  ASSERT_TRUE(waitUntil([&] { return !recorder.keys().empty(); })) << host_.logOf("host");

  EXPECT_FALSE(moved_to(200, 800));
  EXPECT_FALSE(moved_to(100, 100));
  EXPECT_FALSE(moved_to(300, 900));
  EXPECT_EQ(textOfKeysyms(recorder.keys()), U"r");
  first.hangUp();
}

TEST_F(ChainTest, AutoLockOnEndLocksTheHostWhenTheControllerHangsUp) {
  test_support::FakeLogind logind;
  TOVRELA_START_OR_SKIP(logind.start("suspend", "suspend"));
  host_.env["DBUS_SYSTEM_BUS_ADDRESS"] = logind.address();
  setUpHostMachine();
  if (HasFatalFailure()) return;
  writeUserSetting(host_, "AutoLockOnEnd", 1);
  if (HasFatalFailure()) return;
  ChildProcess host;
  startHost(host);
  if (HasFatalFailure()) return;
  ChildProcess controller;
  const Window main = startController(controller);
  if (HasFatalFailure() || main == 0) return;
  const Window session = callAndPair(main, kPin);
  ASSERT_NE(session, 0u);
  EXPECT_EQ(logind.lockRequests(), 0);
  hangUp(session);
  if (HasFatalFailure()) return;

  if (geteuid() == 0) {
    // Root stands in for the system account, which can serve the lock screen: the host locks.
    ASSERT_TRUE(waitUntil([&] { return logind.lockRequests() == 1; })) << host_.logOf("host");
    EXPECT_TRUE(logind.sessionLocked());
    EXPECT_EQ(countInAppLog(host_, "auto lock after remote session (hangup): ok"), 1u) << host_.logOf("host");
  } else {
    ASSERT_TRUE(waitUntil([&] {
      return countInAppLog(host_, "auto lock after remote session (hangup): SKIPPED") == 1;
    })) << host_.logOf("host");
    EXPECT_EQ(logind.lockRequests(), 0);
  }
}

// The session window keeps its own aspect (1120 x 728 here, the host is 16:9): the surface takes
// the picture's, and a click lands on the host pixel shown under it; at the picture's own size
// ("原始大小") too.
TEST_F(ChainTest, ClicksLandOnTheHostPixelUnderThem) {
  setUpHostMachine();
  if (HasFatalFailure()) return;
  RecorderWindow recorder(host_.display->openConnection(), {0, 0, kScreenWidth, kScreenHeight});
  ChildProcess host;
  startHost(host);
  if (HasFatalFailure()) return;
  ChildProcess controller;
  const Window main = startController(controller);
  if (HasFatalFailure() || main == 0) return;
  const Window session = callAndPair(main, kPin);
  ASSERT_NE(session, 0u);
  Screen& screen = *controller_.screen;
  Rect window;
  ASSERT_TRUE(screen.geometry(session, &window));
  ASSERT_NE(window.width * kScreenHeight, window.height * kScreenWidth);

  auto click_lands = [&](const SessionView& view, int cx, int cy) {
    const double scale = std::min(static_cast<double>(view.surface.width) / kScreenWidth,
                                  static_cast<double>(view.surface.height) / kScreenHeight);
    const double left = view.surface.x + (view.surface.width - kScreenWidth * scale) / 2;
    const double top = view.surface.y + (view.surface.height - kScreenHeight * scale) / 2;
    const double hx = (cx - left) / scale;
    const double hy = (cy - top) / scale;
    const size_t before = recorder.presses().size();
    EXPECT_TRUE(waitUntil([&] {
      if (recorder.presses().size() > before) return true;
      screen.click(cx, cy);
      return waitUntil([&] { return recorder.presses().size() > before; }, std::chrono::seconds(3));
    })) << host_.logOf("host");
    if (recorder.presses().size() <= before) return;
    const auto press = recorder.presses()[before];
    EXPECT_NEAR(press.first, hx, 2) << "clicked at " << cx << "," << cy;
    EXPECT_NEAR(press.second, hy, 2) << "clicked at " << cx << "," << cy;
  };

  const SessionView fitted = waitForPicture(session);
  ASSERT_FALSE(fitted.surface.empty());
  ASSERT_TRUE(waitUntil([&] { return showsPattern(fitted, &recorder, {0, 0, kScreenWidth, kScreenHeight}); }))
      << controller_.logOf("controller");
  for (const auto& [hx, hy] : std::vector<std::pair<int, int>>{{60, 40}, {1860, 1040}, {960, 540}}) {
    const auto point = fitted.onController(hx, hy);
    click_lands(fitted, point.first, point.second);
  }

  // "原始大小" in the display menu: after the screen list and a separator, "适应窗口", then it.
  const Rect menu = openToolbarMenu(session, 0);
  ASSERT_FALSE(menu.empty());
  clickMenuItemAt(menu, 30 + 9 + 30);
  SessionView native = fitted;
  ASSERT_TRUE(waitUntil([&] {
    for (Window child : screen.mappedChildren(session)) {
      Rect rect;
      if (screen.geometry(child, &rect) && rect.width == kScreenWidth && rect.height == kScreenHeight) {
        native.surface = rect;
        return true;
      }
    }
    return false;
  })) << controller_.logOf("controller");
  // 1:1 and centred: the window shows the middle of the host's screen.
  for (const auto& [cx, cy] : std::vector<std::pair<int, int>>{{100, 120}, {window.width - 90, window.height - 60}}) {
    click_lands(native, window.x + cx, window.y + cy);
  }
  hangUp(session);
}

// The controller's quality profile stays the host's: after the host's engine was made afresh (the
// peer server refused it, the account session was renewed), a new session is encoded with it and
// the host reports it.
TEST_F(ChainTest, AnEngineRestartKeepsTheControllersProfile) {
  setUpHostMachine();
  if (HasFatalFailure()) return;
  RecorderWindow recorder(host_.display->openConnection(), {0, 0, kScreenWidth, kScreenHeight});
  ChildProcess host;
  startHost(host);
  if (HasFatalFailure()) return;
  ChildProcess controller;
  const Window main = startController(controller);
  if (HasFatalFailure() || main == 0) return;
  Window session = callAndPair(main, kPin);
  ASSERT_NE(session, 0u);
  ASSERT_FALSE(waitForPicture(session).surface.empty());

  // "流畅", the quality menu's first profile: 1280 x 720, 24 fps, 2 Mbps.
  const std::string reported = "当前：1280x720 · 24 fps · 2 Mbps";
  const Rect menu = openToolbarMenu(session, 1);
  ASSERT_FALSE(menu.empty());
  clickMenuItemAt(menu, 0);
  ASSERT_TRUE(waitUntil([&] { return countInAppLog(controller_, reported) == 1; })) << controller_.logOf("controller");
  hangUp(session);
  if (HasFatalFailure()) return;

  // The host loses the peer server and is refused there once: it renews its account session and
  // starts a new engine.
  peer_server::PeerServer& server = service_.peerServer();
  server.refuseSignIns(1);
  server.dropPeer(server.peerIdOfDevice(host_device_));
  ASSERT_TRUE(waitUntil([&] { return countInAppLog(host_, "AUTH_REJECTED") >= 1; })) << host_.logOf("host");
  // Refused, the engine stays off the server until the new one signs in.
  const std::string online = "设备在线待命（空闲不采集）";
  const size_t signed_in = countInAppLog(host_, online);
  ASSERT_TRUE(waitUntil([&] { return countInAppLog(host_, online) > signed_in; })) << host_.logOf("host");
  // The controller calls by its device list, which it reads again once the host is online.
  const size_t lists = controllerDeviceLists();
  ASSERT_TRUE(waitUntil([&] { return controllerDeviceLists() > lists; })) << controller_.logOf("controller");

  const size_t frames = countInAppLog(controller_, "收到远程视频 1280x720");
  session = callTrusted(main);
  ASSERT_NE(session, 0u);
  EXPECT_TRUE(waitUntil([&] { return countInAppLog(controller_, reported) == 2; })) << controller_.logOf("controller");
  EXPECT_TRUE(waitUntil([&] { return countInAppLog(controller_, "收到远程视频 1280x720") > frames; }))
      << controller_.logOf("controller") << host_.logOf("host");
  hangUp(session);
}

// A host with two screens: the controller's display menu lists both from the start, sharing
// starts on the primary one, choosing the other switches to it and the host says so; the next
// session starts on the screen chosen last.
class TwoScreenHostTest : public SessionTest {
 protected:
  test_support::StartStatus startHostDisplay() override {
    auto display = std::make_unique<test_support::XorgDummyDisplay>();
    test_support::StartStatus status = display->start({{kScreenWidth, kScreenHeight}, {1280, 1024}});
    host_.display = std::move(display);
    return status;
  }
};

TEST_F(TwoScreenHostTest, DisplayMenuListsBothScreensAndSwitchesBetweenThem) {
  constexpr uint32_t kSecondScreen = 0x20A0A0;
  setUpHostMachine();
  if (HasFatalFailure()) return;
  RecorderWindow first_screen(host_.display->openConnection(), {0, 0, kScreenWidth, kScreenHeight});
  RecorderWindow second_screen(host_.display->openConnection(), {kScreenWidth, 0, 1280, 1024}, kSecondScreen);
  ChildProcess host;
  startHost(host);
  if (HasFatalFailure()) return;
  ChildProcess controller;
  const Window main = startController(controller);
  if (HasFatalFailure() || main == 0) return;
  Window session = callAndPair(main, kPin);
  ASSERT_NE(session, 0u);
  Screen& screen = *controller_.screen;
  auto shows_second = [&](const SessionView& view) {
    second_screen.presses();
    const auto centre = view.onController(640, 512);
    const uint32_t colour = screen.colourAround(centre.first, centre.second);
    return std::abs(static_cast<int>(colour >> 16) - 0x20) < 40 && std::abs(static_cast<int>(colour & 0xFF) - 0xA0) < 40;
  };

  // The primary screen first.
  const SessionView primary = waitForPicture(session);
  ASSERT_TRUE(waitUntil([&] { return showsPattern(primary, &first_screen, {0, 0, kScreenWidth, kScreenHeight}); }))
      << controller_.logOf("controller") << host_.logOf("host");

  // The display menu lists both screens: its second item is the other one.
  const size_t switched = countInAppLog(host_, "已切换到屏幕 1");
  const Rect menu = openToolbarMenu(session, 0);
  ASSERT_FALSE(menu.empty());
  clickMenuItemAt(menu, 30);
  ASSERT_TRUE(waitUntil([&] { return countInAppLog(host_, "已切换到屏幕 1") > switched; })) << host_.logOf("host");
  EXPECT_TRUE(waitUntil([&] { return countInAppLog(controller_, "远端已切到显示器") >= 1; }))
      << controller_.logOf("controller");
  const SessionView second = waitForPicture(session, 1280, 1024);
  EXPECT_TRUE(waitUntil([&] { return shows_second(second); })) << controller_.logOf("controller");
  hangUp(session);
  if (HasFatalFailure()) return;

  // The next session starts where the last one was.
  session = callTrusted(main);
  ASSERT_NE(session, 0u);
  const SessionView again = waitForPicture(session, 1280, 1024);
  EXPECT_TRUE(waitUntil([&] { return shows_second(again); })) << controller_.logOf("controller") << host_.logOf("host");
  hangUp(session);
}

}  // namespace
}  // namespace e2e
