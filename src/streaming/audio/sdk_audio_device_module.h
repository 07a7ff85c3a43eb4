#ifndef TOVRELA_SRC_STREAMING_AUDIO_SDK_AUDIO_DEVICE_MODULE_H_
#define TOVRELA_SRC_STREAMING_AUDIO_SDK_AUDIO_DEVICE_MODULE_H_

#include <string>

#include "api/scoped_refptr.h"
#include "halvo/engine_types.h"
#include "runtime/rtc_runtime.h"
#include "streaming/audio/loopback_audio_device_module.h"

namespace halvo::internal {

struct AudioSceneOptions {
  AudioSourceType audioSourceType = AUDIO_SOURCE_MICROPHONE;
  std::string microphoneId;  // empty: follow the system default
};

// "live-push", "live-pull", "call", "conference-publish", "conference-subscribe",
// "desktop-share", else "unknown".
const char* audioSceneName(streaming::AudioScene scene);

// The audio device module for every peer connection factory of the library: a capture module
// that captures or not by scene, with the library's playout module inside for the scenes that
// play, wrapped in the echo tap where the microphone must not send it back. Null when a needed
// playout module cannot be made. Any thread.
rtc::scoped_refptr<LoopbackAudioDeviceModule> createSdkAudioDeviceModule(
    streaming::AudioScene scene, const AudioSceneOptions& options);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_AUDIO_SDK_AUDIO_DEVICE_MODULE_H_
