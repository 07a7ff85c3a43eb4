// RtmpPuller: clocks, tempo, pause, seek, playback rate, catch-up, volume and the preview player.
#include <algorithm>
#include <chrono>
#include <cmath>

extern "C" {
#include <libavformat/avformat.h>
}

#include "rtc_base/logging.h"
#include "streaming/pull/rtmp_puller.h"

#define PULL_LOG(sev) RTC_LOG(sev) << "RtmpPuller: "

namespace halvo::internal {
namespace {

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string errorText(int code) {
  char text[256] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

}  // namespace

// The lower bound of a band belongs to the faster rate: 3999 ms gives 1.2, 4000 ms gives 1.4 and
// 7000 ms gives 1.6.
double catchUpRateFor(int64_t backlogMs) {
  if (backlogMs < 4000) return 1.2;
  if (backlogMs < 7000) return 1.4;
  return 1.6;
}

// Pure decision function: it changes no state, so updateCatchUp must store the result. A run
// starts above 3000 ms but ends only at 2000 ms or less, and that gap keeps a backlog hovering
// near one limit from toggling the rate.
CatchUpStep nextCatchUpStep(bool catching, int64_t startBacklogMs, double currentRate, int64_t backlogMs) {
  CatchUpStep step;
  const double rate = catchUpRateFor(backlogMs);
  if (!catching) {
    if (backlogMs <= 3000) return step;
    step.kind = CatchUpStep::kStart;
    step.rate = rate;
    return step;
  }
  if (backlogMs <= 2000) {
    step.kind = CatchUpStep::kEnd;
    step.reason = "caught up";
    return step;
  }
  // Gives up when the backlog has more than doubled since the start. A run begun at 3500 ms gets
  // 1.4 at 4500 ms and ends at 7001 ms.
  if (backlogMs > 2 * startBacklogMs) {
    step.kind = CatchUpStep::kEnd;
    step.reason = "backlog still growing — cannot catch up";
    return step;
  }
  if (std::fabs(rate - currentRate) > 1e-9) {
    step.kind = CatchUpStep::kRate;
    step.rate = rate;
  }
  return step;
}

double steadySeconds() { return steadyNs() / 1e9; }

// Extrapolates from the last set point instead of ticking: pts 10 set 2 s ago at speed 1.5 reads
// 13. A NAN pts stays NAN, which callers take as "not set yet".
double clockGet(PlaybackClock& clock, double now) {
  std::lock_guard<std::mutex> lock(clock.mutex);
  if (clock.paused) return clock.pts;
  return clock.pts + (now - clock.lastUpdated) * clock.speed;
}

double clockLastPts(PlaybackClock& clock) {
  std::lock_guard<std::mutex> lock(clock.mutex);
  return clock.lastSetPts;
}

// Refuses a caller whose serial predates the latest clockInit or clockReset, so a late report from
// before a seek cannot move the clock back. Non-finite pts are refused too, which keeps the last
// good value.
bool clockSet(PlaybackClock& clock, double pts, int64_t serial, double now) {
  std::lock_guard<std::mutex> lock(clock.mutex);
  if (serial != clock.serial || !std::isfinite(pts)) return false;
  clock.pts = pts;
  clock.lastSetPts = pts;
  clock.lastUpdated = now;
  return true;
}

void clockSetPaused(PlaybackClock& clock, bool paused, double now) {
  std::lock_guard<std::mutex> lock(clock.mutex);
  if (clock.paused == paused) return;
  // The time run so far is folded into pts before the clock freezes. On resume this is skipped and
  // only lastUpdated moves, so the paused span is never counted as playback.
  if (!clock.paused) clock.pts += (now - clock.lastUpdated) * clock.speed;
  clock.lastUpdated = now;
  clock.paused = paused;
}

void clockSetSpeed(PlaybackClock& clock, double speed, double now) {
  std::lock_guard<std::mutex> lock(clock.mutex);
  // Time already elapsed must be booked at the old speed first. With pts 10 set 2 s ago at speed
  // 1, a switch to 2 rebases to 12; without this step the reading would jump to 14. A paused clock
  // has nothing to book.
  if (!clock.paused) {
    clock.pts += (now - clock.lastUpdated) * clock.speed;
    clock.lastUpdated = now;
  }
  clock.speed = speed;
}

// Unlike clockReset, this also sets the speed and clears the pause. Both bump the serial, which
// cuts off writers still holding the old one.
void clockInit(PlaybackClock& clock, double speed) {
  std::lock_guard<std::mutex> lock(clock.mutex);
  ++clock.serial;
  clock.speed = speed;
  clock.pts = NAN;
  clock.lastSetPts = NAN;
  clock.paused = false;
  clock.lastUpdated = steadySeconds();
}

void clockReset(PlaybackClock& clock) {
  std::lock_guard<std::mutex> lock(clock.mutex);
  ++clock.serial;
  clock.pts = NAN;
  clock.lastSetPts = NAN;
}

AudioTempoStage::AudioTempoStage() = default;
AudioTempoStage::~AudioTempoStage() = default;

// Rates under 0.01 fall back to normal speed. A real change drops the samples still held in the
// stretcher and starts a new timestamp base, because drain computes timestamps with one rate for
// the whole run.
void AudioTempoStage::setRate(double rate) {
  if (rate < 0.01) rate = 1.0;
  if (std::fabs(rate - rate_) < 1e-6) return;
  rate_ = rate;
  reset();
}

void AudioTempoStage::reset() {
  if (soundTouch_) soundTouch_->clear();
  started_ = false;
  basePts_ = 0;
  outputFrames_ = 0;
}

// Turns one block of interleaved 16-bit audio into zero or more chunks. At rate 1.0 the input is
// copied through with its own timestamp; otherwise the stretcher may hold samples back, so out can
// be empty after a valid call.
void AudioTempoStage::process(const int16_t* data, int samples, int channels, int sampleRate, int64_t ptsNs,
                              std::vector<TempoChunk>& out) {
  out.clear();
  if (data == nullptr || samples <= 0 || channels <= 0 || sampleRate <= 0) return;
  if (!soundTouch_ && std::fabs(rate_ - 1.0) >= 1e-6) soundTouch_ = TimeStretcher::create();
  // Without SoundTouch (its library is missing) the audio keeps its tempo.
  if (std::fabs(rate_ - 1.0) < 1e-6 || !soundTouch_) {
    TempoChunk chunk;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    chunk.bytes.assign(bytes, bytes + static_cast<size_t>(samples) * channels * 2);
    chunk.channels = channels;
    chunk.sampleRate = sampleRate;
    chunk.ptsNs = ptsNs;
    out.push_back(std::move(chunk));
    return;
  }
  // A new format makes the buffered samples unusable, so they are cleared. Setting appliedTempo_
  // to -1 forces the tempo to be set again below, and clearing started_ anchors the timestamps to
  // this block.
  if (channels != channels_ || sampleRate != sampleRate_) {
    soundTouch_->setSampleRate(sampleRate);
    soundTouch_->setChannels(channels);
    channels_ = channels;
    sampleRate_ = sampleRate;
    appliedTempo_ = -1.0;
    soundTouch_->clear();
    started_ = false;
    outputFrames_ = 0;
  }
  if (std::fabs(appliedTempo_ - rate_) > 1e-6) {
    soundTouch_->setTempo(rate_);
    appliedTempo_ = rate_;
  }
  // Only the first block of a run supplies a timestamp. Later ones are derived in drain from the
  // count of frames put out, since output blocks do not line up with input blocks.
  if (!started_) {
    basePts_ = ptsNs;
    outputFrames_ = 0;
    started_ = true;
  }
  std::vector<float> input(static_cast<size_t>(samples) * channels);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(data[i] / 32768.0);
  soundTouch_->putSamples(input.data(), samples);
  drain(out);
}

void AudioTempoStage::drain(std::vector<TempoChunk>& out) {
  if (!soundTouch_ || channels_ <= 0) return;
  std::vector<float> buffer(static_cast<size_t>(1024) * channels_, 0);
  while (true) {
    const int got = soundTouch_->receiveSamples(buffer.data(), 1024);
    if (got == 0) break;
    TempoChunk chunk;
    chunk.channels = channels_;
    chunk.sampleRate = sampleRate_;
    // Output frames are converted back to media time by multiplying by the rate. At 48000 Hz and
    // rate 1.5, 48000 frames already put out last 1 s but cover 1.5 s of media, so the next chunk
    // is stamped basePts_ + 1.5 s.
    chunk.ptsNs = basePts_ + static_cast<int64_t>(outputFrames_ * rate_ / sampleRate_ * 1e9);
    chunk.bytes.resize(static_cast<size_t>(got) * channels_ * 2);
    auto* samples = reinterpret_cast<int16_t*>(chunk.bytes.data());
    for (size_t i = 0; i < static_cast<size_t>(got) * channels_; ++i) {
      // Stretching can overshoot the input range, so the value is clamped before the cast; an
      // out-of-range float-to-integer conversion is undefined.
      samples[i] = static_cast<int16_t>(std::clamp(buffer[i] * 32767.0, -32768.0, 32767.0));
    }
    outputFrames_ += got;
    out.push_back(std::move(chunk));
  }
}

// Collects the tail the stretcher still holds. It empties out first, so chunks from an earlier
// process call must have been consumed by then.
void AudioTempoStage::flush(std::vector<TempoChunk>& out) {
  out.clear();
  if (soundTouch_ && started_ && std::fabs(rate_ - 1.0) >= 1e-6) {
    soundTouch_->flush();
    drain(out);
  }
}

// Returns a shared copy, so a caller can use the player without holding previewMutex_ and the
// object stays alive even if setPreviewPlayer swaps it meanwhile.
std::shared_ptr<IPreviewPlayer> RtmpPuller::previewPlayer() const {
  std::shared_lock<std::shared_mutex> lock(previewMutex_);
  return previewPlayer_;
}

// The callback captures the clock and its present serial, not this puller, so it may outlive the
// puller. After the next clockInit or clockReset its reports are ignored, and a fresh callback is
// needed to drive the clock.
std::function<void(double)> RtmpPuller::makeAudioClockCallback() {
  int64_t serial;
  {
    std::lock_guard<std::mutex> lock(audioClock_->mutex);
    serial = audioClock_->serial;
  }
  std::shared_ptr<PlaybackClock> clock = audioClock_;
  return [clock, serial](double pts) { clockSet(*clock, pts, serial, steadySeconds()); };
}

void RtmpPuller::setPreviewPlayer(std::shared_ptr<IPreviewPlayer> player) {
  std::lock_guard<std::mutex> lock(controlMutex_);
  std::shared_ptr<IPreviewPlayer> previous = previewPlayer();
  // The old player is detached from the audio clock before the swap, so that two players do not
  // both drive it.
  if (previous) previous->setAudibleClockCallback({});
  {
    std::unique_lock<std::shared_mutex> playerLock(previewMutex_);
    previewPlayer_ = player;
  }
  // A new player knows nothing of the session, so it is given the rotation if there is one, the
  // clock callback and the rate in force, which during catch-up differs from the app's rate.
  if (player) {
    if (rotation_.load() != 0) player->setRotation(rotation_.load());
    player->setAudibleClockCallback(makeAudioClockCallback());
    player->setPlaybackRate(effectiveRate_.load());
  }
}

void RtmpPuller::setVolume(float volume) {
  volume = std::clamp(volume, 0.0f, 1.0f);
  volume_.store(volume);
  std::lock_guard<std::mutex> lock(controlMutex_);
  if (std::shared_ptr<IPreviewPlayer> player = previewPlayer()) player->setVolume(volume);
}

void RtmpPuller::setMuted(bool muted) {
  std::lock_guard<std::mutex> lock(controlMutex_);
  if (std::shared_ptr<IPreviewPlayer> player = previewPlayer()) player->setMuted(muted);
}

// Sets the rate in force without touching appRate_, which lets catch-up speed up and later restore
// the app's choice. Both clocks are rebased at the same instant so that the change adds no offset
// between them.
void RtmpPuller::applyPlaybackRate(double rate) {
  std::lock_guard<std::mutex> lock(controlMutex_);
  const double now = steadySeconds();
  clockSetSpeed(*audioClock_, rate, now);
  clockSetSpeed(videoClock_, rate, now);
  effectiveRate_.store(rate);
  if (std::shared_ptr<IPreviewPlayer> player = previewPlayer()) player->setPlaybackRate(rate);
}

void RtmpPuller::setPlaybackRate(double rate) {
  rate = std::clamp(rate, 0.25, 4.0);
  // updateCatchUp reads this value: anything other than 1.0 makes it leave the rate to the app.
  appRate_.store(rate);
  applyPlaybackRate(rate);
  PULL_LOG(LS_INFO) << "playbackRate=" << rate;
}

void RtmpPuller::setLoopEnabled(bool enabled) {
  loopEnabled_.store(enabled);
  PULL_LOG(LS_INFO) << "loopEnabled=" << (enabled ? 1 : 0);
}

StreamingStats RtmpPuller::stats() const {
  StreamingStats copy;
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    copy = stats_;
  }
  // The two values of the moment, in the record's spare fields: the buffered media time in ms and
  // whether playback is buffering (the C interface's media time and rebuffering flag).
  copy.spareInt64 = bufferedMs_.load();
  copy.spareFlag = buffering_.load();
  return copy;
}

// Reports the last pts that was set, not an extrapolated one, and prefers the audio clock while it
// is active. It returns -1 until a clock has a usable pts; 12.5 s with a start offset of 2000 ms
// gives 10500.
int64_t RtmpPuller::positionMs() const {
  double x = NAN;
  if (audioClock_->active.load()) x = clockLastPts(*audioClock_);
  if (std::isnan(x)) x = clockLastPts(const_cast<PlaybackClock&>(videoClock_));
  if (std::isnan(x) || x < 0) return -1;
  return std::max<int64_t>(0, static_cast<int64_t>(x * 1000) - startOffsetMs_.load());
}

// While paused, the new state is only remembered in resumeState_ and PAUSED stays visible;
// setPaused(false) brings it out later. Calls outside phase_ 1 or after a stop request are
// ignored.
void RtmpPuller::setPublicState(PullState state, const std::string& message) {
  PullState stored;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (stopRequested_.load() || phase_ != 1) return;
    resumeState_ = state;
    stored = paused_.load() ? PullState::PAUSED : state;
    state_.store(static_cast<int>(stored));
  }
  // The notification runs after stateMutex_ is released. The state is checked again because
  // another thread may have replaced it in between, and then this message would be stale.
  if (state_.load() == static_cast<int>(stored)) notifyState(stored, stored == PullState::PAUSED ? "Paused" : message);
}

