/*
 * Turns playback and publishing callbacks into the events, periodic samples and closing summary of
 * one quality session at a time. The shared base opens and ends sessions, while the live-stream
 * and VOD binders supply hooks that decide whether the last window counts and what the summary
 * holds. Public calls take the mutex and then work through helpers that expect it to be held,
 * since the mutex is not recursive. A session must be open for a callback to have effect;
 * otherwise it returns early. Callbacks move the tracker and flags first and emit afterwards, so
 * the state fields merged into an event reflect the change. Period samples gather in a window that
 * is flushed once it is long enough, and a fatal failure ends the session through the same path as
 * a normal stop.
 */
#include "qoe/qoe_binders.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "qoe/qoe_clock.h"
#include "rtc_base/logging.h"

namespace halvo::qoe {
namespace {

// Halves go towards positive infinity: 2.5 gives 3, 2.4 gives 2 and -2.5 gives -2.
int64_t roundHalfUp(double value) { return static_cast<int64_t>(std::floor(value + 0.5)); }

// The delta of a cumulative counter against its previous value, which the sample replaces.
std::optional<double> counterDelta(const std::optional<double>& current, std::optional<double>& previous) {
  // A sample without the counter leaves the previous value alone, so the next delta covers the
  // whole gap.
  if (!current) return std::nullopt;
  std::optional<double> delta;
  // A first value or one that went backwards yields no delta but still becomes the new baseline.
  // With readings 500, 800, 100, 150 the results are none, 300, none, 50, so a restarted counter
  // never gives a negative amount.
  if (previous && *current >= *previous) delta = *current - *previous;
  previous = current;
  return delta;
}

// Lets an integer counter go through counterDelta; an absent value stays absent instead of
// becoming 0.
std::optional<double> asDouble(const std::optional<int32_t>& value) {
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

}  // namespace

// Reduces a stream key or URL to a short identifier. The query is cut first, so a slash inside it
// cannot be taken for the last path separator: a URL ending in /live/cam7?k=a/b gives cam7. Text
// without a scheme separator keeps its slashes, and a URL that ends in a slash gives an empty id.
// The limit of 128 counts bytes.
std::string sanitizeStreamId(const std::string& text) {
  std::string id = text.substr(0, text.find('?'));
  if (id.size() > 2 && id.find("://") != std::string::npos) id = id.substr(id.rfind('/') + 1);
  if (id.size() > 128) id.resize(128);
  return id;
}

QoeBinder::QoeBinder(SessionManagerProvider sessionManagerProvider, ClockProvider clockProvider)
    : sessionManagerProvider_(std::move(sessionManagerProvider)), clockProvider_(std::move(clockProvider)) {
  tracker_.reset(true);
}

// Turns false as soon as a failure ends the session, not only after an explicit endSession.
bool QoeBinder::hasOpenSession() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_ != nullptr;
}

// Event costs and window times are differences between these readings, so one binder has to stay
// on one time base. The steady clock serves when no provider was given.
int64_t QoeBinder::nowMs() const { return clockProvider_ ? clockProvider_() : qoeSteadyNowMs(); }

// Expects mutex_ to be held. Returns false with session_ null when there is no manager or the
// manager creates nothing; callers must then leave their own session fields untouched and emit
// nothing.
bool QoeBinder::openSessionLocked(const QoeSessionConfig& config) {
  // The old session ends before the manager is looked up and before any reset, because its summary
  // still reads the tracker, the window and the per-session counters. It is therefore closed even
  // when no new one can be opened.
  if (session_) endSessionLocked("SWITCH");
  std::shared_ptr<QoeSessionManager> manager = sessionManagerProvider_ ? sessionManagerProvider_() : nullptr;
  if (!manager) return false;
  tracker_.reset(true);
  window_.reset();
  decoderTelemetry_.reset();
  resetPerSessionLocked();
  session_ = manager->createSession(config);
  return session_ != nullptr;
}

// Expects mutex_ to be held although its name does not say so. Without a session the event is
// dropped; withState adds the tracker's current state fields to the event's own.
void QoeBinder::emitEvent(const std::string& name, const QoeFieldList& fields, bool withState) {
  if (!session_) return;
  if (!withState) {
    session_->recordEvent(name, fields);
    return;
  }
  QoeFieldList all = tracker_.stateFields();
  all.merge(fields);
  session_->recordEvent(name, all);
}

// Closes the session in a fixed order: last window, summary, end, then clearing. The hooks read
// errors, counters and positions that clearAfterEndLocked wipes, so the clearing has to stay last.
// A second call finds no session and does nothing.
void QoeBinder::endSessionLocked(const std::string& reason) {
  if (!session_) return;
  const int64_t now = nowMs();
  // Read once so that the last window and the summary report the same downtime.
  const QoeFieldList downtime = tracker_.downtimeFields(now);
  std::optional<QoeFieldList> final = window_.flush(now, 1000, true);
  // The flush may yield nothing, and even a filled window is recorded only if the binder's
  // condition shows that media was really running.
  if (final && finalWindowConditionLocked()) {
    final->merge(downtime);
    session_->recordWindow(*final);
  }
  dropPeerWindowsLocked();
  QoeFieldList fields = tracker_.stateFields();
  fields.merge(downtime);
  fields.merge(summaryFieldsLocked());
  // The default is applied before the failure lookup, which compares the reason with "ERROR"; an
  // empty reason thus counts as a user stop and not as a failure.
  const std::string endReason = reason.empty() ? "USER_STOP" : reason;
  if (const std::optional<QoeErrorInfo> failure = summaryFailureLocked(endReason)) {
    fields.merge(failure->toSummaryFields());
    addFailureExtrasLocked(*failure, fields);
  }
  session_->end(endReason, fields);
  session_.reset();
  clearAfterEndLocked();
}

// ---------------------------------------------------------------------------------------------
// Stream binder.

void QoeStreamBinder::resetPerSessionLocked() {
  connectedOnce_ = false;
  firstVideoSeen_ = false;
  firstAudioSeen_ = false;
  firstFrameCostMs_.reset();
  windowStartMs_ = 0;
  previousVideoFreezeMs_.reset();
  previousAudioFreezeMs_.reset();
  previousBufferingMs_.reset();
  previousBufferingCount_.reset();
  bufferingCountTotal_ = 0;
  bufferingMsTotal_ = 0;
  reconnecting_ = false;
  reconnectStartMs_ = 0;
  reconnectCount_ = 0;
  lastError_.reset();
  reconnectError_.reset();
  terminalError_.reset();
  videoCodec_.clear();
  audioCodec_.clear();
  codecImplementation_.clear();
  reportedVideoCodec_.clear();
}

// Builds the session description from the start info and opens the session, ending one that is
// still open.
void QoeStreamBinder::beginSession(const QoeStreamStartInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  QoeSessionConfig config;
  const int32_t type = info.isPush ? (info.isWebRtc ? QOE_RTC_PUSH : QOE_RTMP_PUSH)
                                   : (info.isWebRtc ? QOE_RTC_PULL : QOE_RTMP_PULL);
  config.sessionType = type;
  config.role = info.isPush ? "broadcaster" : "audience";
  config.protocol = info.isWebRtc ? (info.isPush ? "WHIP" : "WHEP") : "RTMP";
  if (!info.streamKey.empty()) config.streamId = sanitizeStreamId(info.streamKey);
  if (!info.businessVhost.empty()) config.businessVhost = info.businessVhost;
  if (!info.mediaHost.empty()) config.mediaHost = info.mediaHost;
  // An audio-only stream gets no video targets, so the config keeps its defaults for them.
  if (!info.audioOnly) {
    config.targetVideoFps = info.targetVideoFps;
    config.targetVideoBitrateKbps = info.targetVideoBitrateKbps;
    config.targetVideoWidth = info.targetVideoWidth;
    config.targetVideoHeight = info.targetVideoHeight;
  }
  config.targetAudioBitrateKbps = info.targetAudioBitrateKbps;
  config.networkType = info.networkType;
  // Taken before the session is opened, so later costMs values include the time spent closing the
  // old session and creating this one.
  const int64_t now = nowMs();
  if (!openSessionLocked(config)) return;
  // Assigned only after openSessionLocked, because that call may end the previous session, whose
  // hooks still need the old isPush_ to choose their summary fields and window condition.
  isPush_ = info.isPush;
  isWebRtc_ = info.isWebRtc;
  sessionType_ = type;
  sessionStartMs_ = now;
  emitEvent(isPush_ ? "PUSH_START" : "PLAY_START", {}, true);
}

// Handles both the first connect and the end of a reconnect. If the first connect only succeeds
// during a reconnect, a publisher emits RECONNECT_SUCCESS and PUSH_SUCCESS from the same call.
void QoeStreamBinder::onStreaming() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  const int64_t now = nowMs();
  if (reconnecting_) {
    tracker_.markRecovering();
    // A publisher counts as flowing once connected. A player stays in recovery until a first frame
    // or a bitrate sample marks it as flowing.
    if (isPush_) tracker_.markFlowing(now);
    QoeFieldList fields;
    // A reconnect begun at 5000 and finished at 7300 costs 2300 ms; the lower bound of 0 covers a
    // clock that steps back.
    fields.set("costMs", std::max<int64_t>(0, now - reconnectStartMs_));
    reconnecting_ = false;
    // The errors behind a reconnect that succeeded are forgotten, so a later failure is not blamed
    // on them.
    reconnectError_.reset();
    lastError_.reset();
    emitEvent("RECONNECT_SUCCESS", fields, true);
  }
  if (!connectedOnce_) {
    connectedOnce_ = true;
    lastError_.reset();
    tracker_.markRecovering();
    if (isPush_) {
      tracker_.markFlowing(now);
      QoeFieldList fields;
      fields.set("costMs", std::max<int64_t>(0, now - sessionStartMs_));
      emitEvent("PUSH_SUCCESS", fields, true);
    }
  }
}

