#include "platform/linux/audio/audio_packet_pacer.h"

#include <algorithm>

namespace halvo::internal {
namespace {

constexpr int64_t kRestartLagNs = 200000000;

}  // namespace

void AudioPacketPacer::configure(int sampleRate, int channels, int periodFrames, int holdLimitFrames) {
  sampleRate_ = std::max(sampleRate, 1);
  channels_ = std::max(channels, 1);
  periodFrames_ = std::max(periodFrames, 1);
  holdLimitFrames_ = std::max(holdLimitFrames, periodFrames_);
  reset();
}

void AudioPacketPacer::reset() {
  queue_.clear();
  readOffset_ = 0;
  timelineStarted_ = false;
  packetsOnTimeline_ = 0;
}

int AudioPacketPacer::queuedFrames() const {
  return static_cast<int>((queue_.size() - readOffset_) / static_cast<size_t>(channels_));
}

int64_t AudioPacketPacer::dueNs(int64_t packet) const {
  const int64_t frames = packet * periodFrames_;
  return timelineStartNs_ + frames / sampleRate_ * 1000000000 + frames % sampleRate_ * 1000000000 / sampleRate_;
}

void AudioPacketPacer::push(const int16_t* samples, int frames, int64_t nowNs) {
  if (frames <= 0) return;
  // Audio a little behind its timeline (the source posts with some jitter) is handed on at once
  // and the timeline keeps its phase, so a reader on a steady clock keeps its reserve. A queue that
  // ran dry far behind it (the source paused) starts a new one: the pause is not made up by
  // rushing what comes next.
  if (!timelineStarted_ || (queuedFrames() < periodFrames_ && dueNs(packetsOnTimeline_) < nowNs - kRestartLagNs)) {
    timelineStarted_ = true;
    timelineStartNs_ = nowNs;
    packetsOnTimeline_ = 0;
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
    const bool due = dueNs(packetsOnTimeline_) <= nowNs;
    if (!due && queuedFrames() <= holdLimitFrames_) break;
    deliver(queue_.data() + readOffset_, periodFrames_);
    readOffset_ += packetSamples;
    // A packet handed on early to keep the wait under the limit leaves the schedule of the rest
    // where it was: they each move one period closer to now.
    if (due) ++packetsOnTimeline_;
  }
}

int64_t AudioPacketPacer::nextDueNs() const {
  if (queuedFrames() < periodFrames_) return -1;
  return dueNs(packetsOnTimeline_);
}

}  // namespace halvo::internal
