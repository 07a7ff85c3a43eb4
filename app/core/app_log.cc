#include "app/core/app_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "app/core/app_config.h"
#include "app/core/app_mode.h"
#include "app/core/app_settings.h"
#include "platform/known_folders.h"

namespace tvl {

namespace {

// mkdir -p; true when the folder exists afterwards.
bool makeFolderTree(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return mkdir(path.c_str(), 0777) == 0 || errno == EEXIST;
}

void writeIgnoringErrors(int fd, const char* data, size_t size) {
  // One write per call keeps each call a single append; a failed write is dropped.
  ssize_t rc;
  do {
    rc = ::write(fd, data, size);
  } while (rc < 0 && errno == EINTR);
}

AppLogFile* processLog() {
  static std::once_flag opened;
  static AppLogFile* file = nullptr;
  std::call_once(opened, [] { file = new AppLogFile(logDirectory()); });
  return file;
}

}  // namespace

std::string logDirectory() {
  const std::string& configured = appConfig().logDir;
  if (!configured.empty()) return configured;
  if (std::optional<std::string> local = platform::knownFolder(platform::KnownFolder::kLocalAppData)) {
    std::string folder = *local + "/Tovrela/logs";
    makeFolderTree(folder);
    return folder;
  }
  return executableDirectory() + "/logs";
}

std::string appLogFolder() {
  return logDirectory();
}

std::string formatAppLogHeader(const struct tm& local_time, bool host_mode) {
  char header[40];
  int length = snprintf(header, sizeof(header), "[%04d-%02d-%02d %02d:%02d:%02d] %s", local_time.tm_year + 1900,
                        local_time.tm_mon + 1, local_time.tm_mday, local_time.tm_hour, local_time.tm_min,
                        local_time.tm_sec, host_mode ? "[host] " : "");
  if (length < 0) return std::string();
  return std::string(header, std::min(static_cast<size_t>(length), sizeof(header) - 1));
}

AppLogFile::AppLogFile(const std::string& folder) {
  if (folder.empty()) return;
  if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return;
  std::string path = folder + "/app.log";
  fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}

AppLogFile::~AppLogFile() {
  if (fd_ >= 0) close(fd_);
}

void AppLogFile::write(std::string_view message, const struct tm& local_time, bool host_mode) {
  if (fd_ < 0) return;
  std::string header = formatAppLogHeader(local_time, host_mode);
  writeIgnoringErrors(fd_, header.data(), header.size());
  std::string body(message);
  body += "\r\n";
  writeIgnoringErrors(fd_, body.data(), body.size());
}

void appLog(std::string_view message) {
  AppLogFile* file = processLog();
  if (!file->valid()) return;
  time_t now = time(nullptr);
  struct tm local_time;
  localtime_r(&now, &local_time);
  file->write(message, local_time, isHostMode());
}

void appLogText(const char* message) {
  appLog(message ? std::string_view(message) : std::string_view());
}

void logTransfer(std::string_view message) {
  std::string line = "[transfer] ";
  line += message;
  appLog(line);
}

}  // namespace tvl