void QoeStreamBinder::onReconnecting(int32_t attempt) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Further calls during the same reconnect are ignored, so reconnectCount_ counts interruptions
  // and not single attempts.
  if (!session_ || reconnecting_) return;
  const int64_t now = nowMs();
  reconnecting_ = true;
  reconnectStartMs_ = now;
  reconnectCount_ += 1;
  tracker_.onReconnecting(now);
  // Without a positive attempt number from the caller, the count of interruptions stands in:
  // attempt 0 on the second interruption is reported as 2.
  const int64_t number = attempt > 0 ? attempt : reconnectCount_;
  QoeFieldList fields;
  fields.set("attempt", number);
  if (lastError_) {
    QoeErrorInfo copy = *lastError_;
    copy.ensureFailureId();
    copy.reconnectAttempt = number;
    // Keeps the error that led to the reconnect, so failLocked can still name it as the cause
    // after later errors have replaced lastError_.
    reconnectError_ = copy;
    fields.merge(copy.toFields(true));
  } else {
    reconnectError_.reset();
  }
  emitEvent("RECONNECT_START", fields, true);
}

// Reports the error and remembers it; only a terminal one ends the session. A non-terminal error
// stays in lastError_ as the likely cause of a later reconnect or failure.
void QoeStreamBinder::onError(int32_t code, const std::string& /*message*/, bool terminal) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  QoeErrorInfo error = classifyEngineError(code, sessionType_);
  error.ensureFailureId();
  lastError_ = error;
  emitEvent("ERROR", error.toFields(reconnecting_), true);
  if (terminal) failLocked();
}

