#ifndef TOVRELA_SRC_C_API_SESSION_QOE_H_
#define TOVRELA_SRC_C_API_SESSION_QOE_H_

// The telemetry that a C interface session feeds: its QoE pipeline (which also runs the session's
// delayed tasks) and its binder, plus the sample builders of the periodic statistics tasks.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "halvo/interactive_engine.h"
#include "halvo/stream_stats.h"
#include "internal/device_info.h"
#include "qoe/qoe_binders.h"
#include "qoe/qoe_halvo_autoinit.h"

namespace halvo::capi {

using qoe::QoeCallBinder;
using qoe::QoeCallOptions;
using qoe::QoePipeline;
using QoeScheduledTask = qoe::QoeScheduledHandle;

// The telemetry facade's one-time start with the library version.
inline void ensureQoeAutoInit(const char* version) {
  qoe::HalvoQoE::instance().ensureAutoInit(version != nullptr ? version : "");
}
// Derives the telemetry upload address from the effective routing-proxy address.
inline void setQoeProxyAddress(const std::string& address) { qoe::HalvoQoE::instance().setProxyAddress(address); }

// The engine's publish status as the call binder reads it.
qoe::QoePublishSnapshot makeQoePublishSnapshot(const PublishStatus& status);

// What the engine reports for the tracked connection, gathered by the engine session's sampler.
struct EngineQoeReadings {
  bool oneToOne = false;
  StreamStats local;
  PublishStatus publish;
  std::string decoderMode;
  StreamStats downlink;
  std::vector<StreamStats> remotes;  // one per remote user of the connection
  std::string networkType;
  int64_t sampleIntervalMs = 60000;
  internal::ResourceUsageSample usage;
};

// Copies only measured figures: integers when at least 1, frame rates (rounded half up) when
// above 0, round-trip times when above 0, losses when not negative; the uplink loss is given in
// percent for one-to-one connections, whose downlink and per-user losses are left out.
qoe::CallQoeSample buildCallQoeSample(const EngineQoeReadings& readings);

// Holds the handle of one pending scheduled task of a session. Any thread.
class ScheduledTaskSlot {
 public:
  void set(std::shared_ptr<QoeScheduledTask> task) {
    std::shared_ptr<QoeScheduledTask> previous;
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::move(task_);
    task_ = std::move(task);
  }
  void cancel() {
    std::shared_ptr<QoeScheduledTask> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task = std::move(task_);
    }
    if (task) task->cancel();
  }

 private:
  std::mutex mutex_;  // guards task_
  std::shared_ptr<QoeScheduledTask> task_;
};

}  // namespace halvo::capi

#endif  // TOVRELA_SRC_C_API_SESSION_QOE_H_
