#ifndef TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_DESKTOP_CAPTURER_WIN_H_
#define TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_DESKTOP_CAPTURER_WIN_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/capture/capture_clock.h"
#include "platform/linux/capture/desktop_capturer.h"

namespace halvo::internal {

class ScreenCapturerDxgi;
class ScreenCapturerGdi;
class WindowCapturerWin;

// Attaches the calling thread to the desktop that receives input; true when it is attached.
bool followInputDesktop();

// The library's screen and window capturer. A screen goes through shared-memory duplication
// (ScreenCapturerDxgi) when the display offers it, and through plain image reads
// (ScreenCapturerGdi) otherwise or after duplication kept failing; a window goes through
// WindowCapturerWin. One thread, "halvo-capture", pulls frames from the current backend, paces
// them and hands them to the frame callback.
//
// The operations are called from the owner's control thread. The state mutex guards the backends,
// the source and the configuration; the capture thread holds it while it takes a frame. The
// callback mutex guards the frame and error callbacks, which run on the capture thread with it held
// and must not call back into the capturer.
class DesktopCapturerWindows final : public IDesktopCapturer {
 public:
  DesktopCapturerWindows();
  // Tests drive pacing with their own clock.
  explicit DesktopCapturerWindows(std::shared_ptr<CaptureClock> clock);
  ~DesktopCapturerWindows() override;
  DesktopCapturerWindows(const DesktopCapturerWindows&) = delete;
  DesktopCapturerWindows& operator=(const DesktopCapturerWindows&) = delete;

  void setSeparateCursor(bool separate) override;
  void setCursorCallback(CursorUpdateCallback callback) override;
  int initialize(const DesktopCaptureConfig& config) override;
  void release() override;
  bool isInitialized() const override;
  int selectScreen(int screenId) override;
  int selectWindow(WindowHandle window) override;
  int sourceType() const override;
  int selectedScreen() const override;
  WindowHandle selectedWindow() const override;
  int start() override;
  int stop() override;
  bool isCapturing() const override;
  std::vector<ScreenInfo> enumerateScreens() override;
  std::vector<WindowInfo> enumerateWindows(bool includeMinimized) override;
  void refreshWindowList() override;
  void setFrameCallback(VideoFrameCallback callback) override;
  void setErrorCallback(CaptureErrorCallback callback) override;
  int updateConfig(const DesktopCaptureConfig& config) override;
  void config(DesktopCaptureConfig* out) const override;
  int width() const override;
  int height() const override;
  int frameRate() const override;
  int screenX() const override;
  int screenY() const override;
  int captureWidth() const override;
  int captureHeight() const override;
  void setOutputSize(int width, int height) override;
  void setOutputFrameRate(int fps) override;

 private:
  class CaptureLoop;
  struct DxgiRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
  };

  // State mutex held.
  bool initScreenBackendLocked();
  // `released` tells whether the capturer was released to be initialised again.
  std::shared_ptr<IVideoFrame> captureDxgiWithRecoveryLocked(int timeoutMs, bool* released);
  void fallBackToGdiLocked();
  void storeDxgiRectLocked();
  int findGdiScreenForDxgiRectLocked();
  void startThreadLocked();
  void raiseError(VideoSourceError code, const char* message);

  const std::shared_ptr<CaptureClock> clock_;

  mutable std::mutex stateMutex_;
  DesktopCaptureConfig config_;
  int sourceType_ = 1;
  int selectedScreenId_ = 0;
  WindowHandle selectedWindow_ = 0;
  std::unique_ptr<ScreenCapturerDxgi> dxgi_;
  std::unique_ptr<ScreenCapturerGdi> gdi_;
  std::unique_ptr<WindowCapturerWin> window_;
  bool useDxgi_ = true;
  int dxgiFailureCount_ = 0;
  DxgiRect dxgiRect_;
  bool dxgiRectValid_ = false;
  int32_t outputWidth_ = 0;
  int32_t outputHeight_ = 0;
  // Steady-clock time of the last GDI or window capture.
  int64_t lastCaptureNs_ = 0;

  // Read by the capture thread on every pass.
  std::atomic<int> configuredFps_{30};
  std::atomic<int> outputFps_{0};
  std::atomic<bool> separateCursor_{false};
  std::atomic<bool> initialized_{false};
  std::atomic<bool> capturing_{false};
  std::atomic<bool> stopRequested_{false};

  std::mutex cursorMutex_;  // guards cursorCallback_
  CursorUpdateCallback cursorCallback_;

  std::mutex callbackMutex_;  // guards frameCallback_ and errorCallback_ and their calls
  VideoFrameCallback frameCallback_;
  CaptureErrorCallback errorCallback_;

  std::mutex threadMutex_;  // guards thread_
  std::thread thread_;

  std::mutex windowListMutex_;  // guards windowList_
  std::vector<WindowInfo> windowList_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_CAPTURE_DESKTOP_CAPTURER_WIN_H_
