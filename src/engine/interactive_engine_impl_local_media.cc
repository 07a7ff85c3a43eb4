// Local media: the camera and microphone switches, what each connection sends, the routing of
// captured camera and screen frames, and the local publish checks.
#include <utility>

#include "engine/engine_utils.h"
#include "engine/interactive_engine_impl.h"
#include "rtc_base/logging.h"

namespace halvo {
namespace {

constexpr int64_t kSilenceWarningMs = 6000;
constexpr int64_t kAudioStallMs = 3000;

}  // namespace

int InteractiveEngineImpl::setCameraEnabled(bool enabled) {
  return callOnControl([this, enabled] {
    RTC_LOG(LS_INFO) << "Set camera enabled: " << (enabled ? 1 : 0);
    cameraEnabled_.store(enabled);
    const std::vector<ConnectionRef> connections = channelSessions();
    for (const ConnectionRef& connection : connections) {
      setLocalVideoState(connection, enabled ? LOCAL_VIDEO_STATE_ON : LOCAL_VIDEO_STATE_OFF, LOCAL_VIDEO_REASON_OK);
    }
    for (const ConnectionRef& connection : connections) applyLocalVideo(connection);
    bool running;
    {
      std::lock_guard<std::mutex> lock(lifecycleMutex_);
      running = engineCameraRunning_;
    }
    if (enabled && engineCameraNeeded() && cameraCapturer_ && !running) return static_cast<int>(ERR_CAMERA_NOT_FOUND);
    return static_cast<int>(ERR_OK);
  });
}

int InteractiveEngineImpl::setMicrophoneEnabled(bool enabled) {
  return callOnControl([this, enabled] {
    RTC_LOG(LS_INFO) << "Set microphone enabled: " << (enabled ? 1 : 0);
    microphoneEnabled_.store(enabled);
    if (desktopAudioDevice_) {
      if (!enabled) {
        desktopAudioDevice_->stopCapture();
      } else if (!desktopAudioDevice_->isCapturing()) {
        if (!desktopAudioDevice_->isInitialized()) {
          AudioDeviceConfig config;
          config.sampleRate = 48000;
          config.channels = 1;
          config.bitsPerSample = 16;
          config.echoCancellation = config.noiseSuppression = config.gainControl = true;
          config.stereoPlayout = config.lowLatency = false;
          desktopAudioDevice_->initialize(config);
        }
        desktopAudioDevice_->startCapture();
      }
    }
    for (const ConnectionRef& connection : channelSessions()) applyLocalAudio(connection);
    return static_cast<int>(ERR_OK);
  });
}

int InteractiveEngineImpl::audioSourceFor(bool screen) const {
  switch (audioSourceType_.load()) {
    case AUDIO_SOURCE_LOOPBACK:
      return screen ? 1 : 0;
    case AUDIO_SOURCE_MIXED:
      return microphoneEnabled_.load() || screen ? 1 : 0;
    default:
      return microphoneEnabled_.load() ? 1 : 0;
  }
}

void InteractiveEngineImpl::applyAudioCapturePolicy() {
  if (!webrtc_ || !webrtc_->libraryAudioDevice) return;
  internal::LoopbackAudioDeviceModule& module = *webrtc_->libraryAudioDevice;
  const AudioSourceType type = audioSourceType_.load();
  const bool screen = screenCapturing_.load();
  // Only the LOOPBACK and MIXED sources hold system audio. Asking a microphone-only module for
  // system audio would open its capture, the microphone, while the microphone is switched off.
  module.setDesktopAudioEnabled(screen && (type == AUDIO_SOURCE_LOOPBACK || type == AUDIO_SOURCE_MIXED));
  module.setMicrophoneEnabled(audioSourceFor(screen) != 0);
  module.setMicrophoneMuted(type == AUDIO_SOURCE_MIXED && !microphoneEnabled_.load());
}

void InteractiveEngineImpl::applyLocalAudio(const ConnectionRef& connection) {
  if (!connection) return;
  const bool out = audioActive(connection);
  const bool screen = screenCapturing_.load();
  const bool source = audioSourceFor(screen) != 0;
  const bool muted = audioSourceType_.load() == AUDIO_SOURCE_MIXED && !microphoneEnabled_.load();
  if (const std::shared_ptr<GroupSessionController> controller = groupControllerOf(connection)) {
    controller->setAudioPublishEnabled(out);
    controller->setMicrophoneEnabled(source);
    controller->setMicrophoneMuted(muted);
  }
  if (connection == firstJoinedPeerChannel()) {
    if (webrtc_ && webrtc_->audioTrack) webrtc_->audioTrack->set_enabled(out);
    // A disabled track still sends silence and keeps the audio device recording for it: the
    // senders stop outright while there is nothing to send.
    for (const auto& [key, holder] : peerHolders_) {
      if (holder) holder->setAudioSendEnabled(out);
    }
  }
  applyAudioCapturePolicy();
  RTC_LOG(LS_INFO) << "[" << connection->connectionId << "] local audio: mic=" << (microphoneEnabled_.load() ? 1 : 0)
                   << " source=" << audioSourceTypeName(audioSourceType_.load())
                   << " publish=" << int{connection->publishAudio.load()} << " -> out=" << (out ? 1 : 0);
  if (connection->signalingClient && connection->signalingClient->joined()) announceMediaControl(connection);
}

void InteractiveEngineImpl::applyLocalVideo(const ConnectionRef& connection) {
  if (!connection) return;
  applyEngineCamera();
  const bool out = shouldPublishVideo(connection);
  bool screenOn;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    screenOn = localVideoSource_ == 1;
  }
  screenOn = screenOn && !usesSeparateScreenTrack(connection);
  if (const std::shared_ptr<GroupSessionController> controller = groupControllerOf(connection)) {
    controller->setVideoSendingEnabled(out);
  }
  if (connection == firstJoinedPeerChannel()) {
    for (const auto& [key, holder] : peerHolders_) {
      if (holder) holder->setVideoSendEnabled(out);
    }
    if (webrtc_ && webrtc_->cameraTrack) {
      webrtc_->cameraTrack->set_content_hint(screenOn ? webrtc::VideoTrackInterface::ContentHint::kDetailed
                                                      : webrtc::VideoTrackInterface::ContentHint::kNone);
      if (screenOn != cameraTrackCarriesScreen_) {
        cameraTrackCarriesScreen_ = screenOn;
        applyMeshVideoBitratePolicy();
      }
    }
  }
  bool engineCamera;
  {
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    engineCamera = engineCameraRunning_;
  }
  bool screenState;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    screenState = localVideoSource_ == 1;
  }
  bool keep = screenState || engineCamera;
  if (!keep && cameraEnabled_.load()) keep = primaryVideoConnection() != nullptr;
  if (const std::shared_ptr<IVideoRenderer> preview = localView_.load(); preview && !keep) preview->clear();
  RTC_LOG(LS_INFO) << "[" << connection->connectionId << "] local video: camera=" << (cameraEnabled_.load() ? 1 : 0)
                   << " screen=" << (screenState ? 1 : 0) << " publish=" << int{connection->publishVideo.load()}
                   << " -> out=" << (out ? 1 : 0) << " engineCamera=" << (engineCamera ? 1 : 0);
  if (connection->signalingClient && connection->signalingClient->joined()) announceMediaControl(connection);
  applyConferencePublishBitrate(connection);
}

