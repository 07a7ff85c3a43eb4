#ifndef TOVRELA_SRC_ENGINE_INTERACTIVE_ENGINE_IMPL_H_
#define TOVRELA_SRC_ENGINE_INTERACTIVE_ENGINE_IMPL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/callback_slot.h"
#include "engine/channel_session.h"
#include "engine/data_channel_codec.h"
#include "engine/engine_webrtc_context.h"
#include "engine/group_session_controller.h"
#include "engine/peer_holder.h"
#include "engine/shared_snapshot.h"
#include "halvo/engine_event_handler.h"
#include "halvo/interactive_engine.h"
#include "halvo/video_encoder_config.h"
#include "platform/desktop/desktop_platform.h"
#include "platform/linux/capture/desktop_capturer.h"
#include "runtime/executor.h"
#include "signaling/pc_server_client.h"
#include "streaming/audio/audio_device_selection.h"
#include "streaming/audio/audio_source.h"

namespace halvo {

// The settings of one screen capture (handed to the desktop capturer).
struct ScreenCaptureOptions {
  int32_t outputWidth = 0;  // with outputHeight at least 1: scale to that size
  int32_t outputHeight = 0;
  int32_t frameRate = 30;
  bool captureCursor = true;
  bool separateCursor = false;
  bool preferDxgi = true;
  int32_t captureMethod = 1;
  int32_t captureRect[4] = {0, 0, 0, 0};  // x, y, width, height of a sub-area; zeros: all
};

// The engine's record of its current one-to-one call over the peer server.
struct PeerCallRecord {
  int peerId = -1;  // -1: no call
  std::string sessionId;
  std::string pendingOffer;
  std::vector<std::string> bufferedIce;  // at most 128 whole "ice" messages
  int64_t offerTimeNs = 0;               // CallClock time of the pending offer
};

// Time of one-to-one calls: the age of a ringing offer and the peer recovery deadline. Tests
// install one they drive; the default is the steady clock with the control queue's delayed tasks.
class CallClock {
 public:
  virtual ~CallClock() = default;
  virtual int64_t nowNs() = 0;
  // Runs `task` on the engine's control queue once `delayMs` have passed on this clock.
  virtual void postDelayed(std::function<void()> task, int64_t delayMs) = 0;
};

// Size and rate of the low stream that group connections publish beside the main one.
struct LowStreamSettings {
  bool enabled = false;
  int width = 0;
  int height = 0;
  int frameRate = 0;
  int kbps = 0;  // 0: default
};

// The one window in which a disconnected peer connection may come back.
struct PeerRecoveryWindow {
  bool active = false;
  std::string peerKey;
  // Identity of the reporting holder: its serial, unique for the engine's life (an address could
  // come back for a later holder).
  uint64_t holder = 0;
  uint64_t generation = 0;
};

// What a room token says: base64 of "vhost|channelName|userId|expire|interactive|hmac".
struct SignalingTokenInfo {
  std::string vhost;
  std::string channelName;
  std::string userId;
  int64_t expiry = 0;
  bool valid = false;
};

// Time as the duration ticker sees it: its clock and its wait between ticks. Tests install one
// they drive.
class DurationClock {
 public:
  virtual ~DurationClock() = default;
  // Monotonic milliseconds.
  virtual int64_t nowMs() = 0;
  // Waits on `wake` (whose mutex `lock` holds) until `intervalMs` passed or `stopped()` holds.
  virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                    int64_t intervalMs, const std::function<bool()>& stopped) = 0;
};

