#ifndef TOVRELA_SRC_ENGINE_GROUP_SESSION_CONTROLLER_H_
#define TOVRELA_SRC_ENGINE_GROUP_SESSION_CONTROLLER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/group_media_links.h"
#include "halvo/engine_types.h"
#include "halvo/stream_stats.h"
#include "halvo/streaming_types.h"
#include "halvo/video_frame.h"
#include "halvo/video_renderer.h"
#include "streaming/whep/whep_clock.h"

namespace halvo {

// The media of one GROUP connection: the local user is published through one WHIP publisher,
// the other participants are received through WHEP subscription connections (one shared
// multi-slot connection, or one connection per participant when no shared one can be made).
//
// Every operation is synchronous and takes the controller lock (a few setters and the frame path
// take narrower locks). Slot and pull operations make their HTTP requests on the caller's thread
// while that lock is held, and starting a subscription connection waits there until its session is
// up or has failed: a slow or silent media server stalls the caller (the engine's control queue)
// for as long.
//
// Callbacks must not call back into the controller: the auto-subscribe callback runs with the
// controller lock held, and the others may run on threads that the controller waits for.
class GroupSessionController {
 public:
  enum AutoSubscribeEvent : int32_t { kSubscribed = 0, kReceiveOff = 1, kNotPublishing = 2 };

  struct Participant {
    std::string userId;
    bool subscribed = false;
    bool publishing = false;
  };

  // Local (publish) record, downlink record and the records of the received streams by user.
  struct Stats {
    StreamStats local;
    StreamStats downlink;
    std::map<std::string, StreamStats> users;
  };

  using UplinkStateCallback = std::function<void(ConnectionState state)>;
  using CameraErrorCallback = std::function<void(int code, const std::string& message)>;
  using RemoteStreamStateCallback =
      std::function<void(const std::string& userId, RemoteStreamState state, int reason)>;
  using SubscribeStateCallback = GroupSubscriber::BindResultCallback;
  using AutoSubscribeCallback = std::function<void(const std::string& userId, AutoSubscribeEvent event)>;
  // False keeps the frame from the participant's window.
  using RemoteVideoFrameCallback =
      std::function<bool(const std::string& userId, const std::shared_ptr<IVideoFrame>& frame)>;

  struct Options {
    GroupPublisherFactory makePublisher;    // null: the WHIP publisher
    GroupSubscriberFactory makeSubscriber;  // null: a WHEP puller
    std::shared_ptr<internal::WhepClock> clock;  // times the publish reconnects; null: steady clock
  };

  // Shortest publish reconnect delay and the longest, and how long one reconnect window lasts.
  static constexpr int64_t kFirstReconnectDelayMs = 1000;
  static constexpr int64_t kMaxReconnectDelayMs = 30000;
  static constexpr int64_t kReconnectWindowMs = 20 * 60 * 1000;
  static constexpr int64_t kWindowContinuesMs = 30000;
  static constexpr int kSubscriptionLimit = 17;
  static constexpr int kSharedSlots = 34;

  GroupSessionController();
  explicit GroupSessionController(Options options);
  ~GroupSessionController();
  GroupSessionController(const GroupSessionController&) = delete;
  GroupSessionController& operator=(const GroupSessionController&) = delete;

  // Stops publishing and receiving for good; once.
  void dispose();
  bool disposed();

  // ---- Publishing. ----
  // True also when already publishing. `previewView`: an X11 window id, 0 for none.
  bool startPublish(const std::string& url, const StreamingConfig& config, uintptr_t previewView);
  bool publishing() const { return publishing_.load(); }
  void setAudioPublishEnabled(bool enabled);
  void setSendGateOpen(bool open);
  void setVideoSendingEnabled(bool enabled);
  void setCameraEnabled(bool enabled);
  void setMicrophoneEnabled(bool enabled);
  void setMicrophoneMuted(bool muted);
  void setScreenShareActive(bool active);
  // Any thread; takes only the frame lock.
  void pushExternalFrame(const std::shared_ptr<IVideoFrame>& frame);
  // kbps above 0.
  void setPublishBitrateKbps(int kbps);
  void setPublishVideoConfig(int width, int height, int frameRate, int maxKbps, int minKbps);
  bool sendGateOpen();
  int publishBitrateKbps();

