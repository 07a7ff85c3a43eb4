// Two processes of capi_room_test meet in a MESH room of the room server fixture.
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/room_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_display.h"
#include "tools/qoe_ingest/qoe_ingest_server.h"
#include "tools/routing_proxy/routing_proxy.h"

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// Runs `self` (started in the background) and `other` (run to its end) of capi_room_test in one
// room; every check of both programs must hold.
void meet(const test_support::RoomServer& server, test_support::TempDir& work, const std::vector<std::string>& first,
          const std::vector<std::string>& second, Env firstEnv, Env secondEnv) {
  const std::string program = std::string(CAPI_PROGRAM_DIR) + "/capi_room_test";
  firstEnv["ROOM_SERVER_URL"] = server.url();
  firstEnv["CAPI_WORK_DIR"] = work.makeSubdir(first[0]);
  secondEnv["ROOM_SERVER_URL"] = server.url();
  secondEnv["CAPI_WORK_DIR"] = work.makeSubdir(second[0]);

  test_support::ChildProcess background;
  test_support::ChildOptions child;
  child.argv = {program};
  child.argv.insert(child.argv.end(), first.begin(), first.end());
  child.env = firstEnv;
  child.log_path = work.file(first[0] + ".log");
  std::string error;
  ASSERT_TRUE(background.start(child, &error)) << error;

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), second.begin(), second.end());
  const test_support::ToolResult result = test_support::runTool(argv, secondEnv, std::chrono::seconds(180));
  EXPECT_TRUE(result.ok()) << result.output;
  ASSERT_TRUE(background.waitForExit(std::chrono::seconds(180))) << test_support::fileTail(child.log_path);
  ASSERT_TRUE(background.waitStatus().has_value());
  EXPECT_TRUE(WIFEXITED(*background.waitStatus()) && WEXITSTATUS(*background.waitStatus()) == 0)
      << test_support::fileTail(child.log_path);
}

class CApiRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::RoomServer::Options options;
    options.script = TOVRELA_ROOM_SERVER_SCRIPT;
    const test_support::StartStatus status = server_.start(options);
    if (status.toolMissing()) GTEST_SKIP() << status.message();
    ASSERT_TRUE(status.ok()) << status.message();
  }

  test_support::RoomServer server_;
  test_support::TempDir work_{"capi-room"};
};

TEST_F(CApiRoomTest, TwoProgramsJoinAMeshRoomAndExchangeData) {
  meet(server_, work_, {"alice", "bob"}, {"bob", "alice"}, {}, {});
}

// The members' telemetry goes to the ingest fixture: each sends its join, the viewer its first
// video frame, and each a period report and the end of its session, under record ids that the
// ingest service's own computation gives. The remote configuration (from the routing proxy
// fixture) shortens the report period to a second.
TEST_F(CApiRoomTest, AMeshCallSendsItsQualityRecordsToTheIngest) {
  test_support::XvfbDisplay display;
  TOVRELA_START_OR_SKIP(display.start(640, 360));
  tovrela_tools::QoeIngestServer ingest;
  std::string error;
  ASSERT_TRUE(ingest.start(nullptr, &error)) << error;
  const nlohmann::json sample = {{"qoe_sample_interval_ms", 1000},
                                 {"qualityPolicy", {{"version", "room-e2e"}, {"thresholds", nlohmann::json::object()}}}};
  nlohmann::json route = {{"path", "/live/sdk/config"}, {"body", {{"version", 1}, {"qoeSample", sample}}}};
  nlohmann::json table = nlohmann::json::object();
  table["routes"] = nlohmann::json::array({route});
  tovrela_tools::RoutingProxy proxy(table);
  ASSERT_TRUE(proxy.start(&error)) << error;
  // Each program reads the telemetry settings from its own machine-wide folder.
  auto settings = [&](const std::string& name) {
    const std::string folder = work_.makeSubdir("programdata-" + name);
    const std::string sdk = folder + "/TovrelaSDK";
    mkdir(sdk.c_str(), 0755);
    const nlohmann::json config = {
        {"qoe", {{"ingest_key", "room-key"}, {"sdk_channel", "tovrela"}, {"upload_url", ingest.uploadUrl()}}},
        {"proxy", {{"addr", proxy.baseUrl()}}}};
    EXPECT_TRUE(work_.writeFile("programdata-" + name + "/TovrelaSDK/halvo_sdk_internal.json", config.dump()));
    Env env = display.clientEnv();
    env["TOVRELA_PROGRAMDATA"] = folder;
    return env;
  };
  meet(server_, work_, {"sharer", "viewer", "share"}, {"viewer", "sharer", "view"}, settings("sharer"),
       settings("viewer"));

  // Both programs flushed their telemetry before they ended; records may come twice (a batch in
  // flight at the last flush is sent again), the record id tells the copies apart.
  std::map<std::string, std::multiset<std::string>> byUser;
  std::set<std::string> seen;
  for (const auto& batch : ingest.batches()) {
    EXPECT_EQ(batch.key, "room-key");
    const nlohmann::json parsed = nlohmann::json::parse(batch.body);
    for (const auto& record : parsed["events"]) {
      if (!seen.insert(record["recordId"].get<std::string>()).second) continue;
      const std::string name =
          record.contains("eventType") ? record["eventType"].get<std::string>() : record["type"].get<std::string>();
      byUser[record.value("userId", "")].insert(name);
    }
  }
  for (const std::string user : {"sharer", "viewer"}) {
    const std::multiset<std::string>& names = byUser[user];
    std::string list;
    for (const std::string& name : names) list += " " + name;
    SCOPED_TRACE(user + ":" + list);
    EXPECT_EQ(names.count("session_start"), 1u);
    EXPECT_EQ(names.count("JOIN_SUCCESS"), 1u);
    EXPECT_GE(names.count("period_report"), 1u);
    EXPECT_EQ(names.count("session_end"), 1u);
  }
  EXPECT_EQ(byUser["viewer"].count("FIRST_VIDEO_FRAME"), 1u);

  const std::vector<std::string> files = ingest.writeBatches(work_.makeSubdir("batches"));
  ASSERT_FALSE(files.empty());
  std::vector<std::string> check{"python3", TOVRELA_QOE_ID_CHECKER, "tovrela"};
  check.insert(check.end(), files.begin(), files.end());
  const test_support::ToolResult ids = test_support::runTool(check, {}, std::chrono::seconds(60));
  EXPECT_TRUE(ids.ok()) << ids.output;
}

}  // namespace
