#ifndef TOVRELA_SRC_STREAMING_AUDIO_AUDIO_SOURCE_FACTORY_H_
#define TOVRELA_SRC_STREAMING_AUDIO_AUDIO_SOURCE_FACTORY_H_

#include <memory>

#include "streaming/audio/audio_source.h"

namespace halvo::internal {

class AudioSourceFactory {
 public:
  // A source of `config.type` (microphone, loopback or mixed), not yet initialized; null for
  // the other types. Any thread.
  static std::unique_ptr<IAudioSource> create(const AudioSourceConfig& config);
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_AUDIO_AUDIO_SOURCE_FACTORY_H_
