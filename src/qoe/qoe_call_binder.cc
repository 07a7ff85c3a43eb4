/*
 * Turns the callbacks of an interactive call into session events and its periodic statistics into
 * one main sample per window plus one per remote peer. Reconnects of several scopes are folded
 * into one episode, which begins with the first pending key and ends when the last one is gone.
 * Failures are remembered as they arrive, and the remembered one is preferred when the call
 * finally fails. A statistics report first applies the publish state, then forms counter
 * differences, totals the streams, judges whether media flows and fills the windows. The first
 * report after joining just starts the window; later ones flush it once it is long enough.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "qoe/qoe_binders.h"

namespace halvo::qoe {
namespace {

// A control character that is not expected in scopes or user ids, so that joined keys stay
// unambiguous.
constexpr char kSep = '\x1F';
// Starts with the separator, which keeps the connection's counter baseline apart from those stored
// under ordinary peer ids.
const std::string kConnectionKey = std::string(1, kSep) + "pc";

// Halves go up, also below zero: 2.5 becomes 3 and -2.5 becomes -2.
int64_t roundHalfUp(double value) { return static_cast<int64_t>(std::floor(value + 0.5)); }

// Start, success and failure must use the same scope and peer, or the key stays pending and the
// episode does not end.
std::string reconnectKey(const std::string& scope, const std::string& peer) {
  return peer.empty() ? scope : scope + kSep + peer;
}

// An empty peer stands for the whole connection. The key ends in the separator and one letter,
// which onRemoteMediaStateChanged relies on to match a kind.
std::string mediaKey(const std::string& peer, bool isVideo) { return peer + kSep + (isVideo ? "v" : "a"); }

// Muting and unmuting are one family here, because either of them makes the earlier switch
// outdated.
bool isMuteReason(const std::string& reason) { return reason == "LOCAL_MUTED" || reason == "LOCAL_UNMUTED"; }

// What one sample's counted streams add up to.
struct CallStreamAggregate {
  // Worst stream rather than an average, so that one bad peer is not hidden by several good ones.
  std::optional<double> loss;
  std::optional<double> worstVideoFreezeMs;
  // Streams frozen for 300 and 500 ms give a sum of 800, a worst value of 500 and a frozen count
  // of 2.
  double videoFreezeSumMs = 0;
  int64_t videoFrozenStreams = 0;
  std::optional<double> worstAudioFreezeMs;
  int64_t audioFrozenStreams = 0;

  // A template because CounterDeltas is a private type of QoeCallBinder and cannot be named here.
  template <typename Deltas>
  void take(const Deltas& deltas, const std::optional<double>& givenLoss) {
    std::optional<double> streamLoss;
    // Measured packets win over the given loss: 5 lost of 100 gives 5 percent. The test for a
    // positive total avoids a division by zero in an interval without packets, where the given
    // loss is used.
    if (deltas.lost && deltas.total && *deltas.total > 0) {
      streamLoss = std::min(100.0, static_cast<double>(*deltas.lost) * 100.0 / static_cast<double>(*deltas.total));
    } else if (givenLoss) {
      streamLoss = givenLoss;
    }
    if (streamLoss && (!loss || *streamLoss > *loss)) loss = streamLoss;
    if (deltas.videoFreezeMs) {
      const double v = *deltas.videoFreezeMs;
      if (!worstVideoFreezeMs || v > *worstVideoFreezeMs) worstVideoFreezeMs = v;
      videoFreezeSumMs += v;
      // A difference of 0 is a valid measurement, but the stream was not frozen.
      if (v > 0) ++videoFrozenStreams;
    }
    if (deltas.audioFreezeMs) {
      const double a = *deltas.audioFreezeMs;
      if (!worstAudioFreezeMs || a > *worstAudioFreezeMs) worstAudioFreezeMs = a;
      if (a > 0) ++audioFrozenStreams;
    }
  }
};

// Tests whether values are present, not how large they are: a stream with a bitrate of 0 counts,
// one without any of the three does not.
bool isCounted(const RemoteStreamQoeSample& stream) {
  return stream.videoBitrateKbps || stream.audioBitrateKbps || stream.videoFps;
}

}  // namespace

// Works on a copy, so stamping the attempt number leaves a stored signalingFailure_ as it was.
QoeErrorInfo QoeCallBinder::withAttemptLocked(QoeErrorInfo failure) const {
  failure.ensureFailureId();
  failure.reconnectAttempt = reconnectCount_;
  return failure;
}

// Covers the call's own fields except callType_, which the next open sets. A new per-session field
// must be added here, or its value carries over into the next call.
void QoeCallBinder::resetPerSessionLocked() {
  joined_ = false;
  firstVideoSeen_ = false;
  firstAudioSeen_ = false;
  videoFirstFramePeers_.clear();
  audioFirstFramePeers_.clear();
  firstFrameCostMs_.reset();
  lastSendVideoCodec_.clear();
  reportedVideoCodec_.clear();
  reportedAudioCodec_.clear();
  peerWindows_.clear();
  videoFreezeMsSum_ = 0;
  // Back to 0, so the first report of the next session starts a window instead of flushing one.
  lastFlushMs_ = 0;
  lastMediaPath_.clear();
  lastTargetVideoKbps_.reset();
  counterBaselines_.clear();
  pendingReconnects_.clear();
  episodeFailure_.reset();
  episodeFailureScope_.clear();
  mediaDecisionHoldoff_ = 0;
  localAudioMuted_.reset();
  signalingFailure_.reset();
  joinedPeers_.clear();
  remoteMediaReasons_.clear();
  episodeStartMs_ = 0;
  reconnectCount_ = 0;
  currentFailure_.reset();
  terminalFailure_.reset();
}

void QoeCallBinder::openLocked(const std::optional<std::string>& roomId, const std::optional<std::string>& userId,
                               int32_t networkType, const QoeCallOptions& options) {
  QoeSessionConfig config;
  config.sessionType = QOE_RTC_CALL;
  config.protocol = "RTC";
  config.role = "broadcaster";
  config.roomId = roomId;
  config.userId = userId;
  // Options at their defaults are left out, so the configuration does not present 0 as a real
  // target.
  if (!options.callType.empty()) config.callType = options.callType;
  if (!options.businessVhost.empty()) config.businessVhost = options.businessVhost;
  if (options.targetVideoFps > 0) config.targetVideoFps = options.targetVideoFps;
  if (options.targetVideoBitrateKbps > 0) config.targetVideoBitrateKbps = options.targetVideoBitrateKbps;
  if (options.targetVideoWidth > 0) config.targetVideoWidth = options.targetVideoWidth;
  if (options.targetVideoHeight > 0) config.targetVideoHeight = options.targetVideoHeight;
  config.networkType = networkType;
  // Stored after a successful open only. If opening fails, a session that is still open keeps its
  // own call type.
  if (openSessionLocked(config)) callType_ = options.callType;
}

void QoeCallBinder::beginSession(const std::optional<std::string>& roomId, const std::optional<std::string>& userId,
                                 int32_t networkType, const QoeCallOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  openLocked(roomId, userId, networkType, options);
  // session_ can still be null here, since opening fails without a session manager.
  if (session_) emitEvent("JOIN_START", {}, true);
}

void QoeCallBinder::onJoinSuccess(const std::optional<std::string>& roomId, const std::optional<std::string>& userId,
                                  int32_t costMs, int32_t networkType, const QoeCallOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Covers a join without an earlier beginSession. The arguments are used for this case alone, and
  // no JOIN_START is emitted here.
  if (!session_) openLocked(roomId, userId, networkType, options);
  // A second success in the same session is ignored, so JOIN_SUCCESS appears at most once per
  // session.
  if (!session_ || joined_) return;
  QoeFieldList fields;
  // A negative cost means it is not known and is left out.
  if (costMs >= 0) fields.set("costMs", costMs);
  emitEvent("JOIN_SUCCESS", fields, true);
  joined_ = true;
  // An error that was overcome while joining must not be named later as the reason for the end of
  // the call.
  currentFailure_.reset();
  tracker_.markRecovering();
}

void QoeCallBinder::onError(int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  QoeErrorInfo failure = classifyEngineError(code, QOE_RTC_CALL);
  failure.ensureFailureId();
  // Remembered without ending the call: if the call fails later, failCallLocked reports this
  // failure rather than the one it is given.
  currentFailure_ = failure;
  // The flag tells toFields whether a reconnect episode is running.
  emitEvent("ERROR", failure.toFields(!pendingReconnects_.empty()), true);
}

void QoeCallBinder::onLocalMediaError(bool isAudio, int32_t code, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  QoeErrorInfo failure = classifyEngineError(code, QOE_RTC_CALL);
  // The caller knows which device failed, so this replaces the phase found by classification. The
  // failure is not kept in currentFailure_, and so a microphone or camera fault does not become
  // the cause of a later call failure.
  failure.phase = isAudio ? "LOCAL_AUDIO" : "LOCAL_VIDEO";
  failure.nativeErrorName = reason;
  failure.ensureFailureId();
  emitEvent("ERROR", failure.toFields(!pendingReconnects_.empty()), true);
}

void QoeCallBinder::onLocalPublishError(int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  QoeErrorInfo failure = classifyEngineError(code, QOE_RTC_CALL);
  failure.ensureFailureId();
  QoeFieldList fields = failure.toFields(false);
  fields.set("failureScope", "LOCAL_PUBLISH");
  // Emitted before the pending reconnect is failed, so the cause precedes a RECONNECT_FAILED that
  // may follow.
  emitEvent("ERROR", fields, true);
  failPendingReconnectLocked("LOCAL_PUBLISH", failure, "LOCAL_PUBLISH");
}

void QoeCallBinder::onRemoteStreamLost(const std::string& peer, int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  QoeErrorInfo failure = classifyStateError("REMOTE_STREAM_LOST", "REMOTE_STREAM");
  // Code 0 means that no native code came with the loss.
  if (code != 0) failure.nativeCode = code;
  failure.ensureFailureId();
  QoeFieldList fields = failure.toFields(false);
  fields.set("failureScope", "REMOTE_SUBSCRIBE");
  if (!peer.empty()) fields.set("peerUserId", peer);
  emitEvent("ERROR", fields, true);
  // Has an effect only if a reconnect was started for this very peer; otherwise the ERROR event is
  // all that is reported.
  failPendingReconnectLocked(reconnectKey("REMOTE_SUBSCRIBE", peer), failure, "REMOTE_SUBSCRIBE");
}

void QoeCallBinder::onRemoteStreamRemoved(const std::string& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  // A removed stream is no failure: its key is dropped without a recorded error, so the episode
  // can still end as a success.
  dropRemoteSubscribeReconnectLocked(peer);
}

// During an episode only the media flag is set. finishReconnectEpisodeLocked checks the flow and
// calls markFlowing itself once the last key is gone.
void QoeCallBinder::markMediaFlowingLocked(int64_t now) {
  if (!pendingReconnects_.empty()) {
    tracker_.setMediaFlowing(true, now);
  } else {
    tracker_.markFlowing(now);
  }
}

void QoeCallBinder::onFirstRemoteAudioFrame(const std::string& peer, int32_t costMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  // Calls with several peers report each peer once. Without a peer id, or with another call type,
  // there is one report per session.
  const bool perPeer = (callType_ == "GROUP" || callType_ == "MESH") && !peer.empty();
  if (perPeer) {
    // insert reports false for a peer already in the set, so the test and the entry are one step.
    if (!audioFirstFramePeers_.insert(peer).second) return;
  } else if (firstAudioSeen_) {
    return;
  }
  // Done before the event is emitted, so that the state sent with it already takes the arriving
  // media into account.
  markMediaFlowingLocked(nowMs());
  QoeFieldList fields;
  if (perPeer) fields.set("peerUserId", peer);
  fields.set("costMs", costMs);
  emitEvent("FIRST_AUDIO_FRAME", fields, true);
  // Also set by per-peer reports, so a later callback without a peer id is dropped in a group call
  // too.
  firstAudioSeen_ = true;
}

void QoeCallBinder::onFirstRemoteVideoFrame(const std::string& peer, int32_t width, int32_t height, int32_t costMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  const bool perPeer = (callType_ == "GROUP" || callType_ == "MESH") && !peer.empty();
  if (perPeer) {
    if (!videoFirstFramePeers_.insert(peer).second) return;
  } else if (firstVideoSeen_) {
    return;
  }
  markMediaFlowingLocked(nowMs());
  QoeFieldList fields;
  if (perPeer) fields.set("peerUserId", peer);
  // The size is sent as a pair or not at all.
  if (width > 0 && height > 0) {
    fields.set("width", width);
    fields.set("height", height);
  }
  fields.set("costMs", costMs);
  emitEvent("FIRST_VIDEO_FRAME", fields, true);
  firstVideoSeen_ = true;
  // Only the first video frame of the session sets the summary value; audio frames and later peers
  // leave it alone.
  if (!firstFrameCostMs_) firstFrameCostMs_ = costMs;
}

void QoeCallBinder::onUserJoined(const std::string& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // insert comes last in the condition, so neither a missing session nor an empty id leaves an
  // entry behind.
  if (!session_ || peer.empty() || !joinedPeers_.insert(peer).second) return;
  QoeFieldList fields;
  fields.set("peerUserId", peer);
  emitEvent("REMOTE_USER_JOIN", fields, false);
}

void QoeCallBinder::onUserLeave(const std::string& peer, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  // Discards this peer's measurements since the last flush. The entries erased below let a
  // returning peer be reported as new.
  peerWindows_.erase(peer);
  videoFirstFramePeers_.erase(peer);
  audioFirstFramePeers_.erase(peer);
  joinedPeers_.erase(peer);
  remoteMediaReasons_.erase(mediaKey(peer, false));
  remoteMediaReasons_.erase(mediaKey(peer, true));
  QoeFieldList fields;
  if (!peer.empty()) fields.set("peerUserId", peer);
  if (!reason.empty()) fields.set("leaveReason", reason);
  // Emitted before the reconnect is dropped, so the leave precedes a RECONNECT_SUCCESS that it may
  // bring about.
  emitEvent("REMOTE_USER_LEAVE", fields, false);
  // Without a peer the key would be the bare scope, which belongs to a reconnect that was started
  // without a peer.
  if (!peer.empty()) dropRemoteSubscribeReconnectLocked(peer);
}

void QoeCallBinder::onRemoteMediaStateChanged(const std::string& peer, bool isVideo, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_ || reason.empty()) return;
  const std::string key = mediaKey(peer, isVideo);
  const auto stored = remoteMediaReasons_.find(key);
  // The same reason twice in a row for one key is reported once.
  if (stored != remoteMediaReasons_.end() && stored->second == reason) return;
  remoteMediaReasons_[key] = reason;
  if (isMuteReason(reason)) {
    // A connection-wide switch and a per-peer switch never suppress each other's next report.
    const std::string kind = isVideo ? "v" : "a";
    // Example: peer A is muted, the whole connection is unmuted, then A is muted again. The second
    // step removes A's stored entry, so the third is not taken for a repeat.
    if (!peer.empty()) {
      const auto wide = remoteMediaReasons_.find(mediaKey("", isVideo));
      if (wide != remoteMediaReasons_.end() && isMuteReason(wide->second)) remoteMediaReasons_.erase(wide);
    } else {
      // erase returns the next valid iterator, so the loop advances itself only when nothing was
      // removed.
      for (auto it = remoteMediaReasons_.begin(); it != remoteMediaReasons_.end();) {
        // This is the connection-wide entry stored a moment ago, which has to survive the loop.
        const bool samePeerless = it->first == key;
        // Compares the last two characters with the separator and the kind. The length test keeps
        // both reads inside the string.
        const bool sameKind = it->first.size() >= 2 && it->first.substr(it->first.size() - 1) == kind &&
                              it->first[it->first.size() - 2] == kSep;
        if (!samePeerless && sameKind && isMuteReason(it->second)) {
          it = remoteMediaReasons_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  QoeFieldList fields;
  if (!peer.empty()) fields.set("peerUserId", peer);
  fields.set("reason", reason);
  emitEvent(isVideo ? "REMOTE_VIDEO_STATE_CHANGED" : "REMOTE_AUDIO_STATE_CHANGED", fields, false);
}

// Emits no event. It stores the cause so that a later reconnect or a failure with code 0 can name
// it.
void QoeCallBinder::onSignalingCause(int32_t code, bool serverRejected, bool retryExhausted) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  QoeErrorInfo failure = classifyStateError("SIGNALING_FAILED", "SIGNALING");
  failure.classificationSource = "SDK_SIGNALING";
  failure.nativeErrorDomain = "SIGNALING_WS";
  if (code != 0) failure.nativeCode = code;
  // A rejection by the server outranks exhausted retries: with both flags set the detail is
  // SERVER_REJECTED.
  failure.transportDetailCode = serverRejected ? "SERVER_REJECTED" : retryExhausted ? "RETRY_EXHAUSTED" : "CONNECTION_LOST";
  signalingFailure_ = failure;
  if (retryExhausted && !pendingReconnects_.empty()) {
    if (currentFailure_ && currentFailure_->errorCode == "SIGNALING_FAILED") {
      // Changes just the detail, so a failure already in use keeps its other fields and its
      // attempt number.
      currentFailure_->transportDetailCode = "RETRY_EXHAUSTED";
    } else {
      currentFailure_ = withAttemptLocked(failure);
    }
  }
}

void QoeCallBinder::onReconnectStart(const std::string& scope, const std::string& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  const std::string key = reconnectKey(scope, peer);
  // A repeated start for a scope and peer that are already pending changes nothing.
  if (pendingReconnects_.count(key) > 0) return;
  // Read before the insert, which would make the set non-empty in any case.
  const bool running = !pendingReconnects_.empty();
  pendingReconnects_.insert(key);
  // A further scope joins the running episode without a new event or count. Signaling and one
  // remote stream, both started and both recovered, give one RECONNECT_START and one
  // RECONNECT_SUCCESS.
  if (running) {
    if (scope == "SIGNALING" && signalingFailure_) currentFailure_ = withAttemptLocked(*signalingFailure_);
    return;
  }
  const int64_t now = nowMs();
  episodeFailure_.reset();
  episodeFailureScope_.clear();
  // The next statistics report may still cover time before the break, so its bitrates must not
  // decide whether media flows.
  mediaDecisionHoldoff_ = 1;
  episodeStartMs_ = now;
  // Raised before the failure is stamped and the event is built, so the first episode carries
  // attempt 1 in both.
  reconnectCount_ += 1;
  tracker_.onReconnectStart(now);
  // A known signaling cause takes the place of an older error that may have nothing to do with
  // this break.
  if (scope == "SIGNALING" && signalingFailure_) currentFailure_ = *signalingFailure_;
  QoeFieldList fields;
  fields.set("attempt", reconnectCount_);
  fields.set("failureScope", scope);
  if (!peer.empty()) fields.set("peerUserId", peer);
  if (currentFailure_) {
    currentFailure_ = withAttemptLocked(*currentFailure_);
    fields.merge(currentFailure_->toFields(true));
  }
  emitEvent("RECONNECT_START", fields, true);
}

void QoeCallBinder::onReconnectSucceeded(const std::string& scope, const std::string& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  const bool wasPending = pendingReconnects_.erase(reconnectKey(scope, peer)) > 0;
  if (wasPending) {
    // Signaling works again, so a later failure with code 0 must not be blamed on the old cause.
    if (scope == "SIGNALING") signalingFailure_.reset();
    // RECONNECT_SUCCESS names the scope and peer that recovered last, not the one that opened the
    // episode.
    if (pendingReconnects_.empty()) finishReconnectEpisodeLocked(scope, peer);
  } else if (pendingReconnects_.empty()) {
    // A success without a matching start, with nothing else pending, reaches the tracker but emits
    // no event.
    tracker_.markConnectedIfConnecting();
  }
}

void QoeCallBinder::failPendingReconnectLocked(const std::string& key, const QoeErrorInfo& failure,
                                               const std::string& scope) {
  if (pendingReconnects_.erase(key) == 0) return;
  // The first failure decides the outcome, even if the remaining scopes recover. The result is
  // held back until no key is pending.
  if (!episodeFailure_) {
    episodeFailure_ = failure;
    episodeFailureScope_ = scope;
  }
  if (pendingReconnects_.empty()) finishReconnectEpisodeLocked(scope, "");
}

void QoeCallBinder::dropRemoteSubscribeReconnectLocked(const std::string& peer) {
  // Records no failure, but one recorded earlier in the episode still decides how it ends.
  if (pendingReconnects_.erase(reconnectKey("REMOTE_SUBSCRIBE", peer)) > 0 && pendingReconnects_.empty()) {
    finishReconnectEpisodeLocked("REMOTE_SUBSCRIBE", peer);
  }
}

void QoeCallBinder::finishReconnectEpisodeLocked(const std::string& scope, const std::string& peer) {
  const int64_t now = nowMs();
  // The order matters: the recovering state comes first, and markFlowing then follows if media has
  // already arrived during the episode.
  tracker_.markRecovering();
  if (tracker_.isFlowing()) tracker_.markFlowing(now);
  if (episodeFailure_) {
    QoeErrorInfo failure = classifyStateError("RECONNECT_FAILED", "");
    // The event has RECONNECT_FAILED as its own classification and takes over details of the
    // recorded cause.
    failure.mergeFrom(&*episodeFailure_);
    QoeFieldList fields = failure.toFields(false);
    fields.set("failureScope", episodeFailureScope_);
    episodeFailure_.reset();
    episodeFailureScope_.clear();
    emitEvent("RECONNECT_FAILED", fields, true);
    // A failed episode does not end the call, and currentFailure_ stays set, unlike in the success
    // path below.
    return;
  }
  currentFailure_.reset();
  QoeFieldList fields;
  // Held at 0 or above in case the clock steps back: a start at 5000 and an end at 4800 give 0,
  // not -200.
  fields.set("costMs", std::max<int64_t>(now - episodeStartMs_, 0));
  fields.set("failureScope", scope);
  if (!peer.empty()) fields.set("peerUserId", peer);
  emitEvent("RECONNECT_SUCCESS", fields, true);
}

QoeErrorInfo QoeCallBinder::buildFailureLocked(int32_t code, bool joinPhase) {
  QoeErrorInfo failure;
  bool fromSignaling = false;
  // Order of preference: the engine's code, then a stored signaling cause, then a general
  // CALL_FAILED.
  if (code != 0) {
    failure = classifyEngineError(code, QOE_RTC_CALL);
  } else if (signalingFailure_) {
    failure = *signalingFailure_;
    fromSignaling = true;
  } else {
    failure = classifyStateError("CALL_FAILED", joinPhase ? "JOIN" : "");
  }
  // A signaling cause brings the phase SIGNALING, which becomes JOIN while joining. An engine code
  // keeps its own phase if it has one.
  if (joinPhase && (fromSignaling || failure.phase.empty())) failure.phase = "JOIN";
  return failure;
}

void QoeCallBinder::onJoinFailed(int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Once joined, a late join failure is ignored; later failures come through onConnectionFailed.
  if (!session_ || joined_) return;
  failCallLocked(buildFailureLocked(code, true));
}

void QoeCallBinder::onConnectionFailed(int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  const QoeErrorInfo failure = buildFailureLocked(code, false);
  const bool running = !pendingReconnects_.empty();
  // With a server rejection and no code, the rejection is the real cause. In an episode it
  // replaces the remembered failure; otherwise that failure is cleared, so failCallLocked uses the
  // signaling cause built above.
  if (code == 0 && signalingFailure_ && signalingFailure_->transportDetailCode == "SERVER_REJECTED") {
    if (running) {
      currentFailure_ = withAttemptLocked(*signalingFailure_);
    } else {
      currentFailure_.reset();
    }
  }
  if (running) {
    QoeErrorInfo reconnect = classifyStateError("RECONNECT_FAILED", "");
    // The remembered failure is preferred as the source of details, and the new one fills in if
    // there is none.
    reconnect.mergeFrom(currentFailure_ ? &*currentFailure_ : &failure);
    currentFailure_ = reconnect;
  }
  failCallLocked(failure);
}

void QoeCallBinder::failCallLocked(const QoeErrorInfo& given) {
  // A remembered failure is not announced again by a separate ERROR event; one that is first seen
  // here is.
  const bool hadCurrent = currentFailure_.has_value();
  QoeErrorInfo failure = hadCurrent ? *currentFailure_ : given;
  failure.ensureFailureId();
  // Stored before the session is ended, so that summaryFailureLocked can return it to the end
  // procedure.
  terminalFailure_ = failure;
  tracker_.markFailed(nowMs());
  const QoeFieldList fields = failure.toFields(false);
  if (!hadCurrent) emitEvent("ERROR", fields, true);
  // joined_ is read before the session ends, because the cleanup after the end sets it to false.
  emitEvent(joined_ ? "CALL_FAILED" : "JOIN_FAILED", fields, true);
  endSessionLocked("ERROR");
}

void QoeCallBinder::applyPublishSnapshot(const QoePublishSnapshot& snapshot) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Before joining there is no media to expect, so snapshots are ignored until then.
  if (!session_ || !joined_ || !snapshot.valid) return;
  applyMediaExpectationLocked(snapshot, nowMs());
}

void QoeCallBinder::applyMediaExpectationLocked(const QoePublishSnapshot& s, int64_t now) {
  // One remote video stream is enough, even if nothing is published locally. With alone set the
  // result is false whatever the rest says.
  const bool expected = !s.alone && (s.publishingAudio || s.publishingVideo || s.publishingOther ||
                                     s.remoteVideoStreams >= 1 || s.remoteAudioStreams >= 1);
  if (expected != tracker_.mediaExpected()) {
    // One window never mixes both expectations.
    if (lastFlushMs_ != 0) flushWindowLocked(now, 1000);
    tracker_.setMediaExpected(expected, now);
    QoeFieldList fields;
    fields.set("mediaExpected", expected);
    emitEvent("MEDIA_EXPECTATION_CHANGED", fields, true);
  }
  const bool muted = !s.publishingAudio;
  // The first snapshot is reported only if muted. The sequence audible, muted, muted, audible
  // gives no event, LOCAL_AUDIO_MUTED, no event, LOCAL_AUDIO_UNMUTED.
  if ((!localAudioMuted_ && muted) || (localAudioMuted_ && *localAudioMuted_ != muted)) {
    emitEvent(muted ? "LOCAL_AUDIO_MUTED" : "LOCAL_AUDIO_UNMUTED", {}, true);
  }
  localAudioMuted_ = muted;
}

void QoeCallBinder::endSession(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  endSessionLocked(reason);
}

bool QoeCallBinder::finalWindowConditionLocked() { return joined_ && tracker_.mediaExpected(); }

void QoeCallBinder::dropPeerWindowsLocked() { peerWindows_.clear(); }

QoeFieldList QoeCallBinder::summaryFieldsLocked() {
  QoeFieldList fields;
  if (firstFrameCostMs_) fields.set("firstFrameCostMs", *firstFrameCostMs_);
  // Sent even when it is 0, unlike the first frame cost, which is left out if no video arrived.
  fields.set("reconnectCount", reconnectCount_);
  return fields;
}

std::optional<QoeErrorInfo> QoeCallBinder::summaryFailureLocked(const std::string& reason) {
  if (terminalFailure_) return terminalFailure_;
  // An ordinary end after an old error carries no failure; the remembered one counts only if the
  // reason itself is "ERROR".
  if (reason == "ERROR" && currentFailure_) return currentFailure_;
  return std::nullopt;
}

void QoeCallBinder::clearAfterEndLocked() {
  resetPerSessionLocked();
  window_.reset();
}

QoeCallBinder::CounterDeltas QoeCallBinder::computeCounterDeltasLocked(const std::string& key, int64_t lost,
                                                                       int64_t received, double videoFreeze,
                                                                       double audioFreeze) {
  // operator[] creates a missing entry with -1 in each field, which marks the key as not read
  // before.
  CounterBaseline& base = counterBaselines_[key];
  CounterDeltas out;
  std::optional<int64_t> lostDelta;
  std::optional<int64_t> receivedDelta;
  if (lost >= 0) {
    // A smaller reading means that the counter restarted: it gives no difference but becomes the
    // new baseline. Readings of 900, 1000, 50 and 80 give nothing, 100, nothing and 30.
    if (base.packetsLost >= 0 && lost >= base.packetsLost) lostDelta = lost - base.packetsLost;
    base.packetsLost = lost;
  }
  if (received >= 0) {
    if (base.packetsReceived >= 0 && received >= base.packetsReceived) receivedDelta = received - base.packetsReceived;
    base.packetsReceived = received;
  }
  // Both differences are needed for a ratio. Lost going from 10 to 13 and received from 500 to 597
  // give 3 lost of 100.
  if (lostDelta && receivedDelta) {
    out.lost = *lostDelta;
    out.total = *lostDelta + *receivedDelta;
  }
  // A negative value leaves the baseline as it is, so the next valid reading covers the gap as
  // well.
  if (videoFreeze >= 0) {
    if (base.videoFreezeMs >= 0 && videoFreeze >= base.videoFreezeMs) out.videoFreezeMs = videoFreeze - base.videoFreezeMs;
    base.videoFreezeMs = videoFreeze;
  }
  if (audioFreeze >= 0) {
    if (base.audioFreezeMs >= 0 && audioFreeze >= base.audioFreezeMs) out.audioFreezeMs = audioFreeze - base.audioFreezeMs;
    base.audioFreezeMs = audioFreeze;
  }
  return out;
}

void QoeCallBinder::reportPathAndTargetLocked(const CallQoeSample& sample) {
  if (!sample.mediaRemoteIp.empty()) {
    // A missing port is written as 0 in this comparison text, while the event leaves it out.
    const std::string path = sample.mediaRemoteIp + "|" + std::to_string(sample.mediaRemotePort.value_or(0)) + "|" +
                             sample.mediaTransport;
    if (path != lastMediaPath_) {
      lastMediaPath_ = path;
      QoeFieldList fields;
      fields.set("mediaRemoteIp", sample.mediaRemoteIp);
      if (sample.mediaRemotePort) fields.set("mediaRemotePort", *sample.mediaRemotePort);
      if (!sample.mediaTransport.empty()) fields.set("mediaTransport", sample.mediaTransport);
      fields.set("endpointSource", "WEBRTC_ICE");
      emitEvent("MEDIA_PATH_CHANGED", fields, true);
    }
  }
  // The last target starts empty and so differs from any given value, which means that the first
  // positive target is reported too.
  if (sample.targetVideoBitrateKbps && *sample.targetVideoBitrateKbps > 0 &&
      lastTargetVideoKbps_ != sample.targetVideoBitrateKbps) {
    lastTargetVideoKbps_ = sample.targetVideoBitrateKbps;
    QoeFieldList fields;
    fields.set("targetVideoBitrateKbps", *sample.targetVideoBitrateKbps);
    emitEvent("TARGET_CHANGED", fields, true);
  }
}

void QoeCallBinder::flushWindowLocked(int64_t now, int64_t minWindowMs) {
  // Must be read before the window is flushed and restarted below.
  const int64_t elapsed = window_.elapsedMs(now);
  std::optional<QoeFieldList> main = window_.flush(now, minWindowMs, false);
  lastFlushMs_ = now;
  window_.begin(now);
  std::vector<QoeFieldList> peers;
  for (auto& [peer, peerWindow] : peerWindows_) {
    if (std::optional<QoeFieldList> fields = peerWindow.flush(now, 0, false)) {
      // Peers get the length of the main window, so that their figures can be set beside the main
      // sample. The lower bound of 1 avoids a window of zero length.
      fields->set("sampleWindowMs", std::max<int64_t>(elapsed, 1));
      peers.push_back(std::move(*fields));
    }
  }
  peerWindows_.clear();
  // Without a main sample the peer samples are dropped as well, so a peer sample does not appear
  // without its main one.
  if (!main) return;
  // A sum of 0 is sent only if streams were counted, where it means that none of them froze.
  if (videoFreezeMsSum_ > 0 || main->find("recvStreamCount") != nullptr) {
    main->set("videoFreezeMsSum", videoFreezeMsSum_);
  }
  videoFreezeMsSum_ = 0;
  main->merge(tracker_.snapshotFields(now));
  // The main sample goes first and those of its peers follow.
  session_->recordSample(*main);
  for (const QoeFieldList& fields : peers) session_->recordSample(fields);
}

void QoeCallBinder::reportPeriodStats(const CallQoeSample& sample) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_ || !joined_) return;
  const int64_t now = nowMs();
  // Comes before the measurements are added, as a changed expectation flushes the window and this
  // sample belongs to the next one.
  if (sample.publish.valid) applyMediaExpectationLocked(sample.publish, now);
  if (!session_) return;
  reportPathAndTargetLocked(sample);

  // A missing or unrecognized codec name keeps the last known one, so that the label does not
  // flicker between reports.
  if (!sample.sendVideoCodec.empty() && !normalizeQoeCodecName(sample.sendVideoCodec).empty()) {
    lastSendVideoCodec_ = normalizeQoeCodecName(sample.sendVideoCodec);
  }
  const std::string label = isKnownCodecName(sample.encoderName) ? codecRoleLabel(sample.encoderName, true) : "";
  const std::string videoText = joinWithMiddleDot(lastSendVideoCodec_, label);
  if (!videoText.empty() && videoText != reportedVideoCodec_) {
    reportedVideoCodec_ = videoText;
    session_->setBaseField("videoCodec", videoText);
  }
  if (!sample.sendAudioCodec.empty()) {
    const std::string audio = normalizeQoeCodecName(sample.sendAudioCodec);
    if (!audio.empty() && audio != reportedAudioCodec_) {
      reportedAudioCodec_ = audio;
      session_->setBaseField("audioCodec", audio);
    }
  }

  std::string decoder = sample.downlinkDecoderName;
  std::string fallback = sample.downlinkDecoderFallback;
  // If the connection names no known decoder, the first stream with one supplies it. The fallback
  // text is taken from that same stream, so the two belong together.
  if (!isKnownCodecName(decoder)) {
    decoder.clear();
    for (const RemoteStreamQoeSample& stream : sample.remoteStreams) {
      if (isKnownCodecName(stream.decoderName)) {
        decoder = stream.decoderName;
        fallback = stream.decoderFallback;
        break;
      }
    }
  }
  decoderTelemetry_.report(session_.get(), decoder, fallback, sample.decoderStrategy);

  std::vector<CounterDeltas> streamDeltas;
  // Runs for uncounted streams too: their baselines have to move on, and the positions must match
  // remoteStreams for the loops below.
  for (const RemoteStreamQoeSample& stream : sample.remoteStreams) {
    streamDeltas.push_back(computeCounterDeltasLocked(stream.peerId, stream.packetsLost, stream.packetsReceived,
                                                      stream.videoFreezeMs, stream.audioFreezeMs));
  }
  // Computed even if the streams supply the totals, so that a later switch to the connection
  // figures does not cover several intervals at once.
  const CounterDeltas connection =
      computeCounterDeltasLocked(kConnectionKey, sample.downlinkPacketsLost, sample.downlinkPacketsReceived,
                                 sample.downlinkVideoFreezeMs, sample.downlinkAudioFreezeMs);

  CallStreamAggregate aggregate;
  int64_t videoSum = 0;
  int64_t audioSum = 0;
  bool hasVideo = false;
  bool hasAudio = false;
  std::optional<int32_t> fps;
  std::optional<int32_t> width;
  std::optional<int32_t> height;
  int64_t bestArea = -1;
  std::optional<double> rtt = sample.rttMs;
  int64_t counted = 0;
  for (size_t i = 0; i < sample.remoteStreams.size(); ++i) {
    const RemoteStreamQoeSample& stream = sample.remoteStreams[i];
    // Skips streams without bitrates and frame rate, so their loss or delay does not affect the
    // totals.
    if (!isCounted(stream)) continue;
    ++counted;
    aggregate.take(streamDeltas[i], stream.loss);
    if (stream.videoBitrateKbps) {
      videoSum += *stream.videoBitrateKbps;
      hasVideo = true;
    }
    if (stream.audioBitrateKbps) {
      audioSum += *stream.audioBitrateKbps;
      hasAudio = true;
    }
    // The lowest frame rate is kept: 30 and 12 give 12.
    if (stream.videoFps && (!fps || *stream.videoFps < *fps)) fps = stream.videoFps;
    if (stream.videoWidth && stream.videoHeight) {
      // Widened before multiplying, so that large sizes cannot overflow 32 bits. Width and height
      // come from the one stream with the largest picture.
      const int64_t area = static_cast<int64_t>(*stream.videoWidth) * *stream.videoHeight;
      if (area > bestArea) {
        bestArea = area;
        width = stream.videoWidth;
        height = stream.videoHeight;
      }
    }
    // The highest delay wins, with the connection's own value as the starting point.
    if (stream.rttMs && (!rtt || *stream.rttMs > *rtt)) rtt = stream.rttMs;
  }
  // Falls back to the connection figures only if they show activity; zeros alone leave the
  // received values unset.
  if (counted == 0 && ((sample.downlinkVideoBitrateKbps && *sample.downlinkVideoBitrateKbps > 0) ||
                       (sample.downlinkAudioBitrateKbps && *sample.downlinkAudioBitrateKbps > 0) ||
                       (sample.downlinkVideoFps && *sample.downlinkVideoFps > 0))) {
    aggregate.take(connection, sample.downlinkLoss);
    if (sample.downlinkVideoBitrateKbps) {
      videoSum = *sample.downlinkVideoBitrateKbps;
      hasVideo = true;
    }
    if (sample.downlinkAudioBitrateKbps) {
      audioSum = *sample.downlinkAudioBitrateKbps;
      hasAudio = true;
    }
    fps = sample.downlinkVideoFps;
    width = sample.downlinkVideoWidth;
    height = sample.downlinkVideoHeight;
  }

  if (mediaDecisionHoldoff_ > 0) {
    // Uses up the pause set at the start of an episode and skips the decision for this report.
    --mediaDecisionHoldoff_;
  } else {
    const bool pending = !pendingReconnects_.empty();
    // Outgoing traffic does not count while the local publish itself is reconnecting.
    const bool localSending = pendingReconnects_.count("LOCAL_PUBLISH") == 0 &&
                              ((sample.sendVideoBitrateKbps && *sample.sendVideoBitrateKbps > 0) ||
                               (sample.sendAudioBitrateKbps && *sample.sendAudioBitrateKbps > 0));
    const bool noRemoteExpected =
        sample.publish.valid && sample.publish.remoteVideoStreams == 0 && sample.publish.remoteAudioStreams == 0;
    // Sending alone proves a flow only in the initial stall, or if no remote stream exists and
    // nothing is reconnecting. Otherwise missing remote media would be hidden by the user's own
    // upload.
    const bool quiet = tracker_.isInitialStall() || (noRemoteExpected && !pending);
    if (videoSum > 0 || audioSum > 0 || (localSending && quiet)) {
      markMediaFlowingLocked(now);
    } else if (pending) {
      // Silence stops the flow only during an episode; outside one the tracker keeps its state.
      tracker_.setMediaFlowing(false, now);
    }
  }

  QoeFieldList fields;
  // Absent values leave their key out, so "not measured" does not turn into 0.
  auto integer = [&fields](const char* key, const std::optional<int32_t>& value) {
    if (value) fields.set(key, static_cast<int64_t>(*value));
  };
  integer("sendVideoBitrateKbps", sample.sendVideoBitrateKbps);
  integer("sendVideoFps", sample.sendVideoFps);
  integer("sendVideoWidth", sample.sendVideoWidth);
  integer("sendVideoHeight", sample.sendVideoHeight);
  integer("sendAudioBitrateKbps", sample.sendAudioBitrateKbps);
  if (hasVideo) fields.set("recvVideoBitrateKbps", videoSum);
  if (hasAudio) fields.set("recvAudioBitrateKbps", audioSum);
  integer("recvVideoFps", fps);
  integer("recvVideoWidth", width);
  integer("recvVideoHeight", height);
  if (sample.uplinkLoss) fields.set("uplinkLoss", *sample.uplinkLoss);
  if (aggregate.loss) fields.set("downlinkLoss", *aggregate.loss);
  if (aggregate.worstVideoFreezeMs) fields.set("videoFreezeMs", roundHalfUp(*aggregate.worstVideoFreezeMs));
  if (aggregate.worstAudioFreezeMs) fields.set("audioFreezeMs", roundHalfUp(*aggregate.worstAudioFreezeMs));
  // The connection figures say nothing about single streams, so the counts are omitted when they
  // were used.
  if (counted > 0) {
    fields.set("recvStreamCount", counted);
    fields.set("videoFrozenStreamCount", aggregate.videoFrozenStreams);
    fields.set("audioFrozenStreamCount", aggregate.audioFrozenStreams);
    videoFreezeMsSum_ += roundHalfUp(aggregate.videoFreezeSumMs);
  }
  if (rtt && *rtt >= 0) fields.set("rttMs", roundHalfUp(*rtt));
  std::string recvVideoCodec = normalizeQoeCodecName(sample.downlinkVideoCodec);
  if (recvVideoCodec.empty()) {
    for (const RemoteStreamQoeSample& stream : sample.remoteStreams) {
      // Stops at the first stream that names a codec, even if the name is not recognized.
      if (!stream.videoCodec.empty()) {
        recvVideoCodec = normalizeQoeCodecName(stream.videoCodec);
        break;
      }
    }
  }
  if (!recvVideoCodec.empty()) fields.set("recvVideoCodec", recvVideoCodec);
  const std::string recvAudioCodec = normalizeQoeCodecName(sample.downlinkAudioCodec);
  if (!recvAudioCodec.empty()) fields.set("recvAudioCodec", recvAudioCodec);
  if (sample.appCpu) fields.set("appCpu", *sample.appCpu);
  if (sample.systemCpu) fields.set("systemCpu", *sample.systemCpu);
  if (sample.memoryMb) fields.set("memoryMb", roundHalfUp(*sample.memoryMb));
  if (!sample.mediaRemoteIp.empty()) {
    fields.set("mediaRemoteIp", sample.mediaRemoteIp);
    integer("mediaRemotePort", sample.mediaRemotePort);
    if (!sample.mediaTransport.empty()) fields.set("mediaTransport", sample.mediaTransport);
    fields.set("endpointSource", "WEBRTC_ICE");
  }
  if (!sample.networkType.empty()) fields.set("networkType", sample.networkType);
  // Merged after the media decision above, so the sample carries the state that this report led
  // to.
  fields.merge(tracker_.stateFields());
  // The last argument is false on the first report, when no window has been started yet.
  window_.add(fields, now, lastFlushMs_ != 0);

  for (size_t i = 0; i < sample.remoteStreams.size(); ++i) {
    const RemoteStreamQoeSample& stream = sample.remoteStreams[i];
    if (!isCounted(stream)) continue;
    const CounterDeltas& deltas = streamDeltas[i];
    QoeFieldList peer;
    peer.set("peerUserId", stream.peerId);
    if (stream.videoBitrateKbps) peer.set("recvVideoBitrateKbps", *stream.videoBitrateKbps);
    if (stream.audioBitrateKbps) peer.set("recvAudioBitrateKbps", *stream.audioBitrateKbps);
    if (stream.videoFps) peer.set("recvVideoFps", *stream.videoFps);
    if (stream.videoWidth) peer.set("recvVideoWidth", *stream.videoWidth);
    if (stream.videoHeight) peer.set("recvVideoHeight", *stream.videoHeight);
    // The same preference as in the totals: measured packets first, then the given loss.
    if (deltas.lost && deltas.total && *deltas.total > 0) {
      peer.set("downlinkLoss",
               std::min(100.0, static_cast<double>(*deltas.lost) * 100.0 / static_cast<double>(*deltas.total)));
    } else if (stream.loss) {
      peer.set("downlinkLoss", *stream.loss);
    }
    if (deltas.videoFreezeMs) peer.set("videoFreezeMs", roundHalfUp(*deltas.videoFreezeMs));
    if (deltas.audioFreezeMs) peer.set("audioFreezeMs", roundHalfUp(*deltas.audioFreezeMs));
    if (stream.rttMs && *stream.rttMs >= 0) peer.set("rttMs", roundHalfUp(*stream.rttMs));
    if (isKnownCodecName(stream.decoderName)) {
      // Cuts the decoder name to 64 bytes.
      peer.set("videoDecoder", stream.decoderName.substr(0, 64));
      peer.set("isHardwareDecode", isHardwareCodecName(stream.decoderName));
      const std::string reason = normalizeDecoderFallbackReason(stream.decoderFallback);
      if (!reason.empty()) peer.set("decoderFallbackReason", reason);
    }
    const std::string codec = normalizeQoeCodecName(stream.videoCodec);
    if (!codec.empty()) peer.set("videoCodec", codec);
    if (!sample.networkType.empty()) peer.set("networkType", sample.networkType);
    // Looked up before operator[] below creates a missing window. A flush clears the map, so each
    // peer starts anew in the next window.
    const auto existing = peerWindows_.find(stream.peerId);
    const bool startedBefore = existing != peerWindows_.end() && existing->second.started();
    peerWindows_[stream.peerId].add(peer, now, lastFlushMs_ != 0 && startedBefore);
  }

  if (lastFlushMs_ != 0) {
    // With an interval of 60000 and reports every 10 seconds, the sixth report after the window
    // starts flushes it. The minimum is 0 because the length was checked here.
    if (window_.elapsedMs(now) >= std::max<int64_t>(sample.sampleIntervalMs, 1000)) flushWindowLocked(now, 0);
  } else {
    // The first report has no start time to measure from, so it opens the window and sends
    // nothing.
    lastFlushMs_ = now;
    window_.begin(now);
  }
}

}  // namespace halvo::qoe
