// The video side of the streaming manager: external screen, window and other sources handed to
// the pusher, the screen and window lists, and the beauty hooks.
#include <utility>

#include "engine/interactive_engine_impl.h"
#include "rtc_base/logging.h"
#include "streaming/manager/streaming_manager_impl.h"
#include "streaming/video/video_source_desktop.h"
#include "streaming/whip/whip_pusher.h"

namespace halvo::internal {
namespace {

constexpr char kTag[] = "StreamingManager";

VideoSourceConfig cameraSourceConfig(int facing) {
  VideoSourceConfig config;
  config.type = VideoSourceType::CAMERA;
  config.facing = facing;
  config.screenId = 0;
  config.width = 1280;
  config.height = 720;
  config.fps = 30;
  config.captureCursor = true;
  config.preferDxgi = true;
  return config;
}

const char* previewNote(bool previewing) { return previewing ? "kept alive" : "not active"; }

VideoSourceConfig desktopSourceConfig(VideoSourceType type, const ScreenCaptureOptions& options) {
  VideoSourceConfig config;
  config.type = type;
  config.width = options.outputWidth;
  config.height = options.outputHeight;
  config.fps = options.frameRate;
  config.captureCursor = options.captureCursor;
  config.preferDxgi = options.preferDxgi;
  config.region = {options.captureRect[0], options.captureRect[1], options.captureRect[2], options.captureRect[3]};
  return config;
}

}  // namespace

void StreamingManagerImpl::detachVideoSourceCallbacks(IVideoSource* source) {
  if (source == nullptr) return;
  source->setFrameCallback({});
  if (auto* desktop = dynamic_cast<DesktopVideoSource*>(source)) desktop->setScreenFrameCallback({});
}

void StreamingManagerImpl::disposeVideoSource(std::unique_ptr<IVideoSource> source) {
  if (!source) return;
  detachVideoSourceCallbacks(source.get());
  source->stop();
  source->release();
}

void StreamingManagerImpl::applyStreamSizeToDesktopSource() {
  if (auto* desktop = dynamic_cast<DesktopVideoSource*>(videoSource_.get())) {
    desktop->setOutputSize(config_.width, config_.height);
  }
}

void StreamingManagerImpl::attachScreenFrameForwarding() {
  auto* desktop = dynamic_cast<DesktopVideoSource*>(videoSource_.get());
  if (desktop == nullptr) return;
  desktop->setScreenFrameCallback([state = listenerState_](const std::shared_ptr<IVideoFrame>& frame) {
    if (!state->active) return;
    if (IStreamingListener* listener = state->listener) listener->onScreenCaptureFrame(frame);
  });
}

VideoSourceType StreamingManagerImpl::getVideoSourceType() {
  std::lock_guard<std::mutex> lock(mutex_);
  return videoSourceType_;
}

int StreamingManagerImpl::startCamera(const VideoSourceConfig& config) { return switchVideoSource(config); }

int StreamingManagerImpl::switchVideoSource(const VideoSourceConfig& config) {
  std::unique_ptr<IVideoSource> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
      RTC_LOG(LS_ERROR) << kTag << ": Not initialized";
      return 2;
    }
    RTC_LOG(LS_INFO) << kTag << ": Switching video source to " << videoSourceTypeName(config.type);
    const bool toCamera = config.type == VideoSourceType::CAMERA;
    if (videoSource_) {
      if (pusher_) pusher_->setExternalVideoSource(nullptr, toCamera);
      old = std::move(videoSource_);
    } else if (toCamera && pusher_) {
      pusher_->setExternalVideoSource(nullptr, true);
    }
  }
  disposeVideoSource(std::move(old));

  std::lock_guard<std::mutex> lock(mutex_);
  if (config.type == VideoSourceType::CAMERA) {
    videoSourceType_ = VideoSourceType::CAMERA;
    RTC_LOG(LS_INFO) << kTag << ": Video source switched to camera (preview " << previewNote(previewing_) << ")";
    return 0;
  }
  std::unique_ptr<IVideoSource> made = VideoSourceFactory::create(config, makers_.video);
  if (!made) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to create video source of type " << videoSourceTypeName(config.type);
    return 900;
  }
  // A source that another thread installed meanwhile is replaced.
  if (videoSource_) {
    if (pusher_) pusher_->setExternalVideoSource(nullptr, false);
    detachVideoSourceCallbacks(videoSource_.get());
    videoSource_->stop();
    videoSource_->release();
  }
  videoSource_ = std::move(made);
  videoSourceType_ = config.type;
  if (pusher_) {
    pusher_->setExternalVideoSource(videoSource_.get(), true);
    RTC_LOG(LS_INFO) << kTag << ": External video source connected to pusher";
  }
  if (!videoSource_->isRunning()) videoSource_->start();
  RTC_LOG(LS_INFO) << kTag << ": Video source switched to " << videoSourceTypeName(config.type) << " (preview "
                   << previewNote(previewing_) << ")";
  return 0;
}

