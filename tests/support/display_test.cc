// gtest before Xlib, whose macros (None, Bool) clash with its templates.
#include "gtest/gtest.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/stat.h>

#include <functional>
#include <memory>

#include "tests/support/test_display.h"
#include "tests/support/xorg_dummy_display.h"

namespace test_support {
namespace {

using std::chrono::seconds;

// Which file the display's socket is: its inode and the time it was made (a socket made at once
// for the same number may get the freed inode); none when there is no socket.
struct SocketFile {
  ino_t inode = 0;
  timespec made{};
  bool operator==(const SocketFile& other) const {
    return inode == other.inode && made.tv_sec == other.made.tv_sec && made.tv_nsec == other.made.tv_nsec;
  }
};

SocketFile socketFile(int number) {
  struct stat info;
  if (stat(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), &info) != 0) return {};
  return {info.st_ino, info.st_ctim};
}

// Both servers must offer what capture and input injection use, answer a plain X client and
// leave nothing behind.
struct ServerCase {
  const char* name;
  std::function<std::unique_ptr<TestDisplay>(StartStatus*)> start;
};

class TestDisplayTest : public ::testing::TestWithParam<ServerCase> {};

TEST_P(TestDisplayTest, OffersTheExtensionsAndLeavesNothingAfterStop) {
  StartStatus status = StartStatus::Failed("not started");
  std::unique_ptr<TestDisplay> display = GetParam().start(&status);
  TOVRELA_START_OR_SKIP(status);
  ASSERT_TRUE(display->running());
  EXPECT_EQ(display->name(), ":" + std::to_string(display->number()));

  ToolResult info = runTool({"xdpyinfo"}, display->clientEnv());
  if (!info.started) GTEST_SKIP() << "xdpyinfo is not installed (x11-utils)";
  ASSERT_TRUE(info.ok()) << info.output;
  for (const std::string& extension : TestDisplay::requiredExtensions()) {
    EXPECT_TRUE(display->hasExtension(extension)) << extension;
    EXPECT_NE(info.output.find("    " + extension + "\n"), std::string::npos) << extension;
  }
  // Clients in another network namespace reach the display only through its socket file, which
  // stays while the display runs (a server of a process in a network namespace of its own, where
  // every number looks free, must not take it over: those tests keep their own socket folder).
  const int number = display->number();
  const SocketFile socket = socketFile(number);
  EXPECT_NE(socket.inode, 0u) << "awaited /tmp/.X11-unix/X" << number << " of the running " << GetParam().name
                              << " display, saw none";

  const pid_t group = display->processGroup();
  display->stop();
  EXPECT_FALSE(display->running());
  EXPECT_FALSE(processGroupAlive(group));
  // Tests running beside this one may take the freed number at once: only this server's socket
  // must be gone.
  EXPECT_FALSE(socketFile(number) == socket) << "awaited the socket file gone with the display, saw it still there";
}

INSTANTIATE_TEST_SUITE_P(
    Servers, TestDisplayTest,
    ::testing::Values(ServerCase{"Xvfb",
                                 [](StartStatus* status) {
                                   auto display = std::make_unique<XvfbDisplay>();
                                   *status = display->start(640, 480);
                                   return std::unique_ptr<TestDisplay>(std::move(display));
                                 }},
                      ServerCase{"XorgDummy",
                                 [](StartStatus* status) {
                                   auto display = std::make_unique<XorgDummyDisplay>();
                                   *status = display->start({{800, 600}});
                                   return std::unique_ptr<TestDisplay>(std::move(display));
                                 }}),
    [](const ::testing::TestParamInfo<ServerCase>& info) { return std::string(info.param.name); });

TEST(XvfbDisplayTest, HasTheRequestedScreenSize) {
  XvfbDisplay display;
  TOVRELA_START_OR_SKIP(display.start(1024, 700));
  Display* connection = display.openConnection();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(DisplayWidth(connection, DefaultScreen(connection)), 1024);
  EXPECT_EQ(DisplayHeight(connection, DefaultScreen(connection)), 700);
  EXPECT_EQ(DefaultDepth(connection, DefaultScreen(connection)), 24);
  XCloseDisplay(connection);
}

TEST(XvfbDisplayTest, ReportsAServerThatDiesAtStartWithItsLog) {
  XvfbDisplay display;
  StartStatus status = display.start(320, 240, 7);  // no such depth
  if (status.toolMissing()) GTEST_SKIP() << status.message();
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("Couldn't add screen"), std::string::npos) << status.message();
  EXPECT_FALSE(display.running());
  EXPECT_EQ(display.connection(), nullptr);
}

TEST(XvfbDisplayTest, TwoDisplaysGetDistinctNumbers) {
  XvfbDisplay first;
  XvfbDisplay second;
  TOVRELA_START_OR_SKIP(first.start(320, 240));
  TOVRELA_START_OR_SKIP(second.start(320, 240));
  EXPECT_NE(first.number(), second.number());
}

class XorgDummyDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override { TOVRELA_START_OR_SKIP(display_.start({{1280, 720}, {1024, 768}})); }

  // The monitor called `name`, or one with an empty name.
  MonitorInfo monitor(const std::string& name) {
    for (const MonitorInfo& info : display_.monitors()) {
      if (info.name == name) return info;
    }
    return {};
  }

  XorgDummyDisplay display_;
};

