// Remote media: what remote users declare about their media, which of it the local user receives,
// and the engine's handling of the tracks and frames that peer holders report.
#include <chrono>
#include <utility>

#include "engine/interactive_engine_impl.h"
#include "engine/engine_utils.h"
#include "rtc_base/logging.h"

namespace halvo {
namespace {

constexpr char kScreenSuffix[] = "#screen";


struct ReceiveChange {
  std::string userId;  // empty: every user without an explicit choice
  bool video = false;
  bool received = false;
};

// Received by the receive rule: the kind is not switched off and the user's explicit choice, or
// else the connection's default, lets it in.
bool receives(bool off, const std::map<std::string, bool>& mutes, const std::string& userId, bool autoSubscribe) {
  if (off) return false;
  const auto it = mutes.find(userId);
  return it != mutes.end() ? !it->second : autoSubscribe;
}

void announceReceiveChanges(ReceiveState& state, bool video, bool all, bool off,
                            const std::map<std::string, bool>& mutes, std::vector<ReceiveChange>* changes) {
  std::map<std::string, bool> fresh;
  for (const auto& [user, muted] : mutes) fresh[user] = !off && !muted;
  if ((state.valid != 0 && all != (state.all != 0)) || (state.valid == 0 && !all)) {
    changes->push_back({std::string(), video, all});
  }
  for (const auto& [user, received] : fresh) {
    const auto old = state.users.find(user);
    const bool before = old != state.users.end() ? old->second : state.all != 0;
    if (before != received) changes->push_back({user, video, received});
  }
  for (const auto& [user, before] : state.users) {
    if (fresh.count(user) != 0) continue;
    if (before != all && all == (state.all != 0)) changes->push_back({user, video, all});
  }
  state.valid = 1;
  state.all = all ? 1 : 0;
  state.users = std::move(fresh);
}

}  // namespace

RemoteUserState& InteractiveEngineImpl::ensureRemoteUser(const ConnectionRef& connection, const std::string& userId) {
  auto [it, inserted] = connection->remoteUsers.try_emplace(userId);
  if (inserted) it->second.createdMs = monotonicNowMs();
  return it->second;
}

int InteractiveEngineImpl::muteRemoteVideoStream(const std::string& userId, bool mute, const std::string& connectionId) {
  const ConnectionRef connection = findChannel(connectionId);
  if (!connection) {
    RTC_LOG(LS_WARNING) << "muteRemoteVideoStream: no such connection: " << connectionId;
    return ERR_NOT_IN_CHANNEL;
  }
  if (!mute && connection->videoOff.load() != 0) {
    RTC_LOG(LS_WARNING) << "[" << connection->connectionId << "] muteRemoteVideoStream(" << userId
                        << ", false): 这条连接以 subscribeRemoteVideo=false 入会(只订阅音频),没有视频轨可开;"
                           "需要中途打开视频请入会时用 autoSubscribeVideo=false 代替";
    return ERR_INVALID_STATE;
  }
  postToControlQueue([this, connection, userId, mute] {
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      const auto it = connection->remoteVideoMutes.find(userId);
      if (it != connection->remoteVideoMutes.end() && it->second == mute) return;
      connection->remoteVideoMutes[userId] = mute;
    }
    RTC_LOG(LS_INFO) << "[" << connection->connectionId << "] Mute remote video for user " << userId << ": "
                     << (mute ? 1 : 0);
    applyRemoteReceiveState(connection);
  });
  return ERR_OK;
}

