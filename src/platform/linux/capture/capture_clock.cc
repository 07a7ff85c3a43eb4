/*
 * Supplies the real CaptureClock: one adapter forwards to the monotonic counter, the standard
 * steady clock and a thread sleep, and a single shared instance serves the callers.
 */
#include "platform/linux/capture/capture_clock.h"

#include <time.h>

#include <chrono>
#include <thread>

namespace halvo::internal {
namespace {

class SystemCaptureClock final : public CaptureClock {
 public:
  int64_t performanceNowNs() override { return performanceCounterNowNs(); }
  int64_t steadyNowNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void sleepMs(int milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
};

}  // namespace

std::shared_ptr<CaptureClock> CaptureClock::system() {
  // Built on the first call; C++ makes this initialisation thread-safe.
  static const std::shared_ptr<CaptureClock> clock = std::make_shared<SystemCaptureClock>();
  return clock;
}

int64_t performanceCounterNowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds widen to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

}  // namespace halvo::internal
