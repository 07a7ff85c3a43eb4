// Statistics: the records of each connection, their snapshots and the getters.
#include <set>
#include <utility>

#include "engine/interactive_engine_impl.h"
#include "engine/network_quality_estimator.h"
#include "rtc_base/logging.h"

namespace halvo {

// Reads the last published snapshot without taking statsMutex_. The local shared_ptr keeps that
// snapshot alive if a newer one is published meanwhile. An unknown connection, or one with nothing
// published yet, gives a default StreamStats.
StreamStats InteractiveEngineImpl::getLocalStats(const std::string& connectionId) {
  const ConnectionRef connection = findChannel(connectionId);
  if (!connection) return StreamStats();
  const std::shared_ptr<const CallStatsSnapshot> snapshot = connection->statsSnapshot.load();
  return snapshot ? snapshot->local : StreamStats();
}

StreamStats InteractiveEngineImpl::getRemoteStats(const std::string& userId,
                                                  const std::string& connectionId) {
  const ConnectionRef connection = findChannel(connectionId);
  if (!connection) return StreamStats();
  const std::shared_ptr<const CallStatsSnapshot> snapshot = connection->statsSnapshot.load();
  if (!snapshot) return StreamStats();
  // A user without a record gives the same default result as an unknown connection, so the caller
  // cannot tell the two apart.
  const auto it = snapshot->remote.find(userId);
  return it == snapshot->remote.end() ? StreamStats() : it->second;
}

// The downlink record is filled by collectConnectionStats from the group controller; onPeerStats
// leaves it as it is.
StreamStats InteractiveEngineImpl::getDownlinkStats(const std::string& connectionId) {
  const ConnectionRef connection = findChannel(connectionId);
  if (!connection) return StreamStats();
  const std::shared_ptr<const CallStatsSnapshot> snapshot = connection->statsSnapshot.load();
  return snapshot ? snapshot->downlink : StreamStats();
}

// Copies the working records into a new object and swaps the pointer, so a getter sees either the
// whole old set or the whole new one. Both callers hold statsMutex_, which guards the records
// being copied, and a new caller has to do the same.
void InteractiveEngineImpl::publishStatsSnapshot(const ConnectionRef& connection) {
  auto snapshot = std::make_shared<CallStatsSnapshot>();
  snapshot->local = connection->localStats;
  snapshot->remote = connection->receiveStats;
  snapshot->downlink = connection->downlinkStats;
  snapshot->sendByPeer = connection->sendStats;
  connection->statsSnapshot.store(std::move(snapshot));
}

void InteractiveEngineImpl::onPeerStats(const std::string& peerId, const StreamStats& receiveStats,
                                        const StreamStats& sendStats) {
  // A peer report names no connection, so it is credited to the first joined peer channel and
  // dropped when there is none.
  const ConnectionRef connection = firstJoinedPeerChannel();
  if (!connection) return;
  std::lock_guard<std::mutex> lock(statsMutex_);
  connection->receiveStats[peerId] = receiveStats;
  // A mesh sends a separate stream to each peer, so the local record is combined from all of them.
  // With peers A, B and C, a report from B replaces only B's entry and the combination is made
  // again from the three. Otherwise the one send record is the local record.
  if (connection->callType.load() == CALL_TYPE_MESH) {
    connection->sendStats[peerId] = sendStats;
    connection->localStats = combinePeerStats(connection->sendStats);
  } else {
    connection->localStats = sendStats;
  }
  publishStatsSnapshot(connection);
}

// Builds a fresh list of where statistics come from and swaps it in, so other methods can walk the
// holders without touching peerHolders_. It has to run again when holders or controllers change,
// or readers keep working with the old list, whose shared pointers also keep the old objects
// alive.
void InteractiveEngineImpl::refreshStatsTargets() {
  auto targets = std::make_shared<StatsTargets>();
  for (const auto& [key, holder] : peerHolders_) {
    if (holder) targets->peerHolders.push_back(holder);
  }
  for (const ConnectionRef& connection : channelSessions()) {
    if (std::shared_ptr<GroupSessionController> controller = groupControllerOf(connection)) {
      // The session's address serves only as a lookup key; the list does not own the session.
      targets->groupControllers[connection.get()] = std::move(controller);
    }
  }
  statsTargets_.store(std::move(targets));
}

// Peer holders are merely asked for their numbers here, while a group controller returns its own
// at once and they are published below. Null holders were left out by refreshStatsTargets, so the
// loop needs no check.
void InteractiveEngineImpl::collectConnectionStats(const ConnectionRef& connection) {
  const std::shared_ptr<const StatsTargets> targets = statsTargets_.load();
  if (!targets) return;
  for (const std::shared_ptr<PeerHolder>& holder : targets->peerHolders) holder->requestStats();
  const auto it = targets->groupControllers.find(connection.get());
  if (it == targets->groupControllers.end()) return;
  // Collected before the lock, so the controller's work does not hold up other users of
  // statsMutex_.
  GroupSessionController::Stats stats = it->second->collectStats();
  std::lock_guard<std::mutex> lock(statsMutex_);
  connection->localStats = std::move(stats.local);
  connection->downlinkStats = std::move(stats.downlink);
  // Users the controller no longer reports keep their last record.
  for (auto& [userId, record] : stats.users) connection->receiveStats[userId] = std::move(record);
  publishStatsSnapshot(connection);
}

// Works out what the connection sends and receives from switches, permissions and subscriptions.
// For an unknown connection, known is left unset and the other fields keep their defaults.
PublishStatus InteractiveEngineImpl::getPublishStatus(const std::string& connectionId) {
  PublishStatus status;
  const ConnectionRef connection = findChannel(connectionId);
  if (!connection) return status;
  status.known = true;

  const std::shared_ptr<GroupSessionController> controller = groupControllerOf(connection);
  std::set<std::string> subscribed;
  if (controller) {
    for (const GroupSessionController::Participant& participant : controller->getParticipants()) {
      if (participant.subscribed) subscribed.insert(participant.userId);
    }
  }

  const bool group = connection->callType.load() == CALL_TYPE_GROUP;
  const bool screenPossible = screenCapturing_.load() && connection->inChannel.load() != 0;
  const bool cameraPossible = cameraActive(connection);
  bool audioCaptured;
  // Desktop sound counts as captured only while a screen is. With a mixed source, a microphone
  // that is off and a running screen capture the result is true; with the microphone as source it
  // would be false.
  switch (audioSourceType_.load()) {
    case AUDIO_SOURCE_LOOPBACK:
      audioCaptured = screenCapturing_.load();
      break;
    case AUDIO_SOURCE_MIXED:
      audioCaptured = microphoneEnabled_.load() || screenCapturing_.load();
      break;
    default:
      audioCaptured = microphoneEnabled_.load();
      break;
  }
  const ChannelMediaOptions options = mediaOptionsOf(connection);
  const bool audioOff = connection->audioOff.load() != 0;
  const bool videoOff = connection->videoOff.load() != 0;

  // Taken only after the helper calls above, so any lock they need is not nested inside this one.
  std::lock_guard<std::mutex> lock(stateMutex_);
  // A group connection does not count as alone, even with no remote users.
  status.alone = !group && connection->remoteUsers.empty() ? 1 : 0;
  // A group sends nothing until its publish state is PUBLISHED; other call types have no such
  // wait.
  if (!group || connection->publishState.load() == PUBLISH_STATE_PUBLISHED) {
    const bool audioAllowed = connection->audioAllowed != 0;
    const bool videoAllowed = connection->videoAllowed != 0;
    const bool publishVideo = connection->publishVideo.load() != 0;
    status.audioPublishing = audioCaptured && connection->publishAudio.load() != 0 && audioAllowed;
    status.videoPublishing = cameraPossible && publishVideo && videoAllowed;
    status.screenPublishing = screenPossible && publishVideo && videoAllowed;
  }
  if (status.videoPublishing) {
    int kbps = 0;
    if (group) {
      kbps = connection->conferenceBitrateKbps.load();
    } else if (connection->callType.load() == CALL_TYPE_MESH) {
      kbps = static_cast<int>(connection->sendBitrateKbps.load());
    }
    // Without a measured rate the target stands in, converted from bits to kilobits per second:
    // 1500000 gives 1500. A target below 1 is first replaced by the default.
    if (kbps <= 0) {
      int bitrate = targetBitrate_.load();
      if (bitrate < 1) bitrate = kDefaultTargetBitrate;
      kbps = bitrate / 1000;
    }
    status.videoBitrateKbps = kbps;
  }
  for (const auto& [userId, user] : connection->remoteUsers) {
    // With a controller, only users it reports as subscribed are counted; without one, all remote
    // users are candidates.
    if (controller && subscribed.count(userId) == 0) continue;
    const auto audioChoice = connection->remoteAudioMutes.find(userId);
    // A choice made for this user beats the automatic setting. The map holds true for muted, so an
    // entry of false receives audio even when autoSubA is 0.
    const bool receivesAudio = !audioOff && (audioChoice != connection->remoteAudioMutes.end()
                                                 ? !audioChoice->second
                                                 : options.autoSubA != 0);
    if (receivesAudio && user.audioEnabled) ++status.remoteAudioCount;
    const auto videoChoice = connection->remoteVideoMutes.find(userId);
    const bool receivesVideo = !videoOff && (videoChoice != connection->remoteVideoMutes.end()
                                                 ? !videoChoice->second
                                                 : options.autoSubV != 0);
    // A user who shows camera and screen together counts once.
    if (receivesVideo && (user.videoEnabled || user.screenSharing)) ++status.remoteVideoCount;
  }
  return status;
}

}  // namespace halvo
