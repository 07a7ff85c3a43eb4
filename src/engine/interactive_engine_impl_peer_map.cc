// The engine's peer holders: one per remote peer, their configuration from the connection, their
// disposal on the WebRTC signaling thread, their state reports and the 15-second recovery window.
#include <utility>

#include "engine/interactive_engine_impl.h"
#include "rtc_base/logging.h"
#include "rtc_base/platform_thread_types.h"

namespace halvo {
namespace {

constexpr int64_t kRecoveryWindowMs = 15000;
constexpr int kRecoveryWindowSeconds = 15;

const char* peerStateName(int state) {
  static const char* const kNames[] = {"new", "connecting", "connected", "disconnected", "failed", "closed"};
  return state >= 0 && state <= 5 ? kNames[state] : "unknown";
}

}  // namespace

// The listener of one holder: forwards to the engine and adds the holder's identity to its
// state reports, so that reports of a replaced holder can be told apart. Lives exactly as long
// as the holder (it is kept by the holder's deleter).
class InteractiveEngineImpl::HolderListener final : public PeerHolder::Listener {
 public:
  explicit HolderListener(InteractiveEngineImpl* engine) : engine_(engine) {}

  void setIdentity(uint64_t identity) { identity_.store(identity); }

  void onOfferCreated(const std::string& peerId, const std::string& sdp) override {
    engine_->onHolderSdpCreated(peerId, "offer", sdp, identity_.load());
  }
  void onAnswerCreated(const std::string& peerId, const std::string& sdp) override {
    engine_->onHolderSdpCreated(peerId, "answer", sdp, identity_.load());
  }
  void onIceCandidate(const std::string& peerId, const std::string& candidate, const std::string& sdpMid,
                      int sdpMLineIndex) override {
    engine_->onIceCandidate(peerId, candidate, sdpMid, sdpMLineIndex);
  }
  void onRemoteVideoTrack(const std::string& peerId) override { engine_->onRemoteVideoTrack(peerId); }
  void onRemoteAudioTrack(const std::string& peerId) override { engine_->onRemoteAudioTrack(peerId); }
  void onRemoteScreenTrack(const std::string& peerId) override { engine_->onRemoteScreenTrack(peerId); }
  void onRemoteScreenFrame(const std::string& peerId, int width, int height) override {
    engine_->onRemoteScreenFrame(peerId, width, height);
  }
  bool onRemoteVideoFrame(const std::string& peerId, const std::shared_ptr<IVideoFrame>& frame) override {
    return engine_->onRemoteVideoFrame(peerId, frame);
  }
  void onPeerConnectionStateChanged(const std::string& peerId,
                                    webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    InteractiveEngineImpl* const engine = engine_;
    const uint64_t identity = identity_.load();
    engine->postToControlQueue(
        [engine, peerId, state, identity] { engine->onHolderStateChanged(peerId, state, identity); });
  }
  void onDataChannelMessage(const std::string& peerId, const std::string& text) override {
    engine_->onDataChannelMessage(peerId, text);
  }
  void onDataChannelBinary(const std::string& peerId, const uint8_t* data, size_t size) override {
    engine_->onDataChannelBinary(peerId, data, size);
  }
  void onPeerStats(const std::string& peerId, const StreamStats& receiveStats,
                   const StreamStats& sendStats) override {
    engine_->onPeerStats(peerId, receiveStats, sendStats);
  }
  void onInputDropped(const std::string& peerId, size_t count) override { engine_->onInputDropped(peerId, count); }

 private:
  InteractiveEngineImpl* const engine_;
  std::atomic<uint64_t> identity_{0};
};

std::shared_ptr<PeerHolder> InteractiveEngineImpl::peerHolder(const std::string& peerKey) {
  const auto it = peerHolders_.find(peerKey);
  return it == peerHolders_.end() ? nullptr : it->second;
}

std::shared_ptr<PeerHolder> InteractiveEngineImpl::getOrCreatePeerHolder(const std::string& peerKey) {
  if (std::shared_ptr<PeerHolder> existing = peerHolder(peerKey)) return existing;
  if (!webrtc_ || !webrtc_->initialized) {
    RTC_LOG(LS_ERROR) << "Cannot create PeerHolder: WebRTC not initialized";
    return nullptr;
  }
  RTC_LOG(LS_INFO) << "Creating PeerHolder for peer: " << peerKey;
  const ConnectionRef call = firstJoinedPeerChannel();
  const bool mesh = call && call->callType.load() == CALL_TYPE_MESH;
  auto listener = std::make_shared<HolderListener>(this);
  std::shared_ptr<PeerHolder> holder(
      new PeerHolder(peerKey, webrtc_->factory, webrtc_->configuration, webrtc_->cameraTrack,
                     webrtc_->audioTrack, listener.get(), getXorKey(),
                     mesh ? webrtc_->screenTrack : nullptr),
      [listener](PeerHolder* dying) { delete dying; });
  const uint64_t serial = ++lastHolderSerial_;
  listener->setIdentity(serial);
  if (!holder->hasPeerConnection()) {
    RTC_LOG(LS_ERROR) << "Failed to create PeerHolder for " << peerKey;
    return nullptr;
  }

  holder->initVideoSinks();
  if (call) {
    const auto camera = call->renderers.find(peerKey);
    if (camera != call->renderers.end()) holder->setVideoSink(camera->second);
    const auto screen = call->renderers.find(peerKey + "#screen");
    if (screen != call->renderers.end()) holder->setScreenSink(screen->second);
    if (mesh && feedScreenToScreenTrack_.load()) holder->setScreenTrack(webrtc_->screenTrack);
    holder->setVideoSendEnabled(shouldPublishVideo(call));
    holder->setAudioSendEnabled(audioActive(call));
  }
  int maxBitrate = targetBitrate_.load();
  if (maxBitrate <= 0) maxBitrate = kDefaultTargetBitrate;
  int minBitrate;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    minBitrate = videoConfig_.minBitrate;
  }
  holder->setVideoSendCap(maxBitrate, minBitrate, targetFrameRate_.load(), cameraTrackCarriesScreen_, 1.0);

