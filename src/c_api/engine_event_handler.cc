// The engine's events as C callbacks, with the session's telemetry bookkeeping on the way.
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "c_api/engine_routines.h"
#include "c_api/engine_session.h"
#include "halvo/interactive_engine.h"
#include "internal/device_info.h"

namespace halvo::capi {
namespace {

std::optional<std::string> presentText(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

const char* userLeaveText(int reason) {
  switch (reason) {
    case 0: return "QUIT";
    case 1: return "DROPPED";
    case 2: return "KICKED";
    case 3: return "CHANNEL_DISMISSED";
    case 4: return "TOKEN_EXPIRED";
    case 5: return "DUPLICATE_LOGIN";
    case 7: return "BUSY";
    default: return "UNKNOWN";
  }
}

const char* localVideoFailureText(int reason) {
  switch (reason) {
    case 1: return "NO_PERMISSION";
    case 2: return "DEVICE_BUSY";
    case 3: return "IN_BACKGROUND";
    case 4: return "MULTIPLE_FOREGROUND_APPS";
    default: return "CAPTURE_FAILURE";
  }
}

const char* localAudioFailureText(int reason) {
  switch (reason) {
    case 1: return "OCCUPIED_BY_OTHER_APP";
    case 3: return "NO_PERMISSION";
    case 4: return "NOT_PUBLISHING";
    default: return "INTERNAL";
  }
}

const char* remoteReasonText(int reason) {
  switch (reason) {
    case 1: return "REMOTE_STARTED";
    case 2: return "REMOTE_STOPPED";
    case 3: return "REMOTE_OFFLINE";
    case 6: return "REMOTE_IN_BACKGROUND";
    case 7: return "REMOTE_UNAVAILABLE";
    default: return "";
  }
}

int networkType() { return static_cast<int>(internal::detectNetworkType()); }

}  // namespace

EventHandler::EventHandler(std::shared_ptr<EngineEntry> entry, ConnectionHandler* connectionHandler,
                           std::string connectionId)
    : entry_(std::move(entry)),
      connectionHandler_(connectionHandler),
      connectionId_(std::move(connectionId)) {}

HalvoEngineEventCallbacks EventHandler::snapshotCallbacks(InteractiveEngineSession& session) const {
  std::shared_ptr<const HalvoEngineEventCallbacks> table;
  if (connectionHandler_ != nullptr) table = connectionHandler_->callbacks.load();
  if (!table) table = session.callbacks.load();
  HalvoEngineEventCallbacks copy{};
  if (table) std::memcpy(&copy, table.get(), sizeof(copy));
  return copy;
}

bool EventHandler::isQoeConnection(InteractiveEngineSession& session) const {
  std::lock_guard<std::mutex> lock(session.stateMutex);
  return session.qoeConnectionId == connectionId_;
}

bool EventHandler::isQoeGroupConnection(InteractiveEngineSession& session) const {
  std::lock_guard<std::mutex> lock(session.stateMutex);
  if (session.qoeConnectionId != connectionId_) return false;
  const auto it = session.joinParams.find(connectionId_);
  return it != session.joinParams.end() && it->second.first == "GROUP";
}

template <typename Body>
void EventHandler::deliver(Body&& body) {
  const EngineRef session = entry_->acquire();
  if (!session) return;
  try {
    const HalvoEngineEventCallbacks callbacks = snapshotCallbacks(*session);
    body(*session, callbacks);
  } catch (...) {
    // Nothing is reported back to the engine.
  }
}

template <typename Body>
void EventHandler::deliverPeerServer(Body&& body) {
  const EngineRef session = entry_->acquire();
  if (!session) return;
  InsideCalls inside(session->peerServerTable.calls);
  try {
    if (const std::shared_ptr<const HalvoPeerServerCallbacks> table = session->peerServerTable.table.load()) {
      body(*table);
    }
  } catch (...) {
  }
}

void EventHandler::onJoinChannelSuccess(const std::string& channelId, const std::string& userId,
                                        int elapsedMs) {
  deliver([&](InteractiveEngineSession& session, const HalvoEngineEventCallbacks& cb) {
    JoinRecord record;
    bool qoe = false;
    {
      std::lock_guard<std::mutex> lock(session.stateMutex);
      JoinRecord& stored = session.joinRecords[connectionId_];
      stored.channel = channelId;
      stored.userId = userId;
      const auto params = session.joinParams.find(connectionId_);
      if (params != session.joinParams.end()) {
        stored.mode = params->second.first;
        stored.vhost = params->second.second;
      }
      if (session.qoeConnectionId.empty()) session.qoeConnectionId = connectionId_;
      qoe = session.qoeConnectionId == connectionId_;
      if (qoe) session.remoteUsers = stored.users;
      record = stored;
    }
    if (qoe) {
      ensureQoeAutoInit(getSdkVersion());
      session.qoePipeline.start();
      session.qoeBinder.onJoinSuccess(presentText(channelId), presentText(userId), elapsedMs,
                                      networkType(), makeQoeCallOptions(session, record));
      session.qoeSampling.store(true);
      postPublishStatusNote(entry_);
      scheduleEngineQoeSample(entry_);
    }
    if (cb.on_join_channel_success) {
      cb.on_join_channel_success(cb.user_data, channelId.c_str(), userId.c_str(), elapsedMs);
    }
  });
}

void EventHandler::onLeaveChannel(int reason) {
  deliver([&](InteractiveEngineSession& session, const HalvoEngineEventCallbacks& cb) {
    bool qoe = false;
    std::optional<JoinRecord> successor;
    {
      std::lock_guard<std::mutex> lock(session.stateMutex);
      qoe = session.qoeConnectionId == connectionId_;
      session.joinRecords.erase(connectionId_);
      if (qoe) {
        session.remoteUsers.clear();
        session.qoeConnectionId.clear();
        if (!session.joinRecords.empty()) {
          const auto first = session.joinRecords.begin();
          session.qoeConnectionId = first->first;
          session.remoteUsers = first->second.users;
          successor = first->second;
        }
      }
    }
    if (qoe) {
      session.qoeSampling.store(false);
      session.qoeSampleTask.cancel();
      session.qoeBinder.endSession("USER_STOP");
      if (successor) {
        session.qoeBinder.onJoinSuccess(presentText(successor->channel), presentText(successor->userId),
                                        -1, networkType(), makeQoeCallOptions(session, *successor));
        session.qoeSampling.store(true);
        postPublishStatusNote(entry_);
        scheduleEngineQoeSample(entry_);
      }
    }
    if (cb.on_leave_channel) cb.on_leave_channel(cb.user_data, reason);
  });
}

void EventHandler::onConnectionStateChanged(ConnectionState state, int reason,
                                            const std::string& /*message*/) {
  deliver([&](InteractiveEngineSession& session, const HalvoEngineEventCallbacks& cb) {
    if (isQoeConnection(session)) {
      if (state == CONNECTION_STATE_RECONNECTING) {
        session.qoeBinder.onReconnectStart("SIGNALING", "");
      } else if (state == CONNECTION_STATE_CONNECTED) {
        session.qoeBinder.onReconnectSucceeded("SIGNALING", "");
      } else if (state == CONNECTION_STATE_FAILED) {
        noteJoinFailure(session, connectionId_, 0);
        session.qoeBinder.onConnectionFailed(0);
      }
    }
    if (cb.on_connection_state_changed) cb.on_connection_state_changed(cb.user_data, state, reason);
  });
}

void EventHandler::onQoeSignalingCause(int code, bool flag1, bool flag2) {
  deliver([&](InteractiveEngineSession& session, const HalvoEngineEventCallbacks&) {
    if (isQoeConnection(session)) session.qoeBinder.onSignalingCause(code, flag1, flag2);
  });
}

void EventHandler::onQoeLocalReceiveChanged(const std::string& userId, bool video, bool receiving) {
  deliver([&](InteractiveEngineSession& session, const HalvoEngineEventCallbacks&) {
    if (isQoeConnection(session)) {
      session.qoeBinder.onRemoteMediaStateChanged(userId, video,
                                                  receiving ? "LOCAL_UNMUTED" : "LOCAL_MUTED");
    }
  });
}

void EventHandler::onUserJoined(const std::string& userId, int elapsedMs) {
  deliver([&](InteractiveEngineSession& session, const HalvoEngineEventCallbacks& cb) {
    if (!userId.empty()) {
      bool qoe = false;
      {
        std::lock_guard<std::mutex> lock(session.stateMutex);
        session.joinRecords[connectionId_].users.insert(userId);
        qoe = session.qoeConnectionId == connectionId_;
        if (qoe) session.remoteUsers.insert(userId);
      }
      if (qoe) {
        session.qoeBinder.onUserJoined(userId);
        postPublishStatusNote(entry_);
      }
    }
    if (cb.on_user_joined) cb.on_user_joined(cb.user_data, userId.c_str(), elapsedMs);
  });
}

void EventHandler::onUserLeave(const std::string& userId, int reason) {
  deliver([&](InteractiveEngineSession& session, const HalvoEngineEventCallbacks& cb) {
    bool qoe = false;
    {
      std::lock_guard<std::mutex> lock(session.stateMutex);
      const auto record = session.joinRecords.find(connectionId_);
      if (record != session.joinRecords.end()) record->second.users.erase(userId);
      qoe = session.qoeConnectionId == connectionId_;
      if (qoe) session.remoteUsers.erase(userId);
    }
    if (qoe) {
      session.qoeBinder.onUserLeave(userId, userLeaveText(reason));
      postPublishStatusNote(entry_);
    }
    if (cb.on_user_leave) cb.on_user_leave(cb.user_data, userId.c_str(), reason);
  });
}

void EventHandler::onStreamStateChanged(const std::string& userId, RemoteStreamState state, int code,
                                        const std::string& /*message*/) {
  deliver([&](InteractiveEngineSession& session, const HalvoEngineEventCallbacks&) {
    if (!isQoeGroupConnection(session)) return;
    switch (state) {
      case REMOTE_STREAM_STATE_PLAYING:
        session.qoeBinder.onReconnectSucceeded("REMOTE_SUBSCRIBE", userId);
        break;
      case REMOTE_STREAM_STATE_RECONNECTING:
        session.qoeBinder.onReconnectStart("REMOTE_SUBSCRIBE", userId);
        break;
      case REMOTE_STREAM_STATE_FAILED:
        session.qoeBinder.onRemoteStreamLost(userId, code);
        break;
      case REMOTE_STREAM_STATE_STOPPED:
        session.qoeBinder.onRemoteStreamRemoved(userId);
        break;
      default:
        break;
    }
  });
}

void EventHandler::onRemoteVideoEnabled(const std::string& userId, bool enabled) {
  deliver([&](InteractiveEngineSession&, const HalvoEngineEventCallbacks& cb) {
    if (cb.on_remote_video_enabled) cb.on_remote_video_enabled(cb.user_data, userId.c_str(), enabled);
  });
}

void EventHandler::onRemoteAudioEnabled(const std::string& userId, bool enabled) {
  deliver([&](InteractiveEngineSession&, const HalvoEngineEventCallbacks& cb) {
    if (cb.on_remote_audio_enabled) cb.on_remote_audio_enabled(cb.user_data, userId.c_str(), enabled);
  });
}

void EventHandler::onFirstRemoteVideoFrame(const std::string& userId, int width, int height,
                                           int elapsedMs) {
  deliver([&](InteractiveEngineSession& session, const HalvoEngineEventCallbacks& cb) {
    if (isQoeConnection(session)) session.qoeBinder.onFirstRemoteVideoFrame(userId, width, height, elapsedMs);
    if (cb.on_first_remote_video_frame) {
      cb.on_first_remote_video_frame(cb.user_data, userId.c_str(), width, height, elapsedMs);
    }
  });
}

void EventHandler::onRemoteVideoStateChanged(const std::string& userId, RemoteVideoState state,
                                             RemoteMediaStateReason reason) {
  deliver([&](InteractiveEngineSession& session, const HalvoEngineEventCallbacks& cb) {
    if (isQoeConnection(session)) session.qoeBinder.onRemoteMediaStateChanged(userId, true, remoteReasonText(reason));
    if (cb.on_remote_video_state_changed) {
      cb.on_remote_video_state_changed(cb.user_data, userId.c_str(), state, reason);
    }
  });
}

void EventHandler::onRemoteAudioStateChanged(const std::string& userId, RemoteAudioState state,
                                             RemoteMediaStateReason reason) {
  deliver([&](InteractiveEngineSession& session, const HalvoEngineEventCallbacks& cb) {
    if (isQoeConnection(session)) session.qoeBinder.onRemoteMediaStateChanged(userId, false, remoteReasonText(reason));
    if (cb.on_remote_audio_state_changed) {
      cb.on_remote_audio_state_changed(cb.user_data, userId.c_str(), state, reason);
    }
  });
}

void EventHandler::onSubscribeStateChanged(const std::string& userId, SubscribeState state,
                                           SubscribeStateReason reason) {
  deliver([&](InteractiveEngineSession&, const HalvoEngineEventCallbacks& cb) {
    if (cb.on_subscribe_state_changed) cb.on_subscribe_state_changed(cb.user_data, userId.c_str(), state, reason);
  });
}

void EventHandler::onPublishStateChanged(PublishState state, PublishStateReason reason) {
  deliver([&](InteractiveEngineSession&, const HalvoEngineEventCallbacks& cb) {
    if (cb.on_publish_state_changed) cb.on_publish_state_changed(cb.user_data, state, reason);
  });
}

void EventHandler::onRemotePublishChanged(const std::string& userId, bool publishing) {
  deliver([&](InteractiveEngineSession&, const HalvoEngineEventCallbacks& cb) {
    if (cb.on_remote_publish_changed) cb.on_remote_publish_changed(cb.user_data, userId.c_str(), publishing);
  });
}

void EventHandler::onLocalVideoStateChanged(LocalVideoState state, LocalVideoStateReason reason) {
  deliver([&](InteractiveEngineSession& session, const HalvoEngineEventCallbacks& cb) {
    if (state == LOCAL_VIDEO_STATE_FAILED && isQoeConnection(session)) {
      session.qoeBinder.onLocalMediaError(false, reason == 1 ? 201 : 200, localVideoFailureText(reason));
    }
    if (cb.on_local_video_state_changed) cb.on_local_video_state_changed(cb.user_data, state, reason);
  });
}

void EventHandler::onLocalAudioStateChanged(LocalAudioState state, LocalAudioStateReason reason) {
  deliver([&](InteractiveEngineSession& session, const HalvoEngineEventCallbacks& cb) {
    if (state == LOCAL_AUDIO_STATE_UNAVAILABLE && isQoeConnection(session)) {
      session.qoeBinder.onLocalMediaError(true, reason == 3 ? 203 : 202, localAudioFailureText(reason));
    }
    if (cb.on_local_audio_state_changed) cb.on_local_audio_state_changed(cb.user_data, state, reason);
  });
}

void EventHandler::onLocalConnectionStateChanged(ConnectionState state) {
  deliver([&](InteractiveEngineSession& session, const HalvoEngineEventCallbacks& cb) {
    if (isQoeGroupConnection(session)) {
      if (state == CONNECTION_STATE_RECONNECTING) {
        session.qoeBinder.onReconnectStart("LOCAL_PUBLISH", "");
      } else if (state == CONNECTION_STATE_CONNECTED) {
        session.qoeBinder.onReconnectSucceeded("LOCAL_PUBLISH", "");
      } else if (state == CONNECTION_STATE_FAILED) {
        session.qoeBinder.onLocalPublishError(400);
      }
    }
    if (cb.on_local_connection_state_changed) cb.on_local_connection_state_changed(cb.user_data, state);
  });
}

void EventHandler::onRemoteScreenShareStateChanged(const std::string& userId, ScreenShareState state) {
  deliver([&](InteractiveEngineSession&, const HalvoEngineEventCallbacks& cb) {
    if (cb.on_remote_screen_share_state_changed) {
      cb.on_remote_screen_share_state_changed(cb.user_data, userId.c_str(), state);
    }
  });
}

void EventHandler::onFirstRemoteScreenFrame(const std::string& userId, int width, int height) {
  deliver([&](InteractiveEngineSession&, const HalvoEngineEventCallbacks& cb) {
    if (cb.on_first_remote_screen_frame) cb.on_first_remote_screen_frame(cb.user_data, userId.c_str(), width, height);
  });
}

void EventHandler::onRemoteVideoSizeChanged(const std::string& userId, int width, int height) {
  deliver([&](InteractiveEngineSession&, const HalvoEngineEventCallbacks& cb) {
    if (cb.on_remote_video_size_changed) cb.on_remote_video_size_changed(cb.user_data, userId.c_str(), width, height);
  });
}

void EventHandler::onFirstRemoteVideoFrameArrived(const std::string& userId, int elapsedMs) {
  deliver([&](InteractiveEngineSession& session, const HalvoEngineEventCallbacks& cb) {
    if (isQoeConnection(session)) session.qoeBinder.onFirstRemoteVideoFrame(userId, 0, 0, elapsedMs);
    if (cb.on_first_remote_video_frame) cb.on_first_remote_video_frame(cb.user_data, userId.c_str(), 0, 0, elapsedMs);
  });
}

void EventHandler::onFirstRemoteAudioFrame(const std::string& userId, int elapsedMs) {
  deliver([&](InteractiveEngineSession& session, const HalvoEngineEventCallbacks& cb) {
    if (isQoeConnection(session)) session.qoeBinder.onFirstRemoteAudioFrame(userId, elapsedMs);
    if (cb.on_first_remote_audio_frame) cb.on_first_remote_audio_frame(cb.user_data, userId.c_str(), elapsedMs);
  });
}

void EventHandler::onFirstLocalVideoFramePublished(int elapsedMs) {
  deliver([&](InteractiveEngineSession&, const HalvoEngineEventCallbacks& cb) {
    if (cb.on_first_local_video_frame_published) cb.on_first_local_video_frame_published(cb.user_data, elapsedMs);
  });
}

void EventHandler::onFirstLocalAudioFramePublished(int elapsedMs) {
  deliver([&](InteractiveEngineSession&, const HalvoEngineEventCallbacks& cb) {
    if (cb.on_first_local_audio_frame_published) cb.on_first_local_audio_frame_published(cb.user_data, elapsedMs);
  });
}

void EventHandler::onNetworkQuality(NetworkQuality txQuality, NetworkQuality rxQuality,
                                    const std::string& userId) {
  deliver([&](InteractiveEngineSession&, const HalvoEngineEventCallbacks& cb) {
    if (cb.on_network_quality) cb.on_network_quality(cb.user_data, txQuality, rxQuality, userId.c_str());
  });
}

void EventHandler::onAudioVolumeIndication(const std::vector<AudioVolumeInfo>& speakers) {
  deliver([&](InteractiveEngineSession&, const HalvoEngineEventCallbacks& cb) {
    if (!cb.on_audio_volume_indication) return;
    std::vector<HalvoAudioVolumeInfo> infos(speakers.size());
    for (size_t i = 0; i < speakers.size(); ++i) {
      infos[i].user_id = speakers[i].userId.c_str();
      infos[i].volume = speakers[i].volume;
      infos[i].voice_active = speakers[i].voice ? 1 : 0;
    }
    cb.on_audio_volume_indication(cb.user_data, infos.empty() ? nullptr : infos.data(),
                                  static_cast<int>(infos.size()));
  });
}

void EventHandler::onError(ErrorCode code, const std::string& message) {
  deliver([&](InteractiveEngineSession& session, const HalvoEngineEventCallbacks& cb) {
    if (isQoeConnection(session)) session.qoeBinder.onError(code);
    if (cb.on_error) cb.on_error(cb.user_data, code, message.c_str());
  });
}

void EventHandler::onMessageReceived(const std::string& userId, const std::string& message) {
  deliver([&](InteractiveEngineSession&, const HalvoEngineEventCallbacks& cb) {
    if (cb.on_message_received) cb.on_message_received(cb.user_data, userId.c_str(), message.c_str());
  });
}

void EventHandler::onTokenWillExpire(int seconds) {
  deliver([&](InteractiveEngineSession&, const HalvoEngineEventCallbacks& cb) {
    if (cb.on_token_will_expire) cb.on_token_will_expire(cb.user_data, seconds);
  });
}

void EventHandler::onTokenExpired() {
  deliver([&](InteractiveEngineSession&, const HalvoEngineEventCallbacks& cb) {
    if (cb.on_token_expired) cb.on_token_expired(cb.user_data);
  });
}

void EventHandler::onPeerServerConnected(int ownPeerId) {
  deliverPeerServer([&](const HalvoPeerServerCallbacks& cb) {
    if (cb.on_peer_server_connected) cb.on_peer_server_connected(cb.user_data, ownPeerId);
  });
}

void EventHandler::onPeerServerDisconnected() {
  deliverPeerServer([&](const HalvoPeerServerCallbacks& cb) {
    if (cb.on_peer_server_disconnected) cb.on_peer_server_disconnected(cb.user_data);
  });
}

void EventHandler::onPeerList(const std::vector<PeerServerInfo>& peers) {
  deliverPeerServer([&](const HalvoPeerServerCallbacks& cb) { deliverPeerList(cb, peers); });
}

void EventHandler::onPeerOnline(int peerId, const std::string& name) {
  deliverPeerServer([&](const HalvoPeerServerCallbacks& cb) {
    if (cb.on_peer_online) cb.on_peer_online(cb.user_data, peerId, name.c_str());
  });
}

void EventHandler::onPeerOffline(int peerId) {
  deliverPeerServer([&](const HalvoPeerServerCallbacks& cb) {
    if (cb.on_peer_offline) cb.on_peer_offline(cb.user_data, peerId);
  });
}

void EventHandler::onIncomingCall(int peerId, const std::string& text) {
  deliverPeerServer([&](const HalvoPeerServerCallbacks& cb) {
    if (cb.on_incoming_call) cb.on_incoming_call(cb.user_data, peerId, text.c_str());
  });
}

void EventHandler::onScreenShareStarted() {
  deliver([&](InteractiveEngineSession&, const HalvoEngineEventCallbacks& cb) {
    if (cb.on_screen_share_state_changed) cb.on_screen_share_state_changed(cb.user_data, 1, 0);
  });
}

void EventHandler::onScreenShareStopped(int reason) {
  deliver([&](InteractiveEngineSession&, const HalvoEngineEventCallbacks& cb) {
    if (cb.on_screen_share_state_changed) cb.on_screen_share_state_changed(cb.user_data, 0, reason);
  });
}

void EventHandler::onLocalPublishPermissionChanged(bool audioAllowed, bool videoAllowed,
                                                   const std::string& reason) {
  deliver([&](InteractiveEngineSession&, const HalvoEngineEventCallbacks& cb) {
    if (cb.on_local_publish_permission_changed) {
      cb.on_local_publish_permission_changed(cb.user_data, audioAllowed, videoAllowed, reason.c_str());
    }
  });
}

void EventHandler::onKicked(const std::string& channelId, int code, const std::string& reason) {
  deliver([&](InteractiveEngineSession&, const HalvoEngineEventCallbacks& cb) {
    if (cb.on_kicked) cb.on_kicked(cb.user_data, channelId.c_str(), code, reason.c_str());
  });
}

void EventHandler::onDuration(int64_t seconds) {
  deliver([&](InteractiveEngineSession&, const HalvoEngineEventCallbacks& cb) {
    if (cb.on_duration) cb.on_duration(cb.user_data, seconds);
  });
}

}  // namespace halvo::capi
