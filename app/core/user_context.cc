#include "app/core/user_context.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include <systemd/sd-login.h>

namespace tvl {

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

std::optional<std::string> homeOf(uid_t uid) {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

class LogindUserContext : public UserContext {
 public:
  bool isRunningAsSystem() override { return geteuid() == 0; }

  std::optional<std::string> consoleUserConfigFolder() override {
    std::optional<uid_t> uid = consoleUid();
    if (!uid) return std::nullopt;
    std::optional<std::string> home = homeOf(*uid);
    if (!home) return std::nullopt;
    // Another account's XDG_CONFIG_HOME cannot be known from here; its default is what counts.
    return *home == "/" ? std::string("/.config") : *home + "/.config";
  }
};

std::atomic<UserContext*> g_installed{nullptr};

}  // namespace

UserContext& userContext() {
  if (UserContext* installed = g_installed.load(std::memory_order_acquire)) return *installed;
  static LogindUserContext* const logind = new LogindUserContext();
  return *logind;
}

void setUserContext(UserContext* context) {
  g_installed.store(context, std::memory_order_release);
}

}  // namespace tvl
