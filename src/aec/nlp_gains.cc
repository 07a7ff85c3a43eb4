// Per-frame steps of the non-linear processor: smoothed spectra and coherences, raw suppression
// gains with their level trackers, gain shaping by mode, band-wise extra suppression and comfort
// noise.

#include <math.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>

#include "aec/core.h"
#include "aec/cpu_features.h"
#include "aec/float_ops.h"
#include "aec/echo_filter.h"
#include "aec/nlp.h"

namespace {

// Turns one frame's near-end, error and far-end spectra into a gain per bin, then fills what the
// gains remove with noise. libaec_nlp_coherence updates the smoothed spectra in core->nlp and
// resets the trackers when the bin count changes, so it has to run before libaec_nlp_suppression,
// which makes the raw gains and leaves fb_gain and overdrive for libaec_nlp_shape_gains. The band
// step then lowers the gains further, and the noise step reads them to decide how much noise each
// bin gets. The wide-register helpers handle whole groups of bins and return the first bin left,
// from which the plain loops go on.
constexpr float kSmooth = 0.93f;
// The two weights add up to 1, so a steady power settles at its own value. A smoothed power of 1
// that meets a new power of 101 becomes 0.93 + 7.07 = 8, and after ten frames an old value still
// counts for about 0.48.
constexpr float kUpdate = 0.07f;
constexpr double kPi = 3.141592653589793;

// One seed for every core of the process, advanced once per comfort-noise frame.
std::atomic<uint32_t> g_noise_seed{1};

// Multiplicative generator modulo the prime 2^31 - 1. A nonzero seed can never become 0, and from
// the start value 1 it gives 48271 and then 182605794.
uint32_t nextSeed() {
  uint32_t seed = g_noise_seed.load(std::memory_order_relaxed);
  uint32_t next;
  // When another core advances the seed first, the exchange fails and reloads seed, so the step is
  // computed again from the new value and no two frames take the same step. Relaxed order is
  // enough because the seed guards no other data.
  do {
    // The product is formed in 64 bits, since a 31-bit seed times 48271 does not fit in 32.
    next = static_cast<uint32_t>(static_cast<uint64_t>(seed) * 48271u % 2147483647u);
  } while (!g_noise_seed.compare_exchange_weak(seed, next, std::memory_order_relaxed));
  return next;
}

// Band edges (22 per row) of the band suppression.
const int16_t kBandRows[10][22] = {
    {0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 5, 5, 6, 8, 9, 10, 12, 15, 17, 21, 26, 32},                // A
    {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 13, 16, 18, 21, 25, 30, 35, 43, 52, 64},           // B
    {0, 1, 3, 4, 6, 8, 10, 12, 14, 17, 20, 23, 27, 32, 37, 43, 51, 60, 71, 86, 105, 128},     // C
    {0, 3, 6, 9, 12, 16, 20, 24, 29, 34, 41, 47, 55, 64, 75, 87, 102, 121, 143, 173, 210, 256},
    {0, 6, 12, 19, 25, 32, 40, 49, 59, 69, 82, 95, 111, 129, 150, 175, 205, 242, 287, 346, 420,
     512},                                                                                    // E
    {0, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 4, 5, 6, 7, 8, 10, 11, 14, 17, 21},                  // F
    {0, 0, 1, 1, 2, 2, 3, 4, 4, 5, 6, 7, 9, 10, 12, 14, 17, 20, 23, 28, 35, 42},              // G
    {0, 1, 2, 3, 4, 5, 6, 8, 9, 11, 13, 15, 18, 21, 25, 29, 34, 40, 47, 57, 70, 85},          // H
    {0, 2, 4, 6, 8, 10, 13, 16, 19, 23, 27, 31, 37, 43, 50, 58, 68, 80, 95, 115, 140, 170},   // I
    {0, 4, 8, 12, 17, 21, 27, 32, 39, 46, 54, 63, 74, 86, 100, 117, 137, 161, 191, 230, 280, 341},
};
// Indices into kBandRows; their order has to follow the order of its rows.
enum { kA, kB, kC, kD, kE, kF, kG, kH, kI, kJ };

// Picks the 22 edges by rate and frame length so that the last edge lies at or just below 8 kHz:
// 16000 Hz with a frame of 128 gives row kB, whose edge 64 times 125 Hz is 8000, and 48000 Hz
// gives kF, where 21 times 375 Hz is 7875. A frame length outside the four listed gets the row of
// 512.
const int16_t* bandRow(int32_t rate, int32_t frame) {
  const int32_t column = frame == 128 ? 0 : frame == 256 ? 1 : frame == 512 ? 2 : frame == 1024 ? 3 : 4;
  static const int8_t kChoice[4][5] = {
      {kB, kC, kD, kE, kD}, {kG, kH, kI, kJ, kI}, {kA, kB, kC, kD, kC}, {kF, kG, kH, kI, kH}};
  int32_t r;
  switch (rate) {
    case 16000: r = 0; break;
    case 24000: r = 1; break;
    case 32000: r = 2; break;
    case 48000: r = 3; break;
    // A rate outside the four gets this row whatever the frame length; the caller has to limit the
    // edges to its own bin count.
    default: return kBandRows[kD];
  }
  return kBandRows[kChoice[r][column]];
}

// The result is always positive, because each candidate is taken only when above 0 and the last
// resort is a constant. Callers divide by it without a check of their own.
int32_t coreRate(const libaec_core* core) {
  if (core->aec_rate_hz > 0) return core->aec_rate_hz;
  if (core->sample_rate_hz > 0) return core->sample_rate_hz;
  return 16000;
}

// Tables of the percent mapping: log10 of 0.01..1.00 and 10^(j/100 - 4), the last two entries 1.
struct ShapeTables {
  // Indexed by whole percent: entry 50 holds log10(0.5), about -0.301. Entry 0 is a placeholder,
  // as the mapping sets gains of 0 percent to 0 without using the logarithm.
  float log_percent[101];
  // Steps of a hundredth of a decade from 10^-4 at entry 0 to 1 at entry 400.
  float power[402];
  ShapeTables() {
    log_percent[0] = 0.0f;
    for (int32_t q = 1; q <= 100; ++q) log_percent[q] = static_cast<float>(log10(q / 100.0));
    for (int32_t j = 0; j < 402; ++j) power[j] = j >= 400 ? 1.0f : static_cast<float>(pow(10.0, j / 100.0 - 4.0));
  }
};
// The function-local static is built once, on the first call, and the language makes that safe
// when several cores arrive together.
const ShapeTables& shapeTables() {
  static const ShapeTables tables;
  return tables;
}

// Exponent curve 1 + sqrt(i / (M - 1)) and weight curve 0.1 + 0.3 sqrt((i - 1)/(M - 2)).
float exponentCurve(int32_t i, int32_t m) {
  // Runs from 1 at bin 0 to 2 at the last bin, so higher bins are suppressed harder. With 65 bins,
  // bin 16 gets 1 + sqrt(16/64) = 1.5. A single bin would divide by zero and takes 1 instead.
  return m > 1 ? 1.0f + sqrtf(static_cast<float>(i) / static_cast<float>(m - 1)) : 1.0f;
}
// Share of fb_gain mixed into a gain in modes 3 and 4: nothing at bin 0, 0.1 at bin 1, rising to
// 0.4 at the last bin. The case of two bins or fewer is split off because m - 2 would be zero.
float weightCurve(int32_t i, int32_t m) {
  if (i == 0) return 0.0f;
  if (m <= 2) return 0.1f;
  return 0.1f + 0.3f * sqrtf(static_cast<float>(i - 1) / static_cast<float>(m - 2));
}

// The speech countdown is lowered on each band-suppression frame and goes on below zero; stopping
// at INT32_MIN avoids signed overflow, which is undefined.
int32_t saturatingDecrement(int32_t v) { return v == INT32_MIN ? v : v - 1; }

#if defined(LIBAEC_X86_DISPATCH)
// smoothPower's arithmetic eight bins at a time; returns the first bin it left.
__attribute__((target("avx"))) int32_t smoothPowerAvx(const float* psd, const float* re,
                                                      const float* im, float* out, int32_t m) {
  const __m256 smooth = _mm256_set1_ps(kSmooth);
  const __m256 update = _mm256_set1_ps(kUpdate);
  int32_t k = 0;
  // Stops when fewer than eight bins remain: for m = 65 it covers bins 0..63 and returns 64, and
  // the caller's loop does the last one.
  for (; k + 8 <= m; k += 8) {
    const __m256 r = _mm256_loadu_ps(re + k);
    const __m256 i = _mm256_loadu_ps(im + k);
    const __m256 power = _mm256_add_ps(_mm256_mul_ps(r, r), _mm256_mul_ps(i, i));
    // The old power of a group is loaded before the group is stored, which is what allows out and
    // psd to be the same array.
    _mm256_storeu_ps(out + k, _mm256_add_ps(_mm256_mul_ps(smooth, _mm256_loadu_ps(psd + k)),
                                            _mm256_mul_ps(update, power)));
  }
  return k;
}

// bandTerms' arithmetic eight bins at a time from `first`; returns the first bin it left.
__attribute__((target("avx"))) int32_t bandTermsAvx(const float* near_re, const float* near_im,
                                                    const float* error_re, const float* error_im,
                                                    const float* gains, int32_t first, int32_t end,
                                                    float* near_term, float* error_term) {
  int32_t k = first;
  for (; k + 8 <= end; k += 8) {
    const __m256 dr = _mm256_loadu_ps(near_re + k);
    const __m256 di = _mm256_loadu_ps(near_im + k);
    const __m256 er = _mm256_loadu_ps(error_re + k);
    const __m256 ei = _mm256_loadu_ps(error_im + k);
    const __m256 g = _mm256_loadu_ps(gains + k);
    _mm256_storeu_ps(near_term + k, _mm256_add_ps(_mm256_mul_ps(dr, dr), _mm256_mul_ps(di, di)));
    const __m256 error_power = _mm256_add_ps(_mm256_mul_ps(er, er), _mm256_mul_ps(ei, ei));
    // The gain is applied in two separate multiplications, in the same order as the scalar loop,
    // so that rounding follows the same steps.
    _mm256_storeu_ps(error_term + k, _mm256_mul_ps(_mm256_mul_ps(error_power, g), g));
  }
  return k;
}
#endif

// out[k] = kSmooth * psd[k] + kUpdate * |re[k] + i im[k]|^2 (out may be psd).
void smoothPower(const float* psd, const float* re, const float* im, float* out, int32_t m) {
  int32_t k = 0;
#if defined(LIBAEC_X86_DISPATCH)
  // The helper is compiled for AVX whatever the rest of the build targets, so the processor has to
  // be asked at run time before it is called.
  if (libaec_cpu_has_avx()) k = smoothPowerAvx(psd, re, im, out, m);
#endif
  for (; k < m; ++k) out[k] = kSmooth * psd[k] + kUpdate * (re[k] * re[k] + im[k] * im[k]);
}

// The terms the band suppression sums for bins first..end-1: the near-end power, and the error
// power times the gain twice.
void bandTerms(const float* near_re, const float* near_im, const float* error_re,
               const float* error_im, const float* gains, int32_t first, int32_t end,
               float* near_term, float* error_term) {
  int32_t k = first;
#if defined(LIBAEC_X86_DISPATCH)
  if (libaec_cpu_has_avx()) {
    k = bandTermsAvx(near_re, near_im, error_re, error_im, gains, first, end, near_term,
                     error_term);
  }
#endif
  // Entries outside first..end-1 are left unwritten; the caller's arrays are uninitialised there
  // and must not be read. An empty range writes nothing.
  for (; k < end; ++k) {
    near_term[k] = near_re[k] * near_re[k] + near_im[k] * near_im[k];
    error_term[k] = (error_re[k] * error_re[k] + error_im[k] * error_im[k]) * gains[k] * gains[k];
  }
}

// gains[k] *= factor for first <= k < end.
void scaleGains(float* gains, int32_t first, int32_t end, float factor) {
  // A range with end at or below first changes nothing, which the band suppression relies on for
  // empty bands and for bands beyond the last bin.
  int32_t k = first;
#if defined(__SSE2__)
  const __m128 f = _mm_set1_ps(factor);
  for (; k + 4 <= end; k += 4) _mm_storeu_ps(gains + k, _mm_mul_ps(_mm_loadu_ps(gains + k), f));
#endif
  for (; k < end; ++k) gains[k] *= factor;
}

#if defined(LIBAEC_X86_DISPATCH)
// Limits both the stack buffer and the number of comparisons, which grows with the square of the
// length. It must stay a multiple of 8, because the last group is padded up to eight lanes: 125
// values write entries 125..127 as well.
constexpr int32_t kRankedMax = 128;

// The values of ranks `low` and `high` (0-based, ascending) among x[0..len), len <= kRankedMax,
// without NaNs or -0 (so that equal values are the same value). The value of rank r is the largest
// x[i] with at most r values below it; the counts are made eight candidates at a time.
__attribute__((target("avx2"))) void twoRanksAvx2(const float* x, int32_t len, int32_t low,
                                                  int32_t high, float* at_low, float* at_high) {
  // A copy, because the padding writes past len and the input is const. The alignment is required
  // by the aligned load below.
  alignas(32) float candidates[kRankedMax];
  memcpy(candidates, x, sizeof(float) * len);
  const __m256 lowest = _mm256_set1_ps(-INFINITY);
  __m256 best_low = lowest;
  __m256 best_high = lowest;
  const __m256i low_rank = _mm256_set1_epi32(low);
  const __m256i high_rank = _mm256_set1_epi32(high);
  for (int32_t c = 0; c < len; c += 8) {
    const int32_t lanes = std::min<int32_t>(8, len - c);
    for (int32_t l = lanes; l < 8; ++l) candidates[c + l] = x[0];
    const __m256 v = _mm256_load_ps(candidates + c);
    __m256i below = _mm256_setzero_si256();
    // Each value is compared with eight candidates at once. For 0.2, 0.5, 0.5, 0.9 the counts of
    // smaller values are 0, 1, 1 and 3; rank 2 accepts counts up to 2, and the largest accepted
    // value is 0.5, as in the sorted list.
    for (int32_t j = 0; j < len; ++j) {
      const __m256 less = _mm256_cmp_ps(_mm256_set1_ps(x[j]), v, _CMP_LT_OQ);
      // A true compare is all ones, which is -1 as an integer, so subtracting it raises the count
      // by one.
      below = _mm256_sub_epi32(below, _mm256_castps_si256(less));
    }
    // A padded lane repeats x[0], which is a value of the set, so it changes no maximum.
    const __m256 in_low = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_add_epi32(low_rank,
                                                                 _mm256_set1_epi32(1)), below));
    // The integer compare offers greater-than, so "at most high values below" is written as high +
    // 1 > below.
    const __m256 in_high = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_add_epi32(high_rank,
                                                                  _mm256_set1_epi32(1)), below));
    // Lanes with too many smaller values are replaced by minus infinity and so cannot raise the
    // maximum.
    best_low = _mm256_max_ps(best_low, _mm256_blendv_ps(lowest, v, in_low));
    best_high = _mm256_max_ps(best_high, _mm256_blendv_ps(lowest, v, in_high));
  }
  alignas(32) float lows[8];
  alignas(32) float highs[8];
  _mm256_store_ps(lows, best_low);
  _mm256_store_ps(highs, best_high);
  float l = lows[0];
  float h = highs[0];
  // The best candidates are still spread over eight lanes; their overall maximum is the value of
  // the wanted rank.
  for (int32_t i = 1; i < 8; ++i) {
    l = lows[i] > l ? lows[i] : l;
    h = highs[i] > h ? highs[i] : h;
  }
  *at_low = l;
  *at_high = h;
}
#endif

