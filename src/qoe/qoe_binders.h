/*
 * Turns the callbacks of a call, a live stream and on-demand playback into events and periodic
 * samples of one QoE session. A common base owns the session, the connection tracker and the
 * current window, and it runs opening, emitting and ending; subclasses add their own state and
 * answer its hooks. Callers pass in plain structs with start options or measurements. Public
 * methods take the mutex and pass work to methods ending in Locked, which expect it to be held
 * already. The mutex is not recursive, so a public method must not call another public one.
 */
#ifndef TOVRELA_SRC_QOE_QOE_BINDERS_H_
#define TOVRELA_SRC_QOE_QOE_BINDERS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qoe/qoe_error.h"
#include "qoe/qoe_media_telemetry.h"
#include "qoe/qoe_session.h"

namespace halvo::qoe {

// What the three binders share: the open QoE session of one media session of the C interface,
// its connection tracker, its report window and decoder telemetry, the open and end procedures.
// Every public operation of a binder takes the binder mutex for its whole run (lock order:
// binder, then session); providers are called with it held and must not call back.
class QoeBinder {
 public:
  using SessionManagerProvider = std::function<std::shared_ptr<QoeSessionManager>()>;
  using ClockProvider = std::function<int64_t()>;

  QoeBinder(SessionManagerProvider sessionManagerProvider, ClockProvider clockProvider);
  // Virtual so that a binder deleted through a QoeBinder pointer also runs the destructor of its
  // subclass.
  virtual ~QoeBinder() = default;
  // The mutex and the owned session belong to one object, so copying is ruled out.
  QoeBinder(const QoeBinder&) = delete;
  QoeBinder& operator=(const QoeBinder&) = delete;

  // Const although it locks, which is why mutex_ is mutable. The answer can be out of date as soon
  // as it returns, so it must not stand in for the session check inside each operation.
  bool hasOpenSession() const;

 protected:
  // The call binder usually reads it once per step and hands the value on, so that tracker,
  // windows and durations agree on the time.
  int64_t nowMs() const;
  // Ends an open session with "SWITCH", then opens a new one; false (nothing changed) without a
  // session manager.
  bool openSessionLocked(const QoeSessionConfig& config);
  // Needs an open session; the call binder tests session_ before it gets here. That binder passes
  // withState as true for join, failure, reconnect, first frame and local media events, and false
  // for remote user and remote media state events.
  void emitEvent(const std::string& name, const QoeFieldList& fields, bool withState);
  // The reason text matters beyond the log: the call binder's summaryFailureLocked compares it
  // with "ERROR" to decide whether a remembered failure belongs in the summary.
  void endSessionLocked(const std::string& reason);

  // Hooks of the end procedure and of the per-session reset.
  virtual void resetPerSessionLocked() = 0;
  // The call binder answers true only for a joined call that expects media, so an attempt that
  // never joined answers false.
  virtual bool finalWindowConditionLocked() = 0;
  // Empty by default because only the call binder keeps one window per remote peer.
  virtual void dropPeerWindowsLocked() {}
  virtual QoeFieldList summaryFieldsLocked() = 0;
  // The failure whose summary the end record carries, if any.
  virtual std::optional<QoeErrorInfo> summaryFailureLocked(const std::string& reason) = 0;
  // Adds nothing by default; the on-demand binder is the one that overrides it.
  virtual void addFailureExtrasLocked(const QoeErrorInfo&, QoeFieldList&) {}
  // In the call binder this repeats the per-session reset and also empties window_, which the
  // reset alone leaves untouched.
  virtual void clearAfterEndLocked() = 0;

