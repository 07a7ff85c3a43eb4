/*
 * Fills a caller's configuration with defaults, clearing the whole record first so that fields not
 * set by name start at 0.
 */
#include <string.h>

#include "aec/tovrela_aec.h"

static_assert(sizeof(libaec_config) == 34 * 4, "callers set the record's fields by position");

extern "C" int32_t libaec_default_config(libaec_config* config) {
  if (config == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  memset(config, 0, sizeof(*config));
  config->sample_rate_hz = 16000;
  config->aec_rate_hz = 16000;
  config->far_channels = 1;
  config->near_channels = 1;
  config->tail_ms = 128;
  config->nlp_mode = 1;
  // Negative leaves the delay to the finder; 0 or more would fix it.
  config->fixed_delay_ms = -1;
  config->aec_enabled = 1;
  config->ns_enabled = 1;
  config->agc_enabled = 1;
  return 0;
}
