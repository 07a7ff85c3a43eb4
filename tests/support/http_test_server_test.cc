/*
 * Talks to the server over plain sockets, so that the tests control the exact bytes sent,
 * malformed and unfinished requests included. A fixture starts a server with one file and one
 * echoing handler for each test, and exchange() sends a request on a fresh connection and reads
 * until the server closes it. The table of cases covers single exchanges; the tests after it cover
 * recording and waiting, idle connections, interim responses, replaced handlers and stopping.
 */
#include "tests/support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "gtest/gtest.h"

namespace test_support {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Returns -1 if nobody listens on the port, which StopClosesThePort relies on; otherwise the
// caller closes the descriptor.
int connectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Repeats because send() may take only part of the data. An error ends it silently; the test then
// notices by the response it fails to get.
void sendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Reads until the server closes, or `stop_at` shows up, or 20 s pass.
std::string receive(int fd, const std::string& stop_at = "") {
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + seconds(20);
  for (;;) {
    if (!stop_at.empty() && data.find(stop_at) != std::string::npos) break;
    // Worked out anew for each read, so the 20 s bound the whole response and a slow trickle can't
    // extend them.
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

// Returns only after the server has closed the connection, or the time is up, so consecutive calls
// reach the server one after the other.
std::string exchange(uint16_t port, const std::string& request) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  sendAll(fd, request);
  std::string response = receive(fd);
  close(fd);
  return response;
}

class HttpTestServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.serveFile("/index.html", "<p>page</p>");
    server_.handle("/echo", [](const HttpRequest& request) {
      HttpResponse response;
      response.status = 201;
      // Puts all that the handler was given into one line, with "-" for a missing X-Probe, so that
      // a single comparison checks the parsing.
      response.body = request.method + " " + request.query + " " + request.body + " " +
                      (request.headers.count("x-probe") ? request.headers.at("x-probe") : "-");
      response.headers.push_back({"X-Handled", "yes"});
      return response;
    });
    TOVRELA_START_OR_SKIP(server_.start());
    ASSERT_NE(server_.port(), 0);
  }

  // A new fixture object is made for each test, so no routes or recorded requests carry over.
  HttpTestServer server_;
};

struct ExchangeCase {
  const char* name;
  std::string request;
  // Each is looked for on its own, anywhere in the response; their order isn't checked.
  std::vector<std::string> expected;  // pieces the response must contain
};

class HttpTestServerExchangeTest : public HttpTestServerTest,
                                   public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(HttpTestServerExchangeTest, AnswersAsExpected) {
  std::string response = exchange(server_.port(), GetParam().request);
  for (const std::string& piece : GetParam().expected) {
    EXPECT_NE(response.find(piece), std::string::npos) << "missing '" << piece << "' in\n"
                                                       << response;
  }
}

// The file's length of 11 is that of "<p>page</p>": 3 + 4 + 4. HEAD expects 0 for the same path,
// because the server drops the body before counting it.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpTestServerExchangeTest,
    ::testing::Values(
        ExchangeCase{"ServesAFile",
                     "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n",
                     {"HTTP/1.1 200 OK\r\n", "Content-Type: text/html", "Content-Length: 11\r\n",
                      "\r\n\r\n<p>page</p>"}},
        ExchangeCase{"AnswersUnknownPathsWith404",
                     "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n",
                     {"HTTP/1.1 404 Not Found\r\n"}},
        ExchangeCase{"RefusesToPostToAFile",
                     "POST /index.html HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                     {"HTTP/1.1 405 "}},
        ExchangeCase{"PassesMethodQueryBodyAndHeadersToAHandler",
                     "PUT /echo?a=1&b=2 HTTP/1.1\r\nX-Probe: probe value\r\n"
                     "Content-Length: 5\r\n\r\nhello",
                     {"HTTP/1.1 201 Created\r\n", "X-Handled: yes\r\n",
                      "\r\n\r\nPUT a=1&b=2 hello probe value"}},
        ExchangeCase{"AnswersHeadWithoutABody",
                     "HEAD /index.html HTTP/1.1\r\n\r\n",
                     {"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n"}},
        ExchangeCase{"RejectsGarbage", "NOT HTTP AT ALL\r\n\r\n", {"HTTP/1.1 400 "}},
        ExchangeCase{
            "RejectsChunkedUploads",
            "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
            {"HTTP/1.1 400 "}}),
    [](const ::testing::TestParamInfo<ExchangeCase>& info) {
      // Becomes part of the test's name, so it must be unique and made of letters and digits.
      return std::string(info.param.name);
    });

