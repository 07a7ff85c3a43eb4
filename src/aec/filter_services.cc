/*
 * Provides stateless arithmetic for the echo filters and the far-end buffer; what must last
 * between calls lives in the caller's memory or in the core. Sums are formed in a fixed order and
 * precision, since either changes the last bits of a result. The slow transforms share one phasor
 * loop, libaec_dft_bin, for the forward direction, and the inverse runs the same recurrence
 * itself.
 */
#include "aec/filter_services.h"

#include <math.h>

#include "aec/core.h"
#include "aec/cpu_features.h"

namespace {

constexpr double kPi = 3.141592653589793;

// Stops at the sample that completes the wanted count. A magnitude equal to the limit does not
// count, nor does a NaN.
bool countedSamplesAbove(const float* x, int32_t n, float limit, int32_t wanted) {
  int32_t count = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (fabsf(x[i]) > limit && ++count >= wanted) return true;
  }
  return false;
}

// Forced inline so that the wrapper below gets its own compiled copy of the loop. fmaf rounds once
// per step however it is carried out, so both paths give the same sum.
inline __attribute__((always_inline)) float sumSquares(const float* x, int32_t n) {
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) sum = fmaf(x[i], x[i], sum);
  return sum;
}

#if defined(LIBAEC_X86_DISPATCH)
LIBAEC_FMA_BUILD float sumSquaresFma(const float* x, int32_t n) { return sumSquares(x, n); }
#endif

}  // namespace

extern "C" {

void libaec_preemphasis(libaec_core* core, float* mem, const float* in, float* out, int32_t n) {
  if (core == nullptr || mem == nullptr || in == nullptr || out == nullptr || n <= 0) return;
  const float c = core->emphasis;
  float previous = *mem;
  for (int32_t i = 0; i < n; ++i) {
    // Copied before out[i] is written, which is what allows `in` and `out` to be the same buffer.
    // With c = 0.5, *mem = 2 and inputs 4 and 6, the outputs are 3 and 4, and *mem ends at 6.
    const float x = in[i];
    out[i] = x - c * previous;
    previous = x;
  }
  *mem = previous;
}

float libaec_dot_from(const float* a, const float* b, int32_t n, float start) {
  if (a == nullptr || b == nullptr) return start;
  float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    lanes[0] += a[i] * b[i];
    lanes[1] += a[i + 1] * b[i + 1];
    lanes[2] += a[i + 2] * b[i + 2];
    lanes[3] += a[i + 3] * b[i + 3];
  }
  // The lanes are joined in this order, then the leftover samples are added, and start comes last.
  // For n = 6, samples 4 and 5 are the leftovers. Another grouping could round differently.
  float sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  for (; i < n; ++i) sum += a[i] * b[i];
  return start + sum;
}

float libaec_dot(const float* a, const float* b, int32_t n) {
  return libaec_dot_from(a, b, n, 0.0f);
}

void libaec_power_spectrum(const float* re, const float* im, float* out, int32_t n) {
  if (re == nullptr || im == nullptr || out == nullptr) return;
  for (int32_t i = 0; i < n; ++i) out[i] = re[i] * re[i] + im[i] * im[i];
}

