// The session thread of the WHEP puller: connects, watches the media, and reconnects or gives up.
#include <algorithm>

#include "internal/thread_name.h"
#include "rtc_base/logging.h"
#include "streaming/whep/whep_webrtc_session.h"

// Drives the whole life of a session from one blocking loop on its own thread. Each round starts
// the offer, waits for ICE and watches the media until something ends it; the loop then gives up
// with a FAILED state or tears the session down and goes round again. Connection results reach
// this thread through flags guarded by sessionMutex_, and its waits on sessionCv_ also end on a
// stop. Teardown resets those flags, so it has to run between two rounds. Retries are limited by a
// number of attempts or by a time window, depending on the configuration.
#define WHEP_LOG(sev) RTC_LOG(sev) << "WhepPuller: "

namespace halvo::internal {
namespace {

constexpr int64_t kNegotiationTimeoutMs = 15000;
constexpr int64_t kIceDisconnectLimitMs = 5000;
constexpr int64_t kNoMediaLimitMs = 10000;
// The audio-only count in mediaHealthWatch is in these ticks: 12 of them are about 3 seconds.
constexpr int64_t kHealthTickMs = 250;
// A connection that lasted at least this long gives back the full retry budget.
constexpr int64_t kBudgetRefundMs = 30000;
constexpr int64_t kWindowMs = 20 * 60 * 1000;

}  // namespace

void WhepPuller::sessionThreadMain() {
  setCurrentThreadName("whep_session");
  runSession();
  WHEP_LOG(LS_INFO) << ": session supervisor exited";
}

// Sleeps for the given time but wakes up on a stop. False means that a stop was requested, and
// callers are expected to return at once.
bool WhepPuller::waitMs(int64_t ms) {
  std::unique_lock<std::mutex> lock(sessionMutex_);
  clock_->waitFor(lock, sessionCv_, ms, [this] { return shouldStop_.load(); });
  return !shouldStop_.load();
}

bool WhepPuller::waitReconnectInterval() { return waitMs(reconnectIntervalMs()); }

void WhepPuller::raiseReconnect(bool active, int attempt, int maxAttempts, const std::string& text) {
  notifyReconnect(active, attempt, maxAttempts, "whep", videoAvailable_.load(), text);
}

// Returns true only if ICE connected and no failure was recorded. A stop also ends the wait, but
// is tested first so that it is not recorded as a failure.
bool WhepPuller::waitForNegotiation() {
  std::unique_lock<std::mutex> lock(sessionMutex_);
  const bool done = clock_->waitFor(lock, sessionCv_, kNegotiationTimeoutMs,
                                    [this] { return shouldStop_.load() || iceConnected_ || sessionFailed_; });
  if (shouldStop_.load()) return false;
  if (done) return iceConnected_ && !sessionFailed_;
  // A reason that is already there is kept, as it says more than the timeout does. Marking the
  // session failed here gives a timeout the same state as other failures.
  if (failureReason_.empty()) failureReason_ = "negotiation timed out after " + std::to_string(kNegotiationTimeoutMs) + "ms";
  sessionFailed_ = true;
  return false;
}

// Binds the slot again about every 500 ms until its source is live. It returns true at once if the
// timeout is below 1 or the server has no slot control. False stands for a timeout, a failed
// session or a stop alike.
bool WhepPuller::waitSlotLive(int slot, int timeoutMs) {
  if (timeoutMs < 1 || slotControlUnsupported_.load() || slot > kMaxSlots - 1 || slotLive_[slot].load()) return true;
  const int64_t start = clock_->nowMs();
  std::string stream, query;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stream = sessionStream_;
    query = sessionQuery_;
  }
  while (true) {
    {
      std::lock_guard<std::mutex> lock(sessionMutex_);
      if (shouldStop_.load() || sessionFailed_) return false;
    }
    // Tested between polls, so the total time can pass the limit by one pause and one bind
    // request.
    if (clock_->nowMs() - start >= timeoutMs) {
      WHEP_LOG(LS_ERROR) << ": slot " << slot << " stream=" << stream << " still not live after " << timeoutMs << "ms";
      return false;
    }
    if (!waitMs(500)) return false;
    if (slotControlUnsupported_.load()) return true;
    // This request is what refreshes slotLive_, from the header in the server's reply.
    bindSlot(slot, stream, query, nullptr, true);
    if (slotLive_[slot].load()) return true;
  }
}

