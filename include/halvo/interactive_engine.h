#ifndef HALVO_INTERACTIVE_ENGINE_H_
#define HALVO_INTERACTIVE_ENGINE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "halvo/audio_device_info.h"
#include "halvo/engine_event_handler.h"
#include "halvo/engine_types.h"
#include "halvo/stream_stats.h"
#include "halvo/video_frame.h"
#include "halvo/video_renderer.h"
#include "tovrela_export.h"

namespace halvo {

// One STUN or TURN server of the application.
struct IceServer {
  std::string url;
  std::string username;
  std::string credential;
};

// What initialize() starts the engine with.
struct EngineConfig {
  std::string appId;
  // Room signaling address, used as given unless the routing proxy resolves another one.
  std::string signalingUrl;
  int reservedMode = 1;  // stored, not read
  // Empty: a "logs" folder beside the program.
  std::string logDir;
  int logMaxSizeMb = 5;  // below 1 means 5
  // Resolve the signaling address through the routing proxy with tarvikRsName.
  int tarvikEnabled = 0;
  std::string reservedText;  // stored, not read
  std::string tarvikRsName;
  std::vector<IceServer> iceServers;
};

// What a connection publishes and receives: eight one-byte switches, then one int.
struct ChannelMediaOptions {
  uint8_t pubA = 1;       // publish the microphone audio
  uint8_t pubV = 1;       // publish the camera video
  uint8_t pubStream = 1;  // publish at all (GROUP: take part in the publish quota)
  uint8_t subA = 1;       // receive remote audio
  uint8_t subV = 1;       // receive remote video
  uint8_t autoSubA = 1;
  uint8_t autoSubV = 1;
  uint8_t separateScreenTrack = 0;  // the screen as a track of its own (MESH only)
  int32_t cameraOption = 0;         // handed to the camera configuration unchanged
};

// One participant of a GROUP connection.
struct ParticipantInfo {
  std::string userId;
  bool subscribed = false;
  bool publishing = false;
};

// What a connection publishes and receives right now.
struct PublishStatus {
  bool known = false;  // the connection exists
  bool audioPublishing = false;
  bool videoPublishing = false;  // the camera
  bool screenPublishing = false;
  int remoteAudioCount = 0;
  int remoteVideoCount = 0;  // users whose video or screen is received
  int alone = 0;             // 1: not GROUP and no remote user known
  int videoBitrateKbps = 0;  // only while video is published
};

// Limits of the sent video, as the application sets them.
struct VideoEncoderConfiguration {
  int32_t width = 0;  // 0: no limit
  int32_t height = 0;
  int32_t frameRate = 0;
  int32_t bitrate = 0;  // target, bits per second
  int32_t minBitrate = 0;
  int32_t maxBitrate = 0;
  int32_t minBitrateKbps = 0;
  int32_t maxBitrateKbps = 0;
  int32_t reserved1 = 0;  // stored, not read
  int32_t reserved2 = 0;
};

// The older screen share request: output size (0 x 0 keeps the screen's) and frame rate (0 or
// less means 30).
struct ScreenShareParameters {
  int32_t width = 0;
  int32_t height = 0;
  int32_t frameRate = 0;
};

// The captured desktop area and the size of the frames made from it; all zero until a capture
// reported its geometry.
struct CaptureGeometry {
  bool valid = false;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t frameWidth = 0;
  int32_t frameHeight = 0;
};

// Decoded remote video of a user; false keeps the frame from the bound view.
using RemoteVideoFrameCallback =
    std::function<bool(const std::shared_ptr<IVideoFrame>& frame, const std::string& userId)>;
// A captured local frame before it is sent; returns the frame to use instead, or the same one.
using CaptureFrameCallback =
    std::function<std::shared_ptr<IVideoFrame>(const std::shared_ptr<IVideoFrame>& frame)>;

// The interactive engine: connections and channels, one-to-one calls through the peer server,
// local and remote media, data and messages, statistics, and events to IEngineEventHandler.
// Made by createInteractiveEngine() and destroyed through the virtual destructor (which releases
// it). Any thread may call every operation; most check their arguments, queue the work and return
// at once, and the outcome arrives as events. Results are ErrorCode values unless said otherwise.
// The order of the virtual operations is part of the exported class interface: append, never
// reorder.
class TOVRELA_API IInteractiveEngine {
 public:
  virtual ~IInteractiveEngine() = default;

  // 0, or 3 when already initialized.
  virtual int initialize(const EngineConfig& config) = 0;
  // Back to the state before initialize(); handlers are detached first. Safe to repeat.
  virtual void release() = 0;
  virtual bool isInitialized() const = 0;
  // Null detaches the engine-wide handler and every connection's handler; events still queued
  // for them are dropped. Replacing one handler by another keeps the queued events.
  virtual void setEventHandler(IEngineEventHandler* handler) = 0;

