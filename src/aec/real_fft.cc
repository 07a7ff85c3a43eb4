/*
 * Computes real FFTs of even length n by treating neighbouring samples as one complex value,
 * transforming those n/2 values and then splitting the result into the bins of the real signal. A
 * plan made by libaec_fft_plan_create holds the twiddles and the work arrays;
 * libaec_fft_plan_packed does the transform, and the two split-array functions wrap it, the
 * inverse by way of a Hartley transform. When half is a power of two above one, the complex step
 * runs in stockham on separate real and imaginary arrays; other lengths of 2 or more go through
 * the recursive complexStage. SSE and AVX variants replace parts of the power-of-two path and
 * leave remainders to narrower loops. Since each transform writes the plan's work arrays, two
 * calls must not use one plan at the same time.
 */
#include "aec/real_fft.h"

#include <math.h>
#include <stdlib.h>

#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#define LIBAEC_FFT_SSE 1
#endif
#include "aec/cpu_features.h"
#if defined(LIBAEC_X86_DISPATCH)
#include <immintrin.h>
// The AVX functions carry their own target attributes, so they do not raise the instruction set
// the rest of the file needs. Plain code must ask libaec_cpu_has_avx or libaec_cpu_has_avx2 before
// it enters them.
#define LIBAEC_FFT_AVX 1
#endif

