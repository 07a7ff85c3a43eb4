/*
 * Keeps a list of weakly held sinks and passes frames on to those still alive. Under the lock,
 * deliver turns the weak references into strong ones and drops expired entries; the sinks then run
 * unlocked, so a callback may add or remove sinks. A sink removed meanwhile can still get the
 * frame in progress.
 */
#include "streaming/audio/audio_frame_broadcaster.h"

#include <algorithm>

namespace halvo::internal {

void AudioFrameBroadcaster::addSink(const std::shared_ptr<IAudioFrameSink>& sink, const char* name) {
  if (!sink) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.sink.lock() == sink) return;
  }
  entries_.push_back({sink, name != nullptr ? name : "sink"});
}

void AudioFrameBroadcaster::removeSink(const IAudioFrameSink* sink) {
  if (sink == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [sink](const Entry& entry) {
                                  const std::shared_ptr<IAudioFrameSink> held = entry.sink.lock();
                                  return !held || held.get() == sink;
                                }),
                 entries_.end());
}

void AudioFrameBroadcaster::deliver(const AudioFrame& frame) {
  std::vector<std::shared_ptr<IAudioFrameSink>> sinks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sinks.reserve(entries_.size());
    auto kept = entries_.begin();
    for (Entry& entry : entries_) {
      std::shared_ptr<IAudioFrameSink> held = entry.sink.lock();
      if (!held) continue;
      sinks.push_back(std::move(held));
      // Survivors slide down over expired entries: of A, expired, C, the last moves into slot 1
      // and the tail is cut. The address check keeps an entry from being moved onto itself.
      if (&*kept != &entry) *kept = std::move(entry);
      ++kept;
    }
    entries_.erase(kept, entries_.end());
  }
  for (const std::shared_ptr<IAudioFrameSink>& sink : sinks) {
    if (sink->isReady()) sink->onAudioFrame(frame);
  }
}

size_t AudioFrameBroadcaster::sinkCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace halvo::internal
