#include "c_api/engine_session.h"

#include <thread>
#include <utility>

#include "c_api/session_tasks.h"
#include "engine/interactive_engine_impl.h"
#include "halvo/interactive_engine.h"
#include "rtc_base/logging.h"
#include "runtime/remote_config.h"

namespace halvo::capi {
namespace {

// The delivery queue whose task runs on this thread, if any.
thread_local const FrameDeliveryQueue* runningDeliveryQueue = nullptr;

}  // namespace

FrameDeliveryQueue::FrameDeliveryQueue(std::shared_ptr<internal::Executor> executor)
    : executor_(std::move(executor)), pending_(std::make_shared<std::atomic<int32_t>>(0)) {}

FrameDeliveryQueue::~FrameDeliveryQueue() {
  if (!executor_) return;
  executor_->stop();
  if (runningDeliveryQueue == this) std::thread([executor = std::move(executor_)] {}).detach();
}

bool FrameDeliveryQueue::post(absl::AnyInvocable<void() &&> task) {
  if (!executor_ || !executor_->isRunning()) return false;
  if (pending_->fetch_add(1) >= kMaxPending) {
    pending_->fetch_sub(1);
    return false;
  }
  struct PendingGuard {
    explicit PendingGuard(std::shared_ptr<std::atomic<int32_t>> counter) : counter(std::move(counter)) {}
    ~PendingGuard() {
      if (counter) counter->fetch_sub(1);
    }
    PendingGuard(PendingGuard&& other) noexcept : counter(std::move(other.counter)) {}
    std::shared_ptr<std::atomic<int32_t>> counter;
  };
  executor_->post([this, guard = PendingGuard(pending_), task = std::move(task)]() mutable {
    const FrameDeliveryQueue* previous = runningDeliveryQueue;
    runningDeliveryQueue = this;
    {
      // Released here, while the flag is set: it may hold the last reference to this queue.
      absl::AnyInvocable<void() &&> local = std::move(task);
      std::move(local)();
    }
    runningDeliveryQueue = previous;
  });
  return true;
}

void FrameDeliveryQueue::stopAndDrain() {
  if (!executor_) return;
  executor_->stop();
  executor_->flush();
}

RemoteFrameDelivery::RemoteFrameDelivery()
    : queue(internal::Executor::create("halvo-remote-frame", 0)) {}

InteractiveEngineSession::InteractiveEngineSession()
    : callbacks(std::make_shared<const HalvoEngineEventCallbacks>(HalvoEngineEventCallbacks{})),
      remoteFrameDelivery(std::make_shared<RemoteFrameDelivery>()),
      qoeBinder([this] { return qoePipeline.sessionManager(); }, nullptr) {}

InteractiveEngineSession::~InteractiveEngineSession() {
  if (entry) checkTeardownThread(*entry, "InteractiveEngine");
  if (engine) engine->setEventHandler(nullptr);
  {
    std::map<std::string, std::unique_ptr<ConnectionHandler>> handlers;
    {
      std::lock_guard<std::mutex> lock(connectionHandlersMutex);
      handlers.swap(connectionHandlers);
    }
  }
  qoeSampling.store(false);
  qoeSampleTask.cancel();
  qoeBinder.endSession("USER_STOP");
  qoePipeline.flushAndWait();
  qoePipeline.shutdown();
  engine.reset();
  // No frame can be posted any more; drain the delivery thread here so that the queued
  // deliveries, which share the delivery record, let go of it on their own thread before the
  // record is released below.
  if (remoteFrameDelivery) remoteFrameDelivery->queue.stopAndDrain();
  {
    std::lock_guard<std::mutex> lock(viewsMutex);
    remoteViews.clear();
    localView.setWindow(0);
  }
}

InteractiveEngineImpl* InteractiveEngineSession::ownEngine() {
  return dynamic_cast<InteractiveEngineImpl*>(engine.get());
}

HandleTable<InteractiveEngineSession>& engineHandleTable() {
  static HandleTable<InteractiveEngineSession>* table =
      new HandleTable<InteractiveEngineSession>(SessionKind::kEngine);
  return *table;
}

EngineRef acquireEngineSession(SessionHandle handle, const char* caller) {
  return engineHandleTable().acquireSession(handle, caller);
}

void postPublishStatusNote(const std::shared_ptr<EngineEntry>& entry) {
  const EngineRef session = entry->acquire();
  if (!session) return;
  postSessionTask(session->qoePipeline, entry, 0, [](InteractiveEngineSession& current) {
    if (!current.engine) return;
    std::string connection;
    {
      std::lock_guard<std::mutex> lock(current.stateMutex);
      connection = current.qoeConnectionId;
    }
    if (connection.empty()) return;
    current.qoeBinder.applyPublishSnapshot(makeQoePublishSnapshot(current.engine->getPublishStatus(connection)));
  });
}

void scheduleEngineQoeSample(const std::shared_ptr<EngineEntry>& entry) {
  const EngineRef session = entry->acquire();
  if (!session || !session->qoeSampling.load()) return;
  session->qoeSampleTask.set(postSessionTask(
      session->qoePipeline, entry, 1000, [entry](InteractiveEngineSession& current) {
        if (!current.qoeSampling.load() || !current.engine) return;
        EngineQoeReadings readings;
        std::string connection;
        std::set<std::string> users;
        {
          std::lock_guard<std::mutex> lock(current.stateMutex);
          connection = current.qoeConnectionId;
          const auto record = current.joinRecords.find(connection);
          readings.oneToOne = record != current.joinRecords.end() && record->second.mode == "ONE_TO_ONE";
          users = current.remoteUsers;
        }
        // An empty connection ends the chain; the event bridge schedules it again.
        if (connection.empty()) return;
        readings.local = current.engine->getLocalStats(connection);
        readings.publish = current.engine->getPublishStatus(connection);
        readings.decoderMode = internal::RemoteConfig::decoderModeName();
        readings.downlink = current.engine->getDownlinkStats(connection);
        for (const std::string& user : users) {
          StreamStats remote = current.engine->getRemoteStats(user, connection);
          remote.userId = user;
          readings.remotes.push_back(std::move(remote));
        }
        readings.networkType = qoe::qoeNetworkTypeName(static_cast<int32_t>(internal::detectNetworkType()));
        readings.sampleIntervalMs = current.qoePipeline.sampleIntervalMs();
        readings.usage = internal::sampleResourceUsage(&current.usageState);
        current.qoeBinder.reportPeriodStats(buildCallQoeSample(readings));
        scheduleEngineQoeSample(entry);
      }));
}

void noteJoinFailure(InteractiveEngineSession& session, const std::string& connectionId, int code) {
  bool wasQoe = false;
  {
    std::lock_guard<std::mutex> lock(session.stateMutex);
    wasQoe = session.qoeConnectionId == connectionId;
    if (wasQoe && session.joinRecords.count(connectionId) == 0) session.qoeConnectionId.clear();
  }
  if (wasQoe) session.qoeBinder.onJoinFailed(code);
}

QoeCallOptions makeQoeCallOptions(InteractiveEngineSession& session, const JoinRecord& record) {
  QoeCallOptions options;
  options.callType = record.mode;
  options.businessVhost = record.vhost;
  if (InteractiveEngineImpl* own = session.ownEngine()) {
    const InteractiveEngineImpl::VideoSettings settings = own->videoSettings();
    options.targetVideoFps = settings.frameRate;
    options.targetVideoBitrateKbps = settings.bitrate / 1000;
    options.targetVideoWidth = settings.width;
    options.targetVideoHeight = settings.height;
  }
  return options;
}

}  // namespace halvo::capi
