// Starting and stopping the capture of one local screen for sharing.
#include <utility>

#include "engine/interactive_engine_impl.h"
#include "rtc_base/logging.h"

namespace halvo {
namespace {

// Used when the caller gives no usable frame rate: startScreenShare replaces a rate of 0 or less
// with it.
constexpr int kDefaultShareFrameRate = 30;

}  // namespace

// Fills a full ScreenCaptureOptions from the few legacy parameters and then takes the same path as
// startScreenCapture, fixed to screen 0. ERR_OK means only that the step was queued; a failure
// inside it is reported later through reportEngineError.
int InteractiveEngineImpl::startScreenShare(const ScreenShareParameters& parameters) {
  RTC_LOG(LS_INFO) << "Start screen share (legacy)";
  if (!initialized_.load()) return ERR_NOT_INITIALIZED;
  ScreenCaptureOptions options;
  options.outputWidth = parameters.width;
  options.outputHeight = parameters.height;
  options.frameRate = parameters.frameRate > 0 ? parameters.frameRate : kDefaultShareFrameRate;
  options.captureCursor = true;
  options.separateCursor = false;
  options.preferDxgi = true;
  options.captureMethod = 1;
  // The options are captured by copy because the local may be gone by the time the control queue
  // runs the step.
  postToControlQueue([this, options] { startScreenCaptureStep(0, options); });
  return ERR_OK;
}

// There is no check of initialized_ here: the step returns by itself when no screen is being
// captured. The reason handed to the handlers is 0.
int InteractiveEngineImpl::stopScreenShare() {
  RTC_LOG(LS_INFO) << "Stop screen share";
  postToControlQueue([this] { stopScreenShareStep(0); });
  return ERR_OK;
}

int InteractiveEngineImpl::startScreenCapture(int screenId, const ScreenCaptureOptions& options) {
  if (!initialized_.load()) return ERR_NOT_INITIALIZED;
  postToControlQueue([this, screenId, options] { startScreenCaptureStep(screenId, options); });
  return ERR_OK;
}

// The reason is not interpreted on the way; it reaches onScreenShareStopped unchanged.
int InteractiveEngineImpl::stopScreenCapture(int reason) {
  postToControlQueue([this, reason] { stopScreenShareStep(reason); });
  return ERR_OK;
}

// Sets the new capturer up in a local and moves it into desktopCapturer_ only after start() has
// succeeded, so each early return leaves the member empty.
void InteractiveEngineImpl::startScreenCaptureStep(int screenId, const ScreenCaptureOptions& options) {
  RTC_LOG(LS_INFO) << "Start screen capture, screenId=" << screenId << " fps=" << options.frameRate
                   << " cursor=" << options.captureCursor << " preferDxgi=" << options.preferDxgi;
  // Starting over a running capture replaces it. The old capturer is stopped, released and
  // destroyed before the new one is created, so the two do not compete for the screen.
  if (desktopCapturer_) {
    desktopCapturer_->stop();
    desktopCapturer_->release();
    desktopCapturer_.reset();
  }
  std::unique_ptr<IDesktopCapturer> capturer = createDesktopCapturer();
  if (!capturer) {
    RTC_LOG(LS_ERROR) << "Failed to create platform desktop capturer";
    reportEngineError(ERR_NOT_SUPPORTED, "Failed to create desktop capturer");
    return;
  }
  DesktopCaptureConfig config;
  config.outputWidth = options.outputWidth;
  config.outputHeight = options.outputHeight;
  config.fps = options.frameRate;
  config.captureCursor = options.captureCursor;
  config.separateCursor = options.separateCursor;
  config.preferDxgi = options.preferDxgi;
  config.method = options.captureMethod;
  config.region = CaptureRegion{options.captureRect[0], options.captureRect[1], options.captureRect[2],
                                options.captureRect[3]};
  if (const int result = capturer->initialize(config); result != 0) {
    RTC_LOG(LS_ERROR) << "Failed to initialize desktop capturer: " << result;
    reportEngineError(ERR_INTERNAL, "Failed to initialize desktop capturer");
    return;
  }
  VideoEncoderConfiguration encoder;
  {
    // The configuration is copied so that the mutex is not held during the capturer calls below.
    std::lock_guard<std::mutex> lock(videoSettingsMutex_);
    encoder = encoderConfiguration_;
  }
  // Positive encoder values are passed on after those of the options. With options of 1920x1080 at
  // 30 and an encoder configuration of 1280x720 at 0, the capturer is given 1280x720 and no second
  // frame rate.
  if (encoder.width > 0 && encoder.height > 0) capturer->setOutputSize(encoder.width, encoder.height);
  if (encoder.frameRate > 0) capturer->setOutputFrameRate(encoder.frameRate);
  if (const int result = capturer->selectScreen(screenId); result != 0) {
    RTC_LOG(LS_ERROR) << "Failed to select screen " << screenId << ": " << result;
    capturer->release();
    reportEngineError(ERR_INTERNAL, "Failed to select screen for capture");
    return;
  }
  const int width = capturer->captureWidth();
  const int height = capturer->captureHeight();
  // Without a usable size the rect is cleared, so the position of a previously captured screen
  // does not stay in force for this one.
  if (width >= 1 && height >= 1) {
    setCaptureScreenRect(capturer->screenX(), capturer->screenY(), width, height);
  } else {
    clearCaptureRect();
    RTC_LOG(LS_WARNING) << "Capturer has no valid dimensions yet, fallback to virtual desktop mapping";
  }
  // The capturer outlives its own thread, so the callbacks may keep a plain pointer to it.
  IDesktopCapturer* const raw = capturer.get();
  // The callbacks go in before start(), so the first frame already finds them. The raw pointer
  // tells onScreenFrameFrom which capturer delivered the frame.
  capturer->setFrameCallback([this, raw](const std::shared_ptr<IVideoFrame>& frame) { onScreenFrameFrom(frame, raw); });
  capturer->setErrorCallback([this](VideoSourceError, const std::string& message) { onDesktopCapturerError(message); });
  if (options.separateCursor) {
    capturer->setSeparateCursor(true);
    capturer->setCursorCallback([this](const CursorUpdate& update) { sendCursorUpdate(update); });
    RTC_LOG(LS_INFO) << "Separate cursor enabled: sent over CH_CURSOR, not composited into frames";
  }
  // The rect was stored before the start, so a failure has to take it back as well as release the
  // capturer.
  if (const int result = capturer->start(); result != 0) {
    RTC_LOG(LS_ERROR) << "Failed to start desktop capture: " << result;
    capturer->release();
    capturer.reset();
    clearCaptureRect();
    reportEngineError(ERR_INTERNAL, "Failed to start desktop capture");
    return;
  }
  // The member is filled first, so onScreenCaptureStarted finds the running capturer in place.
  desktopCapturer_ = std::move(capturer);
  onScreenCaptureStarted();
}

// screenCapturing_ is the gate: when two stops are queued, the second finds it false and returns,
// so the handlers hear of one stop only.
void InteractiveEngineImpl::stopScreenShareStep(int reason) {
  if (!screenCapturing_.load()) return;
  RTC_LOG(LS_INFO) << "Stop screen capture";
  std::unique_ptr<IDesktopCapturer> capturer = std::move(desktopCapturer_);
  screenCapturing_.store(false);
  screenShareConnectionId_.clear();
  {
    // The scope ends the lock before the capturer is stopped, so stop() does not run with
    // stateMutex_ held by this step.
    std::lock_guard<std::mutex> lock(stateMutex_);
    localVideoSource_ = 0;
  }
  if (capturer) {
    capturer->stop();
    capturer->release();
    capturer.reset();
  }
  clearCaptureRect();
  captureEncodedKnown_.store(false);
  captureEncodedWidth_.store(0);
  captureEncodedHeight_.store(0);
  // Routing and tracks are applied after screenCapturing_ has fallen, so they work from the new
  // state. Audio is included because loopback and mixed sound depend on the screen capture too.
  applyScreenRouting();
  for (const ConnectionRef& connection : channelSessions()) {
    applyLocalVideo(connection);
    applyLocalAudio(connection);
  }
  raiseToAllHandlers([reason](IEngineEventHandler* handler) { handler->onScreenShareStopped(reason); });
}

void InteractiveEngineImpl::setCaptureRect(int x, int y, int width, int height) {
  if (width < 1 || height < 1) {
    clearCaptureRect();
    return;
  }
  // Compared before the stores below, which would make the two sides equal. It only keeps a
  // repeated, identical rect out of the log.
  const bool changed = !captureRectValid_.load() || captureX_.load() != x || captureY_.load() != y ||
                       captureWidth_.load() != width || captureHeight_.load() != height;
  captureX_.store(x);
  captureY_.store(y);
  captureWidth_.store(width);
  captureHeight_.store(height);
  // The flag goes up last, so a reader that sees it rise after a clear also finds the four values
  // stored.
  captureRectValid_.store(true);
  if (changed) {
    RTC_LOG(LS_INFO) << "Capture screen rect set: (" << x << "," << y << " " << width << "x" << height << ")";
  }
}

void InteractiveEngineImpl::clearCaptureRect() {
  // The flag falls first, so the zeros are not written while the rect still counts as valid.
  captureRectValid_.store(false);
  captureX_.store(0);
  captureY_.store(0);
  captureWidth_.store(0);
  captureHeight_.store(0);
}

void InteractiveEngineImpl::setCaptureScreenRect(int x, int y, int width, int height) {
  setCaptureRect(x, y, width, height);
}

}  // namespace halvo
