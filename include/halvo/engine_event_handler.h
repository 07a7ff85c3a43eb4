#ifndef HALVO_ENGINE_EVENT_HANDLER_H_
#define HALVO_ENGINE_EVENT_HANDLER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "halvo/engine_types.h"
#include "halvo/stream_stats.h"
#include "tovrela_export.h"

namespace halvo {

// What the engine tells the application. Every operation has an empty body, so a handler
// overrides only what it needs. The engine calls a handler on its event thread "engine_cb", one
// event at a time and in order; text and list arguments live only for the call. The order of the
// virtual operations is part of the exported class interface: append, never reorder.
class TOVRELA_API IEngineEventHandler {
 public:
  virtual ~IEngineEventHandler() = default;

  virtual void onJoinChannelSuccess(const std::string& /*channelId*/, const std::string& /*userId*/,
                                    int /*elapsedMs*/) {}
  virtual void onLeaveChannel(int /*durationSeconds*/) {}
  // `message` is the peer key on one-to-one calls over the peer server, else empty.
  virtual void onConnectionStateChanged(ConnectionState /*state*/, int /*reason*/,
                                        const std::string& /*message*/) {}
  virtual void onQoeSignalingCause(int /*code*/, bool /*flag1*/, bool /*flag2*/) {}
  virtual void onQoeLocalReceiveChanged(const std::string& /*userId*/, bool /*video*/, bool /*receiving*/) {}
  virtual void onReconnecting() {}
  virtual void onReconnected() {}
  virtual void onUserJoined(const std::string& /*userId*/, int /*elapsedMs*/) {}
  // `reason` is a UserLeaveReason.
  virtual void onUserLeave(const std::string& /*userId*/, int /*reason*/) {}
  virtual void onStreamStateChanged(const std::string& /*userId*/, RemoteStreamState /*state*/, int /*code*/,
                                    const std::string& /*message*/) {}
  virtual void onRemoteVideoEnabled(const std::string& /*userId*/, bool /*enabled*/) {}
  virtual void onRemoteAudioEnabled(const std::string& /*userId*/, bool /*enabled*/) {}
  virtual void onFirstLocalVideoFrame(int /*width*/, int /*height*/, int /*elapsedMs*/) {}
  virtual void onFirstRemoteVideoFrame(const std::string& /*userId*/, int /*width*/, int /*height*/,
                                       int /*elapsedMs*/) {}
  virtual void onCameraSwitched(CameraFacing /*facing*/) {}
  virtual void onRemoteVideoStateChanged(const std::string& /*userId*/, RemoteVideoState /*state*/,
                                         RemoteMediaStateReason /*reason*/) {}
  virtual void onRemoteAudioStateChanged(const std::string& /*userId*/, RemoteAudioState /*state*/,
                                         RemoteMediaStateReason /*reason*/) {}
  virtual void onSubscribeStateChanged(const std::string& /*userId*/, SubscribeState /*state*/,
                                       SubscribeStateReason /*reason*/) {}
  virtual void onPublishStateChanged(PublishState /*state*/, PublishStateReason /*reason*/) {}
  virtual void onRemotePublishChanged(const std::string& /*userId*/, bool /*publishing*/) {}
  virtual void onLocalVideoStateChanged(LocalVideoState /*state*/, LocalVideoStateReason /*reason*/) {}
  virtual void onLocalAudioStateChanged(LocalAudioState /*state*/, LocalAudioStateReason /*reason*/) {}
  virtual void onLocalConnectionStateChanged(ConnectionState /*state*/) {}
  virtual void onRemoteScreenShareStateChanged(const std::string& /*userId*/, ScreenShareState /*state*/) {}
  virtual void onFirstRemoteScreenFrame(const std::string& /*userId*/, int /*width*/, int /*height*/) {}
  virtual void onRemoteVideoSizeChanged(const std::string& /*userId*/, int /*width*/, int /*height*/) {}
  virtual void onFirstRemoteVideoFrameArrived(const std::string& /*userId*/, int /*elapsedMs*/) {}
  virtual void onFirstRemoteAudioFrame(const std::string& /*userId*/, int /*elapsedMs*/) {}
  virtual void onFirstLocalVideoFramePublished(int /*elapsedMs*/) {}
  virtual void onFirstLocalAudioFramePublished(int /*elapsedMs*/) {}
  virtual void onNetworkQuality(NetworkQuality /*txQuality*/, NetworkQuality /*rxQuality*/,
                                const std::string& /*userId*/) {}
  virtual void onAudioVolumeIndication(const std::vector<AudioVolumeInfo>& /*speakers*/) {}
  virtual void onLocalStats(const StreamStats& /*stats*/) {}
  virtual void onRemoteStats(const StreamStats& /*stats*/) {}
  virtual void onError(ErrorCode /*code*/, const std::string& /*message*/) {}
  virtual void onWarning(WarningCode /*code*/, const std::string& /*message*/) {}
  virtual void onMessageReceived(const std::string& /*userId*/, const std::string& /*message*/) {}
  virtual void onMessageSent(int64_t /*messageId*/) {}
  virtual void onTokenWillExpire(int /*seconds*/) {}
  virtual void onTokenExpired() {}
  virtual void onPeerServerConnected(int /*ownPeerId*/) {}
  virtual void onPeerServerDisconnected() {}
  virtual void onPeerList(const std::vector<PeerServerInfo>& /*peers*/) {}
  virtual void onPeerOnline(int /*peerId*/, const std::string& /*name*/) {}
  virtual void onPeerOffline(int /*peerId*/) {}
  virtual void onIncomingCall(int /*peerId*/, const std::string& /*text*/) {}
  virtual void onScreenShareStarted() {}
  virtual void onScreenShareStopped(int /*reason*/) {}
  virtual void onLocalPublishPermissionChanged(bool /*audioAllowed*/, bool /*videoAllowed*/,
                                               const std::string& /*reason*/) {}
  virtual void onKicked(const std::string& /*channelId*/, int /*code*/, const std::string& /*reason*/) {}
  virtual void onDuration(int64_t /*seconds*/) {}
};

}  // namespace halvo

#endif  // HALVO_ENGINE_EVENT_HANDLER_H_
