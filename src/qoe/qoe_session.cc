/*
 * Turns what a media session reports into numbered records, judges startup and window quality, and
 * keeps the totals that period reports and the session end carry. QoeSessionManager creates a
 * session and emits its start record; events, samples and the end then go through emitRecordLocked
 * to a weakly held sink, with the session lock held throughout. QoeConnectionTracker measures
 * stalls, and QoeSampleAggregator folds many small samples into one. These two take the time as an
 * argument and lock nothing, so their callers must serialize access and pass times from one clock.
 */
#include "qoe/qoe_session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <utility>
#include <variant>

#include "rtc_base/logging.h"

namespace halvo::qoe {
namespace {

// Accepts integers and finite doubles and cuts towards zero, so 2.9 gives 2 and -2.9 gives -2.
// Text, booleans and null count as absent.
std::optional<int64_t> truncatedNumber(const QoeValue* value) {
  if (value == nullptr) return std::nullopt;
  if (const int64_t* i = std::get_if<int64_t>(value)) return *i;
  if (const double* d = std::get_if<double>(value)) {
    if (std::isfinite(*d)) return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

// Works on ASCII letters alone, so the result does not depend on the locale.
std::string upperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

bool isPushType(int32_t type) {
  return type == QOE_LIVE_PUSH || type == QOE_RTMP_PUSH || type == QOE_RTC_PUSH || type == QOE_RTC_PUBLISH;
}

// A window naming a peer describes one remote user. It is judged like others, but
// reportWindowLocked keeps it out of the session totals.
bool isPeerWindow(const QoeFieldList& fields) {
  const QoeValue* peer = fields.find("peerUserId");
  if (peer == nullptr) return false;
  const std::string* text = std::get_if<std::string>(peer);
  if (text == nullptr) return false;
  return text->find_first_not_of(" \t\r\n") != std::string::npos;
}

// nearbyint follows the current rounding mode, which by default sends ties to the even neighbour:
// 2.5 gives 2 and 3.5 gives 4.
int64_t roundHalfEven(double value) { return static_cast<int64_t>(std::nearbyint(value)); }

}  // namespace

// Builds a random version 4 UUID from two 64-bit draws. The third group is forced to start with 4,
// and the fourth with 8, 9, a or b: top bits 0xFFFF of b become 0xBFFF. The text has 36
// characters, which fits the buffer with its terminator.
std::string generateUuidString() {
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    const uint64_t seed = (static_cast<uint64_t>(device()) << 32) ^ device();
    return std::mt19937_64(seed);
  }();
  const uint64_t a = engine();
  const uint64_t b = engine();
  char text[40];
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>((a & 0x0FFF) | 0x4000),
                static_cast<unsigned>(((b >> 48) & 0x3FFF) | 0x8000),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return text;
}

std::optional<double> readNumericField(const QoeFieldList& fields, const std::string& key) {
  const QoeValue* value = fields.find(key);
  if (value == nullptr) return std::nullopt;
  if (const int64_t* i = std::get_if<int64_t>(value)) return static_cast<double>(*i);
  if (const double* d = std::get_if<double>(value)) {
    if (std::isfinite(*d)) return *d;
  }
  return std::nullopt;
}

QoeSession::QoeSession(std::string sessionId, QoeSessionConfig config, std::optional<std::string> userId,
                       std::optional<std::string> roomId, QoeDeviceInfo deviceInfo, int64_t monoStartMs,
                       std::shared_ptr<QoeClock> clock, std::weak_ptr<QoeRecordSink> sink,
                       const QoeQualityPolicy& policy)
    : sessionId_(std::move(sessionId)),
      config_(std::move(config)),
      userId_(std::move(userId)),
      roomId_(std::move(roomId)),
      deviceInfo_(std::move(deviceInfo)),
      monoStartMs_(monoStartMs),
      clock_(std::move(clock)),
      sink_(std::move(sink)),
      qualityPolicy_(sessionQualityPolicy(policy, config_.sessionType)) {
  // The wall clock is read once. Later timestamps add monotonic elapsed time to it, so a change of
  // the system time cannot move records within the session.
  wallStartMs_ = clock_->wallMs();
  // Lets the first period report cover the time since the session began.
  lastWindowEndTs_ = wallStartMs_;
  baseFields_ = baseFields();
}

QoeFieldList QoeSession::baseFields() const {
  QoeFieldList fields;
  // An unset option is written as an empty value instead of being skipped.
  auto text = [&fields](const char* key, const std::optional<std::string>& value) {
    fields.set(key, value ? QoeValue(*value) : QoeValue());
  };
  auto number = [&fields](const char* key, const std::optional<int32_t>& value) {
    fields.set(key, value ? QoeValue(static_cast<int64_t>(*value)) : QoeValue());
  };
  fields.set("protocol", config_.protocol);
  fields.set("role", config_.role);
  text("roomId", roomId_);
  text("userId", userId_);
  text("streamId", config_.streamId);
  text("callType", config_.callType);
  text("businessVhost", config_.businessVhost);
  text("mediaHost", config_.mediaHost);
  number("targetVideoFps", config_.targetVideoFps);
  number("targetVideoBitrateKbps", config_.targetVideoBitrateKbps);
  number("targetVideoWidth", config_.targetVideoWidth);
  number("targetVideoHeight", config_.targetVideoHeight);
  number("targetAudioBitrateKbps", config_.targetAudioBitrateKbps);
  text("videoCodec", config_.videoCodec);
  text("audioCodec", config_.audioCodec);
  fields.set("deviceModel", deviceInfo_.deviceModel);
  fields.set("deviceType", deviceInfo_.deviceType);
  fields.set("osVersion", deviceInfo_.osVersion);
  fields.set("cpuModel", deviceInfo_.cpuModel);
  fields.set("gpuModel", deviceInfo_.gpuModel);
  fields.set("networkType", qoeNetworkTypeName(config_.networkType));
  return fields;
}

// Never negative, even if the monotonic start lies ahead of the clock.
int64_t QoeSession::elapsedLocked() const { return std::max<int64_t>(0, clock_->monotonicMs() - monoStartMs_); }

// createSession calls this before it hands the session out, so the start record comes ahead of
// anything the caller reports.
void QoeSession::emitStart() {
  std::lock_guard<std::mutex> lock(mutex_);
  emitRecordLocked(QOE_SESSION_START, std::nullopt, baseFields_);
}

bool QoeSession::ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

// Call with mutex_ held. The steps depend on their order: base and caller fields first, then the
// window judgement, which updates the totals, and last the cumulative fields, which read them.
void QoeSession::emitRecordLocked(int32_t type, const std::optional<std::string>& eventType,
                                  const QoeFieldList& callerFields) {
  QoeFieldList fields;
  if (type == QOE_SESSION_START) {
    fields = callerFields;
  } else {
    fields = baseFields_;
    if (!callerFields.empty()) fields.merge(callerFields);
  }
  const int64_t elapsed = elapsedLocked();
  // Keeps the low 32 bits as a signed number, so it wraps to negative after 2147483647 ms, about
  // 24.8 days. record.ts and durationMs use the full value.
  fields.set("elapsedMs", static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(elapsed))));
  std::string network = qoeNetworkTypeName(config_.networkType);
  if (const QoeValue* own = fields.find("networkType")) {
    if (const std::string* text = std::get_if<std::string>(own)) network = *text;
  }
  // An unknown network leaves networkAvailable as the caller gave it, rather than claiming false.
  if (!network.empty() && network != "UNKNOWN") fields.set("networkAvailable", true);

