#ifndef TOVRELA_SRC_C_API_SDK_PROCESS_SETUP_H_
#define TOVRELA_SRC_C_API_SDK_PROCESS_SETUP_H_

#include <string>

#include "runtime/internal_config.h"

namespace halvo::capi {

// The one-time process setup that every session creation runs first: the NVIDIA driver profile,
// then the WebRTC field trials (built, installed and logged once per process; concurrent first
// callers wait for it). Any thread.
void ensureSdkProcessSetup();

// The field-trial text for the [bwe] switches of `config`.
std::string buildFieldTrialText(InternalConfig& config);

// Whether the fixed trials ask for zero playout delay; the encoder wrapper asks for every frame.
bool isZeroPlayoutDelayTrialEnabled();

}  // namespace halvo::capi

#endif  // TOVRELA_SRC_C_API_SDK_PROCESS_SETUP_H_
