#ifndef TOVRELA_SRC_AEC_INSTANCE_H_
#define TOVRELA_SRC_AEC_INSTANCE_H_

// The record behind libaec_instance: one zero-filled allocation per base or wrapper instance. A
// base instance owns its core and stages; a wrapper owns sub-instances (a pair, a group, or a
// far-end downmix).

#include <stdint.h>

#include "aec/band_split.h"
#include "aec/tovrela_aec.h"

#ifdef __cplusplus
extern "C" {
#endif

struct libaec_core;
struct libaec_ns;
struct libaec_agc;
struct libaec_vad;
struct libaec_residual;

struct libaec_instance {
  libaec_config config;

  struct libaec_core* core;          // Null in wrapper instances.
  struct libaec_ns* ns;              // Only with ns_enabled.
  struct libaec_agc* agc;            // Only with agc_enabled.
  struct libaec_vad* vad;            // In every base instance.
  struct libaec_residual* residual;  // Only with aec_enabled.

  float speech_level;

  // Output high-pass filter: x1, x2, y1 high and low, y2 high and low.
  int16_t hpf_memory[6];

  // Noise gate: envelope history (entry 0 carries the previous call's last value) and hold
  // counters.
  float gate_envelope[481];
  int32_t gate_attack_hold;
  int32_t gate_release_hold;

  // Input gain ramp.
  float gain_current;
  float gain_target;
  float gain_step_inverse;
  int32_t gain_last_length;
  int32_t gain_initialised;

  // Sub-instances.
  struct libaec_instance* pair[2];
  struct libaec_instance* downmix;
  struct libaec_instance** group;
  int32_t group_count;

  int32_t group_member;

  // Values a group shares between its members.
  int32_t use_shared_probability;
  float shared_core_probability;
  float shared_level_probability;
  int32_t group_farend_cleared;
  int32_t use_shared_spectrum;
  float shared_spectrum[129];
  int32_t defer_residual_update;
  int32_t residual_update_pending;
  float deferred_residual_input[160];
  float deferred_level;

  int32_t group_wrapper_marker;  // -1 in pair and group wrappers.

  // Band-filter memories.
  libaec_split2_memory farend_split2;
  libaec_split2_memory near_split2;
  int32_t farend_frames;
  libaec_split3_memory farend_split3;
  libaec_split3_memory near_split3;
  libaec_split2_memory core_out_split2;
  libaec_split3_memory core_out_split3;
  int32_t near_seen;
  libaec_split2_memory farend2_split2;
  libaec_split3_memory farend2_split3;
};

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TOVRELA_SRC_AEC_INSTANCE_H_