  QoeRecord record;
  record.type = type;
  record.sessionId = sessionId_;
  // The number is taken and the record submitted under the same lock, so records reach the sink in
  // sequence order.
  record.seq = seq_.fetch_add(1);
  record.ts = wallStartMs_ + elapsed;
  if (type != QOE_EVENT) {
    fields.set("snapshotSchemaVersion", static_cast<int64_t>(1));
    fields.set("sessionStartTs", wallStartMs_);
  }
  appendStartupQualityFields(startupQuality_, startupCostMs_, startupQualityTs_, fields);
  // Period reports move the window end forward, so the next one starts where this one stopped.
  if (type == QOE_PERIOD_REPORT) reportWindowLocked(fields, record.ts, true);
  if (type == QOE_SESSION_END) {
    auto raise = [&fields](int64_t& total, const char* a, const char* b) {
      // The caller may bring its own total under either name. The largest is taken, not the sum,
      // since they measure the same session: 300 counted here and 500 given make 500.
      total = std::max({total, truncatedNumber(fields.find(a)).value_or(0), truncatedNumber(fields.find(b)).value_or(0)});
    };
    raise(bufferingMsTotal_, "cumulativeBufferingMs", "bufferingMsTotal");
    raise(audioFreezeMsTotal_, "cumulativeAudioFreezeMs", "audioFreezeMsTotal");
    raise(videoFreezeMsTotal_, "cumulativeVideoFreezeMs", "videoFreezeMsTotal");
    appendQualitySummaryFields(qualityReasons_, fields, true);
    fields.set("qualityRuleVersion", qualityRuleVersion(qualityPolicy_));
    fields.set("ruleDegraded", qualityPolicy_.policy.ruleDegraded);
  }
  if (type == QOE_PERIOD_REPORT || type == QOE_SESSION_END) {
    // Indexed by quality level, so the order must match the level values 0 to 3. The keys come out
    // as cumulativeGoodMs, cumulativeGoodCount and so on.
    static const char* const kNames[] = {"Good", "Fair", "Poor", "Bad"};
    for (int level = 0; level < 4; ++level) {
      fields.set(std::string("cumulative") + kNames[level] + "Ms", qualityDurationMs_[level]);
      fields.set(std::string("cumulative") + kNames[level] + "Count", qualityWindowCount_[level]);
    }
    fields.set("cumulativeBufferingMs", bufferingMsTotal_);
    fields.set("cumulativeAudioFreezeMs", audioFreezeMsTotal_);
    fields.set("cumulativeVideoFreezeMs", videoFreezeMsTotal_);
  }
  if (type == QOE_SESSION_END) {
    // Uses the same reading as record.ts, so durationMs equals ts minus sessionStartTs.
    fields.set("durationMs", elapsed);
    fields.set("summaryCompleteness", "COMPLETE");
    const QoeValue* reason = fields.find("endReason");
    // A missing, null or empty reason becomes UNKNOWN. A value that is not text counts as a
    // reason.
    const bool hasReason = reason != nullptr && !std::holds_alternative<std::monostate>(*reason) &&
                           !(std::holds_alternative<std::string>(*reason) && std::get<std::string>(*reason).empty());
    if (!hasReason) fields.set("endReason", "UNKNOWN");
  }
  record.sessionType = config_.sessionType;
  record.eventType = eventType;
  record.fields = std::move(fields);
  // If the sink is gone, the record is discarded here although its sequence number is used up.
  // submit runs with mutex_ held, so a sink must not call back into this session.
  if (const std::shared_ptr<QoeRecordSink> sink = sink_.lock()) sink->submit(record);
}