// The order of steps matters. The flag and the abort come first so that the HTTP thread can finish
// and be joined, then the connection is closed, the server's resource deleted and the rest
// released. rtcMutex_ is not held during the DELETE, because that call blocks.
void WhepPuller::teardownSession() {
  WebRTCImpl* impl = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    impl = impl_.get();
  }
  if (impl == nullptr) return;
  impl->shuttingDown.store(true);
  impl->abortHttp();
  joinHttpThread();
  std::string resource;
  {
    std::lock_guard<std::mutex> lock(rtcMutex_);
    impl->closePeerConnectionForStop();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out under the lock, so a second teardown finds nothing to delete. With the URL empty,
    // bindSlot queues its bindings for the next session.
    resource.swap(resourceUrl_);
  }
  if (!resource.empty()) impl->deleteWhepResource(resource);
  {
    std::lock_guard<std::mutex> lock(rtcMutex_);
    impl->release();
  }
  std::lock_guard<std::mutex> lock(sessionMutex_);
  // The next round waits on these flags. A failure left over from this one would end
  // waitForNegotiation at once.
  iceConnected_ = false;
  sessionFailed_ = false;
  iceDisconnected_ = false;
  failureReason_.clear();
}

// Returns the reason why the session ended, or an empty string for a stop or a requested rebuild,
// which runSession tells apart by their flags. A recorded failure, a long ICE disconnect or a lack
// of all media ends the watch. Missing video alone only changes videoAvailable_ and the stall
// state.
std::string WhepPuller::mediaHealthWatch() {
  int64_t lastVideo = videoFramesReceived_.load();
  int64_t lastAudio = audioFramesReceived_.load();
  int64_t lastMediaTime = clock_->nowMs();
  bool haveCheckpoint = false;
  int64_t checkpointFrames = 0;
  int64_t checkpointTime = 0;
  int noFrameSeconds = 0;
  int frameSeconds = 0;
  int audioOnlyTicks = 0;
  int64_t disconnectedSince = -1;
  bool noMediaTimeout = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    noMediaTimeout = config_.noMediaTimeoutEnabled;
  }
  while (!shouldStop_.load()) {
    bool disconnected = false;
    {
      std::unique_lock<std::mutex> lock(sessionMutex_);
      clock_->waitFor(lock, sessionCv_, kHealthTickMs,
                      [this] { return shouldStop_.load() || sessionFailed_ || rebuildRequested_.load(); });
      if (shouldStop_.load()) return "";
      if (sessionFailed_) return failureReason_.empty() ? "session failed" : failureReason_;
      if (rebuildRequested_.load()) return "";
      disconnected = iceDisconnected_;
    }
    const int64_t now = clock_->nowMs();
    if (disconnected) {
      // A value of -1 means not disconnected. The first tick of a disconnect stores the time and a
      // recovery clears it, so short dropouts do not add up.
      if (disconnectedSince < 0) disconnectedSince = now;
      if (now - disconnectedSince >= kIceDisconnectLimitMs) {
        return "ICE disconnected for " + std::to_string(kIceDisconnectLimitMs) + "ms";
      }
    } else {
      disconnectedSince = -1;
    }
    const int64_t v = videoFramesReceived_.load();
    const int64_t a = audioFramesReceived_.load();
    // Counts ticks with new audio but no new video. A tick with neither leaves the count alone, so
    // the 12 ticks need not follow each other directly; only a new video frame sets it back to 0.
    if (a != lastAudio && v == lastVideo) {
      // exchange returns the old value, so the change is logged once and not on each further tick.
      if (++audioOnlyTicks >= 12 && videoAvailable_.exchange(false)) {
        WHEP_LOG(LS_INFO) << ": upstream video gone (audio still arriving) — video_available=false";
      }
    } else if (v != lastVideo) {
      audioOnlyTicks = 0;
      if (!videoAvailable_.exchange(true)) WHEP_LOG(LS_INFO) << ": upstream video back — video_available=true";
    }
    // Stall detection starts only when the frame count is above zero, so a session that has had no
    // video is not reported as stalled.
    if (!haveCheckpoint) {
      if (v > 0) {
        haveCheckpoint = true;
        checkpointFrames = v;
        checkpointTime = now;
      }
    } else if (now - checkpointTime >= 1000) {
      // Compares once per second. Three seconds in a row without a new frame raise the stall and
      // two in a row with frames clear it: after a checkpoint of 100, the samples 100, 100, 100
      // raise it, and 125, 150 then clear it.
      if (v == checkpointFrames) {
        frameSeconds = 0;
        ++noFrameSeconds;
        if (noFrameSeconds >= 3 && !stalled_.load()) {
          stalled_.store(true);
          notifyStallState(true, "no decoded video frame for " + std::to_string(noFrameSeconds) + "s");
        }
      } else {
        noFrameSeconds = 0;
        ++frameSeconds;
        if (frameSeconds >= 2 && stalled_.load()) {
          stalled_.store(false);
          notifyStallState(false, "decoded video frames for " + std::to_string(frameSeconds) + "s");
        }
      }
      checkpointFrames = v;
      checkpointTime = now;
    }
    // Either audio or video restarts the silence timer, so only the loss of both for 10000 ms ends
    // the session.
    if (v != lastVideo || a != lastAudio) {
      lastVideo = v;
      lastAudio = a;
      lastMediaTime = now;
    } else if (noMediaTimeout && now - lastMediaTime >= kNoMediaLimitMs) {
      return "no media for " + std::to_string(kNoMediaLimitMs) + "ms";
    }
  }
  return "";
}

