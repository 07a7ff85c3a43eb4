// RtmpPuller: construction, the session thread with its reconnect policy, stop and the stall
// detector.
#include "streaming/pull/rtmp_puller.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <utility>

extern "C" {
#include <libavformat/avformat.h>
}

#include "internal/thread_name.h"
#include "rtc_base/logging.h"
#include "streaming/ffmpeg_log.h"

#define PULL_LOG(sev) RTC_LOG(sev) << "RtmpPuller: "

namespace halvo::internal {
namespace {

// Nanoseconds on the monotonic clock. Only differences between two readings mean anything, and
// they stay right when the wall clock is adjusted.
int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void setUpFfmpegOnce() {
  installFfmpegLog();
  // The static flag limits network setup to one run per process, however many pullers are
  // constructed and on whichever threads. The log installation above it sits outside the flag and
  // runs for each construction.
  static std::once_flag once;
  std::call_once(once, [] {
    avformat_network_init();
    // The process timer resolution needs no raising here: sleeps are already fine-grained.
    RTC_LOG(LS_INFO) << "FFmpeg initialized, av_log redirected to RTC_LOG (level=WARNING)";
  });
}

// Returns 0 to 15, or -1 for anything that is not a hex digit, so the caller can tell a broken
// escape from the value zero.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes and leaves everything else as it is, including a plus sign. "a%20b"
// becomes "a b", while "%zz" and a cut-off "%4" at the end are copied through unchanged instead of
// being rejected.
std::string percentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hexDigit(text[i + 1]);
      const int low = hexDigit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits; the loop's own increment then steps past the percent sign's
        // position.
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string ffmpegErrorText(int code) {
  char text[256] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

}  // namespace

std::string urlForLog(const std::string& url) {
  const size_t query = url.find('?');
  return query == std::string::npos ? url : url.substr(0, query);
}

std::string fileUrlToLocalPath(const std::string& url) {
  if (url.size() < 5) return url;
  std::string head = url.substr(0, 5);
  // The scheme is compared without regard to case. The cast to unsigned char is needed because
  // tolower is undefined for negative char values.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head != "file:") return url;
  std::string rest = url.substr(5);
  if (rest.rfind("//", 0) != 0) return percentDecode(rest);
  rest = rest.substr(2);
  const size_t slash = rest.find('/');
  const std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
  std::string result;
  if (authority.size() >= 2 && authority[1] == ':' && std::isalpha(static_cast<unsigned char>(authority[0]))) {
    result = authority + path;
  } else if (authority.empty() || authority == "localhost") {
    result = path;
    // "/C:/v.mp4" has its colon at index 2; the leading slash belongs to the URL syntax and is
    // dropped. A path without a drive letter, such as "/home/v.mp4", keeps its slash.
    if (result.size() > 2 && result[2] == ':' && std::isalpha(static_cast<unsigned char>(result[1]))) {
      result = result.substr(1);
    }
  } else {
    // Any other authority is taken as a server name and gives a network path written with
    // backslashes.
    result = "//" + authority + path;
    std::replace(result.begin(), result.end(), '/', '\\');
  }
  return percentDecode(result);
}

RtmpPuller::RtmpPuller() : audioClock_(std::make_shared<PlaybackClock>()) {
  setUpFfmpegOnce();
}

RtmpPuller::~RtmpPuller() {
  // Both threads capture this, so they must be joined before any member goes away. The call comes
  // before controlMutex_ is taken, as it does in release().
  stopPull();
  {
    std::lock_guard<std::mutex> lock(controlMutex_);
    {
      std::unique_lock<std::shared_mutex> playerLock(previewMutex_);
      previewPlayer_.reset();
    }
    initialized_ = false;
    state_.store(static_cast<int>(PullState::IDLE));
  }
  PULL_LOG(LS_INFO) << "Released";
  platformDecoder_.reset();
}

bool RtmpPuller::initialize(const PullConfig& config) {
  std::lock_guard<std::mutex> lock(controlMutex_);
  // A second call reports success but keeps the first configuration; the new one takes effect only
  // after release().
  if (initialized_) {
    PULL_LOG(LS_WARNING) << "Already initialized";
    return true;
  }
  config_ = config;
  initialized_ = true;
  state_.store(static_cast<int>(PullState::IDLE));
  PULL_LOG(LS_INFO) << "Initialized, protocol=RTMP, retryCount=" << reconnectCount()
                    << ", retryDelay=" << reconnectIntervalMs() << "ms";
  return true;
}

void RtmpPuller::release() {
  stopPull();
  std::lock_guard<std::mutex> lock(controlMutex_);
  {
    // The exclusive lock keeps the player from being dropped while another thread holds
    // previewMutex_ to reach it.
    std::unique_lock<std::shared_mutex> playerLock(previewMutex_);
    previewPlayer_.reset();
  }
  initialized_ = false;
  state_.store(static_cast<int>(PullState::IDLE));
  PULL_LOG(LS_INFO) << "Released";
}

// Resets the per-session state under controlMutex_ and then starts the refresh and session
// threads. A true result means only that the threads were started; whether the source opens is
// reported later through the notifications.
bool RtmpPuller::startPull(const std::string& url, const std::string& tcUrl) {
  {
    std::lock_guard<std::mutex> lock(controlMutex_);
    if (!initialized_) {
      PULL_LOG(LS_ERROR) << "Not initialized";
      StreamingError error;
      error.message = "Not initialized";
      notifyError(error);
      return false;
    }
    const PullState current = state();
    if (current == PullState::CONNECTING || current == PullState::BUFFERING ||
        current == PullState::PLAYING) {
      PULL_LOG(LS_WARNING) << "Already playing or connecting";
      return false;
    }
    // A session still running (reconnecting, paused) or one that ended by itself still has threads
    // to join: a start without stopPull first is refused rather than overwriting them.
    if (sessionThread_.joinable() || refreshThread_.joinable()) {
      PULL_LOG(LS_WARNING) << "startPull refused: the previous session was not stopped (call stopPull first)";
      return false;
    }
    url_ = fileUrlToLocalPath(url);
    if (url_ != url) PULL_LOG(LS_INFO) << "file:// URL -> local path: " << url_;
    tcUrl_ = tcUrl;

    // These resets need no coordination with the worker threads, because the joinable check above
    // proves that the previous pair has been joined. A new per-session field belongs in this
    // block, or its old value leaks into the next session.
    stopRequested_.store(false);
    liveReconnectAttempts_.store(0);
    lastReconnectActive = -1;
    lastReconnectAttempt = 0;
    lastVideoSizeKey = 0;
    firstVideoDelivered_.store(false);
    firstAudioDelivered_.store(false);
    overflowNotified_.store(false);
    earlyDropRun_ = 0;
    {
      // stateMutex_ is taken inside controlMutex_ here. Keep that nesting order everywhere, since
      // the reverse order elsewhere could deadlock.
      std::lock_guard<std::mutex> stateLock(stateMutex_);
      phase_ = 1;
      resumeState_ = PullState::CONNECTING;
      paused_.store(false);
    }
    videoGate_.store(false);
    audioGate_.store(false);
    seeking_.store(false);
    seekRequested_.store(false);
    stepRequested_.store(false);
    seekTargetMs_.store(-1);
    // NAN compares false against every number, so no timestamp can match a target that has not
    // been set.
    accurateTargetSec_.store(NAN);
    accurateSerialVideo_.store(-1);
    accurateSerialAudio_.store(-1);
    seekCompleteSerial_.store(-1);
    videoDecoderSerial_.store(-1);
    audioDecoderSerial_.store(-1);
    seekReopenRequested_.store(false);
    lastSeekMs_ = -1;
    packetsSinceSeek_.store(-1);
    seekReopenAttempts_ = 0;
    loopRounds_.store(0);
    reopenRequested_.store(false);
    reopenMode_.store(false);
    loopUnavailable_.store(false);
    catchUpStopRequested_.store(false);
    appControlsRate_ = false;
    catching_.store(false);
    stallReported_.store(false);
    watchdogLastCount_ = -1;
    watchdogSilentSeconds_ = 0;
    watchdogMovingSeconds_ = 0;
    durationMs_.store(-1);
    endedAtMs_.store(-1);
    startOffsetMs_.store(0);
    bytesReceived_.store(0);
    stallArmed_.store(false);
    stallAbort_.store(false);
    endOfInput_.store(false);
    frameTimer_ = 0.0;
    // The clocks start at the effective rate rather than at 1.0, so a speed chosen before the
    // start applies from the first frame.
    clockInit(*audioClock_, effectiveRate_.load());
    clockInit(videoClock_, effectiveRate_.load());
    pausedAt_ = 0.0;
    totalPausedTime_.store(0.0);
    pendingFrameTimerShift_.store(0.0);
    lastVideoClockUpdate_.store(0.0);
    paceAnchored_ = false;
    tempoStage_.reset();
    resetClocks();
    if (std::shared_ptr<IPreviewPlayer> player = previewPlayer()) {
      player->setAudibleClockCallback(makeAudioClockCallback());
    }
  }
  refreshThread_ = std::thread([this] { videoRefreshLoop(); });
  sessionThread_ = std::thread([this] { sessionLoop(); });
  return true;
}

// Raises the stop flag, wakes whatever may be sleeping, joins both threads, and only then clears
// the queues, clocks and media they were using. It must not be called from the session or refresh
// thread, because a thread cannot join itself. With no session running the joins are skipped.
void RtmpPuller::stopPull() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    stopRequested_.store(true);
    phase_ = 0;
    paused_.store(false);
  }
  stepRequested_.store(false);
  videoGate_.store(false);
  audioGate_.store(false);
  seekRequested_.store(false);
  seeking_.store(false);
  {
    // The empty lock scope is deliberate. A waiter that has tested its condition but not yet gone
    // to sleep still holds the mutex, so passing through it ensures that the notify below is not
    // lost. The same applies to refreshMutex_.
    std::lock_guard<std::mutex> lock(pauseMutex_);
  }
  pauseCondition_.notify_all();
  {
    std::lock_guard<std::mutex> lock(refreshMutex_);
  }
  refreshCondition_.notify_all();
  pictureQueueWake();
  // Aborting the queues releases threads blocked on them; without this the joins below could wait
  // forever.
  packetQueueAbort(videoQueue_);
  packetQueueAbort(audioQueue_);
  if (sessionThread_.joinable()) sessionThread_.join();
  if (refreshThread_.joinable()) refreshThread_.join();
  // Resetting is left until after the joins, when no worker thread can still be using the queues.
  packetQueueReset(videoQueue_);
  packetQueueReset(audioQueue_);
  clearPictureQueue();
  frameTimer_ = 0.0;
  resetClocks();
  closeMedia();
}

