/*
 * Checks blocking HTTP calls against a scripted local server, then the URL helpers as pure
 * functions. In the server tests a handler is installed first, the call runs to its end, and the
 * test compares what the caller got or what the server recorded. The return value tells whether a
 * response arrived at all: an HTTP error status still counts as true, while a failure to parse,
 * connect, send or receive gives false and a short reason in the response string.
 */
#include "runtime/http_request.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/temp_dir.h"
#include "tools/routing_proxy/scripted_http_server.h"
#include "tools/routing_proxy/test_certificate.h"

namespace halvo::internal {
namespace {

using tovrela_tools::ScriptedConnection;
using tovrela_tools::ScriptedHttpServer;
using tovrela_tools::ScriptedRequest;

constexpr auto kWait = std::chrono::seconds(10);

class HttpRequestSyncTest : public ::testing::Test {
 protected:
  // The handler must be installed before the first request. A failed ASSERT leaves only this
  // helper, so the test body still runs on.
  void serve(ScriptedHttpServer::Handler handler) {
    std::string error;
    ASSERT_TRUE(server_.start(std::move(handler), nullptr, &error)) << error;
  }

  void replyWith(int status, std::string body, tovrela_tools::HeaderList headers = {}) {
    // Captured by value: the parameters are gone when replyWith returns, but the handler runs
    // later.
    serve([=](const ScriptedRequest&, ScriptedConnection& connection) {
      connection.sendResponse(status, headers, body);
    });
  }

  ScriptedRequest onlyRequest() {
    const std::vector<ScriptedRequest> requests = server_.requests();
    EXPECT_EQ(requests.size(), 1u);
    // front() on an empty vector is undefined, so a missing request yields an empty one and the
    // caller's checks fail normally.
    return requests.empty() ? ScriptedRequest() : requests.front();
  }

  ScriptedHttpServer server_;
};

TEST_F(HttpRequestSyncTest, SendsMethodBodyQueryAndTheFixedRequestHeaders) {
  replyWith(200, "{}");
  std::string response;
  unsigned status = 0;
  // Arguments run: method, URL, content type, body, three outputs, time limit, Host override. The
  // override changes only the header; the connection still goes to the address in the URL.
  ASSERT_TRUE(httpRequestSync("PATCH", server_.baseUrl() + "/rtc/v1/whep/?app=live&stream=s1", "application/sdp",
                              "v=0\r\n", &response, &status, nullptr, 5, "media.example:8443"));

  const ScriptedRequest request = onlyRequest();
  EXPECT_EQ(request.method, "PATCH");
  EXPECT_EQ(request.target, "/rtc/v1/whep/?app=live&stream=s1");
  EXPECT_EQ(request.body, "v=0\r\n");
  EXPECT_EQ(request.header("Content-Type"), "application/sdp");
  EXPECT_EQ(request.header("Host"), "media.example:8443");
  EXPECT_EQ(request.header("Cache-Control"), "no-store");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("User-Agent"), "HalvoDozazIRE/1.0");
  EXPECT_FALSE(request.hasHeader("Expect"));
}

TEST_F(HttpRequestSyncTest, EmptyMethodPostsWithoutContentTypeOrHostOverride) {
  replyWith(200, "{}");
  std::string response;
  unsigned status = 0;
  // Empty strings choose the defaults: POST, no Content-Type, and a Host taken from the URL with
  // its port.
  ASSERT_TRUE(httpRequestSync("", server_.baseUrl() + "/x", "", "", &response, &status, nullptr, 5, ""));

  const ScriptedRequest request = onlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_FALSE(request.hasHeader("Content-Type"));
  EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
}

TEST_F(HttpRequestSyncTest, ErrorStatusIsAnAnswerWithItsBody) {
  replyWith(404, "no such stream");
  std::string response;
  unsigned status = 0;
  EXPECT_TRUE(httpRequestSync("GET", server_.baseUrl() + "/x", "", "", &response, &status, nullptr, 5, ""));
  EXPECT_EQ(status, 404u);
  EXPECT_EQ(response, "no such stream");
}

TEST_F(HttpRequestSyncTest, ResponseHeadersKeepOrderNameCaseAndTrailingBlanks) {
  serve([](const ScriptedRequest&, ScriptedConnection& connection) {
    connection.send(
        "HTTP/1.1 201 Created\r\nlocation:\t/whep/res/7\r\nX-Pad:   a b  \r\nContent-Length: 2\r\n"
        "Connection: close\r\n\r\nok");
  });
  std::string response;
  unsigned status = 0;
  // The list is appended to, not cleared, so an entry already present keeps index 0 and a reused
  // list grows with each call.
  HttpHeaderList headers = {{"Kept", "from before"}};
  ASSERT_TRUE(httpRequestSync("POST", server_.baseUrl() + "/whep", "", "", &response, &status, &headers, 5, ""));

  EXPECT_EQ(status, 201u);
  ASSERT_GE(headers.size(), 4u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>("Kept", "from before")));
  EXPECT_EQ(headers[1], (std::pair<std::string, std::string>("location", "/whep/res/7")));
  // Blanks before the value are removed and those after it kept: "   a b  " becomes "a b  ".
  EXPECT_EQ(headers[2], (std::pair<std::string, std::string>("X-Pad", "a b  ")));
  EXPECT_EQ(findHttpHeader(headers, "Location"), "/whep/res/7");
  // The lookup ignores case but needs the full name; no match gives an empty string.
  EXPECT_EQ(findHttpHeader(headers, "Locatio"), "");
}

