/*
 * Estimates the far end's echo with two sets of partitioned frequency-domain coefficients,
 * foreground and background, and subtracts it from the near end. libaec_filter_create sizes one
 * store, carve hands out pointers into it, and libaec_filter_process then runs once per block on
 * the state under core->filter_a. It pushes the new far spectrum, forms the foreground error,
 * updates the background, lets libaec_filter_choose copy one set over the other, and then calls
 * the step control. The update must follow the push, because it pairs the previous block's error
 * with history that has already moved on.
 */
#include "aec/echo_filter.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "aec/core.h"
#include "aec/cpu_features.h"
#include "aec/float_ops.h"
#include "aec/filter_services.h"
#include "aec/tovrela_aec.h"

namespace {

constexpr double kPi = 3.141592653589793;

void initCoefficients(libaec_filter* f) {
  // At N = 192 imaginary parts are stored negated, so 0.01 there and -0.01 elsewhere describe the
  // same starting filter.
  const float im = f->block_len == 192 ? 0.01f : -0.01f;
  const int64_t count = static_cast<int64_t>(f->channels) * f->channel_stride;
  for (int64_t i = 0; i < count; ++i) {
    f->fg_re[i] = 0.01f;
    f->bg_re[i] = 0.01f;
    f->fg_im[i] = im;
    f->bg_im[i] = im;
  }
}

// Decaying weights that favour the early partitions, summing to 0.8.
void initPartitionWeights(libaec_filter* f) {
  const int32_t p_count = f->partitions;
  // With P = 12 the decay is about 0.920 and the raw weights sum to about 5.53, so scaling gives
  // 0.101 for partition 0 and 0.040 for the last. libaec_filter_adjust_weights replaces these once
  // adapted is 1.
  const float decay = static_cast<float>(exp(-1.0 / p_count));
  float sum = 0.0f;
  for (int32_t p = 0; p < p_count; ++p) {
    f->part_weight[p] = p == 0 ? 0.7f : f->part_weight[p - 1] * decay;
    sum += f->part_weight[p];
  }
  const float scale = 0.8f / sum;
  for (int32_t p = 0; p < p_count; ++p) f->part_weight[p] *= scale;
}

void initAdaptiveState(libaec_filter* f) {
  initCoefficients(f);
  for (int32_t j = 0; j < f->bins; ++j) f->step[j] = 1.0f;
  f->pey = 1.0f;
  f->pyy = 1.0f;
  initPartitionWeights(f);
}

// Carves the arrays out of the store; every array is a multiple of four bytes, so alignment holds.
void carve(libaec_filter* f) {
  const int64_t b = f->bins;
  const int64_t n = f->block_len;
  const int64_t history = (static_cast<int64_t>(f->partitions) + 1) * b;
  const int64_t coefficients = static_cast<int64_t>(f->channels) * f->channel_stride;
  float* cursor = f->store;
  auto take = [&cursor](int64_t count) {
    float* start = cursor;
    cursor += count;
    return start;
  };
  f->far_re[0] = take(history);
  f->far_im[0] = take(history);
  f->far_re[1] = take(history);
  f->far_im[1] = take(history);
  f->fg_re = take(coefficients);
  f->fg_im = take(coefficients);
  f->bg_re = take(coefficients);
  f->bg_im = take(coefficients);
  f->part_weight = take(f->partitions);
  f->step = take(b);
  f->far_power = take(b);
  f->near = take(n);
  f->fg_error = take(n);
  f->bg_error = take(n);
  f->fg_echo = take(n);
  f->bg_echo = take(n);
  f->scratch = take(2 * n);
  f->spec_re = take(b);
  f->spec_im = take(b);
  f->err_re = take(b);
  f->err_im = take(b);
  f->err_smooth = take(b);
  f->echo_smooth = take(b);
}

// Floats that create allocates and reset clears. It has to cover everything carve takes, so an
// array added there needs its length added here. Both channels' histories are counted even when
// one channel is used; coefficients are counted per channel.
int64_t storeLength(const libaec_filter* f) {
  const int64_t b = f->bins;
  const int64_t n = f->block_len;
  const int64_t history = (static_cast<int64_t>(f->partitions) + 1) * b;
  const int64_t coefficients = static_cast<int64_t>(f->channels) * f->channel_stride;
  return 4 * history + 4 * coefficients + f->partitions + 2 * b + 5 * n + 2 * n + 7 * b;
}

// Periodic Hann window of length 2N; the common lengths use values rounded to six decimals.
float blendWindow(int32_t k, int32_t length) {
  // The window is 0 at k = 0 and 1 at k = N, and values N apart add up to 1 within rounding (both
  // are 0.5 at k = N/2 and 3N/2). libaec_filter_choose relies on that for its cross-fade gains.
  const double v = (1.0 - cos(2.0 * kPi * k / length)) / 2.0;
  if (length == 128 || length == 192 || length == 256 || length == 384) {
    return static_cast<float>(round(v * 1e6) / 1e6);
  }
  return static_cast<float>(v);
}

#if defined(LIBAEC_X86_DISPATCH)
// Channel c's part of the echo spectrum eight bins at a time, the partitions added in order while
// the sums stay in registers; returns the first bin it left.
__attribute__((target("avx"))) int32_t respondAvx(libaec_filter* f, int32_t c,
                                                  const float* coef_re, const float* coef_im) {
  const int32_t b = f->bins;
  int32_t j = 0;
  for (; j + 8 <= b; j += 8) {
    // Starts from the sums already in spec_re and spec_im, so a second channel can add to the
    // first; the caller clears them when they must start at zero. With B = 193 the loop leaves
    // only bin 192.
    __m256 sr = _mm256_loadu_ps(f->spec_re + j);
    __m256 si = _mm256_loadu_ps(f->spec_im + j);
    for (int32_t p = 0; p < f->partitions; ++p) {
      const size_t slot = static_cast<size_t>(libaecFilterSlot(f, p)) * b + j;
      const size_t coef =
          static_cast<size_t>(c) * f->channel_stride + static_cast<size_t>(p) * b + j;
      const __m256 xr = _mm256_loadu_ps(f->far_re[c] + slot);
      const __m256 xi = _mm256_loadu_ps(f->far_im[c] + slot);
      const __m256 hr = _mm256_loadu_ps(coef_re + coef);
      const __m256 hi = _mm256_loadu_ps(coef_im + coef);
      sr = _mm256_add_ps(sr, _mm256_sub_ps(_mm256_mul_ps(xr, hr), _mm256_mul_ps(xi, hi)));
      si = _mm256_add_ps(si, _mm256_add_ps(_mm256_mul_ps(xr, hi), _mm256_mul_ps(xi, hr)));
    }
    _mm256_storeu_ps(f->spec_re + j, sr);
    _mm256_storeu_ps(f->spec_im + j, si);
  }
  return j;
}

// The background update of bins 1 .. n - 1 eight at a time, with the operations of the four-bin
// loop; returns the first bin it left.
__attribute__((target("avx"))) int32_t adaptBinsAvx(float* hr, float* hi, const float* xr,
                                                    const float* xi, const float* er,
                                                    const float* ei, const float* step,
                                                    float weight, float scale, int32_t n) {
  const __m256 vweight = _mm256_set1_ps(weight);
  const __m256 vscale = _mm256_set1_ps(scale);
  // Starts at bin 1 and stops before bin n, because this loop updates imaginary parts
  // unconditionally and those of the two end bins must stay unchanged.
  int32_t j = 1;
  for (; j + 8 <= n; j += 8) {
    const __m256 mu = _mm256_mul_ps(_mm256_mul_ps(vweight, _mm256_loadu_ps(step + j)), vscale);
    const __m256 ver = _mm256_loadu_ps(er + j);
    const __m256 vei = _mm256_loadu_ps(ei + j);
    const __m256 vxr = _mm256_loadu_ps(xr + j);
    const __m256 vxi = _mm256_loadu_ps(xi + j);
    const __m256 real =
        _mm256_mul_ps(mu, _mm256_add_ps(_mm256_mul_ps(ver, vxr), _mm256_mul_ps(vei, vxi)));
    const __m256 imag =
        _mm256_mul_ps(mu, _mm256_sub_ps(_mm256_mul_ps(vei, vxr), _mm256_mul_ps(ver, vxi)));
    _mm256_storeu_ps(hr + j, _mm256_add_ps(_mm256_loadu_ps(hr + j), real));
    _mm256_storeu_ps(hi + j, _mm256_add_ps(_mm256_loadu_ps(hi + j), imag));
  }
  return j;
}
#endif

// Copies the P * B coefficients of every channel; the rest of a channel's stride is never
// written after set-up and is the same in both filters.
void copyCoefficients(libaec_filter* f, float* to_re, float* to_im, const float* from_re,
                      const float* from_im) {
  const size_t used = sizeof(float) * static_cast<size_t>(f->partitions) * f->bins;
  for (int32_t c = 0; c < f->channels; ++c) {
    const size_t at = static_cast<size_t>(c) * f->channel_stride;
    memcpy(to_re + at, from_re + at, used);
    memcpy(to_im + at, from_im + at, used);
  }
}

void shiftHistory(float* history, int32_t partitions, int32_t bins) {
  // The regions overlap, hence memmove. P of the P + 1 slots move up by one and the oldest
  // spectrum is dropped; slot 0 keeps its old values until the caller fills it.
  memmove(history + bins, history, sizeof(float) * static_cast<size_t>(partitions) * bins);
}

// Makes this block's spectrum the newest entry of channel c's far-end history: at N = 192 the
// ring slot already moved to it and takes the values scaled by g with the packed layout's sign,
// otherwise the history shifts by one block.
void pushFarSpectrum(libaec_filter* f, int32_t c, const float* re, const float* im, float g) {
  const int32_t b = f->bins;
  // g takes effect only in this branch; at other lengths the spectrum is stored unscaled. Both
  // channels share ring_slot, so it moves once per block, before the first of them writes.
  if (f->block_len == 192) {
    float* xr = f->far_re[c] + static_cast<size_t>(f->ring_slot) * b;
    float* xi = f->far_im[c] + static_cast<size_t>(f->ring_slot) * b;
    for (int32_t j = 0; j < b; ++j) {
      xr[j] = g * re[j];
      xi[j] = -g * im[j];
    }
  } else {
    shiftHistory(f->far_re[c], f->partitions, b);
    shiftHistory(f->far_im[c], f->partitions, b);
    memcpy(f->far_re[c], re, sizeof(float) * b);
    memcpy(f->far_im[c], im, sizeof(float) * b);
  }
}

}  // namespace

