#include "streaming/manager/streaming_session_impl.h"

#include <chrono>
#include <cstdio>
#include <time.h>
#include <utility>

#include "rtc_base/logging.h"
#include "streaming/manager/stream_url.h"

namespace halvo {

const char* streamingSessionStateName(StreamingSessionState state) {
  switch (state) {
    case StreamingSessionState::IDLE: return "IDLE";
    case StreamingSessionState::INITIALIZED: return "INITIALIZED";
    case StreamingSessionState::PREVIEWING: return "PREVIEWING";
    case StreamingSessionState::STREAMING: return "STREAMING";
    case StreamingSessionState::RECONNECTING: return "RECONNECTING";
    case StreamingSessionState::FAILED: return "FAILED";
  }
  return "UNKNOWN";
}

}  // namespace halvo

namespace halvo::internal {
namespace {

constexpr auto kFirstFrameWait = std::chrono::seconds(3);

// Shared by every session of the process.
std::atomic<uint64_t> sessionFrameCounter{0};

int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

StreamingSessionImpl::StreamingSessionImpl(const StreamingSessionConfig& config, VideoSourceFactory::Makers makers)
    : sessionId_(config.sessionId), makers_(std::move(makers)) {
  config_.sessionId = config.sessionId;
}

StreamingSessionImpl::~StreamingSessionImpl() { release(); }

std::string StreamingSessionImpl::pushUrl(const StreamingConfig& config) {
  std::string url = config.host;
  for (const std::string* piece : {&config.appName, &config.streamName}) {
    if (piece->empty()) continue;
    if (!url.empty() && url.back() != '/') url += '/';
    url += *piece;
  }
  if (!config.streamKey.empty()) url += "?key=" + config.streamKey;
  return url;
}

void StreamingSessionImpl::setState(StreamingSessionState next) {
  const StreamingSessionState old = state_.exchange(next);
  if (old == next) return;
  RTC_LOG(LS_INFO) << "Session " << sessionId_ << " state: " << streamingSessionStateName(old) << " -> "
                   << streamingSessionStateName(next);
  if (IStreamingSessionListener* listener = listener_.load()) listener->onSessionStateChanged(sessionId_, next);
}

int StreamingSessionImpl::initialize(const StreamingSessionConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != StreamingSessionState::IDLE) {
    RTC_LOG(LS_WARNING) << "Session " << sessionId_ << " already initialized";
    return 6;
  }
  config_ = config;
  videoSource_ = VideoSourceFactory::create(config.videoSource, makers_);
  if (!videoSource_) {
    RTC_LOG(LS_ERROR) << "Failed to create video source for session " << sessionId_;
    return 900;
  }
  videoSource_->setErrorCallback(
      [this](VideoSourceError error, const std::string& text) { onVideoSourceError(error, text); });
  videoSource_->setStateCallback([id = sessionId_](VideoSourceState state) {
    RTC_LOG(LS_VERBOSE) << "Session " << id << " video source state: " << videoSourceStateName(state);
  });
  setState(StreamingSessionState::INITIALIZED);
  RTC_LOG(LS_INFO) << "Session " << sessionId_ << " initialized with "
                   << videoSourceTypeName(config.videoSource.type) << " source";
  return 0;
}

void StreamingSessionImpl::attachPusher(std::unique_ptr<IPusher> pusher) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pusher_) pusher_->listener = nullptr;
  pusher_ = std::move(pusher);
  if (pusher_) pusher_->listener = this;
}

VideoSourceType StreamingSessionImpl::getVideoSourceType() {
  std::lock_guard<std::mutex> lock(mutex_);
  return videoSource_ ? videoSource_->sourceType() : config_.videoSource.type;
}

VideoSourceConfig StreamingSessionImpl::getVideoSourceConfig() {
  std::lock_guard<std::mutex> lock(mutex_);
  return videoSource_ ? videoSource_->config() : config_.videoSource;
}

void StreamingSessionImpl::onVideoFrame(const std::shared_ptr<IVideoFrame>& frame) {
  const uint64_t count = ++sessionFrameCounter;
  if (frame && frame->timestampNs() > 0) {
    const double latencyMs = static_cast<double>(monotonicNs() - frame->timestampNs()) / 1000000.0;
    char line[128];
    std::snprintf(line, sizeof(line), "[Latency] session_onVideoFrame: %.2f ms (frame #%llu)", latencyMs,
                  static_cast<unsigned long long>(count));
    RTC_LOG(LS_VERBOSE) << line;
  }
  if (!previewing_ || !frame) return;
  std::shared_ptr<IVideoRenderer> renderer;
  {
    std::lock_guard<std::mutex> lock(rendererMutex_);
    renderer = renderer_;
  }
  // Our own reference: stopPreview may unbind the lease meanwhile.
  if (renderer && renderer->isInitialized()) renderer->renderFrame(frame);
}

void StreamingSessionImpl::onVideoSourceError(VideoSourceError error, const std::string& text) {
  RTC_LOG(LS_ERROR) << "Session " << sessionId_ << " video source error: " << error << " - " << text;
  setState(StreamingSessionState::FAILED);
  const int code = error == 1 ? 1 : error == 3 ? 7 : 900;
  if (IStreamingSessionListener* listener = listener_.load()) listener->onSessionError(sessionId_, code, text);
}

