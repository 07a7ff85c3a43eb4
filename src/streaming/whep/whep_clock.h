#ifndef TOVRELA_SRC_STREAMING_WHEP_WHEP_CLOCK_H_
#define TOVRELA_SRC_STREAMING_WHEP_WHEP_CLOCK_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace halvo::internal {

class Executor;

// The time source of the WHEP puller's timed decisions: the supervisor's waits and deadlines and
// the delayed slot checks. The steady clock serves the product; tests hand in a clock of their
// own to move through minutes of reconnect policy without waiting for them. Any thread.
class WhepClock {
 public:
  virtual ~WhepClock() = default;

  // Monotonic milliseconds.
  virtual int64_t nowMs() = 0;
  // Waits on `cv` (with `lock` held on entry and return) until `ready` holds or `ms` of this
  // clock have passed; returns `ready()`.
  virtual bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t ms,
                       const std::function<bool()>& ready) = 0;
  // Posts `task` to `queue` once `ms` of this clock have passed; dropped when the queue is gone.
  virtual void postDelayed(const std::shared_ptr<Executor>& queue, std::function<void()> task, int64_t ms) = 0;

  static std::shared_ptr<WhepClock> steady();
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_WHEP_WHEP_CLOCK_H_