void QoeStreamBinder::onStreamFailed() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  failLocked();
}

// Picks the failure to report, emits it and ends the session. A failed reconnect takes its details
// from the error that started it, or else from the latest one; outside a reconnect the last error
// is used as it is, and with none a generic state error is made, by direction.
void QoeStreamBinder::failLocked() {
  const bool hadError = lastError_.has_value();
  QoeErrorInfo failure;
  if (reconnecting_) {
    failure = classifyStateError("RECONNECT_FAILED", "");
    failure.mergeFrom(reconnectError_ ? &*reconnectError_ : (lastError_ ? &*lastError_ : nullptr));
  } else if (lastError_) {
    failure = *lastError_;
  } else if (isPush_) {
    failure = classifyStateError("INTERNAL_ERROR", "PUBLISH");
  } else {
    failure = classifyStateError("PLAYBACK_FAILED", "PLAYBACK");
  }
  failure.ensureFailureId();
  // Stored before the session ends, because summaryFailureLocked prefers it to lastError_ and
  // would otherwise miss the reconnect classification.
  terminalError_ = failure;
  reconnecting_ = false;
  reconnectError_.reset();
  tracker_.markFailed(nowMs());
  // With a remembered error the ERROR event has already gone out from onError, so it is emitted
  // here only when there was none.
  if (!hadError) emitEvent("ERROR", failure.toFields(false), true);
  emitEvent(isPush_ ? "PUSH_FAILED" : "PLAY_FAILED", failure.toFields(false), true);
  endSessionLocked("ERROR");
}

// Only the first frame of a session counts; its cost is kept for the summary as well. This applies
// to publishing too, whereas the first audio frame is ignored there.
void QoeStreamBinder::onFirstVideoFrame(int32_t width, int32_t height) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_ || firstVideoSeen_) return;
  const int64_t now = nowMs();
  firstVideoSeen_ = true;
  firstFrameCostMs_ = std::max<int64_t>(0, now - sessionStartMs_);
  tracker_.markRecovering();
  tracker_.markFlowing(now);
  QoeFieldList fields;
  fields.set("width", width);
  fields.set("height", height);
  fields.set("costMs", *firstFrameCostMs_);
  emitEvent("FIRST_VIDEO_FRAME", fields, true);
}

