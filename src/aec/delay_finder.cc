/*
 * Estimates how far the near end lags behind the far end and keeps the core's delay_ms and
 * delay_blocks in line with it. libaec_finder_run takes one block of both signals per call and
 * either applies a fixed delay or runs one of three estimators: band-passed correlation, a bank of
 * adaptive filters, or a histogram of the subband filter's peak tap. The estimators hand their
 * candidates to libaec_finder_apply, which decides whether the delay moves, resets filters when
 * needed and sets delay_set. Their histories live in core->finder, which is created on first use
 * and must survive between calls.
 */
#include "aec/delay_finder.h"

#include <math.h>
#include <stdio.h>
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
#include "aec/diagnostic_print.h"
#include "aec/echo_filter.h"
#include "aec/subband_filter.h"
#include "aec/tovrela_aec.h"

namespace {

// First halves of the three symmetric 128-tap band-pass filters (design/finder_bandpass.py).
const float kBandpassHalf[3][64] = {
    {  // Finder 0: 700-1200 Hz
        -1.79972376e-05f, 0.000109969069f, 0.000464270916f, 0.000990969731f,
        0.00156646407f, 0.00201784336f, 0.00215974115f, 0.00184066842f,
        0.000988505849f, -0.000356283545f, -0.0020295789f, -0.00376034073f,
        -0.00521481196f, -0.00606121994f, -0.00604237125f, -0.00504029673f,
        -0.00311729285f, -0.000521600318f, 0.00234701238f, 0.00500770348f,
        0.00699235f, 0.00794351869f, 0.0076948843f, 0.00631461016f,
        0.00409915389f, 0.00151538761f, -0.000899308455f, -0.00265882717f,
        -0.00344516056f, -0.00319243534f, -0.00211568998f, -0.000672953388f,
        0.000536194308f, 0.000917241991f, 4.19431161e-05f, -0.00221285801f,
        -0.0055841803f, -0.00942532002f, -0.0128009625f, -0.0146641765f,
        -0.0140849598f, -0.0104853652f, -0.00383009999f, 0.00527412775f,
        0.0156024148f, 0.0254675992f, 0.0329905214f, 0.0364414996f,
        0.0345914703f, 0.0270039777f, 0.0142053445f, -0.00231046436f,
        -0.0202566367f, -0.0368885001f, -0.049447212f, -0.0556368794f,
        -0.0540493555f, -0.0444564292f, -0.027910122f, -0.00662484561f,
        0.0163457039f, 0.0375861416f, 0.0538712966f, 0.0626970664f,
    },
    {  // Finder 1: 2000-2900 Hz
        0.000455856975f, 0.00272105458f, 0.00277096437f, 0.000289115321f,
        -0.00248585249f, -0.00297006044f, -0.000934361252f, 0.00134825625f,
        0.00173369628f, 0.000566760967f, -5.43331654e-05f, 0.000780725619f,
        0.00138956461f, -0.000315886947f, -0.00353776805f, -0.00457494356f,
        -0.000897629694f, 0.00510301878f, 0.00758779564f, 0.00324770516f,
        -0.00455952822f, -0.00860249582f, -0.00509448688f, 0.00231630317f,
        0.00647956909f, 0.00436772415f, -0.00019254838f, -0.00172056813f,
        0.000115826394f, 0.000510823653f, -0.00344186822f, -0.00753820548f,
        -0.00455195945f, 0.00611505763f, 0.0149830906f, 0.0112476086f,
        -0.00456715634f, -0.0186914672f, -0.0170412786f, -0.000202435198f,
        0.0162053841f, 0.0173082878f, 0.00420635983f, -0.00827149289f,
        -0.00882914597f, -0.00199232128f, -0.000704750265f, -0.00793484531f,
        -0.010579332f, 0.00421785082f, 0.02812539f, 0.0336634676f,
        0.00328559284f, -0.0440105808f, -0.0623771353f, -0.0233100406f,
        0.0482610288f, 0.0881787901f, 0.0518288926f, -0.0374681039f,
        -0.102256279f, -0.0803765722f, 0.0141143379f, 0.0993867793f,
    },
    {  // Finder 2: 3000-4600 Hz
        0.00220146175f, 0.00119075763f, -0.00115457799f, -0.000366777005f,
        -0.000390588162f, -0.00139452444f, 0.00163180669f, 0.00342501696f,
        -0.00193008327f, -0.00457743512f, 0.00126315185f, 0.00382607358f,
        -0.000310703564f, -0.000959870753f, 3.97445305e-05f, -0.00307269205f,
        -0.000989577279f, 0.00647126921f, 0.00271241531f, -0.00747965182f,
        -0.00381403826f, 0.00540929468f, 0.00271496753f, -0.0011647406f,
        0.00122235268f, -0.00313826114f, -0.00688794773f, 0.00535145952f,
        0.0115682103f, -0.00462642609f, -0.0121797815f, 0.0020566812f,
        0.00705769813f, -0.000100986498f, 0.0027009369f, 0.000969393148f,
        -0.013254464f, -0.00486625205f, 0.019644654f, 0.00924526286f,
        -0.0183509266f, -0.00980279368f, 0.0094176211f, 0.00297402025f,
        0.00315905002f, 0.0112899098f, -0.0132731394f, -0.0281015795f,
        0.0160424164f, 0.0387242513f, -0.0109333127f, -0.0340833377f,
        0.0028678437f, 0.0092523387f, -0.000403822094f, 0.0332818586f,
        0.0115879464f, -0.0834106185f, -0.039414891f, 0.126715531f,
        0.0792360957f, -0.150031072f, -0.119656518f, 0.146788066f,
    },
};

// Mirrors each half into a full symmetric filter. Far and near pass through the same taps, so the
// filter's own delay is equal on both sides and does not shift the measured lag.
struct BandpassTables {
  float taps[3][128];
  BandpassTables() {
    for (int32_t f = 0; f < 3; ++f) {
      for (int32_t i = 0; i < 64; ++i) {
        taps[f][i] = kBandpassHalf[f][i];
        taps[f][127 - i] = kBandpassHalf[f][i];
      }
    }
  }
};
const BandpassTables& bandpass() {
  static const BandpassTables tables;
  return tables;
}

// Four cascaded biquads (b0, b1, b2, a1, a2) of the mode-1 estimator, ahead of the 4:1 decimation.
const float kBiquads[4][5] = {
    {0.26250696f, 0.046588905f, 0.26250693f, -1.5183245f, 0.63316697f},
    {0.26250696f, -0.32694629f, 0.26250696f, -1.4978422f, 0.85358024f},
    {0.26250696f, -0.37332529f, 0.26250696f, -1.4979108f, 0.9695698f},
    {0.75707638f, -1.5141528f, 0.75707638f, -1.4542435f, 0.57406187f},
};

// A ring of 4:1 decimated far samples. The five filters of runEstimator together read 1536 + 15 +
// 512 = 2063 consecutive entries from read_pos, which must fit in here; the length must also stay
// a multiple of 16, the step of the positions.
constexpr int32_t kHistory = 2448;
constexpr int32_t kCounterMod = 167;

// The % operator keeps the sign of a negative value, so it is moved up by one period: wrap(-16,
// 2448) is 2432.
int32_t wrap(int32_t v, int32_t mod) {
  v %= mod;
  return v < 0 ? v + mod : v;
}

// The filter tail in 4 ms partitions, at least 12 and at most 32, or 256 for variant 1. A tail of
// 128 ms gives 32; one of 40 ms gives 10, raised to 12.
int32_t partitionsAhead(const libaec_core* core) {
  int32_t p = core->cfg.tail_ms / 4;
  if (p < 13) p = 12;
  return std::min(p, core->cfg.core_variant == 1 ? 256 : 32);
}

void resetFilterOfVariant(libaec_core* core) {
  if (core->cfg.core_variant == 1) {
    libaec_subband_reset(core);
  } else {
    libaec_filter_reset(core);
  }
}

// The fixed-delay reset: both filter objects with a two-channel stereo far end.
void resetFilters(libaec_core* core) {
  if (core->cfg.stereo_farend != 0 && core->cfg.far_channels == 2) {
    libaec_filter_reset(core);
    libaec_subband_reset(core);
  } else {
    resetFilterOfVariant(core);
  }
}

// A correlator starts in the searching state. Lag 0 is a valid peak, so empty slots of the lag
// ring hold -1; correlatorStep then has no old vote to take back when it first overwrites them.
void initCorrelator(libaec_correlator* c) {
  memset(c, 0, sizeof(*c));
  c->searching = 1;
  for (int16_t& lag : c->lags) lag = -1;
}

// Reading starts one 16-sample block behind writing. The -1 entries mark vote slots not used yet,
// and INT32_MAX lets the first measured distance become the minimum.
void initEstimator(libaec_nlms_estimator* e) {
  memset(e, 0, sizeof(*e));
  e->read_pos = 16;
  e->min_distance = INT32_MAX;
  for (int32_t& r : e->recent) r = -1;
}

// The band-passed far and near values of one step: 128 taps over the newest 128 inputs, oldest
// first, summed in tap order.
void stepFilter(const float* h, const float* far, const float* near, float* xf, float* nf) {
  float x = 0.0f;
  float y = 0.0f;
  for (int32_t i = 0; i < 128; ++i) {
    x += h[i] * far[i];
    y += h[i] * near[i];
  }
  *xf = x;
  *nf = y;
}

// One correlator step of finder k, given the band-passed values xf and nf of its window; notes
// the peak lag (or -1) and reports activity.
#if defined(LIBAEC_X86_DISPATCH)
// The correlation update and score of lags from..to-1 eight at a time, reading the histories
// backwards from base - j; the same operations as the four-lag loop. Returns the first lag it left.
__attribute__((target("avx2"))) int32_t correlateAvx2(float* corr, const float* hist,
                                                     const float* norm, float* score,
                                                     int32_t from, int32_t to, int32_t base,
                                                     float weight) {
  const __m256 decay = _mm256_set1_ps(0.995f);
  const __m256 w = _mm256_set1_ps(weight);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  int32_t j = from;
  for (; j + 8 <= to; j += 8) {
    // Loads the eight history entries that end at base - j and reverses them, so that lane i
    // belongs to lag j + i.
    const __m256 h = _mm256_permutevar8x32_ps(_mm256_loadu_ps(hist + base - j - 7), reverse);
    const __m256 g = _mm256_permutevar8x32_ps(_mm256_loadu_ps(norm + base - j - 7), reverse);
    const __m256 v =
        _mm256_add_ps(_mm256_mul_ps(decay, _mm256_loadu_ps(corr + j)), _mm256_mul_ps(w, h));
    _mm256_storeu_ps(corr + j, v);
    _mm256_storeu_ps(score + j, _mm256_mul_ps(_mm256_and_ps(v, magnitude), g));
  }
  return j;
}

// The first j from `from` with score[j] == value (one is known to be there), eight at a time.
__attribute__((target("avx2"))) int32_t firstEqualAvx2(const float* score, int32_t from,
                                                      int32_t to, float value) {
  const __m256 wanted = _mm256_set1_ps(value);
  int32_t j = from;
  for (; j + 8 <= to; j += 8) {
    // Bit i of the mask stands for lane i, so the lowest set bit is the first match.
    const int mask =
        _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(score + j), wanted, _CMP_EQ_OQ));
    if (mask != 0) return j + __builtin_ctz(static_cast<unsigned>(mask));
  }
  while (score[j] != value) ++j;
  return j;
}