void RtmpPuller::setPaused(bool pause) {
  bool notify = false;
  PullState shown = PullState::PAUSED;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (phase_ != 1 || stopRequested_.load() || pause == paused_.load()) return;
    pauseGeneration_.fetch_add(1);
    std::shared_ptr<IPreviewPlayer> player = previewPlayer();
    if (pause) {
      // One timestamp serves both clocks, so they freeze at the same moment, and it is the start
      // point for the pause length computed on resume.
      pausedAt_ = steadySeconds();
      clockSetPaused(*audioClock_, true, pausedAt_);
      clockSetPaused(videoClock_, true, pausedAt_);
      paused_.store(true);
      videoGate_.store(true);
      audioGate_.store(true);
      stepRequested_.store(false);
      if (player) player->pause();
      state_.store(static_cast<int>(PullState::PAUSED));
      shown = PullState::PAUSED;
    } else {
      if (player) player->resume();
      const double now = steadySeconds();
      // This running total lets paceAudioOutput move its wall-clock anchor by the length of the
      // pause.
      totalPausedTime_.store(totalPausedTime_.load() + (now - pausedAt_));
      // The shift is left for videoRefreshLoop to add to frameTimer_. If a seek showed a picture
      // during the pause, only the time since then counts: paused at 100 s, picture at 105 s,
      // resumed at 110 s gives a shift of 5 s.
      pendingFrameTimerShift_.store(pendingFrameTimerShift_.load() +
                                    (now - std::max(lastVideoClockUpdate_.load(), pausedAt_)));
      clockSetPaused(*audioClock_, false, now);
      clockSetPaused(videoClock_, false, now);
      stepRequested_.store(false);
      paused_.store(false);
      videoGate_.store(false);
      audioGate_.store(false);
      {
        // The empty lock is needed because the gates change outside pauseMutex_. A waiter that has
        // tested them but not yet gone to sleep holds this mutex, so passing through it ensures
        // the notification reaches that waiter.
        std::lock_guard<std::mutex> pauseLock(pauseMutex_);
      }
      pauseCondition_.notify_all();
      state_.store(static_cast<int>(resumeState_));
      shown = resumeState_;
    }
    notify = true;
  }
  if (!notify) return;
  if (pause) {
    notifyState(PullState::PAUSED, "Paused");
    PULL_LOG(LS_INFO) << "paused at " << positionMs() << "ms";
  } else {
    notifyState(shown, pullStateName(static_cast<int>(shown)));
    PULL_LOG(LS_INFO) << "resumed";
  }
}

