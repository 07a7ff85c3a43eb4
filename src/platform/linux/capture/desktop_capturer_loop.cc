// The body of the "halvo-capture" thread: takes frames from the current backend, classifies and
// paces them, keeps a still screen's stream alive with idle replays, and reports statistics.

#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "internal/thread_name.h"
#include "platform/linux/capture/capture_pacing.h"
#include "platform/linux/capture/desktop_capturer_win.h"
#include "platform/linux/capture/screen_capturer_dxgi.h"
#include "platform/linux/capture/screen_capturer_gdi.h"
#include "platform/linux/capture/window_capturer_win.h"
#include "platform/linux/capture/x_session_activity.h"
#include "rtc_base/logging.h"
#include "streaming/video/video_frame_impl.h"

namespace halvo::internal {
namespace {

// How long a pass waits when neither duplication nor plain reads can capture: short enough for a
// stop request to be seen at once, long enough not to spin.
constexpr int kNoBackendWaitMs = 10;

}  // namespace

// One run of the capture thread, built afresh on the new thread for each start, so counters and
// pacing begin from zero. Each pass refreshes the rates, takes at most one frame under
// stateMutex_, classifies it, then delivers it, holds it back, or replays an older one. The pacer,
// counters and retained frame belong to this thread and need no lock; what it shares with the
// owner goes through atomics, stateMutex_ or callbackMutex_.
class DesktopCapturerWindows::CaptureLoop {
 public:
  // The pacer's rate of 1 is a placeholder: run() builds it again once the configured rates are
  // known.
  explicit CaptureLoop(DesktopCapturerWindows& owner)
      : owner_(owner), clock_(*owner.clock_), pacer_(1) {}

  void run();

 private:
  // What one pass took from the backend.
  struct Taken {
    std::shared_ptr<IVideoFrame> frame;
    bool dxgiPath = false;
    // Set for new screen content, and for every window or GDI frame, since those paths do not
    // report duplicates.
    bool fresh = false;
    // Set when the DXGI frame came without a new present. A present that looks like a duplicate
    // sets neither this nor fresh, so such a frame is counted in minor and goes no further.
    bool cursorOnly = false;
    bool minor = false;
    bool separateCursor = false;
    // Used after stateMutex_ is released, so it relies on dxgi_ being replaced only by this thread
    // or after stop() has joined it.
    ScreenCapturerDxgi* dxgi = nullptr;
    std::shared_ptr<SharedOutputLatest> sharedOutput;
    double presentToAcquireMs = 0;
  };

  // kContinue goes on with or without a frame, kSkip starts the next pass without counting this
  // one, and kStop ends the thread.
  enum class PassResult { kContinue, kSkip, kStop };

  int64_t performanceUs() { return clock_.performanceNowNs() / 1000; }
  int64_t steadyMs() { return clock_.steadyNowNs() / 1000000; }
  bool stopRequested() const { return owner_.stopRequested_.load(); }

  void updateRates();
  PassResult take(Taken* taken);
  PassResult windowPass(Taken* taken);
  void waitCaptureInterval();
  void classify(Taken* taken);
  void deliver(const std::shared_ptr<IVideoFrame>& frame, bool replayed, const Taken& taken);
  void tryIdleReplay(const Taken& taken, int64_t nowUs);
  void report(int64_t nowMs);
  void finish();

  DesktopCapturerWindows& owner_;
  CaptureClock& clock_;
  CapturePacer pacer_;
  int captureFps_ = 30;
  int deliveryFps_ = 30;

  // Counts completed passes, including those that brought no frame; null_ holds that share.
  uint64_t captured_ = 0;
  uint64_t delivered_ = 0;
  uint64_t gateDropped_ = 0;
  uint64_t null_ = 0;
  uint64_t pumped_ = 0;
  uint64_t cursorOnly_ = 0;
  uint64_t minor_ = 0;
  // The running totals keep growing for the final log line; these copies from the last report turn
  // them into per-interval differences.
  uint64_t reportedDelivered_ = 0;
  uint64_t reportedPumped_ = 0;
  uint64_t reportedCursorOnly_ = 0;
  uint64_t reportedGateDropped_ = 0;
  uint64_t reportedMinor_ = 0;