// The sum of counts[0..n), eight at a time in 64-bit lanes.
__attribute__((target("avx2"))) int64_t countSumAvx2(const int32_t* counts, int32_t n) {
  // The 32-bit counts are widened before they are added, so the running sums cannot overflow.
  __m256i low = _mm256_setzero_si256();
  __m256i high = _mm256_setzero_si256();
  int32_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(counts + j));
    low = _mm256_add_epi64(low, _mm256_cvtepi32_epi64(_mm256_castsi256_si128(v)));
    high = _mm256_add_epi64(high, _mm256_cvtepi32_epi64(_mm256_extracti128_si256(v, 1)));
  }
  alignas(32) int64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(low, high));
  int64_t total = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; j < n; ++j) total += counts[j];
  return total;
}
#endif

// Each lag keeps a decaying average of near times far, scaled by the far level that was current
// when that far value arrived. The lag with the largest scaled magnitude is the peak of this step.
// While searching, it adds to a histogram that only grows; while listening, it enters a ring of
// the last 1000 steps, so old votes drop out again.
void correlatorStep(libaec_core* core, int32_t k, libaec_correlator* c, int32_t lags,
                    float threshold, bool* call_active, float xf, float nf) {
  c->mean_far = 0.995f * c->mean_far + 0.005f * fabsf(xf);
  c->far_hist[c->far_pos] = xf;
  // The scale is stored beside the sample, so a later change in level does not alter the weight of
  // older far values. The added 0.001 keeps silence from dividing by zero.
  c->norm_hist[c->far_pos] = 1.0f / (c->mean_far + 0.001f);
  c->far_pos = (c->far_pos + 1) & 1023;
  c->near_hist[c->near_pos] = nf;
  c->near_pos = (c->near_pos + 1) & 127;
  c->far_fill = std::min(c->far_fill + 1, 1024);

  // The slot is read before it is overwritten, which yields the near value from 60 steps ago. An
  // echo that lags by D steps therefore peaks at lag 60 + D, and one that seems to lead by up to
  // 60 steps can still be seen; libaec_finder_apply subtracts the 60.
  const float nd = c->near_delay[c->near_delay_pos];
  c->near_delay[c->near_delay_pos] = nf;
  c->near_delay_pos = (c->near_delay_pos + 1) % 60;
  c->mean_near = 0.995f * c->mean_near + 0.005f * fabsf(nd);

  // History entries not yet written are 0, so lags beyond the fill add nothing and score 0. The
  // lags run backwards through the ring in two contiguous pieces.
  float score[1024];
  const int32_t newest = c->far_pos == 0 ? 1023 : c->far_pos - 1;
  const float weight = 0.005f * nd;
  // With the newest entry at 9 and 500 lags, lags 0..9 read entries 9 down to 0, and lags 10..499
  // use base 1033 and read entries 1023 down to 534.
  const int32_t first = std::min(lags, newest + 1);
  // Lags from..to-1 read the history at base - j.
  const auto piece = [&](int32_t from, int32_t to, int32_t base) {
    float* corr = c->corr;
    const float* hist = c->far_hist;
    const float* norm = c->norm_hist;
    int32_t j = from;
#if defined(LIBAEC_X86_DISPATCH)
    // Returns the first lag it did not handle; the narrower loops below go on from there.
    if (libaec_cpu_has_avx2()) j = correlateAvx2(corr, hist, norm, score, from, to, base, weight);
#endif
#if defined(__SSE2__)
    const __m128 decay = _mm_set1_ps(0.995f);
    const __m128 w = _mm_set1_ps(weight);
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    for (; j + 4 <= to; j += 4) {
      const __m128 h = _mm_loadu_ps(hist + base - j - 3);
      const __m128 g = _mm_loadu_ps(norm + base - j - 3);
      const __m128 v = _mm_add_ps(_mm_mul_ps(decay, _mm_loadu_ps(corr + j)),
                                  _mm_mul_ps(w, _mm_shuffle_ps(h, h, _MM_SHUFFLE(0, 1, 2, 3))));
      _mm_storeu_ps(corr + j, v);
      _mm_storeu_ps(score + j, _mm_mul_ps(_mm_and_ps(v, magnitude),
                                          _mm_shuffle_ps(g, g, _MM_SHUFFLE(0, 1, 2, 3))));
    }
#endif
    for (; j < to; ++j) {
      const int32_t at = base - j;
      corr[j] = 0.995f * corr[j] + weight * hist[at];
      score[j] = fabsf(corr[j]) * norm[at];
    }
  };
  piece(0, first, newest);
  piece(first, lags, 1024 + newest);
  int32_t peak = 0;
  float best = score[0];
  bool found = false;
#if defined(__SSE2__)
  // Without NaNs the first strictly larger score wins, which is the first index of the maximum.
  if (lags >= 4) {
    __m128 top = _mm_loadu_ps(score);
    __m128 unordered = _mm_cmpunord_ps(top, top);
    int32_t j = 4;
    for (; j + 4 <= lags; j += 4) {
      const __m128 v = _mm_loadu_ps(score + j);
      top = _mm_max_ps(top, v);
      unordered = _mm_or_ps(unordered, _mm_cmpunord_ps(v, v));
    }
    float tail_top = score[0];
    bool tail_nan = false;
    for (; j < lags; ++j) {
      tail_nan = tail_nan || score[j] != score[j];
      tail_top = score[j] > tail_top ? score[j] : tail_top;
    }
    // Any NaN sends the search to the one-by-one scan below, since the vector maximum does not
    // skip NaNs in the same way.
    if (_mm_movemask_ps(unordered) == 0 && !tail_nan) {
      // Folds the four lanes into one: first across the halves, then between neighbours.
      top = _mm_max_ps(top, _mm_shuffle_ps(top, top, _MM_SHUFFLE(1, 0, 3, 2)));
      top = _mm_max_ps(top, _mm_shuffle_ps(top, top, _MM_SHUFFLE(2, 3, 0, 1)));
      best = std::max(_mm_cvtss_f32(top), tail_top);
#if defined(LIBAEC_X86_DISPATCH)
      if (libaec_cpu_has_avx2()) {
        peak = firstEqualAvx2(score, 0, lags, best);
      } else {
        while (score[peak] != best) ++peak;
      }
#else
      while (score[peak] != best) ++peak;
#endif
      found = true;
    }
  }
#endif
  if (!found) {
    for (int32_t j = 1; j < lags; ++j) {
      if (score[j] > best) {
        best = score[j];
        peak = j;
      }
    }
  }

  // The inputs are scaled to +-1, so 0.0005 is about 16 in 16-bit units.
  const uint8_t active = fabsf(xf) > 0.0005f ? 1 : 0;
  // A sliding count over the last 1000 steps: the flag that leaves the ring is subtracted before
  // its slot is overwritten.
  c->active_count += active - c->active_flags[c->step_pos];
  c->active_flags[c->step_pos] = active;
  // Written as a negated comparison so that a NaN also counts as no peak. The score has to stand
  // out against the near level; the threshold keeps a near-silent near end from producing peaks
  // out of tiny scores.
  const bool no_peak = !(best / (threshold + c->mean_near) > 0.35f);

  if (c->searching == 0) {
    const int16_t old = c->lags[c->step_pos];
    if (old >= 0 && c->listen_hist[old] > 0) --c->listen_hist[old];
    c->lags[c->step_pos] = static_cast<int16_t>(no_peak ? -1 : peak);
    if (!no_peak) ++c->listen_hist[peak];
  } else {
    // One active step lets every later step of the same call count. After that the hold carries on
    // through inactive calls: from 200 it allows 199 more steps, the last one at a hold of 2.
    if (active) *call_active = true;
    bool count_peak;
    if (*call_active) {
      c->hold = 200;
      count_peak = true;
    } else {
      count_peak = c->hold >= 2;
      c->hold -= 1;
    }
    if (count_peak && !no_peak && c->search_hist[peak] < INT32_MAX) ++c->search_hist[peak];
  }

  // Only finder 0 keeps this count, and the listening decision in runCorrelator reads it from
  // there whichever finder is running.
  if (k == 0) {
    const uint8_t low = core->level_ratio < 0.4f ? 1 : 0;
    c->low_count += low - c->low_flags[c->step_pos];
    c->low_flags[c->step_pos] = low;
  }
  // Moves last, because the activity, lag and level rings all share this position.
  c->step_pos = (c->step_pos + 1) % 1000;
}

