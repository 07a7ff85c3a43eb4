// Chains that cross the program's modules, each through the real binaries: typing a text on the
// host, the host's input gate before pairing, the lock at the end of a session, clicks on the
// intended host pixel, and a host with two screens.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clipboard.h"
#include "platform/registry_store.h"
#include "tests/app/e2e/scripted_controller.h"
#include "tests/app/e2e/session_fixture.h"
#include "tests/support/fake_logind.h"
#include "tests/support/scoped_env.h"
#include "tests/support/xorg_dummy_display.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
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
    // The program writes its outcome once the lock call has returned.
    EXPECT_TRUE(waitUntil([&] { return countInAppLog(host_, "auto lock after remote session (hangup): ok") == 1; }))
        << "awaited the auto-lock's outcome in the program's log" << host_.logOf("host");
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

// Bytes that no two files share by chance.
std::string randomBytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// The file named `name` somewhere under `folder`; empty when there is none.
std::string findFile(const std::string& folder, const std::string& name) {
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(
           folder, std::filesystem::directory_options::skip_permission_denied, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->is_regular_file(error) && it->path().filename() == name) return it->path().string();
  }
  return "";
}

// Files and clipboard text cross the session both ways: clipboard text from either side reaches
// the other's clipboard, a file pasted into the session is fetched when the host pastes it, and a
// file sent from the transfer window lands in the host's receive folder, each byte for byte.
TEST_F(ChainTest, FilesAndClipboardTextCrossTheSession) {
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
  const SessionView view = waitForPicture(session);
  ASSERT_FALSE(view.surface.empty());
  Screen& screen = *controller_.screen;
  std::unique_ptr<platform::Clipboard> controller_clipboard = platform::Clipboard::open(controller_.display->name());
  std::unique_ptr<platform::Clipboard> host_clipboard = platform::Clipboard::open(host_.display->name());
  ASSERT_TRUE(controller_clipboard && host_clipboard);
  auto text_of = [](platform::Clipboard& clipboard) {
    return clipboard.read("UTF8_STRING", std::chrono::seconds(2)).value_or("");
  };

  // Text copied on the controller while its session window is in front goes to the host.
  const std::string to_host = "从控制端复制 copied on the controller";
  const auto centre = view.onController(kScreenWidth / 2, kScreenHeight / 2);
  screen.click(centre.first, centre.second);
  ASSERT_TRUE(controller_clipboard->setText(to_host));
  EXPECT_TRUE(waitUntil([&] { return text_of(*host_clipboard) == to_host; }))
      << controller_.logOf("controller") << host_.logOf("host");

  // Text copied on the host goes to the controller.
  const std::string to_controller = "从被控端复制 copied on the host";
  ASSERT_TRUE(host_clipboard->setText(to_controller));
  EXPECT_TRUE(waitUntil([&] { return text_of(*controller_clipboard) == to_controller; }))
      << controller_.logOf("controller") << host_.logOf("host");

#ifndef TOVRELA_SANITIZE_BUILD
  // A copied file, pasted into the session with the panel's "粘贴文本": the host's clipboard offers
  // it and fetches it when something on the host pastes it. (The controller reads the copied files
  // through a second copy of the program that it gives 4 s; a sanitizer build of the program takes
  // longer than that to start, read the clipboard and exit.)
  const std::string pasted = randomBytes(300000, 1);
  ASSERT_TRUE(controller_.folder->writeFile("home/pasted-file.bin", pasted));
  // A try whose file reader ran out of time offers nothing, and the program reads a clipboard only
  // once: each try copies the file again and opens the panel again.
  std::string pasted_path;
  ASSERT_TRUE(waitUntil([&] {
    if (!controller_clipboard->setFormats(
            {{"text/uri-list", "file://" + controller_.folder->file("home/pasted-file.bin") + "\r\n"}})) {
      return false;
    }
    const Rect panel = openPanel(session);
    if (panel.empty()) return false;
    screen.click(panel.x + 124 + 50, panel.y + 584 + 18);
    return waitUntil([&] {
      const std::vector<std::string> targets = host_clipboard->targets(std::chrono::seconds(2));
      if (std::find(targets.begin(), targets.end(), "text/uri-list") == targets.end()) return false;
      const std::string list = host_clipboard->read("text/uri-list", std::chrono::seconds(30)).value_or("");
      const size_t start = list.find("file://");
      if (start == std::string::npos) return false;
      pasted_path = list.substr(start + 7, list.find_first_of("\r\n", start) - start - 7);
      return true;
    }, std::chrono::seconds(15));
  }, std::chrono::seconds(150))) << controller_.logOf("controller") << host_.logOf("host");
  EXPECT_EQ(test_support::readFile(pasted_path), pasted) << pasted_path;
#endif

  // A file chosen in the transfer window (it opens on the Downloads folder, where it is alone) and
  // sent with "发送到对方  →".
  const std::string sent = randomBytes(500000, 2);
  ASSERT_FALSE(controller_.folder->makeSubdir("home/Downloads").empty());
  ASSERT_TRUE(controller_.folder->writeFile("home/Downloads/sent-file.bin", sent));
  Window browser = 0;
  ASSERT_TRUE(waitUntil([&] {
    if ((browser = screen.mappedWindowOfClass("TovrelaFileBrowser")) != 0) return true;
    const Rect toolbar = openToolbar(session);
    if (toolbar.empty()) return false;
    screen.click(toolbar.x + static_cast<int>((129 + 64 * 3 + 29) * toolbar.width / 706.0), toolbar.y + 34);
    return waitUntil([&] { return (browser = screen.mappedWindowOfClass("TovrelaFileBrowser")) != 0; },
                     std::chrono::seconds(3));
  })) << controller_.logOf("controller");
  // The first row of the local list, then the send button under it.
  std::string received;
  ASSERT_TRUE(waitUntil([&] {
    screen.clickIn(browser, 12 + 100, 68 + 22 + 11);
    screen.clickIn(browser, 12 + 482 - 75, 502 + 16);
    return waitUntil([&] {
      received = findFile(host_.folder->path(), "sent-file.bin");
      return !received.empty() && test_support::readFile(received).size() == sent.size();
    }, std::chrono::seconds(20));
  })) << controller_.logOf("controller") << host_.logOf("host");
  EXPECT_EQ(test_support::readFile(received), sent) << received;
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
  // A click on that screen's picture lands there, on the desktop right of the first screen.
  const auto point = second.onController(300, 200);
  EXPECT_TRUE(waitUntil([&] {
    if (!second_screen.presses().empty()) return true;
    screen.click(point.first, point.second);
    return waitUntil([&] { return !second_screen.presses().empty(); }, std::chrono::seconds(3));
  })) << host_.logOf("host");
  if (!second_screen.presses().empty()) {
    EXPECT_NEAR(second_screen.presses().front().first, kScreenWidth + 300, 3);
    EXPECT_NEAR(second_screen.presses().front().second, 200, 3);
  }
  hangUp(session);
  if (HasFatalFailure()) return;

  // The next session starts where the last one was.
  session = callTrusted(main);
  ASSERT_NE(session, 0u);
  const SessionView again = waitForPicture(session, 1280, 1024);
  EXPECT_TRUE(waitUntil([&] { return shows_second(again); })) << controller_.logOf("controller") << host_.logOf("host");
  hangUp(session);
}

