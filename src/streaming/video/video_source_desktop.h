#ifndef TOVRELA_SRC_STREAMING_VIDEO_VIDEO_SOURCE_DESKTOP_H_
#define TOVRELA_SRC_STREAMING_VIDEO_VIDEO_SOURCE_DESKTOP_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/linux/capture/desktop_capturer.h"
#include "streaming/video/video_source.h"

namespace halvo::internal {

// A video source over one screen or window capturer.
class DesktopVideoSource final : public IVideoSource {
 public:
  using CapturerMaker = std::function<std::unique_ptr<IDesktopCapturer>()>;

  // An empty maker uses the platform's desktop capturer.
  explicit DesktopVideoSource(CapturerMaker makeCapturer = {});
  ~DesktopVideoSource() override;

  int initialize(const VideoSourceConfig& config) override;
  void release() override;
  bool isInitialized() const override { return state_.load() != VideoSourceState::IDLE; }
  int start() override;
  int stop() override;
  int pause() override;
  int resume() override;
  bool isRunning() const override { return state_.load() == VideoSourceState::RUNNING; }
  VideoSourceType sourceType() const override { return type_; }
  VideoSourceState state() const override { return state_.load(); }
  VideoSourceConfig config() const override { return config_; }
  int updateConfig(const VideoSourceConfig& config) override;
  int width() const override;
  int height() const override;
  int frameRate() const override;
  void setFrameCallback(FrameCallback callback) override;
  void setErrorCallback(ErrorCallback callback) override;
  void setStateCallback(StateCallback callback) override;

  // A second per-frame callback (the application's view of the screen); empty removes it.
  void setScreenFrameCallback(FrameCallback callback);
  // Passed on to the capturer at once; set it after initialize, which replaces it.
  void setOutputSize(int width, int height);
  // The capturer behind the source, null before initialize; owned by the source. Owner's thread.
  IDesktopCapturer* capturer() const { return capturer_.get(); }

 private:
  void setState(VideoSourceState state);
  void onFrame(const std::shared_ptr<IVideoFrame>& frame);
  void onError(VideoSourceError code, const std::string& text);
  static DesktopCaptureConfig capturerConfig(const VideoSourceConfig& config);

  CapturerMaker makeCapturer_;
  std::unique_ptr<IDesktopCapturer> capturer_;
  VideoSourceConfig config_;
  VideoSourceType type_ = VideoSourceType::SCREEN;
  int outputWidth_ = 0;
  int outputHeight_ = 0;
  std::atomic<VideoSourceState> state_{VideoSourceState::IDLE};
  std::mutex mutex_;  // guards the callbacks; held while they run
  FrameCallback frameCallback_;
  FrameCallback screenFrameCallback_;
  ErrorCallback errorCallback_;
  StateCallback stateCallback_;
  std::atomic<uint32_t> delivered_{0};
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_VIDEO_VIDEO_SOURCE_DESKTOP_H_
