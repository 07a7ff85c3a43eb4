#include "qoe/qoe_http_transport.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/http_transfer.h"
#include "qoe/qoe_async_posts.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tools/routing_proxy/scripted_http_server.h"
#include "tools/routing_proxy/test_certificate.h"

namespace halvo::qoe {
namespace {

using tovrela_tools::ScriptedConnection;
using tovrela_tools::ScriptedHttpServer;
using tovrela_tools::ScriptedRequest;
using tovrela_tools::TestCertificate;

constexpr auto kWait = std::chrono::seconds(10);

std::string upperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

void replyOk(const ScriptedRequest& request, ScriptedConnection& connection) {
  connection.sendResponse(200, {{"Content-Type", "text/plain"}}, "seen " + request.method + " " + request.target);
}

class QoeHttpTransportTest : public ::testing::Test {
 protected:
  void serve(ScriptedHttpServer::Handler handler) {
    std::string error;
    ASSERT_TRUE(server_.start(std::move(handler), nullptr, &error)) << error;
  }

  ScriptedHttpServer server_;
};

TEST_F(QoeHttpTransportTest, SendsHeadersInOrderWithItsUserAgent) {
  serve(replyOk);
  QoeHttpRequest request;
  request.url = server_.baseUrl() + "/v2/qoe/batch?sdk=1";
  request.headers = {{"Content-Type", "application/json"}, {"X-QoE-Key", "k"}, {"X-QoE-Client-Now", "1700000000000"}};
  request.body = "{\"records\":[]}";
  const QoeHttpResponse response = performWinHttpRequest(request);

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "seen POST /v2/qoe/batch?sdk=1");
  EXPECT_FALSE(response.pinRejected);
  EXPECT_TRUE(response.serverCertSha256.empty());
  const ScriptedRequest seen = server_.requests().at(0);
  EXPECT_EQ(seen.body, request.body);
  EXPECT_EQ(seen.header("User-Agent"), "DozazIRE-QoE/1.0");
  EXPECT_EQ(seen.header("X-QoE-Key"), "k");
  EXPECT_EQ(seen.header("X-QoE-Client-Now"), "1700000000000");
  EXPECT_FALSE(seen.hasHeader("Accept"));
}

TEST_F(QoeHttpTransportTest, EmptyMethodPostsAndGetSendsNoBody) {
  serve(replyOk);
  QoeHttpRequest post;
  post.url = server_.baseUrl() + "/a";
  post.method = "";
  EXPECT_EQ(performWinHttpRequest(post).body, "seen POST /a");

  QoeHttpRequest get;
  get.url = server_.baseUrl() + "/b";
  get.method = "GET";
  EXPECT_EQ(performWinHttpRequest(get).body, "seen GET /b");
  EXPECT_FALSE(server_.requests().at(1).hasHeader("Content-Length"));
}

TEST_F(QoeHttpTransportTest, ReturnsRetryAfterAndTheBodyOfErrorStatuses) {
  serve([](const ScriptedRequest& request, ScriptedConnection& connection) {
    if (request.path == "/busy") {
      connection.sendResponse(429, {{"Retry-After", "120"}}, "slow down");
    } else {
      connection.sendResponse(500, {}, "broken");
    }
  });
  QoeHttpRequest request;
  request.url = server_.baseUrl() + "/busy";
  QoeHttpResponse response = performWinHttpRequest(request);
  EXPECT_EQ(response.status, 429);
  EXPECT_EQ(response.retryAfter, "120");
  EXPECT_EQ(response.body, "slow down");

  request.url = server_.baseUrl() + "/other";
  response = performWinHttpRequest(request);
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.retryAfter, "");
  EXPECT_EQ(response.body, "broken");
}

TEST_F(QoeHttpTransportTest, NoAnswerWithinTheTimeoutGivesNoStatus) {
  serve([](const ScriptedRequest&, ScriptedConnection& connection) { connection.waitForClose(); });
  QoeHttpRequest request;
  request.url = server_.baseUrl() + "/hang";
  request.timeoutMs = 300;
  const QoeHttpResponse response = performWinHttpRequest(request);
  EXPECT_EQ(response.status, -1);
  EXPECT_TRUE(response.body.empty());
  EXPECT_TRUE(server_.waitForIdle(kWait));
}

