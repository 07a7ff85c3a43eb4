#ifndef TOVRELA_SRC_STREAMING_WHIP_WHIP_PUSHER_H_
#define TOVRELA_SRC_STREAMING_WHIP_WHIP_PUSHER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/desktop/video_capturer.h"
#include "streaming/pusher_interface.h"

namespace halvo::internal {

// The pusher that publishes over WebRTC to a WHIP endpoint: the offer is POSTed over HTTP, the
// answer completes the peer connection, and a DELETE of the returned resource ends the session.
// Every state-changing operation runs on the control queue "halvo-whip-control" while the caller
// waits (inline when called on that queue). isPreviewing/isPushing/pushExternalFrame/getStats/
// requestStats/lastWhipStatus run on the caller's thread.
class WhipPusher final : public IPusher {
 public:
  struct Dependencies {
    std::function<std::unique_ptr<IVideoCapturer>()> makeCamera;  // null: the system camera
  };

  WhipPusher();
  explicit WhipPusher(Dependencies dependencies);
  ~WhipPusher() override;
  WhipPusher(const WhipPusher&) = delete;
  WhipPusher& operator=(const WhipPusher&) = delete;

  bool initialize(const StreamingConfig& config) override;
  void release() override;
  bool startPreview(uintptr_t view) override;
  void stopPreview() override;
  bool isPreviewing() override;
  bool startPush(const std::string& url, const std::string& tcUrl) override;
  void stopPush() override;
  bool isPushing() override;
  bool hasLiveSession() override;
  bool switchCamera() override;
  void switchOrientation() override;
  bool changeResolution(int width, int height) override;
  void setPreviewMirror(bool first, bool second) override;
  void setStreamMirror(bool first, bool second) override;
  void setPreviewScaleMode(int mode) override;
  void setPreviewRotation(int degrees) override;
  bool setBitmapSource(const void* bitmap, int width, int height) override;
  void restoreCameraSource() override;
  void setExternalVideoSource(IVideoSource* source, bool restoreCamera) override;
  bool pushExternalFrame(const std::shared_ptr<IVideoFrame>& frame) override;
  void setAudioEnabled(bool enabled) override;
  void setAudioPreviewCallback(AudioPreviewCallback callback) override;
  void setVideoBitrateKbps(int kbps) override;
  void setVideoFps(int fps) override;
  void setVideoFrameInterceptor(void* processor) override;
  void clearVideoFrameInterceptor() override;
  void updateConfig(const StreamingConfig& config) override;
  StreamingStats getStats() override;

  // Switches the group session controller drives (queued).
  void setCameraEnabled(bool enabled);
  void setMicrophoneEnabled(bool enabled);
  void setMicrophoneMuted(bool muted);
  void setSendGateOpen(bool open);
  void setVideoSendingEnabled(bool enabled);
  void setExternalFrameSourceActive(bool active);
  void setScreenCaptureAudio(bool active, void* source);
  // Collects fresh statistics from the peer connection, at most every 2 s; does not queue.
  void requestStats();
  // HTTP status of the last WHIP request, 0 before any.
  int lastWhipStatus() const { return lastWhipStatus_.load(); }

  // Diagnostics for owners and tests.
  PusherState state() const { return state_.load(); }
  int previewRotation();

  class WebRTCImpl;

 private:
  friend class WebRTCImpl;

  std::atomic<PusherState> state_{UNINITIALIZED};
  std::atomic<int32_t> lastWhipStatus_{0};
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_WHIP_WHIP_PUSHER_H_
