#include "aec/ai_stage.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>

#include "aec/ai_test_hooks.h"
#include "aec/core.h"
#include "aec/core_process.h"
#include "aec/core_signal.h"
#include "aec/diagnostic_print.h"
#include "aec/neural_model.h"
#include "aec/nlp.h"
#include "aec/tovrela_aec.h"

namespace {

constexpr int32_t kBlock = 64;
constexpr int32_t kFrame = 768;
constexpr int32_t kHop = 256;
constexpr int32_t kFft = 1024;
constexpr int32_t kBins = 513;
constexpr float kEmphasis = 0.92f;
constexpr char kTag[] = "v3_2_f16_i8_01";

std::atomic<double (*)(void)> g_clock{nullptr};

float round6(double v) { return static_cast<float>(round(v * 1e6) / 1e6); }

struct Tables {
  float analysis[kFrame];
  float synthesis[kFrame];
  float ramp[64];  // ramp[k] for k = 1..63.
  Tables() {
    for (int32_t n = 0; n < kFrame; ++n) {
      const double hann = 0.5 - 0.5 * cos(2.0 * M_PI * n / kFrame);
      analysis[n] = round6(hann);
      synthesis[n] = round6(hann * 8.0 / 9.0);
    }
    ramp[0] = 1.0f;
    for (int32_t k = 1; k < 64; ++k) ramp[k] = round6(1.0 - 0.99 * k / 64.0);
  }
};
const Tables kTables;

float feature(float a) { return log10f(fabsf(a) + 1e-32f); }

}  // namespace