// Stores a policy that overrides the one in the configuration, even while a session runs, since
// both values are atomic and are read again for each attempt. Attempts are held to 0 to 30. An
// interval of 0 or less becomes 4000 ms, 1000 becomes 3000 and 60000 becomes 30000.
void RtmpPuller::setReconnectPolicy(int attempts, int64_t intervalMs) {
  const int clampedAttempts = std::clamp(attempts, 0, 30);
  const int64_t interval = intervalMs <= 0 ? 4000 : std::clamp<int64_t>(intervalMs, 3000, 30000);
  policyAttempts_.store(clampedAttempts);
  policyIntervalMs_.store(interval);
  PULL_LOG(LS_INFO) << "reconnect policy = " << clampedAttempts << " attempts / " << interval << "ms"
                    << ((clampedAttempts != attempts || interval != intervalMs) ? " (clamped)" : "");
}

int RtmpPuller::reconnectCount() const {
  const int policy = policyAttempts_.load();
  // A negative stored value means no policy is set and the configuration decides. Zero is a real
  // policy and means no reconnecting.
  if (policy >= 0) return policy;
  return std::clamp(config_.reconnectAttempts, 0, 30);
}

int64_t RtmpPuller::reconnectIntervalMs() const {
  const int64_t policy = policyIntervalMs_.load();
  if (policy >= 0) return policy;
  const int64_t configured = config_.reconnectIntervalMs;
  return configured <= 0 ? 4000 : std::clamp<int64_t>(configured, 3000, 30000);
}