void StreamingManagerImpl::restoreCameraVideoSource() {
  if (switchVideoSource(cameraSourceConfig(cameraFacing_)) != 0) {
    RTC_LOG(LS_WARNING) << kTag << ": restoreCameraVideoSource failed";
  }
}

bool StreamingManagerImpl::startScreenCapture(void* handle, int width, int height, int frameRate) {
  RTC_LOG(LS_INFO) << kTag << ": startScreenCapture " << width << "x" << height << " @" << frameRate << "fps";
  VideoSourceConfig config;
  config.type = VideoSourceType::SCREEN;
  config.screenId = 0;
  config.sourceHandle = static_cast<int64_t>(reinterpret_cast<uintptr_t>(handle));
  config.width = width;
  config.height = height;
  config.fps = frameRate < 1 ? 30 : frameRate;
  config.captureCursor = true;
  config.preferDxgi = true;
  return switchVideoSource(config) == 0;
}

bool StreamingManagerImpl::startScreenCaptureSource(int screenIndex, const ScreenCaptureOptions& options) {
  VideoSourceConfig config = desktopSourceConfig(VideoSourceType::SCREEN, options);
  config.screenId = screenIndex;
  return startDesktopSource(config, true);
}

bool StreamingManagerImpl::startWindowCapture(uintptr_t window, const ScreenCaptureOptions& options) {
  if (window == 0) {
    RTC_LOG(LS_ERROR) << kTag << ": Invalid window handle";
    return false;
  }
  VideoSourceConfig config = desktopSourceConfig(VideoSourceType::WINDOW, options);
  config.windowHandle = window;
  return startDesktopSource(config, false);
}

bool StreamingManagerImpl::startDesktopSource(const VideoSourceConfig& config, bool screen) {
  const char* kind = screen ? "screen" : "window";
  std::unique_ptr<IDesktopCapturer> capturer;
  std::unique_ptr<IVideoSource> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
      RTC_LOG(LS_ERROR) << kTag << ": Not initialized";
      return false;
    }
    if (screen) capturer = std::move(desktopCapturer_);
    if (videoSource_) {
      if (pusher_) pusher_->setExternalVideoSource(nullptr, false);
      old = std::move(videoSource_);
    }
  }
  if (capturer) capturer->release();
  capturer.reset();
  disposeVideoSource(std::move(old));

  std::unique_ptr<IVideoSource> failed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<IVideoSource> made = VideoSourceFactory::create(config, makers_.video);
    if (!made) {
      RTC_LOG(LS_ERROR) << kTag << ": Failed to create " << kind << " capture source";
      return false;
    }
    videoSource_ = std::move(made);
    videoSourceType_ = config.type;
    if (screen) applyStreamSizeToDesktopSource();
    attachScreenFrameForwarding();
    if (pusher_) {
      pusher_->setExternalVideoSource(videoSource_.get(), true);
      RTC_LOG(LS_INFO) << kTag << ": External video source (" << kind << ") connected to pusher";
      if (screen) enableScreenCaptureAudio();
    }
    if (!videoSource_->isRunning()) {
      const int result = videoSource_->start();
      if (result != 0) {
        RTC_LOG(LS_ERROR) << kTag << ": Failed to start " << kind << " capture source, result=" << result;
        if (pusher_) pusher_->setExternalVideoSource(nullptr, false);
        failed = std::move(videoSource_);
        videoSourceType_ = VideoSourceType::CAMERA;
      }
    }
    if (!failed) {
      if (screen) {
        RTC_LOG(LS_INFO) << kTag << ": Started screen capture for screen " << config.screenId << " (preview "
                         << previewNote(previewing_) << ")";
      } else {
        RTC_LOG(LS_INFO) << kTag << ": Started window capture (preview " << previewNote(previewing_) << ")";
      }
      return true;
    }
  }
  disposeVideoSource(std::move(failed));
  return false;
}

void StreamingManagerImpl::enableScreenCaptureAudio() {
  // Screen audio travels only with the WebRTC publisher; the RTMP pusher never gets it.
  auto* whip = dynamic_cast<WhipPusher*>(pusher_.get());
  auto* desktop = dynamic_cast<DesktopVideoSource*>(videoSource_.get());
  if (whip == nullptr) {
    RTC_LOG(LS_ERROR) << kTag << ": pusher_ is not WhipPusher";
    return;
  }
  if (desktop == nullptr) {
    RTC_LOG(LS_ERROR) << kTag << ": videoSource_ is not DesktopVideoSource";
    return;
  }
  IDesktopCapturer* capturer = desktop->capturer();
  RTC_LOG(LS_WARNING) << kTag << ": Screen capture audio: whip=" << static_cast<void*>(whip)
                      << " desktopSrc=" << static_cast<void*>(desktop) << " capturer=" << static_cast<void*>(capturer);
  if (capturer == nullptr) {
    RTC_LOG(LS_ERROR) << kTag << ": Screen capturer is null, cannot enable screen audio";
    return;
  }
  whip->setScreenCaptureAudio(true, capturer);
}

