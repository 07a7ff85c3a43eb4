/*
 * Keeps one log level and one file sink in step with the application, the internal configuration
 * and the remote settings. Public methods take mutex_ and hand the work to the apply... and
 * openFileLog helpers, which expect it to be held already; the mutex is not recursive, so a helper
 * must not call a public method. An explicit decision about local logging, by the application or
 * the internal configuration, shuts out the remote settings. The sink is registered with the stack
 * by raw pointer, so each path that destroys it unregisters it first.
 */
#include "runtime/log_manager.h"

#include <system_error>

#include "internal/sdk_runtime.h"
#include "runtime/internal_config.h"

namespace halvo {

LogManager& LogManager::instance() {
  static LogManager* manager = new LogManager();
  return *manager;
}

LogManager::~LogManager() { stopFileLogging(); }

rtc::LoggingSeverity LogManager::currentWebRtcSeverity() {
  int32_t level;
  {
    // Only the copy of level_ needs the lock; the configuration lookup in consoleSeverity runs
    // after it is released.
    std::lock_guard<std::mutex> lock(mutex_);
    level = level_;
  }
  return consoleSeverity(level);
}

rtc::LoggingSeverity LogManager::consoleSeverity(int level) {
  const bool console = InternalConfig::instance().getBool("log", "console").value_or(false);
  // With console off, level 1 (info) gives 3 (error), while 4 (none) stays 4, so a fully silenced
  // stack is not turned back up to errors. With console on, 1 stays 1.
  return static_cast<rtc::LoggingSeverity>(console || level > rtc::LS_ERROR ? level : rtc::LS_ERROR);
}

void LogManager::setLogLevel(int level) {
  std::lock_guard<std::mutex> lock(mutex_);
  applyLogLevel(level);
}

void LogManager::setLocalLogEnabled(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded even when the switch does not change, since the decision itself is what stops later
  // remote settings and the internal configuration from overriding it.
  local_log_user_decided_ = true;
  applyLocalLogEnabled(on);
}

void LogManager::applyLogLevel(int level) {
  level_ = level;
  // Set for a remote level too, because applyRemoteLogSettings comes through here. From then on
  // openFileLog keeps level_ instead of reading the configured level.
  level_set_by_app_ = true;
  if (sink_) {
    // The stack takes a sink's severity at registration, so changing it means removing the sink
    // and adding it again.
    rtc::LogMessage::RemoveLogToStream(sink_.get());
    rtc::LogMessage::AddLogToStream(sink_.get(), static_cast<rtc::LoggingSeverity>(level_));
  }
  rtc::LogMessage::LogToDebug(consoleSeverity(level_));
}

int LogManager::getLogLevel() {
  std::lock_guard<std::mutex> lock(mutex_);
  return level_;
}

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

bool LogManager::initFileLogging(const std::string& dir, int maxFileSizeMb) {
  const std::optional<bool> enabled = InternalConfig::instance().getLogSettings();
  std::lock_guard<std::mutex> lock(mutex_);
  file_logging_requested_ = true;
  log_dir_ = dir;
  max_file_size_mb_ = maxFileSizeMb;
  // The configuration counts only when it states a value and the application has not decided.
  // Without a value, the switch keeps its current state.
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

bool LogManager::openFileLog(const std::string& requested, int maxFileSizeMb) {
  internal::SdkRuntime::instance();
  std::string dir = requested;
  if (dir.empty()) {
    dir = sdkModuleDirectory();
    if (dir.empty()) return false;
    RTC_LOG(LS_WARNING) << "StreamingManager: empty log dir → using SDK module dir " << dir;
  }
  std::unique_ptr<FileLogSinkImpl> fresh;
  // A sink already writing to this directory is kept and merely registered again below. Otherwise
  // the new one is built beside the old, so a failure leaves the current log running.
  if (!sink_ || sink_->logDir() != dir) {
    try {
      // Widened before multiplying: 5 MiB gives 5242880 bytes, and 2048 MiB would already overflow
      // a 32-bit int.
      fresh = std::make_unique<FileLogSinkImpl>(dir, static_cast<uint64_t>(maxFileSizeMb) * 1048576);
    } catch (const std::system_error&) {
      fresh.reset();  // no writer thread
    }
    if (!fresh || !fresh->fileOpen()) {
      RTC_LOG(LS_ERROR) << "StreamingManager: cannot open log file in " << dir
                        << (sink_ ? ", keeping current log " + sink_->currentPath() : std::string());
      return false;
    }
  }
  std::string levelText = "(app)";
  // The configured level applies only while nobody has set one: "info" gives 1, and a missing or
  // unknown text gives 2 (warning).
  if (!level_set_by_app_) {
    levelText = InternalConfig::instance().getString("log", "level").value_or("warning");
    level_ = parseLogLevel(levelText, rtc::LS_WARNING);
  }
  // Must come before the move below, which destroys the old sink while the stack would still hold
  // its pointer.
  if (sink_) rtc::LogMessage::RemoveLogToStream(sink_.get());
  if (fresh) sink_ = std::move(fresh);
  rtc::LogMessage::AddLogToStream(sink_.get(), static_cast<rtc::LoggingSeverity>(level_));
  rtc::LogMessage::LogToDebug(consoleSeverity(level_));
  internal::SdkRuntime::instance().setFileLoggingStop([] { LogManager::instance().stopFileLogging(); });
  RTC_LOG(LS_WARNING) << "StreamingManager: file log level = " << levelText;
  return true;
}

void LogManager::stopFileLogging() {
  // Declared outside the locked block so that the sink is destroyed, and its file closed, after
  // mutex_ is released. A second call finds sink_ null and returns.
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

void LogManager::flush(int timeoutMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The lock stays held during the wait, which keeps the sink alive but makes other callers of
  // this object wait up to timeoutMs as well.
  if (sink_) sink_->flush(timeoutMs);
}

void LogManager::applyRemoteLogSettings(bool persist, const std::string& level_text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (local_log_user_decided_ || local_log_file_decided_) return;
  if (persist && !level_text.empty()) {
    const int level = parseLogLevel(level_text, rtc::LS_INFO);
    // The level goes before the switch, so a log opened by the switch starts at the changed level.
    if (level != level_) applyLogLevel(level);
  }
  applyLocalLogEnabled(persist);
}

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
  RTC_LOG(LS_WARNING) << "Logger: local file logging DISABLED";
}

// Matching is exact and case-sensitive: "Info" is not "info" and yields default_level.
int parseLogLevel(const std::string& text, int default_level) {
  if (text == "verbose") return rtc::LS_VERBOSE;
  if (text == "info") return rtc::LS_INFO;
  if (text == "warning") return rtc::LS_WARNING;
  if (text == "error" || text == "none") return rtc::LS_ERROR;
  return default_level;
}

}  // namespace halvo
