#ifndef TOVRELA_SRC_STREAMING_MANAGER_STREAMING_SESSION_IMPL_H_
#define TOVRELA_SRC_STREAMING_MANAGER_STREAMING_SESSION_IMPL_H_

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "halvo/streaming_session.h"
#include "platform/desktop/renderer_lease.h"
#include "streaming/pusher_interface.h"
#include "streaming/video/video_source.h"
#include "streaming/video/video_source_factory.h"

namespace halvo {

// What createSession builds a session from.
struct StreamingSessionConfig {
  std::string sessionId;
  VideoSourceConfig videoSource;
  StreamingConfig streaming;
  bool reserved = true;  // stored, not read
};

}  // namespace halvo

namespace halvo::internal {

// A named preview and capture unit: its own video source rendered through the shared renderer of
// a window, and an optional pusher. `mutex_` guards the source, the lease, the pusher and the
// configuration; a source switch starts the new source without it, so the old one keeps feeding
// the preview until the swap.
class StreamingSessionImpl final : public IStreamingSession, public IPusherListener {
 public:
  explicit StreamingSessionImpl(const StreamingSessionConfig& config,
                                VideoSourceFactory::Makers makers = {});
  ~StreamingSessionImpl() override;

  // Once, by the manager: 0, 6 (already initialised) or 900 (no source).
  int initialize(const StreamingSessionConfig& config);
  // Tests and later owners: the publishing engine (the session reports as its listener).
  void attachPusher(std::unique_ptr<IPusher> pusher);

  std::string getSessionId() override { return sessionId_; }
  void release() override;
  VideoSourceType getVideoSourceType() override;
  VideoSourceConfig getVideoSourceConfig() override;
  int switchVideoSource(const VideoSourceConfig& config) override;
  int startPreview(uintptr_t view) override;
  void stopPreview() override;
  bool isPreviewing() override { return previewing_.load(); }
  int startStreaming() override;
  void stopStreaming() override;
  bool isStreaming() override { return streaming_.load(); }
  StreamingSessionState getState() override { return state_.load(); }
  void updateConfig(const StreamingConfig& config) override;
  StreamingConfig getConfig() override;
  void setPreviewMirror(bool horizontal, bool vertical) override;
  void setStreamMirror(bool horizontal, bool vertical) override;
  void setAudioEnabled(bool enabled) override;
  bool isAudioEnabled() override { return audioEnabled_.load(); }
  void setVideoBitrateKbps(int kbps) override;
  StreamingStats getStats() override;
  void setListener(IStreamingSessionListener* listener) override { listener_ = listener; }

  void onStateUpdate(StreamingState state, const std::string& message, const StreamingExtras& extras) override;
  void onError(const StreamingError& error) override;
  void onStats(const StreamingStats& stats) override;

  // "host/app/stream?key=..." of a configuration (empty pieces skipped).
  static std::string pushUrl(const StreamingConfig& config);

 private:
  void setState(StreamingSessionState next);
  void onVideoFrame(const std::shared_ptr<IVideoFrame>& frame);
  void onVideoSourceError(VideoSourceError error, const std::string& text);
  void releaseLocked();

  const std::string sessionId_;
  const VideoSourceFactory::Makers makers_;
  std::mutex mutex_;  // see the class comment
  StreamingSessionConfig config_;
  std::unique_ptr<IVideoSource> videoSource_;
  RendererLease rendererLease_;
  std::shared_ptr<IVideoRenderer> renderer_;  // the lease's renderer, read by the frame handler
  std::mutex rendererMutex_;                  // guards renderer_
  std::unique_ptr<IPusher> pusher_;
  std::atomic<StreamingSessionState> state_{StreamingSessionState::IDLE};
  std::atomic<bool> previewing_{false};
  std::atomic<bool> streaming_{false};
  std::atomic<bool> audioEnabled_{true};
  bool previewMirror_[2] = {false, false};
  bool streamMirror_[2] = {false, false};
  uintptr_t previewView_ = 0;
  std::atomic<bool> switching_{false};
  std::mutex firstFrameMutex_;
  std::condition_variable firstFrameCondition_;
  bool firstFrameArrived_ = false;
  std::atomic<IStreamingSessionListener*> listener_{nullptr};
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_MANAGER_STREAMING_SESSION_IMPL_H_
