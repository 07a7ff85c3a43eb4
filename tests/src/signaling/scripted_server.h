#ifndef TOVRELA_TESTS_SRC_SIGNALING_SCRIPTED_SERVER_H_
#define TOVRELA_TESTS_SRC_SIGNALING_SCRIPTED_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// One request as it arrived, byte for byte.
struct RawRequest {
  std::string raw;  // head and body exactly as sent
  std::string path;
  std::string query;
  std::string body;
  int connection = 0;  // which accepted connection carried it, from 1
};

// What the script answers: bytes to write (nullopt holds the connection open, unanswered, until
// the server stops) and whether to close the connection after writing.
struct ScriptedReply {
  std::optional<std::string> bytes;
  bool closeAfter = true;
};

// A TCP server on 127.0.0.1 that answers each request with whatever the test's script says, for
// checking a client against every kind of reply, including broken ones. A request is complete at
// its blank line plus its Content-Length. The script runs on the server thread; the rest may be
// called from any thread.
class ScriptedServer {
 public:
  using Script = std::function<ScriptedReply(const RawRequest&)>;

  // `port` 0 picks a free one.
  explicit ScriptedServer(Script script, uint16_t port = 0);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // False when the port cannot be bound.
  bool start();
  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The oldest request to `path` not returned before.
  std::optional<RawRequest> waitForRequest(const std::string& path,
                                           std::chrono::milliseconds timeout);
  std::vector<RawRequest> requests() const;
  size_t count(const std::string& path) const;

 private:
  void run();

  const Script script_;
  const uint16_t requestedPort_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;  // guards requests_, consumed_, stopping_
  std::condition_variable arrived_;
  std::vector<RawRequest> requests_;
  std::map<std::string, size_t> consumed_;
  bool stopping_ = false;
};

// "HTTP/1.0 <status> OK|Error" with Connection: close, Content-Length and the optional headers.
std::string httpReply(int status, const std::string& body, int pragma = -1,
                      const std::string& sessionToken = "");

}  // namespace test_support

#endif  // TOVRELA_TESTS_SRC_SIGNALING_SCRIPTED_SERVER_H_
