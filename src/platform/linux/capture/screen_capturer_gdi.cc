/*
 * Grabs one monitor, or a rectangle of it, from the X root window and turns each grab into a BGRA
 * frame. initialize() picks the monitor from enumerateGdiScreens(), opens the X connection,
 * resolves the region and sizes the pixel buffer, in that order, and capture() returns null until
 * this has succeeded. setRegion() may change the rectangle between captures and resizes the buffer
 * to match. A failed grab yields a null frame but leaves the capturer initialised, so the next
 * capture() simply tries again.
 */
#include "platform/linux/capture/screen_capturer_gdi.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

#include "platform/linux/capture/capture_clock.h"
#include "platform/linux/capture/capture_geometry.h"
#include "platform/linux/capture/screen_list.h"
#include "platform/linux/capture/x_connection.h"
#include "platform/linux/capture/x_image.h"
#include "rtc_base/logging.h"
#include "streaming/video/video_frame_impl.h"

namespace halvo::internal {
ScreenCapturerGdi::ScreenCapturerGdi() = default;

ScreenCapturerGdi::~ScreenCapturerGdi() {
  release();
}

int ScreenCapturerGdi::initialize(int screenIndex, const CaptureRegion* region) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second call succeeds without looking at its arguments; switching to another screen takes
  // release() first.
  if (initialized_.load())
    return 0;
  // The index is a position in this name-sorted list. Without a display the list is empty, so any
  // index ends in -1 here, and -2 is left for a connection that fails after the enumeration
  // worked.
  const std::vector<ScreenInfo> screens = enumerateGdiScreens();
  if (screenIndex < 0 || screenIndex >= static_cast<int>(screens.size())) {
    RTC_LOG(LS_ERROR) << "Invalid screen ID: " << screenIndex;
    return -1;
  }
  const ScreenInfo& screen = screens[screenIndex];
  screenIndex_ = screenIndex;
  screenX_ = screen.x;
  screenY_ = screen.y;
  screenWidth_ = screen.width;
  screenHeight_ = screen.height;
  connection_ = XConnection::open();
  if (!connection_) {
    RTC_LOG(LS_ERROR) << "Failed to get screen DC";
    return -2;
  }
  // Needs the screen geometry stored above, because the region is clamped against it.
  applyRegion(region ? *region : CaptureRegion());
  if (!makeBuffer()) {
    // release() would lock mutex_ again, and std::mutex is not recursive.
    releaseLocked();
    return -4;
  }
  initialized_.store(true);
  if (!regionSet_) {
    RTC_LOG(LS_INFO) << "GDI screen capturer initialized: screen=" << screenIndex << ", "
                     << screenWidth_ << "x" << screenHeight_ << " at (" << screenX_ << ","
                     << screenY_ << ") (full screen)";
  } else {
    RTC_LOG(LS_INFO) << "GDI screen capturer initialized: screen=" << screenIndex << ", region=("
                     << region_.x << "," << region_.y << " " << region_.width << "x"
                     << region_.height << "), screen=" << screenWidth_ << "x" << screenHeight_
                     << " at (" << screenX_ << "," << screenY_ << ")";
  }
  return 0;
}

// Takes desktop coordinates and leaves monitor-local ones in region_. A region with a width or
// height below 1 selects the whole monitor.
void ScreenCapturerGdi::applyRegion(const CaptureRegion& region) {
  region_ = region;
  regionSet_ = region.width >= 1 && region.height >= 1;
  if (!regionSet_) {
    captureWidth_ = screenWidth_;
    captureHeight_ = screenHeight_;
    RTC_LOG(LS_VERBOSE) << "GDI full screen capture: " << captureWidth_ << "x" << captureHeight_;
    return;
  }
  RTC_LOG(LS_VERBOSE) << "GDI region converted from global to local: (" << region.x - screenX_
                      << "," << region.y - screenY_ << ") offset=(" << screenX_ << "," << screenY_
                      << ")";
  const LocalRegion local = clampRegionToMonitor(region.x, region.y, region.width, region.height,
                                                 screenX_, screenY_, screenWidth_, screenHeight_);
  // From here region_ is local, so feeding it back into applyRegion() would subtract the monitor's
  // offset twice.
  region_ = {local.x, local.y, local.width, local.height};
  captureWidth_ = local.width;
  captureHeight_ = local.height;
  RTC_LOG(LS_VERBOSE) << "GDI region capture set: (" << region_.x << "," << region_.y << ") "
                      << region_.width << "x" << region_.height;
}

