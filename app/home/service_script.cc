#include "app/home/service_script.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <vector>

#include "app/core/app_log.h"
#include "platform/user_context.h"

extern char** environ;

namespace tvl {

namespace {

// Owned by root and writable by nobody else.
bool onlyRootMayWrite(const std::string& path, bool directory) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return false;
  if (directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return false;
  return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& folder, char** env) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (chdir(folder.c_str()) != 0) _exit(127);
  execvpe(argv[0], argv.data(), env);
  _exit(127);
}

// Waits up to `waitMs` for the child; afterwards a thread of its own reaps it.
void waitFor(pid_t pid, int waitMs) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    struct pollfd entry = {fd, POLLIN, 0};
    while (poll(&entry, 1, waitMs) < 0 && errno == EINTR) {
    }
    close(fd);
  }
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == 0) {
    appLog("service script still running after the wait; continuing");
    std::thread([pid] {
      int ignored = 0;
      waitpid(pid, &ignored, 0);
    }).detach();
  }
}

}  // namespace

bool runServiceScript(const std::string& folder, bool install, int waitMs) {
  const std::string path = folder + "/" + (install ? kInstallServiceScript : kUninstallServiceScript);
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  if (!onlyRootMayWrite(path, false) || !onlyRootMayWrite(folder, true)) {
    appLog("service script refused: it or its folder may be changed by another account: " + path);
    return false;
  }
  char path_env[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  char* root_env[] = {path_env, nullptr};
  const bool root = geteuid() == 0;
  const pid_t pid = root ? spawn({path}, folder, root_env) : spawn({"pkexec", path}, folder, environ);
  if (pid < 0) return false;
  if (root) {
    waitFor(pid, waitMs);
    return true;
  }
  // pkexec reports a refused or failed authorization with 126 and 127.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    struct pollfd entry = {fd, POLLIN, 0};
    while (poll(&entry, 1, waitMs) < 0 && errno == EINTR) {
    }
    close(fd);
  }
  int status = 0;
  const pid_t done = waitpid(pid, &status, WNOHANG);
  if (done == 0) {
    std::thread([pid] {
      int ignored = 0;
      waitpid(pid, &ignored, 0);
    }).detach();
    return true;
  }
  return !(done == pid && WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127));
}

bool shellOpen(const std::string& path) {
  pid_t pid = 0;
  if (geteuid() == 0) {
    // The console user's desktop opens it, with that user's rights.
    const std::optional<platform::ConsoleSession> session = platform::consoleSession();
    if (!session) {
      appLog("nobody at the console to open " + path);
      return false;
    }
    if (platform::launchInSession(*session, {{"/usr/bin/xdg-open", path}, true, -1}, &pid) != 0) return false;
  } else {
    char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(path.c_str()), nullptr};
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
  }
  std::thread([pid] {
    int ignored = 0;
    waitpid(pid, &ignored, 0);
  }).detach();
  return true;
}

}  // namespace tvl
