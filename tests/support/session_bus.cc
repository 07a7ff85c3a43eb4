#include "tests/support/session_bus.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace test_support {
namespace {

// Ample: on a busy machine a daemon can take many seconds to come up.
constexpr auto kStartTimeout = std::chrono::seconds(60);

// The first line written to `fd`, or empty when the daemon exits first or the time runs out.
std::string readLine(int fd, int exit_fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd entries[2] = {{fd, POLLIN, 0}, {exit_fd, POLLIN, 0}};
    const int ready = poll(entries, 2, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (entries[0].revents != 0) {
      char buffer[256];
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n <= 0) return {};
      text.append(buffer, static_cast<size_t>(n));
      const size_t newline = text.find('\n');
      if (newline != std::string::npos) return text.substr(0, newline);
      continue;
    }
    if (entries[1].revents != 0) return {};
  }
}

}  // namespace

StartStatus PrivateSessionBus::start() {
  stop();
  if (findProgram("dbus-daemon").empty()) return StartStatus::ToolMissing("dbus-daemon is not installed");
  if (!temp_.valid()) return StartStatus::Failed("cannot make a temp folder for the bus");
  int address_pipe[2];
  if (pipe2(address_pipe, O_CLOEXEC) != 0) return StartStatus::Failed("pipe failed");
  ChildOptions options;
  options.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                  "--address=unix:path=" + temp_.file("bus"), "--print-address=" + std::to_string(address_pipe[1])};
  options.log_path = temp_.file("dbus.log");
  options.inherit_fds = {address_pipe[1]};
  std::string error;
  const bool started = daemon_.start(options, &error);
  close(address_pipe[1]);
  if (!started) {
    close(address_pipe[0]);
    return StartStatus::Failed("dbus-daemon: " + error);
  }
  address_ = readLine(address_pipe[0], daemon_.exitFd());
  close(address_pipe[0]);
  if (address_.empty()) {
    daemon_.stop();
    return StartStatus::Failed("dbus-daemon did not come up; its log ends with:\n" + fileTail(temp_.file("dbus.log")));
  }
  return StartStatus::Ok();
}

void PrivateSessionBus::stop() {
  daemon_.stop();
  address_.clear();
}

}  // namespace test_support