// cos and sin of 2 pi phase / 100 for the phase indices 0..100.
struct PhaseTable {
  // Index 25 is a quarter turn, with cosine near 0 and sine 1. Index 100 is a full turn, which is
  // why there are 101 entries and not 100.
  float cos_values[101];
  float sin_values[101];
  PhaseTable() {
    for (int32_t p = 0; p <= 100; ++p) {
      const float angle = static_cast<float>(2.0 * kPi * p / 100.0);
      cos_values[p] = cosf(angle);
      sin_values[p] = sinf(angle);
    }
  }
};
// Built during static initialisation, so the noise step reads it without a first-use check.
const PhaseTable kPhases;

#if defined(LIBAEC_X86_DISPATCH)
// Lanes of `yes` where the compare mask is set, else of `no`. Written with bitwise operations: the
// compiler turns a blend of a fresh compare into branches per lane.
__attribute__((target("avx"))) inline __m256 selectPs(__m256 mask, __m256 yes, __m256 no) {
  // Each bit is chosen on its own, so every lane of the mask has to be all ones or all zeros, as
  // the compare instructions deliver it.
  return _mm256_or_ps(_mm256_and_ps(mask, yes), _mm256_andnot_ps(mask, no));
}

// gains[k] = min(coh_de[k], 1 - coh_xd[k]) as libaec_minf gives it (a NaN on one side gives the
// other), eight bins at a time; returns the first bin it left.
__attribute__((target("avx"))) int32_t rawGainsAvx(const float* coh_de, const float* coh_xd,
                                                  float* gains, int32_t m) {
  const __m256 one = _mm256_set1_ps(1.0f);
  int32_t k = 0;
  for (; k + 8 <= m; k += 8) {
    const __m256 a = _mm256_loadu_ps(coh_de + k);
    const __m256 b = _mm256_sub_ps(one, _mm256_loadu_ps(coh_xd + k));
    const __m256 smaller = _mm256_min_ps(a, b);
    // The minimum instruction returns its second operand when either is a NaN. That already gives
    // b for a NaN in a; for a NaN in b the result has to be replaced by a.
    _mm256_storeu_ps(gains + k, selectPs(_mm256_cmp_ps(b, b, _CMP_UNORD_Q), a, smaller));
  }
  return k;
}

