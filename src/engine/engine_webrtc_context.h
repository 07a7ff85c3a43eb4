#ifndef TOVRELA_SRC_ENGINE_ENGINE_WEBRTC_CONTEXT_H_
#define TOVRELA_SRC_ENGINE_ENGINE_WEBRTC_CONTEXT_H_

#include <functional>
#include <memory>

#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "api/task_queue/task_queue_factory.h"
#include "engine/engine_media_factories.h"
#include "engine/halvo_video_track_source.h"
#include "modules/audio_device/include/audio_device.h"
#include "rtc_base/thread.h"
#include "streaming/audio/loopback_audio_device_module.h"

namespace halvo {

// The WebRTC objects of the engine's one-to-one and mesh calls: three threads, the peer
// connection factory, the local camera, screen and microphone tracks that every peer connection
// sends, and the connection configuration that every new peer connection copies. Built by the
// engine on first need and torn down by its release; a failed build leaves it not initialized.
// Owned by the engine; its members are set while it is built on the engine's control queue and
// released in the engine's teardown order, the stack objects on their own threads.
struct EngineWebRtcContext {
  EngineWebRtcContext() = default;
  // Releases what the teardown left, then stops and joins the signaling, worker and network
  // threads.
  ~EngineWebRtcContext();
  EngineWebRtcContext(const EngineWebRtcContext&) = delete;
  EngineWebRtcContext& operator=(const EngineWebRtcContext&) = delete;

  std::unique_ptr<rtc::Thread> networkThread;  // "ie_net", with the socket server
  std::unique_ptr<rtc::Thread> workerThread;   // "ie_work"
  std::unique_ptr<rtc::Thread> signalingThread;  // "ie_sig"
  // A thread that never started cannot take blocking calls.
  bool networkStarted = false;
  bool workerStarted = false;
  bool signalingStarted = false;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
  rtc::scoped_refptr<HalvoVideoTrackSource> cameraSource;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> cameraTrack;  // "video0"
  rtc::scoped_refptr<HalvoVideoTrackSource> screenSource;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> screenTrack;  // "screen0"; null: no screen track
  rtc::scoped_refptr<webrtc::AudioSourceInterface> audioSource;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> audioTrack;  // "audio0"
  webrtc::PeerConnectionInterface::RTCConfiguration configuration;
  // Makes the queues of the audio modules the context creates itself; outlives them.
  std::unique_ptr<webrtc::TaskQueueFactory> audioTaskQueueFactory;
  // The library's own module when one was made; its microphone failures reach the engine.
  rtc::scoped_refptr<webrtc::AudioDeviceModule> audioDevice;
  // audioDevice when it is the library's LoopbackAudioDeviceModule: the engine's switches set its
  // capture policy, and its microphone and playout follow the library's device selection.
  rtc::scoped_refptr<internal::LoopbackAudioDeviceModule> libraryAudioDevice;
  std::function<void(const void* key)> removeMicrophoneFailureListener;
  // The module handed to the factory: audioDevice, the stack's platform module, or its silent
  // one when the platform has no sound server.
  rtc::scoped_refptr<webrtc::AudioDeviceModule> audioDeviceRef;
  // The engine's audio source type when the context was built: its audio device module captures
  // (and plays) for that type.
  AudioSourceType audioSourceType = AUDIO_SOURCE_MICROPHONE;
  bool initialized = false;
};

}  // namespace halvo

#endif  // TOVRELA_SRC_ENGINE_ENGINE_WEBRTC_CONTEXT_H_
