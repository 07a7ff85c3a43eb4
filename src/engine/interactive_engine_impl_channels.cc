// Channels: join and leave, the room signaling client of each connection and its callbacks, the
// JOIN handshake and JOIN_OK, token renewal, and a connection lost for good.
#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <utility>

#include "engine/engine_media_factories.h"
#include "engine/engine_utils.h"
#include "engine/interactive_engine_impl.h"
#include "rtc_base/logging.h"

namespace halvo {
namespace {

using nlohmann::json;

constexpr int kMeshMemberLimit = 6;
constexpr int kLeaveAckWaitMs = 400;
constexpr char kSdkVersion[] = "1.0.0";


// Signed base-10 from the start of `text`; 0 without digits or out of range.
int64_t leadingInteger(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  return end == begin || errno == ERANGE ? 0 : value;
}

// A strict number: integer, floating (its integer part) or boolean; another type throws.
double strictNumber(const json& payload, const char* key, double fallback) {
  const auto it = payload.find(key);
  if (it == payload.end()) return fallback;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (!it->is_number()) throw json::type_error::create(302, std::string(key) + " is not a number", &*it);
  return it->get<double>();
}

int64_t integerMember(const json& payload, const char* key, int64_t fallback) {
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_number_integer()) return fallback;
  return it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
}

}  // namespace

// ---- Public operations. ----

SignalingTokenInfo InteractiveEngineImpl::parseSignalingToken(const std::string& token) {
  SignalingTokenInfo info;
  if (token.empty()) return info;
  const std::string decoded = base64Decode(token);
  if (decoded.empty()) return info;
  const std::vector<std::string> fields = splitByPipe(decoded);
  if (fields.size() < 6 || fields[0].empty() || fields[1].empty() || fields[2].empty()) return info;
  info.vhost = fields[0];
  info.channelName = fields[1];
  info.userId = fields[2];
  info.expiry = leadingInteger(fields[3]);
  info.valid = true;
  return info;
}

int InteractiveEngineImpl::joinChannel(const std::string& token, const std::string& channelId,
                                       const std::string& userId, int callType,
                                       const ChannelMediaOptions& options) {
  return joinChannelEx(defaultConnectionId_, token, channelId, userId, callType, options, nullptr);
}

int InteractiveEngineImpl::joinChannelEx(const std::string& connectionId, const std::string& token,
                                         const std::string& channelId, const std::string& userId,
                                         int callType, const ChannelMediaOptions& options,
                                         IEngineEventHandler* handler) {
  if (!initialized_.load()) {
    RTC_LOG(LS_ERROR) << "Engine not initialized";
    return ERR_NOT_INITIALIZED;
  }
  if (options.separateScreenTrack != 0 && callType != CALL_TYPE_MESH) {
    RTC_LOG(LS_ERROR) << "joinChannel: separateScreenTrack 只支持 MESH,callType=" << callType;
    return ERR_NOT_SUPPORTED;
  }
  const ConnectionRef connection = ensureChannel(connectionId);
  if (handler != nullptr) HandlerSlot::setHandler(*connection->handlerSlot, handler);
  const std::string id = connection->connectionId;
  postToControlQueue([this, id, token, channelId, userId, callType, options] {
    joinTask(ensureChannel(id), token, channelId, userId, callType, options);
  });
  return ERR_OK;
}

int InteractiveEngineImpl::leaveChannel() { return leaveChannelEx(defaultConnectionId_); }

int InteractiveEngineImpl::leaveChannelEx(const std::string& connectionId) {
  if (!findChannel(connectionId)) {
    RTC_LOG(LS_WARNING) << "leaveChannelEx: no such connection: " << connectionId;
    return ERR_INVALID_ARGUMENT;
  }
  postToControlQueue([this, connectionId] {
    if (const ConnectionRef connection = findChannel(connectionId)) leaveConnection(connection, 0, 0, "", 0);
  });
  return ERR_OK;
}

