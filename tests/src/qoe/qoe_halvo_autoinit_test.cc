#include "qoe/qoe_halvo_autoinit.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "runtime/internal_config.h"
#include "tarvik/tarvik_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tools/qoe_ingest/qoe_ingest_server.h"

namespace halvo::qoe {
namespace {

using tovrela_tools::QoeIngestServer;
constexpr auto kWait = std::chrono::seconds(30);

class QoeFacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(ingest_.start(nullptr, &error)) << error;
    env_.set("XDG_DATA_HOME", home_.path());
    HalvoQoE::instance().resetForTesting();
    resetInstallIdForTesting();
    setQoeChannel(kQoeBuildChannel);
    internal::TarvikManager::instance().setProxyAddress("");
  }
  void TearDown() override {
    InternalConfig::instance().setPath("");
    HalvoQoE::instance().resetForTesting();
    resetInstallIdForTesting();
    setQoeChannel(kQoeBuildChannel);
    internal::TarvikManager::instance().setProxyAddress("");
  }
  void writeConfig(const std::string& qoeSection) {
    ASSERT_TRUE(home_.writeFile("halvo_sdk_internal.json", "{\"qoe\":" + qoeSection + "}"));
    InternalConfig::instance().setPath(home_.file("halvo_sdk_internal.json"));
  }

  test_support::TempDir home_{"qoe-facade"};
  test_support::ScopedEnv env_;
  QoeIngestServer ingest_;
  test_support::LogCapture log_{rtc::LS_VERBOSE};
};

TEST_F(QoeFacadeTest, WithoutAKeyEveryPipelineGetsOnlyAnExecutor) {
  writeConfig("{}");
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
  EXPECT_EQ(log_.count("[QoE] DISABLED: ingestKey.empty()=1 uploadUrl.empty()=0"), 3u);
}

TEST_F(QoeFacadeTest, ChannelOverrideAndMissingChannelWarning) {
  writeConfig("{\"ingest_key\":\"k\",\"upload_url\":\"" + ingest_.uploadUrl() + "\"}");
  HalvoQoE::instance().ensureAutoInit("1.0.0");
  EXPECT_TRUE(log_.contains("but [qoe].sdk_channel is NOT", rtc::LS_ERROR));
  EXPECT_EQ(qoeChannel(), "tovrela");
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
  internal::TarvikManager::instance().setProxyAddress("http://127.0.0.1:1///");
  HalvoQoE::instance().ensureAutoInit("1.0.0");
  EXPECT_EQ(HalvoQoE::instance().uploadUrl(), "http://127.0.0.1:1/v2/qoe/batch");
  HalvoQoE::instance().setProxyAddress("///");
  EXPECT_EQ(HalvoQoE::instance().uploadUrl(), "http://127.0.0.1:1/v2/qoe/batch");
  HalvoQoE::instance().setProxyAddress(ingest_.http().baseUrl() + "/");
  EXPECT_EQ(HalvoQoE::instance().uploadUrl(), ingest_.uploadUrl());

  HalvoQoE::instance().resetForTesting();
  writeConfig("{\"ingest_key\":\"k\",\"upload_url\":\"http://pinned.invalid/v2/qoe/batch\"}");
  HalvoQoE::instance().ensureAutoInit("1.0.0");
  HalvoQoE::instance().setProxyAddress("http://127.0.0.1:2");
  EXPECT_EQ(HalvoQoE::instance().uploadUrl(), "http://pinned.invalid/v2/qoe/batch");
}

TEST_F(QoeFacadeTest, PipelineUploadsRecordsWhoseIdsTheIngestRecomputes) {
  writeConfig("{\"ingest_key\":\"test-key\",\"sdk_channel\":\"tovrela\",\"upload_url\":\"" + ingest_.uploadUrl() +
              "\"}");
  HalvoQoE::instance().ensureAutoInit("9.9.9");
  ASSERT_TRUE(HalvoQoE::instance().isInitialized());
  QoePipeline pipeline;
  pipeline.start();
  std::shared_ptr<QoeSessionManager> manager = pipeline.sessionManager();
  ASSERT_NE(manager, nullptr);
  QoeSessionConfig config;
  config.sessionType = QOE_RTC_CALL;
  config.protocol = "RTC";
  config.roomId = "room-1";
  std::unique_ptr<QoeSession> session = manager->createSession(config);
  QoeFieldList peer;
  peer.set("peerUserId", "Jose\xCC\x81");
  session->recordEvent("FIRST_VIDEO_FRAME", peer);
  session->end("USER_STOP", {});
  ASSERT_TRUE(ingest_.waitForBatches(1, kWait));
  session = manager->createSession(config);  // stays queued until the final flush
  pipeline.flushAndWait();
  ASSERT_TRUE(ingest_.waitForBatches(2, kWait));
  pipeline.shutdown();
  pipeline.shutdown();
  pipeline.start();
  EXPECT_EQ(pipeline.sessionManager(), nullptr);

  const std::vector<QoeIngestServer::Batch> batches = ingest_.batches();
  EXPECT_EQ(batches[0].key, "test-key");
  EXPECT_EQ(batches[0].contentType, "application/json");
  EXPECT_NE(batches[0].body.find("\"sdkVersion\":\"9.9.9\""), std::string::npos);
  // How records split into batches depends on when the uploader wakes: look at them all.
  std::string bodies;
  for (const QoeIngestServer::Batch& batch : batches) bodies += batch.body;
  EXPECT_NE(bodies.find("\"recordScope\":\"PEER\""), std::string::npos);
  EXPECT_NE(bodies.find("\"type\":\"session_start\""), std::string::npos);
  const std::string folder = home_.makeSubdir("batches");
  std::string command = std::string("python3 ") + TOVRELA_QOE_ID_CHECKER + " tovrela";
  for (const std::string& path : ingest_.writeBatches(folder)) command += " " + path;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_FALSE(log_.contains("test-key"));
}

}  // namespace
}  // namespace halvo::qoe