// A gate flag that is true means closed. Gate 0 waits while both are closed, 1 watches video, any
// other value audio. Stop and seek end the wait with the gate still closed, so callers must test
// it again afterwards.
void RtmpPuller::waitWhilePaused(int gate) {
  std::unique_lock<std::mutex> lock(pauseMutex_);
  pauseCondition_.wait(lock, [&] {
    if (stopRequested_.load() || seekRequested_.load() || seeking_.load()) return true;
    if (gate != 0 && decodeAbort_.load()) return true;
    switch (gate) {
      case 0: return !(videoGate_.load() && audioGate_.load());
      case 1: return !videoGate_.load();
      default: return !audioGate_.load();
    }
  });
}

void RtmpPuller::waitWhileSeeking() {
  std::unique_lock<std::mutex> lock(pauseMutex_);
  pauseCondition_.wait(lock, [&] { return !seeking_.load() || stopRequested_.load(); });
}

void RtmpPuller::endSeek() {
  {
    std::lock_guard<std::mutex> lock(pauseMutex_);
    seeking_.store(false);
  }
  pauseCondition_.notify_all();
}

// Only posts the request; performSeek carries it out. A later call overwrites a pending target, so
// quick repeated seeks collapse into the latest one. Refusals reach the listener as position -1
// with code 9003.
void RtmpPuller::seekTo(int64_t positionMs, bool accurate) {
  auto refuse = [this](const std::string& log, const std::string& message) {
    PULL_LOG(LS_WARNING) << log;
    if (IPullerListener* listener = activeListener()) listener->onSeekComplete(-1, 9003, message);
  };
  bool initialized;
  {
    std::lock_guard<std::mutex> lock(controlMutex_);
    initialized = initialized_;
  }
  if (!initialized || state() == PullState::IDLE) {
    refuse("seek ignored, not playing", "not playing");
    return;
  }
  if (stopRequested_.load() || !sessionRunning_.load()) {
    refuse("seek ignored, playback session has ended", "playback session has ended, call startPull to replay");
    return;
  }
  const int64_t target = std::max<int64_t>(positionMs, 0);
  // Target and accuracy are stored before the flag is raised, so whoever sees the flag also finds
  // the values that belong to it.
  seekTargetMs_.store(target);
  seekAccurate_.store(accurate);
  {
    std::lock_guard<std::mutex> lock(pauseMutex_);
    seekRequested_.store(true);
  }
  pauseCondition_.notify_all();
  {
    std::lock_guard<std::mutex> lock(refreshMutex_);
  }
  refreshCondition_.notify_all();
  PULL_LOG(LS_INFO) << "seek requested -> " << target << "ms (accurate=" << (accurate ? 1 : 0) << ")";
}

