// Process-wide functions: logging switches, routing proxy, install id, internal configuration,
// versions and device choice.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "c_api/export_guard.h"
#include "c_api/install_id.h"
#include "c_api/session_qoe.h"
#include "halvo/interactive_engine.h"
#include "internal/device_info.h"
#include "rtc_base/logging.h"
#include "runtime/internal_config.h"
#include "runtime/remote_config.h"
#include "streaming/audio/audio_device_selection.h"
#include "streaming/audio/audio_source.h"
#include "streaming/manager/streaming_manager_impl.h"
#include "streaming/video/camera_device_selection.h"
#include "tarvik/tarvik_manager.h"
#include "tovrela.h"

using halvo::capi::guarded;

namespace {

constexpr int kInternal = HALVO_ERROR_INTERNAL;

std::string& threadText(int which) {
  thread_local std::string texts[2];
  return texts[which];
}

// Copies `text` with its NUL into `out`: 0, or 1 when it does not fit (nothing written).
int copyWhole(const std::string& text, char* out, int len) {
  if (out == nullptr || len <= 0 || text.size() + 1 > static_cast<size_t>(len)) return HALVO_ERROR_INVALID_ARGUMENT;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return HALVO_SUCCESS;
}

void copyField(char* field, size_t size, const std::string& text) {
  const size_t count = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), count);
  field[count] = '\0';
}

// The audio endpoints of the sound server (empty when there is none).
std::vector<halvo::AudioDeviceInfo> audioEndpoints(bool recording) {
  return recording ? halvo::internal::enumerateRecordingDevices()
                   : halvo::internal::enumeratePlaybackDevices();
}


// The selection's status as an error code of the kind.
int chooseAudioDevice(bool recording, const char* id) {
  using halvo::internal::AudioDeviceSelection;
  const std::string chosen = id != nullptr ? id : "";
  AudioDeviceSelection& selection = AudioDeviceSelection::instance();
  switch (recording ? selection.setRecordingDevice(chosen, false)
                    : selection.setPlaybackDevice(chosen, false)) {
    case AudioDeviceSelection::kApplied:
      return HALVO_SUCCESS;
    case AudioDeviceSelection::kUnknownDevice:
      return recording ? HALVO_ERROR_MICROPHONE_NOT_FOUND : HALVO_ERROR_SPEAKER_NOT_FOUND;
    case AudioDeviceSelection::kMuted:
      return recording ? HALVO_ERROR_MICROPHONE_MUTED_BY_SYSTEM : HALVO_ERROR_SPEAKER_MUTED_BY_SYSTEM;
    default:
      return kInternal;
  }
}

}  // namespace

