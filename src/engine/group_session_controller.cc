// Lifecycle, callbacks and the publishing side of the group session controller.

#include "engine/group_session_controller.h"

#include <algorithm>
#include <utility>

#include "engine/group_session_internals.h"
#include "internal/thread_name.h"
#include "rtc_base/logging.h"
#include "signaling/message_codec.h"
#include "streaming/audio/audio_device_selection.h"

namespace halvo {

const char GroupSessionController::kSmallStreamSuffix[] = "\x1f" "low";

std::string groupLogUrl(const std::string& url) { return maskSecrets(url); }

GroupSessionController::GroupSessionController() : GroupSessionController(Options()) {}

GroupSessionController::GroupSessionController(Options options)
    : makePublisher_(options.makePublisher ? std::move(options.makePublisher) : GroupPublisherFactory([] { return createWhipGroupPublisher(); })),
      makeSubscriber_(options.makeSubscriber ? std::move(options.makeSubscriber)
                                             : GroupSubscriberFactory([] { return createWhepGroupSubscriber(); })),
      clock_(options.clock ? std::move(options.clock) : internal::WhepClock::steady()),
      frameCallbacks_(std::make_shared<FrameCallbackHub>()) {
  RTC_LOG(LS_INFO) << "GroupSessionController created";
}

GroupSessionController::~GroupSessionController() { dispose(); }

bool GroupSessionController::disposed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return disposed_;
}

void GroupSessionController::dispose() {
  std::thread reconnect;
  {
    std::lock_guard<std::mutex> lock(reconnectMutex_);
    reconnectStop_ = true;
    reconnectCv_.notify_all();
    if (reconnectThread_.joinable() && reconnectThread_.get_id() != std::this_thread::get_id()) {
      reconnect = std::move(reconnectThread_);
    }
  }
  if (reconnect.joinable()) reconnect.join();
  reconnecting_.store(false);

  std::lock_guard<std::mutex> lock(mutex_);
  if (disposed_) return;
  disposed_ = true;
  RTC_LOG(LS_INFO) << "Disposing GroupSessionController";
  closeSharedSubscription();
  for (auto& [userId, participant] : participants_) {
    if (!participant->puller) continue;
    participant->puller->setPreviewPlayer(nullptr);
    participant->puller->stopPull();
    participant->puller->release();
    participant->puller->setListener(nullptr);
  }
  participants_.clear();
  {
    std::lock_guard<std::mutex> frameLock(frameMutex_);
    framePusher_ = nullptr;
  }
  if (publisher_) {
    publisher_->stopPush();
    publisher_->release();
    publisher_->setListener(nullptr);
    publisher_.reset();
  }
  publishing_.store(false);
  RTC_LOG(LS_INFO) << "GroupSessionController disposed";
}

// ---- Callbacks. ----

void GroupSessionController::setUplinkStateCallback(UplinkStateCallback callback) {
  std::lock_guard<std::mutex> lock(uplinkCallbackMutex_);
  uplinkStateCallback_ = std::move(callback);
}

void GroupSessionController::setCameraErrorCallback(CameraErrorCallback callback) {
  std::lock_guard<std::mutex> lock(uplinkCallbackMutex_);
  cameraErrorCallback_ = std::move(callback);
}

void GroupSessionController::setRemoteStreamStateCallback(RemoteStreamStateCallback callback) {
  std::lock_guard<std::mutex> lock(streamCallbackMutex_);
  remoteStreamStateCallback_ = std::move(callback);
}

void GroupSessionController::setSubscribeStateCallback(SubscribeStateCallback callback) {
  std::lock_guard<std::mutex> lock(subscribeCallbackMutex_);
  subscribeStateCallback_ = std::move(callback);
}

void GroupSessionController::setAutoSubscribeCallback(AutoSubscribeCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  autoSubscribeCallback_ = std::move(callback);
}

void GroupSessionController::setRemoteVideoFrameCallback(RemoteVideoFrameCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  frameCallbacks_->store(callback ? std::make_shared<const RemoteVideoFrameCallback>(std::move(callback)) : nullptr);
}

void GroupSessionController::raiseUplink(ConnectionState state) {
  UplinkStateCallback callback;
  {
    std::lock_guard<std::mutex> lock(uplinkCallbackMutex_);
    callback = uplinkStateCallback_;
  }
  if (callback) callback(state);
}