int StreamingSessionImpl::startPreview(uintptr_t view) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ == StreamingSessionState::IDLE) {
    RTC_LOG(LS_ERROR) << "Session " << sessionId_ << " not initialized";
    return 6;
  }
  if (previewing_) {
    RTC_LOG(LS_WARNING) << "Session " << sessionId_ << " already previewing";
    return 0;
  }
  previewView_ = view;
  if (view != 0) {
    rendererLease_.setWindow(view);
    std::shared_ptr<IVideoRenderer> renderer = rendererLease_.renderer();
    if (!renderer) {
      RTC_LOG(LS_ERROR) << "Session " << sessionId_ << ": Failed to bind renderer";
      rendererLease_.setWindow(0);
      return 900;
    }
    renderer->setMirror(previewMirror_[0]);
    std::lock_guard<std::mutex> rendererLock(rendererMutex_);
    renderer_ = std::move(renderer);
  }
  if (videoSource_) {
    videoSource_->setFrameCallback([this](const std::shared_ptr<IVideoFrame>& frame) { onVideoFrame(frame); });
    if (!videoSource_->isRunning() && videoSource_->start() != 0) {
      RTC_LOG(LS_ERROR) << "Session " << sessionId_ << ": Failed to start video source";
      {
        std::lock_guard<std::mutex> rendererLock(rendererMutex_);
        renderer_.reset();
      }
      rendererLease_.setWindow(0);
      return 900;
    }
  }
  previewing_ = true;
  if (state_ == StreamingSessionState::INITIALIZED) setState(StreamingSessionState::PREVIEWING);
  RTC_LOG(LS_INFO) << "Session " << sessionId_ << " preview started";
  return 0;
}

void StreamingSessionImpl::stopPreview() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!previewing_) return;
  if (videoSource_ && !streaming_) videoSource_->stop();
  {
    std::lock_guard<std::mutex> rendererLock(rendererMutex_);
    renderer_.reset();
  }
  rendererLease_.setWindow(0);
  previewing_ = false;
  previewView_ = 0;
  if (!streaming_) setState(StreamingSessionState::INITIALIZED);
  RTC_LOG(LS_INFO) << "Session " << sessionId_ << " preview stopped";
}

int StreamingSessionImpl::startStreaming() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ == StreamingSessionState::IDLE) {
    RTC_LOG(LS_ERROR) << "Session " << sessionId_ << " not initialized";
    return 6;
  }
  if (streaming_) {
    RTC_LOG(LS_WARNING) << "Session " << sessionId_ << " already streaming";
    return 0;
  }
  if (videoSource_ && !videoSource_->isRunning()) {
    videoSource_->setFrameCallback([this](const std::shared_ptr<IVideoFrame>& frame) { onVideoFrame(frame); });
    if (videoSource_->start() != 0) {
      RTC_LOG(LS_ERROR) << "Session " << sessionId_ << ": Failed to start video source";
      return 900;
    }
  }
  if (pusher_) {
    const std::string url = pushUrl(config_.streaming);
    if (!pusher_->startPush(url, "")) {
      RTC_LOG(LS_ERROR) << "Session " << sessionId_ << ": Failed to start push to " << maskUrlSecrets(url);
      return 104;
    }
  }
  streaming_ = true;
  setState(StreamingSessionState::STREAMING);
  RTC_LOG(LS_INFO) << "Session " << sessionId_ << " streaming started";
  return 0;
}

void StreamingSessionImpl::stopStreaming() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!streaming_) return;
  if (pusher_) pusher_->stopPush();
  streaming_ = false;
  if (!previewing_) {
    if (videoSource_) videoSource_->stop();
    setState(StreamingSessionState::INITIALIZED);
  } else {
    setState(StreamingSessionState::PREVIEWING);
  }
  RTC_LOG(LS_INFO) << "Session " << sessionId_ << " streaming stopped";
}

void StreamingSessionImpl::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  releaseLocked();
}

void StreamingSessionImpl::releaseLocked() {
  if (state_ == StreamingSessionState::IDLE) return;
  if (streaming_) {
    if (pusher_) pusher_->stopPush();
    streaming_ = false;
  }
  if (previewing_) {
    if (videoSource_) videoSource_->stop();
    previewing_ = false;
  }
  {
    std::lock_guard<std::mutex> rendererLock(rendererMutex_);
    renderer_.reset();
  }
  if (videoSource_) {
    videoSource_->setFrameCallback({});
    videoSource_->stop();
    videoSource_->release();
    videoSource_.reset();
  }
  if (pusher_) pusher_->listener = nullptr;
  pusher_.reset();
  rendererLease_.setWindow(0);
  previewView_ = 0;
  setState(StreamingSessionState::IDLE);
  RTC_LOG(LS_INFO) << "Session " << sessionId_ << " released";
}

