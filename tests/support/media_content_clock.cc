#include "tests/support/media_content_clock.h"

#include <time.h>

namespace test_support {
namespace {

// A pair of steady readings this close brackets the realtime reading well enough; more tries
// only look for a pair the scheduler did not split.
constexpr double kTightSeconds = 20e-6;
constexpr int kTries = 20;

}  // namespace

ClockReaders systemClockReaders() {
  return {steadySeconds, [] {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
          }};
}

double realtimeMinusSteady(const ClockReaders& clocks) {
  double best_span = 0;
  double best = 0;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const double before = clocks.steady();
    const double real = clocks.realtime();
    const double after = clocks.steady();
    const double span = after - before;
    if (attempt == 0 || span < best_span) {
      best_span = span;
      best = real - (before + after) / 2;
    }
    if (best_span <= kTightSeconds) break;
  }
  return best;
}

double steadySecondsOfRealtime(double realtime_seconds) { return realtime_seconds - realtimeMinusSteady(); }

double steadySecondsOfRealtime(const timeval& realtime) {
  return steadySecondsOfRealtime(static_cast<double>(realtime.tv_sec) + static_cast<double>(realtime.tv_usec) / 1e6);
}

}  // namespace test_support
