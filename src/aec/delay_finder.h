#ifndef TOVRELA_SRC_AEC_DELAY_FINDER_H_
#define TOVRELA_SRC_AEC_DELAY_FINDER_H_

// The delay finder: estimates the echo delay from (reference block, near-end block) pairs taken in
// arrival order and applies it as the core's delay_ms, which the framing turns into read-position
// moves of the far-end buffer. Mode 0: three band-pass cross-correlators; mode 1: five normalised
// LMS filters on a 4 kHz copy; mode 2: a histogram of the subband filter's echo-peak partition.
// A fixed delay bypasses all three. Owned by the core (finder), made on first use.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct libaec_core;

typedef struct libaec_correlator {
  float far_in[128];
  float near_in[128];
  float far_hist[1024];
  float norm_hist[1024];
  float near_hist[128];
  float corr[1024];
  float mean_far;
  float mean_near;
  float near_delay[60];
  int32_t near_delay_pos;
  int32_t in_pos;
  int32_t decimation;
  int32_t far_pos;
  int32_t near_pos;
  int32_t far_fill;
  int32_t searching;
  int32_t hold;
  int32_t active_count;
  int32_t step_pos;
  int32_t low_count;
  uint8_t active_flags[1000];
  uint8_t low_flags[1000];
  int16_t lags[1000];
  int32_t listen_hist[1024];
  int32_t search_hist[1024];
} libaec_correlator;

typedef struct libaec_nlms_input {
  int32_t header[2];  // 16000 and 1.
  float far[64];
  float near[64];
} libaec_nlms_input;

typedef struct libaec_nlms_estimator {
  float far_hist[2450];  // Time-reversed 4 kHz far end; 2448 used.
  float weights[2560];   // Five segments of 512 taps.
  float far_biquad[4][4];  // Per section x1, x2, y1, y2.
  float near_biquad[4][4];
  int32_t write_pos;
  int32_t read_pos;
  int32_t write_count;  // Block counters mod 167.
  int32_t read_count;
  int32_t min_distance;
  int32_t distance_blocks;
  int32_t recent[250];
  int32_t recent_pos;
  int32_t votes[2048];
  int32_t estimate;
  int32_t has_estimate;
  int32_t strong;
  int32_t repeat;
  int32_t repeat_count;
  int32_t misses;
  int32_t output;
} libaec_nlms_estimator;

typedef struct libaec_finder {
  libaec_correlator correlators[3];
  int32_t winner;
  libaec_nlms_input* mode1_input;
  libaec_nlms_estimator* mode1;
  float histogram[128];
  float hist_weights[1000];
  int16_t hist_index[1000];
  int32_t hist_pos;
  int32_t start_delay;
  int32_t started;
} libaec_finder;

int32_t libaec_finder_create(struct libaec_core* core);
void libaec_finder_free(struct libaec_core* core);
// One step on a pair of 16 kHz blocks of `count` samples.
int32_t libaec_finder_run(struct libaec_core* core, const float* far, const float* near,
                          int32_t count);
int32_t libaec_finder_apply(struct libaec_core* core, int64_t value, int32_t from_mode1);
void libaec_finder_set_delay(struct libaec_core* core, int32_t ms);
int32_t libaec_finder_hold(const struct libaec_core* core, int32_t ms);

// The band-pass filters of the three correlators (exposed for tests).
const float* libaec_finder_bandpass(int32_t finder);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TOVRELA_SRC_AEC_DELAY_FINDER_H_
