// A scoped stopwatch for the stages of call set-up: marks named steps and logs
// the total when it goes out of scope, at INFO under "[SetupTiming] ".
#ifndef RTC_BASE_HALVO_SETUP_TIMING_H_
#define RTC_BASE_HALVO_SETUP_TIMING_H_

#include <stdint.h>

#include <string>

#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace webrtc {

class SetupTiming {
 public:
  explicit SetupTiming(const char* name)
      : name_(name), start_us_(rtc::TimeMicros()), last_us_(start_us_) {}
  SetupTiming(const char* name, std::string tag)
      : name_(name),
        tag_(std::move(tag)),
        start_us_(rtc::TimeMicros()),
        last_us_(start_us_) {}

  SetupTiming(const SetupTiming&) = delete;
  SetupTiming& operator=(const SetupTiming&) = delete;

  ~SetupTiming() {
    if (rtc::LogMessage::IsNoop(rtc::LS_INFO))
      return;
    const std::string tag = FormatTag();
    const double total_ms =
        static_cast<double>(rtc::TimeMicros() - start_us_) / 1000.0;
    RTC_LOG(LS_INFO) << "[SetupTiming] " << name_ << tag
                     << " total=" << total_ms << "ms";
  }

  void Step(const char* label) {
    const int64_t now = rtc::TimeMicros();
    if (!rtc::LogMessage::IsNoop(rtc::LS_INFO)) {
      const double elapsed_ms = static_cast<double>(now - last_us_) / 1000.0;
      RTC_LOG(LS_INFO) << "[SetupTiming] " << name_ << FormatTag() << " step "
                       << label << "=" << elapsed_ms << "ms";
    }
    last_us_ = now;
  }

  std::string FormatTag() const {
    return tag_.empty() ? std::string() : " [" + tag_ + "]";
  }

 private:
  const char* name_;
  std::string tag_;
  int64_t start_us_;
  int64_t last_us_;
};

}  // namespace webrtc

#endif  // RTC_BASE_HALVO_SETUP_TIMING_H_
