#include "streaming/video/video_source_camera.h"

#include <utility>

#include "platform/desktop/desktop_platform.h"
#include "rtc_base/logging.h"

namespace halvo {

const char* videoSourceTypeName(VideoSourceType type) {
  switch (type) {
    case VideoSourceType::CAMERA: return "CAMERA";
    case VideoSourceType::SCREEN: return "SCREEN";
    case VideoSourceType::WINDOW: return "WINDOW";
    case VideoSourceType::BITMAP: return "BITMAP";
  }
  return "UNKNOWN";
}

const char* videoSourceStateName(VideoSourceState state) {
  switch (state) {
    case VideoSourceState::IDLE: return "IDLE";
    case VideoSourceState::INITIALIZED: return "INITIALIZED";
    case VideoSourceState::RUNNING: return "RUNNING";
    case VideoSourceState::PAUSED: return "PAUSED";
    case VideoSourceState::FAILED: return "FAILED";
  }
  return "UNKNOWN";
}

namespace internal {

namespace {
// Shared by every camera source of the process.
std::atomic<int> cameraFrameCount{0};
std::atomic<bool> missingCallbackReported{false};
}  // namespace

CameraVideoSource::CameraVideoSource(CapturerMaker makeCapturer) : makeCapturer_(std::move(makeCapturer)) {
  if (!makeCapturer_) makeCapturer_ = [] { return createCameraCapturer(); };
}

CameraVideoSource::~CameraVideoSource() {
  release();
  std::lock_guard<std::mutex> lock(mutex_);
  frameCallback_ = nullptr;
  errorCallback_ = nullptr;
  stateCallback_ = nullptr;
}

void CameraVideoSource::setState(VideoSourceState state) {
  if (state_.exchange(state) == state) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stateCallback_) stateCallback_(state);
}

CameraCaptureConfig CameraVideoSource::capturerConfig(const VideoSourceConfig& config) {
  CameraCaptureConfig camera;
  camera.width = config.width;
  camera.height = config.height;
  camera.frameRate = config.fps;
  camera.facing = config.facing;
  camera.deviceId = config.deviceId;
  return camera;
}

int CameraVideoSource::initialize(const VideoSourceConfig& config) {
  if (state_.load() != VideoSourceState::IDLE) {
    RTC_LOG(LS_WARNING) << "CameraVideoSource already initialized";
    return -1;
  }
  config_ = config;
  capturer_.reset();
  capturer_ = makeCapturer_();
  if (!capturer_) {
    RTC_LOG(LS_ERROR) << "Failed to create platform video capturer";
    return -1;
  }
  capturer_->setFrameCallback([this](const std::shared_ptr<IVideoFrame>& frame) { onFrame(frame); });
  capturer_->setErrorCallback([this](int code, const std::string& text) { onError(code, text); });
  const int result = capturer_->initialize(capturerConfig(config));
  if (result != 0) {
    RTC_LOG(LS_ERROR) << "Failed to initialize video capturer: " << result;
    capturer_.reset();
    return result;
  }
  setState(VideoSourceState::INITIALIZED);
  RTC_LOG(LS_INFO) << "CameraVideoSource initialized: " << config.width << "x" << config.height << " @ "
                   << config.fps << " fps";
  return 0;
}

int CameraVideoSource::start() {
  const VideoSourceState state = state_.load();
  if (state != VideoSourceState::INITIALIZED && state != VideoSourceState::PAUSED) {
    RTC_LOG(LS_WARNING) << "CameraVideoSource not ready to start, state: " << videoSourceStateName(state);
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
  setState(VideoSourceState::RUNNING);
  RTC_LOG(LS_INFO) << "CameraVideoSource started";
  return 0;
}

int CameraVideoSource::stop() {
  const VideoSourceState state = state_.load();
  if (state != VideoSourceState::RUNNING && state != VideoSourceState::PAUSED) return 0;
  if (capturer_) capturer_->stop();
  setState(VideoSourceState::INITIALIZED);
  RTC_LOG(LS_INFO) << "CameraVideoSource stopped";
  return 0;
}

int CameraVideoSource::pause() {
  if (state_.load() != VideoSourceState::RUNNING) return -1;
  if (capturer_) capturer_->stop();
  setState(VideoSourceState::PAUSED);
  RTC_LOG(LS_INFO) << "CameraVideoSource paused";
  return 0;
}

int CameraVideoSource::resume() {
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
  RTC_LOG(LS_INFO) << "CameraVideoSource resumed";
  return 0;
}

int CameraVideoSource::updateConfig(const VideoSourceConfig& config) {
  if (!capturer_) {
    config_ = config;
    return 0;
  }
  const int result = capturer_->updateConfig(capturerConfig(config));
  if (result == 0) config_ = config;
  return result;
}

int CameraVideoSource::width() const {
  return capturer_ && capturer_->isInitialized() ? capturer_->config().width : config_.width;
}

int CameraVideoSource::height() const {
  return capturer_ && capturer_->isInitialized() ? capturer_->config().height : config_.height;
}

int CameraVideoSource::frameRate() const {
  return capturer_ && capturer_->isInitialized() ? capturer_->config().frameRate : config_.fps;
}

void CameraVideoSource::release() {
  if (state_.load() == VideoSourceState::IDLE) return;
  if (capturer_) {
    if (capturer_->isCapturing()) capturer_->stop();
    capturer_->release();
    capturer_.reset();
  }
  setState(VideoSourceState::IDLE);
  RTC_LOG(LS_INFO) << "CameraVideoSource released";
}

void CameraVideoSource::setFrameCallback(FrameCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  frameCallback_ = std::move(callback);
}

void CameraVideoSource::setErrorCallback(ErrorCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  errorCallback_ = std::move(callback);
}

void CameraVideoSource::setStateCallback(StateCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  stateCallback_ = std::move(callback);
}

void CameraVideoSource::onFrame(const std::shared_ptr<IVideoFrame>& frame) {
  const int count = ++cameraFrameCount;
  if (count % 30 == 0) RTC_LOG(LS_INFO) << "CameraVideoSource: Received " << count << " frames from capturer";
  std::lock_guard<std::mutex> lock(mutex_);
  if (frameCallback_) {
    frameCallback_(frame);
  } else if (!missingCallbackReported.exchange(true)) {
    RTC_LOG(LS_WARNING) << "CameraVideoSource: Frame callback not set!";
  }
}

void CameraVideoSource::onError(int code, const std::string& text) {
  RTC_LOG(LS_ERROR) << "Camera error: " << code << " - " << text;
  setState(VideoSourceState::FAILED);
  // Only the codes -1 and -2 have errors of their own; every camera error kind is a failed capture.
  const VideoSourceError mapped = code == -1   ? kVideoSourceErrorCameraFailed
                                  : code == -2 ? kVideoSourceErrorCameraDenied
                                               : kVideoSourceErrorCaptureFailed;
  std::lock_guard<std::mutex> lock(mutex_);
  if (errorCallback_) errorCallback_(mapped, text);
}

}  // namespace internal
}  // namespace halvo