TEST_F(XorgDummyDisplayTest, StartsWithOutputsSideBySideAndTheFirstPrimary) {
  std::vector<MonitorInfo> monitors = display_.monitors();
  ASSERT_EQ(monitors.size(), 2u);
  MonitorInfo first = monitor("DUMMY0");
  MonitorInfo second = monitor("DUMMY1");
  EXPECT_EQ(first.x, 0);
  EXPECT_EQ(first.y, 0);
  EXPECT_EQ(first.width, 1280);
  EXPECT_EQ(first.height, 720);
  EXPECT_TRUE(first.primary);
  EXPECT_EQ(second.x, 1280);
  EXPECT_EQ(second.y, 0);
  EXPECT_EQ(second.width, 1024);
  EXPECT_EQ(second.height, 768);
  EXPECT_FALSE(second.primary);
  EXPECT_EQ(display_.screenSize().width, 2304);
  EXPECT_EQ(display_.screenSize().height, 768);
  EXPECT_EQ(display_.outputs().size(), static_cast<size_t>(XorgDummyDisplay::kOutputCount));

  // The xrandr tool, an independent client, sees the same layout.
  ToolResult listed = runTool({"xrandr", "--listmonitors"}, display_.clientEnv());
  if (!listed.started) GTEST_SKIP() << "xrandr is not installed (x11-xserver-utils)";
  ASSERT_TRUE(listed.ok()) << listed.output;
  EXPECT_NE(listed.output.find("Monitors: 2"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("+*DUMMY0 1280/"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("+1280+0  DUMMY1"), std::string::npos) << listed.output;
}

TEST_F(XorgDummyDisplayTest, OutputsChangeModeMoveAndSwitchOff) {
  // A third monitor below the first one.
  ASSERT_TRUE(display_.setOutputMode("DUMMY2", 640, 480, 0, 720)) << display_.lastError();
  EXPECT_EQ(display_.monitors().size(), 3u);
  EXPECT_EQ(monitor("DUMMY2").y, 720);
  EXPECT_EQ(display_.screenSize().height, 1200);

  // The second one takes a larger mode.
  ASSERT_TRUE(display_.setOutputMode("DUMMY1", 1920, 1080, 1280, 0)) << display_.lastError();
  EXPECT_EQ(monitor("DUMMY1").width, 1920);
  EXPECT_EQ(display_.screenSize().width, 3200);

  // Off again: the screen shrinks to what is left.
  ASSERT_TRUE(display_.disableOutput("DUMMY1")) << display_.lastError();
  ASSERT_TRUE(display_.disableOutput("DUMMY2")) << display_.lastError();
  ASSERT_EQ(display_.monitors().size(), 1u);
  EXPECT_EQ(display_.screenSize().width, 1280);
  EXPECT_EQ(display_.screenSize().height, 720);

  // The primary can move, and an output comes back on.
  ASSERT_TRUE(display_.setOutputMode("DUMMY1", 800, 600, 1280, 0)) << display_.lastError();
  ASSERT_TRUE(display_.setPrimary("DUMMY1")) << display_.lastError();
  EXPECT_TRUE(monitor("DUMMY1").primary);
  EXPECT_FALSE(monitor("DUMMY0").primary);
}

TEST_F(XorgDummyDisplayTest, ReportsUnknownOutputsAndBadGeometry) {
  EXPECT_FALSE(display_.setOutputMode("DUMMY99", 800, 600, 0, 0));
  EXPECT_NE(display_.lastError().find("DUMMY99"), std::string::npos);
  EXPECT_FALSE(display_.setOutputMode("DUMMY1", 0, 600, 0, 0));
  EXPECT_FALSE(display_.disableOutput("HDMI-1"));
  EXPECT_EQ(display_.monitors().size(), 2u);
}

// Display-change code of the system listens for these.
TEST_F(XorgDummyDisplayTest, ClientsReceiveScreenChangeEvents) {
  Display* client = display_.openConnection();
  ASSERT_NE(client, nullptr);
  int event_base = 0, error_base = 0;
  ASSERT_TRUE(XRRQueryExtension(client, &event_base, &error_base));
  XRRSelectInput(client, DefaultRootWindow(client), RRScreenChangeNotifyMask);
  XSync(client, False);

  ASSERT_TRUE(display_.setOutputMode("DUMMY2", 640, 480, 2304, 0)) << display_.lastError();

  bool seen = false;
  auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    if (XPending(client) == 0) {
      pollfd entry{ConnectionNumber(client), POLLIN, 0};
      poll(&entry, 1, 1000);
      continue;
    }
    XEvent event;
    XNextEvent(client, &event);
    if (event.type == event_base + RRScreenChangeNotify) {
      auto* change = reinterpret_cast<XRRScreenChangeNotifyEvent*>(&event);
      seen = change->width == 2944;
    }
  }
  EXPECT_TRUE(seen);
  XCloseDisplay(client);
}

TEST(XorgDummyDisplayStartTest, RefusesMoreOutputsThanTheDriverHas) {
  XorgDummyDisplay display;
  std::vector<OutputSize> outputs(XorgDummyDisplay::kOutputCount + 1, OutputSize{320, 240});
  StartStatus status = display.start(outputs);
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(display.running());
}

TEST(XorgDummyDisplayStartTest, StartsWithFourOutputsOfMixedSizes) {
  XorgDummyDisplay display;
  TOVRELA_START_OR_SKIP(display.start({{1920, 1080}, {1280, 1024}, {800, 600}, {3840, 2160}}));
  std::vector<MonitorInfo> monitors = display.monitors();
  ASSERT_EQ(monitors.size(), 4u);
  EXPECT_EQ(display.screenSize().width, 1920 + 1280 + 800 + 3840);
  EXPECT_EQ(display.screenSize().height, 2160);
}

}  // namespace
}  // namespace test_support
