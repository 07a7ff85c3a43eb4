#ifndef TOVRELA_BENCH_GLASS_TO_GLASS_ENCODER_TIMES_H_
#define TOVRELA_BENCH_GLASS_TO_GLASS_ENCODER_TIMES_H_

// The host's encoder timed from outside: a factory that hands the stack the library's encoders
// behind a decorator noting, for every picture, when the stack called the encoder and when the
// encoder gave its output. The software fall-back (the stack's own encoder) stamps nothing itself,
// so this is what puts encode and send apart, and shows what the encoder was busy with when a
// picture was handed over. The bench can also hold the encoders back: while held they leave out
// every picture the stack hands them, as an encoder's rate control may, so that the call encodes,
// sends and decodes nothing (its idle replays included) while the floor is measured beside it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "api/video_codecs/video_encoder_factory.h"
#include "bench/glass_to_glass/encode_call.h"

namespace glass_to_glass {

// Any thread: the stack calls and the encoder answers on threads of their own.
class EncoderTimes {
 public:
  void started(const EncodeCall& call);
  void returned(uint32_t rtp, int64_t atUs);
  void output(uint32_t rtp, int64_t atUs);
  // In the order the encoder was called.
  std::vector<EncodeCall> calls() const;

  void hold(bool held) { held_.store(held); }
  // Whether a picture handed to the encoder now is left out; counts it when it is.
  bool holdsBack();
  // The pictures left out while held.
  size_t heldBack() const { return heldBack_.load(); }

 private:
  EncodeCall* latest(uint32_t rtp);

  mutable std::mutex mutex_;  // guards calls_ and latest_
  std::vector<EncodeCall> calls_;
  std::map<uint32_t, size_t> latest_;  // the last call of each RTP timestamp
  std::atomic<bool> held_{false};
  std::atomic<size_t> heldBack_{0};
};

// Encoders of `factory`, each noting its calls in `times`.
std::unique_ptr<webrtc::VideoEncoderFactory> timedEncoderFactory(std::unique_ptr<webrtc::VideoEncoderFactory> factory,
                                                                 std::shared_ptr<EncoderTimes> times);

}  // namespace glass_to_glass

#endif  // TOVRELA_BENCH_GLASS_TO_GLASS_ENCODER_TIMES_H_
