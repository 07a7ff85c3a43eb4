#include "app/transfer/clip_files.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "app/transfer/session_user.h"
#include "app/transfer/transfer_util.h"
#include "platform/clipboard.h"
#include "platform/known_folders.h"

namespace tvl {

int runClipFilesHelper() {
  std::unique_ptr<platform::Clipboard> clipboard = platform::Clipboard::open();
  if (!clipboard) return 0;
  const std::optional<std::string> list = clipboard->read("text/uri-list", std::chrono::seconds(2));
  if (!list) return 0;
  for (const std::string& path : parseUriList(*list)) {
    const std::string line = path + "\n";
    if (write(STDOUT_FILENO, line.data(), line.size()) < 0) break;
  }
  return 0;
}

std::vector<std::string> parseClipFilesOutput(std::string_view output) {
  std::vector<std::string> files;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) files.emplace_back(line);
    start = end + 1;
  }
  return files;
}

bool readCopiedFilesAsSessionUser(std::vector<std::string>* files, std::string* error, const std::string& executable,
                                  std::chrono::milliseconds timeout) {
  error->clear();
  const std::optional<SessionUser> user = runsAsLocalSystem() ? sessionUser() : std::nullopt;
  if (!user) {
    *error = "no session user";
    return false;
  }
  std::string program = executable;
  if (program.empty()) program = platform::executablePath().value_or("");
  if (program.empty()) {
    *error = "no exe path";
    return false;
  }
  // The child may only make async-signal-safe calls between fork and exec (another thread of this
  // process can hold a lock of malloc or of the user database at the fork): its groups, environment
  // and arguments are made here.
  std::vector<gid_t> groups;
  std::vector<char> record(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(user->uid, &entry, record.data(), record.size(), &found) == 0 && found != nullptr) {
    int count = 32;
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(found->pw_name, user->gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<size_t>(count));
      getgrouplist(found->pw_name, user->gid, groups.data(), &count);
    }
    groups.resize(static_cast<size_t>(std::max(count, 0)));
  }
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (user->home.empty() || std::string_view(*variable).rfind("HOME=", 0) != 0) environment.emplace_back(*variable);
  }
  if (!user->home.empty()) environment.push_back("HOME=" + user->home);
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string flag = "--clip-files";
  char* argv[] = {program.data(), flag.data(), nullptr};

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return false;
  }
  const pid_t child = fork();
  if (child == 0) {
    // The child: the console user's identity, output into the pipe.
    dup2(pipeFds[1], STDOUT_FILENO);
    dup2(pipeFds[1], STDERR_FILENO);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(user->gid) != 0 || setuid(user->uid) != 0) _exit(126);
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  close(pipeFds[1]);
  if (child < 0) {
    close(pipeFds[0]);
    *error = formatText("start failed err=%d", errno);
    return false;
  }
  std::string output;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (elapsed > timeout.count()) {
      kill(child, SIGKILL);
      *error = "helper timed out";
      break;
    }
    pollfd fd = {pipeFds[0], POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(timeout.count() + 1 - elapsed)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(pipeFds[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file: the child closed its output
    output.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const std::vector<std::string> paths = parseClipFilesOutput(output);
  files->insert(files->end(), paths.begin(), paths.end());
  if (!error->empty()) return !paths.empty();
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  if (code != 0) {
    *error = formatText("helper exit=%d", code);
    return !paths.empty();
  }
  return true;
}

}  // namespace tvl
