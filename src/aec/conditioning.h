#ifndef TOVRELA_SRC_AEC_CONDITIONING_H_
#define TOVRELA_SRC_AEC_CONDITIONING_H_

// Small per-block stages of a base instance around its core: the near-end input gain, the
// fixed-point output high-pass filter, the noise gate on the output bands and the smoothing of the
// speech probability into speech_level. Their state lives in the instance.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct libaec_instance;

// In place on n samples; the gain is input_gain from the instance's configuration.
void libaec_apply_input_gain(struct libaec_instance* instance, int16_t* block, int32_t n);
// Second-order high-pass in Q12/Q13 fixed point; `memory` is the instance's six words
// (x1, x2, y1 high, y1 low, y2 high, y2 low). `narrow` selects the second coefficient set.
void libaec_output_highpass(int16_t* memory, int16_t* block, int32_t n, int32_t narrow);
// Gates `count` blocks (bands or channels) of n samples by the envelope of the first block.
void libaec_noise_gate(struct libaec_instance* instance, int16_t* const* blocks, int32_t count,
                       int32_t n, int32_t threshold);
void libaec_update_speech_level(struct libaec_instance* instance);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TOVRELA_SRC_AEC_CONDITIONING_H_
