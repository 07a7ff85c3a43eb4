// Per-acquisition measurements of the screen capturer: statistics, rate-limited timing logs, the
// capture-timing rows, the timestamp probe strip and the acquisition trace.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "diagnostics/probe_content_code.h"
#include "platform/linux/capture/capture_clock.h"
#include "platform/linux/capture/screen_capturer_dxgi.h"
#include "rtc_base/logging.h"

namespace halvo::internal {
namespace {

// Measures acquisitions without altering the captured image: it sorts them into counters, times
// each presented frame, and writes rate-limited log lines when frames arrive late or close
// together. Times are in nanoseconds and become milliseconds for statistics and text. The probe
// check reads a coded strip out of the image and decodes it one call later, and the trace prints
// the latest acquisitions from a ring of 16. Windows and previous values are kept in members, so
// calls have to follow the order of the frames.
constexpr int64_t kTicksPerSecond = 1000000000;

double ticksToMs(int64_t ticks) {
  return static_cast<double>(ticks) / 1e6;
}

}  // namespace

// A zero time means that part did not change. Each acquisition falls into exactly one of the four
// present and mouse groups and one of the three accumulation groups, so either set adds up to the
// acquire count.
void ScreenCapturerDxgi::noteAcquisition(const DuplicationFrameInfo& info) {
  ++stats_.acquire;
  const bool present = info.LastPresentTime != 0;
  const bool mouse = info.LastMouseUpdateTime != 0;
  if (present && !mouse)
    ++stats_.presentOnly;
  else if (present && mouse)
    ++stats_.presentMouse;
  else if (mouse)
    ++stats_.mouseOnly;
  else
    ++stats_.neither;
  if (info.PointerShapeBufferSize != 0)
    ++stats_.shape;
  if (info.AccumulatedFrames == 0)
    ++stats_.accum0;
  else if (info.AccumulatedFrames == 1)
    ++stats_.accum1;
  else
    ++stats_.accum2Plus;
  // These are the frames for which collectChangeRects has to ask for a whole copy.
  if (present && info.TotalMetadataBufferSize == 0)
    ++stats_.meta0;
}

// Processing time runs from returnTime to this call, so it has to come after the work it should
// cover. The two prev values describe the frame before, while mutexWaitMs_ already belongs to this
// one.
void ScreenCapturerDxgi::noteTimedFrame(const DuplicationFrameInfo& info, int64_t callTime,
                                        int64_t returnTime, int64_t callStart, uint32_t row,
                                        int timeoutMs, double prevMutexWait, double prevProcess) {
  const int64_t present = info.LastPresentTime;
  const double present_to_acquire = ticksToMs(returnTime - present);
  presentToAcquireMs_ = present_to_acquire;
  const double process = ticksToMs(performanceCounterNowNs() - returnTime);

  if (present_to_acquire > 5.0) {
    // The window restarts on the first late frame more than 5 seconds after it opened, and each
    // window allows 10 lines. An on-time frame does not touch it.
    if (returnTime - lateLogWindowStart_ > 5 * kTicksPerSecond) {
      lateLogWindowStart_ = returnTime;
      lateLogCount_ = 0;
    }
    if (lateLogCount_ < 10) {
      ++lateLogCount_;
      // Before any earlier frame has ended there is no gap to measure, and -1 is printed.
      const double outside_before = previousEnd_ != 0 ? ticksToMs(callStart - previousEnd_) : -1.0;
      char line[256];
      snprintf(line, sizeof(line),
               "[LateAcquire] present->acquire %.1fms | presentBeforeCall %.1f inAcquire %.1f "
               "outsideBefore %.1f | prev frame: mutexWait %.1f process %.1f | this frame: "
               "mutexWait %.1f process %.1f acc=%u timeout=%d",
               present_to_acquire, ticksToMs(callTime - present), ticksToMs(returnTime - callTime),
               outside_before, prevMutexWait, prevProcess, mutexWaitMs_, process,
               info.AccumulatedFrames, timeoutMs);
      RTC_LOG(LS_INFO) << line;
    }
  }

  processTimeMs_ = process;
  ++stats_.timedFrames;
  stats_.presentToAcquireSumMs += present_to_acquire;
  stats_.presentToAcquireMaxMs = std::max(stats_.presentToAcquireMaxMs, present_to_acquire);
  stats_.processSumMs += process;
  stats_.processMaxMs = std::max(stats_.processMaxMs, process);
  stats_.dwmPresents += static_cast<int32_t>(info.AccumulatedFrames);
  if (info.AccumulatedFrames > 1)
    stats_.merged += static_cast<int32_t>(info.AccumulatedFrames - 1);

  // The value -1 means the rectangles are unknown, while 0 means the server listed none. Just the
  // second makes the frame a duplicate candidate.
  int count = -1;
  int64_t area = 0;
  CaptureRect bounds;
  bool duplicate_candidate = false;
  if (info.AccumulatedFrames != 0 && info.TotalMetadataBufferSize != 0) {
    // This reuses the buffer of collectChangeRects, which is harmless to pending_ because that
    // list holds its own copies.
    metadata_.resize(std::max<size_t>(metadata_.size(),
                                      info.TotalMetadataBufferSize / sizeof(DuplicationRect) + 1));
    const uint32_t buffer_bytes = static_cast<uint32_t>(metadata_.size() * sizeof(DuplicationRect));
    uint32_t move_bytes = 0;
    uint32_t dirty_bytes = 0;
    // The server reports no moves, so there is never a real move to weigh.
    if (SUCCEEDED(duplication_->GetFrameMoveRects(buffer_bytes, nullptr, &move_bytes)) &&
        SUCCEEDED(duplication_->GetFrameDirtyRects(buffer_bytes, metadata_.data(), &dirty_bytes))) {
      count = static_cast<int>(dirty_bytes / sizeof(DuplicationRect));
      duplicate_candidate = count == 0;
      if (count > 0) {
        // Starting from the first rectangle matters: growing from an empty one at the origin would
        // pull the left and top edges to 0.
        bounds = metadata_[0];
        for (int i = 0; i < count; ++i) {
          const CaptureRect& rect = metadata_[i];
          // Overlapping rectangles count more than once, so the sum can exceed the area really
          // changed.
          area += int64_t{rect.right - rect.left} * (rect.bottom - rect.top);
          bounds.left = std::min(bounds.left, rect.left);
          bounds.top = std::min(bounds.top, rect.top);
          bounds.right = std::max(bounds.right, rect.right);
          bounds.bottom = std::max(bounds.bottom, rect.bottom);
        }
      }
    }
  }
  timing_->setDirtyBounds(row, 0, bounds.left, bounds.top, bounds.right, bounds.bottom);
  // An unknown area is stored as the largest value, so that it cannot pass for a small change.
  dirtyArea_ = count == -1 ? std::numeric_limits<int64_t>::max() : area;
  lastDupCandidate_ = duplicate_candidate;
  if (duplicate_candidate)
    ++stats_.duplicateCandidates;

  if (previousPresent_ != 0) {
    // At 60 Hz an even gap is about 16.7 ms and falls in the 14 to 20 group. Gaps under 14 ms are
    // also logged, up to 15 lines per window of one second.
    const double gap = ticksToMs(present - previousPresent_);
    if (gap < 8)
      ++stats_.presentGapBelow8;
    else if (gap < 14)
      ++stats_.presentGap8To14;
    else if (gap < 20)
      ++stats_.presentGap14To20;
    else
      ++stats_.presentGap20Plus;
    if (gap < 14) {
      if (returnTime - gapLogWindowStart_ > kTicksPerSecond) {
        gapLogWindowStart_ = returnTime;
        gapLogCount_ = 0;
      }
      if (gapLogCount_ < 15) {
        ++gapLogCount_;
        char line[256];
        snprintf(line, sizeof(line),
                 "[DupCand] gap=%.1fms dirtyRects=%d area=%lld bounds=[%ld,%ld %ldx%ld] accum=%u",
                 gap, count, static_cast<long long>(area), static_cast<long>(bounds.left),
                 static_cast<long>(bounds.top), static_cast<long>(bounds.right - bounds.left),
                 static_cast<long>(bounds.bottom - bounds.top), info.AccumulatedFrames);
        RTC_LOG(LS_INFO) << line;
      }
    }
  }
  previousPresent_ = present;
}

// Two buffers alternate: each call decodes the strip saved by the one before, then saves its own
// with its timestamp. With probeIndex_ 0 it decodes buffer 1, fills buffer 0 and sets the index to
// 1.
void ScreenCapturerDxgi::checkProbeStrip(const DesktopImage& image, int64_t timestampNs) {
  int strip_x = 0;
  int strip_y = 0;
  if (!probe_->stripPosition(&strip_x, &strip_y))
    return;
  constexpr int kStripPitch = diagnostics::kProbeCodeWidth * 4;
  const int previous = 1 - probeIndex_;
  if (probePending_[previous] != 0) {
    uint32_t value = 0;
    if (!probeStaging_[previous].empty() &&
        probe_->decodeStrip(probeStaging_[previous].data(), kStripPitch, &value)) {
      probe_->logCaptureAcquire(probePending_[previous], value);
    } else {
      probe_->countUndecoded();
    }
    // Zero marks the buffer as handled, so a strip is counted once whether or not it could be
    // decoded.
    probePending_[previous] = 0;
  }
  // The strip's desktop position is made relative to the captured output. A strip even partly
  // outside is not copied, and the index stays where it is.
  const int dx = strip_x - outputRect_.x;
  const int dy = strip_y - outputRect_.y;
  if (dx < 0 || dy < 0 || dx + diagnostics::kProbeCodeWidth > image.width ||
      dy + diagnostics::kProbeCodeHeight > image.height) {
    probe_->countOutside();
    return;
  }
  std::vector<uint8_t>& staging = probeStaging_[probeIndex_];
  staging.resize(static_cast<size_t>(kStripPitch) * diagnostics::kProbeCodeHeight);
  for (int row = 0; row < diagnostics::kProbeCodeHeight; ++row) {
    std::memcpy(staging.data() + static_cast<size_t>(row) * kStripPitch,
                image.data + static_cast<size_t>(dy + row) * image.pitch +
                    static_cast<size_t>(dx) * 4,
                kStripPitch);
  }
  probePending_[probeIndex_] = timestampNs;
  probeIndex_ = 1 - probeIndex_;
}

void ScreenCapturerDxgi::logAcquireTrace(int64_t returnTime, int64_t lastPresentTime) {
  // One second divided by 200 is 5 ms; frames acquired sooner after their present give no trace.
  if (returnTime - lastPresentTime <= kTicksPerSecond / 200)
    return;
  // Zero means nothing has been logged yet, so the first late frame is not held back.
  if (lastTraceLog_ != 0 && returnTime - lastTraceLog_ < 5 * kTicksPerSecond)
    return;
  lastTraceLog_ = returnTime;
  std::string line = "[AcquireTrace] v=1 freq=" + std::to_string(kTicksPerSecond) +
                     " triggerPresent=" + std::to_string(lastPresentTime) +
                     " pid=" + std::to_string(getpid()) + " tid=" + std::to_string(gettid()) +
                     " fields=seq,enter,locked,call,return,releaseCall,released,hr,timeoutMs,present";
  // After 20 acquisitions the loop runs from 4 to 19 and prints numbers 5 to 20, oldest first. The
  // comparison keeps the unsigned subtraction from wrapping while there are fewer than 16.
  const uint64_t first = acquisitionCount_ > 16 ? acquisitionCount_ - 16 : 0;
  for (uint64_t n = first; n < acquisitionCount_; ++n) {
    const TraceEntry& entry = traceRing_[n % 16];
    line += " | " + std::to_string(n + 1) + "," + std::to_string(entry.enter) + "," +
            std::to_string(entry.locked) + "," + std::to_string(entry.call) + "," +
            std::to_string(entry.ret) + "," + std::to_string(entry.releaseCall) + "," +
            std::to_string(entry.released) + "," +
            std::to_string(static_cast<uint32_t>(entry.hr)) + "," +
            std::to_string(entry.timeoutMs) + "," + std::to_string(entry.present);
  }
  RTC_LOG(LS_INFO) << line;
}

}  // namespace halvo::internal
