#ifndef TOVRELA_TESTS_SRC_QOE_QOE_TEST_SUPPORT_H_
#define TOVRELA_TESTS_SRC_QOE_QOE_TEST_SUPPORT_H_

#include <atomic>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "qoe/qoe_clock.h"
#include "qoe/qoe_record.h"
#include "qoe/qoe_session.h"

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
