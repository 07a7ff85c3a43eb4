#include "platform/user_context.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <systemd/sd-login.h>

extern char** environ;

namespace platform {

namespace {

std::optional<uid_t> consoleUid() {
  char* session = nullptr;
  uid_t uid = 0;
  if (sd_pid_get_session(0, &session) >= 0) {
    int rc = sd_session_get_uid(session, &uid);
    free(session);
    if (rc >= 0) return uid;
  }
  // A host started by the service belongs to no session of its own.
  session = nullptr;
  if (sd_seat_get_active("seat0", &session, &uid) >= 0) {
    free(session);
    return uid;
  }
  return std::nullopt;
}

struct Account {
  std::string name;
  std::string home;
  gid_t gid = 0;
};

std::optional<Account> accountOf(uid_t uid) {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  Account account;
  account.name = found->pw_name ? found->pw_name : "";
  account.home = found->pw_dir ? found->pw_dir : "";
  account.gid = found->pw_gid;
  return account;
}

std::optional<std::string> homeOf(uid_t uid) {
  std::optional<Account> account = accountOf(uid);
  if (!account || account->home.empty() || account->home[0] != '/') return std::nullopt;
  return account->home;
}

const char* sessionFile() {
  const char* path = getenv(kConsoleSessionFileVariable);
  return path && path[0] == '/' ? path : nullptr;
}

class LogindUserContext : public UserContext {
 public:
  bool isRunningAsSystem() override { return geteuid() == 0; }

  std::optional<std::string> consoleUserConfigFolder() override {
    std::optional<std::string> home;
    if (sessionFile()) {
      // The described console stands in for logind here too.
      std::optional<ConsoleSession> session = consoleSession();
      if (session && !session->home.empty() && session->home[0] == '/') home = session->home;
    } else if (std::optional<uid_t> uid = consoleUid()) {
      home = homeOf(*uid);
    }
    if (!home) return std::nullopt;
    // Another account's XDG_CONFIG_HOME cannot be known from here; its default is what counts.
    return *home == "/" ? std::string("/.config") : *home + "/.config";
  }
};

std::atomic<UserContext*> g_installed{nullptr};

bool parseNumber(const std::string& text, long long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long parsed = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < 0) return false;
  *value = parsed;
  return true;
}

// Fills what the session source left out from the password database and the leader.
void complete(ConsoleSession* session, bool gid_given) {
  std::optional<Account> account = accountOf(session->uid);
  if (account) {
    session->userName = account->name;
    if (session->home.empty()) session->home = account->home;
    if (!gid_given) session->gid = account->gid;
  }
  if (session->xauthority.empty() && session->leader > 0) {
    session->xauthority = environmentOf(session->leader, "XAUTHORITY");
  }
  if (session->runtimeDir.empty()) {
    std::string standard = "/run/user/" + std::to_string(session->uid);
    struct stat info;
    if (stat(standard.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == session->uid) {
      session->runtimeDir = standard;
    } else if (session->leader > 0) {
      session->runtimeDir = environmentOf(session->leader, "XDG_RUNTIME_DIR");
    }
  }
  if (session->type != "x11") session->display.clear();
}

std::optional<ConsoleSession> sessionFromFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  ConsoleSession session;
  bool has_uid = false, has_gid = false;
  std::string line;
  while (std::getline(file, line)) {
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    long long number = 0;
    if (key == "id") {
      session.id = value;
    } else if (key == "uid" && parseNumber(value, &number)) {
      session.uid = static_cast<uid_t>(number);
      has_uid = true;
    } else if (key == "gid" && parseNumber(value, &number)) {
      session.gid = static_cast<gid_t>(number);
      has_gid = true;
    } else if (key == "type") {
      session.type = value;
    } else if (key == "display") {
      session.display = value;
    } else if (key == "xauthority") {
      session.xauthority = value;
    } else if (key == "runtime_dir") {
      session.runtimeDir = value;
    } else if (key == "home") {
      session.home = value;
    } else if (key == "leader" && parseNumber(value, &number)) {
      session.leader = static_cast<pid_t>(number);
    }
  }
  if (session.id.empty() || !has_uid) return std::nullopt;
  if (!has_gid) session.gid = static_cast<gid_t>(session.uid);
  complete(&session, has_gid);
  return session;
}

// logind's own record of the session; this libsystemd has no call for the leader.
pid_t sessionLeader(const std::string& id) {
  if (id.find('/') != std::string::npos) return 0;
  std::ifstream file("/run/systemd/sessions/" + id);
  std::string line;
  long long leader = 0;
  while (std::getline(file, line)) {
    if (line.compare(0, 7, "LEADER=") == 0 && parseNumber(line.substr(7), &leader)) {
      return static_cast<pid_t>(leader);
    }
  }
  return 0;
}

std::optional<ConsoleSession> sessionFromLogind() {
  char* id = nullptr;
  uid_t uid = 0;
  if (sd_seat_get_active("seat0", &id, &uid) < 0 || !id) return std::nullopt;
  ConsoleSession session;
  session.id = id;
  session.uid = uid;
  session.gid = static_cast<gid_t>(uid);
  free(id);
  char* text = nullptr;
  if (sd_session_get_type(session.id.c_str(), &text) >= 0 && text) {
    session.type = text;
    free(text);
  }
  text = nullptr;
  if (sd_session_get_display(session.id.c_str(), &text) >= 0 && text) {
    session.display = text;
    free(text);
  }
  session.leader = sessionLeader(session.id);
  complete(&session, false);
  return session;
}

class LogindMonitor : public ConsoleMonitor {
 public:
  explicit LogindMonitor(sd_login_monitor* monitor) : monitor_(monitor) {}
  ~LogindMonitor() override { sd_login_monitor_unref(monitor_); }
  int fd() const override { return sd_login_monitor_get_fd(monitor_); }
  void flush() override { sd_login_monitor_flush(monitor_); }

