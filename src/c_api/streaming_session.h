#ifndef TOVRELA_SRC_C_API_STREAMING_SESSION_H_
#define TOVRELA_SRC_C_API_STREAMING_SESSION_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "c_api/engine_session.h"
#include "c_api/handle_table.h"
#include "c_api/session_qoe.h"
#include "halvo/streaming_manager.h"
#include "tovrela.h"

namespace halvo::capi {

class StreamingManagerSession;
using StreamingEntry = SessionEntry<StreamingManagerSession>;
using StreamingRef = SessionRef<StreamingManagerSession>;

// The manager's events turned into the caller's streaming callbacks and QoE records. Holds only
// the session's entry. State and error events call C on the manager's listener thread; captured
// frames go through the session's "halvo-capture-frame" queue.
class StreamingListener final : public IStreamingListener {
 public:
  explicit StreamingListener(std::shared_ptr<StreamingEntry> entry) : entry_(std::move(entry)) {}

  void onStateUpdate(StreamingState state, const std::string& message,
                     const std::map<std::string, std::any>& extras) override;
  void onError(const StreamingError& error) override;
  void onScreenCaptureFrame(const std::shared_ptr<IVideoFrame>& frame) override;

 private:
  const std::shared_ptr<StreamingEntry> entry_;
};

// What the QoE stream session of the next start is opened with; copied from the configuration.
struct StreamContext {
  bool whip = false;
  bool sizeUnknown = true;
  std::string streamName;
  std::string tokenField;
  std::string host;
  int fps = 0;
  int videoKbps = 0;
  int width = 0;
  int height = 0;
  int audioKbps = 0;
};

// The object behind a streaming handle: one live-stream manager, its event bridge, the caller's
// callback table and the session's telemetry. Created and destroyed by the C interface (the
// destructor runs on the destroying thread); every other thread reaches it through the call gate.
class StreamingManagerSession {
 public:
  StreamingManagerSession();
  ~StreamingManagerSession();
  StreamingManagerSession(const StreamingManagerSession&) = delete;
  StreamingManagerSession& operator=(const StreamingManagerSession&) = delete;

  std::unique_ptr<IStreamingManager> manager;
  CallbackTableHolder<HalvoStreamingEventCallbacks> callbacks;
  FrameDeliveryQueue captureQueue;
  std::unique_ptr<StreamingListener> listener;

  QoePipeline qoePipeline;
  qoe::QoeStreamBinder qoeBinder;
  ScheduledTaskSlot qoeSampleTask;
  std::atomic<bool> qoeSampling{false};
  internal::ResourceSamplingState usageState;  // only the sampler touches it

  std::mutex contextMutex;  // guards streamContext and the texts below
  StreamContext streamContext;
  // Storage of the texts that tovrela_streaming_get_config hands out.
  std::string configTexts[7];

  std::shared_ptr<StreamingEntry> entry;
};

HandleTable<StreamingManagerSession>& streamingHandleTable();
StreamingRef acquireStreamingSession(SessionHandle handle, const char* caller);

// Posts the next period sample in 1000 ms while sampling is on; each sample schedules the next.
void scheduleStreamingQoeSample(const std::shared_ptr<StreamingEntry>& entry);

// The leading '|'-separated field of a base64 access token; empty when it does not decode.
std::string tokenLeadingField(const std::string& token);

}  // namespace halvo::capi

#endif  // TOVRELA_SRC_C_API_STREAMING_SESSION_H_