std::vector<InteractiveEngineImpl::ConnectionRef> InteractiveEngineImpl::groupConnections() {
  std::vector<ConnectionRef> group;
  for (const ConnectionRef& connection : channelSessions()) {
    if (connection->inChannel.load() != 0 && groupControllerOf(connection)) group.push_back(connection);
  }
  return group;
}

InteractiveEngineImpl::ConnectionRef InteractiveEngineImpl::primaryVideoConnection() {
  const std::vector<ConnectionRef> group = groupConnections();
  for (const ConnectionRef& connection : group) {
    bool allowed;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      allowed = connection->videoAllowed != 0;
    }
    if (allowed && connection->publishVideo.load() != 0) return connection;
  }
  return group.empty() ? nullptr : group.front();
}

bool InteractiveEngineImpl::engineCameraNeeded() {
  return cameraEnabled_.load() && !screenReplacesCamera() && groupConnections().empty();
}

void InteractiveEngineImpl::applyEngineCamera() {
  const bool needed = engineCameraNeeded();
  const ConnectionRef primary = primaryVideoConnection();
  bool running;
  {
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    running = engineCameraRunning_;
  }
  if (!needed && running) setEngineCameraRunning(false);
  for (const ConnectionRef& connection : groupConnections()) {
    if (const std::shared_ptr<GroupSessionController> controller = groupControllerOf(connection)) {
      controller->setCameraEnabled(cameraEnabled_.load() && connection == primary);
    }
  }
  if (needed) setEngineCameraRunning(true);
}

