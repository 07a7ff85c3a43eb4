#ifndef TOVRELA_SRC_AEC_AI_STAGE_H_
#define TOVRELA_SRC_AEC_AI_STAGE_H_

// The neural post-processor stage: for every 4 ms block of 64 samples at 16 kHz it frames the
// echo canceller's output, the microphone and the aligned far end (768-sample frames, hop 256),
// runs the network once per hop on log-magnitude features, applies its per-bin gains to the
// previous hop's spectrum with a few protective rules and resynthesises by overlap-add, 960
// samples late; the upper bands of a wide instance are delayed alike and scaled by one gain.
// When the network is not set up, creation answers 12050 and every block answers 1, so the core's
// classic non-linear processing makes the output.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct libaec_core;

typedef struct libaec_ai_factory {
  int32_t (*load)(void* engine, const uint8_t* model, int64_t size);
  int32_t (*process)(void* engine, const float* f0, const float* f1, const float* f2,
                     float* mask);
  int32_t (*reset)(void* engine, float factor, int32_t frames);
  void (*release)(void* engine);
} libaec_ai_factory;

typedef struct libaec_ai_scratch {
  float gains[513];
  double run_us[60];
  int32_t run_count;
  int32_t run_next;
  double hold_until_us;
  uint32_t runs;
  float frames[3][768];
  float emph_mem[3];
  float prev_spectrum[1024];
  float overlap[768];
  float out_buf[256];
  float deemph_mem;
  int32_t block_count;
  int32_t tonal_hold;
  float upper_gain;
  float upper_delay[2][1024];
} libaec_ai_scratch;
typedef libaec_ai_scratch libaec_ai_state;

// 0, 12002 for a null core, or 12050 when the stage cannot be set up (the core stays usable).
int32_t libaec_ai_create(struct libaec_core* core);
// 0 with 64 samples in `out`; 1 when nothing was delivered; 12004 for bad arguments.
int32_t libaec_ai_process_block(struct libaec_core* core, const float* e, const float* d,
                                const float* x, int16_t* out, int32_t n);
int32_t libaec_ai_process_upper_bands(struct libaec_core* core, const float* band1,
                                      const float* band2, int16_t* out, int32_t n);
int32_t libaec_ai_reset(struct libaec_core* core, int32_t frames);
// One network step on the three feature vectors, gaining re/im (the previous hop's spectrum);
// 0 when the gains were applied, 1 when nothing was delivered.
int32_t libaec_ai_run_network(struct libaec_core* core, const float* f0, const float* f1,
                              const float* f2, float* re, float* im, int32_t count);
// Monotonic time in microseconds; -1 when the clock cannot be read.
double libaec_clock_us(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TOVRELA_SRC_AEC_AI_STAGE_H_
