#ifndef TOVRELA_TESTS_SUPPORT_TONE_PLAYER_H_
#define TOVRELA_TESTS_SUPPORT_TONE_PLAYER_H_

#include <string>

#include "tests/support/child_process.h"

namespace test_support {

// Writes a 48 kHz stereo 16-bit WAV of a sine tone.
bool writeToneWav(const std::string& path, int frequency, int seconds, int amplitude);

// A paplay of `wav` on `sink` of the PulseAudio server in PULSE_SERVER. Directly: a child of
// this process. Detached: started through a shell that exits at once, and playing only once the
// shell is gone, so this process is not among the player's parents (the "foreign player" of
// per-process capture). stop() ends both.
class TonePlayer {
 public:
  bool start(const std::string& sink, const std::string& wav, bool detached);
  void stop() { process_.stop(std::chrono::seconds(2)); }

 private:
  ChildProcess process_;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_TONE_PLAYER_H_