int InteractiveEngineImpl::muteRemoteAudioStream(const std::string& userId, bool mute, const std::string& connectionId) {
  const ConnectionRef connection = findChannel(connectionId);
  if (!connection) {
    RTC_LOG(LS_WARNING) << "muteRemoteAudioStream: no such connection: " << connectionId;
    return ERR_NOT_IN_CHANNEL;
  }
  if (!mute && connection->audioOff.load() != 0) {
    RTC_LOG(LS_WARNING) << "[" << connection->connectionId << "] muteRemoteAudioStream(" << userId
                        << ", false): 这条连接以 subscribeRemoteAudio=false 入会(只订阅视频),没有音频轨可开;"
                           "需要中途打开音频请入会时用 autoSubscribeAudio=false 代替";
    return ERR_INVALID_STATE;
  }
  postToControlQueue([this, connection, userId, mute] {
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      const auto it = connection->remoteAudioMutes.find(userId);
      if (it != connection->remoteAudioMutes.end() && it->second == mute) return;
      connection->remoteAudioMutes[userId] = mute;
    }
    RTC_LOG(LS_INFO) << "[" << connection->connectionId << "] Mute remote audio for user " << userId << ": "
                     << (mute ? 1 : 0);
    applyRemoteReceiveState(connection);
  });
  return ERR_OK;
}

void InteractiveEngineImpl::applySubscriptions(const ConnectionRef& connection) { applyRemoteReceiveState(connection); }

void InteractiveEngineImpl::applyRemoteReceiveState(const ConnectionRef& connection) {
  if (!connection) return;
  const bool audioOff = connection->audioOff.load() != 0;
  const bool videoOff = connection->videoOff.load() != 0;
  const ChannelMediaOptions options = mediaOptionsOf(connection);
  const bool allAudio = !audioOff && options.autoSubA != 0;
  const bool allVideo = !videoOff && options.autoSubV != 0;
  std::map<std::string, bool> audioMutes;
  std::map<std::string, bool> videoMutes;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    audioMutes = connection->remoteAudioMutes;
    videoMutes = connection->remoteVideoMutes;
  }
  if (const std::shared_ptr<GroupSessionController> controller = groupControllerOf(connection)) {
    controller->setReceiveMedia(!audioOff, !videoOff);
    controller->setDefaultReceiveAudio(allAudio);
    controller->setDefaultReceiveVideo(allVideo);
    if (connection->callSession) {
      for (const CallSession::Participant& participant : connection->callSession->participants()) {
        controller->setParticipantReceive(participant.userId,
                                          receives(audioOff, audioMutes, participant.userId, options.autoSubA != 0),
                                          receives(videoOff, videoMutes, participant.userId, options.autoSubV != 0));
      }
    }
  }
  if (connection == firstJoinedPeerChannel()) {
    for (const auto& [key, holder] : peerHolders_) {
      if (!holder) continue;
      holder->setRemoteAudioEnabled(receives(audioOff, audioMutes, key, options.autoSubA != 0));
      holder->setRemoteVideoEnabled(receives(videoOff, videoMutes, key, options.autoSubV != 0));
    }
  }
  std::vector<ReceiveChange> changes;
  announceReceiveChanges(connection->remoteAudioReceiveState, false, allAudio, audioOff, audioMutes, &changes);
  announceReceiveChanges(connection->remoteVideoReceiveState, true, allVideo, videoOff, videoMutes, &changes);
  if (changes.empty() || !hasHandlerFor(connection)) return;
  raiseForConnection(connection, [changes = std::move(changes)](IEngineEventHandler* handler) {
    for (const ReceiveChange& change : changes) handler->onQoeLocalReceiveChanged(change.userId, change.video, change.received);
  });
}

