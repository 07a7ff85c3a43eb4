// Taking the engine back to its state before initialize(), and tearing down its WebRTC context.
#include <utility>
#include <vector>

#include "engine/interactive_engine_impl.h"
#include "rtc_base/logging.h"
#include "streaming/manager/streaming_manager_impl.h"

namespace halvo {

void InteractiveEngineImpl::release() {
  // Events still queued for the application are dropped from here on.
  setEventHandler(nullptr);
  if (const std::shared_ptr<internal::Executor> control = controlExecutor_.load()) {
    control->flush();
    control->stop();
    control->flush();
  }

  std::unique_ptr<PcServerClient> peerServer;
  std::vector<std::unique_ptr<SignalingClient>> signalingClients;
  const std::vector<ConnectionRef> connections = channelSessions();
  {
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    if (!initialized_.load()) return;
    RTC_LOG(LS_INFO) << "Releasing engine";
    initialized_.store(false);
    for (const ConnectionRef& connection : connections) setJoined(connection, false);
    peerCall_.peerId = -1;
    peerServer = std::move(peerServer_);
    for (const ConnectionRef& connection : connections) {
      if (connection->signalingClient) signalingClients.push_back(std::move(connection->signalingClient));
    }
    stopDurationTicker();
  }

  // Transports and devices stop outside the lock: their callbacks may still take engine locks
  // while they finish.
  if (peerServer) {
    peerServer->disconnect();
    peerServer.reset();
  }
  for (std::unique_ptr<SignalingClient>& client : signalingClients) {
    client->disconnect();
    client.reset();
  }
  if (desktopCapturer_) {
    desktopCapturer_->stop();
    desktopCapturer_->release();
    desktopCapturer_.reset();
  }
  screenCapturing_.store(false);
  screenShareConnectionId_.clear();
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    localVideoSource_ = 0;
  }
  if (cameraCapturer_) {
    cameraCapturer_->stop();
    cameraCapturer_->release();
    cameraCapturer_.reset();
  }
  if (desktopAudioDevice_) {
    desktopAudioDevice_->stopCapture();
    desktopAudioDevice_->stopPlayout();
    desktopAudioDevice_->release();
    desktopAudioDevice_.reset();
  }

  const std::shared_ptr<internal::Executor> control = controlExecutor_.load();
  const std::shared_ptr<internal::Executor> callback = callbackExecutor_.load();
  const std::shared_ptr<internal::Executor> input = inputExecutor_.load();
  for (const auto& executor : {control, callback, input}) {
    if (executor) executor->stop();
  }
  for (const auto& executor : {control, input, callback}) {
    if (executor) executor->flush();
  }

  statsTargets_.store(std::make_shared<const StatsTargets>());
  disposeAllPeerHolders();
  for (const ConnectionRef& connection : connections) {
    const std::shared_ptr<GroupSessionController> controller = groupControllerOf(connection);
    if (!controller) continue;
    controller->dispose();
    setGroupController(connection, nullptr);
  }
  screenGroupControllers_.store(nullptr);
  refreshStatsTargets();
  releaseWebRtcContext();
  for (const ConnectionRef& connection : connections) connection->callSession.reset();

  {
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    for (const ConnectionRef& connection : connections) {
      connection->renderers.clear();
      {
        std::lock_guard<std::mutex> stateLock(stateMutex_);
        connection->remoteVideoMutes.clear();
        connection->remoteAudioMutes.clear();
      }
      {
        std::lock_guard<std::mutex> statsLock(statsMutex_);
        connection->localStats = StreamStats();
        connection->downlinkStats = StreamStats();
        connection->receiveStats.clear();
        connection->sendStats.clear();
        publishStatsSnapshot(connection);
      }
      connection->channelId.clear();
      connection->userId.clear();
      connection->token.clear();
    }
  }
  RTC_LOG(LS_INFO) << "Engine released";
  LogManager::instance().flush();
}

void InteractiveEngineImpl::disposeAllPeerHolders() {
  if (peerHolders_.empty()) return;
  RTC_LOG(LS_INFO) << "Disposing all peer holders (" << peerHolders_.size() << ")";
  for (auto& [key, holder] : peerHolders_) {
    if (holder) holder->dispose();
  }
  peerHolders_.clear();
  peerHolderSerials_.clear();
  refreshStatsTargets();
}

void InteractiveEngineImpl::releaseWebRtcContext() {
  if (!webrtc_) return;
  RTC_LOG(LS_INFO) << "Releasing WebRTC context";
  {
    std::lock_guard<std::mutex> lock(statsThreadMutex_);
    statsThread_ = nullptr;
    cameraSource_ = nullptr;
    screenSource_ = nullptr;
  }
  webrtcFactoryReady_.store(false);
  std::unique_ptr<EngineWebRtcContext> context = std::move(webrtc_);
  EngineWebRtcContext& ctx = *context;

  if (ctx.removeMicrophoneFailureListener) ctx.removeMicrophoneFailureListener(this);
  ctx.removeMicrophoneFailureListener = nullptr;

  auto releaseFactorySide = [&ctx] {
    ctx.screenTrack = nullptr;
    ctx.screenSource = nullptr;
    ctx.cameraTrack = nullptr;
    ctx.audioTrack = nullptr;
    ctx.audioSource = nullptr;
    ctx.cameraSource = nullptr;
    ctx.factory = nullptr;
  };
  if (ctx.signalingStarted) {
    ctx.signalingThread->BlockingCall(releaseFactorySide);
  } else {
    releaseFactorySide();
  }

  auto releaseModules = [&ctx] {
    if (ctx.audioDeviceRef) ctx.audioDeviceRef->Terminate();
    if (ctx.audioDevice) ctx.audioDevice->Terminate();
    ctx.audioDeviceRef = nullptr;
    ctx.audioDevice = nullptr;
  };
  if (ctx.workerStarted) {
    ctx.workerThread->BlockingCall(releaseModules);
  } else {
    releaseModules();
  }

  {
    std::lock_guard<std::mutex> lock(playbackSelectionMutex_);
    playbackDeviceId_.clear();
    playbackDeviceExplicit_ = false;
  }
  {
    std::lock_guard<std::mutex> lock(recordingSelectionMutex_);
    recordingDeviceId_.clear();
    recordingDeviceExplicit_ = false;
  }

  // Whatever the stack still had queued on its worker and network threads runs out first.
  if (ctx.workerStarted) ctx.workerThread->BlockingCall([] {});
  if (ctx.networkStarted) ctx.networkThread->BlockingCall([] {});
  for (std::unique_ptr<rtc::Thread>* thread : {&ctx.signalingThread, &ctx.workerThread, &ctx.networkThread}) {
    if (*thread) {
      (*thread)->Stop();
      thread->reset();
    }
  }
  ctx.signalingStarted = ctx.workerStarted = ctx.networkStarted = false;
  context.reset();
  RTC_LOG(LS_INFO) << "WebRTC context released";
}

}  // namespace halvo
