// Camera, microphone, screens, video views, encoder settings and statistics.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "c_api/engine_routines.h"
#include "c_api/engine_session.h"
#include "c_api/export_guard.h"
#include "engine/interactive_engine_impl.h"
#include "tovrela.h"

using halvo::capi::EngineRef;
using halvo::capi::acquireEngineSession;
using halvo::capi::guarded;
using halvo::capi::textOrEmpty;

namespace {

constexpr int kInternal = HALVO_ERROR_INTERNAL;
constexpr int32_t kMaxBitrateKbps = 2147483;

void copyText(char* field, size_t fieldSize, const std::string& text) {
  const size_t count = std::min(text.size(), fieldSize - 1);
  std::memcpy(field, text.data(), count);
  field[count] = '\0';
}

// Runs `body` with the session's engine when the handle is live, else gives 1.
template <typename Body>
int withEngine(SessionHandle engine, const char* caller, Body&& body) {
  return guarded(kInternal, [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, caller);
    if (!session) return HALVO_ERROR_INVALID_ARGUMENT;
    return body(*session);
  });
}

halvo::ScreenCaptureOptions toCaptureOptions(const HalvoScreenCaptureOptions* options) {
  halvo::ScreenCaptureOptions out;
  out.captureMethod = 1;
  if (options == nullptr) {
    out.frameRate = 30;
    out.captureCursor = true;
    out.preferDxgi = true;
    out.separateCursor = false;
    return out;
  }
  out.outputWidth = options->output_width;
  out.outputHeight = options->output_height;
  out.frameRate = options->frame_rate;
  out.captureCursor = options->capture_cursor != 0;
  out.separateCursor = options->separate_cursor != 0;
  out.preferDxgi = options->prefer_dxgi != 0;
  if (options->has_rect != 0) {
    out.captureRect[0] = options->rect_x;
    out.captureRect[1] = options->rect_y;
    out.captureRect[2] = options->rect_width;
    out.captureRect[3] = options->rect_height;
  }
  return out;
}

