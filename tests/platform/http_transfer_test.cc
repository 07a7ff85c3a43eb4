/*
 * Runs HttpTransfer against scripted local servers and checks the error, status, headers and body
 * it reports, along with the splitting of URLs. A transfer is built from filled-in options, and
 * run() blocks until it has a result; abort() may come before run() or from another thread during
 * it. Server handlers play the remote side, and the requests a server recorded show whether the
 * client contacted it at all. The hanging name lookup is tested in forked children, which report
 * their verdict as an exit code.
 */
#include "platform/http_transfer.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unanswered_name_server.h"
#include "tools/routing_proxy/scripted_http_server.h"
#include "tools/routing_proxy/test_certificate.h"

namespace platform {
namespace {

using tovrela_tools::ScriptedConnection;
using tovrela_tools::ScriptedHttpServer;
using tovrela_tools::ScriptedRequest;

TEST(HttpTransferTest, RunsOnTheOpenSslBackend) { EXPECT_TRUE(httpTransferUsesOpenSsl()); }

TEST(SplitHttpUrlTest, SplitsHttpAndHttpsUrlsOnly) {
  struct Case {
    std::string url;
    std::optional<HttpUrlParts> parts;
  };
  // The accepted rows fix the normal form: the scheme is lower-cased but the host keeps its case,
  // a missing port becomes 80 or 443 by scheme, IPv6 brackets are dropped, the query stays in the
  // path and an absent path becomes "/". Port 99999 is refused because it exceeds 65535.
  const Case cases[] = {
      {"http://127.0.0.1:8080/live/sdk/node-ip", HttpUrlParts{"http", "127.0.0.1", 8080, "/live/sdk/node-ip"}},
      {"HTTPS://Proxy.Example/a?b=c", HttpUrlParts{"https", "Proxy.Example", 443, "/a?b=c"}},
      {"http://[::1]/", HttpUrlParts{"http", "::1", 80, "/"}},
      {"http://host", HttpUrlParts{"http", "host", 80, "/"}},
      {"rtmp://host/app", std::nullopt},
      {"host/path", std::nullopt},
      {"http://host:99999/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<HttpUrlParts> parts = splitHttpUrl(c.url);
    // Has to be an ASSERT: past this line both sides hold parts or neither does, so the
    // comparisons below can dereference both.
    ASSERT_EQ(parts.has_value(), c.parts.has_value());
    if (!parts) continue;
    EXPECT_EQ(parts->scheme, c.parts->scheme);
    EXPECT_EQ(parts->host, c.parts->host);
    EXPECT_EQ(parts->port, c.parts->port);
    EXPECT_EQ(parts->path, c.parts->path);
  }
}

TEST(HttpTransferTest, RedirectsAreFollowedAndOnlyTheFinalHeadersKept) {
  ScriptedHttpServer server;
  std::string error;
  // Both answers carry X-From with different values, so the kept header lines tell which response
  // they came from.
  ASSERT_TRUE(server.start([](const ScriptedRequest& request, ScriptedConnection& connection) {
    if (request.path == "/old") {
      connection.sendResponse(302, {{"Location", "/new"}, {"X-From", "old"}}, "moved");
    } else {
      connection.sendResponse(200, {{"X-From", "new"}}, "here");
    }
  }, nullptr, &error)) << error;

  HttpTransferOptions options;
  options.url = server.baseUrl() + "/old";
  HttpTransfer transfer(options);
  const HttpTransferResult result = transfer.run();
  EXPECT_EQ(result.error, HttpTransferError::kNone);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "here");
  ASSERT_FALSE(result.headerLines.empty());
  // The status line comes first in headerLines. Had the 302's lines been kept, they would stand
  // before it.
  EXPECT_EQ(result.headerLines.front(), "HTTP/1.1 200 OK");
  EXPECT_NE(std::find(result.headerLines.begin(), result.headerLines.end(), "X-From: new"), result.headerLines.end());
  EXPECT_EQ(std::find(result.headerLines.begin(), result.headerLines.end(), "X-From: old"), result.headerLines.end());
}

TEST(HttpTransferTest, RedirectFromHttpsToHttpIsReturnedNotFollowed) {
  // Holds the certificate and key files whose paths the secure server is given, so it is declared
  // before that server and outlives it.
  test_support::TempDir folder("http-transfer");
  std::string error;
  const auto certificate = tovrela_tools::makeSelfSignedCertificate(folder.path(), "server", &error);
  ASSERT_TRUE(certificate) << error;
  ScriptedHttpServer plain;
  ASSERT_TRUE(plain.start([](const ScriptedRequest&, ScriptedConnection& connection) {
    connection.sendResponse(200, {}, "downgraded");
  }, nullptr, &error)) << error;
  ScriptedHttpServer secure;
  const ScriptedHttpServer::TlsIdentity identity{certificate->certificatePemPath, certificate->privateKeyPemPath};
  const std::string target = plain.baseUrl() + "/x";
  ASSERT_TRUE(secure.start([target](const ScriptedRequest&, ScriptedConnection& connection) {
    connection.sendResponse(301, {{"Location", target}}, "");
  }, &identity, &error)) << error;

  HttpTransferOptions options;
  options.url = secure.baseUrl() + "/";
  // The self-signed certificate chains to no known authority; the transfer accepts it by this
  // SHA-256 pin.
  options.pinnedCertSha256 = {certificate->sha256};
  HttpTransfer transfer(options);
  const HttpTransferResult result = transfer.run();
  EXPECT_TRUE(result.responseReceived);
  // A followed redirect would give 200 and "downgraded" here. The empty request list below also
  // rules out a request that was sent and then discarded.
  EXPECT_EQ(result.status, 301);
  EXPECT_TRUE(plain.requests().empty());
}

TEST(HttpTransferTest, HeadersOnlyTransferEndsOnceTheHeadersArrived) {
  ScriptedHttpServer server;
  std::string error;
  ASSERT_TRUE(server.start([](const ScriptedRequest&, ScriptedConnection& connection) {
    // Headers, a promise of more body than ever comes, then silence until the client leaves.
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nsome");
    connection.waitForClose();
  }, nullptr, &error)) << error;

  HttpTransferOptions options;
  options.method = "POST";
  options.url = server.baseUrl() + "/final";
  options.body = "batch";
  // With the body wanted, run() would wait for the 996 bytes that never follow "some".
  options.readBody = false;
  HttpTransfer transfer(options);
  const HttpTransferResult result = transfer.run();
  EXPECT_EQ(result.error, HttpTransferError::kNone);
  EXPECT_EQ(result.status, 200);
  // The handler sits in waitForClose(), so the server becomes idle only once the client has
  // dropped the connection; run() returning is not enough.
  EXPECT_TRUE(server.waitForIdle(std::chrono::seconds(10)));
}

TEST(HttpTransferTest, AbortBeforeRunSendsNothing) {
  ScriptedHttpServer server;
  std::string error;
  ASSERT_TRUE(server.start([](const ScriptedRequest&, ScriptedConnection& connection) {
    connection.sendResponse(200, {}, "");
  }, nullptr, &error)) << error;
  HttpTransferOptions options;
  options.url = server.baseUrl() + "/x";
  HttpTransfer transfer(options);
  // The abort has to be remembered: run() starts afterwards and must still end with kAborted,
  // before any request reaches the server.
  transfer.abort();
  EXPECT_EQ(transfer.run().error, HttpTransferError::kAborted);
  EXPECT_TRUE(server.requests().empty());
}

// A libcurl that does not have the option to leave a hanging lookup behind (older than 7.87, or
// built without it) still carries every transfer; a refusal of the option for any other reason
// fails the set-up as any refused option does.
TEST(HttpTransferTest, ALibcurlWithoutTheQuickExitStillTransfers) {
  ScriptedHttpServer server;
  std::string error;
  ASSERT_TRUE(server.start([](const ScriptedRequest&, ScriptedConnection& connection) {
    connection.sendResponse(200, {}, "here");
  }, nullptr, &error)) << error;
  struct Case {
    const char* name;
    int answer;  // libcurl's CURLcode
    HttpTransferError error;
  };
  const Case cases[] = {
      {"unknown option (CURLE_UNKNOWN_OPTION)", 48, HttpTransferError::kNone},
      {"not built in (CURLE_NOT_BUILT_IN)", 4, HttpTransferError::kNone},
      {"a bad argument (CURLE_BAD_FUNCTION_ARGUMENT)", 43, HttpTransferError::kSetup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the transfer is built, so the forced answer is in place whenever the option gets
    // set. It is put back to -1 right after run(), so later transfers do not inherit it.
    setQuickExitAnswerForTest(c.answer);
    HttpTransferOptions options;
    options.url = server.baseUrl() + "/x";
    HttpTransfer transfer(options);
    const HttpTransferResult result = transfer.run();
    setQuickExitAnswerForTest(-1);
    EXPECT_EQ(result.error, c.error);
    // A failed set-up sends no request, so its body stays empty; the two tolerated answers must
    // still deliver the whole response.
    EXPECT_EQ(result.body, c.error == HttpTransferError::kNone ? "here" : "");
  }
}

// A transfer whose name lookup never ends still ends at once on abort() and at its connect
// time-out: libcurl would otherwise wait in its clean-up for the lookup thread, and the owners'
// 2 s wait for their request threads at exit would run out with the thread still inside libcurl.
// Each case runs in a child that sees only a name server that never answers.
TEST(HttpTransferTest, AbortAndTheConnectTimeOutEndATransferWhoseNameLookupHangs) {
  test_support::TempDir folder("http-transfer");
  test_support::UnansweredNameServer names;
  TOVRELA_START_OR_SKIP(names.start(folder.path()));
  // What the owners wait at exit for their request threads.
  constexpr auto kBound = std::chrono::seconds(2);
  const struct {
    const char* host;
    bool abort;
    int connectTimeoutMs;
    HttpTransferError error;
  } cases[] = {
      {"aborted.unanswered.test", true, 0, HttpTransferError::kAborted},
      {"timed-out.unanswered.test", false, 300, HttpTransferError::kConnect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Carries one byte from parent to child, telling the aborter thread that the name server has
    // seen the query.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    // The lambda runs in the child and its return value becomes the exit code that waitChild()
    // hands back, which is why failures in it are returned as numbers rather than asserted.
    const pid_t child = test_support::forkChild([&] {
      ::close(go[1]);
      // Called in the child so that the changed resolver configuration stays out of the test
      // process and the tests after this one.
      if (const int error = names.useInThisProcess(); error != 0) {
        fprintf(stderr, "no resolv.conf of our own: %s\n", strerror(error));
        return 2;
      }
      HttpTransferOptions options;
      options.url = std::string("https://") + c.host + "/";
      options.connectTimeoutMs = c.connectTimeoutMs;
      HttpTransfer transfer(options);
      // Start of the measured time. The time-out case counts from here; the abort case moves it to
      // just before abort(), so the wait for the parent's byte is not charged to the transfer.
      auto asked = std::chrono::steady_clock::now();
      std::thread aborter;
      if (c.abort) {
        aborter = std::thread([&] {
          char byte = 0;
          // At end of file read() returns 0 and the thread leaves. That can happen because the
          // child closed its own copy of the write end above; otherwise the pipe would stay open
          // even with the parent gone.
          if (::read(go[0], &byte, 1) != 1) return;
          asked = std::chrono::steady_clock::now();
          transfer.abort();
        });
      }
      const HttpTransferResult result = transfer.run();
      const auto took = std::chrono::steady_clock::now() - asked;
      // The thread uses locals of this lambda by reference, and destroying a std::thread that is
      // still joinable ends the process.
      if (aborter.joinable()) aborter.join();
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
      fprintf(stderr, "%s: error %d after %lld ms\n", c.host, static_cast<int>(result.error),
              static_cast<long long>(ms));
      if (result.error != c.error) return 3;
      // The limit is 0 + 2000 ms for the abort case and 300 + 2000 = 2300 ms for the time-out
      // case. The error was compared first, so 4 means the right result came too late.
      return took < std::chrono::milliseconds(c.connectTimeoutMs) + kBound ? 0 : 4;
    });
    ::close(go[0]);
    ASSERT_GT(child, 0);
    // Makes sure the lookup is under way before the abort is released; an earlier abort would
    // merely repeat the abort-before-run case. It is an EXPECT so that the child is still released
    // and waited for after a failure.
    EXPECT_TRUE(names.waitForQuery(c.host, std::chrono::seconds(20)));
    // Also a failed wait lets the child go on.
    const char byte = 1;
    EXPECT_EQ(::write(go[1], &byte, 1), 1);
    ::close(go[1]);
    EXPECT_EQ(test_support::waitChild(child), 0)
        << "2: no mount namespace; 3: another result; 4: run() went on after its abort or time-out";
  }
}

}  // namespace
}  // namespace platform
