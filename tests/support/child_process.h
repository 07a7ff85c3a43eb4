#ifndef TOVRELA_TESTS_SUPPORT_CHILD_PROCESS_H_
#define TOVRELA_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/start_status.h"

namespace test_support {

// How to start a server process for a test.
struct ChildOptions {
  // argv[0] is a program name looked up in PATH, or a path.
  std::vector<std::string> argv;
  // Changes to the test process's environment: a value sets, nullopt removes.
  std::map<std::string, std::optional<std::string>> env;
  // stdout and stderr go to this file (appended); /dev/null when empty.
  std::string log_path;
  // Descriptors that the child keeps under the same numbers; every other one above 2 is closed.
  std::vector<int> inherit_fds;
  std::string working_dir;
  // The child's nice value, set before exec where the test has the right to raise it; nullopt
  // keeps the test's own.
  std::optional<int> nice;
};

// A server process in its own process group. stop() (and the destructor) ends the whole group,
// so helpers the server forks go too; the group is also killed by the kernel when the thread
// that started it exits, so a crashing test leaves nothing behind. Start it from the thread
// that outlives it (the test's own thread). Owned by one test thread.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False with `error` set when the program is missing or the fork fails.
  bool start(const ChildOptions& options, std::string* error);
  // SIGTERM to the group, then SIGKILL to whatever is left after `grace`; reaps the leader.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The process-group id, the same as pid() at start.
  pid_t processGroup() const { return pid_; }
  // Readable (POLLIN) once the leader exits; -1 before start.
  int exitFd() const { return pidfd_; }
  // True while the leader has not exited.
  bool running() const;
  // Waits up to `timeout` for the leader to exit on its own; true when it did.
  bool waitForExit(std::chrono::milliseconds timeout);
  // The wait status once the leader was reaped by stop() or waitForExit().
  std::optional<int> waitStatus() const { return wait_status_; }

 private:
  void reap();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> wait_status_;
};

// The output and exit of a short-lived tool run.
struct ToolResult {
  bool started = false;    // false: the program is missing or could not start
  bool timed_out = false;  // killed after the timeout
  int exit_code = -1;      // exit status, or -1 when killed by a signal
  std::string output;      // stdout and stderr together
  bool ok() const { return started && !timed_out && exit_code == 0; }
};

// Runs a tool to completion, capturing its output; kills it after `timeout`.
ToolResult runTool(const std::vector<std::string>& argv,
                   const std::map<std::string, std::optional<std::string>>& env = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Runs a probe that shows whether a tool is usable here (an import, a version query): Ok when it
// succeeds, ToolMissing(`missing`) when it runs and fails, and Failed when it runs out of `timeout`,
// which on a busy machine says nothing about the tool.
StartStatus probeTool(const std::vector<std::string>& argv, const std::string& missing,
                      std::chrono::milliseconds timeout = std::chrono::seconds(180));

// The first line (without its newline) that a started server writes to `fd`, such as the display
// number or the address it prints once it accepts clients; nullopt when `exit_fd` (its exitFd())
// reports that it ended first, or when `timeout` runs out.
std::optional<std::string> readFirstLine(int fd, int exit_fd, std::chrono::milliseconds timeout);

// The full path of a program found in PATH (or `name` itself when it holds a slash and is
// executable), or empty.
std::string findProgram(const std::string& name);

// True while a process of group `pgid` runs (exited ones awaiting their reaper do not count).
bool processGroupAlive(pid_t pgid);
// The processes of group `pgid` that run.
std::vector<pid_t> processGroupMembers(pid_t pgid);

// Pids of processes whose command line contains `needle` (for checking that nothing is left).
std::vector<pid_t> processesWithCommandLine(const std::string& needle);

// Runs `body` in a forked child (no exec) that ends with its return value as exit code, to play
// another process or account. The child never returns into GoogleTest.
pid_t forkChild(const std::function<int()>& body);
// Exit code of the child, or 128 + signal number when a signal ended it.
int waitChild(pid_t pid);

// The unprivileged account (nobody) that "other user" children switch to.
inline constexpr uid_t kOtherUid = 65534;
inline constexpr gid_t kOtherGid = 65534;

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_CHILD_PROCESS_H_
