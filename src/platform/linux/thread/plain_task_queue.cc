#include "platform/linux/thread/plain_task_queue.h"

#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include "internal/thread_name.h"
#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

constexpr int kPriorityHigh = 1;
constexpr int kPriorityLow = 2;

// A wait is re-armed after this long at most, which keeps far-away due times (an infinite delay
// saturates) clear of overflow in the condition variable's clock arithmetic.
constexpr int64_t kMaxWaitUs = int64_t{24} * 60 * 60 * 1'000'000;

// Orders the delayed heap so that its front is the earliest due, then the earliest posted.
struct DueLater {
  template <typename Entry>
  bool operator()(const Entry& a, const Entry& b) const {
    if (a.due_us != b.due_us) {
      return a.due_us > b.due_us;
    }
    return a.sequence > b.sequence;
  }
};

// The nice value every thread of the process starts from: that of the main thread.
int processNice() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, getpid());
  return errno == 0 ? nice : 0;
}

// Threads inherit the scheduling of whoever created them, so every queue sets its own. Raising
// priority needs CAP_SYS_NICE (or a matching rlimit); without it the thread keeps what it has.
void applyQueuePriority(int priority) {
  const pid_t tid = gettid();
  if (priority == kPriorityHigh) {
    // The lowest real-time priority already runs ahead of every normal thread while leaving
    // the system's own real-time threads (audio servers, watchdogs) above it. Threads started
    // from its tasks do not inherit it.
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) {
      return;
    }
    setpriority(PRIO_PROCESS, tid, -20);
    return;
  }
  if (sched_getscheduler(0) != SCHED_OTHER) {
    sched_param param{};
    sched_setscheduler(0, SCHED_OTHER, &param);
  }
  const int base = processNice();
  const int nice = priority == kPriorityLow ? std::min(base + 1, 19) : base;
  setpriority(PRIO_PROCESS, tid, nice);
}

}  // namespace

int64_t plainTaskQueueClockUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1'000;
}

PlainTaskQueue::PlainTaskQueue(absl::string_view name, int priority, Clock clock)
    : clock_(std::move(clock)) {
  worker_ = std::thread(&PlainTaskQueue::run, this, std::string(name), priority);
}

PlainTaskQueue::~PlainTaskQueue() = default;

void PlainTaskQueue::Delete() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  // A thread cannot wait for its own end. The loop still stops after the current task.
  if (worker_.get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "PlainTaskQueue deleted from its own thread");
  }
  worker_.join();
  // Tasks still waiting are destroyed here, unrun, on the deleting thread.
  delete this;
}

void PlainTaskQueue::PostTask(absl::AnyInvocable<void() &&> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void PlainTaskQueue::PostDelayedTask(absl::AnyInvocable<void() &&> task,
                                     webrtc::TimeDelta delay) {
  const int64_t now = clock_();
  const int64_t delay_us = delay.us();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (delay_us > 0) {
      const int64_t due = delay_us > std::numeric_limits<int64_t>::max() - now
                              ? std::numeric_limits<int64_t>::max()
                              : now + delay_us;
      delayed_.push_back(DelayedTask{due, next_sequence_++, std::move(task)});
      std::push_heap(delayed_.begin(), delayed_.end(), DueLater{});
    } else {
      ready_.push_back(std::move(task));
    }
  }
  wake_.notify_one();
}

void PlainTaskQueue::PostDelayedHighPrecisionTask(absl::AnyInvocable<void() &&> task,
                                                  webrtc::TimeDelta delay) {
  PostDelayedTask(std::move(task), delay);
}

void PlainTaskQueue::run(std::string name, int priority) {
  setCurrentThreadName(name.c_str());
  applyQueuePriority(priority);
  CurrentTaskQueueSetter set_current(this);

  std::unique_lock<std::mutex> lock(mutex_);
  while (!quit_) {
    const int64_t now = clock_();
    absl::AnyInvocable<void() &&> task;
    if (!delayed_.empty() && delayed_.front().due_us <= now) {
      std::pop_heap(delayed_.begin(), delayed_.end(), DueLater{});
      task = std::move(delayed_.back().task);
      delayed_.pop_back();
    } else if (!ready_.empty()) {
      task = std::move(ready_.front());
      ready_.pop_front();
    }

    if (task) {
      lock.unlock();
      std::move(task)();
      // Whatever the task owns goes before the lock is taken again: its destructor may post.
      task = nullptr;
      lock.lock();
      continue;
    }

    // Every wake-up, early or spurious, goes round the loop again and rereads the clock, which
    // is what keeps a delayed task from ever running before its due time.
    if (delayed_.empty()) {
      wake_.wait(lock);
    } else {
      const int64_t wait_us = std::min(delayed_.front().due_us - now, kMaxWaitUs);
      wake_.wait_for(lock, std::chrono::microseconds(wait_us));
    }
  }
}

std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> createPlainTaskQueue(
    absl::string_view name, int priority) {
  RTC_LOG(LS_INFO) << "PlainTaskQueue" << ": " << name
                   << " uses the plain (non message-loop) task queue";
  return std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter>(
      new PlainTaskQueue(name, priority));
}

}  // namespace halvo::internal
