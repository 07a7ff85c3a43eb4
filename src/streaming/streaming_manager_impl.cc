/*
 * Writes log lines to a local file and decides whether that file is open and from which severity
 * it records. LogManager owns at most one FileLogSinkImpl and registers it with WebRTC's
 * rtc::LogMessage, which hands it the lines. The on/off choice has a fixed precedence: the
 * application's call, then the internal configuration, then the remote settings. LogManager's
 * mutex_ guards the settings and the sink pointer, while the sink has a lock of its own for the
 * stream, so LogManager can log while holding mutex_. The sink must be unregistered before it is
 * destroyed.
 */
#include "streaming/streaming_manager_impl.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "internal/sdk_runtime.h"
#include "streaming/internal_config.h"

namespace halvo {
namespace {

// Local time "%Y-%m-%d %H:%M:%S.mmm" (`fileName`: "%Y%m%d_%H%M%S_mmm").
std::string localTimestamp(bool fileName) {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char text[32];
  const size_t length = strftime(text, sizeof(text), fileName ? "%Y%m%d_%H%M%S" : "%Y-%m-%d %H:%M:%S", &local);
  char millis[8];
  // Microseconds are cut to milliseconds and padded to three digits: 45678 gives 45 and then
  // ".045".
  snprintf(millis, sizeof(millis), fileName ? "_%03d" : ".%03d", static_cast<int>(now.tv_usec / 1000));
  return std::string(text, length) + millis;
}

const char* levelName(rtc::LoggingSeverity severity) {
  switch (severity) {
    case rtc::LS_VERBOSE:
      return "VERBOSE";
    case rtc::LS_INFO:
      return "INFO";
    case rtc::LS_WARNING:
      return "WARN";
    case rtc::LS_ERROR:
      return "ERROR";
    case rtc::LS_NONE:
      return "NONE";
    default:
      return "UNKNOWN";
  }
}

// Every folder along the path; existing ones are fine.
void ensureDirectory(const std::string& dir) {
  // Starts at 1 to skip a leading slash. For "/a/b" the loop makes "/a" and the call after it
  // makes "/a/b". Results of mkdir are not checked; a folder that could not be made shows up when
  // the file fails to open.
  for (size_t i = 1; i < dir.size(); ++i) {
    if (dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
  }
  if (!dir.empty()) mkdir(dir.c_str(), 0755);
}

}  // namespace

// A failed open does not throw; the caller has to ask fileOpen(). Milliseconds and the process id
// in the name keep processes that share a folder from writing to the same file.
FileLogSinkImpl::FileLogSinkImpl(const std::string& dir, uint64_t maxFileBytes)
    : logDir_(dir), maxFileBytes_(maxFileBytes) {
  ensureDirectory(dir);
  currentPath_ = dir + "/tovrela_" + localTimestamp(true) + "_" + std::to_string(getpid()) + ".log";
  stream_.open(currentPath_, std::ios::out | std::ios::app | std::ios::binary);
  fileOpen_ = stream_.is_open();
  if (fileOpen_) {
    const std::string rule(40, '=');
    stream_ << rule << "\nHalvoSDK Log File\nCreated: " << localTimestamp(false) << "\n" << rule << "\n\n";
    stream_.flush();
  }
}

FileLogSinkImpl::~FileLogSinkImpl() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_.is_open()) {
    stream_.flush();
    stream_.close();
  }
}

std::string FileLogSinkImpl::currentPath() {
  std::lock_guard<std::mutex> lock(mutex_);
  return currentPath_;
}

void FileLogSinkImpl::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_.is_open()) stream_.flush();
}

void FileLogSinkImpl::OnLogMessage(const std::string& message) {
  OnLogMessage(message, rtc::LS_INFO);
}

// The line is built before the lock is taken, so formatting does not hold up other threads. A
// limit of 0 means no limit. With a limit of 1048576 and the file at 1048500, a 100-byte line is
// dropped, while a later one of 76 bytes still fits.
void FileLogSinkImpl::OnLogMessage(const std::string& message, rtc::LoggingSeverity severity) {
  std::string line = "[" + localTimestamp(false) + "] [" + levelName(severity) + "] " + message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stream_.is_open()) return;
  // One file for now: past its size limit the file keeps what it has.
  if (maxFileBytes_ > 0 && static_cast<uint64_t>(stream_.tellp()) + line.size() > maxFileBytes_) return;
  stream_ << line;
  // Warnings and errors leave the stream's buffer at once, so they survive a crash of the process;
  // lesser lines may wait there until flush().
  if (severity >= rtc::LS_WARNING) stream_.flush();
}