  // ---- Callbacks (an empty function clears one). ----
  void setUplinkStateCallback(UplinkStateCallback callback);
  void setCameraErrorCallback(CameraErrorCallback callback);
  void setRemoteStreamStateCallback(RemoteStreamStateCallback callback);
  void setSubscribeStateCallback(SubscribeStateCallback callback);
  void setAutoSubscribeCallback(AutoSubscribeCallback callback);
  // Reaches every participant's player, also those added before.
  void setRemoteVideoFrameCallback(RemoteVideoFrameCallback callback);

  // ---- Receiving. ----
  void setEdgeHost(const std::string& host);
  void setReceiveMedia(bool audio, bool video);
  // A slot bind result of the shared connection, as the engine got it; the user id it concerns.
  std::string onSubscribeRejected(int slot, const std::string& source, bool bound);

  void addParticipant(const std::string& userId, const std::string& playUrl, const std::string& vhost,
                      int lowStreamAvailable, bool publishing);
  void removeParticipant(const std::string& userId);
  void setParticipantPublishing(const std::string& userId, bool publishing);
  void setParticipantReceive(const std::string& userId, bool audio, bool video);
  void setParticipantLowStream(const std::string& userId, int lowStreamAvailable);
  void setParticipantLowStream(const std::string& userId, bool lowStreamAvailable) {
    setParticipantLowStream(userId, lowStreamAvailable ? 1 : 0);
  }
  void setDefaultReceiveAudio(bool receive);
  void setDefaultReceiveVideo(bool receive);
  // False: the user is not a participant, or the switch failed.
  bool setRemoteVideoStreamType(const std::string& userId, bool low);
  void setDefaultRemoteStreamType(bool low);

  void setParticipantRenderer(const std::string& userId, std::shared_ptr<IVideoRenderer> renderer);
  // 0 when every subscription took the device, -1 when one refused.
  int setPlaybackDevice(const std::string& deviceId);

  Stats collectStats();
  // In user-id order.
  std::vector<Participant> getParticipants();

  // Slot table of the shared connection (empty without one): "" free, a user id, or a user id
  // followed by kSmallStreamSuffix.
  std::vector<std::string> slotNames();
  bool sessionMode();
  std::string anchorUserId();
  static const char kSmallStreamSuffix[];

  // Conversion of a pull or publish statistics record; the user id is left empty.
  static StreamStats toStreamStats(const StreamingStats& stats);
  // The stream name and query of a play URL.
  static void splitPlayUrl(const std::string& url, std::string* stream, std::string* query);

 private:
  class PublishListener;
  class SubscribeListener;
  class VideoRendererPlayer;
  struct FrameCallbackHub;
  struct ParticipantRecord;
  using ParticipantMap = std::map<std::string, std::unique_ptr<ParticipantRecord>>;

  // Publishing.
  void reconnectLoop();
  void onPublisherState(StreamingState state);
  void onPublisherError(const StreamingError& error);
  void raiseUplink(ConnectionState state);

