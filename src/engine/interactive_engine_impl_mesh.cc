// Peer connections of MESH rooms and of ONE_TO_ONE rooms: who offers to whom, offer collisions,
// recovery of failed peer connections, remote ICE, and the uplink state over the peers.
#include "engine/interactive_engine_impl.h"
#include "rtc_base/logging.h"

namespace halvo {
namespace {

using nlohmann::json;

constexpr int kPeerConnected = 2;
constexpr int kPeerFailed = 4;
constexpr size_t kLoggedCandidateBytes = 120;

}  // namespace

void InteractiveEngineImpl::offerToMeshPeer(const ConnectionRef& connection, const std::string& peerId) {
  if (peerHolder(peerId)) {
    const auto state = connection->meshPeerStates.find(peerId);
    if (state != connection->meshPeerStates.end() && state->second == kPeerConnected) {
      RTC_LOG(LS_INFO) << "[Mesh] keeping the connected PeerConnection with " << peerId;
      return;
    }
    RTC_LOG(LS_INFO) << "[Mesh] PeerConnection with " << peerId << " is not connected, re-offering";
    disposePeerHolder(peerId);
    connection->meshPeerStates.erase(peerId);
  }
  RTC_LOG(LS_INFO) << "[Mesh] offering to " << peerId;
  if (const std::shared_ptr<PeerHolder> holder = getOrCreatePeerHolder(peerId)) holder->createOffer();
}

void InteractiveEngineImpl::onMeshMemberJoined(const ConnectionRef& connection, const std::string& userId,
                                               const json& payload) {
  const std::string connectionId = jsonString(payload, "connectionId", "");
  const auto known = connection->meshMembers.find(userId);
  const bool wasMember = known != connection->meshMembers.end();
  bool reoffer = false;
  if (wasMember && !connectionId.empty() && connectionId != known->second) {
    RTC_LOG(LS_INFO) << "[Mesh] " << userId << " reconnected signaling (" << known->second << " -> "
                     << connectionId << ")";
    reoffer = true;
  }
  connection->meshMembers[userId] = connectionId;
  if (reoffer) offerToMeshPeer(connection, userId);
  applyRemoteMediaFlags(connection, userId, payload);
  if (!wasMember) {
    RTC_LOG(LS_INFO) << "[Mesh] " << userId << " joined, waiting for their offer";
    onRemoteUserJoined(connection, userId);
  }
  announceRemoteMediaFlags(connection, userId);
}

void InteractiveEngineImpl::onMeshPeerConnectionState(const ConnectionRef& connection, const std::string& peerId,
                                                      int state) {
  const bool member = connection->meshMembers.count(peerId) > 0;
  if (member) connection->meshPeerStates[peerId] = state;
  if (state == kPeerFailed) {
    disposePeerHolder(peerId);
    if (member && connection->inChannel.load() != 0 && connection->userId < peerId) {
      RTC_LOG(LS_WARNING) << "[Mesh] PeerConnection with " << peerId << " failed, re-offering";
      if (const std::shared_ptr<PeerHolder> holder = getOrCreatePeerHolder(peerId)) holder->createOffer();
    } else {
      RTC_LOG(LS_WARNING) << "[Mesh] PeerConnection with " << peerId << " failed, waiting for its offer";
    }
  }
  bool anyConnected = connection->meshPeerStates.empty();
  bool anyConnecting = false;
  for (const auto& [peer, peerState] : connection->meshPeerStates) {
    anyConnected = anyConnected || peerState == kPeerConnected;
    anyConnecting = anyConnecting || peerState == 0 || peerState == 1;
  }
  setLocalUplinkState(connection, anyConnected    ? CONNECTION_STATE_CONNECTED
                                  : anyConnecting ? CONNECTION_STATE_CONNECTING
                                                  : CONNECTION_STATE_RECONNECTING);
}

void InteractiveEngineImpl::onSignalingOffer(const ConnectionRef& connection, const std::string& from,
                                             const std::string& sdp) {
  RTC_LOG(LS_INFO) << "Received offer from: " << from;
  const int callType = connection->callType.load();
  if (callType == CALL_TYPE_GROUP) return;
  if (const std::shared_ptr<PeerHolder> existing = peerHolder(from)) {
    if (callType == CALL_TYPE_MESH) {
      if (existing->hasLocalOffer() && connection->userId < from) {
        RTC_LOG(LS_WARNING) << "[Mesh] offer collision with " << from << ", keeping ours";
        return;
      }
      RTC_LOG(LS_INFO) << "[Mesh] new offer from " << from << ", replacing our PeerConnection";
      disposePeerHolder(from);
      connection->meshPeerStates.erase(from);
    } else {
      if (existing->hasLocalOffer()) {
        RTC_LOG(LS_WARNING) << "Offer collision detected for " << from << ", resetting PeerConnection";
      } else {
        RTC_LOG(LS_INFO) << "New offer from " << from << " while a PeerConnection exists, replacing it";
      }
      disposePeerHolder(from);
    }
  }
  const std::shared_ptr<PeerHolder> holder = getOrCreatePeerHolder(from);
  if (!holder) return;
  holder->setRemoteDescription(sdp, "offer");
  holder->createAnswer();
}

void InteractiveEngineImpl::onSignalingIce(const ConnectionRef& /*connection*/, const std::string& from,
                                           const std::string& payload) {
  RTC_LOG(LS_INFO) << "Received ICE candidate from: " << from;
  const std::shared_ptr<PeerHolder> holder = peerHolder(from);
  if (!holder) {
    RTC_LOG(LS_WARNING) << "No PeerHolder for " << from << ", ignoring ICE candidate";
    return;
  }
  try {
    const json message = json::parse(payload);
    std::string candidate;
    std::string sdpMid = "video";
    int sdpMLineIndex = 0;
    if (message.is_object()) {
      if (message.contains("candidate")) candidate = message["candidate"].get<std::string>();
      if (message.contains("sdpMid")) sdpMid = message["sdpMid"].get<std::string>();
      if (message.contains("sdpMLineIndex")) {
        const json& index = message["sdpMLineIndex"];
        if (index.is_boolean()) {
          sdpMLineIndex = index.get<bool>() ? 1 : 0;
        } else {
          sdpMLineIndex = static_cast<int>(index.get<double>());
        }
      }
    }
    RTC_LOG(LS_INFO) << "ICE candidate: mid=" << sdpMid << " idx=" << sdpMLineIndex
                     << " candidate=" << candidate.substr(0, kLoggedCandidateBytes);
    if (candidate.empty()) {
      RTC_LOG(LS_WARNING) << "Empty ICE candidate from " << from;
      return;
    }
    holder->addIceCandidate(candidate, sdpMid, sdpMLineIndex);
    RTC_LOG(LS_INFO) << "Added remote ICE candidate for " << from;
  } catch (const json::exception& e) {
    RTC_LOG(LS_ERROR) << "Failed to parse ICE candidate JSON: " << e.what();
  }
}

void InteractiveEngineImpl::onReady(const ConnectionRef& connection, const std::string& role,
                                    const std::string& peerId) {
  RTC_LOG(LS_INFO) << "Ready: role=" << role << ", peerId=" << peerId;
  if (!role.empty()) connection->role = role;
  if (webrtc_ && webrtc_->initialized) configureIceServers();
  if (!peerId.empty() && peerId != connection->userId) onRemoteUserJoined(connection, peerId);
  if (connection->callType.load() != CALL_TYPE_ONE_TO_ONE || role != "CALLEE" || peerId.empty()) return;
  const std::shared_ptr<PeerHolder> existing = peerHolder(peerId);
  if (existing && existing->isIceConnected()) {
    RTC_LOG(LS_INFO) << "CALLEE role: keeping the connected PeerConnection with " << peerId
                     << " (READY after signaling reconnect)";
    return;
  }
  RTC_LOG(LS_INFO) << "CALLEE role: creating offer to " << peerId;
  if (const std::shared_ptr<PeerHolder> holder = getOrCreatePeerHolder(peerId)) holder->createOffer();
}

}  // namespace halvo
