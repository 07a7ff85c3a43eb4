#ifndef TOVRELA_SRC_AEC_VAD_TEST_HOOKS_H_
#define TOVRELA_SRC_AEC_VAD_TEST_HOOKS_H_

// Test-only hook of the voice-activity stage: the `calls`-th libaec_vad_process from now fails
// (returns -1) as a broken detector would; 0 turns the failure off.

#include <stdint.h>

#include "aec/voice_activity.h"

#ifdef __cplusplus
extern "C" {
#endif

void libaec_vad_fail_for_tests(libaec_vad* vad, int32_t calls);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TOVRELA_SRC_AEC_VAD_TEST_HOOKS_H_
