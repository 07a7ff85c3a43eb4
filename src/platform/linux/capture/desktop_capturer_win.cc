/*
 * Owns the capture backends and the thread that drives them, and turns the owner's calls into
 * state that thread reads. Selecting a source builds a DXGI, GDI or window backend, start()
 * launches the loop, and the loop calls back in here for captures, DXGI recovery and the fallback
 * to GDI. stateMutex_ guards the configuration, selection and backends; callbackMutex_,
 * cursorMutex_ and threadMutex_ are taken after it when both are needed. stop() joins the thread
 * and must be called without stateMutex_, because the loop needs that lock to finish.
 */
#include "platform/linux/capture/desktop_capturer_win.h"

#include "platform/linux/capture/screen_capturer_dxgi.h"
#include "platform/linux/capture/screen_capturer_gdi.h"
#include "platform/linux/capture/screen_list.h"
#include "platform/linux/capture/window_capturer_win.h"
#include "rtc_base/logging.h"

namespace halvo {

std::unique_ptr<IDesktopCapturer> createDesktopCapturer() {
  return std::make_unique<internal::DesktopCapturerWindows>();
}

}  // namespace halvo

namespace halvo::internal {

DesktopCapturerWindows::DesktopCapturerWindows() : DesktopCapturerWindows(CaptureClock::system()) {}

// A null clock is replaced by the system clock, so clock_ can be dereferenced without a check.
DesktopCapturerWindows::DesktopCapturerWindows(std::shared_ptr<CaptureClock> clock)
    : clock_(clock ? std::move(clock) : CaptureClock::system()) {}

// release() joins the capture thread first; only then are the callbacks it might be using cleared.
DesktopCapturerWindows::~DesktopCapturerWindows() {
  release();
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    frameCallback_ = nullptr;
    errorCallback_ = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(cursorMutex_);
    cursorCallback_ = nullptr;
  }
  std::lock_guard<std::mutex> lock(windowListMutex_);
  windowList_.clear();
}

// Does nothing while already initialised: a new configuration then goes through updateConfig(), or
// through release() and another initialize().
int DesktopCapturerWindows::initialize(const DesktopCaptureConfig& config) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (initialized_.load())
    return 0;
  config_ = config;
  if (config_.fps < 1) {
    RTC_LOG(LS_WARNING) << "DesktopCapturerWindows: invalid fps=" << config.fps
                        << ", clamping to 30";
    config_.fps = 30;
  }
  // An atomic copy of the rate, which the loop and frameRate() read without stateMutex_.
  configuredFps_.store(config_.fps);
  dxgiFailureCount_ = 0;
  // Both sides must be at least 1; 1280 x 0 is stored as 0 x 0, the native size.
  if (config_.outputWidth >= 1 && config_.outputHeight >= 1) {
    outputWidth_ = config_.outputWidth;
    outputHeight_ = config_.outputHeight;
    RTC_LOG(LS_INFO) << "DesktopCapturerWindows: output size " << outputWidth_ << "x"
                     << outputHeight_ << " (GPU scale)";
  } else {
    outputWidth_ = 0;
    outputHeight_ = 0;
  }
  // The one place that can turn DXGI on. A later fallback clears the flag, and GDI then stays in
  // use until release() and a new initialize().
  useDxgi_ = ScreenCapturerDxgi::isDxgiAvailable();
  if (config_.method == 2 || config_.method == 3)
    RTC_LOG(LS_WARNING) << "WGC / DXGI_HOOK capture has been removed; using DXGI Desktop Duplication";
  initialized_.store(true);
  RTC_LOG(LS_INFO) << "DesktopCapturerWindows initialized (method=" << (useDxgi_ ? "DXGI" : "GDI")
                   << ")";
  return 0;
}

// Stops first, since the thread uses the backends destroyed here. The selection is kept: a later
// start() can rebuild a screen backend by itself, but a window has to be selected again.
void DesktopCapturerWindows::release() {
  stop();
  std::lock_guard<std::mutex> lock(stateMutex_);
  dxgi_.reset();
  gdi_.reset();
  window_.reset();
  if (initialized_.exchange(false))
    RTC_LOG(LS_INFO) << "DesktopCapturerWindows released";
}

bool DesktopCapturerWindows::isInitialized() const {
  return initialized_.load();
}

