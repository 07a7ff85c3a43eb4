#ifndef TOVRELA_TESTS_SUPPORT_THROTTLING_RELAY_H_
#define TOVRELA_TESTS_SUPPORT_THROTTLING_RELAY_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/start_status.h"

namespace test_support {

// A TCP relay on 127.0.0.1 that forwards every connection to a target port and paces the
// client-to-server direction to a byte rate, so that a client meets real congestion (its socket
// buffers fill and its writes block) without root or traffic shaping. The server-to-client
// direction is not paced. The relay's receive buffer is kept small so that pacing shows quickly.
// Owned by one test thread; the rate may be changed from any thread.
class ThrottlingRelay {
 public:
  ThrottlingRelay();
  ~ThrottlingRelay();
  ThrottlingRelay(const ThrottlingRelay&) = delete;
  ThrottlingRelay& operator=(const ThrottlingRelay&) = delete;

  StartStatus start(uint16_t targetPort);
  void stop();
  uint16_t port() const { return port_; }
  // Bytes per second towards the server; 0 forwards without pacing.
  void setRate(int64_t bytesPerSecond) { rate_.store(bytesPerSecond); }
  // Bytes forwarded towards the server so far.
  int64_t forwardedBytes() const { return forwarded_.load(); }
  // Breaks every connection relayed so far, as a network that drops them would; connections made
  // afterwards are relayed as before.
  void cutConnections();

 private:
  struct Link;

  void acceptLoop();
  void pump(int from, int to, bool paced);

  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  uint16_t port_ = 0;
  uint16_t targetPort_ = 0;
  std::atomic<int64_t> rate_{0};
  std::atomic<int64_t> forwarded_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex linksMutex_;  // guards links_
  std::vector<std::unique_ptr<Link>> links_;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_THROTTLING_RELAY_H_