TEST_F(HttpTestServerTest, HandsRecordedRequestsToWaitersInOrder) {
  server_.handle("/report", [](const HttpRequest&) {
    return HttpResponse{204, "text/plain", "", {}};
  });
  // Sends from a second thread, so that the waits below may begin before the requests arrive. The
  // second request starts only after the first was answered, which fixes their order.
  std::thread reporter([&] {
    exchange(server_.port(), "POST /report HTTP/1.1\r\nContent-Length: 5\r\n\r\nfirst");
    exchange(server_.port(), "POST /report HTTP/1.1\r\nContent-Length: 6\r\n\r\nsecond");
  });
  std::optional<HttpRequest> first = server_.waitForRequest("/report", seconds(20));
  std::optional<HttpRequest> second = server_.waitForRequest("/report", seconds(20));
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a joinable
  // thread terminates the program.
  reporter.join();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->body, "first");
  EXPECT_EQ(second->body, "second");
  // Both requests have been handed out, so a third wait times out, yet requests() still lists the
  // two.
  EXPECT_FALSE(server_.waitForRequest("/report", milliseconds(50)).has_value());
  EXPECT_EQ(server_.requests().size(), 2u);
}

// Browsers open connections ahead of time and may never use them.
TEST_F(HttpTestServerTest, AnIdleConnectionDoesNotHoldOthersUp) {
  int idle = connectTo(server_.port());
  ASSERT_GE(idle, 0);
  // Without a blank line the server neither answers nor refuses it, but keeps waiting for more.
  // The other connection has to be served meanwhile.
  sendAll(idle, "GET /index");  // an unfinished request line
  std::string response = exchange(server_.port(), "GET /index.html HTTP/1.1\r\n\r\n");
  EXPECT_NE(response.find("<p>page</p>"), std::string::npos);
  close(idle);
}

TEST_F(HttpTestServerTest, SendsContinueBeforeALargeBody) {
  // Far more than the server's 16384-byte reads take at once, so the body has to be put together
  // over at least 13 of them.
  const std::string body(200000, 'x');
  int fd = connectTo(server_.port());
  ASSERT_GE(fd, 0);
  sendAll(fd, "POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n");
  // Stops at the blank line, because the connection stays open for the body and reading on would
  // last the full 20 s.
  std::string interim = receive(fd, "\r\n\r\n");
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  sendAll(fd, body);
  std::string response = receive(fd);
  close(fd);
  EXPECT_NE(response.find("HTTP/1.1 201 "), std::string::npos);
  // Two spaces, as the target has no query to stand between method and body.
  EXPECT_NE(response.find("POST  " + body), std::string::npos);
}

TEST_F(HttpTestServerTest, HandlersCanBeReplacedWhileRunning) {
  server_.handle("/late", [](const HttpRequest&) {
    return HttpResponse{200, "text/plain", "one", {}};
  });
  EXPECT_NE(exchange(server_.port(), "GET /late HTTP/1.1\r\n\r\n").find("\r\n\r\none"),
            std::string::npos);
  // Replaces the route while the server's thread is running; the next request must already get the
  // new handler.
  server_.handle("/late", [](const HttpRequest&) {
    return HttpResponse{200, "text/plain", "two", {}};
  });
  EXPECT_NE(exchange(server_.port(), "GET /late HTTP/1.1\r\n\r\n").find("\r\n\r\ntwo"),
            std::string::npos);
}

TEST(HttpTestServerStopTest, StopClosesThePort) {
  HttpTestServer server;
  TOVRELA_START_OR_SKIP(server.start());
  // Saved first, since stop() sets the server's port back to 0.
  const uint16_t port = server.port();
  EXPECT_EQ(server.url("/a"), "http://127.0.0.1:" + std::to_string(port) + "/a");
  server.stop();
  EXPECT_LT(connectTo(port), 0);
}

}  // namespace
}  // namespace test_support