namespace {

constexpr double kTwoPi = 6.283185307179586;
// The factors array gets two entries per factor, so this limit means up to 32 entries are written.
constexpr int kMaxFactors = 16;
// Sizes the scratch array in complexStage; a larger radix in factorise needs this raised with it.
constexpr int kMaxRadix = 5;
// The four arrays of the power-of-two path lie this many floats further apart than their length,
// so that at lengths of a power of two they do not share their addresses' low 12 bits: a load
// that does waits for the stores before it to the same 4 KiB offset.
constexpr int32_t kSoaSkew = 16;

libaec_complex cmul(libaec_complex a, libaec_complex b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

// Decimation in time, out of place. `factors` points at the (radix, remaining) pair of this stage;
// `stride` is the input stride. Each output group u takes its inputs times the twiddles
// W^(stride*u*q) (stride * radix * remaining is half, so no index wraps) and then a radix-point
// DFT: radices 2 and 4 have their own butterflies, 3 and 5 a generic one.
void complexStage(const libaec_fft_plan* plan, libaec_complex* out, const libaec_complex* in,
                  int32_t stride, const int32_t* factors) {
  const int32_t p = factors[0];
  const int32_t m = factors[1];
  // Last level of the recursion: the p inputs are only gathered. The butterflies below then run
  // once with u = 0, where every input twiddle is W^0 = 1.
  if (m == 1) {
    for (int32_t j = 0; j < p; ++j) out[j] = in[j * stride];
  } else {
    // Sub-transform j takes each (stride * p)th input from j * stride and fills m neighbouring
    // outputs. For half = 6 the factors are (2, 3), (3, 1): inputs 0, 2, 4 end up transformed in
    // out[0..2] and inputs 1, 3, 5 in out[3..5], and this level joins the two. The input must not
    // overlap out, since it is still being read while out fills.
    for (int32_t j = 0; j < p; ++j) {
      complexStage(plan, out + j * m, in + j * stride, stride * p, factors + 2);
    }
  }
  const libaec_complex* tw = plan->twiddles;
  if (p == 2) {
    for (int32_t u = 0; u < m; ++u) {
      // The butterflies work in place on out, so both values are read before either is written.
      const libaec_complex a = out[u];
      const libaec_complex b = cmul(out[u + m], tw[stride * u]);
      out[u] = {a.re + b.re, a.im + b.im};
      out[u + m] = {a.re - b.re, a.im - b.im};
    }
    return;
  }
  if (p == 4) {
    for (int32_t u = 0; u < m; ++u) {
      // b0 has twiddle W^0 and is taken as it is. The largest index, 3 * stride * u with u < m,
      // stays below three quarters of half.
      const libaec_complex b0 = out[u];
      const libaec_complex b1 = cmul(out[u + m], tw[stride * u]);
      const libaec_complex b2 = cmul(out[u + 2 * m], tw[2 * stride * u]);
      const libaec_complex b3 = cmul(out[u + 3 * m], tw[3 * stride * u]);
      const libaec_complex s02 = {b0.re + b2.re, b0.im + b2.im};
      const libaec_complex d02 = {b0.re - b2.re, b0.im - b2.im};
      const libaec_complex s13 = {b1.re + b3.re, b1.im + b3.im};
      const libaec_complex d13 = {b1.re - b3.re, b1.im - b3.im};
      out[u] = {s02.re + s13.re, s02.im + s13.im};
      out[u + 2 * m] = {s02.re - s13.re, s02.im - s13.im};
      // -i (b1 - b3) and +i (b1 - b3).
      out[u + m] = {d02.re + d13.im, d02.im - d13.re};
      out[u + 3 * m] = {d02.re - d13.im, d02.im + d13.re};
    }
    return;
  }
  // For half = 6 and p = 3 the step is 2. At q1 = 2, q = 2 the exponent 4 is taken modulo 3 to 1,
  // so the factor is tw[2]; without the modulo the index would be 8, past the end of the table.
  const int32_t step = plan->half / p;  // W^step is the radix's root of unity.
  libaec_complex scratch[kMaxRadix];
  for (int32_t u = 0; u < m; ++u) {
    // The p inputs are copied with their twiddles applied, because each output sums all of them
    // and the outputs overwrite the same p places.
    scratch[0] = out[u];
    for (int32_t q = 1; q < p; ++q) scratch[q] = cmul(out[u + q * m], tw[stride * u * q]);
    for (int32_t q1 = 0; q1 < p; ++q1) {
      libaec_complex sum = scratch[0];
      for (int32_t q = 1; q < p; ++q) {
        const libaec_complex t = cmul(scratch[q], tw[step * ((q1 * q) % p)]);
        sum.re += t.re;
        sum.im += t.im;
      }
      out[u + q1 * m] = sum;
    }
  }
}

// Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, while 12 & 11 is 8.
// Zero and negative values are refused first.
bool isPowerOfTwo(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

#if defined(LIBAEC_FFT_SSE)
// One radix-4 butterfly on four lanes, with the same operations in the same order as the scalar
// loop below, so both give the same bits.
struct Quad {
  __m128 r0, i0, r1, i1, r2, i2, r3, i3;
};

// Decimation in frequency: the sums and differences come first and the twiddles multiply the
// outputs, the reverse of complexStage. Output 0 has no twiddle. Regrouping the additions can
// change the rounding, so a change here has to be made in butterfly8 and the scalar loop of
// stockham too.
inline Quad butterfly4(__m128 ar, __m128 ai, __m128 br, __m128 bi, __m128 cr, __m128 ci,
                       __m128 dr, __m128 di, __m128 w1r, __m128 w1i, __m128 w2r, __m128 w2i,
                       __m128 w3r, __m128 w3i) {
  const __m128 apc_r = _mm_add_ps(ar, cr);
  const __m128 apc_i = _mm_add_ps(ai, ci);
  const __m128 amc_r = _mm_sub_ps(ar, cr);
  const __m128 amc_i = _mm_sub_ps(ai, ci);
  const __m128 bpd_r = _mm_add_ps(br, dr);
  const __m128 bpd_i = _mm_add_ps(bi, di);
  // Multiplying by j turns x + iy into -y + ix, so the real part comes from the imaginary inputs
  // with the order swapped: b - d = 3 + 2i gives -2 + 3i.
  const __m128 jbmd_r = _mm_sub_ps(di, bi);
  const __m128 jbmd_i = _mm_sub_ps(br, dr);
  Quad o;
  o.r0 = _mm_add_ps(apc_r, bpd_r);
  o.i0 = _mm_add_ps(apc_i, bpd_i);
  const __m128 t1r = _mm_sub_ps(amc_r, jbmd_r);
  const __m128 t1i = _mm_sub_ps(amc_i, jbmd_i);
  o.r1 = _mm_sub_ps(_mm_mul_ps(t1r, w1r), _mm_mul_ps(t1i, w1i));
  o.i1 = _mm_add_ps(_mm_mul_ps(t1r, w1i), _mm_mul_ps(t1i, w1r));
  const __m128 t2r = _mm_sub_ps(apc_r, bpd_r);
  const __m128 t2i = _mm_sub_ps(apc_i, bpd_i);
  o.r2 = _mm_sub_ps(_mm_mul_ps(t2r, w2r), _mm_mul_ps(t2i, w2i));
  o.i2 = _mm_add_ps(_mm_mul_ps(t2r, w2i), _mm_mul_ps(t2i, w2r));
  const __m128 t3r = _mm_add_ps(amc_r, jbmd_r);
  const __m128 t3i = _mm_add_ps(amc_i, jbmd_i);
  o.r3 = _mm_sub_ps(_mm_mul_ps(t3r, w3r), _mm_mul_ps(t3i, w3i));
  o.i3 = _mm_add_ps(_mm_mul_ps(t3r, w3i), _mm_mul_ps(t3i, w3r));
  return o;
}

// The first stage (stride 1) four butterflies at a time: its outputs of butterfly p are the four
// neighbours at 4p, so each group of four is transposed on the way out.
void firstStageSse(const libaec_fft_plan* plan, const float* xr, const float* xi, float* yr,
                   float* yi) {
  // A multiple of four here, because first_twiddles exists only for powers of two from 16 up; the
  // loop therefore ends exactly at m.
  const int32_t m = plan->half / 4;
  const float* tw = plan->first_twiddles;
  for (int32_t p = 0; p < m; p += 4) {
    // The twiddle table is six blocks of m floats: the real parts of w1, w2, w3 and then their
    // imaginary parts. That is why w1 is read at p and 3 * m + p, and w2 at m + p and 4 * m + p.
    Quad o = butterfly4(
        _mm_loadu_ps(xr + p), _mm_loadu_ps(xi + p), _mm_loadu_ps(xr + p + m),
        _mm_loadu_ps(xi + p + m), _mm_loadu_ps(xr + p + 2 * m), _mm_loadu_ps(xi + p + 2 * m),
        _mm_loadu_ps(xr + p + 3 * m), _mm_loadu_ps(xi + p + 3 * m), _mm_loadu_ps(tw + p),
        _mm_loadu_ps(tw + 3 * m + p), _mm_loadu_ps(tw + m + p), _mm_loadu_ps(tw + 4 * m + p),
        _mm_loadu_ps(tw + 2 * m + p), _mm_loadu_ps(tw + 5 * m + p));
    // Before this, o.r1 holds output 1 of four butterflies; afterwards it holds all four outputs
    // of butterfly p + 1. With p = 4 the group fills yr[16..31].
    _MM_TRANSPOSE4_PS(o.r0, o.r1, o.r2, o.r3);
    _MM_TRANSPOSE4_PS(o.i0, o.i1, o.i2, o.i3);
    float* outr = yr + 4 * p;
    float* outi = yi + 4 * p;
    _mm_storeu_ps(outr, o.r0);
    _mm_storeu_ps(outr + 4, o.r1);
    _mm_storeu_ps(outr + 8, o.r2);
    _mm_storeu_ps(outr + 12, o.r3);
    _mm_storeu_ps(outi, o.i0);
    _mm_storeu_ps(outi + 4, o.i1);
    _mm_storeu_ps(outi + 8, o.i2);
    _mm_storeu_ps(outi + 12, o.i3);
  }
}
#endif

#if defined(LIBAEC_FFT_AVX)
// Stages with a stride of eight or more, eight lanes at a time where the processor has AVX. Plain
// multiplies and adds in the scalar order (this code is built for AVX without FMA), so the bits
// are the scalar loop's.
struct Quad8 {
  __m256 r0, i0, r1, i1, r2, i2, r3, i3;
};

// butterfly4 on eight lanes: the same operations in the same order.
__attribute__((target("avx"))) inline Quad8 butterfly8(__m256 ar, __m256 ai, __m256 br,
                                                       __m256 bi, __m256 cr, __m256 ci,
                                                       __m256 dr, __m256 di, __m256 w1r,
                                                       __m256 w1i, __m256 w2r, __m256 w2i,
                                                       __m256 w3r, __m256 w3i) {
  const __m256 apc_r = _mm256_add_ps(ar, cr);
  const __m256 apc_i = _mm256_add_ps(ai, ci);
  const __m256 amc_r = _mm256_sub_ps(ar, cr);
  const __m256 amc_i = _mm256_sub_ps(ai, ci);
  const __m256 bpd_r = _mm256_add_ps(br, dr);
  const __m256 bpd_i = _mm256_add_ps(bi, di);
  const __m256 jbmd_r = _mm256_sub_ps(di, bi);
  const __m256 jbmd_i = _mm256_sub_ps(br, dr);
  Quad8 o;
  o.r0 = _mm256_add_ps(apc_r, bpd_r);
  o.i0 = _mm256_add_ps(apc_i, bpd_i);
  const __m256 t1r = _mm256_sub_ps(amc_r, jbmd_r);
  const __m256 t1i = _mm256_sub_ps(amc_i, jbmd_i);
  o.r1 = _mm256_sub_ps(_mm256_mul_ps(t1r, w1r), _mm256_mul_ps(t1i, w1i));
  o.i1 = _mm256_add_ps(_mm256_mul_ps(t1r, w1i), _mm256_mul_ps(t1i, w1r));
  const __m256 t2r = _mm256_sub_ps(apc_r, bpd_r);
  const __m256 t2i = _mm256_sub_ps(apc_i, bpd_i);
  o.r2 = _mm256_sub_ps(_mm256_mul_ps(t2r, w2r), _mm256_mul_ps(t2i, w2i));
  o.i2 = _mm256_add_ps(_mm256_mul_ps(t2r, w2i), _mm256_mul_ps(t2i, w2r));
  const __m256 t3r = _mm256_add_ps(amc_r, jbmd_r);
  const __m256 t3i = _mm256_add_ps(amc_i, jbmd_i);
  o.r3 = _mm256_sub_ps(_mm256_mul_ps(t3r, w3r), _mm256_mul_ps(t3i, w3i));
  o.i3 = _mm256_add_ps(_mm256_mul_ps(t3r, w3i), _mm256_mul_ps(t3i, w3r));
  return o;
}

__attribute__((target("avx"))) void radix4StageAvx(const libaec_complex* tw, const float* xr,
                                                  const float* xi, float* yr, float* yi,
                                                  int32_t s, int32_t m, int32_t step) {
  // Butterfly p has one set of twiddles for all s values of q, so they are broadcast once outside
  // the inner loop. The largest index, 3 * p * step, stays below three quarters of the table.
  for (int32_t p = 0; p < m; ++p) {
    const libaec_complex t1 = tw[p * step];
    const libaec_complex t2 = tw[2 * p * step];
    const libaec_complex t3 = tw[3 * p * step];
    const __m256 w1r = _mm256_set1_ps(t1.re);
    const __m256 w1i = _mm256_set1_ps(t1.im);
    const __m256 w2r = _mm256_set1_ps(t2.re);
    const __m256 w2i = _mm256_set1_ps(t2.im);
    const __m256 w3r = _mm256_set1_ps(t3.re);
    const __m256 w3i = _mm256_set1_ps(t3.im);
    // The four inputs lie a quarter of the array apart, at blocks p, p + m, p + 2m and p + 3m of s
    // floats each. The outputs go to four neighbouring blocks from 4p, and this reordering at each
    // stage is what spares a bit-reversal pass.
    const float* ar = xr + s * p;
    const float* ai = xi + s * p;
    const float* br = xr + s * (p + m);
    const float* bi = xi + s * (p + m);
    const float* cr = xr + s * (p + 2 * m);
    const float* ci = xi + s * (p + 2 * m);
    const float* dr = xr + s * (p + 3 * m);
    const float* di = xi + s * (p + 3 * m);
    float* o0r = yr + s * 4 * p;
    float* o0i = yi + s * 4 * p;
    // s must be a multiple of eight, or the last pass would run into the next block.
    for (int32_t q = 0; q < s; q += 8) {
      const Quad8 o = butterfly8(
          _mm256_loadu_ps(ar + q), _mm256_loadu_ps(ai + q), _mm256_loadu_ps(br + q),
          _mm256_loadu_ps(bi + q), _mm256_loadu_ps(cr + q), _mm256_loadu_ps(ci + q),
          _mm256_loadu_ps(dr + q), _mm256_loadu_ps(di + q), w1r, w1i, w2r, w2i, w3r, w3i);
      _mm256_storeu_ps(o0r + q, o.r0);
      _mm256_storeu_ps(o0i + q, o.i0);
      _mm256_storeu_ps(o0r + s + q, o.r1);
      _mm256_storeu_ps(o0i + s + q, o.i1);
      _mm256_storeu_ps(o0r + 2 * s + q, o.r2);
      _mm256_storeu_ps(o0i + 2 * s + q, o.i2);
      _mm256_storeu_ps(o0r + 3 * s + q, o.r3);
      _mm256_storeu_ps(o0i + 3 * s + q, o.i3);
    }
  }
}

// Fills lanes 0-3 with low and lanes 4-7 with high, so that one register serves two butterflies
// with different twiddles.
__attribute__((target("avx"))) inline __m256 twoTwiddles(float low, float high) {
  return _mm256_set_m128(_mm_set1_ps(high), _mm_set1_ps(low));
}

// The stage of stride 4 (m even): lanes 0-3 are the four q of butterfly p, lanes 4-7 those of
// butterfly p + 1, whose inputs follow p's and whose outputs lie 16 further on.
__attribute__((target("avx"))) void radix4Stride4Avx(const libaec_complex* tw, const float* xr,
                                                    const float* xi, float* yr, float* yi,
                                                    int32_t m, int32_t step) {
  // Two butterflies per pass, so an odd m would read twiddles and inputs beyond the last one;
  // stockham checks for this.
  for (int32_t p = 0; p < m; p += 2) {
    const libaec_complex a1 = tw[p * step];
    const libaec_complex a2 = tw[2 * p * step];
    const libaec_complex a3 = tw[3 * p * step];
    const libaec_complex b1 = tw[(p + 1) * step];
    const libaec_complex b2 = tw[2 * (p + 1) * step];
    const libaec_complex b3 = tw[3 * (p + 1) * step];
    const int32_t at = 4 * p;
    const Quad8 o = butterfly8(
        _mm256_loadu_ps(xr + at), _mm256_loadu_ps(xi + at), _mm256_loadu_ps(xr + at + 4 * m),
        _mm256_loadu_ps(xi + at + 4 * m), _mm256_loadu_ps(xr + at + 8 * m),
        _mm256_loadu_ps(xi + at + 8 * m), _mm256_loadu_ps(xr + at + 12 * m),
        _mm256_loadu_ps(xi + at + 12 * m), twoTwiddles(a1.re, b1.re), twoTwiddles(a1.im, b1.im),
        twoTwiddles(a2.re, b2.re), twoTwiddles(a2.im, b2.im), twoTwiddles(a3.re, b3.re),
        twoTwiddles(a3.im, b3.im));
    float* outr = yr + 16 * p;
    float* outi = yi + 16 * p;
    // Real and imaginary parts alternate, so output k is found at 2k and 2k + 1. The low half of
    // each register belongs to butterfly p and goes to 4k, the high half to butterfly p + 1 and
    // goes to 16 + 4k.
    const __m256 results[8] = {o.r0, o.i0, o.r1, o.i1, o.r2, o.i2, o.r3, o.i3};
    for (int k = 0; k < 4; ++k) {
      _mm_storeu_ps(outr + 4 * k, _mm256_castps256_ps128(results[2 * k]));
      _mm_storeu_ps(outi + 4 * k, _mm256_castps256_ps128(results[2 * k + 1]));
      _mm_storeu_ps(outr + 16 + 4 * k, _mm256_extractf128_ps(results[2 * k], 1));
      _mm_storeu_ps(outi + 16 + 4 * k, _mm256_extractf128_ps(results[2 * k + 1], 1));
    }
  }
}

// Outputs k of butterflies p..p+7 go to y[4 (p + lane) + k]: a 4 x 8 transpose.
__attribute__((target("avx"))) inline void storeTransposed(__m256 r0, __m256 r1, __m256 r2,
                                                           __m256 r3, float* out) {
  // These unpacks and shuffles work inside each 128-bit half. After them u0 holds the four outputs
  // of butterflies 0 and 4, u1 those of 1 and 5, u2 of 2 and 6, and u3 of 3 and 7.
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
  const __m256 t1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3);
  const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  // Selector 0x20 joins the low halves, giving butterflies 0, 1 and then 2, 3; 0x31 joins the high
  // halves for 4, 5 and 6, 7. The eight groups so land in order.
  _mm256_storeu_ps(out, _mm256_permute2f128_ps(u0, u1, 0x20));
  _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(u2, u3, 0x20));
  _mm256_storeu_ps(out + 16, _mm256_permute2f128_ps(u0, u1, 0x31));
  _mm256_storeu_ps(out + 24, _mm256_permute2f128_ps(u2, u3, 0x31));
}

// firstStageSse eight butterflies at a time (half / 4 a multiple of 8).
__attribute__((target("avx"))) void firstStageAvx(const libaec_fft_plan* plan, const float* xr,
                                                 const float* xi, float* yr, float* yi) {
  // With half = 32 this is 8 and the loop runs once; half = 16 gives 4, which stockham sends to
  // firstStageSse.
  const int32_t m = plan->half / 4;
  const float* tw = plan->first_twiddles;
  for (int32_t p = 0; p < m; p += 8) {
    const Quad8 o = butterfly8(
        _mm256_loadu_ps(xr + p), _mm256_loadu_ps(xi + p), _mm256_loadu_ps(xr + p + m),
        _mm256_loadu_ps(xi + p + m), _mm256_loadu_ps(xr + p + 2 * m),
        _mm256_loadu_ps(xi + p + 2 * m), _mm256_loadu_ps(xr + p + 3 * m),
        _mm256_loadu_ps(xi + p + 3 * m), _mm256_loadu_ps(tw + p), _mm256_loadu_ps(tw + 3 * m + p),
        _mm256_loadu_ps(tw + m + p), _mm256_loadu_ps(tw + 4 * m + p),
        _mm256_loadu_ps(tw + 2 * m + p), _mm256_loadu_ps(tw + 5 * m + p));
    storeTransposed(o.r0, o.r1, o.r2, o.r3, yr + 4 * p);
    storeTransposed(o.i0, o.i1, o.i2, o.i3, yi + 4 * p);
  }
}


// The split step for bins k.. eight at a time against their mirrors, in the operations of the
// four-lane loop; returns the first bin it left.
__attribute__((target("avx2"))) int32_t splitAvx2(const libaec_fft_plan* fft, const float* zr,
                                                 const float* zi, float* out) {
  const int32_t half = fft->half;
  const __m256 halfs = _mm256_set1_ps(0.5f);
  // Only the sign bit is set in each lane, so an xor with this negates exactly as the scalar minus
  // does, zeros included.
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  int32_t k = 1;
  // With half = 16 one pass does bins 1 to 8 and the function returns 9, from where the caller
  // carries on with narrower loops. Bin 0 has no mirror in the array, so counting starts at 1.
  for (; k + 8 <= half; k += 8) {
    const __m256 are = _mm256_loadu_ps(zr + k);
    const __m256 aim = _mm256_loadu_ps(zi + k);
    // The mirrors of k..k+7 run downwards from half - k, so eight floats are loaded from the
    // lowest of them and reversed. The loop condition keeps that lowest index at 1 or more.
    const __m256 bre = _mm256_permutevar8x32_ps(_mm256_loadu_ps(zr + half - k - 7), reverse);
    const __m256 bim = _mm256_permutevar8x32_ps(_mm256_loadu_ps(zi + half - k - 7), reverse);
    const __m256 wre = _mm256_loadu_ps(fft->split_re + k);
    const __m256 wim = _mm256_loadu_ps(fft->split_im + k);
    const __m256 t = _mm256_mul_ps(_mm256_add_ps(aim, bim), halfs);
    const __m256 u = _mm256_mul_ps(_mm256_xor_ps(_mm256_sub_ps(are, bre), sign), halfs);
    const __m256 even =
        _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(t, wre), _mm256_mul_ps(u, wim)),
                      _mm256_mul_ps(_mm256_add_ps(are, bre), halfs));
    const __m256 odd = _mm256_xor_ps(
        _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(t, wim), _mm256_mul_ps(u, wre)),
                      _mm256_mul_ps(_mm256_sub_ps(aim, bim), halfs)),
        sign);
    // Unpacking pairs each even with its odd, but within 128-bit halves: low has bins 0, 1, 4, 5
    // and high has 2, 3, 6, 7. The two permutes put them back in order.
    const __m256 low = _mm256_unpacklo_ps(even, odd);
    const __m256 high = _mm256_unpackhi_ps(even, odd);
    _mm256_storeu_ps(out + 2 * k, _mm256_permute2f128_ps(low, high, 0x20));
    _mm256_storeu_ps(out + 2 * k + 8, _mm256_permute2f128_ps(low, high, 0x31));
  }
  return k;
}

