/*
 * Starts servers and short tools for tests, each in its own process group, and clears that group
 * away afterwards. spawn() does the fork and exec for both ChildProcess::start() and runTool(),
 * and it returns only after the exec has succeeded or failed. From then on a pidfd tells when the
 * leader exits, so waiting can have a timeout and does not reap. waitForExit() and stop() both go
 * through reap(), which kills the rest of the group before it collects the leader, because the
 * unreaped leader keeps the group id from being reused. Other functions search /proc for remaining
 * processes, look up programs and fork children that run a function.
 */
#include "tests/support/child_process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/temp_dir.h"

extern char** environ;

#ifndef CLOSE_RANGE_CLOEXEC
// The kernel's value for the flag, for C library headers that do not define it yet.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace test_support {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// `pointers` refers into the strings of `storage`. Moving the struct keeps them valid, but
// changing `storage` requires another seal(), and a copy would still point into the original.
struct CStrings {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  void seal() {
    pointers.clear();
    for (std::string& s : storage) pointers.push_back(s.data());
    // execve() finds the end of both argument and environment arrays by this null pointer.
    pointers.push_back(nullptr);
  }
};

// Runs before the fork, because building strings allocates memory, which is not allowed in the
// child of a threaded process.
CStrings buildEnvironment(const Env& changes) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* eq = strchr(*entry, '=');
    // An entry without '=' has no name to merge by and is left out.
    if (eq == nullptr) continue;
    merged[std::string(*entry, static_cast<size_t>(eq - *entry))] = eq + 1;
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  CStrings env;
  for (const auto& [name, value] : merged) env.storage.push_back(name + "=" + value);
  env.seal();
  return env;
}

// A raw system call, so no libc wrapper is needed. The descriptor is close-on-exec and becomes
// readable when the process exits.
int openPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Processes of group `pgid` that have not exited (zombies waiting for their reaper do not count).
std::vector<pid_t> liveGroupMembers(pid_t pgid) {
  std::vector<pid_t> members;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return members;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    // Only names made up entirely of digits are processes; "self" or "meminfo" are passed over.
    if (end == entry->d_name || *end != '\0') continue;
    std::string stat = readFile(std::string("/proc/") + entry->d_name + "/stat");
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
    size_t close_paren = stat.rfind(')');
    // A process can end between the directory read and this one; text without a ')' is skipped
    // instead of parsed.
    if (close_paren == std::string::npos) continue;
    char state = 0;
    long ppid = 0, group = 0;
    // For "12 (a) b) S 1 12 ..." the search from the end finds the second ')', so this reads state
    // S, parent 1 and group 12.
    if (sscanf(stat.c_str() + close_paren + 1, " %c %ld %ld", &state, &ppid, &group) != 3) continue;
    if (group == pgid && state != 'Z' && state != 'X') members.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return members;
}

// Waits until `fd` is readable; false on timeout. A negative timeout waits forever.
bool waitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd entry{fd, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int wait_ms = -1;
    if (timeout.count() >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Never negative, since poll() would take that as no limit. With a timeout of 0 the
      // descriptor is still checked once.
      wait_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    int result = poll(&entry, 1, wait_ms);
    if (result > 0) return true;
    if (result == 0) return false;
    // After a signal the loop computes the remaining time anew, so signals do not lengthen the
    // wait.
    if (errno != EINTR) return false;
  }
}

