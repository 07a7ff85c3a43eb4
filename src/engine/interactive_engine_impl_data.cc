// Application traffic besides media: input events, text messages, cursor updates and byte blocks,
// sent over a peer's data channels (or the room) and handed to the application on arrival.
#include <utility>

#include "engine/interactive_engine_impl.h"
#include "rtc_base/logging.h"

namespace halvo {
namespace {

constexpr size_t kMaxDataBytes = 65536;
constexpr uint8_t kUserDataFrame = 1;

// The bulk data frame: type byte 1 followed by the payload.
int sendBulkFrame(PeerHolder& holder, const uint8_t* data, size_t size) {
  std::vector<uint8_t> frame(size + 1);
  frame[0] = kUserDataFrame;
  if (size > 0) std::copy(data, data + size, frame.begin() + 1);
  return holder.sendBulkData(frame.data(), frame.size());
}

int sendControlChannelMessage(PeerHolder& holder, const std::string& subChannel, const std::string& text) {
  std::string envelope;
  // Text that is not UTF-8 cannot travel in the envelope; nothing goes out.
  if (!buildControlMessage(subChannel, text, &envelope)) return ERR_INVALID_ARGUMENT;
  return holder.sendControlText(envelope);
}

}  // namespace

// ---- Sending. ----

std::shared_ptr<PeerHolder> InteractiveEngineImpl::findPeerHolder(const ConnectionRef& connection,
                                                                  const std::string& userId) {
  if (!connection || connection->callType.load() == CALL_TYPE_GROUP) return nullptr;
  const std::shared_ptr<const StatsTargets> targets = statsTargets_.load();
  if (!targets) return nullptr;
  if (!userId.empty()) {
    for (const std::shared_ptr<PeerHolder>& holder : targets->peerHolders) {
      if (holder && holder->peerId() == userId) return holder;
    }
    return nullptr;
  }
  if (targets->peerHolders.size() != 1) return nullptr;
  return targets->peerHolders.front();
}

std::shared_ptr<PeerHolder> InteractiveEngineImpl::findOpenPeerHolder(const ConnectionRef& connection,
                                                                      const std::string& userId) {
  std::shared_ptr<PeerHolder> holder = findPeerHolder(connection, userId);
  return holder && holder->isControlChannelOpen() ? holder : nullptr;
}

int InteractiveEngineImpl::broadcastData(const std::string& connectionId, const uint8_t* data, size_t size) {
  const std::shared_ptr<const StatsTargets> targets = statsTargets_.load();
  if (!targets || targets->peerHolders.empty()) return ERR_NOT_IN_CHANNEL;
  int first = ERR_OK;
  for (const std::shared_ptr<PeerHolder>& holder : targets->peerHolders) {
    int result = ERR_NOT_IN_CHANNEL;
    if (holder && holder->isControlChannelOpen()) result = sendBulkFrame(*holder, data, size);
    if (result == ERR_OK) continue;
    RTC_LOG(LS_WARNING) << "[" << connectionId << "] Broadcast data to " << (holder ? holder->peerId() : "?")
                        << " failed (" << size << " bytes), rc=" << result;
    if (first == ERR_OK) first = result;
  }
  return first;
}

int InteractiveEngineImpl::sendData(const uint8_t* data, size_t size, const std::string& peerId, bool reliable,
                                    const std::string& connectionId) {
  if (data == nullptr || size == 0) return ERR_INVALID_ARGUMENT;
  if (size > kMaxDataBytes) {
    RTC_LOG(LS_WARNING) << "sendData rejected: " << size << " bytes exceeds the " << kMaxDataBytes
                        << "-byte limit";
    return ERR_INVALID_ARGUMENT;
  }
  const ConnectionRef connection = findChannel(connectionId);
  if (!connection || connection->inChannel.load() == 0) return ERR_NOT_IN_CHANNEL;
  const std::string& id = connection->connectionId;
  if (const std::shared_ptr<PeerHolder> holder = findOpenPeerHolder(connection, peerId)) {
    const int result = sendBulkFrame(*holder, data, size);
    if (result != ERR_OK && result != ERR_DATA_CHANNEL_BUFFER_FULL) {
      RTC_LOG(LS_WARNING) << "[" << id << "] Send data to " << (peerId.empty() ? "peer" : peerId) << " failed ("
                          << size << " bytes, via DataChannel), rc=" << result;
    }
    return result;
  }
  if (connection->callType.load() == CALL_TYPE_GROUP) {
    if (!connection->signalingClient) return ERR_NOT_IN_CHANNEL;
    RTC_LOG(LS_INFO) << "[" << id << "] Send data to " << (peerId.empty() ? "all" : peerId) << " (" << size
                     << " bytes, " << (reliable ? "reliable" : "unreliable") << ", via signaling)";
    return connection->signalingClient->sendMessage(base64Encode(data, size), peerId, nullptr, "bin", reliable);
  }
  if (peerId.empty()) {
    const std::shared_ptr<const StatsTargets> targets = statsTargets_.load();
    if (targets && targets->peerHolders.size() >= 2) return broadcastData(id, data, size);
  }
  RTC_LOG(LS_WARNING) << "[" << id << "] Send data to " << (peerId.empty() ? "peer" : peerId) << " failed ("
                      << size << " bytes): data channel not open";
  return ERR_NOT_IN_CHANNEL;
}

int InteractiveEngineImpl::sendMessage(const std::string& message, const std::string& peerId,
                                       const std::string& connectionId) {
  const ConnectionRef connection = findChannel(connectionId);
  if (!connection || connection->inChannel.load() == 0) return ERR_NOT_IN_CHANNEL;
  const std::string& id = connection->connectionId;
  if (const std::shared_ptr<PeerHolder> holder = findOpenPeerHolder(connection, peerId)) {
    const int result = sendControlChannelMessage(*holder, "user", message);
    if (result != ERR_OK) {
      RTC_LOG(LS_WARNING) << "[" << id << "] Send message to " << (peerId.empty() ? "peer" : peerId)
                          << " failed (via DataChannel), rc=" << result;
    } else {
      RTC_LOG(LS_VERBOSE) << "[" << id << "] Send message to " << (peerId.empty() ? "peer" : peerId)
                          << " (via DataChannel)";
    }
    return result;
  }
  if (connection->signalingClient) {
    RTC_LOG(LS_INFO) << "[" << id << "] Send message to " << (peerId.empty() ? "all" : peerId) << " (via signaling)";
    return connection->signalingClient->sendMessage(message, peerId, nullptr, "user", true);
  }
  return ERR_NOT_IN_CHANNEL;
}

int InteractiveEngineImpl::sendInputEvent(const std::string& peerId, const std::string& payload,
                                          const std::string& connectionId, bool reliable, bool coalesce) {
  const ConnectionRef connection = findChannel(connectionId);
  if (!connection || connection->inChannel.load() == 0) return ERR_NOT_IN_CHANNEL;
  // A call reports "connected" before its channels open: the holder keeps input until then.
  if (const std::shared_ptr<PeerHolder> holder = findPeerHolder(connection, peerId)) {
    return coalesce ? holder->sendCoalescedInput(payload) : holder->sendInput(payload);
  }
  if (connection->callType.load() == CALL_TYPE_GROUP && connection->signalingClient) {
    return connection->signalingClient->sendMessage(payload, peerId, nullptr, "input", reliable);
  }
  return ERR_NOT_IN_CHANNEL;
}

void InteractiveEngineImpl::sendCursorUpdate(const CursorUpdate& update) {
  const ConnectionRef connection = firstJoinedPeerChannel();
  if (!connection || connection->inChannel.load() == 0 || connection->callType.load() == CALL_TYPE_GROUP) return;
  const std::shared_ptr<const StatsTargets> targets = statsTargets_.load();
  if (!targets || targets->peerHolders.size() != 1) return;
  const std::shared_ptr<PeerHolder>& holder = targets->peerHolders.front();
  if (!holder || !holder->isControlChannelOpen()) return;
  sendControlChannelMessage(*holder, "cursor", cursorUpdateText(update));
}

int64_t InteractiveEngineImpl::dataBufferedAmount(const std::string& peerId, const std::string& connectionId) {
  const ConnectionRef connection = findChannel(connectionId);
  if (!connection || connection->inChannel.load() == 0) return -1;
  const std::shared_ptr<PeerHolder> holder = findOpenPeerHolder(connection, peerId);
  return holder ? holder->bulkChannelBufferedAmount() : -1;
}

// ---- Receiving. ----

void InteractiveEngineImpl::onDataChannelMessage(const std::string& peerId, const std::string& text) {
  ControlMessage received = readControlMessage(text);
  const std::string& subChannel = received.subChannel;
  std::string& payload = received.payload;

  if (subChannel == "bin") {
    deliverBase64UserData(peerId, payload);
    return;
  }
  if (subChannel == "input") {
    const std::shared_ptr<const InputEventCallback> callback = inputEventCallback_.load();
    if (!callback) {
      RTC_LOG(LS_WARNING) << "[onDataChannelMessage] No inputEventCallback set! Message dropped.";
      return;
    }
    postToInputQueue([callback, peerId, payload = std::move(payload)] {
      RTC_LOG(LS_VERBOSE) << "[onDataChannelMessage] input from " << peerId << ", len=" << payload.size();
      (*callback)(peerId, payload);
    });
    return;
  }
  const ConnectionRef connection = defaultChannel();
  if (!connection || !hasHandlerFor(connection)) return;
  std::string message = subChannel == "cursor" ? "cursor:" + payload : std::move(payload);
  raiseForConnection(connection, [peerId, message = std::move(message)](IEngineEventHandler* handler) {
    handler->onMessageReceived(peerId, message);
  });
}

// Input events whose sends returned 0 while they waited for the call's control channel, which
// then closed before it opened: the application hears that they never reached the peer.
void InteractiveEngineImpl::onInputDropped(const std::string& peerId, size_t count) {
  reportConnectionError(firstJoinedPeerChannel(), ERR_NOT_IN_CHANNEL,
                        std::to_string(count) + " input events to " + peerId +
                            " dropped: the DataChannel closed before it opened");
}

void InteractiveEngineImpl::onDataChannelBinary(const std::string& peerId, const uint8_t* data, size_t size) {
  if (size == 0 || data == nullptr) return;
  if (data[0] != kUserDataFrame) {
    RTC_LOG(LS_WARNING) << "DataChannel binary frame from " << peerId << " with unknown type " << int{data[0]}
                        << " dropped (" << size << " bytes)";
    return;
  }
  const std::shared_ptr<const DataCallback> callback = dataCallback_.load();
  if (!callback) {
    RTC_LOG(LS_WARNING) << "Binary data from " << peerId << " dropped: no data callback set";
    return;
  }
  postToInputQueue([callback, peerId, bytes = std::vector<uint8_t>(data + 1, data + size)] {
    (*callback)(peerId, bytes);
  });
}

void InteractiveEngineImpl::deliverBase64UserData(const std::string& id, const std::string& text) {
  const std::shared_ptr<const DataCallback> callback = dataCallback_.load();
  if (!callback) {
    RTC_LOG(LS_WARNING) << "Binary data from " << id << " dropped: no data callback set";
    return;
  }
  std::vector<uint8_t> bytes;
  if (!base64DecodeStrict(text, &bytes)) {
    RTC_LOG(LS_WARNING) << "Binary data from " << id << " dropped: malformed base64 (" << text.size() << " chars)";
    return;
  }
  postToInputQueue([callback, id, bytes = std::move(bytes)] { (*callback)(id, bytes); });
}

void InteractiveEngineImpl::onChannelUserMessage(const ConnectionRef& connection, const std::string& userId,
                                                 const std::string& message, const std::string& subChannel) {
  RTC_LOG(LS_VERBOSE) << "Message from " << userId << ": " << message;
  const std::shared_ptr<const InputEventCallback> callback = inputEventCallback_.load();
  if (subChannel == "input") {
    if (!callback) {
      RTC_LOG(LS_WARNING) << "Input event from " << userId << " dropped: no input callback set";
      return;
    }
    postToInputQueue([callback, userId, message] { (*callback)(userId, message); });
    return;
  }
  if (subChannel == "bin") {
    deliverBase64UserData(userId, message);
    return;
  }
  if (!subChannel.empty() && subChannel != "user") {
    RTC_LOG(LS_INFO) << "MESSAGE from " << userId << " on unknown sub-channel '" << subChannel
                     << "'; delivering as user data";
  } else if (subChannel.empty() && callback) {
    try {
      const nlohmann::json value = nlohmann::json::parse(message);
      if (isInputEventJson(value)) {
        std::string line = "Input event via signaling from " + userId + " t=" + value["t"].dump();
        if (value["t"].get<int64_t>() == 1) {
          const double x = value["x"].get<double>();
          const double y = value["y"].get<double>();
          const double w = value["w"].get<double>();
          const double h = value["h"].get<double>();
          line += " mouse=(" + value["x"].dump() + "," + value["y"].dump() + ")" + " ref=(" + value["w"].dump() +
                  "x" + value["h"].dump() + ")" + " norm=(" + std::to_string(w < 1 ? 0.0 : x / w) + "," +
                  std::to_string(h < 1 ? 0.0 : y / h) + ")";
        }
        RTC_LOG(LS_INFO) << line;
        postToInputQueue([callback, userId, message] { (*callback)(userId, message); });
        return;
      }
    } catch (const nlohmann::json::exception&) {
      // Not JSON: user text.
    }
  }
  if (!hasHandlerFor(connection)) return;
  raiseForConnection(connection, [userId, message](IEngineEventHandler* handler) {
    handler->onMessageReceived(userId, message);
  });
}

}  // namespace halvo
