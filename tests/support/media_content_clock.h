#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_CLOCK_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_CLOCK_H_

#include <chrono>
#include <thread>

namespace test_support {

// The timeline of the live media helpers (players, windows, recorders, samplers): seconds of the
// steady clock, so times taken by different helpers of one test compare directly.
inline double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Whether the real-time figures of a media path (pictures a second, silence, sound against
// pictures) hold in this build. A sanitizer build runs several times slower: its media paths run
// for the sanitizers' reports, and only the figures that do not depend on speed are checked.
#ifdef TOVRELA_SANITIZE_BUILD
constexpr bool kRealTimeFigures = false;
#else
constexpr bool kRealTimeFigures = true;
#endif

inline void sleepUntilSteady(double seconds) {
  std::this_thread::sleep_until(
      std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(seconds))));
}

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_CLOCK_H_
