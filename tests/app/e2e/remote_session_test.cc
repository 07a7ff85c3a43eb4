// The whole program on two machines: the controller calls the host by its connect code, pairs by
// PIN, sees the host's screen and works a window there; hanging up ends both sides and the next
// call needs no PIN.
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/app/e2e/session_fixture.h"
#include "tests/support/x_pattern.h"

#include <X11/Xlib.h>

namespace e2e {
namespace {

using RemoteSessionTest = SessionTest;

TEST_F(RemoteSessionTest, PairsByPinShowsTheHostAndForwardsInputUntilHungUp) {
  Screen& controller_screen = *controller_.screen;
  setUpHostMachine();
  if (HasFatalFailure()) return;

  RecorderWindow recorder(host_.display->openConnection(), {0, 0, kScreenWidth, kScreenHeight});
  ChildProcess host;
  startHost(host);
  if (HasFatalFailure()) return;
  ChildProcess controller;
  const Window main = startController(controller);
  if (HasFatalFailure() || main == 0) return;

  // A wrong PIN ends on the pairing-error page, whose first button calls again.
  ASSERT_EQ(callAndPair(main, "135791"), 0u);
  if (HasFatalFailure()) return;
  EXPECT_EQ(controller_screen.mappedWindowOfClass("TovrelaDesktopWindow"), 0u);
  const size_t asked = pinAsked();
  ASSERT_TRUE(waitUntil([&] {
    if (pinAsked() > asked) return true;
    clickButton(controller_, main, tvl::Json{{"screen", "pairError"}}, "retryCall");
    return waitUntil([&] { return pinAsked() > asked; }, std::chrono::seconds(5));
  })) << controller_.logOf("controller") << host_.logOf("host");

  // The right PIN opens the session window with the host's screen.
  const Window session = enterPin(main, kPin);
  ASSERT_NE(session, 0u);
  const SessionView view = waitForPicture(session);
  ASSERT_FALSE(view.surface.empty());
  ASSERT_TRUE(waitUntil([&] { return showsPattern(view, &recorder, {0, 0, kScreenWidth, kScreenHeight}); }))
      << controller_.logOf("controller") << host_.logOf("host");
  // The first picture is reported once, with the stream's own size (not the view's, nor none).
  const std::string first_frame = "收到远程视频 " + std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight);
  EXPECT_TRUE(waitUntil([&] { return controller_.appLog().find(first_frame) != std::string::npos; }))
      << controller_.logOf("controller");

  // A click lands on the host's window at the mapped place.
  const int target_x = 1500;
  const int target_y = 300;
  const auto point = view.onController(target_x, target_y);
  ASSERT_TRUE(waitUntil([&] {
    if (!recorder.presses().empty()) return true;
    controller_screen.click(point.first, point.second);
    return waitUntil([&] { return !recorder.presses().empty(); }, std::chrono::seconds(3));
  })) << host_.logOf("host");
  const auto press = recorder.presses().front();
  EXPECT_NEAR(press.first, target_x, 2);
  EXPECT_NEAR(press.second, target_y, 2);

  // "断开" on the session window's toolbar ends both sides.
  hangUp(session);
  if (HasFatalFailure()) return;

  // The next call needs no PIN: the session window comes back without the host's pairing page.
  const size_t asked_before = pinAsked();
  const Window again = callTrusted(main);
  ASSERT_NE(again, 0u);
  EXPECT_EQ(pinAsked(), asked_before);
  hangUp(again);
  if (HasFatalFailure()) return;
  // Each report has the stream's size (the second call may end before its first picture). No
  // focus was asked for a window that could not take it (BadMatch on SetInputFocus, request 42).
  const std::string refused_focus = "(BadMatch (invalid parameter attributes)) on request 42";
  const std::string log_text = controller_.appLog();
  size_t reports = 0;
  for (size_t at = log_text.find("收到远程视频 "); at != std::string::npos; at = log_text.find("收到远程视频 ", at + 1)) {
    ++reports;
    EXPECT_EQ(log_text.compare(at, first_frame.size(), first_frame), 0) << log_text.substr(at, 40);
  }
  EXPECT_GE(reports, 1u) << log_text;
  EXPECT_EQ(log_text.find(refused_focus), std::string::npos) << log_text;
  EXPECT_EQ(host_.appLog().find(refused_focus), std::string::npos) << host_.logOf("host");

  kill(host.pid(), SIGTERM);
  kill(controller.pid(), SIGTERM);
  EXPECT_EQ(exitCodeAfter(host), 0) << host_.logOf("host");
  EXPECT_EQ(exitCodeAfter(controller), 0) << controller_.logOf("controller");
}

TEST_F(RemoteSessionTest, StartedMinimisedTheMainWindowWaitsForTheTrayIcon) {
  Screen& screen = *host_.screen;
  TrayManager tray(host_.display->openConnection());
  ChildProcess program;
  start(host_, program, {"--minimized"}, "minimized");
  // The icon docks once the program is up; its main window exists and stays unmapped.
  Window icon = 0;
  ASSERT_TRUE(waitUntil([&] { return (icon = tray.poll(kScreenWidth - 40, 4)) != 0 && screen.mapped(icon); }))
      << host_.logOf("minimized");
  ASSERT_FALSE(screen.windowsOfClass("TovrelaMainWindow", program.pid()).empty());
  EXPECT_EQ(screen.mappedWindowOfClass("TovrelaMainWindow", program.pid()), 0u);

  // A left click on the icon shows it.
  ASSERT_TRUE(waitUntil([&] {
    if (screen.mappedWindowOfClass("TovrelaMainWindow", program.pid()) != 0) return true;
    screen.clickIn(icon, 12, 12);
    return waitUntil([&] { return screen.mappedWindowOfClass("TovrelaMainWindow", program.pid()) != 0; },
                     std::chrono::seconds(2));
  })) << host_.logOf("minimized");
  kill(program.pid(), SIGTERM);
  EXPECT_EQ(exitCodeAfter(program), 0) << host_.logOf("minimized");
}

}  // namespace
}  // namespace e2e
