#ifndef TOVRELA_SRC_AEC_SUBBAND_FILTER_H_
#define TOVRELA_SRC_AEC_SUBBAND_FILTER_H_

// The core's linear echo canceller for core_variant 1: every bin of a short-time spectrum carries
// its own complex FIR filter of P taps over the bin's past far-end values. Two banks adapt side by
// side with a proportionate NLMS rule and different step sizes; a block's output is whichever of
// the near end and the two errors has the least energy.
//
// N = block_len, B = N + 1, P = tail_ms / 4. Owned by the core (filter_b); used on the core's
// thread only.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct libaec_core;
struct libaec_fft;

typedef struct libaec_subband {
  int32_t block_len;  // N
  int32_t bins;       // B
  int32_t taps;       // P
  float near_hist[384];  // Oldest first.
  float far_hist[384];
  struct libaec_fft* fft;  // 2N points, only when 2N is a power of two.
  float* store;
  int64_t store_len;
  // Per bin i, P values at i * P: far-end values of the P previous blocks, newest first.
  float* x_re;
  float* x_im;
  float* x_pow;
  float* a_re;  // Bank A coefficients.
  float* a_im;
  float* b_re;  // Bank B coefficients.
  float* b_im;
  float* a_tap_energy;
  float* tap_re;  // P: tap vector of the bin being processed.
  float* tap_im;
  float* tap_pow;
  float* frame;   // 2N
  float* packed;  // 2N
  float* near_re;  // B
  float* near_im;
  float* err_a_re;
  float* err_a_im;
  float* err_b_re;
  float* err_b_im;
  float* err_a;  // N
  float* err_b;
  float* near_copy;
} libaec_subband;

int32_t libaec_subband_create(struct libaec_core* core);
void libaec_subband_free(struct libaec_core* core);
void libaec_subband_reset(struct libaec_core* core);
// Spectrum of the newest two blocks of the near end (which 0) or far end (which 1), in the
// transform and sign convention of libaec_subband_process's near-end spectrum.
int32_t libaec_subband_analyze(struct libaec_core* core, const float* in, int32_t n, int32_t which,
                               float* re, float* im);
int32_t libaec_subband_process(struct libaec_core* core, const float* far_re, const float* far_im,
                               const float* near, float* out, int32_t n);
// One proportionate update of one bin's P taps; tap_energy may be null.
void libaec_subband_update(const float* t_re, const float* t_im, const float* t_pow, float* w_re,
                           float* w_im, int32_t p, float e_re, float e_im, float mu,
                           float* tap_energy);
int32_t libaec_subband_peak_tap(struct libaec_core* core, int32_t* tap, float* erle);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TOVRELA_SRC_AEC_SUBBAND_FILTER_H_
