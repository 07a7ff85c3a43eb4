// Parts the service tests share: the fake hosts' side of their socket, a notify socket that
// plays systemd, a clock whose timed waits the test lets run out, and a program folder with
// copies of the service and of the fake host (as "Tovrela"), so logs land in the test's folder.
#ifndef TESTS_SERVICE_SERVICE_FIXTURES_H_
#define TESTS_SERVICE_SERVICE_FIXTURES_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/host_service.h"

namespace service_test {

using std::chrono::milliseconds;
inline constexpr milliseconds kLongWait{60000};

// One fake host's connection.
class FakeHost {
 public:
  explicit FakeHost(int fd) : fd_(fd) {}
  ~FakeHost();
  // The next line it sent; nullopt on timeout or when it closed the connection.
  std::optional<std::string> readLine(milliseconds timeout = kLongWait);
  // Reads lines until one starts with `prefix`; that line, or nullopt.
  std::optional<std::string> waitFor(const std::string& prefix, milliseconds timeout = kLongWait);
  bool send(const std::string& command);
  // True once the host closed its end (it exited).
  bool waitClosed(milliseconds timeout = kLongWait);
  // Fields of its "hello" line.
  std::map<std::string, std::string> hello;

 private:
  int fd_;
  std::string buffer_;
  bool closed_ = false;
};

// The listening socket fake hosts connect to.
class FakeHostServer {
 public:
  explicit FakeHostServer(const std::string& path);
  ~FakeHostServer();
  const std::string& path() const { return path_; }
  // The next host that connected, after its hello line; nullptr on timeout.
  std::unique_ptr<FakeHost> next(milliseconds timeout = kLongWait);

 private:
  std::string path_;
  int fd_ = -1;
};

// A datagram socket in the role of systemd's notify socket.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& path);
  ~NotifyListener();
  const std::string& path() const { return path_; }
  // Waits for a message holding `text` (e.g. "READY=1"); the message, or nullopt.
  std::optional<std::string> waitFor(const std::string& text, milliseconds timeout = kLongWait);

 private:
  std::string path_;
  int fd_ = -1;
};

// Time stands still unless the test moves it; a timed wait ends when the test lets it run out
// (elapse) or when one of its descriptors becomes readable, never by itself.
class ScriptedClock : public tvl::ServiceClock {
 public:
  ScriptedClock();
  ~ScriptedClock() override;
  int64_t nowMs() override;
  int waitReadable(const std::vector<int>& fds, int64_t timeout_ms) override;

  void advance(int64_t ms);
  // Waits until the loop is in a timed wait of `timeout_ms`, then lets it run out.
  bool elapse(int64_t timeout_ms, milliseconds limit = kLongWait);
  // Waits until the loop is in a timed wait of `timeout_ms` that has not been let run out.
  bool waitUntilWaiting(int64_t timeout_ms, milliseconds limit = kLongWait);
  // Waits until the loop has begun `count` untimed waits in all (each watches a running host).
  bool waitUntilUntimedWaits(size_t count, milliseconds limit = kLongWait);
  // Timed waits seen so far, in order.
  std::vector<int64_t> timedWaits();

 private:
  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  int64_t now_ = 1000000;
  int64_t pendingTimeout_ = -1;
  uint64_t pendingId_ = 0;
  uint64_t nextId_ = 1;
  uint64_t releasedId_ = 0;
  std::vector<int64_t> timedWaits_;
  size_t untimedWaits_ = 0;
  int releaseFd_ = -1;
};

// Copies `from` to `to` with mode 0755.
bool copyProgram(const std::string& from, const std::string& to);

// Writes a session description atomically (a new file renamed over the old one).
bool writeSessionFile(const std::string& path, const std::map<std::string, std::string>& fields);

// Whole text of a file.
std::string readText(const std::string& path);

}  // namespace service_test

#endif  // TESTS_SERVICE_SERVICE_FIXTURES_H_
