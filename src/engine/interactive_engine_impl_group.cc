// The engine's side of a GROUP connection's media: the group session controller's callbacks,
// the publish configuration and the participants handed to it.

#include <memory>
#include <string>

#include "engine/group_session_controller.h"
#include "engine/interactive_engine_impl.h"
#include "rtc_base/logging.h"

namespace halvo {

void InteractiveEngineImpl::wireGroupController(const ConnectionRef& connection,
                                                const std::shared_ptr<GroupSessionController>& controller) {
  const std::weak_ptr<ChannelSession> weak = connection;
  controller->setUplinkStateCallback([this, weak](ConnectionState state) {
    if (const ConnectionRef connection = weak.lock()) setLocalUplinkState(connection, state);
  });
  controller->setRemoteStreamStateCallback([this, weak](const std::string& userId, RemoteStreamState state, int reason) {
    const ConnectionRef connection = weak.lock();
    if (!connection) return;
    raiseForConnection(connection, [userId, state, reason](IEngineEventHandler* h) {
      h->onStreamStateChanged(userId, state, reason, "");
    });
  });
  controller->setCameraErrorCallback([this, weak](int code, const std::string& message) {
    postToControlQueue([this, weak, code, message] {
      const ConnectionRef connection = weak.lock();
      if (!connection) return;
      RTC_LOG(LS_ERROR) << "[" << connection->connectionId << "] camera failed in group call: " << message;
      setLocalVideoState(connection, 2, code == 2 ? 2 : code == 3 ? 1 : 5);
    });
  });
  controller->setRemoteVideoFrameCallback(
      [this](const std::string& userId, const std::shared_ptr<IVideoFrame>& frame) { return onRemoteVideoFrame(userId, frame); });
  // Raised with the controller's lock held: the work moves to the control queue.
  controller->setAutoSubscribeCallback([this, weak](const std::string& userId, GroupSessionController::AutoSubscribeEvent event) {
    postToControlQueue([this, weak, userId, event] {
      const ConnectionRef connection = weak.lock();
      if (!connection) return;
      switch (event) {
        case GroupSessionController::kSubscribed:
          setSubscribeState(connection, userId, 2, 1);
          break;
        case GroupSessionController::kReceiveOff:
          setSubscribeState(connection, userId, 0, 0);
          break;
        case GroupSessionController::kNotPublishing:
          setSubscribeState(connection, userId, 0, 6);
          break;
      }
    });
  });
  controller->setSubscribeStateCallback([this, weak](int slot, const std::string& stream, bool accepted, int status,
                                                     bool reapplied) {
    postToControlQueue([this, weak, slot, stream, accepted, status, reapplied] {
      const ConnectionRef connection = weak.lock();
      if (!connection) return;
      const std::shared_ptr<GroupSessionController> controller = groupControllerOf(connection);
      if (!controller) return;
      const std::string userId = controller->onSubscribeRejected(slot, stream, accepted);
      if (userId.empty()) return;
      if (!accepted) {
        RTC_LOG(LS_WARNING) << "[" << connection->connectionId << "] 订阅 " << userId << " 被服务端拒绝 HTTP " << status;
      }
      setSubscribeState(connection, userId, accepted ? 2 : 0, !accepted ? 2 : reapplied ? 1 : 5);
    });
  });
}

StreamingConfig InteractiveEngineImpl::groupPublishConfig(const ConnectionRef& connection,
                                                          const std::string& hostHeader) {
  VideoEncoderConfig video;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    video = videoConfig_;
  }
  StreamingConfig config;
  config.width = video.width;
  config.height = video.height;
  config.fps = video.frameRate < 1 ? 30 : video.frameRate;
  const int target = targetBitrate_.load();
  config.videoBitrate = target < 1 ? 1200000 : target;
  if (video.minBitrate > 0) config.minVideoBitrateKbps = video.minBitrate / 1000;
  if (video.maxBitrate > 0) config.maxVideoBitrateKbps = video.maxBitrate / 1000;
  config.vhost = hostHeader;
  config.lowStreamNegotiate = true;
  config.lowStreamEnabled = connection->requestLowStream.load() != 0;
  const LowStreamSettings low = lowStreamSettings();
  config.lowStreamWidth = low.width;
  config.lowStreamHeight = low.height;
  if (low.frameRate >= 1) config.lowStreamFps = low.frameRate;
  if (low.kbps > 0) config.lowStreamBitrate = low.kbps * 1000;
  return config;
}

void InteractiveEngineImpl::addGroupParticipant(const ConnectionRef& connection,
                                                const CallSession::Participant& participant) {
  const std::shared_ptr<GroupSessionController> controller = groupControllerOf(connection);
  if (!controller || participant.playUrl.empty()) return;
  controller->addParticipant(participant.userId, participant.playUrl, participant.hostHeader, participant.lowStream,
                             participant.publishing != 0);
  applyRemoteReceiveState(connection);
  const auto renderer = connection->renderers.find(participant.userId);
  if (renderer != connection->renderers.end()) controller->setParticipantRenderer(participant.userId, renderer->second);
}

}  // namespace halvo
