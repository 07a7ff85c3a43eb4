#ifndef TOVRELA_SRC_ENGINE_CHANNEL_SESSION_H_
#define TOVRELA_SRC_ENGINE_CHANNEL_SESSION_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/call_session.h"
#include "engine/callback_slot.h"
#include "engine/group_session_controller.h"
#include "engine/network_quality_estimator.h"
#include "engine/room_state_sync.h"
#include "engine/shared_snapshot.h"
#include "halvo/engine_event_handler.h"
#include "halvo/interactive_engine.h"
#include "halvo/stream_stats.h"
#include "halvo/video_renderer.h"
#include "signaling/signaling_client.h"

namespace halvo {

// Channel and user of a connection's last join, read by the queries of any thread.
struct Identity {
  std::string channelId;
  std::string userId;
};

// The statistics of a connection as its getters read them; immutable once published.
struct CallStatsSnapshot {
  StreamStats local;
  std::map<std::string, StreamStats> remote;  // by user id
  StreamStats downlink;
  std::map<std::string, StreamStats> sendByPeer;  // MESH: what `local` combines
};

// The report times of the side that tells how our uplink fares: the peer's stamp of its latest
// report, the largest spacing of two reports, and the engine time of the tick that first saw the
// latest one (report stamps are the stack's wall clock, the ticks the engine's own).
struct ReportTimes {
  double lastMs = -1;
  double largestGapMs = 0;
  int64_t seenAtMs = 0;
};

// The connection's own uplink quality (GROUP): its estimator and what its last sample counted.
struct OwnUplinkQuality {
  NetworkQualityEstimator estimator;
  int64_t lastLost = -1;
  int64_t lastSent = -1;
  ReportTimes reports;
  int level = 0;
};

// What one remote user of a connection declared about its media and what the engine last saw of
// it. Guarded by the engine's state mutex.
struct RemoteUserState {
  bool videoEnabled = true;
  bool videoDeclared = false;
  bool audioEnabled = true;
  bool audioDeclared = false;
  bool screenSharing = false;
  int videoReason = 2;  // RemoteMediaStateReason of the last video change
  int remoteVideoState = 0;
  int remoteAudioState = 0;
  int64_t lastVideoFrames = 0;
  int videoIdleTicks = 0;
  int64_t lastAudioCount = 0;
  int audioIdleTicks = 0;
  int lastWidth = 0;
  int lastHeight = 0;
  int64_t createdMs = 0;  // steady clock; start of the first-frame measurement
  bool firstVideoFrameSeen = false;
  bool firstVideoReported = false;
  bool firstAudioReported = false;
  NetworkQualityEstimator quality;
  int64_t lastLost = -1;  // counters of the previous quality sample: the uplink's two
  int64_t lastSent = -1;
  int64_t lastReceived = -1;  // and the downlink's four
  int64_t lastDownlinkLost = -1;
  int64_t lastNacks = -1;
  int64_t lastRepaired = -1;
  ReportTimes reports;
  int uplinkLevel = 0;
  int downlinkLevel = 0;
};

// The receive state last announced for one kind of remote media: whether it is received by
// default and each user's explicit choice.
struct ReceiveState {
  uint8_t valid = 0;
  uint8_t all = 1;
  std::map<std::string, bool> users;
};

// One connection of the engine: one use of it for one channel, or for the one-to-one call of the
// default connection. Records live in the engine's connection table, shared-owned, and are never
// removed: a later join on the same id reuses the record.
//
// Members marked atomic may be read from any thread without a lock; the identity, media options
// and statistics snapshot are immutable values swapped whole; the members noted "state mutex"
// and "statistics mutex" are guarded by those engine locks; the group controller by
// `controllerMutex`; the rest are touched on the engine's control queue, and by release() once
// that queue has stopped.
struct ChannelSession {
  explicit ChannelSession(std::string id);
  ChannelSession(const ChannelSession&) = delete;
  ChannelSession& operator=(const ChannelSession&) = delete;

  const std::string connectionId;
  std::string channelId;
  std::string userId;
  std::string token;
  std::string role;
  std::atomic<int> callType{CALL_TYPE_ONE_TO_ONE};
  internal::SharedSnapshot<const ChannelMediaOptions> mediaOptions;
  std::atomic<uint8_t> publishAudio{1};
  std::atomic<uint8_t> publishVideo{1};
  std::atomic<uint8_t> publishStream{1};
  std::atomic<int> publishState{0};
  std::atomic<int> publishLimit{0};  // 0: no limit
  RoomStateSync roomSync;
  std::atomic<uint8_t> joinPublishing{0};
  std::atomic<uint8_t> joinedWithoutPublishing{0};
  std::atomic<int64_t> publishGeneration{0};
  std::atomic<uint8_t> publishing{0};
  std::atomic<uint8_t> requestLowStream{0};
  std::atomic<uint8_t> inChannel{0};
  std::atomic<uint8_t> videoOff{0};
  std::atomic<uint8_t> audioOff{0};
  std::atomic<int> conferenceBitrateKbps{0};
  std::atomic<int64_t> sendBitrateKbps{0};  // MESH: what the bitrate policy gives all peers
  std::unique_ptr<ChannelCallState> callState;
  std::unique_ptr<CallSession> callSession;
  std::unique_ptr<SignalingClient> signalingClient;

  std::mutex controllerMutex;  // guards groupController
  std::shared_ptr<GroupSessionController> groupController;

  std::map<std::string, std::shared_ptr<IVideoRenderer>> renderers;  // by user id
  ReceiveState remoteVideoReceiveState;
  ReceiveState remoteAudioReceiveState;

  // State mutex.
  std::map<std::string, bool> remoteVideoMutes;
  std::map<std::string, bool> remoteAudioMutes;
  std::map<std::string, RemoteUserState> remoteUsers;
  std::map<std::string, int> subscribeStates;
  int64_t nextStatsMs = 0;
  int64_t nextQualityMs = 0;
  int64_t nextVolumeMs = 0;
  int uplinkState = 0;
  int localVideoState = 0;
  int localVideoReason = 0;
  int localAudioState = 0;
  int localAudioReason = 0;
  uint8_t audioAllowed = 1;
  uint8_t videoAllowed = 1;
  int64_t joinTimeMs = 0;
  bool firstVideoPublished = false;
  bool firstAudioPublished = false;
  int64_t audioSentSnapshot = 0;  // the local publish check's progress and silence times
  int64_t audioProgressSinceMs = 0;
  int64_t silenceSinceMs = 0;
  int64_t lastSilenceWarningMs = 0;

  internal::SharedSnapshot<const Identity> identity;
  const std::shared_ptr<internal::CallbackSlot<IEngineEventHandler>::State> handlerSlot;
  OwnUplinkQuality ownUplink;  // state mutex

  // Statistics mutex.
  StreamStats localStats;
  StreamStats downlinkStats;
  std::map<std::string, StreamStats> receiveStats;  // by peer or user id
  std::map<std::string, StreamStats> sendStats;     // by peer id (MESH)
  internal::SharedSnapshot<const CallStatsSnapshot> statsSnapshot;

  std::atomic<int64_t> durationSeconds{0};
  std::atomic<uint8_t> forceLeaving{0};

  // MESH: every other member with the signaling connection id of its presence, and the last
  // peer connection state reported for it (0 new .. 5 closed). Control queue.
  std::map<std::string, std::string> meshMembers;
  std::map<std::string, int> meshPeerStates;
  // The revision of the last applied administrative command; state mutex.
  std::string lastAdminRevision;
};

}  // namespace halvo

#endif  // TOVRELA_SRC_ENGINE_CHANNEL_SESSION_H_
