#ifndef TOVRELA_SRC_AEC_BAND_SPLIT_H_
#define TOVRELA_SRC_AEC_BAND_SPLIT_H_

// Band splitting of 32 kHz frames into two 16 kHz-sampled bands (a fixed-point pair of allpass
// cascades) and of 48 kHz frames into three (a float FIR bank decimating by three), and the
// matching merges. One memory serves one stream in both directions.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Each cascade holds five sections of (previous input, previous output).
typedef struct libaec_split2_memory {
  int32_t analysis_a[10];
  int32_t analysis_b[10];
  int32_t synthesis_b[10];
  int32_t synthesis_a[10];
} libaec_split2_memory;

typedef struct libaec_split3_memory {
  float analysis[54 + 480];         // 54 previous inputs, then room for 480 new ones.
  float synthesis[3][18 + 160];     // Per band: 18 previous samples, then room for 160.
} libaec_split3_memory;

// `in` holds 2n samples; n samples go to each of `low` and `high`.
void libaec_split2(libaec_split2_memory* memory, const int16_t* in, int16_t* low, int16_t* high,
                   int32_t n);
// Writes 2n samples.
void libaec_merge2(libaec_split2_memory* memory, const int16_t* low, const int16_t* high,
                   int16_t* out, int32_t n);
// `in` holds 3n floats (n is 160); `bands` are three arrays of n.
void libaec_split3(libaec_split3_memory* memory, const float* in, float* const bands[3], int32_t n);
// Band 0 of libaec_split3 alone, the same values; the memory advances as there.
void libaec_split3_low(libaec_split3_memory* memory, const float* in, float* low, int32_t n);
// Three arrays of n (160) in, 3n floats out.
void libaec_merge3(libaec_split3_memory* memory, const float* const bands[3], float* out,
                   int32_t n);

struct libaec_instance;
// Counts the instance's far-end frames; at the second one it clears the far-end band memories,
// once.
void libaec_farend_frame_tick(struct libaec_instance* instance);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TOVRELA_SRC_AEC_BAND_SPLIT_H_
