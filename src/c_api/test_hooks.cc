/*
 * Lets tests read the field-trial text that WebRTC holds and stop the runtime singleton on demand.
 */
#include "c_api/test_hooks.h"

#include <algorithm>
#include <cstring>

#include "internal/sdk_runtime.h"
#include "system_wrappers/include/field_trial.h"

extern "C" {

TOVRELA_API size_t tovrela_installed_field_trials(char* out, size_t size) {
  const char* text = webrtc::field_trial::GetFieldTrialString();
  const size_t length = text != nullptr ? std::strlen(text) : 0;
  // A null `out` or zero `size` only measures. With `size` 4, a 10-character text gives 3
  // characters and returns 10.
  if (out != nullptr && size > 0) {
    const size_t count = std::min(length, size - 1);
    if (count > 0) std::memcpy(out, text, count);
    out[count] = '\0';
  }
  return length;
}

TOVRELA_API void tovrela_test_stop_runtime(void) { halvo::internal::SdkRuntime::instance().stop(); }

}  // extern "C"
