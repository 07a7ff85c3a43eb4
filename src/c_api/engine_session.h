#ifndef TOVRELA_SRC_C_API_ENGINE_SESSION_H_
#define TOVRELA_SRC_C_API_ENGINE_SESSION_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "absl/functional/any_invocable.h"
#include "c_api/handle_table.h"
#include "c_api/in_flight_calls.h"
#include "c_api/renderer_lease.h"
#include "c_api/session_qoe.h"
#include "engine/shared_snapshot.h"
#include "halvo/engine_event_handler.h"
#include "halvo/interactive_engine.h"
#include "internal/device_info.h"
#include "runtime/executor.h"
#include "tovrela.h"

namespace halvo {
class InteractiveEngineImpl;
}

namespace halvo::capi {

class InteractiveEngineSession;
using EngineEntry = SessionEntry<InteractiveEngineSession>;
using EngineRef = SessionRef<InteractiveEngineSession>;

// A caller's callback table published for lock-free reading. Setters replace the table whole and
// then wait until no other thread is still inside the old one; readers count themselves in
// `calls` while they call through it. Any thread.
template <typename T>
struct CallbackTableHolder {
  internal::SharedSnapshot<const T> table;
  InFlightCalls calls;

  // Returns once no thread but the caller still runs a callback of the previous table.
  void publish(std::shared_ptr<const T> next) {
    table.store(std::move(next));
    calls.waitForOthers(kDestroyWaitPeriodMs);
  }
};

// Counts the caller into `calls` for its scope.
class InsideCalls {
 public:
  explicit InsideCalls(InFlightCalls& calls) : calls_(calls), thread_(currentThreadId()) {
    calls_.enter(thread_);
  }
  ~InsideCalls() { calls_.leave(thread_); }
  InsideCalls(const InsideCalls&) = delete;
  InsideCalls& operator=(const InsideCalls&) = delete;

 private:
  InFlightCalls& calls_;
  const uint32_t thread_;
};

struct DataTable {
  HalvoDataCallback callback;
  void* user;
};
struct InputEventTable {
  HalvoInputEventCallback callback;
  void* user;
};
struct RemoteFrameTable {
  HalvoRemoteVideoFrameCallback callback;
  void* user;
};

// Delivery tasks on one executor with at most two queued or running at any time; a task that
// arrives while two are pending is dropped, so a slow consumer sees the newest frames rather
// than a backlog. Any thread may post.
class FrameDeliveryQueue {
 public:
  static constexpr int kMaxPending = 2;

  explicit FrameDeliveryQueue(std::shared_ptr<internal::Executor> executor);
  // Stops the executor and releases it; from the executor's own thread the release is handed to
  // a short-lived thread, since an executor cannot be deleted from its own queue.
  ~FrameDeliveryQueue();
  FrameDeliveryQueue(const FrameDeliveryQueue&) = delete;
  FrameDeliveryQueue& operator=(const FrameDeliveryQueue&) = delete;

  // False when the task was dropped (no executor, stopped, or two pending).
  bool post(absl::AnyInvocable<void() &&> task);
  // Stops the executor and waits until every task posted before has been handled.
  void stopAndDrain();

 private:
  std::shared_ptr<internal::Executor> executor_;
  const std::shared_ptr<std::atomic<int32_t>> pending_;
};

// The remote-frame callback and its delivery thread "halvo-remote-frame"; shared by the session
// and every queued delivery.
struct RemoteFrameDelivery {
  RemoteFrameDelivery();

  internal::SharedSnapshot<const RemoteFrameTable> table;
  InFlightCalls calls;
  FrameDeliveryQueue queue;
};

struct ConnectionHandler;

// The engine's event interface turned into C callbacks: the table of its connection when that
// has one, else the session's engine-wide table; peer-server events use the session's
// peer-server table. Holds only the session's entry, never the session. Called by the engine on
// its event thread, one event at a time.
class EventHandler final : public IEngineEventHandler {
 public:
  EventHandler(std::shared_ptr<EngineEntry> entry, ConnectionHandler* connectionHandler,
               std::string connectionId);

  // The table an engine event uses, copied whole (all zero when none is set).
  HalvoEngineEventCallbacks snapshotCallbacks(InteractiveEngineSession& session) const;
  bool isQoeConnection(InteractiveEngineSession& session) const;
  bool isQoeGroupConnection(InteractiveEngineSession& session) const;

