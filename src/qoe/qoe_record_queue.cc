/*
 * Holds records in a bounded deque behind one mutex. push stamps a record and adds it at the back,
 * evicting by priority when full; take removes from the front and discards what has aged out;
 * requeue returns a batch to the front. The stamp set in push is kept through take and requeue, so
 * a batch that keeps failing still ages out.
 */
#include "qoe/qoe_record_queue.h"

#include <utility>

#include "qoe/qoe_metrics.h"
#include "rtc_base/logging.h"

namespace halvo::qoe {

QoeRecordQueue::QoeRecordQueue(int32_t capacity, int64_t maxAgeMs, DropCallback onDrop)
    : capacity_(capacity < 1 ? 1 : capacity), maxAgeMs_(maxAgeMs), onDrop_(std::move(onDrop)) {}

bool QoeRecordQueue::isDroppable(const QoeRecord& record) {
  return record.type == QOE_PERIOD_REPORT || (record.type == QOE_EVENT && !record.isErrorEvent());
}

void QoeRecordQueue::drop(int32_t reason, int32_t count) {
  if (onDrop_) onDrop_(reason, count);
}

bool QoeRecordQueue::push(QoeRecord record, int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Evicting one record is enough, because push adds one at a time and requeue trims back to the
  // capacity.
  if (static_cast<int32_t>(records_.size()) >= capacity_) {
    auto victim = records_.end();
    for (auto it = records_.begin(); it != records_.end(); ++it) {
      if (it->type == QOE_PERIOD_REPORT) {
        victim = it;
        break;
      }
    }
    if (victim == records_.end()) {
      for (auto it = records_.begin(); it != records_.end(); ++it) {
        if (isDroppable(*it)) {
          victim = it;
          break;
        }
      }
    }
    if (victim == records_.end()) {
      if (isDroppable(record)) {
        // The callback runs here with mutex_ held, so it must not call back into the queue. take
        // and requeue report after unlocking.
        drop(QOE_DROP_QUEUE_CAPACITY, 1);
        RTC_LOG(LS_WARNING) << "[QoE] reject qoe record by priority: type=" << qoeRecordTypeName(record.type);
        return false;
      }
      // A record that must be kept displaces the oldest one, even though that one is also of a
      // kept kind.
      victim = records_.begin();
    }
    // Copied before the erase, which invalidates victim.
    const std::string victimType = qoeRecordTypeName(victim->type);
    records_.erase(victim);
    drop(QOE_DROP_QUEUE_CAPACITY, 1);
    RTC_LOG(LS_WARNING) << "[QoE] drop qoe record by priority: type=" << victimType;
  }
  record.enqueueTs = nowMs;
  records_.push_back(std::move(record));
  return true;
}

int32_t QoeRecordQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int32_t>(records_.size());
}

std::vector<QoeRecord> QoeRecordQueue::take(int32_t maxCount, int64_t nowMs) {
  std::vector<QoeRecord> taken;
  int32_t expired = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!records_.empty() && static_cast<int32_t>(taken.size()) < maxCount) {
      QoeRecord record = std::move(records_.front());
      records_.pop_front();
      // With a maximum age of 600000, a record stamped 1000 is still returned at 601000 and
      // dropped at 601001. Expired records do not count towards maxCount.
      if (nowMs - record.enqueueTs > maxAgeMs_) {
        ++expired;
        continue;
      }
      taken.push_back(std::move(record));
    }
  }
  if (expired > 0) {
    drop(QOE_DROP_RECORD_EXPIRED, expired);
    RTC_LOG(LS_WARNING) << "[QoE] drop expired qoe records: count=" << expired;
  }
  return taken;
}

void QoeRecordQueue::requeue(std::vector<QoeRecord> records) {
  if (records.empty()) return;
  int32_t overflow = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Walking backwards keeps the order: [a, b] put before [c, d] gives [a, b, c, d], and a
    // capacity of 3 then drops d.
    for (auto it = records.rbegin(); it != records.rend(); ++it) records_.push_front(std::move(*it));
    while (static_cast<int32_t>(records_.size()) > capacity_) {
      records_.pop_back();
      ++overflow;
    }
  }
  if (overflow > 0) {
    drop(QOE_DROP_QUEUE_CAPACITY, overflow);
    RTC_LOG(LS_WARNING) << "[QoE] drop overflow qoe records after requeue: count=" << overflow;
  }
}

int32_t QoeRecordQueue::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int32_t count = static_cast<int32_t>(records_.size());
  records_.clear();
  return count;
}

}  // namespace halvo::qoe