// The closing radix-2 stage. It has the single butterfly p = 0, whose twiddle is 1, so sums and
// differences are enough. s must be a multiple of eight.
__attribute__((target("avx"))) void radix2StageAvx(const float* xr, const float* xi, float* yr,
                                                  float* yi, int32_t s) {
  for (int32_t q = 0; q < s; q += 8) {
    const __m256 a_r = _mm256_loadu_ps(xr + q);
    const __m256 a_i = _mm256_loadu_ps(xi + q);
    const __m256 b_r = _mm256_loadu_ps(xr + q + s);
    const __m256 b_i = _mm256_loadu_ps(xi + q + s);
    _mm256_storeu_ps(yr + q, _mm256_add_ps(a_r, b_r));
    _mm256_storeu_ps(yi + q, _mm256_add_ps(a_i, b_i));
    _mm256_storeu_ps(yr + q + s, _mm256_sub_ps(a_r, b_r));
    _mm256_storeu_ps(yi + q + s, _mm256_sub_ps(a_i, b_i));
  }
}
#endif

// Radix-4 Stockham transform (one radix-2 stage at the end for odd powers of two) of a
// power-of-two length on separate real and imaginary arrays, so the inner loops run over
// contiguous data. On return *re and *im point at the array pair that holds the result.
void stockham(const libaec_fft_plan* plan, float** re, float** im, float** re2, float** im2) {
  const int32_t n = plan->half;
  const libaec_complex* tw = plan->twiddles;
  // x is the pair being read and y the pair being written; they change places after each stage, so
  // both pairs are overwritten. Only re and im are updated at the end. After an odd number of
  // stages they point at the arrays that re2 and im2 still name.
  float* xr = *re;
  float* xi = *im;
  float* yr = *re2;
  float* yi = *im2;
  int32_t len = n;
  int32_t s = 1;
  // len * s stays equal to n throughout. For n = 128, len goes 128, 32, 8 and leaves 2 for the
  // radix-2 stage; for n = 64 it goes 64, 16, 4 and leaves 1, so nothing follows.
  for (; len >= 4; len /= 4, s *= 4) {
    const int32_t m = len / 4;
    // The table covers a full turn in n steps, so a transform of length len uses each (n / len)th
    // entry.
    const int32_t step = n / len;
#if defined(LIBAEC_FFT_SSE)
    // Lengths 4 and 8 have no first_twiddles and take the scalar loop for this stage. At stride 1
    // the neighbours in a register are different butterflies, each with its own twiddles, hence
    // the separate table and the transposing.
    if (s == 1 && plan->first_twiddles != nullptr) {
#if defined(LIBAEC_FFT_AVX)
      if (m % 8 == 0 && libaec_cpu_has_avx()) {
        firstStageAvx(plan, xr, xi, yr, yi);
      } else {
        firstStageSse(plan, xr, xi, yr, yi);
      }
#else
      firstStageSse(plan, xr, xi, yr, yi);
#endif
      std::swap(xr, yr);
      std::swap(xi, yi);
      continue;
    }
#if defined(LIBAEC_FFT_AVX)
    // s is a power of four, so the first stride to come here is 16, a multiple of eight as the
    // function needs.
    if (s >= 8 && libaec_cpu_has_avx()) {
      radix4StageAvx(tw, xr, xi, yr, yi, s, m, step);
      std::swap(xr, yr);
      std::swap(xi, yi);
      continue;
    }
    // m is a power of two, so it is odd only when it is 1. That happens for half = 16, whose
    // second stage then uses the four-lane loop below.
    if (s == 4 && m % 2 == 0 && libaec_cpu_has_avx()) {
      radix4Stride4Avx(tw, xr, xi, yr, yi, m, step);
      std::swap(xr, yr);
      std::swap(xi, yi);
      continue;
    }
#endif
    if (s >= 4) {
      // Four neighbouring q at a time; every later stride is a multiple of four.
      for (int32_t p = 0; p < m; ++p) {
        const libaec_complex w1 = tw[p * step];
        const libaec_complex w2 = tw[2 * p * step];
        const libaec_complex w3 = tw[3 * p * step];
        const __m128 w1r = _mm_set1_ps(w1.re);
        const __m128 w1i = _mm_set1_ps(w1.im);
        const __m128 w2r = _mm_set1_ps(w2.re);
        const __m128 w2i = _mm_set1_ps(w2.im);
        const __m128 w3r = _mm_set1_ps(w3.re);
        const __m128 w3i = _mm_set1_ps(w3.im);
        const float* ar = xr + s * p;
        const float* ai = xi + s * p;
        const float* br = xr + s * (p + m);
        const float* bi = xi + s * (p + m);
        const float* cr = xr + s * (p + 2 * m);
        const float* ci = xi + s * (p + 2 * m);
        const float* dr = xr + s * (p + 3 * m);
        const float* di = xi + s * (p + 3 * m);
        float* o0r = yr + s * 4 * p;
        float* o0i = yi + s * 4 * p;
        for (int32_t q = 0; q < s; q += 4) {
          const Quad o = butterfly4(_mm_loadu_ps(ar + q), _mm_loadu_ps(ai + q),
                                    _mm_loadu_ps(br + q), _mm_loadu_ps(bi + q),
                                    _mm_loadu_ps(cr + q), _mm_loadu_ps(ci + q),
                                    _mm_loadu_ps(dr + q), _mm_loadu_ps(di + q), w1r, w1i, w2r,
                                    w2i, w3r, w3i);
          _mm_storeu_ps(o0r + q, o.r0);
          _mm_storeu_ps(o0i + q, o.i0);
          _mm_storeu_ps(o0r + s + q, o.r1);
          _mm_storeu_ps(o0i + s + q, o.i1);
          _mm_storeu_ps(o0r + 2 * s + q, o.r2);
          _mm_storeu_ps(o0i + 2 * s + q, o.i2);
          _mm_storeu_ps(o0r + 3 * s + q, o.r3);
          _mm_storeu_ps(o0i + 3 * s + q, o.i3);
        }
      }
      std::swap(xr, yr);
      std::swap(xi, yi);
      continue;
    }
#endif
    // The reference for the vector versions: q counts the s interleaved sub-transforms and p the
    // butterflies within each. In SSE builds only the first stage of lengths 4 and 8 gets here;
    // other builds run each radix-4 stage through it.
    for (int32_t p = 0; p < m; ++p) {
      const libaec_complex w1 = tw[p * step];
      const libaec_complex w2 = tw[2 * p * step];
      const libaec_complex w3 = tw[3 * p * step];
      const float* ar = xr + s * p;
      const float* ai = xi + s * p;
      const float* br = xr + s * (p + m);
      const float* bi = xi + s * (p + m);
      const float* cr = xr + s * (p + 2 * m);
      const float* ci = xi + s * (p + 2 * m);
      const float* dr = xr + s * (p + 3 * m);
      const float* di = xi + s * (p + 3 * m);
      float* o0r = yr + s * 4 * p;
      float* o0i = yi + s * 4 * p;
      float* o1r = o0r + s;
      float* o1i = o0i + s;
      float* o2r = o1r + s;
      float* o2i = o1i + s;
      float* o3r = o2r + s;
      float* o3i = o2i + s;
      for (int32_t q = 0; q < s; ++q) {
        const float apc_r = ar[q] + cr[q];
        const float apc_i = ai[q] + ci[q];
        const float amc_r = ar[q] - cr[q];
        const float amc_i = ai[q] - ci[q];
        const float bpd_r = br[q] + dr[q];
        const float bpd_i = bi[q] + di[q];
        // j (b - d).
        const float jbmd_r = di[q] - bi[q];
        const float jbmd_i = br[q] - dr[q];
        o0r[q] = apc_r + bpd_r;
        o0i[q] = apc_i + bpd_i;
        const float t1r = amc_r - jbmd_r;
        const float t1i = amc_i - jbmd_i;
        o1r[q] = t1r * w1.re - t1i * w1.im;
        o1i[q] = t1r * w1.im + t1i * w1.re;
        const float t2r = apc_r - bpd_r;
        const float t2i = apc_i - bpd_i;
        o2r[q] = t2r * w2.re - t2i * w2.im;
        o2i[q] = t2r * w2.im + t2i * w2.re;
        const float t3r = amc_r + jbmd_r;
        const float t3i = amc_i + jbmd_i;
        o3r[q] = t3r * w3.re - t3i * w3.im;
        o3i[q] = t3r * w3.im + t3i * w3.re;
      }
    }
    std::swap(xr, yr);
    std::swap(xi, yi);
  }
  // Here s is n / 2. Length 2 consists of this stage alone, length 8 reaches it with s = 4 and
  // length 32 with s = 16.
  if (len == 2) {
    int32_t q = 0;
#if defined(LIBAEC_FFT_AVX)
    if (s >= 8 && libaec_cpu_has_avx()) {
      radix2StageAvx(xr, xi, yr, yi, s);
      // The AVX stage has covered the whole range, so the loops below find nothing left.
      q = s;
    }
#endif
#if defined(LIBAEC_FFT_SSE)
    for (; q + 4 <= s; q += 4) {
      const __m128 a_r = _mm_loadu_ps(xr + q);
      const __m128 a_i = _mm_loadu_ps(xi + q);
      const __m128 b_r = _mm_loadu_ps(xr + q + s);
      const __m128 b_i = _mm_loadu_ps(xi + q + s);
      _mm_storeu_ps(yr + q, _mm_add_ps(a_r, b_r));
      _mm_storeu_ps(yi + q, _mm_add_ps(a_i, b_i));
      _mm_storeu_ps(yr + q + s, _mm_sub_ps(a_r, b_r));
      _mm_storeu_ps(yi + q + s, _mm_sub_ps(a_i, b_i));
    }
#endif
    for (; q < s; ++q) {
      yr[q] = xr[q] + xr[q + s];
      yi[q] = xi[q] + xi[q + s];
      yr[q + s] = xr[q] - xr[q + s];
      yi[q + s] = xi[q] - xi[q + s];
    }
    std::swap(xr, yr);
    std::swap(xi, yi);
  }
  *re = xr;
  *im = xi;
}

