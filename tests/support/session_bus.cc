/*
 * Runs dbus-daemon as a child that writes its address to an inherited pipe, so that reading the
 * first line both waits for the daemon and yields the address.
 */
#include "tests/support/session_bus.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

namespace test_support {
namespace {

// Ample: on a busy machine a daemon can take many seconds to come up.
constexpr auto kStartTimeout = std::chrono::seconds(60);

}  // namespace

StartStatus PrivateSessionBus::start() {
  // A repeated start() first ends the earlier daemon, which would have used the same socket path.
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
  // Only the daemon's side may hold the write end from here on; a copy kept open in this process
  // would hold off end of file.
  close(address_pipe[1]);
  if (!started) {
    close(address_pipe[0]);
    return StartStatus::Failed("dbus-daemon: " + error);
  }
  // Getting no line becomes an empty address, which the check below treats as a failed start.
  address_ = readFirstLine(address_pipe[0], daemon_.exitFd(), kStartTimeout).value_or("");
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
