// Media options, publishing decisions, the conference publish bitrate and the state events of a
// connection.
#include <utility>

#include "engine/interactive_engine_impl.h"
#include "rtc_base/logging.h"
#include "streaming/video/frame_crypto.h"

namespace halvo {

// Turns a caller's media options into the flags of a connection, and works out from those flags,
// the capture state and the allowed flags what the connection publishes. An option update runs on
// the control queue and reaches handlers through reevaluatePublishState and setPublishState. The
// setters of connection states share one pattern: compare and store, log, then raise the event, so
// a repeated state stays silent. Permissions and local media states are guarded by stateMutex_,
// while the publish flags are atomics that can be read without it.
int InteractiveEngineImpl::updateChannelMediaOptions(const ChannelMediaOptions& options,
                                                     const std::string& connectionId) {
  const ConnectionRef connection = findChannel(connectionId);
  if (!connection) {
    RTC_LOG(LS_WARNING) << "updateChannelMediaOptions: no such connection: " << connectionId;
    return ERR_NOT_IN_CHANNEL;
  }
  // ERR_OK only says that the update is queued. The task holds its own reference to the connection
  // and its own copy of the options, so neither depends on the caller once this returns.
  postToControlQueue([this, connection, options] { applyMediaOptions(connection, options); });
  return ERR_OK;
}

void InteractiveEngineImpl::applyMediaOptions(const ConnectionRef& connection,
                                              const ChannelMediaOptions& requested) {
  ChannelMediaOptions options = requested;
  // The separate screen track is decided at join.
  options.separateScreenTrack = mediaOptionsOf(connection).separateScreenTrack;
  // Stored before the publish flag is exchanged below: reevaluatePublishState may announce the
  // media state at once, and the announcement reads pubA back through mediaOptionsOf.
  storeMediaOptions(connection, options);
  RTC_LOG(LS_INFO) << "[" << connection->connectionId << "] update media options: pubA="
                   << int{options.pubA} << " pubV=" << int{options.pubV}
                   << " pubStream=" << int{options.pubStream} << " subA=" << int{options.subA}
                   << " subV=" << int{options.subV} << " autoSubA=" << int{options.autoSubA}
                   << " autoSubV=" << int{options.autoSubV};
  connection->publishAudio.store(options.pubA != 0 ? 1 : 0);
  connection->publishVideo.store(options.pubV != 0 ? 1 : 0);
  const uint8_t stream = options.pubStream != 0 ? 1 : 0;
  // The exchange returns the former value, so the state is reevaluated only on a real flip: 1
  // after 1 does nothing, 0 after 1 leads to PUBLISH_STATE_IDLE. publishVideo must already be set
  // here, because the announcement reads it.
  if (connection->publishStream.exchange(stream) != stream) reevaluatePublishState(connection);
  // The receiving flags are inverted: subA = 1 stores audioOff = 0.
  connection->audioOff.store(options.subA != 0 ? 0 : 1);
  connection->videoOff.store(options.subV != 0 ? 0 : 1);
  applyLocalAudio(connection);
  applyLocalVideo(connection);
  applySubscriptions(connection);
}

int InteractiveEngineImpl::switchCamera() {
  RTC_LOG(LS_INFO) << "Switch camera";
  if (!cameraCapturer_) return ERR_NOT_INITIALIZED;
  // A failing code of the capturer goes back unchanged and raises no event. The facing is read
  // only after a successful switch, so handlers get the new one.
  const int result = cameraCapturer_->switchCamera();
  if (result != 0) return result;
  if (hasEngineHandler()) {
    const CameraFacing facing = cameraCapturer_->facing();
    raiseEngineWide([facing](IEngineEventHandler* handler) { handler->onCameraSwitched(facing); });
  }
  return ERR_OK;
}

int InteractiveEngineImpl::setXorKey(const std::string& key) {
  std::string problem;
  // Checked before anything is stored, so a rejected key leaves the current one in place.
  if (!validateXorKey(key, &problem)) {
    RTC_LOG(LS_ERROR) << "setXorKey rejected: " << problem;
    return ERR_INVALID_ARGUMENT;
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    xorKey_ = key;
  }
  RTC_LOG(LS_WARNING) << "xorKey " << (key.empty() ? "cleared" : "set")
                      << " (applies to peers created from now on)";
  return ERR_OK;
}

// Returns a copy made under the lock, so a concurrent setXorKey cannot change the string while it
// is read.
std::string InteractiveEngineImpl::getXorKey() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return xorKey_;
}