TEST_F(HttpRequestSyncTest, ChunkedBodyArrivesWhole) {
  serve([](const ScriptedRequest&, ScriptedConnection& connection) {
    connection.sendChunkedHead(200, {{"Content-Type", "application/json"}});
    connection.sendChunk("{\"ip\":");
    connection.sendChunk("\"10.1.2.3\"");
    connection.sendChunk("}");
    connection.endChunks();
  });
  std::string response;
  unsigned status = 0;
  ASSERT_TRUE(httpRequestSync("GET", server_.baseUrl() + "/x", "", "", &response, &status, nullptr, 5, ""));
  EXPECT_EQ(response, "{\"ip\":\"10.1.2.3\"}");
}

TEST_F(HttpRequestSyncTest, LargeBodiesTravelWholeBothWays) {
  std::string large(6 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  serve([&large](const ScriptedRequest& request, ScriptedConnection& connection) {
    // The server judges the upload: status 200 below proves it arrived complete. The handler
    // refers to `large`, so no request may come after the test body ends.
    connection.sendResponse(request.body == large ? 200 : 400, {}, large);
  });
  std::string response;
  unsigned status = 0;
  // 12 MiB through a loaded machine: the time limit is not what is tested.
  ASSERT_TRUE(httpRequestSync("POST", server_.baseUrl() + "/x", "application/octet-stream", large, &response,
                              &status, nullptr, 120, ""));
  EXPECT_EQ(status, 200u);
  EXPECT_TRUE(response == large) << "got " << response.size() << " bytes";
}

TEST_F(HttpRequestSyncTest, BodyCutShortKeepsThePartRead) {
  serve([](const ScriptedRequest&, ScriptedConnection& connection) {
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part");
  });
  std::string response;
  unsigned status = 0;
  // Only 10 of the announced 100 bytes arrive, yet the call returns true. A caller that needs the
  // whole body has to compare its length with Content-Length.
  EXPECT_TRUE(httpRequestSync("GET", server_.baseUrl() + "/x", "", "", &response, &status, nullptr, 5, ""));
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(response, "first part");
}

TEST_F(HttpRequestSyncTest, ServerThatNeverAnswersTimesOutAsNoResponse) {
  serve([](const ScriptedRequest&, ScriptedConnection& connection) { connection.waitForClose(); });
  std::string response;
  // 99 is a marker value: reading 0 later proves that the call wrote it.
  unsigned status = 99;
  EXPECT_FALSE(httpRequestSync("GET", server_.baseUrl() + "/x", "", "", &response, &status, nullptr, 1, ""));
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(response, "Failed to receive response");
  // The client hung up rather than leaving the connection open.
  EXPECT_TRUE(server_.waitForIdle(kWait));
}

TEST_F(HttpRequestSyncTest, RefusedConnectionIsAConnectFailure) {
  replyWith(200, "");
  // Taken while the server runs; after stop() nothing listens on that port, so the connect is
  // refused.
  const std::string url = server_.baseUrl() + "/x";
  server_.stop();
  std::string response;
  unsigned status = 99;
  EXPECT_FALSE(httpRequestSync("GET", url, "", "", &response, &status, nullptr, 5, ""));
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(response, "Failed to connect to host");
}

TEST(HttpRequestSyncUrlTest, UrlsThatAreNotHttpFailToParse) {
  // Wrong scheme, no scheme, no host, nothing at all. Parsing fails before any connection, so no
  // server is needed.
  for (const char* url : {"ftp://127.0.0.1/x", "127.0.0.1:80/x", "http://", ""}) {
    std::string response;
    unsigned status = 99;
    EXPECT_FALSE(httpRequestSync("GET", url, "", "", &response, &status, nullptr, 5, "")) << url;
    EXPECT_EQ(response, "Failed to parse URL") << url;
    EXPECT_EQ(status, 0u);
  }
}

TEST(HttpRequestSyncTlsTest, UntrustedServerCertificateFailsTheSend) {
  test_support::TempDir folder("http-request-tls");
  std::string error;
  const auto certificate = tovrela_tools::makeSelfSignedCertificate(folder.path(), "untrusted", &error);
  ASSERT_TRUE(certificate) << error;
  ScriptedHttpServer server;
  const ScriptedHttpServer::TlsIdentity identity{certificate->certificatePemPath, certificate->privateKeyPemPath};
  ASSERT_TRUE(server.start([](const ScriptedRequest&, ScriptedConnection& connection) {
    connection.sendResponse(200, {}, "secret");
  }, &identity, &error)) << error;

  std::string response;
  unsigned status = 99;
  // The TCP connection succeeds and the TLS handshake fails, so the error names the send and not
  // the connect, and the server must have recorded no request.
  EXPECT_FALSE(httpRequestSync("GET", server.baseUrl() + "/x", "", "", &response, &status, nullptr, 5, ""));
  EXPECT_EQ(response, "Failed to send request");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpRequestSyncTest, PostReturnsTheLocationHeaderWhateverItsCase) {
  serve([](const ScriptedRequest& request, ScriptedConnection& connection) {
    if (request.path == "/with") {
      connection.sendResponse(201, {{"location", "/whip/session/1"}}, "answer");
    } else {
      connection.sendResponse(201, {{"Location", ""}}, "answer");
    }
  });
  std::string response;
  unsigned status = 0;
  std::string location = "unchanged";
  ASSERT_TRUE(httpPostSync(server_.baseUrl() + "/with", "application/sdp", "offer", &response, &status, &location, 5,
                           ""));
  EXPECT_EQ(status, 201u);
  EXPECT_EQ(location, "/whip/session/1");
  EXPECT_EQ(server_.requests().back().method, "POST");

  location = "unchanged";
  // An empty Location value leaves the output as it was, so callers must set the string before the
  // call to recognise this.
  ASSERT_TRUE(httpPostSync(server_.baseUrl() + "/without", "application/sdp", "offer", &response, &status, &location,
                           5, ""));
  EXPECT_EQ(location, "unchanged");
}

TEST(ResolveHttpLocationTest, ResolvesEachFormAgainstTheRequestUrl) {
  const std::string whep = "http://10.0.0.1:1985/rtc/v1/whep/?app=live&stream=cam";
  struct Case {
    std::string base;
    std::string location;
    std::string expected;
  };
  // A relative reference replaces everything after the last slash of the base path, query
  // included: /a/b plus c?x=1 gives /a/c?x=1. A leading "//" borrows only the scheme, a single "/"
  // also the host and port. Without a scheme in the base, the location comes back unchanged.
  const Case cases[] = {
      {whep, "", ""},
      {whep, "https://edge.example/res/1", "https://edge.example/res/1"},
      {whep, "//edge.example/res/1", "http://edge.example/res/1"},
      {whep, "/rtc/v1/whep/res/1", "http://10.0.0.1:1985/rtc/v1/whep/res/1"},
      {whep, "res/1", "http://10.0.0.1:1985/rtc/v1/whep/res/1"},
      {"http://10.0.0.1:1985/a/b", "c?x=1", "http://10.0.0.1:1985/a/c?x=1"},
      {"http://10.0.0.1:1985", "res/1", "http://10.0.0.1:1985/res/1"},
      {"no-scheme/a/b", "/res/1", "/res/1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveHttpLocation(c.base, c.location), c.expected) << c.base << " + " << c.location;
  }
}

TEST(MaskUrlTokenTest, HidesEveryTokenValueAndNothingElse) {
  // The name must match in full, in either case, so `tokens` is left alone. The mask has a fixed
  // length and does not show how long the value was.
  EXPECT_EQ(maskUrlToken("http://h/p?app=live&token=abc123&Token=x&tokens=1"),
            "http://h/p?app=live&token=***&Token=***&tokens=1");
  EXPECT_EQ(maskUrlToken("http://h/token=abc"), "http://h/token=abc");
  EXPECT_EQ(maskUrlToken("http://h/p?token"), "http://h/p?token");
}

}  // namespace
}  // namespace halvo::internal