bool StreamingManagerImpl::stopScreenCapture() {
  RTC_LOG(LS_INFO) << kTag << ": stopScreenCapture - restoring camera";
  if (!stopExternalVideoSourceInternal(true)) return false;
  return switchVideoSource(cameraSourceConfig(cameraFacing_)) == 0;
}

bool StreamingManagerImpl::stopScreenCaptureSource() {
  RTC_LOG(LS_INFO) << kTag << ": stopScreenCaptureSource - stopping screen source only";
  return stopExternalVideoSourceInternal(false);
}

bool StreamingManagerImpl::stopExternalVideoSourceInternal(bool restoreCamera) {
  std::unique_ptr<IVideoSource> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
      RTC_LOG(LS_ERROR) << kTag << ": Not initialized";
      return false;
    }
    if (videoSourceType_ == VideoSourceType::CAMERA) {
      RTC_LOG(LS_INFO) << kTag << ": stopExternalVideoSourceInternal - no external source active";
      return true;
    }
    if (videoSource_) {
      if (pusher_) pusher_->setExternalVideoSource(nullptr, restoreCamera);
      old = std::move(videoSource_);
    }
    videoSourceType_ = VideoSourceType::CAMERA;
  }
  disposeVideoSource(std::move(old));
  RTC_LOG(LS_INFO) << kTag << ": stopExternalVideoSourceInternal completed"
                   << (restoreCamera ? " with camera restore" : " without camera restore");
  return true;
}

std::unique_ptr<IDesktopCapturer> StreamingManagerImpl::makeDesktopCapturer() {
  return makers_.desktopCapturer ? makers_.desktopCapturer() : createDesktopCapturer();
}

std::vector<ScreenInfo> StreamingManagerImpl::getScreens() {
  std::unique_ptr<IDesktopCapturer> capturer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    capturer = std::move(desktopCapturer_);
  }
  if (!capturer) capturer = makeDesktopCapturer();
  if (!capturer) return {};
  std::vector<ScreenInfo> screens = capturer->enumerateScreens();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!desktopCapturer_) desktopCapturer_ = std::move(capturer);
  return screens;
}

std::vector<WindowInfo> StreamingManagerImpl::getWindows(bool includeMinimized) {
  std::unique_ptr<IDesktopCapturer> capturer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    capturer = std::move(desktopCapturer_);
  }
  if (!capturer) capturer = makeDesktopCapturer();
  if (!capturer) return {};
  std::vector<WindowInfo> windows = capturer->enumerateWindows(includeMinimized);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!desktopCapturer_) desktopCapturer_ = std::move(capturer);
  return windows;
}

void StreamingManagerImpl::setBeautyEngine(IBeautyEngine* engine) {
  std::lock_guard<std::mutex> lock(mutex_);
  beautyEngine_ = engine;
  if (pusher_ && engine) pusher_->setVideoFrameInterceptor(engine);
}

void StreamingManagerImpl::setBeautyEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  beautyEnabled_ = enabled;
  if (beautyEngine_) beautyEngine_->setEnabled(enabled);
}

void StreamingManagerImpl::setBeautyLevel(float level) {
  std::lock_guard<std::mutex> lock(mutex_);
  beautyLevel_ = level;
  if (beautyEngine_) beautyEngine_->setBeautyLevel(level);
}

// Sessions.

std::shared_ptr<IStreamingSession> StreamingManagerImpl::createSession(const StreamingSessionConfig& config) {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  if (sessions_.count(config.sessionId) != 0) {
    RTC_LOG(LS_ERROR) << kTag << ": Session ID '" << config.sessionId << "' already exists";
    return nullptr;
  }
  auto session = std::make_shared<StreamingSessionImpl>(config, makers_.video);
  if (session->initialize(config) != 0) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to initialize session '" << config.sessionId << "'";
    return nullptr;
  }
  sessions_[config.sessionId] = session;
  RTC_LOG(LS_INFO) << kTag << ": Created session '" << config.sessionId << "' with "
                   << videoSourceTypeName(session->getVideoSourceType()) << " source";
  return session;
}

std::shared_ptr<IStreamingSession> StreamingManagerImpl::getSession(const std::string& sessionId) {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  const auto found = sessions_.find(sessionId);
  return found != sessions_.end() ? found->second : nullptr;
}

void StreamingManagerImpl::removeSession(const std::string& sessionId) {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  const auto found = sessions_.find(sessionId);
  if (found == sessions_.end()) return;
  found->second->release();
  sessions_.erase(found);
  RTC_LOG(LS_INFO) << kTag << ": Removed session '" << sessionId << "'";
}

std::vector<std::shared_ptr<IStreamingSession>> StreamingManagerImpl::getSessions() {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  std::vector<std::shared_ptr<IStreamingSession>> all;
  all.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) all.push_back(session);
  return all;
}

}  // namespace halvo::internal
