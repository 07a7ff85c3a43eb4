#ifndef TOVRELA_SRC_AEC_TOVRELA_AEC_H_
#define TOVRELA_SRC_AEC_TOVRELA_AEC_H_

// The library's own acoustic echo canceller, a C interface of plain functions over records.
//
// Debian ships an unrelated compression library called libaec (header libaec.h, symbols aec_*
// and SZ_*). This header, the static library tovrela_aec and every symbol here are named so that
// both can be linked into one process: nothing of ours is called aec_*, AEC_* or SZ_*, and the
// canceller's symbols stay hidden inside libTovrelaSDK.so (the library's default visibility).
//
// No function keeps global state that two instances share for correctness; an instance must not be
// used from two threads at once.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Status codes; 0 is success.
enum {
  // A count is 0 or not a whole number of blocks, a stream index or configuration value is out of
  // range, or memory ran out.
  LIBAEC_ERR_UNSPECIFIED = 12000,
  // A stage is not initialised or reported a failure.
  LIBAEC_ERR_NOT_READY = 12001,
  LIBAEC_ERR_NULL_ARGUMENT = 12002,
  // The pair of sample_rate_hz and aec_rate_hz is not one of the six valid pairs.
  LIBAEC_ERR_BAD_RATE = 12003,
  // The channel layout cannot be built, or a stage was asked for a rate or band count it does not
  // support.
  LIBAEC_ERR_BAD_LAYOUT = 12004,
  // From libaec_create together with a usable instance: the neural post-processor cannot be set
  // up and the core runs with its classic non-linear processing only.
  LIBAEC_AI_NLP_UNAVAILABLE = 12050,
};

// 34 fields of four bytes each; the order is part of the interface (callers set fields by
// position). libaec_default_config writes the defaults noted below; every other byte is zero.
typedef struct libaec_config {
  int32_t sample_rate_hz;       // 16000 (default), 32000 or 48000: near end, far end and output.
  int32_t aec_rate_hz;          // 16000: rate the core works at; valid pairs with sample_rate_hz:
                                // 16000/16000, 32000/16000, 32000/32000, 48000/16000,
                                // 48000/24000, 48000/48000.
  int32_t far_channels;         // 1
  int32_t near_channels;        // 1
  int32_t core_variant;         // 0: partitioned adaptive filter; 1: subband filter.
  int32_t tail_ms;              // 128: 48..128 (1024 with core_variant 1), a multiple of 4.
  int32_t ai_nlp_mode;          // 0..2; non-zero sets up the neural post-processor.
  int32_t nlp_mode;             // 1; -1 derives it from device_type.
  int32_t nlp_fft_size;         // 0 (by rate) or a power of two in 2..1024.
  int32_t nlp_hop;              // 0 (chosen) or the hop of the non-linear processor.
  uint32_t delay_finder_mode;   // 0..2
  int32_t fixed_delay_ms;       // -1: found by the core; 0 or more: fixed.
  int32_t extra_delay_ms;       // Added to the found delay.
  int32_t farend_delay_blocks;  // Reference delay lines, in 10 ms units.
  int32_t finder_multiplier;
  int32_t finder_max_lag_ms;
  int32_t warmup_ms;
  int32_t constraint_mode;      // 2: gradient constraint on two partitions per block only.
  int32_t stereo_farend;        // With far_channels 2: the instance takes both channels itself.
  int32_t bypass_nlp;
  int32_t ai_nlp_period_ms;
  float nlp_float_param;        // 0 <= value < 1, finite.
  int32_t ai_nlp_budget_us;
  int32_t ai_nlp_output_mode;
  int32_t aec_enabled;          // 1
  int32_t device_type;
  int32_t core_time_ms;
  int32_t ns_enabled;           // 1
  int32_t agc_enabled;          // 1
  int32_t hpf_enabled;
  int32_t input_gain_enabled;
  float input_gain;
  int32_t gate_threshold;       // Absolute 16-bit value; 0 or less: no gate.
  int32_t agc_farend_enabled;
} libaec_config;

typedef struct libaec_instance libaec_instance;

// Zero-fills `config` and writes the defaults. 0, or 12002 for null.
int32_t libaec_default_config(libaec_config* config);

// Creates an instance from a copy of `config`. On 0 or 12050 `*out` holds the instance; on any
// other code nothing stays allocated and `*out` is null.
int32_t libaec_create(const libaec_config* config, libaec_instance** out);

// Frees the instance and everything it owns; null is ignored.
void libaec_free(libaec_instance* instance);

// Stores `count` sample frames (16-bit, interleaved by far_channels, at sample_rate_hz; a multiple
// of 160) as the echo reference of stream 0..3 (0 is the loudspeaker reference).
int32_t libaec_buffer_farend(libaec_instance* instance, int32_t stream, const int16_t* samples,
                             int32_t count);

// Writes the echo-cancelled near end of `count` sample frames (a multiple of 160) into `out`;
// `near` and `out` may be the same buffer. Callers pass 0 as `reserved`.
int32_t libaec_process(libaec_instance* instance, const int16_t* near, int16_t* out, int32_t count,
                       int32_t reserved);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TOVRELA_SRC_AEC_TOVRELA_AEC_H_