// Forks and execs with stdout and stderr on `output_fd`. Returns the pid, or -1 with `error`.
pid_t spawn(const ChildOptions& options, int output_fd, std::string* error) {
  if (options.argv.empty()) {
    *error = "no program given";
    return -1;
  }
  std::string program = findProgram(options.argv[0]);
  if (program.empty()) {
    *error = "program not found: " + options.argv[0];
    return -1;
  }
  CStrings argv;
  // The child sees argv[0] as the caller wrote it, while execve() gets the full path found above.
  argv.storage = options.argv;
  argv.seal();
  CStrings env = buildEnvironment(options.env);

  int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The child reports a failed exec through this pipe; a successful exec closes it.
  int exec_pipe[2];
  if (null_in < 0 || pipe2(exec_pipe, O_CLOEXEC) != 0) {
    *error = std::string("cannot prepare the child: ") + strerror(errno);
    if (null_in >= 0) close(null_in);
    return -1;
  }
  // Taken before the fork, so the child can tell whether this process is still its parent.
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork failed: ") + strerror(errno);
    close(null_in);
    close(exec_pipe[0]);
    close(exec_pipe[1]);
    return -1;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl() took effect, no death signal would ever come; a changed
    // parent id reveals that.
    if (getppid() != parent) _exit(127);
    // The copies made by dup2() do not inherit close-on-exec, so descriptors 0 to 2 survive the
    // exec.
    dup2(null_in, STDIN_FILENO);
    dup2(output_fd, STDOUT_FILENO);
    dup2(output_fd, STDERR_FILENO);
    // Marks the descriptors instead of closing them, because exec_pipe[1] is still needed to
    // report a failure. The loop below then clears the mark for those the caller wants kept.
    syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    for (int fd : options.inherit_fds) fcntl(fd, F_SETFD, 0);
    // Comes after the loop so that the mark holds even if the pipe's number is in inherit_fds. A
    // write end left open in the program would keep the parent's read() waiting.
    fcntl(exec_pipe[1], F_SETFD, FD_CLOEXEC);
    if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0) {
      int code = errno;
      (void)!write(exec_pipe[1], &code, sizeof(code));
      // _exit() skips exit handlers and the flushing of stdio buffers, which here are copies of
      // the test's.
      _exit(127);
    }
    // Without the right to raise it the child keeps the test's, as a program would.
    if (options.nice) (void)setpriority(PRIO_PROCESS, 0, *options.nice);
    // Blocked and ignored signals carry over through exec, so the mask and SIGPIPE are reset for
    // the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &default_action, nullptr);
    execve(program.c_str(), argv.pointers.data(), env.pointers.data());
    // Saved at once, because write() may change errno.
    int code = errno;
    (void)!write(exec_pipe[1], &code, sizeof(code));
    _exit(127);
  }
  // Both sides set the group so that a kill right after start already reaches it.
  setpgid(pid, pid);
  close(null_in);
  // The parent's own write end has to go first; otherwise read() would not see the end of the pipe
  // after a successful exec.
  close(exec_pipe[1]);
  int exec_errno = 0;
  ssize_t got;
  do {
    got = read(exec_pipe[0], &exec_errno, sizeof(exec_errno));
  } while (got < 0 && errno == EINTR);
  close(exec_pipe[0]);
  // A full int means that the child sent an errno. End of file, got == 0, is what a successful
  // exec produces.
  if (got == sizeof(exec_errno)) {
    *error = "cannot run " + program + ": " + strerror(exec_errno);
    int status;
    // The failed child is collected here, since the caller gets no pid to wait for.
    waitpid(pid, &status, 0);
    return -1;
  }
  return pid;
}

}  // namespace

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::start(const ChildOptions& options, std::string* error) {
  // Lets one object be started again: an earlier process is ended before its pid is overwritten.
  stop();
  int output_fd = -1;
  if (options.log_path.empty()) {
    output_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  } else {
    // Appending keeps the output of earlier runs when a server is restarted with the same log.
    output_fd = open(options.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  if (output_fd < 0) {
    *error = "cannot open " + options.log_path + ": " + strerror(errno);
    return false;
  }
  pid_t pid = spawn(options, output_fd, error);
  close(output_fd);
  if (pid < 0) return false;
  pid_ = pid;
  // stop() leaves the old status readable, so a new start has to clear it.
  wait_status_.reset();
  pidfd_ = openPidfd(pid);
  if (pidfd_ < 0) {
    *error = std::string("pidfd_open failed: ") + strerror(errno);
    stop();
    return false;
  }
  return true;
}

// Looks at the pidfd without reaping, so an exited leader keeps its pid until stop() or
// waitForExit() collects it.
bool ChildProcess::running() const {
  if (pid_ <= 0 || wait_status_) return false;
  pollfd entry{pidfd_, POLLIN, 0};
  return poll(&entry, 1, 0) == 0;
}

// Also true when nothing was started or the leader is already reaped. On false the process keeps
// running.
bool ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return true;
  if (wait_status_) return true;
  if (!waitReadable(pidfd_, timeout)) return false;
  reap();
  return true;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  // After a reap the group id may belong to others, so no signal is sent and only the descriptor
  // is closed.
  if (!wait_status_) {
    kill(-pid_, SIGTERM);
    // Waits for the leader alone; helpers that outlast it are killed in reap().
    if (!waitReadable(pidfd_, grace)) {
      kill(-pid_, SIGKILL);
      waitReadable(pidfd_, std::chrono::milliseconds(-1));
    }
    reap();
  }
  if (pidfd_ >= 0) close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

void ChildProcess::reap() {
  // The leader is a zombie until waitpid, so its group id cannot have been reused: whatever
  // still runs in the group is ours.
  kill(-pid_, SIGKILL);
  // The other members are not our children; their pidfds tell when they are gone, so that
  // nothing of the group runs any more once stop() returns.
  std::vector<pollfd> dying;
  for (pid_t member : liveGroupMembers(pid_)) {
    if (member == pid_) continue;
    int fd = openPidfd(member);
    if (fd >= 0) dying.push_back({fd, POLLIN, 0});
  }
  // One deadline for all members together: if the first takes 4 s, 6 s remain for the rest.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (pollfd& entry : dying) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    poll(&entry, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    close(entry.fd);
  }
  int status = 0;
  pid_t result;
  do {
    // Has to come last, because it frees the pid and with it the hold on the group id.
    result = waitpid(pid_, &status, 0);
  } while (result < 0 && errno == EINTR);
  wait_status_ = status;
}

ToolResult runTool(const std::vector<std::string>& argv, const Env& env,
                   std::chrono::milliseconds timeout) {
  ToolResult result;
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    result.output = std::string("pipe failed: ") + strerror(errno);
    return result;
  }
  ChildOptions options;
  options.argv = argv;
  options.env = env;
  std::string error;
  pid_t pid = spawn(options, output[1], &error);
  // The parent's copy of the write end would otherwise keep the pipe from ever reaching end of
  // file.
  close(output[1]);
  if (pid < 0) {
    close(output[0]);
    result.output = error;
    return result;
  }
  result.started = true;
  int pidfd = openPidfd(pid);
  // drain() reads until nothing is left; on a blocking pipe it would hang while some process still
  // holds the write end.
  fcntl(output[0], F_SETFL, O_NONBLOCK);

  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool pipe_open = true;
  bool exited = false;
  char buffer[4096];
  auto drain = [&] {
    for (;;) {
      ssize_t n = read(output[0], buffer, sizeof(buffer));
      if (n > 0) {
        result.output.append(buffer, static_cast<size_t>(n));
        continue;
      }
      // Only end of file closes the pipe for the loop; an empty but open pipe gives n < 0 and is
      // polled again.
      if (n == 0) pipe_open = false;
      return;
    }
  };
  while (!exited || pipe_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    // Built anew each round, because a pipe at end of file and the pidfd of an exited process stay
    // ready and would make the loop spin.
    std::vector<pollfd> entries;
    if (pipe_open) entries.push_back({output[0], POLLIN, 0});
    if (!exited) entries.push_back({pidfd, POLLIN, 0});
    int ready = poll(entries.data(), entries.size(), static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (const pollfd& entry : entries) {
      if (entry.revents == 0) continue;
      if (entry.fd == pidfd) {
        exited = true;
      } else {
        drain();
      }
    }
    // A grandchild that inherited the pipe must not hold the result back once the tool is done.
    if (exited && pipe_open) {
      // Output written just before the exit may still be in the pipe.
      drain();
      break;
    }
  }
  // Before waitpid(), while the group id is still the tool's own. This ends a tool that ran out of
  // time as well as any helpers left behind.
  kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  close(pidfd);
  close(output[0]);
  // After a timeout or a death by signal exit_code stays -1.
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

StartStatus probeTool(const std::vector<std::string>& argv, const std::string& missing,
                      std::chrono::milliseconds timeout) {
  const ToolResult probe = runTool(argv, {}, timeout);
  // Checked first, because ok() is false after a timeout too and the tool would be reported as
  // missing.
  if (probe.timed_out) {
    return StartStatus::Failed(argv[0] + " gave no answer within " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                               " s while checking: " + missing);
  }
  if (!probe.ok()) return StartStatus::ToolMissing(missing);
  return StartStatus::Ok();
}

std::optional<std::string> readFirstLine(int fd, int exit_fd, std::chrono::milliseconds timeout) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd entries[2] = {{fd, POLLIN, 0}, {exit_fd, POLLIN, 0}};
    const int ready = poll(entries, 2, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Output is looked at before the exit, so a server that prints its line and ends at once still
    // has it returned.
    if (entries[0].revents != 0) {
      char buffer[256];
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n <= 0) return std::nullopt;
      // A line may arrive in pieces: "12" and then "3\n" give "123". Anything read after the
      // newline is dropped.
      text.append(buffer, static_cast<size_t>(n));
      const size_t newline = text.find('\n');
      if (newline != std::string::npos) return text.substr(0, newline);
      continue;
    }
    if (entries[1].revents != 0) return std::nullopt;
  }
}