void GroupSessionController::raiseRemoteStreamState(const std::string& userId, RemoteStreamState state, int reason) {
  RemoteStreamStateCallback callback;
  {
    std::lock_guard<std::mutex> lock(streamCallbackMutex_);
    callback = remoteStreamStateCallback_;
  }
  if (callback) callback(userId, state, reason);
}

void GroupSessionController::raiseAutoSubscribe(const std::string& userId, AutoSubscribeEvent event) {
  if (autoSubscribeCallback_) autoSubscribeCallback_(userId, event);
}

// ---- Publishing. ----

bool GroupSessionController::startPublish(const std::string& url, const StreamingConfig& config,
                                          uintptr_t previewView) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (disposed_) return false;
  if (publishing_.load()) {
    RTC_LOG(LS_WARNING) << "Already publishing";
    return true;
  }
  RTC_LOG(LS_INFO) << "Starting group publish to: " << groupLogUrl(url);
  publishConfig_ = config;
  publishConfig_.playbackDeviceId = playbackDeviceId_;
  publishConfig_.conferencePublish = true;
  if (publishConfig_.audioDeviceId.empty()) {
    publishConfig_.audioDeviceId = internal::AudioDeviceSelection::instance().recordingDevice();
  }

  if (publisher_) {
    publisher_->setListener(nullptr);
    publisher_.reset();
  }
  publisher_ = makePublisher_();
  if (!publishListener_) publishListener_ = std::make_unique<PublishListener>(this);
  if (!publisher_ || !publisher_->initialize(publishConfig_)) {
    RTC_LOG(LS_ERROR) << "Failed to initialize WhipPusher";
    if (publisher_) publisher_->setListener(nullptr);
    publisher_.reset();
    return false;
  }
  publisher_->setListener(publishListener_.get());
  publisher_->setAudioEnabled(audioPublishEnabled_);
  publisher_->setVideoSendingEnabled(videoSendingEnabled_);
  publisher_->setSendGateOpen(sendGateOpen_);
  publisher_->setCameraEnabled(cameraEnabled_);
  publisher_->setMicrophoneEnabled(microphoneEnabled_);
  publisher_->setMicrophoneMuted(microphoneMuted_);
  publisher_->setExternalFrameSourceActive(screenShareActive_);
  publisher_->setPreviewScaleMode(screenShareActive_ ? 0 : 1);
  if (previewView != 0 && !publisher_->startPreview(previewView)) {
    RTC_LOG(LS_WARNING) << "Local preview failed to start; publishing without it";
  }
  if (!publisher_->startPush(url, "")) {
    RTC_LOG(LS_ERROR) << "Failed to start WHIP push";
    publisher_->release();
    publisher_->setListener(nullptr);
    publisher_.reset();
    return false;
  }
  {
    std::lock_guard<std::mutex> frameLock(frameMutex_);
    framePusher_ = screenShareActive_ ? publisher_.get() : nullptr;
  }
  publishing_.store(true);
  publishUrl_ = url;
  {
    std::lock_guard<std::mutex> reconnectLock(reconnectMutex_);
    reconnectStop_ = false;
    reconnectGaveUp_ = false;
    reconnectAttempts_ = 0;
    windowStartMs_ = 0;
    lastSuccessMs_ = 0;
    reconnecting_.store(false);
    if (!reconnectThread_.joinable()) reconnectThread_ = std::thread([this] { reconnectLoop(); });
  }
  RTC_LOG(LS_INFO) << "Group publish started";
  return true;
}

void GroupSessionController::setAudioPublishEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  audioPublishEnabled_ = enabled;
  if (publisher_) publisher_->setAudioEnabled(enabled);
}

void GroupSessionController::setSendGateOpen(bool open) {
  std::lock_guard<std::mutex> lock(mutex_);
  sendGateOpen_ = open;
  if (publisher_) publisher_->setSendGateOpen(open);
}

bool GroupSessionController::sendGateOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sendGateOpen_;
}

void GroupSessionController::setVideoSendingEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  videoSendingEnabled_ = enabled;
  if (publisher_) publisher_->setVideoSendingEnabled(enabled);
}

void GroupSessionController::setCameraEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  cameraEnabled_ = enabled;
  if (publisher_) publisher_->setCameraEnabled(enabled);
}