// The library's engine behind IInteractiveEngine.
//
// Threads: public operations run on the caller's thread only for their checks and post the work
// to the control executor "engine_ctrl", which runs every state change of calls, channels and
// media; events reach the application's handlers on "engine_cb"; remote input and received bytes
// on "engine_input"; peer connection observers on the WebRTC signaling thread "ie_sig"; the
// peer-server client's callbacks on its thread "pc_signaling"; the duration ticker on
// "halvo-duration". Shared state is guarded as each member says; no handler is ever called with
// an engine lock held except a handler slot's own mutex.
//
// Room signaling callbacks reach "engine_ctrl" through the dispatcher each connection's
// SignalingClient is given; only a LEAVE completion runs on the client's io thread.
class InteractiveEngineImpl final : public IInteractiveEngine,
                                    public internal::IAudioDeviceSink,
                                    public PeerHolder::Listener {
 public:
  using HandlerSlot = internal::CallbackSlot<IEngineEventHandler>;
  using Event = HandlerSlot::Event;
  using ConnectionRef = std::shared_ptr<ChannelSession>;
  using DataCallback = std::function<void(const std::string& peerId, const std::vector<uint8_t>& bytes)>;
  using InputEventCallback = std::function<void(const std::string& peerId, const std::string& payload)>;

  // Every peer holder of the engine and the group controller of every connection that has one,
  // replaced whole whenever either changes.
  struct StatsTargets {
    std::vector<std::shared_ptr<PeerHolder>> peerHolders;
    std::map<const ChannelSession*, std::shared_ptr<GroupSessionController>> groupControllers;
  };
  using CallStatsSnapshot = ::halvo::CallStatsSnapshot;

  // The current target video figures.
  struct VideoSettings {
    int bitrate = 0;  // bits per second
    int width = 0;
    int height = 0;
    int frameRate = 0;
  };

  static constexpr char kDefaultConnectionId[] = "default";
  static constexpr size_t kMaxDeviceIdBytes = 128;
  static constexpr int kDefaultTargetBitrate = 1200000;
  static constexpr int kStatsStepMs = 250;

  InteractiveEngineImpl();
  ~InteractiveEngineImpl() override;
  InteractiveEngineImpl(const InteractiveEngineImpl&) = delete;
  InteractiveEngineImpl& operator=(const InteractiveEngineImpl&) = delete;

  // IInteractiveEngine.
  int initialize(const EngineConfig& config) override;
  void release() override;
  bool isInitialized() const override { return initialized_.load(); }
  void setEventHandler(IEngineEventHandler* handler) override;
  int joinChannel(const std::string& token, const std::string& channelId, const std::string& userId,
                  int callType, const ChannelMediaOptions& options) override;
  int leaveChannel() override;
  int joinChannelEx(const std::string& connectionId, const std::string& token,
                    const std::string& channelId, const std::string& userId, int callType,
                    const ChannelMediaOptions& options, IEngineEventHandler* handler) override;
  int setEventHandlerEx(const std::string& connectionId, IEngineEventHandler* handler) override;
  int leaveChannelEx(const std::string& connectionId) override;
  std::vector<std::string> connectionIds() override;
  int updateChannelMediaOptions(const ChannelMediaOptions& options,
                                const std::string& connectionId) override;
  std::vector<ParticipantInfo> getParticipants(const std::string& connectionId) override;
  int getPublishState(const std::string& connectionId) override;
  int getConferencePublishLimit(const std::string& connectionId) override;
  ChannelMediaOptions getChannelMediaOptions(const std::string& connectionId) override;
  PublishStatus getPublishStatus(const std::string& connectionId) override;
  bool isInChannel(const std::string& connectionId) override;
  std::string getChannelId(const std::string& connectionId) override;
  std::string getUserId(const std::string& connectionId) override;
  int setupLocalVideo(std::shared_ptr<IVideoRenderer> view) override;
  int setCameraEnabled(bool enabled) override;
  bool isCameraEnabled() const override { return cameraEnabled_.load(); }
  int switchCamera() override;
  int setVideoEncoderConfiguration(const VideoEncoderConfiguration& configuration) override;
  int setupRemoteVideo(const std::string& userId, std::shared_ptr<IVideoRenderer> view,
                       const std::string& connectionId) override;
  int clearRemoteVideo(const std::string& userId, const std::string& connectionId) override;
  int muteRemoteVideoStream(const std::string& userId, bool mute,
                            const std::string& connectionId) override;
  int enableDualStreamMode(bool enabled, int width, int height, int frameRate,
                           int bitrateKbps) override;
  int setRemoteVideoStreamType(const std::string& userId, int streamType,
                               const std::string& connectionId) override;
  int setRemoteDefaultVideoStreamType(int streamType, const std::string& connectionId) override;
  int setMicrophoneEnabled(bool enabled) override;
  bool isMicrophoneEnabled() const override { return microphoneEnabled_.load(); }
  int setXorKey(const std::string& key) override;
  std::string getXorKey() override;
  std::vector<AudioDeviceInfo> getAudioDevices(bool recording) override;
  int muteRemoteAudioStream(const std::string& userId, bool mute,
                            const std::string& connectionId) override;
  int setAudioRoute(bool speaker) override;
  int enableAudioVolumeIndication(int intervalMs) override;
  int startScreenShare(const ScreenShareParameters& parameters) override;
  int stopScreenShare() override;
  bool isScreenCapturing() const override { return screenCapturing_.load(); }
  int sendMessage(const std::string& message, const std::string& peerId,
                  const std::string& connectionId) override;
  int renewToken(const std::string& token, int reserved, const std::string& connectionId) override;
  CaptureGeometry getCaptureGeometry() override;
  void setCaptureFrameCallback(CaptureFrameCallback callback) override;
  void setRemoteVideoFrameCallback(RemoteVideoFrameCallback callback) override;
  StreamStats getLocalStats(const std::string& connectionId) override;
  StreamStats getRemoteStats(const std::string& userId, const std::string& connectionId) override;
  StreamStats getDownlinkStats(const std::string& connectionId) override;
  int connectPeerServer(const std::string& serverUrl, const std::string& clientName,
                        const std::string& apiKey) override;
  int disconnectPeerServer() override;
  int callPeer(int peerId, const ChannelMediaOptions& options) override;
  int hangupPeer() override;

  // Operations of the implementation class that the C interface reaches directly.
  // 1 for an id that is empty, longer than 128 bytes or holds a byte outside [A-Za-z0-9_-].
  int configurePeerServer(const std::string& deviceId);
  int answerPeerCall(int peerId, bool accept);
  int sendData(const uint8_t* data, size_t size, const std::string& peerId, bool reliable,
               const std::string& connectionId);
  // 0 when the payload was sent or waits for the peer's control channel to open; 4 without a route
  // (no call, a closed channel), 105 when too much input waits; on GROUP the signaling result.
  int sendInputEvent(const std::string& peerId, const std::string& payload, const std::string& connectionId,
                     bool reliable, bool coalesce);
  // Bytes queued on the peer's bulk data channel; -1 without a holder or call.
  int64_t dataBufferedAmount(const std::string& peerId, const std::string& connectionId);
  void setDataCallback(DataCallback callback);
  void setInputEventCallback(InputEventCallback callback);
  int startScreenCapture(int screenId, const ScreenCaptureOptions& options);
  int stopScreenCapture(int reason);
  std::vector<ScreenInfo> getAvailableScreens();
  void sendCursorUpdate(const CursorUpdate& update);
  void setAudioSourceType(AudioSourceType type);
  AudioSourceType audioSourceType() const { return audioSourceType_.load(); }
  void setCaptureScreenRect(int x, int y, int width, int height);
  // The window the local view shows in (an X11 window id, 0 for none), where a conference's
  // publisher shows its preview. Any thread.
  void setLocalViewWindow(uintptr_t window) { localViewWindow_.store(window); }
  uintptr_t localViewWindow() const { return localViewWindow_.load(); }
  VideoSettings videoSettings() const;
  LowStreamSettings lowStreamSettings();
  const std::string& defaultConnectionId() const { return defaultConnectionId_; }

  // internal::IAudioDeviceSink.
  int applyPlaybackDevice(const std::string& deviceId) override;
  int applyRecordingDevice(const std::string& deviceId) override;

  // PeerHolder::Listener.
  void onOfferCreated(const std::string& peerId, const std::string& sdp) override;
  void onAnswerCreated(const std::string& peerId, const std::string& sdp) override;
  void onIceCandidate(const std::string& peerId, const std::string& candidate,
                      const std::string& sdpMid, int sdpMLineIndex) override;
  void onRemoteVideoTrack(const std::string& peerId) override;
  void onRemoteAudioTrack(const std::string& peerId) override;
  void onRemoteScreenTrack(const std::string& peerId) override;
  void onRemoteScreenFrame(const std::string& peerId, int width, int height) override;
  bool onRemoteVideoFrame(const std::string& peerId,
                          const std::shared_ptr<IVideoFrame>& frame) override;
  void onPeerConnectionStateChanged(
      const std::string& peerId,
      webrtc::PeerConnectionInterface::PeerConnectionState state) override;
  void onDataChannelMessage(const std::string& peerId, const std::string& text) override;
  void onDataChannelBinary(const std::string& peerId, const uint8_t* data, size_t size) override;
  void onInputDropped(const std::string& peerId, size_t count) override;
  void onPeerStats(const std::string& peerId, const StreamStats& receiveStats,
                   const StreamStats& sendStats) override;

  // ---- Engine internals, shared by the engine's source files and its tests. ----

  // Connections. An empty id means the default connection.
  ConnectionRef findChannel(const std::string& connectionId);
  // Creates the connection (with a fresh call state) when missing.
  ConnectionRef ensureChannel(const std::string& connectionId);
  ConnectionRef defaultChannel();
  // Every connection, in id order.
  std::vector<ConnectionRef> channelSessions();
  // The first joined ONE_TO_ONE or MESH connection in id order, else the default connection.
  ConnectionRef firstJoinedPeerChannel();
  // Exchanges the joined flag; the previous value.
  bool setJoined(const ConnectionRef& connection, bool joined);
  ChannelMediaOptions mediaOptionsOf(const ConnectionRef& connection);
  void storeMediaOptions(const ConnectionRef& connection, const ChannelMediaOptions& options);
  bool usesSeparateScreenTrack(const ConnectionRef& connection);
  // The screen is shared and takes the camera's place in the outgoing video.
  bool screenReplacesCamera();
  void setGroupController(const ConnectionRef& connection,
                          std::shared_ptr<GroupSessionController> controller);
  std::shared_ptr<GroupSessionController> groupControllerOf(const ConnectionRef& connection);
  void publishIdentity(const ConnectionRef& connection);

  // Queues. A missing or stopped executor drops the task.
  void postToControlQueue(std::function<void()> task);
  void postToCallbackQueue(std::function<void()> task);
  // Timed: every 500th event logs the hops between posting and running.
  void postToInputQueue(std::function<void()> task);
  // Runs an int task on "engine_ctrl" and waits for it (`stoppedResult` when it is stopped);
  // inline when there is no control executor.
  int callOnControl(std::function<int()> task, int stoppedResult = ERR_NOT_INITIALIZED);

  // Events: the connection's handler when its slot holds one, else the engine-wide handler.
  void raiseForConnection(const ConnectionRef& connection, Event event);
  // Once to each distinct handler: connections' handlers first, then the engine-wide one.
  void raiseToAllHandlers(Event event);
  void raiseEngineWide(Event event);
  bool hasHandlerFor(const ConnectionRef& connection);
  bool hasEngineHandler() const { return HandlerSlot::handler(*engineSlot_) != nullptr; }
  // Logs the error and raises onError on the connection (or engine-wide without one).
  void reportConnectionError(const ConnectionRef& connection, ErrorCode code, const std::string& message);
  // Logs the error and raises onError to every handler.
  void reportEngineError(ErrorCode code, const std::string& message);

  // Connection state events.
  void raiseConnectionStateChanged(const ConnectionRef& connection, int state, int reason,
                                   const std::string& message);
  void setLocalUplinkState(const ConnectionRef& connection, int state);
  void setLocalVideoState(const ConnectionRef& connection, int state, int reason);
  void setLocalAudioState(const ConnectionRef& connection, int state, int reason);
  void setPublishState(const ConnectionRef& connection, int state, int reason);

  // Publishing decisions.
  bool cameraActive(const ConnectionRef& connection);
  bool audioActive(const ConnectionRef& connection);
  bool shouldPublishVideo(const ConnectionRef& connection);
  // The publish decision at a JOIN_OK: the join's grant, no limit, or a request.
  void reevaluatePublishState(const ConnectionRef& connection);
  // `publishStream` changed while joined: a new decision, with a request under a limit.
  void onPublishSwitchChanged(const ConnectionRef& connection, bool on);
  // The answer to the publish request made at `generation`; ignored once a later decision voided it.
  void onPublishRequestResult(const ConnectionRef& connection, int64_t generation, int code,
                              const std::string& message);
  void applyConferencePublishBitrate(const ConnectionRef& connection);
  // The media options task of updateChannelMediaOptions.
  void applyMediaOptions(const ConnectionRef& connection, const ChannelMediaOptions& options);

  // Statistics.
  std::shared_ptr<const StatsTargets> statsTargets() const { return statsTargets_.load(); }
  void refreshStatsTargets();
  // Statistics mutex held.
  void publishStatsSnapshot(const ConnectionRef& connection);
  void collectConnectionStats(const ConnectionRef& connection);
  void disposeAllPeerHolders();

  // Duration ticker.
  void setDurationClock(std::shared_ptr<DurationClock> clock);
  void startDurationTicker();
  void stopDurationTicker();
  bool durationTickerRunning();
  // The wait between ticks: the volume-indication interval when it lies in 1..1000, else 1000.
  int tickerIntervalMs() const;
  // One tick at `nowMs`; the ticker thread's loop body.
  void durationTick(int64_t nowMs);

  // WebRTC context.
  bool initWebRtcForCalls();
  // Releases a context built for another audio source type while no call or channel uses it, so
  // that the next one is built for the current type.
  void dropContextOfOtherSourceType();
  void configureIceServers();
  void releaseWebRtcContext();
  EngineWebRtcContext* webRtcContext() { return webrtc_.get(); }

  // Room signaling helpers.
  // Asks the routing proxy for the room signaling node of `config`'s route name; true with
  // "ws://<node>/ws/signaling" in `url`.
  static bool resolveSignalingUrl(const EngineConfig& config, std::string* url);
  std::string resolvedSignalingUrl();
  std::string pullEdge();
  void applyTurnCredentials(const nlohmann::json& payload);
  static std::string jsonString(const nlohmann::json& payload, const std::string& key,
                                const std::string& fallback);
  static int jsonPublishing(const nlohmann::json& payload);

  // Channels (on "engine_ctrl" unless said otherwise).
  static SignalingTokenInfo parseSignalingToken(const std::string& token);
  // mode 0: the application leaves; 1: the connection was lost or refused.
  void leaveConnection(const ConnectionRef& connection, int mode, int code, const std::string& message,
                       int errorOverride);
  void failConnection(const ConnectionRef& connection, int code, const std::string& message, int errorOverride);
  void onSignalingConnected(const ConnectionRef& connection);
  void onSignalingError(const ConnectionRef& connection, int code, const std::string& message);
  void onSignalingDisconnected(const ConnectionRef& connection, int code, const std::string& reason, bool terminal);
  void onSignalingStateChanged(const ConnectionRef& connection, int state, const SignalingClient::CloseInfo& info);
  void onJoinResult(const ConnectionRef& connection, bool reconnect, bool publishing, int code,
                    const std::string& message);
  void handleJoinOk(const ConnectionRef& connection, const std::string& text);
  void onSignalingMessage(const ConnectionRef& connection, const std::string& type, const std::string& text);
  void onRemoteUserJoined(const ConnectionRef& connection, const std::string& userId);
  void onRemoteUserLeft(const ConnectionRef& connection, const std::string& userId, int reason);
  void announceRemoteMediaFlags(const ConnectionRef& connection, const std::string& userId);
  // The UserLeaveReason of a LEAVE, BYE or room event "reason".
  static int leaveReasonOf(const std::string& reason);
  void requestRoomSync(const ConnectionRef& connection, bool fresh, int64_t needVer);
  void setupGroupSession(const ConnectionRef& connection, const std::string& publishUrl,
                         const std::string& hostHeader);
  // The controller's callbacks, bound to the connection.
  void wireGroupController(const ConnectionRef& connection, const std::shared_ptr<GroupSessionController>& controller);
  StreamingConfig groupPublishConfig(const ConnectionRef& connection, const std::string& hostHeader);
  // Hands a room participant with a play URL to the connection's group controller.
  void addGroupParticipant(const ConnectionRef& connection, const CallSession::Participant& participant);
  // Whether room input from `userId` may reach the input callback: a current remote member (on
  // ONE_TO_ONE its one peer).
  bool acceptsRoomInputFrom(const ConnectionRef& connection, const std::string& userId);

  // Mesh and room one-to-one calls (on "engine_ctrl").
  void offerToMeshPeer(const ConnectionRef& connection, const std::string& peerId);
  void onMeshMemberJoined(const ConnectionRef& connection, const std::string& userId, const nlohmann::json& payload);
  void onMeshPeerConnectionState(const ConnectionRef& connection, const std::string& peerId, int state);
  void onSignalingOffer(const ConnectionRef& connection, const std::string& from, const std::string& sdp);
  void onSignalingIce(const ConnectionRef& connection, const std::string& from, const std::string& payload);
  void onReady(const ConnectionRef& connection, const std::string& role, const std::string& peerId);

  // Administrative control (on "engine_ctrl").
  static std::pair<int64_t, int64_t> parseAdminRevision(const std::string& revision);
  void handleAdminControl(const ConnectionRef& connection, const std::string& payload);
  void handleForceLeave(const ConnectionRef& connection, const std::string& payload);
  void applyJoinPermissionSnapshot(const ConnectionRef& connection, const std::string& payload);
  void applyPublishPermission(const ConnectionRef& connection, bool audioAllowed, bool videoAllowed,
                              const std::string& reason, bool sendAck, const std::string& commandId);

  // One-to-one calls (on "engine_ctrl").
  void setCallClock(std::shared_ptr<CallClock> clock);
  const PeerCallRecord& peerCall() const { return peerCall_; }
  void onPeerServerMessage(int peerId, const std::string& message);
  // Ends the current one-to-one call: "bye" to the peer while signed in, holder disposed.
  void endPeerCall(int reason);
  // Runs on "engine_ctrl" as a one-to-one call ends, before the call leaves its channel, so that
  // a test can hold the end there. Empty in the product; set it before the end it is for, from
  // any thread: a call may end on its own (the peer's bye, a failed connection) while it is set.
  void setPeerCallEndingHookForTest(std::function<void()> hook) {
    peerCallEnding_.store(hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr);
  }

  // The peer holder map (on "engine_ctrl").
  std::shared_ptr<PeerHolder> getOrCreatePeerHolder(const std::string& peerKey);
  void disposePeerHolder(const std::string& peerKey);
  std::shared_ptr<PeerHolder> peerHolder(const std::string& peerKey);
  // The serial of the holder stored under `peerKey`; 0 without one.
  uint64_t peerHolderSerial(const std::string& peerKey);
  // Sends the offer or answer of the holder with serial `identity` (0: whichever holder the key
  // names), unless that holder has been replaced or disposed meanwhile: its peer would take it for
  // the current connection's.
  void onHolderSdpCreated(const std::string& peerKey, const char* type, const std::string& sdp,
                          uint64_t identity);
  // The state report of the holder with serial `identity` (0: whichever holder the key names).
  void onHolderStateChanged(const std::string& peerKey,
                            webrtc::PeerConnectionInterface::PeerConnectionState state,
                            uint64_t identity);
  const PeerRecoveryWindow& recoveryWindow() const { return recovery_; }
  void startPeerRecovery(const std::string& peerKey, uint64_t identity);
  void clearPeerRecovery(const std::string& reason);
  void onPeerRecoveryDeadline(uint64_t generation);

  // Data and input.
  // The peer's holder whatever its channels' state, then the same only with "remote-control" open.
  std::shared_ptr<PeerHolder> findPeerHolder(const ConnectionRef& connection, const std::string& userId);
  std::shared_ptr<PeerHolder> findOpenPeerHolder(const ConnectionRef& connection, const std::string& userId);
  int broadcastData(const std::string& connectionId, const uint8_t* data, size_t size);
  void deliverBase64UserData(const std::string& id, const std::string& text);
  void onChannelUserMessage(const ConnectionRef& connection, const std::string& userId,
                            const std::string& message, const std::string& subChannel);

  // Local media.
  void applyLocalVideo(const ConnectionRef& connection);
  void applyLocalAudio(const ConnectionRef& connection);
  // The switches as the library's audio module of the context sees them: system audio, whether
  // its capture may open, and the microphone mute of the MIXED source.
  void applyAudioCapturePolicy();
  void applyScreenRouting();
  bool feedsScreenToCameraTrack() const { return feedScreenToCameraTrack_.load(); }
  bool feedsScreenToScreenTrack() const { return feedScreenToScreenTrack_.load(); }
  void onCameraFrame(std::shared_ptr<IVideoFrame> frame);
  void onScreenFrame(std::shared_ptr<IVideoFrame> frame);
  void onDesktopCapturerError(const std::string& message);
  void tickLocalPublish(const ConnectionRef& connection, int64_t nowMs);
  void applyMeshVideoBitratePolicy();

  // Remote media.
  void applyRemoteReceiveState(const ConnectionRef& connection);
  void onRemoteMediaControl(const ConnectionRef& connection, const std::string& fromUser,
                            const std::string& payload);
  void onFirstRemoteVideoFrameRendered(const ConnectionRef& connection, const std::string& userId,
                                       int width, int height);
  void bindRemoteView(const ConnectionRef& connection, const std::string& userId,
                      std::shared_ptr<IVideoRenderer> view);
  RemoteUserState& ensureRemoteUser(const ConnectionRef& connection, const std::string& userId);

  // Media state events.
  void setRemoteVideoState(const ConnectionRef& connection, const std::string& userId, int state, int reason);
  void setRemoteAudioState(const ConnectionRef& connection, const std::string& userId, int state, int reason);
  void setSubscribeState(const ConnectionRef& connection, const std::string& userId, int state, int reason);
  void applyRemoteMediaFlags(const ConnectionRef& connection, const std::string& userId,
                             const nlohmann::json& payload);
  void unpublishAfterRefusal(const ConnectionRef& connection);
  void tickRemoteMedia(const ConnectionRef& connection);
  void tickNetworkQuality(const ConnectionRef& connection, int64_t nowMs, bool raise);
  void raiseAudioVolumes(const ConnectionRef& connection);

  // Failure listeners of the camera and the library's audio module.
  void onCameraFailure(int code, const std::string& message);
  void onMicrophoneFailure(int code, const std::string& message);

 private:
  struct InputHopStats {
    std::mutex mutex;  // guards the figures
    int64_t totalUs = 0;
    int64_t maxUs = 0;
    int64_t count = 0;
  };

  // Peer-server presence, on "engine_ctrl".
  void signInToPeerServer(const std::string& serverUrl, const std::string& clientName,
                          const std::string& apiKey);
  void signOutOfPeerServer();
  class HolderListener;

  // One-to-one call steps.
  void startPeerCall(int peerId, const ChannelMediaOptions& options);
  void beginCallConnection(const ConnectionRef& connection);
  void acceptOfferTask(int peerId, bool accept);
  // Sends an "offer", "answer" or "ice" of the holder `peerKey` to the peer or the room.
  void sendCallMessage(const std::string& peerKey, const std::string& type, nlohmann::json message);
  void onCallPeerState(const std::string& peerKey, webrtc::PeerConnectionInterface::PeerConnectionState state,
                       uint64_t identity);
  void reportCallState(const std::string& peerKey, int state);
  int64_t callNowNs();
  void postControlDelayed(std::function<void()> task, int64_t delayMs);

  // Local media steps.
  void applySubscriptions(const ConnectionRef& connection);
  void reinstallCameraFrameHandler();
  bool engineCameraNeeded();
  void applyEngineCamera();
  void setEngineCameraRunning(bool on);
  std::vector<ConnectionRef> groupConnections();
  ConnectionRef primaryVideoConnection();
  void onScreenCaptureStarted();
  void toggleMeshScreenTrack();
  void startScreenCaptureStep(int screenId, const ScreenCaptureOptions& options);
  void stopScreenShareStep(int reason);
  void setCaptureRect(int x, int y, int width, int height);
  void onScreenFrameFrom(std::shared_ptr<IVideoFrame> frame, IDesktopCapturer* capturer);
  void clearCaptureRect();
  int audioSourceFor(bool screen) const;
  int announceMediaControl(const ConnectionRef& connection);
  void sendJoinMessage(const ConnectionRef& connection);
  // Makes (or re-points) the connection's signaling client and installs its callbacks.
  void bindSignalingClient(const ConnectionRef& connection, const std::string& url);

  // The join task of joinChannelEx, on "engine_ctrl".
  void joinTask(const ConnectionRef& connection, const std::string& token,
                const std::string& channelId, const std::string& userId, int callType,
                const ChannelMediaOptions& options);

  void durationLoop(std::shared_ptr<DurationClock> clock);
  // Makes the audio processing of the context's audio path.
  rtc::scoped_refptr<webrtc::AudioProcessing> makeAudioProcessing(bool moduleProcessesAudio);
  // The steps of release() that run after "engine_ctrl" has drained.
  void releaseTransportsAndDevices();

  // Statistics targets (read without locks).
  internal::SharedSnapshot<const StatsTargets> statsTargets_;

  // Configuration, written by initialize() under the lifecycle mutex.
  EngineConfig config_;
  std::string pullEdge_;  // guarded by lifecycleMutex_

  // Video settings.
  VideoEncoderConfig videoConfig_;  // guarded by stateMutex_
  std::atomic<int> targetBitrate_{kDefaultTargetBitrate};
  std::atomic<int> targetWidth_{640};
  std::atomic<int> targetHeight_{360};
  std::atomic<int> targetFrameRate_{20};

  // Signaling TURN servers; guarded by lifecycleMutex_.
  std::vector<std::string> turnUris_;
  std::string turnUsername_;
  std::string turnCredential_;

  std::atomic<bool> initialized_{false};
  std::atomic<bool> microphoneEnabled_{false};
  std::atomic<bool> cameraEnabled_{false};
  std::atomic<bool> screenCapturing_{false};

  // The engine-wide handler slot, then the executors (made by the first initialize() and kept,
  // stopped, by release()); destroyed last.
  const std::shared_ptr<HandlerSlot::State> engineSlot_;
  internal::SharedSnapshot<internal::Executor> controlExecutor_;
  internal::SharedSnapshot<internal::Executor> callbackExecutor_;
  internal::SharedSnapshot<internal::Executor> inputExecutor_;
  InputHopStats inputHops_;

  // Devices, made by initialize(); touched on "engine_ctrl" and by release().
  std::unique_ptr<IVideoCapturer> cameraCapturer_;
  std::unique_ptr<IAudioDevice> desktopAudioDevice_;
  std::unique_ptr<IDesktopCapturer> desktopCapturer_;

  // Connections.
  std::mutex connectionsMutex_;  // guards connections_
  std::map<std::string, ConnectionRef> connections_;
  const std::string defaultConnectionId_ = kDefaultConnectionId;

  // Signaling address; guarded by lifecycleMutex_.
  std::string resolvedSignalingUrl_;
  bool signalingResolutionFailed_ = false;
  std::string vhost_;  // of the last join's token, for every connection

  bool engineCameraRunning_ = false;  // guarded by lifecycleMutex_
  std::string screenShareConnectionId_;
  int localVideoSource_ = 0;  // 1 while the screen is shared; guarded by stateMutex_

  // One-to-one calls and the peer map, on "engine_ctrl".
  PeerCallRecord peerCall_;
  std::map<std::string, std::shared_ptr<PeerHolder>> peerHolders_;
  std::map<std::string, uint64_t> peerHolderSerials_;  // beside peerHolders_
  uint64_t lastHolderSerial_ = 0;
  PeerRecoveryWindow recovery_;
  std::string deviceId_;  // sent at sign-in

  // Application callbacks.
  internal::SharedSnapshot<const DataCallback> dataCallback_;
  internal::SharedSnapshot<const InputEventCallback> inputEventCallback_;
  internal::SharedSnapshot<const RemoteVideoFrameCallback> remoteVideoFrameCallback_;
  internal::SharedSnapshot<const CaptureFrameCallback> captureFrameCallback_;
  internal::SharedSnapshot<IVideoRenderer> localView_;
  std::atomic<uintptr_t> localViewWindow_{0};

  // Frame cipher key; guarded by stateMutex_.
  std::string xorKey_;

  // Screen routing and capture geometry, read by the capture threads.
  std::atomic<bool> feedScreenToCameraTrack_{false};
  std::atomic<bool> feedScreenToScreenTrack_{false};
  bool cameraTrackCarriesScreen_ = false;  // on "engine_ctrl"
  std::atomic<bool> captureRectValid_{false};
  std::atomic<int> captureX_{0};
  std::atomic<int> captureY_{0};
  std::atomic<int> captureWidth_{0};
  std::atomic<int> captureHeight_{0};
  std::atomic<bool> captureEncodedKnown_{false};
  std::atomic<int> captureEncodedWidth_{0};
  std::atomic<int> captureEncodedHeight_{0};

  // The last encoder configuration and the low stream; guarded by videoSettingsMutex_.
  std::mutex videoSettingsMutex_;
  VideoEncoderConfiguration encoderConfiguration_;
  LowStreamSettings lowStream_;

  // Time of calls; replaced only by tests before a call starts.
  internal::SharedSnapshot<CallClock> callClock_;
  // Set by tests on their own thread, read on "engine_ctrl" at each call's end.
  internal::SharedSnapshot<const std::function<void()>> peerCallEnding_;

  // Group publishers that receive captured screen frames.
  internal::SharedSnapshot<const std::vector<std::shared_ptr<GroupSessionController>>> screenGroupControllers_;

  // Devices last applied to the context's audio module.
  std::mutex playbackSelectionMutex_;  // guards the two below
  std::string playbackDeviceId_;
  bool playbackDeviceExplicit_ = false;
  std::mutex recordingSelectionMutex_;  // guards the two below
  std::string recordingDeviceId_;
  bool recordingDeviceExplicit_ = false;

  // Duration ticker. tickerMutex_ guards the thread; tickerWaitMutex_ the running flag and the
  // wait.
  std::mutex tickerMutex_;
  std::thread ticker_;
  std::mutex tickerWaitMutex_;
  std::condition_variable tickerWake_;
  bool tickerRunning_ = false;
  std::shared_ptr<DurationClock> durationClock_;  // guarded by tickerMutex_
  // Only the ticker thread (or a test driving durationTick) touches these.
  bool tickerBaseSet_ = false;
  int64_t tickerBaseMs_ = 0;
  int64_t lastStatsStepMs_ = 0;
  std::atomic<int> volumeIndicationIntervalMs_{0};

  std::atomic<AudioSourceType> audioSourceType_{AUDIO_SOURCE_MICROPHONE};
  uint64_t audioSinkToken_ = 0;

  // The WebRTC context; built and released on "engine_ctrl" or by release(). Other threads
  // reach only its signaling thread, through statsThread_.
  std::unique_ptr<EngineWebRtcContext> webrtc_;
  std::atomic<bool> webrtcFactoryReady_{false};
  std::mutex statsThreadMutex_;  // guards statsThread_, posting to it and the two sources
  rtc::Thread* statsThread_ = nullptr;
  // The context's track sources, for the capture threads.
  rtc::scoped_refptr<HalvoVideoTrackSource> cameraSource_;
  rtc::scoped_refptr<HalvoVideoTrackSource> screenSource_;

  // The peer-server client; on "engine_ctrl" and by release().
  std::unique_ptr<PcServerClient> peerServer_;

  // Locks. lifecycleMutex_ serialises initialize, release and the failure listeners; stateMutex_
  // guards per-connection timing, permission and media state; statsMutex_ the live statistics.
  std::mutex lifecycleMutex_;
  std::mutex stateMutex_;
  std::mutex statsMutex_;
};

}  // namespace halvo

#endif  // TOVRELA_SRC_ENGINE_INTERACTIVE_ENGINE_IMPL_H_
