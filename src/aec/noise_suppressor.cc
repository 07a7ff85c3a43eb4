/*
 * Suppresses steady noise in fixed-size blocks of audio by scaling spectral bins. Each block goes
 * through analyze, which derives a noise spectrum and speech probabilities from the first
 * auxiliary signal, and then suppress, which turns them into gains for the actual input and
 * rebuilds it by overlap-add. The two share state in libaec_ns in both directions: analyze reads
 * the gains and previous noise that suppress stored one block earlier, so they must run in that
 * order, once per block. The AVX helpers handle groups of eight bins and scalar loops finish the
 * rest. The exported functions validate arguments before touching that state.
 */
#include "aec/noise_suppressor.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "aec/cpu_features.h"
#include "aec/real_fft.h"
#include "aec/tovrela_aec.h"

#if defined(LIBAEC_X86_DISPATCH)
#include <immintrin.h>
#endif

namespace {

// Counts of analysed blocks, not of calls: the block index stands still while the auxiliary frames
// are too quiet. The short phase blends in a parametric noise model; the long one covers the first
// pass of the quantile trackers and the plain averaging of the energy reference.
constexpr int32_t kStartupShort = 50;
constexpr int32_t kStartupLong = 200;
constexpr int32_t kHistogramBins = 1000;
// Bin widths of the three feature histograms. With 1000 bins, a width of 0.1 covers values from 0
// up to 100 and 0.05 covers 0 up to 50; enterHistogram drops what lies outside. The same width
// must be used for filling and reading a histogram, or the recovered positions are scaled wrongly.
constexpr float kLrtWidth = 0.1f;
constexpr float kFlatnessWidth = 0.05f;
constexpr float kDifferenceWidth = 0.1f;

// Expects zeroed memory and writes mostly the fields whose start value is not zero. Histories,
// histograms, noise_prev and the updates counter rely on the calloc in libaec_ns_create.
void init(libaec_ns* ns, int32_t rate) {
  ns->sample_rate_hz = rate;
  ns->block_length = LIBAEC_NS_BLOCK;
  ns->analysis_length = LIBAEC_NS_FRAME;
  ns->bins = LIBAEC_NS_BINS;
  // Sine ramps around a flat top. The falling ramp joins the value 1 at i = 160 only for a
  // 256-sample frame, since 256 - 160 = 96 and sin(pi * 96 / 192) = 1. The window is applied
  // before the transform and again at synthesis, so overlapping ramps contribute sin² + cos² = 1
  // when the hop is 160. Changing the frame or block size requires new ramp limits.
  for (int32_t i = 0; i < LIBAEC_NS_FRAME; ++i) {
    float w;
    if (i < 96) {
      w = sinf(static_cast<float>(M_PI) * static_cast<float>(i) / 192.0f);
    } else if (i <= 160) {
      w = 1.0f;
    } else {
      w = sinf(static_cast<float>(M_PI) * static_cast<float>(LIBAEC_NS_FRAME - i) / 192.0f);
    }
    ns->window[i] = w;
  }
  float zeros[LIBAEC_NS_FRAME] = {};
  // A transform of zeros runs once here, after the first work entry is cleared, so that rdft_ip
  // and rdft_w have been through the transform before real audio arrives. Both directions later
  // share these two arrays.
  ns->rdft_ip[0] = 0;
  libaec_rdft(LIBAEC_NS_FRAME, 1, zeros, ns->rdft_ip, ns->rdft_w);
  for (int32_t i = 0; i < LIBAEC_NS_BINS; ++i) {
    ns->smooth[i] = 1.0f;
    ns->log_lrt_time_avg[i] = 0.5f;
  }
  // Three independent trackers of log magnitude lie one after another, each with one value per
  // bin; tracker s starts at s * bins.
  for (int32_t i = 0; i < 3 * LIBAEC_NS_BINS; ++i) {
    ns->lquantile[i] = 8.0f;
    ns->density[i] = 0.3f;
  }
  // Staggered starts make the trackers restart about 67 blocks apart instead of together. The
  // third starts at its limit, so it restarts on the first analysed block and then completes a
  // full 200-block cycle.
  ns->counter[0] = 66;
  ns->counter[1] = 133;
  ns->counter[2] = 200;
  ns->flatness = 0.5f;
  ns->lrt_average = 0.5f;
  ns->difference = 0.5f;
  ns->lrt_threshold = 0.5f;
  ns->flatness_threshold = 0.5f;
  ns->flatness_sign = 1.0f;
  ns->difference_threshold = 0.5f;
  ns->weight_lrt = 1.0f;
  ns->prior_speech = 0.5f;
  ns->model_mode = 2;
  ns->model_period = 500;
  ns->model_countdown = 500;
  ns->overdrive = 1.0f;
  ns->denoise_bound = 0.8f;
  ns->gain_map = 0;
  // analyze increments before use, so the first analysed block has index 0.
  ns->block_index = -1;
}

// Windowed frame to bins of real and imaginary parts and magnitudes (+1).
void forward(libaec_ns* ns, const float* windowed, float* re, float* im, float* magn) {
  float data[LIBAEC_NS_FRAME];
  // The transform works in place, so a copy keeps the caller's windowed frame intact.
  memcpy(data, windowed, sizeof(data));
  libaec_rdft(LIBAEC_NS_FRAME, 1, data, ns->rdft_ip, ns->rdft_w);
  const int32_t last = LIBAEC_NS_BINS - 1;
  // The packed spectrum stores two purely real bins in its first two slots: the lowest in data[0]
  // and the highest in data[1]. They are split out here, and inverse packs them back the same way.
  re[0] = data[0];
  im[0] = 0.0f;
  re[last] = data[1];
  im[last] = 0.0f;
  for (int32_t i = 1; i < last; ++i) {
    re[i] = data[2 * i];
    im[i] = data[2 * i + 1];
  }
  // The added 1 keeps every magnitude at 1 or more, so the logarithm taken in analyze is finite
  // and not negative even for an empty bin.
  magn[0] = fabsf(re[0]) + 1.0f;
  magn[last] = fabsf(re[last]) + 1.0f;
  for (int32_t i = 1; i < last; ++i) magn[i] = sqrtf(re[i] * re[i] + im[i] * im[i]) + 1.0f;
}

void inverse(libaec_ns* ns, const float* re, const float* im, float* out) {
  const int32_t last = LIBAEC_NS_BINS - 1;
  out[0] = re[0];
  out[1] = re[last];
  for (int32_t i = 1; i < last; ++i) {
    out[2 * i] = re[i];
    out[2 * i + 1] = im[i];
  }
  libaec_rdft(LIBAEC_NS_FRAME, -1, out, ns->rdft_ip, ns->rdft_w);
  // The forward and backward transforms are unnormalised as a pair; 2 / frame length restores the
  // original amplitude.
  const float scale = 2.0f / static_cast<float>(LIBAEC_NS_FRAME);
  for (int32_t i = 0; i < LIBAEC_NS_FRAME; ++i) out[i] *= scale;
}

#if defined(LIBAEC_X86_DISPATCH)
// Lanes of `yes` where the compare mask is set, else of `no`. Written with bitwise operations: the
// compiler turns a blend of a fresh compare into branches per lane.
__attribute__((target("avx"))) inline __m256 selectPs(__m256 mask, __m256 yes, __m256 no) {
  // Needs masks whose lanes are all ones or all zeros, as the AVX compares deliver; a partly set
  // lane would mix the bits of both values.
  return _mm256_or_ps(_mm256_and_ps(mask, yes), _mm256_andnot_ps(mask, no));
}

// libaec_quantile_step eight bins at a time with the same operations; returns the first bin it
// left.
__attribute__((target("avx"))) int32_t quantileStepAvx(float* lq, float* density,
                                                      const float* log_magn, int32_t n, float c,
                                                      float up, float down) {
  const __m256 forty = _mm256_set1_ps(40.0f);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 counts = _mm256_set1_ps(c);
  const __m256 next = _mm256_set1_ps(c + 1.0f);
  const __m256 ups = _mm256_set1_ps(up);
  const __m256 downs = _mm256_set1_ps(down);
  const __m256 fifty = _mm256_set1_ps(50.0f);
  const __m256 close = _mm256_set1_ps(0.01f);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  int32_t i = 0;
  // Stops while fewer than eight bins remain, so nothing past n is read or written. For n = 129 it
  // returns 128 and the scalar loop does the last bin. Loads are unaligned because the trackers
  // start at multiples of the bin count.
  for (; i + 8 <= n; i += 8) {
    const __m256 d = _mm256_loadu_ps(density + i);
    const __m256 l = _mm256_loadu_ps(log_magn + i);
    const __m256 q = _mm256_loadu_ps(lq + i);
    const __m256 delta =
        selectPs(_mm256_cmp_ps(d, one, _CMP_GT_OQ), _mm256_div_ps(forty, d), forty);
    const __m256 raised = _mm256_add_ps(q, _mm256_div_ps(_mm256_mul_ps(ups, delta), next));
    const __m256 lowered = _mm256_sub_ps(q, _mm256_div_ps(_mm256_mul_ps(downs, delta), next));
    // Both directions are computed and one is picked per lane. Equality lowers the estimate, as in
    // the scalar else branch.
    const __m256 moved = selectPs(_mm256_cmp_ps(l, q, _CMP_GT_OQ), raised, lowered);
    _mm256_storeu_ps(lq + i, moved);
    // The distance is measured from the moved estimate, not the loaded one, because the scalar
    // loop also updates lq before testing it.
    const __m256 near =
        _mm256_cmp_ps(_mm256_and_ps(_mm256_sub_ps(l, moved), magnitude), close, _CMP_LT_OQ);
    const __m256 dense =
        _mm256_div_ps(_mm256_add_ps(_mm256_mul_ps(counts, d), fifty), next);
    _mm256_storeu_ps(density + i, selectPs(near, dense, d));
  }
  return i;
}
#endif

#if defined(LIBAEC_X86_DISPATCH)
// libaec_post_prior eight bins at a time with the same operations; returns the first bin it left.
template <bool kDivideFirst>
__attribute__((target("avx"))) int32_t postPriorAvx(const float* magn, const float* noise,
                                                   const float* prev, const float* prev_noise,
                                                   const float* smooth, float keep, float rest,
                                                   float* post, float* prior, int32_t n) {
  const __m256 tiny = _mm256_set1_ps(0.0001f);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 keeps = _mm256_set1_ps(keep);
  const __m256 rests = _mm256_set1_ps(rest);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 m = _mm256_loadu_ps(magn + i);
    const __m256 q = _mm256_loadu_ps(noise + i);
    const __m256 ratio = _mm256_sub_ps(_mm256_div_ps(m, _mm256_add_ps(q, tiny)), one);
    const __m256 above = _mm256_cmp_ps(m, q, _CMP_GT_OQ);
    const __m256 po = selectPs(above, ratio, _mm256_setzero_ps());
    _mm256_storeu_ps(post + i, po);
    const __m256 pv = _mm256_loadu_ps(prev + i);
    const __m256 pn = _mm256_add_ps(_mm256_loadu_ps(prev_noise + i), tiny);
    // Grouping matters for rounding: keep * (a / b) and (keep * a) / b can differ in the last bit.
    // The template flag reproduces whichever order the scalar code uses, so results do not depend
    // on the CPU.
    const __m256 kept = kDivideFirst ? _mm256_mul_ps(keeps, _mm256_div_ps(pv, pn))
                                     : _mm256_div_ps(_mm256_mul_ps(keeps, pv), pn);
    _mm256_storeu_ps(prior + i, _mm256_add_ps(_mm256_mul_ps(kept, _mm256_loadu_ps(smooth + i)),
                                              _mm256_mul_ps(rests, po)));
  }
  return i;
}

