#ifndef TOVRELA_SRC_PLATFORM_LINUX_CAMERA_MF_VIDEO_CAPTURER_H_
#define TOVRELA_SRC_PLATFORM_LINUX_CAMERA_MF_VIDEO_CAPTURER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/video_capturer.h"
#include "platform/linux/camera/camera_device_layer.h"
#include "streaming/video/camera_device_selection.h"

namespace halvo {

// The camera capturer: lists the cameras, opens one with the first NV12, else YUYV, else XBGR32
// format it offers (else its first format), streams through mapped buffers on its own thread
// "halvo-camera", paces delivery to the configured rate by dropping frames, and sorts failures
// into camera error kinds. Without a configured device it follows the process-wide camera choice
// on the worker "halvo-mf-select", moving to another camera when its camera is unplugged.
// Callbacks should not release the capturer: a release from one of its own threads is logged as
// an error, lets that thread go (it finishes without touching the capturer, closing the device it
// reads) and still releases, so the owner may even destroy the capturer there.
class MFVideoCapturer final : public IVideoCapturer, public internal::ICameraDeviceSink {
 public:
  struct Deps {
    std::shared_ptr<internal::ICameraDeviceLayer> layer;  // null: the kernel's devices
    internal::CameraDeviceSelection* selection = nullptr;  // null: the process-wide one
    std::function<int64_t()> nowNs;                        // null: the steady clock
  };

  MFVideoCapturer();
  explicit MFVideoCapturer(Deps deps);
  ~MFVideoCapturer() override;
  MFVideoCapturer(const MFVideoCapturer&) = delete;
  MFVideoCapturer& operator=(const MFVideoCapturer&) = delete;

  int initialize(const CameraCaptureConfig& config) override;
  void release() override;
  bool isInitialized() const override { return initialized_.load(); }
  int start() override;
  int stop() override;
  bool isCapturing() const override { return capturing_.load(); }
  int switchCamera() override;
  CameraFacing facing() const override;
  int updateConfig(const CameraCaptureConfig& config) override;
  CameraCaptureConfig config() const override;
  void setFrameCallback(FrameCallback callback) override;
  void setErrorCallback(ErrorCallback callback) override;
  int lastErrorKind() const override { return errorKind_.load(); }
  std::vector<CameraDeviceInfo> enumerateDevices() override;

  int applyCameraDevice(const std::string& cameraId) override;

  // The bytes of one filled buffer as a frame of the negotiated format; null for a short buffer
  // or a format that makes no frames. Exposed for the conversion tests.
  static std::shared_ptr<IVideoFrame> convertFrame(uint32_t fourcc, int width, int height, int bytesPerLine,
                                                   const uint8_t* data, size_t size, int64_t timestampNs);

 private:
  bool enumerateCameraDevices(std::vector<CameraDeviceInfo>* out);
  bool openCameraDevice(const std::string& id);
  bool chooseFormat();
  void closeDevice();
  bool reopenCamera();
  int beginCapture();
  void joinCaptureThread();
  void detachCaptureThread();
  void captureLoop(int handle, std::shared_ptr<internal::ICameraDeviceLayer> layer,
                   std::shared_ptr<std::atomic<bool>> detached);
  void deliver(const std::shared_ptr<IVideoFrame>& frame);
  void onCaptureError(int error, const char* where);
  void reportError(int kind, const std::string& text);
  void workerLoop(std::shared_ptr<std::atomic<bool>> detached);
  void reportCameraLost(const std::string& text);
  void followCameraSelection();
  void stopWorker();
  std::string describe(int error) const;
  std::string currentName() const;
  bool onOwnThread() const;

  Deps deps_;
  mutable std::mutex stateMutex_;  // list, current camera, configuration, opens, starts, release
  std::vector<CameraDeviceInfo> cameras_;
  int currentIndex_ = -1;
  std::string currentName_;
  CameraCaptureConfig config_;
  int handle_ = -1;
  uint32_t fourcc_ = 0;
  int width_ = 0;
  int height_ = 0;
  int bytesPerLine_ = 0;

  std::atomic<bool> initialized_{false};
  std::atomic<bool> capturing_{false};
  std::atomic<bool> wantCapturing_{false};
  std::atomic<bool> followsSelection_{false};
  std::atomic<bool> needsReopen_{false};
  std::atomic<int> errorKind_{0};
  std::atomic<int> rate_{30};

  std::mutex callbackMutex_;
  FrameCallback frameCallback_;
  ErrorCallback errorCallback_;

  // Pacing, touched only by the capture thread.
  int64_t pacingStartNs_ = 0;
  double nextDueMs_ = 0;
  uint64_t pacedCount_ = 0;
  bool firstFrame_ = true;
  int pacedRate_ = 0;

  std::mutex threadMutex_;  // guards the capture thread fields below
  std::condition_variable captureEnded_;
  std::thread captureThread_;
  bool captureLoopEnded_ = false;
  // Set once the running capture thread is let go; it then closes its device itself.
  std::shared_ptr<std::atomic<bool>> captureDetached_;
  int captureHandle_ = -1;   // the device the capture thread reads
  int detachedHandle_ = -1;  // the device a let-go capture thread still reads and closes
  std::atomic<std::thread::id> captureThreadId_{};

  std::mutex workerMutex_;
  std::condition_variable workerWake_;
  bool workerRunning_ = false;
  bool selectionChanged_ = false;
  bool cameraLost_ = false;
  std::string pendingLostText_;
  std::thread worker_;
  std::shared_ptr<std::atomic<bool>> workerDetached_;  // guarded by workerMutex_
  std::atomic<std::thread::id> workerThreadId_{};
  std::mutex registrationMutex_;
  uint64_t token_ = 0;
};

}  // namespace halvo

#endif  // TOVRELA_SRC_PLATFORM_LINUX_CAMERA_MF_VIDEO_CAPTURER_H_