int InteractiveEngineImpl::renewToken(const std::string& token, int /*reserved*/, const std::string& connectionId) {
  const ConnectionRef connection = findChannel(connectionId);
  if (!connection) {
    RTC_LOG(LS_WARNING) << "renewToken: no such connection: " << connectionId;
    return ERR_NOT_IN_CHANNEL;
  }
  postToControlQueue([this, connection, token] {
    RTC_LOG(LS_INFO) << "[" << connection->connectionId << "] Renew token";
    connection->token = token;
    if (connection->signalingClient) {
      connection->signalingClient->setToken(token);
      connection->signalingClient->sendAuth(token);
    }
  });
  return ERR_OK;
}

void InteractiveEngineImpl::applyTurnCredentials(const json& payload) {
  if (!payload.is_object()) return;
  const auto turn = payload.find("turn");
  if (turn == payload.end() || !turn->is_object()) return;
  std::vector<std::string> uris;
  const auto list = turn->find("uris");
  if (list != turn->end() && list->is_array()) {
    for (const json& uri : *list) {
      if (uri.is_string()) uris.push_back(uri.get<std::string>());
    }
  }
  const std::string username = jsonString(*turn, "username", "");
  const std::string credential = jsonString(*turn, "credential", "");
  {
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    turnUris_ = uris;
    turnUsername_ = username;
    turnCredential_ = credential;
  }
  RTC_LOG(LS_INFO) << "TURN credentials received: " << uris.size() << " URIs, username=" << username;
}

// ---- Join. ----

void InteractiveEngineImpl::bindSignalingClient(const ConnectionRef& connection, const std::string& url) {
  if (!connection->signalingClient) {
    connection->signalingClient = std::make_unique<SignalingClient>(
        url, [this](std::function<void()> task) { postToControlQueue(std::move(task)); });
  } else {
    connection->signalingClient->setUrl(url);
  }
  SignalingClient& client = *connection->signalingClient;
  const std::weak_ptr<ChannelSession> weak = connection;
  client.setCallbacks(
      [this, weak] {
        if (const ConnectionRef owner = weak.lock()) onSignalingConnected(owner);
      },
      [this, weak](int code, const std::string& reason, bool terminal) {
        if (const ConnectionRef owner = weak.lock()) onSignalingDisconnected(owner, code, reason, terminal);
      },
      [this, weak](int code, const std::string& message) {
        if (const ConnectionRef owner = weak.lock()) onSignalingError(owner, code, message);
      });
  client.setMessageCallback([this, weak](const std::string& type, const std::string& text) {
    if (const ConnectionRef owner = weak.lock()) onSignalingMessage(owner, type, text);
  });
  client.setStateCallback([this, weak](ConnectionState state, const SignalingClient::CloseInfo& info) {
    if (const ConnectionRef owner = weak.lock()) onSignalingStateChanged(owner, state, info);
  });
}

