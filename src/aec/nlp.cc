// The non-linear processor's state, its three framing entries, the suppression of one frame and
// the synthesis, plus the classic treatment of the upper bands.

#include "aec/nlp.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>

#include "aec/core.h"
#include "aec/cpu_features.h"
#include "aec/float_ops.h"
#include "aec/core_signal.h"
#include "aec/echo_filter.h"
#include "aec/far_buffer.h"
#include "aec/real_fft.h"
#include "aec/tovrela_aec.h"

namespace {

// v & (v - 1) clears the lowest set bit, which leaves 0 when it was the sole one: 64 & 63 is 0,
// but 96 & 95 is 64.
bool isPowerOfTwo(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

// The upper bound matches the 1024-sample stack buffers in analyse and libaec_nlp_synthesis, so it
// can't be raised alone.
bool validFrame(int32_t n) { return n >= 2 && n <= 1024 && isPowerOfTwo(n); }

// The block counters keep falling after they pass zero, so the minimum is held to avoid signed
// overflow.
int32_t saturatingDecrement(int32_t v) { return v == INT32_MIN ? v : v - 1; }

#if defined(LIBAEC_X86_DISPATCH)
// out[i] = a[i] * b[i] eight at a time; returns the first index it left.
__attribute__((target("avx"))) int32_t multiplyAvx(const float* a, const float* b, float* out,
                                                   int32_t n) {
  // The target attribute permits AVX here even if the build doesn't assume it, so the caller must
  // check libaec_cpu_has_avx() first. Up to seven trailing elements are left to the caller's
  // narrower loops.
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  }
  return i;
}

// y[i] = gain[i] * y[i] + overlap[i] eight at a time; returns the first index it left.
__attribute__((target("avx"))) int32_t overlapAddAvx(const float* gain, const float* overlap,
                                                     float* y, int32_t n) {
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(y + i, _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(gain + i),
                                                        _mm256_loadu_ps(y + i)),
                                          _mm256_loadu_ps(overlap + i)));
  }
  return i;
}

// re[k] = packed[2k] and im[k] = packed[2k + 1] for k = 1, 9, 17, ... while eight fit below
// `end`; returns the first k it left.
int32_t unpackAvx2(const float* packed, float* re, float* im, int32_t end) {
  // Pair 0 holds two purely real bins, so conversion starts at pair 1 with end - 1 pairs to go,
  // and the 1 is added back to turn the count into a bin index. With end = 32 there are 31 pairs:
  // 24 are converted and 25 is returned.
  return 1 + libaec_deinterleave_avx2(packed + 2, re + 1, im + 1, end - 1);
}
#endif

// Windows `frame` (n samples), transforms it with the processor's FFT and unpacks it.
int32_t analyse(libaec_nlp* s, const float* frame, float* re, float* im, int32_t n) {
  float windowed[1024];
  float packed[1024];
  const float* table = libaec_sine_window_table(n);
  if (table != nullptr) {
    int32_t i = 0;
#if defined(LIBAEC_X86_DISPATCH)
    // Each loop resumes at the index where the wider one stopped, so i carries over from AVX to
    // SSE2 to scalar code.
    if (libaec_cpu_has_avx()) i = multiplyAvx(frame, table, windowed, n);
#endif
#if defined(__SSE2__)
    for (; i + 4 <= n; i += 4) {
      _mm_storeu_ps(windowed + i, _mm_mul_ps(_mm_loadu_ps(frame + i), _mm_loadu_ps(table + i)));
    }
#endif
    for (; i < n; ++i) windowed[i] = frame[i] * table[i];
  } else {
    // Without a table for this length, the window is computed sample by sample.
    for (int32_t i = 0; i < n; ++i) windowed[i] = frame[i] * libaec_sine_window(i, n);
  }
  const int32_t result = libaec_fft_forward(s->fft, windowed, packed, n);
  // On failure re and im aren't written, so callers must stop before using them.
  if (result != 0) return result;
  libaec_unpack_spectrum(packed, re, im, n);
  return 0;
}

