// Two engines, each through a relay of its own, sign in to the account service's https peer
// server and complete a call: the demo host and controller programs drive the library.
#include <sys/stat.h>

#include <string>

#include "app/account/signaling_relay.h"
#include "gtest/gtest.h"
#include "tests/app/account/account_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/pulse_server.h"
#include "tests/support/test_display.h"
#include "tools/account_service/account_service.h"

namespace tvl {
namespace {

// Adds nothing to the base fixture; it gives this test a suite name of its own and passes on
// serverCert_ and root_.
class RelayEngineTest : public tvl_test::AccountTest {};

TEST_F(RelayEngineTest, TwoEnginesCallEachOtherThroughTheirRelays) {
  test_support::XvfbDisplay display;
  const test_support::StartStatus shown = display.start(640, 480);
  // A missing tool on the machine skips the test, while a tool that is there but fails to start is
  // a failure. The sound server below is treated the same way.
  if (shown.toolMissing()) GTEST_SKIP() << shown.message();
  ASSERT_TRUE(shown.ok()) << shown.message();
  test_support::PulseServer pulse;
  const test_support::StartStatus sound = pulse.start();
  if (sound.toolMissing()) GTEST_SKIP() << sound.message();
  ASSERT_TRUE(sound.ok()) << sound.message();

  tovrela_tools::AccountServiceFixture service;
  std::string error;
  ASSERT_TRUE(service.start(serverCert_, &error)) << error;
  SignalingRelay hostRelay, controllerRelay;
  ASSERT_TRUE(hostRelay.start(service.origin(), &error)) << error;
  ASSERT_TRUE(controllerRelay.start(service.origin(), &error)) << error;
  // With equal URLs both programs would share one relay and the test would still pass, so the
  // difference is checked first.
  ASSERT_NE(hostRelay.localUrl(), controllerRelay.localUrl());

  test_support::ChildProcess host;
  test_support::ChildOptions options;
  options.argv = {TOVRELA_DEMO_HOST, "--server", hostRelay.localUrl(), "--log-dir", root_ + "/host-logs"};
  options.env = display.clientEnv();
  options.log_path = root_ + "/host.log";
  ASSERT_TRUE(host.start(options, &error)) << error;
  // The host must be signed in before the controller starts, since the controller needs a peer to
  // call.
  ASSERT_TRUE(service.peerServer().waitForPeerCount(1, std::chrono::seconds(60)))
      << test_support::readFile(options.log_path);

  const std::string picture = root_ + "/remote.png";
  std::map<std::string, std::optional<std::string>> env = display.clientEnv();
  // The controller's own limit of 90 s is shorter than the 150 s allowed to the process, so a
  // failed call normally ends with the program's own output.
  const test_support::ToolResult controller = test_support::runTool(
      {TOVRELA_DEMO_CONTROLLER, "--server", controllerRelay.localUrl(), "--out", picture, "--timeout-s", "90",
       "--log-dir", root_ + "/controller-logs"},
      env, std::chrono::seconds(150));
  EXPECT_TRUE(controller.ok()) << controller.output << "\nhost:\n" << test_support::readFile(options.log_path);
  struct stat st;
  EXPECT_EQ(stat(picture.c_str(), &st), 0);
  // Offer, answer and candidates went through both relays to the service.
  EXPECT_FALSE(service.requests("POST /message").empty());
  // One sign-in per program is the least possible; a repeated sign-in is accepted.
  EXPECT_GE(service.requests("GET /sign_in").size(), 2u);
  // Stopped from the outside in: the program, then the relays, then the service they forward to.
  host.stop();
  hostRelay.stop();
  controllerRelay.stop();
  service.stop();
}

}  // namespace
}  // namespace tvl