void InteractiveEngineImpl::joinTask(const ConnectionRef& connection, const std::string& token,
                                     const std::string& channelId, const std::string& userId, int callType,
                                     const ChannelMediaOptions& options) {
  const std::string& id = connection->connectionId;
  if (connection->inChannel.load() != 0) {
    const std::string text = "Already in channel on connection " + id;
    RTC_LOG(LS_ERROR) << text;
    reportConnectionError(connection, ERR_ALREADY_IN_CHANNEL, text);
    return;
  }
  RTC_LOG(LS_INFO) << "Joining channel: " << channelId << ", userId: " << userId << ", callType: " << callType;
  connection->token = token;
  connection->channelId = channelId;
  connection->userId = userId;
  publishIdentity(connection);

  connection->callType.store(callType);
  storeMediaOptions(connection, options);
  connection->publishAudio.store(options.pubA != 0 ? 1 : 0);
  connection->publishVideo.store(options.pubV != 0 ? 1 : 0);
  connection->publishStream.store(options.pubStream != 0 ? 1 : 0);
  connection->publishing.store(options.pubStream != 0 ? 1 : 0);
  connection->publishState.store(PUBLISH_STATE_IDLE);
  connection->publishLimit.store(0);
  connection->joinedWithoutPublishing.store(0);
  connection->publishGeneration.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(videoSettingsMutex_);
    connection->requestLowStream.store(callType == CALL_TYPE_GROUP && lowStream_.enabled ? 1 : 0);
  }
  connection->audioOff.store(options.subA != 0 ? 0 : 1);
  connection->videoOff.store(options.subV != 0 ? 0 : 1);
  connection->remoteVideoReceiveState = ReceiveState();
  connection->remoteAudioReceiveState = ReceiveState();

  const SignalingTokenInfo parsed = parseSignalingToken(token);
  std::string vhost;
  if (!parsed.valid) {
    RTC_LOG(LS_WARNING) << "Signaling token is not the expected base64(vhost|channelName|userId|expire|interactive|"
                           "hmac) form; sending the identity supplied by the caller";
  } else {
    if (parsed.channelName != channelId || parsed.userId != userId) {
      RTC_LOG(LS_WARNING) << "joinChannel arguments differ from the token; using the token: channel " << channelId
                          << " -> " << parsed.channelName << ", user " << userId << " -> " << parsed.userId;
    }
    vhost = parsed.vhost;
    connection->channelId = parsed.channelName;
    connection->userId = parsed.userId;
    publishIdentity(connection);
  }

  bool sharingScreen;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    connection->remoteUsers.clear();
    connection->conferenceBitrateKbps.store(0);
    connection->ownUplink = OwnUplinkQuality();
    sharingScreen = screenCapturing_.load();
    if (!sharingScreen) localVideoSource_ = 0;
    connection->audioAllowed = 1;
    connection->videoAllowed = 1;
    connection->lastAdminRevision.clear();
    connection->joinTimeMs = monotonicNowMs();
  }
  connection->durationSeconds.store(0);
  connection->forceLeaving.store(0);
  raiseConnectionStateChanged(connection, CONNECTION_STATE_CONNECTING, 0, "");

  std::string url;
  bool unresolved;
  EngineConfig config;
  {
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    vhost_ = vhost;
    url = resolvedSignalingUrl_;
    unresolved = signalingResolutionFailed_;
    config = config_;
  }
  if (unresolved) {
    RTC_LOG(LS_WARNING) << "Signaling URL was not resolved at initialize(), retrying Tarvik before join";
    std::string resolved;
    if (resolveSignalingUrl(config, &resolved)) {
      std::lock_guard<std::mutex> lock(lifecycleMutex_);
      resolvedSignalingUrl_ = url = resolved;
      signalingResolutionFailed_ = false;
    } else {
      RTC_LOG(LS_WARNING) << "Tarvik signaling resolution failed again, using " << url;
    }
  }
  bindSignalingClient(connection, url);
  SignalingClientInfo info;
  info.vhost = vhost;
  info.channelName = connection->channelId;
  info.userId = connection->userId;
  info.callType = callType;
  info.sdkVersion = kSdkVersion;
  connection->signalingClient->setToken(token);
  connection->signalingClient->setClientInfo(info);
  const int result = connection->signalingClient->connect();
  if (result != 0) {
    RTC_LOG(LS_ERROR) << "Failed to connect signaling: " << result;
    raiseConnectionStateChanged(connection, CONNECTION_STATE_FAILED, result, "");
  }
}

void InteractiveEngineImpl::onSignalingConnected(const ConnectionRef& connection) {
  RTC_LOG(LS_INFO) << "Signaling connected, sending JOIN";
  if (!connection->signalingClient) return;
  sendJoinMessage(connection);
}

void InteractiveEngineImpl::sendJoinMessage(const ConnectionRef& connection) {
  const bool reconnect = connection->inChannel.load() != 0;
  int lowStream = -1;
  int publishing = -1;
  if (connection->callType.load() == CALL_TYPE_GROUP) {
    lowStream = connection->requestLowStream.load() != 0 ? 1 : 0;
    publishing = connection->publishStream.load() != 0 ? 1 : 0;
  }
  connection->joinPublishing.store(publishing > 0 ? 1 : 0);
  const std::weak_ptr<ChannelSession> weak = connection;
  const bool publishingFlag = publishing > 0;
  connection->signalingClient->sendJoin(
      reconnect, lowStream, publishing, [this, weak, reconnect, publishingFlag](int code, const std::string& message) {
        if (const ConnectionRef owner = weak.lock()) onJoinResult(owner, reconnect, publishingFlag, code, message);
      });
}