extern "C" {

// Attaches the filter to the core only after every allocation has succeeded, so a failure leaves
// filter_a as it was. An existing filter is refused, not replaced; libaec_filter_free must come
// first.
int32_t libaec_filter_create(libaec_core* core) {
  if (core == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  const int32_t n = core->block_len;
  if (n < 2 || n > 512 || n % 2 != 0 || core->frame_len != 2 * n) return LIBAEC_ERR_UNSPECIFIED;
  const int32_t tail = core->cfg.tail_ms;
  // A multiple of 4 ms from 48 to 128 gives 12 to 32 partitions. The upper limit matches the fixed
  // weights array in libaec_filter_adjust_weights.
  if (tail % 4 != 0 || tail < 48 || tail > 128) return LIBAEC_ERR_UNSPECIFIED;
  if (core->filter_a != nullptr) return LIBAEC_ERR_NOT_READY;

  libaec_filter* f = static_cast<libaec_filter*>(calloc(1, sizeof(libaec_filter)));
  if (f == nullptr) return LIBAEC_ERR_NOT_READY;
  f->block_len = n;
  f->bins = n + 1;
  f->partitions = tail / 4;
  f->channels = 1;
  if (core->cfg.stereo_farend == 1 && core->cfg.far_channels == 2) {
    f->channels = 2;
  } else if (core->cfg.stereo_farend == 1 && core->cfg.far_channels == 1 &&
             core->cfg.near_channels == 1 &&
             (core->sample_rate_hz == 16000 || core->sample_rate_hz == 32000 ||
              core->sample_rate_hz == 48000)) {
    f->channels = 2;
    f->ref2_missing = 1;
  }
  // Blocks above 192 samples would not fit the regular stride; give each channel room for all its
  // partitions instead of letting them overlap.
  const int32_t needed = f->partitions * f->bins;
  f->channel_stride = needed > LIBAEC_FILTER_CHANNEL_STRIDE ? needed : LIBAEC_FILTER_CHANNEL_STRIDE;
  f->fft = libaec_fft_plan_create_checked(2 * n);
  f->store_len = storeLength(f);
  f->store = static_cast<float*>(calloc(static_cast<size_t>(f->store_len), sizeof(float)));
  if (f->fft == nullptr || f->store == nullptr) {
    libaec_fft_plan_free(f->fft);
    free(f->store);
    free(f);
    return LIBAEC_ERR_NOT_READY;
  }
  carve(f);
  initAdaptiveState(f);
  for (int32_t k = 0; k < 2 * n; ++k) f->blend[k] = blendWindow(k, 2 * n);
  core->filter_a = f;
  core->tail_blocks = f->partitions;
  return 0;
}

void libaec_filter_free(libaec_core* core) {
  if (core == nullptr || core->filter_a == nullptr) return;
  libaec_filter* f = core->filter_a;
  libaec_fft_plan_free(f->fft);
  free(f->store);
  free(f);
  core->filter_a = nullptr;
}

// Restores the starting coefficients without reallocating, so the carved pointers stay valid.
// Clearing the store also drops the far-end history and the stored error spectrum, and
// initAdaptiveState has to come after it or its values would be wiped.
void libaec_filter_reset(libaec_core* core) {
  if (core == nullptr || core->filter_a == nullptr) return;
  libaec_filter* f = core->filter_a;
  memset(f->store, 0, sizeof(float) * static_cast<size_t>(f->store_len));
  f->ring_slot = 0;
  f->rotate_partition = 0;
  f->misadjust_count = 0;
  f->adapted = 0;
  f->bg_reset = 0;
  f->hold_adapt = 0;
  f->sum_adapt = 0.0f;
  f->leak = 0.0f;
  f->near_energy = 0.0;
  f->fg_error_energy = 0.0;
  f->bg_error_energy = 0.0;
  f->fg_bg_diff = 0.0;
  f->davg1 = 0.0;
  f->davg2 = 0.0;
  f->dvar1 = 0.0;
  f->dvar2 = 0.0;
  initAdaptiveState(f);
  if (core->io != nullptr) {
    core->io->hpf_memory[0] = 0.0f;
    core->io->hpf_memory[1] = 0.0f;
  }
  if (core->filter_resets[0] < INT32_MAX) ++core->filter_resets[0];
  core->event_in[0] = 0;
  core->erle_converged = 0;
  core->erle_db = 0.0f;
}

// Supplies the second channel's spectrum for one block only: libaec_filter_process clears
// ref2_ready after use. Without a new call the second channel takes the first channel's spectrum,
// and with ref2_missing set it does so regardless of what is stored here.
int32_t libaec_filter_set_reference2(libaec_core* core, const float* re, const float* im,
                                     int32_t n) {
  if (core == nullptr || re == nullptr || im == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  libaec_filter* f = core->filter_a;
  if (f == nullptr) return LIBAEC_ERR_NOT_READY;
  if (f->channels != 2 || n != f->bins || n > LIBAEC_FILTER_MAX_BINS) {
    return LIBAEC_ERR_UNSPECIFIED;
  }
  memcpy(f->ref2_re, re, sizeof(float) * n);
  memcpy(f->ref2_im, im, sizeof(float) * n);
  f->ref2_ready = 1;
  return 0;
}

// Multiplies each partition's coefficients by the far spectrum of age p, sums per bin and
// transforms back. Only the second half of the 2N samples is kept, as in overlap-save filtering,
// because the first half holds wrapped-around terms. Overwrites spec_re, spec_im and scratch.
void libaec_filter_respond(libaec_filter* f, const float* coef_re, const float* coef_im,
                           float* out) {
  if (f == nullptr || coef_re == nullptr || coef_im == nullptr || out == nullptr) return;
  const int32_t n = f->block_len;
  const int32_t b = f->bins;
  // Two channels normally share one spectrum sum and one inverse transform. At N = 64 each is
  // transformed on its own and the outputs are added in time, so the spectrum is cleared per
  // channel.
  const bool summed = f->channels == 2 && n != 64;
  for (int32_t i = 0; i < n; ++i) out[i] = 0.0f;
  for (int32_t c = 0; c < f->channels; ++c) {
    if (c == 0 || !summed) {
      for (int32_t j = 0; j < b; ++j) {
        f->spec_re[j] = 0.0f;
        f->spec_im[j] = 0.0f;
      }
    }
    int32_t done = 0;
#if defined(LIBAEC_X86_DISPATCH)
    if (libaec_cpu_has_avx()) done = respondAvx(f, c, coef_re, coef_im);
#endif
    for (int32_t p = 0; p < f->partitions; ++p) {
      const int32_t slot = libaecFilterSlot(f, p);
      const float* xr = f->far_re[c] + static_cast<size_t>(slot) * b;
      const float* xi = f->far_im[c] + static_cast<size_t>(slot) * b;
      const float* hr = coef_re + static_cast<size_t>(c) * f->channel_stride + p * b;
      const float* hi = coef_im + static_cast<size_t>(c) * f->channel_stride + p * b;
      float* sr = f->spec_re;
      float* si = f->spec_im;
      int32_t j = done;
#if defined(__SSE2__)
      for (; j + 4 <= b; j += 4) {
        const __m128 vxr = _mm_loadu_ps(xr + j);
        const __m128 vxi = _mm_loadu_ps(xi + j);
        const __m128 vhr = _mm_loadu_ps(hr + j);
        const __m128 vhi = _mm_loadu_ps(hi + j);
        _mm_storeu_ps(sr + j, _mm_add_ps(_mm_loadu_ps(sr + j),
                                         _mm_sub_ps(_mm_mul_ps(vxr, vhr), _mm_mul_ps(vxi, vhi))));
        _mm_storeu_ps(si + j, _mm_add_ps(_mm_loadu_ps(si + j),
                                         _mm_add_ps(_mm_mul_ps(vxr, vhi), _mm_mul_ps(vxi, vhr))));
      }
#endif
      for (; j < b; ++j) {
        sr[j] += xr[j] * hr[j] - xi[j] * hi[j];
        si[j] += xr[j] * hi[j] + xi[j] * hr[j];
      }
    }
    if (!summed) {
      libaecFilterInverse(f, f->spec_re, f->spec_im, f->scratch);
      for (int32_t i = 0; i < n; ++i) out[i] += f->scratch[n + i];
    }
  }
  if (summed) {
    libaecFilterInverse(f, f->spec_re, f->spec_im, f->scratch);
    // At N = 192 both channels' histories carry a 1/(2N) scale.
    const float g = n == 192 ? 384.0f : 1.0f;
    for (int32_t i = 0; i < n; ++i) out[i] = g * f->scratch[n + i];
  }
}

// Divides the step size between partitions by background coefficient energy, so those holding more
// of the echo path adapt faster. The weights stay as they are until adapted is 1.
void libaec_filter_adjust_weights(libaec_filter* f, int32_t adapted) {
  if (f == nullptr || adapted != 1 || f->partitions > 32) return;
  const int32_t b = f->bins;
  float weights[32];
  float sum_w = 0.0f;
  for (int32_t p = 0; p < f->partitions; ++p) {
    float energy = 0.0f;
    for (int32_t c = 0; c < f->channels; ++c) {
      const float* hr = f->bg_re + static_cast<size_t>(c) * f->channel_stride + p * b;
      const float* hi = f->bg_im + static_cast<size_t>(c) * f->channel_stride + p * b;
      // The bins' powers four at a time, then summed in bin order.
      float power[513];
      libaec_bin_powers(hr, hi, power, b);
      for (int32_t j = 0; j < b; ++j) energy += power[j];
    }
    const float s = sqrtf(1.0f + energy);
    // s is at least 1, so this comes to 1.1 * s. Twelve partitions of zero energy sum to 13.2, and
    // each gets 0.99 * 1.1 / 14.2, about 0.077. The normalised total stays below 0.99.
    weights[p] = s + 0.1f * libaec_maxf(s, 1.0f);
    sum_w += weights[p];
  }
  for (int32_t p = 0; p < f->partitions; ++p) {
    f->part_weight[p] = 0.99f * weights[p] / (1.0f + sum_w);
  }
}

// Moves the background coefficients along the error spectrum times the conjugate far spectrum,
// then constrains some or all partitions. Relies on part_weight and step being set and on the
// current far spectrum being in the history.
void libaec_filter_adapt(libaec_core* core) {
  if (core == nullptr || core->filter_a == nullptr) return;
  libaec_filter* f = core->filter_a;
  // The flag is used up here, so one saturated block costs one update; the constraint and the
  // rotation are skipped as well.
  if (f->hold_adapt == 1) {
    f->hold_adapt = 0;
    return;
  }
  const int32_t n = f->block_len;
  const int32_t b = f->bins;
  const int32_t parts = f->partitions;
  int64_t counter = core->io != nullptr ? static_cast<int64_t>(core->io->block_counter) + 2
                                        : static_cast<int64_t>(f->rotate_partition) + 1;
  // The second remainder keeps r in 0 .. parts - 1 for a negative counter: with 12 partitions, -1
  // first gives -1, then 11.
  const int32_t r = static_cast<int32_t>(((counter % parts) + parts) % parts);
  f->rotate_partition = r;

  // The two-channel history at N = 192 already carries the 1/(2N).
  const float scale = (f->channels == 2 && n == 192) ? 1.0f : 1.0f / (2.0f * n);
  for (int32_t p = 0; p < parts; ++p) {
    // Age p + 1 lines the far spectrum up with the previous block's error; age p would be one
    // block too new. The last partition therefore reads age P, which is why the history has P + 1
    // slots.
    const int32_t slot = libaecFilterSlot(f, p + 1);
    for (int32_t c = 0; c < f->channels; ++c) {
      const float* xr = f->far_re[c] + static_cast<size_t>(slot) * b;
      const float* xi = f->far_im[c] + static_cast<size_t>(slot) * b;
      float* hr = f->bg_re + static_cast<size_t>(c) * f->channel_stride + p * b;
      float* hi = f->bg_im + static_cast<size_t>(c) * f->channel_stride + p * b;
      const float weight = f->part_weight[p];
      const float* step = f->step;
      const float* er = f->err_re;
      const float* ei = f->err_im;
      // The imaginary parts of DC and of bin n stay as they are.
      const auto bin = [&](int32_t j) {
        const float mu = weight * step[j] * scale;
        hr[j] += mu * (er[j] * xr[j] + ei[j] * xi[j]);
        if (j > 0 && j < n) hi[j] += mu * (ei[j] * xr[j] - er[j] * xi[j]);
      };
      // Bin 0 is done apart so the vector loops can update imaginary parts without a test. At N =
      // 192 the eight-wide loop covers bins 1 to 184, the four-wide one 185 to 188, and the lambda
      // 189 to 192.
      bin(0);
      int32_t j = 1;
#if defined(LIBAEC_X86_DISPATCH)
      if (libaec_cpu_has_avx()) j = adaptBinsAvx(hr, hi, xr, xi, er, ei, step, weight, scale, n);
#endif
#if defined(__SSE2__)
      const __m128 vweight = _mm_set1_ps(weight);
      const __m128 vscale = _mm_set1_ps(scale);
      for (; j + 4 <= n; j += 4) {
        const __m128 mu = _mm_mul_ps(_mm_mul_ps(vweight, _mm_loadu_ps(step + j)), vscale);
        const __m128 ver = _mm_loadu_ps(er + j);
        const __m128 vei = _mm_loadu_ps(ei + j);
        const __m128 vxr = _mm_loadu_ps(xr + j);
        const __m128 vxi = _mm_loadu_ps(xi + j);
        _mm_storeu_ps(hr + j, _mm_add_ps(_mm_loadu_ps(hr + j),
                                         _mm_mul_ps(mu, _mm_add_ps(_mm_mul_ps(ver, vxr),
                                                                   _mm_mul_ps(vei, vxi)))));
        _mm_storeu_ps(hi + j, _mm_add_ps(_mm_loadu_ps(hi + j),
                                         _mm_mul_ps(mu, _mm_sub_ps(_mm_mul_ps(vei, vxr),
                                                                   _mm_mul_ps(ver, vxi)))));
      }
#endif
      for (; j < b; ++j) bin(j);
    }
  }

  // Gradient constraint: the coefficients of a partition may only describe N samples of echo.
  const bool full = !(core->cfg.constraint_mode == 2 || parts > 12);
  float time[1024];
  for (int32_t p = 0; p < parts; ++p) {
    if (!full && p != f->peak_partition && p != r) continue;
    for (int32_t c = 0; c < f->channels; ++c) {
      float* hr = f->bg_re + static_cast<size_t>(c) * f->channel_stride + p * b;
      float* hi = f->bg_im + static_cast<size_t>(c) * f->channel_stride + p * b;
      // A real time signal has no imaginary part at DC or bin n, so the round trip cannot carry
      // these two values; they are saved and put back.
      const float dc_im = hi[0];
      const float nyquist_im = hi[n];
      libaecFilterInverse(f, hr, hi, time);
      for (int32_t i = n; i < 2 * n; ++i) time[i] = 0.0f;
      libaecFilterForward(f, time, hr, hi);
      hi[0] = dc_im;
      hi[n] = nyquist_im;
    }
  }
}

// Compares the two error energies for this block and as a fast and a slow running average. Returns
// 1 only when the background was reset to the foreground; adopting the background returns 0, as
// does no change.
int32_t libaec_filter_choose(libaec_core* core) {
  if (core == nullptr || core->filter_a == nullptr) return 0;
  libaec_filter* f = core->filter_a;
  const int32_t n = f->block_len;
  const float sff = static_cast<float>(f->fg_error_energy);
  const float see = static_cast<float>(f->bg_error_energy);
  // The added 10 keeps the threshold above zero when both echoes are identical but some error
  // remains.
  const float dbf = static_cast<float>(f->fg_bg_diff) + 10.0f;
  const float d = sff - see;
  const float sff_dbf = sff * dbf;
  // The variance weights are the squares of the average weights (0.4 squared is 0.16, 0.85 squared
  // is 0.7225), so a squared average can be compared with its variance on the same scale.
  const float davg1 = fmaf(0.4f, d, 0.6f * static_cast<float>(f->davg1));
  const float davg2 = fmaf(0.15f, d, 0.85f * static_cast<float>(f->davg2));
  const float dvar1 = fmaf(0.16f, sff_dbf, 0.36f * static_cast<float>(f->dvar1));
  const float dvar2 = fmaf(0.0225f, sff_dbf, 0.7225f * static_cast<float>(f->dvar2));
  f->davg1 = davg1;
  f->davg2 = davg2;
  f->dvar1 = dvar1;
  f->dvar2 = dvar2;

  // d * fabsf(d) is a square that keeps its sign, so only a smaller background error passes the
  // first test. With energies 1000 and 600 and fg_bg_diff 90, d is 400 and 160000 exceeds 1000 *
  // 100, so the background is adopted.
  if (d * fabsf(d) > sff_dbf || davg1 * fabsf(davg1) > 0.5f * dvar1 ||
      davg2 * fabsf(davg2) > 0.25f * dvar2) {
    copyCoefficients(f, f->fg_re, f->fg_im, f->bg_re, f->bg_im);
    // Cross-fade to the new foreground over the block so the switch does not click.
    for (int32_t i = 0; i < n; ++i) {
      // blend[i] rises from 0 while blend[n + i] falls from 1, so the block starts on the old
      // echo. The error is recomputed because it becomes the output.
      f->fg_echo[i] = f->blend[i] * f->bg_echo[i] + f->blend[n + i] * f->fg_echo[i];
      f->fg_error[i] = f->near[i] - f->fg_echo[i];
    }
    f->davg1 = f->davg2 = f->dvar1 = f->dvar2 = 0.0;
    return 0;
  }
  // Discarding the background takes four times the threshold: with energies 600 and 1200 and
  // fg_bg_diff 90, d is -600 and 360000 exceeds 4 * 60000. If all energies and averages are zero,
  // the strict comparisons change nothing.
  if (-d * fabsf(d) > 4.0f * sff_dbf || -davg1 * fabsf(davg1) > 4.0f * dvar1 ||
      -davg2 * fabsf(davg2) > 4.0f * dvar2) {
    copyCoefficients(f, f->bg_re, f->bg_im, f->fg_re, f->fg_im);
    memcpy(f->bg_echo, f->fg_echo, sizeof(float) * n);
    memcpy(f->bg_error, f->fg_error, sizeof(float) * n);
    f->davg1 = f->davg2 = f->dvar1 = f->dvar2 = 0.0;
    return 1;
  }
  return 0;
}

int32_t libaec_filter_process(libaec_core* core, const float* far_re, const float* far_im,
                              const float* near, float* out, int32_t n) {
  if (core == nullptr || far_re == nullptr || far_im == nullptr || near == nullptr ||
      out == nullptr) {
    return LIBAEC_ERR_NULL_ARGUMENT;
  }
  libaec_filter* f = core->filter_a;
  if (f == nullptr) return LIBAEC_ERR_NOT_READY;
  if (n != f->block_len) return LIBAEC_ERR_UNSPECIFIED;
  const int32_t b = f->bins;
  const int32_t parts = f->partitions;

  memcpy(f->near, near, sizeof(float) * n);

  // Far-end history of channel 0.
  if (n == 192) f->ring_slot = f->ring_slot == 0 ? parts : f->ring_slot - 1;
  // The ring moves back one slot per block, so higher ages sit at higher slots modulo P + 1. With
  // P = 32, slot 0 is followed by 32, and age 1 then reads (32 + 1) % 33 = 0, the block before.
  pushFarSpectrum(f, 0, far_re, far_im, f->channels == 2 ? 1.0f / 384.0f : 1.0f);

  // Second channel.
  if (f->channels == 2) {
    if (f->ref2_missing == 1) {
      // Nobody supplies a second reference in this layout: the second channel models the first
      // channel's reference rather than an undefined one.
      memcpy(f->ref2_re, far_re, sizeof(float) * b);
      memcpy(f->ref2_im, far_im, sizeof(float) * b);
      f->ref2_ready = 1;
    }
    const float* sr = f->ref2_ready == 1 ? f->ref2_re : far_re;
    const float* si = f->ref2_ready == 1 ? f->ref2_im : far_im;
    pushFarSpectrum(f, 1, sr, si, 1.0f / (2.0f * n));
    f->ref2_ready = 0;
  }

  // Foreground echo and error.
  libaec_filter_respond(f, f->fg_re, f->fg_im, f->fg_echo);
  for (int32_t i = 0; i < n; ++i) f->fg_error[i] = f->near[i] - f->fg_echo[i];
  f->fg_error_energy = libaec_sum_squares(f->fg_error, n);
  f->near_energy = libaec_sum_squares(f->near, n);

  // The weights come first because the update uses them. The background runs only after the
  // update, so its error reflects the new coefficients.
  libaec_filter_adjust_weights(f, f->adapted);
  libaec_filter_adapt(core);

  // Background echo and error.
  libaec_filter_respond(f, f->bg_re, f->bg_im, f->bg_echo);
  float diff = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    f->bg_error[i] = f->near[i] - f->bg_echo[i];
    f->fg_error[i] = f->near[i] - f->fg_echo[i];
    const float delta = f->fg_echo[i] - f->bg_echo[i];
    diff = fmaf(delta, delta, diff);
  }
  f->fg_bg_diff = diff;
  f->bg_error_energy = libaec_sum_squares(f->bg_error, n);

  f->bg_reset = libaec_filter_choose(core) == 1 ? 1 : 0;
  // Copied after the choice, which may have cross-faded fg_error.
  memcpy(out, f->fg_error, sizeof(float) * n);

  // A clipping near end with clipping output marks the block; a saturated near end skips the
  // next adaptation.
  core->event_in[0] = libaec_block_clipped(f->near, out, n);
  for (int32_t i = 0; i < n; ++i) {
    if (fabsf(f->near[i]) >= 32000.0f) {
      f->hold_adapt = 1;
      break;
    }
  }

  libaec_update_erle(core, f->near_energy, libaec_energy(out, n));

  const int32_t result = libaec_filter_step_control(core, out, n);

  // Every 20 blocks the foreground is searched for its strongest partition, which the reduced
  // constraint in libaec_filter_adapt then visits on each update. Only channel 0 is measured, and
  // on a tie the lower partition wins.
  if (++f->peak_count >= 20) {
    f->peak_count = 0;
    f->peak_partition = 0;
    float best = 0.0f;
    for (int32_t p = 0; p < parts; ++p) {
      const float* hr = f->fg_re + static_cast<size_t>(p) * b;
      const float* hi = f->fg_im + static_cast<size_t>(p) * b;
      float energy = 0.0f;
      for (int32_t j = 0; j < b; ++j) energy += hr[j] * hr[j] + hi[j] * hi[j];
      if (p == 0 || energy > best) {
        best = energy;
        f->peak_partition = p;
      }
    }
  }
  return result;
}

// Smooths the near-end power per bin over half-overlapping frames: near_window holds the previous
// block first, then this one. Does nothing for blocks above 192 samples, the most its fixed arrays
// hold.
void libaec_filter_near_power_update(libaec_core* core, const float* near, int32_t n) {
  if (core == nullptr || core->filter_a == nullptr || near == nullptr) return;
  libaec_filter* f = core->filter_a;
  // The frame of 2n samples goes through the filter's 2N-point transform, so n must be N.
  if (n < 1 || n > 192 || n != f->block_len) return;
  memcpy(f->near_window + n, near, sizeof(float) * n);
  float re[LIBAEC_FILTER_MAX_BINS];
  float im[LIBAEC_FILTER_MAX_BINS];
  libaec_fft_plan_forward_split(f->fft, f->near_window, re, im, 2 * n);
  // From a zero start, a steady power of 100 gives 10, 19, then 27.1. Squaring makes the sign
  // convention at N = 192 irrelevant, so the plan is called directly.
  for (int32_t j = 0; j <= n; ++j) {
    f->near_power[j] = 0.9f * f->near_power[j] + 0.1f * (re[j] * re[j] + im[j] * im[j]);
  }
  // Becomes the first half of the next frame, so it has to follow the transform.
  memcpy(f->near_window, near, sizeof(float) * n);
}

// Points into the filter itself: the values change with each update, and the pointer is valid only
// until libaec_filter_free.
const float* libaec_filter_near_power(libaec_core* core) {
  if (core == nullptr || core->filter_a == nullptr) return nullptr;
  return core->filter_a->near_power;
}

int32_t libaec_filter_partitions(libaec_core* core) {
  if (core == nullptr || core->filter_a == nullptr) return 1;
  return core->filter_a->partitions;
}

// Gives 0 without a filter and also until the first search, on the 20th block.
int32_t libaec_filter_peak_partition(libaec_core* core) {
  if (core == nullptr || core->filter_a == nullptr) return 0;
  return core->filter_a->peak_partition;
}

}  // extern "C"