// std::clamp(gains[k], 0, 1) eight bins at a time (a NaN stays); returns the first bin it left.
__attribute__((target("avx"))) int32_t clampGainsAvx(float* gains, int32_t m) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0f);
  int32_t k = 0;
  for (; k + 8 <= m; k += 8) {
    const __m256 g = _mm256_loadu_ps(gains + k);
    // Both compares are false for a NaN, so it passes through unchanged, just as std::clamp leaves
    // it.
    __m256 clamped = selectPs(_mm256_cmp_ps(one, g, _CMP_LT_OQ), one, g);
    clamped = selectPs(_mm256_cmp_ps(g, zero, _CMP_LT_OQ), zero, clamped);
    _mm256_storeu_ps(gains + k, clamped);
  }
  return k;
}

// The coherence loop's four-bin arithmetic eight bins at a time; returns the first bin it left.
__attribute__((target("avx"))) int32_t coherenceBinsAvx(
    libaec_nlp* s, const float* near_re, const float* near_im, float* error_re, float* error_im,
    const float* far_re, const float* far_im, const float* e_tmp, float far_floor, bool diverged,
    float* coh_de, float* coh_xd, int32_t m) {
  const __m256 smooth = _mm256_set1_ps(kSmooth);
  const __m256 update = _mm256_set1_ps(kUpdate);
  const __m256 floor = _mm256_set1_ps(far_floor);
  const __m256 tiny = _mm256_set1_ps(0.000001f);
  int32_t k = 0;
  for (; k + 8 <= m; k += 8) {
    const __m256 dr = _mm256_loadu_ps(near_re + k);
    const __m256 di = _mm256_loadu_ps(near_im + k);
    const __m256 er0 = _mm256_loadu_ps(error_re + k);
    const __m256 ei0 = _mm256_loadu_ps(error_im + k);
    const __m256 near_pow = _mm256_add_ps(_mm256_mul_ps(dr, dr), _mm256_mul_ps(di, di));
    const __m256 error_pow = _mm256_add_ps(_mm256_mul_ps(er0, er0), _mm256_mul_ps(ei0, ei0));
    const __m256 louder = _mm256_cmp_ps(near_pow, error_pow, _CMP_LT_OS);
    const __m256 er = _mm256_or_ps(_mm256_and_ps(louder, dr), _mm256_andnot_ps(louder, er0));
    const __m256 ei = _mm256_or_ps(_mm256_and_ps(louder, di), _mm256_andnot_ps(louder, ei0));
    // The replacement goes back into the caller's error spectrum, so whatever uses that spectrum
    // afterwards works on the quieter of the two signals in each bin.
    _mm256_storeu_ps(error_re + k, er);
    _mm256_storeu_ps(error_im + k, ei);
    const __m256 xr = _mm256_loadu_ps(far_re + k);
    const __m256 xi = _mm256_loadu_ps(far_im + k);
    const __m256 error_now = _mm256_add_ps(_mm256_mul_ps(er, er), _mm256_mul_ps(ei, ei));
    const __m256 pe =
        diverged ? _mm256_add_ps(_mm256_mul_ps(smooth, _mm256_loadu_ps(s->psd_error + k)),
                                 _mm256_mul_ps(update, error_now))
                 : _mm256_loadu_ps(e_tmp + k);
    _mm256_storeu_ps(s->psd_error + k, pe);
    const __m256 far_now = _mm256_add_ps(_mm256_mul_ps(xr, xr), _mm256_mul_ps(xi, xi));
    const __m256 pf = _mm256_add_ps(_mm256_mul_ps(smooth, _mm256_loadu_ps(s->psd_far + k)),
                                    _mm256_mul_ps(update, _mm256_max_ps(far_now, floor)));
    _mm256_storeu_ps(s->psd_far + k, pf);
    const __m256 c0 = _mm256_add_ps(
        _mm256_mul_ps(smooth, _mm256_loadu_ps(s->csd_near_error[0] + k)),
        _mm256_mul_ps(update, _mm256_add_ps(_mm256_mul_ps(er, dr), _mm256_mul_ps(di, ei))));
    const __m256 c1 = _mm256_add_ps(
        _mm256_mul_ps(smooth, _mm256_loadu_ps(s->csd_near_error[1] + k)),
        _mm256_mul_ps(update, _mm256_sub_ps(_mm256_mul_ps(ei, dr), _mm256_mul_ps(er, di))));
    const __m256 f0 = _mm256_add_ps(
        _mm256_mul_ps(smooth, _mm256_loadu_ps(s->csd_far_near[0] + k)),
        _mm256_mul_ps(update, _mm256_add_ps(_mm256_mul_ps(xr, dr), _mm256_mul_ps(xi, di))));
    const __m256 f1 = _mm256_add_ps(
        _mm256_mul_ps(smooth, _mm256_loadu_ps(s->csd_far_near[1] + k)),
        _mm256_mul_ps(update, _mm256_sub_ps(_mm256_mul_ps(xi, dr), _mm256_mul_ps(xr, di))));
    _mm256_storeu_ps(s->csd_near_error[0] + k, c0);
    _mm256_storeu_ps(s->csd_near_error[1] + k, c1);
    _mm256_storeu_ps(s->csd_far_near[0] + k, f0);
    _mm256_storeu_ps(s->csd_far_near[1] + k, f1);
    // psd_near was already advanced for this frame by smoothPower, so it is read here and must not
    // be smoothed a second time.
    const __m256 pn = _mm256_loadu_ps(s->psd_near + k);
    const __m256 cde = _mm256_add_ps(_mm256_mul_ps(c0, c0), _mm256_mul_ps(c1, c1));
    const __m256 cxd = _mm256_add_ps(_mm256_mul_ps(f0, f0), _mm256_mul_ps(f1, f1));
    _mm256_storeu_ps(coh_de + k, _mm256_div_ps(cde, _mm256_add_ps(_mm256_mul_ps(pe, pn), tiny)));
    _mm256_storeu_ps(coh_xd + k, _mm256_div_ps(cxd, _mm256_add_ps(_mm256_mul_ps(pn, pf), tiny)));
  }
  return k;
}

