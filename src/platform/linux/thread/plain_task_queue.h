#ifndef TOVRELA_SRC_PLATFORM_LINUX_THREAD_PLAIN_TASK_QUEUE_H_
#define TOVRELA_SRC_PLATFORM_LINUX_THREAD_PLAIN_TASK_QUEUE_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/strings/string_view.h"
#include "api/task_queue/task_queue_base.h"
#include "api/units/time_delta.h"

namespace halvo::internal {

// Microseconds on CLOCK_MONOTONIC: the clock a plain task queue schedules delayed tasks by.
int64_t plainTaskQueueClockUs();

// A WebRTC task queue on a plain thread that sleeps on a condition variable, so that its timing
// depends on nothing but the kernel's scheduler. Immediate tasks run in posting order; delayed
// tasks in due-time order (ties in posting order), and a due delayed task runs before waiting
// immediate ones. A delayed task never runs before its due time on the queue's clock.
// Any thread may post. `Delete` must come from another thread than the queue's own; tasks still
// waiting then are destroyed unrun on the deleting thread.
class PlainTaskQueue final : public webrtc::TaskQueueBase {
 public:
  using Clock = std::function<int64_t()>;

  // `priority` is a WebRTC task-queue priority: 1 high, 2 low, anything else normal. `clock`
  // must be callable from any thread; tests pass one they control.
  PlainTaskQueue(absl::string_view name, int priority, Clock clock = plainTaskQueueClockUs);

  void Delete() override;
  void PostTask(absl::AnyInvocable<void() &&> task) override;
  void PostDelayedTask(absl::AnyInvocable<void() &&> task, webrtc::TimeDelta delay) override;
  void PostDelayedHighPrecisionTask(absl::AnyInvocable<void() &&> task,
                                    webrtc::TimeDelta delay) override;

 private:
  struct DelayedTask {
    int64_t due_us;
    int64_t sequence;
    absl::AnyInvocable<void() &&> task;
  };

  ~PlainTaskQueue() override;

  void run(std::string name, int priority);

  const Clock clock_;

  std::mutex mutex_;
  // Signalled after every post and at delete; the worker rechecks everything under `mutex_`
  // before it waits, so no wake-up can be missed.
  std::condition_variable wake_;
  std::deque<absl::AnyInvocable<void() &&>> ready_;
  // Min-heap by (due_us, sequence).
  std::vector<DelayedTask> delayed_;
  int64_t next_sequence_ = 0;
  bool quit_ = false;

  std::thread worker_;
};

// Logs that the queue `name` runs on a plain thread and makes it.
std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> createPlainTaskQueue(
    absl::string_view name, int priority);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_THREAD_PLAIN_TASK_QUEUE_H_
