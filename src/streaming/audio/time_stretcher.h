#ifndef TOVRELA_SRC_STREAMING_AUDIO_TIME_STRETCHER_H_
#define TOVRELA_SRC_STREAMING_AUDIO_TIME_STRETCHER_H_

#include <memory>

namespace halvo::internal {

struct SoundTouchApi;

// Changes the tempo of interleaved float PCM without changing its pitch: SoundTouch, reached
// through the C interface of libSoundTouchDll.so.1. The library is opened when the first
// stretcher is made, not when the SDK loads: Debian builds it with -ffast-math, whose load-time
// constructor turns on flush-to-zero and denormals-are-zero for the loading thread, and the
// run-time loader puts that thread's floating-point state back. Used by one thread at a time.
class TimeStretcher {
 public:
  // Null when the library cannot be opened (logged once per process).
  static std::unique_ptr<TimeStretcher> create();

  ~TimeStretcher();
  TimeStretcher(const TimeStretcher&) = delete;
  TimeStretcher& operator=(const TimeStretcher&) = delete;

  void setSampleRate(int sampleRate);
  void setChannels(int channels);
  // 1.0 keeps the tempo; the pitch is kept at any tempo.
  void setTempo(double tempo);
  void clear();
  // Pushes the samples still held inside out to the output.
  void flush();
  // `frames` frames of the current channel count.
  void putSamples(const float* samples, int frames);
  // Up to `maxFrames` frames into `out`; returns how many (0 when nothing is ready).
  int receiveSamples(float* out, int maxFrames);

 private:
  TimeStretcher(const SoundTouchApi* api, void* instance) : api_(api), instance_(instance) {}

  const SoundTouchApi* const api_;
  void* const instance_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_AUDIO_TIME_STRETCHER_H_