bool RtmpPuller::performSeek() {
  auto clampTarget = [this](int64_t target) {
    const int64_t duration = durationMs_.load();
    // Keeps the target at least 200 ms before the end: with a duration of 10000 ms, 9900 becomes
    // 9800. Media of 200 ms or less goes to 0, and an unknown duration leaves only the lower
    // limit.
    if (duration > 0 && target > duration - 200) target = duration > 200 ? duration - 200 : 0;
    return std::max<int64_t>(target, 0);
  };
  if (formatContext_ == nullptr) {
    seekRequested_.store(false);
    return false;
  }
  int64_t target = seekTargetMs_.load();
  bool accurate = seekAccurate_.load();
  seekRequested_.store(false);
  target = clampTarget(target);
  if (!inputSeekable()) {
    PULL_LOG(LS_WARNING) << "seek rejected, source is not seekable";
    endSeek();
    if (IPullerListener* listener = activeListener()) listener->onSeekComplete(-1, 9004, "source is not seekable");
    return false;
  }
  // seeking_ goes up before the wake-ups, so threads blocked on a full or empty picture queue or a
  // closed gate see it and let go. displayStep can wait while holding seekLock_ shared, which
  // would delay the exclusive lock below.
  seeking_.store(true);
  pictureQueueWake();
  {
    std::lock_guard<std::mutex> lock(pauseMutex_);
  }
  pauseCondition_.notify_all();
  std::unique_lock<std::shared_mutex> seekLock(seekLock_);
  if (stopRequested_.load()) {
    endSeek();
    return false;
  }
  // Waiting for the lock can take time, so a target posted meanwhile replaces the first and saves
  // a second seek.
  if (seekRequested_.exchange(false)) {
    target = clampTarget(seekTargetMs_.load());
    accurate = seekAccurate_.load();
    PULL_LOG(LS_INFO) << "seek target refreshed -> " << target << "ms";
  }
  // Stream index -1 makes FFmpeg expect microseconds: offset 2000 ms plus target 5000 ms gives
  // 7000000. Passing ts as the upper limit too asks for a position at or before the target.
  const int64_t ts = (startOffsetMs_.load() + target) * 1000;
  const int code = avformat_seek_file(formatContext_, -1, INT64_MIN, ts, ts, 0);
  if (code >= 0) noteHlsSeekPosition(ts / 1e6);
  if (code < 0) {
    const std::string text = errorText(code);
    PULL_LOG(LS_WARNING) << "seek to " << target << "ms failed: " << text;
    endSeek();
    // The lock is released before the listener runs, so a slow callback does not hold up the
    // refresh thread.
    seekLock.unlock();
    if (IPullerListener* listener = activeListener()) listener->onSeekComplete(-1, 9005, "seek failed: " + text);
    return false;
  }
  packetQueueFlush(videoQueue_);
  packetQueueFlush(audioQueue_);
  // The serials are read after the flush, since displayStep compares pictures with the queue's
  // serial to drop those from before the seek.
  const int generation = videoQueue_.serial.load();
  // For an accurate seek, processAudioFrame drops audio before this target. NAN and -1 switch that
  // filter off, which also cancels one left from an earlier seek.
  if (accurate) {
    accurateTargetSec_.store((startOffsetMs_.load() + target) / 1000.0);
    accurateSerialVideo_.store(generation);
    accurateSerialAudio_.store(audioQueue_.serial.load());
  } else {
    accurateTargetSec_.store(NAN);
    accurateSerialVideo_.store(-1);
    accurateSerialAudio_.store(-1);
  }
  streamBreak("seek");
  overflowNotified_.store(false);
  packetsSinceSeek_.store(0);
  lastSeekMs_ = target;
  lastSeekAccurate_ = accurate;
  // Without video there is no picture to wait for, so the requested target is reported at once.
  // With video, display reports the position of the first picture carrying this serial.
  if (videoStreamIndex_.load() < 0) {
    if (IPullerListener* listener = activeListener()) listener->onSeekComplete(target, 0, "");
  } else {
    seekCompleteSerial_.store(generation);
    // While paused, the video gate opens for a single picture so the user sees the new position;
    // display closes it again. The audio gate stays shut.
    if (paused_.load()) {
      std::lock_guard<std::mutex> lock(pauseMutex_);
      stepRequested_.store(true);
      videoGate_.store(false);
    }
    pauseCondition_.notify_all();
  }
  bool resumed = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Going back to phase_ 1 matters because setPaused and setPublicState ignore calls in other
    // phases.
    if (phase_ == 2 && !stopRequested_.load()) {
      phase_ = 1;
      resumeState_ = PullState::PLAYING;
      state_.store(static_cast<int>(PullState::PLAYING));
      resumed = true;
    }
  }
  if (resumed) notifyState(PullState::PLAYING, "Playing");
  endSeek();
  PULL_LOG(LS_INFO) << "seek landed, target=" << target << "ms accurate=" << (accurate ? 1 : 0)
                    << " serial=" << generation;
  return true;
}

