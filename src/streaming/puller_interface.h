#ifndef TOVRELA_SRC_STREAMING_PULLER_INTERFACE_H_
#define TOVRELA_SRC_STREAMING_PULLER_INTERFACE_H_

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "halvo/audio_frame.h"
#include "halvo/preview_player.h"
#include "halvo/pull_player.h"
#include "halvo/streaming_types.h"
#include "halvo/video_frame.h"

namespace halvo::internal {

using PullExtras = std::map<std::string, std::any>;

// Events of a puller. The slots mirror the first fifteen of IPullListener so that the player can
// forward each one to the same slot. Raised on the puller's own threads.
class IPullerListener {
 public:
  virtual ~IPullerListener() = default;
  virtual void onStateChanged(PullState state, const std::string& message, const PullExtras& extras) = 0;
  virtual void onError(const StreamingError& error) = 0;
  virtual void onPullStats(const StreamingStats&) {}
  virtual void onFirstVideoFrame(int, int) {}
  virtual void onFirstAudioFrame(int, int) {}
  virtual void onBufferingStateChanged(bool) {}
  virtual void onLoopComplete(int64_t, int64_t, int64_t) {}
  virtual void onSeekComplete(int64_t, int, const std::string&) {}
  virtual void onReconnectStateChanged(const ReconnectInfo&, const std::string&) {}
  virtual void onPlaybackFinished(int64_t, int64_t, bool) {}
  virtual void onPlaybackStallStateChanged(bool, const std::string&) {}
  virtual void onFrameCatchingStart(double) {}
  virtual void onFrameCatchingEnd() {}
  virtual void onVideoSizeChanged(int, int, int, int, int) {}
};

// The listener a puller reports to. The owner attaches and detaches by storing the pointer; events
// read both fields without a lock when they are raised.
template <typename Listener>
struct ListenerState {
  std::atomic<bool> active{true};
  std::atomic<Listener*> listener{nullptr};
};

// One engine that receives a stream and turns it into decoded frames and PCM. Slot operations
// come from the owner's thread; events and frames arrive on the puller's threads.
class IPuller {
 public:
  using VideoFrameCallback = std::function<void(const std::shared_ptr<IVideoFrame>&, int rotation)>;
  using AudioFrameCallback = std::function<void(const AudioFrame&)>;
  using StateCallback = std::function<void(PullState, const std::string&, const PullExtras&)>;
  using ErrorCallback = std::function<void(const StreamingError&)>;

  IPuller();
  virtual ~IPuller();
  IPuller(const IPuller&) = delete;
  IPuller& operator=(const IPuller&) = delete;

  virtual bool initialize(const PullConfig& config) = 0;
  virtual void release() = 0;
  virtual bool startPull(const std::string& url, const std::string& tcUrl) = 0;
  virtual void stopPull() = 0;
  virtual bool isPlaying() const = 0;
  virtual PullState state() const = 0;
  virtual void setPreviewPlayer(std::shared_ptr<IPreviewPlayer> player) = 0;
  virtual void setVolume(float volume) = 0;
  virtual void setMuted(bool muted) = 0;
  virtual int setPlaybackDevice(const std::string& deviceId);
  virtual bool ownsPlaybackDevice() const;
  virtual void setPlaybackRate(double rate);
  virtual void setStartPositionMs(int64_t positionMs);
  virtual std::vector<HlsQuality> hlsQualities() const;
  virtual HlsQualityStatus hlsQualityStatus() const;
  virtual ErrorCode selectHlsQuality(int id);
  virtual void debugTriggerRebuild();
  virtual void setReconnectPolicy(int attempts, int64_t intervalMs);
  virtual int reconnectCount() const;
  virtual int64_t reconnectIntervalMs() const;
  virtual void setLoopEnabled(bool enabled);
  virtual bool isLoopEnabled() const;
  virtual void setPaused(bool paused);
  virtual bool isPaused() const;
  virtual void seekTo(int64_t positionMs, bool accurate);
  virtual int64_t positionMs() const;
  virtual int64_t durationMs() const;
  virtual StreamingStats stats() const = 0;

  // Set by the owner before startPull; not changed while a session runs.
  void setVideoFrameCallback(VideoFrameCallback callback) { videoFrameCallback = std::move(callback); }
  void setAudioFrameCallback(AudioFrameCallback callback) { audioFrameCallback = std::move(callback); }

  const std::shared_ptr<ListenerState<IPullerListener>>& listenerHolder() const { return listenerState; }

 protected:
  // The listener to deliver to now, or null.
  IPullerListener* activeListener() const;

  void notifyState(PullState state, const std::string& message, const PullExtras& extras = {});
  void notifyError(const StreamingError& error);
  void notifyReconnect(bool active, int attempt, int maxAttempts, const char* protocol, bool video,
                       const std::string& detail);
  void notifyPlaybackFinished(int64_t positionMs, int64_t durationMs, bool loopUnavailable);
  void notifyStallState(bool stalled, const std::string& reason);
  // True when the size or rotation changed and was reported.
  bool notifyVideoSize(int width, int height, int rotation);

  std::shared_ptr<ListenerState<IPullerListener>> listenerState;
  int32_t lastReconnectActive = -1;
  int32_t lastReconnectAttempt = 0;
  int64_t lastVideoSizeKey = 0;
  StateCallback stateCallback;
  ErrorCallback errorCallback;
  VideoFrameCallback videoFrameCallback;
  AudioFrameCallback audioFrameCallback;
};

// The puller for protocol 0: RTMP, RTMPS, HTTP-FLV, HLS, HTTP files and local files.
std::unique_ptr<IPuller> createRtmpPuller();

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_PULLER_INTERFACE_H_