extern "C" {

TOVRELA_API bool tovrela_is_local_log_enabled(void) {
  return guarded(false, [] { return halvo::LogManager::instance().isLocalLogEnabled(); });
}

TOVRELA_API int tovrela_set_local_log_enabled(bool enabled) {
  return guarded(kInternal, [&] {
    halvo::LogManager::instance().setLocalLogEnabled(enabled);
    return 0;
  });
}

TOVRELA_API int tovrela_get_log_level(void) {
  return guarded(2, [] {
    const int severity = halvo::LogManager::instance().getLogLevel();
    return severity >= 0 && severity <= 4 ? 4 - severity : 2;
  });
}

TOVRELA_API int tovrela_set_log_level(int level) {
  return guarded(kInternal, [&] {
    // Interface levels: 0 none, 1 error, 2 warning, 3 info, 4 verbose.
    int severity = rtc::LS_WARNING;
    switch (level) {
      case 0: severity = rtc::LS_NONE; break;
      case 1: severity = rtc::LS_ERROR; break;
      case 3: severity = rtc::LS_INFO; break;
      case 4: severity = rtc::LS_VERBOSE; break;
    }
    halvo::LogManager::instance().setLogLevel(severity);
    return 0;
  });
}

TOVRELA_API const char* tovrela_get_proxy_address(void) {
  return guarded(static_cast<const char*>(""), []() -> const char* {
    std::string& text = threadText(1);
    text = halvo::internal::TarvikManager::instance().proxyAddress();
    return text.c_str();
  });
}

TOVRELA_API int tovrela_set_proxy_address(const char* address) {
  return guarded(kInternal, [&]() -> int {
    const std::string text = address != nullptr ? address : "";
    halvo::internal::TarvikManager& manager = halvo::internal::TarvikManager::instance();
    manager.setProxyAddress(text);
    halvo::capi::setQoeProxyAddress(manager.proxyAddress());
    if (!text.empty()) halvo::internal::RemoteConfig::ensureStarted();
    return HALVO_SUCCESS;
  });
}

TOVRELA_API int tovrela_tarvik_initialize(void) {
  RTC_LOG(LS_WARNING) << "halvo_tarvik_initialize is deprecated; "
                      << "App should call Tarvik.dll directly then "
                      << "halvo_set_proxy_address(\"http://<ip>:<port>\")";
  return HALVO_SUCCESS;
}

TOVRELA_API bool tovrela_tarvik_is_initialized(void) {
  return guarded(false, [] { return halvo::internal::TarvikManager::instance().hasProxyAddress(); });
}

TOVRELA_API const char* tovrela_get_install_id(void) {
  return guarded(static_cast<const char*>(""), []() -> const char* {
    std::string& text = threadText(0);
    text = halvo::capi::currentInstallId();
    return text.c_str();
  });
}

TOVRELA_API int tovrela_set_install_id(const char* id) {
  if (id == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
  return guarded(kInternal, [&]() -> int {
    std::string reason;
    const int status = halvo::capi::setInstallId(id, &reason);
    if (status == 0) {
      RTC_LOG(LS_WARNING) << "halvo_set_install_id: " << id;
      return HALVO_SUCCESS;
    }
    RTC_LOG(LS_ERROR) << "halvo_set_install_id rejected: " << reason;
    if (reason.rfind("install id already in use", 0) == 0) return HALVO_ERROR_INSTALL_ID_IN_USE;
    if (reason == "failed to persist install id") return HALVO_ERROR_INSTALL_ID_NOT_SAVED;
    return HALVO_ERROR_INVALID_ARGUMENT;
  });
}

TOVRELA_API int tovrela_set_internal_config_path(const char* path) {
  return guarded(kInternal, [&]() -> int {
    halvo::InternalConfig& config = halvo::InternalConfig::instance();
    config.setPath(path != nullptr ? path : "");
    if (!config.getProxyAddress().empty()) halvo::internal::RemoteConfig::ensureStarted();
    return HALVO_SUCCESS;
  });
}

TOVRELA_API int tovrela_get_internal_config_string(const char* section, const char* key, char* out, int len) {
  if (key == nullptr || out == nullptr || len <= 0) return HALVO_ERROR_INVALID_ARGUMENT;
  out[0] = '\0';
  return guarded(kInternal, [&]() -> int {
    const std::optional<std::string> value =
        halvo::InternalConfig::instance().getServerString(section != nullptr ? section : "", key);
    if (!value || value->empty()) return HALVO_SUCCESS;
    return copyWhole(*value, out, len) == HALVO_SUCCESS ? HALVO_SUCCESS : HALVO_ERROR_INVALID_ARGUMENT;
  });
}

TOVRELA_API int tovrela_set_app_version(const char* version) {
  return guarded(kInternal, [&]() -> int {
    halvo::internal::setHostAppVersion(version != nullptr ? version : "");
    return HALVO_SUCCESS;
  });
}

TOVRELA_API const char* tovrela_get_version(void) { return "1.0.0"; }

TOVRELA_API int tovrela_get_audio_devices(bool recording, HalvoAudioDeviceInfo* out, int capacity, int* count) {
  if (out == nullptr || count == nullptr || capacity <= 0) return HALVO_ERROR_INVALID_ARGUMENT;
  return guarded(kInternal, [&]() -> int {
    const std::vector<halvo::AudioDeviceInfo> devices = audioEndpoints(recording);
    const size_t filled = std::min(devices.size(), static_cast<size_t>(capacity));
    for (size_t i = 0; i < filled; ++i) {
      HalvoAudioDeviceInfo& info = out[i];
      copyField(info.id, sizeof(info.id), devices[i].id);
      copyField(info.name, sizeof(info.name), devices[i].name);
      info.kind = recording ? 4 : 0;
      info.is_default = devices[i].isDefault ? 1 : 0;
      info.is_input = recording ? 1 : 0;
    }
    *count = static_cast<int>(filled);
    return HALVO_SUCCESS;
  });
}

TOVRELA_API int tovrela_get_playback_device(char* out, int len) {
  return guarded(kInternal,
                 [&] { return copyWhole(halvo::internal::AudioDeviceSelection::instance().playbackDevice(), out, len); });
}

TOVRELA_API int tovrela_get_recording_device(char* out, int len) {
  return guarded(kInternal,
                 [&] { return copyWhole(halvo::internal::AudioDeviceSelection::instance().recordingDevice(), out, len); });
}

TOVRELA_API int tovrela_get_video_device(char* out, int len) {
  return guarded(kInternal, [&] {
    return copyWhole(halvo::internal::CameraDeviceSelection::instance().selectedCamera(), out, len);
  });
}

TOVRELA_API int tovrela_set_playback_device(const char* id) {
  return guarded(kInternal, [&] { return chooseAudioDevice(false, id); });
}

TOVRELA_API int tovrela_set_recording_device(const char* id) {
  return guarded(kInternal, [&] { return chooseAudioDevice(true, id); });
}

TOVRELA_API int tovrela_set_video_device(const char* id) {
  return guarded(kInternal, [&]() -> int {
    const std::string chosen = id != nullptr ? id : "";
    return halvo::internal::CameraDeviceSelection::instance().selectCamera(chosen) == 0
               ? HALVO_SUCCESS
               : HALVO_ERROR_CAMERA_NOT_FOUND;
  });
}

TOVRELA_API int tovrela_get_video_devices(HalvoVideoDeviceInfo* out, int capacity, int* count) {
  if (out == nullptr || count == nullptr || capacity <= 0) return HALVO_ERROR_INVALID_ARGUMENT;
  *count = 0;
  return guarded(kInternal, [&]() -> int {
    const std::vector<halvo::CameraDeviceInfo> list = halvo::internal::enumerateCameras();
    const size_t filled = std::min(list.size(), static_cast<size_t>(capacity));
    for (size_t i = 0; i < filled; ++i) {
      HalvoVideoDeviceInfo& info = out[i];
      copyField(info.id, sizeof(info.id), list[i].id);
      copyField(info.name, sizeof(info.name), list[i].name);
      info.is_default = list[i].isDefault ? 1 : 0;
    }
    *count = static_cast<int>(filled);
    return HALVO_SUCCESS;
  });
}

TOVRELA_API void tovrela_show_region_selector(HalvoRegionSelectedCallback callback, void* user_data) {
  if (callback == nullptr) return;
  const HalvoSelectedRegion region{};
  callback(user_data, true, &region, 0);
}

}  // extern "C"
