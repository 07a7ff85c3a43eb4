#ifndef TOVRELA_SRC_AEC_NOISE_SUPPRESSOR_H_
#define TOVRELA_SRC_AEC_NOISE_SUPPRESSOR_H_

// Spectral noise suppressor on 10 ms blocks of the 16 kHz band, with a time-domain gain for up to
// two upper bands. Its noise and speech model is learned from two auxiliary signals (the echo
// canceller's linear output and its filtered near end) while the gain is applied to the signal
// handed to it; adaptation stops while the instance reports speech or an active far end. One per
// base instance, used on its thread only.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { LIBAEC_NS_BINS = 129, LIBAEC_NS_FRAME = 256, LIBAEC_NS_BLOCK = 160 };

typedef struct libaec_ns {
  int32_t sample_rate_hz;
  int32_t block_length;
  int32_t analysis_length;
  int32_t bins;
  int32_t window_shift;
  float window[LIBAEC_NS_FRAME];
  float analysis1[LIBAEC_NS_FRAME];
  float analysis2[LIBAEC_NS_FRAME];
  float data[LIBAEC_NS_FRAME];
  float synthesis[LIBAEC_NS_FRAME];
  float upper[2][LIBAEC_NS_FRAME];
  int32_t rdft_ip[2];
  float rdft_w[LIBAEC_NS_FRAME / 2];
  float noise[LIBAEC_NS_BINS];
  float noise_prev[LIBAEC_NS_BINS];
  float magn_prev_analyze[LIBAEC_NS_BINS];
  float magn_prev_process[LIBAEC_NS_BINS];
  float smooth[LIBAEC_NS_BINS];
  float magn_avg_pause[LIBAEC_NS_BINS];
  float log_lrt_time_avg[LIBAEC_NS_BINS];
  float speech_prob[LIBAEC_NS_BINS];
  float init_magn_est[LIBAEC_NS_BINS];
  float parametric_noise[LIBAEC_NS_BINS];
  float lquantile[3 * LIBAEC_NS_BINS];
  float density[3 * LIBAEC_NS_BINS];
  int32_t counter[3];
  int32_t updates;
  float quantile[LIBAEC_NS_BINS];
  float flatness;
  float lrt_average;
  float difference;
  float norm_energy;
  float accumulated_energy;
  float signal_energy;
  float sum_magn;
  float lrt_threshold;
  float flatness_threshold;
  float flatness_sign;
  float difference_threshold;
  float weight_lrt;
  float weight_flatness;
  float weight_difference;
  float prior_speech;
  float white_noise_level;
  float pink_numerator;
  float pink_exponent;
  int32_t model_mode;
  int32_t model_period;
  int32_t model_countdown;
  int32_t hist_lrt[1000];
  int32_t hist_flatness[1000];
  int32_t hist_difference[1000];
  float overdrive;
  float denoise_bound;
  int32_t gain_map;
  int32_t block_index;
  float input_a;
  float speech_level;
  int32_t far_active;
} libaec_ns;

// 0; 12002 for a null `out`; 12004 for a rate other than 16000, 32000 or 48000; 12000 without
// memory.
int32_t libaec_ns_create(int32_t sample_rate, libaec_ns** out);
// One step of the log-domain quantile tracking that this suppressor and the residual-echo stage's
// noise estimator share, over n bins: each log quantile moves up by up * delta / (count + 1) when
// the log magnitude is above it, else down by down * delta / (count + 1), delta being
// 40 / density (40 while the density is at most 1); a quantile that lands within 0.01 of the log
// magnitude raises its density to (count * density + 50) / (count + 1).
void libaec_quantile_step(float* log_quantile, float* density, const float* log_magn, int32_t n,
                          float count, float up, float down);
// The a-posteriori and a-priori signal-to-noise ratios of n bins, as this suppressor and the
// residual-echo stage's noise estimator form them:
// post = magn > noise ? magn / (noise + 0.0001) - 1 : 0, and
// prior = keep * prev / (prev_noise + 0.0001) * smooth + rest * post, where the division comes
// before the product by keep when divide_first is non-zero, after it otherwise.
void libaec_post_prior(const float* magn, const float* noise, const float* prev,
                       const float* prev_noise, const float* smooth, float keep, float rest,
                       int32_t divide_first, float* post, float* prior, int32_t n);
void libaec_ns_free(libaec_ns* ns);
void libaec_ns_set_inputs(libaec_ns* ns, float input_a, float speech_level, int32_t far_active);
// 160 floats each; the suppressed `in` goes to `out`, 96 samples late.
int32_t libaec_ns_process(libaec_ns* ns, const float* aux1, const float* aux2, const float* in,
                          float* out, int32_t n);
int32_t libaec_ns_process_bands(libaec_ns* ns, const float* aux1, const float* aux2,
                                const float* const* in_bands, float* const* out_bands,
                                int32_t count);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TOVRELA_SRC_AEC_NOISE_SUPPRESSOR_H_