// The noise update of analyze eight bins at a time with the same operations; returns the first
// bin it left.
__attribute__((target("avx"))) int32_t noiseUpdateAvx(libaec_ns* ns, const float* magn,
                                                     int32_t bins) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 fifth = _mm256_set1_ps(0.2f);
  const __m256 gamma = _mm256_set1_ps(0.9f);
  const __m256 gamma_rest = _mm256_set1_ps(1.0f - 0.9f);
  const __m256 slow = _mm256_set1_ps(0.99f);
  const __m256 slow_rest = _mm256_set1_ps(1.0f - 0.99f);
  const __m256 pause_step = _mm256_set1_ps(0.05f);
  int32_t i = 0;
  for (; i + 8 <= bins; i += 8) {
    const __m256 p = _mm256_loadu_ps(ns->speech_prob + i);
    const __m256 m = _mm256_loadu_ps(magn + i);
    const __m256 prev = _mm256_loadu_ps(ns->noise_prev + i);
    // Blends the observed magnitude with the old noise by speech probability: a bin surely holding
    // speech contributes only its old noise, one surely without speech contributes what was
    // measured.
    const __m256 mix =
        _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(one, p), m), _mm256_mul_ps(p, prev));
    const __m256 tmp = _mm256_add_ps(_mm256_mul_ps(gamma, prev), _mm256_mul_ps(gamma_rest, mix));
    const __m256 pause = _mm256_loadu_ps(ns->magn_avg_pause + i);
    const __m256 moved = _mm256_add_ps(pause, _mm256_mul_ps(pause_step, _mm256_sub_ps(m, pause)));
    // Strict compares on both sides leave p == 0.2 in the middle: the pause average stays put and
    // the faster noise value is taken, as in the scalar loop.
    _mm256_storeu_ps(ns->magn_avg_pause + i,
                     selectPs(_mm256_cmp_ps(p, fifth, _CMP_LT_OQ), moved, pause));
    // std::min(tmp, other) is other where other < tmp.
    const __m256 other = _mm256_add_ps(_mm256_mul_ps(slow, prev), _mm256_mul_ps(slow_rest, mix));
    const __m256 smaller = selectPs(_mm256_cmp_ps(other, tmp, _CMP_LT_OQ), other, tmp);
    _mm256_storeu_ps(ns->noise + i, selectPs(_mm256_cmp_ps(p, fifth, _CMP_GT_OQ), smaller, tmp));
  }
  return i;
}
#endif

