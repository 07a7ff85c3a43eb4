/*
 * Drives the HalvoQoE facade and its pipelines against a local ingest server, from the config file
 * to the records received. A test writes a config, calls ensureAutoInit, then starts a pipeline
 * and gets its session manager, which exists only when uploads are enabled. Sessions queue
 * records, and flushAndWait sends what is left. The facade, channel, install id, config path and
 * proxy address are process-wide, so the fixture resets them around each test. Records are matched
 * by session id and seq, because batches may repeat and arrive in varying order.
 */
#include "qoe/qoe_halvo_autoinit.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qoe/qoe_http_transport.h"
#include "runtime/internal_config.h"
#include "tarvik/tarvik_manager.h"
#include "tests/src/qoe/qoe_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tools/qoe_ingest/qoe_ingest_server.h"

namespace halvo::qoe {
namespace {

using tovrela_tools::QoeIngestServer;
// An upper limit for one wait; a wait ends as soon as its batch is there.
constexpr auto kWait = std::chrono::seconds(30);

// A record the test made, as the ingest must receive it.
struct ExpectedRecord {
  std::string sessionId;
  // Counts from 0 within each session: start 0, event 1, end 2 in the tests below.
  int64_t seq;
  std::string type;
  std::string scope;
};

// The final sender of a pipeline whose final posts reach the ingest in a known order: the first
// (the batch that was still in flight) goes at once through the real fire-and-forget sender, the
// others only when released, as when their sender threads are held off on a busy machine. Any
// thread.
class HeldFinalPosts {
 public:
  bool send(const QoeHttpRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    bodies_.push_back(request.body);
    // The body has just been added, so a size of 1 means this is the first post. A held post also
    // returns true, so the caller takes it as sent.
    if (bodies_.size() == 1) return postWinHttpAsync(request);
    held_.push_back(request);
    return true;
  }
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bodies_;
  }
  void release() {
    std::vector<QoeHttpRequest> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The list is swapped out under the lock and posted after it is let go, so send and bodies
      // aren't blocked meanwhile. A second release finds nothing to send.
      held.swap(held_);
    }
    for (const QoeHttpRequest& request : held) EXPECT_TRUE(postWinHttpAsync(request));
  }

 private:
  std::mutex mutex_;  // guards bodies_ and held_
  std::vector<std::string> bodies_;
  std::vector<QoeHttpRequest> held_;
};

bool hasArrived(const std::vector<nlohmann::json>& records, const ExpectedRecord& want) {
  for (const nlohmann::json& record : records) {
    // The defaults cover records that lack a field: seqs start at 0, so -1 matches none. The
    // int64_t type of the default also sets the type that value returns.
    if (record.value("sessionId", "") == want.sessionId && record.value("seq", int64_t{-1}) == want.seq) return true;
  }
  return false;
}

class QoeFacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(ingest_.start(nullptr, &error)) << error;
    // Points the per-user data directory at the temporary one before the facade is used, so the
    // test doesn't work on the real one.
    env_.set("XDG_DATA_HOME", home_.path());
    HalvoQoE::instance().resetForTesting();
    resetInstallIdForTesting();
    setQoeChannel(kQoeBuildChannel);
    internal::TarvikManager::instance().setProxyAddress("");
  }
  void TearDown() override {
    // These singletons outlive the fixture, so a path, channel or proxy left set would leak into
    // the next test.
    InternalConfig::instance().setPath("");
    HalvoQoE::instance().resetForTesting();
    resetInstallIdForTesting();
    setQoeChannel(kQoeBuildChannel);
    internal::TarvikManager::instance().setProxyAddress("");
    // Drops a test's final sender, which may refer to a local of that test's body.
    HalvoQoE::instance().setTransportsForTesting(nullptr, nullptr);
  }
  void writeConfig(const std::string& qoeSection) {
    // Wraps the section as the qoe member: "{}" becomes {"qoe":{}}. The file is written before the
    // path is set, so the config never points at a missing file.
    ASSERT_TRUE(home_.writeFile("halvo_sdk_internal.json", "{\"qoe\":" + qoeSection + "}"));
    InternalConfig::instance().setPath(home_.file("halvo_sdk_internal.json"));
  }
  void enableUploads() {
    // With key, channel and URL all given, neither the missing-key nor the missing-channel case
    // applies. The version passed below must turn up in each batch as sdkVersion.
    writeConfig("{\"ingest_key\":\"test-key\",\"sdk_channel\":\"tovrela\",\"upload_url\":\"" + ingest_.uploadUrl() +
                "\"}");
    HalvoQoE::instance().ensureAutoInit("9.9.9");
  }
  static QoeSessionConfig callConfig() {
    QoeSessionConfig config;
    config.sessionType = QOE_RTC_CALL;
    config.protocol = "RTC";
    config.roomId = "room-1";
    return config;
  }
  static QoeFieldList peerFields() {
    QoeFieldList fields;
    // The last letter is a plain e followed by the combining accent U+0301 (bytes CC 81), a
    // spelling that Unicode normalisation would change. It puts non-ASCII text into a record that
    // goes through upload and the id check.
    fields.set("peerUserId", "Jose\xCC\x81");
    return fields;
  }

  // Every copy of every record the ingest holds.
  std::vector<nlohmann::json> receivedRecords() const {
    std::vector<nlohmann::json> records;
    for (const QoeIngestServer::Batch& batch : ingest_.batches()) {
      // With exceptions off, a body that isn't JSON comes back as discarded: it fails the test,
      // but the other batches are still read.
      const nlohmann::json parsed = nlohmann::json::parse(batch.body, nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << batch.body;
      if (parsed.is_discarded()) continue;
      for (const nlohmann::json& record : parsed["events"]) records.push_back(record);
    }
    return records;
  }
  // The final batches leave side by side without waiting for their answers, and the batch still
  // in flight goes again among them: neither how many batches come nor in which order is known,
  // so this waits for the records themselves.
  bool waitForRecords(const std::vector<ExpectedRecord>& expected) const {
    while (true) {
      // Counted before the records are read, so that no arrival is missed. With 2 stored and a
      // third landing during the read, the wait for 3 ends at once; a count taken afterwards would
      // wait for a fourth that may never come. Each round may take up to kWait, and false means
      // that no further batch came in that time.
      const size_t stored = ingest_.batches().size();
      const std::vector<nlohmann::json> records = receivedRecords();
      bool all = true;
      for (const ExpectedRecord& want : expected) all = all && hasArrived(records, want);
      if (all) return true;
      if (!ingest_.waitForBatches(stored + 1, kWait)) return false;
    }
  }
  // Each record came with its type and scope, every copy of it with the same id.
  void expectRecords(const std::vector<ExpectedRecord>& expected) const {
    const std::vector<nlohmann::json> records = receivedRecords();
    for (const ExpectedRecord& want : expected) {
      SCOPED_TRACE(want.type + " " + std::to_string(want.seq) + " of " + want.sessionId);
      // Several copies are fine, because an unanswered batch is sent again. The set keeps distinct
      // ids, so two copies with one id leave a size of 1. A record that never came leaves it
      // empty, which passes the id check and fails only the one on copies.
      size_t copies = 0;
      std::set<std::string> ids;
      for (const nlohmann::json& record : records) {
        if (record.value("sessionId", "") != want.sessionId || record.value("seq", int64_t{-1}) != want.seq) continue;
        ++copies;
        EXPECT_EQ(record.value("type", ""), want.type);
        EXPECT_EQ(record.value("recordScope", ""), want.scope);
        ids.insert(record.value("recordId", ""));
      }
      EXPECT_GT(copies, 0u) << "never arrived";
      EXPECT_LE(ids.size(), 1u) << "its copies carry different ids";
    }
  }
  // The ingest's own computation gives every record the id it came with.
  void expectIdsRecomputed() const {
    const std::string folder = home_.makeSubdir("batches");
    // The channel argument has to match the sdk_channel that enableUploads writes. The checker
    // gets each batch as a file, and any exit status other than 0 fails the test, including the
    // shell not finding python3.
    std::string command = std::string("python3 ") + TOVRELA_QOE_ID_CHECKER + " tovrela";
    for (const std::string& path : ingest_.writeBatches(folder)) command += " " + path;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }

  // Members are destroyed in reverse order, so this directory outlives the server and the log
  // capture.
  test_support::TempDir home_{"qoe-facade"};
  test_support::ScopedEnv env_;
  QoeIngestServer ingest_;
  test_support::LogCapture log_{rtc::LS_VERBOSE};
};