#if defined(LIBAEC_X86_DISPATCH)
// The largest of counts[from..to), eight at a time.
__attribute__((target("avx2"))) int32_t largestAvx2(const int32_t* counts, int32_t from,
                                                   int32_t to) {
  __m256i top = _mm256_set1_epi32(counts[from]);
  int32_t j = from;
  for (; j + 8 <= to; j += 8) {
    top = _mm256_max_epi32(top, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(counts + j)));
  }
  alignas(32) int32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), top);
  int32_t largest = lanes[0];
  for (int32_t l = 1; l < 8; ++l) largest = std::max(largest, lanes[l]);
  for (; j < to; ++j) largest = std::max(largest, counts[j]);
  return largest;
}
#endif

// On a tie the lowest index wins. The range must hold at least one entry, since counts[from] is
// read before any test.
int32_t firstLargest(const int32_t* counts, int32_t from, int32_t to, int32_t* value) {
#if defined(LIBAEC_X86_DISPATCH)
  // The first index of the maximum is the one the one-by-one scan keeps.
  if (to - from >= 16 && libaec_cpu_has_avx2()) {
    const int32_t largest = largestAvx2(counts, from, to);
    int32_t best = from;
    while (counts[best] != largest) ++best;
    *value = largest;
    return best;
  }
#endif
  int32_t best = from;
  int32_t largest = counts[from];
  for (int32_t j = from + 1; j < to; ++j) {
    if (counts[j] > largest) {
      largest = counts[j];
      best = j;
    }
  }
  *value = largest;
  return best;
}