void QoeStreamBinder::onFirstAudioFrame() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_ || firstAudioSeen_ || isPush_) return;
  const int64_t now = nowMs();
  firstAudioSeen_ = true;
  tracker_.markRecovering();
  tracker_.markFlowing(now);
  QoeFieldList fields;
  fields.set("costMs", std::max<int64_t>(0, now - sessionStartMs_));
  emitEvent("FIRST_AUDIO_FRAME", fields, true);
}

void QoeStreamBinder::endSession(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  endSessionLocked(reason);
}

// A publisher's last window counts once it has connected, a player's once a first video or audio
// frame has arrived.
bool QoeStreamBinder::finalWindowConditionLocked() {
  return isPush_ ? connectedOnce_ : (firstVideoSeen_ || firstAudioSeen_);
}

QoeFieldList QoeStreamBinder::summaryFieldsLocked() {
  QoeFieldList fields;
  if (firstFrameCostMs_) fields.set("firstFrameCostMs", *firstFrameCostMs_);
  fields.set("reconnectCount", reconnectCount_);
  if (!isPush_) {
    fields.set("bufferingCountTotal", bufferingCountTotal_);
    fields.set("bufferingMsTotal", bufferingMsTotal_);
  }
  return fields;
}

// An error that did not end the session stays out of the summary unless the end reason is "ERROR",
// so a user stop after a passing error is not reported as a failure.
std::optional<QoeErrorInfo> QoeStreamBinder::summaryFailureLocked(const std::string& reason) {
  if (terminalError_) return terminalError_;
  if (reason == "ERROR" && lastError_) return lastError_;
  return std::nullopt;
}

void QoeStreamBinder::clearAfterEndLocked() {
  windowStartMs_ = 0;
  window_.reset();
  lastError_.reset();
  reconnectError_.reset();
  terminalError_.reset();
  reconnecting_ = false;
}

