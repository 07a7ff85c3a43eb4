#include "app/core/tick_clock.h"

#include <time.h>

namespace tvl {

uint64_t tickCountMs() {
  struct timespec now;
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace tvl