void QoeSession::recordEvent(const std::string& eventType, const QoeFieldList& fields) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) {
    RTC_LOG(LS_WARNING) << "[QoE] ignore event after session end: sessionId=" << sessionId_;
    return;
  }
  // Judged before emitting, so the event that settles the startup quality already carries it.
  applyStartupEventLocked(eventType, fields);
  emitRecordLocked(QOE_EVENT, eventType, fields);
}

void QoeSession::recordSample(const QoeFieldList& fields) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) {
    RTC_LOG(LS_WARNING) << "[QoE] ignore sample after session end: sessionId=" << sessionId_;
    return;
  }
  emitRecordLocked(QOE_PERIOD_REPORT, std::nullopt, fields);
}

// Affects records emitted from now on; those already submitted keep the old value.
void QoeSession::setBaseField(const std::string& key, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  baseFields_.set(key, text);
}

void QoeSession::setBaseValue(const std::string& key, const QoeValue& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  baseFields_.set(key, value);
}

// Adds a window to the totals without emitting a record. The window end stays put, so the next
// period report still reaches back to the previous one. Data passed both here and to recordSample
// is counted twice.
void QoeSession::recordWindow(const QoeFieldList& fields) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return;
  // The judgement writes its results into the list, so it works on a copy that is then thrown
  // away.
  QoeFieldList copy = fields;
  reportWindowLocked(copy, wallStartMs_ + elapsedLocked(), false);
}

