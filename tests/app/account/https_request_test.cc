/*
 * Drives the HTTPS client end to end: plain functions are checked against tables of inputs, and
 * sendHttpRequest() is run against a scripted TLS server inside the test process. The fixture owns
 * one server; a test passes startServer() a handler that decides the reply, sends a request to
 * baseUrl(), and then compares the HttpResponse with what the server recorded. Two kinds of
 * outcome are kept apart throughout. An HTTP status of any value leaves the error text empty,
 * while a request that got no answer has status 0 and an error text.
 */
#include "app/account/https_request.h"

#include <string>

#include "gtest/gtest.h"
#include "tests/app/account/account_test_support.h"
#include "tools/routing_proxy/scripted_http_server.h"

namespace tvl {
namespace {

using tovrela_tools::ScriptedConnection;
using tovrela_tools::ScriptedHttpServer;
using tovrela_tools::ScriptedRequest;

// Shared by the rows for five failure numbers below and by the handshake test, so a change to the
// message is made in one place.
constexpr const char* kCertificateText = "无法建立安全连接（证书校验失败），请稍后重试。";

// An origin here is the lower-case scheme plus a host and optional port, with nothing after it.
// Even a single trailing slash is refused, as are a query, a fragment and a user name.
TEST(IsHttpsOriginTest, AcceptsBareHttpsOriginsOnly) {
  const struct {
    const char* text;
    bool origin;
  } cases[] = {
      {"https://a", true},
      {"https://accounts.example.com", true},
      {"https://127.0.0.1:8443", true},
      {"https://", false},
      {"https://accounts.example.com/", false},
      {"https://accounts.example.com/v1", false},
      {"HTTPS://accounts.example.com", false},
      {"http://accounts.example.com", false},
      {"https://accounts.example.com?x=1", false},
      {"https://accounts.example.com#top", false},
      {"https://user@accounts.example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isHttpsOrigin(c.text), c.origin) << c.text;
}

// Known numbers map to a fixed sentence; 12152 stands for a number without one, which ends up
// inside a general message so that it can still be reported.
TEST(DescribeHttpErrorTest, MapsFailureNumbers) {
  const struct {
    uint32_t code;
    const char* text;
    bool tls;
  } cases[] = {
      {12002, "连接服务器超时，请检查网络后重试。", false},
      {12007, "无法解析服务器地址，请检查网络。", false},
      {12029, "无法连接服务器，请检查网络后重试。", false},
      {12030, "与服务器的连接中断，请重试。", false},
      {12037, kCertificateText, true},
      {12038, kCertificateText, true},
      {12045, kCertificateText, true},
      {12175, kCertificateText, true},
      {12179, kCertificateText, true},
      {12152, "网络请求失败 (12152)。", false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a row passes only if describeHttpError()
    // writes the flag itself, for false as well as for true.
    bool tls = !c.tls;
    EXPECT_EQ(describeHttpError(c.code, &tls), c.text) << c.code;
    EXPECT_EQ(tls, c.tls) << c.code;
  }
}

TEST(SendHttpRequestTest, RefusesUrlsItCannotSplit) {
  HttpRequestOptions options;
  options.timeoutMs = 5000;
  // The four URLs fail for different reasons: no scheme, an empty host, a host of 256 characters,
  // and a scheme other than https.
  for (const std::string& url : {std::string("not a url"), std::string("https:///path"),
                                 "https://" + std::string(256, 'a') + "/", std::string("ftp://host/")}) {
    const HttpResponse response = sendHttpRequest("GET", url, {}, "", options);
    EXPECT_EQ(response.error, "服务器地址无效。") << url;
    // Both numbers stay 0 because the URL is refused before a connection is tried; the error text
    // alone tells this case from a response.
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(response.errorCode, 0u);
  }
}

class HttpsServerTest : public tvl_test::AccountTest {
 protected:
  // Without a certificate argument the server presents the fixture's serverCert_. The ASSERT
  // returns from this helper alone, so after a failed start the calling test still runs on.
  void startServer(ScriptedHttpServer::Handler handler, const tovrela_tools::TestCertificate* cert = nullptr) {
    const tovrela_tools::TestCertificate& use = cert != nullptr ? *cert : serverCert_;
    const ScriptedHttpServer::TlsIdentity tls{use.certificatePemPath, use.privateKeyPemPath};
    std::string error;
    ASSERT_TRUE(server_.start(std::move(handler), &tls, &error)) << error;
  }
  // The defaults suit most calls: redirects are not followed and no response header is captured. A
  // test that wants headers has to name them.
  HttpRequestOptions options(bool follow = false, std::vector<std::string> capture = {}) {
    HttpRequestOptions o;
    o.timeoutMs = 20000;
    o.followRedirects = follow;
    o.captureHeaders = std::move(capture);
    return o;
  }

  ScriptedHttpServer server_;
};

TEST_F(HttpsServerTest, SendsPathQueryHeadersAndBodyAndReturnsAnyStatus) {
  startServer([](const ScriptedRequest& request, ScriptedConnection& connection) {
    // The path picks the status: "/missing" gives 404, "/broken" gives 500, and another path such
    // as "/who" gives 401. None is a success code, which is the point of the checks on an empty
    // error below.
    const int status = request.path == "/missing" ? 404 : request.path == "/broken" ? 500 : 401;
    connection.sendResponse(status, {{"X-Session-Token", "tok"}, {"Content-Type", "text/plain"}},
                            "answer " + request.path);
  });
  const std::string base = server_.baseUrl();
  HttpResponse response = sendHttpRequest("POST", base + "/who?x=1&y=2", {"Content-Type: application/json", "X-Api-Key: k1"},
                                          "{\"a\":1}", options(false, {"x-session-TOKEN", "Pragma"}));
  EXPECT_EQ(response.error, "");
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.body, "answer /who");
  ASSERT_EQ(response.headers.size(), 1u);
  // The key is the lower-case form of the name, whatever case the caller or the server used.
  EXPECT_EQ(response.headers["x-session-token"], "tok");
  // at(0) throws if the server saw no request, which fails the test instead of reading past the
  // end.
  const ScriptedRequest sent = server_.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/who?x=1&y=2");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("X-Api-Key"), "k1");
  EXPECT_EQ(sent.body, "{\"a\":1}");

  for (const auto& [path, status] : {std::pair<const char*, int>{"/missing", 404}, {"/broken", 500}}) {
    response = sendHttpRequest("GET", base + path, {}, "", options());
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.body, std::string("answer ") + path);
    EXPECT_EQ(response.error, "");
  }
}

TEST_F(HttpsServerTest, CutsABodyAtFourMebibytes) {
  startServer([](const ScriptedRequest&, ScriptedConnection& connection) {
    // 5 MiB is 5,242,880 bytes, one MiB more than the limit in the test's name, so the body has to
    // be cut.
    connection.sendResponse(200, {}, std::string(5 * 1024 * 1024, 'x'));
  });
  const HttpResponse response = sendHttpRequest("GET", server_.baseUrl() + "/big", {}, "", options());
  EXPECT_EQ(response.error, "");
  EXPECT_EQ(response.status, 200);
  EXPECT_LE(response.body.size(), kMaxHttpResponseBody);
  // The cut may fall a little short of the limit, since data arrives in blocks. With a limit of
  // 4,194,304 bytes, sizes from 4,128,769 up to the limit pass.
  EXPECT_GT(response.body.size(), kMaxHttpResponseBody - 65536);
  // The part that is kept must be an unbroken run of the served bytes.
  EXPECT_EQ(response.body.find_first_not_of('x'), std::string::npos);
}

TEST_F(HttpsServerTest, FollowsRedirectsOnlyWhenAsked) {
  startServer([](const ScriptedRequest& request, ScriptedConnection& connection) {
    if (request.path == "/old") {
      // The Location is relative, so following it also needs the client to resolve "/new" against
      // the URL it asked for.
      connection.sendResponse(302, {{"Location", "/new"}}, "moved");
    } else {
      connection.sendResponse(200, {}, "new");
    }
  });
  HttpResponse response = sendHttpRequest("GET", server_.baseUrl() + "/old", {}, "", options(false));
  // With following off, the 302 and its own body come back as an ordinary response.
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.body, "moved");
  response = sendHttpRequest("GET", server_.baseUrl() + "/old", {}, "", options(true));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "new");
}

TEST_F(HttpsServerTest, RefusesCertificatesThatDoNotValidate) {
  std::string error;
  tovrela_tools::LeafOptions expired;
  expired.commonName = "expired";
  // Both ends of the validity period lie in the past, from 48 hours ago to 24 hours ago, so the
  // certificate is well issued but out of date.
  expired.notBeforeSeconds = -48 * 3600;
  expired.notAfterSeconds = -24 * 3600;
  tovrela_tools::LeafOptions wrongName;
  wrongName.commonName = "elsewhere";
  // Issued by the same authority and within its dates; the name is the one thing that does not fit
  // the server's address.
  wrongName.subjectNames = "DNS:elsewhere.example";
  auto expiredCert = tovrela_tools::issueCertificate(authority_, pki_, expired, &error);
  auto wrongNameCert = tovrela_tools::issueCertificate(authority_, pki_, wrongName, &error);
  auto strangerCert = tovrela_tools::makeSelfSignedCertificate(pki_, "stranger", &error);
  ASSERT_TRUE(expiredCert && wrongNameCert && strangerCert) << error;
  const struct {
    const tovrela_tools::TestCertificate* cert;
    // One number per reason: 12037 for the dates, 12038 for the name, 12045 for an issuer that is
    // not known. All three share one text, so the number is what tells them apart.
    uint32_t code;
  } cases[] = {{&*expiredCert, 12037}, {&*wrongNameCert, 12038}, {&*strangerCert, 12045}};
  for (const auto& c : cases) {
    // A new server for each certificate, so requests() starts empty and the last check speaks for
    // this case alone.
    ScriptedHttpServer server;
    const ScriptedHttpServer::TlsIdentity tls{c.cert->certificatePemPath, c.cert->privateKeyPemPath};
    ASSERT_TRUE(server.start([](const ScriptedRequest&, ScriptedConnection& connection) {
      connection.sendResponse(200, {}, "ok");
    }, &tls, &error)) << error;
    const HttpResponse response = sendHttpRequest("GET", server.baseUrl() + "/", {}, "", options());
    EXPECT_EQ(response.status, 0) << c.code;
    EXPECT_TRUE(response.tlsFailure) << c.code;
    EXPECT_EQ(response.errorCode, c.code);
    EXPECT_EQ(response.error, kCertificateText);
    // The client must give up during the handshake. If it sent the request first and judged the
    // certificate later, the path and headers would already have reached the wrong server.
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST_F(HttpsServerTest, ReportsARefusedConnection) {
  startServer([](const ScriptedRequest&, ScriptedConnection&) {});
  // Taken while the server runs, so the URL names a port that was just in use and has no listener
  // after stop().
  const std::string url = server_.baseUrl() + "/";
  server_.stop();
  const HttpResponse response = sendHttpRequest("GET", url, {}, "", options());
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(response.errorCode, 12029u);
  EXPECT_EQ(response.error, "无法连接服务器，请检查网络后重试。");
  // A refused connection must not be reported as a certificate problem, although the URL is https.
  EXPECT_FALSE(response.tlsFailure);
}

}  // namespace
}  // namespace tvl
