// The connection table, its lookups and snapshots, and the channel queries.
#include <utility>

#include "engine/interactive_engine_impl.h"
#include "rtc_base/logging.h"

namespace halvo {

InteractiveEngineImpl::ConnectionRef InteractiveEngineImpl::findChannel(const std::string& connectionId) {
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  const auto it = connections_.find(connectionId.empty() ? defaultConnectionId_ : connectionId);
  return it == connections_.end() ? nullptr : it->second;
}

InteractiveEngineImpl::ConnectionRef InteractiveEngineImpl::ensureChannel(const std::string& connectionId) {
  const std::string& id = connectionId.empty() ? defaultConnectionId_ : connectionId;
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  ConnectionRef& entry = connections_[id];
  if (!entry) entry = std::make_shared<ChannelSession>(id);
  return entry;
}

InteractiveEngineImpl::ConnectionRef InteractiveEngineImpl::defaultChannel() {
  return findChannel(defaultConnectionId_);
}

std::vector<InteractiveEngineImpl::ConnectionRef> InteractiveEngineImpl::channelSessions() {
  std::vector<ConnectionRef> all;
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  all.reserve(connections_.size());
  for (const auto& [id, connection] : connections_) {
    if (connection) all.push_back(connection);
  }
  return all;
}

InteractiveEngineImpl::ConnectionRef InteractiveEngineImpl::firstJoinedPeerChannel() {
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (const auto& [id, connection] : connections_) {
      if (!connection) continue;
      const int type = connection->callType.load();
      if ((type == CALL_TYPE_ONE_TO_ONE || type == CALL_TYPE_MESH) && connection->inChannel.load() != 0) {
        return connection;
      }
    }
  }
  return defaultChannel();
}

bool InteractiveEngineImpl::setJoined(const ConnectionRef& connection, bool joined) {
  // The platform's call-activity hook ("DarizIdavu call in progress") has nothing to do here.
  return connection->inChannel.exchange(joined ? 1 : 0) != 0;
}

ChannelMediaOptions InteractiveEngineImpl::mediaOptionsOf(const ConnectionRef& connection) {
  const std::shared_ptr<const ChannelMediaOptions> options = connection->mediaOptions.load();
  return options ? *options : ChannelMediaOptions();
}

void InteractiveEngineImpl::storeMediaOptions(const ConnectionRef& connection,
                                              const ChannelMediaOptions& options) {
  connection->mediaOptions.store(std::make_shared<const ChannelMediaOptions>(options));
}

bool InteractiveEngineImpl::usesSeparateScreenTrack(const ConnectionRef& connection) {
  return connection && connection->callType.load() == CALL_TYPE_MESH &&
         mediaOptionsOf(connection).separateScreenTrack != 0;
}

bool InteractiveEngineImpl::screenReplacesCamera() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (localVideoSource_ != 1) return false;
  }
  const ConnectionRef call = firstJoinedPeerChannel();
  return !(call && call->inChannel.load() != 0 && usesSeparateScreenTrack(call));
}

void InteractiveEngineImpl::setGroupController(const ConnectionRef& connection,
                                               std::shared_ptr<GroupSessionController> controller) {
  std::lock_guard<std::mutex> lock(connection->controllerMutex);
  connection->groupController = std::move(controller);
}

std::shared_ptr<GroupSessionController> InteractiveEngineImpl::groupControllerOf(
    const ConnectionRef& connection) {
  std::lock_guard<std::mutex> lock(connection->controllerMutex);
  return connection->groupController;
}

void InteractiveEngineImpl::publishIdentity(const ConnectionRef& connection) {
  connection->identity.store(
      std::make_shared<const Identity>(Identity{connection->channelId, connection->userId}));
}

std::string InteractiveEngineImpl::jsonString(const nlohmann::json& payload, const std::string& key,
                                              const std::string& fallback) {
  if (!payload.is_object()) return fallback;
  const auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : fallback;
}

int InteractiveEngineImpl::jsonPublishing(const nlohmann::json& payload) {
  if (!payload.is_object()) return -1;
  const auto it = payload.find("publishing");
  if (it == payload.end() || !it->is_boolean()) return -1;
  return it->get<bool>() ? 1 : 0;
}

std::vector<std::string> InteractiveEngineImpl::connectionIds() {
  std::vector<std::string> ids;
  for (const ConnectionRef& connection : channelSessions()) {
    if (connection->inChannel.load() != 0) ids.push_back(connection->connectionId);
  }
  return ids;
}

bool InteractiveEngineImpl::isInChannel(const std::string& connectionId) {
  const ConnectionRef connection = findChannel(connectionId);
  return connection && connection->inChannel.load() != 0;
}

std::string InteractiveEngineImpl::getChannelId(const std::string& connectionId) {
  const ConnectionRef connection = findChannel(connectionId);
  if (!connection) return {};
  const std::shared_ptr<const Identity> identity = connection->identity.load();
  return identity ? identity->channelId : std::string();
}

std::string InteractiveEngineImpl::getUserId(const std::string& connectionId) {
  const ConnectionRef connection = findChannel(connectionId);
  if (!connection) return {};
  const std::shared_ptr<const Identity> identity = connection->identity.load();
  return identity ? identity->userId : std::string();
}

ChannelMediaOptions InteractiveEngineImpl::getChannelMediaOptions(const std::string& connectionId) {
  const ConnectionRef connection = findChannel(connectionId);
  if (!connection) return ChannelMediaOptions();
  ChannelMediaOptions options = mediaOptionsOf(connection);
  // The live switches, as updateChannelMediaOptions and the room last set them.
  options.pubA = connection->publishAudio.load();
  options.pubV = connection->publishVideo.load();
  options.pubStream = connection->publishStream.load();
  options.subA = connection->audioOff.load() != 0 ? 0 : 1;
  options.subV = connection->videoOff.load() != 0 ? 0 : 1;
  return options;
}

int InteractiveEngineImpl::getPublishState(const std::string& connectionId) {
  const ConnectionRef connection = findChannel(connectionId);
  if (!connection || connection->callType.load() != CALL_TYPE_GROUP || connection->inChannel.load() == 0) {
    return 0;
  }
  return connection->publishState.load();
}

int InteractiveEngineImpl::getConferencePublishLimit(const std::string& connectionId) {
  const ConnectionRef connection = findChannel(connectionId);
  if (!connection || connection->callType.load() != CALL_TYPE_GROUP || connection->inChannel.load() == 0) {
    return 0;
  }
  return connection->publishLimit.load();
}

std::vector<ParticipantInfo> InteractiveEngineImpl::getParticipants(const std::string& connectionId) {
  std::vector<ParticipantInfo> participants;
  const ConnectionRef connection = findChannel(connectionId);
  if (!connection) return participants;
  const std::shared_ptr<GroupSessionController> controller = groupControllerOf(connection);
  if (!controller) return participants;
  for (const GroupSessionController::Participant& participant : controller->getParticipants()) {
    participants.push_back(ParticipantInfo{participant.userId, participant.subscribed, participant.publishing});
  }
  return participants;
}

}  // namespace halvo