// Runs finder k over the samples; the decisions after the samples as the state stands.
int32_t runCorrelator(libaec_core* core, int32_t k, const float* far, const float* near,
                      int32_t count) {
  libaec_finder* finder = core->finder;
  libaec_correlator* c = &finder->correlators[k];
  // The history ring and the score array hold 1024 entries, which bounds the number of lags.
  const int32_t lags = std::clamp(core->cfg.finder_max_lag_ms, 1, 1024);
  // True for device types 0 and 2.
  const bool headset = (core->cfg.device_type & ~2) == 0;
  const float threshold = headset ? 0.0004f : 0.001f;
  // The finder always sees the 16 kHz copy: one step per 16 samples keeps a lag step at 1 ms.
  constexpr int32_t kStep = 16;
  bool call_active = false;
  // The inputs in time order: the 128 held, then this call's. A step after input i filters
  // entries i + 1 .. i + 128. The filters of all steps of the call are independent sums, so they
  // run side by side, four steps to a vector, each summed in tap order as a lone step would be.
  constexpr int32_t kMaxCall = 1024;
  const int32_t held = std::min(count, kMaxCall);
  float far_line[128 + kMaxCall];
  float near_line[128 + kMaxCall];
  for (int32_t j = 0; j < 128; ++j) {
    far_line[j] = c->far_in[(c->in_pos + j) & 127];
    near_line[j] = c->near_in[(c->in_pos + j) & 127];
  }
  // 1 / 32768 is a power of two, so the product is the quotient.
  constexpr float kScale = 1.0f / 32768.0f;
  for (int32_t i = 0; i < held; ++i) {
    far_line[128 + i] = far[i] * kScale;
    near_line[128 + i] = near[i] * kScale;
  }
  int32_t step_at[kMaxCall / kStep + 1];
  int32_t steps = 0;
  // Works out on a copy of the counter which inputs end a step, and must follow the same rule as
  // the loop further down. With the counter at 12 and 64 samples, the steps fall at inputs 4, 20,
  // 36 and 52.
  for (int32_t i = 0, d = c->decimation; i < held; ++i, d = (d + 1) % kStep) {
    if (d == 0) step_at[steps++] = i;
  }
  float step_far[kMaxCall / kStep + 1];
  float step_near[kMaxCall / kStep + 1];
  const float* h = bandpass().taps[k];
  int32_t first = 0;
#if defined(__SSE2__)
  for (; first + 4 <= steps; first += 4) {
    const float* f0 = far_line + step_at[first] + 1;
    const float* f1 = far_line + step_at[first + 1] + 1;
    const float* f2 = far_line + step_at[first + 2] + 1;
    const float* f3 = far_line + step_at[first + 3] + 1;
    const float* n0 = near_line + step_at[first] + 1;
    const float* n1 = near_line + step_at[first + 1] + 1;
    const float* n2 = near_line + step_at[first + 2] + 1;
    const float* n3 = near_line + step_at[first + 3] + 1;
    __m128 x = _mm_setzero_ps();
    __m128 y = _mm_setzero_ps();
    for (int32_t i = 0; i < 128; ++i) {
      const __m128 tap = _mm_set1_ps(h[i]);
      x = _mm_add_ps(x, _mm_mul_ps(tap, _mm_setr_ps(f0[i], f1[i], f2[i], f3[i])));
      y = _mm_add_ps(y, _mm_mul_ps(tap, _mm_setr_ps(n0[i], n1[i], n2[i], n3[i])));
    }
    _mm_storeu_ps(step_far + first, x);
    _mm_storeu_ps(step_near + first, y);
  }
#endif
  for (; first < steps; ++first) {
    stepFilter(h, far_line + step_at[first] + 1, near_line + step_at[first] + 1, &step_far[first],
               &step_near[first]);
  }
  int32_t next_step = 0;
  // Goes through the samples in time order, because each correlator step builds on the one before.
  // The rings are updated for every sample so that they hold the newest 128 inputs when the next
  // call starts.
  for (int32_t i = 0; i < count; ++i) {
    c->far_in[c->in_pos] = i < held ? far_line[128 + i] : far[i] * kScale;
    c->near_in[c->in_pos] = i < held ? near_line[128 + i] : near[i] * kScale;
    c->in_pos = (c->in_pos + 1) & 127;
    const bool step = c->decimation == 0;
    c->decimation = (c->decimation + 1) % kStep;
    if (!step) continue;
    float xf;
    float nf;
    if (i < held) {
      xf = step_far[next_step];
      nf = step_near[next_step];
      ++next_step;
    } else {
      // Past what one call holds at once: straight from the ring.
      float far_window[128];
      float near_window[128];
      for (int32_t j = 0; j < 128; ++j) {
        far_window[j] = c->far_in[(c->in_pos + j) & 127];
        near_window[j] = c->near_in[(c->in_pos + j) & 127];
      }
      stepFilter(h, far_window, near_window, &xf, &nf);
    }
    correlatorStep(core, k, c, lags, threshold, &call_active, xf, nf);
  }

  if (c->searching == 0) {
    int32_t peak_count = 0;
    const int32_t e = firstLargest(c->listen_hist, 0, lags, &peak_count);
    int64_t total = 0;
#if defined(LIBAEC_X86_DISPATCH)
    if (libaec_cpu_has_avx2()) {
      total = countSumAvx2(c->listen_hist, lags);
    } else {
      for (int32_t j = 0; j < lags; ++j) total += c->listen_hist[j];
    }
#else
    for (int32_t j = 0; j < lags; ++j) total += c->listen_hist[j];
#endif
    // Centres a five-lag window on the strongest lag and moves it inwards at the edges: a peak at
    // 0 gives the window 0..4. With fewer than five lags it can still reach past the end, hence
    // the range test in the sum.
    const int32_t m = std::max(2, std::min(e, lags - 3));
    int64_t around = 0;
    for (int32_t j = m - 2; j <= m + 2; ++j) {
      if (j >= 0 && j < lags) around += c->listen_hist[j];
    }
    // An established delay moves only on strong evidence from the last 1000 steps: more than 500
    // active, more than 850 with a peak, over 93% of those within two lags of the centre, and
    // fewer than 200 with a low level ratio. With 900 peaks, at least 838 must fall in the window,
    // as 0.93 * 901 is 837.93.
    if (c->active_count > 500 && total > 850 &&
        static_cast<double>(around) / static_cast<double>(total + 1) > 0.93 &&
        finder->correlators[0].low_count <= 199) {
      // An accepted candidate may leave the delay as it was, so the old value is compared before a
      // hold is started.
      const int32_t before = core->delay_ms;
      if (libaec_finder_apply(core, m, 0) == 0 && core->delay_ms != before) {
        core->hold_blocks = libaec_finder_hold(core, 500);
      }
    }
    return 0;
  }
  int32_t mx = 0;
  const int32_t d = firstLargest(c->search_hist, 0, lags, &mx);
  // More than 100 votes for one lag are enough for a first delay. The search goes on afterwards,
  // so later calls can still correct it. The longer hold is tied to the first find, which is why
  // the flag is tested before it is set.
  if (mx > 100) {
    const int32_t result = libaec_finder_apply(core, d, 0);
    if (result != 0) return result;
    if (core->initial_delay_found == 0) core->hold_blocks = libaec_finder_hold(core, 1000);
    core->initial_delay_found = 1;
  }
  // Past 1500 votes the finder stops searching for good and starts to listen. Its lag ring is
  // still empty then, so a change needs at least 851 further steps with a peak.
  if (mx > 1500) {
    c->searching = 0;
    core->finder_established = 1;
    libaec_print(stderr,
                 "First time delay is established, listening to delay change, finder %d, "
                 "block = %d\n",
                 k, static_cast<int32_t>(core->finder_block_count));
  }
  return 0;
}

