#include "aec/residual_echo.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "aec/core_signal.h"
#include "aec/noise_suppressor.h"

namespace {

constexpr int32_t kHop = 256;
constexpr int32_t kFrame = 512;
constexpr int32_t kHistogramBins = 1000;
constexpr int32_t kHopIndexLimit = 99999999;

// The analysis window sin(pi n / 512), rounded to float once.
struct AnalysisWindow {
  float values[kFrame];
  AnalysisWindow() {
    for (int32_t n = 0; n < kFrame; ++n) values[n] = static_cast<float>(sin(M_PI * n / kFrame));
  }
};
const AnalysisWindow kAnalysisWindow;

int32_t roundedHalfUp(double value) { return static_cast<int32_t>(floor(value + 0.5)); }

struct Peak {
  float count = 0.0f;
  float centre = 0.0f;
};

// The two largest histogram peaks, merged when close and comparable.
Peak histogramPeak(const int32_t* histogram, float width, float spacing) {
  Peak first;
  Peak second;
  for (int32_t i = 0; i < kHistogramBins; ++i) {
    const float count = static_cast<float>(histogram[i]);
    const float centre = (static_cast<float>(i) + 0.5f) * width;
    if (count > first.count) {
      second = first;
      first = {count, centre};
    } else if (count > second.count) {
      second = {count, centre};
    }
  }
  if (fabsf(second.centre - first.centre) < spacing && second.count > 0.5f * first.count) {
    first.count += second.count;
    first.centre = 0.5f * (first.centre + second.centre);
  }
  return first;
}

void updateThresholds(libaec_noise_estimator* e) {
  const float w = static_cast<float>(e->feature_window);
  float a_sum = 0.0f;
  float a_count = 0.0f;
  float c = 0.0f;
  float q = 0.0f;
  for (int32_t i = 0; i < kHistogramBins; ++i) {
    const float centre = (static_cast<float>(i) + 0.5f) * 0.1f;
    const float count = static_cast<float>(e->hist_lrt[i]);
    if (centre <= 1.0f) {
      a_sum += count * centre;
      a_count += count;
    }
    c += count * centre;
    q += count * centre * centre;
  }
  const float a = a_sum / (a_count > 0.0f ? a_count : 1.0f);
  const float fluct = q / w - (c / w) * a;
  e->lrt_threshold = fluct < 0.05f ? 1.0f : std::clamp(1.2f * a, 0.2f, 1.0f);

  const Peak flat = histogramPeak(e->hist_flat, 0.05f, 0.1f);
  const Peak diff = histogramPeak(e->hist_diff, 0.1f, 0.2f);
  const float threshold = static_cast<float>(e->weight_threshold);
  float used_flat = 0.0f;
  if (flat.count >= threshold && flat.centre >= 0.6f) {
    used_flat = 1.0f;
    e->flat_threshold = std::clamp(0.9f * flat.centre, 0.1f, 0.95f);
  }
  e->diff_threshold = std::clamp(1.2f * diff.centre, 0.16f, 1.0f);
  const float used_diff = diff.count >= threshold && fluct >= 0.05f ? 1.0f : 0.0f;
  const float n = 1.0f + used_flat + used_diff;
  e->lrt_weight = 1.0f / n;
  e->flat_weight = used_flat / n;
  e->diff_weight = used_diff / n;
  memset(e->hist_lrt, 0, sizeof(e->hist_lrt));
  memset(e->hist_flat, 0, sizeof(e->hist_flat));
  memset(e->hist_diff, 0, sizeof(e->hist_diff));
}

void addToHistogram(int32_t* histogram, float value, float width, float limit) {
  if (value >= 0.0f && value < limit) {
    const int32_t bin = static_cast<int32_t>(floorf(value / width));
    if (bin >= 0 && bin < kHistogramBins) ++histogram[bin];
  }
}

void updateNoise(libaec_noise_estimator* e, const float* m) {
  const int32_t b = e->bins;
  const float r = e->speech_level;
  const float c = r <= 0.55f ? e->gamma_noise : e->gamma_speech;
  for (int32_t k = 0; k < b; ++k) {
    const float v = c * e->held[k] + (1.0f - c) * ((1.0f - r) * m[k] + r * e->held[k]);
    if (r < 0.55f || v < e->held[k]) e->held[k] = v;
  }
  float gamma = e->gamma_noise;
  for (int32_t k = 0; k < b; ++k) {
    const float p = e->speech_prob[k];
    if (p < 0.2f) e->magn_avg_pause[k] += 0.05f * (m[k] - e->magn_avg_pause[k]);
    const float mix = (1.0f - p) * m[k] + p * e->noise_prev[k];
    float u = gamma * e->noise_prev[k] + (1.0f - gamma) * mix;
    const float chosen = p <= 0.2f ? e->gamma_noise : e->gamma_speech;
    if (chosen != gamma) u = std::min(u, chosen * e->noise_prev[k] + (1.0f - chosen) * mix);
    e->noise[k] = u;
    gamma = chosen;
  }
  if (r > 0.55f || e->far_active > 0) memcpy(e->noise, e->noise_prev, sizeof(float) * b);
  memcpy(e->noise_prev, e->noise, sizeof(float) * b);

  memmove(e->level_history, e->level_history + 1, sizeof(int32_t) * 29);
  const bool not_negative = !(r < 0.0f);
  e->level_history[29] = not_negative ? 1 : 0;
  int32_t sum = 0;
  for (int32_t v : e->level_history) sum += v;
  if (not_negative && sum == 0) {
    memcpy(e->noise_prev, e->held, sizeof(float) * b);
  } else if (sum == 30) {
    memcpy(e->held, e->noise_prev, sizeof(float) * b);
  }
}

}  // namespace