int remoteStats(SessionHandle engine, const char* caller, const char* connectionId, const char* userId,
                HalvoStreamStats* out) {
  return withEngine(engine, caller, [&](halvo::capi::InteractiveEngineSession& session) -> int {
    if (userId == nullptr || out == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
    *out = halvo::capi::toHalvoStreamStats(session.engine->getRemoteStats(userId, textOrEmpty(connectionId)));
    return HALVO_SUCCESS;
  });
}

int localStats(SessionHandle engine, const char* caller, const char* connectionId, HalvoStreamStats* out) {
  return withEngine(engine, caller, [&](halvo::capi::InteractiveEngineSession& session) -> int {
    if (out == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
    *out = halvo::capi::toHalvoStreamStats(session.engine->getLocalStats(textOrEmpty(connectionId)));
    return HALVO_SUCCESS;
  });
}

int remoteStreamType(SessionHandle engine, const char* caller, const char* connectionId, const char* userId,
                     int type) {
  return withEngine(engine, caller, [&](halvo::capi::InteractiveEngineSession& session) -> int {
    if (userId == nullptr || (type != 0 && type != 1)) return HALVO_ERROR_INVALID_ARGUMENT;
    return session.engine->setRemoteVideoStreamType(userId, type == 1 ? 1 : 0, textOrEmpty(connectionId));
  });
}

int remoteDefaultStreamType(SessionHandle engine, const char* caller, const char* connectionId, int type) {
  return withEngine(engine, caller, [&](halvo::capi::InteractiveEngineSession& session) -> int {
    if (type != 0 && type != 1) return HALVO_ERROR_INVALID_ARGUMENT;
    return session.engine->setRemoteDefaultVideoStreamType(type == 1 ? 1 : 0, textOrEmpty(connectionId));
  });
}

}  // namespace

extern "C" {

TOVRELA_API int tovrela_engine_set_camera_enabled(SessionHandle engine, bool enabled) {
  return withEngine(engine, "tovrela_engine_set_camera_enabled",
                    [&](halvo::capi::InteractiveEngineSession& s) { return s.engine->setCameraEnabled(enabled); });
}

TOVRELA_API int tovrela_engine_set_microphone_enabled(SessionHandle engine, bool enabled) {
  return withEngine(engine, "tovrela_engine_set_microphone_enabled",
                    [&](halvo::capi::InteractiveEngineSession& s) { return s.engine->setMicrophoneEnabled(enabled); });
}

TOVRELA_API int tovrela_engine_set_voice_processing_enabled(SessionHandle engine, bool /*enabled*/) {
  return withEngine(engine, "tovrela_engine_set_voice_processing_enabled",
                    [](halvo::capi::InteractiveEngineSession&) -> int { return HALVO_ERROR_NOT_SUPPORTED; });
}

TOVRELA_API int tovrela_engine_set_audio_source_type(SessionHandle engine, int source_type) {
  return withEngine(engine, "tovrela_engine_set_audio_source_type",
                    [&](halvo::capi::InteractiveEngineSession& s) -> int {
                      halvo::InteractiveEngineImpl* own = s.ownEngine();
                      if (own == nullptr) return kInternal;
                      own->setAudioSourceType(static_cast<halvo::AudioSourceType>(source_type));
                      return HALVO_SUCCESS;
                    });
}

TOVRELA_API int tovrela_engine_enable_audio_volume_indication(SessionHandle engine, int interval_ms) {
  return withEngine(engine, "tovrela_engine_enable_audio_volume_indication",
                    [&](halvo::capi::InteractiveEngineSession& s) {
                      return s.engine->enableAudioVolumeIndication(interval_ms);
                    });
}

TOVRELA_API int tovrela_engine_get_available_screens(SessionHandle engine, HalvoScreenInfo* out, int capacity) {
  return guarded(0, [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_get_available_screens");
    if (!session) return 0;
    halvo::InteractiveEngineImpl* own = session->ownEngine();
    if (own == nullptr) return 0;
    const std::vector<halvo::ScreenInfo> screens = own->getAvailableScreens();
    if (out != nullptr && capacity > 0) {
      const size_t filled = std::min(screens.size(), static_cast<size_t>(capacity));
      for (size_t i = 0; i < filled; ++i) {
        HalvoScreenInfo& info = out[i];
        std::memset(&info, 0, sizeof(info));
        info.screen_id = screens[i].id;
        copyText(info.name, sizeof(info.name),
                 screens[i].deviceName.empty() ? screens[i].name : screens[i].deviceName);
        info.width = screens[i].width;
        info.height = screens[i].height;
        info.x = screens[i].x;
        info.y = screens[i].y;
        info.is_primary = screens[i].isPrimary ? 1 : 0;
        info.refresh_rate = screens[i].refreshHz;
      }
    }
    return static_cast<int>(screens.size());
  });
}

TOVRELA_API int tovrela_engine_get_capture_geometry(SessionHandle engine, HalvoCaptureGeometry* out) {
  return withEngine(engine, "tovrela_engine_get_capture_geometry", [&](halvo::capi::InteractiveEngineSession& s) -> int {
    if (out == nullptr || !s.engine) return HALVO_ERROR_INVALID_ARGUMENT;
    const halvo::CaptureGeometry geometry = s.engine->getCaptureGeometry();
    HalvoCaptureGeometry copy{};
    if (geometry.valid) {
      copy.valid = 1;
      copy.x = geometry.x;
      copy.y = geometry.y;
      copy.width = geometry.width;
      copy.height = geometry.height;
      copy.frame_width = geometry.frameWidth;
      copy.frame_height = geometry.frameHeight;
    }
    *out = copy;
    return HALVO_SUCCESS;
  });
}

TOVRELA_API int tovrela_engine_start_screen_capture_excluding_process(SessionHandle engine, int screen_id,
                                                                      const HalvoScreenCaptureOptions* options,
                                                                      int process_id) {
  if (process_id < 0) return HALVO_ERROR_INVALID_ARGUMENT;
  if (process_id != 0) return HALVO_ERROR_NOT_SUPPORTED;
  return withEngine(engine, "tovrela_engine_start_screen_capture_excluding_process",
                    [&](halvo::capi::InteractiveEngineSession& s) -> int {
                      halvo::InteractiveEngineImpl* own = s.ownEngine();
                      if (own == nullptr) return kInternal;
                      return own->startScreenCapture(screen_id, toCaptureOptions(options));
                    });
}

TOVRELA_API int tovrela_engine_start_screen_capture(SessionHandle engine, int screen_id,
                                                    const HalvoScreenCaptureOptions* options) {
  return tovrela_engine_start_screen_capture_excluding_process(engine, screen_id, options, 0);
}

TOVRELA_API int tovrela_engine_stop_screen_capture(SessionHandle engine) {
  return withEngine(engine, "tovrela_engine_stop_screen_capture", [&](halvo::capi::InteractiveEngineSession& s) -> int {
    halvo::InteractiveEngineImpl* own = s.ownEngine();
    if (own == nullptr) return kInternal;
    return own->stopScreenCapture(0);
  });
}

TOVRELA_API bool tovrela_engine_is_screen_capturing(SessionHandle engine) {
  return guarded(false, [&]() -> bool {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_is_screen_capturing");
    if (!session) return false;
    halvo::InteractiveEngineImpl* own = session->ownEngine();
    return own != nullptr && own->isScreenCapturing();
  });
}

TOVRELA_API int tovrela_engine_setup_local_video(SessionHandle engine, HalvoWindowHandle window) {
  return withEngine(engine, "tovrela_engine_setup_local_video", [&](halvo::capi::InteractiveEngineSession& s) -> int {
    s.engine->setupLocalVideo(nullptr);
    std::shared_ptr<halvo::IVideoRenderer> renderer;
    {
      std::lock_guard<std::mutex> lock(s.viewsMutex);
      s.localView.setWindow(window);
      renderer = s.localView.renderer();
    }
    const int result = renderer ? s.engine->setupLocalVideo(renderer) : HALVO_SUCCESS;
    // A conference's publisher shows its own preview in the window.
    if (halvo::InteractiveEngineImpl* own = s.ownEngine()) own->setLocalViewWindow(static_cast<uintptr_t>(window));
    return result;
  });
}

TOVRELA_API int tovrela_engine_setup_remote_video(SessionHandle engine, const char* user_id, HalvoWindowHandle window) {
  return halvo::capi::SetupRemoteVideoImpl(engine, "", user_id, window);
}

TOVRELA_API int tovrela_engine_setup_remote_video_ex(SessionHandle engine, const char* connection_id,
                                                     const char* user_id, HalvoWindowHandle window) {
  return halvo::capi::SetupRemoteVideoImpl(engine, connection_id, user_id, window);
}

TOVRELA_API int tovrela_engine_setup_remote_video_source_ex(SessionHandle engine, const char* connection_id,
                                                            const char* user_id, int source,
                                                            HalvoWindowHandle window) {
  return guarded(kInternal, [&]() -> int {
    if (user_id == nullptr || (source != 0 && source != 1)) return HALVO_ERROR_INVALID_ARGUMENT;
    const std::string peer = source == 1 ? std::string(user_id) + "#screen" : std::string(user_id);
    return halvo::capi::SetupRemoteVideoImpl(engine, connection_id, peer.c_str(), window);
  });
}

TOVRELA_API int tovrela_engine_clear_remote_video_ex(SessionHandle engine, const char* connection_id,
                                                     const char* user_id) {
  return halvo::capi::SetupRemoteVideoImpl(engine, connection_id, user_id, 0);
}

TOVRELA_API int tovrela_engine_set_remote_video_scale_mode(SessionHandle engine, const char* user_id, int mode) {
  return halvo::capi::SetRemoteVideoScaleModeImpl(engine, "", user_id, mode);
}

TOVRELA_API int tovrela_engine_set_remote_video_scale_mode_ex(SessionHandle engine, const char* connection_id,
                                                              const char* user_id, int mode) {
  return halvo::capi::SetRemoteVideoScaleModeImpl(engine, connection_id, user_id, mode);
}

TOVRELA_API int tovrela_engine_set_remote_render_rect(SessionHandle engine, const char* user_id, bool /*enabled*/,
                                                      float /*x*/, float /*y*/, float /*width*/,
                                                      float /*height*/) {
  return withEngine(engine, "tovrela_engine_set_remote_render_rect", [&](halvo::capi::InteractiveEngineSession& s) -> int {
    if (user_id == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
    bool bound = false;
    {
      std::lock_guard<std::mutex> lock(s.viewsMutex);
      const auto it = s.remoteViews.find(halvo::capi::viewKey("", user_id));
      bound = it != s.remoteViews.end() && it->second->renderer() != nullptr;
    }
    // Neither renderer of this system draws a source rectangle.
    return bound ? HALVO_ERROR_NOT_SUPPORTED : HALVO_ERROR_INVALID_STATE;
  });
}

TOVRELA_API int tovrela_engine_set_remote_video_stream_type(SessionHandle engine, const char* user_id, int type) {
  return remoteStreamType(engine, "tovrela_engine_set_remote_video_stream_type", nullptr, user_id, type);
}

TOVRELA_API int tovrela_engine_set_remote_video_stream_type_ex(SessionHandle engine, const char* connection_id,
                                                               const char* user_id, int type) {
  return remoteStreamType(engine, "tovrela_engine_set_remote_video_stream_type_ex", connection_id, user_id, type);
}

TOVRELA_API int tovrela_engine_set_remote_default_video_stream_type(SessionHandle engine, int type) {
  return remoteDefaultStreamType(engine, "tovrela_engine_set_remote_default_video_stream_type", nullptr, type);
}

TOVRELA_API int tovrela_engine_set_remote_default_video_stream_type_ex(SessionHandle engine,
                                                                       const char* connection_id, int type) {
  return remoteDefaultStreamType(engine, "tovrela_engine_set_remote_default_video_stream_type_ex", connection_id,
                                 type);
}

TOVRELA_API int tovrela_engine_enable_dual_stream_mode(SessionHandle engine, bool enabled, int width, int height,
                                                       int frame_rate, int bitrate_kbps) {
  return withEngine(engine, "tovrela_engine_enable_dual_stream_mode", [&](halvo::capi::InteractiveEngineSession& s) {
    return s.engine->enableDualStreamMode(enabled, width, height, frame_rate, bitrate_kbps);
  });
}

TOVRELA_API int tovrela_engine_set_video_encoder_configuration(SessionHandle engine,
                                                               const HalvoVideoEncoderConfiguration* config) {
  return withEngine(engine, "tovrela_engine_set_video_encoder_configuration",
                    [&](halvo::capi::InteractiveEngineSession& s) -> int {
                      if (config == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
                      const HalvoVideoEncoderConfiguration c = *config;
                      if (c.max_bitrate_kbps < 0 || c.max_bitrate_kbps > kMaxBitrateKbps || c.min_bitrate_kbps < 0 ||
                          c.min_bitrate_kbps > kMaxBitrateKbps ||
                          (c.max_bitrate_kbps > 0 && c.max_bitrate_kbps < c.min_bitrate_kbps)) {
                        return HALVO_ERROR_INVALID_ARGUMENT;
                      }
                      halvo::VideoEncoderConfiguration out;
                      out.width = c.width < 1 ? 0 : c.width;
                      out.height = c.height < 1 ? 0 : c.height;
                      out.frameRate = c.frame_rate < 1 ? 30 : c.frame_rate;
                      out.bitrate = 2500000;
                      out.minBitrate = 500000;
                      out.maxBitrate = 5000000;
                      out.minBitrateKbps = 500;
                      out.maxBitrateKbps = 2000;
                      out.reserved1 = c.extra;
                      out.reserved2 = c.extra;
                      if (c.max_bitrate_kbps > 0) {
                        out.bitrate = c.max_bitrate_kbps * 1000;
                        out.maxBitrate = c.max_bitrate_kbps * 1000;
                        out.maxBitrateKbps = c.max_bitrate_kbps;
                      }
                      if (c.min_bitrate_kbps > 0) {
                        out.minBitrate = c.min_bitrate_kbps * 1000;
                        out.minBitrateKbps = c.min_bitrate_kbps;
                      }
                      return s.engine->setVideoEncoderConfiguration(out);
                    });
}

TOVRELA_API int tovrela_engine_set_xor_key(SessionHandle engine, const char* key) {
  return withEngine(engine, "tovrela_engine_set_xor_key", [&](halvo::capi::InteractiveEngineSession& s) -> int {
    return s.engine->setXorKey(textOrEmpty(key)) == 0 ? HALVO_SUCCESS : HALVO_ERROR_INVALID_ARGUMENT;
  });
}

TOVRELA_API int tovrela_engine_get_local_stats(SessionHandle engine, HalvoStreamStats* out) {
  return localStats(engine, "tovrela_engine_get_local_stats", nullptr, out);
}

TOVRELA_API int tovrela_engine_get_local_stats_ex(SessionHandle engine, const char* connection_id,
                                                  HalvoStreamStats* out) {
  return localStats(engine, "tovrela_engine_get_local_stats_ex", connection_id, out);
}

TOVRELA_API int tovrela_engine_get_remote_stats(SessionHandle engine, const char* user_id, HalvoStreamStats* out) {
  return remoteStats(engine, "tovrela_engine_get_remote_stats", nullptr, user_id, out);
}

TOVRELA_API int tovrela_engine_get_remote_stats_ex(SessionHandle engine, const char* connection_id,
                                                   const char* user_id, HalvoStreamStats* out) {
  return remoteStats(engine, "tovrela_engine_get_remote_stats_ex", connection_id, user_id, out);
}

TOVRELA_API int tovrela_engine_get_remote_render_fps(SessionHandle engine, const char* connection_id,
                                                     const char* user_id, double* out) {
  return withEngine(engine, "tovrela_engine_get_remote_render_fps", [&](halvo::capi::InteractiveEngineSession& s) -> int {
    if (user_id == nullptr || out == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
    *out = s.engine->getRemoteStats(user_id, textOrEmpty(connection_id)).renderFps;
    return HALVO_SUCCESS;
  });
}

TOVRELA_API int tovrela_engine_get_media_route(SessionHandle engine, const char* connection_id, const char* user_id,
                                               HalvoMediaRoute* out) {
  return withEngine(engine, "tovrela_engine_get_media_route", [&](halvo::capi::InteractiveEngineSession& s) -> int {
    if (user_id == nullptr || out == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
    const halvo::StreamStats stats = s.engine->getRemoteStats(user_id, textOrEmpty(connection_id));
    HalvoMediaRoute route;
    std::memset(&route, 0, sizeof(route));
    copyText(route.local_candidate_type, sizeof(route.local_candidate_type), stats.localCandidateType);
    copyText(route.remote_candidate_type, sizeof(route.remote_candidate_type), stats.remoteCandidateType);
    copyText(route.transport, sizeof(route.transport), stats.transportProtocol);
    *out = route;
    return HALVO_SUCCESS;
  });
}

}  // extern "C"
