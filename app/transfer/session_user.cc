#include "app/transfer/session_user.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "app/core/app_settings.h"
#include "app/transfer/transfer_util.h"
#include "platform/known_folders.h"
#include "platform/user_context.h"

namespace tvl {

bool runsAsLocalSystem() { return isRunningAsSystem(); }

std::optional<SessionUser> sessionUser() {
  SessionUser user;
  if (!runsAsLocalSystem()) {
    user.uid = geteuid();
    user.gid = getegid();
    if (const char* home = getenv("HOME"); home != nullptr && home[0] == '/') {
      user.home = home;
    } else {
      std::vector<char> buffer(16384);
      struct passwd entry;
      struct passwd* found = nullptr;
      if (getpwuid_r(user.uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        user.home = found->pw_dir;
      }
    }
    user.configFolder = platform::knownFolder(platform::KnownFolder::kRoamingAppData).value_or("");
    return user;
  }
  const std::optional<std::string> config = platform::userContext().consoleUserConfigFolder();
  if (!config || config->empty()) return std::nullopt;
  user.configFolder = *config;
  user.home = parentFolderOf(*config);
  struct stat st;
  if (user.home.empty() || stat(user.home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  user.uid = st.st_uid;
  user.gid = st.st_gid;
  user.switchIds = user.uid != geteuid();
  return user;
}

AsSessionUser::AsSessionUser(const std::optional<SessionUser>& user) {
  if (user && user->switchIds) guard_.emplace(user->uid, user->gid);
}

AsSessionUser::~AsSessionUser() = default;

}  // namespace tvl