LogManager& LogManager::instance() {
  // Allocated and not deleted, so code that logs while static objects are being destroyed still
  // finds a live manager.
  static LogManager* manager = new LogManager();
  return *manager;
}

rtc::LoggingSeverity LogManager::currentWebRtcSeverity() {
  int32_t level;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    level = level_;
  }
  return consoleSeverity(level);
}

// Unless the configuration turns the console on, it shows errors at most. LS_INFO becomes LS_ERROR
// with the console off and stays LS_INFO with it on; LS_NONE lies above LS_ERROR and is kept
// either way.
rtc::LoggingSeverity LogManager::consoleSeverity(int level) {
  const bool console = InternalConfig::instance().getBool("log", "console").value_or(false);
  return static_cast<rtc::LoggingSeverity>(console || level > rtc::LS_ERROR ? level : rtc::LS_ERROR);
}

void LogManager::setLogLevel(int level) {
  std::lock_guard<std::mutex> lock(mutex_);
  applyLogLevel(level);
}

void LogManager::setLocalLogEnabled(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  // From here on neither the configuration nor the remote settings change the switch.
  local_log_user_decided_ = true;
  applyLocalLogEnabled(on);
}

// Needs mutex_ held, as its callers do. It also runs for a remote level, so after that too
// openFileLog() keeps this level instead of reading the configured one.
void LogManager::applyLogLevel(int level) {
  level_ = level;
  level_set_by_app_ = true;
  if (sink_) {
    // The severity is given at registration, so a new level means removing the sink and adding it
    // again.
    rtc::LogMessage::RemoveLogToStream(sink_.get());
    rtc::LogMessage::AddLogToStream(sink_.get(), static_cast<rtc::LoggingSeverity>(level_));
  }
  rtc::LogMessage::LogToDebug(consoleSeverity(level_));
}

int LogManager::getLogLevel() {
  std::lock_guard<std::mutex> lock(mutex_);
  return level_;
}

// 1 is on, 2 is off by decision of the application or the configuration, and 0 is off with no such
// decision, which leaves the remote settings free to turn it on.
int LogManager::localLogState() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (local_log_enabled_) return 1;
  return local_log_user_decided_ || local_log_file_decided_ ? 2 : 0;
}

bool LogManager::isLocalLogEnabled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return local_log_enabled_;
}

std::string LogManager::logDirectory() {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_dir_;
}

void LogManager::setLogToStderr(bool on) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    log_to_stderr_ = on;
  }
  rtc::LogMessage::SetLogToStderr(on);
}

// Remembers the folder and size even when local logging is off, so that applyLocalLogEnabled() can
// open the file later. Being switched off is not a failure: false comes back just when
// openFileLog() fails.
bool LogManager::initFileLogging(const std::string& dir, int maxFileSizeMb) {
  const std::optional<bool> enabled = InternalConfig::instance().getLogSettings();
  std::lock_guard<std::mutex> lock(mutex_);
  file_logging_requested_ = true;
  log_dir_ = dir;
  max_file_size_mb_ = maxFileSizeMb;
  if (enabled.has_value() && !local_log_user_decided_) {
    local_log_file_decided_ = true;
    local_log_enabled_ = *enabled;
    RTC_LOG(LS_WARNING) << "Logger: local file logging " << (*enabled ? "ENABLED" : "disabled")
                        << " by halvo_sdk_internal.json [log]";
  }
  if (local_log_enabled_) return openFileLog(dir, maxFileSizeMb);
  RTC_LOG(LS_WARNING) << "Logger: file logging skipped (local log off)";
  return true;
}

