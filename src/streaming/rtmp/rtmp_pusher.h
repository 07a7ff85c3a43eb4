#ifndef TOVRELA_SRC_STREAMING_RTMP_RTMP_PUSHER_H_
#define TOVRELA_SRC_STREAMING_RTMP_RTMP_PUSHER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/task_queue/task_queue_base.h"
#include "api/task_queue/task_queue_factory.h"
#include "halvo/video_encoder.h"
#include "platform/desktop/renderer_lease.h"
#include "platform/desktop/video_capturer.h"
#include "streaming/pusher_interface.h"
#include "streaming/rtmp/rtmp_client.h"
#include "streaming/video/video_frame_broadcaster.h"

namespace halvo::internal {

// The 2-byte AudioSpecificConfig of AAC LC; rates outside the table use the explicit-frequency
// escape (index 15 and a 24-bit rate), which makes the record 5 bytes long.
std::vector<uint8_t> makeRtmpAacAudioSpecificConfig(int sampleRate, int channels);

// Whether a connection failure text from the client rules out a retry, and the text the owner is
// shown for it (the client's own text when no known cause matches).
bool isFatalConnectError(const std::string& message);
std::string describeConnectError(const std::string& message);

// The RTMP publisher: frames from the camera, an external source or pushExternalFrame() go through
// its H.264 encoder, encoded audio comes from the owner, and both leave as FLV over RTMP through a
// fresh FFmpegRtmpClient per connection attempt. Every state-changing operation runs on the control
// queue "halvo-rtmp-control" while the caller waits (inline when called on that queue).
// isPreviewing/isPushing/hasLiveSession/getStats/pushExternalFrame/pushEncodedAudioFrame run on
// the caller's thread.
class RtmpPusher final : public IPusher {
 public:
  struct Dependencies {
    std::function<std::unique_ptr<IVideoCapturer>()> makeCamera;
    std::function<std::shared_ptr<IVideoEncoder>()> makeEncoder;
    std::function<std::shared_ptr<FFmpegRtmpClient>()> makeClient;
    std::function<int64_t()> steadyNs;  // monotonic nanoseconds
  };

  RtmpPusher();
  explicit RtmpPusher(Dependencies dependencies);
  ~RtmpPusher() override;

  bool initialize(const StreamingConfig& config) override;
  void release() override;
  bool startPreview(uintptr_t view) override;
  void stopPreview() override;
  bool isPreviewing() override;
  bool startPush(const std::string& url, const std::string& tcUrl) override;
  void stopPush() override;
  bool isPushing() override;
  // A push that is connecting or waiting for a retry is a live session too: the owner's stop has
  // to end it, or it would go on retrying and publish after the stop.
  bool hasLiveSession() override { return isPushing() || pushPending_.load(); }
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
  void pushEncodedAudioFrame(const EncodedAudioFrame& frame) override;
  void setVideoBitrateKbps(int kbps) override;
  void setVideoFps(int) override {}
  void setVideoFrameInterceptor(void* processor) override;
  void clearVideoFrameInterceptor() override;
  void updateConfig(const StreamingConfig& config) override;
  StreamingStats getStats() override;

  // The dynamic-bitrate steps, as the client's congestion report and each sent video frame run
  // them; public so that their rules can be driven on an injected clock.
  void onCongestion(int milliseconds, bool isWriteLatency);
  void runRecoveryStep();
  void resetDynamicBitrate();
  struct RateState {
    int currentKbps, currentFps, softCeilingKbps, nominalKbps;
  };
  RateState rateState();
  PusherState state();

 private:
  template <typename F>
  auto blockingCall(F&& body) -> decltype(body());

  void notifyState(StreamingState state, const std::string& message, const StreamingExtras& extras = {});
  void notifyError(int type, const std::string& message);
  int64_t nowNs() const { return deps_.steadyNs(); }
  int64_t nowMs() const { return deps_.steadyNs() / 1000000; }

  // Bodies that run on the control queue: the stream and its connection attempts.
  bool platformStartStream(const std::string& url);
  void platformStopStream();
  void startConnect();
  void joinConnectThread();
  void onConnectResult(uint64_t generation, std::shared_ptr<FFmpegRtmpClient> client, bool connected);
  void onClientFailure(uint64_t generation, const std::string& message);
  void onClientError(uint64_t generation, int code, const std::string& message);
  void onConnected();
  void onConnectionFailed(const std::string& message);
  // A running stream whose connection broke: leaves the streaming state and handles the message as
  // a failed connection attempt.
  void onConnectionLost(const std::string& message);
  bool scheduleRetry(const std::string& text);
  void leaveStreamingState();
  void onResolutionChangedMidStream();