// Takes one periodic sample: updates codec labels when they change, turns cumulative counters into
// deltas, and adds the result to the current window, which it records when long enough.
void QoeStreamBinder::reportQoePeriodStats(const QoePeriodSample& sample) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  const int64_t now = nowMs();
  const std::string prefix = isPush_ ? "send" : "recv";
  if (!sample.videoCodec.empty() && !normalizeQoeCodecName(sample.videoCodec).empty()) {
    videoCodec_ = normalizeQoeCodecName(sample.videoCodec);
  }
  if (!sample.audioCodec.empty()) {
    const std::string audio = normalizeQoeCodecName(sample.audioCodec);
    if (!audio.empty() && audio != audioCodec_) {
      audioCodec_ = audio;
      session_->setBaseField("audioCodec", audio);
    }
  }
  // Only a known name replaces the stored one, so a sample without it keeps the label already
  // shown.
  if (isKnownCodecName(sample.codecImplementation)) codecImplementation_ = sample.codecImplementation;
  const std::string label = isKnownCodecName(codecImplementation_) ? codecRoleLabel(codecImplementation_, isPush_) : "";
  const std::string videoText = joinWithMiddleDot(videoCodec_, label);
  // The base field is set only when the combined text changes, not on every sample.
  if (!videoText.empty() && videoText != reportedVideoCodec_) {
    reportedVideoCodec_ = videoText;
    session_->setBaseField("videoCodec", videoText);
  }
  if (!isPush_) {
    decoderTelemetry_.report(session_.get(), sample.codecImplementation, sample.decoderFallbackReason,
                             sample.decodeStrategy);
  }
  // The deltas are taken before the early return below, so the baselines move on even while no
  // window is filled. Buffering of 1200 ms seen before the first frame is only a baseline; a next
  // reading of 1500 after it adds 300 to the total.
  const std::optional<double> videoFreeze = counterDelta(sample.videoFreezeMs, previousVideoFreezeMs_);
  const std::optional<double> audioFreeze = counterDelta(sample.audioFreezeMs, previousAudioFreezeMs_);
  const std::optional<double> buffering = counterDelta(sample.bufferingMs, previousBufferingMs_);
  const std::optional<double> bufferingCount = counterDelta(asDouble(sample.bufferingCount), previousBufferingCount_);
  if (!isPush_) {
    if (firstVideoSeen_ || firstAudioSeen_) {
      if (buffering) bufferingMsTotal_ += roundHalfUp(*buffering);
      if (bufferingCount) bufferingCountTotal_ += roundHalfUp(*bufferingCount);
    }
    if (sample.videoBitrateKbps || sample.audioBitrateKbps) tracker_.markFlowing(now);
    // Before a player's first frame there is nothing to measure, so a started window is thrown
    // away and the next usable sample opens a new one.
    if (!firstVideoSeen_ && !firstAudioSeen_) {
      windowStartMs_ = 0;
      window_.reset();
      return;
    }
  }
  QoeFieldList fields;
  auto integer = [&fields](const std::string& key, const std::optional<int32_t>& value) {
    if (value) fields.set(key, static_cast<int64_t>(*value));
  };
  integer(prefix + "VideoFps", sample.videoFps);
  integer(prefix + "VideoWidth", sample.videoWidth);
  integer(prefix + "VideoHeight", sample.videoHeight);
  integer(prefix + "VideoBitrateKbps", sample.videoBitrateKbps);
  integer(prefix + "AudioBitrateKbps", sample.audioBitrateKbps);
  if (sample.rttMs) fields.set("rttMs", roundHalfUp(*sample.rttMs));
  if (sample.lossPercent) fields.set(isPush_ ? "uplinkLoss" : "downlinkLoss", *sample.lossPercent);
  if (!isPush_) integer("downlinkJitterMs", sample.jitterMs);
  if (videoFreeze) fields.set("videoFreezeMs", roundHalfUp(*videoFreeze));
  if (audioFreeze) fields.set("audioFreezeMs", roundHalfUp(*audioFreeze));
  if (!isPush_) {
    integer("renderFps", sample.renderFps);
    integer("tcpSpeedKbps", sample.tcpSpeedKbps);
    if (buffering) fields.set("bufferingMs", roundHalfUp(*buffering));
    if (bufferingCount) fields.set("bufferingCount", roundHalfUp(*bufferingCount));
  }
  // Port, transport and source describe the remote address and are left out when it is unknown.
  if (!sample.mediaRemoteIp.empty()) {
    fields.set("mediaRemoteIp", sample.mediaRemoteIp);
    integer("mediaRemotePort", sample.mediaRemotePort);
    if (!sample.mediaTransport.empty()) fields.set("mediaTransport", sample.mediaTransport);
    fields.set("endpointSource", sample.endpointSource.empty() ? std::string("WEBRTC_ICE") : sample.endpointSource);
  }
  if (!sample.qualityLimitation.empty()) fields.set("qualityLimitation", sample.qualityLimitation);
  if (sample.appCpu) fields.set("appCpu", *sample.appCpu);
  if (sample.systemCpu) fields.set("systemCpu", *sample.systemCpu);
  if (sample.memoryMb) fields.set("memoryMb", roundHalfUp(*sample.memoryMb));
  if (sample.threadCount) fields.setCustom("threadCount", QoeValue(static_cast<int64_t>(*sample.threadCount)));
  if (!sample.networkType.empty()) fields.set("networkType", sample.networkType);
  fields.merge(tracker_.stateFields());

  const bool signal = (buffering && *buffering > 0) || (bufferingCount && *bufferingCount > 0);
  // A windowStartMs_ of 0 means that no window is open; this sample opens one and cannot close it
  // in the same call.
  if (windowStartMs_ == 0) {
    window_.add(fields, now, signal);
    windowStartMs_ = now;
    window_.begin(now);
    return;
  }
  window_.add(fields, now, true);
  // The sample sets the window length, with 1000 ms as the lower limit: 0 gives 1000 and 5000
  // stays 5000. The check runs only when a sample arrives, so a window can last longer than asked.
  const int64_t length = std::max<int64_t>(sample.windowMs, 1000);
  if (window_.elapsedMs(now) >= length) {
    std::optional<QoeFieldList> flushed = window_.flush(now, 0, false);
    windowStartMs_ = now;
    // The next window begins at the same instant this one is cut, whether or not the flush gave a
    // result, so no time falls between them.
    window_.begin(now);
    if (flushed) {
      flushed->merge(tracker_.snapshotFields(now));
      session_->recordSample(*flushed);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// VOD binder.

void QoeVodBinder::resetPerSessionLocked() {
  firstVideoSeen_ = false;
  firstAudioSeen_ = false;
  playStarted_ = false;
  mediaExpected_ = true;
  firstFrameCostMs_.reset();
  videoCodec_.clear();
  mediaInfoReported_ = false;
  audioCodecReported_ = false;
  videoWidth_.reset();
  videoHeight_.reset();
  videoFps_.reset();
  windowStartMs_ = 0;
  previousBufferingMs_.reset();
  previousBufferingCount_.reset();
  bufferingMsTotal_ = 0;
  bufferingCountTotal_ = 0;
  seekCount_ = 0;
  errorCount_ = 0;
  loopCount_ = 0;
  totalPlayedMs_ = 0;
  lastError_.reset();
  bufferingStartMs_.reset();
}

void QoeVodBinder::beginSession(const std::string& streamKey, const std::string& protocol) {
  std::lock_guard<std::mutex> lock(mutex_);
  QoeSessionConfig config;
  config.sessionType = QOE_VOD_PLAY;
  config.protocol = protocol.empty() ? "VOD_HTTP" : protocol;
  config.role = "audience";
  if (!streamKey.empty()) config.streamId = sanitizeStreamId(streamKey);
  config.networkType = 0;
  const int64_t now = nowMs();
  // Set before opening, so a session closed by the switch carries no position or duration in its
  // summary.
  endPositionMs_ = -1;
  endDurationMs_ = -1;
  if (!openSessionLocked(config)) return;
  sessionStartMs_ = now;
  emitEvent("PREPARE", {}, true);
}

// Serves both the first start and a resume after a pause; PLAY_START is emitted once per session,
// so a resume only reports that media is expected again.
void QoeVodBinder::onPlaying() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  const int64_t now = nowMs();
  if (!mediaExpected_) {
    mediaExpected_ = true;
    tracker_.setMediaExpected(true, now);
    // Starts with an empty window, so the paused time is not measured as playback.
    window_.reset();
    windowStartMs_ = 0;
    QoeFieldList fields;
    fields.set("mediaExpected", true);
    emitEvent("MEDIA_EXPECTATION_CHANGED", fields, true);
  }
  if (!playStarted_) {
    playStarted_ = true;
    lastError_.reset();
    tracker_.markRecovering();
    QoeFieldList fields;
    fields.set("costMs", std::max<int64_t>(0, now - sessionStartMs_));
    emitEvent("PLAY_START", fields, true);
  }
}

// Closes the running window early and stops expecting media. Repeated calls are ignored until
// onPlaying sets mediaExpected_ again.
void QoeVodBinder::onPaused() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_ || !mediaExpected_) return;
  const int64_t now = nowMs();
  // Downtime is read and the window flushed while media still counts as expected; the switch below
  // would otherwise change the state they describe.
  const QoeFieldList downtime = tracker_.downtimeFields(now);
  std::optional<QoeFieldList> flushed = window_.flush(now, 1000, true);
  if (flushed && firstVideoSeen_) {
    flushed->merge(downtime);
    session_->recordWindow(*flushed);
  }
  windowStartMs_ = 0;
  mediaExpected_ = false;
  tracker_.setMediaExpected(false, now);
  QoeFieldList fields;
  fields.set("mediaExpected", false);
  emitEvent("MEDIA_EXPECTATION_CHANGED", fields, true);
}

