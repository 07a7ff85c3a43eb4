#ifndef TOVRELA_BENCH_GLASS_TO_GLASS_ENCODE_CALL_H_
#define TOVRELA_BENCH_GLASS_TO_GLASS_ENCODE_CALL_H_

#include <cstdint>

namespace glass_to_glass {

// One call of the host's encoder, as the decorator of encoder_times.h saw it. Times are monotonic
// microseconds.
struct EncodeCall {
  uint32_t rtp = 0;       // the picture's RTP timestamp as the encoder was given it
  int64_t captureUs = 0;  // its capture time as the track source stamped it at the hand-over
  int64_t startUs = 0;    // the stack called Encode
  int64_t returnUs = 0;   // Encode returned
  int64_t outputUs = -1;  // the encoded output came; -1 when the encoder left the picture out
  // Until when the encoder was taken up by this picture.
  int64_t busyUntilUs() const { return outputUs > returnUs ? outputUs : returnUs; }
};

}  // namespace glass_to_glass

#endif  // TOVRELA_BENCH_GLASS_TO_GLASS_ENCODE_CALL_H_
