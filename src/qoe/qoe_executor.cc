/*
 * Runs tasks on a single worker thread fed by a ready queue and a heap of delayed tasks, both
 * guarded by one mutex. Callers add work under the lock and wake the worker, which moves due
 * entries from the heap to the ready queue, runs one task with the lock released, then looks
 * again. Stopping sets a flag that the worker checks between tasks.
 */
#include "qoe/qoe_executor.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include "internal/thread_name.h"
#include "rtc_base/logging.h"

namespace halvo::qoe {
namespace {

int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class ThreadScheduledHandle : public QoeScheduledHandle {
 public:
  explicit ThreadScheduledHandle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
  void cancel() override { cancelled_->exchange(true); }

 private:
  const std::shared_ptr<std::atomic<bool>> cancelled_;
};

constexpr int64_t kMaxWaitMs = 86400000;

}  // namespace

QoeThreadExecutor::QoeThreadExecutor() : worker_([this] { run(); }) {}

QoeThreadExecutor::~QoeThreadExecutor() { stop(); }

void QoeThreadExecutor::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    ready_.push_back(std::move(task));
  }
  wake_.notify_one();
}

// After stop the task is dropped, but the caller still gets a usable handle, so there is no null
// to check for.
std::shared_ptr<QoeScheduledHandle> QoeThreadExecutor::schedule(int64_t delayMs, std::function<void()> task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      // Saturate instead of overflowing for absurd delays.
      const int64_t now = monotonicNs();
      // The longest delay in milliseconds that still fits in the nanosecond due time; anything
      // from there on is due at the maximum value.
      const int64_t limit = (std::numeric_limits<int64_t>::max() - now) / 1000000;
      const int64_t dueNs = delayMs >= limit ? std::numeric_limits<int64_t>::max() : now + delayMs * 1000000;
      delayed_.push_back(Delayed{dueNs, nextSeq_++, std::move(task), cancelled});
      std::push_heap(delayed_.begin(), delayed_.end(), Later());
    }
  }
  wake_.notify_one();
  return std::make_shared<ThreadScheduledHandle>(std::move(cancelled));
}

void QoeThreadExecutor::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself; leave it to end on its own.
      worker_.detach();
    } else {
      worker_.join();
    }
  }
}

void QoeThreadExecutor::run() {
  internal::setCurrentThreadName("halvo-qoe-exec");
  internal::setCurrentThreadBackgroundPriority();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const int64_t now = monotonicNs();
    while (!delayed_.empty() && delayed_.front().dueNs <= now) {
      std::pop_heap(delayed_.begin(), delayed_.end(), Later());
      Delayed entry = std::move(delayed_.back());
      delayed_.pop_back();
      // The flag is read when the task's turn comes, not when it moves here, so a cancel still
      // works while it waits behind other ready tasks.
      ready_.push_back([task = std::move(entry.task), cancelled = std::move(entry.cancelled)] {
        if (!cancelled->load()) task();
      });
    }
    if (!ready_.empty()) {
      std::function<void()> task = std::move(ready_.front());
      ready_.pop_front();
      // Released so that the task can itself call post or schedule, which take this same mutex.
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        failedTasks_.fetch_add(1);
        RTC_LOG(LS_ERROR) << "[QoE] executor task failed: " << e.what();
      } catch (...) {
        failedTasks_.fetch_add(1);
        RTC_LOG(LS_ERROR) << "[QoE] executor task failed";
      }
      // Destroys the captures before locking again, since their destructors may also call into the
      // executor.
      task = nullptr;
      lock.lock();
      continue;
    }
    if (delayed_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const int64_t remainingNs = delayed_.front().dueNs - now;
    // Rounds up, so 2500000 ns waits 3 ms; rounding down would turn the last fraction of a
    // millisecond into zero waits and a busy loop. A delay beyond the cap just takes several
    // rounds.
    const int64_t waitMs = std::min<int64_t>(kMaxWaitMs, (remainingNs + 999999) / 1000000);
    wake_.wait_for(lock, std::chrono::milliseconds(waitMs));
  }
}

}  // namespace halvo::qoe
