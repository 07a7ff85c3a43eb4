/*
 * Runs coturn as a child process and returns from a successful start() once that child itself
 * listens on the chosen port. Its logs, pid file and user database live in dir_, and logCount()
 * and logTail() read the logs back from there, so tests can judge the server by what it wrote.
 */
#include "tests/support/turn_server.h"

#include <chrono>

#include "tests/support/free_port.h"

namespace test_support {

StartStatus TurnServer::start(const Options& options) {
  const std::string program = findProgram("turnserver");
  if (program.empty()) return StartStatus::ToolMissing("coturn (turnserver) is not installed");
  if (!dir_.valid()) return StartStatus::Failed("no temp folder");
  options_ = options;
  constexpr auto kListenWait = std::chrono::seconds(60);
  for (int attempt = 1;; ++attempt) {
    // A picked port is not reserved, so each attempt picks afresh. A port lost to another program
    // is retried, up to three attempts in total; other outcomes fail at once.
    port_ = pickFreePort();
    if (port_ == 0) return StartStatus::Failed("no free port");
    ChildOptions child;
    child.argv = {program, "-n", "--listening-ip", "127.0.0.1", "--relay-ip", "127.0.0.1",
                  "--listening-port", std::to_string(port_), "--allow-loopback-peers",
                  "--no-tls", "--no-dtls", "--no-cli", "--lt-cred-mech", "--fingerprint",
                  "--user", options.user + ":" + options.password, "--realm", options.realm,
                  "--log-file", dir_.file("turn.log"), "--simple-log", "--no-stdout-log",
                  "--pidfile", dir_.file("turn.pid"), "--userdb", dir_.file("turndb"), "--verbose"};
    child.log_path = dir_.file("stderr.log");
    std::string error;
    if (!process_.start(child, &error)) return StartStatus::Failed("turnserver: " + error);
    // Its own listener: another program may have taken the port since the pick.
    const Listening listening = waitForOwnListener(process_, port_, kListenWait);
    if (listening == Listening::kYes) break;
    // The child is stopped before a retry reuses process_, and before logTail() gathers its output
    // for the failure message.
    process_.stop();
    if (listening == Listening::kPortTaken && attempt < 3) continue;
    return StartStatus::Failed("awaited coturn listening on a free port, saw it " +
                               describe(listening, port_, kListenWait) + ": " + logTail());
  }
  return StartStatus::Ok();
}

std::string TurnServer::tcpUrl() const {
  return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=tcp";
}

int TurnServer::logCount(const std::string& text) const {
  const std::string log = readFile(dir_.file("turn.log"));
  int count = 0;
  // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

std::string TurnServer::logTail() const {
  return fileTail(dir_.file("turn.log"), 3000) + fileTail(dir_.file("stderr.log"), 1000);
}

}  // namespace test_support