void InteractiveEngineImpl::onJoinResult(const ConnectionRef& connection, bool reconnect, bool publishing, int code,
                                         const std::string& message) {
  if (code == 0) return;
  RTC_LOG(LS_ERROR) << "JOIN failed [" << code << "]: " << message;
  if (code == 1002 && publishing) {
    const std::weak_ptr<ChannelSession> weak = connection;
    postToControlQueue([this, weak, reconnect] {
      const ConnectionRef owner = weak.lock();
      if (!owner || !owner->signalingClient || (owner->inChannel.load() != 0) != reconnect) return;
      RTC_LOG(LS_WARNING) << "[" << owner->connectionId << "] " << (reconnect ? "重连" : "入会")
                          << "时推流名额已满,改为不推流入会";
      if (!reconnect) owner->joinedWithoutPublishing.store(1);
      owner->publishStream.store(0);
      unpublishAfterRefusal(owner);
      sendJoinMessage(owner);
    });
    return;
  }
  if (code > 999) {
    const int override = code == 1001 ? ERR_ROOM_FULL : ERR_SIGNALING;
    postToControlQueue([this, connection, code, override, message] {
      leaveConnection(connection, 1, code, message, override);
    });
    return;
  }
  reportConnectionError(connection, ERR_SIGNALING, message);
}

void InteractiveEngineImpl::onSignalingError(const ConnectionRef& connection, int code, const std::string& message) {
  RTC_LOG(LS_ERROR) << "Signaling error [" << code << "]: " << message;
  reportConnectionError(connection, ERR_SIGNALING, message);
}

void InteractiveEngineImpl::onSignalingDisconnected(const ConnectionRef& connection, int code,
                                                    const std::string& reason, bool terminal) {
  RTC_LOG(LS_INFO) << "Signaling disconnected: code=" << code << " reason=" << reason
                   << " terminal=" << (terminal ? 1 : 0);
  if (!terminal) return;
  postToControlQueue([this, connection, code, reason] { leaveConnection(connection, 1, code, reason, 0); });
}

void InteractiveEngineImpl::onSignalingStateChanged(const ConnectionRef& connection, int state,
                                                    const SignalingClient::CloseInfo& info) {
  if (!findChannel(connection->connectionId)) return;
  if (info.code != 0 || info.fatal || info.windowExhausted) {
    const int code = info.code;
    const bool fatal = info.fatal;
    const bool exhausted = info.windowExhausted;
    raiseForConnection(connection, [code, fatal, exhausted](IEngineEventHandler* handler) {
      handler->onQoeSignalingCause(code, fatal, exhausted);
    });
  }
  raiseConnectionStateChanged(connection, state, 0, "");
}

// ---- JOIN_OK. ----

