#ifndef TOVRELA_BENCH_GLASS_TO_GLASS_ENCODER_STAGES_H_
#define TOVRELA_BENCH_GLASS_TO_GLASS_ENCODER_STAGES_H_

// Where a measured frame's time from its acquisition to its last packet went, by the encoder's
// own times (encoder_times.h), and what the encoder was doing when the frame was handed to it.
// The stack encodes one picture at a time on its encoder queue: a picture handed over while the
// encoder is still on another waits for it. On a still screen that other picture is mostly an
// idle replay, the capturer's repeat of its last capture under a new timestamp that no capture
// has: the probe logs no hand-over of it, which is how a replay is told from a capture. The same
// times tell how far the moving screen moved from one encoded picture to the next, and whether
// the encoder was at work while the floor measured a picture beside the call.

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "bench/glass_to_glass/encode_call.h"
#include "bench/glass_to_glass/frame_pairing.h"

namespace glass_to_glass {

// Milliseconds; they add up to the frame's enc+send.
struct EncoderStages {
  double handOver = 0;  // acquired -> handed to the encoder's queue (the capture's processing and the track source)
  double queue = 0;     // handed over -> the encoder called with it
  double encode = 0;    // called -> its output
  double send = 0;      // output -> last packet received
  bool busy = false;    // when it was handed over, the encoder was still on another picture
  bool behindReplay = false;  // that picture was a replay
  double waitBehind = 0;      // how long the encoder was still on it
};

struct EncoderBreakdown {
  std::vector<EncoderStages> frames;   // the paired frames whose encoder call and output are known
  std::vector<double> replayEncodeMs;  // each replay's encoding while the pipeline was measured
  double replaysPerSecond = 0;
};

// A stretch of time (monotonic us) in which the pipeline was measured.
struct Span {
  int64_t fromUs = 0;
  int64_t toUs = 0;
};

// `calls` in the order the encoder was called; `handOvers` in the order they were logged.
EncoderBreakdown encoderStages(const Pairing& pairing, const std::vector<EncodeCall>& calls,
                               const std::vector<HandOver>& handOvers, const std::vector<Span>& measuredSpans);

// The drawings the screen advanced by per picture the encoder encoded: how many of `drawings`
// there were (by the strip's value, the low 32 bits of the drawing time) over how many of the
// encoder's outputs were of a capture that showed one of them. The stack takes only some of the
// captures, and a drawing the capturer took twice may be encoded twice. 0 when none was encoded.
double drawingsPerEncodedPicture(const std::set<uint32_t>& drawings, const std::vector<EncodeCall>& calls,
                                 const std::vector<HandOver>& handOvers, const std::map<int64_t, Capture>& captures);

// Whether the encoder was on a picture at any moment of `span`, from its call to its output or
// its return, whichever came later.
bool encoderAtWork(const std::vector<EncodeCall>& calls, const Span& span);

}  // namespace glass_to_glass

#endif  // TOVRELA_BENCH_GLASS_TO_GLASS_ENCODER_STAGES_H_