void GroupSessionController::setMicrophoneEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  microphoneEnabled_ = enabled;
  if (publisher_) publisher_->setMicrophoneEnabled(enabled);
}

void GroupSessionController::setMicrophoneMuted(bool muted) {
  std::lock_guard<std::mutex> lock(mutex_);
  microphoneMuted_ = muted;
  if (publisher_) publisher_->setMicrophoneMuted(muted);
}

void GroupSessionController::setScreenShareActive(bool active) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (active == screenShareActive_) return;
  {
    std::lock_guard<std::mutex> frameLock(frameMutex_);
    framePusher_ = nullptr;
  }
  screenShareActive_ = active;
  RTC_LOG(LS_INFO) << "Screen share " << (active ? "on" : "off");
  if (!publisher_) return;
  publisher_->setExternalFrameSourceActive(active);
  if (active && publishing_.load()) {
    std::lock_guard<std::mutex> frameLock(frameMutex_);
    framePusher_ = publisher_.get();
  }
  publisher_->setPreviewScaleMode(active ? 0 : 1);
}

void GroupSessionController::pushExternalFrame(const std::shared_ptr<IVideoFrame>& frame) {
  std::lock_guard<std::mutex> lock(frameMutex_);
  if (framePusher_ != nullptr) framePusher_->pushExternalFrame(frame);
}

void GroupSessionController::setPublishBitrateKbps(int kbps) {
  if (kbps <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  publishConfig_.videoBitrate = kbps * 1000;
  if (publisher_) publisher_->setVideoBitrateKbps(kbps);
}

int GroupSessionController::publishBitrateKbps() {
  std::lock_guard<std::mutex> lock(mutex_);
  return publishConfig_.videoBitrate / 1000;
}

void GroupSessionController::setPublishVideoConfig(int width, int height, int frameRate, int maxKbps, int minKbps) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool taken = false;
  if (((width > 0 && height > 0) || (width == 0 && height == 0)) &&
      (width != publishConfig_.width || height != publishConfig_.height)) {
    publishConfig_.width = width;
    publishConfig_.height = height;
    taken = true;
  }
  if (frameRate > 0 && frameRate != publishConfig_.fps) {
    publishConfig_.fps = frameRate;
    taken = true;
  }
  if (maxKbps > 0 && maxKbps != publishConfig_.maxVideoBitrateKbps) {
    publishConfig_.maxVideoBitrateKbps = maxKbps;
    taken = true;
  }
  if (minKbps != publishConfig_.minVideoBitrateKbps) {
    publishConfig_.minVideoBitrateKbps = minKbps;
    taken = true;
  }
  if (!taken) return;
  RTC_LOG(LS_INFO) << "Group publish video config -> " << publishConfig_.width << "x" << publishConfig_.height << "@"
                   << publishConfig_.fps << " max " << publishConfig_.maxVideoBitrateKbps << "kbps"
                   << (publisher_ ? "" : " (还没开始发布,先记下)");
  if (publisher_) publisher_->updateConfig(publishConfig_);
}

void GroupSessionController::onPublisherState(StreamingState state) {
  UplinkStateCallback callback;
  {
    std::lock_guard<std::mutex> lock(uplinkCallbackMutex_);
    callback = uplinkStateCallback_;
  }
  if (!callback) return;
  switch (state) {
    case StreamingState::CONNECTING:
      if (!reconnecting_.load()) callback(CONNECTION_STATE_CONNECTING);
      return;
    case StreamingState::STREAMING: {
      {
        std::lock_guard<std::mutex> lock(reconnectMutex_);
        lastSuccessMs_ = clock_->nowMs();
        if (reconnecting_.load()) RTC_LOG(LS_INFO) << "推流重连成功(第 " << reconnectAttempts_ << " 次)";
        reconnecting_.store(false);
        reconnectGaveUp_ = false;
      }
      callback(CONNECTION_STATE_CONNECTED);
      return;
    }
    case StreamingState::RECONNECTING:
      callback(CONNECTION_STATE_RECONNECTING);
      return;
    case StreamingState::STOPPED:
      if (!reconnecting_.load()) callback(CONNECTION_STATE_DISCONNECTED);
      return;
    case StreamingState::FAILED: {
      bool failed = false;
      {
        std::lock_guard<std::mutex> lock(reconnectMutex_);
        if (reconnectStop_ || reconnectGaveUp_ || !reconnectThread_.joinable()) {
          failed = true;
        } else {
          reconnectRequested_ = true;
          reconnecting_.store(true);
          reconnectCv_.notify_all();
        }
      }
      callback(failed ? CONNECTION_STATE_FAILED : CONNECTION_STATE_RECONNECTING);
      return;
    }
    default:
      return;
  }
}

