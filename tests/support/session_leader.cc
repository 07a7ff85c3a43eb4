/*
 * Starts a sleeping child and polls its environment in /proc every millisecond until the wanted
 * entry shows, the child ends or 30 seconds pass.
 */
#include "tests/support/session_leader.h"

#include <chrono>
#include <fstream>
#include <thread>

namespace test_support {
namespace {

bool environmentHolds(pid_t pid, const std::string& entry) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string each;
  // The kernel separates the entries with NUL bytes. Whole entries are compared, so a longer path
  // with the same beginning does not match; an unreadable file counts as not there yet.
  while (std::getline(file, each, '\0')) {
    if (each == entry) return true;
  }
  return false;
}

}  // namespace

bool startSessionLeader(ChildProcess& leader, const std::string& xauthority, std::string* error) {
  ChildOptions options;
  options.argv = {"sleep", "1000"};
  options.env["XAUTHORITY"] = xauthority;
  if (!leader.start(options, error)) return false;
  const std::string entry = "XAUTHORITY=" + xauthority;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!environmentHolds(leader.pid(), entry)) {
    if (!leader.running() || std::chrono::steady_clock::now() > deadline) {
      *error = "the session leader's environment never showed " + entry;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace test_support
