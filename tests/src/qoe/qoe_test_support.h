#ifndef TOVRELA_TESTS_SRC_QOE_QOE_TEST_SUPPORT_H_
#define TOVRELA_TESTS_SRC_QOE_QOE_TEST_SUPPORT_H_

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qoe/qoe_clock.h"
#include "qoe/qoe_executor.h"
#include "qoe/qoe_record.h"
#include "qoe/qoe_session.h"
#include "rtc_base/logging.h"

namespace halvo::qoe::testing {

// A clock the test moves by hand.
class FakeQoeClock : public QoeClock {
 public:
  int64_t wallMs() override { return wall_.load(); }
  int64_t monotonicMs() override { return mono_.load(); }
  void advance(int64_t ms) {
    wall_ += ms;
    mono_ += ms;
  }
  void setWall(int64_t ms) { wall_ = ms; }

 private:
  std::atomic<int64_t> wall_{1700000000000};
  std::atomic<int64_t> mono_{5000000};
};

// Keeps every record a session submits.
class CaptureSink : public QoeRecordSink {
 public:
  void submit(QoeRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  }
  std::vector<QoeRecord> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }
  // Event names (session_start/period_report/session_end for the others), in order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const QoeRecord& r : records()) out.push_back(r.eventType ? *r.eventType : qoeRecordTypeName(r.type));
    return out;
  }

 private:
  mutable std::mutex mutex_;  // guards records_
  std::vector<QoeRecord> records_;
};

// An executor the test drives: posted tasks run on runReady(), scheduled ones once the fake
// clock passes their due time. Single-threaded by design (tests call it from one thread; other
// threads may post).
class ManualExecutor : public QoeExecutor {
 public:
  explicit ManualExecutor(std::shared_ptr<FakeQoeClock> clock) : clock_(std::move(clock)) {}

  void post(std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.push_back(std::move(task));
  }
  std::shared_ptr<QoeScheduledHandle> schedule(int64_t delayMs, std::function<void()> task) override {
    auto handle = std::make_shared<Handle>();
    std::lock_guard<std::mutex> lock(mutex_);
    delayed_.push_back(Delayed{clock_->monotonicMs() + delayMs, seq_++, std::move(task), handle});
    return handle;
  }
  // Runs posted tasks (and what they post) until none is left.
  void runReady() {
    while (true) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ready_.empty()) return;
        task = std::move(ready_.front());
        ready_.pop_front();
      }
      task();
    }
  }
  // Moves the clock forward step by step, running every task that becomes due.
  void advance(int64_t ms) {
    const int64_t end = clock_->monotonicMs() + ms;
    runReady();
    while (true) {
      std::optional<Delayed> next;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::min_element(delayed_.begin(), delayed_.end(), [](const Delayed& a, const Delayed& b) {
          return a.due != b.due ? a.due < b.due : a.seq < b.seq;
        });
        if (it == delayed_.end() || it->due > end) break;
        next = std::move(*it);
        delayed_.erase(it);
      }
      if (next->due > clock_->monotonicMs()) clock_->advance(next->due - clock_->monotonicMs());
      if (!next->handle->cancelled) next->task();
      runReady();
    }
    if (end > clock_->monotonicMs()) clock_->advance(end - clock_->monotonicMs());
    runReady();
  }
  size_t pendingTimers() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Delayed& d : delayed_) n += d.handle->cancelled ? 0 : 1;
    return n;
  }

 private:
  struct Handle : QoeScheduledHandle {
    void cancel() override { cancelled = true; }
    std::atomic<bool> cancelled{false};
  };
  struct Delayed {
    int64_t due;
    uint64_t seq;
    std::function<void()> task;
    std::shared_ptr<Handle> handle;
  };
  const std::shared_ptr<FakeQoeClock> clock_;
  std::mutex mutex_;  // guards the three below
  std::deque<std::function<void()>> ready_;
  std::vector<Delayed> delayed_;
  uint64_t seq_ = 0;
};

// Runs `action` once, on the thread that logs, when a message containing `needle` is logged:
// the test acts in the instant between that line and what its code does next, as another
// thread could. The stack calls sinks one at a time under its logging lock, so the action must
// not log.
class OnLogLine : public rtc::LogSink {
 public:
  OnLogLine(std::string needle, std::function<void()> action)
      : needle_(std::move(needle)), action_(std::move(action)) {
    rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE);
  }
  ~OnLogLine() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override { seen(message); }
  void OnLogMessage(const rtc::LogLineRef& line) override {
    seen(std::string_view(line.message().data(), line.message().size()));
  }

 private:
  void seen(std::string_view message) {
    if (action_ && message.find(needle_) != std::string_view::npos) std::exchange(action_, nullptr)();
  }

  const std::string needle_;
  std::function<void()> action_;
};

inline const QoeValue* field(const QoeRecord& record, const std::string& key) { return record.fields.find(key); }
inline std::string text(const QoeRecord& record, const std::string& key) {
  const QoeValue* v = field(record, key);
  return v != nullptr && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : std::string("<none>");
}
inline int64_t integer(const QoeRecord& record, const std::string& key) {
  const QoeValue* v = field(record, key);
  return v != nullptr && std::holds_alternative<int64_t>(*v) ? std::get<int64_t>(*v) : -999999;
}
inline double number(const QoeRecord& record, const std::string& key) {
  const QoeValue* v = field(record, key);
  if (v != nullptr && std::holds_alternative<double>(*v)) return std::get<double>(*v);
  if (v != nullptr && std::holds_alternative<int64_t>(*v)) return static_cast<double>(std::get<int64_t>(*v));
  return -999999;
}
inline bool flag(const QoeRecord& record, const std::string& key) {
  const QoeValue* v = field(record, key);
  return v != nullptr && std::holds_alternative<bool>(*v) && std::get<bool>(*v);
}

}  // namespace halvo::qoe::testing

#endif  // TOVRELA_TESTS_SRC_QOE_QOE_TEST_SUPPORT_H_