// Builds the backend for selectedScreenId_ with stateMutex_ held, trying DXGI and then GDI.
// Failure is reported through the result, not the error callback.
bool DesktopCapturerWindows::initScreenBackendLocked() {
  if (useDxgi_) {
    dxgi_ = std::make_unique<ScreenCapturerDxgi>();
    // Size, cursor mode and callback are set before initialize(), so the backend has them from its
    // first frame.
    dxgi_->setOutputSize(outputWidth_, outputHeight_);
    dxgi_->setDrawCursor(config_.captureCursor);
    dxgi_->setCursorSeparate(separateCursor_.load() || config_.separateCursor);
    {
      std::lock_guard<std::mutex> lock(cursorMutex_);
      if (cursorCallback_)
        dxgi_->setCursorCallback(cursorCallback_);
    }
    if (dxgi_->initialize(selectedScreenId_, &config_.region) == 0) {
      storeDxgiRectLocked();
      RTC_LOG(LS_INFO) << "Using DXGI screen capturer";
      return true;
    }
    RTC_LOG(LS_WARNING) << "DXGI initialization failed, falling back to GDI";
    dxgi_.reset();
    // Cleared together with dxgi_, so that the loop takes the GDI path and later selections do not
    // try DXGI again.
    useDxgi_ = false;
  }
  gdi_ = std::make_unique<ScreenCapturerGdi>();
  if (gdi_->initialize(selectedScreenId_, &config_.region) != 0) {
    RTC_LOG(LS_ERROR) << "All screen capture methods failed (WGC/DXGI/GDI)";
    gdi_.reset();
    return false;
  }
  RTC_LOG(LS_INFO) << "Using GDI screen capturer";
  return true;
}

// Remembers where the DXGI output lies. An empty rectangle is ignored and keeps the last good one,
// and an unchanged one returns early so that repeated recoveries do not log it again.
void DesktopCapturerWindows::storeDxgiRectLocked() {
  const OutputRect rect = dxgi_->outputRect();
  if (rect.width < 1 || rect.height < 1)
    return;
  if (dxgiRectValid_ && rect.x == dxgiRect_.x && rect.y == dxgiRect_.y &&
      rect.width == dxgiRect_.width && rect.height == dxgiRect_.height) {
    return;
  }
  dxgiRect_ = {rect.x, rect.y, rect.width, rect.height};
  dxgiRectValid_ = true;
  RTC_LOG(LS_INFO) << "Stored DXGI screen info: (" << rect.x << "," << rect.y << ") " << rect.width
                   << "x" << rect.height;
}

// Finds the GDI screen covering the same area, as the selected id need not mean the same monitor
// in both lists. An exact match is looked for across the whole list first, so among screens
// sharing an origin the one of equal size wins. Failing that, position decides: 2560x1440 at
// (1920,0) matches 1280x720 at (1920,0).
int DesktopCapturerWindows::findGdiScreenForDxgiRectLocked() {
  const std::vector<ScreenInfo> screens = enumerateGdiScreens();
  for (const ScreenInfo& screen : screens) {
    if (screen.x == dxgiRect_.x && screen.y == dxgiRect_.y && screen.width == dxgiRect_.width &&
        screen.height == dxgiRect_.height) {
      RTC_LOG(LS_INFO) << "Found matching GDI screen: id=" << screen.id << " name=" << screen.name
                       << " at (" << screen.x << "," << screen.y << ") " << screen.width << "x"
                       << screen.height;
      return screen.id;
    }
  }
  for (const ScreenInfo& screen : screens) {
    if (screen.x == dxgiRect_.x && screen.y == dxgiRect_.y) {
      RTC_LOG(LS_WARNING) << "Found GDI screen by position only: id=" << screen.id << " (DXGI: "
                          << dxgiRect_.width << "x" << dxgiRect_.height << ", GDI: "
                          << screen.width << "x" << screen.height << ")";
      return screen.id;
    }
  }
  RTC_LOG(LS_WARNING) << "No matching GDI screen found for coordinates (" << dxgiRect_.x << ","
                      << dxgiRect_.y << ") " << dxgiRect_.width << "x" << dxgiRect_.height
                      << ", falling back to selectedScreenId_=" << selectedScreenId_;
  return selectedScreenId_;
}