// Factorises half (only for N > 3); false when a radix above 5 or a 17th factor is needed.
bool factorise(libaec_fft_plan* plan) {
  // Four comes before two, so powers of two use as few stages as possible. For half = 60 the pairs
  // are (4, 15), (3, 5), (5, 1). A candidate that has been passed need not be tried again, as
  // later divisions cannot make it fit.
  static const int32_t kOrder[] = {4, 2, 3, 5};
  int32_t remaining = plan->half;
  int order = 0;
  int count = 0;
  // Half is 1 for n = 2, so there is nothing to factorise; libaec_fft_plan_packed skips the
  // complex transform in that case.
  if (plan->size <= 3) return true;
  while (remaining > 1) {
    while (remaining % kOrder[order] != 0) {
      if (++order == 4) return false;  // The next candidate, 7, is above 5.
    }
    if (count == kMaxFactors) return false;
    const int32_t p = kOrder[order];
    remaining /= p;
    plan->factors[2 * count] = p;
    // What remains is stored next to the radix because complexStage uses it as its m, and a
    // remainder of 1 ends the recursion.
    plan->factors[2 * count + 1] = remaining;
    ++count;
  }
  return true;
}

}  // namespace

#if defined(LIBAEC_FFT_AVX)
// The packed input split into real and imaginary parts, eight values at a time; returns how many
// it did.
__attribute__((target("avx2"))) int32_t libaec_deinterleave_avx2(const float* in, float* re, float* im,
                                                                int32_t half) {
  // The count is always a multiple of eight, possibly zero, and the caller finishes from there.
  int32_t j = 0;
  for (; j + 8 <= half; j += 8) {
    const __m256 v0 = _mm256_loadu_ps(in + 2 * j);
    const __m256 v1 = _mm256_loadu_ps(in + 2 * j + 8);
    // The shuffle picks the even positions within 128-bit halves, giving input values 0, 2, 8, 10,
    // 4, 6, 12, 14. The permute of 64-bit pairs swaps the middle two pairs to restore the order.
    const __m256 even = _mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 odd = _mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1));
    _mm256_storeu_ps(re + j, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even),
                                                                    _MM_SHUFFLE(3, 1, 2, 0))));
    _mm256_storeu_ps(im + j, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(odd),
                                                                    _MM_SHUFFLE(3, 1, 2, 0))));
  }
  return j;
}
#endif