// Returns on a stop or after a final failure. Each final failure ends a running stall, stores
// FAILED before posting it and then posts an error, so a listener that reads the state finds it up
// to date.
void WhepPuller::runSession() {
  std::string url;
  bool windowMode = false;
  bool sessionOnly = false;
  int sourceLiveTimeoutMs = 5000;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    url = url_;
    windowMode = config_.reconnectWindowMode;
    sessionOnly = config_.sessionOnly;
    sourceLiveTimeoutMs = config_.sourceLiveTimeoutMs;
  }
  lastReconnectActive = -1;
  lastReconnectAttempt = 0;
  lastVideoSizeKey = 0;
  postState(PullState::CONNECTING, "Connecting to " + whepUrlForLog(url));
  int attempt = 0;
  bool reconnecting = false;
  int64_t windowStart = clock_->nowMs();
  int64_t connectedAt = 0;
  bool connectedThisRound = false;
  int maxAttempts = 0;
  std::string lastReason;
  while (!shouldStop_.load()) {
    WebRTCImpl* impl = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      impl = impl_.get();
    }
    if (impl != nullptr) {
      std::lock_guard<std::mutex> lock(rtcMutex_);
      impl->createOfferAndConnect();
    }
    std::string reason;
    if (waitForNegotiation()) {
      if (reconnecting) raiseReconnect(false, attempt, windowMode ? 0 : reconnectCount(), "Reconnected");
      reconnecting = false;
      connectedAt = clock_->nowMs();
      connectedThisRound = true;
      // Recorded as a failure instead of leaving the loop, so that the health watch ends and the
      // usual retry path takes over.
      if (sessionOnly && !waitSlotLive(0, sourceLiveTimeoutMs)) markSessionFailed("source not live");
      reason = mediaHealthWatch();
      if (shouldStop_.load()) return;
      // A requested rebuild goes round the loop without reaching the retry accounting, so it costs
      // no attempt. exchange clears the request so that it is served once.
      if (rebuildRequested_.exchange(false)) {
        WHEP_LOG(LS_INFO) << ": [DEBUG] rebuilding session"
                          << " (does not spend reconnect budget)";
        teardownSession();
        if (shouldStop_.load()) return;
        state_.store(static_cast<int32_t>(PullState::CONNECTING));
        postState(PullState::CONNECTING, "Reconnecting");
        continue;
      }
      WHEP_LOG(LS_WARNING) << ": session ended: " << reason;
    }
    if (shouldStop_.load()) return;
    lastReason = reason;
    if (lastReason.empty()) {
      std::lock_guard<std::mutex> lock(sessionMutex_);
      lastReason = failureReason_;
    }
    if (lastReason.empty()) lastReason = "connection failed";
    const int64_t now = clock_->nowMs();
    // A long enough connection resets both the attempt count and the window. Shorter ones do not,
    // so a session that keeps dropping after a few seconds still runs out of retries. At attempt 0
    // the window starts with the first failure, not with the start of the thread.
    if (connectedThisRound && now - connectedAt >= kBudgetRefundMs) {
      attempt = 0;
      windowStart = now;
    } else if (attempt == 0) {
      windowStart = now;
    }
    connectedThisRound = false;

    const int status = lastHttpStatus_.load();
    // The status is that of the latest offer POST. These four end the session for good, while 0
    // for no reply, or a 5xx, goes on to the retry logic.
    if (status == 400 || status == 401 || status == 404 || status == 410) {
      WHEP_LOG(LS_ERROR) << ": WHEP rejected by server (HTTP " << status << "), not retrying: " << lastReason;
      if (reconnecting) raiseReconnect(false, attempt, maxAttempts, "Rejected by server");
      endStall("terminal failure");
      state_.store(static_cast<int32_t>(PullState::FAILED));
      postState(PullState::FAILED, "Rejected by server (HTTP " + std::to_string(status) + ")");
      StreamingError error;
      error.code = 9009;
      error.message = "WHEP rejected by server (HTTP " + std::to_string(status) + ")";
      postError(error);
      return;
    }
    bool exhausted = false;
    if (windowMode) {
      maxAttempts = 0;
      exhausted = now - windowStart >= kWindowMs;
      ++attempt;
    } else {
      maxAttempts = reconnectCount();
      // A count below 1 switches reconnecting off, so the first failure is final.
      if (maxAttempts < 1) {
        WHEP_LOG(LS_ERROR) << ": " << lastReason << ", reconnect disabled";
        endStall("terminal failure");
        state_.store(static_cast<int32_t>(PullState::FAILED));
        postState(PullState::FAILED, lastReason);
        StreamingError error;
        error.message = lastReason;
        postError(error);
        return;
      }
      ++attempt;
      // The attempt is counted before the test. With maxAttempts 3, the first three failures lead
      // to a retry, and the fourth gives 4 > 3 and ends the session.
      exhausted = attempt > maxAttempts;
    }
    if (exhausted) {
      if (windowMode) {
        // The counter already includes the attempt that will not be made, hence attempt - 1.
        WHEP_LOG(LS_ERROR) << ": reconnect "
                           << "window (20 min) exceeded after " << (attempt - 1) << " attempts"
                           << ", last reason: " << lastReason;
      } else {
        WHEP_LOG(LS_ERROR) << ": reconnect "
                           << "budget exhausted (" << maxAttempts << " attempts"
                           << ")"
                           << ", last reason: " << lastReason;
      }
      raiseReconnect(false, attempt, maxAttempts, "Max retries exceeded");
      endStall("terminal failure");
      state_.store(static_cast<int32_t>(PullState::FAILED));
      postState(PullState::FAILED, "Max retries exceeded");
      StreamingError error;
      error.code = 9008;
      error.message = windowMode ? "Reconnect window exceeded (20 min)"
                                 : "Max retries exceeded (" + std::to_string(maxAttempts) + " attempts)";
      postError(error);
      return;
    }
    // The state is stored once per outage, while the event below goes out for each attempt with
    // its new number.
    if (!reconnecting) {
      reconnecting = true;
      state_.store(static_cast<int32_t>(PullState::RECONNECTING));
    }
    postState(PullState::RECONNECTING, windowMode ? "Reconnecting (" + std::to_string(attempt) + ")"
                                                  : "Reconnecting (" + std::to_string(attempt) + "/" +
                                                        std::to_string(maxAttempts) + ")");
    raiseReconnect(true, attempt, maxAttempts, lastReason);
    // Comes after the notifications, because joining the HTTP thread and sending the DELETE can
    // block for a while.
    teardownSession();
    if (shouldStop_.load()) return;
    int64_t delay = 0;
    bool waited = true;
    if (windowMode) {
      // Attempt 1 waits 1000 ms, attempts 2 to 4 wait 4000, 8000 and 16000, and from attempt 5 on
      // 4000 << 3 = 32000 is cut to 30000. The inner min keeps the shift from growing with the
      // attempt count.
      delay = attempt == 1 ? 1000 : std::min<int64_t>(30000, 4000LL << std::min(attempt - 2, 3));
      waited = waitMs(delay);
    } else if (attempt > 1) {
      // With a limited number of attempts the first retry starts without a wait, and later ones
      // use the configured interval.
      delay = reconnectIntervalMs();
      waited = waitReconnectInterval();
    }
    if (!waited) return;
    WHEP_LOG(LS_WARNING) << ": execute reconnect attempt " << attempt
                         << (windowMode ? "" : "/" + std::to_string(maxAttempts)) << " (waited " << delay << "ms"
                         << (windowMode ? ", backoff" : "") << "), reason: " << lastReason;
  }
}

}  // namespace halvo::internal
