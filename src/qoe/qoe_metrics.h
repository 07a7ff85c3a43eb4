#ifndef TOVRELA_SRC_QOE_QOE_METRICS_H_
#define TOVRELA_SRC_QOE_QOE_METRICS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace halvo::qoe {

// Why the pipeline lost a record; each lost record is counted once, by the stage that drops it.
enum QoeDropReason : int32_t {
  QOE_DROP_QUEUE_CAPACITY = 0,
  QOE_DROP_SENSITIVE_OR_OVERSIZED = 1,
  QOE_DROP_RECORD_EXPIRED = 2,
  QOE_DROP_RETRY_EXPIRED = 3,
  QOE_DROP_RUNTIME_RELEASED = 4,
  QOE_DROP_COLLECTION_DISABLED = 5,
  QOE_DROP_PREPARATION_FAILED = 6,
  QOE_DROP_POISON_BATCH = 7,
  QOE_DROP_TERMINAL_FAILURE = 8,
};
inline constexpr int kQoeDropReasonCount = 9;

std::string qoeDropReasonName(int32_t reason);

struct QoeMetricsSnapshot {
  int64_t produced = 0;
  int64_t enqueued = 0;
  std::map<int32_t, int64_t> dropped;  // every reason 0-8, zero included
  int64_t batchSuccess = 0;
  int64_t batchRetry = 0;
  int64_t batchRejected = 0;
  int64_t batchDeferred = 0;
  int64_t queueHighWater = 0;
};

// Counters of one runtime; any thread updates them with atomic operations and reads them
// without a lock (a snapshot is not one atomic picture).
struct QoePipelineMetrics {
  std::atomic<int64_t> produced{0};
  std::atomic<int64_t> enqueued{0};
  std::array<std::atomic<int64_t>, kQoeDropReasonCount> dropped{};
  std::atomic<int64_t> batchSuccess{0};
  std::atomic<int64_t> batchRetry{0};
  std::atomic<int64_t> batchRejected{0};
  std::atomic<int64_t> batchDeferred{0};
  std::atomic<int64_t> queueHighWater{0};

  void addDropped(int32_t reason, int64_t count);
  // Raises queueHighWater to `length`; it never decreases.
  void raiseHighWater(int64_t length);
  QoeMetricsSnapshot snapshot() const;
  // One verbose line "[QoE] metrics reason=...".
  void log(const std::string& reason) const;
  std::string logLine(const std::string& reason) const;
};

}  // namespace halvo::qoe

#endif  // TOVRELA_SRC_QOE_QOE_METRICS_H_