  if (call) {
    const ChannelMediaOptions options = mediaOptionsOf(call);
    bool receiveAudio;
    bool receiveVideo;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      const auto audio = call->remoteAudioMutes.find(peerKey);
      const auto video = call->remoteVideoMutes.find(peerKey);
      receiveAudio = call->audioOff.load() == 0 &&
                     (audio != call->remoteAudioMutes.end() ? !audio->second : options.autoSubA != 0);
      receiveVideo = call->videoOff.load() == 0 &&
                     (video != call->remoteVideoMutes.end() ? !video->second : options.autoSubV != 0);
    }
    holder->setRemoteAudioEnabled(receiveAudio);
    holder->setRemoteVideoEnabled(receiveVideo);
  }
  peerHolders_[peerKey] = holder;
  peerHolderSerials_[peerKey] = serial;
  refreshStatsTargets();
  if (mesh) applyMeshVideoBitratePolicy();
  return holder;
}

void InteractiveEngineImpl::disposePeerHolder(const std::string& peerKey) {
  RTC_LOG(LS_INFO) << "[disposePeerHolder] called for: " << peerKey << " thread=" << rtc::CurrentThreadId();
  if (recovery_.active && recovery_.peerKey == peerKey) clearPeerRecovery("disposed");
  const auto it = peerHolders_.find(peerKey);
  if (it == peerHolders_.end()) {
    RTC_LOG(LS_WARNING) << "[disposePeerHolder] PeerHolder NOT found for: " << peerKey << " (already disposed?)";
    return;
  }
  RTC_LOG(LS_INFO) << "[disposePeerHolder] Found holder, extracting from map";
  std::shared_ptr<PeerHolder> holder = std::move(it->second);
  peerHolders_.erase(it);
  peerHolderSerials_.erase(peerKey);
  refreshStatsTargets();
  RTC_LOG(LS_INFO) << "[disposePeerHolder] Calling dispose() on holder=" << holder.get();
  if (holder) holder->dispose();
  RTC_LOG(LS_INFO) << "[disposePeerHolder] dispose() returned";
  const ConnectionRef call = firstJoinedPeerChannel();
  if (call && call->callType.load() == CALL_TYPE_MESH) applyMeshVideoBitratePolicy();

  rtc::Thread* signaling = webrtc_ && webrtc_->signalingStarted ? webrtc_->signalingThread.get() : nullptr;
  if (signaling == nullptr) {
    RTC_LOG(LS_WARNING) << "[disposePeerHolder] No signaling thread, destroying holder directly";
    holder.reset();
    return;
  }
  RTC_LOG(LS_INFO) << "[disposePeerHolder] Posting destructor to signaling thread" << " sigThread=" << signaling;
  signaling->PostTask([holder = std::move(holder)]() mutable {
    RTC_LOG(LS_INFO) << "PeerHolder destructor task executing on signaling thread";
    holder.reset();
    RTC_LOG(LS_INFO) << "PeerHolder destructor task done";
  });
}

void InteractiveEngineImpl::onPeerConnectionStateChanged(
    const std::string& peerId, webrtc::PeerConnectionInterface::PeerConnectionState state) {
  postToControlQueue([this, peerId, state] { onHolderStateChanged(peerId, state, 0); });
}