void QoeSession::end(const std::string& reason, const QoeFieldList& fields) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return;
  // The first end wins. Later ends and windows are ignored silently, later events and samples with
  // a warning.
  ended_ = true;
  QoeFieldList list;
  list.set("durationMs", elapsedLocked());
  list.set("endReason", reason);
  list.merge(fields);
  emitRecordLocked(QOE_SESSION_END, std::nullopt, list);
}

// Settles the startup quality at most once, from the first frame or a failed play. Push sessions
// have none.
void QoeSession::applyStartupEventLocked(const std::string& eventType, const QoeFieldList& fields) {
  if (startupQuality_ || isPushType(config_.sessionType)) return;
  const std::string name = upperAscii(eventType);
  bool playStartFailed = false;
  if (name == "PLAY_FAILED") {
    playStartFailed = true;
  } else if (name != "FIRST_VIDEO_FRAME" && name != "FIRST_AUDIO_FRAME") {
    return;
  }
  std::optional<double> cost = readNumericField(fields, "startupCostMs");
  // costMs is a fallback, read when startupCostMs is missing or not a finite number.
  if (!cost) cost = readNumericField(fields, "costMs");
  const QoeQualityVerdict verdict = classifyStartupQuality(qualityPolicy_, cost, playStartFailed);
  // Leaves the startup quality open, so a later first-frame or failure event can still settle it.
  if (!verdict.eligible) return;
  startupQuality_ = verdict;
  startupCostMs_ = cost;
  startupQualityTs_ = wallStartMs_ + elapsedLocked();
  // The startup cost is the weight in the reason list: 850.6 counts as 850 ms, and a verdict
  // without a cost as 1 ms.
  addQualityReasonLocked(verdict, cost ? std::max<int64_t>(1, static_cast<int64_t>(*cost)) : 1, *startupQualityTs_);
}

