/*
 * Compares the number of frames let through with the number the elapsed frame time allows, and
 * derives acquisition waits from the last activity. A passed gate raises the count at once;
 * onDelivered() then records the delivery time that replayDue() and acquireTimeoutMs() read.
 * Replays bypass the gate and are counted on delivery instead.
 */
#include "platform/linux/capture/capture_pacing.h"

#include <algorithm>

namespace halvo::internal {

CapturePacer::CapturePacer(int pacingFps) : pacingFps_(std::max(pacingFps, 1)), target_(pacingFps_) {}

void CapturePacer::setPacingFps(int pacingFps) {
  pacingFps = std::max(pacingFps, 1);
  if (pacingFps == pacingFps_)
    return;
  pacingFps_ = pacingFps;
  reset();
}

// Leaves the last delivery and held-back times alone, so a new schedule does not disturb the
// idle-replay timing.
void CapturePacer::reset() {
  started_ = false;
  startTsUs_ = 0;
  deliveredInGate_ = 0;
  lastDeliveredTsUs_ = 0;
  measureStartUs_ = -1;
  measuredCount_ = 0;
  target_ = pacingFps_;
  replayedSinceStart_ = false;
}

CapturePacer::Decision CapturePacer::gate(int64_t tsUs, bool fresh, int64_t nowUs) {
  Decision decision;
  // Needs started_, since a reset sets the last timestamp to 0, which a first frame could match. A
  // repeat changes no counters.
  if (started_ && tsUs == lastDeliveredTsUs_) {
    decision.code = kSameTimestamp;
  } else {
    // A fresh image after a replay starts a new schedule.
    if (replayedSinceStart_ && fresh)
      reset();
    const int64_t now = nowUs < 0 ? tsUs : nowUs;
    if (measureStartUs_ == -1)
      measureStartUs_ = now;
    if (now - measureStartUs_ >= 1000000) {
      target_ = static_cast<int>(std::max<int64_t>(25, std::min<int64_t>(measuredCount_, pacingFps_)));
      measuredCount_ = 0;
      measureStartUs_ = now;
    }
    ++measuredCount_;
    if (!started_) {
      started_ = true;
      startTsUs_ = tsUs;
    }
    const int64_t elapsed = tsUs - startTsUs_;
    const int64_t scaled = elapsed * pacingFps_;
    // Rounds up after the start: at 60 fps, 16000 us scales to 960000 and allows 1, while 50000 us
    // allows 3.
    decision.allowed = elapsed > 0 ? (scaled + 999999) / 1000000 : scaled / 1000000;
    const bool on_schedule = deliveredInGate_ <= decision.allowed;
    const bool in_burst = target_ < pacingFps_ + kBurstFrames &&
                          deliveredInGate_ < decision.allowed + kBurstFrames;
    if (on_schedule || in_burst) {
      ++deliveredInGate_;
      lastDeliveredTsUs_ = tsUs;
      decision.code = kDelivered;
    } else {
      decision.code = kHeldBack;
      lastHeldBackUs_ = now;
    }
  }
  decision.delivered = deliveredInGate_;
  decision.startTsUs = startTsUs_;
  return decision;
}

int CapturePacer::acquireTimeoutMs(int refreshHz, int realFps, int64_t nowUs) const {
  const int rate = std::max({refreshHz, realFps, 1});
  const int half = std::max(static_cast<int>(1000.0 / rate + 0.5) / 2, 1);
  if (lastDeliveryUs_ < 0)
    return half;
  // Adding 999 to the 40000 us limit rounds up to whole milliseconds: with 4500 us left the wait
  // is at most 5 ms, and once the replay is due it is 0.
  const int64_t until_replay = std::max<int64_t>((lastActivityUs() + 40999 - nowUs) / 1000, 0);
  return static_cast<int>(std::min<int64_t>(half, until_replay));
}

void CapturePacer::onDelivered(bool replayed, int64_t nowUs) {
  // gate() has already counted fresh frames, so only replays are added here. The flag makes the
  // next fresh image restart the schedule.
  if (replayed && started_) {
    ++deliveredInGate_;
    replayedSinceStart_ = true;
  }
  lastDeliveryUs_ = nowUs;
}

}  // namespace halvo::internal
