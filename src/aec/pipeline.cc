// What libaec_process and libaec_buffer_farend do: descent through wrapper instances, framing
// into 10 ms frames and 160-sample blocks, band splitting at 32 and 48 kHz, and the order of a
// base instance's stages on every block.

#include <string.h>

#include <algorithm>

#include "aec/agc.h"
#include "aec/band_split.h"
#include "aec/conditioning.h"
#include "aec/core_process.h"
#include "aec/core_signal.h"
#include "aec/instance.h"
#include "aec/noise_suppressor.h"
#include "aec/residual_echo.h"
#include "aec/tovrela_aec.h"
#include "aec/voice_activity.h"

namespace {

// Near-end audio enters at libaec_process, which follows the downmix chain and hands over to a
// group, or to a base instance or pair; there each 10 ms passes through the core and the optional
// stages around it. Far-end audio enters at libaec_buffer_farend and descends the same kinds of
// wrapper to the base instances' cores and AGCs. The paths meet in instance state: near_seen, set
// on the near path, decides whether an echo-cancelling core is fed far-end audio. The core and the
// suppressor work with the residual spectrum, speech probability and speech level left by earlier
// blocks. A non-zero result ends a call at once, with earlier frames already processed.
constexpr int32_t kBlock = 160;

// Translates the core's codes for callers of the near-end path; a code without its own case
// becomes -1. The far-end path does not use this table and returns the core's code as it is.
int32_t mapCoreError(int32_t code) {
  switch (code) {
    case 0:
      return 0;
    case LIBAEC_ERR_NOT_READY:
      return -4;
    case LIBAEC_ERR_BAD_LAYOUT:
      return -6;
    case LIBAEC_AI_NLP_UNAVAILABLE:
      return -13;
    default:
      return -1;
  }
}

// Without a voice detector the answer is 1.0, so speech is assumed present.
float vadProbability(const libaec_instance* instance) {
  return instance->vad != nullptr ? libaec_vad_speech_probability(instance->vad) : 1.0f;
}

// Both channels of a pair take the probability from the first one. If the first has no detector,
// the member's core is left with the value it already holds, not with the 1.0 that vadProbability
// would give.
void giveSpeechProbability(const libaec_instance* first, libaec_instance* member) {
  if (first->vad == nullptr || member->core == nullptr) return;
  const float p = first->use_shared_probability != 0 ? first->shared_core_probability
                                                     : vadProbability(first);
  libaec_core_set_speech_probability(member->core, p);
}

// A group member may hold a copy of the spectrum, placed there by processGroup, and then reads
// that instead of its own estimator. The other branch needs first->residual to be non-null, which
// both callers check beforehand.
void residualSpectrum(const libaec_instance* first, float* spectrum) {
  if (first->use_shared_spectrum != 0) {
    memcpy(spectrum, first->shared_spectrum, sizeof(float) * 129);
  } else {
    libaec_residual_spectrum(first->residual, spectrum);
  }
}

// With echo cancellation off the far end counts as inactive and the core is not asked.
int farActive(const libaec_instance* instance) {
  return instance->config.aec_enabled != 0 ? libaec_core_farend_active(instance->core) : 0;
}

// Feeds the residual-echo estimator once per block. In a group of several members, processGroup
// makes its first member defer: the input and the speech level are stored here and applied after
// the last member has run. far_active is not stored, because processGroup works it out again over
// all the members.
void residualUpdate(libaec_instance* first, const float* linear, int far_active) {
  if (first->residual == nullptr) return;
  float zeros[kBlock] = {};
  // A group member's estimator is fed silence in place of the linear output.
  const float* input = first->group_member != 0 ? zeros : linear;
  if (first->defer_residual_update != 0) {
    // The size is that of the destination, so deferred_residual_input must not be longer than the
    // 160 floats of the source.
    memcpy(first->deferred_residual_input, input, sizeof(first->deferred_residual_input));
    first->deferred_level = first->speech_level;
    first->residual_update_pending = 1;
  } else {
    libaec_residual_update(first->residual, input, first->speech_level, far_active);
  }
}

// Values keep their 16-bit scale: -32768 becomes -32768.0f, not -1.0f.
void toFloat(const int16_t* in, float* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = in[i];
}

// Per-channel working buffers of one block or frame.
struct Channel {
  int16_t near_block[kBlock];      // Before the input gain (16 kHz path).
  int16_t gained[480];             // After the input gain, full rate.
  int16_t bands[3][kBlock];        // Near-end bands.
  float float_bands[3][kBlock];    // Retained float bands (3 bands, no AEC, no HPF).
  // Set when float_bands can stand in for the 16-bit bands further down, which avoids a rounding
  // step. It is assigned only in the three-band split, so it stays false at 32 kHz.
  bool retained = false;
  int16_t out_bands[3][kBlock];
  float ns_float[3][kBlock];
  // Set when ns_float can go straight into the merge because neither the gate nor the AGC follows
  // the suppressor.
  bool ns_retained = false;
  // linear and filtered_near are what the suppressor learns from: the core's two outputs with echo
  // cancellation on, otherwise two copies of the near end.
  float linear[kBlock];
  float filtered_near[kBlock];
};

// B: one block of 160 sample frames on a base instance or a pair.
int32_t processBlock16k(libaec_instance* instance, const int16_t* near, int16_t* out,
                        int32_t channels) {
  libaec_instance* members[2] = {instance, nullptr};
  if (instance->pair[0] != nullptr) {
    members[0] = instance->pair[0];
    members[1] = instance->pair[1];
  }
  libaec_instance* first = members[0];
  Channel ch[2];
  float spectrum[129];
  const bool shared_residual = first->residual != nullptr;
  // Read once, before residualUpdate below refreshes the estimator, so both cores of a pair work
  // with the same spectrum from earlier blocks.
  if (shared_residual) residualSpectrum(first, spectrum);
  for (int32_t k = 0; k < channels; ++k) {
    libaec_instance* m = members[k];
    Channel& c = ch[k];
    for (int32_t i = 0; i < kBlock; ++i) c.near_block[i] = near[i * channels + k];
    memcpy(c.gained, c.near_block, sizeof(c.near_block));
    if (m->config.input_gain_enabled != 0) libaec_apply_input_gain(m, c.gained, kBlock);
    // The probability and the spectrum have to reach the core before libaec_core_process, or they
    // would take effect a block late.
    giveSpeechProbability(first, m);
    if (shared_residual && m->core != nullptr) libaec_core_set_spectrum(m->core, spectrum);
    if (m->agc != nullptr) {
      const int32_t r = libaec_agc_analyze(m->agc, c.gained, kBlock);
      if (r != 0) return r;
    }
    const int32_t r = libaec_core_process(m->core, c.gained, c.out_bands[0], kBlock, 0);
    if (r != 0) return mapCoreError(r);
    if (m->config.aec_enabled != 0) {
      libaec_core_take_linear_output(m->core, c.linear, c.filtered_near, kBlock);
    } else if (m->ns != nullptr) {
      // Alone, the auxiliary inputs are the block before the gain; in a pair, after it.
      toFloat(channels == 1 ? c.near_block : c.gained, c.linear, kBlock);
      memcpy(c.filtered_near, c.linear, sizeof(c.linear));
    }
  }
  int far = 0;
  // Activity on either channel counts for both. The cores must have run first, because this asks
  // them for their state after the current block.
  for (int32_t k = 0; k < channels; ++k) far |= farActive(members[k]);
  residualUpdate(first, ch[0].linear, far);
  for (int32_t k = 0; k < channels; ++k) {
    if (members[k]->config.hpf_enabled != 0) {
      libaec_output_highpass(members[k]->hpf_memory, ch[k].out_bands[0], kBlock, 0);
    }
    if (members[k]->ns != nullptr) {
      // The level is handed to both suppressors before the third pass, where channel 0 updates it.
      // Set inside that pass, channel 1 would get a newer level than channel 0.
      libaec_ns_set_inputs(members[k]->ns, 0.0f, first->speech_level, far);
    }
  }
  for (int32_t k = 0; k < channels; ++k) {
    libaec_instance* m = members[k];
    Channel& c = ch[k];
    if (m->ns != nullptr) {
      float aux1[kBlock];
      float aux2[kBlock];
      // A pair's channels both learn from channel 0.
      memcpy(aux1, ch[0].linear, sizeof(aux1));
      memcpy(aux2, ch[0].filtered_near, sizeof(aux2));
      if (channels == 1 && m->config.aec_enabled == 0) {
        toFloat(c.near_block, aux1, kBlock);
        memcpy(aux2, aux1, sizeof(aux2));
      }
      // An echo-cancelling group member gives its suppressor silence to learn from, while the gain
      // is still applied to its real output.
      if (m->group_member != 0 && m->config.aec_enabled != 0) {
        memset(aux1, 0, sizeof(aux1));
        memset(aux2, 0, sizeof(aux2));
      }
      float in[kBlock];
      float result[kBlock];
      toFloat(c.out_bands[0], in, kBlock);
      const int32_t r = libaec_ns_process(m->ns, aux1, aux2, in, result, kBlock);
      if (r != 0) return r;
      libaec_quantise16(result, c.out_bands[0], kBlock);
    }
    if (m->config.gate_threshold > 0) {
      int16_t* blocks[1] = {c.out_bands[0]};
      libaec_noise_gate(m, blocks, 1, kBlock, m->config.gate_threshold);
    }
    if (k == 0) {
      // Detection runs on channel 0 only, after suppression and gate but before the AGC, so the
      // AGC's gain does not influence it. The speech level is updated straight afterwards, for use
      // from the next block on.
      if (first->vad != nullptr && libaec_vad_process(first->vad, c.out_bands[0]) != 0) {
        return LIBAEC_ERR_NOT_READY;
      }
      libaec_update_speech_level(first);
    }
    int16_t final_block[kBlock];
    if (m->agc != nullptr) {
      const int32_t r = libaec_agc_process(m->agc, c.out_bands[0], final_block, kBlock);
      if (r != 0) return r;
    } else {
      memcpy(final_block, c.out_bands[0], sizeof(final_block));
    }
    // Interleaves the result: in a pair, sample 5 of channel 1 lands at 5 * 2 + 1 = 11.
    for (int32_t i = 0; i < kBlock; ++i) out[i * channels + k] = final_block[i];
  }
  return 0;
}

// True when the enabled stages leave nothing to do but the input gain, which the caller applies
// itself. A negative gate threshold counts as off. Only the wide-band path asks this; at 16 kHz
// every block goes through the core.
bool bypasses(const libaec_instance* m) {
  return m->config.aec_enabled == 0 && m->ns == nullptr && m->agc == nullptr &&
         m->config.hpf_enabled == 0 && m->config.gate_threshold <= 0;
}

// C: one frame at 32 or 48 kHz on a base instance or a pair.
int32_t processFrameWide(libaec_instance* instance, const int16_t* near, int16_t* out,
                         int32_t channels) {
  libaec_instance* members[2] = {instance, nullptr};
  if (instance->pair[0] != nullptr) {
    members[0] = instance->pair[0];
    members[1] = instance->pair[1];
  }
  libaec_instance* first = members[0];
  const int32_t rate = first->config.sample_rate_hz;
  const int32_t frame = rate / 100;
  const int32_t bands = rate / 16000;
  Channel ch[2];
  float spectrum[129];
  if (first->residual != nullptr) residualSpectrum(first, spectrum);
  for (int32_t k = 0; k < channels; ++k) {
    libaec_instance* m = members[k];
    Channel& c = ch[k];
    if (channels == 1) {
      memcpy(c.gained, near, sizeof(int16_t) * frame);
    } else {
      for (int32_t i = 0; i < frame; ++i) c.gained[i] = near[i * channels + k];
    }
    if (m->config.input_gain_enabled != 0) libaec_apply_input_gain(m, c.gained, frame);
    // The near end is split even when the core runs at the full rate, because the AGC analysis and
    // the suppressor's auxiliary input still take these bands.
    if (bands == 2) {
      libaec_split2(&m->near_split2, c.gained, c.bands[0], c.bands[1], kBlock);
    } else {
      float full[480];
      toFloat(c.gained, full, frame);
      float* split[3] = {c.float_bands[0], c.float_bands[1], c.float_bands[2]};
      libaec_split3(&m->near_split3, full, split, kBlock);
      for (int32_t b = 0; b < 3; ++b) libaec_quantise16(c.float_bands[b], c.bands[b], kBlock);
      // With echo cancellation and the high-pass both off, the unrounded bands are kept, and the
      // suppressor or the merge then reads them in place of out_bands.
      c.retained = m->config.aec_enabled == 0 && m->config.hpf_enabled == 0;
    }
    if (first->residual != nullptr && m->core != nullptr) libaec_core_set_spectrum(m->core, spectrum);
    giveSpeechProbability(first, m);
    if (m->agc != nullptr) {
      const int16_t* in_bands[3] = {c.bands[0], c.bands[1], c.bands[2]};
      const int32_t r = libaec_agc_analyze_bands(m->agc, in_bands, bands);
      if (r != 0) return r;
    }
    // A 16 kHz core takes the bands directly. A core at another rate takes the whole frame, and
    // its output is split afterwards with filter state of its own, so that the near-end history in
    // near_split2 or near_split3 is not mixed with core output.
    if (m->config.aec_rate_hz == 16000) {
      const int16_t* in_bands[3] = {c.bands[0], c.bands[1], c.bands[2]};
      int16_t* out_bands[3] = {c.out_bands[0], c.out_bands[1], c.out_bands[2]};
      const int32_t r = libaec_core_process_bands(m->core, in_bands, out_bands, kBlock);
      if (r != 0) return mapCoreError(r);
    } else {
      int16_t full_out[480];
      const int32_t r = libaec_core_process(m->core, c.gained, full_out, frame, 0);
      if (r != 0) return mapCoreError(r);
      if (bands == 2) {
        libaec_split2(&m->core_out_split2, full_out, c.out_bands[0], c.out_bands[1], kBlock);
      } else {
        float full[480];
        float split_out[3][kBlock];
        toFloat(full_out, full, frame);
        float* split[3] = {split_out[0], split_out[1], split_out[2]};
        libaec_split3(&m->core_out_split3, full, split, kBlock);
        for (int32_t b = 0; b < 3; ++b) libaec_quantise16(split_out[b], c.out_bands[b], kBlock);
      }
    }
    if (m->config.aec_enabled != 0) {
      libaec_core_take_linear_output(m->core, c.linear, c.filtered_near, kBlock);
    } else if (m->ns != nullptr) {
      // The auxiliary input is the lowest band after the input gain, unrounded where available.
      // This differs from the 16 kHz path, where a lone channel uses the block before the gain.
      if (c.retained) {
        memcpy(c.linear, c.float_bands[0], sizeof(c.linear));
      } else {
        toFloat(c.bands[0], c.linear, kBlock);
      }
      memcpy(c.filtered_near, c.linear, sizeof(c.linear));
    }
  }
  int far = 0;
  for (int32_t k = 0; k < channels; ++k) far |= farActive(members[k]);
  residualUpdate(first, ch[0].linear, far);
  for (int32_t k = 0; k < channels; ++k) {
    if (members[k]->config.hpf_enabled != 0) {
      // Only the lowest band is filtered; the upper bands pass unchanged.
      libaec_output_highpass(members[k]->hpf_memory, ch[k].out_bands[0], kBlock, 0);
    }
    if (members[k]->ns != nullptr) {
      libaec_ns_set_inputs(members[k]->ns, 0.0f, first->speech_level, far);
    }
  }
  for (int32_t k = 0; k < channels; ++k) {
    libaec_instance* m = members[k];
    Channel& c = ch[k];
    float aux1[kBlock];
    float aux2[kBlock];
    // Both channels of a pair learn from channel 0, as at 16 kHz.
    memcpy(aux1, ch[0].linear, sizeof(aux1));
    memcpy(aux2, ch[0].filtered_near, sizeof(aux2));
    if (m->group_member != 0 && m->config.aec_enabled != 0) {
      memset(aux1, 0, sizeof(aux1));
      memset(aux2, 0, sizeof(aux2));
    }
    if (m->ns != nullptr) {
      float in[3][kBlock];
      for (int32_t b = 0; b < bands; ++b) {
        if (c.retained) {
          memcpy(in[b], c.float_bands[b], sizeof(in[b]));
        } else {
          toFloat(c.out_bands[b], in[b], kBlock);
        }
      }
      const float* in_ptrs[3] = {in[0], in[1], in[2]};
      float* out_ptrs[3] = {c.ns_float[0], c.ns_float[1], c.ns_float[2]};
      const int32_t r = libaec_ns_process_bands(m->ns, aux1, aux2, in_ptrs, out_ptrs, bands);
      if (r != 0) return r;
      // The 16-bit copy is made even if the float bands are kept, since the gate, the detector and
      // the AGC read out_bands.
      for (int32_t b = 0; b < bands; ++b) libaec_quantise16(c.ns_float[b], c.out_bands[b], kBlock);
      // A gate or an AGC would change the 16-bit bands after this point, and merging ns_float
      // would then lose their effect. Either one therefore forces the merge back to final_bands.
      c.ns_retained = bands == 3 && c.retained && m->config.gate_threshold < 1 && m->agc == nullptr;
    }
    if (m->config.gate_threshold > 0) {
      int16_t* blocks[3] = {c.out_bands[0], c.out_bands[1], c.out_bands[2]};
      libaec_noise_gate(m, blocks, bands, kBlock, m->config.gate_threshold);
    }
    if (k == 0) {
      // The detector hears only the lowest band, which is at 16 kHz whatever the instance's rate.
      if (first->vad != nullptr && libaec_vad_process(first->vad, c.out_bands[0]) != 0) {
        return LIBAEC_ERR_NOT_READY;
      }
      libaec_update_speech_level(first);
    }
    int16_t final_bands[3][kBlock];
    if (m->agc != nullptr) {
      const int16_t* in_bands[3] = {c.out_bands[0], c.out_bands[1], c.out_bands[2]};
      int16_t* out_bands[3] = {final_bands[0], final_bands[1], final_bands[2]};
      const int32_t r = libaec_agc_process_bands(m->agc, in_bands, out_bands, bands);
      if (r != 0) return r;
    } else {
      memcpy(final_bands, c.out_bands, sizeof(final_bands));
    }
    int16_t merged[480];
    // The merge must use the filter object that made the bands: the near-end one when the core
    // worked on them, the core-output one when a full-rate result was split again.
    const bool near_memory = m->config.aec_rate_hz == 16000;
    if (bands == 2) {
      libaec_merge2(near_memory ? &m->near_split2 : &m->core_out_split2, final_bands[0],
                    final_bands[1], merged, kBlock);
    } else {
      float fb[3][kBlock];
      // Picks the least rounded source that is still current: the suppressor's floats, then the
      // floats of the split when no later stage has changed the signal, and otherwise the 16-bit
      // bands.
      for (int32_t b = 0; b < 3; ++b) {
        if (c.ns_retained) {
          memcpy(fb[b], c.ns_float[b], sizeof(fb[b]));
        } else if (c.retained && m->ns == nullptr && m->agc == nullptr &&
                   m->config.gate_threshold <= 0) {
          memcpy(fb[b], c.float_bands[b], sizeof(fb[b]));
        } else {
          toFloat(final_bands[b], fb[b], kBlock);
        }
      }
      const float* merge_in[3] = {fb[0], fb[1], fb[2]};
      float full[480];
      libaec_merge3(near_memory ? &m->near_split3 : &m->core_out_split3, merge_in, full, kBlock);
      libaec_quantise16(full, merged, frame);
    }
    if (channels == 1) {
      memcpy(out, merged, sizeof(int16_t) * frame);
    } else {
      for (int32_t i = 0; i < frame; ++i) out[i * channels + k] = merged[i];
    }
  }
  return 0;
}

// count is in samples per channel, so offsets into the interleaved buffers are multiplied by
// channels. The rate and the decision to bypass come from the first member and hold for both
// channels of a pair. An error leaves the frames before it written to out.
int32_t processBaseOrPair(libaec_instance* instance, const int16_t* near, int16_t* out,
                          int32_t count) {
  const int32_t channels = instance->pair[0] != nullptr ? 2 : 1;
  const libaec_instance* first = channels == 2 ? instance->pair[0] : instance;
  const int32_t rate = first->config.sample_rate_hz;
  if (rate == 16000) {
    for (int32_t at = 0; at < count; at += kBlock) {
      const int32_t r = processBlock16k(instance, near + at * channels, out + at * channels,
                                        channels);
      if (r != 0) return r;
    }
    return 0;
  }
  const int32_t frame = rate / 100;
  // libaec_process checks only for multiples of 160, so 160 samples at 48 kHz get as far as here
  // and are refused, as a frame is 480.
  if (count % frame != 0) return LIBAEC_ERR_UNSPECIFIED;
  if (bypasses(first)) {
    // memmove because the two buffers may overlap; for identical buffers the copy is skipped.
    if (out != near) memmove(out, near, sizeof(int16_t) * static_cast<size_t>(count) * channels);
    // The gain works on out after the copy, so a separate near buffer is not modified. The first
    // member's setting switches it on for both channels, while each channel passes its own
    // instance.
    if (first->config.input_gain_enabled != 0) {
      libaec_instance* members[2] = {instance, nullptr};
      if (channels == 2) {
        members[0] = instance->pair[0];
        members[1] = instance->pair[1];
      }
      for (int32_t k = 0; k < channels; ++k) {
        for (int32_t at = 0; at < count; at += frame) {
          int16_t buffer[480];
          for (int32_t i = 0; i < frame; ++i) buffer[i] = out[(at + i) * channels + k];
          libaec_apply_input_gain(members[k], buffer, frame);
          for (int32_t i = 0; i < frame; ++i) out[(at + i) * channels + k] = buffer[i];
        }
      }
    }
    return 0;
  }
  for (int32_t at = 0; at < count; at += frame) {
    const int32_t r = processFrameWide(instance, near + at * channels, out + at * channels,
                                       channels);
    if (r != 0) return r;
  }
  return 0;
}

// Runs all members on one frame before starting the next, so what they share belongs to the same
// frame. Member k reads and writes only its own interleaved slots, so near and out may be the same
// buffer.
int32_t processGroup(libaec_instance* group, const int16_t* near, int16_t* out, int32_t count) {
  const int32_t members = group->group_count;
  const int32_t frame = group->config.sample_rate_hz / 100;
  if (frame <= 0 || count % frame != 0) return LIBAEC_ERR_UNSPECIFIED;
  libaec_instance* first = group->group[0];
  for (int32_t at = 0; at < count; at += frame) {
    // Taken before member 0 runs its detector on this frame, so the other members' cores get the
    // value from before that update.
    const float probability = vadProbability(first);
    if (members > 1 && first->residual != nullptr && group->group[1]->residual != nullptr) {
      // Member 1's shared_spectrum doubles as the group's copy: it is filled here, before any
      // member runs, and members 2 and up copy from it below.
      libaec_residual_spectrum(first->residual, group->group[1]->shared_spectrum);
    }
    // A lone member updates its estimator directly; with several, the update waits until the
    // far-end state of every member's core is known.
    first->defer_residual_update = members > 1 && first->residual != nullptr ? 1 : 0;
    for (int32_t k = 0; k < members; ++k) {
      libaec_instance* m = group->group[k];
      if (k > 0 && first->residual != nullptr && m->residual != nullptr) {
        m->use_shared_spectrum = 1;
        if (k > 1) {
          memcpy(m->shared_spectrum, group->group[1]->shared_spectrum, sizeof(m->shared_spectrum));
        }
      }
      if (k > 0 && first->vad != nullptr) {
        m->use_shared_probability = 1;
        m->shared_core_probability = probability;
        // Unlike the core probability, this is read after member 0 has finished the frame, so it
        // includes that frame's detection.
        m->shared_level_probability = vadProbability(first);
      }
      int16_t channel[480];
      for (int32_t i = 0; i < frame; ++i) channel[i] = near[(at + i) * members + k];
      // libaec_process marks the wrappers it walks through and a pair's two channels, but not
      // group members, so each is marked here.
      m->near_seen = 1;
      const int32_t r = processBaseOrPair(m, channel, channel, frame);
      if (r != 0) return r;
      for (int32_t i = 0; i < frame; ++i) out[(at + i) * members + k] = channel[i];
    }
    // The pending flag stays clear when member 0 took the bypass, which never reaches
    // residualUpdate; there is then nothing to apply.
    if (first->defer_residual_update != 0 && first->residual_update_pending != 0) {
      int far = 0;
      for (int32_t k = 0; k < members; ++k) far |= libaec_core_farend_active(group->group[k]->core);
      libaec_residual_update(first->residual, first->deferred_residual_input, first->deferred_level,
                             far);
      first->residual_update_pending = 0;
    }
  }
  return 0;
}

int32_t feedBase(libaec_instance* m, int32_t stream, const int16_t* samples, int32_t count);

// Descends recursively through downmix, group and pair until feedBase is reached. The first error
// stops the walk, so members visited before it have already taken the samples.
int32_t feedFarend(libaec_instance* instance, int32_t stream, const int16_t* samples,
                   int32_t count) {
  const libaec_config& cfg = instance->config;
  const int32_t frame = cfg.sample_rate_hz / 100;
  if (instance->downmix != nullptr) {
    if (frame <= 0 || count % frame != 0) return LIBAEC_ERR_UNSPECIFIED;
    const int32_t channels = cfg.far_channels;
    for (int32_t at = 0; at < count; at += frame) {
      int16_t mono[480];
      for (int32_t i = 0; i < frame; ++i) {
        int32_t sum = 0;
        for (int32_t c = 0; c < channels; ++c) sum += samples[(at + i) * channels + c];
        // The 32-bit sum cannot wrap for ordinary channel counts, and the division truncates
        // toward zero: 100, 50 and -1 give 149 / 3 = 49. The inner instance receives a one-channel
        // buffer and so must be configured with one far-end channel.
        mono[i] = static_cast<int16_t>(sum / channels);
      }
      const int32_t r = feedFarend(instance->downmix, stream, mono, frame);
      if (r != 0) return r;
    }
    return 0;
  }
  if (instance->group != nullptr) {
    const bool wide_group = instance->group_count > 2 && cfg.sample_rate_hz == 48000 &&
                            stream != 3 && cfg.aec_enabled != 0;
    // Wide groups go frame by frame because filter state is copied between members around each
    // frame; other groups pass the whole count in one turn. With 640 samples the chunks are 480
    // and 160, and the short one is refused further down after the first has been consumed.
    const int32_t chunk = wide_group ? 480 : count;
    const int32_t channels = cfg.far_channels;
    for (int32_t at = 0; at < count; at += chunk) {
      const int32_t n = std::min(chunk, count - at);
      const int16_t* part = samples + static_cast<size_t>(at) * channels;
      for (int32_t k = 0; k < instance->group_count; ++k) {
        libaec_instance* m = instance->group[k];
        if (wide_group) {
          // As the group has always done: member 2's near-end analysis input seeds each member's
          // far-end analysis history.
          memcpy(m->farend_split3.analysis, instance->group[2]->near_split3.analysis + 54 + 370,
                 sizeof(float) * 54);
        }
        const int32_t r = feedFarend(m, stream, part, n);
        if (r != 0) return r;
      }
      if (wide_group && n == 480) {
        libaec_instance* m2 = instance->group[2];
        if (m2->near_seen != 0) {
          // The highest index used is 412 + 17 = 429, which is inside the chunk only because n is
          // checked to be 480 above.
          const int32_t starts[3] = {56, 234, 412};
          for (int32_t p = 0; p < 3; ++p) {
            for (int32_t i = 0; i < 18; ++i) {
              m2->near_split3.synthesis[p][i] = part[(starts[p] + i) * channels];
            }
          }
        }
        if (instance->group_count > 3 && instance->group[3]->near_seen != 0 &&
            instance->group_farend_cleared == 0) {
          memset(instance->group[3]->near_split3.analysis, 0, sizeof(float) * 54);
          instance->group_farend_cleared = 1;
        }
      }
    }
    return 0;
  }
  // Both channels of a pair hear the same far end.
  if (instance->pair[0] != nullptr) {
    const int32_t r = feedFarend(instance->pair[0], stream, samples, count);
    if (r != 0) return r;
    return feedFarend(instance->pair[1], stream, samples, count);
  }
  return feedBase(instance, stream, samples, count);
}

// Delivers far-end audio to one base instance. Depending on the rates, the core gets the caller's
// samples whole or only the low band of each frame; the AGC gets stream 0 alone, in blocks of 160
// at 16 kHz.
int32_t feedBase(libaec_instance* m, int32_t stream, const int16_t* samples, int32_t count) {
  const libaec_config& cfg = m->config;
  // An echo-cancelling core gets no far-end audio until the first near-end call has been made. The
  // AGC and the split filters below are fed regardless.
  const bool feed_core = m->near_seen != 0 || cfg.aec_enabled == 0;
  const int32_t channels = cfg.far_channels;
  if (cfg.sample_rate_hz == 16000) {
    if (feed_core) {
      const int32_t r = libaec_core_buffer_farend(m->core, stream, samples, count);
      if (r != 0) return r;
    }
    if (m->agc != nullptr && cfg.agc_farend_enabled != 0 && stream == 0) {
      for (int32_t at = 0; at < count; at += kBlock) {
        int16_t block[kBlock];
        // At 16 kHz the AGC hears the first far-end channel only, with no averaging.
        for (int32_t i = 0; i < kBlock; ++i) block[i] = samples[(at + i) * channels];
        const int32_t r = libaec_agc_add_farend(m->agc, block, kBlock);
        if (r != 0) return r;
      }
    }
    return 0;
  }
  const int32_t frame = cfg.sample_rate_hz / 100;
  // The core takes the whole buffer here if it does not run at 16 kHz, and for stream 3 at any
  // core rate. Stream 3 then ends, without a frame check; the others go on to the loop, where the
  // AGC's low band is made.
  if (cfg.aec_rate_hz != 16000 || stream == 3) {
    if (stream != 3 && count % frame != 0) return LIBAEC_ERR_UNSPECIFIED;
    if (feed_core) {
      const int32_t r = libaec_core_buffer_farend(m->core, stream, samples, count);
      if (r != 0) return r;
    }
    if (stream == 3) return 0;
  }
  if (count % frame != 0) return LIBAEC_ERR_UNSPECIFIED;
  const int32_t bands = cfg.sample_rate_hz / 16000;
  for (int32_t at = 0; at < count; at += frame) {
    // Called once for each 10 ms frame, even while the core is not being fed.
    libaec_farend_frame_tick(m);
    int16_t mono[480];
    if (channels == 1) {
      memcpy(mono, samples + at, sizeof(int16_t) * frame);
    } else {
      for (int32_t i = 0; i < frame; ++i) {
        const int16_t* f = samples + static_cast<size_t>(at + i) * channels;
        // Two channels are averaged, the sum being formed in int so it cannot overflow: 32767 and
        // 32767 give 65534 / 2 = 32767. With more than two channels only the first is used.
        mono[i] = channels == 2 ? static_cast<int16_t>((f[0] + f[1]) / 2) : f[0];
      }
    }
    int16_t low[kBlock];
    float low_float[kBlock];
    if (bands == 2) {
      int16_t high[kBlock];
      // Splitting goes on while feed_core is false, so the filter history is continuous when the
      // core starts to receive audio.
      libaec_split2(&m->farend_split2, mono, low, high, kBlock);
      toFloat(low, low_float, kBlock);
    } else {
      // Only the low band of the far end is used.
      float full[480];
      toFloat(mono, full, frame);
      libaec_split3_low(&m->farend_split3, full, low_float, kBlock);
      libaec_quantise16(low_float, low, kBlock);
    }
    // Skipped for other core rates, whose core already took the full-rate samples above; feeding
    // it here as well would deliver the same audio twice.
    if (cfg.aec_rate_hz == 16000 && feed_core) {
      int32_t r;
      if (channels == 2) {
        // The two channels were averaged before the split, so the same low band is passed for left
        // and right.
        r = libaec_core_buffer_farend_stereo(m->core, stream, low_float, low_float, kBlock);
      } else if (bands == 2) {
        r = libaec_core_buffer_farend_band(m->core, stream, low, kBlock);
      } else {
        // At 48 kHz the core gets the band before rounding, while the AGC below gets the 16-bit
        // copy.
        r = libaec_core_buffer_farend_float(m->core, stream, low_float, kBlock);
      }
      if (r != 0) return r;
    }
    if (m->agc != nullptr && cfg.agc_farend_enabled != 0 && stream == 0) {
      const int32_t r = libaec_agc_add_farend(m->agc, low, kBlock);
      if (r != 0) return r;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

// count is in samples per channel and must be a positive multiple of 160; zero is refused. The
// stricter check against the 10 ms frame of the actual rate is made further down.
int32_t libaec_process(libaec_instance* instance, const int16_t* near, int16_t* out, int32_t count,
                       int32_t reserved) {
  (void)reserved;
  if (instance == nullptr || near == nullptr || out == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  if (count <= 0 || count % kBlock != 0) return LIBAEC_ERR_UNSPECIFIED;
  libaec_instance* current = instance;
  // Each wrapper on the way down is marked, not just the innermost instance. feedBase tests the
  // mark on the base instance it feeds, so missing that one would keep far-end audio from its
  // core. The near end itself passes through downmix wrappers unchanged.
  for (;;) {
    current->near_seen = 1;
    if (current->pair[0] != nullptr) {
      current->pair[0]->near_seen = 1;
      current->pair[1]->near_seen = 1;
    }
    if (current->downmix == nullptr) break;
    current = current->downmix;
  }
  if (current->group != nullptr) return processGroup(current, near, out, count);
  return processBaseOrPair(current, near, out, count);
}

// May be called before the first libaec_process, but an echo-cancelling core does not receive that
// early audio. Streams 0 to 3 are accepted.
int32_t libaec_buffer_farend(libaec_instance* instance, int32_t stream, const int16_t* samples,
                             int32_t count) {
  if (instance == nullptr || samples == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  if (count <= 0 || count % kBlock != 0 || stream < 0 || stream > 3) return LIBAEC_ERR_UNSPECIFIED;
  return feedFarend(instance, stream, samples, count);
}

}  // extern "C"
