/*
 * Conditions 16-bit audio in place, one block per call, and keeps what the next block continues
 * from: the gain reached, the filter's past samples, the gate's last envelope value and hold
 * counters. The four steps neither call each other nor share state, so each depends on its own
 * earlier calls, and a stream's blocks must arrive in order. The speech level touches no audio; it
 * smooths a probability taken from the instance or its voice detector.
 */
#include "aec/conditioning.h"

#include <math.h>

#include <algorithm>

#include "aec/instance.h"
#include "aec/voice_activity.h"

namespace {

// Clamps before the cast, since converting an out-of-range float to int16_t is undefined. In the
// default rounding mode ties go to even: 2.5 becomes 2.
int16_t roundToInt16(float v) {
  return static_cast<int16_t>(nearbyintf(std::clamp(v, -32768.0f, 32767.0f)));
}

}  // namespace

extern "C" {

void libaec_apply_input_gain(libaec_instance* instance, int16_t* block, int32_t n) {
  if (instance == nullptr || block == nullptr || n <= 0) return;
  if (instance->gain_initialised == 0) {
    instance->gain_current = instance->config.input_gain;
    instance->gain_target = instance->config.input_gain;
    // No valid n equals -1, so the reciprocal below is computed before its first use.
    instance->gain_last_length = -1;
    instance->gain_initialised = 1;
  }
  if (n != instance->gain_last_length) {
    instance->gain_last_length = n;
    instance->gain_step_inverse = 1.0f / static_cast<float>(n);
  }
  const float current = instance->gain_current;
  const float target = instance->gain_target;
  if (current != target) {
    // The ramp stops one step short of the target, and the next block starts on it: from 1 to 2
    // over 160 samples, sample 80 gets 1.5 and sample 159 gets 1.99375.
    const float slope = (target - current) * instance->gain_step_inverse;
    for (int32_t j = 0; j < n; ++j) {
      block[j] = roundToInt16(static_cast<float>(block[j]) * (current + static_cast<float>(j) * slope));
    }
  } else if (target < 0.9999695f || target > 1.0000305f) {
    for (int32_t j = 0; j < n; ++j) block[j] = roundToInt16(static_cast<float>(block[j]) * target);
  }
  instance->gain_current = target;
}

void libaec_output_highpass(int16_t* memory, int16_t* block, int32_t n, int32_t narrow) {
  if (memory == nullptr || block == nullptr) return;
  // In both sets b0 + b1 + b2 is 0, so a constant input contributes nothing once x1 and x2 hold
  // it.
  const int32_t b0 = narrow ? 3798 : 4012;
  const int32_t b1 = narrow ? -7596 : -8024;
  const int32_t b2 = narrow ? 3798 : 4012;
  const int32_t a1 = narrow ? 7807 : 8002;
  const int32_t a2 = narrow ? -3733 : -3913;
  int16_t& x1 = memory[0];
  int16_t& x2 = memory[1];
  int16_t& y1_hi = memory[2];
  int16_t& y1_lo = memory[3];
  int16_t& y2_hi = memory[4];
  int16_t& y2_lo = memory[5];
  for (int32_t i = 0; i < n; ++i) {
    const int32_t x = block[i];
    // Wrapping 32-bit arithmetic, as the fixed-point filter is defined.
    uint32_t acc = static_cast<uint32_t>((y1_lo * a1 + y2_lo * a2) >> 15);
    acc += static_cast<uint32_t>(y1_hi * a1) + static_cast<uint32_t>(y2_hi * a2);
    acc *= 2u;
    acc += static_cast<uint32_t>(b0 * x) + static_cast<uint32_t>(b1 * x1) +
           static_cast<uint32_t>(b2 * x2);
    const int32_t value = static_cast<int32_t>(acc);
    x2 = x1;
    x1 = static_cast<int16_t>(x);
    y2_hi = y1_hi;
    y2_lo = y1_lo;
    // Splits the Q12 output for feedback: the high word counts units of 8192, the low word the
    // 13-bit remainder times 4. A value of 20481 gives 2 and 16388, and is written out as 5.
    y1_hi = static_cast<int16_t>(value >> 13);
    y1_lo = static_cast<int16_t>((acc << 2) & 0x7FFCu);
    if (value < -134219775) {
      block[i] = -32768;
    } else if (value >= 134215679) {
      block[i] = 32767;
    } else {
      block[i] = static_cast<int16_t>((value + 2048) >> 12);
    }
  }
}

void libaec_noise_gate(libaec_instance* instance, int16_t* const* blocks, int32_t count, int32_t n,
                       int32_t threshold) {
  if (instance == nullptr || blocks == nullptr || count < 1 || threshold <= 0 || n <= 0 ||
      n > 480 || blocks[0] == nullptr) {
    return;
  }
  const float fs = 100.0f * static_cast<float>(n);
  const float ln9 = 2.1972246f;
  const float attack = expf(-ln9 / (0.001f * fs));
  const float release = expf(-ln9 / (0.1f * fs));
  const int32_t attack_hold = 0;
  // Counted in samples: a block is taken as 10 ms, so n = 160 means 16000 Hz and a hold of 1600
  // samples, ten blocks, before the gate starts to close.
  const int32_t release_hold = static_cast<int32_t>(floorf(0.1f * fs));
  float* history = instance->gate_envelope;
  float e = history[0];
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t magnitude = static_cast<uint32_t>(std::abs(static_cast<int32_t>(blocks[0][i])));
    const float target = magnitude > static_cast<uint32_t>(threshold) ? 1.0f : 0.0f;
    if (target > e) {
      instance->gate_release_hold = 0;
      if (instance->gate_attack_hold >= attack_hold) {
        e = target * (1.0f - attack) + e * attack;
      } else {
        ++instance->gate_attack_hold;
      }
    } else if (target < e) {
      instance->gate_attack_hold = 0;
      if (instance->gate_release_hold >= release_hold) {
        e = target * (1.0f - release) + e * release;
      } else {
        ++instance->gate_release_hold;
      }
    }
    // Needs n + 1 entries, up to 481. Sample k is later scaled by entry k, the envelope before
    // that sample.
    history[i + 1] = e;
  }
  for (int32_t b = 0; b < count; ++b) {
    int16_t* block = blocks[b];
    if (block == nullptr) continue;
    for (int32_t k = 0; k < n; ++k) {
      block[k] = static_cast<int16_t>(static_cast<float>(block[k]) * history[k]);
    }
  }
  history[0] = history[n];
}

void libaec_update_speech_level(libaec_instance* instance) {
  if (instance == nullptr) return;
  float x = 1.0f;
  if (instance->use_shared_probability != 0) {
    x = instance->shared_level_probability;
  } else if (instance->vad != nullptr) {
    x = libaec_vad_speech_probability(instance->vad);
  }
  // High probability jumps straight to 0.99; anything else decays slowly, so 0.99 followed by x =
  // 0 gives 0.9801. With no probability source x stays 1.
  if (x > 0.9f) {
    instance->speech_level = 0.99f;
  } else {
    instance->speech_level = 0.99f * instance->speech_level + 0.00999999f * x;
  }
}

}  // extern "C"
