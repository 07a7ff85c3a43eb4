#ifndef TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_SCREEN_CAPTURER_GDI_H_
#define TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_SCREEN_CAPTURER_GDI_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/linux/capture/desktop_capturer.h"

namespace halvo::internal {

class XConnection;

// Copies one monitor, or a rectangle of it, with a plain XGetImage of the root window into a
// 32-bit BGRA frame: no shared memory, no change tracking, no pointer. The fallback when
// shared-memory duplication is not available or keeps failing.
//
// Owned by DesktopCapturerWindows; every operation holds the object's mutex, so a region change
// from the control thread and a capture on the capture thread do not interleave.
class ScreenCapturerGdi {
 public:
  ScreenCapturerGdi();
  ~ScreenCapturerGdi();
  ScreenCapturerGdi(const ScreenCapturerGdi&) = delete;
  ScreenCapturerGdi& operator=(const ScreenCapturerGdi&) = delete;

  // 0 (also when already initialised); -1 invalid screen index; -2 no display; -4 the capture
  // buffer cannot be made.
  int initialize(int screenIndex, const CaptureRegion* region);
  void setRegion(const CaptureRegion& region);
  std::shared_ptr<IVideoFrame> capture();
  void release();

  bool isInitialized() const { return initialized_.load(); }
  int captureWidth() const;
  int captureHeight() const;
  int screenX() const;
  int screenY() const;

 private:
  // Mutex held.
  void applyRegion(const CaptureRegion& region);
  bool makeBuffer();
  void releaseLocked();

  mutable std::mutex mutex_;
  std::unique_ptr<XConnection> connection_;
  int32_t screenIndex_ = 0;
  int32_t screenX_ = 0;
  int32_t screenY_ = 0;
  int32_t screenWidth_ = 0;
  int32_t screenHeight_ = 0;
  CaptureRegion region_;  // monitor-local and clamped once applied
  bool regionSet_ = false;
  int32_t captureWidth_ = 0;
  int32_t captureHeight_ = 0;
  std::vector<uint8_t> pixels_;
  std::atomic<bool> initialized_{false};
  int lastError_ = 0;
  uint32_t consecutiveFailures_ = 0;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_SCREEN_CAPTURER_GDI_H_
