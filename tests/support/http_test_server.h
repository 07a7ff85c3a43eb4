#ifndef TOVRELA_TESTS_SUPPORT_HTTP_TEST_SERVER_H_
#define TOVRELA_TESTS_SUPPORT_HTTP_TEST_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/start_status.h"

namespace test_support {

struct HttpRequest {
  std::string method;
  std::string path;                            // without the query
  std::string query;                           // after '?', undecoded
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A small HTTP/1.1 server on 127.0.0.1 with an ephemeral port, for pages that a test opens in a
// browser and for clients under test. Serves fixed files and handlers by exact path, answers
// everything else with 404, closes each connection after its response, and records every
// request so that a test can wait for a page to report back (fetch()).
// Handlers run on the server's own thread and must not block; everything else may be called
// from any thread.
class HttpTestServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  StartStatus start();
  void stop();

  // Serves `body` for GET of `path`.
  void serveFile(const std::string& path, std::string body,
                 std::string content_type = "text/html; charset=utf-8");
  // Calls `handler` for any method on `path`; replaces a file or handler of that path.
  void handle(const std::string& path, Handler handler);

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string baseUrl() const;
  // baseUrl() + path.
  std::string url(const std::string& path) const;

  // The oldest request to `path` not returned before, waiting up to `timeout` for one.
  std::optional<HttpRequest> waitForRequest(const std::string& path,
                                            std::chrono::milliseconds timeout);
  // Every request so far, in arrival order.
  std::vector<HttpRequest> requests() const;

 private:
  struct Connection;

  void run();
  // Parses a complete request out of `buffer`; false while more bytes are needed. Sets
  // `bad_request` when the bytes cannot be a request.
  static bool parseRequest(std::string& buffer, HttpRequest* request, bool* bad_request);
  HttpResponse respond(const HttpRequest& request);
  static std::string serialize(const HttpResponse& response);

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;  // guards routes_, requests_, consumed_
  std::condition_variable request_arrived_;
  std::map<std::string, Handler> routes_;
  std::vector<HttpRequest> requests_;
  std::map<std::string, size_t> consumed_;  // per path: how many waitForRequest returned
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_HTTP_TEST_SERVER_H_