void InteractiveEngineImpl::onRemoteMediaControl(const ConnectionRef& connection, const std::string& fromUser,
                                                 const std::string& payload) {
  if (!connection || fromUser.empty() || fromUser == connection->userId) return;
  nlohmann::json message;
  try {
    message = nlohmann::json::parse(payload);
  } catch (const nlohmann::json::exception& error) {
    RTC_LOG(LS_ERROR) << "Bad CONTROL payload: " << error.what();
    return;
  }
  bool videoChanged = false;
  bool audioChanged = false;
  bool screenChanged = false;
  bool video = false;
  bool audio = false;
  bool screen = false;
  int videoReason = REMOTE_REASON_REMOTE_STOPPED;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    RemoteUserState& user = ensureRemoteUser(connection, fromUser);
    if (message.contains("video")) {
      video = message["video"].get<bool>();  // another type ends the handling (type_error)
      videoChanged = !user.videoDeclared || video != user.videoEnabled;
      user.videoEnabled = video;
      user.videoDeclared = true;
      if (video) {
        videoReason = REMOTE_REASON_REMOTE_STARTED;
      } else {
        const std::string why = jsonString(message, "videoOffReason", "user");
        videoReason = why == "background"    ? REMOTE_REASON_REMOTE_IN_BACKGROUND
                      : why == "unavailable" ? REMOTE_REASON_REMOTE_UNAVAILABLE
                                             : REMOTE_REASON_REMOTE_STOPPED;
      }
      user.videoReason = videoReason;
    }
    if (message.contains("audio")) {
      audio = message["audio"].get<bool>();
      audioChanged = !user.audioDeclared || audio != user.audioEnabled;
      user.audioEnabled = audio;
      user.audioDeclared = true;
    }
    const std::string source = jsonString(message, "videoSource", "");
    if (!source.empty()) {
      screen = source == "screen" || source == "SCREEN";
      if (screen != user.screenSharing) {
        user.screenSharing = screen;
        screenChanged = true;
      }
    }
  }
  const int publishing = jsonPublishing(message);
  bool publishChanged = false;
  if (connection->callType.load() == CALL_TYPE_GROUP) {
    const std::shared_ptr<GroupSessionController> controller = groupControllerOf(connection);
    const auto low = message.find("lowStream");
    if (low != message.end() && low->is_boolean() && connection->callSession) {
      const bool value = low->get<bool>();
      if (std::optional<CallSession::Participant> participant = connection->callSession->findParticipant(fromUser)) {
        if (participant->lowStream != (value ? 1 : 0)) {
          participant->lowStream = value ? 1 : 0;
          connection->callSession->upsertParticipant(*participant);
        }
      }
      if (controller) controller->setParticipantLowStream(fromUser, value);
    }
    if (publishing >= 0) {
      if (connection->callSession) {
        if (std::optional<CallSession::Participant> participant = connection->callSession->findParticipant(fromUser)) {
          publishChanged = (publishing == 1) != (participant->publishing > 0);
          if (participant->publishing != publishing) {
            participant->publishing = publishing;
            connection->callSession->upsertParticipant(*participant);
          }
        }
      }
      if (controller) controller->setParticipantPublishing(fromUser, publishing == 1);
      if (publishChanged && hasHandlerFor(connection)) {
        const bool value = publishing == 1;
        raiseForConnection(connection, [fromUser, value](IEngineEventHandler* h) { h->onRemotePublishChanged(fromUser, value); });
      }
    }
  }
  RTC_LOG(LS_INFO) << "Remote control from " << fromUser << ": videoChanged=" << videoChanged << " video=" << video
                   << " audioChanged=" << audioChanged << " audio=" << audio << " publishing=" << publishing;
  if (hasHandlerFor(connection)) {
    if (videoChanged) {
      raiseForConnection(connection, [fromUser, video](IEngineEventHandler* h) { h->onRemoteVideoEnabled(fromUser, video); });
    }
    if (audioChanged) {
      raiseForConnection(connection, [fromUser, audio](IEngineEventHandler* h) { h->onRemoteAudioEnabled(fromUser, audio); });
    }
    if (screenChanged) {
      raiseForConnection(connection, [fromUser, screen](IEngineEventHandler* h) {
        h->onRemoteScreenShareStateChanged(fromUser, screen ? SCREEN_SHARE_STATE_SHARING : SCREEN_SHARE_STATE_NONE);
      });
    }
  }
  if (videoChanged && !video) setRemoteVideoState(connection, fromUser, REMOTE_VIDEO_STATE_STOPPED, videoReason);
  if (audioChanged && !audio) setRemoteAudioState(connection, fromUser, REMOTE_AUDIO_STATE_STOPPED, REMOTE_REASON_REMOTE_STOPPED);
  if (videoChanged) applyConferencePublishBitrate(connection);
}