// Remembers a start position for the next successful open, where sessionLoop takes it exactly
// once. Zero or less cancels a pending position.
void RtmpPuller::setStartPositionMs(int64_t positionMs) {
  if (positionMs <= 0) {
    pendingStartMs_.store(-1);
    PULL_LOG(LS_INFO) << "start position = beginning";
    return;
  }
  pendingStartMs_.store(positionMs);
  PULL_LOG(LS_INFO) << "start position = " << positionMs << "ms";
}

void RtmpPuller::debugTriggerRebuild() {
  const PullState current = state();
  if (current != PullState::BUFFERING && current != PullState::PLAYING && current != PullState::PAUSED) {
    PULL_LOG(LS_WARNING) << "debugTriggerRebuild ignored, state=" << pullStateName(static_cast<int>(current));
    return;
  }
  const int64_t position = positionMs();
  // The position is saved before the flag is raised, because the session thread reads it as soon
  // as it sees the request. A position below 1 ms is stored as -1, meaning nothing to resume.
  resumeMs_.store(position >= 1 ? position : -1);
  rebuildRequested_.store(true);
  PULL_LOG(LS_WARNING) << "[DEBUG] manual rebuild requested at " << position
                       << "ms (does not spend reconnect budget)";
}

// True for a user stop, a requested rebuild or a detected stall. sessionLoop later tests the
// underlying flags separately to decide whether to end, reopen or reconnect.
bool RtmpPuller::isPullAborted() const {
  return stopRequested_.load() || rebuildRequested_.load() || stallAbort_.load();
}

