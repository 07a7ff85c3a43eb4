#ifndef TOVRELA_SRC_RUNTIME_RTC_RUNTIME_H_
#define TOVRELA_SRC_RUNTIME_RTC_RUNTIME_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "api/task_queue/task_queue_factory.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "modules/audio_device/include/audio_device.h"
#include "rtc_base/thread.h"

namespace halvo::streaming {

// Audio scenes of the library's audio device modules (the values the audio side numbers them by).
enum class AudioScene : int {
  LivePush = 0,
  LivePull = 1,
  Call = 2,
  ConferencePublish = 3,
  ConferenceSubscribe = 4,
  DesktopShare = 5,
};

// How a runtime gets its audio device module and its video codecs: the seams where the library's
// own audio capture and encoders plug in. Without `createAudioDevice` the runtime uses the
// library's capture module for its scene (and its operations to re-point it); an empty encoder
// factory means the stack's built-in video encoder and decoder factories.
struct RtcRuntimeMedia {
  // The library's audio device module for a scene, capturing `audioSourceType` from the
  // microphone `microphoneId` (empty: the system default); null when none can be made.
  std::function<rtc::scoped_refptr<webrtc::AudioDeviceModule>(
      AudioScene scene, int audioSourceType, const std::string& microphoneId)>
      createAudioDevice;
  // Re-point a module made by `createAudioDevice`.
  std::function<void(webrtc::AudioDeviceModule& module, int audioSourceType)> setAudioSourceType;
  std::function<void(webrtc::AudioDeviceModule& module, const std::string& microphoneId)>
      setRecordingDevice;
  // A factory offering exactly `codecs` and making the library's encoders for them.
  std::function<std::unique_ptr<webrtc::VideoEncoderFactory>(std::vector<std::string> codecs)>
      createVideoEncoderFactory;
};

// The process-wide WebRTC runtime of the publishers: three stack threads ("halvo_network",
// "halvo_worker", "halvo_signaling"), a peer connection factory, the library's audio device module
// and an audio processing module that does nothing to published audio. One runtime per variant
// (livePush x conferencePublish), shared by every publisher that holds it; the registry keeps only
// weak references, so the last holder's release tears it down on that holder's thread.
//
// acquire() and applyMicrophoneSelection() may be called from any thread; they are serialised by
// the registry lock, which is held for a whole initialisation. Members are written only while the
// runtime is built and destroyed; users reach the stack through the threads and the factory.
class RtcRuntime {
 public:
  // The runtime of this variant, made when none is alive; empty when it cannot be built. A runtime
  // that is alive gets this caller's source type and microphone re-applied to its audio module.
  static std::shared_ptr<RtcRuntime> acquire(int audioSourceType, const std::string& microphoneId,
                                             bool livePush, bool conferencePublish);
  // Passes a new microphone to the audio module of every live runtime.
  static void applyMicrophoneSelection(const std::string& microphoneId);

  // Installs the media seams used by runtimes built afterwards (any thread).
  static void setMedia(RtcRuntimeMedia media);

  ~RtcRuntime();
  RtcRuntime(const RtcRuntime&) = delete;
  RtcRuntime& operator=(const RtcRuntime&) = delete;

  rtc::Thread* networkThread() const { return networkThread_.get(); }
  rtc::Thread* workerThread() const { return workerThread_.get(); }
  rtc::Thread* signalingThread() const { return signalingThread_.get(); }
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory() const { return factory_; }
  // Null when none could be made or initialised.
  rtc::scoped_refptr<webrtc::AudioDeviceModule> audioDevice() const { return audioDevice_; }

 private:
  RtcRuntime() = default;
  bool initialize(int audioSourceType, const std::string& microphoneId, bool livePush,
                  bool conferencePublish);

  std::unique_ptr<rtc::Thread> networkThread_;
  std::unique_ptr<rtc::Thread> workerThread_;
  std::unique_ptr<rtc::Thread> signalingThread_;
  bool started_[3] = {false, false, false};  // network, worker, signaling
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> audioDevice_;
  // What the factory gets when the library has no module of its own: the stack's platform
  // device, or its silent one where that cannot start.
  std::unique_ptr<webrtc::TaskQueueFactory> taskQueueFactory_;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> stackAudioDevice_;
  RtcRuntimeMedia media_;
};

}  // namespace halvo::streaming

#endif  // TOVRELA_SRC_RUNTIME_RTC_RUNTIME_H_
