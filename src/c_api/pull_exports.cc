// The tovrela_pull_* exports.
#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "c_api/export_guard.h"
#include "c_api/pull_session.h"
#include "c_api/sdk_process_setup.h"
#include "c_api/streaming_session.h"
#include "internal/device_info.h"
#include "rtc_base/logging.h"
#include "runtime/remote_config.h"
#include "tovrela.h"

using halvo::capi::guarded;
using halvo::capi::PullEntry;
using halvo::capi::PullPlayerSession;
using halvo::capi::PullRef;

namespace {

PullRef acquire(SessionHandle handle, const char* caller) {
  return halvo::capi::acquirePullSession(handle, caller);
}

}  // namespace

extern "C" {

TOVRELA_API SessionHandle tovrela_pull_create(void) {
  std::shared_ptr<PullPlayerSession> session;
  std::shared_ptr<PullEntry> entry;
  try {
    halvo::capi::ensureSdkProcessSetup();
    session = std::make_shared<PullPlayerSession>();
    session->player = halvo::IPullPlayer::create();
    entry = std::make_shared<PullEntry>(session);
    session->entry = entry;
    session->listener = std::make_unique<halvo::capi::PullListener>(entry);
    const SessionHandle handle = halvo::capi::pullHandleTable().insert(session, entry);
    if (handle == 0) throw std::runtime_error("pull handle table full");
    return handle;
  } catch (...) {
    if (session && entry) entry->markDestroying();
    session.reset();
    return 0;
  }
}

TOVRELA_API void tovrela_pull_destroy(SessionHandle pull) {
  if (pull == 0) return;
  try {
    const halvo::capi::DestroyResult result =
        halvo::capi::pullHandleTable().beginDestroy(pull, "pull", halvo::capi::kDestroyWaitPeriodMs);
    halvo::capi::logDestroyResult("pull", pull, result);
  } catch (...) {
  }
}

TOVRELA_API int tovrela_pull_initialize(SessionHandle pull, const HalvoPullConfig* config) {
  return guarded(static_cast<int>(HALVO_ERROR_INTERNAL), [&]() -> int {
    const PullRef session = acquire(pull, "tovrela_pull_initialize");
    if (!session) return HALVO_ERROR_INVALID_ARGUMENT;
    halvo::PullConfig player;
    if (config != nullptr) {
      player.protocol = config->protocol;
      player.reconnectAttempts = config->retry_count;
      player.reconnectIntervalMs = config->retry_delay_ms;
      player.auxValueA = config->option_16;
      player.networkTimeoutMs = config->timeout_ms;
      player.port = config->port;
      player.auxFlagC = config->reserved_flag != 0;
      auto copy = [](const char* text, std::string* out) {
        if (text != nullptr) *out = text;
      };
      copy(config->host, &player.host);
      copy(config->app, &player.app);
      copy(config->stream_name, &player.stream);
      copy(config->reserved_text, &player.auxText2);
      copy(config->rs_name, &player.rsName);
      copy(config->domain, &player.vhost);
      copy(config->token, &player.token);
      copy(config->auth_time, &player.authTime);
      copy(config->auth_token, &player.authToken);
      copy(config->full_url, &player.fullUrl);
      copy(config->third_url, &player.thirdUrl);
      player.useLocalServer = config->use_local_server == 1;
      if (config->option_152 > 0) player.audioJitterMinDelayMs = config->option_152;
      if (config->stream_name != nullptr) session->streamName = config->stream_name;
      if (config->domain != nullptr) session->qoeDomain = config->domain;
      if (session->qoeDomain.empty() && config->token != nullptr) {
        session->qoeDomain = halvo::capi::tokenLeadingField(config->token);
      }
      if (config->full_url != nullptr) session->sourceUrl = config->full_url;
      if (config->third_url != nullptr) session->sourceUrl = config->third_url;
      session->isVod.store(config->is_vod == 1);
      if (config->is_vod == 1) player.protocol = 0;
    }
    session->isWhep.store(player.protocol == 1);
    return session->player->initialize(player);
  });
}

TOVRELA_API int tovrela_pull_set_callbacks(SessionHandle pull, const HalvoPullEventCallbacks* callbacks,
                                           size_t size) {
  return guarded(static_cast<int>(HALVO_ERROR_INTERNAL), [&]() -> int {
    const PullRef session = acquire(pull, "tovrela_pull_set_callbacks");
    if (!session) return HALVO_ERROR_INVALID_ARGUMENT;
    if (callbacks == nullptr) {
      session->callbacks.publish(nullptr);
      session->player->setListener(nullptr);
      return HALVO_SUCCESS;
    }
    if (size == 0) return HALVO_ERROR_INVALID_ARGUMENT;
    HalvoPullEventCallbacks table{};
    std::memcpy(&table, callbacks, std::min(size, sizeof(table)));
    if (size > sizeof(table)) {
      RTC_LOG(LS_INFO) << "halvo_pull_set_callbacks: caller struct is " << size << "B, this SDK knows "
                       << sizeof(table) << "B — ignoring the newer tail";
    }
    session->callbacks.publish(std::make_shared<const HalvoPullEventCallbacks>(table));
    session->player->setListener(session->listener.get());
    return HALVO_SUCCESS;
  });
}

TOVRELA_API int tovrela_pull_start(SessionHandle pull, const char* url, void* view) {
  if (halvo::capi::isCalledFromOwnCallback(pull, "halvo_pull_start")) return HALVO_ERROR_INVALID_STATE;
  const PullRef session = acquire(pull, "tovrela_pull_start");
  if (!session) return HALVO_ERROR_INVALID_ARGUMENT;
  try {
    RTC_LOG(LS_INFO) << "halvo_pull_start: url=" << (url != nullptr ? std::string(url).substr(0, std::string(url).find('?')) : "(null)")
                     << ", view=" << view;
    halvo::internal::startRemoteConfigOnce();
    halvo::capi::ensureQoeAutoInit("1.0.0");
    session->qoePipeline.start();
    const std::string address = url != nullptr && url[0] != 0 ? std::string(url) : session->sourceUrl;
    if (session->isVod.load()) {
      const std::string kind = halvo::capi::playbackKindOf(address);
      const std::string name =
          !session->streamName.empty() ? session->streamName : halvo::capi::streamNameFromUrl(address);
      session->vodBinder.beginSession(name, kind);
      session->mediaInfoAttempts = 0;
      session->mediaInfoPending.store(true);
      halvo::capi::startMediaInfoTask(session->entry);
      session->statsRunning.store(true);
      halvo::capi::startVodPeriodTask(session->entry);
      const std::shared_ptr<const HalvoPullEventCallbacks> table = session->callbacks.table.load();
      if (table && table->on_playback_stats) {
        session->playbackKind = kind;
        session->videoKbpsSum = session->audioKbpsSum = 0;
        session->rateSamples = 0;
        session->playbackStatsRunning.store(true);
        halvo::capi::startPlaybackStatsTask(session->entry);
      }
    } else {
      halvo::qoe::QoeStreamStartInfo info;
      info.isPush = false;
      info.isWebRtc = session->isWhep.load();
      info.streamKey = !session->streamName.empty() ? session->streamName : halvo::capi::streamNameFromUrl(address);
      info.businessVhost = session->qoeDomain;
      info.mediaHost = address.empty() ? session->qoeDomain : halvo::capi::hostFromUrl(address);
      info.networkType = static_cast<int32_t>(halvo::internal::detectNetworkType());
      session->streamBinder.beginSession(info);
      session->statsRunning.store(true);
      halvo::capi::startPullStatsTask(session->entry);
    }
    const int result = session->player->startPull(url != nullptr ? url : "", view);
    RTC_LOG(LS_INFO) << "halvo_pull_start: result=" << result;
    return result;
  } catch (const std::exception& error) {
    RTC_LOG(LS_ERROR) << "halvo_pull_start: exception: " << error.what();
    return HALVO_ERROR_INTERNAL;
  } catch (...) {
    RTC_LOG(LS_ERROR) << "halvo_pull_start: unknown exception";
    return HALVO_ERROR_INTERNAL;
  }
}

TOVRELA_API int tovrela_pull_start_at(SessionHandle pull, const char* url, void* view, int64_t start_ms) {
  if (halvo::capi::isCalledFromOwnCallback(pull, "halvo_pull_start_at")) return HALVO_ERROR_INVALID_STATE;
  {
    const PullRef session = acquire(pull, "tovrela_pull_start_at");
    if (!session) return HALVO_ERROR_INVALID_ARGUMENT;
    session->player->setStartPositionMs(start_ms);
  }
  return tovrela_pull_start(pull, url, view);
}

TOVRELA_API void tovrela_pull_stop(SessionHandle pull) {
  if (halvo::capi::isCalledFromOwnCallback(pull, "halvo_pull_stop")) return;
  try {
    const PullRef session = acquire(pull, "tovrela_pull_stop");
    if (!session) return;
    session->statsRunning.store(false);
    session->playbackStatsRunning.store(false);
    if (session->isVod.load()) halvo::capi::reportPendingMediaInfo(*session);
    session->mediaInfoPending.store(false);
    session->statsTask.cancel();
    session->mediaInfoTask.cancel();
    session->playbackStatsTask.cancel();
    if (session->isVod.load()) {
      session->vodBinder.endSession("USER_STOP", session->player->positionMs(), session->player->durationMs());
    } else {
      session->streamBinder.endSession("USER_STOP");
    }
    session->player->stopPull();
  } catch (...) {
  }
}

TOVRELA_API int tovrela_pull_switch_url(SessionHandle pull, const char* url, int64_t resume_ms) {
  return guarded(static_cast<int>(HALVO_ERROR_INTERNAL), [&]() -> int {
    const PullRef session = acquire(pull, "tovrela_pull_switch_url");
    if (!session || url == nullptr || url[0] == 0) return HALVO_ERROR_INVALID_ARGUMENT;
    return session->player->switchUrl(url, resume_ms);
  });
}

TOVRELA_API void tovrela_pull_seek(SessionHandle pull, int64_t position_ms, bool accurate) {
  guarded(0, [&] {
    const PullRef session = acquire(pull, "tovrela_pull_seek");
    if (!session) return 0;
    if (session->isVod.load()) session->vodBinder.onSeek(session->player->positionMs(), position_ms);
    session->player->seekTo(position_ms, accurate);
    return 0;
  });
}

TOVRELA_API void tovrela_pull_pause(SessionHandle pull) {
  guarded(0, [&] {
    if (const PullRef session = acquire(pull, "tovrela_pull_pause")) session->player->setPaused(true);
    return 0;
  });
}

TOVRELA_API void tovrela_pull_resume(SessionHandle pull) {
  guarded(0, [&] {
    if (const PullRef session = acquire(pull, "tovrela_pull_resume")) session->player->setPaused(false);
    return 0;
  });
}

TOVRELA_API bool tovrela_pull_is_paused(SessionHandle pull) {
  return guarded(false, [&] {
    const PullRef session = acquire(pull, "tovrela_pull_is_paused");
    return session ? session->player->isPaused() : false;
  });
}

TOVRELA_API bool tovrela_pull_is_playing(SessionHandle pull) {
  return guarded(false, [&] {
    const PullRef session = acquire(pull, "tovrela_pull_is_playing");
    return session ? session->player->isPlaying() : false;
  });
}

TOVRELA_API int tovrela_pull_get_state(SessionHandle pull) {
  return guarded(0, [&] {
    const PullRef session = acquire(pull, "tovrela_pull_get_state");
    return session ? static_cast<int>(session->player->state()) : 0;
  });
}

TOVRELA_API int64_t tovrela_pull_get_position_ms(SessionHandle pull) {
  return guarded(static_cast<int64_t>(-1), [&]() -> int64_t {
    const PullRef session = acquire(pull, "tovrela_pull_get_position_ms");
    return session ? session->player->positionMs() : -1;
  });
}

TOVRELA_API int64_t tovrela_pull_get_duration_ms(SessionHandle pull) {
  return guarded(static_cast<int64_t>(-1), [&]() -> int64_t {
    const PullRef session = acquire(pull, "tovrela_pull_get_duration_ms");
    return session ? session->player->durationMs() : -1;
  });
}

TOVRELA_API void tovrela_pull_set_loop(SessionHandle pull, bool enabled) {
  guarded(0, [&] {
    if (const PullRef session = acquire(pull, "tovrela_pull_set_loop")) session->player->setLoopEnabled(enabled);
    return 0;
  });
}

TOVRELA_API bool tovrela_pull_get_loop(SessionHandle pull) {
  return guarded(false, [&] {
    const PullRef session = acquire(pull, "tovrela_pull_get_loop");
    return session ? session->player->isLoopEnabled() : false;
  });
}

TOVRELA_API void tovrela_pull_set_volume(SessionHandle pull, float volume) {
  guarded(0, [&] {
    if (const PullRef session = acquire(pull, "tovrela_pull_set_volume")) session->player->setVolume(volume);
    return 0;
  });
}

TOVRELA_API float tovrela_pull_get_volume(SessionHandle pull) {
  return guarded(-1.0f, [&] {
    const PullRef session = acquire(pull, "tovrela_pull_get_volume");
    return session ? session->player->volume() : -1.0f;
  });
}

TOVRELA_API void tovrela_pull_set_muted(SessionHandle pull, bool muted) {
  guarded(0, [&] {
    if (const PullRef session = acquire(pull, "tovrela_pull_set_muted")) session->player->setMuted(muted);
    return 0;
  });
}

TOVRELA_API bool tovrela_pull_is_muted(SessionHandle pull) {
  return guarded(false, [&] {
    const PullRef session = acquire(pull, "tovrela_pull_is_muted");
    return session ? session->player->isMuted() : false;
  });
}

TOVRELA_API void tovrela_pull_set_playback_rate(SessionHandle pull, float rate) {
  guarded(0, [&] {
    if (const PullRef session = acquire(pull, "tovrela_pull_set_playback_rate")) {
      session->player->setPlaybackRate(static_cast<double>(rate));
    }
    return 0;
  });
}

TOVRELA_API void tovrela_pull_set_reconnect_policy(SessionHandle pull, int attempts, int64_t interval_ms) {
  guarded(0, [&] {
    if (const PullRef session = acquire(pull, "tovrela_pull_set_reconnect_policy")) {
      session->player->setReconnectPolicy(attempts, interval_ms);
    }
    return 0;
  });
}

TOVRELA_API void tovrela_pull_get_reconnect_policy(SessionHandle pull, int* attempts, int64_t* interval_ms) {
  guarded(0, [&] {
    const PullRef session = acquire(pull, "tovrela_pull_get_reconnect_policy");
    if (!session) return 0;
    if (attempts != nullptr) *attempts = session->player->reconnectCount();
    if (interval_ms != nullptr) *interval_ms = session->player->reconnectIntervalMs();
    return 0;
  });
}

TOVRELA_API int tovrela_pull_get_hls_qualities(SessionHandle pull, HalvoHlsQuality* out, int capacity) {
  return guarded(0, [&]() -> int {
    const PullRef session = acquire(pull, "tovrela_pull_get_hls_qualities");
    if (!session || capacity < 0 || (capacity > 0 && out == nullptr)) return 0;
    const std::vector<halvo::HlsQuality> list = session->player->hlsQualities();
    const int copied = std::min(capacity, static_cast<int>(list.size()));
    for (int i = 0; i < copied; ++i) {
      out[i] = HalvoHlsQuality{};
      out[i].index = list[i].id;
      out[i].width = list[i].width;
      out[i].height = list[i].height;
      out[i].bitrate = list[i].bitrate;
    }
    return static_cast<int>(list.size());
  });
}

TOVRELA_API int tovrela_pull_get_hls_quality_status(SessionHandle pull, HalvoHlsQualityStatus* out) {
  return guarded(static_cast<int>(HALVO_ERROR_INTERNAL), [&]() -> int {
    const PullRef session = acquire(pull, "tovrela_pull_get_hls_quality_status");
    if (!session || out == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
    const halvo::HlsQualityStatus status = session->player->hlsQualityStatus();
    *out = HalvoHlsQualityStatus{};
    out->current_index = status.currentId;
    out->selected_index = status.targetId;
    out->target_key_pts = status.generation;
    out->switch_state = status.state;
    return HALVO_SUCCESS;
  });
}

TOVRELA_API int tovrela_pull_select_hls_quality(SessionHandle pull, int index) {
  return guarded(static_cast<int>(HALVO_ERROR_INTERNAL), [&]() -> int {
    const PullRef session = acquire(pull, "tovrela_pull_select_hls_quality");
    if (!session) return HALVO_ERROR_INVALID_ARGUMENT;
    return session->player->selectHlsQuality(index);
  });
}

TOVRELA_API bool tovrela_pull_get_stats(SessionHandle pull, HalvoPullStatsSnapshot* out) {
  return guarded(false, [&] {
    const PullRef session = acquire(pull, "tovrela_pull_get_stats");
    if (!session || out == nullptr) return false;
    const halvo::StreamingStats sample = session->player->getStats();
    out->fps = sample.fps;
    out->width = sample.width;
    out->height = sample.height;
    out->video_kbps = sample.videoBitrateKbps;
    out->audio_kbps = sample.audioBitrateKbps;
    out->rtt_ms = sample.rttMs;
    out->loss = sample.lossPercent;
    out->jitter_ms = sample.jitterMs;
    return true;
  });
}

TOVRELA_API int tovrela_pull_set_xor_key(SessionHandle pull, const char* key) {
  return guarded(static_cast<int>(HALVO_ERROR_INTERNAL), [&]() -> int {
    const PullRef session = acquire(pull, "tovrela_pull_set_xor_key");
    if (!session) return HALVO_ERROR_INVALID_ARGUMENT;
    return session->player->setXorKey(key != nullptr ? key : "");
  });
}

TOVRELA_API void tovrela_pull_debug_trigger_rebuild(SessionHandle pull) {
  guarded(0, [&] {
    if (const PullRef session = acquire(pull, "tovrela_pull_debug_trigger_rebuild")) {
      session->player->debugTriggerRebuild();
    }
    return 0;
  });
}

}  // extern "C"