void RtmpPuller::resetClocks() {
  clockReset(*audioClock_);
  clockReset(videoClock_);
  resetAudioPacing();
}

// Driven by the refresh loop while playing. The backlog is the longer of the two queues, and the
// decision is taken at most once every 2 s, so a rate has time to act before it is judged.
void RtmpPuller::updateCatchUp() {
  if (!isLiveUrl() || (videoStreamIndex_.load() < 0 && audioStreamIndex_.load() < 0)) return;
  int64_t backlog = 0;
  if (videoStreamIndex_.load() >= 0) backlog = std::max(backlog, packetQueueDurationMs(videoQueue_));
  if (audioStreamIndex_.load() >= 0) backlog = std::max(backlog, packetQueueDurationMs(audioQueue_));
  if (paused_.load()) {
    endCatchUp("paused");
    return;
  }
  const int64_t now = steadyNs();
  if (now - catchUpLastTickNs_ < 2000000000LL) return;
  catchUpLastTickNs_ = now;
  const double appRate = appRate_.load();
  // Once the app has picked another rate, this latch stays set here even if the app returns to
  // 1.0.
  if (std::fabs(appRate - 1.0) > 1e-9 && !appControlsRate_) {
    appControlsRate_ = true;
    PULL_LOG(LS_INFO) << "app chose rate " << appRate << " — auto 追帧 disabled for this session";
  }
  if (appControlsRate_) {
    endCatchUp("app controls the rate");
    return;
  }
  const CatchUpStep step = nextCatchUpStep(catching_.load(), catchUpStartBacklogMs_, catchUpRate_, backlog);
  switch (step.kind) {
    case CatchUpStep::kNone:
      return;
    case CatchUpStep::kStart:
      catching_.store(true);
      // The baseline stays fixed for the whole run; kRate leaves it alone, so the doubling test
      // measures against the start.
      catchUpStartBacklogMs_ = backlog;
      catchUpRate_ = step.rate;
      PULL_LOG(LS_INFO) << "追帧 start, backlog=" << backlog << "ms enterAt=3000ms rate=" << step.rate;
      break;
    case CatchUpStep::kRate:
      catchUpRate_ = step.rate;
      PULL_LOG(LS_INFO) << "追帧 rate=" << step.rate << " backlog=" << backlog << "ms (started at "
                        << catchUpStartBacklogMs_ << "ms)";
      break;
    case CatchUpStep::kEnd:
      endCatchUp(step.reason);
      return;
  }
  applyPlaybackRate(step.rate);
  // Reached for a start and for a rate change, so the listener can get several start calls before
  // one end call.
  if (IPullerListener* listener = activeListener()) listener->onFrameCatchingStart(step.rate);
}

void RtmpPuller::endCatchUp(const std::string& reason) {
  // The exchange lets one caller do the restoring and makes repeated calls harmless, which is why
  // it can be called whenever the loop finds playback paused.
  if (!catching_.exchange(false)) return;
  const double restore = appRate_.load();
  PULL_LOG(LS_INFO) << "追帧 end (" << reason << "), restoring rate " << restore;
  catchUpStartBacklogMs_ = 0;
  catchUpRate_ = 1.0;
  applyPlaybackRate(restore);
  if (IPullerListener* listener = activeListener()) listener->onFrameCatchingEnd();
}

// Restores the app's rate at once but leaves the bookkeeping and the listener's end call to the
// refresh loop, which picks up the flag and calls endCatchUp.
void RtmpPuller::requestCatchUpStop(const std::string& message) {
  if (!catching_.load() && !catchUpStopRequested_.load()) return;
  PULL_LOG(LS_INFO) << "追帧 stop requested (" << message << ")";
  catchUpStopRequested_.store(true);
  applyPlaybackRate(appRate_.load());
}

}  // namespace halvo::internal