// Checks the whole block before any state changes, because one NaN or infinity would stay in the
// recursive averages. Until a delay is set, the three finders run in turn on the same block;
// afterwards only the winner runs.
int32_t runCorrelators(libaec_core* core, const float* far, const float* near, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if (!isfinite(far[i]) || !isfinite(near[i])) return LIBAEC_ERR_UNSPECIFIED;
  }
  if (core->aec_rate_hz % 1000 != 0) return LIBAEC_ERR_BAD_RATE;
  libaec_finder* finder = core->finder;
  if (core->delay_set == 1) return runCorrelator(core, finder->winner, far, near, count);
  const bool headset = (core->cfg.device_type & ~2) == 0;
  for (int32_t k = 0; k < 3; ++k) {
    const int32_t result = runCorrelator(core, k, far, near, count);
    if (result != 0) return result;
    if (core->delay_set == 1) {
      // Without a headset device type, finder 0 carries on from here even when another one found
      // the delay.
      finder->winner = headset ? k : 0;
      libaec_print(stderr,
                   "Find initial delay by finder [%d] in headset [%d], delay = [%d]ms, block = %d\n",
                   k, headset ? 1 : 0, core->delay_ms, static_cast<int32_t>(core->finder_block_count));
      break;
    }
  }
  return 0;
}