// Drops the oldest hop samples and appends the fresh ones: with n = 128 and hop = 64, samples
// 64..127 move to 0..63 and the new ones fill 64..127. Source and target overlap when hop is less
// than half of n, hence memmove. hop must not exceed n, or the first size would go negative.
void slide(float* frame, const float* fresh, int32_t n, int32_t hop) {
  memmove(frame, frame + hop, sizeof(float) * (n - hop));
  memcpy(frame + n - hop, fresh, sizeof(float) * hop);
}

// The state is made on first use, so the framing entries work without an explicit create call.
int32_t ensureState(libaec_core* core) {
  if (core->nlp != nullptr) return 0;
  return libaec_nlp_create(core);
}

}  // namespace

extern "C" {

int32_t libaec_nlp_create(libaec_core* core) {
  if (core == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  if (core->nlp != nullptr) return 0;
  int32_t frame = 0;
  int32_t hop = 0;
  libaec_core_nlp_geometry(core, &frame, &hop);
  // These configurations skip the geometry check, but the frame length still goes to
  // libaec_fft_create, whose failure ends creation.
  const bool fixed = core->cfg.core_variant == 1 || core->cfg.ai_nlp_mode == 1 ||
                     core->cfg.ai_nlp_mode == 2;
  if (!fixed && (!validFrame(frame) || hop < 1 || hop > frame)) return LIBAEC_ERR_UNSPECIFIED;
  libaec_nlp* s = static_cast<libaec_nlp*>(calloc(1, sizeof(libaec_nlp)));
  if (s == nullptr) return LIBAEC_ERR_NOT_READY;
  const int32_t result = libaec_fft_create(frame, &s->fft);
  if (result != 0) {
    // core->nlp isn't set yet, so a failure leaves no half-built state behind and a later call can
    // try again.
    free(s);
    return result;
  }
  s->fft_len = frame;
  // Neutral start: until a frame has been processed, libaec_nlp_cap_gains limits to 1 and
  // libaec_nlp_high_bands averages to 1.
  for (int32_t k = 0; k < LIBAEC_NLP_BINS; ++k) {
    s->psd_near[k] = 1.0f;
    s->psd_far[k] = 1.0f;
    s->gains[k] = 1.0f;
    s->gains_pre_band[k] = 1.0f;
  }
  s->speech_prob = 1.0f;
  // A linear congruential sequence modulo 2^31 from a fixed seed, so every state gets the same
  // table. The top 15 bits are scaled by 100 / 32768 to 0..100: the first step gives 777 * 69069 +
  // 1 = 53666614, which shifts down to 818 and rounds from 2.496 to 2.
  uint32_t f = 777;
  for (int32_t i = 0; i < 1024; ++i) {
    f = static_cast<uint32_t>((static_cast<uint64_t>(f) * 69069u + 1u) % 2147483648u);
    s->noise_phase[i] = static_cast<int16_t>(lrint((f >> 16) * 0.0030517578125));
  }
  core->nlp = s;
  return 0;
}

// Clearing the pointer makes a second call harmless and lets ensureState build a new state later.
void libaec_nlp_free(libaec_core* core) {
  if (core == nullptr || core->nlp == nullptr) return;
  libaec_fft_free(core->nlp->fft);
  free(core->nlp);
  core->nlp = nullptr;
}

int32_t libaec_nlp_ensure_fft(libaec_nlp* s, int32_t n) {
  if (s == nullptr || !validFrame(n)) return LIBAEC_ERR_UNSPECIFIED;
  if (s->fft != nullptr && s->fft_len == n) return 0;
  // The new transform is made before the old one is released, so a failure leaves the state with
  // its previous transform and length.
  libaec_fft* fft = nullptr;
  const int32_t result = libaec_fft_create(n, &fft);
  if (result != 0) return result;
  libaec_fft_free(s->fft);
  s->fft = fft;
  s->fft_len = n;
  return 0;
}

void libaec_unpack_spectrum(const float* packed, float* re, float* im, int32_t n) {
  if (packed == nullptr || re == nullptr || im == nullptr || n < 2) return;
  const int32_t half = n / 2;
  // The packed form keeps the real parts of the first and last bins in slots 0 and 1, as their
  // imaginary parts are zero. With n = 8 the result is five bins: 0 and 4 from those slots, 1..3
  // from the pairs that follow.
  re[0] = packed[0];
  im[0] = 0.0f;
  re[half] = packed[1];
  im[half] = 0.0f;
  int32_t k = 1;
#if defined(LIBAEC_X86_DISPATCH)
  if (libaec_cpu_has_avx2()) k = unpackAvx2(packed, re, im, half);
#endif
#if defined(__SSE2__)
  for (; k + 4 <= half; k += 4) {
    const __m128 v0 = _mm_loadu_ps(packed + 2 * k);
    const __m128 v1 = _mm_loadu_ps(packed + 2 * k + 4);
    // The even positions of both vectors are the real parts, the odd ones the imaginary parts.
    _mm_storeu_ps(re + k, _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(im + k, _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1)));
  }
#endif
  for (; k < half; ++k) {
    re[k] = packed[2 * k];
    im[k] = packed[2 * k + 1];
  }
}

// The final part shared by the three framing entries: coherence leads to gains, which are shaped,
// possibly muted, passed through the band step and handed to synthesis. The gains array is edited
// in place along the way, so the order matters. core and its state aren't checked here; callers
// must have ensured both.
int32_t libaec_nlp_process_spectra(libaec_core* core, const float* near_re, const float* near_im,
                                   float* error_re, float* error_im, const float* far_re,
                                   const float* far_im, int16_t* out, int32_t n, int32_t hop) {
  libaec_nlp* s = core->nlp;
  const int32_t bins = n / 2 + 1;
  float coh_de[LIBAEC_NLP_BINS];
  float coh_xd[LIBAEC_NLP_BINS];
  float gains[LIBAEC_NLP_BINS];
  float far_power[LIBAEC_NLP_BINS];
  libaec_nlp_coherence(core, near_re, near_im, error_re, error_im, far_re, far_im, coh_de, coh_xd,
                       bins);
  libaec_nlp_suppression(core, coh_de, coh_xd, gains, bins);
  libaec_bin_powers(far_re, far_im, far_power, bins);
  libaec_nlp_shape_gains(core, far_power, gains, bins);

  const bool far_active = core->far_level_slow > 40.0f;
  int32_t flag = 0;
  if (far_active) {
    // Until the delay is found, far-end activity alone raises the flag and the hold counter stands
    // still. After that, hold_blocks runs down on active blocks alone: a value of 2 flags the next
    // two active blocks, and the third finds 0.
    if (core->initial_delay_found == 0) {
      flag = 1;
    } else {
      if (core->hold_blocks > 0) flag = 1;
      core->hold_blocks = saturatingDecrement(core->hold_blocks);
    }
  }
  // Unlike hold_blocks, this counter runs down on every block, whether the far end is active or
  // not.
  if (core->nlp_time_blocks > 0) flag = 1;
  core->nlp_time_blocks = saturatingDecrement(core->nlp_time_blocks);
  core->nlp_hold = static_cast<uint32_t>(flag);

  const int32_t mode = libaec_nlp_mode(core);
  // Muting is confined to the warm-up. Modes 2 and 3 need the flag, while for mode 4 an active far
  // end is enough.
  const bool mute = core->in_warmup != 0 &&
                    (((mode == 2 || mode == 3) && flag == 1) || (mode == 4 && far_active));
  if (mute) {
    for (int32_t k = 0; k < bins; ++k) gains[k] = 0.0f;
    // A negative count is set to 0 at the first muted block; a count of zero or more is left
    // alone.
    if (core->blocks_since_start < 0) core->blocks_since_start = 0;
  }
  // Taken after muting but before the band step, which gets the same array to work on.
  memcpy(s->gains_pre_band, gains, sizeof(float) * bins);
  libaec_nlp_band_suppress(core, near_re, near_im, error_re, error_im, gains, bins);
  // The final gains outlive the call, because libaec_nlp_cap_gains and libaec_nlp_high_bands read
  // them later.
  memcpy(s->gains, gains, sizeof(float) * bins);
  return libaec_nlp_synthesis(core, error_re, error_im, gains, s->noise_psd, out, n, hop);
}

// Applies the gains, adds comfort noise, transforms back and overlap-adds, giving hop finished
// samples per call. The error arrays are changed in place, so a caller that still needs the
// spectrum must keep a copy.
int32_t libaec_nlp_synthesis(libaec_core* core, float* error_re, float* error_im,
                             const float* gains, const float* noise, int16_t* out, int32_t n,
                             int32_t hop) {
  if (core == nullptr || error_re == nullptr || error_im == nullptr || gains == nullptr ||
      noise == nullptr || out == nullptr) {
    return LIBAEC_ERR_NULL_ARGUMENT;
  }
  libaec_nlp* s = core->nlp;
  if (s == nullptr) return LIBAEC_ERR_NOT_READY;
  if (!validFrame(n) || hop < 1 || hop > n || core->block_len < 1 || core->block_len > n) {
    return LIBAEC_ERR_UNSPECIFIED;
  }
  int32_t result = libaec_nlp_ensure_fft(s, n);
  if (result != 0) return result;
  // The stored tail comes from a frame of another length and wouldn't line up with this one, so it
  // is dropped. synth_len starts at 0, which sends the first call through here too.
  if (n != s->synth_len) {
    memset(s->overlap, 0, sizeof(s->overlap));
    s->synth_len = n;
  }
  const int32_t half = n / 2;
  int32_t k = 0;
#if defined(__SSE2__)
  // The bound is half + 1 because bin half belongs to the spectrum: for n = 128, sixteen groups
  // cover bins 0..63 and the scalar loop does bin 64.
  for (; k + 4 <= half + 1; k += 4) {
    const __m128 g = _mm_loadu_ps(gains + k);
    _mm_storeu_ps(error_re + k, _mm_mul_ps(_mm_loadu_ps(error_re + k), g));
    _mm_storeu_ps(error_im + k, _mm_mul_ps(_mm_loadu_ps(error_im + k), g));
  }
#endif
  for (; k <= half; ++k) {
    error_re[k] *= gains[k];
    error_im[k] *= gains[k];
  }
  // Has to follow the gains, or the added noise would be attenuated along with the signal.
  libaec_nlp_comfort_noise(core, error_re, error_im, gains, noise, half + 1);
  const float scale = 2.0f / static_cast<float>(n);
  float packed[1024];
  // The reverse of libaec_unpack_spectrum, with the scale applied on the way. The imaginary parts
  // of bins 0 and half have no slot and are dropped.
  packed[0] = error_re[0] * scale;
  packed[1] = error_re[half] * scale;
  k = 1;
#if defined(__SSE2__)
  const __m128 scales = _mm_set1_ps(scale);
  for (; k + 4 <= half; k += 4) {
    const __m128 re = _mm_mul_ps(_mm_loadu_ps(error_re + k), scales);
    const __m128 im = _mm_mul_ps(_mm_loadu_ps(error_im + k), scales);
    // Interleaves back into pairs: the low halves give bins k and k + 1, the high halves k + 2 and
    // k + 3.
    _mm_storeu_ps(packed + 2 * k, _mm_unpacklo_ps(re, im));
    _mm_storeu_ps(packed + 2 * k + 4, _mm_unpackhi_ps(re, im));
  }
#endif
  for (; k < half; ++k) {
    packed[2 * k] = error_re[k] * scale;
    packed[2 * k + 1] = error_im[k] * scale;
  }
  float y[1024];
  result = libaec_fft_inverse(s->fft, packed, y, n);
  if (result != 0) return result;
  // The gain table is rebuilt when frame length or hop changes and reused otherwise.
  if (s->synth_gain_len != n || s->synth_gain_hop != hop) {
    // The sum of squared window values one hop apart depends only on i mod hop.
    float window[1024];
    const float* table = libaec_sine_window_table(n);
    for (int32_t i = 0; i < n; ++i) {
      window[i] = table != nullptr ? table[i] : libaec_sine_window(i, n);
    }
    float norm[1024];
    for (int32_t r = 0; r < hop; ++r) {
      float sum = 0.0f;
      // With n = 4 and hop = 2, norm[0] is w0^2 + w2^2 and norm[1] is w1^2 + w3^2. The small
      // constant keeps the division below finite where the window is zero and no other frame
      // overlaps.
      for (int32_t l = r; l < n; l += hop) sum += window[l] * window[l];
      norm[r] = sum + 0.000001f;
    }
    // Analysis and synthesis each apply the window once, so dividing by the sum of squares makes
    // overlapping frames add up to about unit gain.
    for (int32_t i = 0; i < n; ++i) s->synth_gain[i] = window[i] / norm[i % hop];
    s->synth_gain_len = n;
    s->synth_gain_hop = hop;
  }
  const float* gain = s->synth_gain;
  int32_t i = 0;
#if defined(LIBAEC_X86_DISPATCH)
  if (libaec_cpu_has_avx()) i = overlapAddAvx(gain, s->overlap, y, n);
#endif
#if defined(__SSE2__)
  for (; i + 4 <= n; i += 4) {
    _mm_storeu_ps(y + i, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(gain + i), _mm_loadu_ps(y + i)),
                                    _mm_loadu_ps(s->overlap + i)));
  }
