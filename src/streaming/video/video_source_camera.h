#ifndef TOVRELA_SRC_STREAMING_VIDEO_VIDEO_SOURCE_CAMERA_H_
#define TOVRELA_SRC_STREAMING_VIDEO_VIDEO_SOURCE_CAMERA_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/desktop/video_capturer.h"
#include "streaming/video/video_source.h"

namespace halvo::internal {

// A video source over one camera capturer.
class CameraVideoSource final : public IVideoSource {
 public:
  using CapturerMaker = std::function<std::unique_ptr<IVideoCapturer>()>;

  // An empty maker uses the platform's camera capturer.
  explicit CameraVideoSource(CapturerMaker makeCapturer = {});
  ~CameraVideoSource() override;

  int initialize(const VideoSourceConfig& config) override;
  void release() override;
  bool isInitialized() const override { return state_.load() != VideoSourceState::IDLE; }
  int start() override;
  int stop() override;
  int pause() override;
  int resume() override;
  bool isRunning() const override { return state_.load() == VideoSourceState::RUNNING; }
  VideoSourceType sourceType() const override { return VideoSourceType::CAMERA; }
  VideoSourceState state() const override { return state_.load(); }
  VideoSourceConfig config() const override { return config_; }
  int updateConfig(const VideoSourceConfig& config) override;
  int width() const override;
  int height() const override;
  int frameRate() const override;
  void setFrameCallback(FrameCallback callback) override;
  void setErrorCallback(ErrorCallback callback) override;
  void setStateCallback(StateCallback callback) override;

 private:
  void setState(VideoSourceState state);
  void onFrame(const std::shared_ptr<IVideoFrame>& frame);
  void onError(int code, const std::string& text);
  static CameraCaptureConfig capturerConfig(const VideoSourceConfig& config);

  CapturerMaker makeCapturer_;
  std::unique_ptr<IVideoCapturer> capturer_;
  VideoSourceConfig config_;
  std::atomic<VideoSourceState> state_{VideoSourceState::IDLE};
  std::mutex mutex_;  // guards the callbacks; held while they run
  FrameCallback frameCallback_;
  ErrorCallback errorCallback_;
  StateCallback stateCallback_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_VIDEO_VIDEO_SOURCE_CAMERA_H_
