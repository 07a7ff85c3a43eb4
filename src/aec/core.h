#ifndef TOVRELA_SRC_AEC_CORE_H_
#define TOVRELA_SRC_AEC_CORE_H_

// The echo-suppression core of one instance: one zero-filled record working on one signal at
// aec_rate_hz in 4 ms blocks. It owns every stage of the per-block processing; each sub-object is
// released by its own routine, which clears the core's pointer. A core is used by one thread at a
// time, its instance's caller; nothing in it is shared with other cores.

#include <stdint.h>

#include "aec/band_split.h"
#include "aec/tovrela_aec.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { LIBAEC_CORE_MAGIC = 42 };

struct libaec_farbuf;
struct libaec_finder;
struct libaec_filter;
struct libaec_subband;
struct libaec_nlp;
struct libaec_ai_scratch;
struct libaec_ai_factory;
struct libaec_fft;
struct libaec_to16k;

// The first 27 fields of libaec_config, in the same order and widths.
typedef struct libaec_core_settings {
  int32_t sample_rate_hz;
  int32_t aec_rate_hz;
  int32_t far_channels;
  int32_t near_channels;
  int32_t core_variant;
  int32_t tail_ms;
  int32_t ai_nlp_mode;
  int32_t nlp_mode;
  int32_t nlp_fft_size;
  int32_t nlp_hop;
  uint32_t delay_finder_mode;
  int32_t fixed_delay_ms;
  int32_t extra_delay_ms;
  int32_t farend_delay_blocks;
  int32_t finder_multiplier;
  int32_t finder_max_lag_ms;
  int32_t warmup_ms;
  int32_t constraint_mode;
  int32_t stereo_farend;
  int32_t bypass_nlp;
  int32_t ai_nlp_period_ms;
  float nlp_float_param;
  int32_t ai_nlp_budget_us;
  int32_t ai_nlp_output_mode;
  int32_t aec_enabled;
  int32_t device_type;
  int32_t core_time_ms;
} libaec_core_settings;

enum { LIBAEC_QUEUE_CAPACITY = 96000 };

typedef struct libaec_core_queue {
  float* samples;  // LIBAEC_QUEUE_CAPACITY floats.
  uint64_t fill;
} libaec_core_queue;

// The core's input queues and output FIFOs.
typedef struct libaec_core_io {
  libaec_core_queue queues[6];
  float near_acc[192];
  int32_t near_fill;
  float upper_acc[2][192];
  int16_t upper_fifo[2][768];
  int16_t upper_last[2][384];
  int16_t low_fifo[768];
  int32_t low_fill;
  int16_t low_last[384];
  int32_t block_counter;  // Blocks processed; also the neural stage's period counter.
  float hpf_memory[2];    // Near-end high-pass filter.
  float* delay_lines[4];
  uint64_t delay_length;
  uint64_t delay_position[4];
  // Linear-output tap, at 16 kHz.
  float tap_error[1024];
  float tap_near[1024];
  uint64_t tap_fill;
  int32_t tap_enabled;
} libaec_core_io;

typedef struct libaec_core {
  uint32_t magic;  // LIBAEC_CORE_MAGIC once configured, 0 after teardown.
  libaec_core_settings cfg;
  int32_t sample_rate_hz;
  int32_t aec_rate_hz;
  int32_t samples_per_ms;
  int32_t chunk_len;  // 5 ms.
  int32_t block_len;  // 4 ms: 64, 96, 128 or 192.
  int32_t bins;       // block_len + 1.
  int32_t frame_len;  // 2 * block_len.
  float two_over_frame;
  float one_over_frame;
  float emphasis;  // 0.98 with core_variant 0, 0 with 1.
  float far_emph_mem;
  float near_emph_mem;
  float out_deemph_mem;
  int32_t delay_ms;
  int32_t delay_blocks;
  uint32_t delay_set;
  int32_t initial_delay_found;
  int32_t finder_established;
  uint32_t finder_block_count;
  float level_ratio;  // Error-to-near energy ratio of the last block.
  uint32_t short_delay;
  uint32_t event_in[4];  // [0]: clipping flag of the adaptive filter.
  int32_t ai_flag;
  int32_t erle_converged;
  float erle_db;
  uint32_t last_block_us;
  float far_power;
  float far_level;
  float far_level_slow;
  float far_block_energy;
  int32_t hold_blocks;
  int32_t nlp_time_blocks;
  uint32_t nlp_hold;
  int32_t blocks_since_start;
  uint8_t in_warmup;
  int32_t first_call;
  int32_t nlp_frame;
  int32_t nlp_step;
  int32_t tail_blocks;
  int32_t filter_resets[2];  // Resets of the variant-0 and variant-1 filters.

  struct libaec_farbuf* far_buf;
  struct libaec_finder* finder;
  struct libaec_filter* filter_a;
  struct libaec_subband* filter_b;
  struct libaec_nlp* nlp;
  struct libaec_ai_scratch* ai_scratch;
  libaec_core_io* io;
  struct libaec_fft* fft_frame;
  struct libaec_fft* fft_nlp_a;
  struct libaec_fft* fft_nlp_b;
  // Finder far and near, tap error and near: aec_rate_hz to 16000 Hz, only when that differs.
  struct libaec_to16k* to16k[4];
  const struct libaec_ai_factory* ai_factory;
  void* ai_engine;
  const uint8_t* ai_model;
  int64_t ai_model_size;
  uint32_t ai_ready;
  // Two-band memories of the 48000/24000 Hz path: far-end channels 0 and 1, near end.
  libaec_split2_memory far_split2[2];
  libaec_split2_memory near_split2;
} libaec_core;

// 0, 12002 (null), 12003 (rate pair) or 12000 (any other value out of range).
int32_t libaec_core_check_config(const libaec_config* config);
// Checks and copies the configuration, derives the sizes and marks the core configured.
int32_t libaec_core_configure(libaec_core* core, const libaec_config* config);
// Sets nlp_frame and nlp_step and returns them through the optional pointers.
void libaec_core_nlp_geometry(libaec_core* core, int32_t* frame, int32_t* step);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TOVRELA_SRC_AEC_CORE_H_