  // Both providers are const and so stay the same for the life of the binder.
  const SessionManagerProvider sessionManagerProvider_;
  const ClockProvider clockProvider_;
  mutable std::mutex mutex_;  // the binder lock; guards everything below and in subclasses
  // Null while no session is open. The binder is the sole owner; others, such as
  // decoderTelemetry_, are lent a raw pointer for one call.
  std::unique_ptr<QoeSession> session_;
  QoeConnectionTracker tracker_;
  // Gathers the samples between two flushes. The call binder restarts it after each flush, even
  // when that flush gave no sample.
  QoeSampleAggregator window_;
  QoeDecoderTelemetry decoderTelemetry_;
};

// Zero numbers and empty strings mean "not given": QoeCallBinder::openLocked copies just positive
// targets and non-empty texts into the session configuration.
struct QoeCallOptions {
  // "GROUP" and "MESH" make the binder report first frames once per peer instead of once per
  // session.
  std::string callType;
  std::string businessVhost;
  int32_t targetVideoFps = 0;
  int32_t targetVideoBitrateKbps = 0;
  int32_t targetVideoWidth = 0;
  int32_t targetVideoHeight = 0;
};

struct QoePublishSnapshot {
  // While this is false the snapshot is skipped as a whole, so the defaults below are never
  // mistaken for a muted or empty call.
  bool valid = false;
  // False is read as a muted microphone, also in the first snapshot of a call.
  bool publishingAudio = false;
  bool publishingVideo = false;
  bool publishingOther = false;
  int32_t remoteVideoStreams = 0;
  int32_t remoteAudioStreams = 0;
  // Outranks the other flags: a user who is alone expects no media, even while publishing.
  bool alone = false;
};

// Mixes current values, which are optional, with running counters, where a negative number means
// "not available".
struct RemoteStreamQoeSample {
  // Keys the counter baseline and the peer window, so it must be unique within one sample; two
  // streams with one id would be subtracted from each other.
  std::string peerId;
  // The stream takes part in the totals once this, the audio bitrate or the video frame rate is
  // set, even if the value is 0.
  std::optional<int32_t> videoBitrateKbps;
  std::optional<int32_t> audioBitrateKbps;
  std::optional<int32_t> videoFps;
  std::optional<int32_t> videoWidth;
  std::optional<int32_t> videoHeight;
  std::optional<double> rttMs;
  // Percent. It serves as a fallback when the packet counters give no ratio for the interval.
  std::optional<double> loss;
  std::string decoderName;
  std::string decoderFallback;
  std::string videoCodec;
  // Running totals, not amounts per interval. The binder subtracts the previous reading, as it
  // also does for the packets received and the two freeze times.
  int64_t packetsLost = -1;
  int64_t packetsReceived = -1;
  double videoFreezeMs = -1;
  double audioFreezeMs = -1;
};

// Holds the downlink twice: per peer in remoteStreams and for the whole connection in the downlink
// fields. The totals come from the streams, and from the connection if no stream is counted.
struct CallQoeSample {
  std::optional<int32_t> sendVideoBitrateKbps;
  std::optional<int32_t> sendAudioBitrateKbps;
  std::optional<int32_t> sendVideoFps;
  std::optional<int32_t> sendVideoWidth;
  std::optional<int32_t> sendVideoHeight;
  std::optional<double> rttMs;
  std::optional<double> uplinkLoss;
  std::vector<RemoteStreamQoeSample> remoteStreams;
  std::optional<double> appCpu;
  std::optional<double> systemCpu;
  std::optional<double> memoryMb;
  std::string sendVideoCodec;
  std::string sendAudioCodec;
  std::string encoderName;
  std::string decoderStrategy;
  std::optional<int32_t> downlinkVideoBitrateKbps;
  std::optional<int32_t> downlinkAudioBitrateKbps;
  std::optional<int32_t> downlinkVideoFps;
  std::optional<int32_t> downlinkVideoWidth;
  std::optional<int32_t> downlinkVideoHeight;
  std::optional<double> downlinkLoss;
  std::string downlinkDecoderName;
  std::string downlinkDecoderFallback;
  std::string downlinkVideoCodec;
  std::string downlinkAudioCodec;
  // These four connection counters have a baseline of their own, which moves on with each report
  // even while the per-peer streams supply the totals.
  int64_t downlinkPacketsLost = -1;
  int64_t downlinkPacketsReceived = -1;
  double downlinkVideoFreezeMs = -1;
  double downlinkAudioFreezeMs = -1;
  std::optional<int32_t> targetVideoBitrateKbps;
  // Applied before the measurements of the same sample, so a change of expectation closes the old
  // window first.
  QoePublishSnapshot publish;
  // When empty, the port and the transport are ignored too.
  std::string mediaRemoteIp;
  std::optional<int32_t> mediaRemotePort;
  std::string mediaTransport;
  std::string networkType;
  // Length of a reporting window, one minute by default. Values under 1000 are raised to 1000, so
  // 200 gives windows of at least one second.
  int64_t sampleIntervalMs = 60000;
};

// The interactive engine's calls as RTC_CALL sessions: join, first frames, reconnect episodes,
// errors, remote users and media, media expectation and the periodic statistics.
class QoeCallBinder : public QoeBinder {
 public:
  using QoeBinder::QoeBinder;