// The privacy screen on a host whose spare output is its virtual display and that has a keyboard
// and a mouse of its own: when the controller's connection is lost the host's own screen and
// input come back at once, before the call is given up.
class PrivacyHostTest : public SessionTest {
 protected:
  test_support::StartStatus startHostDisplay() override {
    auto display = std::make_unique<test_support::XorgDummyDisplay>();
    display->addInputDevices();
    test_support::StartStatus status = display->start({{kScreenWidth, kScreenHeight}});
    dummy_ = display.get();
    host_.display = std::move(display);
    return status;
  }

  std::vector<std::string> enabledOutputs() const {
    std::vector<std::string> names;
    for (const test_support::OutputState& output : dummy_->outputs()) {
      if (output.enabled) names.push_back(output.name);
    }
    return names;
  }

  // Whether another client holds the host's device `name` in a grab: this one's own grab fails.
  static bool heldElsewhere(Display* display, const char* name) {
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    int id = -1;
    for (int i = 0; i < count; ++i) {
      if (std::string(devices[i].name) == name) id = devices[i].deviceid;
    }
    XIFreeDeviceInfo(devices);
    EXPECT_NE(id, -1) << "no device " << name;
    if (id == -1) return false;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XISetMask(bits, XI_ButtonPress);
    XIEventMask mask{id, sizeof(bits), bits};
    const int status = XIGrabDevice(display, id, DefaultRootWindow(display), CurrentTime, None, XIGrabModeAsync,
                                    XIGrabModeAsync, False, &mask);
    if (status == Success) XIUngrabDevice(display, id, CurrentTime);
    XSync(display, False);
    return status != Success;
  }