// The percent mapping of modes 1 and 2 eight bins at a time; returns the first bin it left. A
// group with a value of 2^31 or more percent in size stops it, where the conversion would differ
// from the C library's rounding to a long.
__attribute__((target("avx2"))) int32_t shapePercentAvx2(const ShapeTables& t, const float* curve,
                                                        float* gains, int32_t m) {
  const __m256 hundred = _mm256_set1_ps(100.0f);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 offset = _mm256_set1_ps(400.0f);
  const __m256 limit = _mm256_set1_ps(2147483648.0f);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i percent = _mm256_set1_epi32(100);
  const __m256i top = _mm256_set1_epi32(401);
  int32_t i = 0;
  for (; i + 8 <= m; i += 8) {
    const __m256 x = _mm256_mul_ps(hundred, _mm256_loadu_ps(gains + i));
    // After the break the scalar loop takes this group and everything behind it, since the
    // returned index is that of the group's first bin.
    if (_mm256_movemask_ps(_mm256_cmp_ps(_mm256_and_ps(x, magnitude), limit, _CMP_GE_OQ)) != 0) {
      break;
    }
    // This conversion rounds by the current rounding mode, as lrintf does, while the one for k
    // below truncates, as the scalar cast does.
    const __m256i q = _mm256_cvtps_epi32(x);
    // The percent is limited to 0..100 only to keep the gather inside the table. Lanes that were
    // outside get their real result, 0 or 1, from the two blends below, which test the unlimited
    // q.
    const __m256 log_percent = _mm256_i32gather_ps(
        t.log_percent, _mm256_min_epi32(_mm256_max_epi32(q, zero), percent), sizeof(float));
    const __m256 v = _mm256_add_ps(
        _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(curve + i), log_percent),
                                    hundred),
                      half),
        offset);
    const __m256i k = _mm256_min_epi32(_mm256_max_epi32(_mm256_cvttps_epi32(v), zero), top);
    __m256 shaped = _mm256_i32gather_ps(t.power, k, sizeof(float));
    shaped = _mm256_blendv_ps(shaped, _mm256_setzero_ps(),
                              _mm256_castsi256_ps(_mm256_cmpgt_epi32(one, q)));
    shaped = _mm256_blendv_ps(shaped, _mm256_set1_ps(1.0f),
                              _mm256_castsi256_ps(_mm256_cmpgt_epi32(q, percent)));
    _mm256_storeu_ps(gains + i, shaped);
  }
  return i;
}

// The noise of bins k = 1..end-1 eight at a time (the frame a power of two 2^shift and every
// k * rate / 2^shift below 2^20, so that the division by 125 is exact in float); returns the first
// bin it left.
__attribute__((target("avx2"))) int32_t noiseBinsAvx2(const libaec_nlp* s, const float* noise_psd,
                                                     int32_t m, int32_t rate, int32_t shift,
                                                     int32_t offset, int32_t end,
                                                     float* noise_re, float* noise_im) {
  const __m256i rates = _mm256_set1_epi32(rate);
  const __m256i last = _mm256_set1_epi32(m - 1);
  const __m256i lowest = _mm256_set1_epi32(125);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256 per_index = _mm256_set1_ps(125.0f);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 two = _mm256_set1_ps(2.0f);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m128i shifts = _mm_cvtsi32_si128(shift);
  int32_t k = 1;
  for (; k + 8 <= end; k += 8) {
    const __m256i bins = _mm256_add_epi32(_mm256_set1_epi32(k), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i f = _mm256_srl_epi32(_mm256_mullo_epi32(bins, rates), shifts);
    const __m256i divided = _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(f), per_index));
    const __m256i index =
        _mm256_blendv_epi8(one, divided, _mm256_cmpgt_epi32(f, _mm256_sub_epi32(lowest, one)));
    const __m256i inside = _mm256_cmpgt_epi32(_mm256_set1_epi32(m), index);
    // The gather reads all eight lanes, so an index past the last bin is first pulled back to m -
    // 1 and its value is then masked to 0, matching the scalar loop's zero noise there.
    const __m256 psd =
        _mm256_i32gather_ps(noise_psd, _mm256_min_epi32(index, last), sizeof(float));
    const __m256 lambda = _mm256_and_ps(_mm256_max_ps(psd, zero), _mm256_castsi256_ps(inside));
    const __m256 amplitude = _mm256_mul_ps(two, _mm256_sqrt_ps(lambda));
    // Bin k uses phase entry k - 1 after the offset. As the tables hold the phases twice, eight
    // entries can be read from here without wrapping at 1024.
    const int32_t j = offset + k - 1;
    _mm256_storeu_ps(noise_re + k, _mm256_mul_ps(amplitude, _mm256_loadu_ps(s->noise_cos + j)));
    _mm256_storeu_ps(noise_im + k, _mm256_mul_ps(_mm256_xor_ps(amplitude, sign),
                                                 _mm256_loadu_ps(s->noise_sin + j)));
  }
  return k;
}
#endif

}  // namespace