void quantileNoise(libaec_ns* ns, const float* log_magn, const float* magn) {
  const int32_t bins = ns->bins;
  for (int32_t s = 0; s < 3; ++s) {
    // Steps of 0.25 up and 0.75 down balance when a quarter of the values lie below the estimate.
    // It therefore settles near the 25th percentile of log magnitude, which short bursts of speech
    // barely raise.
    float* lq = ns->lquantile + s * bins;
    float* density = ns->density + s * bins;
    libaec_quantile_step(lq, density, log_magn, bins, static_cast<float>(ns->counter[s]), 0.25f,
                         0.75f);
    // A tracker that has run its 200 blocks publishes its estimate and restarts its counter. Only
    // the counter is reset; level and density carry over, but the small count makes the next steps
    // large again so that the tracker can follow a changed background.
    if (ns->counter[s] >= kStartupLong) {
      ns->counter[s] = 0;
      if (ns->updates >= kStartupLong) {
        for (int32_t i = 0; i < bins; ++i) ns->quantile[i] = expf(lq[i]);
      }
    }
    ++ns->counter[s];
  }
  // Until 200 updates have passed there is no completed cycle to publish, so the third tracker,
  // the one that restarted on the first block, is read out after every step. Later the quantile
  // changes only when one of the trackers finishes.
  if (ns->updates < kStartupLong) {
    for (int32_t i = 0; i < bins; ++i) ns->quantile[i] = expf(ns->lquantile[2 * bins + i]);
    ++ns->updates;
  }
  // Capping at the current magnitude means this first estimate never exceeds the block itself. It
  // serves the signal-to-noise ratios in analyze, whose final loop then replaces it with a
  // recursive update.
  for (int32_t i = 0; i < bins; ++i) ns->noise[i] = std::min(magn[i], ns->quantile[i]);
}

void startupModel(libaec_ns* ns, const float* log_magn) {
  const int32_t bins = ns->bins;
  float sum_log_i = 0.0f;
  float sum_log_i_sq = 0.0f;
  float sum_log_magn = 0.0f;
  float sum_log_i_log_magn = 0.0f;
  // Collects the sums for a least-squares line through log magnitude against log bin number. Bins
  // below 5 are left out of the fit, which also avoids the logarithm of zero.
  for (int32_t k = 5; k < bins; ++k) {
    const float log_k = logf(static_cast<float>(k));
    sum_log_i += log_k;
    sum_log_i_sq += log_k * log_k;
    sum_log_magn += log_magn[k];
    sum_log_i_log_magn += log_k * log_magn[k];
  }
  const float count = static_cast<float>(bins - 5);
  // The level, intercept and exponent are running sums over the startup blocks and become averages
  // only when divided by the number of blocks so far.
  ns->white_noise_level += ns->sum_magn / static_cast<float>(bins) * ns->overdrive;
  const float d = count * sum_log_i_sq - sum_log_i * sum_log_i;
  // Solves for the line's intercept and, below, its negated slope. A spectrum falling with
  // frequency gives a positive exponent; a rising one is clamped to 0, meaning a flat model.
  const float numerator = (sum_log_magn * sum_log_i_sq - sum_log_i_log_magn * sum_log_i) / d;
  ns->pink_numerator += std::max(0.0f, numerator);
  const float exponent = (sum_log_i * sum_log_magn - count * sum_log_i_log_magn) / d;
  ns->pink_exponent += std::clamp(exponent, 0.0f, 1.0f);
  const float blocks = static_cast<float>(ns->block_index + 1);
  const float index = static_cast<float>(ns->block_index);
  for (int32_t k = 0; k < bins; ++k) {
    if (ns->pink_exponent > 0.0f) {
      // Multiplying by the block count turns the averaged fit back into a sum, the same scale as
      // white_noise_level. suppress compares parametric_noise with init_magn_est, which is also
      // summed over blocks, so this scale must be kept.
      const float num = expf(ns->pink_numerator / blocks) * blocks;
      ns->parametric_noise[k] =
          num / powf(static_cast<float>(std::max(k, 5)), ns->pink_exponent / blocks);
    } else {
      ns->parametric_noise[k] = ns->white_noise_level;
    }
    // Fades from the model to the quantile estimate. At index 0 the model counts fully, at index
    // 10 it has weight 40/50 and the quantile 10/50, and from index 50 on this function is no
    // longer called.
    ns->noise[k] = ((kStartupShort - index) * ns->parametric_noise[k] / blocks +
                    index * ns->noise[k]) /
                   static_cast<float>(kStartupShort);
  }
}

