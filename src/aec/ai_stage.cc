// The neural stage without a model: it is never set up, so the core runs its classic processing.

#include "aec/ai_stage.h"

#include <stdio.h>

#include "aec/core.h"
#include "aec/diagnostic_print.h"
#include "aec/tovrela_aec.h"

extern "C" {

int32_t libaec_ai_create(libaec_core* core) {
  if (core == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  core->ai_ready = 0;
  core->ai_flag = 1;
  libaec_print(stderr, "%s\n", "ai-nlp not config for ai-factory&weight");
  return LIBAEC_AI_NLP_UNAVAILABLE;
}

int32_t libaec_ai_process_block(libaec_core* core, const float* e, const float* d, const float* x,
                                int16_t* out, int32_t n) {
  if (core == nullptr) return 1;
  if (core->ai_scratch == nullptr || core->ai_ready == 0) {
    core->ai_flag = 1;
    return 1;
  }
  if (e == nullptr || d == nullptr || x == nullptr || out == nullptr || n != 64 ||
      core->nlp_frame != 1024) {
    return LIBAEC_ERR_BAD_LAYOUT;
  }
  core->ai_flag = 1;
  return 1;
}

int32_t libaec_ai_process_upper_bands(libaec_core* core, const float* band1, const float* band2,
                                      int16_t* out, int32_t n) {
  if (core == nullptr || core->ai_scratch == nullptr || out == nullptr || band1 == nullptr ||
      n != 64) {
    return LIBAEC_ERR_UNSPECIFIED;
  }
  const int32_t upper = core->sample_rate_hz / core->aec_rate_hz - 1;
  if (upper > 1 && band2 == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  for (int32_t i = 0; i < 64 * upper; ++i) out[i] = 0;
  return 0;
}

int32_t libaec_ai_reset(libaec_core* core, int32_t frames) {
  (void)frames;
  if (core == nullptr || core->ai_scratch == nullptr || core->ai_ready == 0 ||
      core->ai_factory == nullptr || core->ai_factory->reset == nullptr) {
    return -1;
  }
  return -1;
}

}  // extern "C"
