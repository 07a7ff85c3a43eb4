// RtmpPuller: the picture queue, the refresh thread that presents pictures against the audio
// clock, and the audio output path (tempo, pacing, delivery).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "internal/thread_name.h"
#include "rtc_base/logging.h"
#include "streaming/pull/rtmp_puller.h"

#define PULL_LOG(sev) RTC_LOG(sev) << "RtmpPuller: "

namespace halvo::internal {
namespace {

constexpr double kMaxFrameDuration = 10.0;
constexpr double kSyncThresholdMin = 0.04;
constexpr double kSyncThresholdMax = 0.1;
constexpr double kFrameDupThreshold = 0.1;
// Audio may be handed out up to this many seconds ahead of its wall-clock schedule.
constexpr double kAudioLead = 1.0;

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Different serials give 0, so the first picture after a seek is not held back. A missing,
// backward or over 10 s step falls back to the picture's own duration.
double pictureGap(double aPts, double aDuration, int aSerial, double bPts, int bSerial) {
  if (aSerial != bSerial) return 0.0;
  const double d = bPts - aPts;
  if (std::isnan(d) || d <= 0 || d > kMaxFrameDuration) return aDuration;
  return d;
}

// diff is video minus audio in seconds. With a 0.04 s gap at rate 1 the threshold is 0.04: a diff
// of -0.1 gives 0, so the picture is due now, and +0.1 doubles the delay to 0.08. A 0.2 s delay
// with +0.15 becomes 0.35 instead.
double syncedPictureDelay(double lastGap, double nominalDuration, double rate, double diff) {
  const double nominal = nominalDuration > 0 ? nominalDuration : 0.04;
  // A gap over three times the normal duration is treated as a hole in the timestamps and
  // shortened, so the picture does not freeze for its full length.
  if (lastGap > 3 * nominal) lastGap = nominal;
  double delay = lastGap / std::max(0.01, rate);
  if (std::isnan(diff) || std::fabs(diff) >= kMaxFrameDuration) return delay;
  const double threshold = std::max(kSyncThresholdMin, std::min(kSyncThresholdMax, delay));
  if (diff <= -threshold) return std::max(0.0, delay + diff);
  if (diff >= threshold && delay > kFrameDupThreshold) return delay + diff;
  if (diff >= threshold) return 2 * delay;
  return delay;
}

bool pictureIsLate(double now, double frameTimer, double gapToNext, double rate) {
  return now > frameTimer + gapToNext / std::max(0.01, rate);
}

// NAN means there is no audio to follow; displayStep then paces pictures by frameTimer_ alone.
double RtmpPuller::masterClockNow() {
  if (!audioClock_->active.load()) return NAN;
  return clockGet(*audioClock_, steadySeconds());
}

// Blocks the decoder while all three slots are taken. The picture on screen keeps its slot, so at
// most two more can wait. On stop, seek or abort the frame is dropped rather than queued.
void RtmpPuller::queuePicture(std::shared_ptr<IVideoFrame> frame, double pts, double duration) {
  std::unique_lock<std::mutex> lock(pictureMutex_);
  pictureCondition_.wait(lock, [&] {
    return pictureSize_.load() < 3 || stopRequested_.load() || seeking_.load() || decodeAbort_.load();
  });
  if (stopRequested_.load() || seeking_.load() || decodeAbort_.load()) return;
  Picture& entry = pictures_[pictureWrite_];
  entry.width = frame->width();
  entry.height = frame->height();
  entry.frame = std::move(frame);
  entry.pts = pts;
  entry.duration = duration;
  entry.serial = videoDecoderSerial_.load();
  entry.variantId = hlsCurrentVariantId_.load();
  entry.variantGeneration = hlsCurrentGeneration_.load();
  pictureWrite_ = (pictureWrite_ + 1) % 3;
  pictureSize_.fetch_add(1);
  pictureCondition_.notify_all();
  picturesQueued_.fetch_add(1);
}

void RtmpPuller::pictureQueueNext() {
  std::lock_guard<std::mutex> lock(pictureMutex_);
  // The first call only marks the head as shown and keeps it, because displayStep needs the
  // previous picture to work out the gap. Later calls free the shown slot, and the picture after
  // it takes its place.
  if (pictureShown_ == 0) {
    pictureShown_ = 1;
    return;
  }
  pictures_[pictureRead_].frame.reset();
  pictureRead_ = (pictureRead_ + 1) % 3;
  pictureSize_.fetch_sub(1);
  pictureCondition_.notify_all();
}

void RtmpPuller::pictureQueueWake() {
  {
    // Passing through the mutex stops a waiter that has just tested the flags from missing the
    // notification, since those flags change outside it.
    std::lock_guard<std::mutex> lock(pictureMutex_);
  }
  pictureCondition_.notify_all();
}

void RtmpPuller::clearPictureQueue() {
  std::lock_guard<std::mutex> lock(pictureMutex_);
  for (Picture& picture : pictures_) picture = Picture();
  pictureRead_ = pictureWrite_ = 0;
  pictureShown_ = 0;
  pictureSize_.store(0);
  pictureCondition_.notify_all();
}

void RtmpPuller::videoRefreshLoop() {
  setCurrentThreadName("halvo-pull-vrefresh");
  PULL_LOG(LS_INFO) << "videoRefreshLoop started (ffplay video_refresh)";
  double remaining = 0.0;
  while (!stopRequested_.load()) {
    if (remaining > 0.0) {
      std::unique_lock<std::mutex> lock(refreshMutex_);
      refreshCondition_.wait_for(lock, std::chrono::duration<double>(remaining), [this] {
        return stopRequested_.load() || seekRequested_.load();
      });
      if (stopRequested_.load()) break;
    }
    // Stop requests posted by requestCatchUpStop are finished here, on the thread that also runs
    // updateCatchUp.
    if (catchUpStopRequested_.exchange(false)) endCatchUp("stop requested");
    if (state() == PullState::PLAYING) {
      decodedVideoWatchdog();
      updateCatchUp();
      checkStall();
    }
    // Adds the time spent paused, so pictures do not look overdue after a resume.
    frameTimer_ += pendingFrameTimerShift_.exchange(0.0);
    remaining = 0.01;
    if (!videoGate_.load() && videoStreamIndex_.load() >= 0) {
      // The shared lock keeps performSeek from flushing in the middle of a step. seeking_ is
      // tested again because a seek may have begun before the lock was obtained.
      std::shared_lock<std::shared_mutex> lock(seekLock_);
      if (!seeking_.load()) displayStep(&remaining);
    }
  }
  endCatchUp("render loop exiting");
  PULL_LOG(LS_INFO) << "videoRefreshLoop exited";
}

// Shows at most one picture per call, first skipping stale or late ones, and sets remaining to the
// wait before the next try. The caller must hold seekLock_ shared.
void RtmpPuller::displayStep(double* remaining) {
  auto durationBetween = [](const Picture& a, const Picture& b) {
    return pictureGap(a.pts, a.duration, a.serial, b.pts, b.serial);
  };
  while (!stopRequested_.load()) {
    if (pictureSize_.load() - pictureShown_ <= 0) {
      // Before the first picture this just waits up to 50 ms. Once one has been shown, an empty
      // queue counts as buffering, and the stall mark is set only while input is still expected.
      if (pictureShown_ == 0) {
        std::unique_lock<std::mutex> lock(pictureMutex_);
        pictureCondition_.wait_for(lock, std::chrono::milliseconds(50));
      } else if (!buffering_.load() && state() == PullState::PLAYING && !paused_.load()) {
        buffering_.store(true);
        bufferingStartNs_ = steadyNs();
        if (IPullerListener* listener = activeListener()) listener->onBufferingStateChanged(true);
        if (!endOfInput_.load() && !stallArmed_.load()) {
          stallMarkTimeNs_ = steadyNs();
          stallMarkBytes_ = bytesReceived_.load();
          stallArmed_.store(true);
        }
      }
      if (pictureSize_.load() - pictureShown_ <= 0) {
        *remaining = 0.01;
        return;
      }
    }
    Picture vp;
    Picture lastvp;
    Picture next;
    bool hasNext = false;
    {
      // The entries are copied under the mutex so the rest runs without it. Before anything is
      // shown, vp and lastvp are the same slot, and pictureGap then yields the picture's own
      // duration.
      std::lock_guard<std::mutex> lock(pictureMutex_);
      vp = pictures_[(pictureRead_ + pictureShown_) % 3];
      lastvp = pictures_[pictureRead_];
      if (pictureSize_.load() - pictureShown_ > 1) {
        next = pictures_[(pictureRead_ + pictureShown_ + 1) % 3];
        hasNext = true;
      }
    }
    if (vp.serial != videoQueue_.serial.load()) {
      pictureQueueNext();
      continue;
    }
    const double now = steadySeconds();
    // The schedule restarts at the first picture of a new serial, as the old one has no relation
    // to the new position.
    if (lastvp.serial != vp.serial) frameTimer_ = now;
    const double rate = std::max(0.01, effectiveRate_.load());
    const double master = masterClockNow();
    double diff = NAN;
    if (audioClock_->active.load() && !std::isnan(clockLastPts(*audioClock_)) && !std::isnan(master)) {
      diff = clockGet(videoClock_, now) - master;
    }
    const double delay = syncedPictureDelay(durationBetween(lastvp, vp), vp.duration, rate, diff);
    // Not due yet: it sleeps at most 10 ms so that clock changes are noticed. A single step during
    // a pause ignores the schedule.
    if (now < frameTimer_ + delay && !stepRequested_.load()) {
      *remaining = std::min(0.01, frameTimer_ + delay - now);
      return;
    }
    frameTimer_ += delay;
    // More than 0.1 s behind, the timer jumps to now instead of rushing through the lost time.
    // With delay 0 at normal rate it stays put, so the lateness test below can drop pictures.
    if ((delay > 0 || std::fabs(rate - 1.0) > 1e-9) && now - frameTimer_ > kSyncThresholdMax) frameTimer_ = now;
    int64_t videoSerial;
    {
      std::lock_guard<std::mutex> lock(videoClock_.mutex);
      videoSerial = videoClock_.serial;
    }
    if (clockSet(videoClock_, vp.pts, videoSerial, now)) lastVideoClockUpdate_.store(now);
    // A late picture is dropped only if another is waiting. With the timer at 19.93, a 0.04 s gap
    // and now at 20.00, its slot ended at 19.97, so the next one is tried.
    if (hasNext) {
      if (pictureIsLate(now, frameTimer_, durationBetween(vp, next), rate) && !stepRequested_.load()) {
        pictureQueueNext();
        continue;
      }
    }
    display(vp);
    pictureQueueNext();
    return;
  }
}

void RtmpPuller::display(Picture& vp) {
  if (std::shared_ptr<IPreviewPlayer> player = previewPlayer()) player->renderVideoFrame(vp.frame);
  if (videoFrameCallback) videoFrameCallback(vp.frame, rotation_.load());
  if (vp.variantId >= 0) {
    hlsLastDisplayedPts_.store(vp.pts);
    std::lock_guard<std::mutex> lock(hlsMutex_);
    hlsStatus_.currentId = vp.variantId;
    // The generation must match as well as the id, so a picture queued for an earlier switch to
    // the same variant does not complete this one.
    if (hlsStatus_.state == 1 && vp.variantId == hlsStatus_.targetId && vp.variantGeneration == hlsStatus_.generation) {
      hlsStatus_.state = 2;
    }
  }
  picturesDisplayed_.fetch_add(1);
  if (buffering_.load()) {
    const int64_t stalledMs = (steadyNs() - bufferingStartNs_) / 1000000;
    // Gaps under 100 ms stay out of the stall statistics, though the listener is still told that
    // buffering ended.
    if (stalledMs >= 100) {
      stallTotalMs_.fetch_add(stalledMs);
      stallCount_.fetch_add(1);
    }
    buffering_.store(false);
    // Pictures come again: the stall detector watches a buffering, not the playback after it.
    stallArmed_.store(false);
    if (IPullerListener* listener = activeListener()) listener->onBufferingStateChanged(false);
  }
  if (seekCompleteSerial_.load() == vp.serial) {
    seekCompleteSerial_.store(-1);
    const int64_t position =
        std::isnan(vp.pts) ? -1 : std::max<int64_t>(0, static_cast<int64_t>(vp.pts * 1000) - startOffsetMs_.load());
    PULL_LOG(LS_INFO) << "seek complete, landed at " << position << "ms";
    if (IPullerListener* listener = activeListener()) listener->onSeekComplete(position, 0, "");
  }
  // Closes the gate that performSeek opened for one picture, so the puller stays paused.
  if (stepRequested_.exchange(false)) videoGate_.store(true);
  if (notifyVideoSize(vp.width, vp.height, rotation_.load())) {
    std::lock_guard<std::mutex> lock(statsMutex_);
    stats_.width = vp.width;
    stats_.height = vp.height;
  }
  if (!firstVideoDelivered_.exchange(true)) {
    PULL_LOG(LS_WARNING) << "[STAGE 6-V] OK - first video frame delivered (ffplay paced) " << vp.width << "x"
                         << vp.height;
    if (IPullerListener* listener = activeListener()) listener->onFirstVideoFrame(vp.width, vp.height);
  }
}

void RtmpPuller::resetAudioPacing() {
  paceAnchored_ = false;
}

void RtmpPuller::processAudioFrame(const AudioFrame& frame) {
  const double pts = frame.timestamp < 0 ? NAN : frame.timestamp / 1e9;
  // After an accurate seek, frames before the target are dropped. The first one with a known time
  // at or past it switches the filter off; a frame without a timestamp passes but leaves it on.
  if (audioDecoderSerial_.load() == accurateSerialAudio_.load()) {
    const double target = accurateTargetSec_.load();
    if (!std::isnan(target) && !std::isnan(pts) && pts < target) return;
    if (!std::isnan(pts)) accurateSerialAudio_.store(-1);
  }
  const double rate = effectiveRate_.load();
  // The stage is told only of real changes, since setRate discards what it has buffered.
  if (std::fabs(rate - lastTempoRate_) > 1e-6) {
    tempoStage_.setRate(rate);
    lastTempoRate_ = rate;
  }
  std::vector<TempoChunk> chunks;
  tempoStage_.process(frame.samples, frame.samplesPerChannel, frame.channels, frame.sampleRate, frame.timestamp,
                      chunks);
  for (const TempoChunk& chunk : chunks) {
    if (stopRequested_.load()) break;
    deliverAudioFrame(chunk, tempoStage_.rate());
  }
}

void RtmpPuller::deliverAudioFrame(const TempoChunk& chunk, double rate) {
  const double x = chunk.ptsNs < 1 ? NAN : chunk.ptsNs / 1e9;
  // The pacing call may block. False means the chunk no longer belongs in the output, for example
  // because a seek began, so it is dropped.
  if (!paceAudioOutput(x)) return;
  AudioFrame frame;
  frame.samples = reinterpret_cast<const int16_t*>(chunk.bytes.data());
  frame.channels = chunk.channels;
  // Two bytes per sample: 4096 bytes of stereo are 1024 samples per channel. The sample pointer
  // refers to the chunk's own storage, so it is valid only while the chunk lives.
  frame.samplesPerChannel = static_cast<int32_t>(chunk.bytes.size() / 2 / std::max(1, chunk.channels));
  frame.sampleRate = chunk.sampleRate;
  frame.timestamp = chunk.ptsNs;
  frame.rateFactor = rate;
  if (audioFrameCallback) audioFrameCallback(frame);
  if (std::shared_ptr<IPreviewPlayer> player = previewPlayer()) player->pushAudioFrame(frame);
  if (!firstAudioDelivered_.exchange(true)) {
    PULL_LOG(LS_WARNING) << "[STAGE 6-A] OK - first audio frame delivered to callback: " << chunk.sampleRate << "Hz, "
                         << chunk.channels << "ch";
    if (IPullerListener* listener = activeListener()) listener->onFirstAudioFrame(chunk.sampleRate, chunk.channels);
  }
}

// Holds a chunk until its scheduled wall-clock time. The first timestamp after a reset or rate
// change becomes the anchor and passes at once; chunks without a timestamp are not held.
bool RtmpPuller::paceAudioOutput(double x) {
  const double rate = effectiveRate_.load();
  if (std::fabs(rate - paceRate_) > 1e-9) {
    paceRate_ = rate;
    paceAnchored_ = false;
    pacePausedBase_ = totalPausedTime_.load();
  }
  const double divisor = paceRate_ > 0.01 ? paceRate_ : 1.0;
  // The serial test ends the wait once the audio queue has moved on from the serial being decoded.
  while (!stopRequested_.load() && !decodeAbort_.load() && audioDecoderSerial_.load() == audioQueue_.serial.load()) {
    if (seeking_.load() || seekRequested_.load()) return false;
    if (audioGate_.load()) {
      waitWhilePaused(2);
      if (audioGate_.load()) return false;
    }
    const double pausedTotal = totalPausedTime_.load();
    // The anchor moves by the pause time: after a 5 s pause everything is due 5 s later, and audio
    // does not burst out to catch up.
    paceAnchorWall_ += pausedTotal - pacePausedBase_;
    pacePausedBase_ = pausedTotal;
    const double now = steadySeconds();
    if (std::isnan(x) || !std::isfinite(now)) return true;
    if (!paceAnchored_) {
      paceAnchored_ = true;
      paceAnchorWall_ = now;
      paceAnchorPts_ = x;
      return true;
    }
    // Seconds left to wait. With the anchor at pts 10 and wall 100, pts 14 at rate 2 is due at
    // 102; at 100.5, less the 1 s lead, 0.5 s remain.
    const double f = (x - paceAnchorPts_) / divisor + paceAnchorWall_ - now - kAudioLead;
    if (f <= 0) return true;
    // More than 2 s too early is taken as a timestamp jump, so pacing restarts here instead of
    // leaving a long silence.
    if (f > 2) {
      paceAnchorWall_ = now;
      paceAnchorPts_ = x;
      return true;
    }
    // Sleeping in slices of 20 ms or less lets the loop notice a stop, seek or pause quickly.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(20, 1 + static_cast<int64_t>(f * 1000))));
  }
  return false;
}

void RtmpPuller::decodedVideoWatchdog() {
  if (videoStreamIndex_.load() < 0) return;
  const int64_t now = steadyNs();
  if (paused_.load()) {
    watchdogLastCount_ = -1;
    watchdogSilentSeconds_ = 0;
    watchdogMovingSeconds_ = 0;
    return;
  }
  // The first pass only records a baseline; -1 marks that none exists, as after a pause.
  if (watchdogLastCount_ < 0) {
    watchdogLastCount_ = picturesQueued_.load();
    watchdogLastTickNs_ = now;
    return;
  }
  if (now - watchdogLastTickNs_ < 1000000000LL) return;
  watchdogLastTickNs_ = now;
  const int64_t count = picturesQueued_.load();
  if (count == watchdogLastCount_) {
    ++watchdogSilentSeconds_;
    watchdogMovingSeconds_ = 0;
    // Reported once after three silent checks about a second apart, and withdrawn only after two
    // with new pictures in a row, so a lone picture does not clear the stall.
    if (watchdogSilentSeconds_ >= 3 && !stallReported_.load()) {
      stallReported_.store(true);
      notifyStallState(true, "no decoded video frame for " + std::to_string(watchdogSilentSeconds_) + "s");
    }
  } else {
    ++watchdogMovingSeconds_;
    watchdogSilentSeconds_ = 0;
    if (stallReported_.load() && watchdogMovingSeconds_ >= 2) {
      stallReported_.store(false);
      notifyStallState(false, "decoded video frames for " + std::to_string(watchdogMovingSeconds_) + "s");
    }
  }
  watchdogLastCount_ = count;
}

}  // namespace halvo::internal