void InteractiveEngineImpl::applyConferencePublishBitrate(const ConnectionRef& connection) {
  const std::shared_ptr<GroupSessionController> controller = groupControllerOf(connection);
  if (!controller || connection->callType.load() != CALL_TYPE_GROUP) return;
  int maxBitrate = targetBitrate_.load();
  if (maxBitrate < 1) maxBitrate = kDefaultTargetBitrate;
  // Converts to whole kbps, rounding down but never below 1: 1500000 gives 1500, and 999 gives 1
  // instead of 0.
  const int kbps = std::max(maxBitrate / 1000, 1);
  // The last value handed over is remembered on the connection, so calling this again with an
  // unchanged target does not reach the controller.
  if (connection->conferenceBitrateKbps.exchange(kbps) == kbps) return;
  RTC_LOG(LS_INFO) << "[Conf] publish bitrate -> " << kbps << "kbps (应用设定,会议不按人数分摊)"
                   << " connection=" << connection->connectionId;
  controller->setPublishBitrateKbps(kbps);
}

// Outside group calls an enabled camera that the screen does not replace is active on the
// connection asked about. For group calls the order of channelSessions() decides: if A is joined
// with pubV 0 and B is joined, allowed and has pubV 1, B gets the camera; if neither may publish
// video, A does.
bool InteractiveEngineImpl::cameraActive(const ConnectionRef& connection) {
  if (!cameraEnabled_.load() || screenReplacesCamera()) return false;
  if (connection->callType.load() != CALL_TYPE_GROUP) return true;
  // The camera publishes on one conference only: the first joined one allowed to publish video,
  // else the first joined one with a controller.
  ConnectionRef firstWithController;
  ConnectionRef firstAllowed;
  for (const ConnectionRef& other : channelSessions()) {
    if (other->inChannel.load() == 0 || !groupControllerOf(other)) continue;
    if (!firstWithController) firstWithController = other;
    bool allowed;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      allowed = other->videoAllowed != 0;
    }
    if (allowed && mediaOptionsOf(other).pubV != 0) {
      firstAllowed = other;
      break;
    }
  }
  const ConnectionRef& cameraConnection = firstAllowed ? firstAllowed : firstWithController;
  // With no joined conference that has a controller the choice is null, so an existing connection
  // gets false.
  return cameraConnection == connection;
}

