#ifndef TOVRELA_SRC_AEC_FRAME_RESAMPLER_H_
#define TOVRELA_SRC_AEC_FRAME_RESAMPLER_H_

// Converts 10 ms frames between two sample rates with a fixed polyphase windowed-sinc filter: one
// frame in gives exactly one frame out, delayed by about half_width input samples. A resampler keeps
// its history between frames and serves one stream on one thread at a time.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct libaec_resampler {
  int32_t in_length;   // Input rate / 100.
  int32_t out_length;  // Output rate / 100.
  int32_t half_width;  // 16 * max(1, ceil(input rate / output rate)).
  int32_t taps;        // 2 * half_width + 1.
  int32_t* start;      // Per output sample: history index of the first input its filter uses.
  float* filters;      // out_length x taps coefficients.
  float* history;      // taps - 1 earlier inputs, then the current frame (plus zero padding).
  // The filters of each whole group of eight outputs, tap by tap, eight values per tap (one per
  // output); null when the processor has no AVX2 or out_length is below eight.
  float* lanes;
} libaec_resampler;

// Null when a rate is 0 or less or not a multiple of 100, or when memory runs out.
libaec_resampler* libaec_resampler_create(int32_t in_rate, int32_t out_rate);
// Null is ignored.
void libaec_resampler_free(libaec_resampler* resampler);
// in_length floats in, out_length floats out; -1 when a pointer is null, else 0.
int libaec_resampler_process(libaec_resampler* resampler, const float* in, float* out);
// 16-bit in and out (clamped, nearest integer with ties to even); -1 when a pointer is null or
// out_length is above 480, else out_length.
int libaec_resampler_process_s16(libaec_resampler* resampler, const int16_t* in, int16_t* out);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TOVRELA_SRC_AEC_FRAME_RESAMPLER_H_
