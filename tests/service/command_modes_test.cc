#include "service/command_modes.h"

#include <poll.h>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

#include "app/host/display/virtual_display.h"
#include "platform/host_exit.h"
#include "platform/registry_store.h"
#include "service/vdd_installer.h"
#include "tests/service/service_fixtures.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_known_folders.h"
#include "tests/support/test_display.h"
#include "tests/support/xorg_dummy_display.h"

// After gtest: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tvl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kNotUnderAServiceManager = 107;  // ENOTCONN

TEST(CommandLineTest, ModeWordsAndArgumentCountsMatchExactly) {
  struct Case {
    std::vector<const char*> argv;
    ServiceMode mode;
    pid_t pid;
    std::string inf;
  };
  const std::vector<Case> cases = {
      {{"svc"}, ServiceMode::kService, 0, ""},
      {{"svc", "--terminate", "1234"}, ServiceMode::kTerminate, 1234, ""},
      {{"svc", "--terminate", "abc"}, ServiceMode::kTerminate, 0, ""},
      {{"svc", "--terminate", "-5"}, ServiceMode::kTerminate, 0, ""},
      {{"svc", "--terminate"}, ServiceMode::kService, 0, ""},
      {{"svc", "--terminate", "1", "2"}, ServiceMode::kService, 0, ""},
      {{"svc", "--TERMINATE", "1"}, ServiceMode::kService, 0, ""},
      {{"svc", "--restore-display"}, ServiceMode::kRestoreDisplay, 0, ""},
      {{"svc", "--restore-display", "x"}, ServiceMode::kService, 0, ""},
      {{"svc", "--install-vdd", "/opt/a dir/q vdd.inf"}, ServiceMode::kInstallVdd, 0, "/opt/a dir/q vdd.inf"},
      {{"svc", "--install-vdd"}, ServiceMode::kService, 0, ""},
      {{"svc", "--uninstall-vdd", "q.inf"}, ServiceMode::kUninstallVdd, 0, "q.inf"},
      {{"svc", "--help"}, ServiceMode::kService, 0, ""},
  };
  for (const Case& c : cases) {
    const CommandLine line = parseCommandLine(static_cast<int>(c.argv.size()), c.argv.data());
    const std::string label = c.argv.size() > 1 ? c.argv[1] : "(none)";
    EXPECT_EQ(line.mode, c.mode) << label << " argc=" << c.argv.size();
    EXPECT_EQ(line.pid, c.pid) << label;
    EXPECT_EQ(line.infPath, c.inf) << label;
  }
}

TEST(ProgramModesTest, WithoutAModeOutsideAServiceManagerItFails) {
  for (std::vector<std::string> argv : {std::vector<std::string>{}, {"--terminate"}, {"--restore-display", "x"}}) {
    argv.insert(argv.begin(), TOVRELA_SERVICE_PROGRAM);
    test_support::ToolResult result = test_support::runTool(argv, {{"NOTIFY_SOCKET", std::nullopt}});
    EXPECT_EQ(result.exit_code, kNotUnderAServiceManager) << argv.size();
    EXPECT_THAT(result.output, HasSubstr("not started by a service manager"));
  }
}

class TerminateModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::StartStatus status = display_.start(320, 240);
    if (status.toolMissing()) GTEST_SKIP() << status.message();
    ASSERT_TRUE(status.ok()) << status.message();
    connection_ = display_.openConnection();
    ASSERT_TRUE(connection_);
    atom_ = XInternAtom(connection_, platform::kExitCloseAtom, False);
  }
  void TearDown() override {
    if (connection_) XCloseDisplay(connection_);
  }

  Window makeWindow(long pid, Window transient_for = 0) {
    Window window = XCreateSimpleWindow(connection_, DefaultRootWindow(connection_), 0, 0, 32, 32, 0, 0, 0);
    XChangeProperty(connection_, window, XInternAtom(connection_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    if (transient_for) XSetTransientForHint(connection_, window, transient_for);
    XMapWindow(connection_, window);
    XSync(connection_, False);
    return window;
  }

  int terminate(const std::string& pid) {
    test_support::ToolResult result =
        test_support::runTool({TOVRELA_SERVICE_PROGRAM, "--terminate", pid}, display_.clientEnv());
    return result.exit_code;
  }

  // Windows that got the close message, after the next `expected` of them (or all pending).
  std::vector<Window> closeMessages() {
    XSync(connection_, False);
    std::vector<Window> windows;
    while (XPending(connection_) > 0) {
      XEvent event;
      XNextEvent(connection_, &event);
      if (event.type == ClientMessage && event.xclient.message_type == atom_ &&
          static_cast<uint32_t>(event.xclient.data.l[0]) == platform::ExitCloseCode) {
        windows.push_back(event.xclient.window);
      }
    }
    return windows;
  }

  test_support::XvfbDisplay display_;
  Display* connection_ = nullptr;
  Atom atom_ = None;
};

TEST_F(TerminateModeTest, ClosesTheProcessWindowsWithoutOwnerAndReportsNotFoundOtherwise) {
  const Window main_window = makeWindow(424242);
  makeWindow(424242, main_window);  // its dialog
  const Window dialog_owner = makeWindow(1);
  makeWindow(515151, dialog_owner);  // a process with only an owned window
  EXPECT_EQ(terminate("424242"), 0);
  // The message is on its way before the helper ends: a round trip brings it.
  EXPECT_EQ(closeMessages(), std::vector<Window>({main_window}));
  EXPECT_EQ(terminate("515151"), ENOENT);
  EXPECT_EQ(terminate("777777"), ENOENT);
  EXPECT_EQ(terminate("not-a-pid"), ENOENT);
  EXPECT_TRUE(closeMessages().empty());
}

class VddModeTest : public test_support::TempKnownFolders {
 protected:
  void SetUp() override {
    TempKnownFolders::SetUp();
    inf_ = root_ + "/qelvdd.inf";
    writeInf("DUMMY1");
    setDisplayRegistry(nullptr);
  }
  void TearDown() override {
    setDisplayRegistry(nullptr);
    TempKnownFolders::TearDown();
  }
  void writeInf(const std::string& output) {
    std::string text =
        "; virtual display\n[Version]\nClass=Display\nClassGuid={4d36e968-e325-11ce-bfc1-08002be10318}\n"
        "[Device]\nHardwareId=Root\\QelVDD\nOutput=" + output + "\nModes=1280x720,1920x1080\n";
    FILE* file = fopen(inf_.c_str(), "w");
    ASSERT_TRUE(file);
    fputs(text.c_str(), file);
    fclose(file);
  }
  test_support::ToolResult run(const std::string& mode, const std::string& inf,
                               std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("DISPLAY", std::nullopt);
    return test_support::runTool({TOVRELA_SERVICE_PROGRAM, mode, inf}, env);
  }
  std::unique_ptr<platform::RegistryStore> machineStore() {
    std::unique_ptr<platform::RegistryStore> store;
    platform::RegistryStore::open(platform::RegistryScope::kMachine, &store);
    return store;
  }
  std::string inf_;
};

TEST_F(VddModeTest, UnreadableDescriptionIsReportedWithItsError) {
  test_support::ToolResult result = run("--install-vdd", root_ + "/missing.inf");
  EXPECT_EQ(result.exit_code, ENOENT);
  EXPECT_EQ(result.output, "[vdd] cannot read device class from INF err=2\n");
  EXPECT_FALSE(machineStore()->keyExists(kVirtualDisplayKey));
}

TEST_F(VddModeTest, InstallTwiceKeepsTheNodeAndUninstallRemovesEverythingEvenWhenGone) {
  test_support::ToolResult first = run("--install-vdd", inf_);
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.output, "[vdd] device node Root\\QelVDD created\n[vdd] driver installed\n");
  std::string output, hardware_id;
  EXPECT_EQ(machineStore()->getString(kVirtualDisplayKey, "HardwareId", &hardware_id), 0);
  EXPECT_EQ(hardware_id, "Root\\QelVDD");
  EXPECT_EQ(machineStore()->getString(kVirtualDisplayKey, "Output", &output), 0);
  EXPECT_EQ(output, "DUMMY1");
  EXPECT_EQ(service_test::readText(vddPackagePath(inf_)), service_test::readText(inf_));

  // A second install updates the driver on the same node.
  writeInf("DUMMY2");
  test_support::ToolResult second = run("--install-vdd", inf_);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.output, "[vdd] driver installed\n");
  EXPECT_EQ(machineStore()->getString(kVirtualDisplayKey, "Output", &output), 0);
  EXPECT_EQ(output, "DUMMY2");

  test_support::ToolResult removed = run("--uninstall-vdd", inf_);
  EXPECT_EQ(removed.exit_code, 0);
  EXPECT_EQ(removed.output, "[vdd] device node removed\n[vdd] driver package removed\n");
  EXPECT_FALSE(machineStore()->keyExists(kVirtualDisplayKey));
  EXPECT_NE(access(vddPackagePath(inf_).c_str(), F_OK), 0);

  test_support::ToolResult again = run("--uninstall-vdd", inf_);
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.output, "");
}

