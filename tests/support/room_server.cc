/*
 * Runs a Python script as a child process and talks to it over a loopback TCP connection. start()
 * launches the script, reads one JSON line with two ports from a pipe, then connects to the
 * control port. After that each command() sends one JSON line and reads one line back, and
 * waitFor() and received() only build requests for it. The control mutex keeps request and reply
 * together and guards the descriptor that stop() closes.
 */
#include "tests/support/room_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace test_support {
namespace {

constexpr char kPython[] = "/usr/bin/python3";

// Reads one line from `fd` within `timeout`; false when the deadline passes or `fd` ends.
bool readLine(int fd, int otherFd, std::string* buffer, std::string* line, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looks in the buffer before polling, since an earlier read may have taken in more than one
    // line: "a\nb" gives "a" and leaves "b" for the next call.
    const size_t end = buffer->find('\n');
    if (end != std::string::npos) {
      *line = buffer->substr(0, end);
      buffer->erase(0, end + 1);
      return true;
    }
    // Worked out anew each round, so input that trickles in without a newline cannot stretch the
    // deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {otherFd, POLLIN, 0}};
    const int ready = poll(fds, otherFd >= 0 ? 2 : 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // Data on `fd` goes first: a line written just before `otherFd` became readable is still read.
    if (otherFd >= 0 && (fds[1].revents & POLLIN) && !(fds[0].revents & POLLIN)) return false;
    char chunk[4096];
    const ssize_t got = read(fd, chunk, sizeof(chunk));
    if (got <= 0) return false;
    buffer->append(chunk, static_cast<size_t>(got));
  }
}

}  // namespace

RoomServer::~RoomServer() { stop(); }

// A failure after the child has started leaves it running until stop() or the destructor.
StartStatus RoomServer::start(const Options& options) {
  if (access(kPython, X_OK) != 0) return StartStatus::ToolMissing("no /usr/bin/python3");
  const StartStatus probe = probeTool({kPython, "-c", "import websockets"}, "python3-websockets is not installed");
  if (!probe.ok()) return probe;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return StartStatus::Failed("pipe failed");
  const int writeFd = pipeFds[1];
  ChildOptions child;
  child.argv = {kPython, options.script, "--host", options.host, "--ready-fd", std::to_string(writeFd)};
  tls_ = !options.certificatePem.empty();
  if (tls_) {
    child.argv.insert(child.argv.end(), {"--cert", options.certificatePem, "--key", options.keyPem});
  }
  child.inherit_fds = {writeFd};
  logPath_ = dir_.file("room_server.log");
  child.log_path = logPath_;
  std::string error;
  const bool started = child_.start(child, &error);
  // With this copy of the write end left open, the pipe would not reach its end when the child
  // exits.
  close(writeFd);
  if (!started) {
    close(pipeFds[0]);
    return StartStatus::Failed("room server did not start: " + error);
  }
  std::string buffer;
  std::string line;
  const bool ready = readLine(pipeFds[0], child_.exitFd(), &buffer, &line, std::chrono::seconds(60));
  close(pipeFds[0]);
  if (!ready) return StartStatus::Failed("room server did not report its ports: " + fileTail(logPath_));
  // With exceptions off, bad JSON yields a discarded value, which the object check below turns
  // into a failed start.
  const nlohmann::json ports = nlohmann::json::parse(line, nullptr, false);
  if (!ports.is_object()) return StartStatus::Failed("room server ready line: " + line);
  port_ = ports.value("port", 0);
  controlPort_ = ports.value("controlPort", 0);

  controlFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(controlPort_);
  // The control connection goes over loopback whatever options.host says.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(controlFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return StartStatus::Failed("room server control port refused: " + fileTail(logPath_));
  }
  return StartStatus::Ok();
}

void RoomServer::stop() {
  {
    // Waits for a command in progress, so the descriptor is not closed under it; later commands
    // get "not running".
    std::lock_guard<std::mutex> lock(controlMutex_);
    if (controlFd_ >= 0) close(controlFd_);
    controlFd_ = -1;
  }
  if (child_.started()) child_.stop();
}

std::string RoomServer::url(const std::string& host) const {
  return std::string(tls_ ? "wss://" : "ws://") + host + ":" + std::to_string(port_) + "/ws/signaling";
}

nlohmann::json RoomServer::command(const nlohmann::json& request) {
  std::lock_guard<std::mutex> lock(controlMutex_);
  if (controlFd_ < 0) return {{"ok", false}, {"error", "not running"}};
  const std::string text = request.dump() + "\n";
  size_t written = 0;
  // A stream socket may take only part of the text per write.
  while (written < text.size()) {
    const ssize_t put = write(controlFd_, text.data() + written, text.size() - written);
    if (put <= 0) return {{"ok", false}, {"error", "control write failed"}};
    written += static_cast<size_t>(put);
  }
  std::string line;
  if (!readLine(controlFd_, -1, &buffered_, &line, std::chrono::seconds(120))) {
    return {{"ok", false}, {"error", "no reply: " + fileTail(logPath_)}};
  }
  return nlohmann::json::parse(line, nullptr, false);
}

// The timeout travels in the request, but command() awaits the reply for 120 s at most: with 150
// here, a reply at 130 s comes too late. Other commands block meanwhile.
nlohmann::json RoomServer::waitFor(const std::string& type, const std::string& user, int count, int timeoutSeconds) {
  return command({{"cmd", "wait"}, {"type", type}, {"user", user}, {"count", count}, {"timeout", timeoutSeconds}});
}

nlohmann::json RoomServer::received(const std::string& type, const std::string& user) {
  return command({{"cmd", "received"}, {"type", type}, {"user", user}});
}

}  // namespace test_support