// Each section keeps its last two inputs in m[0] and m[1] and its last two outputs in m[2] and
// m[3]. The older value has to be shifted before the newer one replaces it.
void biquads(float (*memory)[4], const float* in, float* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    float x = in[i];
    for (int32_t s = 0; s < 4; ++s) {
      const float* c = kBiquads[s];
      float* m = memory[s];
      const float y = c[0] * x + c[1] * m[0] + c[2] * m[1] - c[3] * m[2] - c[4] * m[3];
      m[1] = m[0];
      m[0] = x;
      m[3] = m[2];
      m[2] = y;
      x = y;
    }
    out[i] = x;
  }
}

// Writing moves down through the ring, so adding 16 places the reader one block behind the writer.
// Adding 162 modulo 167 sets its counter 5 behind.
void realign(libaec_nlms_estimator* e) {
  e->read_pos = wrap(e->write_pos + 16, kHistory);
  e->read_count = wrap(e->write_count + 162, kCounterMod);
}

// Forgets the weights and everything voted, but keeps the far history and the biquad memories.
// With has_estimate at 0, runEstimator reports 0 until a new winner emerges.
void clearVotes(libaec_nlms_estimator* e) {
  memset(e->weights, 0, sizeof(e->weights));
  for (int32_t& r : e->recent) r = -1;
  e->recent_pos = 0;
  memset(e->votes, 0, sizeof(e->votes));
  e->has_estimate = 0;
  e->strong = 0;
  e->repeat = 0;
  e->repeat_count = 0;
}

// One 64-sample pair; -12000, or the estimate in blocks (0 when none).
int32_t runEstimator(libaec_nlms_estimator* e, const float* far, const float* near) {
  // Errors come back negated, since 0 and above are delays in blocks; libaec_finder_run turns the
  // sign round again. The check comes first so that no bad value reaches the filter memories or
  // the history.
  for (int32_t i = 0; i < 64; ++i) {
    if (!isfinite(far[i]) || !isfinite(near[i])) return -LIBAEC_ERR_UNSPECIFIED;
  }
  float far_f[64];
  float near_f[64];
  biquads(e->far_biquad, far, far_f, 64);
  biquads(e->near_biquad, near, near_f, 64);
  float far4[16];
  float near4[16];
  // Every fourth filtered sample is kept, which turns 64 samples into 16.
  for (int32_t i = 0; i < 16; ++i) {
    far4[i] = far_f[4 * i];
    near4[i] = near_f[4 * i];
  }

  e->write_pos = wrap(e->write_pos - 16, kHistory);
  e->write_count = (e->write_count + 1) % kCounterMod;
  if (e->write_pos == e->read_pos || e->write_count == e->read_count) realign(e);
  // Stored in reverse, so the newest sample sits at write_pos and a higher index means an older
  // one.
  for (int32_t i = 0; i < 16; ++i) e->far_hist[wrap(e->write_pos + i, kHistory)] = far4[15 - i];

  const int32_t distance = wrap(e->read_pos - e->write_pos, kHistory) / 16;
  e->min_distance = std::min(e->min_distance, distance);
  bool realigned = false;
  // Every 250 blocks the smallest gap seen in that time is checked. If the reader stayed more than
  // 32 blocks behind throughout, it is moved up next to the writer.
  if (++e->distance_blocks >= 250) {
    if (e->min_distance > 32) {
      realign(e);
      realigned = true;
    }
    e->distance_blocks = 0;
    e->min_distance = INT32_MAX;
  }
  if (!realigned) {
    if (e->read_pos != e->write_pos) {
      e->read_pos = wrap(e->read_pos - 16, kHistory);
      e->read_count = (e->read_count + 1) % kCounterMod;
    } else {
      clearVotes(e);
    }
  }

  float energy = 0.0f;
  for (float v : near4) energy += v * v;
  int32_t estimate = -1;
  float best_gain = 0.0f;
  // Five 512-tap filters start 384 taps apart and so overlap by 128: the first covers 0..511, the
  // second 384..895, the last 1536..2047. A peak close to the edge of one filter lies well inside
  // its neighbour.
  for (int32_t s = 0; s < 5; ++s) {
    const int32_t offset = 384 * s;
    float* w = e->weights + 512 * s;
    float error_energy = 0.0f;
    bool adapted = false;
    for (int32_t i = 0; i < 16; ++i) {
      // A later near sample starts at a lower index, that is, at newer far samples, so tap t keeps
      // the same lag for all 16 samples.
      const int32_t base = e->read_pos + offset + 15 - i;
      float x[512];
      float power = 0.0f;
      float y = 0.0f;
      for (int32_t t = 0; t < 512; ++t) {
        x[t] = e->far_hist[wrap(base + t, kHistory)];
        power += x[t] * x[t];
        y += w[t] * x[t];
      }
      const float err = near4[i] - y;
      error_energy += err * err;
      // The step is normalised by the far power. The power test asks for a mean square of 22500
      // over the 512 taps, a level of 150, and also rules out a division by zero; near samples
      // close to full scale do not adapt the weights.
      if (power > 11520000.0f && fabsf(near4[i]) < 32000.0f) {
        const float mu = 0.7f * err / power;
        for (int32_t t = 0; t < 512; ++t) w[t] += mu * x[t];
        adapted = true;
      }
    }
    int32_t peak = 0;
    for (int32_t t = 1; t < 512; ++t) {
      // Comparing squares finds the largest weight whatever its sign.
      if (w[t] * w[t] > w[peak] * w[peak]) peak = t;
    }
    // A filter counts only if it adapted in this block, left less than a fifth of the near energy
    // and peaks away from its edges. Among those, the one that removed the most energy wins: tap
    // 100 of the third filter gives 768 + 100 = 868.
    if (peak >= 3 && peak <= 501 && error_energy < 0.2f * energy && adapted) {
      const float gain = energy - error_energy;
      if (estimate < 0 || gain > best_gain) {
        best_gain = gain;
        estimate = offset + peak;
      }
    }
  }

  if (estimate >= 0) {
    // The vote cast 250 estimates ago is taken back before its slot is reused, so the votes cover
    // the latest 250 estimates.
    const int32_t old = e->recent[e->recent_pos];
    if (old >= 0 && e->votes[old] > 0) --e->votes[old];
    e->recent[e->recent_pos] = estimate;
    ++e->votes[estimate];
    e->recent_pos = (e->recent_pos + 1) % 250;
    int32_t winner = 0;
    for (int32_t j = 1; j < 2048; ++j) {
      if (e->votes[j] > e->votes[winner]) winner = j;
    }
    const int32_t n = e->votes[winner];
    // More than 5 votes are enough at first. Once a winner has had more than 20, that stays the
    // requirement until the votes are cleared.
    if (n > 20 || (n > 5 && e->strong == 0)) {
      // Compared before the new winner is stored, because the count is about the same estimate
      // winning again.
      if (e->repeat != 0 && winner == e->estimate) {
        ++e->repeat_count;
      } else {
        e->repeat_count = 0;
      }
      e->estimate = winner;
      e->has_estimate = 1;
      e->repeat = 1;
      if (n > 20) e->strong = 1;
      e->misses = 0;
      // After 127 blocks in a row with the same winner the weights start again from 0. The votes
      // and the estimate stay, so the reported delay does not drop meanwhile.
      if (e->repeat_count >= 126) {
        memset(e->weights, 0, sizeof(e->weights));
        e->repeat = 0;
        e->repeat_count = 0;
      }
    } else {
      e->repeat = 0;
      e->repeat_count = 0;
    }
  } else {
    e->repeat = 0;
    e->repeat_count = 0;
    if (e->misses < INT32_MAX) ++e->misses;
  }
  // An earlier estimate is still reported when this block brought none.
  if (e->has_estimate == 0) return 0;
  // Back to undecimated samples, less 32, in whole blocks of 64: an estimate of 868 gives 3472,
  // then 3440 / 64 = 53 blocks. Anything up to 32 samples gives 0.
  const int32_t q = 4 * e->estimate;
  e->output = (q == 32 || q < 29 ? 0 : q - 32) / 64;
  return e->output;
}