  // Subscriptions (controller lock held).
  std::unique_ptr<GroupSubscriber> makeSubscriber();
  PullConfig sharedPullConfig(const std::string& vhost) const;
  PullConfig ownPullConfig(const ParticipantRecord& participant) const;
  bool buildSessionUrl(std::string* url, std::string* vhost);
  bool startSessionSubscription();
  bool startAnchorSubscription(ParticipantRecord& participant);
  bool subscribeOwnConnection(ParticipantRecord& participant);
  void installBindForwarder();
  bool checkSubscriptionLimit(const std::string& userId);
  int firstParticipantSlot() const;
  int findFreeSlot(bool skipLimit);
  int slotOf(const std::string& name) const;
  bool bindParticipantSlot(ParticipantRecord& participant, bool* full);
  bool assignSlot(ParticipantRecord& participant);
  bool wanted(const ParticipantRecord& participant) const;
  bool wantsMedia(const ParticipantRecord& participant) const;
  void chooseConnection(ParticipantRecord& participant, bool wasSubscribed);
  void reconcileSubscription(ParticipantRecord& participant, AutoSubscribeEvent event);
  void unsubscribeParticipant(ParticipantRecord& participant, AutoSubscribeEvent event);
  void releaseSlot(int slot);
  void closeSharedSubscription();
  void rebuildSubscription();
  void closeOwnPuller(ParticipantRecord& participant, bool report);
  void raiseRemoteStreamState(const std::string& userId, RemoteStreamState state, int reason);
  void raiseAutoSubscribe(const std::string& userId, AutoSubscribeEvent event);
  void removeLocked(const std::string& userId);

  // Participants and streams (controller lock held).
  bool wantsSmallStream(const ParticipantRecord& participant) const;
  bool bindSmallStream(ParticipantRecord& participant);
  void prebindSmallStream(ParticipantRecord& participant);
  bool applyStreamType(ParticipantRecord& participant);
  void releaseSmallStream(ParticipantRecord& participant);
  void applyReceiveSwitches(ParticipantRecord& participant);
  void applyVideoPause(ParticipantRecord& participant);
  static bool subscribed(const ParticipantRecord& participant);

  const GroupPublisherFactory makePublisher_;
  const GroupSubscriberFactory makeSubscriber_;
  const std::shared_ptr<internal::WhepClock> clock_;

  std::mutex mutex_;  // M: everything below unless noted
  std::string publishUrl_;
  std::unique_ptr<GroupPublisher> publisher_;
  StreamingConfig publishConfig_;
  std::unique_ptr<PublishListener> publishListener_;
  std::atomic<bool> publishing_{false};
  bool audioPublishEnabled_ = true;
  bool sendGateOpen_ = true;
  bool videoSendingEnabled_ = true;
  bool cameraEnabled_ = true;
  bool microphoneEnabled_ = true;
  bool microphoneMuted_ = false;
  bool screenShareActive_ = false;

  std::mutex frameMutex_;  // F
  GroupPublisher* framePusher_ = nullptr;

  std::thread reconnectThread_;  // started and joined under reconnectMutex_'s protocol
  std::mutex reconnectMutex_;    // R
  std::condition_variable reconnectCv_;
  bool reconnectStop_ = false;
  bool reconnectRequested_ = false;
  bool reconnectGaveUp_ = false;
  std::atomic<bool> reconnecting_{false};
  std::atomic<bool> reconnectThreadStarted_{false};
  int reconnectAttempts_ = 0;
  int64_t windowStartMs_ = 0;
  int64_t lastSuccessMs_ = 0;

  bool receiveAudio_ = true;
  bool receiveVideo_ = true;
  bool defaultLowStream_ = false;
  bool defaultReceiveVideo_ = true;
  bool defaultReceiveAudio_ = true;
  ParticipantMap participants_;
  std::unique_ptr<GroupSubscriber> sharedPuller_;
  std::unique_ptr<SubscribeListener> sharedListener_;
  std::vector<std::string> slots_;
  std::string anchorUserId_;
  bool sessionMode_ = false;
  std::string edgeHost_;
  std::string playbackDeviceId_;
  std::shared_ptr<FrameCallbackHub> frameCallbacks_;
  bool disposed_ = false;

  std::mutex uplinkCallbackMutex_;  // C1
  UplinkStateCallback uplinkStateCallback_;
  CameraErrorCallback cameraErrorCallback_;
  std::mutex streamCallbackMutex_;  // C2
  RemoteStreamStateCallback remoteStreamStateCallback_;
  std::mutex subscribeCallbackMutex_;  // C3
  SubscribeStateCallback subscribeStateCallback_;
  AutoSubscribeCallback autoSubscribeCallback_;  // M
};

}  // namespace halvo

#endif  // TOVRELA_SRC_ENGINE_GROUP_SESSION_CONTROLLER_H_