// Needs mutex_ held. The new file is opened before the current one is given up, so a folder that
// cannot be used leaves the running log as it was.
bool LogManager::openFileLog(const std::string& requested, int maxFileSizeMb) {
  internal::SdkRuntime::instance();
  std::string dir = requested;
  if (dir.empty()) {
    // The replacement folder is not stored in log_dir_, so logDirectory() still returns the empty
    // string that was passed.
    dir = sdkModuleDirectory();
    if (dir.empty()) return false;
    RTC_LOG(LS_WARNING) << "StreamingManager: empty log dir → using SDK module dir " << dir;
  }
  std::unique_ptr<FileLogSinkImpl> fresh;
  // The same folder keeps the present sink, along with its file and size limit.
  if (!sink_ || sink_->logDir() != dir) {
    // The cast comes before the multiplication because 2048 MB is already 2147483648 bytes, too
    // much for a 32-bit int.
    fresh = std::make_unique<FileLogSinkImpl>(dir, static_cast<uint64_t>(maxFileSizeMb) * 1048576);
    if (!fresh->fileOpen()) {
      RTC_LOG(LS_ERROR) << "StreamingManager: cannot open log file in " << dir
                        << (sink_ ? ", keeping current log " + sink_->currentPath() : std::string());
      return false;
    }
  }
  std::string levelText = "(app)";
  // The configured level counts as long as applyLogLevel() has not run; missing or unknown text
  // means warning.
  if (!level_set_by_app_) {
    levelText = InternalConfig::instance().getString("log", "level").value_or("warning");
    level_ = parseLogLevel(levelText, rtc::LS_WARNING);
  }
  // rtc::LogMessage holds a plain pointer, and the assignment below destroys the old sink, so it
  // has to be unregistered first.
  if (sink_) rtc::LogMessage::RemoveLogToStream(sink_.get());
  if (fresh) sink_ = std::move(fresh);
  rtc::LogMessage::AddLogToStream(sink_.get(), static_cast<rtc::LoggingSeverity>(level_));
  rtc::LogMessage::LogToDebug(consoleSeverity(level_));
  internal::SdkRuntime::instance().setFileLoggingStop([] { LogManager::instance().stopFileLogging(); });
  RTC_LOG(LS_WARNING) << "StreamingManager: file log level = " << levelText;
  return true;
}

// Takes mutex_ itself, so it must not be called with the lock held. The sink is moved out and
// destroyed after the lock is released, which keeps the closing of the file outside it.
void LogManager::stopFileLogging() {
  std::unique_ptr<FileLogSinkImpl> sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sink_) return;
    rtc::LogMessage::RemoveLogToStream(sink_.get());
    sink = std::move(sink_);
  }
}

std::string LogManager::currentLogFilePath() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sink_ ? sink_->currentPath() : std::string();
}

void LogManager::flush(int /*timeoutMs*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sink_) sink_->flush();
}

// A local decision blocks the whole call, the level included. The level is applied just when
// logging is being turned on, and an unchanged one is skipped so that it is not marked as set.
void LogManager::applyRemoteLogSettings(bool persist, const std::string& level_text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (local_log_user_decided_ || local_log_file_decided_) return;
  if (persist && !level_text.empty()) {
    const int level = parseLogLevel(level_text, rtc::LS_INFO);
    if (level != level_) applyLogLevel(level);
  }
  applyLocalLogEnabled(persist);
}

// Needs mutex_ held. Asking for the present state does nothing, so an open file is not reopened.
void LogManager::applyLocalLogEnabled(bool on) {
  if (on == local_log_enabled_) return;
  local_log_enabled_ = on;
  // Switching on opens the log only once the application asked for file logging; switching off
  // closes it.
  if (on) {
    if (file_logging_requested_ && !sink_ && !log_dir_.empty()) {
      openFileLog(log_dir_, max_file_size_mb_);
      RTC_LOG(LS_WARNING) << "Logger: local file logging ENABLED";
    }
    return;
  }
  if (sink_) {
    rtc::LogMessage::RemoveLogToStream(sink_.get());
    sink_.reset();
  }
  // The sink is already gone, so this line does not reach the file.
  RTC_LOG(LS_WARNING) << "Logger: local file logging DISABLED";
}

// The match is exact and lower case: "Warning" gives default_level. "none" maps to LS_ERROR, so
// errors are still logged.
int parseLogLevel(const std::string& text, int default_level) {
  if (text == "verbose") return rtc::LS_VERBOSE;
  if (text == "info") return rtc::LS_INFO;
  if (text == "warning") return rtc::LS_WARNING;
  if (text == "error" || text == "none") return rtc::LS_ERROR;
  return default_level;
}

}  // namespace halvo