// Calls back with callbackMutex_ held, and its callers here hold stateMutex_ as well, so the
// callback must not enter the capturer.
void DesktopCapturerWindows::raiseError(VideoSourceError code, const char* message) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  if (errorCallback_)
    errorCallback_(code, message);
}

// Replaces DXGI with GDI on the capture thread, under stateMutex_. If GDI fails too, both pointers
// are null and the loop keeps running with a short sleep per pass until it is stopped or another
// source is selected.
void DesktopCapturerWindows::fallBackToGdiLocked() {
  ++dxgiFailureCount_;
  RTC_LOG(LS_WARNING) << "DXGI failure count: " << dxgiFailureCount_;
  RTC_LOG(LS_WARNING) << "Too many DXGI failures, switching to GDI";
  dxgi_.reset();
  useDxgi_ = false;
  int screen = selectedScreenId_;
  // Without a stored rectangle there is nothing to match, and the selected id is used as it is.
  if (dxgiRectValid_) {
    screen = findGdiScreenForDxgiRectLocked();
    RTC_LOG(LS_INFO) << "DXGI->GDI fallback: DXGI screenId=" << selectedScreenId_
                     << " -> GDI screenId=" << screen;
  }
  gdi_ = std::make_unique<ScreenCapturerGdi>();
  if (gdi_->initialize(screen, &config_.region) != 0) {
    RTC_LOG(LS_ERROR) << "GDI initialization also failed";
    gdi_.reset();
    raiseError(kVideoSourceErrorCaptureFailed, "Both DXGI and GDI capture failed");
  }
}

// On X the desktop that receives input is the one being captured: there is no separate secure
// desktop to attach to (a lock screen is a window on the same display), so following it always
// succeeds.
bool followInputDesktop() {
  return true;
}

// Captures one frame and rebuilds a lost duplication. A null frame from a backend that is still
// initialised just means there is nothing new. Otherwise the backend is released and initialised
// again, and `released` tells the caller to drop images of the old device. The rebuilding pass
// returns null; frames resume with a later one.
std::shared_ptr<IVideoFrame> DesktopCapturerWindows::captureDxgiWithRecoveryLocked(int timeoutMs,
                                                                                   bool* released) {
  *released = false;
  std::shared_ptr<IVideoFrame> frame = dxgi_->captureFrame(timeoutMs);
  if (frame || dxgi_->isInitialized())
    return frame;
  const bool desktop_sync = followInputDesktop();
  dxgi_->release();
  *released = true;
  if (dxgi_->initialize(selectedScreenId_, &config_.region) != 0) {
    ++dxgiFailureCount_;
    RTC_LOG(LS_WARNING) << "DXGI reinit failed (count=" << dxgiFailureCount_
                        << ", desktopSync=" << (desktop_sync ? "ok" : "FAILED") << ")";
    // A successful rebuild resets the count, so it takes five failures in a row: the fourth still
    // retries, the fifth switches to GDI.
    if (desktop_sync && dxgiFailureCount_ > 4) {
      RTC_LOG(LS_ERROR) << "DXGI unusable after " << dxgiFailureCount_
                        << " tries on the current desktop, falling back to GDI";
      fallBackToGdiLocked();
    }
    return nullptr;
  }
  // The output may have moved or changed size while duplication was lost.
  storeDxgiRectLocked();
  if (dxgiFailureCount_ > 0) {
    RTC_LOG(LS_INFO) << "DXGI recovered after desktop switch (was count=" << dxgiFailureCount_
                     << ")";
  }
  dxgiFailureCount_ = 0;
  return nullptr;
}

// A running capture is stopped, switched and started again. If no backend can be built it stays
// stopped and -1 is returned.
int DesktopCapturerWindows::selectScreen(int screenId) {
  // Read before stop(), which clears the flag.
  const bool was_capturing = capturing_.load();
  if (was_capturing)
    stop();
  std::lock_guard<std::mutex> lock(stateMutex_);
  window_.reset();
  selectedWindow_ = 0;
  selectedScreenId_ = screenId;
  sourceType_ = 1;
  if (!initScreenBackendLocked()) {
    RTC_LOG(LS_ERROR) << "Failed to initialize screen capturer for screen " << screenId;
    return -1;
  }
  if (was_capturing) {
    // Must be cleared before the thread starts, or the loop would leave at its first check.
    stopRequested_.store(false);
    capturing_.store(true);
    startThreadLocked();
  }
  RTC_LOG(LS_INFO) << "Selected screen " << screenId;
  return 0;
}

