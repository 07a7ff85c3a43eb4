#ifndef TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_CAPTURE_CLOCK_H_
#define TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_CAPTURE_CLOCK_H_

#include <cstdint>
#include <memory>

namespace halvo::internal {

// Time as capture sees it. Frame timestamps and pacing use the performance clock (CLOCK_MONOTONIC
// in nanoseconds, the clock the encoders and the encode-stage trace read as well); reports and the
// GDI and window capture intervals use the steady clock. Tests inject their own clock to drive
// pacing without sleeping. Implementations are called from the capture thread only.
class CaptureClock {
 public:
  virtual ~CaptureClock() = default;

  virtual int64_t performanceNowNs() = 0;
  virtual int64_t steadyNowNs() = 0;
  virtual void sleepMs(int milliseconds) = 0;

  // The real clocks; shared, stateless.
  static std::shared_ptr<CaptureClock> system();
};

// CLOCK_MONOTONIC in nanoseconds: the clock of every frame timestamp the capturers make.
int64_t performanceCounterNowNs();

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_CAPTURE_CLOCK_H_