  void beginSession(const std::optional<std::string>& roomId, const std::optional<std::string>& userId,
                    int32_t networkType, const QoeCallOptions& options);
  void onJoinSuccess(const std::optional<std::string>& roomId, const std::optional<std::string>& userId,
                     int32_t costMs, int32_t networkType, const QoeCallOptions& options);
  void onJoinFailed(int32_t code);
  void onConnectionFailed(int32_t code);
  void onReconnectStart(const std::string& scope, const std::string& peer);
  void onReconnectSucceeded(const std::string& scope, const std::string& peer);
  void onLocalPublishError(int32_t code);
  void onRemoteStreamLost(const std::string& peer, int32_t code);
  void onRemoteStreamRemoved(const std::string& peer);
  void onError(int32_t code);
  void onLocalMediaError(bool isAudio, int32_t code, const std::string& reason);
  void onFirstRemoteAudioFrame(const std::string& peer, int32_t costMs);
  void onFirstRemoteVideoFrame(const std::string& peer, int32_t width, int32_t height, int32_t costMs);
  void onUserJoined(const std::string& peer);
  void onUserLeave(const std::string& peer, const std::string& reason);
  void onRemoteMediaStateChanged(const std::string& peer, bool isVideo, const std::string& reason);
  void onSignalingCause(int32_t code, bool serverRejected, bool retryExhausted);
  void applyPublishSnapshot(const QoePublishSnapshot& snapshot);
  void reportPeriodStats(const CallQoeSample& sample);
  void endSession(const std::string& reason);

 private:
  // The last raw reading per counter; -1 means none yet, so a first reading sets the baseline and
  // gives no difference.
  struct CounterBaseline {
    int64_t packetsLost = -1;
    int64_t packetsReceived = -1;
    double videoFreezeMs = -1;
    double audioFreezeMs = -1;
  };
  // An empty value means no usable difference, while 0 means that nothing was lost or frozen in
  // the interval.
  struct CounterDeltas {
    std::optional<int64_t> lost;
    // Lost plus received packets of the interval; set together with lost or not at all.
    std::optional<int64_t> total;
    std::optional<double> videoFreezeMs;
    std::optional<double> audioFreezeMs;
  };

  void openLocked(const std::optional<std::string>& roomId, const std::optional<std::string>& userId,
                  int32_t networkType, const QoeCallOptions& options);
  void resetPerSessionLocked() override;
  bool finalWindowConditionLocked() override;
  void dropPeerWindowsLocked() override;
  QoeFieldList summaryFieldsLocked() override;
  std::optional<QoeErrorInfo> summaryFailureLocked(const std::string& reason) override;
  void clearAfterEndLocked() override;

  void markMediaFlowingLocked(int64_t now);
  void failPendingReconnectLocked(const std::string& key, const QoeErrorInfo& failure, const std::string& scope);
  void dropRemoteSubscribeReconnectLocked(const std::string& peer);
  void finishReconnectEpisodeLocked(const std::string& scope, const std::string& peer);
  void failCallLocked(const QoeErrorInfo& failure);
  QoeErrorInfo buildFailureLocked(int32_t code, bool joinPhase);
  void applyMediaExpectationLocked(const QoePublishSnapshot& snapshot, int64_t now);
  void flushWindowLocked(int64_t now, int64_t minWindowMs);
  void reportPathAndTargetLocked(const CallQoeSample& sample);
  CounterDeltas computeCounterDeltasLocked(const std::string& key, int64_t lost, int64_t received, double videoFreeze,
                                           double audioFreeze);
  QoeErrorInfo withAttemptLocked(QoeErrorInfo failure) const;