extern "C" {

// Returns null for an odd or too small n, for a half with a prime factor above 5, and when memory
// runs out. So n = 96 works, as 48 = 4 * 4 * 3, but n = 14 does not, as its half is 7. The caller
// owns the plan and releases it with libaec_fft_plan_free or libaec_fft_plan_destroy.
libaec_fft_plan* libaec_fft_plan_create(int32_t n) {
  if (n < 2 || n % 2 != 0) return nullptr;
  // The zeroed memory matters: libaec_fft_plan_free can be called on a half-built plan, and a null
  // soa, first_twiddles or split_re later tells the transform which path to take.
  libaec_fft_plan* plan = static_cast<libaec_fft_plan*>(calloc(1, sizeof(libaec_fft_plan)));
  if (plan == nullptr) return nullptr;
  plan->size = n;
  plan->half = n / 2;
  if (!factorise(plan)) {
    free(plan);
    return nullptr;
  }
  const size_t half = static_cast<size_t>(plan->half);
  plan->twiddles = static_cast<libaec_complex*>(calloc(half, sizeof(libaec_complex)));
  plan->split_twiddles = static_cast<libaec_complex*>(calloc(half, sizeof(libaec_complex)));
  plan->work_in = static_cast<libaec_complex*>(calloc(half, sizeof(libaec_complex)));
  plan->work_out = static_cast<libaec_complex*>(calloc(half, sizeof(libaec_complex)));
  if (isPowerOfTwo(plan->half) && plan->half > 1) {
    // Holds four arrays of half floats with a skew between each two, which makes three skews.
    // libaec_fft_plan_packed computes the same offsets, so the two places must agree.
    plan->soa = static_cast<float*>(calloc(4 * half + 3 * kSoaSkew, sizeof(float)));
    if (plan->soa == nullptr) {
      libaec_fft_plan_free(plan);
      return nullptr;
    }
    // Below 16 the first stage has fewer than four butterflies, too few for one SSE group, so
    // these tables stay null and the scalar loops serve.
    if (plan->half >= 16) {
      plan->first_twiddles = static_cast<float*>(calloc(6 * (half / 4), sizeof(float)));
      plan->split_re = static_cast<float*>(calloc(half, sizeof(float)));
      plan->split_im = static_cast<float*>(calloc(half, sizeof(float)));
      if (!plan->first_twiddles || !plan->split_re || !plan->split_im) {
        libaec_fft_plan_free(plan);
        return nullptr;
      }
    }
  }
  if (!plan->twiddles || !plan->split_twiddles || !plan->work_in || !plan->work_out) {
    libaec_fft_plan_free(plan);
    return nullptr;
  }
  // Angles and functions are taken in double and rounded once, so errors do not build up along the
  // table. The first table spans a full turn in half steps, the second only half a turn, in steps
  // of 1/n of a turn.
  for (size_t j = 0; j < half; ++j) {
    const double a = -kTwoPi * static_cast<double>(j) / static_cast<double>(plan->half);
    plan->twiddles[j] = {static_cast<float>(cos(a)), static_cast<float>(sin(a))};
    const double b = -kTwoPi * static_cast<double>(j) / static_cast<double>(n);
    plan->split_twiddles[j] = {static_cast<float>(cos(b)), static_cast<float>(sin(b))};
  }
  if (plan->split_re != nullptr) {
    const size_t m = half / 4;
    for (size_t j = 0; j < half; ++j) {
      plan->split_re[j] = plan->split_twiddles[j].re;
      plan->split_im[j] = plan->split_twiddles[j].im;
    }
    // Reorders the twiddles so that firstStageSse and firstStageAvx can load neighbouring p
    // directly. With half = 16, m is 4: for p = 1, k = 2 the real part of twiddle 2 goes to index
    // 5 and its imaginary part to 17.
    for (size_t p = 0; p < m; ++p) {
      for (size_t k = 1; k <= 3; ++k) {
        plan->first_twiddles[(k - 1) * m + p] = plan->twiddles[k * p].re;
        plan->first_twiddles[(k + 2) * m + p] = plan->twiddles[k * p].im;
      }
    }
  }
  return plan;
}

// Adds an upper limit of 1024, the length of the local arrays in the two split-array functions.
// Those return without writing for longer plans, while libaec_fft_plan_packed has no such limit.
libaec_fft_plan* libaec_fft_plan_create_checked(int32_t n) {
  if (n < 2 || n > 1024 || n % 2 != 0) return nullptr;
  return libaec_fft_plan_create(n);
}

// Also used by libaec_fft_plan_create to clean up after a failed allocation; free ignores the
// members that are still null.
void libaec_fft_plan_free(libaec_fft_plan* fft) {
  if (fft == nullptr) return;
  free(fft->twiddles);
  free(fft->split_twiddles);
  free(fft->work_in);
  free(fft->work_out);
  free(fft->soa);
  free(fft->first_twiddles);
  free(fft->split_re);
  free(fft->split_im);
  free(fft);
}

void libaec_fft_plan_destroy(libaec_fft_plan* fft) { libaec_fft_plan_free(fft); }

// Writes n floats: bin 0 in out[0], bin n/2 in out[1], then for each k between them the real part
// at 2k and the negated imaginary part at 2k + 1. The whole input is copied into the plan before
// the first output is written, so in and out may be the same array. A null argument leaves out
// untouched.
void libaec_fft_plan_packed(libaec_fft_plan* fft, const float* in, float* out) {
  if (fft == nullptr || in == nullptr || out == nullptr) return;
  const int32_t half = fft->half;
  if (fft->soa != nullptr) {
    float* zr = fft->soa;
    float* zi = fft->soa + half + kSoaSkew;
    float* yr = fft->soa + 2 * half + 2 * kSoaSkew;
    float* yi = fft->soa + 3 * half + 3 * kSoaSkew;
    int32_t j = 0;
#if defined(LIBAEC_FFT_AVX)
    // Each loop goes on from the j the wider one left, so a length of 4 or less, or a processor
    // without AVX2, needs no special case.
    if (libaec_cpu_has_avx2()) j = libaec_deinterleave_avx2(in, zr, zi, half);
#endif
#if defined(LIBAEC_FFT_SSE)
    for (; j + 4 <= half; j += 4) {
      const __m128 v0 = _mm_loadu_ps(in + 2 * j);
      const __m128 v1 = _mm_loadu_ps(in + 2 * j + 4);
      _mm_storeu_ps(zr + j, _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0)));
      _mm_storeu_ps(zi + j, _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1)));
    }