// Sleeps for the reconnect interval and returns false only when a stop cuts it short. The deadline
// is fixed once at the start, so early wakeups on the shared condition do not lengthen the wait,
// and each sleep lasts at most 100 ms before the stop flag is read again.
bool RtmpPuller::waitReconnectInterval() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(reconnectIntervalMs());
  std::unique_lock<std::mutex> lock(refreshMutex_);
  while (!stopRequested_.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    refreshCondition_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                         until - now, std::chrono::milliseconds(100)));
  }
  return false;
}

void RtmpPuller::closeBufferingState(const std::string& reason) {
  // The exchange lets just one caller close an open state, so the listener gets one closing event
  // and none if no buffering was open.
  if (!buffering_.exchange(false)) return;
  PULL_LOG(LS_INFO) << "closing open buffering state (" << reason << ")";
  if (IPullerListener* listener = activeListener()) listener->onBufferingStateChanged(false);
}

void RtmpPuller::closeStallState(const std::string& reason) {
  if (!stallReported_.exchange(false)) return;
  watchdogLastCount_ = -1;
  watchdogLastTickNs_ = 0;
  notifyStallState(false, "session ended: " + reason);
}

// Clears what belongs to the broken connection before the loop opens the source again. It wipes
// resumeMs_, so callers must take the resume position first. It leaves the seek request fields
// alone, which is why a seek posted just before this call survives into the next round.
void RtmpPuller::streamBreak(const std::string& reason) {
  PULL_LOG(LS_WARNING) << "stream break (" << reason << ") pos=" << positionMs() << "ms resume="
                       << resumeMs_.load() << "ms reconnectWanted=" << (reconnectWanted_.load() ? 1 : 0)
                       << " stallArmed=" << (stallArmed_.load() ? 1 : 0)
                       << " stallAbort=" << (stallAbort_.load() ? 1 : 0)
                       << " eof=" << (endOfInput_.load() ? 1 : 0);
  resetClocks();
  if (std::shared_ptr<IPreviewPlayer> player = previewPlayer()) {
    player->flushAudio();
    player->setAudibleClockCallback(makeAudioClockCallback());
  }
  reconnectWanted_.store(false);
  resumeMs_.store(-1);
  stallArmed_.store(false);
  stallAbort_.store(false);
  endOfInput_.store(false);
}

// Judges progress since the last mark. 20000 bytes move the mark whatever the time taken, 5000
// bytes after 9 s mean wait, and 5000 bytes after 10 s mean stalled. Waiting leaves the mark in
// place, so bytes add up: a trickle of 1 KB/s reaches only about 10 KB in 10 s and counts as dead,
// while 2 KB/s passes 16384 after roughly 8 s.
StallVerdict stallVerdict(int64_t bytesSinceMark, int64_t nsSinceMark, bool packetsWaiting) {
  if (bytesSinceMark >= 16384 || packetsWaiting) return StallVerdict::kMoveMark;
  return nsSinceMark < 10000000000LL ? StallVerdict::kWait : StallVerdict::kStalled;
}

