#ifndef HALVO_AUDIO_FRAME_H_
#define HALVO_AUDIO_FRAME_H_

#include <cstdint>
#include <string>

#include "tovrela_export.h"

namespace halvo {

// One block of captured PCM. The samples stay valid only during the call that hands it over.
struct AudioFrame {
  const int16_t* samples = nullptr;  // interleaved
  int32_t samplesPerChannel = 0;
  int32_t channels = 0;
  int32_t sampleRate = 0;  // Hz
  int64_t timestamp = 0;   // nanoseconds
  // Media seconds per second of these samples (the rate they were produced at); capture sources set
  // 1.0, and 0 or less means the player's playback rate.
  double rateFactor = 1.0;
};

// A receiver of audio frames. The order of the virtual operations is part of the exported class
// interface.
class TOVRELA_API IAudioFrameSink {
 public:
  virtual ~IAudioFrameSink() = default;
  virtual void onAudioFrame(const AudioFrame& frame) = 0;
  virtual std::string sinkName() const = 0;
  virtual bool isReady() const = 0;
};

}  // namespace halvo

#endif  // HALVO_AUDIO_FRAME_H_