bool ScreenCapturerGdi::makeBuffer() {
  if (captureWidth_ < 1 || captureHeight_ < 1) {
    RTC_LOG(LS_ERROR) << "Failed to create DIB section";
    return false;
  }
  // Four bytes per pixel: 1920x1080 needs 8294400. The cast comes first so that the product is
  // computed in size_t rather than int.
  pixels_.assign(static_cast<size_t>(captureWidth_) * captureHeight_ * 4, 0);
  return true;
}

void ScreenCapturerGdi::setRegion(const CaptureRegion& region) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The old size is kept so that moving a region without resizing it reuses the buffer. Before
  // initialize() no buffer is made, and the region that initialize() receives replaces this one.
  const int32_t width = captureWidth_;
  const int32_t height = captureHeight_;
  applyRegion(region);
  if (initialized_.load() && (width != captureWidth_ || height != captureHeight_))
    makeBuffer();
}

std::shared_ptr<IVideoFrame> ScreenCapturerGdi::capture() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_.load() || !connection_ || pixels_.empty())
    return nullptr;
  // Back to root coordinates: a region at local x 80 on a monitor at x 1920 is read from x 2000.
  const int32_t x = screenX_ + (regionSet_ ? region_.x : 0);
  const int32_t y = screenY_ + (regionSet_ ? region_.y : 0);
  XImage* image = nullptr;
  int error = 0;
  // A broken connection gets an error code without any request, so it shares the failure path
  // below.
  if (connection_->broken()) {
    error = BadImplementation;
  } else {
    XErrorScope trap(*connection_);
    image = XGetImage(connection_->display(), connection_->root(), x, y,
                      static_cast<unsigned>(captureWidth_), static_cast<unsigned>(captureHeight_),
                      AllPlanes, ZPixmap);
    error = trap.finish();
  }
  if (!image || error != 0) {
    if (image)
      XDestroyImage(image);
    if (error == 0)
      error = connection_->broken() ? BadImplementation : BadMatch;
    ++consecutiveFailures_;
    // Logs the first failure and each change of error code, then only every 150th failure in a
    // row, since capture() may be called many times a second.
    if (error == lastError_ && consecutiveFailures_ > 1) {
      if (consecutiveFailures_ % 150 == 0) {
        RTC_LOG(LS_WARNING) << "BitBlt still failing: " << error
                            << " (consecutive=" << consecutiveFailures_ << ")";
      }
    } else {
      RTC_LOG(LS_WARNING) << "BitBlt failed: " << error << " (likely lock screen / session switch)";
    }
    lastError_ = error;
    return nullptr;
  }
  if (consecutiveFailures_ > 0) {
    RTC_LOG(LS_INFO) << "BitBlt recovered after " << consecutiveFailures_
                     << " failures (lastErr=" << lastError_ << ")";
    consecutiveFailures_ = 0;
    lastError_ = 0;
  }
  // Taken between the grab and the conversion, so the time spent converting does not shift it.
  const int64_t timestamp = performanceCounterNowNs();
  const size_t row_bytes = static_cast<size_t>(captureWidth_) * 4;
  if (!copyXImageToBgra(image, captureWidth_, captureHeight_, pixels_.data())) {
    XDestroyImage(image);
    RTC_LOG(LS_ERROR) << "GetDIBits failed: " << BadMatch;
    return nullptr;
  }
  XDestroyImage(image);
  return VideoFrameImpl::createBGRA(pixels_.data(), captureWidth_, captureHeight_,
                                    static_cast<int>(row_bytes), timestamp, 0, pixels_.size());
}

void ScreenCapturerGdi::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  releaseLocked();
}

void ScreenCapturerGdi::releaseLocked() {
  // The exchange makes the log line appear once per successful initialize(); a repeated release,
  // or the destructor after one, stays silent. Screen and capture geometry keep their last values.
  const bool was_initialized = initialized_.exchange(false);
  connection_.reset();
  pixels_.clear();
  // clear() alone would keep the whole frame's capacity allocated.
  pixels_.shrink_to_fit();
  if (was_initialized)
    RTC_LOG(LS_INFO) << "GDI screen capturer released";
}

int ScreenCapturerGdi::captureWidth() const {
  // setRegion() can change the size from another thread, hence the lock even for a single integer.
  std::lock_guard<std::mutex> lock(mutex_);
  return captureWidth_;
}

int ScreenCapturerGdi::captureHeight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return captureHeight_;
}

int ScreenCapturerGdi::screenX() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return screenX_;
}

int ScreenCapturerGdi::screenY() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return screenY_;
}

}  // namespace halvo::internal