// Runs one check of the detector and disarms it whenever silence would be normal or a reconnect is
// impossible: paused, not playing, input finished, a live source or no reconnect attempts allowed.
void RtmpPuller::checkStall() {
  if (!stallArmed_.load()) return;
  if (paused_.load() || state() != PullState::PLAYING || endOfInput_.load() || isLiveUrl() ||
      reconnectCount() <= 0 || !countingInput_.load()) {
    stallArmed_.store(false);
    return;
  }
  const int64_t bytes = bytesReceived_.load();
  const int64_t delta = bytes - stallMarkBytes_;
  const int64_t now = steadyNs();
  // Packets still queued mean the decoders, not the connection, are behind (a busy machine):
  // the time they take is not time without arrivals.
  const bool packetsWaiting = packetQueueCount(videoQueue_) > 0;
  switch (stallVerdict(delta, now - stallMarkTimeNs_, packetsWaiting)) {
    case StallVerdict::kMoveMark:
      stallMarkTimeNs_ = now;
      stallMarkBytes_ = bytes;
      return;
    case StallVerdict::kWait:
      return;
    case StallVerdict::kStalled:
      break;
  }
  PULL_LOG(LS_ERROR) << "stalled 10s with only +" << (delta / 1024)
                     << "KB arriving — connection looks dead, reconnecting";
  stallArmed_.store(false);
  const int64_t position = positionMs();
  // The order matters: the resume position and the reconnect wish are stored before stallAbort_,
  // since that flag makes isPullAborted() true and the session thread may act on the other two at
  // once.
  resumeMs_.store(position >= 1 ? position : -1);
  reconnectWanted_.store(true);
  stallAbort_.store(true);
}

// Posts an accurate seek for the next readLoop. Call it before streamBreak, which resets the
// clocks that the current position depends on. With a resume position of 5000 ms and a last
// position of 5040 ms the target is 5041 ms.
void RtmpPuller::requestResumeSeek(int64_t resumeMs) {
  // Pictures already decoded may have been shown after the position was taken; the decoders are
  // gone now, so the clock holds the last one.
  resumeMs = std::max(resumeMs, positionMs());
  // Accurate and just past the last picture shown: the pictures between the key frame the seek
  // lands on and that picture are decoded but not shown a second time.
  seekTargetMs_.store(resumeMs + 1);
  seekAccurate_.store(true);
  seekRequested_.store(true);
}