  bool localInputHeld(Display* display) const {
    return heldElsewhere(display, test_support::XorgDummyDisplay::kKeyboardName) &&
           heldElsewhere(display, test_support::XorgDummyDisplay::kPointerName);
  }
  bool localInputFree(Display* display) const {
    return !heldElsewhere(display, test_support::XorgDummyDisplay::kKeyboardName) &&
           !heldElsewhere(display, test_support::XorgDummyDisplay::kPointerName);
  }

  test_support::XorgDummyDisplay* dummy_ = nullptr;
};

TEST_F(PrivacyHostTest, ALostConnectionGivesTheHostItsScreenAndInputBack) {
  setUpHostMachine();
  if (HasFatalFailure()) return;
  // The virtual display's device record, as the host service's installer writes it.
  std::unique_ptr<platform::RegistryStore> machine;
  std::filesystem::create_directories(host_.folder->file("programdata/tovrela"));
  ASSERT_EQ(platform::RegistryStore::openFile(host_.folder->file("programdata/tovrela/registry.db"), &machine), 0);
  ASSERT_EQ(machine->createKey("SOFTWARE\\Tovrela\\VirtualDisplay"), 0);
  machine->setString("SOFTWARE\\Tovrela\\VirtualDisplay", "HardwareId", "Root\\QelVDD");
  machine->setString("SOFTWARE\\Tovrela\\VirtualDisplay", "Output", "DUMMY2");
  machine->setString("SOFTWARE\\Tovrela\\VirtualDisplay", "Modes", "1920x1080,1280x720");
  machine.reset();

  RecorderWindow recorder(host_.display->openConnection(), {0, 0, kScreenWidth, kScreenHeight});
  ChildProcess host;
  startHost(host);
  if (HasFatalFailure()) return;
  ChildProcess controller;
  const Window main = startController(controller);
  if (HasFatalFailure() || main == 0) return;
  const Window session = callAndPair(main, kPin);
  ASSERT_NE(session, 0u);
  ASSERT_FALSE(waitForPicture(session).surface.empty());

  // "开启隐私屏", the first item of the toolbar's "更多" menu, once the host's state is known.
  ASSERT_TRUE(waitUntil([&] {
    if (countInAppLog(host_, "隐私屏已开启") >= 1) return true;
    const Rect menu = openToolbarMenu(session, 5);
    if (menu.empty()) return false;
    clickMenuItemAt(menu, 0);
    return waitUntil([&] { return countInAppLog(host_, "隐私屏已开启") >= 1; }, std::chrono::seconds(5));
  })) << controller_.logOf("controller") << host_.logOf("host");
  ASSERT_TRUE(waitUntil([&] { return enabledOutputs() == std::vector<std::string>{"DUMMY2"}; }))
      << host_.logOf("host");
  const std::unique_ptr<Display, int (*)(Display*)> probe(host_.display->openConnection(), XCloseDisplay);
  ASSERT_NE(probe, nullptr);
  EXPECT_TRUE(waitUntil([&] { return localInputHeld(probe.get()); })) << host_.logOf("host");

  // The controller stops answering: the host sees its connection go.
  kill(controller.pid(), SIGSTOP);
  ASSERT_TRUE(waitUntil([&] { return countInAppLog(host_, "网络中断，正在重连…") >= 1; })) << host_.logOf("host");
  EXPECT_TRUE(waitUntil([&] { return countInAppLog(host_, "privacy off (reconnecting): layout restored=1") == 1; }))
      << host_.logOf("host");
  EXPECT_TRUE(waitUntil([&] { return enabledOutputs() == std::vector<std::string>{"DUMMY0"}; })) << host_.logOf("host");
  EXPECT_TRUE(waitUntil([&] { return localInputFree(probe.get()); })) << host_.logOf("host");
  // Still within the connection's grace period: nothing ended the call to get here.
  EXPECT_EQ(countInAppLog(host_, "已挂断"), 0u) << host_.logOf("host");
  kill(controller.pid(), SIGCONT);
}

}  // namespace
}  // namespace e2e
