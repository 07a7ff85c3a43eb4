/*
 * Checks a configuration and derives from it the sizes the core works with. Configuring runs the
 * check first and leaves the core unchanged if it fails; otherwise it copies the settings and
 * computes block and frame lengths from the AEC rate. The post-processing geometry reads those
 * stored values, so it belongs after a successful configure.
 */
#include "aec/core.h"

#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "aec/diagnostic_print.h"

// Configuring copies the front of libaec_config as raw bytes, so both structs must keep the same
// field order there; core_time_ms is the last field copied.
static_assert(sizeof(libaec_core_settings) == 27 * 4, "the core keeps the first 27 fields");
static_assert(offsetof(libaec_config, core_time_ms) == 26 * 4, "");

namespace {

bool validRatePair(int32_t rate, int32_t aec_rate) {
  switch (rate) {
    case 16000:
      return aec_rate == 16000;
    case 32000:
      return aec_rate == 16000 || aec_rate == 32000;
    case 48000:
      return aec_rate == 16000 || aec_rate == 24000 || aec_rate == 48000;
    default:
      return false;
  }
}

bool isPowerOfTwo(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

}  // namespace

extern "C" {

int32_t libaec_core_check_config(const libaec_config* config) {
  if (config == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  // Must precede the delay limit below, which divides by aec_rate_hz / 100; an accepted pair has a
  // rate of at least 16000.
  if (!validRatePair(config->sample_rate_hz, config->aec_rate_hz)) return LIBAEC_ERR_BAD_RATE;
  if (config->aec_rate_hz / 100 == 0 || config->aec_rate_hz / 1000 == 0) {
    libaec_print(stderr, "%s\n", "invalid frame_len");
    return LIBAEC_ERR_UNSPECIFIED;
  }
  const int32_t max_tail = config->core_variant == 1 ? 1024 : 128;
  const float param = config->nlp_float_param;
  // The tail must be a multiple of 4 ms, the length of one block. An FFT size of 0 passes and
  // means that the geometry function picks one. The far-end delay limit shrinks as the rate grows:
  // 600 blocks at 16000 Hz, 200 at 48000 Hz.
  const bool valid =
      config->far_channels >= 1 && config->far_channels <= 2 && config->near_channels >= 1 &&
      config->near_channels <= 2 && config->core_variant >= 0 && config->core_variant <= 1 &&
      static_cast<uint32_t>(config->ai_nlp_mode) <= 2 && config->tail_ms >= 48 &&
      config->tail_ms <= max_tail && config->tail_ms % 4 == 0 && config->delay_finder_mode <= 2 &&
      config->farend_delay_blocks >= 0 &&
      (config->nlp_fft_size == 0 ||
       (isPowerOfTwo(config->nlp_fft_size) && config->nlp_fft_size >= 2 &&
        config->nlp_fft_size <= 1024)) &&
      config->nlp_hop >= 0 && isfinite(param) && param >= 0.0f && param < 1.0f &&
      config->farend_delay_blocks <= 96000 / (config->aec_rate_hz / 100);
  return valid ? 0 : LIBAEC_ERR_UNSPECIFIED;
}

int32_t libaec_core_configure(libaec_core* core, const libaec_config* config) {
  if (core == nullptr || config == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  const int32_t check = libaec_core_check_config(config);
  if (check != 0) return check;
  memcpy(&core->cfg, config, sizeof(core->cfg));
  core->sample_rate_hz = config->sample_rate_hz;
  core->aec_rate_hz = config->aec_rate_hz;
  core->samples_per_ms = core->aec_rate_hz / 1000;
  core->chunk_len = core->aec_rate_hz / 200;
  // One block is 4 ms: 16000 Hz gives 64 samples, 65 bins and a frame of 128, while 48000 Hz gives
  // 192, 193 and 384.
  core->block_len = core->aec_rate_hz / 250;
  core->bins = core->block_len + 1;
  core->frame_len = 2 * core->block_len;
  core->two_over_frame = 2.0f / static_cast<float>(core->frame_len);
  core->one_over_frame = 1.0f / static_cast<float>(core->frame_len);
  core->emphasis = config->core_variant == 0 ? 0.98f : 0.0f;
  core->magic = LIBAEC_CORE_MAGIC;
  libaec_print(stderr, "%s=%d splitSampFreq=%d\n", "AEC_Config, sampFreq", core->sample_rate_hz,
               core->aec_rate_hz);
  return 0;
}

// Stores the result in the core as well as in the optional outputs; a null core leaves the outputs
// unwritten. With size and hop both 0 and device_type at most 1, 16000 Hz gives 128 and 64, 48000
// Hz gives 512 and 256.
void libaec_core_nlp_geometry(libaec_core* core, int32_t* frame_out, int32_t* step_out) {
  if (core == nullptr) return;
  const int32_t rate = core->aec_rate_hz > 0 ? core->aec_rate_hz : core->sample_rate_hz;
  int32_t frame = core->cfg.nlp_fft_size;
  if (frame == 0) frame = rate <= 16000 ? 128 : rate <= 32000 ? 256 : 512;
  if (frame < 512 && core->cfg.device_type > 1) frame = 512;
  int32_t step;
  if (core->cfg.nlp_hop > 0) {
    step = core->cfg.nlp_hop;
  } else if (rate <= 16000 && core->block_len > 0) {
    step = core->block_len;
  } else {
    step = frame / 2;
  }
  // Has to come last, because these modes override the configured size and hop as well as the
  // device_type minimum.
  if (core->cfg.core_variant == 1 || core->cfg.ai_nlp_mode == 1 || core->cfg.ai_nlp_mode == 2) {
    frame = 1024;
    step = 64;
  }
  core->nlp_frame = frame;
  core->nlp_step = step;
  if (frame_out != nullptr) *frame_out = frame;
  if (step_out != nullptr) *step_out = step;
}

}  // extern "C"
