#ifndef TOVRELA_SRC_C_API_SESSION_TASKS_H_
#define TOVRELA_SRC_C_API_SESSION_TASKS_H_

// The periodic tasks of C interface sessions: posting a task that runs only while its session can
// still be entered, and the streaming session's period sample.

#include <cstdint>
#include <memory>
#include <string>

#include "c_api/handle_table.h"
#include "c_api/session_qoe.h"
#include "halvo/streaming_types.h"
#include "internal/device_info.h"

namespace halvo::capi {

// Runs `task` on the session's pipeline after `delayMs` (-1: the pipeline's report interval),
// only while the session can still be entered; the closure holds the entry, not the session.
template <typename Session, typename Task>
std::shared_ptr<QoeScheduledTask> postSessionTask(QoePipeline& pipeline, std::shared_ptr<SessionEntry<Session>> entry,
                                                  int delayMs, Task task) {
  if (delayMs == -1) delayMs = static_cast<int>(pipeline.reportIntervalMs());
  return pipeline.schedule(static_cast<uint64_t>(delayMs < 0 ? 0 : delayMs),
                           [entry = std::move(entry), task = std::move(task)] {
                             if (const auto session = entry->acquire()) task(*session);
                           });
}

// What the streaming manager reports, gathered by the streaming session's sampler.
struct StreamingQoeReadings {
  StreamingStats stats;
  std::string networkType;
  int64_t sampleIntervalMs = 60000;
  internal::ResourceUsageSample usage;
};

// The push period sample: sizes, rates, bitrates and the round-trip time only when above 0; the
// loss, jitter, freeze times and usage figures only when not negative; texts as reported.
qoe::QoePeriodSample buildStreamingQoeSample(const StreamingQoeReadings& readings);

}  // namespace halvo::capi

#endif  // TOVRELA_SRC_C_API_SESSION_TASKS_H_
