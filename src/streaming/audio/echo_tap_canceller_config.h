#ifndef TOVRELA_SRC_STREAMING_AUDIO_ECHO_TAP_CANCELLER_CONFIG_H_
#define TOVRELA_SRC_STREAMING_AUDIO_ECHO_TAP_CANCELLER_CONFIG_H_

#include "aec/tovrela_aec.h"

namespace halvo::internal {

// The settings the capture tap creates its canceller with: 48 kHz mono in and out, processed at
// 16 kHz, with `ai_nlp_mode` (0-2) for the neural suppression stage.
libaec_config echoTapCancellerConfig(int ai_nlp_mode);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_AUDIO_ECHO_TAP_CANCELLER_CONFIG_H_
