#ifndef TOVRELA_SRC_AEC_AI_TEST_HOOKS_H_
#define TOVRELA_SRC_AEC_AI_TEST_HOOKS_H_

// Test-only hooks of the neural stage: install a model block and an operation table in place of
// the embedded ones, and replace the stage's clock. Pass nulls to restore the defaults. Not for
// use while instances run on other threads.

#include <stdint.h>

#include "aec/ai_stage.h"

#ifdef __cplusplus
extern "C" {
#endif

void libaec_nn_install_for_tests(const uint8_t* block, int64_t size,
                                 const libaec_ai_factory* factory);
void libaec_ai_set_clock_for_tests(double (*clock)(void));

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TOVRELA_SRC_AEC_AI_TEST_HOOKS_H_