// Body of the session thread. Each round opens the source, runs the decoders and readLoop, tears
// them down, and then picks what follows in a fixed order: stop, debug rebuild, live retry, seek
// reopen, reconnect for non-live sources, loop reopen, normal end. Paths that go round again call
// streamBreak first.
void RtmpPuller::sessionLoop() {
  setCurrentThreadName("halvo-pull-demux");
  PULL_LOG(LS_INFO) << "Demux thread started";
  sessionRunning_.store(true);
  // Closes any open buffering or stall report and ends catch-up. It runs before the final state is
  // announced, so a listener does not see a finished session that is still buffering.
  auto failSession = [this](const std::string& reason) {
    closeBufferingState(reason);
    closeStallState(reason);
    requestCatchUpStop("session ended");
  };
  while (!stopRequested_.load()) {
    setPublicState(PullState::CONNECTING, "Connecting to " + urlForLog(url_));
    const bool opened = openSource(url_);
    if (opened) {
      // A decoder thread exists only for a stream that was found, so audio-only and video-only
      // sources run with one thread. That is why the joins below test joinable().
      if (videoStreamIndex_.load() >= 0) videoDecodeThread_ = std::thread([this] { videoDecodeLoop(); });
      if (audioStreamIndex_.load() >= 0) audioDecodeThread_ = std::thread([this] { audioDecodeLoop(); });
      setPublicState(PullState::PLAYING, "Playing");
      // Live and non-live sources count attempts separately. A count above zero means this open
      // succeeded after a break, and the listener is told so.
      const int reconnects = inReconnect_.load() ? vodReconnectAttempts_.load() : liveReconnectAttempts_.load();
      if (reconnects > 0) notifyReconnect(false, reconnects, reconnectCount(), "rtmp", true, "Reconnected");
      // The exchange consumes the position, so a later reconnect resumes where playback was
      // instead of jumping back to the start position.
      const int64_t start = pendingStartMs_.exchange(-1);
      if (start > 0) {
        PULL_LOG(LS_WARNING) << "[STAGE 5] start position " << start << "ms (accurate, before first read)";
        seekTargetMs_.store(start);
        seekAccurate_.store(true);
        seekRequested_.store(true);
      }
      readLoop();
      packetQueueAbort(videoQueue_);
      packetQueueAbort(audioQueue_);
      {
        std::lock_guard<std::mutex> lock(pauseMutex_);
        // Set under pauseMutex_ so that a decoder about to sleep on pauseCondition_ cannot miss
        // it. The flag is cleared only after both joins; clearing it earlier could leave a decoder
        // running and block the join.
        decodeAbort_.store(true);
      }
      pauseCondition_.notify_all();
      pictureQueueWake();
      if (videoDecodeThread_.joinable()) videoDecodeThread_.join();
      if (audioDecodeThread_.joinable()) audioDecodeThread_.join();
      decodeAbort_.store(false);
      packetQueueReset(videoQueue_);
      packetQueueReset(audioQueue_);
    }
    // Also reached when opening failed. After a successful open, both decoder threads have been
    // joined by this point.
    closeMedia();
    if (stopRequested_.load()) break;

    // Handled before the retry branches, so a manual rebuild leaves both attempt counters
    // untouched.
    if (rebuildRequested_.exchange(false)) {
      const int64_t resume = resumeMs_.exchange(-1);
      if (!isLiveUrl() && resume > 0) {
        PULL_LOG(LS_WARNING) << "[DEBUG] rebuilding, resuming at " << resume << "ms";
        requestResumeSeek(resume);
      } else {
        PULL_LOG(LS_WARNING) << "[DEBUG] rebuilding, from the live edge";
      }
      // A leftover open error would send the next round into the reconnect branch even if its own
      // session ended normally.
      lastOpenError_.store(0);
      streamBreak("debug rebuild");
      continue;
    }

    // A live source has no normal end: whenever reading or opening stops without a stop or rebuild
    // request, it counts as a drop. With a limit of 3, drops 1 to 3 are retried after the interval
    // and the fourth fails the session; with 0 the first drop does.
    if (isLiveUrl()) {
      const int max = reconnectCount();
      const int attempt = liveReconnectAttempts_.fetch_add(1) + 1;
      if (attempt > max) {
        PULL_LOG(LS_ERROR) << "Max retry count reached (" << max << ")";
        failSession("max_retries_exceeded");
        notifyReconnect(false, attempt, max, "rtmp", true, "Max retries exceeded");
        notifyState(PullState::FAILED, "Max retries exceeded");
        state_.store(static_cast<int>(PullState::FAILED));
        StreamingError error;
        error.message = "Max retries exceeded";
        notifyError(error);
        break;
      }
      PULL_LOG(LS_INFO) << "Scheduling retry " << attempt << "/" << max;
      setPublicState(PullState::RECONNECTING, "Reconnecting (attempt " + std::to_string(attempt) + ")");
      notifyReconnect(true, attempt, max, "rtmp", true, "Reconnecting");
      streamBreak("live reconnect");
      // The result can be ignored because the loop condition tests the stop flag right after
      // continue.
      waitReconnectInterval();
      continue;
    }

    // Reopens the source to carry out the last seek again with its original accuracy. This spends
    // no reconnect attempt and does not wait.
    if (seekReopenRequested_.exchange(false)) {
      seekTargetMs_.store(lastSeekMs_);
      seekAccurate_.store(lastSeekAccurate_);
      seekRequested_.store(true);
      streamBreak("seek reopen");
      continue;
    }

    bool endOfSource = true;
    bool failedExit = false;
    if (reconnectWanted_.exchange(false) || lastOpenError_.load() != 0) {
      const int code = lastOpenError_.load();
      const int max = reconnectCount();
      // Repeating the request would not help with these codes. The three HTTP errors fail the
      // session, while AVERROR_EXIT reports no error and goes on to the end-of-source block.
      if (code == AVERROR_EXIT || code == AVERROR_HTTP_NOT_FOUND || code == AVERROR_HTTP_FORBIDDEN ||
          code == AVERROR_HTTP_UNAUTHORIZED) {
        const std::string text = ffmpegErrorText(code);
        PULL_LOG(LS_WARNING) << "non-recoverable error " << code << " (" << text << "), not reconnecting";
        if (code != AVERROR_EXIT) {
          StreamingError error;
          error.code = 9007;
          error.message = "playback failed, resource missing or not permitted: " + text;
          notifyError(error);
          failSession("non_recoverable");
          notifyState(PullState::FAILED, "Failed: " + text);
          failedExit = true;
        }
      } else if (max >= 1) {
        const int attempt = vodReconnectAttempts_.fetch_add(1) + 1;
        if (attempt <= max) {
          // The exchange is false only on the first attempt of a series, so an open buffering
          // state is closed once, before the listener hears of the reconnect.
          if (!inReconnect_.exchange(true)) closeBufferingState("reconnecting");
          setPublicState(PullState::RECONNECTING,
                         "Reconnecting (" + std::to_string(attempt) + "/" + std::to_string(max) + ")");
          notifyReconnect(true, attempt, max, "rtmp", true, "Reconnecting");
          // The first attempt runs at once and later ones wait. With a limit of 3, attempt 1 is
          // immediate, 2 and 3 follow the interval, and a fourth break exhausts the budget.
          // Leaving here means a stop, which the code after the loop reports.
          if (attempt > 1 && (!waitReconnectInterval() || stopRequested_.load())) break;
          PULL_LOG(LS_WARNING) << "execute reconnect attempt " << attempt << "/" << max << " (interval "
                               << reconnectIntervalMs() << "ms)";
          // Taken before streamBreak clears it. The exchange also keeps an old position from being
          // used for a later break.
          const int64_t resume = resumeMs_.exchange(-1);
          if (resume > 0) requestResumeSeek(resume);
          lastOpenError_.store(0);
          streamBreak("vod reconnect");
          continue;
        }
        PULL_LOG(LS_ERROR) << "reconnect budget exhausted (" << max << " attempts)";
        notifyReconnect(false, attempt, max, "rtmp", true, "Max retries exceeded");
        failSession("max_retries_exceeded");
        StreamingError error;
        error.code = 9008;
        error.message = "Max retries exceeded (" + std::to_string(max) + " attempts)";
        notifyError(error);
        notifyState(PullState::FAILED, "Max retries exceeded");
        failedExit = true;
      }
    }
    if (failedExit) {
      state_.store(static_cast<int>(PullState::FAILED));
      // The counters are cleared on failure so that a session started afterwards has its full
      // budget.
      vodReconnectAttempts_.store(0);
      inReconnect_.store(false);
      break;
    }
    if (endOfSource) {
      // A requested loop reopens the source and counts a round instead of reporting the end, so
      // the finished notification comes only when playback really ends.
      if (reopenRequested_.exchange(false)) {
        streamBreak("loop reopen");
        onLoopRound();
        continue;
      }
      failSession("playback_ended");
      notifyState(PullState::STOPPED, "Playback ended");
      state_.store(static_cast<int>(PullState::STOPPED));
      notifyPlaybackFinished(positionMs(), durationMs(), loopUnavailable_.load());
      break;
    }
  }
  // Only a stop is reported here; the failure and end-of-playback branches have already announced
  // their own final state before leaving the loop.
  if (stopRequested_.load()) {
    closeBufferingState("stopped");
    closeStallState("stopped");
    requestCatchUpStop("session ended");
    state_.store(static_cast<int>(PullState::STOPPED));
    notifyState(PullState::STOPPED, "Stopped");
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    phase_ = 0;
    paused_.store(false);
  }
  sessionRunning_.store(false);
  PULL_LOG(LS_INFO) << "Demux thread exited";
}

std::unique_ptr<IPuller> createRtmpPuller() { return std::make_unique<RtmpPuller>(); }

}  // namespace halvo::internal
