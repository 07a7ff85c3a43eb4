// The audio-device exports: endpoint volume, mute and defaults on the caller's thread; device
// tests, default following and endpoint events on the audio-device worker.
#include <cmath>
#include <cstring>
#include <string>

#include "c_api/audio_device_worker.h"
#include "c_api/export_guard.h"
#include "platform/linux/audio/audio_endpoint_list.h"
#include "streaming/audio/audio_device_selection.h"
#include "tovrela.h"

using halvo::capi::AudioDeviceWorker;
using halvo::capi::guarded;

namespace {

constexpr int kInternal = HALVO_ERROR_INTERNAL;

bool isCapture(int kind) { return (kind & 0xFF) != 0; }

int notFound(bool capture) {
  return capture ? HALVO_ERROR_MICROPHONE_NOT_FOUND : HALVO_ERROR_SPEAKER_NOT_FOUND;
}

bool validUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra;
    uint32_t value;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      value = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      value = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      value = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    if (value < minimum[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// Reads one endpoint for the volume and mute exports.
int readEndpoint(int kind, const char* deviceId, halvo::internal::AudioEndpointState* out) {
  const bool capture = isCapture(kind);
  const std::string id = deviceId ? deviceId : "";
  if (!id.empty() && !validUtf8(id)) return HALVO_ERROR_INVALID_ARGUMENT;
  halvo::internal::AudioEndpointList list;
  if (!halvo::internal::readAudioEndpoints(&list)) return kInternal;
  const halvo::internal::AudioEndpointState* endpoint = list.find(capture, id);
  if (!endpoint || endpoint->state != 1) return notFound(capture);
  *out = *endpoint;
  return HALVO_SUCCESS;
}

}  // namespace

extern "C" {

TOVRELA_API int tovrela_get_audio_device_muted(int kind, const char* device_id, bool* muted) {
  if (!muted) return HALVO_ERROR_INVALID_ARGUMENT;
  return guarded(kInternal, [&]() -> int {
    halvo::internal::AudioEndpointState endpoint;
    const int code = readEndpoint(kind, device_id, &endpoint);
    if (code == HALVO_SUCCESS) *muted = endpoint.muted;
    return code;
  });
}

TOVRELA_API int tovrela_get_audio_device_volume(int kind, const char* device_id, float* volume) {
  if (!volume) return HALVO_ERROR_INVALID_ARGUMENT;
  return guarded(kInternal, [&]() -> int {
    halvo::internal::AudioEndpointState endpoint;
    const int code = readEndpoint(kind, device_id, &endpoint);
    if (code == HALVO_SUCCESS) *volume = endpoint.volume;
    return code;
  });
}

TOVRELA_API int tovrela_get_audio_device_role(int kind, int* role) {
  if (!role) return HALVO_ERROR_INVALID_ARGUMENT;
  return guarded(kInternal, [&]() -> int {
    using halvo::internal::AudioDeviceSelection;
    std::string id;
    const bool pinned = AudioDeviceSelection::instance().selection(
        isCapture(kind) ? AudioDeviceSelection::kRecording : AudioDeviceSelection::kPlayback,
        &id);
    *role = pinned ? 2 : id.empty() ? 1 : 0;
    return HALVO_SUCCESS;
  });
}

TOVRELA_API int tovrela_get_default_audio_device(int kind, int role, char* buffer, int size) {
  if (!buffer || size <= 0 || (role != 1 && role != 2)) return HALVO_ERROR_INVALID_ARGUMENT;
  return guarded(kInternal, [&]() -> int {
    std::string id;
    const int code = halvo::capi::defaultEndpointId(isCapture(kind), role == 2, &id);
    if (code != HALVO_SUCCESS) return code;
    if (id.size() + 1 > static_cast<size_t>(size)) return HALVO_ERROR_INVALID_ARGUMENT;
    std::memcpy(buffer, id.c_str(), id.size() + 1);
    return HALVO_SUCCESS;
  });
}

TOVRELA_API int tovrela_get_audio_device_test_status(int kind, HalvoAudioDeviceTestStatus* out) {
  if (!out) return HALVO_ERROR_INVALID_ARGUMENT;
  return guarded(kInternal, [&]() -> int {
    AudioDeviceWorker& worker = AudioDeviceWorker::instance();
    return worker.run([&] {
      worker.testStatus(isCapture(kind), out);
      return HALVO_SUCCESS;
    });
  });
}

TOVRELA_API int tovrela_set_audio_device_event_callback(HalvoAudioDeviceEventCallback callback,
                                                        void* user) {
  return guarded(kInternal, [&]() -> int {
    AudioDeviceWorker& worker = AudioDeviceWorker::instance();
    return worker.run([&] { return worker.setEventCallback(callback, user); });
  });
}

TOVRELA_API int tovrela_set_default_audio_device(int kind, int mode) {
  if (mode != 1 && mode != 2) return HALVO_ERROR_INVALID_ARGUMENT;
  return guarded(kInternal, [&]() -> int {
    AudioDeviceWorker& worker = AudioDeviceWorker::instance();
    return worker.run([&] { return worker.setDefaultDevice(isCapture(kind), mode); });
  });
}

TOVRELA_API int tovrela_start_playback_device_test(const char* device_id, float volume) {
  if (!std::isfinite(volume) || volume <= 0.0f || volume > 1.0f) {
    return HALVO_ERROR_INVALID_ARGUMENT;
  }
  return guarded(kInternal, [&]() -> int {
    AudioDeviceWorker& worker = AudioDeviceWorker::instance();
    const std::string id = device_id ? device_id : "";
    return worker.run([&] { return worker.startTest(false, id, volume); });
  });
}

TOVRELA_API int tovrela_start_recording_device_test(const char* device_id) {
  return guarded(kInternal, [&]() -> int {
    AudioDeviceWorker& worker = AudioDeviceWorker::instance();
    const std::string id = device_id ? device_id : "";
    return worker.run([&] { return worker.startTest(true, id, 0.0f); });
  });
}

TOVRELA_API int tovrela_stop_playback_device_test(void) {
  return guarded(kInternal, [&]() -> int {
    AudioDeviceWorker& worker = AudioDeviceWorker::instance();
    return worker.run([&] { return worker.stopTest(false); });
  });
}

TOVRELA_API int tovrela_stop_recording_device_test(void) {
  return guarded(kInternal, [&]() -> int {
    AudioDeviceWorker& worker = AudioDeviceWorker::instance();
    return worker.run([&] { return worker.stopTest(true); });
  });
}

}  // extern "C"