void InteractiveEngineImpl::handleJoinOk(const ConnectionRef& connection, const std::string& text) {
  json message;
  try {
    message = json::parse(text);
  } catch (const json::exception&) {
    return;
  }
  const std::string& id = connection->connectionId;
  const int callType = connection->callType.load();
  const json payload = message.is_object() && message.contains("payload") ? message["payload"] : json::object();
  const json& p = payload.is_object() ? payload : json::object();
  RTC_LOG(LS_INFO) << "JOIN_OK raw payload: " << maskSecrets(payload.dump()).substr(0, 500);
  const std::string role = jsonString(p, "role", "");
  const std::string channelId = jsonString(p, "channelId", connection->channelId);
  const std::string publishUrl = jsonString(p, "publishUrl", "");
  const std::string hostHeader = jsonString(p, "hostHeader", "");
  int maxParticipants;
  try {
    maxParticipants = static_cast<int>(strictNumber(p, "maxParticipants", 0));
  } catch (const json::exception& e) {
    RTC_LOG(LS_ERROR) << "Failed to parse JOIN_OK: " << e.what();
    return;
  }
  RTC_LOG(LS_INFO) << "Join OK: role=" << role << ", channel=" << channelId << ", publishUrl=" << maskSecrets(publishUrl)
                   << ", callType=" << callType << ", maxParticipants=" << maxParticipants;
  if (callType == CALL_TYPE_MESH && maxParticipants > 0 && maxParticipants != kMeshMemberLimit) {
    RTC_LOG(LS_WARNING) << "MESH 人数上限:服务端 " << maxParticipants << ",SDK " << kMeshMemberLimit
                        << " —— 两边配置不一致";
  }
  const bool rejoin = setJoined(connection, true);
  if (rejoin) RTC_LOG(LS_INFO) << "JOIN_OK after a signaling reconnect — refreshing roster and permissions, leaving media in place";

  const auto idle = p.find("idleTimeoutSeconds");
  if (idle != p.end() && idle->is_number() && idle->get<double>() > 0 && connection->signalingClient) {
    const double seconds = idle->get<double>();
    const uint64_t window = static_cast<uint64_t>(std::min(std::max(seconds, 10.0), 3600.0) * 1000);
    connection->signalingClient->setReconnectWindowMs(window);
    RTC_LOG(LS_INFO) << "Signaling reconnect window " << window << "ms (idleTimeoutSeconds=" << seconds << ")";
  }
  if (callType == CALL_TYPE_GROUP) {
    int64_t limit = 0;
    const auto features = p.find("features");
    if (features != p.end() && features->is_object()) limit = integerMember(*features, "publishLimit", 0);
    if (limit < 1) limit = 0;
    connection->publishLimit.store(static_cast<int>(limit));
    RTC_LOG(LS_INFO) << "[" << id << "] 会议推流上限 " << (limit == 0 ? std::string("不限") : std::to_string(limit))
                     << ",JOIN publishing=" << int{connection->joinPublishing.load()}
                     << " 推流开关=" << int{connection->publishStream.load()};
  }
  connection->role = role;
  raiseConnectionStateChanged(connection, CONNECTION_STATE_CONNECTED, 0, "");
  try {
    applyJoinPermissionSnapshot(connection, p.dump());
  } catch (const json::exception& e) {
    RTC_LOG(LS_ERROR) << "Failed to parse JOIN_OK: " << e.what();
    return;
  }

  if (!connection->callSession) {
    connection->callSession = std::make_unique<CallSession>();
    connection->callSession->initialize(channelId, connection->userId, callType);
  }
  connection->callSession->setLocalRole(role);
  if (!publishUrl.empty()) connection->callSession->setPublishUrl(publishUrl);

  std::vector<std::string> oldUsers;
  if (rejoin) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    for (const auto& [user, state] : connection->remoteUsers) oldUsers.push_back(user);
  }
  if (callType == CALL_TYPE_MESH) {
    connection->meshMembers.clear();
    if (!rejoin) connection->meshPeerStates.clear();
    applyTurnCredentials(p);
  }

  const auto participants = p.find("participants");
  const bool rosterGiven = participants != p.end() && participants->is_array();
  std::vector<std::string> newUsers;
  const std::shared_ptr<GroupSessionController> controller = groupControllerOf(connection);
  if (rosterGiven) {
    for (const json& entry : *participants) {
      if (!entry.is_object()) continue;
      const std::string user = jsonString(entry, "userId", "");
      if (user.empty() || user == connection->userId) continue;
      CallSession::Participant record;
      record.userId = user;
      record.role = jsonString(entry, "role", "");
      record.playUrl = jsonString(entry, "playUrl", "");
      record.publishUrl = jsonString(entry, "publishUrl", "");
      record.hostHeader = jsonString(entry, "hostHeader", "");
      const auto low = entry.find("lowStream");
      record.lowStream = low != entry.end() && low->is_boolean() ? (low->get<bool>() ? 1 : 0) : -1;
      record.publishing = jsonPublishing(entry);
      applyRemoteMediaFlags(connection, user, entry);
      if (const std::optional<CallSession::Participant> old = connection->callSession->findParticipant(user)) {
        if ((old->publishing != 0) != (record.publishing != 0)) {
          const bool now = record.publishing != 0;
          raiseForConnection(connection, [user, now](IEngineEventHandler* h) { h->onRemotePublishChanged(user, now); });
        }
      }
      connection->callSession->upsertParticipant(record);
      if (callType == CALL_TYPE_MESH) connection->meshMembers[user] = jsonString(entry, "connectionId", "");
      if (controller) {
        controller->setParticipantLowStream(user, record.lowStream > 0);
        controller->setParticipantPublishing(user, record.publishing != 0);
      }
      RTC_LOG(LS_INFO) << "Existing participant: " << user << ", playUrl=" << maskSecrets(record.playUrl);
      newUsers.push_back(user);
    }
  }

  if (!rejoin && (callType == CALL_TYPE_ONE_TO_ONE || callType == CALL_TYPE_MESH)) {
    if ((!webrtc_ || !webrtc_->initialized) && !initWebRtcForCalls()) {
      RTC_LOG(LS_ERROR) << "Failed to initialize WebRTC";
      reportConnectionError(connection, ERR_INTERNAL, "WebRTC initialization failed");
    }
  }
  if (!rejoin && callType == CALL_TYPE_GROUP) setupGroupSession(connection, publishUrl, hostHeader);
  if (rejoin && callType == CALL_TYPE_GROUP) reevaluatePublishState(connection);

  if (!rejoin) {
    for (const CallSession::Participant& participant : connection->callSession->participants()) {
      if (participant.userId.empty() || participant.userId == connection->userId) continue;
      onRemoteUserJoined(connection, participant.userId);
      announceRemoteMediaFlags(connection, participant.userId);
    }
  } else {
    const std::set<std::string> fresh(newUsers.begin(), newUsers.end());
    const std::set<std::string> known(oldUsers.begin(), oldUsers.end());
    if (rosterGiven || callType != CALL_TYPE_ONE_TO_ONE) {
      for (const std::string& user : oldUsers) {
        if (fresh.count(user) == 0) onRemoteUserLeft(connection, user, USER_LEAVE_UNKNOWN);
      }
    }
    for (const std::string& user : newUsers) {
      if (known.count(user) == 0) {
        if (callType == CALL_TYPE_GROUP) {
          if (const std::optional<CallSession::Participant> record = connection->callSession->findParticipant(user)) {
            addGroupParticipant(connection, *record);
          }
        }
        onRemoteUserJoined(connection, user);
      }
      announceRemoteMediaFlags(connection, user);
    }
  }
  applyConferencePublishBitrate(connection);
  if (!durationTickerRunning()) startDurationTicker();
  if (!rejoin && (callType == CALL_TYPE_ONE_TO_ONE || callType == CALL_TYPE_MESH)) {
    // A screen shared before the join starts feeding the call now.
    applyScreenRouting();
    applyLocalVideo(connection);
    applyLocalAudio(connection);
  }
  if (callType == CALL_TYPE_MESH) {
    if (rejoin) {
      const std::string status = jsonString(p, "joinStatus", "");
      if (status != "REPLACED" && status != "ALREADY_JOINED") {
        RTC_LOG(LS_INFO) << "[Mesh] re-join as a new member (joinStatus=" << status
                         << "), rebuilding every PeerConnection";
        disposeAllPeerHolders();
        connection->meshPeerStates.clear();
      }
    }
    if (webrtc_ && webrtc_->initialized) configureIceServers();
    const std::map<std::string, std::string> members = connection->meshMembers;
    for (const auto& [user, connectionId] : members) {
      if (user != connection->userId) offerToMeshPeer(connection, user);
    }
  }
  announceMediaControl(connection);
  if (!rejoin) {
    const std::string user = connection->userId;
    raiseForConnection(connection, [channelId, user](IEngineEventHandler* h) {
      h->onJoinChannelSuccess(channelId, user, 0);
    });
    if (connection->joinedWithoutPublishing.exchange(0) != 0) {
      raiseForConnection(connection, [](IEngineEventHandler* h) {
        h->onPublishStateChanged(PUBLISH_STATE_IDLE, PUBLISH_REASON_QUOTA_FULL);
      });
    }
  }
}

