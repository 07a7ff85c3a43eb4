#ifndef TOVRELA_SRC_C_API_PULL_SESSION_H_
#define TOVRELA_SRC_C_API_PULL_SESSION_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "c_api/engine_session.h"
#include "c_api/handle_table.h"
#include "c_api/session_qoe.h"
#include "halvo/pull_player.h"
#include "internal/device_info.h"
#include "tovrela.h"

namespace halvo::capi {

class PullPlayerSession;
using PullEntry = SessionEntry<PullPlayerSession>;
using PullRef = SessionRef<PullPlayerSession>;

// The player's events turned into the caller's C callbacks. Holds only the session's entry.
class PullListener final : public IPullListener {
 public:
  explicit PullListener(std::shared_ptr<PullEntry> entry) : entry_(std::move(entry)) {}

  void onStateChanged(PullState state, const std::string& message,
                      const std::map<std::string, std::any>& extras) override;
  void onError(const StreamingError& error) override;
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
  void onVideoFrame(int width, int height, const uint8_t* y, int strideY, const uint8_t* u, int strideU,
                    const uint8_t* v, int strideV, int64_t ptsMs, int rotation) override;
  void onAudioFrame(const int16_t* samples, int samplesPerChannel, int channels, int sampleRate,
                    int64_t ptsMs) override;
  bool wantsVideoFrames() const override;

 private:
  // Runs `body` with the session and the table while counted inside both.
  template <typename Body>
  void deliver(Body&& body) const;

  const std::shared_ptr<PullEntry> entry_;
};

// The object behind a pull handle. Created and destroyed by the C interface (its destructor runs
// on the destroying thread); other threads reach it through its entry's call gate.
class PullPlayerSession {
 public:
  PullPlayerSession();
  ~PullPlayerSession();
  PullPlayerSession(const PullPlayerSession&) = delete;
  PullPlayerSession& operator=(const PullPlayerSession&) = delete;

  internal::ResourceSamplingState usageState;
  std::unique_ptr<IPullPlayer> player;
  CallbackTableHolder<HalvoPullEventCallbacks> callbacks;
  std::unique_ptr<PullListener> listener;
  QoePipeline qoePipeline;
  qoe::QoeStreamBinder streamBinder;
  qoe::QoeVodBinder vodBinder;
  std::atomic<bool> isVod{false};
  std::atomic<bool> isWhep{false};
  std::string streamName;
  std::string qoeDomain;
  std::string sourceUrl;
  ScheduledTaskSlot statsTask;
  std::atomic<bool> statsRunning{false};
  std::atomic<int64_t> lastStatsCallbackMs{0};
  ScheduledTaskSlot playbackStatsTask;
  std::atomic<bool> playbackStatsRunning{false};
  ScheduledTaskSlot mediaInfoTask;
  std::atomic<bool> mediaInfoPending{false};
  int32_t mediaInfoAttempts = 0;
  double videoKbpsSum = 0;
  double audioKbpsSum = 0;
  int32_t rateSamples = 0;
  std::string playbackKind;
  std::shared_ptr<PullEntry> entry;
};

HandleTable<PullPlayerSession>& pullHandleTable();
PullRef acquirePullSession(SessionHandle handle, const char* caller);
// True, after an error line naming `caller`, when the current thread is inside one of this
// session's calls or callbacks.
bool isCalledFromOwnCallback(SessionHandle handle, const char* caller);
void startPullStatsTask(const std::shared_ptr<PullEntry>& entry);
void startPlaybackStatsTask(const std::shared_ptr<PullEntry>& entry);
// On-demand playback: the QoE period task and the media-description task (runs every second until
// the telemetry accepts the description, at most 16 runs).
void startVodPeriodTask(const std::shared_ptr<PullEntry>& entry);
void startMediaInfoTask(const std::shared_ptr<PullEntry>& entry);
// A playback that ends while the description is still pending (a clip shorter than the first run
// of the task) reports it from the player's last statistics.
void reportPendingMediaInfo(PullPlayerSession& session);

// Telemetry records of one statistics sample of the player; only measured figures are filled.
qoe::QoePeriodSample buildPullQoeSample(const StreamingStats& stats, const internal::ResourceUsageSample& usage,
                                        const std::string& decoderMode, const std::string& networkType,
                                        int64_t windowMs);
qoe::QoeVodPeriodSample buildVodQoeSample(const StreamingStats& stats, const internal::ResourceUsageSample& usage,
                                          const std::string& networkType, int64_t windowMs);
qoe::QoeVodMediaInfo buildVodMediaInfo(const StreamingStats& stats, const std::string& decoderMode);

// The telemetry name of a stream address: a "stream"/"streamid" query value, else the last path
// segment without its extension.
std::string streamNameFromUrl(const std::string& url);
std::string hostFromUrl(const std::string& url);
// "VOD_HTTP", "VOD_LOCAL" or "VOD".
std::string playbackKindOf(const std::string& address);

}  // namespace halvo::capi

#endif  // TOVRELA_SRC_C_API_PULL_SESSION_H_
