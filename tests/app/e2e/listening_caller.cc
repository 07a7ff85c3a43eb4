/*
 * Drives a child process over two one-way channels: commands go out as lines on a socket, and
 * results come back through a text file the child writes. Nothing is pushed to the waiting calls;
 * they reread that file every 50 ms until a line matches, the child is gone or the deadline
 * passes. start() must succeed before commands have an effect, since it sets the output path and
 * the command descriptor they share.
 */
#include "tests/app/e2e/listening_caller.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace e2e {

namespace {

// How often the output is read: its lines come once a second at most.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

// Rereads the whole file on each call, and returns a last line that has no newline yet as well.
std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream text(test_support::readFile(path));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

}  // namespace

// Closing the socket first reads as "hangup" in the child's command loop; stop() then deals with
// the process itself.
ListeningCaller::~ListeningCaller() {
  if (command_fd_ >= 0) close(command_fd_);
  process_.stop();
}

bool ListeningCaller::start(const std::string& url, const std::string& api_key, const std::string& device, int peer,
                            const std::string& folder, std::string* error) {
  // A socket rather than a pipe: a command to a caller that has died must not raise SIGPIPE here.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    *error = "socketpair failed";
    return false;
  }
  output_ = folder + "/caller.txt";
  log_ = folder + "/caller.log";
  test_support::ChildOptions options;
  options.argv = {E2E_LISTENING_CALLER, url, api_key, device, std::to_string(peer), std::to_string(fds[0]), output_,
                  folder + "/caller-logs"};
  options.inherit_fds = {fds[0]};
  options.log_path = log_;
  const bool started = process_.start(options, error);
  // The child holds its own copy of this end. Were ours left open, sends would go on succeeding
  // after the child died.
  close(fds[0]);
  if (!started) {
    close(fds[1]);
    return false;
  }
  // The caller hangs up when this end closes.
  command_fd_ = fds[1];
  return true;
}

bool ListeningCaller::waitForLine(const std::string& line, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const std::string& written : linesOf(output_)) {
      if (written == line) return true;
    }
    if (!process_.running() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::vector<ListeningCaller::Received> ListeningCaller::received() const {
  std::vector<Received> counts;
  for (const std::string& line : linesOf(output_)) {
    std::istringstream fields(line);
    std::string word;
    Received count;
    // "received 7 350 210" gives {7, 350, 210}; other words, or fewer than three numbers, are
    // skipped.
    if (fields >> word && word == "received" && fields >> count.seconds >> count.audio >> count.video) {
      counts.push_back(count);
    }
  }
  return counts;
}

std::optional<ListeningCaller::Received> ListeningCaller::waitForReceived(
    const std::function<bool(const Received&)>& wanted, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Scans from the oldest count, so one written before this wait began can satisfy `wanted`.
    for (const Received& count : received()) {
      if (wanted(count)) return count;
    }
    if (!process_.running() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

void ListeningCaller::typePin(const std::string& pin) { command("pin " + pin); }

// Returns -1 if the child is still running after 60 seconds, -2 if it ended without a normal exit.
int ListeningCaller::hangUp() {
  command("hangup");
  if (!process_.waitForExit(std::chrono::seconds(60))) return -1;
  const std::optional<int> status = process_.waitStatus();
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -2;
}

std::string ListeningCaller::describe() const {
  return "--- listening caller:\n" + test_support::readFile(output_) + "--- its log:\n" + test_support::fileTail(log_);
}

void ListeningCaller::command(const std::string& line) {
  if (command_fd_ < 0) return;
  const std::string text = line + "\n";
  // A failed or short send drops the connection for good: later commands return at the check
  // above, and the destructor won't close the descriptor twice.
  if (send(command_fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    close(command_fd_);
    command_fd_ = -1;
  }
}

}  // namespace e2e
