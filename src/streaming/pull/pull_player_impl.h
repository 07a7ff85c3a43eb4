#ifndef TOVRELA_SRC_STREAMING_PULL_PULL_PLAYER_IMPL_H_
#define TOVRELA_SRC_STREAMING_PULL_PULL_PLAYER_IMPL_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "halvo/pull_player.h"
#include "streaming/audio/audio_device_selection.h"
#include "streaming/puller_interface.h"

namespace halvo::internal {

// Where a run's media comes from.
enum class PullSourceKind { kPlatform = 0, kExternal = 1, kAbsolute = 2 };

// What a start hands to the puller.
struct PullTarget {
  int routeMode = 0;  // 0 normal, 1 sink (connection test only)
  std::string url;
  std::string tcUrl;
  std::string nodeSource;
  bool badNodePort = false;  // the node lookup answered a port that is not a number
};

// Scheme "rtmp" or "rtmps", in any case.
bool isRtmpUrl(const std::string& url);
// The address names a file with one of the on-demand container extensions.
bool isVodUrl(const std::string& url);

// The library's player: one puller chosen by protocol, one preview player for the window and
// the speakers, and the application's listener, to which puller events are forwarded on the
// puller's threads. API calls serialize on mutex_.
class PullPlayerImpl final : public IPullPlayer, public IPullerListener, public IAudioDeviceSink {
 public:
  PullPlayerImpl();
  ~PullPlayerImpl() override;

  ErrorCode initialize(const PullConfig& config) override;
  void release() override;
  ErrorCode startPull(const std::string& url, void* window) override;
  ErrorCode switchUrl(const std::string& url, int64_t resumeMs) override;
  void stopPull() override;
  bool isPlaying() override { return state_.load() == static_cast<int>(PullState::PLAYING); }
  PullState state() override { return static_cast<PullState>(state_.load()); }
  void setVolume(float volume) override;
  float volume() override;
  void setMuted(bool muted) override;
  ErrorCode setXorKey(const std::string& hexKey) override;
  std::string xorKey() override;
  void setPlaybackRate(double rate) override;
  void setStartPositionMs(int64_t positionMs) override;
  void debugTriggerRebuild() override;
  void setReconnectPolicy(int attempts, int64_t intervalMs) override;
  int reconnectCount() const override;
  int64_t reconnectIntervalMs() const override;
  void setLoopEnabled(bool enabled) override;
  bool isLoopEnabled() const override { return loopEnabled_.load(); }
  void setPaused(bool paused) override;
  bool isPaused() const override;
  void seekTo(int64_t positionMs, bool accurate) override;
  std::vector<HlsQuality> hlsQualities() const override;
  HlsQualityStatus hlsQualityStatus() const override;
  ErrorCode selectHlsQuality(int id) override;
  int64_t positionMs() const override;
  int64_t durationMs() const override;
  bool isMuted() override;
  void setListener(IPullListener* listener) override { listener_.store(listener); }
  StreamingStats getStats() override;

  // Puller events, forwarded to the application's listener.
  void onStateChanged(PullState state, const std::string& message, const PullExtras& extras) override;
  void onError(const StreamingError& error) override;
  void onPullStats(const StreamingStats& stats) override;
  void onFirstVideoFrame(int width, int height) override;
  void onFirstAudioFrame(int sampleRate, int channels) override;
  void onBufferingStateChanged(bool buffering) override;
  void onLoopComplete(int64_t loopCount, int64_t endedAtMs, int64_t durationMs) override;
  void onSeekComplete(int64_t positionMs, int result, const std::string& message) override;
  void onReconnectStateChanged(const ReconnectInfo& info, const std::string& detail) override;
  void onPlaybackFinished(int64_t positionMs, int64_t durationMs, bool loopUnavailable) override;
  void onPlaybackStallStateChanged(bool stalled, const std::string& reason) override;
  void onFrameCatchingStart(double rate) override;
  void onFrameCatchingEnd() override;
  void onVideoSizeChanged(int width, int height, int rotation, int displayWidth, int displayHeight) override;

  int applyPlaybackDevice(const std::string& deviceId) override;
  int applyRecordingDevice(const std::string&) override { return 0; }

  // Source resolution of one start (mutex_ held). Exposed for tests.
  ErrorCode resolveSourceKind(const std::string& url, PullSourceKind* kind, std::string* address);
  PullTarget buildPullUrl();

 private:
  class PendingSourceEvents;
  using Gate = std::shared_ptr<std::atomic<bool>>;

  std::unique_ptr<IPuller> createPuller(int protocol);
  ErrorCode beginRun(const PullTarget& target, void* window);
  ErrorCode confirmExternalRoute(const std::string& address, PullTarget* target);
  void installFrameCallbacks(IPuller& puller, const Gate& gate);
  // Hands the effective volume and the mute state to the preview player and the puller.
  void applyVolume(float volume, bool muted);
  void deliverVideoFrame(const Gate& gate, const std::shared_ptr<IVideoFrame>& frame, int rotation);
  void deliverAudioFrame(const Gate& gate, const AudioFrame& frame);
  void reportError(const std::string& message);
  IPullListener* deliverTo() const;
  void tearDownRetired();
  void completeSwitch(int width, int height);
  void abandonSwitch(const std::string& reason);

  std::atomic<bool> loopEnabled_{false};
  std::atomic<int64_t> startPositionMs_{-1};
  std::atomic<int> reconnectAttempts_{-1};
  std::atomic<int64_t> reconnectIntervalMs_{-1};
  std::atomic<double> playbackRate_{1.0};
  mutable std::mutex mutex_;
  PullConfig config_;
  std::atomic<bool> initialized_{false};
  std::atomic<int> state_{0};
  std::shared_ptr<IPuller> puller_;
  std::unique_ptr<PendingSourceEvents> pendingEvents_;
  std::shared_ptr<IPuller> pendingPuller_;
  Gate activeFrameGate_;
  Gate pendingFrameGate_;
  std::string pendingUrl_;
  std::list<std::shared_ptr<IPuller>> retiredPullers_;
  int videoWidth_ = 0;
  int videoHeight_ = 0;
  std::shared_ptr<IPreviewPlayer> previewPlayer_;
  std::atomic<bool> deliveryEnabled_{true};
  std::atomic<IPullListener*> listener_{nullptr};
  mutable std::mutex volumeMutex_;
  float volume_ = 1.0f;
  bool muted_ = false;
  uint64_t deviceSinkToken_ = 0;
  int routeRequestGeneration_ = 0;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_PULL_PULL_PLAYER_IMPL_H_
