#include "engine/engine_webrtc_context.h"

namespace halvo {

EngineWebRtcContext::~EngineWebRtcContext() {
  // The factory side belongs to the signaling thread and the module to the worker thread; a
  // teardown normally released them there already, this covers a build that failed halfway.
  auto releaseFactorySide = [this] {
    screenTrack = nullptr;
    screenSource = nullptr;
    cameraTrack = nullptr;
    audioTrack = nullptr;
    audioSource = nullptr;
    cameraSource = nullptr;
    factory = nullptr;
  };
  if (signalingStarted) {
    signalingThread->BlockingCall(releaseFactorySide);
  } else {
    releaseFactorySide();
  }
  auto releaseModules = [this] {
    if (audioDeviceRef) audioDeviceRef->Terminate();
    if (audioDevice) audioDevice->Terminate();
    audioDeviceRef = nullptr;
    libraryAudioDevice = nullptr;
    audioDevice = nullptr;
  };
  if (workerStarted) {
    workerThread->BlockingCall(releaseModules);
  } else {
    releaseModules();
  }
  signalingThread.reset();
  workerThread.reset();
  networkThread.reset();
}

}  // namespace halvo
