#ifndef TOVRELA_TESTS_SUPPORT_TURN_SERVER_H_
#define TOVRELA_TESTS_SUPPORT_TURN_SERVER_H_

#include <cstdint>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/start_status.h"
#include "tests/support/temp_dir.h"

namespace test_support {

// coturn on 127.0.0.1 with an ephemeral port (UDP and TCP, no TLS), long-term credentials for
// one user, relaying on loopback addresses (loopback peers allowed). Owned by one test thread.
class TurnServer {
 public:
  struct Options {
    std::string user = "tovrela";
    std::string password = "relay-secret";
    std::string realm = "tovrela.test";
  };

  TurnServer() = default;
  ~TurnServer() { stop(); }
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  StartStatus start() { return start(Options()); }
  StartStatus start(const Options& options);
  void stop() { process_.stop(); }

  uint16_t port() const { return port_; }
  // "turn:127.0.0.1:<port>?transport=tcp".
  std::string tcpUrl() const;
  const Options& options() const { return options_; }
  // How often `text` occurs in the server's log so far.
  int logCount(const std::string& text) const;
  std::string logTail() const;

 private:
  TempDir dir_{"tovrela-turn"};
  ChildProcess process_;
  Options options_;
  uint16_t port_ = 0;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_TURN_SERVER_H_