void QoeVodBinder::onFirstVideoFrame(int32_t width, int32_t height) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_ || firstVideoSeen_) return;
  const int64_t now = nowMs();
  firstVideoSeen_ = true;
  firstFrameCostMs_ = static_cast<int32_t>(std::max<int64_t>(0, now - sessionStartMs_));
  tracker_.markRecovering();
  tracker_.markFlowing(now);
  if (width > 0) videoWidth_ = width;
  if (height > 0) videoHeight_ = height;
  QoeFieldList fields;
  fields.set("width", width);
  fields.set("height", height);
  fields.set("costMs", *firstFrameCostMs_);
  emitEvent("FIRST_VIDEO_FRAME", fields, true);
}

void QoeVodBinder::onFirstAudioFrame() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_ || firstAudioSeen_) return;
  const int64_t now = nowMs();
  firstAudioSeen_ = true;
  tracker_.markRecovering();
  tracker_.markFlowing(now);
  QoeFieldList fields;
  fields.set("costMs", std::max<int64_t>(0, now - sessionStartMs_));
  emitEvent("FIRST_AUDIO_FRAME", fields, true);
}

void QoeVodBinder::onBufferingStart() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  bufferingStartMs_ = nowMs();
  emitEvent("BUFFERING_START", {}, true);
}

void QoeVodBinder::onBufferingEnd() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  // An end without a start still counts as one stall, with 0 ms. A start at 10000 and an end at
  // 10450 add 450.
  const int64_t d = bufferingStartMs_ ? std::max<int64_t>(0, nowMs() - *bufferingStartMs_) : 0;
  bufferingStartMs_.reset();
  bufferingMsTotal_ += d;
  bufferingCountTotal_ += 1;
  QoeFieldList fields;
  fields.set("durationMs", d);
  emitEvent("BUFFERING_END", fields, true);
}

void QoeVodBinder::onSeek(int64_t fromMs, int64_t toMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  seekCount_ += 1;
  QoeFieldList fields;
  fields.set("fromMs", fromMs);
  fields.set("toMs", toMs);
  emitEvent("SEEK", fields, false);
}

