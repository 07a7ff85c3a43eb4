/*
 * Controls the life of a WHEP pull, from setting up the WebRTC side and its queues to stopping and
 * releasing them. A successful initialize must come before startPull, which resets the per-session
 * flags and then hands the work to a session thread. stopPull ends that session but keeps the
 * WebRTC side, so another startPull can follow, while release drops it and requires a new
 * initialize. The control methods wake the session thread by changing state under sessionMutex_
 * and notifying sessionCv_. Posted listener events pass through callbackQueue_ and are gated by
 * callbacksActive_.
 */
#include "streaming/whep/whep_puller.h"

#include <algorithm>
#include <utility>

#include "rtc_base/logging.h"
#include "runtime/executor.h"
#include "streaming/audio/audio_device_selection.h"
#include "streaming/whep/whep_webrtc_session.h"

#ifndef TOVRELA_WHEP_STUN_HOST
#define TOVRELA_WHEP_STUN_HOST "stun.l.google.com"
#endif

#define WHEP_LOG(sev) RTC_LOG(sev) << "WhepPuller: "

namespace halvo::internal {
namespace {

// Clamping happens in 64 bits before the cast, so the result fits an int as long as both bounds
// do.
int clampInt(int64_t value, int64_t low, int64_t high) {
  return static_cast<int>(std::min(std::max(value, low), high));
}

// Zero or a negative interval selects 4000 ms rather than the minimum. Other values are held to
// 3000..30000, so 1000 gives 3000 and 60000 gives 30000.
int64_t intervalPolicy(int64_t intervalMs) { return intervalMs <= 0 ? 4000 : std::clamp<int64_t>(intervalMs, 3000, 30000); }

}  // namespace

std::unique_ptr<IPuller> createWhepPuller() { return std::make_unique<WhepPuller>(); }

std::string WhepPuller::defaultStunHost() { return TOVRELA_WHEP_STUN_HOST; }

WhepPuller::WhepPuller() : WhepPuller(Options()) {}

WhepPuller::WhepPuller(Options options)
    : clock_(options.clock ? std::move(options.clock) : WhepClock::steady()), stunHost_(std::move(options.stunHost)) {
  for (auto& flag : slotAudioOff_) flag.store(false);
  for (auto& flag : slotVideoOff_) flag.store(false);
  for (auto& flag : slotLive_) flag.store(false);
}

WhepPuller::~WhepPuller() {
  release();
  // Tasks still queued are dropped; a running one finishes before its queue goes.
  for (std::shared_ptr<Executor>* member : {&callbackQueue_, &slotQueue_}) {
    // Moving the pointer out leaves the member null before the queue is stopped, and the local
    // reference keeps the queue alive until stop returns.
    std::shared_ptr<Executor> queue = std::move(*member);
    if (queue) queue->stop();
  }
}

void WhepPuller::postListenerEvent(std::function<void()> event) {
  std::shared_ptr<Executor> queue = callbackQueue_;
  // The flag is tested here and again when the task runs, so an event queued before release clears
  // the flag is skipped instead of reaching the listener afterwards.
  if (!queue || !callbacksActive_.load()) return;
  queue->post([this, event = std::move(event)]() mutable {
    if (callbacksActive_.load()) event();
  });
}

void WhepPuller::postState(PullState state, const std::string& message) {
  postListenerEvent([this, state, message] { notifyState(state, message); });
}

void WhepPuller::postError(const StreamingError& error) {
  postListenerEvent([this, error] { notifyError(error); });
}

void WhepPuller::markSessionFailed(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    // The first reason is kept: later failures of the same session are often consequences of it.
    // startPull clears it for the next session.
    if (failureReason_.empty()) failureReason_ = reason;
    sessionFailed_ = true;
  }
  sessionCv_.notify_all();
}

void WhepPuller::endStall(const std::string& why) {
  // The exchange lets just one caller see true, so the end of a stall is reported once even if
  // several paths end the session together.
  if (stalled_.exchange(false)) notifyStallState(false, "session ended: " + why);
}

std::shared_ptr<IPreviewPlayer> WhepPuller::slotPlayer(int slot) const {
  // Slot 0 and negative slots use the main preview player, so slotPlayers_[0] is not read here.
  // Slots from kMaxSlots up give null.
  if (slot <= 0) return std::atomic_load(&previewPlayer_);
  if (slot < kMaxSlots) return std::atomic_load(&slotPlayers_[slot]);
  return nullptr;
}

