/*
 * Ties a stream manager to a C handle. Manager events enter the listener, which acquires the
 * session through its entry, updates the QoE record and then calls the caller's callback table;
 * when the entry yields no session, the event is dropped. Captured frames take a detour through
 * the capture queue, and a task that re-posts itself adds periodic QoE samples. The destructor
 * shuts these sources down in a fixed order before it frees the manager.
 */
#include "c_api/streaming_session.h"

#include "c_api/session_tasks.h"
#include "engine/engine_utils.h"
#include "internal/rate_limited_log.h"
#include "runtime/executor.h"

namespace halvo::capi {

HandleTable<StreamingManagerSession>& streamingHandleTable() {
  // Allocated once and never deleted, so the table stays usable while other static objects are
  // destroyed at exit.
  static HandleTable<StreamingManagerSession>* table = new HandleTable<StreamingManagerSession>(SessionKind::kStreaming);
  return *table;
}

StreamingRef acquireStreamingSession(SessionHandle handle, const char* caller) {
  return streamingHandleTable().acquireSession(handle, caller);
}

std::string tokenLeadingField(const std::string& token) {
  if (token.empty()) return std::string();
  const std::string decoded = base64Decode(token);
  if (decoded.empty()) return std::string();
  return splitByPipe(decoded).front();
}

void scheduleStreamingQoeSample(const std::shared_ptr<StreamingEntry>& entry) {
  const StreamingRef session = entry->acquire();
  if (!session || !session->qoeSampling.load()) return;
  // The slot keeps hold of the pending task so that the destructor can cancel it.
  session->qoeSampleTask.set(
      postSessionTask(session->qoePipeline, entry, 1000, [entry](StreamingManagerSession& current) {
        // Checked again because sampling may have been switched off during the wait. Returning
        // here also ends the chain, since the next sample is posted only by the last line.
        if (!current.qoeSampling.load() || !current.manager) return;
        StreamingQoeReadings readings;
        readings.stats = current.manager->getStats();
        readings.networkType = qoe::qoeNetworkTypeName(static_cast<int32_t>(internal::detectNetworkType()));
        readings.sampleIntervalMs = current.qoePipeline.sampleIntervalMs();
        readings.usage = internal::sampleResourceUsage(&current.usageState);
        current.qoeBinder.reportQoePeriodStats(buildStreamingQoeSample(readings));
        scheduleStreamingQoeSample(entry);
      }));
}

// The binder's lambda keeps `this` and asks qoePipeline for its manager at each call, which relies
// on the session being neither copied nor moved.
StreamingManagerSession::StreamingManagerSession()
    : callbacks{},
      captureQueue(internal::Executor::create("halvo-capture-frame", 0)),
      qoeBinder([this] { return qoePipeline.sessionManager(); }, nullptr) {}

StreamingManagerSession::~StreamingManagerSession() {
  if (entry) checkTeardownThread(*entry, "StreamingManager");
  // Lowered before the cancel, so that a sample still running finds it off when it tries to
  // schedule the next.
  qoeSampling.store(false);
  qoeSampleTask.cancel();
  // Ended before the flush, so that the closing record is part of what is flushed.
  qoeBinder.endSession("USER_STOP");
  qoePipeline.flushAndWait();
  qoePipeline.shutdown();
  if (manager) {
    manager->setListener(nullptr);
    manager->release();
  }
  entry.reset();
  listener.reset();
  // Queued jobs hold frames that the manager delivered, so the queue is emptied while the manager
  // object still exists.
  captureQueue.stopAndDrain();
  manager.reset();
}

namespace {

// Runs `call` with the caller's table while counted in its in-flight calls.
template <typename Call>
void deliver(StreamingManagerSession& session, Call&& call) {
  InsideCalls inside(session.callbacks.calls);
  // The local reference keeps this table alive through the call even if another one is installed
  // meanwhile.
  const std::shared_ptr<const HalvoStreamingEventCallbacks> table = session.callbacks.table.load();
  if (table) call(*table);
}

}  // namespace

void StreamingListener::onStateUpdate(StreamingState state, const std::string& message,
                                      const std::map<std::string, std::any>& /*extras*/) {
  const StreamingRef session = entry_->acquire();
  if (!session) return;
  switch (state) {
    case StreamingState::STREAMING:
      session->qoeBinder.onStreaming();
      break;
    case StreamingState::RECONNECTING:
      session->qoeBinder.onReconnecting(0);
      break;
    case StreamingState::STOPPED:
      session->qoeBinder.endSession("USER_STOP");
      break;
    case StreamingState::FAILED:
      session->qoeBinder.onStreamFailed();
      break;
    // Other states leave the QoE record alone but still reach the callback below.
    default:
      break;
  }
  deliver(*session, [&](const HalvoStreamingEventCallbacks& table) {
    if (table.on_state_changed) table.on_state_changed(table.user_data, static_cast<int>(state), message.c_str());
  });
}

void StreamingListener::onError(const StreamingError& error) {
  const StreamingRef session = entry_->acquire();
  if (!session) return;
  session->qoeBinder.onError(error.code, error.message, false);
  deliver(*session, [&](const HalvoStreamingEventCallbacks& table) {
    if (table.on_error) table.on_error(table.user_data, error.code, error.message.c_str());
  });
}

void StreamingListener::onScreenCaptureFrame(const std::shared_ptr<IVideoFrame>& frame) {
  if (!frame) return;
  const StreamingRef session = entry_->acquire();
  if (!session) return;
  const std::shared_ptr<const HalvoStreamingEventCallbacks> table = session->callbacks.table.load();
  // Without a frame callback nothing is queued.
  if (!table || !table->on_screen_capture_frame) return;
  session->captureQueue.post([entry = entry_, frame]() {
    // The job runs later on the queue, so it acquires the session and loads the table afresh. Its
    // own reference to `frame` keeps the pixel data alive until the callback returns.
    const StreamingRef target = entry->acquire();
    if (!target) return;
    deliver(*target, [&](const HalvoStreamingEventCallbacks& callbacks) {
      if (!callbacks.on_screen_capture_frame) return;
      callbacks.on_screen_capture_frame(callbacks.user_data, frame->dataY(), frame->width(), frame->height(),
                                        frame->strideY(), frame->timestampNs());
    });
  });
}

}  // namespace halvo::capi