  int64_t loopStartMs_ = 0;
  // Milliseconds since loopStartMs_, not a clock reading: with a start at 5000, a mark made at
  // 6010 is stored as 1010.
  int64_t secondMarkMs_ = 0;
  int realFrames_ = 0;
  int realFps_ = 0;

  // What an idle replay carries: the newest image of the DXGI path, delivered or held back by the
  // gate since the last delivery, on the capturer's current device.
  std::shared_ptr<IVideoFrame> retained_;
  // Belongs to retained_: the two are set and cleared together, so that a replay is paired with
  // the output its image came from.
  std::shared_ptr<SharedOutputLatest> retainedSharedOutput_;

  int64_t reportStartMs_ = 0;
  int deliverCount_ = 0;
  double deliverSumMs_ = 0;
  double deliverMaxMs_ = 0;

  // Negative until the first fresh delivery, which therefore has no gap to measure.
  double lastFreshDeliveryMs_ = -1;
  // Starts huge so that the first measured gap cannot be logged as a GAP, which needs a short gap
  // before it.
  double previousGapMs_ = 1e9;

  DisplayKeepAwake awake_;
};

// The caller holds stateMutex_, and threadMutex_ is taken second. thread_ must not be joinable
// here, because assigning to a running std::thread terminates the process; start() ensures this
// through capturing_, the select methods by stopping first. The new thread waits at its first
// stateMutex_ lock until the caller has finished.
void DesktopCapturerWindows::startThreadLocked() {
  std::lock_guard<std::mutex> lock(threadMutex_);
  thread_ = std::thread([this] {
    setCurrentThreadName("halvo-capture");
    CaptureLoop(*this).run();
    RTC_LOG(LS_INFO) << "Capture thread returning";
  });
}

void DesktopCapturerWindows::CaptureLoop::run() {
  followInputDesktop();
  const bool woke = awake_.declareActivity();
  const bool held = awake_.holdDisplay();
  RTC_LOG(LS_WARNING) << "declared user activity at capture start: wake input "
                      << (woke ? "ok" : "FAILED") << " (err=" << (woke ? 0 : ENOTCONN)
                      << "), display-required " << (held ? "ok" : "FAILED");
  int configured_fps = 30;
  {
    std::lock_guard<std::mutex> lock(owner_.stateMutex_);
    configured_fps = owner_.config_.fps;
    RTC_LOG(LS_INFO) << "Capture loop started, captureFps=" << configured_fps << " sourceType="
                     << (owner_.sourceType_ == 1 ? "SCREEN" : "WINDOW")
                     << " method=" << (owner_.useDxgi_ ? "DXGI" : "GDI");
  }
  // Zero means success. A refusal is only logged, and capture goes on at the old priority.
  if (const int error = raiseProcessPriority(); error == 0)
    RTC_LOG(LS_INFO) << "Process CPU priority -> HIGH_PRIORITY_CLASS (match streamer)";
  else
    RTC_LOG(LS_WARNING) << "SetPriorityClass(HIGH) failed: " << error;

  captureFps_ = configured_fps >= 1 ? configured_fps : 30;
  const int output_fps = owner_.outputFps_.load();
  deliveryFps_ = output_fps >= 1 ? output_fps : captureFps_;
  pacer_ = CapturePacer(std::max(deliveryFps_, 1));
  RTC_LOG(LS_INFO) << "[CaptureGate] dxgi_streamer_budget_v1 idle_replay_ms=40 "
                      "release=before_next_acquire_v1 fps="
                   << deliveryFps_ << " pid=" << getpid() << " tid=" << gettid();
  {
    std::lock_guard<std::mutex> lock(owner_.stateMutex_);
    // Counts as a capture made now, so the first window or GDI pass waits a full interval.
    owner_.lastCaptureNs_ = clock_.steadyNowNs();
  }
  loopStartMs_ = steadyMs();
  reportStartMs_ = loopStartMs_;

  // The display and the retained frame are let go however the loop ends.
  struct Finisher {
    CaptureLoop* loop;
    ~Finisher() { loop->finish(); }
  } finisher{this};

  for (;;) {
    updateRates();
    if (stopRequested())
      break;
    Taken taken;
    const PassResult result = take(&taken);
    if (result == PassResult::kStop)
      break;
    if (result == PassResult::kSkip)
      continue;
    // take() may have blocked for a while; a frame that arrives after a stop request is dropped
    // here.
    if (stopRequested())
      break;

    ++captured_;
    // Runs before the one-second check, so the frame that crosses the boundary counts in the
    // second being closed.
    classify(&taken);
    const int64_t now_ms = steadyMs();
    // With a start at 5000 and a mark of 0, a pass at 6010 gives 1010, so realFps_ takes the count
    // and the mark becomes 1010. realFps_ then feeds the acquire timeout of later passes.
    if (now_ms - loopStartMs_ - secondMarkMs_ >= 1000) {
      realFps_ = realFrames_;
      secondMarkMs_ = now_ms - loopStartMs_;
      realFrames_ = 0;
    }
    if (now_ms - reportStartMs_ >= 5000)
      report(now_ms);

    // With a separate cursor a pointer move changes nothing in the picture, so a cursor-only frame
    // is worth sending only when the pointer is drawn into it.
    const bool candidate =
        taken.frame && (taken.fresh || (taken.cursorOnly && !taken.separateCursor));
    if (taken.dxgiPath) {
      const int64_t now_us = performanceUs();
      bool delivered = false;
      if (candidate) {
        const int64_t timestamp = taken.frame->timestampNs();
        // The gate works in microseconds while frame timestamps are nanoseconds, hence the
        // division here and the multiplication for recordPacing(), which is told about held-back
        // frames as well.
        const CapturePacer::Decision decision = pacer_.gate(timestamp / 1000, taken.fresh, now_us);
        if (taken.dxgi) {
          taken.dxgi->captureTiming().recordPacing(timestamp, decision.startTsUs * 1000,
                                                   decision.allowed, decision.delivered,
                                                   deliveryFps_, decision.code);
        }
        if (decision.code == CapturePacer::kDelivered) {
          deliver(taken.frame, false, taken);
          delivered = true;
        } else {
          ++gateDropped_;
          // The screen as it is now: a screen that stops here gets this image from the replay,
          // not the older one delivered last.
          retained_ = taken.frame;
          retainedSharedOutput_ = taken.sharedOutput;
        }
      }
      // Reached on a timeout without a frame too, which is how a still screen keeps sending.
      if (!delivered)
        tryIdleReplay(taken, now_us);
    } else {
      // Window and GDI frames were already spaced by waitCaptureInterval() and skip the gate.
      // Clearing its state keeps a later DXGI pass from being judged against old deliveries.
      pacer_.reset();
      retained_.reset();
      retainedSharedOutput_.reset();
      pacer_.forgetDelivery();
      if (candidate)
        deliver(taken.frame, false, taken);
    }
  }
}

// Runs on every pass so that rate changes apply without a restart. The capture rate is settled
// first because delivery falls back to it: capture 60 with a request of 0 delivers at 60, with a
// request of 30 at 30.
void DesktopCapturerWindows::CaptureLoop::updateRates() {
  const int configured = owner_.configuredFps_.load();
  if (configured >= 1 && configured != captureFps_) {
    RTC_LOG(LS_INFO) << "Capture FPS changed: " << captureFps_ << " -> " << configured;
    captureFps_ = configured;
  }
  const int requested = owner_.outputFps_.load();
  const int delivery = requested >= 1 ? requested : captureFps_;
  if (delivery != deliveryFps_) {
    RTC_LOG(LS_INFO) << "Delivery FPS changed: " << deliveryFps_ << " -> " << delivery
                     << " (requested=" << requested << ", capture=" << captureFps_ << ")";
    deliveryFps_ = delivery;
  }
  pacer_.setPacingFps(std::max(deliveryFps_, 1));
}

// Expects stateMutex_ to be held, as it reads config_. Sleeps in steps of at most 2 ms so that a
// stop request is noticed quickly.
void DesktopCapturerWindows::CaptureLoop::waitCaptureInterval() {
  int fps = owner_.config_.fps;
  if (fps < 1)
    fps = 30;
  // Whole milliseconds: 60 fps gives 16 ms and 30 fps gives 33 ms, while a rate above 1000 gives 0
  // and no wait.
  const int64_t interval_ns = int64_t{1000 / fps} * 1000000;
  while (!stopRequested()) {
    const int64_t elapsed = clock_.steadyNowNs() - owner_.lastCaptureNs_;
    if (elapsed >= interval_ns)
      break;
    const int remaining_ms = static_cast<int>((interval_ns - elapsed) / 1000000);
    clock_.sleepMs(remaining_ms <= 2 ? remaining_ms : 2);
  }
  // Counts from the actual end of the wait, so a late pass shifts the following ones instead of
  // causing a burst to catch up.
  owner_.lastCaptureNs_ = clock_.steadyNowNs();
}

// Called with stateMutex_ held. The wait comes first so that the window is checked just before it
// is captured, not an interval earlier. Without a window the pass goes on with no frame and is
// counted as null.
DesktopCapturerWindows::CaptureLoop::PassResult DesktopCapturerWindows::CaptureLoop::windowPass(
    Taken* taken) {
  waitCaptureInterval();
  WindowCapturerWin* window = owner_.window_.get();
  if (!window)
    return PassResult::kContinue;
  if (window->isValid()) {
    if (window->isMinimized())
      return PassResult::kSkip;
    taken->frame = window->capture();
    return PassResult::kContinue;
  }
  // The error callback runs while stateMutex_ is still held by take(), so calling a getter such as
  // width() from it would deadlock.
  owner_.raiseError(kVideoSourceErrorWindowClosed, "Target window was closed");
  return PassResult::kStop;
}

// Blocks in the backend with stateMutex_ held, which keeps the backend from being swapped during
// the capture. Everything later steps need is copied into `taken` before the lock is released.
DesktopCapturerWindows::CaptureLoop::PassResult DesktopCapturerWindows::CaptureLoop::take(
    Taken* taken) {
  bool no_backend = false;
  {
    std::lock_guard<std::mutex> lock(owner_.stateMutex_);
    const bool dxgi_path = owner_.sourceType_ == 1 && owner_.useDxgi_ && owner_.dxgi_;
    // Done before the capture because a minimised window leaves early and does not reach the
    // matching cleanup in run().
    if (!dxgi_path) {
      retained_.reset();
      retainedSharedOutput_.reset();
      pacer_.forgetDelivery();
    }
    if (owner_.sourceType_ == 2) {
      const PassResult result = windowPass(taken);
      if (result != PassResult::kContinue)
        return result;
    } else if (dxgi_path) {
      const int timeout = pacer_.acquireTimeoutMs(owner_.dxgi_->refreshHz(), realFps_, performanceUs());
      bool released = false;
      taken->frame = owner_.captureDxgiWithRecoveryLocked(timeout, &released);
      if (released) {
        // The retained frame is of the released device and shows the screen as it was: a replay
        // carries the first image of the new one instead. The last delivery still counts, so that
        // image is replayed if the gate holds it back.
        retained_.reset();
        retainedSharedOutput_.reset();
      }
    } else if (owner_.gdi_) {
      waitCaptureInterval();
      taken->frame = owner_.gdi_->capture();
      if (!taken->frame)
        followInputDesktop();
    } else {
      no_backend = true;
    }
    // Evaluated again because the recovery above may have replaced DXGI with GDI; this pass must
    // then follow the non-DXGI branch.
    taken->dxgiPath = owner_.sourceType_ == 1 && owner_.useDxgi_ && owner_.dxgi_;
    if (taken->dxgiPath) {
      taken->dxgi = owner_.dxgi_.get();
      taken->sharedOutput = taken->dxgi->sharedOutput();
      if (taken->frame) {
        taken->fresh = taken->dxgi->lastHadPresent() && !taken->dxgi->lastDupCandidate();
        taken->cursorOnly = !taken->dxgi->lastHadPresent();
        taken->minor = taken->cursorOnly || taken->dxgi->lastDupCandidate();
        taken->presentToAcquireMs = taken->dxgi->presentToAcquireMs();
      }
    } else if (taken->frame) {
      taken->fresh = true;
    }
  }
  taken->separateCursor = owner_.separateCursor_.load();
  // Sleeps after the lock is released, so that the owner can select another source meanwhile.
  if (no_backend)
    clock_.sleepMs(kNoBackendWaitMs);
  return PassResult::kContinue;
}

void DesktopCapturerWindows::CaptureLoop::classify(Taken* taken) {
  if (!taken->frame) {
    ++null_;
    return;
  }
  if (taken->minor)
    ++minor_;
  if (taken->fresh)
    ++realFrames_;
}

// Sends the retained image again under a new timestamp when the pacer finds the stream has been
// quiet long enough.
void DesktopCapturerWindows::CaptureLoop::tryIdleReplay(const Taken& taken, int64_t nowUs) {
  if (!retained_ || !pacer_.replayDue(nowUs))
    return;
  // Keeps the replay at least 1 ms later than its original even if the clock reads earlier: an
  // original at 5000.0 ms with the clock at 4999.5 ms yields 5001.0 ms.
  const int64_t new_timestamp =
      std::max(clock_.performanceNowNs(), retained_->timestampNs() + 1000000);
  std::shared_ptr<IVideoFrame> replay;
  if (auto texture = std::dynamic_pointer_cast<D3D11TextureFrame>(retained_)) {
    replay = withTimestamp(texture, new_timestamp, retainedSharedOutput_);
  } else {
    // Other frame kinds are rebuilt from their I420 planes. If the conversion fails the image
    // stays retained, and a later pass tries again.
    std::shared_ptr<IVideoFrame> i420 = retained_->toI420();
    if (!i420)
      return;
    replay = VideoFrameImpl::createI420(i420->width(), i420->height(), i420->dataY(),
                                        i420->strideY(), i420->dataU(), i420->strideU(),
                                        i420->dataV(), i420->strideV(), new_timestamp,
                                        retained_->rotation());
  }
  if (replay) {
    deliver(replay, true, taken);
  } else {
    // An image that cannot be replayed is dropped, otherwise every following pass would try it
    // again.
    retained_.reset();
    retainedSharedOutput_.reset();
    pacer_.forgetDelivery();
  }
}

// Hands one frame to the callback and does the bookkeeping. callbackMutex_ is held during the
// call, so once setFrameCallback() returns the previous callback is no longer running; it also
// means the callback must not set callbacks itself. The delivery counters rise even when no
// callback is set.
void DesktopCapturerWindows::CaptureLoop::deliver(const std::shared_ptr<IVideoFrame>& frame,
                                                  bool replayed, const Taken& taken) {
  const double now_ms = static_cast<double>(clock_.performanceNowNs()) / 1e6;
  ++delivered_;
  if (replayed)
    ++pumped_;
  else if (taken.cursorOnly)
    ++cursorOnly_;
  const bool measured = taken.fresh && !replayed && frame->timestampNs() >= 1;
  // Taken before the lock, so the measured duration includes waiting for callbackMutex_.
  const int64_t deliver_start = clock_.performanceNowNs();
  {
    std::lock_guard<std::mutex> lock(owner_.callbackMutex_);
    if (owner_.frameCallback_ && !stopRequested()) {
      if (taken.dxgiPath) {
        if (!replayed) {
          if (taken.dxgi)
            taken.dxgi->captureTiming().markDelivered(frame->timestampNs());
          // A replay does not replace the retained frame, which keeps its original timestamp.
          retained_ = frame;
          retainedSharedOutput_ = taken.sharedOutput;
        }
        // Noted before the callback runs, so a slow receiver does not push back the pacing
        // reference.
        pacer_.onDelivered(replayed, performanceUs());
      }
      owner_.frameCallback_(frame);
    }
  }
  if (!measured)
    return;
  const double duration = static_cast<double>(clock_.performanceNowNs() - deliver_start) / 1e6;
  ++deliverCount_;
  deliverSumMs_ += duration;
  deliverMaxMs_ = std::max(deliverMaxMs_, duration);
  if (lastFreshDeliveryMs_ >= 0) {
    const double gap = now_ms - lastFreshDeliveryMs_;
    const char* kind = nullptr;
    // Logs the first long gap after a short one: gaps of 16.7, 33.4 and 33.4 ms give one GAP line,
    // since the third follows a gap that is not below 20.
    if (gap > 25 && previousGapMs_ < 20)
      kind = "GAP";
    else if (gap < 4)
      kind = "BURST";
    if (kind) {
      char line[256];
      snprintf(line, sizeof(line),
               "[FrameGap] capture %s gap=%.1fms prevGap=%.1fms | present->acquire %.1f deliver %.1f",
               kind, gap, previousGapMs_, taken.presentToAcquireMs, duration);
      RTC_LOG(LS_INFO) << line;
    }
    previousGapMs_ = gap;
  }
  lastFreshDeliveryMs_ = now_ms;
}

void DesktopCapturerWindows::CaptureLoop::report(int64_t nowMs) {
  DxgiCaptureStats stats;
  {
    std::lock_guard<std::mutex> lock(owner_.stateMutex_);
    if (owner_.useDxgi_ && owner_.dxgi_)
      stats = owner_.dxgi_->takeStats();
  }
  // At least 1, so an interval without timed frames prints zero averages instead of dividing by
  // zero.
  const double timed = std::max(stats.timedFrames, 1);
  char buffer[768];
  snprintf(buffer, sizeof(buffer),
           " | ms avg/max: present->acquire %.1f/%.1f process %.1f/%.1f hold %.1f/%.1f deliver "
           "%.1f/%.1f | dwmPresents=%d merged=%d | presentGap <8:%d 8-14:%d 14-20:%d >20:%d | "
           "acquire=%d presentOnly=%d presentMouse=%d mouseOnly=%d neither=%d shape=%d "
           "accum0/1/2+=%d/%d/%d meta0=%d",
           stats.presentToAcquireSumMs / timed, stats.presentToAcquireMaxMs,
           stats.processSumMs / timed, stats.processMaxMs, 0.0, 0.0,
           deliverSumMs_ / std::max(deliverCount_, 1), deliverMaxMs_, stats.dwmPresents,
           stats.merged, stats.presentGapBelow8, stats.presentGap8To14, stats.presentGap14To20,
           stats.presentGap20Plus, stats.acquire, stats.presentOnly, stats.presentMouse,
           stats.mouseOnly, stats.neither, stats.shape, stats.accum0, stats.accum1,
           stats.accum2Plus, stats.meta0);
  deliverCount_ = 0;
  deliverSumMs_ = 0;
  deliverMaxMs_ = 0;
  const uint64_t delivered = delivered_ - reportedDelivered_;
  const uint64_t cursor_only = cursorOnly_ - reportedCursorOnly_;
  const uint64_t pumped = pumped_ - reportedPumped_;
  const uint64_t gate_dropped = gateDropped_ - reportedGateDropped_;
  const uint64_t minor = minor_ - reportedMinor_;
  // Cannot wrap below zero: a delivery raises at most one of the pumped and cursor-only counters.
  // With 290 fresh frames in 5000 ms the line reports 58 fps.
  const uint64_t fresh = delivered - cursor_only - pumped;
  const int64_t elapsed = std::max<int64_t>(nowMs - reportStartMs_, 1);
  RTC_LOG(LS_INFO) << "Capture 5s: delivered=" << delivered << " (fresh=" << fresh
                   << " cursorOnly=" << cursor_only << " pumped=" << pumped << ")"
                   << " deliveryFps=" << deliveryFps_ << " realFps=" << realFps_
                   << " gateDropped=" << gate_dropped << " minor=" << minor << " -> fresh "
                   << static_cast<int64_t>(fresh * 1000 / static_cast<uint64_t>(elapsed)) << "fps"
                   << buffer;
  reportedDelivered_ = delivered_;
  reportedCursorOnly_ = cursorOnly_;
  reportedPumped_ = pumped_;
  reportedGateDropped_ = gateDropped_;
  reportedMinor_ = minor_;
  reportStartMs_ = nowMs;
}

// Takes stateMutex_, so the loop must not hold it when it ends, and no thread may hold it while
// joining this one.
void DesktopCapturerWindows::CaptureLoop::finish() {
  {
    std::lock_guard<std::mutex> lock(owner_.stateMutex_);
    if (owner_.dxgi_)
      owner_.dxgi_->captureTiming().onCaptureStopped();
  }
  RTC_LOG(LS_INFO) << "Capture loop ended, total: captured=" << captured_
                   << " delivered=" << delivered_ << " dropped=" << gateDropped_
                   << " null=" << null_ << " pumped=" << pumped_ << " cursorOnly=" << cursorOnly_
                   << " superseded=" << 0 << " (画面真正在动的帧="
                   << (delivered_ - cursorOnly_ - pumped_) << "/" << delivered_ << ")";
  retained_.reset();
  retainedSharedOutput_.reset();
  awake_.release();
  RTC_LOG(LS_INFO) << "display-required released";
}

}  // namespace halvo::internal