#endif
    for (; j < half; ++j) {
      zr[j] = in[2 * j];
      zi[j] = in[2 * j + 1];
    }
    // Afterwards zr and zi may name either pair of arrays, depending on the number of stages, so
    // the result has to be read through them and not through fft->soa.
    stockham(fft, &zr, &zi, &yr, &yi);
    // Value 0 holds the sum of the even samples in its real part and that of the odd ones in its
    // imaginary part. Their sum is bin 0 and their difference is bin n/2; both are purely real,
    // which is why they fit into one pair.
    out[0] = zr[0] + zi[0];
    out[1] = zr[0] - zi[0];
    int32_t k = 1;
#if defined(LIBAEC_FFT_SSE)
    if (fft->split_re != nullptr) {
#if defined(LIBAEC_FFT_AVX)
      // With half = 16 the AVX2 loop does bins 1 to 8, the four-lane loop 9 to 12 and the scalar
      // loop 13 to 15.
      if (libaec_cpu_has_avx2()) k = splitAvx2(fft, zr, zi, out);
#endif
      // Bins k..k+3 against their mirrors half-k..half-k-3, as the scalar loop computes them.
      const __m128 halfs = _mm_set1_ps(0.5f);
      const __m128 sign = _mm_set1_ps(-0.0f);
      for (; k + 4 <= half; k += 4) {
        const __m128 are = _mm_loadu_ps(zr + k);
        const __m128 aim = _mm_loadu_ps(zi + k);
        // Loads the mirrors from the lowest index up and reverses them, so that lane 0 holds half
        // - k. For half = 16 and k = 9 it loads 4 to 7 and uses them as 7, 6, 5, 4.
        const __m128 bre = _mm_shuffle_ps(_mm_loadu_ps(zr + half - k - 3),
                                          _mm_loadu_ps(zr + half - k - 3), _MM_SHUFFLE(0, 1, 2, 3));
        const __m128 bim = _mm_shuffle_ps(_mm_loadu_ps(zi + half - k - 3),
                                          _mm_loadu_ps(zi + half - k - 3), _MM_SHUFFLE(0, 1, 2, 3));
        const __m128 wre = _mm_loadu_ps(fft->split_re + k);
        const __m128 wim = _mm_loadu_ps(fft->split_im + k);
        const __m128 t = _mm_mul_ps(_mm_add_ps(aim, bim), halfs);
        const __m128 u = _mm_mul_ps(_mm_xor_ps(_mm_sub_ps(are, bre), sign), halfs);
        const __m128 even = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(t, wre), _mm_mul_ps(u, wim)),
                                       _mm_mul_ps(_mm_add_ps(are, bre), halfs));
        const __m128 odd = _mm_xor_ps(
            _mm_add_ps(_mm_add_ps(_mm_mul_ps(t, wim), _mm_mul_ps(u, wre)),
                       _mm_mul_ps(_mm_sub_ps(aim, bim), halfs)),
            sign);
        _mm_storeu_ps(out + 2 * k, _mm_unpacklo_ps(even, odd));
        _mm_storeu_ps(out + 2 * k + 4, _mm_unpackhi_ps(even, odd));
      }
    }