bool InteractiveEngineImpl::audioActive(const ConnectionRef& connection) {
  bool captured;
  // The source type decides which capture counts. With the microphone off and the screen being
  // captured, AUDIO_SOURCE_MIXED still counts as captured, while the default branch does not.
  switch (audioSourceType_.load()) {
    case AUDIO_SOURCE_LOOPBACK:
      captured = screenCapturing_.load();
      break;
    case AUDIO_SOURCE_MIXED:
      captured = microphoneEnabled_.load() || screenCapturing_.load();
      break;
    default:
      captured = microphoneEnabled_.load();
      break;
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  return captured && mediaOptionsOf(connection).pubA != 0 && connection->audioAllowed != 0;
}

bool InteractiveEngineImpl::shouldPublishVideo(const ConnectionRef& connection) {
  // A running screen capture is enough by itself, so cameraActive is asked only when there is
  // none.
  if (!(screenCapturing_.load() || cameraActive(connection))) return false;
  if (connection->publishVideo.load() == 0) return false;
  std::lock_guard<std::mutex> lock(stateMutex_);
  return connection->videoAllowed != 0;
}

// The checks run in order of precedence: publishStream off gives IDLE, and joinPublishing gives
// PUBLISHED without an announcement. After that a connection that is no group call or not yet in
// the channel only has its attempt counted and keeps its state. In a joined group call a
// publishLimit of 0 publishes at once, while a limit of 4 moves to REQUESTED first.
void InteractiveEngineImpl::reevaluatePublishState(const ConnectionRef& connection) {
  if (connection->publishStream.load() == 0) {
    setPublishState(connection, PUBLISH_STATE_IDLE, PUBLISH_REASON_NONE);
    return;
  }
  if (connection->joinPublishing.load() != 0) {
    setPublishState(connection, PUBLISH_STATE_PUBLISHED, PUBLISH_REASON_GRANTED);
    return;
  }
  connection->publishAttempts.fetch_add(1);
  if (connection->callType.load() != CALL_TYPE_GROUP || connection->inChannel.load() == 0) return;
  if (connection->publishLimit.load() <= 0) {
    setPublishState(connection, PUBLISH_STATE_PUBLISHED, PUBLISH_REASON_GRANTED);
  } else {
    setPublishState(connection, PUBLISH_STATE_REQUESTED, PUBLISH_REASON_NONE);
  }
  // Must follow setPublishState, since announceMediaControl attaches its result callback only
  // while the state is REQUESTED.
  announceMediaControl(connection);
}

// Nothing is stored or compared here, so a repeated state is raised again; callers decide what
// counts as a change.
void InteractiveEngineImpl::raiseConnectionStateChanged(const ConnectionRef& connection, int state,
                                                        int reason, const std::string& message) {
  if (!hasHandlerFor(connection)) return;
  raiseForConnection(connection, [state, reason, message](IEngineEventHandler* handler) {
    handler->onConnectionStateChanged(static_cast<ConnectionState>(state), reason, message);
  });
}

void InteractiveEngineImpl::setLocalUplinkState(const ConnectionRef& connection, int state) {
  if (!connection) return;
  {
    // Compare and store form one step under the lock, so of two threads setting the same state
    // only one goes on to raise it. The lock is released before the event is raised.
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (connection->uplinkState == state) return;
    connection->uplinkState = state;
  }
  RTC_LOG(LS_INFO) << "[" << connection->connectionId << "] Local uplink state -> " << state;
  if (!hasHandlerFor(connection)) return;
  raiseForConnection(connection, [state](IEngineEventHandler* handler) {
    handler->onLocalConnectionStateChanged(static_cast<ConnectionState>(state));
  });
}

void InteractiveEngineImpl::setLocalVideoState(const ConnectionRef& connection, int state, int reason) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // State and reason are compared as a pair, so the same state with a new reason is still
    // reported. Both are written under one lock because announceMediaControl reads them together
    // to choose its off reason.
    if (connection->localVideoState == state && connection->localVideoReason == reason) return;
    connection->localVideoState = state;
    connection->localVideoReason = reason;
  }
  RTC_LOG(LS_INFO) << "Local video state -> " << state << " reason=" << reason;
  if (!hasHandlerFor(connection)) return;
  raiseForConnection(connection, [state, reason](IEngineEventHandler* handler) {
    handler->onLocalVideoStateChanged(static_cast<LocalVideoState>(state),
                                      static_cast<LocalVideoStateReason>(reason));
  });
}

void InteractiveEngineImpl::setLocalAudioState(const ConnectionRef& connection, int state, int reason) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (connection->localAudioState == state && connection->localAudioReason == reason) return;
    connection->localAudioState = state;
    connection->localAudioReason = reason;
  }
  if (state == LOCAL_AUDIO_STATE_UNAVAILABLE) {
    RTC_LOG(LS_WARNING) << "Local audio UNAVAILABLE, reason=" << reason;
  } else {
    RTC_LOG(LS_INFO) << "Local audio state -> " << state << " reason=" << reason;
  }
  if (!hasHandlerFor(connection)) return;
  raiseForConnection(connection, [state, reason](IEngineEventHandler* handler) {
    handler->onLocalAudioStateChanged(static_cast<LocalAudioState>(state),
                                      static_cast<LocalAudioStateReason>(reason));
  });
}

void InteractiveEngineImpl::setPublishState(const ConnectionRef& connection, int state, int reason) {
  if (const std::shared_ptr<GroupSessionController> controller = groupControllerOf(connection)) {
    // Comes before the comparison below, so the gate is set again even when the state does not
    // change. Only PUBLISHED opens it; IDLE and REQUESTED keep it closed.
    controller->setSendGateOpen(state == PUBLISH_STATE_PUBLISHED);
  }
  const int old = connection->publishState.exchange(state);
  // Only the state is compared here: a new reason for an unchanged state raises nothing.
  if (old == state) return;
  RTC_LOG(LS_WARNING) << "[" << connection->connectionId << "] 推流状态 " << old << " -> " << state
                      << " reason=" << reason;
  raiseForConnection(connection, [state, reason](IEngineEventHandler* handler) {
    handler->onPublishStateChanged(static_cast<PublishState>(state),
                                   static_cast<PublishStateReason>(reason));
  });
}

}  // namespace halvo