#endif
  for (; i < n; ++i) y[i] = gain[i] * y[i] + s->overlap[i];
  // The first hop samples have now received their share of every overlapping frame and are final.
  // The rest moves to the front to meet the next frame, with zeros behind it where no earlier
  // frame reaches: for n = 128 and hop = 64, y[64..127] becomes overlap[0..63].
  libaec_quantise16(y, out, hop);
  memcpy(s->overlap, y + hop, sizeof(float) * (n - hop));
  memset(s->overlap + n - hop, 0, sizeof(float) * hop);
  return 0;
}

// For blocks that are exactly one hop long: each call slides the block into the near and error
// frames, transforms both and yields n samples. The far spectrum is used as given.
int32_t libaec_nlp_run_block(libaec_core* core, const float* near, const float* error,
                             const float* far_re, const float* far_im, int16_t* out, int32_t n) {
  if (core == nullptr || near == nullptr || error == nullptr || far_re == nullptr ||
      far_im == nullptr || out == nullptr) {
    return LIBAEC_ERR_NULL_ARGUMENT;
  }
  if (n < 1 || n > 1024) return LIBAEC_ERR_UNSPECIFIED;
  int32_t result = ensureState(core);
  if (result != 0) return result;
  libaec_nlp* s = core->nlp;
  const int32_t frame = core->nlp_frame;
  if (!validFrame(frame) || core->nlp_step != n || n > frame) return LIBAEC_ERR_UNSPECIFIED;
  result = libaec_nlp_ensure_fft(s, frame);
  if (result != 0) return result;
  // The frames advance before a transform runs, so a later failure doesn't take these samples back
  // out.
  slide(s->near_frame, near, frame, n);
  slide(s->error_frame, error, frame, n);
  float near_re[LIBAEC_NLP_BINS];
  float near_im[LIBAEC_NLP_BINS];
  float error_re[LIBAEC_NLP_BINS];
  float error_im[LIBAEC_NLP_BINS];
  result = analyse(s, s->near_frame, near_re, near_im, frame);
  if (result == 0) result = analyse(s, s->error_frame, error_re, error_im, frame);
  if (result != 0) return result;
  return libaec_nlp_process_spectra(core, near_re, near_im, error_re, error_im, far_re, far_im, out,
                                    frame, n);
}

