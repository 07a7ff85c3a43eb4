// Setters of local media and encoding limits that are re-applied to everything depending on them.
#include <utility>

#include "engine/interactive_engine_impl.h"
#include "rtc_base/logging.h"

namespace halvo {

// Applies local audio and video settings and the choice of remote stream type to the parts that
// depend on them. A new encoder configuration is first stored as the shared settings and atomic
// targets, then pushed from the control queue to the camera source, the mesh policy, the
// conference controllers and the capturers. The stream type setters instead work directly on the
// calling thread and need a connection with a group controller. The audio route goes straight to
// the desktop audio device and gives 0 when there is none.
int InteractiveEngineImpl::setAudioRoute(bool speaker) {
  RTC_LOG(LS_INFO) << "Set audio route to speaker: " << (speaker ? 1 : 0);
  return desktopAudioDevice_ ? desktopAudioDevice_->setAudioRouteToSpeaker(speaker) : 0;
}

int InteractiveEngineImpl::setVideoEncoderConfiguration(const VideoEncoderConfiguration& configuration) {
  // The whole update runs as one task on a copied configuration, so ERR_OK is returned before
  // anything has been applied.
  postToControlQueue([this, configuration] {
    RTC_LOG(LS_INFO) << "Set video encoder config: " << configuration.width << "x" << configuration.height << " @ "
                     << configuration.frameRate << "fps, max " << configuration.maxBitrate / 1000 << "kbps";
    {
      std::lock_guard<std::mutex> lock(videoSettingsMutex_);
      encoderConfiguration_ = configuration;
    }
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      videoConfig_.width = configuration.width;
      videoConfig_.height = configuration.height;
      videoConfig_.frameRate = configuration.frameRate;
      videoConfig_.bitrate = configuration.bitrate;
      videoConfig_.minBitrate = configuration.minBitrate;
      videoConfig_.maxBitrate = configuration.maxBitrate;
      videoConfig_.minBitrateKbps = configuration.minBitrateKbps;
      videoConfig_.maxBitrateKbps = configuration.maxBitrateKbps;
    }
    // Set before the connections are visited, since applyConferencePublishBitrate reads this
    // target. A maximum below 1 means the default.
    targetBitrate_.store(configuration.maxBitrate < 1 ? kDefaultTargetBitrate : configuration.maxBitrate);
    targetWidth_.store(configuration.width);
    targetHeight_.store(configuration.height);
    targetFrameRate_.store(configuration.frameRate);

    rtc::scoped_refptr<HalvoVideoTrackSource> camera;
    {
      // The lock covers only the copying of the reference; the counted pointer keeps the source
      // alive while it is used afterwards.
      std::lock_guard<std::mutex> lock(statsThreadMutex_);
      camera = cameraSource_;
    }
    if (camera) {
      // The limit changes only when both sides are positive or both are 0. A mixed size such as
      // 640x0 leaves the earlier limit in force.
      if (configuration.width > 0 && configuration.height > 0) {
        camera->setMaxEncodeResolution(configuration.width, configuration.height);
      } else if (configuration.width == 0 && configuration.height == 0) {
        camera->setMaxEncodeResolution(0, 0);
      }
    }
    applyMeshVideoBitratePolicy();
    // An unset maximum goes to the controller as 0, while targetBitrate_ takes the default for the
    // same input. An unset minimum becomes 100 kbps. For example, a maximum of 2500000 and a
    // minimum of 0 give 2500 and 100.
    const int maxKbps = configuration.maxBitrate < 1 ? 0 : configuration.maxBitrate / 1000;
    const int minKbps = configuration.minBitrate < 1 ? 100 : configuration.minBitrate / 1000;
    for (const ConnectionRef& connection : channelSessions()) {
      if (connection->callType.load() != CALL_TYPE_GROUP) continue;
      const std::shared_ptr<GroupSessionController> controller = groupControllerOf(connection);
      // A group connection can be without a controller; it is passed over and the loop goes on to
      // the others.
      if (!controller) continue;
      controller->setPublishVideoConfig(configuration.width, configuration.height, configuration.frameRate, maxKbps,
                                        minKbps);
      applyConferencePublishBitrate(connection);
    }
    // Starts from the capturer's current configuration and replaces only size and frame rate, so
    // its other settings survive. A camera that is not capturing is not touched here.
    if (cameraCapturer_ && cameraCapturer_->isCapturing()) {
      CameraCaptureConfig camera = cameraCapturer_->config();
      camera.width = configuration.width;
      camera.height = configuration.height;
      camera.frameRate = configuration.frameRate;
      cameraCapturer_->updateConfig(camera);
    }
    if (desktopCapturer_) {
      desktopCapturer_->setOutputSize(configuration.width, configuration.height);
      desktopCapturer_->setOutputFrameRate(configuration.frameRate);
    }
  });
  return ERR_OK;
}

int InteractiveEngineImpl::setRemoteDefaultVideoStreamType(int streamType, const std::string& connectionId) {
  const ConnectionRef connection = findChannel(connectionId);
  if (!connection) {
    RTC_LOG(LS_WARNING) << "setRemoteDefaultVideoStreamType: no such connection: " << connectionId;
    return ERR_NOT_IN_CHANNEL;
  }
  // The two failures stay distinct: an unknown connection gives ERR_NOT_IN_CHANNEL, a known one
  // without a group controller gives ERR_INVALID_STATE.
  const std::shared_ptr<GroupSessionController> controller = groupControllerOf(connection);
  if (!controller) {
    RTC_LOG(LS_WARNING) << "[" << connection->connectionId << "] setRemoteDefaultVideoStreamType: 这条连接不是会议模式";
    return ERR_INVALID_STATE;
  }
  // Only the value 1 passes true; other values, including negative ones, count as false and are
  // not rejected.
  controller->setDefaultRemoteStreamType(streamType == 1);
  return ERR_OK;
}

int InteractiveEngineImpl::setRemoteVideoStreamType(const std::string& userId, int streamType,
                                                    const std::string& connectionId) {
  const ConnectionRef connection = findChannel(connectionId);
  if (!connection) {
    RTC_LOG(LS_WARNING) << "setRemoteVideoStreamType: no such connection: " << connectionId;
    return ERR_NOT_IN_CHANNEL;
  }
  const std::shared_ptr<GroupSessionController> controller = groupControllerOf(connection);
  if (!controller) {
    RTC_LOG(LS_WARNING) << "[" << connection->connectionId << "] setRemoteVideoStreamType: 这条连接不是会议模式";
    return ERR_INVALID_STATE;
  }
  // When the controller returns false for this user, the caller sees ERR_INVALID_ARGUMENT.
  return controller->setRemoteVideoStreamType(userId, streamType == 1) ? ERR_OK : ERR_INVALID_ARGUMENT;
}

}  // namespace halvo
