#ifndef TOVRELA_SRC_PLATFORM_LINUX_AUDIO_AUDIO_CAPTURE_CONFIG_H_
#define TOVRELA_SRC_PLATFORM_LINUX_AUDIO_AUDIO_CAPTURE_CONFIG_H_

#include <cstdint>
#include <functional>
#include <string>

namespace halvo::internal {

// What the audio sources ask of a capturer. Both capturers open 48000 Hz stereo 16-bit whatever
// this says and report what they got through their own accessors.
struct AudioCaptureConfig {
  int sampleRate = 48000;
  int channels = 1;
  int bitsPerSample = 16;
  // Carried from the source configuration; no capturer acts on them.
  bool sourceFlags[3] = {true, true, true};
  std::string deviceId;  // microphone only; empty: the default source
  bool communicationsMode = false;
  bool rawMode = false;
  std::string echoReferenceDeviceId;
};

// Interleaved int16 samples (valid only during the call), frames, channels, sample rate, and the
// capture time in CLOCK_MONOTONIC nanoseconds.
using AudioCaptureCallback = std::function<void(const int16_t* samples, int frames, int channels,
                                                int sampleRate, int64_t timestampNs)>;

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_AUDIO_AUDIO_CAPTURE_CONFIG_H_
