// The application's plain-text log, app.log in the log folder.
//
// Every module writes its diagnostic lines through appLog. Each line is the local time in
// brackets, "[host] " in the host instance, the caller's bytes and CR LF. The header and the body
// are two appends of their own, so lines of concurrent writers may interleave between the two but
// never inside either. The file is opened once per process; when that fails, logging stays off.
#ifndef APP_CORE_APP_LOG_H_
#define APP_CORE_APP_LOG_H_

#include <time.h>

#include <string>
#include <string_view>

namespace tvl {

// The configured log folder unchanged; else <LocalAppData>/Tovrela/logs, created with its
// parents; else <executable folder>/logs. Also the library's log folder.
std::string logDirectory();
std::string appLogFolder();

// Any thread.
void appLog(std::string_view message);
// The same for sinks that take a plain C function.
void appLogText(const char* message);
// The transfer module's hook: "[transfer] " + message.
void logTransfer(std::string_view message);

// "[YYYY-MM-DD hh:mm:ss] " followed by "[host] " in host mode.
std::string formatAppLogHeader(const struct tm& local_time, bool host_mode);

// One open app.log. write() may be called from any thread.
class AppLogFile {
 public:
  // Creates `folder` (its last level only) and opens app.log there for appending; the file is
  // invalid when either fails.
  explicit AppLogFile(const std::string& folder);
  ~AppLogFile();
  AppLogFile(const AppLogFile&) = delete;
  AppLogFile& operator=(const AppLogFile&) = delete;

  bool valid() const { return fd_ >= 0; }
  void write(std::string_view message, const struct tm& local_time, bool host_mode);

 private:
  int fd_ = -1;
};

}  // namespace tvl

#endif  // APP_CORE_APP_LOG_H_
