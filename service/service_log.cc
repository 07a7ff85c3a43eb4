#include "service/service_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>

#include "platform/known_folders.h"

namespace tvl {
namespace {

std::mutex log_mutex;
int log_fd = -1;          // guarded by log_mutex
std::string log_path;     // guarded by log_mutex

// The longest prefix of `text` within `limit` bytes that does not end inside a UTF-8 sequence.
std::string_view cutAtCharacter(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

bool openServiceLog(const std::string& folder) {
  std::string where = folder;
  if (where.empty()) {
    std::optional<std::string> program_folder = platform::executableFolder();
    if (!program_folder) return false;
    where = *program_folder + "/logs";
  }
  if (mkdir(where.c_str(), 0755) != 0 && errno != EEXIST) {
    closeServiceLog();
    return false;
  }
  const std::string path = where + "/tovrelasvc.log";
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  std::lock_guard<std::mutex> lock(log_mutex);
  if (log_fd >= 0) close(log_fd);
  log_fd = fd;
  log_path = fd >= 0 ? path : std::string();
  return fd >= 0;
}

void closeServiceLog() {
  std::lock_guard<std::mutex> lock(log_mutex);
  if (log_fd >= 0) close(log_fd);
  log_fd = -1;
  log_path.clear();
}

std::string serviceLogPath() {
  std::lock_guard<std::mutex> lock(log_mutex);
  return log_path;
}

std::string formatServiceLogLine(const struct tm& local_time, int milliseconds, std::string_view message) {
  char header[64];
  snprintf(header, sizeof(header), "[%04d-%02d-%02d %02d:%02d:%02d.%03d] ", local_time.tm_year + 1900,
           local_time.tm_mon + 1, local_time.tm_mday, local_time.tm_hour, local_time.tm_min, local_time.tm_sec,
           milliseconds);
  std::string line(header);
  line += cutAtCharacter(message, kMaxServiceLogMessage);
  line += "\r\n";
  return line;
}

void serviceLogText(const char* text) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local_time;
  localtime_r(&now.tv_sec, &local_time);
  const std::string line =
      formatServiceLogLine(local_time, static_cast<int>(now.tv_usec / 1000), text ? text : "");
  std::lock_guard<std::mutex> lock(log_mutex);
  if (log_fd < 0) return;
  ssize_t ignored = write(log_fd, line.data(), line.size());
  (void)ignored;
}

void serviceLog(const char* format, ...) {
  char message[kMaxServiceLogMessage * 2 + 1];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(message, sizeof(message), format, arguments);
  va_end(arguments);
  serviceLogText(message);
}

}  // namespace tvl
