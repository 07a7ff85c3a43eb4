#ifndef HALVO_PULL_PLAYER_H_
#define HALVO_PULL_PLAYER_H_

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "halvo/engine_types.h"
#include "halvo/streaming_types.h"
#include "tovrela_export.h"

namespace halvo {

enum class PullState : int32_t {
  IDLE = 0,
  CONNECTING = 1,
  BUFFERING = 2,
  PLAYING = 3,
  RECONNECTING = 4,
  PAUSED = 5,
  STOPPED = 6,
  FAILED = 7,
};

// "IDLE" ... "FAILED"; "UNKNOWN" for any other value.
TOVRELA_API const char* pullStateName(int state);

// What a player plays and how. Texts are empty by default.
struct TOVRELA_API PullConfig {
  int protocol = 0;  // 0 RTMP family (RTMP, HTTP-FLV, HLS, files), 1 WHEP
  std::string auxText;
  int slotCount = 1;
  bool sessionOnly = false;
  int sourceLiveTimeoutMs = 5000;
  bool noMediaTimeoutEnabled = true;
  bool receiveAudio = true;
  bool receiveVideo = true;
  std::string xorKey;  // replaced by the player with the key given through setXorKey
  int reconnectAttempts = 6;
  int64_t reconnectIntervalMs = 4000;
  bool reconnectWindowMode = false;
  int auxValueA = 500;
  int audioJitterMinDelayMs = 150;
  int networkTimeoutMs = 10000;
  bool conferenceMode = false;
  std::string host;  // text from the first ':' on is ignored
  int port = 0;      // 0 = the scheme's default
  std::string app;
  std::string stream;
  bool auxFlagC = false;
  std::string auxText2;
  std::string rsName;
  std::string vhost;
  std::string token;
  std::string authTime;
  std::string authToken;
  std::string auxText3;
  std::string thirdUrl;  // an external live stream: rtmp:// or rtmps:// only
  std::string fullUrl;   // on-demand, HLS or HTTP content played as given
  bool useLocalServer = false;
};

struct ReconnectInfo {
  bool active = false;
  int attempt = 0;
  int maxAttempts = 0;
  std::string protocol;  // "rtmp" or "whep"
  bool networkAvailable = true;
  bool video = true;
};

struct HlsQuality {
  int32_t id = 0;
  int32_t width = 0;
  int32_t height = 0;
  int64_t bitrate = 0;  // 0 when unknown
};

struct HlsQualityStatus {
  int32_t currentId = -1;
  int32_t targetId = -1;
  int64_t generation = 0;
  int32_t state = 0;  // 0 none, 1 pending, 2 applied, 3 failed
};

// Events of a player, raised on the player's own threads. A listener must not block and must not
// call stopPull or release of its player from inside a callback. The slot order is part of the
// exported class interface.
class TOVRELA_API IPullListener {
 public:
  IPullListener();
  IPullListener(const IPullListener&);
  IPullListener& operator=(const IPullListener&);
  virtual ~IPullListener();

  virtual void onStateChanged(PullState state, const std::string& message,
                              const std::map<std::string, std::any>& extras) = 0;
  virtual void onError(const StreamingError& error) = 0;
  virtual void onPullStats(const StreamingStats& stats);
  virtual void onFirstVideoFrame(int width, int height);
  virtual void onFirstAudioFrame(int sampleRate, int channels);
  virtual void onBufferingStateChanged(bool buffering);
  virtual void onLoopComplete(int64_t loopCount, int64_t endedAtMs, int64_t durationMs);
  virtual void onSeekComplete(int64_t positionMs, int result, const std::string& message);
  virtual void onReconnectStateChanged(const ReconnectInfo& info, const std::string& detail);
  virtual void onPlaybackFinished(int64_t positionMs, int64_t durationMs, bool loopUnavailable);
  virtual void onPlaybackStallStateChanged(bool stalled, const std::string& reason);
  virtual void onFrameCatchingStart(double rate);
  virtual void onFrameCatchingEnd();
  virtual void onVideoSizeChanged(int width, int height, int rotation, int displayWidth,
                                  int displayHeight);
  virtual void onVideoFrame(int width, int height, const uint8_t* y, int strideY, const uint8_t* u,
                            int strideU, const uint8_t* v, int strideV, int64_t ptsMs, int rotation);
  virtual void onAudioFrame(const int16_t* samples, int samplesPerChannel, int channels,
                            int sampleRate, int64_t ptsMs);
  virtual bool wantsVideoFrames() const;
};

// A stream player. Operations are called from application threads. The slot order is part of the
// exported class interface.
class TOVRELA_API IPullPlayer {
 public:
  IPullPlayer();
  IPullPlayer(const IPullPlayer&);
  IPullPlayer& operator=(const IPullPlayer&);
  virtual ~IPullPlayer();

  virtual ErrorCode initialize(const PullConfig& config) = 0;
  virtual void release() = 0;
  // `window`: the native window to render into (an X11 window id), or null for no local video.
  virtual ErrorCode startPull(const std::string& url, void* window) = 0;
  virtual ErrorCode switchUrl(const std::string& url, int64_t resumeMs);
  virtual void stopPull() = 0;
  virtual bool isPlaying() = 0;
  virtual PullState state() = 0;
  virtual void setVolume(float volume) = 0;
  virtual float volume() = 0;
  virtual void setMuted(bool muted) = 0;
  virtual ErrorCode setXorKey(const std::string& hexKey) = 0;
  virtual std::string xorKey() = 0;
  virtual void setPlaybackRate(double rate) = 0;
  virtual void setStartPositionMs(int64_t positionMs);
  virtual void debugTriggerRebuild();
  virtual void setReconnectPolicy(int attempts, int64_t intervalMs);
  virtual int reconnectCount() const;
  virtual int64_t reconnectIntervalMs() const;
  virtual void setLoopEnabled(bool enabled);
  virtual bool isLoopEnabled() const;
  virtual void setPaused(bool paused);
  virtual bool isPaused() const;
  virtual void seekTo(int64_t positionMs, bool accurate);
  virtual std::vector<HlsQuality> hlsQualities() const;
  virtual HlsQualityStatus hlsQualityStatus() const;
  virtual ErrorCode selectHlsQuality(int id);
  virtual int64_t positionMs() const;
  virtual int64_t durationMs() const;
  virtual bool isMuted() = 0;
  // Not owned: the listener must outlive the player or be cleared first.
  virtual void setListener(IPullListener* listener) = 0;
  virtual StreamingStats getStats() = 0;

  static std::unique_ptr<IPullPlayer> create();
};

}  // namespace halvo

#endif  // HALVO_PULL_PLAYER_H_
