#ifndef TOVRELA_SRC_ENGINE_ENGINE_MEDIA_FACTORIES_H_
#define TOVRELA_SRC_ENGINE_ENGINE_MEDIA_FACTORIES_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/audio/echo_control.h"
#include "api/scoped_refptr.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "engine/group_media_links.h"
#include "modules/audio_device/include/audio_device.h"
#include "platform/desktop/video_capturer.h"
#include "runtime/rtc_runtime.h"
#include "streaming/audio/loopback_audio_device_module.h"

namespace halvo::internal {

// Told when the microphone path of a library audio module fails (code != 0) or recovers (0).
using MicrophoneFailureListener = std::function<void(int code, const std::string& message)>;

// The library's own audio device module as the engine's WebRTC context uses it.
struct SdkAudioDevice {
  rtc::scoped_refptr<webrtc::AudioDeviceModule> module;  // null: none could be made
  // The same module as the library's own class, with its capture policy and its microphone and
  // playout choice; null when `module` is another kind of module.
  rtc::scoped_refptr<LoopbackAudioDeviceModule> library;
  // The module already runs echo cancellation, noise suppression and gain control itself.
  bool processesAudio = false;
  // Registers or replaces the listener under `key`.
  std::function<void(const void* key, MicrophoneFailureListener listener)>
      addMicrophoneFailureListener;
  std::function<void(const void* key)> removeMicrophoneFailureListener;
};

// Where the engine's WebRTC context gets its audio device module, its video codec factories and
// its echo canceller, where the engine and its group publishers get their camera, and where a
// group call gets its subscription connections: the seams at which the library's own audio
// capture, encoders, decoders, echo-canceller tuning, camera and receivers plug in. An empty member
// takes the default: the library's capture audio device module for the scene (a context whose
// module cannot start uses the stack's platform device, else a silent one), the library's encoder
// and decoder factories, the stack's AEC3 tuned for calls, the system camera and a WHEP puller.
struct EngineMediaFactories {
  std::function<SdkAudioDevice(streaming::AudioScene scene, int audioSourceType,
                               const std::string& microphoneId)>
      createAudioDevice;
  // Factories offering exactly `codecs`, in that order of preference.
  std::function<std::unique_ptr<webrtc::VideoEncoderFactory>(std::vector<std::string> codecs)>
      createVideoEncoderFactory;
  std::function<std::unique_ptr<webrtc::VideoDecoderFactory>(std::vector<std::string> codecs)>
      createVideoDecoderFactory;
  std::function<std::unique_ptr<webrtc::EchoControlFactory>()> createEchoControlFactory;
  // A camera capturer, not yet initialised.
  std::function<std::unique_ptr<IVideoCapturer>()> createCamera;
  // A group call's subscription connection, not yet initialised.
  GroupSubscriberFactory createGroupSubscriber;
  // Adapter types (rtc::AdapterType bits) whose networks the factory leaves out; -1 keeps the
  // stack's default (loopback left out). Tests that call on loopback alone set it.
  int networkIgnoreMask = -1;
};

// Installs the seams used by contexts built afterwards. Any thread.
void setEngineMediaFactories(EngineMediaFactories factories);
// The installed seams with the stack's defaults in every empty member. Any thread.
EngineMediaFactories engineMediaFactories();

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_ENGINE_ENGINE_MEDIA_FACTORIES_H_
