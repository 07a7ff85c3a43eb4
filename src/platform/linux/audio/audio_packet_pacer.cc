#include "platform/linux/audio/audio_packet_pacer.h"

#include <algorithm>

namespace halvo::internal {
namespace {

constexpr int64_t kSecondNs = 1000000000;
constexpr int64_t kRestartLagNs = 200000000;
// Long enough that a window holds many periods of a real-time source; a lumpy source closes it
// with its next lump, whatever the lumps' spacing.
constexpr int64_t kWindowNs = kSecondNs;
// A standing wait this small is left alone: correcting it would only follow the source's jitter.
constexpr int64_t kWaitToleranceNs = 2000000;
// A standing wait drains at a tenth of a period per packet handed on.
constexpr int64_t kDrainShare = 10;

}  // namespace

void AudioPacketPacer::configure(int sampleRate, int channels, int periodFrames, int holdLimitFrames) {
  sampleRate_ = std::max(sampleRate, 1);
  channels_ = std::max(channels, 1);
  periodFrames_ = std::max(periodFrames, 1);
  periodNs_ = std::max<int64_t>(static_cast<int64_t>(periodFrames_) * kSecondNs / sampleRate_, 1);
  holdLimitFrames_ = std::max(holdLimitFrames, periodFrames_);
  reset();
}

void AudioPacketPacer::reset() {
  queue_.clear();
  readOffset_ = 0;
  timelineStarted_ = false;
  packetsOnTimeline_ = 0;
  drainNs_ = 0;
  windowHasArrivals_ = false;
}

int AudioPacketPacer::queuedFrames() const {
  return static_cast<int>((queue_.size() - readOffset_) / static_cast<size_t>(channels_));
}

int64_t AudioPacketPacer::timeOfFrame(int64_t frame) const {
  return timelineStartNs_ + frame / sampleRate_ * kSecondNs + frame % sampleRate_ * kSecondNs / sampleRate_;
}

void AudioPacketPacer::startTimeline(int64_t nowNs) {
  timelineStarted_ = true;
  timelineStartNs_ = nowNs;
  packetsOnTimeline_ = 0;
  drainNs_ = 0;
  // The audio that starts a timeline waits for nothing by definition: the window begins after it.
  windowStartNs_ = nowNs;
  windowHasArrivals_ = false;
}

void AudioPacketPacer::closeWindow(int64_t nowNs) {
  if (nowNs - windowStartNs_ < kWindowNs) return;
  if (leastWaitNs_ > kWaitToleranceNs) {
    drainNs_ += leastWaitNs_;
  } else if (mostWaitNs_ < -periodNs_) {
    // Whatever is still to drain is part of the move back.
    timelineStartNs_ += -mostWaitNs_ - drainNs_;
    drainNs_ = 0;
  }
  windowStartNs_ = nowNs;
  windowHasArrivals_ = false;
}

void AudioPacketPacer::push(const int16_t* samples, int frames, int64_t nowNs) {
  if (frames <= 0) return;
  // Audio a little behind its timeline (the source posts with some jitter) is handed on at once
  // and the timeline keeps its phase, so a reader on a steady clock keeps its reserve. A queue that
  // ran dry far behind it (the source paused) starts a new one: the pause is not made up by
  // rushing what comes next.
  const int64_t firstFrame = packetsOnTimeline_ * periodFrames_ + queuedFrames();
  if (!timelineStarted_ ||
      (queuedFrames() < periodFrames_ && timeOfFrame(packetsOnTimeline_ * periodFrames_) < nowNs - kRestartLagNs)) {
    startTimeline(nowNs);
  } else {
    const int64_t wait = timeOfFrame(firstFrame) - drainNs_ - nowNs;
    leastWaitNs_ = windowHasArrivals_ ? std::min(leastWaitNs_, wait) : wait;
    mostWaitNs_ = windowHasArrivals_ ? std::max(mostWaitNs_, wait) : wait;
    windowHasArrivals_ = true;
    closeWindow(nowNs);
  }
  if (readOffset_ > 0) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(readOffset_));
    readOffset_ = 0;
  }
  queue_.insert(queue_.end(), samples, samples + static_cast<size_t>(frames) * channels_);
}

void AudioPacketPacer::deliverDue(int64_t nowNs, const Deliver& deliver) {
  const size_t packetSamples = static_cast<size_t>(periodFrames_) * channels_;
  while (queuedFrames() >= periodFrames_) {
    const bool due = nextDueNs() <= nowNs;
    if (!due && queuedFrames() <= holdLimitFrames_) break;
    deliver(queue_.data() + readOffset_, periodFrames_);
    readOffset_ += packetSamples;
    // A packet handed on early to keep the wait under the limit leaves the schedule of the rest
    // where it was: they each move one period closer to now.
    if (!due) continue;
    ++packetsOnTimeline_;
    const int64_t step = std::min(drainNs_, periodNs_ / kDrainShare);
    timelineStartNs_ -= step;
    drainNs_ -= step;
  }
}

int64_t AudioPacketPacer::nextDueNs() const {
  if (queuedFrames() < periodFrames_) return -1;
  return timeOfFrame(packetsOnTimeline_ * periodFrames_);
}

}  // namespace halvo::internal