void GroupSessionController::onPublisherError(const StreamingError& error) {
  if (error.type != 2) return;
  CameraErrorCallback callback;
  {
    std::lock_guard<std::mutex> lock(uplinkCallbackMutex_);
    callback = cameraErrorCallback_;
  }
  if (callback) callback(error.detail, error.message);
}

void GroupSessionController::reconnectLoop() {
  internal::setCurrentThreadName("halvo-pub-reconn");
  std::unique_lock<std::mutex> lock(reconnectMutex_);
  for (;;) {
    if (reconnectStop_) return;
    if (!reconnectRequested_) {
      reconnectCv_.wait(lock, [this] { return reconnectStop_ || reconnectRequested_; });
      continue;
    }
    reconnectRequested_ = false;
    const int64_t now = clock_->nowMs();
    if (windowStartMs_ == 0 || (lastSuccessMs_ != 0 && now - lastSuccessMs_ >= kWindowContinuesMs)) {
      windowStartMs_ = now;
      reconnectAttempts_ = 0;
    }
    lastSuccessMs_ = 0;

    lock.unlock();
    int status = 0;
    {
      std::lock_guard<std::mutex> controllerLock(mutex_);
      if (publisher_) status = publisher_->lastWhipStatus();
    }
    lock.lock();
    if (reconnectStop_) return;

    std::string reason;
    if (status == 401) {
      reason = "服务端鉴权被拒(401,token 错误或过期)";
    } else if (status == 415) {
      reason = "服务端不接受推流的视频编码(415)";
    } else if (now - windowStartMs_ >= kReconnectWindowMs) {
      reason = "20 分钟内没能恢复";
    }
    if (!reason.empty()) {
      reconnectGaveUp_ = true;
      reconnecting_.store(false);
      RTC_LOG(LS_ERROR) << "推流重连放弃:" << reason << "(共试 " << reconnectAttempts_ << " 次)";
      UplinkStateCallback callback;
      {
        std::lock_guard<std::mutex> callbackLock(uplinkCallbackMutex_);
        callback = uplinkStateCallback_;
      }
      lock.unlock();
      if (callback) callback(CONNECTION_STATE_FAILED);
      lock.lock();
      continue;
    }

    const int64_t delay =
        reconnectAttempts_ == 0
            ? kFirstReconnectDelayMs
            : std::min<int64_t>(int64_t{4000} << std::min(reconnectAttempts_ - 1, 3), kMaxReconnectDelayMs);
    ++reconnectAttempts_;
    RTC_LOG(LS_WARNING) << "推流断开,第 " << reconnectAttempts_ << " 次重连," << delay << "ms 后开始(上次 HTTP "
                        << status << ",这一轮已过 " << (now - windowStartMs_) / 1000 << "s)";
    clock_->waitFor(lock, reconnectCv_, delay, [this] { return reconnectStop_; });
    if (reconnectStop_) return;

    lock.unlock();
    bool attempted = false;
    {
      std::lock_guard<std::mutex> controllerLock(mutex_);
      if (publishing_.load() && publisher_ && !publishUrl_.empty()) {
        publisher_->stopPush();
        attempted = publisher_->startPush(publishUrl_, "");
      }
    }
    lock.lock();
    if (reconnectStop_) return;
    if (!attempted) reconnectRequested_ = true;
  }
}

std::vector<GroupSessionController::Participant> GroupSessionController::getParticipants() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Participant> out;
  out.reserve(participants_.size());
  for (const auto& [userId, participant] : participants_) {
    out.push_back({userId, subscribed(*participant), participant->publishing});
  }
  return out;
}

std::vector<std::string> GroupSessionController::slotNames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return slots_;
}

bool GroupSessionController::sessionMode() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessionMode_;
}

std::string GroupSessionController::anchorUserId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return anchorUserId_;
}

}  // namespace halvo