  // Media, called with mutex_ held unless noted.
  bool ensureCameraCapturer();
  void onCapturedFrame(const std::shared_ptr<IVideoFrame>& frame);
  bool platformStartPreview(uintptr_t view);
  void platformStopPreview();
  void platformRelease();
  bool initializeEncoder();
  void resetStreamTiming();
  void onRtmpConnectedMedia(const std::shared_ptr<FFmpegRtmpClient>& client);
  void onEncodedVideoFrame(const EncodedVideoFrame& frame);
  void onEncoderError(int code, const std::string& message);
  void onEncodedAudioFrame(const EncodedAudioFrame& frame);
  void audioWorkerMain();
  void stopAudioWorker();
  void updateSenderStats(int64_t now, size_t bytes);
  void throttleDown(int milliseconds, bool isWriteLatency);
  void recoverUp();
  void applyEncoderRates(int kbps, int fps);
  void setVideoBitrate(int kbps);

  Dependencies deps_;
  std::unique_ptr<webrtc::TaskQueueFactory> controlQueueFactory_;
  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> controlQueue_;

  std::mutex mutex_;  // the state lock: guards the members below unless noted
  StreamingConfig config_;
  std::string url_;
  std::string tcUrl_;
  std::atomic<int> state_{UNINITIALIZED};
  std::atomic<bool> stopped_{false};
  // Written under the state lock; atomic so that hasLiveSession() reads it without the lock.
  std::atomic<bool> pushPending_{false};
  std::atomic<int> retryCount_{0};
  int maxRetries_ = 5;
  int64_t retryDelayMs_ = 5000;
  bool previewMirror_[2] = {false, false};
  bool streamMirror_[2] = {false, false};
  int previewScaleMode_ = 1;
  int previewRotation_ = 0;
  std::atomic<bool> acceptExternalFrames_{false};
  bool isBitmapSourceActive_ = false;
  bool isExternalSourceActive_ = false;
  IVideoSource* externalVideoSource_ = nullptr;
  StreamingStats stats_;
  uintptr_t platformView_ = 0;
  void* filter_ = nullptr;
  std::unique_ptr<IVideoCapturer> videoCapturer_;
  RendererLease rendererLease_;
  std::shared_ptr<IVideoEncoder> videoEncoder_;
  bool encoderInitialized_ = false;
  bool encoderRatesApplied_ = false;  // the encoder has the rates this connection started from
  VideoFrameBroadcaster frameBroadcaster_;  // own lock
  std::shared_ptr<FFmpegRtmpClient> rtmpClient_;
  // Control queue only.
  std::thread connectThread_;
  std::shared_ptr<FFmpegRtmpClient> connectingClient_;
  uint64_t connectGeneration_ = 0;
  bool connectFailureReported_ = false;
  bool encoderSinkRegistered_ = false;

  int64_t streamStartNs_ = 0;
  std::atomic<bool> streamStarted_{false};
  int64_t lastVideoPtsMs_ = 0;
  int64_t lastVideoWallMs_ = 0;
  int64_t statsWindowStartNs_ = 0;
  bool statsWindowOpen_ = false;
  int statsWindowFrames_ = 0;
  int64_t statsWindowVideoBytes_ = 0;
  int64_t statsWindowAudioBytes_ = 0;
  int closedStatsWindows_ = 0;
  bool audioConfigSent_ = false;
  int64_t audioAnchorMs_ = 0;
  bool audioAnchored_ = false;
  int64_t lastAudioPtsMs_ = -1;

  std::mutex audioQueueMutex_;  // guards audioQueue_ and the worker's wake-up
  std::condition_variable audioQueueCv_;
  std::deque<EncodedAudioFrame> audioQueue_;
  std::thread audioWorker_;
  std::atomic<bool> audioWorkerRunning_{false};

  std::unique_ptr<webrtc::TaskQueueFactory> videoSendQueueFactory_;
  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> videoSendQueue_;

  int nominalBitrateKbps_ = 0;
  int nominalFps_ = 0;
  int currentBitrateKbps_ = 0;
  int currentFps_ = 0;
  int softCeilingKbps_ = 0;
  int64_t lastThrottleMs_ = 0;
  int64_t lastRecoverMs_ = 0;
  int64_t lastCongestionMs_ = 0;
  int64_t lastCeilingRaiseMs_ = 0;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_RTMP_RTMP_PUSHER_H_
