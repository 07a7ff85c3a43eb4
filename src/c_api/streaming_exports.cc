// The tovrela_streaming_* exports: one live-stream manager per handle.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "c_api/export_guard.h"
#include "c_api/sdk_process_setup.h"
#include "c_api/streaming_session.h"
#include "engine/interactive_engine_impl.h"
#include "internal/device_info.h"
#include "platform/linux/capture/desktop_capturer.h"
#include "rtc_base/logging.h"
#include "runtime/remote_config.h"
#include "streaming/video/video_source.h"
#include "tovrela.h"

using halvo::capi::acquireStreamingSession;
using halvo::capi::guarded;
using halvo::capi::StreamingEntry;
using halvo::capi::StreamingManagerSession;
using halvo::capi::StreamingRef;

namespace {

constexpr int kInvalid = HALVO_ERROR_INVALID_ARGUMENT;
constexpr int kInternal = HALVO_ERROR_INTERNAL;

std::string text(const char* value) { return value != nullptr ? value : ""; }

// The decimal port of an RTMP address: leading blanks and a sign accepted, reading stops at the
// first non-digit; no digits or a value outside 32 bits throw.
int parsePort(const std::string& value) {
  errno = 0;
  char* end = nullptr;
  const long long port = std::strtoll(value.c_str(), &end, 10);
  if (end == value.c_str() || errno == ERANGE || port < INT_MIN || port > INT_MAX) {
    throw std::invalid_argument("port");
  }
  return static_cast<int>(port);
}

// Copies what the QoE session of the next start is opened with.
void refreshStreamContext(StreamingManagerSession& session, const halvo::StreamingConfig& config) {
  std::lock_guard<std::mutex> lock(session.contextMutex);
  halvo::capi::StreamContext& context = session.streamContext;
  context.whip = config.protocol == 1;
  context.streamName = config.streamName;
  context.tokenField = halvo::capi::tokenLeadingField(config.token);
  context.host = config.host;
  context.fps = config.fps;
  context.videoKbps = config.videoBitrate / 1000;
  context.width = config.width;
  context.height = config.height;
  context.audioKbps = config.audioBitrate / 1000;
  context.sizeUnknown = config.width <= 0 || config.height <= 0;
}

void copyText(char* field, size_t fieldSize, const std::string& value) {
  const size_t count = std::min(value.size(), fieldSize - 1);
  std::memcpy(field, value.data(), count);
  field[count] = '\0';
}

// The capture options of a record, or the defaults without one. The cursor never travels apart
// from the frames here; the record's text is read by no capture source and is not passed on.
halvo::ScreenCaptureOptions captureOptions(const HalvoStreamingCaptureOptions* in, bool window) {
  halvo::ScreenCaptureOptions out;
  out.outputWidth = 0;
  out.outputHeight = 0;
  out.frameRate = 30;
  out.captureCursor = true;
  out.separateCursor = false;
  out.preferDxgi = true;
  out.captureMethod = 1;
  if (in == nullptr) return out;
  if (!window) {
    out.outputWidth = in->base.output_width;
    out.outputHeight = in->base.output_height;
  }
  out.frameRate = in->base.frame_rate;
  out.captureCursor = in->base.capture_cursor != 0;
  out.preferDxgi = in->base.prefer_dxgi != 0;
  out.captureMethod = in->capture_method;
  if (in->base.has_rect != 0) {
    out.captureRect[0] = in->base.rect_x;
    out.captureRect[1] = in->base.rect_y;
    out.captureRect[2] = in->base.rect_width;
    out.captureRect[3] = in->base.rect_height;
  }
  return out;
}

// Runs `body` with the session's manager; 1 for a bad handle, 900 when it throws.
template <typename Body>
int withManager(SessionHandle streaming, const char* caller, Body body) {
  return guarded(kInternal, [&]() -> int {
    const StreamingRef session = acquireStreamingSession(streaming, caller);
    if (!session) return kInvalid;
    return body(*session->manager);
  });
}

}  // namespace

