#ifndef TOVRELA_SRC_AEC_FLOAT_OPS_H_
#define TOVRELA_SRC_AEC_FLOAT_OPS_H_

// Inline minimum, maximum and rounding with the C library's answers, bit for bit, without its
// calls. Without NaNs, fminf and fmaxf come down to minss and maxss, which keep the second operand
// when the two compare equal (as +0 and -0 do): a < b ? a : b and a > b ? a : b. NaNs go to the
// library. lrintf rounds in the current mode like cvtss2si, which also gives the library's value
// for NaNs and values out of range.

#include <math.h>
#include <stdint.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

static inline float libaec_minf(float a, float b) {
  if (__builtin_expect(a != a || b != b, 0)) return fminf(a, b);
  return a < b ? a : b;
}

static inline float libaec_maxf(float a, float b) {
  if (__builtin_expect(a != a || b != b, 0)) return fmaxf(a, b);
  return a > b ? a : b;
}

static inline long libaec_lrintf(float x) {
#if defined(__SSE2__) && defined(__x86_64__)
  return static_cast<long>(_mm_cvtss_si64(_mm_set_ss(x)));
#else
  return lrintf(x);
#endif
}

// The powers re * re + im * im of `n` bins, four at a time where the processor has SSE2.
static inline void libaec_bin_powers(const float* re, const float* im, float* power, int32_t n) {
  int32_t j = 0;
#if defined(__SSE2__)
  for (; j + 4 <= n; j += 4) {
    const __m128 r = _mm_loadu_ps(re + j);
    const __m128 i = _mm_loadu_ps(im + j);
    _mm_storeu_ps(power + j, _mm_add_ps(_mm_mul_ps(r, r), _mm_mul_ps(i, i)));
  }
#endif
  for (; j < n; ++j) power[j] = re[j] * re[j] + im[j] * im[j];
}

#endif  // TOVRELA_SRC_AEC_FLOAT_OPS_H_
