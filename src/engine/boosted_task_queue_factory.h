#ifndef TOVRELA_SRC_ENGINE_BOOSTED_TASK_QUEUE_FACTORY_H_
#define TOVRELA_SRC_ENGINE_BOOSTED_TASK_QUEUE_FACTORY_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "api/task_queue/task_queue_factory.h"

namespace halvo {

// The task-queue factory of the engine's WebRTC context. It gives queues a plain thread of their
// own ([rtc].plain_task_queues: "all" (default) every queue, "encoder" only "EncoderQueue",
// anything else none; the wrapped factory makes the others), runs the encoder queues
// ("EncoderQueue", "AudioEncoder") at raised priority on the performance cores, and puts the
// optional stall probe ([diag].encoder_queue_trace) around "EncoderQueue".
// Any thread may create queues.
class BoostedTaskQueueFactory : public webrtc::TaskQueueFactory {
 public:
  // Unset settings are read from the internal configuration once per process.
  explicit BoostedTaskQueueFactory(std::unique_ptr<webrtc::TaskQueueFactory> wrapped,
                                   std::optional<std::string> plainQueues = std::nullopt,
                                   std::optional<bool> encoderQueueTrace = std::nullopt);

  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> CreateTaskQueue(
      absl::string_view name, Priority priority) const override;

 private:
  const std::unique_ptr<webrtc::TaskQueueFactory> wrapped_;
  const std::optional<std::string> plainQueues_;
  const std::optional<bool> encoderQueueTrace_;
};

// How raising the calling thread went, for its log line and for tests.
struct ThreadBoost {
  bool priorityRaised = false;
  int selectedCpus = 0;  // 0: not restricted
  int totalCpus = 0;
};

// Raises the calling thread's priority and keeps it on the fastest cores when the machine has
// cores of different speed; logs "Thread boost <name>: ...".
ThreadBoost boostCurrentThread(const std::string& name);

// The CPUs of `cpus` in the fastest class: by /sys/devices/system/cpu/cpuN/cpu_capacity, else
// the hybrid core list /sys/devices/cpu_core/cpus; every CPU when all are of one class or the
// system does not tell. `sysfsRoot` is "/sys" except in tests.
std::vector<int> performanceCpus(const std::vector<int>& cpus, const std::string& sysfsRoot = "/sys");

}  // namespace halvo

#endif  // TOVRELA_SRC_ENGINE_BOOSTED_TASK_QUEUE_FACTORY_H_
