// Creation and release of instances: a base instance with its core and stages, or a wrapper
// around sub-instances for layouts one instance cannot take (far-end downmix, microphone pair,
// microphone group).

#include <stdlib.h>
#include <string.h>

#include "aec/agc.h"
#include "aec/core_process.h"
#include "aec/instance.h"
#include "aec/noise_suppressor.h"
#include "aec/residual_echo.h"
#include "aec/tovrela_aec.h"
#include "aec/voice_activity.h"

namespace {

// An accepted core rate is the stream rate divided by 1, 2 or 3: 48000 goes with 48000, 24000 or
// 16000. A stream rate outside the three cases is refused.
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

// LIBAEC_AI_NLP_UNAVAILABLE comes with a working instance, so callers here keep the instance and
// pass the code on instead of treating it as a failure.
bool usable(int32_t result) { return result == 0 || result == LIBAEC_AI_NLP_UNAVAILABLE; }

// The zero fill matters: libaec_free walks the pointers of a half-built instance and relies on
// null for whatever was not created yet.
libaec_instance* allocate(const libaec_config& config) {
  libaec_instance* instance = static_cast<libaec_instance*>(calloc(1, sizeof(libaec_instance)));
  if (instance != nullptr) instance->config = config;
  return instance;
}

int32_t createInstance(const libaec_config& config, libaec_instance** out);

// Builds the one kind of instance that owns a core. On success it returns the core's own code, so
// LIBAEC_AI_NLP_UNAVAILABLE still reaches the caller.
int32_t createBase(const libaec_config& config, libaec_instance** out) {
  if (config.near_channels != 1 || config.far_channels < 1 || config.far_channels > 2) {
    return LIBAEC_ERR_BAD_LAYOUT;
  }
  libaec_instance* instance = allocate(config);
  if (instance == nullptr) return LIBAEC_ERR_UNSPECIFIED;
  const int32_t core_result = libaec_core_create(&config, &instance->core);
  int32_t result = usable(core_result) ? 0 : core_result;
  if (result == 0 && config.aec_enabled != 0) {
    result = libaec_core_keep_linear_output(instance->core);
    if (result == 0) {
      instance->residual = libaec_residual_create();
      if (instance->residual == nullptr) result = LIBAEC_ERR_UNSPECIFIED;
    }
  }
  if (result == 0 && config.ns_enabled != 0) result = libaec_ns_create(config.sample_rate_hz, &instance->ns);
  if (result == 0 && config.agc_enabled != 0) {
    result = libaec_agc_create(config.sample_rate_hz, &instance->agc);
  }
  if (result == 0) {
    instance->vad = libaec_vad_create();
    if (instance->vad == nullptr) result = LIBAEC_ERR_UNSPECIFIED;
  }
  // A stage that failed stops the later ones through result, and the single release here covers
  // whatever was built before it.
  if (result != 0) {
    libaec_free(instance);
    return result;
  }
  *out = instance;
  return core_result;
}

// The inner instance goes back through createInstance with one far channel, so it may itself be a
// wrapper: 4 far and 3 near channels give a downmix around a group of three base instances.
int32_t createDownmix(const libaec_config& config, libaec_instance** out) {
  libaec_instance* wrapper = allocate(config);
  if (wrapper == nullptr) return LIBAEC_ERR_UNSPECIFIED;
  libaec_config mono = config;
  mono.far_channels = 1;
  const int32_t result = createInstance(mono, &wrapper->downmix);
  if (!usable(result)) {
    libaec_free(wrapper);
    return result;
  }
  *out = wrapper;
  return result;
}

int32_t createGroup(const libaec_config& config, libaec_instance** out) {
  libaec_instance* wrapper = allocate(config);
  if (wrapper == nullptr) return LIBAEC_ERR_UNSPECIFIED;
  wrapper->group_wrapper_marker = -1;
  const int32_t count = config.near_channels;
  wrapper->group = static_cast<libaec_instance**>(calloc(static_cast<size_t>(count),
                                                         sizeof(libaec_instance*)));
  if (wrapper->group == nullptr) {
    // The wrapper owns nothing yet, so a plain free is enough.
    free(wrapper);
    return LIBAEC_ERR_UNSPECIFIED;
  }
  // Set before the members exist so that libaec_free reaches those already created when a later
  // one fails; the remaining entries are null.
  wrapper->group_count = count;
  libaec_config member = config;
  member.near_channels = 1;
  int32_t overall = 0;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t result = createInstance(member, &wrapper->group[k]);
    if (!usable(result)) {
      libaec_free(wrapper);
      return result;
    }
    wrapper->group[k]->group_member = 1;
    // One member without the AI stage is enough to make the whole group report it.
    if (result != 0) overall = result;
  }
  *out = wrapper;
  return overall;
}

int32_t createPair(const libaec_config& config, libaec_instance** out) {
  libaec_instance* wrapper = allocate(config);
  if (wrapper == nullptr) return LIBAEC_ERR_UNSPECIFIED;
  wrapper->group_wrapper_marker = -1;
  libaec_config member = config;
  member.near_channels = 1;
  int32_t overall = 0;
  for (int32_t k = 0; k < 2; ++k) {
    const int32_t result = createInstance(member, &wrapper->pair[k]);
    if (!usable(result)) {
      libaec_free(wrapper);
      return result;
    }
    if (result != 0) overall = result;
  }
  *out = wrapper;
  return overall;
}

int32_t createInstance(const libaec_config& config, libaec_instance** out) {
  // The AI mode forces a 16000 Hz core. The recursion ends after one step because the copy already
  // carries that rate.
  if (config.ai_nlp_mode != 0 && config.aec_rate_hz != 16000) {
    libaec_config at16k = config;
    at16k.aec_rate_hz = 16000;
    return createInstance(at16k, out);
  }
  if (!validRatePair(config.sample_rate_hz, config.aec_rate_hz)) return LIBAEC_ERR_BAD_RATE;
  // Downmix is decided first, so pairs and groups see one far channel, or two when stereo_farend
  // is set.
  if (config.far_channels > 2 || (config.far_channels == 2 && config.stereo_farend == 0)) {
    return createDownmix(config, out);
  }
  if (config.far_channels >= 1 && config.near_channels >= 3) return createGroup(config, out);
  if (config.far_channels >= 1 && config.near_channels == 2) return createPair(config, out);
  // Layouts with no near or far channel also end up here and get LIBAEC_ERR_BAD_LAYOUT from
  // createBase.
  return createBase(config, out);
}

}  // namespace

extern "C" {

// The output is cleared before the other checks, so after a failure the caller holds null and may
// pass it to libaec_free.
int32_t libaec_create(const libaec_config* config, libaec_instance** out) {
  if (out == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  *out = nullptr;
  if (config == nullptr) return LIBAEC_ERR_NULL_ARGUMENT;
  return createInstance(*config, out);
}

// Serves base instances and wrappers alike: pointers a kind does not use are null, and
// sub-instances are released by recursion before the record that holds them.
void libaec_free(libaec_instance* instance) {
  if (instance == nullptr) return;
  libaec_free(instance->downmix);
  if (instance->group != nullptr) {
    for (int32_t k = 0; k < instance->group_count; ++k) libaec_free(instance->group[k]);
    free(instance->group);
  }
  libaec_free(instance->pair[0]);
  libaec_free(instance->pair[1]);
  libaec_core_free(instance->core);
  libaec_ns_free(instance->ns);
  libaec_agc_free(instance->agc);
  libaec_vad_free(instance->vad);
  libaec_residual_free(instance->residual);
  free(instance);
}

}  // extern "C"