void InteractiveEngineImpl::onHolderStateChanged(const std::string& peerKey,
                                                 webrtc::PeerConnectionInterface::PeerConnectionState state,
                                                 uint64_t identity) {
  using State = webrtc::PeerConnectionInterface::PeerConnectionState;
  const int number = static_cast<int>(state);
  const uint64_t stored = peerHolderSerial(peerKey);
  if (identity != 0 && stored != 0 && stored != identity) {
    RTC_LOG(LS_INFO) << "[onPeerConnectionStateChanged] peer=" << peerKey << " state=" << number
                     << " from a replaced PeerHolder, ignored";
    return;
  }
  // A call over the peer server has no holder only while it rings: a report then comes from the
  // holder of a call already ended (its close can be reported after the next offer arrived).
  if (peerServer_ && identity != 0 && stored == 0) {
    RTC_LOG(LS_INFO) << "[onPeerConnectionStateChanged] peer=" << peerKey << " state=" << number
                     << " from a disposed PeerHolder, ignored";
    return;
  }
  if (peerServer_) {
    onCallPeerState(peerKey, state, identity);
    return;
  }
  RTC_LOG(LS_INFO) << "[onPeerConnectionStateChanged] peer=" << peerKey << " state=" << peerStateName(number)
                   << " thread=" << rtc::CurrentThreadId();
  const ConnectionRef call = firstJoinedPeerChannel();
  const int type = call ? call->callType.load() : CALL_TYPE_ONE_TO_ONE;
  // A MESH connection's member states belong to its mesh call handling.
  if (type == CALL_TYPE_MESH) {
    onMeshPeerConnectionState(call, peerKey, number);
    return;
  }
  if (type == CALL_TYPE_ONE_TO_ONE) {
    switch (state) {
      case State::kConnecting:
        setLocalUplinkState(call, CONNECTION_STATE_CONNECTING);
        break;
      case State::kConnected:
        clearPeerRecovery("connected");
        setLocalUplinkState(call, CONNECTION_STATE_CONNECTED);
        break;
      case State::kDisconnected:
        startPeerRecovery(peerKey, identity);
        setLocalUplinkState(call, CONNECTION_STATE_RECONNECTING);
        break;
      case State::kFailed:
        clearPeerRecovery("failed");
        setLocalUplinkState(call, CONNECTION_STATE_FAILED);
        break;
      case State::kClosed:
        clearPeerRecovery("closed");
        setLocalUplinkState(call, CONNECTION_STATE_DISCONNECTED);
        break;
      default:
        break;
    }
  }
  if (state == State::kFailed) {
    RTC_LOG(LS_INFO) << "[onPeerConnectionStateChanged] State is " << "failed" << ", calling disposePeerHolder";
    disposePeerHolder(peerKey);
    reportEngineError(static_cast<ErrorCode>(400), "Peer connection failed for " + peerKey);
  }
}

uint64_t InteractiveEngineImpl::peerHolderSerial(const std::string& peerKey) {
  const auto it = peerHolderSerials_.find(peerKey);
  return it == peerHolderSerials_.end() ? 0 : it->second;
}

void InteractiveEngineImpl::startPeerRecovery(const std::string& peerKey, uint64_t identity) {
  if (recovery_.active && recovery_.peerKey == peerKey && recovery_.holder == identity) return;
  recovery_.active = true;
  recovery_.peerKey = peerKey;
  recovery_.holder = identity;
  const uint64_t generation = ++recovery_.generation;
  RTC_LOG(LS_WARNING) << "[peer-recover] peer=" << peerKey << " disconnected, waiting up to "
                      << kRecoveryWindowSeconds << "s to recover";
  postControlDelayed([this, generation] { onPeerRecoveryDeadline(generation); }, kRecoveryWindowMs);
}

void InteractiveEngineImpl::clearPeerRecovery(const std::string& reason) {
  if (!recovery_.active) return;
  RTC_LOG(LS_WARNING) << "[peer-recover] peer=" << recovery_.peerKey << " deadline cleared (" << reason << ")";
  recovery_.active = false;
  recovery_.peerKey.clear();
  recovery_.holder = 0;
  ++recovery_.generation;
}

void InteractiveEngineImpl::onPeerRecoveryDeadline(uint64_t generation) {
  if (!recovery_.active || recovery_.generation != generation) return;
  const std::string peerKey = recovery_.peerKey;
  const uint64_t identity = recovery_.holder;
  clearPeerRecovery("timeout");
  const std::shared_ptr<PeerHolder> holder = peerHolder(peerKey);
  if (!holder || (identity != 0 && peerHolderSerial(peerKey) != identity)) {
    RTC_LOG(LS_WARNING) << "[peer-recover] peer=" << peerKey << " already replaced/disposed, ignore timeout";
    return;
  }
  RTC_LOG(LS_WARNING) << "[peer-recover] peer=" << peerKey << " not recovered in " << kRecoveryWindowSeconds
                      << "s, treating as failed";
  const std::string message = "Peer connection not recovered in 15s for " + peerKey;
  if (peerServer_) {
    if (peerCall_.peerId == -1 || peerKey != std::to_string(peerCall_.peerId)) return;
    reportCallState(peerKey, CONNECTION_STATE_FAILED);
    reportEngineError(static_cast<ErrorCode>(400), message);
    endPeerCall(USER_LEAVE_QUIT);
    return;
  }
  const ConnectionRef call = firstJoinedPeerChannel();
  if (call && call->callType.load() == CALL_TYPE_ONE_TO_ONE) setLocalUplinkState(call, CONNECTION_STATE_FAILED);
  disposePeerHolder(peerKey);
  reportEngineError(static_cast<ErrorCode>(400), message);
}

}  // namespace halvo
