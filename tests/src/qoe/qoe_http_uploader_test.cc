#include "qoe/qoe_http_uploader.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tools/qoe_ingest/qoe_ingest_server.h"
#include "tools/routing_proxy/test_certificate.h"

namespace halvo::qoe {
namespace {

using tovrela_tools::QoeIngestServer;
constexpr auto kWait = std::chrono::seconds(20);

struct Answer {
  bool success = false;
  std::optional<std::string> body;
  int32_t status = 0;
  std::optional<std::string> message;
  std::optional<int64_t> retryAfterMs;
};

class PromiseCallback : public HalvoQoEUploadCallback {
 public:
  void onSuccess(const std::optional<std::string>& body) override {
    Answer answer;
    answer.success = true;
    answer.body = body;
    promise.set_value(answer);
  }
  void onFailure(int32_t status, const std::optional<std::string>& message,
                 std::optional<int64_t> retryAfterMs) override {
    Answer answer;
    answer.status = status;
    answer.message = message;
    answer.retryAfterMs = retryAfterMs;
    promise.set_value(answer);
  }
  std::promise<Answer> promise;
};

Answer await(const std::shared_ptr<PromiseCallback>& callback) {
  std::future<Answer> future = callback->promise.get_future();
  EXPECT_EQ(future.wait_for(kWait), std::future_status::ready);
  return future.get();
}

class QoeHttpUploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(ingest_.start(nullptr, &error)) << error;
  }
  std::unique_ptr<QoeHttpUploader> make(std::function<QoeHttpResponse(const QoeHttpRequest&)> transport =
                                            performWinHttpRequest) {
    QoeHttpUploaderConfig config;
    config.urlProvider = [this] { return ingest_.uploadUrl(); };
    config.keyProvider = [] { return std::string("secret-key"); };
    config.timeoutMs = 30000;
    config.transport = std::move(transport);
    config.finalSender = postWinHttpAsync;
    return std::make_unique<QoeHttpUploader>(std::move(config));
  }
  Answer send(QoeHttpUploader& uploader, const std::string& payload = "{}") {
    auto callback = std::make_shared<PromiseCallback>();
    uploader.upload(payload, callback);
    return await(callback);
  }
  QoeIngestServer ingest_;
};

TEST_F(QoeHttpUploaderTest, PostsWithTheIngestHeadersAndNeverLogsTheKey) {
  test_support::LogCapture log(rtc::LS_VERBOSE);
  std::unique_ptr<QoeHttpUploader> uploader = make();
  const Answer answer = send(*uploader, std::string(2500, 'p'));
  EXPECT_TRUE(answer.success);
  EXPECT_EQ(answer.body, "{\"code\":0,\"message\":\"ok\",\"accepted\":1}");
  const QoeIngestServer::Batch batch = ingest_.batches().at(0);
  EXPECT_EQ(batch.contentType, "application/json");
  EXPECT_EQ(batch.key, "secret-key");
  EXPECT_GT(std::stoll(batch.clientNow), 1600000000000LL);
  EXPECT_EQ(batch.body.size(), 2500u);
  EXPECT_TRUE(log.contains("Sending QOE batch url=" + ingest_.uploadUrl() + " key=<10 bytes> size=2500 bytes"));
  EXPECT_TRUE(log.contains("QOE payload (2500 bytes): "));
  EXPECT_FALSE(log.contains("secret-key"));
}

TEST_F(QoeHttpUploaderTest, FailureAnswersCarryStatusMessageAndRetryAfter) {
  ingest_.script({QoeIngestServer::retryAfter(503, "120"), QoeIngestServer::retryAfter(429, " 7 "),
                  QoeIngestServer::retryAfter(503, "Wed, 21 Oct 2015 07:28:00 GMT"),
                  QoeIngestServer::retryAfter(503, "soon"),
                  QoeIngestServer::status(409, "{\"code\":409,\"message\":\"batch_in_progress\"}"),
                  QoeIngestServer::status(500, "plain failure"), QoeIngestServer::status(201, "")});
  std::unique_ptr<QoeHttpUploader> uploader = make();
  Answer a = send(*uploader);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.retryAfterMs, 120000);
  EXPECT_EQ(a.message, "busy");
  EXPECT_EQ(send(*uploader).retryAfterMs, 7000);
  EXPECT_EQ(send(*uploader).retryAfterMs, 0);
  EXPECT_EQ(send(*uploader).retryAfterMs, std::nullopt);
  a = send(*uploader);
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.message, "batch_in_progress");
  a = send(*uploader);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.message, "plain failure");
  a = send(*uploader);
  EXPECT_TRUE(a.success);
  EXPECT_EQ(a.body, "");
}

