#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/interactive_engine_impl.h"
#include "gtest/gtest.h"
#include "tests/src/engine/calls/call_test_support.h"
#include "tests/src/engine/engine_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tools/peer_server/peer_server.h"

namespace halvo {
namespace {

std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool hasLine(const std::string& path, const std::string& wanted) {
  const std::vector<std::string> lines = linesOf(path);
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

TEST(TwoProcessCallTest, AHostInAnotherProcessReceivesInputMessagesAndData) {
  internal::setEngineMediaFactories(call_test::loopbackMedia());
  test_support::ScopedInternalConfig config;
  peer_server::PeerServer server;
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  call_test::CallEngine controller("controller");
  ASSERT_TRUE(controller.signIn(server));

  test_support::TempDir folder("call-host");
  const std::string output = folder.file("host.txt");
  test_support::ChildProcess host;
  test_support::ChildOptions options;
  options.argv = {ENGINE_CALL_HOST, server.url(), "host", output};
  options.log_path = folder.file("host.log");
  ASSERT_TRUE(host.start(options, &error)) << error;
  ASSERT_TRUE(controller.handler.waitFor("onPeerOnline ", 1, call_test::kCallWait));
  const std::string online = controller.handler.eventsStartingWith("onPeerOnline ")[0];
  const int hostId = std::stoi(online.substr(13));
  const std::string hostKey = std::to_string(hostId);

  ASSERT_EQ(controller.engine.callPeer(hostId, ChannelMediaOptions()), 0);
  ASSERT_TRUE(controller.handler.waitFor("onConnectionStateChanged 2 0 " + hostKey));
  // The channels open with the connection; a message proves the control channel is up.
  const auto deadline = std::chrono::steady_clock::now() + call_test::kCallWait;
  while (controller.engine.sendMessage("hello", "", "") != 0 && std::chrono::steady_clock::now() < deadline) {
    test_support::flushControl(controller.engine);
  }
  controller.engine.sendInputEvent("", R"({"t":4,"k":13,"a":1,"m":0})", "", true, false);
  controller.engine.sendInputEvent("", R"({"t":4,"k":13,"a":0,"m":0})", "", true, false);
  const std::vector<uint8_t> block(4096, 0x5a);
  EXPECT_EQ(controller.engine.sendData(block.data(), block.size(), "", true, ""), 0);
  // The host echoes nothing; the controller ends the call once the host has logged the data, which
  // may come after the messages (it goes on the bulk channel).
  const std::string dataLine = "data " + controller.key() + " 4096";
  const auto logged = std::chrono::steady_clock::now() + call_test::kCallWait;
  while (!hasLine(output, dataLine) && host.running() && std::chrono::steady_clock::now() < logged) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(controller.engine.hangupPeer(), 0);
  ASSERT_TRUE(host.waitForExit(call_test::kCallWait));
  ASSERT_TRUE(host.waitStatus().has_value());
  EXPECT_EQ(WEXITSTATUS(*host.waitStatus()), 0);

  const std::vector<std::string> lines = linesOf(output);
  std::ostringstream all;
  for (const std::string& line : lines) all << line << "\n";
  const std::string me = controller.key();
  auto has = [&](const std::string& wanted) { return std::find(lines.begin(), lines.end(), wanted) != lines.end(); };
  EXPECT_TRUE(has("ringing " + me)) << all.str();
  EXPECT_TRUE(has("state 2 " + me)) << all.str();
  EXPECT_TRUE(has("message " + me + " hello")) << all.str();
  EXPECT_TRUE(has("input " + me + R"( {"t":4,"k":13,"a":1,"m":0})")) << all.str();
  EXPECT_TRUE(has("input " + me + R"( {"t":4,"k":13,"a":0,"m":0})")) << all.str();
  EXPECT_TRUE(has("data " + me + " 4096")) << all.str();
  EXPECT_TRUE(has("left " + me + " 0")) << all.str();
  internal::setEngineMediaFactories({});
}

}  // namespace
}  // namespace halvo
