#ifndef TOVRELA_SRC_AEC_NLP_H_
#define TOVRELA_SRC_AEC_NLP_H_

// The classic non-linear processor: after the adaptive filter it suppresses the residual echo per
// frequency bin. Near-end and error frames are sine-windowed and transformed, a gain per bin is
// formed from the coherences of the near-end, error and far-end spectra, the gained error spectrum
// gets comfort noise and is resynthesised by weighted overlap-add. One state record per core
// (core->nlp); used on the core's thread only. The comfort-noise seed is the one value shared by
// every core of the process.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct libaec_core;
struct libaec_fft;

enum { LIBAEC_NLP_BINS = 513 };

typedef struct libaec_nlp {
  float psd_near[LIBAEC_NLP_BINS];
  float psd_error[LIBAEC_NLP_BINS];
  float psd_far[LIBAEC_NLP_BINS];
  float csd_near_error[2][LIBAEC_NLP_BINS];  // Real, then imaginary parts.
  float csd_far_near[2][LIBAEC_NLP_BINS];
  float noise_psd[LIBAEC_NLP_BINS];  // Comfort-noise power on a 125 Hz grid.
  float residual_psd[65];
  float overlap[1024];
  float high_band_delay[2][1024];
  float gains[LIBAEC_NLP_BINS];           // Final gains of the last frame.
  float gains_pre_band[LIBAEC_NLP_BINS];  // Before the band suppression.
  float near_frame[1024];
  float error_frame[1024];
  float near_stage[1024];
  float error_stage[1024];
  float out_fifo[1024];
  int32_t stage_fill;
  int32_t out_fill;
  int32_t synth_len;
  int32_t hop_frame;
  int32_t hop_len;
  int32_t psd_bins;
  int32_t fft_len;
  struct libaec_fft* fft;
  int16_t diverged;
  int32_t near_state;
  float fb_min;
  float fb_local_min;
  float xd_avg_min;
  float overdrive_target;
  float overdrive;
  float fb_gain;
  int32_t new_min;
  int32_t min_count;
  int32_t sp_blocks;
  int32_t sp_countdown;
  float speech_prob;
  int16_t noise_phase[1024];
  // cos and sin of each noise phase (a phase outside 0..100 counting as 0), twice over so that
  // 1024 phases from any offset lie in one run; made on first use (noise_tables 1).
  float noise_cos[2048];
  float noise_sin[2048];
  int32_t noise_tables;
  float far_frame[1024];
  float far_stage[1024];
  // The synthesis window over its overlap-add normalisation, window[i] / norm[i % hop], kept for
  // the frame length and hop it was made for (0 when none).
  float synth_gain[1024];
  int32_t synth_gain_len;
  int32_t synth_gain_hop;
  // The gain shaping's exponent curve 1 + sqrt(i / (M - 1)) for the M it was made for (0: none).
  float exponent_curve[LIBAEC_NLP_BINS];
  int32_t exponent_bins;
} libaec_nlp;

// State and framing.
int32_t libaec_nlp_create(struct libaec_core* core);
void libaec_nlp_free(struct libaec_core* core);
int32_t libaec_nlp_ensure_fft(libaec_nlp* nlp, int32_t n);
int32_t libaec_nlp_run_block(struct libaec_core* core, const float* near, const float* error,
                             const float* far_re, const float* far_im, int16_t* out, int32_t n);
int32_t libaec_nlp_run_hop(struct libaec_core* core, const float* near, const float* error,
                           const float* far_re, const float* far_im, int16_t* out, int32_t n);
int32_t libaec_nlp_run_1024(struct libaec_core* core, const float* near_packed,
                            const float* error_packed, const float* far_re, const float* far_im,
                            int16_t* out, int32_t n);
int32_t libaec_nlp_synthesis(struct libaec_core* core, float* error_re, float* error_im,
                             const float* gains, const float* noise, int16_t* out, int32_t n,
                             int32_t hop);
// Upper bands of the 32 and 48 kHz band path, scaled by the mean gain of the low band's top
// quarter and delayed by nlp_frame - block_len samples.
int32_t libaec_nlp_high_bands(struct libaec_core* core, int16_t* out, int32_t max);
// Bins 1..63 of a packed 128-point spectrum (values 2..127) become residual_psd.
void libaec_nlp_set_residual_spectrum(struct libaec_core* core, const float* spectrum);
void libaec_nlp_set_speech_prob(struct libaec_core* core, float probability);
// gains[i] = min(gains[i], last frame's gains[i]) for i < min(n, nlp_frame/2 + 1).
void libaec_nlp_cap_gains(struct libaec_core* core, float* gains, int32_t n);

// Per-frame steps (spectra in the packed sign convention, m bins).
void libaec_nlp_coherence(struct libaec_core* core, const float* near_re, const float* near_im,
                          float* error_re, float* error_im, const float* far_re,
                          const float* far_im, float* coh_de, float* coh_xd, int32_t m);
void libaec_nlp_suppression(struct libaec_core* core, const float* coh_de, const float* coh_xd,
                            float* gains, int32_t m);
void libaec_nlp_shape_gains(struct libaec_core* core, const float* far_power, float* gains,
                            int32_t m);
void libaec_nlp_band_suppress(struct libaec_core* core, const float* near_re, const float* near_im,
                              const float* error_re, const float* error_im, float* gains,
                              int32_t m);
void libaec_nlp_comfort_noise(struct libaec_core* core, float* out_re, float* out_im,
                              const float* gains, const float* noise_psd, int32_t m);
// Effective mode 0..4 from nlp_mode, or from device_type when nlp_mode is -1.
int32_t libaec_nlp_mode(struct libaec_core* core);
int32_t libaec_nlp_frame_stats(int32_t count);

// The suppression of one frame: gains, the frame's suppression decision, band refinement and
// synthesis of `hop` samples into `out`. The error spectrum may be modified.
int32_t libaec_nlp_process_spectra(struct libaec_core* core, const float* near_re,
                                   const float* near_im, float* error_re, float* error_im,
                                   const float* far_re, const float* far_im, int16_t* out,
                                   int32_t n, int32_t hop);
// Packed N-point spectrum to N/2 + 1 real and imaginary parts, words copied unchanged.
void libaec_unpack_spectrum(const float* packed, float* re, float* im, int32_t n);

// The process-wide comfort-noise seed; tests put it back to its start value.
void libaec_nlp_reset_noise_seed(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TOVRELA_SRC_AEC_NLP_H_
