/*
 * Reads the standard library's clocks in whole milliseconds; the monotonic method delegates to the
 * free function, so readings from either share one origin and can be subtracted.
 */
#include "qoe/qoe_clock.h"

#include <chrono>

namespace halvo::qoe {

int64_t SystemQoeClock::wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t SystemQoeClock::monotonicMs() { return qoeSteadyNowMs(); }

int64_t qoeSteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         1000000;
}

}  // namespace halvo::qoe