 private:
  sd_login_monitor* monitor_;
};

// Watches the folder, since tests replace the file by renaming a new one over it.
class FileMonitor : public ConsoleMonitor {
 public:
  explicit FileMonitor(int fd) : fd_(fd) {}
  ~FileMonitor() override { close(fd_); }
  int fd() const override { return fd_; }
  void flush() override {
    char buffer[4096];
    while (read(fd_, buffer, sizeof(buffer)) > 0) {
    }
  }

 private:
  const int fd_;
};

// Copies of the strings an exec needs, made before fork so the child allocates nothing.
struct ExecStrings {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  explicit ExecStrings(std::vector<std::string> strings) : storage(std::move(strings)) {
    for (std::string& text : storage) pointers.push_back(text.data());
    pointers.push_back(nullptr);
  }
};

std::vector<gid_t> groupsOf(const std::string& name, gid_t gid) {
  if (name.empty()) return {gid};
  int count = 32;
  std::vector<gid_t> groups(count);
  while (getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) {
    if (count <= static_cast<int>(groups.size())) count = static_cast<int>(groups.size()) * 2;
    groups.resize(count);
  }
  groups.resize(count);
  return groups;
}

constexpr unsigned kCloseRangeCloexec = 1u << 2;

}  // namespace

UserContext& userContext() {
  if (UserContext* installed = g_installed.load(std::memory_order_acquire)) return *installed;
  static LogindUserContext* const logind = new LogindUserContext();
  return *logind;
}

void setUserContext(UserContext* context) {
  g_installed.store(context, std::memory_order_release);
}

std::optional<ConsoleSession> consoleSession() {
  if (const char* path = sessionFile()) return sessionFromFile(path);
  return sessionFromLogind();
}

std::string environmentOf(pid_t pid, const std::string& name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!file) return {};
  const std::string prefix = name + "=";
  std::string entry;
  while (std::getline(file, entry, '\0')) {
    if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
  }
  return {};
}

std::unique_ptr<ConsoleMonitor> ConsoleMonitor::create() {
  if (const char* path = sessionFile()) {
    std::string folder(path);
    folder.erase(folder.rfind('/'));
    if (folder.empty()) folder = "/";
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    if (inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE) < 0) {
      close(fd);
      return nullptr;
    }
    return std::make_unique<FileMonitor>(fd);
  }
  sd_login_monitor* monitor = nullptr;
  if (sd_login_monitor_new("session", &monitor) < 0) return nullptr;
  return std::make_unique<LogindMonitor>(monitor);
}

