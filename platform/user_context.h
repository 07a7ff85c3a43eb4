// Whom a root process acts for: the user at the console.
//
// The host started by the host service runs as root, in place of LocalSystem. It must read and
// write the settings of the user at the console, start programs in that user's X session and
// touch files with that user's rights; logind says who that user is and where the session is.
// Kept behind an interface (and, for the session, a description file named by
// TOVRELA_CONSOLE_SESSION_FILE) so that tests can play root with a console user of their own.
#ifndef PLATFORM_USER_CONTEXT_H_
#define PLATFORM_USER_CONTEXT_H_

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Methods may be called from any thread.
class UserContext {
 public:
  virtual ~UserContext() = default;

  // The process runs as root: the role LocalSystem has for the host started by the service.
  virtual bool isRunningAsSystem() = 0;

  // Config folder (<home>/.config) of the console user: the user of the login session the process
  // belongs to, else of the active session on seat0 (the described one when a session
  // description file is named). Nullopt when nobody is signed in there.
  virtual std::optional<std::string> consoleUserConfigFolder() = 0;
};

// The process's context: logind's unless a test installed another.
UserContext& userContext();

// Installs `context` (not owned; it must outlive its use); null restores the logind one.
void setUserContext(UserContext* context);

// The console session: the active session of seat0.
struct ConsoleSession {
  std::string id;  // logind's session id
  uid_t uid = 0;
  gid_t gid = 0;
  std::string userName;  // empty when the account has no password entry
  std::string home;
  std::string type;        // "x11", "wayland", "tty", ...
  std::string display;     // DISPLAY; empty when the session has no X11 display
  std::string xauthority;  // XAUTHORITY of the session leader; may be empty
  std::string runtimeDir;  // XDG_RUNTIME_DIR of the user; may be empty
  pid_t leader = 0;
};

// Names the session description file that replaces logind (tests). Its lines are key=value:
// id, uid, gid, type, display, xauthority, runtime_dir, home, leader; id and uid are required.
// Whatever the file leaves out comes from the password database and the leader's environment.
inline constexpr char kConsoleSessionFileVariable[] = "TOVRELA_CONSOLE_SESSION_FILE";

// The session now at the console, nullopt when there is none. Any thread.
std::optional<ConsoleSession> consoleSession();

// Variable `name` from the environment of process `pid` (/proc/<pid>/environ); empty when unset
// or unreadable.
std::string environmentOf(pid_t pid, const std::string& name);

// Becomes readable when the set of sessions may have changed (an sd-login monitor, or the
// description file's folder being written). Owned by one thread.
class ConsoleMonitor {
 public:
  // nullptr when no monitor can be set up.
  static std::unique_ptr<ConsoleMonitor> create();
  virtual ~ConsoleMonitor() = default;
  virtual int fd() const = 0;
  // Takes what made fd() readable, so that the next change makes it readable again.
  virtual void flush() = 0;
};

// A program started in the console session: in a new session and process group of its own
// (pgid = pid, so the group can be killed as a whole), with the caller's environment plus the
// session's DISPLAY, XAUTHORITY and XDG_RUNTIME_DIR (NOTIFY_SOCKET is not passed on), no shell
// and no inherited descriptors. As root (`as_user` false) or as the session's user, with that
// user's groups, HOME, USER and LOGNAME, in that user's home folder.
struct SessionLaunch {
  std::vector<std::string> argv;  // argv[0] is the program's path
  bool asUser = false;
  int stdoutFd = -1;  // when set, the program's standard output (e.g. a pipe's write end)
};

// 0 with `pid` set; else the errno value of the failed fork, credential change or exec.
int launchInSession(const ConsoleSession& session, const SessionLaunch& launch, pid_t* pid);

// While it lives, the calling thread (only it) touches files as `uid`/`gid` with that user's
// supplementary groups: files it creates belong to the user and the user's permissions apply,
// without root's override. Uses the raw setfsuid, setfsgid and setgroups system calls, since
// glibc's wrappers change every thread of the process. Needs root; owned by the thread that made
// it, which must not start another guard meanwhile.
class AsUserGuard {
 public:
  AsUserGuard(uid_t uid, gid_t gid);
  explicit AsUserGuard(const ConsoleSession& session) : AsUserGuard(session.uid, session.gid) {}
  ~AsUserGuard();
  AsUserGuard(const AsUserGuard&) = delete;
  AsUserGuard& operator=(const AsUserGuard&) = delete;

  // 0 once the thread acts as the user; else the errno value, and the thread is unchanged.
  int error() const { return error_; }
  bool active() const { return error_ == 0; }

 private:
  void restore();

  int error_ = 0;
  uid_t savedFsuid_ = 0;
  gid_t savedFsgid_ = 0;
  std::vector<gid_t> savedGroups_;
};

}  // namespace platform

#endif  // PLATFORM_USER_CONTEXT_H_
