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
// the queue ran dry 200 ms or more behind it (a pause of the source).
//
// The timeline follows the device's own clock, which runs some ppm apart from the monotonic one:
// what new audio has to wait when it arrives is delay the pacer adds, and the least wait over a
// window of at least a second is the part of it that stands (a lump waits for the lump before it
// only until that one has gone on). A standing wait is drained by handing on a tenth faster until
// it is gone, so a fast device or a lump at the start does not leave latency behind; when every
// arrival in a window came more than a period late (a slow device), the timeline moves back to
// them, so lumps are still spread. At most `holdLimitFrames` wait in any case. Times are
// nanoseconds of the monotonic clock. One thread at a time.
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
  int64_t timeOfFrame(int64_t frame) const;
  void startTimeline(int64_t nowNs);
  // Ends the window of arrivals with the one at `nowNs` once it is long enough, and sets the
  // timeline after what it saw.
  void closeWindow(int64_t nowNs);

  int sampleRate_ = 48000;
  int channels_ = 2;
  int periodFrames_ = 480;
  int64_t periodNs_ = 10000000;
  int holdLimitFrames_ = 48000;
  std::vector<int16_t> queue_;
  size_t readOffset_ = 0;  // samples of `queue_` already delivered
  bool timelineStarted_ = false;
  int64_t timelineStartNs_ = 0;
  int64_t packetsOnTimeline_ = 0;
  // Brought forward packet by packet, a tenth of a period each.
  int64_t drainNs_ = 0;
  // The waits of the arrivals since `windowStartNs_`, net of `drainNs_`.
  int64_t windowStartNs_ = 0;
  bool windowHasArrivals_ = false;
  int64_t leastWaitNs_ = 0;
  int64_t mostWaitNs_ = 0;
};

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_AUDIO_AUDIO_PACKET_PACER_H_