TEST(QoeHttpTransportUrlTest, UrlThatDoesNotSplitSendsNothing) {
  QoeHttpRequest request;
  request.url = "mailto:ops@example.com";
  const QoeHttpResponse response = performWinHttpRequest(request);
  EXPECT_EQ(response.status, -1);
  EXPECT_FALSE(response.pinRejected);
}

// Cancellation: the token aborts a request that another thread is blocked in.
TEST_F(QoeHttpTransportTest, CancelEndsARequestThatWaitsForItsResponse) {
  serve([](const ScriptedRequest&, ScriptedConnection& connection) { connection.waitForClose(); });
  auto token = std::make_shared<QoeHttpCancel>();
  QoeHttpRequest request;
  request.url = server_.baseUrl() + "/hang";
  request.timeoutMs = 60000;
  request.cancel = token;
  std::future<QoeHttpResponse> pending = std::async(std::launch::async, [&] { return performWinHttpRequest(request); });
  ASSERT_TRUE(server_.waitForRequests(1, kWait));

  token->cancel();

  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(pending.get().status, -1);
  EXPECT_TRUE(server_.waitForIdle(kWait));
}

TEST_F(QoeHttpTransportTest, CancelledTokenSendsNothing) {
  serve(replyOk);
  auto token = std::make_shared<QoeHttpCancel>();
  token->cancel();
  QoeHttpRequest request;
  request.url = server_.baseUrl() + "/x";
  request.cancel = token;
  EXPECT_EQ(performWinHttpRequest(request).status, -1);
  // A later request without the token still goes out, so nothing was queued before it.
  request.cancel = nullptr;
  EXPECT_EQ(performWinHttpRequest(request).status, 200);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(QoeHttpTransportTest, TokenServesRequestsInTurnUntilCancelled) {
  serve(replyOk);
  auto token = std::make_shared<QoeHttpCancel>();
  QoeHttpRequest request;
  request.url = server_.baseUrl() + "/x";
  request.cancel = token;
  EXPECT_EQ(performWinHttpRequest(request).status, 200);
  EXPECT_EQ(performWinHttpRequest(request).status, 200);
}

TEST(QoeHttpCancelTest, CancelRunsTheArmedActionOnceAndRefusesLaterArming) {
  QoeHttpCancel token;
  int runs = 0;
  EXPECT_TRUE(token.arm([&] { ++runs; }));
  EXPECT_FALSE(token.disarm());  // disarmed before it fired
  EXPECT_TRUE(token.arm([&] { ++runs; }));
  token.cancel();
  token.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(token.disarm());
  EXPECT_FALSE(token.disarm());
  EXPECT_FALSE(token.arm([&] { ++runs; }));
  EXPECT_EQ(runs, 1);
}

// Certificate pinning against a loopback TLS server with a throw-away certificate.
class QoePinnedRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    certificate_ = tovrela_tools::makeSelfSignedCertificate(folder_.path(), "ingest", &error);
    ASSERT_TRUE(certificate_) << error;
    other_ = tovrela_tools::makeSelfSignedCertificate(folder_.path(), "other", &error);
    ASSERT_TRUE(other_) << error;
    const ScriptedHttpServer::TlsIdentity identity{certificate_->certificatePemPath,
                                                   certificate_->privateKeyPemPath};
    ASSERT_TRUE(server_.start(replyOk, &identity, &error)) << error;
  }

  QoeHttpRequest request(std::vector<std::string> pins) const {
    QoeHttpRequest request;
    request.url = server_.baseUrl() + "/upload";
    request.method = "PUT";
    request.body = "archive";
    request.pinnedCertSha256 = std::move(pins);
    return request;
  }

  test_support::TempDir folder_{"qoe-pins"};
  std::optional<TestCertificate> certificate_;
  std::optional<TestCertificate> other_;
  ScriptedHttpServer server_;
};

