#ifndef TOVRELA_SRC_AEC_TO16K_H_
#define TOVRELA_SRC_AEC_TO16K_H_

// Conversion to 16000 Hz for the delay finder (block by block) and for the linear-output tap
// (10 ms at a time). 32000 and 48000 Hz go through a fixed 61-tap low-pass decimator, 24000 Hz
// through the general frame resampler with small FIFOs. One record per stream, owned by the core.

#include <stdint.h>

#include "aec/frame_resampler.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  LIBAEC_TO16K_RESAMPLED = 0,  // 24000 Hz.
  LIBAEC_TO16K_SAME_RATE = 1,
  LIBAEC_TO16K_FROM_32K = 2,
  LIBAEC_TO16K_FROM_48K = 3,
};

typedef struct libaec_to16k {
  int32_t in_rate;
  int32_t out_rate;  // Always 16000 when the rates differ.
  int32_t mode;
  libaec_resampler* resampler;  // Made on first use.
  float history[60];
  float in_fifo[960];
  float out_fifo[960];
  int32_t in_fill;
  int32_t out_fill;
} libaec_to16k;

// 0; 12002 for a null `out`; 12000 for a rate <= 0 or no memory; 12003 for differing rates other
// than 32000, 48000 or 24000 to 16000.
int32_t libaec_to16k_create(int32_t in_rate, int32_t out_rate, libaec_to16k** out);
// Null is ignored.
void libaec_to16k_free(libaec_to16k* record);
// Converts one block of n (at most 480) samples for the finder into at most `capacity` outputs.
int32_t libaec_to16k_block(libaec_to16k* record, const float* in, int32_t n, float* out,
                           int32_t capacity, int32_t* out_count);
// Queues n samples for the tap; once 10 ms are queued, writes 160 samples to `out`.
int32_t libaec_to16k_10ms(libaec_to16k* record, const float* in, int32_t n, float* out,
                          int32_t* out_count);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TOVRELA_SRC_AEC_TO16K_H_