  // Opens the way for statistics and publish snapshots, and decides between CALL_FAILED and
  // JOIN_FAILED.
  bool joined_ = false;
  // Not touched by the per-session reset; each successful open overwrites it.
  std::string callType_;
  bool firstVideoSeen_ = false;
  bool firstAudioSeen_ = false;
  // Peers whose first video frame was reported. Leaving removes a peer, so a return is reported
  // again.
  std::set<std::string> videoFirstFramePeers_;
  std::set<std::string> audioFirstFramePeers_;
  std::optional<int32_t> firstFrameCostMs_;
  // One key for each scope and peer still reconnecting. A reconnect episode runs exactly as long
  // as this set is not empty.
  std::set<std::string> pendingReconnects_;
  // The first failure within the running episode; later ones do not replace it.
  std::optional<QoeErrorInfo> episodeFailure_;
  std::string episodeFailureScope_;
  // Number of statistics reports that still leave the media flow decision alone after an episode
  // starts.
  int32_t mediaDecisionHoldoff_ = 0;
  int64_t episodeStartMs_ = 0;
  // Counts episodes, not scopes: signaling and a remote stream that reconnect at the same time add
  // one.
  int32_t reconnectCount_ = 0;
  // The failure that would explain an end of the call right now. Joining and a successful episode
  // clear it.
  std::optional<QoeErrorInfo> currentFailure_;
  std::optional<QoeErrorInfo> terminalFailure_;
  // Empty until the first snapshot, which keeps "unknown" apart from "not muted".
  std::optional<bool> localAudioMuted_;
  // Cause kept for a later failure that arrives with code 0.
  std::optional<QoeErrorInfo> signalingFailure_;
  std::set<std::string> joinedPeers_;
  // Last reason reported per media key, used to drop repeats.
  std::map<std::string, std::string> remoteMediaReasons_;
  // Statistics path.
  std::string lastSendVideoCodec_;
  // Text last written to the session's base field, so that the field is set again only on a
  // change.
  std::string reportedVideoCodec_;
  std::string reportedAudioCodec_;
  std::map<std::string, QoeSampleAggregator> peerWindows_;
  // Freeze time added up over streams and samples, unlike the worst single stream that a sample
  // carries.
  int64_t videoFreezeMsSum_ = 0;
  // Zero means that no statistics window was started in this session.
  int64_t lastFlushMs_ = 0;
  std::string lastMediaPath_;
  std::optional<int32_t> lastTargetVideoKbps_;
  std::map<std::string, CounterBaseline> counterBaselines_;
};

// The two flags span the four kinds of live stream. The targets are optional here, so "not given"
// and 0 can be told apart, unlike in QoeCallOptions.
struct QoeStreamStartInfo {
  bool isPush = true;
  bool isWebRtc = false;
  std::string streamKey;
  std::string businessVhost;
  std::string mediaHost;
  bool audioOnly = false;
  std::optional<int32_t> targetVideoFps;
  std::optional<int32_t> targetVideoBitrateKbps;
  std::optional<int32_t> targetVideoWidth;
  std::optional<int32_t> targetVideoHeight;
  std::optional<int32_t> targetAudioBitrateKbps;
  int32_t networkType = 0;
};

struct QoePeriodSample {
  std::optional<int32_t> videoFps;
  std::optional<int32_t> videoWidth;
  std::optional<int32_t> videoHeight;
  std::optional<int32_t> videoBitrateKbps;
  std::optional<int32_t> audioBitrateKbps;
  std::optional<double> rttMs;
  std::optional<double> lossPercent;
  std::optional<int32_t> jitterMs;
  std::optional<double> videoFreezeMs;
  std::optional<double> audioFreezeMs;
  std::optional<double> appCpu;
  std::optional<double> systemCpu;
  std::optional<double> memoryMb;
  std::optional<int32_t> threadCount;
  std::optional<int32_t> renderFps;
  std::optional<int32_t> tcpSpeedKbps;
  std::optional<double> bufferingMs;
  std::optional<int32_t> bufferingCount;
  std::string codecImplementation;
  std::string videoCodec;
  std::string audioCodec;
  std::string decoderFallbackReason;
  std::string decodeStrategy;
  std::string mediaRemoteIp;
  std::optional<int32_t> mediaRemotePort;
  std::string mediaTransport;
  std::string endpointSource;
  std::string qualityLimitation;
  std::string networkType;
  int64_t windowMs = 60000;
};

// A live push (RTMP or WHIP) or a live pull (RTMP or WHEP).
class QoeStreamBinder : public QoeBinder {
 public:
  using QoeBinder::QoeBinder;

  void beginSession(const QoeStreamStartInfo& info);
  void onStreaming();
  void onReconnecting(int32_t attempt);
  void onError(int32_t code, const std::string& message, bool terminal);
  void onStreamFailed();
  void onFirstVideoFrame(int32_t width, int32_t height);
  void onFirstAudioFrame();
  void endSession(const std::string& reason);
  void reportQoePeriodStats(const QoePeriodSample& sample);

 private:
  void resetPerSessionLocked() override;
  bool finalWindowConditionLocked() override;
  QoeFieldList summaryFieldsLocked() override;
  std::optional<QoeErrorInfo> summaryFailureLocked(const std::string& reason) override;
  void clearAfterEndLocked() override;
  void failLocked();

