#ifndef TOVRELA_SRC_PLATFORM_LINUX_AUDIO_AUDIO_PACKET_PACER_H_
#define TOVRELA_SRC_PLATFORM_LINUX_AUDIO_AUDIO_PACKET_PACER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace halvo::internal {

// Hands captured audio on in packets of one device period at the pace of the audio itself, as a
// WASAPI capture stream delivers its periods. PulseAudio hands a record stream whatever its source
// posted: a source with a long fixed latency (a generator, a network or Bluetooth source) posts
// seconds of audio at once, and a reader that mixes on a steady 10 ms clock with a short FIFO
// would keep the last fraction of each lump and play silence for the rest.
//
// Packet n after the timeline's start is due at start + n periods, and audio that arrives after
// its time goes on at once. The timeline starts with the first audio after a reset and again when
// the queue ran dry 200 ms or more behind it (a pause of the source). At most `holdLimitFrames`
// wait: a device whose clock runs faster than the monotonic one never builds up latency beyond
// that. Times are nanoseconds of the monotonic clock. One thread at a time.
class AudioPacketPacer {
 public:
  using Deliver = std::function<void(const int16_t* samples, int frames)>;

  void configure(int sampleRate, int channels, int periodFrames, int holdLimitFrames);
  // Drops what is queued; the next audio starts a new timeline.
  void reset();
  void push(const int16_t* samples, int frames, int64_t nowNs);
  // Delivers every packet that is due at `nowNs`, oldest first.
  void deliverDue(int64_t nowNs, const Deliver& deliver);
  // When the next queued packet is due; -1 while less than a packet is queued.
  int64_t nextDueNs() const;
  int queuedFrames() const;

 private:
  int64_t dueNs(int64_t packet) const;

  int sampleRate_ = 48000;
  int channels_ = 2;
  int periodFrames_ = 480;
  int holdLimitFrames_ = 48000;
  std::vector<int16_t> queue_;
  size_t readOffset_ = 0;  // samples of `queue_` already delivered
  bool timelineStarted_ = false;
  int64_t timelineStartNs_ = 0;
  int64_t packetsOnTimeline_ = 0;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_AUDIO_AUDIO_PACKET_PACER_H_
