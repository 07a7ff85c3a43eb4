#ifndef TOVRELA_SRC_AEC_RESIDUAL_ECHO_H_
#define TOVRELA_SRC_AEC_RESIDUAL_ECHO_H_

// The residual-echo stage: tracks the background-noise spectrum of the core's linear output on
// 512-point frames with a 256-sample hop (quantile tracking, a white/pink start-up model and a
// feature-driven speech probability), frozen while the far end is active or the instance hears
// speech. Each 10 ms the instance hands its 129-value spectrum to the core's non-linear
// processing. One per base instance with aec_enabled, used on its thread only.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct libaec_fft;

enum { LIBAEC_RESIDUAL_BINS = 257 };

typedef struct libaec_noise_estimator {
  int32_t bins;
  int32_t hop;
  float params[4];  // 1.1, overdrive 1.1, 0.05, 2.0.
  float gamma_speech;
  float gamma_noise;
  float quantile;
  int32_t startup_short;
  int32_t startup_long;
  int32_t feature_window;
  int32_t start_band;
  int32_t weight_threshold;
  int32_t hop_index;
  int32_t updates;
  float lquantile[3 * LIBAEC_RESIDUAL_BINS];
  float density[3 * LIBAEC_RESIDUAL_BINS];
  // exp of a set of lquantile, made in the hop that hands the set on as the quantile noise.
  float qexp[3 * LIBAEC_RESIDUAL_BINS];
  int32_t qcount[3];
  float quantile_noise[LIBAEC_RESIDUAL_BINS];
  float noise[LIBAEC_RESIDUAL_BINS];
  float prior_noise_term[LIBAEC_RESIDUAL_BINS];
  float noise_prev[LIBAEC_RESIDUAL_BINS];
  float magn_prev[LIBAEC_RESIDUAL_BINS];
  float smooth_term[LIBAEC_RESIDUAL_BINS];
  float log_lrt[LIBAEC_RESIDUAL_BINS];
  float magn_avg_pause[LIBAEC_RESIDUAL_BINS];
  float log_i[LIBAEC_RESIDUAL_BINS];
  float flatness;
  float lrt_mean;
  float spec_diff;
  float signal_norm;
  float energy_sum;
  float signal_energy;
  float white_noise_level;
  float pink_numerator;
  float pink_exp;
  float parametric_noise[LIBAEC_RESIDUAL_BINS];
  float sum_log_i;
  float sum_log_i_sq;
  float lrt_threshold;
  float flat_threshold;
  float diff_threshold;
  float lrt_weight;
  float flat_weight;
  float diff_weight;
  float prior_speech_prob;
  int32_t hist_lrt[1000];
  int32_t hist_flat[1000];
  int32_t hist_diff[1000];
  int32_t window_countdown;
  int32_t hold_enabled;
  int32_t far_active;
  float speech_level;
  float held[LIBAEC_RESIDUAL_BINS];
  float speech_prob[LIBAEC_RESIDUAL_BINS];
  int32_t level_history[30];
} libaec_noise_estimator;

typedef struct libaec_residual {
  libaec_noise_estimator* estimator;
  struct libaec_fft* fft;
  int16_t pending[768];
  int32_t pending_count;
  float frame[512];
  int16_t far_flags[50];
  int32_t hop_count;
} libaec_residual;

libaec_residual* libaec_residual_create(void);
void libaec_residual_free(libaec_residual* stage);
// 160 samples of linear output (16-bit scale) with the instance's speech level and far activity.
void libaec_residual_update(libaec_residual* stage, const float* block, float speech_level,
                            int32_t far_active);
// 129 values for the core's non-linear processing; zeros for a null stage.
void libaec_residual_spectrum(const libaec_residual* stage, float* out);

// params: the four parameters, then the two smoothing bases, the quantile and the two start-up
// sample counts (8000, 32000).
libaec_noise_estimator* libaec_noise_estimator_create(int32_t bins, int32_t hop,
                                                      const float* params);
// One hop: magnitudes (without the +1) and powers of `bins` bins.
void libaec_noise_estimator_analyze(libaec_noise_estimator* e, const float* magnitude,
                                    const float* power);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TOVRELA_SRC_AEC_RESIDUAL_ECHO_H_