// The two fullest histogram bins as count and bin centre; all zero for an empty histogram.
struct Peaks {
  float weight1 = 0.0f;
  float position1 = 0.0f;
  float weight2 = 0.0f;
  float position2 = 0.0f;
};

Peaks findPeaks(const int32_t* histogram, float width, float spacing) {
  Peaks p;
  for (int32_t i = 0; i < kHistogramBins; ++i) {
    const float position = (static_cast<float>(i) + 0.5f) * width;
    const float count = static_cast<float>(histogram[i]);
    // Strict comparison lets the lower bin win a tie for first place; the later equal bin then
    // becomes the second peak.
    if (count > p.weight1) {
      p.weight2 = p.weight1;
      p.position2 = p.position1;
      p.weight1 = count;
      p.position1 = position;
    } else if (count > p.weight2) {
      p.weight2 = count;
      p.position2 = position;
    }
  }
  // Treats two near peaks as one when the second is more than half as high. Counts of 200 at 0.625
  // and 120 at 0.675, with spacing 0.1, become a count of 320 at 0.65.
  if (fabsf(p.position2 - p.position1) < spacing && p.weight2 > 0.5f * p.weight1) {
    p.weight1 += p.weight2;
    p.position1 = 0.5f * (p.position1 + p.position2);
  }
  return p;
}

// Derives the decision thresholds and feature weights from the histograms of the past period, then
// empties them for the next one.
void reestimate(libaec_ns* ns) {
  float mean_sum = 0.0f;
  float mean_count = 0.0f;
  float complement = 0.0f;
  float square = 0.0f;
  for (int32_t i = 0; i < kHistogramBins; ++i) {
    const float centre = (static_cast<float>(i) + 0.5f) * kLrtWidth;
    const float h = static_cast<float>(ns->hist_lrt[i]);
    // The mean uses only bins with centres up to 1, while the two sums below use all bins. Large
    // ratios thus raise the fluctuation without pulling the mean up.
    if (centre <= 1.0f) {
      mean_sum += h * centre;
      mean_count += h;
    }
    complement += h * centre;
    square += h * centre * centre;
  }
  const float mean = mean_count > 0.0f ? mean_sum / mean_count : 0.0f;
  complement /= static_cast<float>(ns->model_period);
  square /= static_cast<float>(ns->model_period);
  const float fluctuation = square - mean * complement;
  // A nearly constant likelihood ratio suggests no alternation between speech and pauses, so the
  // threshold goes to its upper limit. Otherwise a mean of 0.5 gives 1.2 * 0.5 = 0.6.
  ns->lrt_threshold = fluctuation < 0.05f ? 1.0f : std::clamp(1.2f * mean, 0.2f, 1.0f);

  const Peaks flat = findPeaks(ns->hist_flatness, kFlatnessWidth, 0.1f);
  const Peaks diff = findPeaks(ns->hist_difference, kDifferenceWidth, 0.2f);
  float use_flatness = 0.0f;
  // Flatness takes part only if its main peak is both well filled and high enough. When the test
  // fails its weight becomes 0 and the old threshold stays stored. A peak at 0.65 sets the
  // threshold to 0.585.
  if (flat.weight1 >= 150.0f && flat.position1 >= 0.6f) {
    use_flatness = 1.0f;
    ns->flatness_threshold = std::clamp(0.9f * flat.position1, 0.1f, 0.95f);
  }
  float use_difference = 0.0f;
  if (fluctuation >= 0.05f && diff.weight1 >= 150.0f) {
    use_difference = 1.0f;
    ns->difference_threshold = std::clamp(1.2f * diff.position1, 0.16f, 1.0f);
  }
  // The weights add up to 1: the likelihood ratio alone gets 1, two features get 1/2 each and
  // three get 1/3 each. The total is at least 1, so the division cannot fail.
  const float total = 1.0f + use_flatness + use_difference;
  ns->weight_lrt = 1.0f / total;
  ns->weight_flatness = use_flatness / total;
  ns->weight_difference = use_difference / total;
  memset(ns->hist_lrt, 0, sizeof(ns->hist_lrt));
  memset(ns->hist_flatness, 0, sizeof(ns->hist_flatness));
  memset(ns->hist_difference, 0, sizeof(ns->hist_difference));
}

void enterHistogram(int32_t* histogram, float value, float width) {
  const float bin = value / width;
  // The range is tested on the float before the cast, because converting an out-of-range value to
  // an integer is undefined. Negative values and NaN fail the test and are not counted.
  if (bin >= 0.0f && bin < static_cast<float>(kHistogramBins)) ++histogram[static_cast<int32_t>(bin)];
}