std::string findProgram(const std::string& name) {
  if (name.empty()) return "";
  // A name with a slash is checked as it stands and not searched for in PATH.
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path_env = getenv("PATH");
  std::string path = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
  // Server binaries live in sbin on some systems, which a test runner's PATH may lack.
  path += ":/usr/local/sbin:/usr/sbin:/sbin";
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(begin, end - begin);
    // An empty PATH entry is skipped, although shells take it as the current directory.
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    // After the last entry `end` is path.size(), so `begin` moves past it and ends the loop.
    begin = end + 1;
  }
  return "";
}

bool processGroupAlive(pid_t pgid) {
  // Kernel threads are listed with group 0, so a pgid of 0 would match them.
  if (pgid <= 0) return false;
  return !liveGroupMembers(pgid).empty();
}

std::vector<pid_t> processGroupMembers(pid_t pgid) { return pgid > 0 ? liveGroupMembers(pgid) : std::vector<pid_t>{}; }

std::vector<pid_t> processesWithCommandLine(const std::string& needle) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = getpid();
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    // The test itself is left out, since its own command line may contain the text.
    if (end == entry->d_name || *end != '\0' || pid == self) continue;
    std::string cmdline = readFile(std::string("/proc/") + entry->d_name + "/cmdline");
    // The kernel separates arguments with null bytes; as spaces they let a needle such as "-p 80"
    // span two arguments.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos) found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

pid_t forkChild(const std::function<int()>& body) {
  // Output still buffered here would be copied into the child and could be written twice.
  fflush(nullptr);
  pid_t pid = fork();
  // _exit() does not flush stdio, so `body` has to flush what it prints. Only the low 8 bits of
  // its result reach waitChild().
  if (pid == 0) _exit(body());
  return pid;
}

int waitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // For example, a child ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace test_support