TEST_F(QoeHttpUploaderTest, StopCancelsAHangingRequestAndLaterUploadsAreNeverAnswered) {
  ingest_.script({QoeIngestServer::hang()});
  std::unique_ptr<QoeHttpUploader> uploader = make();
  auto hanging = std::make_shared<PromiseCallback>();
  uploader->upload("{}", hanging);
  ASSERT_TRUE(ingest_.waitForBatches(1, kWait));
  auto queued = std::make_shared<PromiseCallback>();
  uploader->upload("{}", queued);
  uploader->stop();
  const Answer answer = await(hanging);
  EXPECT_FALSE(answer.success);
  EXPECT_EQ(answer.status, -1);
  auto late = std::make_shared<PromiseCallback>();
  uploader->upload("{}", late);
  uploader.reset();
  EXPECT_EQ(queued->promise.get_future().wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(late->promise.get_future().wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  uploader = nullptr;
  // The final sender does not need the worker.
  EXPECT_EQ(ingest_.batches().size(), 1u);
}

TEST_F(QoeHttpUploaderTest, SendFinalNeedsAUrlAndASender) {
  std::unique_ptr<QoeHttpUploader> uploader = make();
  EXPECT_TRUE(uploader->sendFinal("{\"final\":1}"));
  ASSERT_TRUE(ingest_.waitForBatches(1, kWait));
  EXPECT_EQ(ingest_.batches().at(0).body, "{\"final\":1}");
  QoeHttpUploaderConfig config;
  config.urlProvider = [] { return std::string(); };
  config.transport = performWinHttpRequest;
  config.finalSender = postWinHttpAsync;
  QoeHttpUploader noUrl(std::move(config));
  EXPECT_FALSE(noUrl.sendFinal("{}"));
}

TEST(QoeRetryAfterTest, ParsesSecondsAndDates) {
  const int64_t now = 1445412480000;  // Wed, 21 Oct 2015 07:28:00 GMT
  EXPECT_EQ(parseQoeRetryAfter("Wed, 21 Oct 2015 07:28:10 GMT", now), 10000);
  EXPECT_EQ(parseQoeRetryAfter("Wed, 21 Oct 2015 07:27:00 GMT", now), 0);
  EXPECT_EQ(parseQoeRetryAfter("99999999999999999999", now), std::nullopt);
  EXPECT_EQ(parseQoeRetryAfter("9223372036854775807", now), int64_t{9223372036854775} * 1000);
  EXPECT_EQ(parseQoeRetryAfter("  ", now), std::nullopt);
}

class QoeHttpsIngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    certificate_ = tovrela_tools::makeSelfSignedCertificate(folder_.path(), "ingest", &error);
    ASSERT_TRUE(certificate_) << error;
    const tovrela_tools::ScriptedHttpServer::TlsIdentity tls{certificate_->certificatePemPath,
                                                              certificate_->privateKeyPemPath};
    ASSERT_TRUE(ingest_.start(&tls, &error)) << error;
  }
  Answer sendWithPins(std::vector<std::string> pins) {
    QoeHttpUploaderConfig config;
    config.urlProvider = [this] { return ingest_.uploadUrl(); };
    config.keyProvider = [] { return std::string("k"); };
    config.transport = [pins](const QoeHttpRequest& request) {
      QoeHttpRequest pinned = request;
      pinned.pinnedCertSha256 = pins;
      return performWinHttpRequest(pinned);
    };
    QoeHttpUploader uploader(std::move(config));
    auto callback = std::make_shared<PromiseCallback>();
    uploader.upload("{}", callback);
    return await(callback);
  }
  test_support::TempDir folder_{"qoe-ingest-tls"};
  std::optional<tovrela_tools::TestCertificate> certificate_;
  QoeIngestServer ingest_;
};

TEST_F(QoeHttpsIngestTest, PinnedIngestIsAcceptedAndAMismatchedOneRefused) {
  EXPECT_TRUE(sendWithPins({certificate_->sha256}).success);
  EXPECT_EQ(ingest_.batches().size(), 1u);
  const Answer refused = sendWithPins({std::string(64, '0')});
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.status, -1);
  EXPECT_EQ(ingest_.batches().size(), 1u);
  // Without pins the system's checks refuse the self-signed test certificate.
  EXPECT_EQ(sendWithPins({}).status, -1);
}

}  // namespace
}  // namespace halvo::qoe