void analyze(libaec_ns* ns, const float* aux1, const float* aux2) {
  const int32_t n = ns->block_length;
  const int32_t len = ns->analysis_length;
  const int32_t bins = ns->bins;
  float* buffers[2] = {ns->analysis1, ns->analysis2};
  const float* inputs[2] = {aux1, aux2};
  float windowed[2][LIBAEC_NS_FRAME];
  float energy[2];
  for (int32_t b = 0; b < 2; ++b) {
    // Each frame keeps the newest len - n old samples and appends the block. This happens even for
    // quiet blocks, so the history stays contiguous when sound returns. memmove is needed because
    // the ranges can overlap.
    memmove(buffers[b], buffers[b] + n, sizeof(float) * (len - n));
    if (inputs[b] != nullptr) {
      memcpy(buffers[b] + len - n, inputs[b], sizeof(float) * n);
    } else {
      memset(buffers[b] + len - n, 0, sizeof(float) * n);
    }
    energy[b] = 0.0f;
    for (int32_t i = 0; i < len; ++i) {
      windowed[b][i] = ns->window[i] * buffers[b][i];
      energy[b] += windowed[b][i] * windowed[b][i];
    }
  }
  // Both auxiliary frames must carry energy; the second is used for nothing else. The zero stored
  // here is the signal for suppress to bypass its filter, and the noise model and block index stay
  // unchanged.
  if (std::min(energy[0], energy[1]) < 10.0f) {
    ns->signal_energy = 0.0f;
    return;
  }
  float re[LIBAEC_NS_BINS];
  float im[LIBAEC_NS_BINS];
  float magn[LIBAEC_NS_BINS];
  float log_magn[LIBAEC_NS_BINS];
  forward(ns, windowed[0], re, im, magn);
  ++ns->block_index;
  ns->sum_magn = 0.0f;
  float signal = 0.0f;
  for (int32_t i = 0; i < bins; ++i) {
    ns->sum_magn += magn[i];
    signal += re[i] * re[i] + im[i] * im[i];
    log_magn[i] = logf(magn[i]);
  }
  ns->signal_energy = signal / static_cast<float>(bins);

  // The quantile estimate has to come first, since startupModel blends its result into ns->noise
  // in place.
  quantileNoise(ns, log_magn, magn);
  if (ns->block_index < kStartupShort) startupModel(ns, log_magn);
  // A running mean: at index 3, three parts of the old value and one of the new are divided by 4.
  if (ns->block_index < kStartupLong) {
    const float index = static_cast<float>(ns->block_index);
    ns->norm_energy = (ns->norm_energy * index + ns->signal_energy) / (index + 1.0f);
  }

  float post[LIBAEC_NS_BINS];
  float prior[LIBAEC_NS_BINS];
  // Runs before the arrays with previous values are refreshed, so the prior ratio describes the
  // preceding block. The factors 0.98 and 0.02 and the division order match the gain loop in
  // suppress.
  libaec_post_prior(magn, ns->noise, ns->magn_prev_analyze, ns->noise_prev, ns->smooth, 0.98f,
                    0.02f, 1, post, prior, bins);

  // Spectral flatness.
  bool zero = false;
  float sum_log = 0.0f;
  for (int32_t i = 1; i < bins; ++i) {
    if (magn[i] <= 0.0f) {
      zero = true;
      break;
    }
    sum_log += log_magn[i];
  }
  if (zero) {
    ns->flatness -= 0.3f * ns->flatness;
  } else {
    // The ratio of geometric to arithmetic mean is close to 1 for an even spectrum and falls
    // towards 0 when a few bins dominate, as with voiced speech. Bin 0 is excluded from both sums.
    const float geometric = expf(sum_log / static_cast<float>(bins));
    const float arithmetic = (ns->sum_magn - magn[0]) / static_cast<float>(bins);
    ns->flatness += 0.3f * (geometric / arithmetic - ns->flatness);
  }

  // Spectral difference against the pause spectrum.
  float mean_pause = 0.0f;
  float mean_magn = 0.0f;
  for (int32_t i = 0; i < bins; ++i) {
    mean_pause += ns->magn_avg_pause[i];
    mean_magn += magn[i];
  }
  mean_pause /= static_cast<float>(bins);
  mean_magn /= static_cast<float>(bins);
  float cov = 0.0f;
  float var_pause = 0.0f;
  float var_magn = 0.0f;
  for (int32_t i = 0; i < bins; ++i) {
    const float dp = ns->magn_avg_pause[i] - mean_pause;
    const float dm = magn[i] - mean_magn;
    cov += dp * dm;
    var_pause += dp * dp;
    var_magn += dm * dm;
  }
  cov /= static_cast<float>(bins);
  var_pause /= static_cast<float>(bins);
  var_magn /= static_cast<float>(bins);
  // What remains is the variance that a scaled and shifted pause spectrum cannot explain. A block
  // with the same shape as the pauses gives about 0, however loud it is. The small constant covers
  // a pause spectrum without variance.
  const float diff = var_magn - cov * cov / (var_pause + 0.0001f);
  ns->difference += 0.3f * (diff / (ns->norm_energy + 0.0001f) - ns->difference);
  ns->accumulated_energy += ns->signal_energy;

  // Model update.
  --ns->model_countdown;
  // With a period of 500, 499 blocks feed the histograms and the 500th evaluates them. The
  // likelihood ratio entered here still belongs to the previous block, as its new value is
  // computed further down.
  if (ns->model_countdown > 0) {
    enterHistogram(ns->hist_lrt, ns->lrt_average, kLrtWidth);
    enterHistogram(ns->hist_flatness, ns->flatness, kFlatnessWidth);
    enterHistogram(ns->hist_difference, ns->difference, kDifferenceWidth);
  } else {
    reestimate(ns);
    ns->model_countdown = ns->model_period;
    ns->norm_energy =
        0.5f * (ns->accumulated_energy / static_cast<float>(ns->model_period) + ns->norm_energy);
    ns->accumulated_energy = 0.0f;
  }

  // Likelihood ratios and speech probability.
  float lrt_sum = 0.0f;
  for (int32_t i = 0; i < bins; ++i) {
    const float t = 2.0f * prior[i];
    // Smooths the log likelihood ratio of each bin halfway towards its new value. For prior 4.5
    // and post 9, t is 9 and the new value about 0.9 * 10 - ln(10) = 6.7, so a stored 0.5 moves to
    // about 3.6.
    ns->log_lrt_time_avg[i] +=
        0.5f * (t / (t + 1.0f + 0.0001f) * (post[i] + 1.0f) - logf(t + 1.0f) - ns->log_lrt_time_avg[i]);
    lrt_sum += ns->log_lrt_time_avg[i];
  }
  ns->lrt_average = lrt_sum / static_cast<float>(bins);
  // Each feature is mapped to 0..1 with 0.5 at its threshold. The doubled slope on the side that
  // speaks against speech makes the indicator drop faster than it rises. Flatness enters with
  // reversed sign because a low value points to speech.
  const float w0 = ns->lrt_average < ns->lrt_threshold ? 8.0f : 4.0f;
  const float i0 = (tanhf(w0 * (ns->lrt_average - ns->lrt_threshold)) + 1.0f) / 2.0f;
  const float w1 = ns->flatness > ns->flatness_threshold ? 8.0f : 4.0f;
  const float i1 = (tanhf(w1 * (ns->flatness_threshold - ns->flatness)) + 1.0f) / 2.0f;
  const float w2 = ns->difference < ns->difference_threshold ? 8.0f : 4.0f;
  const float i2 = (tanhf(w2 * (ns->difference - ns->difference_threshold)) + 1.0f) / 2.0f;
  const float indicator = ns->weight_lrt * i0 + ns->weight_flatness * i1 + ns->weight_difference * i2;
  // The lower limit of 0.01 keeps the odds below finite, so speech can still be recognised after a
  // long pause.
  ns->prior_speech = std::clamp(ns->prior_speech + 0.1f * (indicator - ns->prior_speech), 0.01f, 1.0f);
  const float odds = (1.0f - ns->prior_speech) / (ns->prior_speech + 0.0001f);
  for (int32_t i = 0; i < bins; ++i) {
    // Bayes' rule per bin: with a prior of 0.5 the odds are about 1, so a log ratio of 0 gives a
    // probability of 0.5 and a log ratio of 2 gives about 0.88.
    ns->speech_prob[i] = 1.0f / (1.0f + odds * expf(-ns->log_lrt_time_avg[i]));
  }

  // Noise update weighted by the speech probability.
  int32_t first = 0;
#if defined(LIBAEC_X86_DISPATCH)
  if (libaec_cpu_has_avx()) first = noiseUpdateAvx(ns, magn, bins);
#endif
  for (int32_t i = first; i < bins; ++i) {
    const float p = ns->speech_prob[i];
    const float mix = (1.0f - p) * magn[i] + p * ns->noise_prev[i];
    const float gamma = 0.9f;
    const float tmp = gamma * ns->noise_prev[i] + (1.0f - gamma) * mix;
    // Likely speech lets the noise rise slowly but still fall quickly. With p = 0.5 and old noise
    // 100, a magnitude of 200 gives min(105, 100.5) = 100.5, while a magnitude of 50 gives
    // min(97.5, 99.75) = 97.5.
    const float new_gamma = p > 0.2f ? 0.99f : 0.9f;
    if (p < 0.2f) ns->magn_avg_pause[i] += 0.05f * (magn[i] - ns->magn_avg_pause[i]);
    if (new_gamma == gamma) {
      ns->noise[i] = tmp;
    } else {
      ns->noise[i] = std::min(tmp, new_gamma * ns->noise_prev[i] + (1.0f - new_gamma) * mix);
    }
  }
  // Under any of these caller-supplied conditions the noise estimate is frozen at the value of the
  // last filtered block. This must follow the update loop, whose result it overwrites.
  if (ns->input_a > 0.85f || ns->speech_level > 0.55f || ns->far_active != 0) {
    memcpy(ns->noise, ns->noise_prev, sizeof(ns->noise));
  }
  memcpy(ns->magn_prev_analyze, magn, sizeof(ns->magn_prev_analyze));
}

