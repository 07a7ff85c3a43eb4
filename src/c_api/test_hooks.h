#ifndef TOVRELA_SRC_C_API_TEST_HOOKS_H_
#define TOVRELA_SRC_C_API_TEST_HOOKS_H_

/* Exported from libTovrelaSDK.so for the test suite only; not part of the C interface. */

#include <stddef.h>

#include "tovrela_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the WebRTC field-trial text installed in this process (empty before the first session
 * was created) into `out`, cut to `size` - 1 bytes and NUL-terminated; returns its full length. */
TOVRELA_API size_t tovrela_installed_field_trials(char* out, size_t size);

/* Stops the library's runtime as process exit would (its stop hooks run now). */
TOVRELA_API void tovrela_test_stop_runtime(void);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* TOVRELA_SRC_C_API_TEST_HOOKS_H_ */