void InteractiveEngineImpl::setEngineCameraRunning(bool on) {
  if (!cameraCapturer_) return;
  {
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    if (on == engineCameraRunning_) return;
  }
  if (!on) {
    cameraCapturer_->setFrameCallback(nullptr);
    cameraCapturer_->stop();
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    engineCameraRunning_ = false;
    return;
  }
  const VideoSettings settings = videoSettings();
  CameraCaptureConfig config;
  config.width = settings.width;
  config.height = settings.height;
  config.frameRate = settings.frameRate;
  if (const ConnectionRef connection = defaultChannel()) config.facing = mediaOptionsOf(connection).cameraOption;
  const int initialized = cameraCapturer_->initialize(config);
  const int started = initialized == 0 ? cameraCapturer_->start() : -1;
  if (initialized == 0 && started == 0) {
    reinstallCameraFrameHandler();
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    engineCameraRunning_ = true;
    return;
  }
  RTC_LOG(LS_ERROR) << "Camera not available (initialize=" << initialized << ", startCapture=" << started << ")";
  const int kind = cameraCapturer_->lastErrorKind();
  const int reason = kind == kCameraErrorBusy           ? LOCAL_VIDEO_REASON_DEVICE_BUSY
                     : kind == kCameraErrorAccessDenied ? LOCAL_VIDEO_REASON_NO_PERMISSION
                                                        : LOCAL_VIDEO_REASON_CAPTURE_FAILURE;
  for (const ConnectionRef& connection : channelSessions()) {
    setLocalVideoState(connection, LOCAL_VIDEO_STATE_FAILED, reason);
  }
}

void InteractiveEngineImpl::reinstallCameraFrameHandler() {
  if (!cameraCapturer_) return;
  cameraCapturer_->setFrameCallback([this](const std::shared_ptr<IVideoFrame>& frame) { onCameraFrame(frame); });
}

void InteractiveEngineImpl::onScreenCaptureStarted() {
  screenCapturing_.store(true);
  screenShareConnectionId_ = defaultConnectionId_;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    localVideoSource_ = 1;
  }
  applyScreenRouting();
  for (const ConnectionRef& connection : channelSessions()) {
    applyLocalVideo(connection);
    applyLocalAudio(connection);
  }
  raiseToAllHandlers([](IEngineEventHandler* handler) { handler->onScreenShareStarted(); });
  RTC_LOG(LS_INFO) << "Screen capture started successfully";
}

void InteractiveEngineImpl::applyScreenRouting() {
  bool toCamera = false;
  bool toScreen = false;
  const bool capturing = screenCapturing_.load();
  const ConnectionRef call = firstJoinedPeerChannel();
  if (capturing && call && call->inChannel.load() != 0) {
    toCamera = true;
    if (usesSeparateScreenTrack(call)) {
      toScreen = shouldPublishVideo(call);
      toCamera = !toScreen;
    }
  }
  feedScreenToCameraTrack_.store(toCamera);
  if (feedScreenToScreenTrack_.exchange(toScreen) != toScreen) postToControlQueue([this] { toggleMeshScreenTrack(); });
  auto controllers = std::make_shared<std::vector<std::shared_ptr<GroupSessionController>>>();
  for (const ConnectionRef& connection : channelSessions()) {
    const std::shared_ptr<GroupSessionController> controller = groupControllerOf(connection);
    if (!controller) continue;
    controller->setScreenShareActive(capturing);
    if (capturing) controllers->push_back(controller);
  }
  screenGroupControllers_.store(std::move(controllers));
}

void InteractiveEngineImpl::toggleMeshScreenTrack() {
  const bool on = feedScreenToScreenTrack_.load();
  rtc::scoped_refptr<webrtc::VideoTrackInterface> track = on && webrtc_ ? webrtc_->screenTrack : nullptr;
  RTC_LOG(LS_INFO) << "[Mesh] screen share " << (on ? "on" : "off") << " for " << peerHolders_.size() << " peer(s)";
  for (const auto& [key, holder] : peerHolders_) {
    if (holder) holder->setScreenTrack(track);
  }
  applyMeshVideoBitratePolicy();
}