float clampSample(float v) { return std::clamp(v, -32768.0f, 32767.0f); }

void suppress(libaec_ns* ns, const float* const* in, float* const* out, int32_t bands) {
  const int32_t n = ns->block_length;
  const int32_t len = ns->analysis_length;
  const int32_t bins = ns->bins;
  // Chooses between a mild setting, with gains no lower than 0.8, and a strong one with a floor of
  // 0.0625 and level correction. The startup model in analyze uses the overdrive left by the
  // previous call.
  if (ns->input_a >= 0.85f) {
    ns->overdrive = 1.0f;
    ns->denoise_bound = 0.8f;
    ns->gain_map = 0;
  } else {
    ns->overdrive = 1.25f;
    ns->denoise_bound = 0.0625f;
    ns->gain_map = 1;
  }
  // All bands are copied into the history before any output is written, so input and output may be
  // the same buffers.
  memmove(ns->data, ns->data + n, sizeof(float) * (len - n));
  memcpy(ns->data + len - n, in[0], sizeof(float) * n);
  for (int32_t b = 1; b < bands; ++b) {
    memmove(ns->upper[b - 1], ns->upper[b - 1] + n, sizeof(float) * (len - n));
    memcpy(ns->upper[b - 1] + len - n, in[b], sizeof(float) * n);
  }
  float windowed[LIBAEC_NS_FRAME];
  float energy1 = 0.0f;
  for (int32_t i = 0; i < len; ++i) {
    windowed[i] = ns->window[i] * ns->data[i];
    energy1 += windowed[i] * windowed[i];
  }
  // Without usable spectra the overlap tail of earlier frames is still played out, and the buffer
  // advances so later blocks line up. Upper bands pass at unity gain with their usual delay. Gains
  // and previous noise keep their values.
  if (energy1 == 0.0f || ns->signal_energy == 0.0f) {
    for (int32_t i = 0; i < n; ++i) out[0][i] = clampSample(ns->synthesis[i]);
    memmove(ns->synthesis, ns->synthesis + n, sizeof(float) * (len - n));
    memset(ns->synthesis + len - n, 0, sizeof(float) * n);
    for (int32_t b = 1; b < bands; ++b) {
      for (int32_t i = 0; i < n; ++i) out[b][i] = clampSample(ns->upper[b - 1][i]);
    }
    return;
  }
  float re[LIBAEC_NS_BINS];
  float im[LIBAEC_NS_BINS];
  float magn[LIBAEC_NS_BINS];
  forward(ns, windowed, re, im, magn);
  if (ns->block_index < kStartupShort) {
    for (int32_t i = 0; i < bins; ++i) ns->init_magn_est[i] += magn[i];
  }
  const float index = static_cast<float>(ns->block_index);
  for (int32_t i = 0; i < bins; ++i) {
    const float post = magn[i] > ns->noise[i] ? magn[i] / (ns->noise[i] + 0.0001f) - 1.0f : 0.0f;
    // Mixes 98 percent of the previous block's ratio, reduced by the gain applied then, with 2
    // percent of the current one. This damps rapid gain changes. smooth must be read here before
    // the new gain replaces it below.
    const float prior =
        0.98f * (ns->magn_prev_process[i] / (ns->noise_prev[i] + 0.0001f)) * ns->smooth[i] +
        0.02f * post;
    // A Wiener-style gain: with overdrive 1.25, a prior of 3.75 gives 3.75 / 5 = 0.75, and a prior
    // of 0 ends at the floor.
    float gain = std::clamp(prior / (prior + ns->overdrive), ns->denoise_bound, 1.0f);
    if (ns->block_index < kStartupShort) {
      // Spectral subtraction on sums over the startup blocks. It determines the gain entirely at
      // index 0 and has 20 percent weight at index 40.
      const float g0 = std::clamp((ns->init_magn_est[i] - ns->overdrive * ns->parametric_noise[i]) /
                                      (ns->init_magn_est[i] + 0.0001f),
                                  ns->denoise_bound, 1.0f);
      gain = ((kStartupShort - index) * g0 + index * gain) / static_cast<float>(kStartupShort);
    }
    ns->smooth[i] = gain;
    re[i] *= gain;
    im[i] *= gain;
  }
  // Stored after the loop, which still needs the values of the previous block. The next analyze
  // call also reads noise_prev.
  memcpy(ns->magn_prev_process, magn, sizeof(ns->magn_prev_process));
  memcpy(ns->noise_prev, ns->noise, sizeof(ns->noise_prev));
  float time[LIBAEC_NS_FRAME];
  inverse(ns, re, im, time);

  float factor = 1.0f;
  if (ns->gain_map != 0 && ns->block_index > kStartupLong) {
    float energy2 = 0.0f;
    for (int32_t i = 0; i < len; ++i) energy2 += time[i] * time[i];
    // Amplitude ratio of the filtered to the unfiltered frame, which steers the level correction.
    const float g = sqrtf(energy2 / (energy1 + 1.0f));
    float f1 = 1.0f;
    if (g > 0.5f) {
      // Raises blocks that kept much of their level, without exceeding the input level: at g = 0.6
      // the factor is 1.13, at g = 0.8 it would be 1.39 and is limited to 1 / 0.8 = 1.25.
      f1 = 1.0f + 1.3f * (g - 0.5f);
      if (g * f1 > 1.0f) f1 = 1.0f / g;
    }
    float f2 = 1.0f;
    // Lowers mostly removed blocks a little further: g = 0.2 gives 1 - 0.3 * 0.3 = 0.91. The
    // speech prior then weights the two factors against each other.
    if (g < 0.5f) f2 = 1.0f - 0.3f * (0.5f - std::max(g, ns->denoise_bound));
    factor = ns->prior_speech * f1 + (1.0f - ns->prior_speech) * f2;
  }
  for (int32_t i = 0; i < len; ++i) ns->synthesis[i] += factor * ns->window[i] * time[i];
  // Only the first n samples have received all their overlapping frames. The remainder moves to
  // the front, and the freed end must be zeroed because the next frame is added to it.
  for (int32_t i = 0; i < n; ++i) out[0][i] = clampSample(ns->synthesis[i]);
  memmove(ns->synthesis, ns->synthesis + n, sizeof(float) * (len - n));
  memset(ns->synthesis + len - n, 0, sizeof(float) * n);

  if (bands > 1) {
    const int32_t k = bins / 4;
    float p = 0.0f;
    float s = 0.0f;
    // Upper bands have no spectrum of their own, so they borrow from the top quarter of the lowest
    // band, excluding its last bin. For 129 bins, k is 32 and the loop covers bins 96 to 127.
    for (int32_t i = bins - k - 1; i <= bins - 2; ++i) {
      p += ns->speech_prob[i];
      s += ns->smooth[i];
    }
    p /= static_cast<float>(k);
    s /= static_cast<float>(k);
    float sum_process = 0.0f;
    float sum_analyze = 0.0f;
    for (int32_t i = 0; i < bins; ++i) {
      sum_process += ns->magn_prev_process[i];
      sum_analyze += ns->magn_prev_analyze[i];
    }
    // Scales the speech probability by how the input spectrum compares with the analysed one, so
    // speech that is weak in the input counts for less.
    p *= sum_analyze > 0.0f ? sum_process / sum_analyze : 0.0f;
    const float m = (1.0f + tanhf(2.0f * p - 1.0f)) / 2.0f;
    // Likely speech relies more on the filter gains. With s = 0.6, p = 0.8 gives about 0.25 * 0.77
    // + 0.75 * 0.6 = 0.64, and p = 0.2 gives about 0.42.
    float gain = p >= 0.5f ? 0.25f * m + 0.75f * s : 0.5f * m + 0.5f * s;
    gain = std::clamp(gain, ns->denoise_bound, 1.0f);
    for (int32_t b = 1; b < bands; ++b) {
      // Reading from the start of the history delays the upper bands by len - n samples, the same
      // delay that overlap-add gives the lowest band.
      for (int32_t i = 0; i < n; ++i) out[b][i] = clampSample(gain * ns->upper[b - 1][i]);
    }
  }
}

}  // namespace