bool WhepPuller::initialize(const PullConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (initialized_.load()) return true;
  config_ = config;
  // The count stays in 1..kMaxSlots, so loops over it remain inside the per-slot arrays: 0 becomes
  // 1 and 50 becomes 34.
  slotCount_.store(std::clamp(config.slotCount, 1, kMaxSlots));
  if (!callbackQueue_) {
    callbackQueue_ = Executor::create("whep_cb", 0);
    if (callbackQueue_) callbackQueue_->start();
  }
  if (!slotQueue_) {
    slotQueue_ = Executor::create("whep_http", 0);
    if (slotQueue_) slotQueue_->start();
  }
  callbacksActive_.store(true);
  impl_ = std::make_unique<WebRTCImpl>(this);
  // On failure the queues stay in place, and the null checks above let a later initialize reuse
  // them.
  if (!impl_->initialize()) {
    WHEP_LOG(LS_ERROR) << ": Failed to initialize WebRTC";
    impl_.reset();
    return false;
  }
  initialized_.store(true);
  state_.store(static_cast<int32_t>(PullState::IDLE));
  std::string device;
  {
    std::lock_guard<std::mutex> deviceLock(deviceMutex_);
    // A new WebRTC side has no device applied yet, so the record of the previous one is cleared.
    // The chosen id itself survives release and is applied again below, after deviceMutex_ has
    // been dropped.
    playbackDeviceApplied_ = false;
    appliedPlaybackDeviceId_.clear();
    device = playbackDeviceId_;
  }
  if (!device.empty()) impl_->applyPlaybackDevice();
  WHEP_LOG(LS_INFO) << ": Initialized, protocol=WHEP";
  return true;
}

// For "/live/cam1/?a=1" the base becomes "/live/cam1", the stream "cam1", the query "a=1" and the
// session URL "/live/cam1?session=1". The original query is not part of the session URL.
bool WhepPuller::splitSessionUrl(const std::string& url, std::string* sessionUrl, std::string* stream,
                                 std::string* query) {
  const size_t mark = url.find('?');
  std::string base = mark == std::string::npos ? url : url.substr(0, mark);
  *query = mark == std::string::npos ? "" : url.substr(mark + 1);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const size_t slash = base.rfind('/');
  *stream = slash == std::string::npos ? base : base.substr(slash + 1);
  // Reached with an empty name when nothing precedes the '?' except slashes. The query has been
  // written by then, but sessionUrl is left untouched.
  if (stream->empty()) return false;
  *sessionUrl = base + "?session=1";
  return true;
}

bool WhepPuller::startPull(const std::string& url, const std::string&) {
  // A session thread that has ended by itself is still joinable. It must be joined before
  // sessionThread_ is assigned again, because assigning over a joinable std::thread terminates the
  // process.
  if (sessionThread_.joinable()) {
    WHEP_LOG(LS_WARNING) << ": startPull with a session already running"
                         << " — stopping it first";
    stopPull();
  }
  bool sessionOnly = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_.load() || !impl_) return false;
    url_ = url;
    sessionOnly = config_.sessionOnly;
  }
  shouldStop_.store(false);
  firstVideoReported_.store(false);
  firstAudioReported_.store(false);
  slotControlUnsupported_.store(false);
  for (auto& live : slotLive_) live.store(false);
  // Here url_ is replaced by the session URL, and the stream name travels separately as a
  // remembered binding of slot 0.
  if (sessionOnly) {
    std::string sessionUrl, stream, query;
    if (!splitSessionUrl(url, &sessionUrl, &stream, &query)) {
      WHEP_LOG(LS_ERROR) << ": sessionOnly: cannot split stream out of " << whepUrlForLog(url);
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sessionStream_ = stream;
      sessionQuery_ = query;
      url_ = sessionUrl;
    }
    WHEP_LOG(LS_INFO) << ": sessionOnly url=" << whepUrlForLog(sessionUrl) << " stream=" << stream;
    // Called with mutex_ released, since that mutex guards the bindings and is not recursive.
    bindSlot(0, stream, query, nullptr, true);
  }
  {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    iceConnected_ = false;
    sessionFailed_ = false;
    iceDisconnected_ = false;
    failureReason_.clear();
  }
  rebuildRequested_.store(false);
  state_.store(static_cast<int32_t>(PullState::CONNECTING));
  // Started last, so the new thread sees the cleared flags and the CONNECTING state rather than
  // leftovers of the previous session.
  sessionThread_ = std::thread([this] { sessionThreadMain(); });
  return true;
}

