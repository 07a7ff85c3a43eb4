// One-to-one calls through the peer server: call, ring, answer, hang up, and the P2P messages
// that carry offer, answer and ICE between the two engines.
#include <chrono>
#include <utility>

#include "engine/interactive_engine_impl.h"
#include "rtc_base/helpers.h"
#include "rtc_base/logging.h"

namespace halvo {
namespace {

constexpr size_t kMaxSessionIdBytes = 128;
// Bounds what a caller can make this side store while the call is still ringing.
constexpr size_t kMaxBufferedIce = 128;
constexpr int64_t kOfferLifetimeNs = 30'000'000'000;
constexpr size_t kSessionIdChars = 32;
// 64 characters. rtc::CreateRandomString refuses a table whose size does not divide 256 evenly, so
// adding or removing a character would leave the session id empty.
constexpr char kSessionIdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLoggedCandidateBytes = 120;

// Compact, keys in ascending order (the JSON object type keeps them sorted), UTF-8 unescaped.
std::string p2pText(const nlohmann::json& message) {
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A member read with the P2P defaults; a member of another JSON type throws type_error.
std::string textMember(const nlohmann::json& message, const char* key, const char* fallback) {
  const auto it = message.find(key);
  return it == message.end() ? std::string(fallback) : it->get<std::string>();
}

int intMember(const nlohmann::json& message, const char* key, int fallback) {
  const auto it = message.find(key);
  if (it == message.end()) return fallback;
  // get<int>() would turn true into 1, so booleans have to be rejected explicitly. The exception
  // takes the same path as the library's own type errors.
  if (!it->is_number()) throw nlohmann::json::type_error::create(302, std::string(key) + " is not a number", &*it);
  return it->get<int>();
}

// The peer id a peer key names; -1 for anything but a decimal number.
int peerIdOfKey(const std::string& key) {
  if (key.empty() || key.size() > 10) return -1;
  // At most ten digits fit easily into 64 bits, so the sum cannot overflow before the range check:
  // "2147483648" gives -1.
  int64_t value = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value > INT32_MAX ? -1 : static_cast<int>(value);
}

// A steady clock, so changing the system time neither ages nor renews a waiting offer.
int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The clock set here serves both callNowNs and postControlDelayed, so time and delays stay in
// step. A null clock brings back the steady clock and the control executor.
void InteractiveEngineImpl::setCallClock(std::shared_ptr<CallClock> clock) { callClock_.store(std::move(clock)); }

int64_t InteractiveEngineImpl::callNowNs() {
  if (const std::shared_ptr<CallClock> clock = callClock_.load()) return clock->nowNs();
  return steadyNowNs();
}

// With neither a clock nor an executor the task is dropped without running.
void InteractiveEngineImpl::postControlDelayed(std::function<void()> task, int64_t delayMs) {
  if (const std::shared_ptr<CallClock> clock = callClock_.load()) {
    clock->postDelayed(std::move(task), delayMs);
    return;
  }
  if (const std::shared_ptr<internal::Executor> executor = controlExecutor_.load()) {
    executor->postDelayed(std::move(task), static_cast<int>(delayMs));
  }
}

// ERR_OK means queued, not connected. A later failure reaches the application through
// reportConnectionError.
int InteractiveEngineImpl::callPeer(int peerId, const ChannelMediaOptions& options) {
  postToControlQueue([this, peerId, options] { startPeerCall(peerId, options); });
  return ERR_OK;
}

// Negative ids are refused because -1 marks "no call" in peerCall_.
int InteractiveEngineImpl::answerPeerCall(int peerId, bool accept) {
  if (peerId < 0) return ERR_INVALID_ARGUMENT;
  postToControlQueue([this, peerId, accept] { acceptOfferTask(peerId, accept); });
  return ERR_OK;
}

int InteractiveEngineImpl::hangupPeer() {
  postToControlQueue([this] { endPeerCall(USER_LEAVE_QUIT); });
  return ERR_OK;
}

// Claims the single call slot, prepares WebRTC and the local media, and starts the offer. The
// finished description comes back through onOfferCreated and leaves through sendCallMessage, which
// checks it against the peer claimed here.
void InteractiveEngineImpl::startPeerCall(int peerId, const ChannelMediaOptions& options) {
  const ConnectionRef connection = defaultChannel();
  if (!peerServer_ || !peerServer_->isSignedIn()) {
    RTC_LOG(LS_ERROR) << "Not connected to PeerServer";
    reportConnectionError(connection, ERR_NOT_IN_CHANNEL, "Not connected to PeerServer");
    return;
  }
  // An incoming offer that has not been answered yet occupies the slot too.
  if (peerCall_.peerId != -1) {
    RTC_LOG(LS_WARNING) << "Already in a peer call with " << peerCall_.peerId;
    return;
  }
  RTC_LOG(LS_INFO) << "Calling peer " << peerId;
  if (connection) {
    storeMediaOptions(connection, options);
    connection->publishAudio.store(options.pubA != 0 ? 1 : 0);
    connection->publishVideo.store(options.pubV != 0 ? 1 : 0);
    // The flags are inverted: subscribing to audio (subA 1) stores 0 in audioOff.
    connection->audioOff.store(options.subA != 0 ? 0 : 1);
    connection->videoOff.store(options.subV != 0 ? 0 : 1);
    connection->remoteVideoReceiveState = ReceiveState();
    connection->remoteAudioReceiveState = ReceiveState();
  }
  // Has to be set before the offer goes out, as sendCallMessage drops messages for any other peer.
  // The fresh session id lets both ends tell this call from an earlier one between the same peers.
  peerCall_.peerId = peerId;
  peerCall_.sessionId.clear();
  rtc::CreateRandomString(kSessionIdChars, kSessionIdAlphabet, &peerCall_.sessionId);

  // Comes before the check so that a context dropped here is built again below.
  dropContextOfOtherSourceType();
  if (!webrtc_ || !webrtc_->initialized) {
    if (!initWebRtcForCalls()) {
      RTC_LOG(LS_ERROR) << "Failed to initialize WebRTC for peer call";
      // Frees the slot again; otherwise later calls would be turned away as already in a call.
      peerCall_.peerId = -1;
      reportConnectionError(connection, ERR_INTERNAL, "Failed to initialize WebRTC for peer call");
      return;
    }
  }
  if (connection) {
    applyLocalVideo(connection);
    applyLocalAudio(connection);
  }
  const std::shared_ptr<PeerHolder> holder = getOrCreatePeerHolder(std::to_string(peerId));
  if (!holder) {
    RTC_LOG(LS_ERROR) << "Failed to create PeerHolder";
    peerCall_.peerId = -1;
    reportConnectionError(connection, ERR_INTERNAL, "Failed to create PeerHolder");
    return;
  }
  holder->createOffer();
  if (connection) beginCallConnection(connection);
  applyScreenRouting();
}

void InteractiveEngineImpl::beginCallConnection(const ConnectionRef& connection) {
  // A call has no room join, but its statistics, remote media checks and duration run on the
  // same ticker as a channel's: it starts with the call as it would with the join.
  connection->durationSeconds.store(0);
  // durationClock_ is read under tickerMutex_. Without one, the join time comes from the steady
  // clock in milliseconds.
  int64_t joinMs;
  {
    std::lock_guard<std::mutex> lock(tickerMutex_);
    joinMs = durationClock_ ? durationClock_->nowMs()
                            : std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
  }
  {
    // The default connection is reused from call to call, so what the previous call left behind
    // must go before the ticker looks at it.
    std::lock_guard<std::mutex> lock(stateMutex_);
    connection->remoteUsers.clear();
    connection->joinTimeMs = joinMs;
    connection->firstVideoPublished = false;
    connection->firstAudioPublished = false;
    connection->audioProgressSinceMs = 0;
    connection->silenceSinceMs = 0;
  }
  {
    // Publishing the snapshot under the same lock replaces the old call's figures together with
    // the cleared tables. stateMutex_ has been released by now, so the two locks are not nested.
    std::lock_guard<std::mutex> lock(statsMutex_);
    connection->receiveStats.clear();
    connection->sendStats.clear();
    connection->localStats = StreamStats();
    publishStatsSnapshot(connection);
  }
  setJoined(connection, true);
  // The ticker is shared with the channels and may already be running for one of them.
  if (!durationTickerRunning()) startDurationTicker();
}

// Handles one message of the offer, answer, ice and bye exchange. A malformed message, or a member
// of the wrong type, throws to the single handler at the end, where it is logged and dropped.
void InteractiveEngineImpl::onPeerServerMessage(int peerId, const std::string& text) {
  RTC_LOG(LS_INFO) << "PeerServer message from peerId=" << peerId << " len=" << text.size();
  try {
    const nlohmann::json message = nlohmann::json::parse(text);
    if (!message.is_object()) {
      throw nlohmann::json::type_error::create(302, "P2P message is not a JSON object", &message);
    }
    const std::string type = textMember(message, "type", "");
    const std::string sessionId = textMember(message, "session_id", "");
    // Applies to all message types, because without a session id a message cannot be matched to a
    // call.
    if (sessionId.empty() || sessionId.size() > kMaxSessionIdBytes) return;

    if (type == "offer") {
      // An offer on an idle engine is only stored and reported. Nothing is built for it until
      // acceptOfferTask runs.
      if (peerCall_.peerId == -1) {
        const std::string sdp = textMember(message, "sdp", "");
        // A non-empty pendingOffer is the mark of a ringing call, so an offer without a
        // description must not claim the slot.
        if (sdp.empty()) return;
        peerCall_.peerId = peerId;
        peerCall_.sessionId = sessionId;
        peerCall_.pendingOffer = sdp;
        peerCall_.bufferedIce.clear();
        peerCall_.offerTimeNs = callNowNs();
        if (hasHandlerFor(defaultChannel())) {
          raiseForConnection(defaultChannel(), [peerId](IEngineEventHandler* handler) {
            handler->onIncomingCall(peerId, std::string());
          });
        }
        return;
      }
      // A repeated offer of the current call is ignored; answering it with busy would make the
      // caller hang up.
      if (peerCall_.peerId == peerId && peerCall_.sessionId == sessionId) return;
      // Someone else while a call exists: busy, and the current call is left alone.
      if (peerServer_) {
        // Carries the caller's session id and not the current call's, since the caller matches a
        // bye against its own.
        nlohmann::json busy = {{"reason", "busy"}, {"session_id", sessionId}, {"type", "bye"}};
        peerServer_->sendToPeer(peerId, p2pText(busy));
      }
      return;
    }

    // From here on peer and session must both match, which shuts out late messages of an earlier
    // call with the same peer.
    if (peerCall_.peerId != peerId || peerCall_.sessionId != sessionId) return;
    const std::string key = std::to_string(peerId);
    if (type == "answer") {
      const std::string sdp = textMember(message, "sdp", "");
      RTC_LOG(LS_INFO) << "Received P2P answer from peer " << peerId;
      const std::shared_ptr<PeerHolder> holder = peerHolder(key);
      if (!holder) {
        RTC_LOG(LS_WARNING) << "No PeerHolder for peer " << peerId;
        return;
      }
      holder->setRemoteDescription(sdp, "answer");
      applyMeshVideoBitratePolicy();
    } else if (type == "ice") {
      // While the call rings there is no holder for it to give candidates to. They are kept as raw
      // text for acceptOfferTask to parse, and beyond 128 further ones are dropped.
      if (!peerCall_.pendingOffer.empty()) {
        if (peerCall_.bufferedIce.size() < kMaxBufferedIce) peerCall_.bufferedIce.push_back(text);
        return;
      }
      const std::string candidate = textMember(message, "candidate", "");
      const std::string sdpMid = textMember(message, "sdpMid", "0");
      const int sdpMLineIndex = intMember(message, "sdpMLineIndex", 0);
      RTC_LOG(LS_INFO) << "Received P2P ICE from peer " << peerId;
      const std::shared_ptr<PeerHolder> holder = peerHolder(key);
      if (holder && !candidate.empty()) holder->addIceCandidate(candidate, sdpMid, sdpMLineIndex);
    } else if (type == "bye") {
      const auto reason = message.find("reason");
      // Checking the type first keeps an odd reason from throwing, so such a bye still ends the
      // call.
      const bool busy = reason != message.end() && reason->is_string() && reason->get<std::string>() == "busy";
      RTC_LOG(LS_INFO) << "Received BYE from peer " << peerId << (busy ? " (busy)" : "");
      // endPeerCall sends a bye in return. The other side has cleared its call by then and ignores
      // it in the match above, so the two do not answer each other endlessly.
      endPeerCall(busy ? USER_LEAVE_BUSY : USER_LEAVE_QUIT);
    } else {
      RTC_LOG(LS_WARNING) << "Unknown P2P message type: " << type;
    }
  } catch (const nlohmann::json::exception& error) {
    RTC_LOG(LS_ERROR) << "Failed to parse P2P message: " << error.what();
  }
}

// Does nothing unless this peer's offer is still waiting, so a second answer, or one for an
// outgoing call, has no effect.
void InteractiveEngineImpl::acceptOfferTask(int peerId, bool accept) {
  if (peerCall_.peerId != peerId || peerCall_.pendingOffer.empty()) return;
  // The age is checked only when the answer arrives: at exactly 30 seconds the offer is still
  // taken, later it ends like a refusal.
  if (!accept || callNowNs() - peerCall_.offerTimeNs > kOfferLifetimeNs) {
    endPeerCall(USER_LEAVE_QUIT);
    return;
  }
  const std::string offer = std::move(peerCall_.pendingOffer);
  // A moved-from string has no guaranteed content, and pendingOffer must be empty or the call
  // would still count as ringing.
  peerCall_.pendingOffer.clear();
  dropContextOfOtherSourceType();
  if (!webrtc_ || !webrtc_->initialized) {
    if (!initWebRtcForCalls()) {
      endPeerCall(USER_LEAVE_QUIT);
      return;
    }
  }
  const std::shared_ptr<PeerHolder> holder = getOrCreatePeerHolder(std::to_string(peerId));
  if (!holder) {
    endPeerCall(USER_LEAVE_QUIT);
    return;
  }
  // The order is fixed by WebRTC: an answer can be created only once the remote offer is set, and
  // candidates are rejected before there is a remote description.
  holder->setRemoteDescription(offer, "offer");
  holder->createAnswer();
  // Replays the candidates in order of arrival. The try sits inside the loop so that one broken
  // message does not cost the rest.
  for (const std::string& stored : peerCall_.bufferedIce) {
    try {
      const nlohmann::json message = nlohmann::json::parse(stored);
      const std::string candidate = textMember(message, "candidate", "");
      if (candidate.empty()) continue;
      holder->addIceCandidate(candidate, textMember(message, "sdpMid", "0"),
                              intMember(message, "sdpMLineIndex", 0));
    } catch (const nlohmann::json::exception& error) {
      RTC_LOG(LS_ERROR) << "Failed to parse P2P message: " << error.what();
    }
  }
  peerCall_.bufferedIce.clear();
  const ConnectionRef connection = defaultChannel();
  if (connection) beginCallConnection(connection);
  applyScreenRouting();
  if (connection) {
    applyLocalVideo(connection);
    applyLocalAudio(connection);
  }
}

// Ends a call in any stage, ringing included, for both a local hang-up and a remote bye. The bye
// goes out first, as it needs the session id that is cleared next.
void InteractiveEngineImpl::endPeerCall(int reason) {
  if (peerCall_.peerId == -1) {
    RTC_LOG(LS_WARNING) << "No active peer call";
    return;
  }
  const int peerId = peerCall_.peerId;
  RTC_LOG(LS_INFO) << "Hanging up peer " << peerId;
  if (peerServer_ && peerServer_->isSignedIn()) {
    nlohmann::json bye = {{"session_id", peerCall_.sessionId}, {"type", "bye"}};
    peerServer_->sendToPeer(peerId, p2pText(bye));
  }
  // Cleared before the holder is disposed, so a closed state reported during disposal finds no
  // call in onCallPeerState and does not enter here again.
  peerCall_.peerId = -1;
  peerCall_.sessionId.clear();
  peerCall_.pendingOffer.clear();
  peerCall_.bufferedIce.clear();

  const std::string key = std::to_string(peerId);
  const ConnectionRef connection = defaultChannel();
  // The loaded pointer keeps the function alive while it runs, even if another one is stored
  // meanwhile.
  if (const std::shared_ptr<const std::function<void()>> ending = peerCallEnding_.load()) (*ending)();
  if (connection) setJoined(connection, false);
  applyScreenRouting();
  disposePeerHolder(key);
  // Reported once the call no longer routes anything: the handler runs on its own thread and may
  // act on the report at once.
  if (hasHandlerFor(connection)) {
    raiseForConnection(connection, [key, reason](IEngineEventHandler* handler) { handler->onUserLeave(key, reason); });
  }
  bool anyJoined = false;
  for (const ConnectionRef& other : channelSessions()) anyJoined = anyJoined || other->inChannel.load() != 0;
  // A channel that is still joined needs the ticker, so it stops only when none is left.
  if (!anyJoined) stopDurationTicker();
  if (cameraCapturer_) {
    cameraCapturer_->stop();
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    engineCameraRunning_ = false;
  }
  if (desktopAudioDevice_) {
    desktopAudioDevice_->stopCapture();
    desktopAudioDevice_->stopPlayout();
  }
}

// Passes identity 0, which skips the check for a replaced connection.
void InteractiveEngineImpl::onOfferCreated(const std::string& peerId, const std::string& sdp) {
  onHolderSdpCreated(peerId, "offer", sdp, 0);
}

void InteractiveEngineImpl::onAnswerCreated(const std::string& peerId, const std::string& sdp) {
  onHolderSdpCreated(peerId, "answer", sdp, 0);
}

// Moves the description to the control queue before sending. A non-zero identity must still be the
// serial of the peer's holder when the task runs, so a description from a holder replaced in
// between is dropped.
void InteractiveEngineImpl::onHolderSdpCreated(const std::string& peerId, const char* type, const std::string& sdp,
                                               uint64_t identity) {
  RTC_LOG(LS_INFO) << "Sending " << type << " to " << peerId;
  // The task runs later, so it takes its own string instead of the caller's pointer.
  const std::string kind = type;
  postToControlQueue([this, peerId, kind, sdp, identity] {
    if (identity != 0 && peerHolderSerial(peerId) != identity) {
      RTC_LOG(LS_WARNING) << "Dropping the " << kind << " of a replaced PeerConnection with " << peerId;
      return;
    }
    if (kind == "answer") applyMeshVideoBitratePolicy();
    sendCallMessage(peerId, kind, {{"sdp", sdp}});
  });
}

void InteractiveEngineImpl::onIceCandidate(const std::string& peerId, const std::string& candidate,
                                           const std::string& sdpMid, int sdpMLineIndex) {
  RTC_LOG(LS_INFO) << "Sending ICE candidate to " << peerId << " mid=" << sdpMid
                   << " candidate=" << candidate.substr(0, kLoggedCandidateBytes);
  // Queued like the descriptions, so candidates leave in the order in which they were posted
  // behind them. Only the log line is cut, to 120 bytes.
  postToControlQueue([this, peerId, candidate, sdpMid, sdpMLineIndex] {
    sendCallMessage(peerId, "ice",
                    {{"candidate", candidate}, {"sdpMLineIndex", sdpMLineIndex}, {"sdpMid", sdpMid}});
  });
}

// Signed in to the peer server, messages go there and carry the call's session id; otherwise they
// go through the room signaling of the first joined peer channel, which gets none.
void InteractiveEngineImpl::sendCallMessage(const std::string& peerKey, const std::string& type,
                                            nlohmann::json message) {
  if (peerServer_ && peerServer_->isSignedIn()) {
    const int peerId = peerIdOfKey(peerKey);
    // A key that is no number, or a peer other than the current one, drops the message; it does
    // not fall through to the room.
    if (peerId == -1 || peerId != peerCall_.peerId) return;
    message["session_id"] = peerCall_.sessionId;
    message["type"] = type;
    peerServer_->sendToPeer(peerId, p2pText(message));
    return;
  }
  const ConnectionRef connection = firstJoinedPeerChannel();
  if (!connection || !connection->signalingClient) return;
  SignalingClient& room = *connection->signalingClient;
  if (type == "offer") {
    room.sendOffer(peerKey, message.value("sdp", ""));
  } else if (type == "answer") {
    room.sendAnswer(peerKey, message.value("sdp", ""));
  } else {
    room.sendIce(peerKey, message.value("candidate", ""), message.value("sdpMid", ""),
                 message.value("sdpMLineIndex", 0));
  }
}

// Turns the state of the current call's connection into recovery steps and reports; states of
// other peers are ignored.
void InteractiveEngineImpl::onCallPeerState(const std::string& peerKey,
                                            webrtc::PeerConnectionInterface::PeerConnectionState state,
                                            uint64_t identity) {
  if (peerCall_.peerId == -1 || peerKey != std::to_string(peerCall_.peerId)) return;
  using State = webrtc::PeerConnectionInterface::PeerConnectionState;
  switch (state) {
    case State::kConnecting:
      clearPeerRecovery("pc state changed");
      reportCallState(peerKey, CONNECTION_STATE_CONNECTING);
      break;
    case State::kConnected:
      clearPeerRecovery("pc state changed");
      reportCallState(peerKey, CONNECTION_STATE_CONNECTED);
      break;
    // WebRTC can return from disconnected to connected by itself, so the call is kept and recovery
    // started. The other handled states clear that recovery.
    case State::kDisconnected:
      startPeerRecovery(peerKey, identity);
      reportCallState(peerKey, CONNECTION_STATE_RECONNECTING);
      break;
    // Reported before endPeerCall, so the handler is told of the failure ahead of the user's
    // leaving.
    case State::kFailed:
      clearPeerRecovery("pc state changed");
      reportCallState(peerKey, CONNECTION_STATE_FAILED);
      endPeerCall(USER_LEAVE_QUIT);
      break;
    case State::kClosed:
      clearPeerRecovery("pc state changed");
      reportCallState(peerKey, CONNECTION_STATE_DISCONNECTED);
      endPeerCall(USER_LEAVE_QUIT);
      break;
    default:
      break;
  }
}

void InteractiveEngineImpl::reportCallState(const std::string& peerKey, int state) {
  const ConnectionRef connection = defaultChannel();
  setLocalUplinkState(connection, state);
  raiseConnectionStateChanged(connection, state, 0, peerKey);
}

}  // namespace halvo