TEST_F(QoeFacadeTest, WithoutAKeyEveryPipelineGetsOnlyAnExecutor) {
  writeConfig("{}");
  // Three rounds show that a run without a key isn't remembered: each call goes through the check
  // and logs again, giving the counts of 3 below.
  for (int i = 0; i < 3; ++i) {
    HalvoQoE::instance().ensureAutoInit("1.0.0");
    QoePipeline pipeline;
    pipeline.start();
    EXPECT_TRUE(pipeline.hasExecutor());
    EXPECT_EQ(pipeline.sessionManager(), nullptr);
    EXPECT_EQ(pipeline.reportIntervalMs(), 5000);
    EXPECT_EQ(pipeline.sampleIntervalMs(), 60000);
    EXPECT_EQ(pipeline.vodCheckpointMs(), 300000);
    pipeline.flushAndWait();
  }
  EXPECT_EQ(log_.count("[QoE] ensureAutoInit called"), 3u);
  // The URL isn't empty although the config names none, so the missing key alone disables uploads.
  EXPECT_EQ(log_.count("[QoE] DISABLED: ingestKey.empty()=1 uploadUrl.empty()=0"), 3u);
}

TEST_F(QoeFacadeTest, ChannelOverrideAndMissingChannelWarning) {
  writeConfig("{\"ingest_key\":\"k\",\"upload_url\":\"" + ingest_.uploadUrl() + "\"}");
  HalvoQoE::instance().ensureAutoInit("1.0.0");
  EXPECT_TRUE(log_.contains("but [qoe].sdk_channel is NOT", rtc::LS_ERROR));
  EXPECT_EQ(qoeChannel(), "tovrela");
  // Without this reset the next ensureAutoInit would be skipped as already initialised, which the
  // last call of this test shows.
  HalvoQoE::instance().resetForTesting();
  writeConfig("{\"ingest_key\":\"k\",\"sdk_channel\":\"partner\",\"upload_url\":\"" + ingest_.uploadUrl() + "\"}");
  HalvoQoE::instance().ensureAutoInit("1.0.0");
  EXPECT_TRUE(log_.contains("[QoE] sdk_channel override = partner (build value was tovrela)"));
  EXPECT_EQ(qoeChannel(), "partner");
  HalvoQoE::instance().ensureAutoInit("1.0.0");
  EXPECT_TRUE(log_.contains("[QoE] already initialized, skipping"));
}

TEST_F(QoeFacadeTest, ProxyAddressDerivesTheUrlUnlessUploadUrlPinsIt) {
  writeConfig("{\"ingest_key\":\"k\"}");
  // All trailing slashes go before the path is added, so the result has a single slash after the
  // port.
  internal::TarvikManager::instance().setProxyAddress("http://127.0.0.1:1///");
  HalvoQoE::instance().ensureAutoInit("1.0.0");
  EXPECT_EQ(HalvoQoE::instance().uploadUrl(), "http://127.0.0.1:1/v2/qoe/batch");
  // Nothing but slashes leaves no address, so the earlier URL stays.
  HalvoQoE::instance().setProxyAddress("///");
  EXPECT_EQ(HalvoQoE::instance().uploadUrl(), "http://127.0.0.1:1/v2/qoe/batch");
  HalvoQoE::instance().setProxyAddress(ingest_.http().baseUrl() + "/");
  EXPECT_EQ(HalvoQoE::instance().uploadUrl(), ingest_.uploadUrl());

  HalvoQoE::instance().resetForTesting();
  // The .invalid domain is reserved and never resolves, so this URL can't reach a real host.
  writeConfig("{\"ingest_key\":\"k\",\"upload_url\":\"http://pinned.invalid/v2/qoe/batch\"}");
  HalvoQoE::instance().ensureAutoInit("1.0.0");
  HalvoQoE::instance().setProxyAddress("http://127.0.0.1:2");
  EXPECT_EQ(HalvoQoE::instance().uploadUrl(), "http://pinned.invalid/v2/qoe/batch");
}

// Whoever reads "enabled" finds the facade initialised, its pinned URL already holding against a
// proxy change.
TEST_F(QoeFacadeTest, EnabledLineComesOnceTheFacadeIsConfigured) {
  writeConfig("{\"ingest_key\":\"k\",\"upload_url\":\"http://pinned.invalid/v2/qoe/batch\"}");
  // Stays empty if the line is never logged, which sets that case apart from a line logged while
  // the facade was not yet initialised.
  std::optional<bool> initializedAtLine;
  {
    testing::OnLogLine reader("[QoE] enabled, upload to", [&initializedAtLine] {
      initializedAtLine = HalvoQoE::instance().isInitialized();
      // Tries to move the URL from within the log line; the pinned one must still be there at the
      // end.
      HalvoQoE::instance().setProxyAddress("http://127.0.0.1:2");
    });
    HalvoQoE::instance().ensureAutoInit("1.0.0");
  }
  ASSERT_TRUE(initializedAtLine);
  EXPECT_TRUE(*initializedAtLine);
  EXPECT_EQ(HalvoQoE::instance().uploadUrl(), "http://pinned.invalid/v2/qoe/batch");
}

