#ifndef TOVRELA_SRC_RUNTIME_LOG_MANAGER_H_
#define TOVRELA_SRC_RUNTIME_LOG_MANAGER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "rtc_base/logging.h"
#include "runtime/file_log_sink.h"

namespace halvo {

// The process-wide logging state of the library: the SDK log level (the stack's severities,
// 0 VERBOSE .. 4 NONE; WARNING until someone sets it) and what that level means for the stack's own
// debug output, the local-log switch with who decided it, the log directory and size limit, and
// the one file sink. Every method may be called from any thread; one mutex serialises them.
class LogManager {
 public:
  // Created on first use, never destroyed.
  static LogManager& instance();

  // The stack's debug-output severity for the current level: the level itself when [log].console
  // of the internal configuration is true or the level is above ERROR, else ERROR.
  rtc::LoggingSeverity currentWebRtcSeverity();

  int getLogLevel();
  // Stores the level (a stack severity) as the application's choice, moves an open file log to it
  // and sets the stack's debug output to the matching severity.
  void setLogLevel(int level);
  // The application's decision about local file logging; it wins over the remote settings.
  void setLocalLogEnabled(bool on);
  // 1 when local file logging is on; 2 when it is off because the application or the internal
  // configuration turned it off; 0 when it is off and nobody decided.
  int localLogState();
  bool isLocalLogEnabled();
  // The directory file logging writes to; empty while none is configured.
  std::string logDirectory();

  // Whether the stack also writes its log to standard error.
  void setLogToStderr(bool on);
  // Records the directory and size limit (MiB) of the library's file log and, while local
  // logging is on, opens the log there (an empty directory means the library's own folder).
  // False when the log cannot be opened; true when it was opened or local logging is off.
  bool initFileLogging(const std::string& dir, int maxFileSizeMb);
  // Unregisters and closes the file log; the recorded directory and switches stay.
  void stopFileLogging();
  // Path of the open log file; empty without one.
  std::string currentLogFilePath();
  // Asks the file log to write what it holds and waits up to `timeoutMs` for it (0: no wait).
  void flush(int timeoutMs = 1000);

  // The remote configuration's persistence switch and level text ("verbose", "info", "warning",
  // "error", "none"; anything else means info). Ignored once the application or the internal
  // configuration decided about local logging.
  void applyRemoteLogSettings(bool persist, const std::string& level_text);

 protected:
  // Only `instance` makes the library's object; tests derive to get one of their own.
  LogManager() = default;
  // Unregisters and closes the file log (only test objects are ever destroyed).
  ~LogManager();

 private:

  // The stack's debug-output severity for `level`: the level itself when [log].console of the
  // internal configuration is true or the level is above ERROR, else ERROR.
  static rtc::LoggingSeverity consoleSeverity(int level);

  // mutex_ held.
  void applyLogLevel(int level);
  // mutex_ held.
  void applyLocalLogEnabled(bool on);
  // mutex_ held.
  bool openFileLog(const std::string& dir, int maxFileSizeMb);

  std::mutex mutex_;  // guards everything below
  int32_t level_ = rtc::LS_WARNING;
  bool level_set_by_app_ = false;
  bool local_log_enabled_ = false;
  bool local_log_user_decided_ = false;
  bool local_log_file_decided_ = false;
  std::string log_dir_;
  int max_file_size_mb_ = 5;
  bool file_logging_requested_ = false;
  bool log_to_stderr_ = true;
  std::unique_ptr<FileLogSinkImpl> sink_;
};

// "verbose" 0, "info" 1, "warning" 2, "error" 3, "none" 3 (errors are still written), else
// `default_level`.
int parseLogLevel(const std::string& text, int default_level);

}  // namespace halvo

#endif  // TOVRELA_SRC_RUNTIME_LOG_MANAGER_H_
