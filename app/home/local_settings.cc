#include "app/home/local_settings.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "app/core/app_settings.h"
#include "platform/known_folders.h"

namespace tvl {

namespace {

void writeSettingDword(std::string_view name, uint32_t value) {
  std::unique_ptr<AppSettingsKey> key = openAppSettingsKey(true);
  if (key) key->store->setDword(key->path, name, value);
}

std::string autostartFolder() {
  AppSettingsLocation location;
  if (!appSettingsKeyPath(&location)) return {};
  std::string config = location.userConfigFolder;
  if (config.empty()) {
    std::optional<std::string> folder = platform::knownFolder(platform::KnownFolder::kRoamingAppData);
    if (!folder) return {};
    config = *folder;
  }
  return config + "/autostart";
}

// A real folder, not a link: a host running as root writes into a folder that the user owns,
// and a planted link would send root's write (or removal) elsewhere.
bool isPlainFolder(const std::string& folder, uid_t* owner, gid_t* group) {
  struct stat info;
  if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  *owner = info.st_uid;
  *group = info.st_gid;
  return true;
}

// Creates the folder and its parent when missing; what is created belongs to the owner of the
// parent, so that a host running as root leaves the user's files to the user.
bool ensureFolder(const std::string& folder, uid_t* owner, gid_t* group) {
  const std::string parent = folder.substr(0, folder.find_last_of('/'));
  if (!isPlainFolder(parent, owner, group)) {
    if (mkdir(parent.c_str(), 0700) != 0 || !isPlainFolder(parent, owner, group)) return false;
  }
  if (mkdir(folder.c_str(), 0755) == 0) {
    if (geteuid() == 0 && chown(folder.c_str(), *owner, *group) != 0) return false;
  } else if (errno != EEXIST) {
    return false;
  }
  uid_t folder_owner = 0;
  gid_t folder_group = 0;
  if (!isPlainFolder(folder, &folder_owner, &folder_group)) return false;
  return geteuid() != 0 || folder_owner == *owner;
}

}  // namespace

void writeAllowAccess(bool allow) {
  writeSettingDword("AllowAccess", allow ? 1 : 0);
}

void writeAutoLockOnEnd(bool lock) {
  writeSettingDword("AutoLockOnEnd", lock ? 1 : 0);
}

bool writeSettingString(std::string_view name, const std::string& text) {
  std::unique_ptr<AppSettingsKey> key = openAppSettingsKey(true);
  return key && key->store->setString(key->path, name, text) == 0;
}

std::string launchAtLoginEntryPath() {
  const std::string folder = autostartFolder();
  return folder.empty() ? std::string() : folder + "/Tovrela.desktop";
}

bool launchAtLoginEnabled() {
  const std::string path = launchAtLoginEntryPath();
  struct stat info;
  return !path.empty() && lstat(path.c_str(), &info) == 0;
}

std::string launchAtLoginExec(const std::string& program) {
  // Inside a quoted argument the desktop-entry rules escape ", `, $ and \ with a backslash, and
  // the string value escapes the backslash once more.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '\n' || c == '\r') {
      quoted += ' ';
    } else {
      quoted += c;
    }
  }
  return quoted + "\" --host";
}

bool setLaunchAtLogin(bool enable) {
  const std::string path = launchAtLoginEntryPath();
  if (path.empty()) return false;
  bool ok = false;
  if (!enable) {
    uid_t owner = 0;
    gid_t group = 0;
    const std::string folder = path.substr(0, path.find_last_of('/'));
    struct stat info;
    if (lstat(folder.c_str(), &info) != 0 && errno == ENOENT) {
      ok = true;
    } else if (isPlainFolder(folder, &owner, &group)) {
      ok = unlink(path.c_str()) == 0 || errno == ENOENT;
    }
  } else {
    std::optional<std::string> program = platform::executablePath();
    uid_t owner = 0;
    gid_t group = 0;
    if (program && ensureFolder(path.substr(0, path.find_last_of('/')), &owner, &group)) {
      const std::string text = "[Desktop Entry]\nType=Application\nName=Tovrela\nExec=" + launchAtLoginExec(*program) +
                               "\nX-GNOME-Autostart-enabled=true\n";
      const std::string temp = path + ".tmp";
      // O_NOFOLLOW and O_EXCL: a link planted in the user's folder is never written through.
      unlink(temp.c_str());
      const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (ok && geteuid() == 0) ok = fchown(fd, owner, group) == 0;
        ok = close(fd) == 0 && ok;
        ok = ok && rename(temp.c_str(), path.c_str()) == 0;
        if (!ok) unlink(temp.c_str());
      }
    }
  }
  if (ok) writeSettingDword("LoginStart", enable ? 1 : 0);
  return ok;
}

std::string trimWhitespace(std::string_view text) {
  const char* kWhite = " \t\r\n";
  const size_t first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kWhite);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace tvl
