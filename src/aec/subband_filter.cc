/*
 * Removes echo bin by bin with two banks of complex taps that run over present and past far-end
 * spectra. For each block the caller passes the far end through libaec_subband_analyze and hands
 * that spectrum to libaec_subband_process, which subtracts both echo estimates, returns to the
 * time domain, adapts the banks on the resulting errors and writes out the quietest candidate.
 * Processing also moves the far spectrum into the stored history, so it must run exactly once per
 * block. All state hangs from core->filter_b, which libaec_subband_create has to set up first, and
 * the float arrays share one allocation.
 */
#include "aec/subband_filter.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "aec/core.h"
#include "aec/core_signal.h"
#include "aec/filter_services.h"
#include "aec/tovrela_aec.h"

namespace {

// Has to match the length of near_hist and far_hist in the header.
constexpr int32_t kHistory = 384;
// The longest tail that libaec_subband_create accepts, 1024 ms, gives 1024 / 4 = 256 taps.
constexpr int32_t kMaxTaps = 256;

bool isPowerOfTwo(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

// Must equal the sum of what carve() takes: eight b * p arrays, six of b, three of p, and 7n for
// the two 2n frames and three n blocks. With n = 160 and p = 32 that is 41216 + 966 + 96 + 1120 =
// 43398 floats.
int64_t storeLength(const libaec_subband* s) {
  const int64_t b = s->bins;
  const int64_t p = s->taps;
  return (2 * b + p) * 3 + 7 * static_cast<int64_t>(s->block_len) + 8 * b * p;
}

// Cuts the store into consecutive arrays without a bounds check, so a new array needs
// storeLength() raised too. The pointers own nothing; only s->store is freed.
void carve(libaec_subband* s) {
  const int64_t b = s->bins;
  const int64_t p = s->taps;
  const int64_t n = s->block_len;
  float* cursor = s->store;
  auto take = [&cursor](int64_t count) {
    float* start = cursor;
    cursor += count;
    return start;
  };
  s->x_re = take(b * p);
  s->x_im = take(b * p);
  s->x_pow = take(b * p);
  s->a_re = take(b * p);
  s->a_im = take(b * p);
  s->b_re = take(b * p);
  s->b_im = take(b * p);
  s->a_tap_energy = take(b * p);
  s->tap_re = take(p);
  s->tap_im = take(p);
  s->tap_pow = take(p);
  s->frame = take(2 * n);
  s->packed = take(2 * n);
  s->near_re = take(b);
  s->near_im = take(b);
  s->err_a_re = take(b);
  s->err_a_im = take(b);
  s->err_b_re = take(b);
  s->err_b_im = take(b);
  s->err_a = take(n);
  s->err_b = take(n);
  s->near_copy = take(n);
}

// Tap vector of bin i: this block's far value, then the bin's stored values, newest first.
void loadTaps(libaec_subband* s, const float* far_re, const float* far_im, int32_t i) {
  const int32_t p = s->taps;
  const float* x_re = s->x_re + static_cast<size_t>(i) * p;
  const float* x_im = s->x_im + static_cast<size_t>(i) * p;
  const float* x_pow = s->x_pow + static_cast<size_t>(i) * p;
  s->tap_re[0] = far_re[i];
  s->tap_im[0] = far_im[i];
  s->tap_pow[0] = far_re[i] * far_re[i] + far_im[i] * far_im[i];
  // Stored value j - 1 becomes tap j because the current block takes tap 0. The oldest stored
  // value, at p - 1, is not used.
  for (int32_t j = 1; j < p; ++j) {
    s->tap_re[j] = x_re[j - 1];
    s->tap_im[j] = x_im[j - 1];
    s->tap_pow[j] = x_pow[j - 1];
  }
}

// Spectrum of n zeros followed by the error block, in the near end's layout.
void errorSpectrum(libaec_subband* s, const float* error, float* re, float* im) {
  // Overwrites s->frame, so a time-domain error still held there must be copied out before the
  // call.
  const int32_t n = s->block_len;
  for (int32_t k = 0; k < n; ++k) {
    s->frame[k] = 0.0f;
    s->frame[n + k] = error[k];
  }
  libaec_dft(s->frame, re, im, 2 * n);
}

}  // namespace

extern "C" {

int32_t libaec_subband_create(libaec_core* core) {
  if (core == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  const int32_t n = core->block_len;
  const int32_t tail = core->cfg.tail_ms;
  if (n < 2 || n > 512 || n % 2 != 0 || core->frame_len != 2 * n || tail % 4 != 0 || tail < 48 ||
      tail > 1024 || n > kHistory) {
    return LIBAEC_ERR_UNSPECIFIED;
  }
  // An existing filter has to be freed before another is created; replacing the pointer here would
  // leak it.
  if (core->filter_b != nullptr) return LIBAEC_ERR_NOT_READY;
  libaec_subband* s = static_cast<libaec_subband*>(calloc(1, sizeof(libaec_subband)));
  if (s == nullptr) return LIBAEC_ERR_NOT_READY;
  s->block_len = n;
  s->bins = n + 1;
  s->taps = tail / 4;
  // For other sizes s->fft stays null from calloc, and libaec_subband_analyze then takes the plain
  // DFT. A 160-sample block needs 320 points and goes that way; 128 needs 256 and gets the FFT.
  if (isPowerOfTwo(2 * n)) {
    const int32_t result = libaec_fft_create(2 * n, &s->fft);
    if (result != 0) {
      free(s);
      return result;
    }
  }
  s->store_len = storeLength(s);
  s->store = static_cast<float*>(calloc(static_cast<size_t>(s->store_len), sizeof(float)));
  if (s->store == nullptr) {
    libaec_fft_free(s->fft);
    free(s);
    return LIBAEC_ERR_NOT_READY;
  }
  carve(s);
  core->filter_b = s;
  core->tail_blocks = s->taps;
  return 0;
}

void libaec_subband_free(libaec_core* core) {
  if (core == nullptr || core->filter_b == nullptr) return;
  libaec_subband* s = core->filter_b;
  libaec_fft_free(s->fft);
  free(s->store);
  free(s);
  core->filter_b = nullptr;
}

void libaec_subband_reset(libaec_core* core) {
  if (core == nullptr || core->filter_b == nullptr) return;
  libaec_subband* s = core->filter_b;
  // Clears taps, stored far values and work arrays together. The array pointers live in the
  // struct, outside the store, and stay valid.
  memset(s->store, 0, sizeof(float) * static_cast<size_t>(s->store_len));
  memset(s->near_hist, 0, sizeof(s->near_hist));
  memset(s->far_hist, 0, sizeof(s->far_hist));
  if (core->filter_resets[1] < INT32_MAX) ++core->filter_resets[1];
  core->erle_converged = 0;
  core->erle_db = 0.0f;
}

int32_t libaec_subband_analyze(libaec_core* core, const float* in, int32_t n, int32_t which,
                               float* re, float* im) {
  if (core == nullptr || in == nullptr || re == nullptr || im == nullptr) {
    return LIBAEC_ERR_NULL_ARGUMENT;
  }
  libaec_subband* s = core->filter_b;
  if (s == nullptr) return LIBAEC_ERR_NOT_READY;
  if (n != s->block_len || static_cast<uint32_t>(which) > 1) return LIBAEC_ERR_UNSPECIFIED;
  float* history = which == 0 ? s->near_hist : s->far_hist;
  // Drops the oldest n samples to make room at the end. The near and far histories are separate,
  // so each advances only when its own side is analyzed.
  memmove(history, history + n, sizeof(float) * (kHistory - n));
  memcpy(history + kHistory - n, in, sizeof(float) * n);
  // The newest 2n samples, unwindowed: the far end's blocks overlap by half as in overlap-save,
  // so that a product with a bin's taps is a linear convolution over the near block of
  // libaec_subband_process, whose spectrum has the same transform and sign convention.
  const int32_t span = std::min(2 * n, kHistory);
  // Zeros are needed only when two blocks exceed the history: n = 256 wants 512 samples, has 384
  // and starts with 128 zeros.
  for (int32_t k = 0; k < 2 * n - span; ++k) s->frame[k] = 0.0f;
  memcpy(s->frame + 2 * n - span, history + kHistory - span, sizeof(float) * span);
  if (s->fft != nullptr) {
    const int32_t result = libaec_fft_forward(s->fft, s->frame, s->packed, 2 * n);
    if (result != 0) return result;
  } else {
    libaec_dft_packed(s->frame, s->packed, 2 * n);
  }
  // The packed layout holds the first bin in slot 0 and the last in slot 1, both purely real,
  // followed by real and imaginary pairs. The imaginary parts are negated to match the sign
  // convention of libaec_dft.
  re[0] = s->packed[0];
  im[0] = 0.0f;
  for (int32_t i = 1; i < n; ++i) {
    re[i] = s->packed[2 * i];
    im[i] = -s->packed[2 * i + 1];
  }
  re[n] = s->packed[1];
  im[n] = 0.0f;
  return 0;
}

void libaec_subband_update(const float* t_re, const float* t_im, const float* t_pow, float* w_re,
                           float* w_im, int32_t p, float e_re, float e_im, float mu,
                           float* tap_energy) {
  if (t_re == nullptr || t_im == nullptr || t_pow == nullptr || w_re == nullptr ||
      w_im == nullptr || p < 1 || p > kMaxTaps) {
    return;
  }
  float k[kMaxTaps];
  float total = 0.0f;
  for (int32_t j = 0; j < p; ++j) {
    const float power = w_re[j] * w_re[j] + w_im[j] * w_im[j];
    if (tap_energy != nullptr) tap_energy[j] = power;
    k[j] = sqrtf(power);
    total += k[j];
  }
  float weighted_power = 0.0f;
  for (int32_t j = 0; j < p; ++j) {
    // Half the gain follows tap magnitude and half is shared evenly. With 4 taps of which one is
    // non-zero, that tap gets about 0.625 and the others 0.125 each. When all taps are zero, the
    // even share alone lets adaptation start.
    k[j] = k[j] / (2.0f * total + 1e-6f) + 0.5f / static_cast<float>(p);
    weighted_power += k[j] * t_pow[j];
  }
  // The far power under the same gains normalizes the step, and the constant term keeps the
  // divisor positive when the far end is silent.
  const float step = mu / (1.6384f / static_cast<float>(p) + weighted_power);
  for (int32_t j = 0; j < p; ++j) {
    // Adds step * k times the error multiplied by the conjugate of the far value. This fits the
    // unconjugated product in libaec_subband_process; changing the sign convention in one place
    // alone would stop convergence.
    w_re[j] += step * k[j] * (e_re * t_re[j] + e_im * t_im[j]);
    w_im[j] += step * k[j] * (e_im * t_re[j] - e_re * t_im[j]);
  }
}

int32_t libaec_subband_process(libaec_core* core, const float* far_re, const float* far_im,
                               const float* near, float* out, int32_t n) {
  if (core == nullptr || far_re == nullptr || far_im == nullptr || near == nullptr ||
      out == nullptr) {
    return LIBAEC_ERR_NULL_ARGUMENT;
  }
  libaec_subband* s = core->filter_b;
  if (s == nullptr) return LIBAEC_ERR_NOT_READY;
  if (n != s->block_len) return LIBAEC_ERR_UNSPECIFIED;
  const int32_t p = s->taps;

  // The input is kept because the clipping check needs it after out has been written, which also
  // lets out be the same buffer as near.
  memcpy(s->near_copy, near, sizeof(float) * n);
  for (int32_t i = 0; i < n; ++i) {
    s->frame[i] = 0.0f;
    s->frame[n + i] = near[i];
  }
  libaec_dft(s->frame, s->near_re, s->near_im, 2 * n);

  // DC and Nyquist are not filtered; they pass to both errors as they are, so that an unadapted
  // filter returns the near end unchanged instead of stripping those two bins from it.
  const int32_t edges[2] = {0, n};
  for (int32_t edge : edges) {
    s->err_a_re[edge] = s->err_b_re[edge] = s->near_re[edge];
    s->err_a_im[edge] = s->err_b_im[edge] = s->near_im[edge];
  }
  for (int32_t i = 1; i < n; ++i) {
    loadTaps(s, far_re, far_im, i);
    const float* a_re = s->a_re + static_cast<size_t>(i) * p;
    const float* a_im = s->a_im + static_cast<size_t>(i) * p;
    const float* b_re = s->b_re + static_cast<size_t>(i) * p;
    const float* b_im = s->b_im + static_cast<size_t>(i) * p;
    float ya_re = 0.0f;
    float ya_im = 0.0f;
    float yb_re = 0.0f;
    float yb_im = 0.0f;
    for (int32_t j = 0; j < p; ++j) {
      ya_re += s->tap_re[j] * a_re[j] - s->tap_im[j] * a_im[j];
      ya_im += s->tap_im[j] * a_re[j] + s->tap_re[j] * a_im[j];
      yb_re += s->tap_re[j] * b_re[j] - s->tap_im[j] * b_im[j];
      yb_im += s->tap_im[j] * b_re[j] + s->tap_re[j] * b_im[j];
    }
    s->err_a_re[i] = s->near_re[i] - ya_re;
    s->err_a_im[i] = s->near_im[i] - ya_im;
    s->err_b_re[i] = s->near_re[i] - yb_re;
    s->err_b_im[i] = s->near_im[i] - yb_im;
  }

  // Only the second half of each inverse transform is kept, since it lines up with the near block.
  // Each result is copied out before the next transform reuses s->frame.
  libaec_idft(s->err_a_re, s->err_a_im, s->frame, 2 * n);
  memcpy(s->err_a, s->frame + n, sizeof(float) * n);
  libaec_idft(s->err_b_re, s->err_b_im, s->frame, 2 * n);
  memcpy(s->err_b, s->frame + n, sizeof(float) * n);

  // The banks adapt on the spectrum of the time-domain error alone. The error spectrum above also
  // holds the circular wrap of the estimate over the frame's first half, which no set of taps can
  // remove; adapting on it pulls the taps away from the echo path.
  errorSpectrum(s, s->err_a, s->err_a_re, s->err_a_im);
  errorSpectrum(s, s->err_b, s->err_b_re, s->err_b_im);
  for (int32_t i = 1; i < n; ++i) {
    // The tap vector is shared by all bins and now holds the last one, so it is loaded again. This
    // must come before the history shift below, or the current far value would fill two taps.
    loadTaps(s, far_re, far_im, i);
    // Bank A adapts at half the rate of bank B and is the one whose tap energies are recorded for
    // libaec_subband_peak_tap.
    libaec_subband_update(s->tap_re, s->tap_im, s->tap_pow, s->a_re + static_cast<size_t>(i) * p,
                          s->a_im + static_cast<size_t>(i) * p, p, s->err_a_re[i],
                          s->err_a_im[i], 0.5f, s->a_tap_energy + static_cast<size_t>(i) * p);
    libaec_subband_update(s->tap_re, s->tap_im, s->tap_pow, s->b_re + static_cast<size_t>(i) * p,
                          s->b_im + static_cast<size_t>(i) * p, p, s->err_b_re[i],
                          s->err_b_im[i], 1.0f, nullptr);
    float* x_re = s->x_re + static_cast<size_t>(i) * p;
    float* x_im = s->x_im + static_cast<size_t>(i) * p;
    float* x_pow = s->x_pow + static_cast<size_t>(i) * p;
    memmove(x_re + 1, x_re, sizeof(float) * (p - 1));
    memmove(x_im + 1, x_im, sizeof(float) * (p - 1));
    memmove(x_pow + 1, x_pow, sizeof(float) * (p - 1));
    x_re[0] = s->tap_re[0];
    x_im[0] = s->tap_im[0];
    x_pow[0] = s->tap_pow[0];
  }

  const double e_near = libaec_energy(near, n);
  const double e_a = libaec_energy(s->err_a, n);
  const double e_b = libaec_energy(s->err_b, n);
  const float* chosen = s->near_copy;
  // The near end wins only if neither error has less energy, and a tie between the errors goes to
  // bank A. Energies of 50 for near, 60 for A and 40 for B select B.
  if (!(e_near <= e_a && e_near <= e_b)) chosen = e_a <= e_b ? s->err_a : s->err_b;
  memcpy(out, chosen, sizeof(float) * n);

  libaec_update_erle(core, e_near, libaec_energy(out, n));
  core->event_in[0] = libaec_block_clipped(s->near_copy, out, n);
  return 0;
}

int32_t libaec_subband_peak_tap(libaec_core* core, int32_t* tap, float* erle) {
  if (core == nullptr || tap == nullptr || erle == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  libaec_subband* s = core->filter_b;
  if (s == nullptr) return LIBAEC_ERR_NOT_READY;
  int32_t best_tap = 0;
  float best = 0.0f;
  // Sums each tap's energy over the adapted bins, leaving out the first and last. Equal totals
  // keep the shorter delay, so an unadapted filter reports tap 0. The energies were recorded
  // before the latest coefficient update.
  for (int32_t p = 0; p < s->taps; ++p) {
    float total = 0.0f;
    for (int32_t i = 1; i < s->block_len; ++i) {
      total += s->a_tap_energy[static_cast<size_t>(i) * s->taps + p];
    }
    if (p == 0 || total > best) {
      best = total;
      best_tap = p;
    }
  }
  *tap = best_tap;
  *erle = core->erle_db;
  return 0;
}

}  // extern "C"