  // The first three defaults agree with each other: a push, not WebRTC, typed as an RTMP push.
  bool isPush_ = true;
  bool isWebRtc_ = false;
  int32_t sessionType_ = QOE_RTMP_PUSH;
  int64_t sessionStartMs_ = 0;
  bool connectedOnce_ = false;
  bool firstVideoSeen_ = false;
  bool firstAudioSeen_ = false;
  std::optional<int64_t> firstFrameCostMs_;
  int64_t windowStartMs_ = 0;
  // This and the next three start out empty, which keeps "no earlier reading" distinct from a
  // reading of 0.
  std::optional<double> previousVideoFreezeMs_;
  std::optional<double> previousAudioFreezeMs_;
  std::optional<double> previousBufferingMs_;
  std::optional<double> previousBufferingCount_;
  int64_t bufferingCountTotal_ = 0;
  int64_t bufferingMsTotal_ = 0;
  bool reconnecting_ = false;
  int64_t reconnectStartMs_ = 0;
  int32_t reconnectCount_ = 0;
  std::optional<QoeErrorInfo> lastError_;
  std::optional<QoeErrorInfo> reconnectError_;
  std::optional<QoeErrorInfo> terminalError_;
  std::string videoCodec_;
  std::string audioCodec_;
  std::string codecImplementation_;
  std::string reportedVideoCodec_;
};

struct QoeVodMediaInfo {
  std::string videoCodec;
  std::string audioCodec;
  std::string videoDecoder;
  std::string fallbackReason;
  std::string decodeStrategy;
  int32_t width = 0;
  int32_t height = 0;
  int32_t fps = 0;
};

struct QoeVodPeriodSample {
  std::optional<int32_t> videoFps;
  std::optional<int32_t> videoWidth;
  std::optional<int32_t> videoHeight;
  std::optional<int32_t> videoBitrateKbps;
  std::optional<int32_t> audioBitrateKbps;
  std::optional<double> bufferingMs;
  std::optional<int32_t> bufferingCount;
  std::optional<double> appCpu;
  std::optional<double> systemCpu;
  std::optional<double> memoryMb;
  std::string networkType;
  // Five minutes, against one minute for calls and live streams.
  int64_t windowMs = 300000;
};

// On-demand playback of the pull player.
class QoeVodBinder : public QoeBinder {
 public:
  using QoeBinder::QoeBinder;

  void beginSession(const std::string& streamKey, const std::string& protocol);
  void onPlaying();
  void onPaused();
  void onFirstVideoFrame(int32_t width, int32_t height);
  void onFirstAudioFrame();
  void onBufferingStart();
  void onBufferingEnd();
  void onSeek(int64_t fromMs, int64_t toMs);
  void onLoopComplete(int64_t loopIndex, int64_t roundMs);
  void onError(int32_t code);
  void onPlaybackFailed();
  // True once the media description was recorded.
  bool onMediaInfo(const QoeVodMediaInfo& info);
  void endSession(const std::string& reason, int64_t positionMs, int64_t durationMs);
  void reportVodPeriodStats(const QoeVodPeriodSample& sample);

 private:
  void resetPerSessionLocked() override;
  bool finalWindowConditionLocked() override;
  QoeFieldList summaryFieldsLocked() override;
  std::optional<QoeErrorInfo> summaryFailureLocked(const std::string& reason) override;
  void addFailureExtrasLocked(const QoeErrorInfo& failure, QoeFieldList& fields) override;
  void clearAfterEndLocked() override;
  // Takes the failure by value, so completing it leaves the caller's object unchanged.
  void failLocked(QoeErrorInfo failure);

  bool firstVideoSeen_ = false;
  bool firstAudioSeen_ = false;
  bool playStarted_ = false;
  bool mediaExpected_ = true;
  std::string videoCodec_;
  bool mediaInfoReported_ = false;
  bool audioCodecReported_ = false;
  int64_t sessionStartMs_ = 0;
  std::optional<int32_t> firstFrameCostMs_;
  std::optional<int32_t> videoWidth_;
  std::optional<int32_t> videoHeight_;
  std::optional<int32_t> videoFps_;
  int64_t windowStartMs_ = 0;
  std::optional<double> previousBufferingMs_;
  std::optional<double> previousBufferingCount_;
  int64_t bufferingMsTotal_ = 0;
  int32_t bufferingCountTotal_ = 0;
  int32_t seekCount_ = 0;
  int32_t errorCount_ = 0;
  int64_t loopCount_ = 0;
  int64_t totalPlayedMs_ = 0;
  std::optional<QoeErrorInfo> lastError_;
  // Optional, so that a clock reading of 0 stays a valid start time.
  std::optional<int64_t> bufferingStartMs_;
  // The base's summary hook takes no arguments, so the position and duration given to endSession
  // can reach it only through members. -1 lies outside the range of real values.
  int64_t endPositionMs_ = -1;
  int64_t endDurationMs_ = -1;
};

// The stream id of a stream key: the query cut, the last path segment of a URL, at most 128 bytes.
std::string sanitizeStreamId(const std::string& text);

}  // namespace halvo::qoe

#endif  // TOVRELA_SRC_QOE_QOE_BINDERS_H_