// Call with mutex_ held. Judges one window, writes the result into fields and, unless it is a peer
// window, adds it to the session totals.
void QoeSession::reportWindowLocked(QoeFieldList& fields, int64_t ts, bool advanceWindow) {
  int64_t windowMs = 0;
  const std::optional<int64_t> given = truncatedNumber(fields.find("sampleWindowMs"));
  if (given && *given > 0) {
    windowMs = *given;
  } else {
    // Without a positive sampleWindowMs the window runs from the last end: 10000 to a ts of 15000
    // gives 5000. A given 2000 would start it at 13000 instead.
    windowMs = ts - lastWindowEndTs_;
  }
  // A repeated timestamp or one that went back would give zero or less, so the shortest window is
  // 1 ms.
  if (windowMs < 1) windowMs = 1;
  fields.set("windowDurationMs", windowMs);
  fields.set("windowEndTs", ts);
  fields.set("windowStartTs", ts - windowMs);
  const QoeWindowQuality q = classifyWindowQuality(qualityPolicy_, fields, windowMs);
  auto side = [&fields](const char* name, const QoeQualityVerdict& verdict) {
    // The level is written for an eligible verdict that has one. The reason and the eligible flag
    // are written either way, so a missing level can be explained.
    if (verdict.eligible && verdict.hasLevel) fields.set(std::string(name) + "Quality", qualityLevelName(verdict.level));
    fields.set(std::string(name) + "QualityReason", verdict.reason);
    fields.set(std::string(name) + "QualityEligible", verdict.eligible);
  };
  side("send", q.send);
  side("recv", q.recv);
  if (q.window.eligible && q.window.hasLevel) fields.set("windowQuality", qualityLevelName(q.window.level));
  fields.set("windowQualityReason", q.window.reason);
  fields.set("qualityEligible", q.window.eligible);
  fields.set("qualityExclusionReason", q.window.eligible ? std::string() : q.window.reason);
  fields.set("qualityRuleVersion", qualityRuleVersion(qualityPolicy_));
  fields.set("ruleDegraded", qualityPolicy_.policy.ruleDegraded);
  if (q.window.value) fields.set("windowQualityReasonValue", *q.window.value);
  if (q.window.threshold) fields.set("windowQualityReasonThreshold", *q.window.threshold);
  if (q.window.unit != QOE_UNIT_NONE) fields.set("windowQualityReasonUnit", qualityUnitName(q.window.unit));
  if (!isPeerWindow(fields)) {
    // The level is credited with the available time, not the whole window. With none available the
    // window adds neither time nor count.
    const int64_t available = availableWindowMs(fields, windowMs);
    if (q.window.eligible && q.window.hasLevel && available > 0) {
      qualityDurationMs_[q.window.level] += available;
      qualityWindowCount_[q.window.level] += 1;
      addQualityReasonLocked(q.window, available, ts);
    }
    // Missing, non-numeric and negative values add nothing. Each window is truncated on its own,
    // so two windows of 2.9 ms add 4, not 5.
    auto addTotal = [&fields](int64_t& total, const char* key) {
      const std::optional<int64_t> v = truncatedNumber(fields.find(key));
      if (v && *v > 0) total += *v;
    };
    addTotal(bufferingMsTotal_, "bufferingMs");
    addTotal(audioFreezeMsTotal_, "audioFreezeMs");
    addTotal(videoFreezeMsTotal_, "videoFreezeMs");
    if (advanceWindow) lastWindowEndTs_ = ts;
  }
  // Comes after the reasons are updated, so the summary includes this window.
  appendQualitySummaryFields(qualityReasons_, fields, false);
}

// Keeps one entry per pair of level and reason and adds further verdicts to it. Verdicts without a
// level are ignored.
void QoeSession::addQualityReasonLocked(const QoeQualityVerdict& verdict, int64_t durationMs, int64_t ts) {
  if (!verdict.eligible || !verdict.hasLevel) return;
  const int64_t d = std::max<int64_t>(1, durationMs);
  QoeQualityReasonEntry* line = nullptr;
  for (QoeQualityReasonEntry& entry : qualityReasons_) {
    if (entry.level == verdict.level && entry.reason == verdict.reason) {
      line = &entry;
      break;
    }
  }
  if (line == nullptr) {
    QoeQualityReasonEntry entry;
    entry.level = verdict.level;
    entry.reason = verdict.reason;
    entry.firstTs = ts;
    entry.lastTs = ts;
    qualityReasons_.push_back(entry);
    // Taken after push_back, which may move the entries.
    line = &qualityReasons_.back();
  }
  line->totalMs += d;
  line->count += 1;
  line->firstTs = std::min(line->firstTs, ts);
  line->lastTs = std::max(line->lastTs, ts);
  // The largest value is kept, along with the threshold and unit that belong to it: 120, 300, 200
  // leaves 300. Value, threshold and unit must change together.
  if (verdict.value && (!line->value || *verdict.value > *line->value)) {
    line->value = verdict.value;
    line->threshold = verdict.threshold;
    line->unit = verdict.unit;
  }
}

QoeSessionManager::QoeSessionManager(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = std::make_shared<SystemQoeClock>();
}

