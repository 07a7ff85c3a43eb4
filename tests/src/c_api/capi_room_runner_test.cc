// Two processes of capi_room_test meet in a MESH room of the room server fixture.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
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

// Runs `first` and `second` of capi_room_test in one room; every check of both programs must
// hold. Each program, once its engine is gone, stays until it is released: at once, or with
// `holdUntil` once that reports true (it is called with a time slice to wait in, again until it
// holds, either program has ended or the time is up).
void meet(const test_support::RoomServer& server, test_support::TempDir& work, const std::vector<std::string>& first,
          const std::vector<std::string>& second, Env firstEnv, Env secondEnv,
          const std::function<bool(std::chrono::milliseconds)>& holdUntil = nullptr) {
  const std::string program = std::string(CAPI_PROGRAM_DIR) + "/capi_room_test";
  int release[2];
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  struct Member {
    std::vector<std::string> args;
    Env env;
    std::string log;
    test_support::ChildProcess process;
  };
  Member members[2] = {{first, std::move(firstEnv), {}, {}}, {second, std::move(secondEnv), {}, {}}};
  for (Member& member : members) {
    member.env["ROOM_SERVER_URL"] = server.url();
    member.env["CAPI_WORK_DIR"] = work.makeSubdir(member.args[0]);
    member.env["CAPI_RELEASE_FD"] = std::to_string(release[0]);
    member.log = work.file(member.args[0] + ".log");
    test_support::ChildOptions child;
    child.argv = {program};
    child.argv.insert(child.argv.end(), member.args.begin(), member.args.end());
    child.env = member.env;
    child.log_path = member.log;
    child.inherit_fds = {release[0]};
    std::string error;
    EXPECT_TRUE(member.process.start(child, &error)) << error;
  }
  close(release[0]);
  if (holdUntil) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    bool held = false;
    while (!held && members[0].process.running() && members[1].process.running() &&
           std::chrono::steady_clock::now() < deadline) {
      held = holdUntil(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(held) << "the programs were released without what they were held for";
  }
  close(release[1]);
  for (Member& member : members) {
    if (!member.process.started()) continue;
    ASSERT_TRUE(member.process.waitForExit(std::chrono::seconds(180))) << test_support::fileTail(member.log);
    ASSERT_TRUE(member.process.waitStatus().has_value());
    const int status = *member.process.waitStatus();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << member.args[0] << ":\n"
                                                                 << test_support::fileTail(member.log);
  }
}

// The record names of every stored batch by user; a record that came twice (a batch in flight at
// the last flush is sent again) counts once, by its record id.
std::map<std::string, std::multiset<std::string>> recordsByUser(const tovrela_tools::QoeIngestServer& ingest) {
  std::map<std::string, std::multiset<std::string>> byUser;
  std::set<std::string> seen;
  for (const auto& batch : ingest.batches()) {
    const nlohmann::json parsed = nlohmann::json::parse(batch.body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("events")) continue;
    for (const auto& record : parsed["events"]) {
      if (!seen.insert(record.value("recordId", "")).second) continue;
      const std::string name = record.contains("eventType") ? record.value("eventType", "") : record.value("type", "");
      byUser[record.value("userId", "")].insert(name);
    }
  }
  return byUser;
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
  // Each program's last batch leaves on a sender thread that the library does not wait for: the
  // programs stay until both ends of both their sessions (the refused join's and the call's) are in.
  auto bothEnded = [&ingest] {
    std::map<std::string, std::multiset<std::string>> byUser = recordsByUser(ingest);
    return byUser["sharer"].count("session_end") > 1 && byUser["viewer"].count("session_end") > 1;
  };
  meet(server_, work_, {"sharer", "viewer", "share"}, {"viewer", "sharer", "view"}, settings("sharer"),
       settings("viewer"), [&](std::chrono::milliseconds slice) {
         const size_t stored = ingest.batches().size();
         if (bothEnded()) return true;
         ingest.waitForBatches(stored + 1, slice);
         return bothEnded();
       });

  for (const auto& batch : ingest.batches()) {
    EXPECT_EQ(batch.key, "room-key");
    EXPECT_TRUE(nlohmann::json::accept(batch.body)) << batch.body;
  }
  std::map<std::string, std::multiset<std::string>> byUser = recordsByUser(ingest);
  for (const std::string user : {"sharer", "viewer"}) {
    const std::multiset<std::string>& names = byUser[user];
    std::string list;
    for (const std::string& name : names) list += " " + name;
    SCOPED_TRACE(user + ":" + list);
    // The program's first join is refused at once (901): a call of its own that starts and fails,
    // before the call of the join that succeeds.
    EXPECT_EQ(names.count("session_start"), 2u);
    EXPECT_EQ(names.count("JOIN_START"), 2u);
    EXPECT_EQ(names.count("JOIN_FAILED"), 1u);
    EXPECT_EQ(names.count("JOIN_SUCCESS"), 1u);
    EXPECT_GE(names.count("period_report"), 1u);
    EXPECT_EQ(names.count("session_end"), 2u);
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