void runHistogram(libaec_core* core) {
  libaec_finder* finder = core->finder;
  int32_t tap = -1;
  float strength = 0.0f;
  if (libaec_subband_peak_tap(core, &tap, &strength) != 0 || tap < 0) return;
  if (finder->started == 0) {
    // The delay in force at the first peak is kept as the base to which the tap position is added
    // below.
    finder->started = 1;
    finder->start_delay = core->delay_ms;
  }
  const int32_t tail_blocks = core->tail_blocks;
  // The histogram has 128 bins and the five-bin window needs at least 5, so other tail lengths are
  // left alone.
  if (tail_blocks < 5 || tail_blocks > 128 || tap >= tail_blocks) return;
  // Strength 15 gives weight 2, below 6 gives 0, and 24 or more gives 4. An entry of weight 0
  // still takes a slot, so older votes expire while the peaks are weak.
  float weight = isfinite(strength) ? std::clamp(floorf(strength / 6.0f), 0.0f, 4.0f) : 0.0f;
  const float old_weight = finder->hist_weights[finder->hist_pos];
  const int32_t old_index = finder->hist_index[finder->hist_pos];
  if (old_weight > 0.0f && old_index >= 0 && old_index < 128) {
    finder->histogram[old_index] -= old_weight;
  }
  finder->hist_index[finder->hist_pos] = static_cast<int16_t>(tap);
  finder->hist_weights[finder->hist_pos] = weight;
  finder->histogram[tap] += weight;
  finder->hist_pos = (finder->hist_pos + 1) % 1000;

  // Bin 0 is not considered as the peak. The centre is then kept two bins away from both ends so
  // that its window stays within the tail.
  int32_t a = 1;
  for (int32_t j = 2; j < tail_blocks; ++j) {
    if (finder->histogram[j] > finder->histogram[a]) a = j;
  }
  a = std::min(std::max(a, 2), tail_blocks - 3);
  float sum = 0.0f;
  for (int32_t j = a - 2; j <= a + 2; ++j) {
    if (j >= 0 && j < 128) sum += finder->histogram[j];
  }
  // The window must hold more than 500: at the top weight of 4 that takes 126 of the last 1000
  // entries. A peak at tap 10 with a start delay of 20 ms proposes 4 * 10 + 20 = 60 ms.
  if (sum > 500.0f) {
    const int32_t before = core->delay_ms;
    if (libaec_finder_apply(core, 4 * a + finder->start_delay, 0) == 0 &&
        core->delay_ms != before) {
      core->hold_blocks = libaec_finder_hold(core, 500);
    }
  }
}

}  // namespace