  void onJoinChannelSuccess(const std::string& channelId, const std::string& userId,
                            int elapsedMs) override;
  void onLeaveChannel(int reason) override;
  void onConnectionStateChanged(ConnectionState state, int reason,
                                const std::string& message) override;
  void onQoeSignalingCause(int code, bool flag1, bool flag2) override;
  void onQoeLocalReceiveChanged(const std::string& userId, bool video, bool receiving) override;
  void onUserJoined(const std::string& userId, int elapsedMs) override;
  void onUserLeave(const std::string& userId, int reason) override;
  void onStreamStateChanged(const std::string& userId, RemoteStreamState state, int code,
                            const std::string& message) override;
  void onRemoteVideoEnabled(const std::string& userId, bool enabled) override;
  void onRemoteAudioEnabled(const std::string& userId, bool enabled) override;
  void onFirstRemoteVideoFrame(const std::string& userId, int width, int height,
                               int elapsedMs) override;
  void onRemoteVideoStateChanged(const std::string& userId, RemoteVideoState state,
                                 RemoteMediaStateReason reason) override;
  void onRemoteAudioStateChanged(const std::string& userId, RemoteAudioState state,
                                 RemoteMediaStateReason reason) override;
  void onSubscribeStateChanged(const std::string& userId, SubscribeState state,
                               SubscribeStateReason reason) override;
  void onPublishStateChanged(PublishState state, PublishStateReason reason) override;
  void onRemotePublishChanged(const std::string& userId, bool publishing) override;
  void onLocalVideoStateChanged(LocalVideoState state, LocalVideoStateReason reason) override;
  void onLocalAudioStateChanged(LocalAudioState state, LocalAudioStateReason reason) override;
  void onLocalConnectionStateChanged(ConnectionState state) override;
  void onRemoteScreenShareStateChanged(const std::string& userId, ScreenShareState state) override;
  void onFirstRemoteScreenFrame(const std::string& userId, int width, int height) override;
  void onRemoteVideoSizeChanged(const std::string& userId, int width, int height) override;
  void onFirstRemoteVideoFrameArrived(const std::string& userId, int elapsedMs) override;
  void onFirstRemoteAudioFrame(const std::string& userId, int elapsedMs) override;
  void onFirstLocalVideoFramePublished(int elapsedMs) override;
  void onFirstLocalAudioFramePublished(int elapsedMs) override;
  void onNetworkQuality(NetworkQuality txQuality, NetworkQuality rxQuality,
                        const std::string& userId) override;
  void onAudioVolumeIndication(const std::vector<AudioVolumeInfo>& speakers) override;
  void onError(ErrorCode code, const std::string& message) override;
  void onMessageReceived(const std::string& userId, const std::string& message) override;
  void onTokenWillExpire(int seconds) override;
  void onTokenExpired() override;
  void onPeerServerConnected(int ownPeerId) override;
  void onPeerServerDisconnected() override;
  void onPeerList(const std::vector<PeerServerInfo>& peers) override;
  void onPeerOnline(int peerId, const std::string& name) override;
  void onPeerOffline(int peerId) override;
  void onIncomingCall(int peerId, const std::string& text) override;
  void onScreenShareStarted() override;
  void onScreenShareStopped(int reason) override;
  void onLocalPublishPermissionChanged(bool audioAllowed, bool videoAllowed,
                                       const std::string& reason) override;
  void onKicked(const std::string& channelId, int code, const std::string& reason) override;
  void onDuration(int64_t seconds) override;

 private:
  // Runs `body` with the session and the table snapshot while holding the call gate.
  template <typename Body>
  void deliver(Body&& body);
  // Runs `body` with the peer-server table, counted in that table's calls.
  template <typename Body>
  void deliverPeerServer(Body&& body);

  const std::shared_ptr<EngineEntry> entry_;
  ConnectionHandler* const connectionHandler_;
  const std::string connectionId_;
};

// A connection's own engine table and its bridge.
struct ConnectionHandler {
  internal::SharedSnapshot<const HalvoEngineEventCallbacks> callbacks;
  std::unique_ptr<EventHandler> handler;
};

// What a successful join of one connection is known by, for telemetry.
struct JoinRecord {
  std::string channel;
  std::string userId;
  std::string mode;
  std::string vhost;
  std::set<std::string> users;
};

// The object behind an engine handle: the engine, its event bridges, the caller's callback
// tables, the video views and the session's telemetry. Created and destroyed by the C interface
// (its destructor runs on the destroying thread); every other thread reaches it through the call
// gate of its entry.
class InteractiveEngineSession {
 public:
  InteractiveEngineSession();
  ~InteractiveEngineSession();
  InteractiveEngineSession(const InteractiveEngineSession&) = delete;
  InteractiveEngineSession& operator=(const InteractiveEngineSession&) = delete;

  // The library's own engine class, or null for a foreign engine.
  InteractiveEngineImpl* ownEngine();

  internal::ResourceSamplingState usageState;
  std::unique_ptr<IInteractiveEngine> engine;
  internal::SharedSnapshot<const HalvoEngineEventCallbacks> callbacks;

  std::mutex connectionHandlersMutex;  // guards connectionHandlers
  std::map<std::string, std::unique_ptr<ConnectionHandler>> connectionHandlers;

  std::mutex stateMutex;  // guards the four below
  std::string qoeConnectionId;
  std::map<std::string, JoinRecord> joinRecords;
  std::map<std::string, std::pair<std::string, std::string>> joinParams;  // mode text, vhost
  std::set<std::string> remoteUsers;

  CallbackTableHolder<HalvoPeerServerCallbacks> peerServerTable;
  CallbackTableHolder<InputEventTable> inputEventTable;
  CallbackTableHolder<DataTable> dataTable;
  std::shared_ptr<RemoteFrameDelivery> remoteFrameDelivery;

  std::mutex viewsMutex;  // guards localView and remoteViews
  RendererLease localView;
  std::map<std::string, std::unique_ptr<RendererLease>> remoteViews;

  QoePipeline qoePipeline;
  QoeCallBinder qoeBinder;
  ScheduledTaskSlot qoeSampleTask;
  std::atomic<bool> qoeSampling{false};

  std::unique_ptr<EventHandler> eventHandler;
  std::shared_ptr<EngineEntry> entry;
};

HandleTable<InteractiveEngineSession>& engineHandleTable();
// The first step of every engine export: the session, or empty (logged when stale or destroying).
EngineRef acquireEngineSession(SessionHandle handle, const char* caller);

// Telemetry notes that the event bridge schedules on the session's pipeline.
void postPublishStatusNote(const std::shared_ptr<EngineEntry>& entry);
void scheduleEngineQoeSample(const std::shared_ptr<EngineEntry>& entry);
// The telemetry record of a failed join of `connectionId`.
void noteJoinFailure(InteractiveEngineSession& session, const std::string& connectionId, int code);
QoeCallOptions makeQoeCallOptions(InteractiveEngineSession& session, const JoinRecord& record);

}  // namespace halvo::capi

#endif  // TOVRELA_SRC_C_API_ENGINE_SESSION_H_
