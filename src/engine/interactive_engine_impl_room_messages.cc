// Room signaling messages of a connection: the dispatch by type, members joining and leaving,
// token and error messages, and the room state version 2 glue.
#include <utility>

#include "engine/interactive_engine_impl.h"
#include "internal/rate_limited_log.h"
#include "rtc_base/logging.h"

namespace halvo {
namespace {

using nlohmann::json;

std::string strictString(const json& payload, const char* key, const std::string& fallback) {
  const auto it = payload.find(key);
  if (it == payload.end()) return fallback;
  return it->get<std::string>();  // another type throws
}

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

internal::RateLimitedLog refusedInputLog;

// The engine side of a connection's room state: replays become ordinary room messages.
class RoomSyncDelegate final : public RoomStateSync::Delegate {
 public:
  RoomSyncDelegate(InteractiveEngineImpl* engine, InteractiveEngineImpl::ConnectionRef connection)
      : engine_(engine), connection_(std::move(connection)) {}

  void replayJoin(const std::string& userId, const json& record) override {
    const json message = {{"type", "JOIN"}, {"from", userId}, {"payload", record}};
    engine_->onSignalingMessage(connection_, "JOIN", compact(message));
  }
  void replayLeave(const std::string& userId, const std::string& reason) override {
    json message = {{"type", "LEAVE"}, {"from", userId}, {"payload", json::object()}};
    if (!reason.empty()) message["payload"]["reason"] = reason;
    engine_->onSignalingMessage(connection_, "LEAVE", compact(message));
  }
  void memberControl(const std::string& userId, const std::string& payload) override {
    engine_->onRemoteMediaControl(connection_, userId, payload);
  }
  bool sendRoomSync(const std::string& epoch, int64_t needVer, bool fresh) override {
    SignalingClient* client = connection_->signalingClient.get();
    if (client == nullptr) return false;
    const std::weak_ptr<ChannelSession> weak = connection_;
    client->sendRoomSync(epoch, needVer, fresh, [weak](int code, const std::string& text) {
      if (const std::shared_ptr<ChannelSession> owner = weak.lock()) owner->roomSync.onSyncCompleted(code, text);
    });
    return true;
  }