void InteractiveEngineImpl::onCameraFrame(std::shared_ptr<IVideoFrame> frame) {
  if (const std::shared_ptr<const CaptureFrameCallback> transform = captureFrameCallback_.load()) {
    if (std::shared_ptr<IVideoFrame> replaced = (*transform)(frame)) frame = std::move(replaced);
  }
  const bool camera = cameraEnabled_.load();
  if (const std::shared_ptr<IVideoRenderer> preview = localView_.load();
      preview && camera && !feedScreenToScreenTrack_.load()) {
    preview->renderFrame(frame);
  }
  if (camera && !feedScreenToCameraTrack_.load()) {
    rtc::scoped_refptr<HalvoVideoTrackSource> source;
    {
      std::lock_guard<std::mutex> lock(statsThreadMutex_);
      source = cameraSource_;
    }
    if (source) source->deliverFrame(frame);
  }
}

void InteractiveEngineImpl::onScreenFrame(std::shared_ptr<IVideoFrame> frame) { onScreenFrameFrom(frame, nullptr); }

void InteractiveEngineImpl::onScreenFrameFrom(std::shared_ptr<IVideoFrame> frame, IDesktopCapturer* capturer) {
  if (capturer != nullptr) {
    const int width = capturer->captureWidth();
    const int height = capturer->captureHeight();
    if (width > 0 && height > 0) setCaptureRect(capturer->screenX(), capturer->screenY(), width, height);
  }
  const int64_t key = frame ? frame->timestampNs() / 1000 : 0;
  stampEncodeStage(key, 2);
  if (const std::shared_ptr<const CaptureFrameCallback> transform = captureFrameCallback_.load()) {
    if (std::shared_ptr<IVideoFrame> replaced = (*transform)(frame)) frame = std::move(replaced);
  }
  const bool capturing = screenCapturing_.load();
  if (const std::shared_ptr<IVideoRenderer> preview = localView_.load(); preview && capturing) {
    preview->renderFrame(frame);
  }
  if (capturing) {
    if (const auto controllers = screenGroupControllers_.load()) {
      for (const std::shared_ptr<GroupSessionController>& controller : *controllers) controller->pushExternalFrame(frame);
    }
  }
  rtc::scoped_refptr<HalvoVideoTrackSource> screenSource;
  rtc::scoped_refptr<HalvoVideoTrackSource> cameraSource;
  {
    std::lock_guard<std::mutex> lock(statsThreadMutex_);
    screenSource = screenSource_;
    cameraSource = cameraSource_;
  }
  if (feedScreenToScreenTrack_.load() && screenSource) screenSource->deliverFrame(frame);
  if (feedScreenToCameraTrack_.load() && cameraSource) {
    stampEncodeStage(key, 3);
    cameraSource->deliverFrame(frame);
    stampEncodeStage(key, 4);
    const int width = cameraSource->outputWidth();
    const int height = cameraSource->outputHeight();
    if (width > 0 && height > 0) {
      const bool known = captureEncodedKnown_.exchange(true);
      const int oldWidth = captureEncodedWidth_.exchange(width);
      const int oldHeight = captureEncodedHeight_.exchange(height);
      if (!known || oldWidth != width || oldHeight != height) {
        RTC_LOG(LS_INFO) << "Capture encoded size: " << width << "x" << height;
      }
    }
  }
}

void InteractiveEngineImpl::onDesktopCapturerError(const std::string& message) {
  RTC_LOG(LS_ERROR) << "Desktop capturer error: " << message;
  reportEngineError(ERR_INTERNAL, "Screen capture error: " + message);
}