// User and room ids are filled in for RTC calls alone, from the config first and then from the
// defaults. Other session types leave both empty even if the config has them.
std::unique_ptr<QoeSession> QoeSessionManager::createSession(const QoeSessionConfig& config) {
  std::optional<std::string> userId;
  std::optional<std::string> roomId;
  if (config.sessionType == QOE_RTC_CALL) {
    userId = config.userId;
    if (!userId && options_.defaults != nullptr) userId = options_.defaults->defaultUserId();
    roomId = config.roomId;
    if (!roomId && options_.defaults != nullptr) roomId = options_.defaults->defaultRoomId();
  }
  const QoeQualityPolicy policy =
      options_.qualityPolicyProvider ? options_.qualityPolicyProvider() : defaultQoeQualityPolicy();
  const int64_t monoNow = options_.clock->monotonicMs();
  QoeDeviceInfo device = options_.deviceInfoProvider ? options_.deviceInfoProvider() : QoeDeviceInfo{};
  std::string id = options_.idGenerator ? options_.idGenerator() : generateUuidString();
  auto session = std::make_unique<QoeSession>(std::move(id), config, std::move(userId), std::move(roomId),
                                              std::move(device), monoNow, options_.clock, options_.sink, policy);
  session->emitStart();
  return session;
}

// Adds the running stall to the total; does nothing when no stall runs. A clock that went back
// adds zero rather than a negative time.
void QoeConnectionTracker::stopStall(int64_t now) {
  if (!stallRunning_) return;
  stallRunning_ = false;
  downtimeTotalMs_ += std::max<int64_t>(0, now - stallStartTs_);
  stallStartTs_ = 0;
}

// Overwrites the start of a stall that is already running, so callers that want to keep it must
// check stallRunning_ first.
void QoeConnectionTracker::startStall(int64_t now) {
  stallRunning_ = true;
  stallStartTs_ = now;
}

void QoeConnectionTracker::reset(bool mediaExpected) {
  *this = QoeConnectionTracker();
  // Must follow the assignment of the fresh tracker, which would otherwise overwrite it.
  mediaExpected_ = mediaExpected;
}

void QoeConnectionTracker::markConnectedIfConnecting() {
  if (connectionState_ == "CONNECTING") connectionState_ = "CONNECTED";
}

// Closes the stall, so time after a failure is not counted as downtime until a new stall starts.
void QoeConnectionTracker::markFailed(int64_t now) {
  stopStall(now);
  connectionState_ = "FAILED";
  mediaState_ = "STALLED";
}

// Returns a result when this call ended a stall, so a recovery is reported once and repeated calls
// give nothing.
std::optional<QoeConnectionTracker::FlowResult> QoeConnectionTracker::markFlowing(int64_t now) {
  connectionState_ = "CONNECTED";
  mediaState_ = "FLOWING";
  if (!stallRunning_) return std::nullopt;
  // Computed before stopStall clears the start: a stall begun at 1000 and ended at 3500 gives
  // 2500.
  const int64_t stall = std::max<int64_t>(0, now - stallStartTs_);
  stopStall(now);
  return FlowResult{connectionGeneration_, stall};
}

void QoeConnectionTracker::onReconnecting(int64_t now) {
  // Repeated notices within one outage neither raise the generation nor touch the stall clock.
  if (connectionState_ == "RECONNECTING" || connectionState_ == "RECOVERING") return;
  connectionGeneration_ += 1;
  connectionState_ = "RECONNECTING";
  mediaState_ = "STALLED";
  if (mediaExpected_) {
    // A running clock restarts, losing its open time.
    startStall(now);
  }
}

// Unlike onReconnecting, a start while RECOVERING counts as a new attempt and raises the
// generation.
void QoeConnectionTracker::onReconnectStart(int64_t now) {
  if (connectionState_ == "RECONNECTING") return;
  if (connectionState_ == "RECOVERING") {
    connectionGeneration_ += 1;
    connectionState_ = "RECONNECTING";
    mediaState_ = "STALLED";
    // The clock keeps running across attempts. With media expected, starts at 1000 and, after
    // recovering, at 4000, then media at 6000 give one stall of 5000 over two generations.
    if (mediaExpected_ && !stallRunning_) startStall(now);
    return;
  }
  connectionGeneration_ += 1;
  connectionState_ = "RECONNECTING";
  mediaState_ = "STALLED";
  if (mediaExpected_) startStall(now);
}