void InteractiveEngineImpl::setupGroupSession(const ConnectionRef& connection, const std::string& publishUrl,
                                              const std::string& hostHeader) {
  GroupSessionController::Options options;
  const internal::EngineMediaFactories media = internal::engineMediaFactories();
  options.makePublisher = [makeCamera = media.createCamera] { return createWhipGroupPublisher(makeCamera); };
  options.makeSubscriber = media.createGroupSubscriber;
  auto controller = std::make_shared<GroupSessionController>(std::move(options));
  setGroupController(connection, controller);
  controller->setEdgeHost(pullEdge());
  applyRemoteReceiveState(connection);
  refreshStatsTargets();
  wireGroupController(connection, controller);
  controller->setVideoSendingEnabled(shouldPublishVideo(connection));
  controller->setAudioPublishEnabled(mediaOptionsOf(connection).pubA != 0);
  controller->setMicrophoneEnabled(microphoneEnabled_.load());
  // The camera switch: only the connection that carries the local video captures.
  controller->setCameraEnabled(cameraEnabled_.load() && primaryVideoConnection() == connection);
  reevaluatePublishState(connection);
  // A screen shared before the join feeds this conference's publisher from its start.
  applyScreenRouting();
  if (!publishUrl.empty()) {
    const StreamingConfig config = groupPublishConfig(connection, hostHeader);
    if (cameraCapturer_ && cameraCapturer_->isCapturing()) {
      RTC_LOG(LS_INFO) << "Releasing engine camera for the group publisher";
      setEngineCameraRunning(false);
    }
    connection->conferenceBitrateKbps.store(0);
    if (!controller->startPublish(publishUrl, config, localViewWindow_.load())) {
      RTC_LOG(LS_ERROR) << "Failed to start group publishing";
      reportConnectionError(connection, ERR_INTERNAL, "Group publish failed");
    }
  }
  if (connection->callSession) {
    for (const CallSession::Participant& participant : connection->callSession->participants()) {
      if (participant.userId.empty() || participant.userId == connection->userId) continue;
      addGroupParticipant(connection, participant);
    }
  }
}

