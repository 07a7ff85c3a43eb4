#ifndef TOVRELA_SRC_QOE_QOE_RECORD_QUEUE_H_
#define TOVRELA_SRC_QOE_QOE_RECORD_QUEUE_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "qoe/qoe_record.h"

namespace halvo::qoe {

// The bounded in-memory queue between the runtime and the batch uploader. When full it evicts the
// least valuable record (period reports, then ordinary events; never a session start or end or an
// error for a droppable record), lets records expire after a maximum age, and takes failed
// batches back at the front. Every loss goes to `onDrop`. Any thread; each call is atomic.
class QoeRecordQueue {
 public:
  using DropCallback = std::function<void(int32_t reason, int32_t count)>;

  // A capacity below 1 becomes 1.
  QoeRecordQueue(int32_t capacity, int64_t maxAgeMs, DropCallback onDrop);

  // False when the record was refused (full of kept records and itself droppable).
  bool push(QoeRecord record, int64_t nowMs);
  int32_t size() const;
  // Up to `maxCount` from the front, oldest first; expired ones are dropped on the way.
  std::vector<QoeRecord> take(int32_t maxCount, int64_t nowMs);
  // Puts `records` back at the front in their order; what then exceeds the capacity is dropped
  // from the back.
  void requeue(std::vector<QoeRecord> records);
  // Empties the queue without telling anybody; returns how many were removed.
  int32_t clear();

 private:
  static bool isDroppable(const QoeRecord& record);
  void drop(int32_t reason, int32_t count);

  const int32_t capacity_;
  const int64_t maxAgeMs_;
  const DropCallback onDrop_;
  mutable std::mutex mutex_;  // guards records_
  std::deque<QoeRecord> records_;
};

}  // namespace halvo::qoe

#endif  // TOVRELA_SRC_QOE_QOE_RECORD_QUEUE_H_