// The stall clock runs on, because media is not flowing yet.
void QoeConnectionTracker::markRecovering() {
  if (connectionState_ == "RECONNECTING") connectionState_ = "RECOVERING";
}

// Changes the media side alone; markFlowing also sets the connection to CONNECTED.
void QoeConnectionTracker::setMediaFlowing(bool flowing, int64_t now) {
  if (flowing) {
    mediaState_ = "FLOWING";
    stopStall(now);
  } else {
    mediaState_ = "STALLED";
    // Repeated reports of no media keep the first start, so the stall is measured from its
    // beginning.
    if (mediaExpected_ && !stallRunning_) startStall(now);
  }
}

// Returns whether the expectation changed.
bool QoeConnectionTracker::setMediaExpected(bool expected, int64_t now) {
  if (mediaExpected_ == expected) return false;
  if (expected) {
    mediaState_ = "STALLED";
    // In an outage already under way, the stall counts from now, since media was not expected
    // before.
    if (connectionState_ == "RECONNECTING" || connectionState_ == "RECOVERING") startStall(now);
    mediaExpected_ = true;
  } else {
    stopStall(now);
    mediaExpected_ = false;
  }
  return true;
}

// True while media has not arrived yet and no reconnect has happened. A running clock means a
// measured interruption instead.
bool QoeConnectionTracker::isInitialStall() const {
  return mediaState_ == "STALLED" && connectionGeneration_ == 0 && !stallRunning_;
}

QoeFieldList QoeConnectionTracker::stateFields() const {
  QoeFieldList fields;
  fields.set("connectionState", connectionState_);
  // mediaState_ itself is kept, so the real state shows again once media is expected.
  fields.set("mediaState", mediaExpected_ ? mediaState_ : std::string("NO_MEDIA_EXPECTED"));
  fields.set("connectionGeneration", connectionGeneration_);
  fields.set("mediaExpected", mediaExpected_);
  return fields;
}

// Reports the downtime since the previous call and so changes state. A stall begun at 1000 gives
// 2000 when asked at 3000 and then 1500 at 4500, though it is still open.
QoeFieldList QoeConnectionTracker::downtimeFields(int64_t now) {
  int64_t current = downtimeTotalMs_;
  if (stallRunning_) current += std::max<int64_t>(0, now - stallStartTs_);
  // Restarting a running clock can bring the total below what was already reported; this then
  // gives zero.
  const int64_t delta = std::max<int64_t>(0, current - downtimeReportedMs_);
  downtimeReportedMs_ = current;
  QoeFieldList fields;
  fields.set("mediaUnavailableMs", delta);
  fields.set("reconnectDowntimeMs", delta);
  return fields;
}

// Uses up the downtime delta, so a snapshot that is thrown away loses that downtime for later
// reports.
QoeFieldList QoeConnectionTracker::snapshotFields(int64_t now) {
  QoeFieldList fields = stateFields();
  fields.merge(downtimeFields(now));
  return fields;
}

bool hasMediaSignal(const QoeFieldList& fields) {
  if (const QoeValue* expected = fields.find("mediaExpected")) {
    // An explicit false outweighs measurements that may also be present.
    if (const bool* b = std::get_if<bool>(expected); b != nullptr && !*b) return false;
  }
  for (const char* key : {"rttMs", "uplinkLoss", "downlinkLoss", "audioFreezeMs", "videoFreezeMs", "bufferingMs"}) {
    const std::optional<double> v = readNumericField(fields, key);
    // Zero counts as a signal, since a measured 0 differs from a missing value. Negative values do
    // not.
    if (v && *v >= 0) return true;
  }
  return false;
}

// The first call fixes the start of the window; later ones change nothing until a reset.
void QoeSampleAggregator::begin(int64_t now) {
  if (started_) return;
  started_ = true;
  startTs_ = now;
}

