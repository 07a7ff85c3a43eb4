// Channels: join and leave, token renewal, the channel queries and media options, remote mutes.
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
using halvo::capi::EventHandler;
using halvo::capi::InteractiveEngineSession;
using halvo::capi::acquireEngineSession;
using halvo::capi::guarded;
using halvo::capi::textOrEmpty;

namespace {

constexpr char kDefaultConnection[] = "default";

halvo::ChannelMediaOptions toOptions(const HalvoChannelMediaOptions* options) {
  halvo::ChannelMediaOptions out;
  if (options == nullptr) return out;
  out.pubA = options->publish_audio;
  out.pubV = options->publish_video;
  out.pubStream = options->publish_stream;
  out.subA = options->subscribe_audio;
  out.subV = options->subscribe_video;
  out.autoSubA = options->auto_subscribe_audio;
  out.autoSubV = options->auto_subscribe_video;
  out.separateScreenTrack = options->separate_screen_track;
  return out;
}

int engineCallType(int callType) {
  if (callType == halvo::CALL_TYPE_ONE_TO_ONE) return halvo::CALL_TYPE_ONE_TO_ONE;
  if (callType == halvo::CALL_TYPE_MESH) return halvo::CALL_TYPE_MESH;
  return halvo::CALL_TYPE_GROUP;
}

const char* modeText(int engineType) {
  return engineType == halvo::CALL_TYPE_GROUP ? "GROUP" : engineType == halvo::CALL_TYPE_MESH ? "MESH" : "ONE_TO_ONE";
}

void recordJoinParams(InteractiveEngineSession& session, const std::string& key, int engineType,
                      const std::string& token) {
  const halvo::SignalingTokenInfo parsed = halvo::InteractiveEngineImpl::parseSignalingToken(token);
  std::lock_guard<std::mutex> lock(session.stateMutex);
  session.joinParams[key] = {modeText(engineType), parsed.valid ? parsed.vhost : std::string()};
}

int copyText(const std::string& text, char* buffer, int length) {
  if (buffer != nullptr && length > 0) {
    const size_t n = std::min(text.size(), static_cast<size_t>(length - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<int>(text.size()) + 1;
}

}  // namespace

extern "C" {

TOVRELA_API int tovrela_engine_join_channel(SessionHandle engine, const char* channel, const char* user_id,
                                            const char* token, int call_type,
                                            const HalvoChannelMediaOptions* options) {
  return guarded(static_cast<int>(HALVO_ERROR_INTERNAL), [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_join_channel");
    if (!session || channel == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
    const int type = engineCallType(call_type);
    const std::string tokenText = textOrEmpty(token);
    const std::string user = textOrEmpty(user_id);
    recordJoinParams(*session, kDefaultConnection, type, tokenText);
    halvo::capi::prepareQoeJoin(*session, kDefaultConnection, channel, user);
    const int result = session->engine->joinChannel(tokenText, channel, user, type, toOptions(options));
    if (result != 0) halvo::capi::noteJoinFailure(*session, kDefaultConnection, result);
    return result;
  });
}

TOVRELA_API int tovrela_engine_join_channel_ex(SessionHandle engine, const char* connection_id,
                                               const char* channel, const char* user_id, const char* token,
                                               int call_type, const HalvoChannelMediaOptions* options,
                                               const HalvoEngineEventCallbacks* callbacks) {
  return guarded(static_cast<int>(HALVO_ERROR_INTERNAL), [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_join_channel_ex");
    if (!session || connection_id == nullptr || channel == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
    const int type = engineCallType(call_type);
    const std::string tokenText = textOrEmpty(token);
    const std::string user = textOrEmpty(user_id);
    // A handler left on the connection by an earlier join goes first.
    session->engine->setEventHandlerEx(connection_id, nullptr);
    const std::string key = connection_id[0] != '\0' ? connection_id : kDefaultConnection;
    EventHandler* handler = nullptr;
    {
      std::lock_guard<std::mutex> lock(session->connectionHandlersMutex);
      std::unique_ptr<halvo::capi::ConnectionHandler>& connection = session->connectionHandlers[key];
      if (!connection) connection = std::make_unique<halvo::capi::ConnectionHandler>();
      connection->callbacks.store(callbacks != nullptr ? std::make_shared<const HalvoEngineEventCallbacks>(*callbacks)
                                                       : nullptr);
      if (!connection->handler) {
        connection->handler = std::make_unique<EventHandler>(session->entry, connection.get(), key);
      }
      handler = connection->handler.get();
    }
    recordJoinParams(*session, key, type, tokenText);
    halvo::capi::prepareQoeJoin(*session, key, channel, user);
    const int result =
        session->engine->joinChannelEx(connection_id, tokenText, channel, user, type, toOptions(options), handler);
    if (result != 0) halvo::capi::noteJoinFailure(*session, key, result);
    return result;
  });
}

TOVRELA_API int tovrela_engine_leave_channel(SessionHandle engine) {
  return guarded(static_cast<int>(HALVO_ERROR_INTERNAL), [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_leave_channel");
    if (!session) return HALVO_ERROR_INVALID_ARGUMENT;
    return session->engine->leaveChannel();
  });
}

TOVRELA_API int tovrela_engine_leave_channel_ex(SessionHandle engine, const char* connection_id) {
  return guarded(static_cast<int>(HALVO_ERROR_INTERNAL), [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_leave_channel_ex");
    if (!session || connection_id == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
    return session->engine->leaveChannelEx(connection_id);
  });
}

TOVRELA_API int tovrela_engine_renew_token(SessionHandle engine, const char* token) {
  return tovrela_engine_renew_token_ex(engine, "", token);
}

TOVRELA_API int tovrela_engine_renew_token_ex(SessionHandle engine, const char* connection_id, const char* token) {
  return guarded(static_cast<int>(HALVO_ERROR_INTERNAL), [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_renew_token_ex");
    if (!session || token == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
    return session->engine->renewToken(token, 0, textOrEmpty(connection_id));
  });
}

TOVRELA_API bool tovrela_engine_is_in_channel_ex(SessionHandle engine, const char* connection_id) {
  return guarded(false, [&]() -> bool {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_is_in_channel_ex");
    return session && session->engine->isInChannel(textOrEmpty(connection_id));
  });
}

TOVRELA_API int tovrela_engine_get_channel_id_ex(SessionHandle engine, const char* connection_id, char* buffer,
                                                 int length) {
  return guarded(0, [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_get_channel_id_ex");
    if (!session) return 0;
    return copyText(session->engine->getChannelId(textOrEmpty(connection_id)), buffer, length);
  });
}

TOVRELA_API int tovrela_engine_get_user_id_ex(SessionHandle engine, const char* connection_id, char* buffer,
                                              int length) {
  return guarded(0, [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_get_user_id_ex");
    if (!session) return 0;
    return copyText(session->engine->getUserId(textOrEmpty(connection_id)), buffer, length);
  });
}

TOVRELA_API int tovrela_engine_get_connection_ids(SessionHandle engine, char* buffer, int length) {
  return guarded(0, [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_get_connection_ids");
    if (!session) return 0;
    const std::vector<std::string> ids = session->engine->connectionIds();
    std::string joined;
    for (const std::string& id : ids) joined += (joined.empty() ? "" : ",") + id;
    copyText(joined, buffer, length);
    return static_cast<int>(ids.size());
  });
}

TOVRELA_API int tovrela_engine_get_participants_ex(SessionHandle engine, const char* connection_id,
                                                   HalvoParticipantInfo* out, int capacity) {
  return guarded(0, [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_get_participants_ex");
    if (!session) return 0;
    const std::vector<halvo::ParticipantInfo> participants =
        session->engine->getParticipants(textOrEmpty(connection_id));
    if (out != nullptr && capacity > 0) {
      const size_t n = std::min(participants.size(), static_cast<size_t>(capacity));
      for (size_t i = 0; i < n; ++i) {
        HalvoParticipantInfo& record = out[i];
        std::memset(&record, 0, sizeof(record));
        const std::string& id = participants[i].userId;
        std::memcpy(record.user_id, id.data(), std::min(id.size(), sizeof(record.user_id) - 1));
        record.subscribed = participants[i].subscribed ? 1 : 0;
        record.publishing = participants[i].publishing ? 1 : 0;
      }
    }
    return static_cast<int>(participants.size());
  });
}

TOVRELA_API int tovrela_engine_get_publish_state_ex(SessionHandle engine, const char* connection_id) {
  return guarded(0, [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_get_publish_state_ex");
    return session ? session->engine->getPublishState(textOrEmpty(connection_id)) : 0;
  });
}

TOVRELA_API int tovrela_engine_get_conference_publish_limit_ex(SessionHandle engine, const char* connection_id) {
  return guarded(0, [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_get_conference_publish_limit_ex");
    return session ? session->engine->getConferencePublishLimit(textOrEmpty(connection_id)) : 0;
  });
}

TOVRELA_API int tovrela_engine_get_channel_media_options_ex(SessionHandle engine, const char* connection_id,
                                                            HalvoChannelMediaOptions* out) {
  return guarded(static_cast<int>(HALVO_ERROR_INTERNAL), [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_get_channel_media_options_ex");
    if (!session || out == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
    const halvo::ChannelMediaOptions options = session->engine->getChannelMediaOptions(textOrEmpty(connection_id));
    out->publish_audio = options.pubA;
    out->publish_video = options.pubV;
    out->publish_stream = options.pubStream;
    out->subscribe_audio = options.subA;
    out->subscribe_video = options.subV;
    out->auto_subscribe_audio = options.autoSubA;
    out->auto_subscribe_video = options.autoSubV;
    out->separate_screen_track = options.separateScreenTrack;
    return HALVO_SUCCESS;
  });
}

TOVRELA_API int tovrela_engine_update_channel_media_options_ex(SessionHandle engine, const char* connection_id,
                                                               const HalvoChannelMediaOptions* options) {
  return guarded(static_cast<int>(HALVO_ERROR_INTERNAL), [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_update_channel_media_options_ex");
    if (!session || options == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
    halvo::ChannelMediaOptions converted = toOptions(options);
    converted.cameraOption = 0;
    return session->engine->updateChannelMediaOptions(converted, textOrEmpty(connection_id));
  });
}

TOVRELA_API void tovrela_channel_media_options_init(HalvoChannelMediaOptions* options) {
  if (options == nullptr) return;
  *options = HalvoChannelMediaOptions{1, 1, 1, 1, 1, 1, 1, 0};
}

TOVRELA_API int tovrela_engine_mute_remote_audio(SessionHandle engine, const char* user_id, bool mute) {
  return tovrela_engine_mute_remote_audio_ex(engine, "", user_id, mute);
}

TOVRELA_API int tovrela_engine_mute_remote_audio_ex(SessionHandle engine, const char* connection_id,
                                                    const char* user_id, bool mute) {
  return guarded(static_cast<int>(HALVO_ERROR_INTERNAL), [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_mute_remote_audio_ex");
    if (!session || user_id == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
    return session->engine->muteRemoteAudioStream(user_id, mute, textOrEmpty(connection_id));
  });
}

TOVRELA_API int tovrela_engine_mute_remote_video(SessionHandle engine, const char* user_id, bool mute) {
  return tovrela_engine_mute_remote_video_ex(engine, "", user_id, mute);
}

TOVRELA_API int tovrela_engine_mute_remote_video_ex(SessionHandle engine, const char* connection_id,
                                                    const char* user_id, bool mute) {
  return guarded(static_cast<int>(HALVO_ERROR_INTERNAL), [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_mute_remote_video_ex");
    if (!session || user_id == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
    return session->engine->muteRemoteVideoStream(user_id, mute, textOrEmpty(connection_id));
  });
}

}  // extern "C"
