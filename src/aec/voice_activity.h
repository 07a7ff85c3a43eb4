#ifndef TOVRELA_SRC_AEC_VOICE_ACTIVITY_H_
#define TOVRELA_SRC_AEC_VOICE_ACTIVITY_H_

// Near-end voice activity of one mono instance: the WebRTC stack's GMM detector (fed at 8 kHz by
// the canceller's resampler) behind 30 ms buffering, with the stack's pitch-based detector turning
// its decisions into voice probabilities. One detector per instance, used on that instance's
// thread only.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct libaec_vad libaec_vad;

// Null when memory runs out or the detector cannot be set up.
libaec_vad* libaec_vad_create(void);
// Null is ignored.
void libaec_vad_free(libaec_vad* vad);
// One 10 ms block of 160 samples at 16 kHz; 0, or -1 when the buffered blocks do not match the
// analysed frames or a detector fails (the probability then keeps its value).
int32_t libaec_vad_process(libaec_vad* vad, const int16_t* samples);

// The record's first field: the largest voice probability of the frames the last analysed block
// completed; 0 before the first.
static inline float libaec_vad_speech_probability(const libaec_vad* vad) {
  return *(const float*)vad;
}

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TOVRELA_SRC_AEC_VOICE_ACTIVITY_H_