int64_t QoeSampleAggregator::elapsedMs(int64_t now) const {
  return started_ ? std::max<int64_t>(0, now - startTs_) : 0;
}

// Merges one sample by key: freezes and counts are summed, round trip and loss keep their maximum,
// and the rest keep the latest value. bufferingMs 100 then 50 gives 150, and rttMs 40, 90, 60
// gives 90.
void QoeSampleAggregator::add(const QoeFieldList& fields, int64_t now, bool checkMedia) {
  begin(now);
  if (checkMedia && hasMediaSignal(fields)) mediaSeen_ = true;
  static const char* const kSummed[] = {"audioFreezeMs", "videoFreezeMs",      "bufferingMs",        "bufferingCount",
                                        "droppedFrames", "mediaUnavailableMs", "reconnectDowntimeMs"};
  static const char* const kMaximum[] = {"rttMs", "uplinkLoss", "downlinkLoss"};
  for (const QoeField& field : fields.fields()) {
    const bool summed = std::find_if(std::begin(kSummed), std::end(kSummed),
                                     [&](const char* k) { return field.key == k; }) != std::end(kSummed);
    const bool maximum = std::find_if(std::begin(kMaximum), std::end(kMaximum),
                                      [&](const char* k) { return field.key == k; }) != std::end(kMaximum);
    if (summed || maximum) {
      double v = 0;
      const bool isFloat = std::holds_alternative<double>(field.value);
      if (const int64_t* i = std::get_if<int64_t>(&field.value)) {
        v = static_cast<double>(*i);
      } else if (isFloat) {
        v = std::get<double>(field.value);
      } else {
        continue;
      }
      // Bad numbers are skipped one field at a time, so the rest of the sample still counts.
      if (!std::isfinite(v) || v < 0) continue;
      if (summed) {
        auto it = sums_.find(field.key);
        if (it == sums_.end()) {
          // The first value fixes the output type. Integer 10 followed by 2.5 sums to 12.5 and
          // leaves flush as 12; had a double come first, it would stay 12.5.
          sums_[field.key] = Sum{v, isFloat};
        } else {
          it->second.sum += v;
        }
      } else {
        auto it = maxima_.find(field.key);
        if (it != maxima_.end() && it->second >= v) continue;
        maxima_[field.key] = v;
        // Keeps the original value beside the double used for comparing, so an integer maximum is
        // output as an integer.
        maxValues_[field.key] = field.value;
      }
      continue;
    }
    // The length of a single sample does not hold for the merged window; flush writes the measured
    // one.
    if (field.key == "sampleWindowMs") continue;
    // A null does not erase a value seen earlier in the window.
    if (std::holds_alternative<std::monostate>(field.value)) continue;
    if (fields.isCustom(field.key)) {
      others_.setCustom(field.key, field.value);
    } else {
      others_.set(field.key, field.value);
    }
  }
}

// Returns the merged sample and clears the aggregator. The next window starts with the next begin
// or add, not at this flush.
std::optional<QoeFieldList> QoeSampleAggregator::flush(int64_t now, int64_t minWindowMs, bool mediaRequired) {
  if (!started_) return std::nullopt;
  const int64_t elapsed = std::max<int64_t>(0, now - startTs_);
  // A window that is too short or lacks required media is discarded, not carried into the next
  // one.
  if ((mediaRequired && !mediaSeen_) || elapsed < minWindowMs) {
    reset();
    return std::nullopt;
  }
  QoeFieldList out = others_;
  for (const auto& [key, sum] : sums_) {
    if (sum.isFloat) {
      out.set(key, sum.sum);
    } else {
      out.set(key, roundHalfEven(sum.sum));
    }
  }
  for (const auto& [key, value] : maxValues_) out.set(key, value);
  // At least 1, because reportWindowLocked ignores a window length of zero and would use its own
  // instead.
  out.set("sampleWindowMs", std::max<int64_t>(1, elapsed));
  reset();
  return out;
}

void QoeSampleAggregator::reset() { *this = QoeSampleAggregator(); }

}  // namespace halvo::qoe