extern "C" {

void libaec_ai_set_clock_for_tests(double (*clock)(void)) { g_clock.store(clock); }

double libaec_clock_us(void) {
  double (*clock)(void) = g_clock.load();
  if (clock != nullptr) return clock();
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return -1.0;
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1000.0;
}

int32_t libaec_ai_create(libaec_core* core) {
  if (core == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  libaec_nn_engine* engine = nullptr;
  const int32_t made = libaec_nn_create(&engine);
  if (made != 0) return made;
  int64_t size = 0;
  const uint8_t* model = libaec_nn_embedded_model(&size);
  const libaec_ai_factory* factory = libaec_nn_factory();
  core->ai_ready = 0;
  if (model != nullptr && size == LIBAEC_NN_MODEL_SIZE && factory != nullptr &&
      factory->process != nullptr) {
    const size_t tag = sizeof(kTag) - 1;
    for (int64_t at = 0; at + static_cast<int64_t>(tag) <= size; ++at) {
      if (memcmp(model + at, kTag, tag) != 0) continue;
      if (libaec_core_attach_ai_area(core) != 0) break;
      const int32_t loaded =
          factory->load != nullptr ? factory->load(engine, model, LIBAEC_NN_MODEL_SIZE) : 0;
      if (loaded != 0) break;
      if (core->ai_engine != nullptr && core->ai_engine != engine && core->ai_factory != nullptr &&
          core->ai_factory->release != nullptr) {
        core->ai_factory->release(core->ai_engine);
      }
      core->ai_factory = factory;
      core->ai_engine = engine;
      core->ai_model = model;
      core->ai_model_size = size;
      core->ai_ready = 1;
      core->ai_flag = 0;
      memset(core->ai_scratch, 0, sizeof(libaec_ai_scratch));
      return 0;
    }
  }
  core->ai_flag = 1;
  libaec_print(stderr, "%s\n", "ai-nlp not config for ai-factory&weight");
  libaec_nn_destroy(engine);
  return LIBAEC_AI_NLP_UNAVAILABLE;
}

int32_t libaec_ai_run_network(libaec_core* core, const float* f0, const float* f1,
                              const float* f2, float* re, float* im, int32_t count) {
  if (core == nullptr) return 1;
  libaec_ai_scratch* s = core->ai_scratch;
  if (s == nullptr || core->ai_ready == 0 || core->ai_engine == nullptr ||
      core->ai_factory == nullptr || core->ai_factory->process == nullptr || f0 == nullptr ||
      f1 == nullptr || f2 == nullptr || re == nullptr || im == nullptr || count <= 0) {
    core->ai_flag = 1;
    return 1;
  }
  ++s->runs;
  const int32_t budget = core->cfg.ai_nlp_budget_us;
  const double t0 = libaec_clock_us();
  if (t0 < 0.0 || (budget > 0 && s->hold_until_us > t0)) {
    core->ai_flag = 1;
    return 1;
  }
  for (float& g : s->gains) g = 1.0f;
  const int32_t rc = core->ai_factory->process(core->ai_engine, f0, f1, f2, s->gains);
  const double t1 = libaec_clock_us();
  if (t0 > t1) {
    core->ai_flag = 1;
    return 1;
  }
  s->run_us[s->run_next] = t1 - t0;
  s->run_next = (s->run_next + 1) % 60;
  s->run_count = std::min(s->run_count + 1, 60);
  double peak = 0.0;
  for (int32_t i = 0; i < s->run_count; ++i) peak = std::max(peak, s->run_us[i]);
  const bool overheated = budget > 0 && peak > budget;
  if (rc != 0) libaec_print(stderr, "%s: %d\n", "AI-NLP Lib Process Error", rc);
  if (overheated) libaec_print(stderr, "%s: %.0f us\n", "AI-NLP overheated", peak);
  if (rc != 0 || overheated) {
    s->hold_until_us = t1 + std::max(budget, 0);
    core->ai_flag = 1;
    return 1;
  }
  const int32_t m = std::min(count, kBins);
  if (core->cfg.ai_nlp_output_mode == 1) {
    for (int32_t k = 256; k < m; ++k) s->gains[k] = std::min(s->gains[k], 0.8f);
  }
  for (int32_t k = 0; k < m; ++k) {
    re[k] *= s->gains[k];
    im[k] *= s->gains[k];
  }
  core->ai_flag = 0;
  return 0;
}

int32_t libaec_ai_process_block(libaec_core* core, const float* e, const float* d, const float* x,
                                int16_t* out, int32_t n) {
  if (core == nullptr) return 1;
  libaec_ai_scratch* s = core->ai_scratch;
  if (s == nullptr || core->ai_ready == 0) {
    core->ai_flag = 1;
    return 1;
  }
  if (e == nullptr || d == nullptr || x == nullptr || out == nullptr || n != kBlock ||
      core->nlp_frame != kFft) {
    return LIBAEC_ERR_BAD_LAYOUT;
  }
  const float* inputs[3] = {e, d, x};
  for (int32_t sig = 0; sig < 3; ++sig) {
    float* frame = s->frames[sig];
    memmove(frame, frame + kBlock, sizeof(float) * (kFrame - kBlock));
    float previous = s->emph_mem[sig];
    for (int32_t i = 0; i < kBlock; ++i) {
      const float u = inputs[sig][i] * (1.0f / 32768.0f);
      frame[kFrame - kBlock + i] = u - kEmphasis * previous;
      previous = u;
    }
    s->emph_mem[sig] = previous;
  }
  ++s->block_count;
  if (s->block_count % 4 == 0) {
    float spectra[3][kFft];
    float features[3][kBins];
    for (int32_t sig = 0; sig < 3; ++sig) {
      float padded[kFft] = {};
      for (int32_t i = 0; i < kFrame; ++i) padded[i] = s->frames[sig][i] * kTables.analysis[i];
      if (libaec_fft_forward(core->fft_nlp_a, padded, spectra[sig], kFft) != 0) {
        return LIBAEC_ERR_UNSPECIFIED;
      }
      const float* sp = spectra[sig];
      features[sig][0] = feature(sp[0]);
      features[sig][512] = feature(sp[1]);
      for (int32_t k = 1; k < 512; ++k) {
        features[sig][k] = 0.5f * log10f(sp[2 * k] * sp[2 * k] + sp[2 * k + 1] * sp[2 * k + 1] + 1e-32f);
      }
    }
    float* s0 = spectra[0];
    const float* s1 = spectra[1];
    for (int32_t k = 0; k < kBins; ++k) {
      if (features[0][k] <= features[1][k]) continue;
      features[0][k] = features[1][k];
      if (k == 0) {
        s0[0] = s1[0];
      } else if (k == 512) {
        s0[1] = s1[1];
      } else {
        s0[2 * k] = s1[2 * k];
        s0[2 * k + 1] = s1[2 * k + 1];
      }
    }
    float re[kBins];
    float im[kBins];
    libaec_unpack_spectrum(s->prev_spectrum, re, im, kFft);
    if (libaec_ai_run_network(core, features[0], features[1], features[2], re, im, kBins) != 0) {
      return 1;
    }
    float* g = s->gains;
    float pe[kBins] = {};
    float pd[kBins] = {};
    for (int32_t k = 1; k < 512; ++k) {
      pe[k] = s0[2 * k] * s0[2 * k] + s0[2 * k + 1] * s0[2 * k + 1];
      pd[k] = s1[2 * k] * s1[2 * k] + s1[2 * k + 1] * s1[2 * k + 1];
    }
    float sum_e = 0.0f, sum_d = 0.0f, sum_y = 0.0f, e_a = 0.0f, y_a = 0.0f, y_b = 0.0f, y_c = 0.0f;
    for (int32_t k = 1; k < 512; ++k) {
      const float gained = g[k] * g[k] * pe[k];
      sum_e += pe[k];
      sum_d += pd[k];
      sum_y += gained;
      if (k >= 12 && k <= 73) {
        e_a += pe[k];
        y_a += gained;
      }
      if (k >= 160 && k <= 223) y_b += gained;
      if (k >= 416 && k <= 479) y_c += gained;
    }
    if ((sum_e <= 0.9f * sum_d || sum_y <= 0.9f * sum_e) && y_a < 0.01f * e_a &&
        (y_c <= y_b || y_c <= y_a)) {
      for (int32_t k = 1; k <= 512; ++k) {
        const float r = k < 64 ? kTables.ramp[k] : 0.01f;
        g[k] *= r;
        re[k] *= r;
        im[k] *= r;
      }
    }
    if (core->cfg.ai_nlp_mode == 2) {
      const int32_t fs = core->sample_rate_hz;
      const int32_t t = s->tonal_hold;
      if (s->tonal_hold > INT32_MIN) --s->tonal_hold;
      int32_t limit = t >= 2 ? 614400 / fs : kBins;
      for (int32_t k = 204800 / fs; k < 1024000 / fs && k < 512; ++k) {
        const float* p = s->prev_spectrum;
        const float power = (p[2 * k] * p[2 * k] + p[2 * k + 1] * p[2 * k + 1]) * g[k] * g[k];
        if (g[k] > 0.8f && log10f(power + 1.0f) > 6.0f) {
          s->tonal_hold = 4;
          limit = 614400 / fs;
          break;
        }
      }
      float old[kBins];
      memcpy(old, g, sizeof(old));
      const int32_t capped = std::min(limit, kBins);
      libaec_nlp_cap_gains(core, g, capped);
      for (int32_t k = 0; k < capped; ++k) {
        if (old[k] > 0.0f) {
          re[k] *= g[k] / old[k];
          im[k] *= g[k] / old[k];
        }
      }
    }
    float upper = 0.0f;
    for (int32_t k = 384; k < 512; ++k) upper += g[k] * sqrtf(pe[k] / (pd[k] + 1e-6f));
    float c = upper / 128.0f;
    if (c < 0.5f) c = (6.0f * c + 1.0f) * c / 4.0f;
    s->upper_gain = c;

    re[0] *= g[0];
    re[512] *= g[0];
    float z[kFft];
    z[0] = re[0] / 512.0f;
    z[1] = re[512] / 512.0f;
    for (int32_t k = 1; k < 512; ++k) {
      z[2 * k] = re[k] / 512.0f;
      z[2 * k + 1] = im[k] / 512.0f;
    }
    float y[kFft];
    if (libaec_fft_inverse(core->fft_nlp_a, z, y, kFft) != 0) return LIBAEC_ERR_UNSPECIFIED;
    for (int32_t i = 0; i < kFrame; ++i) y[i] = kTables.synthesis[i] * y[i] + s->overlap[i];
    memcpy(s->overlap, y + kHop, sizeof(float) * (kFrame - kHop));
    memset(s->overlap + kFrame - kHop, 0, sizeof(float) * kHop);
    for (int32_t i = 0; i < kFft; ++i) s->prev_spectrum[i] = s0[i] * 32767.0f;
    float previous = s->deemph_mem;
    for (int32_t i = 0; i < kHop; ++i) {
      previous = y[i] + kEmphasis * previous;
      s->out_buf[i] = previous;
    }
    s->deemph_mem = previous;
  }
  libaec_quantise16(s->out_buf, out, kBlock);
  memmove(s->out_buf, s->out_buf + kBlock, sizeof(float) * (kHop - kBlock));
  memset(s->out_buf + kHop - kBlock, 0, sizeof(float) * kBlock);
  return 0;
}

int32_t libaec_ai_process_upper_bands(libaec_core* core, const float* band1, const float* band2,
                                      int16_t* out, int32_t n) {
  if (core == nullptr || core->ai_scratch == nullptr || out == nullptr || band1 == nullptr ||
      n != kBlock) {
    return LIBAEC_ERR_UNSPECIFIED;
  }
  const int32_t upper = core->sample_rate_hz / core->aec_rate_hz - 1;
  if (upper > 1 && band2 == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  libaec_ai_scratch* s = core->ai_scratch;
  const float* bands[2] = {band1, band2};
  for (int32_t i = 0; i < upper && i < 2; ++i) {
    float* line = s->upper_delay[i];
    float scaled[kBlock];
    for (int32_t j = 0; j < kBlock; ++j) scaled[j] = line[j] * s->upper_gain;
    libaec_quantise16(scaled, out + kBlock * i, kBlock);
    memcpy(line + 960, bands[i], sizeof(float) * kBlock);
    memmove(line, line + kBlock, sizeof(float) * (1024 - kBlock));
  }
  return 0;
}

int32_t libaec_ai_reset(libaec_core* core, int32_t frames) {
  if (core == nullptr || core->ai_scratch == nullptr || core->ai_ready == 0 ||
      core->ai_factory == nullptr || core->ai_factory->reset == nullptr) {
    return -1;
  }
  const float factor = core->cfg.nlp_float_param;
  if (!(factor >= 0.0f && factor < 1.0f)) return -1;
  const int32_t result =
      core->ai_factory->reset(core->ai_engine, factor, frames >= 1 && frames <= 6 ? frames : 0);
  libaec_print(stderr, "%s %lu\n", "AI-NLP is reset at blk",
               static_cast<unsigned long>(core->ai_scratch->runs));
  return result;
}

}  // extern "C"
