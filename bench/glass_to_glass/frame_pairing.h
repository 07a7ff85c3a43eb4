#ifndef TOVRELA_BENCH_GLASS_TO_GLASS_FRAME_PAIRING_H_
#define TOVRELA_BENCH_GLASS_TO_GLASS_FRAME_PAIRING_H_

// Pairs what the sending side logged of each frame with what the receiving side traced of it, by
// the frame's identity. The RTP timestamp a received frame carries is 90 times the NTP
// millisecond the track source stamped on it as it handed the capture to the encoder, plus the
// sender's constant offset; the timestamp probe logs that hand-over with the capture's key. So
// each received frame goes back to the one hand-over, and the one capture, it came from, and a
// hand-over that no received frame came from was skipped by the encoder (its capture's times are
// given to no other frame). The strip's drawing time, which the capture and the window both read,
// only finds the offset: a drawing can be captured more than once (the window of the call redraws
// on the shared screen, a still screen is replayed), so it does not say which capture was sent.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace glass_to_glass {

// A capture whose strip the probe read. Times are monotonic microseconds.
struct Capture {
  int64_t key = 0;  // the frame's capture timestamp (ns)
  int64_t drawnUs = 0;
  int64_t acquireUs = 0;
};

// A capture handed to the encoder. (The capturer's idle replays are not among them: it stamps a
// replay with a new timestamp that no capture has, so the probe logs no hand-over of it.)
struct HandOver {
  int64_t key = 0;
  int64_t atUs = 0;
};

// A frame the receiving side traced; drawnUs is the drawing time its strip shows, -1 unread.
struct Received {
  uint32_t rtp = 0;
  int64_t lastPacketUs = -1;
  int64_t decodedUs = -1;
  int64_t submitUs = -1;
  int64_t drawnUs = -1;
};

// Milliseconds; each stage ends where the next begins, so they add up to the total.
struct Stages {
  double total = 0;
  double capture = 0;     // drawn -> acquired by the capturer
  double encodeSend = 0;  // acquired -> last packet received
  double decode = 0;      // last packet -> decoded
  double render = 0;      // decoded -> presented
};

struct PairedFrame {
  Received shown;
  bool paired = false;  // the stages below the total are known
  HandOver handOver;
  Capture capture;
  Stages stages;
};

struct Pairing {
  std::vector<PairedFrame> frames;  // one per measured frame, in the given order
  size_t unpaired = 0;              // measured frames whose hand-over or capture is unknown
  size_t otherDrawing = 0;          // paired with a capture of another drawing (left unpaired)
  size_t skipped = 0;               // hand-overs in the measured span no received frame came from
  bool offsetFound = false;
};

// `received` holds every frame the receiver traced, `measured` the ones to measure (the first
// showing of each drawing); `captures` is by key.
Pairing pairFrames(const std::vector<Received>& received, const std::vector<Received>& measured,
                   const std::vector<HandOver>& handOvers, const std::map<int64_t, Capture>& captures);

}  // namespace glass_to_glass

#endif  // TOVRELA_BENCH_GLASS_TO_GLASS_FRAME_PAIRING_H_
