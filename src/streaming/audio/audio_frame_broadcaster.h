#ifndef TOVRELA_SRC_STREAMING_AUDIO_AUDIO_FRAME_BROADCASTER_H_
#define TOVRELA_SRC_STREAMING_AUDIO_AUDIO_FRAME_BROADCASTER_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "halvo/audio_frame.h"

namespace halvo::internal {

// Fans captured audio out to weakly held sinks. The sinks run on the delivering thread, in the
// order they were added, outside the broadcaster's lock; sinks that report not ready are skipped.
class AudioFrameBroadcaster {
 public:
  // A null sink is ignored, and so is a sink already added; a null name reads "sink".
  void addSink(const std::shared_ptr<IAudioFrameSink>& sink, const char* name);
  // Drops the sink and every expired entry.
  void removeSink(const IAudioFrameSink* sink);
  void deliver(const AudioFrame& frame);
  size_t sinkCount();

 private:
  struct Entry {
    std::weak_ptr<IAudioFrameSink> sink;
    std::string name;
  };
  std::mutex mutex_;  // guards entries_
  std::vector<Entry> entries_;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_AUDIO_AUDIO_FRAME_BROADCASTER_H_