void InteractiveEngineImpl::tickLocalPublish(const ConnectionRef& connection, int64_t nowMs) {
  const std::shared_ptr<const CallStatsSnapshot> snapshot = connection->statsSnapshot.load();
  if (!snapshot) return;
  bool audio = audioActive(connection);
  if (connection->callType.load() == CALL_TYPE_GROUP) {
    audio = audio && connection->publishState.load() == PUBLISH_STATE_PUBLISHED;
  }
  const StreamStats& local = snapshot->local;
  bool firstVideo = false;
  bool firstAudio = false;
  int64_t videoElapsed = 0;
  int64_t audioElapsed = 0;
  int64_t stalledFor = 0;
  int64_t silentFor = 0;
  bool warnSilence = false;
  bool stalled = false;
  bool recovered = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (connection->joinTimeMs <= 0) return;
    if (!connection->firstVideoPublished && local.videoBytesSent > 0) {
      connection->firstVideoPublished = true;
      firstVideo = true;
      videoElapsed = nowMs - connection->joinTimeMs;
    }
    if (!connection->firstAudioPublished && local.audioBytesSent > 0) {
      connection->firstAudioPublished = true;
      firstAudio = true;
      audioElapsed = nowMs - connection->joinTimeMs;
    }
    if (!(audio && connection->audioProgressSinceMs != 0 && connection->uplinkState == CONNECTION_STATE_CONNECTED &&
          local.audioBytesSent == connection->audioSentSnapshot)) {
      connection->audioSentSnapshot = local.audioBytesSent;
      connection->audioProgressSinceMs = nowMs;
    }
    stalledFor = nowMs - connection->audioProgressSinceMs;
    if (!(audio && local.audioLevel >= 0 && local.audioLevel <= 0.000001 &&
          connection->silenceSinceMs != 0)) {
      connection->silenceSinceMs = nowMs;
    }
    silentFor = nowMs - connection->silenceSinceMs;
    if (silentFor > kSilenceWarningMs && nowMs - connection->lastSilenceWarningMs > kSilenceWarningMs) {
      connection->lastSilenceWarningMs = nowMs;
      warnSilence = true;
    }
    const bool isStalled = connection->durationSeconds.load() > 3 && stalledFor > kAudioStallMs;
    stalled = audio && connection->uplinkState == CONNECTION_STATE_CONNECTED && isStalled;
    recovered = !stalled && !isStalled && connection->localAudioState == LOCAL_AUDIO_STATE_UNAVAILABLE &&
                connection->localAudioReason == LOCAL_AUDIO_REASON_NOT_PUBLISHING;
  }
  if (!hasHandlerFor(connection)) return;
  if (firstVideo) {
    RTC_LOG(LS_INFO) << "First local video frame published, elapsed=" << videoElapsed << "ms";
    raiseForConnection(connection, [videoElapsed](IEngineEventHandler* handler) {
      handler->onFirstLocalVideoFramePublished(static_cast<int>(videoElapsed));
    });
  }
  if (firstAudio) {
    RTC_LOG(LS_INFO) << "First local audio frame published, elapsed=" << audioElapsed << "ms";
    raiseForConnection(connection, [audioElapsed](IEngineEventHandler* handler) {
      handler->onFirstLocalAudioFramePublished(static_cast<int>(audioElapsed));
    });
  }
  if (warnSilence) {
    RTC_LOG(LS_WARNING) << "captured signal all 0s for " << silentFor
                        << "ms (device is still delivering data — this is a warning, not a fault)";
  }
  if (stalled) {
    setLocalAudioState(connection, LOCAL_AUDIO_STATE_UNAVAILABLE, LOCAL_AUDIO_REASON_NOT_PUBLISHING);
  } else if (recovered) {
    setLocalAudioState(connection, LOCAL_AUDIO_STATE_NORMAL, LOCAL_AUDIO_REASON_RECOVERED);
  }
}

CaptureGeometry InteractiveEngineImpl::getCaptureGeometry() {
  CaptureGeometry geometry;
  if (!captureRectValid_.load()) return geometry;
  geometry.valid = true;
  geometry.x = captureX_.load();
  geometry.y = captureY_.load();
  geometry.width = captureWidth_.load();
  geometry.height = captureHeight_.load();
  if (captureEncodedKnown_.load()) {
    geometry.frameWidth = captureEncodedWidth_.load();
    geometry.frameHeight = captureEncodedHeight_.load();
  } else {
    geometry.frameWidth = geometry.width;
    geometry.frameHeight = geometry.height;
  }
  return geometry;
}

std::vector<ScreenInfo> InteractiveEngineImpl::getAvailableScreens() {
  std::unique_ptr<IDesktopCapturer> capturer = createDesktopCapturer();
  if (!capturer) return {};
  return capturer->enumerateScreens();
}

}  // namespace halvo