void WhepPuller::stopPull() {
  WHEP_LOG(LS_INFO) << ": stopPull start, state=" << state_.load();
  // Both conditions are needed: a session that has already reached STOPPED still runs through the
  // steps below.
  if (state_.load() == static_cast<int32_t>(PullState::IDLE) && !sessionThread_.joinable()) {
    WHEP_LOG(LS_INFO) << ": stopPull noop for idle session";
    return;
  }
  {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    // Although the flag is atomic, it is set under sessionMutex_ so that a waiter cannot test it,
    // miss the notification and then go to sleep.
    shouldStop_.store(true);
  }
  sessionCv_.notify_all();
  WebRTCImpl* impl = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the pointer is read under mutex_. Holding the lock across the joins below could
    // deadlock with a thread that needs it to finish.
    impl = impl_.get();
  }
  WHEP_LOG(LS_INFO) << ": stopPull marked shouldStop=true"
                    << ", negotiationJoinable=" << (sessionThread_.joinable() ? 1 : 0)
                    << ", httpJoinable=" << (httpThreadRunning() ? 1 : 0)
                    << ", webrtc=" << (impl != nullptr ? "ok" : "null");
  // Comes before the joins, which would otherwise have to wait for a pending request to end by
  // itself.
  if (impl != nullptr) impl->abortHttp();
  if (sessionThread_.joinable()) {
    WHEP_LOG(LS_INFO) << ": stopPull joining negotiationThread";
    sessionThread_.join();
  }
  if (httpThreadRunning()) {
    WHEP_LOG(LS_INFO) << ": stopPull joining httpThread";
    joinHttpThread();
  }
  if (impl != nullptr) {
    std::string resource;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The swap empties resourceUrl_, so a repeated stop does not delete the same resource twice,
      // and the request is made without holding mutex_.
      resource.swap(resourceUrl_);
    }
    if (!resource.empty()) impl->deleteWhepResource(resource);
  }
  // The main player is dropped on every full stop and has to be set again for the next pull.
  // Players of the other slots are kept.
  std::atomic_store(&previewPlayer_, std::shared_ptr<IPreviewPlayer>());
  if (impl != nullptr) {
    WHEP_LOG(LS_INFO) << ": stopPull calling closePeerConnectionForStop";
    // Keeps the close from overlapping with slot growth, which changes transceivers on the same
    // connection.
    std::lock_guard<std::mutex> lock(rtcMutex_);
    impl->closePeerConnectionForStop();
  }
  // An exchange a slot growth started meanwhile has dropped its work by now.
  joinHttpThread();
  endStall("stopped");
  state_.store(static_cast<int32_t>(PullState::STOPPED));
  WHEP_LOG(LS_INFO) << ": stopPull done";
}

bool WhepPuller::httpThreadRunning() {
  std::lock_guard<std::mutex> lock(httpThreadMutex_);
  return httpThread_.joinable();
}

void WhepPuller::joinHttpThread() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(httpThreadMutex_);
    // The HTTP thread may get here itself, and a thread cannot join itself, so it returns and
    // leaves the handle for a later caller.
    if (!httpThread_.joinable() || httpThread_.get_id() == std::this_thread::get_id()) return;
    thread = std::move(httpThread_);
  }
  // Joined outside httpThreadMutex_, so httpThreadRunning does not block for the length of an
  // exchange.
  thread.join();
}

void WhepPuller::startHttpThread(std::function<void()> work) {
  joinHttpThread();
  std::lock_guard<std::mutex> lock(httpThreadMutex_);
  httpThread_ = std::thread(std::move(work));
}

void WhepPuller::release() {
  WHEP_LOG(LS_INFO) << ": release start";
  stopPull();
  std::unique_ptr<WebRTCImpl> impl;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // From here on setVolume, setMuted and setPlaybackDevice find impl_ null and skip the WebRTC
    // side. The object itself lives on in the local pointer until the queues have been flushed.
    impl = std::move(impl_);
  }
  // Cleared before the flush, so that events still queued run through without calling the
  // listener.
  callbacksActive_.store(false);
  // A slot task may be using the WebRTC side: let it finish first.
  if (callbackQueue_) callbackQueue_->flush();
  if (slotQueue_) slotQueue_->flush();
  if (impl) {
    std::lock_guard<std::mutex> lock(rtcMutex_);
    impl->release();
    impl.reset();
  }
  std::atomic_store(&previewPlayer_, std::shared_ptr<IPreviewPlayer>());
  initialized_.store(false);
  // Back in IDLE with no session thread, a second release, such as the one in the destructor,
  // passes stopPull as a no-op.
  state_.store(static_cast<int32_t>(PullState::IDLE));
  WHEP_LOG(LS_INFO) << ": Released";
}

