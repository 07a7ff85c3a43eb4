/*
 * Counts what a record pipeline produces, queues, loses and uploads, and renders those counts as
 * text. Writers on different threads bump the atomics without a lock. snapshot copies them one by
 * one, and log goes through logLine, which formats such a copy rather than the live counters.
 */
#include "qoe/qoe_metrics.h"

#include "rtc_base/logging.h"

namespace halvo::qoe {

std::string qoeDropReasonName(int32_t reason) {
  static const char* const kNames[] = {"QUEUE_CAPACITY",      "SENSITIVE_OR_OVERSIZED", "RECORD_EXPIRED",
                                       "RETRY_EXPIRED",       "RUNTIME_RELEASED",       "COLLECTION_DISABLED",
                                       "PREPARATION_FAILED",  "POISON_BATCH",           "TERMINAL_FAILURE"};
  // kNames is indexed by the code, so its order must follow QoeDropReason: 7 gives POISON_BATCH,
  // while 9 or -1 gives UNKNOWN.
  if (reason < 0 || reason >= kQoeDropReasonCount) return "UNKNOWN";
  return kNames[reason];
}

void QoePipelineMetrics::addDropped(int32_t reason, int64_t count) {
  // Stops an out-of-range index into dropped and keeps the totals from going down.
  if (count <= 0 || reason < 0 || reason >= kQoeDropReasonCount) return;
  dropped[static_cast<size_t>(reason)].fetch_add(count);
}

void QoePipelineMetrics::raiseHighWater(int64_t length) {
  int64_t current = queueHighWater.load();
  // A failed exchange reloads current, so the loop ends once another thread has stored at least
  // length: raising 10 to 12 stops if 15 appears meanwhile.
  while (length > current && !queueHighWater.compare_exchange_weak(current, length)) {
  }
}

QoeMetricsSnapshot QoePipelineMetrics::snapshot() const {
  QoeMetricsSnapshot s;
  s.produced = produced.load();
  s.enqueued = enqueued.load();
  for (int i = 0; i < kQoeDropReasonCount; ++i) s.dropped[i] = dropped[static_cast<size_t>(i)].load();
  s.batchSuccess = batchSuccess.load();
  s.batchRetry = batchRetry.load();
  s.batchRejected = batchRejected.load();
  s.batchDeferred = batchDeferred.load();
  s.queueHighWater = queueHighWater.load();
  return s;
}

std::string QoePipelineMetrics::logLine(const std::string& reason) const {
  const QoeMetricsSnapshot s = snapshot();
  std::string dropText;
  for (const auto& [code, count] : s.dropped) {
    // The map is ordered by code, so the text reads like QUEUE_CAPACITY=3,RECORD_EXPIRED=1.
    if (count == 0) continue;
    if (!dropText.empty()) dropText += ",";
    dropText += qoeDropReasonName(code) + "=" + std::to_string(count);
  }
  return "[QoE] metrics reason=" + reason + " produced=" + std::to_string(s.produced) +
         " enqueued=" + std::to_string(s.enqueued) + " dropped={" + dropText + "}" +
         " batchSuccess=" + std::to_string(s.batchSuccess) + " batchRetry=" + std::to_string(s.batchRetry) +
         " batchRejected=" + std::to_string(s.batchRejected) + " batchDeferred=" + std::to_string(s.batchDeferred) +
         " queueHighWater=" + std::to_string(s.queueHighWater);
}

void QoePipelineMetrics::log(const std::string& reason) const { RTC_LOG(LS_VERBOSE) << logLine(reason); }

}  // namespace halvo::qoe