extern "C" {

void libaec_nlp_reset_noise_seed(void) { g_noise_seed.store(1, std::memory_order_relaxed); }

// An explicit nlp_mode outside 0..4 counts as 2, and a null core gives 0.
int32_t libaec_nlp_mode(libaec_core* core) {
  if (core == nullptr) return 0;
  const int32_t mode = core->cfg.nlp_mode;
  if (mode != -1) return mode >= 0 && mode <= 4 ? mode : 2;
  static const int8_t kPreset[11] = {0, 1, 2, 3, 3, 0, 6, 7, 8, 9, 0};
  const int32_t device = core->cfg.device_type;
  const int32_t entry = device >= 0 && device <= 10 ? kPreset[device] : 3;
  // Automatic choice yields just 1 or 2: device 0 has entry 0 and gives mode 1, device 1 has entry
  // 1 and gives mode 2, and a device outside 0..10 takes entry 3 and gives 2. Modes 0, 3 and 4
  // therefore need an explicit nlp_mode.
  return entry == 0 || entry == 2 ? 1 : 2;
}

int32_t libaec_nlp_frame_stats(int32_t count) { return count; }

// Works in two passes: the first smooths the near and error powers over all bins to decide whether
// the filter has diverged, the second uses that decision per bin. On bad arguments it returns with
// outputs and state untouched.
void libaec_nlp_coherence(libaec_core* core, const float* near_re, const float* near_im,
                          float* error_re, float* error_im, const float* far_re,
                          const float* far_im, float* coh_de, float* coh_xd, int32_t m) {
  if (core == nullptr || core->nlp == nullptr || near_re == nullptr || near_im == nullptr ||
      error_re == nullptr || error_im == nullptr || far_re == nullptr || far_im == nullptr ||
      coh_de == nullptr || coh_xd == nullptr || m < 1 || m > LIBAEC_NLP_BINS) {
    return;
  }
  libaec_nlp* s = core->nlp;
  // Averages kept for another bin count describe other frequencies, so history and trackers start
  // over. Near and far powers start at 1 and the cross terms at 0, which makes the first
  // coherences small instead of undefined.
  if (m != s->psd_bins) {
    for (int32_t k = 0; k < LIBAEC_NLP_BINS; ++k) {
      s->psd_near[k] = 1.0f;
      s->psd_far[k] = 1.0f;
    }
    memset(s->psd_error, 0, sizeof(s->psd_error));
    memset(s->csd_near_error, 0, sizeof(s->csd_near_error));
    memset(s->csd_far_near, 0, sizeof(s->csd_far_near));
    memset(s->noise_psd, 0, sizeof(s->noise_psd));
    s->diverged = 0;
    s->near_state = 0;
    s->new_min = 0;
    s->min_count = 0;
    s->fb_gain = 0.0f;
    s->fb_min = s->fb_local_min = s->xd_avg_min = 1.0f;
    s->overdrive_target = s->overdrive = 2.0f;
    s->psd_bins = m;
  }
  const bool quiet = s->speech_prob < 0.005f;
  const int32_t frame = core->nlp_frame;
  // Least far-end power a bin is credited with. It grows with the square of the frame length: 15
  // for 128, 60 for 256, 960 for 1024. With a nearly silent far end it keeps psd_far up and so
  // keeps coh_xd low.
  float far_floor = 15.0f;
  if (frame == 128 || frame == 256 || frame == 512 || frame == 1024) {
    const float r = static_cast<float>(frame) / 128.0f;
    far_floor = 15.0f * r * r;
  }
  float e_tmp[LIBAEC_NLP_BINS];
  float sum_d = 0.0f;
  float sum_e = 0.0f;
  // The smoothed spectra bin by bin, then their sums in bin order.
  smoothPower(s->psd_near, near_re, near_im, s->psd_near, m);
  // Goes to a temporary because psd_error must keep its old value until the divergence decision is
  // made; a diverged frame smooths again from that old value.
  smoothPower(s->psd_error, error_re, error_im, e_tmp, m);
  for (int32_t k = 0; k < m; ++k) {
    sum_d += s->psd_near[k];
    sum_e += e_tmp[k];
  }
  // Two thresholds stop the flag from flickering. With an error sum of 100 it is set when the near
  // sum is 99, stays set at 103 and is cleared at 106.
  if (s->diverged == 1 && sum_d > 1.05f * sum_e) s->diverged = 0;
  if (sum_e > sum_d) s->diverged = 1;

  const float* near_power = libaec_filter_near_power(core);
  // Per bin: the error is replaced by the near end where it is louder, then the smoothed spectra
  // and the two coherences.
  const auto bin = [&](int32_t k) {
    const float near_pow = near_re[k] * near_re[k] + near_im[k] * near_im[k];
    const float error_pow = error_re[k] * error_re[k] + error_im[k] * error_im[k];
    if (near_pow < error_pow) {
      error_re[k] = near_re[k];
      error_im[k] = near_im[k];
    }
    const float er = error_re[k];
    const float ei = error_im[k];
    const float dr = near_re[k];
    const float di = near_im[k];
    const float xr = far_re[k];
    const float xi = far_im[k];
    // When diverged, the average takes in the error after the replacement above. Otherwise e_tmp
    // is used, which was smoothed from the error as it came in.
    s->psd_error[k] =
        s->diverged ? kSmooth * s->psd_error[k] + kUpdate * (er * er + ei * ei) : e_tmp[k];
    s->psd_far[k] =
        kSmooth * s->psd_far[k] + kUpdate * libaec_maxf(xr * xr + xi * xi, far_floor);
    // Real part of the error times the conjugate of the near end; the next line is the imaginary
    // part. The far-end pair below follows the same pattern.
    s->csd_near_error[0][k] = kSmooth * s->csd_near_error[0][k] + kUpdate * (er * dr + di * ei);
    s->csd_near_error[1][k] = kSmooth * s->csd_near_error[1][k] + kUpdate * (ei * dr - er * di);
    s->csd_far_near[0][k] = kSmooth * s->csd_far_near[0][k] + kUpdate * (xr * dr + xi * di);
    s->csd_far_near[1][k] = kSmooth * s->csd_far_near[1][k] + kUpdate * (xi * dr - xr * di);
    const float cde = s->csd_near_error[0][k] * s->csd_near_error[0][k] +
                      s->csd_near_error[1][k] * s->csd_near_error[1][k];
    const float cxd = s->csd_far_near[0][k] * s->csd_far_near[0][k] +
                      s->csd_far_near[1][k] * s->csd_far_near[1][k];
    // Measures how steadily the two spectra keep the same relation, not their level. For a steady
    // near bin (3, 4) and error (1.5, 2) the cross term is 12.5 and the powers are 25 and 6.25, so
    // 156.25 / 156.25 gives 1. The small constant prevents 0 / 0.
    coh_de[k] = cde / (s->psd_error[k] * s->psd_near[k] + 0.000001f);
    coh_xd[k] = cxd / (s->psd_near[k] * s->psd_far[k] + 0.000001f);
  };
  int32_t k = 0;
#if defined(LIBAEC_X86_DISPATCH)
  if (libaec_cpu_has_avx()) {
    k = coherenceBinsAvx(s, near_re, near_im, error_re, error_im, far_re, far_im, e_tmp, far_floor,
                         s->diverged != 0, coh_de, coh_xd, m);
  }
#endif
#if defined(__SSE2__)
  {
    // The same operations on four bins at a time. maxps with the (never NaN) floor second gives
    // what fmaxf gives.
    const __m128 smooth = _mm_set1_ps(kSmooth);
    const __m128 update = _mm_set1_ps(kUpdate);
    const __m128 floor = _mm_set1_ps(far_floor);
    const __m128 tiny = _mm_set1_ps(0.000001f);
    const bool diverged = s->diverged != 0;
    // Picks up where the AVX helper stopped, or at bin 0 without it. For m = 70 that helper covers
    // 0..63, this loop 64..67 and the scalar code 68 and 69.
    for (; k + 4 <= m; k += 4) {
      const __m128 dr = _mm_loadu_ps(near_re + k);
      const __m128 di = _mm_loadu_ps(near_im + k);
      const __m128 er0 = _mm_loadu_ps(error_re + k);
      const __m128 ei0 = _mm_loadu_ps(error_im + k);
      const __m128 near_pow = _mm_add_ps(_mm_mul_ps(dr, dr), _mm_mul_ps(di, di));
      const __m128 error_pow = _mm_add_ps(_mm_mul_ps(er0, er0), _mm_mul_ps(ei0, ei0));
      const __m128 louder = _mm_cmplt_ps(near_pow, error_pow);
      const __m128 er = _mm_or_ps(_mm_and_ps(louder, dr), _mm_andnot_ps(louder, er0));
      const __m128 ei = _mm_or_ps(_mm_and_ps(louder, di), _mm_andnot_ps(louder, ei0));
      _mm_storeu_ps(error_re + k, er);
      _mm_storeu_ps(error_im + k, ei);
      const __m128 xr = _mm_loadu_ps(far_re + k);
      const __m128 xi = _mm_loadu_ps(far_im + k);
      const __m128 error_now = _mm_add_ps(_mm_mul_ps(er, er), _mm_mul_ps(ei, ei));
      const __m128 pe = diverged ? _mm_add_ps(_mm_mul_ps(smooth, _mm_loadu_ps(s->psd_error + k)),
                                              _mm_mul_ps(update, error_now))
                                 : _mm_loadu_ps(e_tmp + k);
      _mm_storeu_ps(s->psd_error + k, pe);
      const __m128 far_now = _mm_add_ps(_mm_mul_ps(xr, xr), _mm_mul_ps(xi, xi));
      const __m128 pf = _mm_add_ps(_mm_mul_ps(smooth, _mm_loadu_ps(s->psd_far + k)),
                                   _mm_mul_ps(update, _mm_max_ps(far_now, floor)));
      _mm_storeu_ps(s->psd_far + k, pf);
      const __m128 c0 = _mm_add_ps(
          _mm_mul_ps(smooth, _mm_loadu_ps(s->csd_near_error[0] + k)),
          _mm_mul_ps(update, _mm_add_ps(_mm_mul_ps(er, dr), _mm_mul_ps(di, ei))));
      const __m128 c1 = _mm_add_ps(
          _mm_mul_ps(smooth, _mm_loadu_ps(s->csd_near_error[1] + k)),
          _mm_mul_ps(update, _mm_sub_ps(_mm_mul_ps(ei, dr), _mm_mul_ps(er, di))));
      const __m128 f0 = _mm_add_ps(
          _mm_mul_ps(smooth, _mm_loadu_ps(s->csd_far_near[0] + k)),
          _mm_mul_ps(update, _mm_add_ps(_mm_mul_ps(xr, dr), _mm_mul_ps(xi, di))));
      const __m128 f1 = _mm_add_ps(
          _mm_mul_ps(smooth, _mm_loadu_ps(s->csd_far_near[1] + k)),
          _mm_mul_ps(update, _mm_sub_ps(_mm_mul_ps(xi, dr), _mm_mul_ps(xr, di))));
      _mm_storeu_ps(s->csd_near_error[0] + k, c0);
      _mm_storeu_ps(s->csd_near_error[1] + k, c1);
      _mm_storeu_ps(s->csd_far_near[0] + k, f0);
      _mm_storeu_ps(s->csd_far_near[1] + k, f1);
      const __m128 pn = _mm_loadu_ps(s->psd_near + k);
      const __m128 cde = _mm_add_ps(_mm_mul_ps(c0, c0), _mm_mul_ps(c1, c1));
      const __m128 cxd = _mm_add_ps(_mm_mul_ps(f0, f0), _mm_mul_ps(f1, f1));
      _mm_storeu_ps(coh_de + k, _mm_div_ps(cde, _mm_add_ps(_mm_mul_ps(pe, pn), tiny)));
      _mm_storeu_ps(coh_xd + k, _mm_div_ps(cxd, _mm_add_ps(_mm_mul_ps(pn, pf), tiny)));
    }
  }
#endif
  for (; k < m; ++k) bin(k);
  // The noise estimate reads none of the values above; bins above 64 it leaves alone.
  for (k = 0; k < m && k <= 64; ++k) {
    if (quiet) {
      if (k > 64) continue;
      // While speech is improbable the estimate moves by 1 percent per frame towards the residual
      // spectrum; otherwise it is held.
      s->noise_psd[k] = 0.99f * s->noise_psd[k] + 0.01f * s->residual_psd[k];
    }
    // The cap by the near-end power applies in every frame, speech or not, so the estimate can
    // drop at once but rises slowly.
    if (k < 64 && near_power != nullptr) {
      s->noise_psd[k] = libaec_minf(s->noise_psd[k], near_power[k]);
    }
  }
}

// Reduces the coherences to averages over a speech range, decides between near-end-only and echo
// handling, and derives the raw gains. Two representative gain values then drive slow trackers
// that set the overdrive for later steps.
void libaec_nlp_suppression(libaec_core* core, const float* coh_de, const float* coh_xd,
                            float* gains, int32_t m) {
  if (core == nullptr || core->nlp == nullptr || coh_de == nullptr || coh_xd == nullptr ||
      gains == nullptr || m < 1 || m > LIBAEC_NLP_BINS) {
    return;
  }
  libaec_nlp* s = core->nlp;
  const int32_t rate = coreRate(core);
  const int32_t frame = core->nlp_frame > 0 ? core->nlp_frame : 128;
  // The range starts at 250 Hz and is 1500 Hz wide. At 16000 Hz with a frame of 128 that is lo = 2
  // and len = 12, bins 2..13.
  int32_t lo = static_cast<int32_t>(static_cast<int64_t>(frame) * 250 / rate);
  int32_t len = static_cast<int32_t>(static_cast<int64_t>(frame) * 1500 / rate);
  // A range that does not fit the spectrum is replaced by all bins, which also keeps len at 1 or
  // more for the divisions below.
  if (lo < 0 || lo >= m || len < 1) {
    lo = 0;
    len = m;
  }
  len = std::min(len, m - lo);

  float xd_sum = 0.0f;
  float de_sum = 0.0f;
  for (int32_t k = lo; k < lo + len; ++k) {
    xd_sum += coh_xd[k];
    de_sum += coh_de[k];
  }
  // Inverted, so that for both xd and de a value near 1 means little echo.
  const float xd = 1.0f - xd_sum / static_cast<float>(len);
  const float de = de_sum / static_cast<float>(len);
  if (xd < 0.75f && xd < s->xd_avg_min) s->xd_avg_min = xd;

  // Entering the near-end state needs both high values, leaving it takes one clearly lower one. In
  // between, say de 0.97 and xd 0.85, the state of the previous frame stays.
  if (de > 0.98f && xd > 0.9f) {
    s->near_state = 1;
  } else if (de < 0.95f || xd < 0.8f) {
    s->near_state = 0;
  }

  float fb;
  float lo_q;
  if (s->near_state == 1) {
    for (int32_t k = 0; k < m; ++k) gains[k] = coh_de[k];
    fb = lo_q = de;
  } else {
    int32_t k = 0;
#if defined(LIBAEC_X86_DISPATCH)
    if (libaec_cpu_has_avx()) k = rawGainsAvx(coh_de, coh_xd, gains, m);
#endif
    // Either sign of echo lowers the gain: a coh_de of 0.9 with a coh_xd of 0.4 gives 0.6.
    for (; k < m; ++k) gains[k] = libaec_minf(coh_de[k], 1.0f - coh_xd[k]);
    // Exactly 1 means no frame with xd below 0.75 has been seen recently; the test works because
    // the drift further down is capped at exactly 1.
    if (s->xd_avg_min != 1.0f) {
      float sorted[LIBAEC_NLP_BINS];
      memcpy(sorted, gains + lo, sizeof(float) * len);
      // Ranks at three quarters and one half of the range: 12 values give index 8 for fb and index
      // 5 for lo_q.
      const int32_t upper = static_cast<int32_t>(floorf((len - 1) * 0.75f));
      const int32_t middle = static_cast<int32_t>(floorf((len - 1) * 0.5f));
      // Two order statistics need no full sort. Where a NaN or a -0 (equal to +0, so either may
      // land first) is among the values, the sort's own order is kept.
      bool ordered = true;
      for (int32_t k = 0; k < len; ++k) {
        ordered = ordered && sorted[k] == sorted[k] && !(sorted[k] == 0.0f && signbit(sorted[k]));
      }
      bool selected = false;
#if defined(LIBAEC_X86_DISPATCH)
      if (ordered && len <= kRankedMax && libaec_cpu_has_avx2()) {
        twoRanksAvx2(sorted, len, middle, upper, &lo_q, &fb);
        selected = true;
      }
#endif
      if (!selected) {
        if (ordered && middle <= upper) {
          // The upper rank has to come first. It leaves all smaller values before it, so the
          // second call can search that front part alone without disturbing sorted[upper].
          std::nth_element(sorted, sorted + upper, sorted + len);
          std::nth_element(sorted, sorted + middle, sorted + upper);
        } else {
          std::sort(sorted, sorted + len);
        }
        fb = sorted[upper];
        lo_q = sorted[middle];
      }
    } else {
      // Without echo evidence the overdrive heads back to its lowest target, and the average
      // stands in for both ranks.
      s->overdrive_target = 2.0f;
      fb = lo_q = xd;
    }
  }

  // Kept for modes 3 and 4 of the gain shaping, which pull larger gains towards it.
  s->fb_gain = fb;
  float tracker;
  if (lo_q < 0.6f && lo_q < s->fb_local_min) {
    s->fb_min = lo_q;
    s->new_min = 1;
    s->min_count = 0;
    tracker = lo_q;
  } else {
    tracker = s->fb_local_min;
  }
  // The minimum drifts upwards so that an old one is forgotten: from 0.2 it takes 1000 frames to
  // reach 0.6.
  s->fb_local_min = libaec_minf(tracker + 0.0004f, 1.0f);
  s->xd_avg_min = libaec_minf(s->xd_avg_min + 0.0003f, 1.0f);

  // The frame that finds a minimum counts 1 and the next one counts 2, unless it finds a lower one
  // and starts again. The target is thus updated one frame after the minimum stops falling.
  if (s->new_min == 1) s->min_count += 1;
  if (s->min_count == 2) {
    s->new_min = 0;
    s->min_count = 0;
    // Chosen so that fb_min raised to the target gives about e^-11.5, or 0.00001: a minimum of 0.1
    // needs about 5. New minima are below 0.6, which keeps the logarithm clear of zero, and the
    // inner constant keeps it finite when fb_min is 0. The next line holds the target at 2 or
    // more.
    const float target = -11.5f / (logf(s->fb_min + 1e-10f) + 1e-10f);
    s->overdrive_target = libaec_maxf(target, 2.0f);
  }
  // Falls by 1 percent of the gap per frame but rises by 10 percent: from 2 towards 5 the next
  // value is 2.3, from 5 towards 2 it is 4.97.
  if (s->overdrive_target < s->overdrive) {
    s->overdrive = 0.99f * s->overdrive + 0.01f * s->overdrive_target;
  } else {
    s->overdrive = 0.9f * s->overdrive + 0.1f * s->overdrive_target;
  }
  int32_t k = 0;
#if defined(LIBAEC_X86_DISPATCH)
  // Clamping comes last, so the ranks and trackers above were taken from the unclamped gains.
  if (libaec_cpu_has_avx()) k = clampGainsAvx(gains, m);
#endif
  for (; k < m; ++k) gains[k] = std::clamp(gains[k], 0.0f, 1.0f);
}

void libaec_nlp_shape_gains(libaec_core* core, const float* far_power, float* gains, int32_t m) {
  if (core == nullptr || core->nlp == nullptr || gains == nullptr || m < 1 ||
      m > LIBAEC_NLP_BINS) {
    return;
  }
  libaec_nlp* s = core->nlp;
  const int32_t n = core->nlp_frame;
  // Silences the bin at half the frame length, the last of 65 for a frame of 128. It comes before
  // the mode branches, which then work on the zero.
  if (n / 2 < m && n / 2 >= 0) gains[n / 2] = 0.0f;
  const int32_t mode = libaec_nlp_mode(core);
  // The square roots are computed again only when the bin count changes; exponent_bins records the
  // count the curve belongs to.
  if ((mode >= 1 && mode <= 4) && s->exponent_bins != m) {
    for (int32_t i = 0; i < m; ++i) s->exponent_curve[i] = exponentCurve(i, m);
    s->exponent_bins = m;
  }
  if (mode == 1 || mode == 2) {
    const ShapeTables& t = shapeTables();
    int32_t i = 0;
#if defined(LIBAEC_X86_DISPATCH)
    if (libaec_cpu_has_avx2()) i = shapePercentAvx2(t, s->exponent_curve, gains, m);
#endif
    for (; i < m; ++i) {
      const int32_t q = static_cast<int32_t>(libaec_lrintf(100.0f * gains[i]));
      if (q <= 0) {
        gains[i] = 0.0f;
      } else if (q > 100) {
        gains[i] = 1.0f;
      } else {
        // Raises the gain to the curve's exponent through logarithms. A gain of 0.5 at exponent
        // 1.5 gives 1.5 * -0.301 * 100 + 400.5 = 355.3, so entry 355, about 0.355. The 400 moves
        // the result onto the table and the 0.5 turns truncation into rounding.
        const int32_t k = std::clamp(
            static_cast<int32_t>(s->exponent_curve[i] * t.log_percent[q] * 100.0f + 0.5f + 400.0f),
            0, 401);
        gains[i] = t.power[k];
      }
    }
  } else if (mode == 3 || mode == 4) {
    for (int32_t i = 0; i < m; ++i) {
      const float w = weightCurve(i, m);
      // Only gains above fb_gain are pulled towards it. A gain of 0.9 with fb_gain 0.5 and weight
      // 0.4 becomes 0.74; at the top bin with overdrive 2 the power below has exponent 4 and
      // leaves about 0.30.
      const float g = s->fb_gain < gains[i] ? (1.0f - w) * gains[i] + w * s->fb_gain : gains[i];
      gains[i] = powf(g, s->exponent_curve[i] * s->overdrive);
    }
  } else if (mode == 0 && core->cfg.device_type == 3 && far_power != nullptr) {
    // The far end's loudest bins, up to 15, pass unsuppressed. As there are never more rounds than
    // bins, each round finds an untaken one, and equal powers go to the lower bin first.
    const int32_t loudest = std::min(15, m);
    bool taken[LIBAEC_NLP_BINS] = {};
    for (int32_t r = 0; r < loudest; ++r) {
      int32_t best = -1;
      for (int32_t i = 0; i < m; ++i) {
        if (!taken[i] && (best < 0 || far_power[i] > far_power[best])) best = i;
      }
      taken[best] = true;
      gains[best] = 1.0f;
    }
    const int32_t rate = coreRate(core);
    for (int32_t i = 0; i < m && m > 1; ++i) {
      // 2m - 2 is the transform length. With 65 bins at 16000 Hz, bins 16 to 44 lie in the range
      // from 2000 to 5500 Hz, where the root raises a gain of 0.25 to 0.5.
      const int64_t f = static_cast<int64_t>(rate) * i / (2 * m - 2);
      if (f >= 2000 && f <= 5500 && gains[i] > 0.2f) gains[i] = sqrtf(gains[i]);
    }
  }
}

// Compares, band by band, the error power left after the gains with the near-end power and lowers
// the gains further where little is left. A last test over all bands may silence the whole frame
// or its upper part.
void libaec_nlp_band_suppress(libaec_core* core, const float* near_re, const float* near_im,
                              const float* error_re, const float* error_im, float* gains,
                              int32_t m) {
  if (core == nullptr || core->nlp == nullptr || near_re == nullptr || near_im == nullptr ||
      error_re == nullptr || error_im == nullptr || gains == nullptr || m < 1 ||
      m > LIBAEC_NLP_BINS) {
    return;
  }
  const int32_t mode = libaec_nlp_mode(core);
  // Returns before the speech counters, so they stand still in modes 0 and 1.
  if (mode < 2) return;
  libaec_nlp* s = core->nlp;
  int32_t countdown;
  if (s->speech_prob <= 0.8f) {
    s->sp_blocks = 0;
    countdown = s->sp_countdown;
  } else {
    // sp_blocks counts the consecutive speech frames before this one, so the eleventh in a row
    // starts the countdown at 100 and each further one restarts it. The later test uses this
    // value, not the lowered one that is stored.
    countdown = s->sp_blocks > 9 ? 100 : s->sp_countdown;
    if (s->sp_blocks < INT32_MAX) s->sp_blocks += 1;
  }
  s->sp_countdown = saturatingDecrement(countdown);

  const int32_t rate = coreRate(core);
  const int32_t frame = core->nlp_frame;
  const int16_t* edges = bandRow(rate, frame);
  float total_s = 0.0f;
  float total_t = 0.0f;
  // The bands' terms bin by bin before any band scales its gains, then each band's sums in bin
  // order.
  float near_term[LIBAEC_NLP_BINS];
  float error_term[LIBAEC_NLP_BINS];
  // Band j covers the bins after edges[j] up to and including edges[j + 1]. Bin 0 therefore
  // belongs to no band.
  const int32_t first = std::max(edges[0] + 1, 0);
  bandTerms(near_re, near_im, error_re, error_im, gains, first,
            std::min<int32_t>(edges[21] + 1, m), near_term, error_term);
  for (int32_t j = 0; j < 21; ++j) {
    float band_s = 0.0f;
    float band_t = 0.0f;
    float gain_sum = 0.0f;
    for (int32_t k = edges[j] + 1; k <= edges[j + 1] && k < m; ++k) {
      band_s += near_term[k];
      band_t += error_term[k];
      gain_sum += gains[k];
    }
    total_s += band_s;
    total_t += band_t;
    const float ratio = band_t / (band_s + 0.0001f);
    // Divides by the nominal width even if m cuts the band short. The small constant covers bands
    // whose two edges are equal, whose sums are zero and whose scaling range is empty.
    const float mean_gain = gain_sum / (static_cast<float>(edges[j + 1] - edges[j]) + 0.0001f);
    const float threshold = j < 18 ? 0.05f : j == 18 ? 0.1f : j == 19 ? 0.15f : 0.2f;
    // The band's own mean gain is applied once more: four bins at 0.2 have a mean of 0.2 and drop
    // to 0.04. The totals keep the terms from before this scaling.
    if (threshold > ratio) {
      scaleGains(gains, edges[j] + 1, std::min<int32_t>(edges[j + 1] + 1, m), mean_gain);
    }
  }
  // Reached when less than a tenth of the near-end power remains, which includes a frame of
  // silence.
  if (total_t / (total_s + 0.0001f) < 0.1f) {
    int32_t from = 0;
    // While the speech countdown runs, the lower part is kept: 64 * 8 / 16 gives bin 32, or 4 kHz,
    // for a frame of 128 at 16000 Hz. The rate test keeps the divisor from being zero.
    if (countdown >= 1 && rate >= 1000) from = (frame / 2) * 8 / (rate / 1000);
    for (int32_t k = std::max(from, 0); k < m; ++k) gains[k] = 0.0f;
  }
}

// Builds a noise spectrum from the estimated powers and stored phases, then adds it to the output
// in proportion to what the gains took away. The output is added to, so it must already hold the
// gained spectrum.
void libaec_nlp_comfort_noise(libaec_core* core, float* out_re, float* out_im, const float* gains,
                              const float* noise_psd, int32_t m) {
  if (core == nullptr || core->nlp == nullptr || out_re == nullptr || out_im == nullptr ||
      gains == nullptr || noise_psd == nullptr || m < 1 || m > LIBAEC_NLP_BINS) {
    return;
  }
  libaec_nlp* s = core->nlp;
  const int32_t n = core->nlp_frame >= 2 ? core->nlp_frame : 128;
  const int32_t phases = std::min(n / 2, 1024);
  const int32_t rate = coreRate(core);
  // First bin without noise, at about 8 kHz: for 65 bins it is 64 at 16000 Hz and 21 at 48000 Hz.
  // Lower rates give more than m - 1, so the loops test m as well.
  const int32_t top = std::max(0, (m - 1) * 16000 / rate);

  const uint32_t seed = nextSeed();
  // Maps the seed evenly onto the 1024 phase positions. After a reset the first frame starts at 0
  // and the second, with seed 182605794, at 87.
  const int32_t offset = std::clamp(
      static_cast<int32_t>(static_cast<double>(seed - 1) / 2147483648.0 * 1024.0), 0, 1023);
  float noise_re[LIBAEC_NLP_BINS] = {};
  float noise_im[LIBAEC_NLP_BINS] = {};
  // Bin 0 is real, so it takes the plain root with neither phase nor doubling.
  noise_re[0] = sqrtf(libaec_maxf(noise_psd[0], 0.0f));
  // A power-of-two frame (the only kind the processor makes) divides by a shift.
  int32_t shift = -1;
  if (n > 0 && (n & (n - 1)) == 0) shift = __builtin_ctz(static_cast<uint32_t>(n));
  // The tables are a copy of noise_phase made once. Code that changes the phases has to clear
  // noise_tables too, or the vector helper and the scalar loop would use different ones.
  if (s->noise_tables == 0) {
    for (int32_t j = 0; j < 2048; ++j) {
      int32_t phase = s->noise_phase[j % 1024];
      if (phase < 0 || phase > 100) phase = 0;
      s->noise_cos[j] = kPhases.cos_values[phase];
      s->noise_sin[j] = kPhases.sin_values[phase];
    }
    s->noise_tables = 1;
  }
  int32_t k = 1;
#if defined(LIBAEC_X86_DISPATCH)
  // Bins whose phase is one of the frame's (k - 1 < phases).
  const int32_t end = std::min(std::min(top, m), phases + 1);
  // The helper needs a shift for the division, frequencies small enough for exact float
  // arithmetic, and a stored phase for each bin. Where one of these fails, the loop below does the
  // work from bin 1.
  if (shift >= 0 && rate > 0 && end > 1 &&
      static_cast<int64_t>(end - 1) * rate < (int64_t{1} << (20 + shift)) &&
      libaec_cpu_has_avx2()) {
    k = noiseBinsAvx2(s, noise_psd, m, rate, shift, offset, end, noise_re, noise_im);
  }
#endif
  for (; k < top && k < m; ++k) {
    const int64_t scaled = static_cast<int64_t>(k) * rate;
    const int32_t f =
        static_cast<int32_t>(shift >= 0 && scaled >= 0 ? scaled >> shift : scaled / n);
    // Maps the bin's frequency to the 125 Hz grid of the estimate. At 48000 Hz with a frame of
    // 128, bin 1 lies at 375 Hz and reads entry 3. Frequencies below 125 Hz use entry 1, so entry
    // 0 serves bin 0 alone.
    const int32_t index = f >= 125 ? f / 125 : 1;
    const float lambda = index < m ? libaec_maxf(noise_psd[index], 0.0f) : 0.0f;
    int32_t phase = 0;
    // Bins past the stored phases keep phase 0, which makes their noise purely real.
    if (k - 1 < phases) {
      phase = s->noise_phase[(offset + k - 1) % 1024];
      if (phase < 0 || phase > 100) phase = 0;
    }
    const float amplitude = 2.0f * sqrtf(lambda);
    noise_re[k] = amplitude * kPhases.cos_values[phase];
    noise_im[k] = -amplitude * kPhases.sin_values[phase];
  }
  k = 0;
#if defined(__SSE2__)
  // maxps with 0 second answers as fmaxf(0, x) does: x = 1 - g * g is never -0, and a NaN gives 0.
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 zero = _mm_setzero_ps();
  for (; k + 4 <= m; k += 4) {
    const __m128 g = _mm_loadu_ps(gains + k);
    // The squares of gain and scale add up to 1: a gain of 0.6 lets in noise at 0.8, a gain of 1
    // none at all.
    const __m128 scale = _mm_sqrt_ps(_mm_max_ps(_mm_sub_ps(one, _mm_mul_ps(g, g)), zero));
    const __m128 re = _mm_mul_ps(scale, _mm_loadu_ps(noise_re + k));
    const __m128 im = _mm_mul_ps(scale, _mm_loadu_ps(noise_im + k));
    _mm_storeu_ps(out_re + k, _mm_add_ps(_mm_loadu_ps(out_re + k), re));
    _mm_storeu_ps(out_im + k, _mm_add_ps(_mm_loadu_ps(out_im + k), im));
  }
#endif
  for (; k < m; ++k) {
    // The lower limit of 0 keeps the root defined for a gain above 1.
    const float scale = sqrtf(libaec_maxf(0.0f, 1.0f - gains[k] * gains[k]));
    out_re[k] += scale * noise_re[k];
    out_im[k] += scale * noise_im[k];
  }
}

}  // extern "C"
