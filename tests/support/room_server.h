#ifndef TOVRELA_TESTS_SUPPORT_ROOM_SERVER_H_
#define TOVRELA_TESTS_SUPPORT_ROOM_SERVER_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/start_status.h"
#include "tests/support/temp_dir.h"

namespace test_support {

// The room signaling fixture (tools/room_server/room_server.py under the system python3 with its
// websockets package) on 127.0.0.1, scripted over its control port. Owned by one test thread;
// command() may be called from any thread.
class RoomServer {
 public:
  struct Options {
    std::string script;  // path of room_server.py
    std::string certificatePem;  // with keyPem: serve wss://
    std::string keyPem;
    std::string host = "127.0.0.1";
  };

  RoomServer() = default;
  ~RoomServer();
  RoomServer(const RoomServer&) = delete;
  RoomServer& operator=(const RoomServer&) = delete;

  StartStatus start(const Options& options);
  void stop();

  uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port>/ws/signaling" (wss:// when serving TLS, with `host` as given).
  std::string url(const std::string& host = "127.0.0.1") const;

  // One command line in, its reply out; {"ok": false, "error": ...} when the fixture is gone.
  nlohmann::json command(const nlohmann::json& request);
  // Waits (in the fixture) until `count` messages of `type` from `user` (any when empty) arrived;
  // the matching messages, each {"conn", "user", "auth", "msg"}.
  nlohmann::json waitFor(const std::string& type, const std::string& user = std::string(), int count = 1,
                         int timeoutSeconds = 60);
  nlohmann::json received(const std::string& type, const std::string& user = std::string());

 private:
  ChildProcess child_;
  TempDir dir_{"tovrela-room-server"};
  std::string logPath_;
  bool tls_ = false;
  uint16_t port_ = 0;
  uint16_t controlPort_ = 0;
  std::mutex controlMutex_;  // guards controlFd_ and its line buffer
  int controlFd_ = -1;
  std::string buffered_;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_ROOM_SERVER_H_