#endif
    // With b the mirror of a, the even samples' transform is (a + conj b) / 2 and the odd samples'
    // is (a - conj b) / 2i = t + iu; the bin is the first plus w times the second. For input 1, 2,
    // 3, 4 and k = 1, a and b are both -2 - 2i, so t = -2, u = 0 and w = -i. The bin is -2 + 2i,
    // stored as -2, -2.
    for (; k < half; ++k) {
      const float are = zr[k];
      const float aim = zi[k];
      const float bre = zr[half - k];
      const float bim = zi[half - k];
      const libaec_complex w = fft->split_twiddles[k];
      const float t = (aim + bim) * 0.5f;
      const float u = -(are - bre) * 0.5f;
      out[2 * k] = t * w.re - u * w.im + (are + bre) * 0.5f;
      out[2 * k + 1] = -(t * w.im + u * w.re + (aim - bim) * 0.5f);
    }
    return;
  }
  for (int32_t j = 0; j < half; ++j) fft->work_in[j] = {in[2 * j], in[2 * j + 1]};
  const libaec_complex* z = fft->work_in;
  // For n = 2 the single complex value is its own transform and factors is empty, so z stays on
  // work_in and the results are just the sum and difference of the two samples.
  if (half > 1) {
    complexStage(fft, fft->work_out, fft->work_in, 1, fft->factors);
    z = fft->work_out;
  }
  out[0] = z[0].re + z[0].im;
  out[1] = z[0].re - z[0].im;
  // The same split as in the power-of-two path, on interleaved complex values.
  for (int32_t k = 1; k < half; ++k) {
    const libaec_complex a = z[k];
    const libaec_complex b = z[half - k];
    const libaec_complex w = fft->split_twiddles[k];
    const float t = (a.im + b.im) * 0.5f;
    const float u = -(a.re - b.re) * 0.5f;
    out[2 * k] = t * w.re - u * w.im + (a.re + b.re) * 0.5f;
    out[2 * k + 1] = -(t * w.im + u * w.re + (a.im - b.im) * 0.5f);
  }
}

