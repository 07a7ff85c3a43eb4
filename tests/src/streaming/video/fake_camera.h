/*
 * Supplies synthetic camera frames for tests that need a capturer without a device. Starting
 * launches a thread that paints a frame of the current size, hands it to the callback and waits up
 * to 40 ms, until stopping wakes and joins it. One mutex guards the configuration, callback and
 * start counter, and it is released while the callback runs. Configuration and callback are read
 * afresh for each frame, so changes apply while the camera runs.
 */
#ifndef TOVRELA_TESTS_SRC_STREAMING_VIDEO_FAKE_CAMERA_H_
#define TOVRELA_TESTS_SRC_STREAMING_VIDEO_FAKE_CAMERA_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/desktop/video_capturer.h"
#include "streaming/video/video_frame_impl.h"

namespace halvo::internal {

// An I420 test picture whose pattern moves with `index`.
inline std::shared_ptr<IVideoFrame> testFrame(int width, int height, int index) {
  std::vector<uint8_t> y(size_t(width) * height), u(size_t(width / 2) * (height / 2), 128),
      v(size_t(width / 2) * (height / 2), 128);
  // At row 2, column 3 of frame 5 the luma is 2 + 3 + 20 = 25; values wrap at 256.
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col) y[size_t(row) * width + col] = static_cast<uint8_t>((row + col + index * 4) & 0xFF);
  // Frame times are 40,000,000 ns apart, in step with the camera thread's 40 ms wait.
  return VideoFrameImpl::createI420(width, height, y.data(), width, u.data(), width / 2, v.data(), width / 2,
                                    int64_t{index} * 40000000, 0);
}

// A camera that paints frames of its configured size on its own thread while started.
class FakeCamera : public IVideoCapturer {
 public:
  ~FakeCamera() override { stop(); }
  void setErrorCallback(ErrorCallback) override {}
  int stop() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
    }
    wake_.notify_all();
    // Joins without the mutex, as the thread has to take it again to see the flag and leave. After
    // the join, start() can assign a new thread.
    if (thread_.joinable()) thread_.join();
    return 0;
  }
  void release() override {}
  int switchCamera() override { return 0; }
  CameraFacing facing() const override { return CameraFacing(1); }
  int initialize(const CameraCaptureConfig& config) override {
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = config;
    return 0;
  }
  int start() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++starts_;
    if (startResult_ != 0) return startResult_;
    // Assigning over a joinable thread would end the program, so a running camera keeps the thread
    // it has.
    if (running_) return 0;
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return 0;
  }
  bool isCapturing() const override { return running_; }
  int updateConfig(const CameraCaptureConfig& config) override {
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = config;
    return 0;
  }
  CameraCaptureConfig config() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
  }
  void setFrameCallback(FrameCallback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
  }
  int lastErrorKind() const override { return errorKind_; }

  // Makes start() fail with `result`, reporting `errorKind` as the last error.
  void failStarts(int result, int errorKind) {
    std::lock_guard<std::mutex> lock(mutex_);
    startResult_ = result;
    errorKind_ = errorKind;
  }
  int starts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (int index = 0; running_; ++index) {
      const CameraCaptureConfig config = config_;
      FrameCallback callback = callback_;
      lock.unlock();
      // The mutex is free here, so the callback may call config() or setFrameCallback() on this
      // camera without deadlock.
      if (callback) callback(testFrame(config.width, config.height, index));
      lock.lock();
      // The camera's own frame clock.
      wake_.wait_for(lock, std::chrono::milliseconds(40), [this] { return !running_; });
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // Atomic because isCapturing() reads it without the mutex. Changes are still made under the
  // mutex, so the wait in run() does not miss a stop.
  std::atomic<bool> running_{false};
  std::thread thread_;
  CameraCaptureConfig config_;
  FrameCallback callback_;
  int startResult_ = 0;
  int errorKind_ = 0;
  int starts_ = 0;
};

}  // namespace halvo::internal

#endif  // TOVRELA_TESTS_SRC_STREAMING_VIDEO_FAKE_CAMERA_H_
