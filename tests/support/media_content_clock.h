#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_CLOCK_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_CLOCK_H_

#include <sys/time.h>

#include <chrono>
#include <functional>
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

// Reads of the two clocks whose distance is wanted, each in seconds.
struct ClockReaders {
  std::function<double()> steady;
  std::function<double()> realtime;
};
ClockReaders systemClockReaders();

// How far CLOCK_REALTIME runs ahead of the steady clock now. The realtime clock is read between two
// readings of the steady one, as tightly as this thread gets them: a thread the scheduler holds
// between two readings would move every time converted with the distance by as long as it was held.
double realtimeMinusSteady(const ClockReaders& clocks = systemClockReaders());

// The steady time of a CLOCK_REALTIME stamp (the sound server's timing snapshots, ffmpeg's pulse
// input).
double steadySecondsOfRealtime(double realtime_seconds);
double steadySecondsOfRealtime(const timeval& realtime);

inline void sleepUntilSteady(double seconds) {
  std::this_thread::sleep_until(
      std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(seconds))));
}

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_CLOCK_H_