int DesktopCapturerWindows::selectWindow(WindowHandle window) {
  // Checked before anything is stopped, so a bad handle leaves the current capture running.
  if (window == 0 || !isExistingWindow(window)) {
    RTC_LOG(LS_ERROR) << "Invalid window handle";
    return -1;
  }
  const bool was_capturing = capturing_.load();
  if (was_capturing)
    stop();
  std::lock_guard<std::mutex> lock(stateMutex_);
  dxgi_.reset();
  gdi_.reset();
  window_ = std::make_unique<WindowCapturerWin>();
  const int result = window_->initialize(window);
  if (result != 0) {
    RTC_LOG(LS_ERROR) << "Failed to initialize window capturer: " << result;
    window_.reset();
    return result;
  }
  // Recorded only after success. When the window cannot be initialised the previous source type
  // remains, and for a screen the next start() rebuilds the backend dropped above.
  selectedWindow_ = window;
  sourceType_ = 2;
  if (was_capturing) {
    stopRequested_.store(false);
    capturing_.store(true);
    startThreadLocked();
  }
  RTC_LOG(LS_INFO) << "Selected window: " << window;
  return 0;
}

int DesktopCapturerWindows::sourceType() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return sourceType_;
}

int DesktopCapturerWindows::selectedScreen() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return sourceType_ == 1 ? selectedScreenId_ : -1;
}

WindowHandle DesktopCapturerWindows::selectedWindow() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return sourceType_ == 2 ? selectedWindow_ : 0;
}

// Starting twice is harmless: the second call returns 0 and keeps the running thread.
int DesktopCapturerWindows::start() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (!initialized_.load()) {
    RTC_LOG(LS_ERROR) << "Not initialized";
    return -1;
  }
  if (capturing_.load())
    return 0;
  // Covers a start without a prior selectScreen() and one after release(): the backend is built
  // for the stored screen id.
  if (sourceType_ == 1 && !dxgi_ && !gdi_ && !initScreenBackendLocked())
    return -2;
  if (sourceType_ == 2 && !window_) {
    RTC_LOG(LS_ERROR) << "No window selected";
    return -3;
  }
  stopRequested_.store(false);
  capturing_.store(true);
  startThreadLocked();
  RTC_LOG(LS_INFO) << "Desktop capture started";
  return 0;
}

int DesktopCapturerWindows::stop() {
  RTC_LOG(LS_INFO) << "Desktop capture stopping...";
  // Set before the thread check, so a stop refused on the capture thread still makes the loop end
  // once the callback returns; a later stop from another thread then joins it.
  stopRequested_.store(true);
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
      // A callback asked to stop its own thread: joining would never return.
      RTC_LOG(LS_ERROR) << "Desktop capture stop refused on the capture thread";
      return 0;
    }
    // Moved out under threadMutex_ and joined without it. A second concurrent stop() finds nothing
    // to join, so the same thread cannot be joined twice.
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    RTC_LOG(LS_INFO) << "Desktop capture joining capture thread...";
    thread.join();
    RTC_LOG(LS_INFO) << "Desktop capture thread joined";
  }
  capturing_.store(false);
  RTC_LOG(LS_INFO) << "Desktop capture stopped";
  return 0;
}

bool DesktopCapturerWindows::isCapturing() const {
  return capturing_.load();
}

std::vector<ScreenInfo> DesktopCapturerWindows::enumerateScreens() {
  // Asks about availability instead of reading useDxgi_, so a fallback to GDI does not by itself
  // change which list callers see.
  if (ScreenCapturerDxgi::isDxgiAvailable())
    return ScreenCapturerDxgi::enumerateScreens();
  return enumerateGdiScreens();
}

std::vector<WindowInfo> DesktopCapturerWindows::enumerateWindows(bool includeMinimized) {
  std::lock_guard<std::mutex> lock(windowListMutex_);
  windowList_ = enumerateCapturableWindows(includeMinimized);
  return windowList_;
}

void DesktopCapturerWindows::refreshWindowList() {
  std::lock_guard<std::mutex> lock(windowListMutex_);
  windowList_ = enumerateCapturableWindows(false);
}

void DesktopCapturerWindows::setFrameCallback(VideoFrameCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  frameCallback_ = std::move(callback);
}