extern "C" {

TOVRELA_API SessionHandle tovrela_streaming_create(void) {
  std::shared_ptr<StreamingManagerSession> session;
  std::shared_ptr<StreamingEntry> entry;
  try {
    halvo::capi::ensureSdkProcessSetup();
    session = std::make_shared<StreamingManagerSession>();
    session->manager = halvo::IStreamingManager::create();
    entry = std::make_shared<StreamingEntry>(session);
    session->entry = entry;
    session->listener = std::make_unique<halvo::capi::StreamingListener>(entry);
    const SessionHandle handle = halvo::capi::streamingHandleTable().insert(session, entry);
    if (handle == 0) throw std::runtime_error("streaming handle table full");
    return handle;
  } catch (...) {
    if (session && entry) entry->markDestroying();
    session.reset();
    return 0;
  }
}

TOVRELA_API void tovrela_streaming_destroy(SessionHandle streaming) {
  if (streaming == 0) return;
  try {
    const halvo::capi::DestroyResult result = halvo::capi::streamingHandleTable().beginDestroy(
        streaming, "streaming", halvo::capi::kDestroyWaitPeriodMs);
    halvo::capi::logDestroyResult("streaming", streaming, result);
  } catch (...) {
  }
}

TOVRELA_API int tovrela_streaming_initialize(SessionHandle streaming) {
  return guarded(kInternal, [&]() -> int {
    const StreamingRef session = acquireStreamingSession(streaming, "tovrela_streaming_initialize");
    if (!session) return kInvalid;
    halvo::internal::RemoteConfig::ensureStarted();
    return session->manager->initialize();
  });
}

TOVRELA_API int tovrela_streaming_set_callbacks(SessionHandle streaming,
                                                const HalvoStreamingEventCallbacks* callbacks) {
  return guarded(kInternal, [&]() -> int {
    const StreamingRef session = acquireStreamingSession(streaming, "tovrela_streaming_set_callbacks");
    if (!session) return kInvalid;
    session->callbacks.publish(callbacks != nullptr ? std::make_shared<const HalvoStreamingEventCallbacks>(*callbacks)
                                                    : nullptr);
    session->manager->setListener(callbacks != nullptr ? session->listener.get() : nullptr);
    return HALVO_SUCCESS;
  });
}

TOVRELA_API int tovrela_streaming_set_stream_url(SessionHandle streaming, const char* url) {
  return guarded(kInternal, [&]() -> int {
    const StreamingRef session = acquireStreamingSession(streaming, "tovrela_streaming_set_stream_url");
    if (!session || url == nullptr) return kInvalid;
    const std::string address = url;
    if (address.size() < 7 || address.compare(0, 7, "rtmp://") != 0) return kInvalid;
    halvo::StreamingConfig config = session->manager->getConfig();
    const std::string rest = address.substr(7);
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    const size_t colon = authority.find(':');
    if (colon == std::string::npos) {
      config.host = authority;
      config.port = 1935;
    } else {
      config.host = authority.substr(0, colon);
      config.port = parsePort(authority.substr(colon + 1));
    }
    if (slash != std::string::npos) {
      const std::string path = rest.substr(slash + 1);
      const size_t question = path.find('?');
      const std::string streamPath = path.substr(0, question);
      const size_t split = streamPath.find('/');
      config.appName = streamPath.substr(0, split);
      config.streamName = split == std::string::npos ? std::string() : streamPath.substr(split + 1);
      if (question == std::string::npos) {
        config.streamKey.clear();
      } else {
        const std::string query = path.substr(question + 1);
        if (query.size() >= 4 && query.compare(0, 4, "key=") == 0) config.streamKey = query.substr(4);
      }
    }
    session->manager->updateStreamConfig(config);
    return HALVO_SUCCESS;
  });
}

TOVRELA_API int tovrela_streaming_update_config(SessionHandle streaming, const HalvoStreamingConfig* in) {
  return guarded(kInternal, [&]() -> int {
    const StreamingRef session = acquireStreamingSession(streaming, "tovrela_streaming_update_config");
    if (!session || in == nullptr) return kInvalid;
    halvo::StreamingConfig config;
    config.width = in->width;
    config.height = in->height;
    config.fps = in->fps;
    config.videoBitrate = in->video_bitrate;
    config.audioBitrate = in->audio_bitrate;
    config.audioSampleRate = in->audio_sample_rate;
    config.stereo = in->stereo != 0;
    config.audioSourceType = in->audio_source_type;
    config.protocol = in->protocol;
    config.host = text(in->host);
    config.port = in->port;
    config.appName = text(in->app);
    config.streamName = text(in->stream_name);
    config.streamKey = text(in->stream_key);
    config.enableTarvik = in->enable_tarvik != 0;
    config.rsName = text(in->rs_name);
    config.useLocalServer = in->use_local_server != 0;
    config.token = text(in->token);
    config.authExpiry = text(in->auth_time);
    config.authToken = text(in->auth_token);
    config.hardwareEncoderPreferred = in->flag_144 == 1;
    config.audioCodec = in->audio_codec == 1 ? 1 : 0;
    if (config.audioCodec == 1) config.audioSampleRate = 48000;
    RTC_LOG(LS_INFO) << "tovrela_streaming_update_config: " << config.width << "x" << config.height << " @"
                     << config.fps << " audio " << (config.stereo ? "stereo" : "mono");
    session->manager->updateStreamConfig(config);
    refreshStreamContext(*session, config);
    return HALVO_SUCCESS;
  });
}

TOVRELA_API int tovrela_streaming_get_config(SessionHandle streaming, HalvoStreamingConfig* out) {
  return guarded(kInternal, [&]() -> int {
    const StreamingRef session = acquireStreamingSession(streaming, "tovrela_streaming_get_config");
    if (!session || out == nullptr) return kInvalid;
    const halvo::StreamingConfig config = session->manager->getConfig();
    out->width = config.width;
    out->height = config.height;
    out->fps = config.fps;
    out->video_bitrate = config.videoBitrate;
    out->audio_bitrate = config.audioBitrate;
    out->audio_sample_rate = config.audioSampleRate;
    out->stereo = config.stereo ? 1 : 0;
    out->audio_source_type = config.audioSourceType;
    out->protocol = config.protocol;
    out->port = config.port;
    out->flag_144 = config.hardwareEncoderPreferred ? 1 : 0;
    out->audio_codec = config.audioCodec == 1 ? 1 : 0;
    std::lock_guard<std::mutex> lock(session->contextMutex);
    std::string* texts = session->configTexts;
    texts[0] = config.host;
    texts[1] = config.appName;
    texts[2] = config.streamName;
    texts[3] = config.streamKey;
    texts[4] = config.token;
    texts[5] = config.authExpiry;
    texts[6] = config.authToken;
    out->host = texts[0].c_str();
    out->app = texts[1].c_str();
    out->stream_name = texts[2].c_str();
    out->stream_key = texts[3].c_str();
    out->token = texts[4].c_str();
    out->auth_time = texts[5].c_str();
    out->auth_token = texts[6].c_str();
    return HALVO_SUCCESS;
  });
}

TOVRELA_API int tovrela_streaming_start(SessionHandle streaming) {
  return guarded(kInternal, [&]() -> int {
    const StreamingRef session = acquireStreamingSession(streaming, "tovrela_streaming_start");
    if (!session) return kInvalid;
    halvo::capi::ensureQoeAutoInit("1.0.0");
    session->qoePipeline.start();
    halvo::qoe::QoeStreamStartInfo info;
    {
      std::lock_guard<std::mutex> lock(session->contextMutex);
      const halvo::capi::StreamContext& context = session->streamContext;
      info.isPush = true;
      info.isWebRtc = context.whip;
      info.streamKey = context.streamName;
      info.businessVhost = context.tokenField;
      info.mediaHost = context.host;
      if (!context.sizeUnknown) {
        info.targetVideoFps = context.fps;
        info.targetVideoBitrateKbps = context.videoKbps;
        info.targetVideoWidth = context.width;
        info.targetVideoHeight = context.height;
      }
      info.targetAudioBitrateKbps = context.audioKbps;
    }
    info.networkType = static_cast<int32_t>(halvo::internal::detectNetworkType());
    session->qoeBinder.beginSession(info);
    session->qoeSampling.store(true);
    halvo::capi::scheduleStreamingQoeSample(session->entry);
    return session->manager->startStreaming();
  });
}

TOVRELA_API void tovrela_streaming_stop(SessionHandle streaming) {
  try {
    const StreamingRef session = acquireStreamingSession(streaming, "tovrela_streaming_stop");
    if (!session) return;
    session->qoeSampling.store(false);
    session->qoeSampleTask.cancel();
    session->qoeBinder.endSession("USER_STOP");
    session->manager->stopStreaming();
  } catch (const std::exception& error) {
    RTC_LOG(LS_ERROR) << "halvo_streaming_stop: " << error.what();
  } catch (...) {
    RTC_LOG(LS_ERROR) << "halvo_streaming_stop: unknown exception";
  }
}

TOVRELA_API int tovrela_streaming_start_preview(SessionHandle streaming, void* view) {
  return guarded(kInternal, [&]() -> int {
    const StreamingRef session = acquireStreamingSession(streaming, "tovrela_streaming_start_preview");
    if (!session) return kInvalid;
    return session->manager->startPreview(reinterpret_cast<uintptr_t>(view));
  });
}

TOVRELA_API void tovrela_streaming_stop_preview(SessionHandle streaming) {
  try {
    const StreamingRef session = acquireStreamingSession(streaming, "tovrela_streaming_stop_preview");
    if (session) session->manager->stopPreview();
  } catch (const std::exception& error) {
    RTC_LOG(LS_ERROR) << "halvo_streaming_stop_preview: " << error.what();
  } catch (...) {
    RTC_LOG(LS_ERROR) << "halvo_streaming_stop_preview: unknown exception";
  }
}

TOVRELA_API bool tovrela_streaming_is_previewing(SessionHandle streaming) {
  return guarded(false, [&]() -> bool {
    const StreamingRef session = acquireStreamingSession(streaming, "tovrela_streaming_is_previewing");
    return session && session->manager->isPreviewing();
  });
}

TOVRELA_API bool tovrela_streaming_is_streaming(SessionHandle streaming) {
  return guarded(false, [&]() -> bool {
    const StreamingRef session = acquireStreamingSession(streaming, "tovrela_streaming_is_streaming");
    return session && session->manager->isStreaming();
  });
}

TOVRELA_API int tovrela_streaming_get_state(SessionHandle streaming) {
  return guarded(0, [&]() -> int {
    const StreamingRef session = acquireStreamingSession(streaming, "tovrela_streaming_get_state");
    return session ? static_cast<int>(session->manager->getState()) : 0;
  });
}

TOVRELA_API int tovrela_streaming_get_stats(SessionHandle streaming, HalvoStreamingStats* out) {
  if (out == nullptr) return kInvalid;
  return guarded(kInternal, [&]() -> int {
    std::memset(out, 0, sizeof(*out));
    const StreamingRef session = acquireStreamingSession(streaming, "tovrela_streaming_get_stats");
    if (!session) return kInvalid;
    const halvo::StreamingStats stats = session->manager->getStats();
    out->bytes_sent = static_cast<int64_t>(stats.videoBytesSent + stats.audioBytesSent);
    const int64_t total = stats.bitrateBps / 1000;
    out->bitrate_kbps = total > 0 ? static_cast<int32_t>(total) : stats.videoBitrateKbps + stats.audioBitrateKbps;
    out->video_kbps = stats.videoBitrateKbps;
    out->audio_kbps = stats.audioBitrateKbps;
    out->fps = stats.fps;
    out->width = stats.width;
    out->height = stats.height;
    return HALVO_SUCCESS;
  });
}

TOVRELA_API int tovrela_streaming_set_preview_rotation(SessionHandle streaming, int rotation) {
  return guarded(kInternal, [&]() -> int {
    const StreamingRef session = acquireStreamingSession(streaming, "tovrela_streaming_set_preview_rotation");
    if (!session) return kInvalid;
    session->manager->setPreviewRotation(rotation);
    return HALVO_SUCCESS;
  });
}

TOVRELA_API int tovrela_streaming_set_preview_scale_mode(SessionHandle streaming, int mode) {
  return guarded(kInternal, [&]() -> int {
    const StreamingRef session = acquireStreamingSession(streaming, "tovrela_streaming_set_preview_scale_mode");
    if (!session) return kInvalid;
    session->manager->setPreviewScaleMode(mode != 0 ? 1 : 0);
    return HALVO_SUCCESS;
  });
}

TOVRELA_API int tovrela_streaming_start_camera(SessionHandle streaming, int facing) {
  return withManager(streaming, "tovrela_streaming_start_camera", [&](halvo::IStreamingManager& manager) -> int {
    halvo::VideoSourceConfig config;
    config.type = halvo::VideoSourceType::CAMERA;
    config.facing = facing;
    config.width = 1280;
    config.height = 720;
    config.fps = 30;
    config.captureCursor = true;
    config.preferDxgi = true;
    return manager.startCamera(config);
  });
}

TOVRELA_API int tovrela_streaming_switch_camera(SessionHandle streaming) {
  return withManager(streaming, "tovrela_streaming_switch_camera",
                     [](halvo::IStreamingManager& manager) -> int { return manager.switchCamera(); });
}

TOVRELA_API int tovrela_streaming_switch_orientation(SessionHandle streaming) {
  return withManager(streaming, "tovrela_streaming_switch_orientation", [](halvo::IStreamingManager& manager) -> int {
    manager.switchOrientation();
    return HALVO_SUCCESS;
  });
}

TOVRELA_API int tovrela_streaming_start_screen_capture(SessionHandle streaming, int screen) {
  return withManager(streaming, "tovrela_streaming_start_screen_capture", [&](halvo::IStreamingManager& manager) -> int {
    return manager.startScreenCaptureSource(screen, captureOptions(nullptr, false)) ? HALVO_SUCCESS : kInternal;
  });
}

TOVRELA_API int tovrela_streaming_start_screen_capture_ex(SessionHandle streaming, int screen,
                                                          const HalvoStreamingCaptureOptions* options) {
  return withManager(streaming, "tovrela_streaming_start_screen_capture_ex", [&](halvo::IStreamingManager& manager) -> int {
    return manager.startScreenCaptureSource(screen, captureOptions(options, false)) ? HALVO_SUCCESS : kInternal;
  });
}

TOVRELA_API int tovrela_streaming_start_window_capture(SessionHandle streaming, uint64_t window) {
  return withManager(streaming, "tovrela_streaming_start_window_capture", [&](halvo::IStreamingManager& manager) -> int {
    if (window == 0) return kInvalid;
    return manager.startWindowCapture(static_cast<uintptr_t>(window), captureOptions(nullptr, true)) ? HALVO_SUCCESS
                                                                                                     : kInvalid;
  });
}

TOVRELA_API int tovrela_streaming_start_window_capture_ex(SessionHandle streaming, uint64_t window,
                                                          const HalvoStreamingCaptureOptions* options) {
  return withManager(streaming, "tovrela_streaming_start_window_capture_ex", [&](halvo::IStreamingManager& manager) -> int {
    if (window == 0) return kInvalid;
    return manager.startWindowCapture(static_cast<uintptr_t>(window), captureOptions(options, true)) ? HALVO_SUCCESS
                                                                                                     : kInternal;
  });
}

TOVRELA_API int tovrela_streaming_stop_screen_capture(SessionHandle streaming) {
  return withManager(streaming, "tovrela_streaming_stop_screen_capture", [](halvo::IStreamingManager& manager) -> int {
    return manager.stopScreenCapture() ? HALVO_SUCCESS : kInternal;
  });
}

TOVRELA_API int tovrela_streaming_stop_screen_capture_source(SessionHandle streaming) {
  return withManager(streaming, "tovrela_streaming_stop_screen_capture_source",
                     [](halvo::IStreamingManager& manager) -> int {
                       return manager.stopScreenCaptureSource() ? HALVO_SUCCESS : kInternal;
                     });
}

TOVRELA_API int tovrela_streaming_get_screens(SessionHandle streaming, HalvoScreenInfo* out, int capacity,
                                              int* count) {
  return withManager(streaming, "tovrela_streaming_get_screens", [&](halvo::IStreamingManager& manager) -> int {
    if (out == nullptr || count == nullptr || capacity <= 0) return kInvalid;
    const std::vector<halvo::ScreenInfo> screens = manager.getScreens();
    const size_t filled = std::min(screens.size(), static_cast<size_t>(capacity));
    for (size_t i = 0; i < filled; ++i) {
      HalvoScreenInfo& info = out[i];
      info.screen_id = screens[i].id;
      copyText(info.name, sizeof(info.name), screens[i].name);
      info.width = screens[i].width;
      info.height = screens[i].height;
      info.x = screens[i].x;
      info.y = screens[i].y;
      info.is_primary = screens[i].isPrimary ? 1 : 0;
      info.refresh_rate = screens[i].refreshHz;
    }
    *count = static_cast<int>(filled);
    return HALVO_SUCCESS;
  });
}

TOVRELA_API int tovrela_streaming_get_windows(SessionHandle streaming, HalvoWindowInfo* out, int capacity,
                                              int* count) {
  return withManager(streaming, "tovrela_streaming_get_windows", [&](halvo::IStreamingManager& manager) -> int {
    if (out == nullptr || count == nullptr || capacity <= 0) return kInvalid;
    const std::vector<halvo::WindowInfo> windows = manager.getWindows(false);
    const size_t filled = std::min(windows.size(), static_cast<size_t>(capacity));
    for (size_t i = 0; i < filled; ++i) {
      HalvoWindowInfo& info = out[i];
      info.handle = windows[i].hwnd;
      copyText(info.title, sizeof(info.title), windows[i].title);
      copyText(info.process_path, sizeof(info.process_path), windows[i].processName);
      info.process_id = windows[i].processId;
      info.width = windows[i].width;
      info.height = windows[i].height;
      info.visible = windows[i].isVisible ? 1 : 0;
      info.minimized = windows[i].isMinimized ? 1 : 0;
    }
    *count = static_cast<int>(filled);
    return HALVO_SUCCESS;
  });
}

TOVRELA_API int tovrela_streaming_get_audio_devices(SessionHandle streaming, bool recording,
                                                    HalvoAudioDeviceInfo* out, int capacity, int* count) {
  return withManager(streaming, "tovrela_streaming_get_audio_devices", [&](halvo::IStreamingManager& manager) -> int {
    if (out == nullptr || count == nullptr || capacity <= 0) return kInvalid;
    const std::vector<halvo::StreamingAudioDevice> devices = manager.getAudioDevices(recording);
    const size_t filled = std::min(devices.size(), static_cast<size_t>(capacity));
    for (size_t i = 0; i < filled; ++i) {
      HalvoAudioDeviceInfo& info = out[i];
      copyText(info.id, sizeof(info.id), devices[i].deviceId);
      copyText(info.name, sizeof(info.name), devices[i].name);
      info.kind = devices[i].kind;
      info.is_default = devices[i].isDefault ? 1 : 0;
      info.is_input = devices[i].isInput ? 1 : 0;
    }
    *count = static_cast<int>(filled);
    return HALVO_SUCCESS;
  });
}

TOVRELA_API int tovrela_streaming_set_audio_device(SessionHandle streaming, const char* id) {
  if (streaming == 0) return kInvalid;
  return tovrela_set_recording_device(id);
}

TOVRELA_API void tovrela_streaming_set_audio_preview_enabled(SessionHandle streaming, bool enabled) {
  guarded(0, [&]() -> int {
    const StreamingRef session = acquireStreamingSession(streaming, "tovrela_streaming_set_audio_preview_enabled");
    if (session) session->manager->setAudioPreviewEnabled(enabled);
    return 0;
  });
}

TOVRELA_API bool tovrela_streaming_is_audio_preview_enabled(SessionHandle streaming) {
  return guarded(false, [&]() -> bool {
    const StreamingRef session = acquireStreamingSession(streaming, "tovrela_streaming_is_audio_preview_enabled");
    return session && session->manager->isAudioPreviewEnabled();
  });
}

TOVRELA_API void tovrela_streaming_set_audio_preview_muted(SessionHandle streaming, bool muted) {
  guarded(0, [&]() -> int {
    const StreamingRef session = acquireStreamingSession(streaming, "tovrela_streaming_set_audio_preview_muted");
    if (session) session->manager->setAudioPreviewMuted(muted);
    return 0;
  });
}

TOVRELA_API bool tovrela_streaming_is_audio_preview_muted(SessionHandle streaming) {
  return guarded(true, [&]() -> bool {
    const StreamingRef session = acquireStreamingSession(streaming, "tovrela_streaming_is_audio_preview_muted");
    return !session || session->manager->isAudioPreviewMuted();
  });
}

TOVRELA_API int tovrela_streaming_set_xor_key(SessionHandle streaming, const char* key) {
  return guarded(kInternal, [&]() -> int {
    const StreamingRef session = acquireStreamingSession(streaming, "tovrela_streaming_set_xor_key");
    if (!session) return kInvalid;
    return session->manager->setXorKey(text(key)) == 0 ? HALVO_SUCCESS : kInvalid;
  });
}

TOVRELA_API int tovrela_streaming_get_xor_key(SessionHandle streaming, char* out, int len) {
  return guarded(0, [&]() -> int {
    const StreamingRef session = acquireStreamingSession(streaming, "tovrela_streaming_get_xor_key");
    if (!session || out == nullptr || len <= 0) return 0;
    out[0] = '\0';
    const std::string key = session->manager->getXorKey();
    const size_t copied = std::min(key.size(), static_cast<size_t>(len - 1));
    std::memcpy(out, key.data(), copied);
    out[copied] = '\0';
    return static_cast<int>(copied);
  });
}

TOVRELA_API bool tovrela_streaming_init_file_logging(const char* directory, int max_file_size_mb) {
  if (directory == nullptr) return false;
  return guarded(false, [&]() -> bool { return halvo::IStreamingManager::initFileLogging(directory, max_file_size_mb); });
}

TOVRELA_API void tovrela_streaming_stop_file_logging(void) {
  guarded(0, [] {
    halvo::IStreamingManager::stopFileLogging();
    return 0;
  });
}

}  // extern "C"