 private:
  InteractiveEngineImpl* const engine_;
  const InteractiveEngineImpl::ConnectionRef connection_;
};

}  // namespace

int InteractiveEngineImpl::leaveReasonOf(const std::string& reason) {
  if (reason == "CLIENT_LEAVE" || reason == "CLIENT" || reason == "SWITCH_CHANNEL") return USER_LEAVE_QUIT;
  if (reason == "DISCONNECT" || reason == "TIMEOUT" || reason == "ERROR") return USER_LEAVE_DROPPED;
  if (reason == "KICKED") return USER_LEAVE_KICKED;
  if (reason == "CHANNEL_DISMISSED") return USER_LEAVE_CHANNEL_DISMISSED;
  if (reason == "TOKEN_EXPIRED") return USER_LEAVE_TOKEN_EXPIRED;
  if (reason == "DUPLICATE_LOGIN") return USER_LEAVE_DUPLICATE_LOGIN;
  if (!reason.empty()) {
    RTC_LOG(LS_WARNING) << "Unrecognised leave reason from server: " << reason << ", treating as UNKNOWN";
  }
  return USER_LEAVE_UNKNOWN;
}

void InteractiveEngineImpl::requestRoomSync(const ConnectionRef& connection, bool fresh, int64_t needVer) {
  RoomSyncDelegate delegate(this, connection);
  connection->roomSync.requestSync(fresh, needVer, delegate);
}

bool InteractiveEngineImpl::acceptsRoomInputFrom(const ConnectionRef& connection, const std::string& userId) {
  if (userId.empty() || userId == connection->userId || !connection->callSession) return false;
  switch (connection->callType.load()) {
    case CALL_TYPE_MESH:
      return connection->meshMembers.count(userId) > 0;
    case CALL_TYPE_ONE_TO_ONE: {
      const std::vector<CallSession::Participant> peers = connection->callSession->participants();
      return peers.size() == 1 && peers[0].userId == userId;
    }
    default:
      return connection->callSession->findParticipant(userId).has_value();
  }
}

void InteractiveEngineImpl::onSignalingMessage(const ConnectionRef& connection, const std::string& type,
                                               const std::string& text) {
  const int callType = connection->callType.load();
  const bool group = callType == CALL_TYPE_GROUP;
  try {
    json message = json::parse(text);
    const std::string from = message.contains("from") ? strictString(message, "from", "") : std::string();
    json payload = message.is_object() && message.contains("payload") ? message["payload"] : json::object();
    // A payload that is not an object reads like one whose members all have another type.
    const json members = payload.is_object() ? payload : json::object({{"", nullptr}});
    const std::string payloadText = compact(payload);

    if (type == "AUTH_OK") {
      RTC_LOG(LS_INFO) << "Auth OK (token renewed)";
    } else if (type == "JOIN_OK") {
      if (connection->roomSync.start(group, connection->userId, message)) {
        handleJoinOk(connection, compact(message));
      } else {
        handleJoinOk(connection, text);
      }
    } else if (type == "ROOM_UPDATE") {
      RoomSyncDelegate delegate(this, connection);
      connection->roomSync.onRoomUpdate(payload, delegate);
    } else if (type == "ROOM_SNAPSHOT") {
      RoomSyncDelegate delegate(this, connection);
      connection->roomSync.onRoomSnapshot(payload, delegate);
    } else if (type == "PONG") {
      RoomSyncDelegate delegate(this, connection);
      connection->roomSync.onPong(payload, delegate);
    } else if (type == "READY" || type == "OFFER" || type == "ANSWER" || type == "ICE") {
      if (group) {
        RTC_LOG(LS_INFO) << "Ignoring " << type << " in GROUP mode";
        return;
      }
      if (type == "READY") {
        const std::string role = jsonString(members, "role", "");
        const std::string peerId = jsonString(members, "peerId", "");
        applyTurnCredentials(payload);
        json flags = json::object();
        if (members.contains("peerAudioEnabled")) flags["audioEnabled"] = members["peerAudioEnabled"];
        if (members.contains("peerVideoEnabled")) flags["videoEnabled"] = members["peerVideoEnabled"];
        const std::string source = jsonString(members, "peerVideoSource", "");
        if (!source.empty()) flags["videoSource"] = source;
        const bool applied = !peerId.empty() && peerId != connection->userId && !flags.empty();
        if (applied) applyRemoteMediaFlags(connection, peerId, flags);
        onReady(connection, role, peerId);
        if (applied) announceRemoteMediaFlags(connection, peerId);
      } else if (type == "OFFER") {
        RTC_LOG(LS_INFO) << "OFFER raw payload keys: " << maskSecrets(payloadText).substr(0, 300);
        const std::string sdp = jsonString(members, "sdp", "");
        RTC_LOG(LS_INFO) << "OFFER parsed sdp (first 300 chars): " << maskSecrets(sdp.substr(0, 300));
        onSignalingOffer(connection, from, sdp);
      } else if (type == "ANSWER") {
        const std::string sdp = jsonString(members, "sdp", "");
        RTC_LOG(LS_INFO) << "Received answer from: " << from;
        const std::shared_ptr<PeerHolder> holder = peerHolder(from);
        if (!holder) {
          RTC_LOG(LS_WARNING) << "No PeerHolder for " << from << ", ignoring answer";
          return;
        }
        holder->setRemoteDescription(sdp, "answer");
        applyMeshVideoBitratePolicy();
      } else {
        onSignalingIce(connection, from, payloadText);
      }
    } else if (type == "JOIN") {
      const std::string userId = jsonString(members, "userId", from);
      if (userId.empty() || userId == connection->userId) return;
      if (callType == CALL_TYPE_MESH) {
        onMeshMemberJoined(connection, userId, members);
        return;
      }
      if (group) {
        CallSession::Participant record;
        record.userId = userId;
        record.role = jsonString(members, "role", "");
        record.playUrl = jsonString(members, "playUrl", "");
        record.publishUrl = jsonString(members, "publishUrl", "");
        record.hostHeader = jsonString(members, "hostHeader", "");
        const auto low = members.find("lowStream");
        record.lowStream = low != members.end() && low->is_boolean() ? (low->get<bool>() ? 1 : 0) : -1;
        record.publishing = jsonPublishing(members);
        applyRemoteMediaFlags(connection, userId, members);
        RTC_LOG(LS_INFO) << "Group JOIN from " << userId << ", playUrl=" << maskSecrets(record.playUrl)
                         << ", lowStream=" << record.lowStream << ", publishing=" << record.publishing;
        if (connection->callSession) {
          if (const std::optional<CallSession::Participant> old = connection->callSession->findParticipant(userId)) {
            if ((old->publishing != 0) != (record.publishing != 0)) {
              const bool now = record.publishing != 0;
              raiseForConnection(connection,
                                 [userId, now](IEngineEventHandler* h) { h->onRemotePublishChanged(userId, now); });
            }
          }
          connection->callSession->upsertParticipant(record);
        }
        addGroupParticipant(connection, record);
      }
      onRemoteUserJoined(connection, userId);
      announceRemoteMediaFlags(connection, userId);
      if (!connection->roomSync.enabled()) announceMediaControl(connection);
    } else if (type == "LEAVE" || type == "BYE") {
      const int reason = leaveReasonOf(jsonString(members, "reason", ""));
      if (!from.empty() && from != connection->userId) onRemoteUserLeft(connection, from, reason);
    } else if (type == "CONTROL") {
      if (from.empty() || from == connection->userId) return;
      // Strict members: another type drops the whole message.
      if (payload.is_object()) {
        if (payload.contains("audio")) (void)payload["audio"].get<bool>();
        if (payload.contains("video")) (void)payload["video"].get<bool>();
      }
      onRemoteMediaControl(connection, from, compact(members.is_object() && payload.is_object() ? payload : json::object()));
    } else if (type == "MESSAGE") {
      const std::string body = strictString(members, "message", "");
      const std::string ch = jsonString(members, "ch", "");
      bool input = ch == "input";
      if (ch.empty() && inputEventCallback_.load()) {
        const json parsed = json::parse(body, nullptr, false);
        input = !parsed.is_discarded() && isInputEventJson(parsed);
      }
      if (input && !acceptsRoomInputFrom(connection, from)) {
        const internal::RateLimitedLog::Verdict verdict = refusedInputLog.next();
        if (verdict.shouldLog) {
          RTC_LOG(LS_WARNING) << "[" << connection->connectionId << "] room input from " << from
                              << " dropped: not a member of this connection (" << verdict.count << ")";
        }
        return;
      }
      onChannelUserMessage(connection, from, body, ch);
    } else if (type == "ADMIN_CONTROL") {
      handleAdminControl(connection, payloadText);
    } else if (type == "FORCE_LEAVE") {
      handleForceLeave(connection, payloadText);
    } else if (type == "TOKEN_WILL_EXPIRE") {
      double seconds = 0;
      const auto it = members.find("seconds");
      if (it != members.end()) {
        if (it->is_boolean()) {
          seconds = it->get<bool>() ? 1 : 0;
        } else {
          seconds = it->get<double>();  // another type throws
        }
      }
      const int whole = static_cast<int>(seconds);
      RTC_LOG(LS_WARNING) << "Token will expire in " << whole << " seconds";
      raiseForConnection(connection, [whole](IEngineEventHandler* h) { h->onTokenWillExpire(whole); });
    } else if (type == "TOKEN_EXPIRED") {
      RTC_LOG(LS_ERROR) << "Token expired";
      raiseForConnection(connection, [](IEngineEventHandler* h) { h->onTokenExpired(); });
    } else if (type == "ERROR") {
      const std::string text = strictString(members, "message", "unknown error");
      const std::string code = jsonString(members, "code", "");
      if (callType == CALL_TYPE_MESH && code == "user_offline") {
        RTC_LOG(LS_WARNING) << "[Mesh] relay to an offline member dropped: " << text;
        return;
      }
      if (code == "publish_full" && group) {
        const int state = connection->publishState.load();
        if (state == PUBLISH_STATE_REQUESTED) {
          RTC_LOG(LS_WARNING) << "[" << connection->connectionId << "] 推流申请被拒(publish_full)";
          connection->publishStream.store(0);
          unpublishAfterRefusal(connection);
        } else {
          RTC_LOG(LS_WARNING) << "[" << connection->connectionId << "] 过时的 publish_full,当前推流状态 " << state
                              << ",忽略";
        }
        return;
      }
      reportConnectionError(connection, code == "call_full" ? ERR_ROOM_FULL : ERR_SIGNALING, text);
    } else {
      RTC_LOG(LS_VERBOSE) << "Unhandled signaling message type: " << type;
    }
  } catch (const json::exception& e) {
    RTC_LOG(LS_ERROR) << "Failed to parse signaling message: " << e.what();
  }
}

void InteractiveEngineImpl::onRemoteUserJoined(const ConnectionRef& connection, const std::string& userId) {
  RTC_LOG(LS_INFO) << "User joined: " << userId;
  if (connection->callSession && connection->callType.load() != CALL_TYPE_GROUP) {
    CallSession::Participant record;
    record.userId = userId;
    connection->callSession->upsertParticipant(record);
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    ensureRemoteUser(connection, userId);
  }
  raiseForConnection(connection, [userId](IEngineEventHandler* h) { h->onUserJoined(userId, 0); });
  applyConferencePublishBitrate(connection);
}

void InteractiveEngineImpl::onRemoteUserLeft(const ConnectionRef& connection, const std::string& userId, int reason) {
  RTC_LOG(LS_INFO) << "User left: " << userId << ", reason: " << reason;
  setRemoteVideoState(connection, userId, 0, REMOTE_REASON_REMOTE_OFFLINE);
  setRemoteAudioState(connection, userId, 0, REMOTE_REASON_REMOTE_OFFLINE);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    connection->remoteUsers.erase(userId);
  }
  setSubscribeState(connection, userId, 0, 3);
  if (connection->callSession) connection->callSession->removeParticipant(userId);
  if (peerHolder(userId)) disposePeerHolder(userId);
  connection->meshMembers.erase(userId);
  connection->meshPeerStates.erase(userId);
  if (const std::shared_ptr<GroupSessionController> controller = groupControllerOf(connection)) {
    controller->removeParticipant(userId);
    connection->renderers.erase(userId);
    controller->setParticipantRenderer(userId, nullptr);
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    connection->remoteAudioMutes.erase(userId);
    connection->remoteVideoMutes.erase(userId);
  }
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    connection->receiveStats.erase(userId);
    if (connection->sendStats.erase(userId) != 0 && connection->callType.load() == CALL_TYPE_MESH) {
      // The uplink figures combine the peers that remain.
      connection->localStats = combinePeerStats(connection->sendStats);
    }
    publishStatsSnapshot(connection);
  }
  raiseForConnection(connection, [userId, reason](IEngineEventHandler* h) { h->onUserLeave(userId, reason); });
  applyConferencePublishBitrate(connection);
}

void InteractiveEngineImpl::announceRemoteMediaFlags(const ConnectionRef& connection, const std::string& userId) {
  if (userId.empty() || !hasHandlerFor(connection)) return;
  bool audioDeclared;
  bool audio;
  bool videoDeclared;
  bool video;
  bool screen;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    const auto it = connection->remoteUsers.find(userId);
    if (it == connection->remoteUsers.end()) return;
    audioDeclared = it->second.audioDeclared;
    audio = it->second.audioEnabled;
    videoDeclared = it->second.videoDeclared;
    video = it->second.videoEnabled;
    screen = it->second.screenSharing;
  }
  if (audioDeclared) raiseForConnection(connection, [userId, audio](IEngineEventHandler* h) { h->onRemoteAudioEnabled(userId, audio); });
  if (videoDeclared) raiseForConnection(connection, [userId, video](IEngineEventHandler* h) { h->onRemoteVideoEnabled(userId, video); });
  if (screen) {
    raiseForConnection(connection, [userId](IEngineEventHandler* h) {
      h->onRemoteScreenShareStateChanged(userId, static_cast<ScreenShareState>(1));
    });
  }
}

}  // namespace halvo