void DesktopCapturerWindows::setErrorCallback(CaptureErrorCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  errorCallback_ = std::move(callback);
}

// Stored first, then passed to a live backend. The order matters: a backend built between the two
// steps picks the callback up from cursorCallback_. cursorMutex_ is released before stateMutex_ is
// taken, because initScreenBackendLocked() locks them the other way round.
void DesktopCapturerWindows::setCursorCallback(CursorUpdateCallback callback) {
  {
    std::lock_guard<std::mutex> lock(cursorMutex_);
    cursorCallback_ = callback;
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (dxgi_)
    dxgi_->setCursorCallback(std::move(callback));
}

// The atomic is set first because the loop reads it without a lock to decide whether cursor-only
// frames are sent.
void DesktopCapturerWindows::setSeparateCursor(bool separate) {
  separateCursor_.store(separate);
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (dxgi_)
    dxgi_->setCursorSeparate(separate);
}

// Applies rate and region to a running capture. captureCursor is read when the next DXGI backend
// is built, and a live output size is changed through setOutputSize().
int DesktopCapturerWindows::updateConfig(const DesktopCaptureConfig& config) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  // Compared before config_ is overwritten, otherwise a change could not be detected.
  const bool region_changed = !(config.region == config_.region);
  config_ = config;
  if (config_.fps < 1) {
    RTC_LOG(LS_WARNING) << "DesktopCapturerWindows::updateConfig: invalid fps=" << config.fps
                        << ", clamping to 30";
    config_.fps = 30;
  }
  configuredFps_.store(config_.fps);
  if (region_changed && sourceType_ == 1) {
    if (dxgi_)
      dxgi_->setRegion(config_.region);
    if (gdi_)
      gdi_->setRegion(config_.region);
    RTC_LOG(LS_INFO) << "Updated capture region: (" << config_.region.x << "," << config_.region.y
                     << ") " << config_.region.width << "x" << config_.region.height;
  }
  return 0;
}

void DesktopCapturerWindows::config(DesktopCaptureConfig* out) const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  *out = config_;
}

// The size of the captured area before output scaling is not looked up here but asked of the
// active backend; 0 when there is none, as before the first selection.
int DesktopCapturerWindows::width() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (sourceType_ == 2 && window_)
    return window_->clientWidth();
  if (dxgi_)
    return dxgi_->captureWidth();
  if (gdi_)
    return gdi_->captureWidth();
  return 0;
}

int DesktopCapturerWindows::height() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (sourceType_ == 2 && window_)
    return window_->clientHeight();
  if (dxgi_)
    return dxgi_->captureHeight();
  if (gdi_)
    return gdi_->captureHeight();
  return 0;
}

int DesktopCapturerWindows::frameRate() const {
  return configuredFps_.load();
}

// The stored DXGI position comes first and outlives its backend, so the origin stays the same
// after a fallback to GDI.
int DesktopCapturerWindows::screenX() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (dxgiRectValid_)
    return dxgiRect_.x;
  if (gdi_ && gdi_->isInitialized())
    return gdi_->screenX();
  return 0;
}

int DesktopCapturerWindows::screenY() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (dxgiRectValid_)
    return dxgiRect_.y;
  if (gdi_ && gdi_->isInitialized())
    return gdi_->screenY();
  return 0;
}

int DesktopCapturerWindows::captureWidth() const {
  return width();
}

int DesktopCapturerWindows::captureHeight() const {
  return height();
}

// Kept for backends built later and passed to a live DXGI backend at once.
void DesktopCapturerWindows::setOutputSize(int width, int height) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  outputWidth_ = width;
  outputHeight_ = height;
  if (dxgi_)
    dxgi_->setOutputSize(width, height);
}

// Values below 1 become 0, which the loop reads as "follow the capture rate". The loop picks the
// value up on its next pass, and exchange() yields the old value so that only real changes are
// logged.
void DesktopCapturerWindows::setOutputFrameRate(int fps) {
  if (fps < 1)
    fps = 0;
  const int previous = outputFps_.exchange(fps);
  if (previous != fps) {
    RTC_LOG(LS_INFO) << "Output(delivery) fps requested: " << previous << " -> " << fps
                     << " (ceiling; real frames only, capture config fps=" << configuredFps_.load()
                     << ")";
  }
}

}  // namespace halvo::internal
