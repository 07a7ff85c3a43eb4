/*
 * Collects log messages in memory by registering itself as a log sink for as long as it lives. The
 * OnLogMessage overloads all end in record(), which appends under mutex_ and then wakes waitFor().
 * Readers take the same mutex, so they never see a half-added entry.
 */
#include "tests/support/log_capture.h"

namespace test_support {

LogCapture::LogCapture(rtc::LoggingSeverity min_severity) {
  rtc::LogMessage::AddLogToStream(this, min_severity);
}

LogCapture::~LogCapture() { rtc::LogMessage::RemoveLogToStream(this); }

std::vector<LogCapture::Entry> LogCapture::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

size_t LogCapture::count(std::string_view needle, rtc::LoggingSeverity min_severity) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t found = 0;
  for (const Entry& entry : entries_) {
    if (entry.severity >= min_severity && entry.text.find(needle) != std::string::npos) ++found;
  }
  return found;
}

// Scans the stored entries before sleeping and again at each wake-up, so an earlier message counts
// unless clear() has dropped it.
bool LogCapture::waitFor(std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] {
    for (const Entry& entry : entries_) {
      if (entry.text.find(needle) != std::string::npos) return true;
    }
    return false;
  });
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

// This overload carries no severity; its messages count as LS_INFO and a query for warnings passes
// them over.
void LogCapture::OnLogMessage(const std::string& message) { record(rtc::LS_INFO, message); }

void LogCapture::OnLogMessage(const std::string& message, rtc::LoggingSeverity severity) {
  record(severity, message);
}

void LogCapture::OnLogMessage(const rtc::LogLineRef& line) {
  record(line.severity(), std::string_view(line.message().data(), line.message().size()));
}

void LogCapture::record(rtc::LoggingSeverity severity, std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(Entry{severity, std::string(text)});
  }
  // Notified after the lock is released, so a woken waiter need not block on it at once.
  arrived_.notify_all();
}

}  // namespace test_support