void QoeVodBinder::onLoopComplete(int64_t loopIndex, int64_t roundMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  // The caller's index replaces the count instead of raising it, while the played time of each
  // round is summed; a round of 0 or less adds nothing.
  loopCount_ = loopIndex;
  if (roundMs > 0) totalPlayedMs_ += roundMs;
  QoeFieldList fields;
  fields.set("loopIndex", loopIndex);
  if (roundMs > 0) fields.set("roundMs", roundMs);
  emitEvent("LOOP_ONCE_COMPLETE", fields, false);
}

// Unlike the stream binder, each error here is final: it is reported and then ends the session.
void QoeVodBinder::onError(int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  errorCount_ += 1;
  QoeErrorInfo error = classifyEngineError(code, QOE_VOD_PLAY);
  error.ensureFailureId();
  emitEvent("ERROR", error.toFields(false), true);
  failLocked(std::move(error));
}

void QoeVodBinder::onPlaybackFailed() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A failure report that follows onError stops here, since the session has already ended, so
  // PLAY_FAILED is not emitted twice.
  if (!session_) return;
  const bool hadError = lastError_.has_value();
  QoeErrorInfo failure = hadError ? *lastError_ : classifyStateError("PLAYBACK_FAILED", "PLAYBACK");
  failure.ensureFailureId();
  if (!hadError) emitEvent("ERROR", failure.toFields(false), true);
  failLocked(std::move(failure));
}

void QoeVodBinder::failLocked(QoeErrorInfo failure) {
  failure.ensureFailureId();
  // Must be set before the session ends, because the summary takes its failure from lastError_
  // when the reason is "ERROR".
  lastError_ = failure;
  tracker_.markFailed(nowMs());
  emitEvent("PLAY_FAILED", failure.toFields(false), true);
  endPositionMs_ = -1;
  endDurationMs_ = -1;
  endSessionLocked("ERROR");
}

// Can be called repeatedly until it returns true, which happens once a known video decoder has
// been reported. Until then codecs, size and frame rate are filled in as they become available;
// without a session it returns false.
bool QoeVodBinder::onMediaInfo(const QoeVodMediaInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return false;
  if (videoCodec_.empty() && !info.videoCodec.empty()) {
    videoCodec_ = info.videoCodec;
    session_->setBaseField("videoCodec", videoCodec_);
  }
  if (!audioCodecReported_ && !info.audioCodec.empty()) {
    audioCodecReported_ = true;
    session_->setBaseField("audioCodec", info.audioCodec);
  }
  if (info.width > 0) videoWidth_ = info.width;
  if (info.height > 0) videoHeight_ = info.height;
  if (info.fps > 0) videoFps_ = info.fps;
  const bool reportedBefore = mediaInfoReported_;
  decoderTelemetry_.report(session_.get(), info.videoDecoder, info.fallbackReason, info.decodeStrategy);
  if (!reportedBefore && isKnownCodecName(info.videoDecoder)) {
    mediaInfoReported_ = true;
    // Replaces the plain codec name set earlier with one that also names the decoder and the
    // reason for a fallback. This, the event and the log line happen once per session.
    std::string text = joinWithMiddleDot(videoCodec_, codecRoleLabel(info.videoDecoder, false));
    if (!info.fallbackReason.empty()) text += " [回退: " + info.fallbackReason + "]";
    session_->setBaseField("videoCodec", text);
    emitEvent("MEDIA_INFO", {}, true);
    RTC_LOG(LS_WARNING) << "[QoE] VOD media info: videoCodec=" << text << " audioCodec=" << info.audioCodec
                        << " videoDecoder=" << info.videoDecoder << " " << info.width << "x" << info.height << "@"
                        << info.fps;
  }
  return mediaInfoReported_;
}

void QoeVodBinder::endSession(const std::string& reason, int64_t positionMs, int64_t durationMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  // Stored before ending, because summaryFieldsLocked reads them; a negative value means unknown
  // and is left out of the summary.
  endPositionMs_ = positionMs;
  endDurationMs_ = durationMs;
  endSessionLocked(reason);
}

// A paused session has already recorded its part window in onPaused, so ending it then adds no
// further one.
bool QoeVodBinder::finalWindowConditionLocked() { return mediaExpected_ && firstVideoSeen_; }

