#ifndef TOVRELA_SRC_AEC_ECHO_FILTER_H_
#define TOVRELA_SRC_AEC_ECHO_FILTER_H_

// The core's linear echo canceller for core_variant 0: a two-path multidelay block
// frequency-domain adaptive filter. The far end, as spectra of 2N-sample frames advancing by one
// block of N samples, is filtered by P partitions of N + 1 complex coefficients. A background
// filter adapts every block; the foreground filter, which makes the output, takes the background
// coefficients when they are measurably better, and the background is thrown back to the
// foreground when it is measurably worse. The step control (step_control.cc) ends every block.
//
// N = block_len, B = N + 1 bins, P = tail_ms / 4 partitions, C = 1 or 2 reference channels.
// Owned by the core (filter_a); used on the core's thread only.

#include <stdint.h>

#include "aec/real_fft.h"

#ifdef __cplusplus
extern "C" {
#endif

struct libaec_core;

enum {
  LIBAEC_FILTER_CHANNEL_STRIDE = 32 * 193,  // P * B of the largest regular filter.
  LIBAEC_FILTER_MAX_BINS = 193,
};

typedef struct libaec_filter {
  int32_t block_len;       // N
  int32_t bins;            // B
  int32_t partitions;      // P
  int32_t channels;        // C
  int32_t channel_stride;  // Values between the coefficient blocks of two channels.
  int32_t hold_adapt;      // 1: the next background update is skipped (near end saturated).
  int32_t peak_partition;  // Foreground partition with the most coefficient energy.
  int32_t peak_count;      // Blocks since peak_partition was searched.
  int32_t rotate_partition;
  int32_t misadjust_count;
  int32_t adapted;
  int32_t bg_reset;  // 1 when this block set the background back to the foreground.
  float pey;
  float pyy;
  float sum_adapt;
  float leak;
  float far_energy;  // Energy of this block's far-end time block.
  double near_energy;
  double fg_error_energy;
  double bg_error_energy;
  double fg_bg_diff;
  double davg1;
  double davg2;
  double dvar1;
  double dvar2;
  float* store;  // One zeroed allocation holding every array below.
  int64_t store_len;
  // Far-end spectrum history per channel: P + 1 slots of B values, slot 0 the newest (a ring at
  // N = 192, see ring_slot).
  float* far_re[2];
  float* far_im[2];
  // Coefficients: channel c, partition p, bin j at c * channel_stride + p * B + j.
  float* fg_re;
  float* fg_im;
  float* bg_re;
  float* bg_im;
  float* part_weight;  // P
  float* step;         // B
  float* far_power;    // B
  float* near;         // N
  float* fg_error;     // N
  float* bg_error;     // N
  float* fg_echo;      // N
  float* bg_echo;      // N
  float* scratch;      // 2N
  float* spec_re;      // B
  float* spec_im;
  float* err_re;  // Error spectrum kept for the next block's update.
  float* err_im;
  float* err_smooth;
  float* echo_smooth;
  float ref2_re[LIBAEC_FILTER_MAX_BINS];
  float ref2_im[LIBAEC_FILTER_MAX_BINS];
  int32_t ref2_ready;
  int32_t ref2_missing;  // Two channels on a single reference.
  int32_t ring_slot;
  libaec_fft_plan* fft;  // 2N points.
  float near_window[384];
  float near_power[LIBAEC_FILTER_MAX_BINS];
  float blend[1024];  // 2N values of the periodic Hann window that cross-fades a switch.
} libaec_filter;

int32_t libaec_filter_create(struct libaec_core* core);
void libaec_filter_free(struct libaec_core* core);
void libaec_filter_reset(struct libaec_core* core);
// far_re/far_im: this block's far-end spectrum (B values, true sign of the imaginary part);
// near: N pre-emphasised near-end samples; out: N samples of near end minus foreground echo.
int32_t libaec_filter_process(struct libaec_core* core, const float* far_re, const float* far_im,
                              const float* near, float* out, int32_t n);
int32_t libaec_filter_set_reference2(struct libaec_core* core, const float* re, const float* im,
                                     int32_t n);

// Steps of libaec_filter_process.
void libaec_filter_respond(libaec_filter* filter, const float* coef_re, const float* coef_im,
                           float* out);
void libaec_filter_adapt(struct libaec_core* core);
int32_t libaec_filter_choose(struct libaec_core* core);
void libaec_filter_adjust_weights(libaec_filter* filter, int32_t adapted);

void libaec_filter_near_power_update(struct libaec_core* core, const float* near, int32_t n);
const float* libaec_filter_near_power(struct libaec_core* core);
int32_t libaec_filter_partitions(struct libaec_core* core);
int32_t libaec_filter_peak_partition(struct libaec_core* core);

// Step control.
void libaec_filter_far_energy(struct libaec_core* core, const float* far_block, int32_t n);
int32_t libaec_filter_step_control(struct libaec_core* core, const float* out, int32_t n);

#ifdef __cplusplus
}  // extern "C"

// Transforms of 2N points with the filter's FFT. At N = 192 the filter keeps its spectra with the
// packed layout's sign (imaginary parts negated), so these flip the sign on the way in and out.
inline void libaecFilterForward(libaec_filter* f, const float* time, float* re, float* im) {
  libaec_fft_plan_forward_split(f->fft, time, re, im, 2 * f->block_len);
  if (f->block_len == 192) {
    for (int32_t j = 0; j < f->bins; ++j) im[j] = -im[j];
  }
}

inline void libaecFilterInverse(libaec_filter* f, const float* re, const float* im, float* time) {
  if (f->block_len == 192) {
    float negated[LIBAEC_FILTER_MAX_BINS];
    for (int32_t j = 0; j < f->bins; ++j) negated[j] = -im[j];
    libaec_fft_plan_inverse_split(f->fft, re, negated, time, 2 * f->block_len);
  } else {
    libaec_fft_plan_inverse_split(f->fft, re, im, time, 2 * f->block_len);
  }
}

// Far-spectrum slot of age `age` (0 = this block).
inline int32_t libaecFilterSlot(const libaec_filter* f, int32_t age) {
  if (f->block_len == 192) return (f->ring_slot + age) % (f->partitions + 1);
  return age;
}
#endif

#endif  // TOVRELA_SRC_AEC_ECHO_FILTER_H_
