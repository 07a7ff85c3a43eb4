// The tests' end of e2e_listening_caller (listening_caller_main.cc), a caller in a process of its
// own that counts the RTP packets it receives of the peer it calls: starts it, tells it the PIN
// and to hang up, and reads what it wrote.
//
// Owned by the test thread.
#ifndef TESTS_APP_E2E_LISTENING_CALLER_H_
#define TESTS_APP_E2E_LISTENING_CALLER_H_

#include <stdint.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace e2e {

class ListeningCaller {
 public:
  // One "received" line: the packets of the peer's audio and video counted `seconds` into the
  // call; -1 while the stack listed no stream of the peer.
  struct Received {
    int64_t seconds = 0;
    int64_t audio = -1;
    int64_t video = -1;
  };

  ListeningCaller() = default;
  ~ListeningCaller();
  ListeningCaller(const ListeningCaller&) = delete;
  ListeningCaller& operator=(const ListeningCaller&) = delete;

  // Starts it in `folder` (its output, log and library logs go there): it signs in as `device`
  // and calls `peer`.
  bool start(const std::string& url, const std::string& api_key, const std::string& device, int peer,
             const std::string& folder, std::string* error);
  // Waits until it wrote `line`; false when it exited first or after `limit`.
  bool waitForLine(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(90));
  // Waits for a count that `wanted` accepts (counts come once a second); the first such one, or
  // nothing when it exited first or after `limit`.
  std::optional<Received> waitForReceived(const std::function<bool(const Received&)>& wanted,
                                          std::chrono::seconds limit = std::chrono::seconds(90));
  // The counts written so far, oldest first.
  std::vector<Received> received() const;
  void typePin(const std::string& pin);
  // Hangs up and waits for it to exit; its exit status (0 when it ran well).
  int hangUp();
  // What it wrote and its log, for failure messages.
  std::string describe() const;

 private:
  void command(const std::string& line);

  test_support::ChildProcess process_;
  int command_fd_ = -1;
  std::string output_;
  std::string log_;
};

}  // namespace e2e

#endif  // TESTS_APP_E2E_LISTENING_CALLER_H_
