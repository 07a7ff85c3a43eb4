#include "engine/engine_media_factories.h"

#include <mutex>
#include <utility>

#include "encoder/webrtc_video_encoder_factory.h"
#include "platform/desktop/desktop_platform.h"
#include "streaming/audio/echo_reference_tap.h"
#include "streaming/audio/sdk_audio_device_module.h"
#include "streaming/video/halvo_video_decoder_factory.h"

namespace halvo::internal {
namespace {

struct Installed {
  std::mutex mutex;  // guards factories
  EngineMediaFactories factories;
};

Installed& installed() {
  static Installed* instance = new Installed();
  return *instance;
}

}  // namespace

void setEngineMediaFactories(EngineMediaFactories factories) {
  Installed& state = installed();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.factories = std::move(factories);
}

EngineMediaFactories engineMediaFactories() {
  EngineMediaFactories factories;
  {
    Installed& state = installed();
    std::lock_guard<std::mutex> lock(state.mutex);
    factories = state.factories;
  }
  if (!factories.createAudioDevice) {
    factories.createAudioDevice = [](streaming::AudioScene scene, int audioSourceType,
                                     const std::string& microphoneId) {
      SdkAudioDevice device;
      rtc::scoped_refptr<LoopbackAudioDeviceModule> module = createSdkAudioDeviceModule(
          scene, {static_cast<AudioSourceType>(audioSourceType), microphoneId});
      if (!module) return device;
      device.module = module;
      device.library = module;
      // With echo cancellation on, the microphone path cancels, suppresses and levels itself.
      device.processesAudio = module->echoCancellation();
      device.addMicrophoneFailureListener = [module](const void* key,
                                                     MicrophoneFailureListener listener) {
        module->addMicrophoneFailureListener(reinterpret_cast<uintptr_t>(key),
                                             std::move(listener));
      };
      device.removeMicrophoneFailureListener = [module](const void* key) {
        module->removeMicrophoneFailureListener(reinterpret_cast<uintptr_t>(key));
      };
      return device;
    };
  }
  if (!factories.createVideoEncoderFactory) {
    factories.createVideoEncoderFactory = [](std::vector<std::string> codecs) {
      return createWebRTCVideoEncoderFactory(std::move(codecs));
    };
  }
  if (!factories.createVideoDecoderFactory) {
    factories.createVideoDecoderFactory = [](std::vector<std::string> codecs) {
      return createHalvoVideoDecoderFactory(std::move(codecs));
    };
  }
  if (!factories.createEchoControlFactory) {
    factories.createEchoControlFactory = [] { return createEchoCanceller3Factory(); };
  }
  if (!factories.createCamera) factories.createCamera = [] { return createCameraCapturer(); };
  if (!factories.createGroupSubscriber) factories.createGroupSubscriber = [] { return createWhepGroupSubscriber(); };
  return factories;
}

}  // namespace halvo::internal