bool WhepPuller::isPlaying() const { return state() == PullState::PLAYING; }

PullState WhepPuller::state() const { return static_cast<PullState>(state_.load()); }

void WhepPuller::setPreviewPlayer(std::shared_ptr<IPreviewPlayer> player) {
  std::atomic_store(&previewPlayer_, std::move(player));
}

void WhepPuller::setVolume(float volume) {
  volume_.store(std::clamp(volume, 0.0f, 1.0f));
  std::lock_guard<std::mutex> lock(mutex_);
  if (impl_) impl_->applyVolume();
}

void WhepPuller::setMuted(bool muted) {
  muted_.store(muted);
  for (int slot = 0; slot < slotCount_.load(); ++slot) {
    // Taken anew for each slot, so other operations can get in between, and impl_ has to be
    // checked again every time.
    std::lock_guard<std::mutex> lock(mutex_);
    if (impl_ && impl_->signalingThread) impl_->applySlotAudioEnabled(slot);
  }
}

int WhepPuller::setPlaybackDevice(const std::string& deviceId) {
  // An empty id skips the existence check and is stored as no explicit choice; initialize then
  // applies no device.
  if (!deviceId.empty() && !audioDeviceExists(deviceId, false)) {
    WHEP_LOG(LS_ERROR) << ": setPlaybackDevice: unknown device id \"" << deviceId << "\"";
    return -1;
  }
  std::string old;
  {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    old = playbackDeviceId_;
    // Stored before applying because applyPlaybackDevice takes no argument. A nonzero result puts
    // the old id back; without impl_ the id is just kept for initialize, and 0 is returned.
    playbackDeviceId_ = deviceId;
  }
  int result = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (impl_) result = impl_->applyPlaybackDevice();
  }
  if (result != 0) {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    playbackDeviceId_ = old;
  }
  return result;
}

void WhepPuller::debugTriggerRebuild() {
  const PullState current = state();
  // In other states the request is dropped, not saved for later; startPull also clears the flag.
  if (current == PullState::BUFFERING || current == PullState::PLAYING) {
    {
      std::lock_guard<std::mutex> lock(sessionMutex_);
      rebuildRequested_.store(true);
    }
    sessionCv_.notify_all();
    WHEP_LOG(LS_INFO) << ": [DEBUG] manual rebuild requested"
                      << " (does not spend reconnect budget)";
    return;
  }
  WHEP_LOG(LS_INFO) << ": debugTriggerRebuild ignored, state=" << pullStateName(static_cast<int>(current));
}

void WhepPuller::setReconnectPolicy(int attempts, int64_t intervalMs) {
  const int64_t interval = intervalPolicy(intervalMs);
  const int clamped = clampInt(attempts, 0, 30);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The overrides take precedence over the config and outlast later initialize calls, which do
    // not reset them. Attempts of 50 are stored as 30, and an interval of 0 as 4000 ms.
    reconnectAttemptsOverride_ = clamped;
    reconnectIntervalOverrideMs_ = interval;
  }
  WHEP_LOG(LS_INFO) << ": reconnect policy = " << clamped << " attempts / " << interval << "ms"
                    << (clamped != attempts || interval != intervalMs ? " (clamped)" : "");
}

int WhepPuller::reconnectCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // An override of 0 is valid and means no attempts; -1 marks that none was set, in which case the
  // configured value gets the same 0..30 limit.
  if (reconnectAttemptsOverride_ >= 0) return reconnectAttemptsOverride_;
  return clampInt(config_.reconnectAttempts, 0, 30);
}

int64_t WhepPuller::reconnectIntervalMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reconnectIntervalOverrideMs_ >= 0) return reconnectIntervalOverrideMs_;
  return intervalPolicy(config_.reconnectIntervalMs);
}

StreamingStats WhepPuller::stats() const {
  std::lock_guard<std::mutex> lock(statsMutex_);
  return sessionStats_;
}

}  // namespace halvo::internal