void InteractiveEngineImpl::onRemoteVideoTrack(const std::string& peerId) {
  RTC_LOG(LS_INFO) << "Remote video track ready for " << peerId;
  postToControlQueue([this] { applyRemoteReceiveState(firstJoinedPeerChannel()); });
  const ConnectionRef call = firstJoinedPeerChannel();
  if (!hasHandlerFor(call)) return;
  bool enabled = true;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    const auto it = call->remoteUsers.find(peerId);
    if (it != call->remoteUsers.end() && it->second.videoDeclared) enabled = it->second.videoEnabled;
  }
  raiseForConnection(call, [peerId, enabled](IEngineEventHandler* h) { h->onRemoteVideoEnabled(peerId, enabled); });
}

void InteractiveEngineImpl::onRemoteAudioTrack(const std::string& peerId) {
  RTC_LOG(LS_INFO) << "Remote audio track ready for " << peerId;
  postToControlQueue([this] { applyRemoteReceiveState(firstJoinedPeerChannel()); });
  const ConnectionRef call = firstJoinedPeerChannel();
  if (!hasHandlerFor(call)) return;
  bool enabled = true;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    const auto it = call->remoteUsers.find(peerId);
    if (it != call->remoteUsers.end() && it->second.audioDeclared) enabled = it->second.audioEnabled;
  }
  raiseForConnection(call, [peerId, enabled](IEngineEventHandler* h) { h->onRemoteAudioEnabled(peerId, enabled); });
}

void InteractiveEngineImpl::onRemoteScreenTrack(const std::string& /*peerId*/) {}

void InteractiveEngineImpl::onRemoteScreenFrame(const std::string& peerId, int width, int height) {
  RTC_LOG(LS_INFO) << "[Mesh] first screen-track frame from " << peerId << " " << width << "x" << height;
  const ConnectionRef call = firstJoinedPeerChannel();
  if (!hasHandlerFor(call)) return;
  raiseForConnection(call, [peerId, width, height](IEngineEventHandler* h) {
    h->onFirstRemoteScreenFrame(peerId, width, height);
  });
}

bool InteractiveEngineImpl::onRemoteVideoFrame(const std::string& peerId, const std::shared_ptr<IVideoFrame>& frame) {
  const std::shared_ptr<const RemoteVideoFrameCallback> callback = remoteVideoFrameCallback_.load();
  return callback ? (*callback)(frame, peerId) : true;
}

int InteractiveEngineImpl::clearRemoteVideo(const std::string& userId, const std::string& connectionId) {
  const ConnectionRef connection = findChannel(connectionId);
  if (!connection) {
    RTC_LOG(LS_WARNING) << "clearRemoteVideo: no such connection: " << connectionId;
    return ERR_NOT_IN_CHANNEL;
  }
  if (connection == firstJoinedPeerChannel()) {
    if (const std::shared_ptr<const StatsTargets> targets = statsTargets_.load()) {
      for (const std::shared_ptr<PeerHolder>& holder : targets->peerHolders) {
        if (!holder) continue;
        if (holder->peerId() == userId) holder->setVideoSink(nullptr);
        if (holder->peerId() + kScreenSuffix == userId) holder->setScreenSink(nullptr);
      }
    }
  }
  postToControlQueue([this, connection, userId] {
    RTC_LOG(LS_INFO) << "[" << connection->connectionId << "] Clear remote video for user: " << userId;
    connection->renderers.erase(userId);
    if (const std::shared_ptr<GroupSessionController> controller = groupControllerOf(connection)) {
      controller->setParticipantRenderer(userId, nullptr);
    }
    if (connection == firstJoinedPeerChannel()) {
      if (const std::shared_ptr<PeerHolder> holder = peerHolder(userId)) holder->setVideoSink(nullptr);
    }
    for (const auto& [key, holder] : peerHolders_) {
      if (holder && key + kScreenSuffix == userId) holder->setScreenSink(nullptr);
    }
  });
  return ERR_OK;
}

}  // namespace halvo
