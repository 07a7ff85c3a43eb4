#ifndef TOVRELA_SRC_AEC_CORE_PROCESS_H_
#define TOVRELA_SRC_AEC_CORE_PROCESS_H_

// The core's entry points and the machinery behind them: the far-end input queues with their
// optional delay lines, the per-call framing into 5 ms chunks and 4 ms blocks with delay
// alignment, and the block processing. Every function works on one core from the core's thread.

#include <stdint.h>

#include "aec/core.h"
#include "aec/tovrela_aec.h"

#ifdef __cplusplus
extern "C" {
#endif

// Entry points.
int32_t libaec_core_create(const libaec_config* config, libaec_core** out);
void libaec_core_free(libaec_core* core);
int32_t libaec_core_init(libaec_core* core);
void libaec_core_teardown(libaec_core* core);
int32_t libaec_core_keep_linear_output(libaec_core* core);
int libaec_core_farend_active(const libaec_core* core);
int32_t libaec_core_take_linear_output(libaec_core* core, float* linear, float* near,
                                       int32_t count);
int32_t libaec_core_set_spectrum(libaec_core* core, const float* spectrum);
int32_t libaec_core_set_speech_probability(libaec_core* core, float probability);
int32_t libaec_core_buffer_farend(libaec_core* core, int32_t stream, const int16_t* samples,
                                  int32_t count);
int32_t libaec_core_buffer_farend_band(libaec_core* core, int32_t stream, const int16_t* block,
                                       int32_t count);
int32_t libaec_core_buffer_farend_float(libaec_core* core, int32_t stream, const float* block,
                                        int32_t count);
int32_t libaec_core_buffer_farend_stereo(libaec_core* core, int32_t stream, const float* first,
                                         const float* second, int32_t count);
int32_t libaec_core_process(libaec_core* core, const int16_t* near, int16_t* out, int32_t count,
                            int32_t reserved);
int32_t libaec_core_process_bands(libaec_core* core, const int16_t* const* in_bands,
                                  int16_t* const* out_bands, int32_t count);
int32_t libaec_core_attach_ai_area(libaec_core* core);
void libaec_core_release_ai(libaec_core* core);

// Input queues (rows 0..5) and reference delay lines.
int32_t libaec_core_queues_create(libaec_core* core);
void libaec_core_queues_free(libaec_core* core);
void libaec_core_queues_clear(libaec_core* core);
int32_t libaec_core_delay_line(libaec_core* core, int32_t line, float* samples, int64_t count);
// Row 3 takes 16-bit samples, every other row floats.
int32_t libaec_core_queue_append(libaec_core* core, int32_t row, const void* samples,
                                 int64_t count);
int32_t libaec_core_queues_drain(libaec_core* core);

// Framing: band count sample_rate_hz / aec_rate_hz (2 or 3), or interleaved near_channels.
int32_t libaec_core_run_bands(libaec_core* core, const int16_t* const* in, int16_t* const* out,
                              int32_t frames);
int32_t libaec_core_run_interleaved(libaec_core* core, const int16_t* in, int16_t* out,
                                    int32_t frames);

// One 4 ms block: block_len floats in, block_len 16-bit samples out.
int32_t libaec_core_run_block(libaec_core* core, const float* near, int16_t* out, int32_t n);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TOVRELA_SRC_AEC_CORE_PROCESS_H_
