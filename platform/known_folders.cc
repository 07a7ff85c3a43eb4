#include "platform/known_folders.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string_view>
#include <vector>

#include "platform/file_util.h"

namespace platform {
namespace {

// Absolute value of an environment variable without trailing slashes.
std::optional<std::string> absoluteEnv(const char* name) {
  const char* value = getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  std::string path(value);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::optional<std::string> underHome(std::string_view relative) {
  std::optional<std::string> home = homeFolder();
  if (!home) return std::nullopt;
  return internal::joinPath(*home, relative);
}

// Value of `name` (XDG_DOWNLOAD_DIR, ...) in <config>/user-dirs.dirs, $HOME
// standing for `home` (none: no value that starts with $HOME counts). The file
// is shell syntax written by xdg-user-dirs-update: a double-quoted path that is
// absolute or starts with $HOME. The last assignment wins, as when the shell
// sources it.
std::optional<std::string> xdgUserFolder(const std::string& config, const std::optional<std::string>& home,
                                         std::string_view name) {
  std::ifstream file(internal::joinPath(config, "user-dirs.dirs"));
  if (!file) return std::nullopt;
  const std::string key = std::string(name) + "=\"";
  std::optional<std::string> found;
  std::string line;
  while (std::getline(file, line)) {
    std::string_view rest(line);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.substr(0, key.size()) != key) continue;
    rest.remove_prefix(key.size());
    std::string value;
    bool closed = false;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size()) {
        value += rest[++i];
      } else if (rest[i] == '"') {
        closed = true;
        break;
      } else {
        value += rest[i];
      }
    }
    if (!closed) continue;
    constexpr std::string_view kHome = "$HOME";
    if (std::string_view(value).substr(0, kHome.size()) == kHome &&
        (value.size() == kHome.size() || value[kHome.size()] == '/')) {
      if (!home) continue;
      value = value.size() == kHome.size() ? *home : internal::joinPath(*home, value.substr(kHome.size()));
    } else if (value.empty() || value[0] != '/') {
      continue;
    }
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    found = value;
  }
  return found;
}

struct UserDirsName {
  std::string_view key;       // in user-dirs.dirs
  std::string_view fallback;  // under home
};

std::optional<UserDirsName> userDirsName(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::kDownloads:
      return UserDirsName{"XDG_DOWNLOAD_DIR", "Downloads"};
    case KnownFolder::kDesktop:
      return UserDirsName{"XDG_DESKTOP_DIR", "Desktop"};
    case KnownFolder::kDocuments:
      return UserDirsName{"XDG_DOCUMENTS_DIR", "Documents"};
    default:
      return std::nullopt;
  }
}

// This account's folder of user-dirs.dirs, else its English name under home.
std::optional<std::string> userFolder(KnownFolder folder) {
  const UserDirsName name = *userDirsName(folder);
  if (std::optional<std::string> config = knownFolder(KnownFolder::kRoamingAppData)) {
    if (auto path = xdgUserFolder(*config, homeFolder(), name.key)) return path;
  }
  return underHome(name.fallback);
}

std::optional<std::string> realPath(const char* path) {
  char buffer[PATH_MAX];
  if (realpath(path, buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

}  // namespace

std::optional<std::string> homeFolder() {
  if (std::optional<std::string> home = absoluteEnv("HOME")) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* result = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
      result->pw_dir == nullptr || result->pw_dir[0] != '/') {
    return std::nullopt;
  }
  std::string home(result->pw_dir);
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

std::optional<std::string> knownFolder(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::kProgramData:
      if (auto path = absoluteEnv("TOVRELA_PROGRAMDATA")) return path;
      return std::string("/var/lib");
    case KnownFolder::kRoamingAppData:
      if (auto path = absoluteEnv("XDG_CONFIG_HOME")) return path;
      return underHome(".config");
    case KnownFolder::kLocalAppData:
      if (auto path = absoluteEnv("XDG_DATA_HOME")) return path;
      return underHome(".local/share");
    case KnownFolder::kTemp:
      if (auto path = absoluteEnv("TMPDIR")) return path;
      return std::string("/tmp");
    case KnownFolder::kDownloads:
    case KnownFolder::kDesktop:
    case KnownFolder::kDocuments:
      return userFolder(folder);
  }
  return std::nullopt;
}

std::string accountFolder(KnownFolder folder, const std::string& home, const std::string& config_folder) {
  const std::optional<UserDirsName> name = userDirsName(folder);
  if (!name || home.empty()) return "";
  if (!config_folder.empty()) {
    if (auto path = xdgUserFolder(config_folder, home, name->key)) return *path;
  }
  return internal::joinPath(home, name->fallback);
}

std::optional<std::string> executablePath() { return realPath("/proc/self/exe"); }

std::optional<std::string> executableFolder() {
  std::optional<std::string> path = executablePath();
  if (!path) return std::nullopt;
  return internal::parentFolder(*path);
}

std::optional<std::string> moduleFolder(const void* address) {
  Dl_info info;
  struct link_map* map = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) {
    return std::nullopt;
  }
  // The main program's link map has an empty name; dladdr would report argv[0].
  if (map->l_name == nullptr || map->l_name[0] == '\0') return executableFolder();
  std::optional<std::string> path = realPath(map->l_name);
  if (!path) return std::nullopt;
  return internal::parentFolder(*path);
}

std::optional<std::string> runtimeFolder() {
  std::optional<std::string> folder = absoluteEnv("XDG_RUNTIME_DIR");
  if (!folder) folder = "/tmp/tovrela-" + std::to_string(geteuid());
  if (internal::makeFolders(*folder, S_IRWXU) != 0) return std::nullopt;
  struct stat st;
  if (lstat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return std::nullopt;
  // Our own folder with loose permissions (an old umask, a hand-made folder) is tightened.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && chmod(folder->c_str(), S_IRWXU) != 0) return std::nullopt;
  return folder;
}

}  // namespace platform