extern "C" {

libaec_noise_estimator* libaec_noise_estimator_create(int32_t bins, int32_t hop,
                                                      const float* params) {
  if (bins < 2 || bins > LIBAEC_RESIDUAL_BINS || hop <= 0 || params == nullptr) return nullptr;
  libaec_noise_estimator* e =
      static_cast<libaec_noise_estimator*>(calloc(1, sizeof(libaec_noise_estimator)));
  if (e == nullptr) return nullptr;
  e->bins = bins;
  e->hop = hop;
  memcpy(e->params, params, sizeof(e->params));
  const double hops_per_block = static_cast<double>(hop) / 160.0;
  e->gamma_speech = static_cast<float>(pow(params[4], hops_per_block));
  e->gamma_noise = static_cast<float>(pow(params[5], hops_per_block));
  e->quantile = params[6];
  e->startup_short = std::max(1, roundedHalfUp(params[7] / hop));
  e->startup_long = std::max(1, roundedHalfUp(params[8] / hop));
  e->feature_window = roundedHalfUp(80000.0 / hop);
  e->start_band = (bins - 1) * 5 / 128;
  e->weight_threshold = static_cast<int32_t>(floor(0.3 * e->feature_window));
  e->hop_index = -1;
  for (int32_t i = 0; i < 3 * bins; ++i) {
    e->lquantile[i] = 8.0f;
    e->density[i] = 0.3f;
    e->qexp[i] = expf(8.0f);
  }
  e->qcount[0] = e->startup_long / 3;
  e->qcount[1] = 2 * e->startup_long / 3;
  e->qcount[2] = e->startup_long;
  for (int32_t k = 0; k < bins; ++k) {
    e->smooth_term[k] = 1.0f;
    e->log_lrt[k] = 0.5f;
    e->log_i[k] = k == 0 ? 0.0f : logf(static_cast<float>(k));
  }
  for (int32_t k = e->start_band; k < bins; ++k) {
    e->sum_log_i += e->log_i[k];
    e->sum_log_i_sq += e->log_i[k] * e->log_i[k];
  }
  e->flatness = e->lrt_mean = e->spec_diff = 0.5f;
  e->lrt_threshold = e->flat_threshold = e->diff_threshold = 0.5f;
  e->lrt_weight = 1.0f;
  e->prior_speech_prob = 0.5f;
  e->window_countdown = e->feature_window;
  e->hold_enabled = 1;
  for (int32_t& v : e->level_history) v = -1;
  return e;
}

void libaec_noise_estimator_analyze(libaec_noise_estimator* e, const float* magnitude,
                                    const float* power) {
  if (e == nullptr || magnitude == nullptr || power == nullptr) return;
  const int32_t b = e->bins;
  const float fb = static_cast<float>(b);
  float m[LIBAEC_RESIDUAL_BINS];
  float lm[LIBAEC_RESIDUAL_BINS];
  float sum_magn = 0.0f;
  float power_sum = 0.0f;
  for (int32_t k = 0; k < b; ++k) {
    m[k] = magnitude[k] + 1.0f;
    lm[k] = logf(m[k]);
    sum_magn += m[k];
    power_sum += power[k];
  }
  e->signal_energy = power_sum / fb;
  if (e->hop_index < kHopIndexLimit) ++e->hop_index;

  if (e->updates < e->startup_long) ++e->updates;
  for (int32_t s = 0; s < 3; ++s) {
    float* lq = e->lquantile + s * b;
    float* density = e->density + s * b;
    float* qexp = e->qexp + s * b;
    libaec_quantile_step(lq, density, lm, b, static_cast<float>(e->qcount[s]), e->quantile,
                         1.0f - e->quantile);
    // Only a set handed on below needs its exponentials.
    const bool handed_on = e->updates >= e->startup_long ? e->qcount[s] >= e->startup_long : s == 2;
    if (handed_on) {
      for (int32_t k = 0; k < b; ++k) qexp[k] = expf(lq[k]);
    }
    if (e->qcount[s] >= e->startup_long) {
      e->qcount[s] = 0;
      if (e->updates >= e->startup_long) memcpy(e->quantile_noise, qexp, sizeof(float) * b);
    }
    ++e->qcount[s];
  }
  if (e->updates < e->startup_long) memcpy(e->quantile_noise, e->qexp + 2 * b, sizeof(float) * b);
  float noise[LIBAEC_RESIDUAL_BINS];
  for (int32_t k = 0; k < b; ++k) noise[k] = std::min(m[k], e->quantile_noise[k]);

  if (e->hop_index < e->startup_short) {
    const float count = static_cast<float>(b - e->start_band);
    float s_m = 0.0f;
    float s_im = 0.0f;
    for (int32_t k = e->start_band; k < b; ++k) {
      s_m += lm[k];
      s_im += e->log_i[k] * lm[k];
    }
    const float d = count * e->sum_log_i_sq - e->sum_log_i * e->sum_log_i;
    e->pink_exp += std::clamp((e->sum_log_i * s_m - count * s_im) / d, 0.0f, 1.0f);
    e->pink_numerator += std::max(0.0f, (e->sum_log_i_sq * s_m - e->sum_log_i * s_im) / d);
    e->white_noise_level += sum_magn / fb * e->params[1];
    const float h = static_cast<float>(e->hop_index + 1);
    const float index = static_cast<float>(e->hop_index);
    const float num = expf(e->pink_numerator / h) * h;
    const float ex = e->pink_exp / h;
    const bool blend = e->speech_level >= 0.0f && e->speech_level <= 0.55f;
    for (int32_t k = 0; k < b; ++k) {
      e->parametric_noise[k] = e->pink_exp > 0.0f
                                   ? num / powf(static_cast<float>(std::max(k, e->start_band)), ex)
                                   : e->white_noise_level;
      if (blend) {
        noise[k] = ((static_cast<float>(e->startup_short) - index) * e->parametric_noise[k] / h +
                    index * noise[k]) /
                   static_cast<float>(e->startup_short);
      }
    }
  }
  if (e->hop_index < e->startup_long) {
    const float index = static_cast<float>(e->hop_index);
    e->signal_norm = (index * e->signal_norm + e->signal_energy) / (index + 1.0f);
  }

  float post[LIBAEC_RESIDUAL_BINS];
  float prior[LIBAEC_RESIDUAL_BINS];
  const float keep = 0.98f;
  libaec_post_prior(m, noise, e->magn_prev, e->prior_noise_term, e->smooth_term, keep,
                    1.0f - keep, 0, post, prior, b);

  float sum_lm = 0.0f;
  for (int32_t k = 1; k < b; ++k) sum_lm += lm[k];
  e->flatness += 0.3f * (expf(sum_lm / fb) / ((sum_magn - m[0]) / fb) - e->flatness);
  const float mean_m = sum_magn / fb;
  float mean_p = 0.0f;
  for (int32_t k = 0; k < b; ++k) mean_p += e->magn_avg_pause[k];
  mean_p /= fb;
  float var_m = 0.0f;
  float var_p = 0.0f;
  float cov = 0.0f;
  for (int32_t k = 0; k < b; ++k) {
    const float dm = m[k] - mean_m;
    const float dp = e->magn_avg_pause[k] - mean_p;
    var_m += dm * dm;
    var_p += dp * dp;
    cov += dm * dp;
  }
  var_m /= fb;
  var_p /= fb;
  cov /= fb;
  e->energy_sum += e->signal_energy;
  e->spec_diff +=
      0.3f * ((var_m - cov * cov / (var_p + 0.0001f)) / (e->signal_norm + 0.0001f) - e->spec_diff);
  const int32_t before = e->window_countdown;
  --e->window_countdown;
  if (before > 1) {
    addToHistogram(e->hist_lrt, e->lrt_mean, 0.1f, 100.0f);
    addToHistogram(e->hist_flat, e->flatness, 0.05f, 50.0f);
    addToHistogram(e->hist_diff, e->spec_diff, 0.1f, 100.0f);
  }
  if (e->window_countdown == 0) {
    updateThresholds(e);
    e->window_countdown = e->feature_window;
    e->signal_norm = 0.5f * (e->energy_sum / static_cast<float>(e->feature_window) + e->signal_norm);
    e->energy_sum = 0.0f;
  }

  float lrt_sum = 0.0f;
  for (int32_t k = 0; k < b; ++k) {
    const float t = 2.0f * prior[k];
    e->log_lrt[k] += 0.5f * (t / (t + 1.0f + 0.0001f) * (post[k] + 1.0f) - logf(t + 1.0f) -
                             e->log_lrt[k]);
    lrt_sum += e->log_lrt[k];
  }
  e->lrt_mean = lrt_sum / fb;
  const float w0 = e->lrt_mean < e->lrt_threshold ? 8.0f : 4.0f;
  const float i0 = (tanhf(w0 * (e->lrt_mean - e->lrt_threshold)) + 1.0f) / 2.0f;
  const float w1 = e->flatness > e->flat_threshold ? 8.0f : 4.0f;
  const float i1 = (tanhf(w1 * (e->flat_threshold - e->flatness)) + 1.0f) / 2.0f;
  const float w2 = e->spec_diff < e->diff_threshold ? 8.0f : 4.0f;
  const float i2 = (tanhf(w2 * (e->spec_diff - e->diff_threshold)) + 1.0f) / 2.0f;
  e->prior_speech_prob = std::clamp(
      e->prior_speech_prob +
          0.1f * (e->lrt_weight * i0 + e->flat_weight * i1 + e->diff_weight * i2 -
                  e->prior_speech_prob),
      0.01f, 1.0f);
  const float g = (1.0f - e->prior_speech_prob) / (e->prior_speech_prob + 0.0001f);
  for (int32_t k = 0; k < b; ++k) e->speech_prob[k] = 1.0f / (1.0f + g * expf(-e->log_lrt[k]));

  updateNoise(e, m);
  memcpy(e->magn_prev, m, sizeof(float) * b);
}

libaec_residual* libaec_residual_create(void) {
  libaec_residual* stage = static_cast<libaec_residual*>(calloc(1, sizeof(libaec_residual)));
  if (stage == nullptr) return nullptr;
  if (libaec_fft_create(kFrame, &stage->fft) != 0) {
    free(stage);
    return nullptr;
  }
  const float params[9] = {1.1f, 1.1f, 0.05f, 2.0f, 0.99f, 0.99f, 0.25f, 8000.0f, 32000.0f};
  stage->estimator = libaec_noise_estimator_create(LIBAEC_RESIDUAL_BINS, kHop, params);
  if (stage->estimator == nullptr) {
    libaec_residual_free(stage);
    return nullptr;
  }
  return stage;
}

void libaec_residual_free(libaec_residual* stage) {
  if (stage == nullptr) return;
  free(stage->estimator);
  libaec_fft_free(stage->fft);
  free(stage);
}

void libaec_residual_update(libaec_residual* stage, const float* block, float speech_level,
                            int32_t far_active) {
  if (stage == nullptr || block == nullptr || stage->estimator == nullptr) return;
  libaec_quantise16(block, stage->pending + stage->pending_count, 160);
  stage->pending_count += 160;
  if (stage->hop_count % 50 == 0) {
    for (int16_t& flag : stage->far_flags) flag = static_cast<int16_t>(far_active);
  }
  if (far_active == 1) {
    for (int16_t& flag : stage->far_flags) flag = 1;
    stage->hop_count = 0;
  }
  libaec_noise_estimator* e = stage->estimator;
  e->speech_level = speech_level;
  while (stage->pending_count >= kHop) {
    e->far_active = stage->far_flags[stage->hop_count % 50];
    memcpy(stage->frame, stage->frame + kHop, sizeof(float) * kHop);
    for (int32_t i = 0; i < kHop; ++i) stage->frame[kHop + i] = stage->pending[i];
    memmove(stage->pending, stage->pending + kHop,
            sizeof(int16_t) * static_cast<size_t>(stage->pending_count - kHop));
    stage->pending_count -= kHop;
    float windowed[kFrame];
    for (int32_t n = 0; n < kFrame; ++n) windowed[n] = stage->frame[n] * kAnalysisWindow.values[n];
    float packed[kFrame];
    libaec_fft_forward(stage->fft, windowed, packed, kFrame);
    float power[LIBAEC_RESIDUAL_BINS];
    float magnitude[LIBAEC_RESIDUAL_BINS];
    power[0] = packed[0] * packed[0];
    power[256] = packed[1] * packed[1];
    for (int32_t k = 1; k < 256; ++k) {
      power[k] = truncf(packed[2 * k] * packed[2 * k] + packed[2 * k + 1] * packed[2 * k + 1]);
    }
    for (int32_t k = 0; k < LIBAEC_RESIDUAL_BINS; ++k) magnitude[k] = sqrtf(power[k]);
    libaec_noise_estimator_analyze(e, magnitude, power);
    ++stage->hop_count;
  }
}

void libaec_residual_spectrum(const libaec_residual* stage, float* out) {
  if (out == nullptr) return;
  if (stage == nullptr || stage->estimator == nullptr) {
    memset(out, 0, sizeof(float) * 129);
    return;
  }
  const float* n = stage->estimator->noise;
  for (int32_t k = 0; k < 128; ++k) {
    out[k] = sqrtf(0.3125f * (n[2 * k] * n[2 * k] + n[2 * k + 1] * n[2 * k + 1])) * 0.03125f;
  }
  out[128] = sqrtf(0.3125f * n[256] * n[256]) * 0.03125f;
}

}  // extern "C"
