#ifndef TOVRELA_SRC_AEC_AGC_H_
#define TOVRELA_SRC_AEC_AGC_H_

// The optional automatic gain control at the end of a base instance's chain: a fixed-point
// compressor with a 32-entry gain table, fast and slow envelope followers, a speech-presence gate
// and an overload limiter, steered by small voice-activity detectors on the near and far ends. It
// always runs in its fixed digital mode. One per base instance, used on its thread only.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct libaec_agc_vad {
  int32_t downsample[8];
  int16_t highpass;
  int16_t counter;
  int16_t log_ratio;
  int16_t long_mean;
  int32_t long_variance;
  int16_t long_deviation;
  int16_t short_mean;
  int32_t short_variance;
  int16_t short_deviation;
} libaec_agc_vad;

typedef struct libaec_agc {
  int32_t rate;
  int32_t mode;
  int16_t mode16;
  int32_t target_level;
  int32_t compression_gain;
  int32_t limiter;
  int32_t fallback_level;
  int32_t capacitor_slow;
  int32_t capacitor_fast;
  int32_t gain;  // Q16.
  int32_t gain_table[32];
  int16_t gate_previous;
  libaec_agc_vad near_vad;
  libaec_agc_vad far_vad;
} libaec_agc;

// 0; 12002 for a null `out`; 12004 for a rate other than 16000, 32000 or 48000; 12000 without
// memory; 12001 when the gain tables do not come out as expected.
int32_t libaec_agc_create(int32_t rate, libaec_agc** out);
void libaec_agc_free(libaec_agc* agc);
int32_t libaec_agc_configure(libaec_agc* agc, int32_t target_level, int32_t compression_gain,
                             int32_t limiter, int32_t fallback_level);
// The 32 table entries for the given settings; -1 when they cannot be generated.
int32_t libaec_agc_generate_table(int32_t* table, int32_t compression_gain, int32_t target_level,
                                  int32_t limiter, int32_t fallback_level);
int32_t libaec_agc_analyze(libaec_agc* agc, const int16_t* block, int32_t n);
int32_t libaec_agc_analyze_bands(libaec_agc* agc, const int16_t* const* bands, int32_t count);
int32_t libaec_agc_add_farend(libaec_agc* agc, const int16_t* block, int32_t n);
int32_t libaec_agc_process(libaec_agc* agc, const int16_t* in, int16_t* out, int32_t n);
int32_t libaec_agc_process_bands(libaec_agc* agc, const int16_t* const* in_bands,
                                 int16_t* const* out_bands, int32_t count);

// Building blocks (exposed for tests): the voice-activity step over one 10 ms block of n (160 or
// 80) samples, returning the log ratio, and the fixed-point square root.
int16_t libaec_agc_vad_step(libaec_agc_vad* vad, const int16_t* block, int32_t n);
int16_t libaec_agc_sqrt(int32_t value);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TOVRELA_SRC_AEC_AGC_H_
