#ifndef TOVRELA_TESTS_SUPPORT_UNANSWERED_NAME_SERVER_H_
#define TOVRELA_TESTS_SUPPORT_UNANSWERED_NAME_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/start_status.h"

namespace test_support {

// A name server that takes every query and answers none: it stands for a DNS server gone quiet,
// where a name lookup waits out the resolver's whole time-out. Its resolv.conf sets that to 30 s
// (one try), far past any bound a program under test keeps for its exit, after which the lookup
// fails, so that a test never hangs on it.
//
// It listens on UDP port 53 of a loopback address of its own (127.53.x.y). A process sees it
// through that resolv.conf, put over /etc/resolv.conf in a mount namespace of the process's own:
// the machine's resolver is untouched. Needs root (the port and the mount); start() reports its
// absence as a missing tool.
//
// Owned by the test's thread; waitForQuery() may be called from any thread.
class UnansweredNameServer {
 public:
  UnansweredNameServer() = default;
  ~UnansweredNameServer();
  UnansweredNameServer(const UnansweredNameServer&) = delete;
  UnansweredNameServer& operator=(const UnansweredNameServer&) = delete;

  // Writes `folder`/resolv.conf naming the server.
  StartStatus start(const std::string& folder);
  void stop();

  const std::string& resolvConfPath() const { return resolvConf_; }
  // `argv` run in a mount namespace of its own whose /etc/resolv.conf is this server's (through
  // unshare(1) and mount(8); the program keeps the process id).
  std::vector<std::string> wrapCommand(const std::vector<std::string>& argv) const;
  // For a forked child that has one thread: moves the process into a mount namespace of its own
  // whose /etc/resolv.conf is this server's. 0, else an errno value.
  int useInThisProcess() const;
  // Waits until a query for `name` (compared without case) has arrived.
  bool waitForQuery(const std::string& name, std::chrono::milliseconds timeout);

 private:
  void serve();

  int socket_ = -1;
  int stop_ = -1;  // an eventfd that ends the server thread
  std::string resolvConf_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> names_;  // guarded by mutex_; the names asked, lower case
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_UNANSWERED_NAME_SERVER_H_
