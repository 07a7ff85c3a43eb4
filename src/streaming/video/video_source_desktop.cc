#include "streaming/video/video_source_desktop.h"

#include <utility>

#include "rtc_base/logging.h"

namespace halvo::internal {

DesktopVideoSource::DesktopVideoSource(CapturerMaker makeCapturer) : makeCapturer_(std::move(makeCapturer)) {
  if (!makeCapturer_) makeCapturer_ = [] { return createDesktopCapturer(); };
}

DesktopVideoSource::~DesktopVideoSource() { release(); }

void DesktopVideoSource::setState(VideoSourceState state) {
  if (state_.exchange(state) == state) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stateCallback_) stateCallback_(state);
}

DesktopCaptureConfig DesktopVideoSource::capturerConfig(const VideoSourceConfig& config) {
  DesktopCaptureConfig desktop;
  desktop.outputWidth = config.width;
  desktop.outputHeight = config.height;
  desktop.fps = config.fps;
  desktop.captureCursor = config.captureCursor;
  desktop.preferDxgi = config.preferDxgi;
  desktop.region = config.region;
  desktop.separateCursor = false;
  desktop.method = 1;
  return desktop;
}

int DesktopVideoSource::initialize(const VideoSourceConfig& config) {
  if (state_.load() != VideoSourceState::IDLE) {
    RTC_LOG(LS_WARNING) << "DesktopVideoSource already initialized";
    return -1;
  }
  config_ = config;
  type_ = config.type;
  capturer_.reset();
  capturer_ = makeCapturer_();
  if (!capturer_) {
    RTC_LOG(LS_ERROR) << "Failed to create platform desktop capturer";
    return -1;
  }
  if (outputWidth_ > 0 || outputHeight_ > 0) capturer_->setOutputSize(outputWidth_, outputHeight_);
  const DesktopCaptureConfig desktop = capturerConfig(config);
  if (config.region.width < 1 || config.region.height < 1) {
    RTC_LOG(LS_INFO) << "DesktopVideoSource: Initializing with full screen capture";
  } else {
    RTC_LOG(LS_INFO) << "DesktopVideoSource: Initializing with region capture: (" << config.region.x << ","
                     << config.region.y << " " << config.region.width << "x" << config.region.height << ")";
  }
  capturer_->setFrameCallback([this](const std::shared_ptr<IVideoFrame>& frame) { onFrame(frame); });
  capturer_->setErrorCallback([this](VideoSourceError code, const std::string& text) { onError(code, text); });
  int result = capturer_->initialize(desktop);
  if (result != 0) {
    RTC_LOG(LS_ERROR) << "Failed to initialize desktop capturer: " << result;
    capturer_.reset();
    return result;
  }
  if (config.type == VideoSourceType::SCREEN) {
    result = capturer_->selectScreen(config.screenId);
  } else if (config.type == VideoSourceType::WINDOW) {
    result = capturer_->selectWindow(config.windowHandle);
  } else {
    RTC_LOG(LS_ERROR) << "Invalid video source type for desktop: " << static_cast<int>(config.type);
    capturer_.reset();
    return -2;
  }
  if (result != 0) {
    RTC_LOG(LS_ERROR) << "Failed to select source: " << result;
    capturer_.reset();
    return result;
  }
  setState(VideoSourceState::INITIALIZED);
  RTC_LOG(LS_INFO) << "DesktopVideoSource initialized: type=" << videoSourceTypeName(config.type) << ", "
                   << config.width << "x" << config.height << " @ " << config.fps << " fps";
  return 0;
}

int DesktopVideoSource::start() {
  const VideoSourceState state = state_.load();
  if (state != VideoSourceState::INITIALIZED && state != VideoSourceState::PAUSED) {
    RTC_LOG(LS_WARNING) << "DesktopVideoSource not ready to start, state: " << videoSourceStateName(state);
    return -1;
  }
  if (!capturer_) {
    RTC_LOG(LS_ERROR) << "No capturer available";
    return -1;
  }
  const int result = capturer_->start();
  if (result != 0) {
    RTC_LOG(LS_ERROR) << "Failed to start capture: " << result;
    setState(VideoSourceState::FAILED);
    return result;
  }
  delivered_.store(0);
  setState(VideoSourceState::RUNNING);
  RTC_LOG(LS_INFO) << "DesktopVideoSource started";
  return 0;
}

