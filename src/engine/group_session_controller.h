#ifndef TOVRELA_SRC_ENGINE_GROUP_SESSION_CONTROLLER_H_
#define TOVRELA_SRC_ENGINE_GROUP_SESSION_CONTROLLER_H_

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "halvo/stream_stats.h"
#include "halvo/video_frame.h"
#include "halvo/video_renderer.h"

namespace halvo {

// The publisher and subscriptions of one GROUP connection (WHIP out, WHEP in).
//
// Placeholder until group sessions arrive: it holds the operations the engine already calls and
// keeps what it is told, but publishes and subscribes nothing, so it has no participants and
// reports the default statistics. Any thread may call every method.
class GroupSessionController {
 public:
  struct Participant {
    std::string userId;
    bool subscribed = false;
    bool publishing = false;
  };

  // Local (publish) record, downlink record and the records of the subscribed streams by user.
  struct Stats {
    StreamStats local;
    StreamStats downlink;
    std::map<std::string, StreamStats> users;
  };

  GroupSessionController() = default;
  GroupSessionController(const GroupSessionController&) = delete;
  GroupSessionController& operator=(const GroupSessionController&) = delete;

  // Stops publishing and closes every subscription; once.
  void dispose();
  bool disposed() const { return disposed_.load(); }

  Stats collectStats();
  // In user-id order.
  std::vector<Participant> getParticipants();

  // kbps above 0.
  void setPublishBitrateKbps(int kbps);
  int publishBitrateKbps() const { return publishBitrateKbps_.load(); }
  void setSendGateOpen(bool open);
  bool sendGateOpen() const { return sendGateOpen_.load(); }

  // Media switches and frames of the engine. Nothing is published or subscribed yet, so they
  // have nothing to act on.
  void setVideoSendingEnabled(bool /*enabled*/) {}
  void setAudioPublishEnabled(bool /*enabled*/) {}
  void setMicrophoneEnabled(bool /*enabled*/) {}
  void setMicrophoneMuted(bool /*muted*/) {}
  void setCameraEnabled(bool /*enabled*/) {}
  void setScreenShareActive(bool /*active*/) {}
  void pushExternalFrame(const std::shared_ptr<IVideoFrame>& /*frame*/) {}
  void setReceiveMedia(bool /*audio*/, bool /*video*/) {}
  void setDefaultReceiveAudio(bool /*receive*/) {}
  void setDefaultReceiveVideo(bool /*receive*/) {}
  void setParticipantReceive(const std::string& /*userId*/, bool /*audio*/, bool /*video*/) {}
  void setParticipantLowStream(const std::string& /*userId*/, bool /*low*/) {}
  void setParticipantPublishing(const std::string& /*userId*/, bool /*publishing*/) {}
  void setParticipantRenderer(const std::string& /*userId*/, std::shared_ptr<IVideoRenderer> /*view*/) {}
  // 0: applied.
  int setPlaybackDevice(const std::string& /*deviceId*/) { return 0; }
  void setPublishVideoConfig(int /*width*/, int /*height*/, int /*frameRate*/, int /*maxKbps*/,
                             int /*minKbps*/) {}
  void setDefaultRemoteStreamType(bool /*low*/) {}
  // False: the user is not a participant.
  bool setRemoteVideoStreamType(const std::string& /*userId*/, bool /*low*/) { return false; }

 private:
  std::atomic<bool> disposed_{false};
  std::atomic<int> publishBitrateKbps_{0};
  std::atomic<bool> sendGateOpen_{false};
};

}  // namespace halvo

#endif  // TOVRELA_SRC_ENGINE_GROUP_SESSION_CONTROLLER_H_