int launchInSession(const ConsoleSession& session, const SessionLaunch& launch, pid_t* pid) {
  *pid = -1;
  if (launch.argv.empty() || launch.argv[0].empty()) return EINVAL;
  std::vector<std::string> replaced = {"NOTIFY_SOCKET", "DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR"};
  if (launch.asUser) replaced.insert(replaced.end(), {"HOME", "USER", "LOGNAME"});
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text(*entry);
    bool drop = false;
    for (const std::string& name : replaced) {
      if (text.compare(0, name.size() + 1, name + "=") == 0) drop = true;
    }
    if (!drop) environment.push_back(std::move(text));
  }
  if (!session.display.empty()) environment.push_back("DISPLAY=" + session.display);
  if (!session.xauthority.empty()) environment.push_back("XAUTHORITY=" + session.xauthority);
  if (!session.runtimeDir.empty()) environment.push_back("XDG_RUNTIME_DIR=" + session.runtimeDir);
  std::vector<gid_t> groups;
  if (launch.asUser) {
    if (!session.home.empty()) environment.push_back("HOME=" + session.home);
    if (!session.userName.empty()) {
      environment.push_back("USER=" + session.userName);
      environment.push_back("LOGNAME=" + session.userName);
    }
    groups = groupsOf(session.userName, session.gid);
  }
  ExecStrings argv(launch.argv);
  ExecStrings envp(std::move(environment));
  const std::string home = session.home;

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t child = fork();
  if (child < 0) {
    int rc = errno;
    close(report[0]);
    close(report[1]);
    return rc;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on; the parent may have other threads.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    setsid();
    if (launch.stdoutFd >= 0 && launch.stdoutFd != STDOUT_FILENO) dup2(launch.stdoutFd, STDOUT_FILENO);
    syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec);
    int rc = 0;
    if (launch.asUser) {
      if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
          syscall(SYS_setresgid, session.gid, session.gid, session.gid) != 0 ||
          syscall(SYS_setresuid, session.uid, session.uid, session.uid) != 0) {
        rc = errno;
      } else if (home.empty() || chdir(home.c_str()) != 0) {
        if (chdir("/") != 0) rc = errno;
      }
    }
    if (rc == 0) {
      execve(argv.pointers[0], argv.pointers.data(), envp.pointers.data());
      rc = errno;
    }
    ssize_t ignored = write(report[1], &rc, sizeof(rc));
    (void)ignored;
    _exit(127);
  }
  close(report[1]);
  int child_error = 0;
  ssize_t got;
  do {
    got = read(report[0], &child_error, sizeof(child_error));
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof(child_error))) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return child_error != 0 ? child_error : EIO;
  }
  *pid = child;
  return 0;
}

AsUserGuard::AsUserGuard(uid_t uid, gid_t gid) {
  // An invalid id changes nothing and reports the current one.
  savedFsuid_ = static_cast<uid_t>(syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
  savedFsgid_ = static_cast<gid_t>(syscall(SYS_setfsgid, static_cast<gid_t>(-1)));
  int count = getgroups(0, nullptr);
  if (count < 0) {
    error_ = errno;
    return;
  }
  savedGroups_.resize(static_cast<size_t>(count));
  if (count > 0 && getgroups(count, savedGroups_.data()) < 0) {
    error_ = errno;
    return;
  }
  std::optional<Account> account = accountOf(uid);
  const std::vector<gid_t> groups = groupsOf(account ? account->name : std::string(), gid);
  if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0) {
    error_ = errno;
    return;
  }
  syscall(SYS_setfsgid, gid);
  syscall(SYS_setfsuid, uid);
  // setfsuid and setfsgid report no failure; asking again shows whether they took.
  if (static_cast<gid_t>(syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != gid ||
      static_cast<uid_t>(syscall(SYS_setfsuid, static_cast<uid_t>(-1))) != uid) {
    restore();
    error_ = EPERM;
  }
}

AsUserGuard::~AsUserGuard() {
  if (error_ == 0) restore();
}

void AsUserGuard::restore() {
  syscall(SYS_setfsuid, savedFsuid_);
  syscall(SYS_setfsgid, savedFsgid_);
  syscall(SYS_setgroups, savedGroups_.size(), savedGroups_.data());
}

}  // namespace platform
