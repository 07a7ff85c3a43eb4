/*
 * Builds and configures the audio device module for one kind of session. A table says whether the
 * scene captures, plays and needs an echo reference, and the factory sets up the module from that
 * table and the caller's options. All setup happens before the module is returned, so its users
 * see it complete.
 */
#include "streaming/audio/sdk_audio_device_module.h"

#include "rtc_base/logging.h"
#include "streaming/audio/echo_reference_tap.h"
#include "streaming/audio/sdk_playout_audio_device_module.h"

namespace halvo::internal {
namespace {

using streaming::AudioScene;

// What a scene needs, kept apart from the source settings that createSdkAudioDeviceModule chooses
// in its own switch; a new scene has to be added to both.
struct SceneTraits {
  bool capture;
  bool playout;
  bool echoReference;
};

SceneTraits traitsOf(AudioScene scene) {
  switch (scene) {
    case AudioScene::LivePush:
      return {true, false, false};
    case AudioScene::LivePull:
      return {false, true, false};
    case AudioScene::Call:
      return {true, true, true};
    case AudioScene::ConferencePublish:
      return {true, false, false};
    case AudioScene::ConferenceSubscribe:
      return {false, true, true};
    case AudioScene::DesktopShare:
      return {true, false, false};
  }
  // Reached only for a value that is none of the enumerators above. Such a scene neither captures
  // nor plays.
  return {false, false, false};
}

}  // namespace

// The names are string literals, so callers may keep the pointer and must not free it.
const char* audioSceneName(AudioScene scene) {
  switch (scene) {
    case AudioScene::LivePush:
      return "live-push";
    case AudioScene::LivePull:
      return "live-pull";
    case AudioScene::Call:
      return "call";
    case AudioScene::ConferencePublish:
      return "conference-publish";
    case AudioScene::ConferenceSubscribe:
      return "conference-subscribe";
    case AudioScene::DesktopShare:
      return "desktop-share";
  }
  return "unknown";
}

// Returns null if the module, or the playout component of a scene that plays, can't be created;
// the reference-counted module is then released on return.
rtc::scoped_refptr<LoopbackAudioDeviceModule> createSdkAudioDeviceModule(
    AudioScene scene, const AudioSceneOptions& options) {
  auto module = LoopbackAudioDeviceModule::create();
  if (!module) return nullptr;
  switch (scene) {
    case AudioScene::LivePush:
      module->setLiveMix(true);
      module->setAudioSourceType(options.audioSourceType);
      break;
    case AudioScene::Call:
    case AudioScene::ConferencePublish:
      // These scenes take the microphone whatever options.audioSourceType says.
      module->setAudioSourceType(AUDIO_SOURCE_MICROPHONE);
      module->setEchoCancellation(true);
      break;
    case AudioScene::DesktopShare:
      module->setAudioSourceType(options.audioSourceType);
      break;
    default:
      // Covers the scenes that only play, and unknown values; the capture block below leaves them
      // disabled, as their traits have no capture.
      module->setCaptureEnabled(false);
      break;
  }
  const SceneTraits traits = traitsOf(scene);
  if (traits.capture) {
    module->setCaptureEnabled(true);
    module->setRecordingDevice(options.microphoneId);
  }
  if (traits.playout) {
    rtc::scoped_refptr<webrtc::AudioDeviceModule> playout = createSdkPlayoutAudioDeviceModule();
    if (!playout) {
      RTC_LOG(LS_ERROR) << "SdkAudioDeviceModule: scene=" << audioSceneName(scene)
                        << " no playout device component";
      return nullptr;
    }
    // What the scene plays must not come back through the microphone.
    if (traits.echoReference) playout = createEchoTapAudioDeviceModule(std::move(playout));
    module->setPlayoutModule(playout);
  }
  // aec is read from the module and echoReference from the table, so they can differ:
  // ConferencePublish logs aec=1 with echoReference=0.
  RTC_LOG(LS_INFO) << "SdkAudioDeviceModule: scene=" << audioSceneName(scene)
                   << " capture=" << (traits.capture ? 1 : 0)
                   << " playout=" << (traits.playout ? 1 : 0)
                   << " echoReference=" << (traits.echoReference ? 1 : 0)
                   << " aec=" << (module->echoCancellation() ? 1 : 0);
  return module;
}

}  // namespace halvo::internal
