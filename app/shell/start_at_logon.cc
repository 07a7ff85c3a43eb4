#include "app/shell/start_at_logon.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "app/core/app_log.h"
#include "app/core/app_settings.h"
#include "app/home/local_settings.h"
#include "platform/known_folders.h"

namespace tvl {

namespace {

constexpr char kHostSuffix[] = "--host";

// The quoted program and a space: launchAtLoginExec's form without its option.
std::string quotedProgram(const std::string& program) {
  std::string exec = launchAtLoginExec(program);
  return exec.substr(0, exec.size() - (sizeof(kHostSuffix) - 1));
}

bool equalNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The Exec value of the entry; nullopt when the entry cannot be read or has none.
std::optional<std::string> readExec(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("Exec=", 0) == 0) return line.substr(5);
  }
  return std::nullopt;
}

bool plainFolder(const std::string& folder) {
  struct stat info;
  return lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool ensureFolder(const std::string& folder) {
  if (plainFolder(folder)) return true;
  const size_t slash = folder.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return false;
  if (!ensureFolder(folder.substr(0, slash))) return false;
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return plainFolder(folder);
}

bool writeEntry(const std::string& path, const std::string& command) {
  const std::string folder = path.substr(0, path.find_last_of('/'));
  if (!ensureFolder(folder)) return false;
  const std::string text =
      "[Desktop Entry]\nType=Application\nName=Tovrela\nExec=" + command + "\nX-GNOME-Autostart-enabled=true\n";
  const std::string temp = path + ".tmp";
  unlink(temp.c_str());
  // A link planted in place of the temporary file is never written through.
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

}  // namespace

std::string startAtLogonCommand(const std::string& program) { return quotedProgram(program) + "--minimized"; }

bool syncStartAtLogonEntry(const std::string& program, const std::string& entry_path, bool enabled) {
  if (program.empty() || entry_path.empty()) return false;
  if (!enabled) {
    const std::string folder = entry_path.substr(0, entry_path.find_last_of('/'));
    if (!plainFolder(folder)) return false;
    return unlink(entry_path.c_str()) == 0;
  }
  const std::string command = startAtLogonCommand(program);
  const std::optional<std::string> exec = readExec(entry_path);
  if (exec && (equalNoCase(*exec, command) || equalNoCase(*exec, quotedProgram(program) + kHostSuffix))) {
    return false;
  }
  if (!writeEntry(entry_path, command)) return false;
  appLog("login start registered: " + command);
  return true;
}

void syncStartAtLogon() {
  const std::optional<std::string> program = platform::executablePath();
  if (!program) return;
  syncStartAtLogonEntry(*program, launchAtLoginEntryPath(), readSettingBool("LoginStart", true));
}

}  // namespace tvl
