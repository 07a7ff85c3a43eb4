/*
 * Implements the clock with steady_clock, a timed condition-variable wait and the executor's
 * delayed post, behind one shared instance.
 */
#include "streaming/whep/whep_clock.h"

#include <chrono>
#include <utility>

#include "runtime/executor.h"

namespace halvo::internal {
namespace {

class SteadyWhepClock : public WhepClock {
 public:
  int64_t nowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t ms,
               const std::function<bool()>& ready) override {
    // A zero or negative time does not block; the predicate is evaluated once under the caller's
    // lock.
    if (ms <= 0) return ready();
    return cv.wait_for(lock, std::chrono::milliseconds(ms), ready);
  }

  void postDelayed(const std::shared_ptr<Executor>& queue, std::function<void()> task, int64_t ms) override {
    if (!queue) return;
    // The delay is passed as an int, so anything above 0x7fffffff ms, about 24.8 days, is cut to
    // that.
    queue->postDelayed([task = std::move(task)]() mutable { task(); },
                       static_cast<int>(ms > 0x7fffffff ? 0x7fffffff : ms));
  }
};

}  // namespace

std::shared_ptr<WhepClock> WhepClock::steady() {
  static const std::shared_ptr<WhepClock> clock = std::make_shared<SteadyWhepClock>();
  return clock;
}

}  // namespace halvo::internal