  virtual int joinChannel(const std::string& token, const std::string& channelId,
                          const std::string& userId, int callType,
                          const ChannelMediaOptions& options) = 0;
  virtual int leaveChannel() = 0;
  // An empty connection id means "default"; `handler` (may be null) becomes the connection's.
  virtual int joinChannelEx(const std::string& connectionId, const std::string& token,
                            const std::string& channelId, const std::string& userId, int callType,
                            const ChannelMediaOptions& options, IEngineEventHandler* handler) = 0;
  // 4 when the connection does not exist.
  virtual int setEventHandlerEx(const std::string& connectionId, IEngineEventHandler* handler) = 0;
  virtual int leaveChannelEx(const std::string& connectionId) = 0;
  // Connections that are in a channel, in id order.
  virtual std::vector<std::string> connectionIds() = 0;
  virtual int updateChannelMediaOptions(const ChannelMediaOptions& options,
                                        const std::string& connectionId) = 0;
  virtual std::vector<ParticipantInfo> getParticipants(const std::string& connectionId) = 0;
  virtual int getPublishState(const std::string& connectionId) = 0;
  virtual int getConferencePublishLimit(const std::string& connectionId) = 0;
  virtual ChannelMediaOptions getChannelMediaOptions(const std::string& connectionId) = 0;
  virtual PublishStatus getPublishStatus(const std::string& connectionId) = 0;
  virtual bool isInChannel(const std::string& connectionId) = 0;
  virtual std::string getChannelId(const std::string& connectionId) = 0;
  virtual std::string getUserId(const std::string& connectionId) = 0;

  // Null detaches the local view.
  virtual int setupLocalVideo(std::shared_ptr<IVideoRenderer> view) = 0;
  virtual int setCameraEnabled(bool enabled) = 0;
  virtual bool isCameraEnabled() const = 0;
  virtual int switchCamera() = 0;
  virtual int setVideoEncoderConfiguration(const VideoEncoderConfiguration& configuration) = 0;
  // A user id ending in "#screen" names that user's screen; a null view detaches.
  virtual int setupRemoteVideo(const std::string& userId, std::shared_ptr<IVideoRenderer> view,
                               const std::string& connectionId) = 0;
  virtual int clearRemoteVideo(const std::string& userId, const std::string& connectionId) = 0;
  virtual int muteRemoteVideoStream(const std::string& userId, bool mute,
                                    const std::string& connectionId) = 0;
  virtual int enableDualStreamMode(bool enabled, int width, int height, int frameRate,
                                   int bitrateKbps) = 0;
  // Stream type 1 low, anything else high.
  virtual int setRemoteVideoStreamType(const std::string& userId, int streamType,
                                       const std::string& connectionId) = 0;
  virtual int setRemoteDefaultVideoStreamType(int streamType, const std::string& connectionId) = 0;
  virtual int setMicrophoneEnabled(bool enabled) = 0;
  virtual bool isMicrophoneEnabled() const = 0;
  // Even-length hex, at most 64 characters; empty clears. Applies to peers created afterwards.
  virtual int setXorKey(const std::string& key) = 0;
  virtual std::string getXorKey() = 0;
  virtual std::vector<AudioDeviceInfo> getAudioDevices(bool recording) = 0;
  virtual int muteRemoteAudioStream(const std::string& userId, bool mute,
                                    const std::string& connectionId) = 0;
  virtual int setAudioRoute(bool speaker) = 0;
  // 0 or less switches the indication off; otherwise at least 100 ms.
  virtual int enableAudioVolumeIndication(int intervalMs) = 0;
  virtual int startScreenShare(const ScreenShareParameters& parameters) = 0;
  virtual int stopScreenShare() = 0;
  virtual bool isScreenCapturing() const = 0;
  virtual int sendMessage(const std::string& message, const std::string& peerId,
                          const std::string& connectionId) = 0;
  // `reserved` is not read.
  virtual int renewToken(const std::string& token, int reserved,
                         const std::string& connectionId) = 0;
  virtual CaptureGeometry getCaptureGeometry() = 0;
  // An empty callback removes it.
  virtual void setCaptureFrameCallback(CaptureFrameCallback callback) = 0;
  virtual void setRemoteVideoFrameCallback(RemoteVideoFrameCallback callback) = 0;

  // Statistics; the default record (its not-measured values) for an unknown connection or user.
  virtual StreamStats getLocalStats(const std::string& connectionId) = 0;
  virtual StreamStats getRemoteStats(const std::string& userId, const std::string& connectionId) = 0;
  virtual StreamStats getDownlinkStats(const std::string& /*connectionId*/) { return StreamStats(); }

  // One-to-one calls through the peer server.
  virtual int connectPeerServer(const std::string& serverUrl, const std::string& clientName,
                                const std::string& apiKey) = 0;
  virtual int disconnectPeerServer() = 0;
  virtual int callPeer(int peerId, const ChannelMediaOptions& options) = 0;
  virtual int hangupPeer() = 0;
};

// A new engine, not initialized. Fails only by exception.
TOVRELA_API std::unique_ptr<IInteractiveEngine> createInteractiveEngine();
// "1.0.0".
TOVRELA_API const char* getSdkVersion();
// Product, version and build time.
TOVRELA_API const char* getSdkBuildInfo();

}  // namespace halvo

#endif  // HALVO_INTERACTIVE_ENGINE_H_
