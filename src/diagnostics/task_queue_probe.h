#ifndef TOVRELA_SRC_DIAGNOSTICS_TASK_QUEUE_PROBE_H_
#define TOVRELA_SRC_DIAGNOSTICS_TASK_QUEUE_PROBE_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "api/task_queue/task_queue_base.h"
#include "api/units/time_delta.h"

namespace halvo::diagnostics::task_queue_probe {

// One task run by a probed queue, kept per thread for diagnostics.
struct TaskRecord {
  const void* site = nullptr;  // the poster's return address
  int64_t startUs = 0;
  int64_t endUs = 0;
  int64_t postOrDueUs = 0;
  int kind = 0;  // 0 posted, 1 delayed
};

// What a thread that runs probed tasks did last: the current task, whether one runs, and the
// last 32 finished ones (slot = count mod 32). Only its own thread writes it.
struct ThreadTaskLog {
  static constexpr int kRing = 32;
  TaskRecord current;
  bool inTask = false;
  TaskRecord ring[kRing];
  uint64_t finished = 0;
};
// The calling thread's log.
const ThreadTaskLog& currentThreadTaskLog();

// Microseconds on CLOCK_MONOTONIC.
int64_t probeClockUs();

// Where a thread's code stands: each frame as module file name + "+0x" + hexadecimal offset in
// the module ("" and the whole address outside every module), frames separated by one blank.
std::string describeFrames(const std::vector<uintptr_t>& frames);

// Reads the current stack of thread `tid` of this process: the thread is interrupted by a signal
// whose handler walks at most `maxFrames` frames with the unwind tables and returns. Empty when
// the thread did not answer within `timeoutMs`. Any thread except `tid` itself may ask; requests
// are serialised.
std::vector<uintptr_t> sampleThreadStack(pid_t tid, int maxFrames, int timeoutMs = 50);

// A task queue that wraps another and reports, from a probe thread "halvo-tq-probe", when a
// posted task waits while the queue's thread is busy with something other than this queue's
// tasks: for such a stall of at least 400 microseconds it logs where the queue thread stands
// ("[EncQueueStack] ..."), once per stall and at most 80 times in the queue's life.
// Any thread may post. The probe reads only the pending-since time and the running flag (atomics)
// and interrupts the queue thread only to read its stack.
class ProbedTaskQueue final : public webrtc::TaskQueueBase {
 public:
  static constexpr int64_t kProbePeriodUs = 200;
  static constexpr int64_t kStallUs = 400;
  static constexpr int kMaxReports = 80;
  static constexpr int kMaxFrames = 24;

  explicit ProbedTaskQueue(std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> wrapped);

  // Starts the probe thread; called once, right after construction.
  void startProbe();
  int reports() const { return reports_.load(); }

  // Stops the probe, then deletes the wrapped queue. Not from the queue's own thread.
  void Delete() override;
  void PostTask(absl::AnyInvocable<void() &&> task) override;
  void PostDelayedTask(absl::AnyInvocable<void() &&> task, webrtc::TimeDelta delay) override;
  void PostDelayedHighPrecisionTask(absl::AnyInvocable<void() &&> task,
                                    webrtc::TimeDelta delay) override;

 private:
  ~ProbedTaskQueue() override;

  absl::AnyInvocable<void() &&> wrap(absl::AnyInvocable<void() &&> task, const void* site,
                                     int64_t postOrDueUs, int kind);
  void runWrapped(absl::AnyInvocable<void() &&>& task, const void* site, int64_t postOrDueUs,
                  int kind);
  void probeLoop();

  std::atomic<int64_t> pendingSinceUs_{0};  // 0: nothing pending
  std::atomic<bool> running_{false};
  std::atomic<pid_t> queueTid_{0};  // learnt from the first task
  std::atomic<bool> stop_{false};
  std::atomic<int> reports_{0};
  std::thread probe_;
  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> wrapped_;
};

}  // namespace halvo::diagnostics::task_queue_probe

#endif  // TOVRELA_SRC_DIAGNOSTICS_TASK_QUEUE_PROBE_H_