// Fills n/2 + 1 entries in each of re and im, in the usual sign convention with a negative
// exponent. A null pointer, a length other than the plan's or one above 1024 makes it return with
// re and im untouched.
void libaec_fft_plan_forward_split(libaec_fft_plan* fft, const float* in, float* re, float* im,
                                   int32_t n) {
  if (n < 2 || n > 1024 || fft == nullptr || n != fft->size) return;
  if (in == nullptr || re == nullptr || im == nullptr) return;
  float packed[1024];
  libaec_fft_plan_packed(fft, in, packed);
  const int32_t half = n / 2;
  re[0] = packed[0];
  // Bins 0 and n/2 of a real signal have no imaginary part, and the packed form carries none for
  // them.
  im[0] = 0.0f;
  re[half] = packed[1];
  im[half] = 0.0f;
  int32_t k = 1;
#if defined(LIBAEC_FFT_SSE)
  const __m128 sign = _mm_set1_ps(-0.0f);
  for (; k + 4 <= half; k += 4) {
    const __m128 v0 = _mm_loadu_ps(packed + 2 * k);
    const __m128 v1 = _mm_loadu_ps(packed + 2 * k + 4);
    _mm_storeu_ps(re + k, _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0)));
    // The packed form stores the imaginary part negated, so the sign is flipped back here and in
    // the scalar loop.
    _mm_storeu_ps(im + k, _mm_xor_ps(_mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1)), sign));
  }
#endif
  for (; k < half; ++k) {
    re[k] = packed[2 * k];
    im[k] = -packed[2 * k + 1];
  }
}

// Undoes libaec_fft_plan_forward_split, scaling included, up to rounding. It reads n/2 + 1 bins
// but ignores im[0] and im[n/2], and it returns without writing out under the same conditions on
// pointers and length.
void libaec_fft_plan_inverse_split(libaec_fft_plan* fft, const float* re, const float* im,
                                   float* out, int32_t n) {
  if (fft == nullptr || n < 2 || n > 1024 || n != fft->size) return;
  if (re == nullptr || im == nullptr || out == nullptr) return;
  const int32_t half = n / 2;
  // Through the Hartley transform, which is its own inverse up to a factor N.
  float hartley[1024];
  float packed[1024];
  // The Hartley value at k is re - im, and at n - k it is re + im, since the imaginary part
  // changes sign there. The bins 10, -2 + 2i, -2 of the signal 1, 2, 3, 4 give 10, -4, -2, 0.
  hartley[0] = re[0];
  hartley[half] = re[half];
  int32_t k = 1;
#if defined(LIBAEC_FFT_SSE)
  for (; k + 4 <= half; k += 4) {
    const __m128 r = _mm_loadu_ps(re + k);
    const __m128 i = _mm_loadu_ps(im + k);
    const __m128 sum = _mm_add_ps(r, i);
    _mm_storeu_ps(hartley + k, _mm_sub_ps(r, i));
    // The sums for k..k+3 belong at n - k down to n - k - 3, so they are reversed and stored from
    // the lowest index.
    _mm_storeu_ps(hartley + n - k - 3, _mm_shuffle_ps(sum, sum, _MM_SHUFFLE(0, 1, 2, 3)));
  }
#endif
  for (; k < half; ++k) {
    hartley[k] = re[k] - im[k];
    hartley[n - k] = re[k] + im[k];
  }
  // Real part plus packed (negated) imaginary part of this transform is again a Hartley transform,
  // which is why a forward plan is enough for the inverse.
  libaec_fft_plan_packed(fft, hartley, packed);
  // Each value is halved, combined with its neighbour and scaled by 2/N, in that order.
  const float scale = 2.0f / static_cast<float>(n);
  out[0] = (packed[0] * 0.5f) * scale;
  out[half] = (packed[1] * 0.5f) * scale;
  k = 1;
#if defined(LIBAEC_FFT_SSE)
  const __m128 halves = _mm_set1_ps(0.5f);
  const __m128 scales = _mm_set1_ps(scale);
  for (; k + 4 <= half; k += 4) {
    const __m128 v0 = _mm_loadu_ps(packed + 2 * k);
    const __m128 v1 = _mm_loadu_ps(packed + 2 * k + 4);
    const __m128 a = _mm_mul_ps(_mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0)), halves);
    const __m128 b = _mm_mul_ps(_mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1)), halves);
    const __m128 difference = _mm_mul_ps(_mm_sub_ps(a, b), scales);
    // The sums go upwards from k and the differences downwards from n - k, so the differences are
    // reversed before they are stored. The two ranges meet on either side of out[half], which was
    // set above.
    _mm_storeu_ps(out + k, _mm_mul_ps(_mm_add_ps(a, b), scales));
    _mm_storeu_ps(out + n - k - 3,
                  _mm_shuffle_ps(difference, difference, _MM_SHUFFLE(0, 1, 2, 3)));
  }
#endif
  for (; k < half; ++k) {
    const float a = packed[2 * k] * 0.5f;
    const float b = packed[2 * k + 1] * 0.5f;
    out[k] = (a + b) * scale;
    out[n - k] = (a - b) * scale;
  }
}

}  // extern "C"