// Separates the block size n from the processor's hop. Samples gather in the stage buffers until a
// hop is full, each full hop runs one frame, and the results queue in out_fifo until n of them can
// leave. With n = 160 and hop = 128, the first call runs one frame and returns silence as 128 <
// 160; the second brings the queue to 256, returns 160 and keeps 96.
int32_t libaec_nlp_run_hop(libaec_core* core, const float* near, const float* error,
                           const float* far_re, const float* far_im, int16_t* out, int32_t n) {
  if (core == nullptr || near == nullptr || error == nullptr || far_re == nullptr ||
      far_im == nullptr || out == nullptr) {
    return LIBAEC_ERR_NULL_ARGUMENT;
  }
  if (n < 1 || n > 1024) return LIBAEC_ERR_UNSPECIFIED;
  int32_t result = ensureState(core);
  if (result != 0) return result;
  libaec_nlp* s = core->nlp;
  int32_t frame = 0;
  int32_t hop = 0;
  libaec_core_nlp_geometry(core, &frame, &hop);
  if (!validFrame(frame) || hop < 1 || hop > frame) return LIBAEC_ERR_UNSPECIFIED;
  // Samples gathered for another geometry don't fit the new frame, so framing and queue start
  // afresh.
  if (frame != s->hop_frame || hop != s->hop_len) {
    memset(s->near_frame, 0, sizeof(s->near_frame));
    memset(s->error_frame, 0, sizeof(s->error_frame));
    memset(s->overlap, 0, sizeof(s->overlap));
    s->stage_fill = 0;
    s->out_fill = 0;
    s->hop_frame = frame;
    s->hop_len = hop;
  }
  result = libaec_nlp_ensure_fft(s, frame);
  if (result != 0) return result;
  // Away from 16000 Hz the far spectrum passed in isn't used; one is computed from far-end time
  // samples with the same frame and hop as the other signals.
  const bool own_far = core->aec_rate_hz != 16000;
  const float* far_time = nullptr;
  if (own_far && core->far_buf != nullptr) {
    const int32_t p = std::max(libaec_filter_peak_partition(core), 1);
    far_time = libaec_farbuf_time_block(core, core->far_buf->rings[0].read - 1 - p);
  }
  // Leaves silence in out when the queue can't yet fill the block.
  memset(out, 0, sizeof(int16_t) * n);
  for (int32_t i = 0; i < n; ++i) {
    s->near_stage[s->stage_fill] = near[i];
    s->error_stage[s->stage_fill] = error[i];
    // Without far-end samples, or past the end of the far block, zeros keep the far stage in step
    // with the other two.
    s->far_stage[s->stage_fill] = far_time != nullptr && i < core->block_len ? far_time[i] : 0.0f;
    if (++s->stage_fill < hop) continue;
    slide(s->near_frame, s->near_stage, frame, hop);
    slide(s->error_frame, s->error_stage, frame, hop);
    float near_re[LIBAEC_NLP_BINS];
    float near_im[LIBAEC_NLP_BINS];
    float error_re[LIBAEC_NLP_BINS];
    float error_im[LIBAEC_NLP_BINS];
    float own_re[LIBAEC_NLP_BINS];
    float own_im[LIBAEC_NLP_BINS];
    result = analyse(s, s->near_frame, near_re, near_im, frame);
    if (result == 0) result = analyse(s, s->error_frame, error_re, error_im, frame);
    const float* xr = far_re;
    const float* xi = far_im;
    if (result == 0 && own_far) {
      slide(s->far_frame, s->far_stage, frame, hop);
      result = analyse(s, s->far_frame, own_re, own_im, frame);
      xr = own_re;
      xi = own_im;
    }
    if (result != 0) return result;
    int16_t block[1024];
    result = libaec_nlp_process_spectra(core, near_re, near_im, error_re, error_im, xr, xi, block,
                                        frame, hop);
    if (result != 0) return result;
    // Checked before the copy so that the queue stays within 1024 samples.
    if (s->out_fill + hop > 1024) return LIBAEC_ERR_NOT_READY;
    for (int32_t j = 0; j < hop; ++j) s->out_fifo[s->out_fill + j] = block[j];
    s->out_fill += hop;
    s->stage_fill = 0;
  }
  if (s->out_fill >= n) {
    // The queue holds 16-bit values stored as floats, so the cast back is exact.
    for (int32_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(s->out_fifo[i]);
    memmove(s->out_fifo, s->out_fifo + n, sizeof(float) * (s->out_fill - n));
    s->out_fill -= n;
  }
  return 0;
}

// Takes near and error as packed 1024-point spectra, so no windowing or forward transform happens
// here. n serves as the synthesis hop.
int32_t libaec_nlp_run_1024(libaec_core* core, const float* near_packed, const float* error_packed,
                            const float* far_re, const float* far_im, int16_t* out, int32_t n) {
  if (core == nullptr || near_packed == nullptr || error_packed == nullptr || far_re == nullptr ||
      far_im == nullptr || out == nullptr) {
    return LIBAEC_ERR_NULL_ARGUMENT;
  }
  if (n < 1 || n > 1024) return LIBAEC_ERR_UNSPECIFIED;
  const int32_t result = ensureState(core);
  if (result != 0) return result;
  float near_re[LIBAEC_NLP_BINS];
  float near_im[LIBAEC_NLP_BINS];
  float error_re[LIBAEC_NLP_BINS];
  float error_im[LIBAEC_NLP_BINS];
  libaec_unpack_spectrum(near_packed, near_re, near_im, 1024);
  libaec_unpack_spectrum(error_packed, error_re, error_im, 1024);
  // Set before processing because libaec_nlp_cap_gains and libaec_nlp_high_bands later derive
  // their ranges from nlp_frame. If the state was created with another transform length, synthesis
  // switches it to 1024.
  core->nlp_frame = 1024;
  core->nlp_step = 64;
  return libaec_nlp_process_spectra(core, near_re, near_im, error_re, error_im, far_re, far_im, out,
                                    1024, n);
}

// Scales the upper bands by one gain, the mean over the top quarter of the last frame's bins, and
// delays them to match the synthesised low band.
int32_t libaec_nlp_high_bands(libaec_core* core, int16_t* out, int32_t max) {
  if (core == nullptr || out == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  libaec_nlp* s = core->nlp;
  libaec_core_io* io = core->io;
  if (s == nullptr || io == nullptr) return LIBAEC_ERR_NOT_READY;
  const int32_t frame = core->nlp_frame;
  const int32_t n = core->block_len;
  if (frame < 2 || frame > 1024 || n < 1 || n > frame) return LIBAEC_ERR_UNSPECIFIED;
  const int32_t half = frame / 2;
  float sum = 0.0f;
  int32_t count = 0;
  // For a frame of 128, half is 64 and the mean covers gains 48..63.
  for (int32_t k = 3 * half / 4; k < half; ++k, ++count) sum += s->gains[k];
  const float g = count > 0 ? sum / static_cast<float>(count) : 0.0f;
  // A 48000 Hz stream processed at 16000 Hz gives 3 - 1 = 2 upper bands, which is also the loop's
  // limit.
  const int32_t bands = core->sample_rate_hz / core->aec_rate_hz - 1;
  const int32_t keep = frame - n;
  int32_t written = 0;
  for (int32_t b = 0; b < bands && b < 2; ++b) {
    float* line = s->high_band_delay[b];
    // New samples enter at the end and leave from the front frame - n samples later, 64 for a
    // frame of 128 and n = 64. Synthesis likewise outputs the oldest part of its frame, so the
    // bands stay aligned.
    memcpy(line + keep, io->upper_acc[b], sizeof(float) * n);
    float scaled[192];
    for (int32_t i = 0; i < n; ++i) scaled[i] = line[i] * g;
    // When out has no room left nothing is written, but the delay line still moves on and keeps
    // its timing.
    const int32_t take = std::min(n, max - written);
    if (take > 0) {
      libaec_quantise16(scaled, out + written, take);
      written += take;
    }
    memmove(line, line + n, sizeof(float) * keep);
  }
  return 0;
}

// Turns interleaved re, im pairs into powers for bins 1..63; the end bins are set to zero and
// slots 0 and 1 aren't read. The factor 0.25 amounts to halving the amplitude: re = 4 and im = 2
// give 0.25 * 20 = 5.
void libaec_nlp_set_residual_spectrum(libaec_core* core, const float* spectrum) {
  if (core == nullptr || core->nlp == nullptr || spectrum == nullptr) return;
  libaec_nlp* s = core->nlp;
  s->residual_psd[0] = 0.0f;
  s->residual_psd[64] = 0.0f;
  for (int32_t k = 1; k <= 63; ++k) {
    const float re = spectrum[2 * k];
    const float im = spectrum[2 * k + 1];
    s->residual_psd[k] = 0.25f * (re * re + im * im);
  }
}

// Stored as given, without clamping; it is 1 until the first call.
void libaec_nlp_set_speech_prob(libaec_core* core, float probability) {
  if (core == nullptr || core->nlp == nullptr) return;
  core->nlp->speech_prob = probability;
}

// Can lower a gain but not raise it. The range is limited to the bins of the current frame, 65 for
// nlp_frame = 128, and to the array's capacity, so further entries of gains stay untouched.
void libaec_nlp_cap_gains(libaec_core* core, float* gains, int32_t n) {
  if (core == nullptr || core->nlp == nullptr || gains == nullptr) return;
  const int32_t count = std::min(n, std::min(core->nlp_frame / 2 + 1, int32_t{LIBAEC_NLP_BINS}));
  for (int32_t i = 0; i < count; ++i) gains[i] = libaec_minf(gains[i], core->nlp->gains[i]);
}

}  // extern "C"