extern "C" {

void libaec_post_prior(const float* magn, const float* noise, const float* prev,
                       const float* prev_noise, const float* smooth, float keep, float rest,
                       int32_t divide_first, float* post, float* prior, int32_t n) {
  int32_t i = 0;
#if defined(LIBAEC_X86_DISPATCH)
  if (libaec_cpu_has_avx()) {
    i = divide_first != 0 ? postPriorAvx<true>(magn, noise, prev, prev_noise, smooth, keep, rest,
                                               post, prior, n)
                          : postPriorAvx<false>(magn, noise, prev, prev_noise, smooth, keep, rest,
                                                post, prior, n);
  }
#endif
  for (; i < n; ++i) {
    // The ratio is 0 for bins at or below the noise, and the small constant permits zero noise.
    // Magnitude 300 over noise 100 gives about 2; with previous values 200 and 100, gain 0.5 and
    // factors 0.98 and 0.02, prior becomes about 0.98 + 0.04 = 1.02.
    post[i] = magn[i] > noise[i] ? magn[i] / (noise[i] + 0.0001f) - 1.0f : 0.0f;
    const float kept = divide_first != 0 ? keep * (prev[i] / (prev_noise[i] + 0.0001f))
                                         : keep * prev[i] / (prev_noise[i] + 0.0001f);
    prior[i] = kept * smooth[i] + rest * post[i];
  }
}

void libaec_quantile_step(float* lq, float* density, const float* log_magn, int32_t n, float c,
                          float up, float down) {
  int32_t i = 0;
#if defined(LIBAEC_X86_DISPATCH)
  if (libaec_cpu_has_avx()) i = quantileStepAvx(lq, density, log_magn, n, c, up, down);
#endif
  for (; i < n; ++i) {
    // The step shrinks where the density is high, and also with the count: at density 0.3, an
    // upward step of 0.25 * 40 / (c + 1) is 5 for c = 1 but about 0.05 for c = 200.
    const float delta = density[i] > 1.0f ? 40.0f / density[i] : 40.0f;
    if (log_magn[i] > lq[i]) {
      lq[i] += up * delta / (c + 1.0f);
    } else {
      lq[i] -= down * delta / (c + 1.0f);
    }
    if (fabsf(log_magn[i] - lq[i]) < 0.01f) density[i] = (c * density[i] + 50.0f) / (c + 1.0f);
  }
}

int32_t libaec_ns_create(int32_t sample_rate, libaec_ns** out) {
  if (out == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  *out = nullptr;
  if (sample_rate != 16000 && sample_rate != 32000 && sample_rate != 48000) {
    return LIBAEC_ERR_BAD_LAYOUT;
  }
  // Zeroed memory is required by init. The caller owns the result and releases it with
  // libaec_ns_free.
  libaec_ns* ns = static_cast<libaec_ns*>(calloc(1, sizeof(libaec_ns)));
  if (ns == nullptr) return LIBAEC_ERR_UNSPECIFIED;
  init(ns, sample_rate);
  *out = ns;
  return 0;
}

void libaec_ns_free(libaec_ns* ns) { free(ns); }

// The values stay in effect for all following blocks until set again, so they should be set before
// the block they describe.
void libaec_ns_set_inputs(libaec_ns* ns, float input_a, float speech_level, int32_t far_active) {
  if (ns == nullptr) return;
  ns->input_a = input_a;
  ns->speech_level = speech_level;
  ns->far_active = far_active;
}

int32_t libaec_ns_process(libaec_ns* ns, const float* aux1, const float* aux2, const float* in,
                          float* out, int32_t n) {
  if (ns == nullptr || aux1 == nullptr || aux2 == nullptr || in == nullptr || out == nullptr) {
    return LIBAEC_ERR_NULL_ARGUMENT;
  }
  // Exactly one block per call; the frame histories are advanced by a fixed amount.
  if (n != LIBAEC_NS_BLOCK) return LIBAEC_ERR_UNSPECIFIED;
  analyze(ns, aux1, aux2);
  const float* ins[1] = {in};
  float* outs[1] = {out};
  suppress(ns, ins, outs, 1);
  return 0;
}

int32_t libaec_ns_process_bands(libaec_ns* ns, const float* aux1, const float* aux2,
                                const float* const* in_bands, float* const* out_bands,
                                int32_t count) {
  if (ns == nullptr || aux1 == nullptr || aux2 == nullptr || in_bands == nullptr ||
      out_bands == nullptr) {
    return LIBAEC_ERR_NULL_ARGUMENT;
  }
  if (count < 1 || count > 3) return LIBAEC_ERR_BAD_LAYOUT;
  // Every band pointer is checked before analyze runs, so a rejected call leaves the histories and
  // the noise model as they were.
  for (int32_t b = 0; b < count; ++b) {
    if (in_bands[b] == nullptr || out_bands[b] == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  }
  analyze(ns, aux1, aux2);
  suppress(ns, in_bands, out_bands, count);
  return 0;
}

}  // extern "C"
