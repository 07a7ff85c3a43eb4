#include "streaming/audio/echo_tap_canceller_config.h"

namespace halvo::internal {

libaec_config echoTapCancellerConfig(int ai_nlp_mode) {
  libaec_config config;
  libaec_default_config(&config);
  config.sample_rate_hz = 48000;
  config.aec_rate_hz = 16000;
  config.far_channels = 1;
  config.near_channels = 1;
  config.tail_ms = 48;
  config.ai_nlp_mode = ai_nlp_mode;
  config.nlp_mode = -1;
  config.finder_max_lag_ms = 512;
  config.warmup_ms = 5000;
  config.ai_nlp_period_ms = 6400;
  config.nlp_float_param = 0.9f;
  config.ai_nlp_budget_us = 0;
  config.ai_nlp_output_mode = 1;
  config.device_type = 3;
  config.ns_enabled = 1;
  config.agc_enabled = 0;
  return config;
}

}  // namespace halvo::internal