QoeFieldList QoeVodBinder::summaryFieldsLocked() {
  QoeFieldList fields;
  if (firstFrameCostMs_) fields.set("firstFrameCostMs", *firstFrameCostMs_);
  fields.set("bufferingMsTotal", bufferingMsTotal_);
  fields.set("bufferingCountTotal", bufferingCountTotal_);
  fields.set("seekCount", seekCount_);
  fields.set("errorCount", errorCount_);
  if (endPositionMs_ >= 0) fields.set("playPositionMs", endPositionMs_);
  if (endDurationMs_ >= 0) fields.set("mediaDurationMs", endDurationMs_);
  if (loopCount_ > 0) {
    fields.set("loopCount", loopCount_);
    // Finished rounds plus the position in the current one: two rounds of 60000 ms and an end
    // position of 15000 give 135000. An unknown position adds 0.
    fields.set("totalPlayedMs", totalPlayedMs_ + (endPositionMs_ > 0 ? endPositionMs_ : 0));
  }
  return fields;
}

std::optional<QoeErrorInfo> QoeVodBinder::summaryFailureLocked(const std::string& reason) {
  if (reason == "ERROR" && lastError_) return lastError_;
  return std::nullopt;
}

void QoeVodBinder::addFailureExtrasLocked(const QoeErrorInfo& failure, QoeFieldList& fields) {
  fields.set("playErrorCode", failure.errorCode);
}

void QoeVodBinder::clearAfterEndLocked() {
  windowStartMs_ = 0;
  window_.reset();
  lastError_.reset();
  bufferingStartMs_.reset();
  mediaExpected_ = true;
  endPositionMs_ = -1;
  endDurationMs_ = -1;
}

// Adds one periodic sample to the current window. The counter deltas feed only the window fields;
// the session's buffering totals come from onBufferingStart and onBufferingEnd, so adding them
// here would count stalls twice.
void QoeVodBinder::reportVodPeriodStats(const QoeVodPeriodSample& sample) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return;
  const int64_t now = nowMs();
  const std::optional<double> buffering = counterDelta(sample.bufferingMs, previousBufferingMs_);
  const std::optional<double> bufferingCount = counterDelta(asDouble(sample.bufferingCount), previousBufferingCount_);
  if (sample.videoBitrateKbps || sample.audioBitrateKbps) tracker_.markFlowing(now);
  if (sample.videoWidth) videoWidth_ = sample.videoWidth;
  if (sample.videoHeight) videoHeight_ = sample.videoHeight;
  if (sample.videoFps) videoFps_ = sample.videoFps;
  // While paused or before the first frame the window is dropped, but the baselines above have
  // already moved on, so buffering from that time does not show up in the next window.
  if (!(mediaExpected_ && (firstVideoSeen_ || firstAudioSeen_))) {
    windowStartMs_ = 0;
    window_.reset();
    return;
  }
  QoeFieldList fields;
  // Size comes from the last known value, whether from a sample, the first frame or the media
  // info, so a sample without it still reports one.
  if (videoWidth_) fields.set("recvVideoWidth", *videoWidth_);
  if (videoHeight_) fields.set("recvVideoHeight", *videoHeight_);
  if (sample.videoFps) {
    fields.set("recvVideoFps", *sample.videoFps);
  } else if (videoFps_) {
    fields.set("recvVideoFps", *videoFps_);
  }
  if (sample.videoBitrateKbps) fields.set("recvVideoBitrateKbps", *sample.videoBitrateKbps);
  if (sample.audioBitrateKbps) fields.set("recvAudioBitrateKbps", *sample.audioBitrateKbps);
  if (buffering) fields.set("bufferingMs", roundHalfUp(*buffering));
  if (bufferingCount) fields.set("bufferingCount", roundHalfUp(*bufferingCount));
  if (sample.appCpu) fields.set("appCpu", *sample.appCpu);
  if (sample.systemCpu) fields.set("systemCpu", *sample.systemCpu);
  if (sample.memoryMb) fields.set("memoryMb", roundHalfUp(*sample.memoryMb));
  if (!sample.networkType.empty()) fields.set("networkType", sample.networkType);
  fields.merge(tracker_.stateFields());
  const bool signal = buffering && *buffering > 0;
  if (windowStartMs_ == 0) {
    window_.add(fields, now, signal);
    windowStartMs_ = now;
    window_.begin(now);
    return;
  }
  window_.add(fields, now, true);
  const int64_t length = std::max<int64_t>(sample.windowMs, 1000);
  if (window_.elapsedMs(now) >= length) {
    std::optional<QoeFieldList> flushed = window_.flush(now, 0, false);
    windowStartMs_ = now;
    window_.begin(now);
    // Full windows go out as samples with the tracker's snapshot, while windows cut short by a
    // pause or the end go through recordWindow with downtime fields.
    if (flushed) {
      flushed->merge(tracker_.snapshotFields(now));
      session_->recordSample(*flushed);
    }
  }
}

}  // namespace halvo::qoe