// ---- Leave. ----

void InteractiveEngineImpl::failConnection(const ConnectionRef& connection, int code, const std::string& message,
                                           int errorOverride) {
  if (errorOverride != 0) {
    raiseConnectionStateChanged(connection, CONNECTION_STATE_FAILED, errorOverride, "");
    reportConnectionError(connection, static_cast<ErrorCode>(errorOverride), message);
    return;
  }
  raiseConnectionStateChanged(connection, CONNECTION_STATE_FAILED, code, "");
  const bool tokenProblem = (code >= 4401 && code <= 4405) || code == 4409;
  reportConnectionError(connection, tokenProblem ? ERR_INVALID_TOKEN : ERR_CONNECTION_LOST,
                        message.empty() ? "websocket closed, code=" + std::to_string(code) : message);
}

void InteractiveEngineImpl::leaveConnection(const ConnectionRef& connection, int mode, int code,
                                            const std::string& message, int errorOverride) {
  const std::string& id = connection->connectionId;
  if (connection->inChannel.load() == 0) {
    if (mode == 1 && connection->forceLeaving.load() == 0) {
      if (connection->signalingClient) connection->signalingClient->disconnect();
      failConnection(connection, code, message, errorOverride);
    } else {
      RTC_LOG(LS_WARNING) << "Not in channel";
    }
    return;
  }
  RTC_LOG(LS_INFO) << "Leaving channel: " << connection->channelId << (mode == 1 ? " (signaling lost)" : "");
  bool otherInChannel = false;
  for (const ConnectionRef& other : channelSessions()) {
    if (other != connection && other->inChannel.load() != 0) otherInChannel = true;
  }
  if (!otherInChannel) {
    stopDurationTicker();
    disposeAllPeerHolders();
  } else if (connection->connectionId == defaultConnectionId_) {
    disposeAllPeerHolders();
  }
  if (const std::shared_ptr<GroupSessionController> controller = groupControllerOf(connection)) {
    setGroupController(connection, nullptr);
    controller->dispose();
    // The camera may pass to another conference, which must then be let to send it.
    for (const ConnectionRef& other : channelSessions()) {
      if (other != connection && other->inChannel.load() != 0) applyLocalVideo(other);
    }
    refreshStatsTargets();
  }
  if (!otherInChannel) {
    if (desktopCapturer_) desktopCapturer_->stop();
    releaseWebRtcContext();
  }
  if (connection->signalingClient) {
    SignalingClient& client = *connection->signalingClient;
    if (mode == 0) {
      // The completion runs on the client's io thread: it only signals.
      auto acknowledged = std::make_shared<std::promise<void>>();
      std::future<void> done = acknowledged->get_future();
      client.sendLeave("CLIENT_LEAVE", [acknowledged](int, const std::string&) {
        try {
          acknowledged->set_value();
        } catch (const std::future_error&) {
        }
      });
      if (done.wait_for(std::chrono::milliseconds(kLeaveAckWaitMs)) != std::future_status::ready) {
        RTC_LOG(LS_WARNING) << "LEAVE not acknowledged within " << kLeaveAckWaitMs
                            << "ms, closing the socket anyway";
      }
    }
    client.disconnect();
  }
  if (!otherInChannel && desktopAudioDevice_) {
    desktopAudioDevice_->stopCapture();
    desktopAudioDevice_->stopPlayout();
  }
  const int64_t duration = connection->durationSeconds.load();
  setJoined(connection, false);
  // The screen stays shared only while another call or conference may still be showing it.
  bool stopSharing = !otherInChannel || !screenCapturing_.load();
  if (!stopSharing) {
    stopSharing = true;
    for (const ConnectionRef& other : channelSessions()) {
      if (other->inChannel.load() == 0) continue;
      const int type = other->callType.load();
      if (type == CALL_TYPE_ONE_TO_ONE || type == CALL_TYPE_MESH || other->connectionId == defaultConnectionId_ ||
          groupControllerOf(other)) {
        stopSharing = false;
      }
    }
  }
  if (stopSharing) postToControlQueue([this] { stopScreenShareStep(1); });
  applyScreenRouting();
  applyLocalVideo(connection);
  connection->renderers.clear();
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    connection->remoteAudioMutes.clear();
    connection->remoteVideoMutes.clear();
  }
  if (connection->callSession) connection->callSession->reset();
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    connection->remoteUsers.clear();
    connection->subscribeStates.clear();
    connection->conferenceBitrateKbps.store(0);
    connection->uplinkState = 0;
    if (!cameraEnabled_.load()) connection->localVideoState = 0;
  }
  connection->meshMembers.clear();
  connection->meshPeerStates.clear();
  connection->roomSync.reset();
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    connection->localStats = StreamStats();
    connection->downlinkStats = StreamStats();
    connection->receiveStats.clear();
    connection->sendStats.clear();
    publishStatsSnapshot(connection);
  }
  if (mode == 1) {
    failConnection(connection, code, message, errorOverride);
  } else {
    raiseConnectionStateChanged(connection, CONNECTION_STATE_DISCONNECTED, 0, "");
    raiseForConnection(connection, [duration](IEngineEventHandler* h) { h->onLeaveChannel(static_cast<int>(duration)); });
  }
  RTC_LOG(LS_INFO) << "[" << id << "] Left channel, duration: " << duration << " seconds";
}

}  // namespace halvo