TEST_F(VddModeTest, DriverThatCannotBeInstalledTakesItsNewNodeAway) {
  // A description for another device: the node is made, the driver does not fit it.
  FILE* file = fopen(inf_.c_str(), "w");
  ASSERT_TRUE(file);
  fputs("[Version]\nClass=Display\nClassGuid={4d36e968-e325-11ce-bfc1-08002be10318}\n"
        "[Device]\nHardwareId=Root\\Other\n",
        file);
  fclose(file);
  test_support::ToolResult result = run("--install-vdd", inf_);
  EXPECT_EQ(result.exit_code, ENODEV);
  EXPECT_THAT(result.output, HasSubstr("[vdd] driver install failed err=" + std::to_string(ENODEV)));
  EXPECT_FALSE(machineStore()->keyExists(kVirtualDisplayKey));
}

TEST_F(VddModeTest, NewNodeSwitchesItsOutputOffAndAReinstallKeepsItsState) {
  test_support::XorgDummyDisplay display;
  test_support::StartStatus status = display.start({{800, 600}, {640, 480}});
  if (status.toolMissing()) GTEST_SKIP() << status.message();
  ASSERT_TRUE(status.ok()) << status.message();
  auto enabled = [&](const std::string& name) {
    for (const test_support::OutputState& output : display.outputs()) {
      if (output.name == name) return output.enabled;
    }
    return false;
  };
  test_support::ToolResult first = run("--install-vdd", inf_, display.clientEnv());
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_THAT(first.output, HasSubstr("[vdd] virtual display disabled"));
  EXPECT_FALSE(enabled("DUMMY1"));
  ASSERT_TRUE(display.setOutputMode("DUMMY1", 1280, 720, 800, 0));
  test_support::ToolResult second = run("--install-vdd", inf_, display.clientEnv());
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_THAT(second.output, Not(HasSubstr("disabled")));
  EXPECT_TRUE(enabled("DUMMY1"));
}

TEST_F(VddModeTest, RestoreDisplayWithoutAMarkerSucceeds) {
  // A copy, so that its log lands here.
  const std::string program = root_ + "/TovrelaHostService";
  ASSERT_TRUE(service_test::copyProgram(TOVRELA_SERVICE_PROGRAM, program));
  test_support::ToolResult result = test_support::runTool({program, "--restore-display"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(access((root_ + "/logs/tovrelasvc.log").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace tvl