int StreamingSessionImpl::switchVideoSource(const VideoSourceConfig& config) {
  if (switching_.exchange(true)) {
    RTC_LOG(LS_WARNING) << "Session " << sessionId_ << ": Video source switch already in progress";
    return 6;
  }
  RTC_LOG(LS_INFO) << "Session " << sessionId_ << ": Switching video source to " << videoSourceTypeName(config.type);
  std::unique_ptr<IVideoSource> next = VideoSourceFactory::create(config, makers_);
  if (!next) {
    RTC_LOG(LS_ERROR) << "Session " << sessionId_ << ": Failed to create new video source";
    switching_ = false;
    return 900;
  }
  {
    std::lock_guard<std::mutex> lock(firstFrameMutex_);
    firstFrameArrived_ = false;
  }
  next->setFrameCallback([this](const std::shared_ptr<IVideoFrame>&) {
    {
      std::lock_guard<std::mutex> lock(firstFrameMutex_);
      if (firstFrameArrived_) return;
      firstFrameArrived_ = true;
    }
    firstFrameCondition_.notify_all();
  });
  next->setErrorCallback([this](VideoSourceError error, const std::string& text) { onVideoSourceError(error, text); });
  if (next->start() != 0) {
    RTC_LOG(LS_ERROR) << "Session " << sessionId_ << ": Failed to start new video source";
    next->setFrameCallback({});
    next->release();
    next.reset();
    switching_ = false;
    return 900;
  }
  {
    std::unique_lock<std::mutex> lock(firstFrameMutex_);
    if (!firstFrameCondition_.wait_for(lock, kFirstFrameWait, [this] { return firstFrameArrived_; })) {
      RTC_LOG(LS_WARNING) << "Session " << sessionId_ << ": Timeout waiting for first frame from new source";
    }
  }
  std::unique_ptr<IVideoSource> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    next->setFrameCallback([this](const std::shared_ptr<IVideoFrame>& frame) { onVideoFrame(frame); });
    old = std::move(videoSource_);
    videoSource_ = std::move(next);
    if (old) {
      old->setFrameCallback({});
      old->stop();
      old->release();
    }
    config_.videoSource = config;
    old.reset();
  }
  switching_ = false;
  if (IStreamingSessionListener* listener = listener_.load()) listener->onVideoSourceChanged(sessionId_, config.type);
  RTC_LOG(LS_INFO) << "Session " << sessionId_ << ": Video source switch completed";
  return 0;
}

void StreamingSessionImpl::updateConfig(const StreamingConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.streaming = config;
}

StreamingConfig StreamingSessionImpl::getConfig() {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_.streaming;
}

void StreamingSessionImpl::setPreviewMirror(bool horizontal, bool vertical) {
  std::lock_guard<std::mutex> lock(mutex_);
  previewMirror_[0] = horizontal;
  previewMirror_[1] = vertical;
  if (std::shared_ptr<IVideoRenderer> renderer = rendererLease_.renderer()) renderer->setMirror(horizontal);
}

void StreamingSessionImpl::setStreamMirror(bool horizontal, bool vertical) {
  std::lock_guard<std::mutex> lock(mutex_);
  streamMirror_[0] = horizontal;
  streamMirror_[1] = vertical;
  if (pusher_) pusher_->setStreamMirror(horizontal, vertical);
}

void StreamingSessionImpl::setAudioEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  audioEnabled_ = enabled;
  if (pusher_) pusher_->setAudioEnabled(enabled);
}

void StreamingSessionImpl::setVideoBitrateKbps(int kbps) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.streaming.videoBitrate = kbps * 1000;
  if (pusher_) pusher_->setVideoBitrateKbps(kbps);
}

StreamingStats StreamingSessionImpl::getStats() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pusher_ ? pusher_->getStats() : StreamingStats();
}

void StreamingSessionImpl::onStateUpdate(StreamingState state, const std::string&, const StreamingExtras&) {
  switch (state) {
    case StreamingState::IDLE:
      setState(previewing_ ? StreamingSessionState::PREVIEWING : StreamingSessionState::INITIALIZED);
      break;
    case StreamingState::CONNECTING:
    case StreamingState::STREAMING:
      setState(StreamingSessionState::STREAMING);
      break;
    case StreamingState::RECONNECTING:
      setState(StreamingSessionState::RECONNECTING);
      break;
    case StreamingState::STOPPED:
      streaming_ = false;
      setState(previewing_ ? StreamingSessionState::PREVIEWING : StreamingSessionState::INITIALIZED);
      break;
    case StreamingState::FAILED:
      streaming_ = false;
      setState(StreamingSessionState::FAILED);
      break;
  }
}

void StreamingSessionImpl::onError(const StreamingError& error) {
  RTC_LOG(LS_ERROR) << "Session " << sessionId_ << " pusher error: " << error.code << " - " << error.message;
  const int code = error.type == 0 ? 104 : error.type == 1 ? 300 : error.type == 2 ? 201 : 900;
  if (IStreamingSessionListener* listener = listener_.load()) listener->onSessionError(sessionId_, code, error.message);
}

void StreamingSessionImpl::onStats(const StreamingStats& stats) {
  if (IStreamingSessionListener* listener = listener_.load()) listener->onSessionStats(sessionId_, stats);
}

}  // namespace halvo::internal
