// A task queue member that its owner may delete before member destruction,
// so that the deletion can be timed inside the owner's destructor.
#ifndef VIDEO_DELETABLE_TASK_QUEUE_H_
#define VIDEO_DELETABLE_TASK_QUEUE_H_

#include <memory>
#include <utility>

#include "absl/functional/any_invocable.h"
#include "api/task_queue/task_queue_base.h"
#include "rtc_base/thread_annotations.h"

namespace webrtc {

class RTC_LOCKABLE DeletableTaskQueue {
 public:
  explicit DeletableTaskQueue(
      std::unique_ptr<TaskQueueBase, TaskQueueDeleter> queue)
      : queue_(std::move(queue)) {}
  ~DeletableTaskQueue() { Delete(); }

  DeletableTaskQueue(const DeletableTaskQueue&) = delete;
  DeletableTaskQueue& operator=(const DeletableTaskQueue&) = delete;

  bool IsCurrent() const { return queue_ && queue_->IsCurrent(); }
  TaskQueueBase* Get() { return queue_.get(); }

  void PostTask(absl::AnyInvocable<void() &&> task) {
    queue_->PostTask(std::move(task));
  }

  // Deletes the queue: waits for a running task and drops pending ones. The
  // pointer stays valid until the deletion returns, since a running task may
  // still post to its own queue.
  void Delete() {
    if (!queue_)
      return;
    queue_->Delete();
    (void)queue_.release();
  }

 private:
  std::unique_ptr<TaskQueueBase, TaskQueueDeleter> queue_;
};

}  // namespace webrtc

#endif  // VIDEO_DELETABLE_TASK_QUEUE_H_