extern "C" {

const float* libaec_finder_bandpass(int32_t finder) {
  if (finder < 0 || finder > 2) return nullptr;
  return bandpass().taps[finder];
}

// An existing finder is kept with all its history. The two mode-1 records stay null until that
// mode first runs.
int32_t libaec_finder_create(libaec_core* core) {
  if (core == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  if (core->finder != nullptr) return 0;
  libaec_finder* finder = static_cast<libaec_finder*>(calloc(1, sizeof(libaec_finder)));
  if (finder == nullptr) return LIBAEC_ERR_NOT_READY;
  for (libaec_correlator& c : finder->correlators) initCorrelator(&c);
  for (int16_t& index : finder->hist_index) index = -1;
  core->finder = finder;
  return 0;
}

void libaec_finder_free(libaec_core* core) {
  if (core == nullptr || core->finder == nullptr) return;
  free(core->finder->mode1_input);
  free(core->finder->mode1);
  free(core->finder);
  core->finder = nullptr;
}

// Converts a time into a number of blocks, rounding down. At 16000 Hz a block of 64 samples lasts
// 4 ms, so 500 ms gives 125. The lower bounds keep both divisions away from zero.
int32_t libaec_finder_hold(const libaec_core* core, int32_t ms) {
  if (core == nullptr) return 0;
  const int32_t per_ms = std::max(1, core->aec_rate_hz / 1000);
  const int32_t block_ms = std::clamp(core->block_len / per_ms, 4, 32);
  return ms / block_ms;
}

// Resets the filters only when the new delay is longer than the tail, counted at 4 ms per block.
void libaec_finder_set_delay(libaec_core* core, int32_t ms) {
  if (core == nullptr) return;
  if (4 * core->tail_blocks < ms) resetFilters(core);
  core->delay_ms = ms;
  core->delay_blocks = ms / 4;
}

int32_t libaec_finder_apply(libaec_core* core, int64_t value, int32_t from_mode1) {
  if (core == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  const int64_t b = from_mode1 ? static_cast<int64_t>(core->cfg.finder_multiplier) * (value / 4) : value;
  // Checked in 64 bits, before the value is narrowed to the 32-bit delay.
  if (b < INT32_MIN || b > INT32_MAX) return LIBAEC_ERR_UNSPECIFIED;
  const uint32_t mode = core->cfg.delay_finder_mode;
  if (from_mode1 || mode == 0 || mode == 1) {
    const int32_t m = partitionsAhead(core);
    // The delay is set short of the estimate by about two thirds of the tail partitions, at least
    // 12. With 32 partitions g is 21, so a correlator lag of 200 becomes 200 - 21 - 60 = 119 ms.
    // In mode 1 the extra 64 outweighs the 60, which belongs to the correlators' near-end delay.
    int32_t g = 4 * m / 6;
    if (g < 13) g = 12;
    int64_t h = b - g - 60 + (mode == 1 ? 64 : 0);
    if (h < 0 && core->cfg.core_variant == 1) h = 0;
    if (h < INT32_MIN || h > INT32_MAX) return LIBAEC_ERR_UNSPECIFIED;
    // Keeps the delay while the new one lies within [delay - g, delay + m].
    const bool change = h < static_cast<int64_t>(core->delay_ms) - g ||
                        h > static_cast<int64_t>(core->delay_ms) + m;
    if (change) {
      resetFilterOfVariant(core);
      core->delay_ms = static_cast<int32_t>(h);
      core->delay_blocks = core->delay_ms / 4;
    }
    if (core->delay_set == 1 && !change) return 0;
  } else {
    // Mode 2 takes the value as it is. A repeated value returns early and so cannot reset the
    // filters again.
    if (core->delay_set == 1 && core->delay_ms == b) return 0;
    libaec_finder_set_delay(core, static_cast<int32_t>(b));
  }
  core->delay_set = 1;
  return 0;
}

int32_t libaec_finder_run(libaec_core* core, const float* far, const float* near, int32_t count) {
  if (core == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  const int32_t fixed = core->cfg.fixed_delay_ms;
  // A fixed delay bypasses the estimators, so no finder memory is needed and the signals may be
  // null. It is applied 4 ms short: 40 gives 36 ms, or 9 blocks.
  if (fixed >= 0) {
    if (4 * core->tail_blocks < fixed - 4) resetFilters(core);
    core->delay_ms = fixed - 4;
    core->delay_blocks = (fixed - 4) / 4;
    core->delay_set = 1;
    core->initial_delay_found = 1;
    return 0;
  }
  switch (core->cfg.delay_finder_mode) {
    case 0: {
      if (core->finder_block_count < INT32_MAX) ++core->finder_block_count;
      if (far == nullptr || near == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
      if (count <= 0) return LIBAEC_ERR_UNSPECIFIED;
      const int32_t result = libaec_finder_create(core);
      if (result != 0) return result;
      return runCorrelators(core, far, near, count);
    }
    case 1: {
      if (far == nullptr || near == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
      // The estimator works on exactly one block of 64 samples.
      if (count != 64) return LIBAEC_ERR_UNSPECIFIED;
      if (libaec_finder_create(core) != 0) return LIBAEC_ERR_NOT_READY;
      libaec_finder* finder = core->finder;
      if (finder->mode1_input == nullptr) {
        finder->mode1_input = static_cast<libaec_nlms_input*>(calloc(1, sizeof(libaec_nlms_input)));
        if (finder->mode1_input == nullptr) return LIBAEC_ERR_NOT_READY;
        finder->mode1_input->header[0] = 16000;
        finder->mode1_input->header[1] = 1;
      }
      if (finder->mode1 == nullptr) {
        // Plain malloc is enough, as initEstimator clears the whole record.
        finder->mode1 = static_cast<libaec_nlms_estimator*>(malloc(sizeof(libaec_nlms_estimator)));
        if (finder->mode1 == nullptr) return LIBAEC_ERR_NOT_READY;
        initEstimator(finder->mode1);
      }
      memcpy(finder->mode1_input->far, far, sizeof(float) * 64);
      memcpy(finder->mode1_input->near, near, sizeof(float) * 64);
      if (core->finder_block_count < INT32_MAX) ++core->finder_block_count;
      const int32_t blocks = runEstimator(finder->mode1, finder->mode1_input->far,
                                          finder->mode1_input->near);
      if (blocks < 0) return -blocks;
      // Zero stands both for no estimate yet and for a delay under one block; either way the delay
      // stays as it is.
      if (blocks > 0) {
        const int32_t result = libaec_finder_apply(core, 4 * static_cast<int64_t>(blocks), 1);
        if (result != 0) return result;
      }
      if (core->delay_ms > 0) core->initial_delay_found = 1;
      return 0;
    }
    case 2: {
      if (libaec_finder_create(core) != 0) return LIBAEC_ERR_NOT_READY;
      // Set at once, before the histogram has proposed anything. This mode does not use the far
      // and near arguments.
      core->initial_delay_found = 1;
      runHistogram(core);
      return 0;
    }
    default:
      return LIBAEC_ERR_UNSPECIFIED;
  }
}

}  // extern "C"