int DesktopVideoSource::stop() {
  const VideoSourceState state = state_.load();
  if (state != VideoSourceState::RUNNING && state != VideoSourceState::PAUSED) return 0;
  if (capturer_) capturer_->stop();
  setState(VideoSourceState::INITIALIZED);
  RTC_LOG(LS_INFO) << "DesktopVideoSource stopped";
  return 0;
}

int DesktopVideoSource::pause() {
  if (state_.load() != VideoSourceState::RUNNING) return -1;
  if (capturer_) capturer_->stop();
  setState(VideoSourceState::PAUSED);
  RTC_LOG(LS_INFO) << "DesktopVideoSource paused";
  return 0;
}

int DesktopVideoSource::resume() {
  if (state_.load() != VideoSourceState::PAUSED) return -1;
  if (!capturer_) {
    RTC_LOG(LS_ERROR) << "No capturer available";
    return -1;
  }
  const int result = capturer_->start();
  if (result != 0) {
    RTC_LOG(LS_ERROR) << "Failed to resume capture: " << result;
    return result;
  }
  setState(VideoSourceState::RUNNING);
  RTC_LOG(LS_INFO) << "DesktopVideoSource resumed";
  return 0;
}

int DesktopVideoSource::updateConfig(const VideoSourceConfig& config) {
  if (!capturer_) {
    config_ = config;
    return 0;
  }
  const int result = capturer_->updateConfig(capturerConfig(config));
  if (result == 0) config_ = config;
  return result;
}

int DesktopVideoSource::width() const {
  return capturer_ && capturer_->isInitialized() ? capturer_->width() : config_.width;
}

int DesktopVideoSource::height() const {
  return capturer_ && capturer_->isInitialized() ? capturer_->height() : config_.height;
}

int DesktopVideoSource::frameRate() const {
  return capturer_ && capturer_->isInitialized() ? capturer_->frameRate() : config_.fps;
}

void DesktopVideoSource::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frameCallback_ = nullptr;
    screenFrameCallback_ = nullptr;
    errorCallback_ = nullptr;
    stateCallback_ = nullptr;
  }
  if (state_.load() == VideoSourceState::IDLE) return;
  if (capturer_) {
    if (capturer_->isCapturing()) capturer_->stop();
    capturer_->release();
    capturer_.reset();
  }
  state_.store(VideoSourceState::IDLE);
  RTC_LOG(LS_INFO) << "DesktopVideoSource released";
}

void DesktopVideoSource::setFrameCallback(FrameCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  frameCallback_ = std::move(callback);
}

void DesktopVideoSource::setScreenFrameCallback(FrameCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  screenFrameCallback_ = std::move(callback);
}

void DesktopVideoSource::setErrorCallback(ErrorCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  errorCallback_ = std::move(callback);
}

void DesktopVideoSource::setStateCallback(StateCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  stateCallback_ = std::move(callback);
}

void DesktopVideoSource::setOutputSize(int width, int height) {
  outputWidth_ = width;
  outputHeight_ = height;
  if (capturer_) capturer_->setOutputSize(width, height);
}

void DesktopVideoSource::onFrame(const std::shared_ptr<IVideoFrame>& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint32_t count = ++delivered_;
  if (count == 1) {
    RTC_LOG(LS_INFO) << "DesktopVideoSource: first frame " << frame->width() << "x" << frame->height()
                     << ", frameCallback=" << (frameCallback_ ? "set" : "NULL")
                     << ", frameObserver=" << (screenFrameCallback_ ? "set" : "NULL");
  } else if (count % 500 == 0 && !frameCallback_ && !screenFrameCallback_) {
    RTC_LOG(LS_WARNING) << "DesktopVideoSource: " << count
                        << " frames captured but no callback/observer attached - frames are being dropped";
  }
  if (frameCallback_) frameCallback_(frame);
  if (screenFrameCallback_) screenFrameCallback_(frame);
}

void DesktopVideoSource::onError(VideoSourceError code, const std::string& text) {
  RTC_LOG(LS_ERROR) << "Desktop capture error: " << code << " - " << text;
  setState(VideoSourceState::FAILED);
  std::lock_guard<std::mutex> lock(mutex_);
  if (errorCallback_) errorCallback_(code, text);
}

}  // namespace halvo::internal