double libaec_energy(const float* x, int32_t n) {
  if (x == nullptr) return 0.0;
  double sum = 0.0;
  for (int32_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum;
}

float libaec_sum_squares(const float* x, int32_t n) {
#if defined(LIBAEC_X86_DISPATCH)
  if (libaec_cpu_has_fma()) return sumSquaresFma(x, n);
#endif
  return sumSquares(x, n);
}

void libaec_update_erle(libaec_core* core, double near_energy, double out_energy) {
  // The small terms keep the ratio finite when an energy is zero; two silent signals give 0 dB.
  const float erle = static_cast<float>(10.0 * log10((near_energy + 1e-12) / (out_energy + 1e-12)));
  // A NaN or infinite value would stay in the running average for good, so it is skipped. A steady
  // 20 dB takes the average from 0 to 4 and then to 7.2, so the mark is set on the second block.
  // Nothing here clears it again.
  if (isfinite(erle)) core->erle_db = 0.8f * core->erle_db + 0.2f * erle;
  if (core->erle_db > 5.0f) core->erle_converged = 1;
}

int32_t libaec_block_clipped(const float* near, const float* out, int32_t n) {
  return countedSamplesAbove(near, n, 29491.0f, 5) && countedSamplesAbove(out, n, 29491.0f, 5) ? 1 : 0;
}

// Does no checking: l must be positive and the pointers valid, which the callers here ensure. For
// l = 4, k = 1 and sign -1 the sums are x0 - x2 and x3 - x1.
void libaec_dft_bin(const float* x, int32_t l, int32_t k, double sign, double* cos_sum,
                    double* sin_sum) {
  const double step = sign * 2.0 * kPi * k / l;
  const double step_cos = cos(step);
  const double step_sin = sin(step);
  double c = 1.0;
  double s = 0.0;
  double sum_c = 0.0;
  double sum_s = 0.0;
  for (int32_t n = 0; n < l; ++n) {
    sum_c += x[n] * c;
    sum_s += x[n] * s;
    // Kept aside because the next line still needs the old c.
    const double next_c = c * step_cos - s * step_sin;
    s = s * step_cos + c * step_sin;
    c = next_c;
  }
  *cos_sum = sum_c;
  *sin_sum = sum_s;
}

void libaec_dft(const float* x, float* re, float* im, int32_t l) {
  if (x == nullptr || re == nullptr || im == nullptr || l < 1) return;
  const int32_t half = l / 2;
  for (int32_t k = 0; k <= half; ++k) {
    double sum_re;
    double sum_im;
    libaec_dft_bin(x, l, k, -1.0, &sum_re, &sum_im);
    re[k] = static_cast<float>(sum_re);
    im[k] = static_cast<float>(sum_im);
  }
  // The sine sums at DC and, for even l, at Nyquist are zero in exact arithmetic; this removes
  // what rounding leaves.
  im[0] = 0.0f;
  im[half] = 0.0f;
}

// Writes `out` before reading the remaining bins, so it must not overlap `re` or `im`.
void libaec_idft(const float* re, const float* im, float* out, int32_t l) {
  if (re == nullptr || im == nullptr || out == nullptr || l < 1) return;
  const int32_t half = l / 2;
  const float dc = static_cast<float>(re[0] / static_cast<double>(l));
  for (int32_t n = 0; n < l; ++n) out[n] = dc;
  for (int32_t k = 1; k <= half; ++k) {
    // Bins between DC and Nyquist also stand for their mirrored conjugates, which are not stored,
    // and so count twice. For l = 8, bins 1 to 3 get 2/8 and bin 4 gets 1/8.
    const double g = k < half ? 2.0 / l : 1.0 / l;
    const double step = 2.0 * kPi * k / l;
    const double step_cos = cos(step);
    const double step_sin = sin(step);
    double c = 1.0;
    double s = 0.0;
    for (int32_t n = 0; n < l; ++n) {
      out[n] += static_cast<float>(g * (re[k] * c - im[k] * s));
      const double next_c = c * step_cos - s * step_sin;
      s = s * step_cos + c * step_sin;
      c = next_c;
    }
  }
}

// For l = 8 the order is DC, Nyquist, then the pairs of bins 1 to 3 at out[2] to out[7]. The two
// purely real bins share the first pair, so l values hold everything. The imaginary parts have the
// opposite sign to those of libaec_dft.
void libaec_dft_packed(const float* x, float* out, int32_t l) {
  if (x == nullptr || out == nullptr || l < 2) return;
  const int32_t half = l / 2;
  for (int32_t k = 0; k <= half; ++k) {
    double sum_re;
    double sum_im;
    libaec_dft_bin(x, l, k, -1.0, &sum_re, &sum_im);
    if (k == 0) {
      out[0] = static_cast<float>(sum_re);
    } else if (k == half) {
      out[1] = static_cast<float>(sum_re);
    } else {
      out[2 * k] = static_cast<float>(sum_re);
      out[2 * k + 1] = static_cast<float>(-sum_im);
    }
  }
}

}  // extern "C"
