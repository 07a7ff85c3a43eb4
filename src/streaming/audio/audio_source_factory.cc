/*
 * Maps a source type to a new source object that the caller owns, or to null with a log line when
 * the type has no source to build.
 */
#include "streaming/audio/audio_source_factory.h"

#include "rtc_base/logging.h"
#include "streaming/audio/audio_source_loopback.h"
#include "streaming/audio/audio_source_microphone.h"
#include "streaming/audio/audio_source_mixed.h"

namespace halvo::internal {

// Reads nothing but config.type and stores nothing: the caller still has to pass the whole config
// to initialize, where MixedAudioSource looks at the type again to decide which capturers to open.
std::unique_ptr<IAudioSource> AudioSourceFactory::create(const AudioSourceConfig& config) {
  switch (config.type) {
    case AUDIO_SOURCE_MICROPHONE:
      return std::make_unique<MicrophoneAudioSource>();
    case AUDIO_SOURCE_LOOPBACK:
      return std::make_unique<LoopbackAudioSource>();
    case AUDIO_SOURCE_MIXED:
      return std::make_unique<MixedAudioSource>();
    case AUDIO_SOURCE_SCREEN_CAPTURE:
      RTC_LOG(LS_ERROR) << "AudioSourceFactory: Screen capture audio source not supported on "
                           "this platform";
      return nullptr;
    case AUDIO_SOURCE_FILE:
      RTC_LOG(LS_WARNING) << "AudioSourceFactory: File audio source not implemented yet";
      return nullptr;
    case AUDIO_SOURCE_CUSTOM:
      RTC_LOG(LS_WARNING) << "AudioSourceFactory: Custom audio source requires manual creation";
      return nullptr;
    default:
      RTC_LOG(LS_ERROR) << "AudioSourceFactory: Unknown audio source type";
      return nullptr;
  }
}

}  // namespace halvo::internal
