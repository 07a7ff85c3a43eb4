#ifndef TOVRELA_TESTS_SUPPORT_LOG_CAPTURE_H_
#define TOVRELA_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rtc_base/logging.h"

namespace test_support {

// Records the stack's log messages (RTC_LOG) for assertions while it exists. Only messages
// logged through the copy of the stack linked into the test executable arrive here; code inside
// libTovrelaSDK.so logs through the library's own copy. Messages may arrive on any thread;
// every method may be called from any thread.
class LogCapture : public rtc::LogSink {
 public:
  struct Entry {
    rtc::LoggingSeverity severity;
    std::string text;  // the message without the file prefix and the trailing newline
  };

  explicit LogCapture(rtc::LoggingSeverity min_severity = rtc::LS_INFO);
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Entry> entries() const;
  // Messages containing `needle`, at `min_severity` or above.
  size_t count(std::string_view needle, rtc::LoggingSeverity min_severity = rtc::LS_VERBOSE) const;
  bool contains(std::string_view needle,
                rtc::LoggingSeverity min_severity = rtc::LS_VERBOSE) const {
    return count(needle, min_severity) > 0;
  }
  // Waits until a message containing `needle` arrived (also one from before the call).
  bool waitFor(std::string_view needle, std::chrono::milliseconds timeout) const;
  void clear();

  void OnLogMessage(const std::string& message) override;
  void OnLogMessage(const std::string& message, rtc::LoggingSeverity severity) override;
  void OnLogMessage(const rtc::LogLineRef& line) override;

 private:
  void record(rtc::LoggingSeverity severity, std::string_view text);

  mutable std::mutex mutex_;  // guards entries_
  mutable std::condition_variable arrived_;
  std::vector<Entry> entries_;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_LOG_CAPTURE_H_