TEST_F(QoePinnedRequestTest, MatchingPinAcceptsASelfSignedServer) {
  const QoeHttpResponse response = performWinHttpRequest(request({other_->sha256, certificate_->sha256}));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "seen PUT /upload");
  EXPECT_FALSE(response.pinRejected);
  EXPECT_EQ(response.serverCertSha256, certificate_->sha256);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(QoePinnedRequestTest, SameServerWithoutPinsFailsTheSystemChecks) {
  const QoeHttpResponse response = performWinHttpRequest(request({}));
  EXPECT_EQ(response.status, -1);
  EXPECT_FALSE(response.pinRejected);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(QoePinnedRequestTest, MismatchedPinsRejectTheServerBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::vector<std::string> pins;
  };
  const Case cases[] = {
      {"another certificate", {other_->sha256}},
      {"upper-case digits", {upperCase(certificate_->sha256)}},
      {"a prefix", {certificate_->sha256.substr(0, 63)}},
  };
  size_t handshakes = 0;
  for (const Case& c : cases) {
    const QoeHttpResponse response = performWinHttpRequest(request(c.pins));
    EXPECT_EQ(response.status, -1) << c.name;
    EXPECT_TRUE(response.pinRejected) << c.name;
    EXPECT_EQ(response.serverCertSha256, certificate_->sha256) << c.name;
    EXPECT_TRUE(server_.waitForFailedHandshakes(++handshakes, kWait)) << c.name;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(QoePinnedRequestTest, PinnedRequestIgnoresItsCancelToken) {
  auto token = std::make_shared<QoeHttpCancel>();
  token->cancel();
  QoeHttpRequest pinned = request({certificate_->sha256});
  pinned.cancel = token;
  EXPECT_EQ(performWinHttpRequest(pinned).status, 200);
}

TEST_F(QoeHttpTransportTest, PinsOnAPlainHttpUrlAreIgnored) {
  serve(replyOk);
  QoeHttpRequest request;
  request.url = server_.baseUrl() + "/x";
  request.pinnedCertSha256 = {std::string(64, 'a')};
  const QoeHttpResponse response = performWinHttpRequest(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_FALSE(response.pinRejected);
  EXPECT_TRUE(response.serverCertSha256.empty());
}

TEST_F(QoeHttpTransportTest, AsyncPostIsSentAndEndsOnItsOwn) {
  serve(replyOk);
  QoeHttpRequest request;
  request.url = server_.baseUrl() + "/final";
  request.body = "last batch";
  ASSERT_TRUE(postWinHttpAsync(request));
  ASSERT_TRUE(server_.waitForRequests(1, kWait));
  EXPECT_EQ(server_.requests().at(0).body, "last batch");
  EXPECT_TRUE(server_.waitForIdle(kWait));
}

// Posts whose answer never comes are aborted and joined by their owner's shutdown: the server
// sees each connection closed, and the owner takes no post afterwards.
TEST_F(QoeHttpTransportTest, ShutdownOfTheAsyncPostsEndsThoseStillWaiting) {
  serve([](const ScriptedRequest&, ScriptedConnection& connection) { connection.waitForClose(); });
  QoeAsyncPosts posts;
  auto transfer = [&] {
    ::platform::HttpTransferOptions options;
    options.url = server_.baseUrl() + "/final";
    options.body = "last batch";
    options.connectTimeoutMs = options.idleTimeoutMs = 600000;
    options.readBody = false;
    return std::make_unique<::platform::HttpTransfer>(std::move(options));
  };
  ASSERT_TRUE(posts.start(transfer()));
  ASSERT_TRUE(posts.start(transfer()));
  ASSERT_TRUE(server_.waitForRequests(2, kWait));
  posts.shutdown();
  EXPECT_TRUE(server_.waitForIdle(kWait));
  EXPECT_FALSE(posts.start(transfer()));
  EXPECT_EQ(server_.requests().size(), 2u);
}

// A program that exits while a post waits for its answer: by the time the library's exit
// handlers have run, the post's thread has ended.
TEST(QoeAsyncPostExitTest, NoPostThreadOutlivesTheExitHandlers) {
  const test_support::ToolResult run = test_support::runTool({TOVRELA_QOE_EXIT_PROBE});
  EXPECT_TRUE(run.ok()) << "exit code " << run.exit_code << ": " << run.output;
}

TEST_F(QoeHttpTransportTest, AsyncPostRefusesPinsAndBadUrls) {
  serve(replyOk);
  QoeHttpRequest request;
  request.url = server_.baseUrl() + "/final";
  request.pinnedCertSha256 = {std::string(64, 'a')};
  EXPECT_FALSE(postWinHttpAsync(request));
  request.pinnedCertSha256.clear();
  request.url = "not a url";
  EXPECT_FALSE(postWinHttpAsync(request));
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace halvo::qoe
