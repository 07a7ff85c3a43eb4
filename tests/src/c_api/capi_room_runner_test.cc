// Two processes of capi_room_test meet in a MESH room of the room server fixture.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/room_server.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(CApiRoomTest, TwoProgramsJoinAMeshRoomAndExchangeData) {
  test_support::RoomServer server;
  test_support::RoomServer::Options options;
  options.script = TOVRELA_ROOM_SERVER_SCRIPT;
  const test_support::StartStatus status = server.start(options);
  if (status.toolMissing()) GTEST_SKIP() << status.message();
  ASSERT_TRUE(status.ok()) << status.message();
  test_support::TempDir work("capi-room");
  const std::string program = std::string(CAPI_PROGRAM_DIR) + "/capi_room_test";

  test_support::ChildProcess first;
  test_support::ChildOptions child;
  child.argv = {program, "alice", "bob"};
  child.env = {{"ROOM_SERVER_URL", server.url()}, {"CAPI_WORK_DIR", work.makeSubdir("alice")}};
  child.log_path = work.file("alice.log");
  std::string error;
  ASSERT_TRUE(first.start(child, &error)) << error;

  const test_support::ToolResult second = test_support::runTool(
      {program, "bob", "alice"}, {{"ROOM_SERVER_URL", server.url()}, {"CAPI_WORK_DIR", work.makeSubdir("bob")}},
      std::chrono::seconds(180));
  EXPECT_TRUE(second.ok()) << second.output;
  ASSERT_TRUE(first.waitForExit(std::chrono::seconds(180))) << test_support::fileTail(work.file("alice.log"));
  ASSERT_TRUE(first.waitStatus().has_value());
  EXPECT_TRUE(WIFEXITED(*first.waitStatus()) && WEXITSTATUS(*first.waitStatus()) == 0)
      << test_support::fileTail(work.file("alice.log"));
}

}  // namespace