TEST_F(QoeFacadeTest, PipelineUploadsRecordsWhoseIdsTheIngestRecomputes) {
  enableUploads();
  ASSERT_TRUE(HalvoQoE::instance().isInitialized());
  QoePipeline pipeline;
  pipeline.start();
  std::shared_ptr<QoeSessionManager> manager = pipeline.sessionManager();
  ASSERT_NE(manager, nullptr);
  std::unique_ptr<QoeSession> session = manager->createSession(callConfig());
  const std::string call = session->sessionId();
  session->recordEvent("FIRST_VIDEO_FRAME", peerFields());
  session->end("USER_STOP", {});
  // Lets the first session's records start uploading before the second session exists, so there is
  // both a regular upload and something left for the final flush.
  ASSERT_TRUE(ingest_.waitForBatches(1, kWait));
  session = manager->createSession(callConfig());  // stays queued until the final flush
  const std::vector<ExpectedRecord> expected = {{call, 0, "session_start", "SESSION"},
                                                {call, 1, "event", "PEER"},
                                                {call, 2, "session_end", "SESSION"},
                                                {session->sessionId(), 0, "session_start", "SESSION"}};
  pipeline.flushAndWait();
  EXPECT_TRUE(waitForRecords(expected));
  pipeline.shutdown();
  // A second shutdown must do no harm, and a start after it must not bring the session manager
  // back.
  pipeline.shutdown();
  pipeline.start();
  EXPECT_EQ(pipeline.sessionManager(), nullptr);

  expectRecords(expected);
  for (const QoeIngestServer::Batch& batch : ingest_.batches()) {
    EXPECT_EQ(batch.key, "test-key");
    EXPECT_EQ(batch.contentType, "application/json");
    EXPECT_NE(batch.body.find("\"sdkVersion\":\"9.9.9\""), std::string::npos);
  }
  expectIdsRecomputed();
  // The capture runs at verbose level, so the key must not show up in even the most detailed
  // output.
  EXPECT_FALSE(log_.contains("test-key"));
}

// A busy run's order: the first upload takes the session start alone and is still unanswered at
// the final flush, which sends it again first; the batch with the peer's event comes only after
// the pipeline has ended.
TEST_F(QoeFacadeTest, RecordsBehindAnUnansweredBatchArriveThroughTheFinalFlush) {
  // Declared before the pipeline and so destroyed after it, because the sender set below holds a
  // reference to it.
  HeldFinalPosts finals;
  enableUploads();
  HalvoQoE::instance().setTransportsForTesting(
      nullptr, [&finals](const QoeHttpRequest& request) { return finals.send(request); });
  // The first batch stays in flight until the shutdown cancels it.
  ingest_.script({QoeIngestServer::hang()});
  QoePipeline pipeline;
  pipeline.start();
  std::shared_ptr<QoeSessionManager> manager = pipeline.sessionManager();
  ASSERT_NE(manager, nullptr);
  std::unique_ptr<QoeSession> session = manager->createSession(callConfig());
  const std::string call = session->sessionId();
  // Once this batch has arrived it holds the session start alone. Without the wait, the records
  // made next could join it and the order under test would be lost.
  ASSERT_TRUE(ingest_.waitForBatches(1, kWait));
  session->recordEvent("FIRST_VIDEO_FRAME", peerFields());
  session->end("USER_STOP", {});
  session = manager->createSession(callConfig());
  const std::vector<ExpectedRecord> expected = {{call, 0, "session_start", "SESSION"},
                                                {call, 1, "event", "PEER"},
                                                {call, 2, "session_end", "SESSION"},
                                                {session->sessionId(), 0, "session_start", "SESSION"}};
  pipeline.flushAndWait();
  const std::vector<std::string> sent = finals.bodies();
  // The final flush sends two posts: the hanging batch again, with the same body, then the three
  // records queued behind it. The ingest so gets the session start twice, which expectRecords
  // accepts as long as both copies carry one id.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], ingest_.batches()[0].body);
  pipeline.shutdown();
  // Comes after the shutdown on purpose: the held batch must be complete in itself, since the
  // pipeline has already ended when it leaves.
  finals.release();
  EXPECT_TRUE(waitForRecords(expected));

  expectRecords(expected);
  expectIdsRecomputed();
}

}  // namespace
}  // namespace halvo::qoe
