#ifndef TOVRELA_SRC_QOE_QOE_EXECUTOR_H_
#define TOVRELA_SRC_QOE_QOE_EXECUTOR_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace halvo::qoe {

class QoeScheduledHandle {
 public:
  virtual ~QoeScheduledHandle() = default;
  // The task will not run if it has not started yet; dropping the handle does not cancel.
  virtual void cancel() = 0;
};

class QoeExecutor {
 public:
  virtual ~QoeExecutor() = default;
  virtual void post(std::function<void()> task) = 0;
  // Zero or negative delays make the task due at once.
  virtual std::shared_ptr<QoeScheduledHandle> schedule(int64_t delayMs, std::function<void()> task) = 0;
};

// One worker thread "halvo-qoe-exec" at idle priority running posted tasks in order and delayed
// tasks when due (ties in scheduling order); never two at once. post, schedule and stop may be
// called from any thread but stop not from the worker itself.
class QoeThreadExecutor : public QoeExecutor {
 public:
  QoeThreadExecutor();
  ~QoeThreadExecutor() override;
  QoeThreadExecutor(const QoeThreadExecutor&) = delete;
  QoeThreadExecutor& operator=(const QoeThreadExecutor&) = delete;

  void post(std::function<void()> task) override;
  std::shared_ptr<QoeScheduledHandle> schedule(int64_t delayMs, std::function<void()> task) override;
  // No task runs after it returns; queued ones are destroyed with the executor unrun.
  void stop();
  // Tasks that threw (caught and logged instead of ending the process).
  int64_t failedTasks() const { return failedTasks_.load(); }

 private:
  struct Delayed {
    int64_t dueNs;
    uint64_t seq;
    std::function<void()> task;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  struct Later {
    bool operator()(const Delayed& a, const Delayed& b) const {
      return a.dueNs != b.dueNs ? a.dueNs > b.dueNs : a.seq > b.seq;
    }
  };

  void run();

  std::mutex mutex_;  // guards the members below it
  std::condition_variable wake_;
  bool stopping_ = false;
  uint64_t nextSeq_ = 0;
  std::deque<std::function<void()>> ready_;
  std::vector<Delayed> delayed_;  // a heap ordered by Later
  std::atomic<int64_t> failedTasks_{0};
  std::thread worker_;
};

}  // namespace halvo::qoe

#endif  // TOVRELA_SRC_QOE_QOE_EXECUTOR_H_
