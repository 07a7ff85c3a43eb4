#ifndef TOVRELA_SRC_C_API_SESSION_QOE_H_
#define TOVRELA_SRC_C_API_SESSION_QOE_H_

// The telemetry that a C interface session feeds: its pipeline (which also runs the session's
// delayed tasks) and its call binder. The sessions talk only to these two classes. Quality
// telemetry is not part of this build yet, so the pipeline stays idle (it has no executor and
// schedules nothing) and the binder records nothing; the session code around them is complete.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "halvo/interactive_engine.h"

namespace halvo::capi {

// What a QoE join record says about the joined channel.
struct QoeChannelContext {
  std::string mode;
  std::string vhost;
  int frameRate = 0;
  int maxBitrateKbps = 0;
  int width = 0;
  int height = 0;
};

// A scheduled pipeline task that can be cancelled.
class QoeScheduledTask {
 public:
  virtual ~QoeScheduledTask() = default;
  virtual void cancel() = 0;
};

// One session's telemetry pipeline. Any thread.
class QoePipeline {
 public:
  void start() {}
  // None without an executor.
  std::shared_ptr<QoeScheduledTask> schedule(std::function<void()> /*task*/, int /*delayMs*/) {
    return nullptr;
  }
  int reportIntervalMs() const { return 5000; }
  int sampleIntervalMs() const { return 60000; }
  void flushAndWait() {}
  void shutdown() {}
};

// Turns one engine session's events into telemetry records. Any thread.
class QoeCallBinder {
 public:
  void beginSession(const std::optional<std::string>& /*channel*/,
                    const std::optional<std::string>& /*userId*/, int /*networkType*/,
                    const QoeChannelContext& /*start*/) {}
  void endSession(const std::string& /*reason*/) {}
  void onCallFailed(int /*code*/) {}
  void onConnectionFailed(int /*code*/) {}
  void onFirstRemoteVideoFrame(const std::string& /*userId*/, int /*width*/, int /*height*/,
                               int /*elapsedMs*/) {}
  void onFirstRemoteAudioFrame(const std::string& /*userId*/, int /*elapsedMs*/) {}
  void onJoinSuccess(const std::optional<std::string>& /*channel*/,
                     const std::optional<std::string>& /*userId*/, int /*elapsedMs*/,
                     int /*networkType*/, const QoeChannelContext& /*context*/) {}
  void onLocalMediaError(int /*scope*/, int /*code*/, const std::string& /*reason*/) {}
  void onLocalPublishError(int /*code*/) {}
  void onError(int /*code*/) {}
  void onReconnectStart(const std::string& /*scope*/, const std::string& /*peer*/) {}
  void onReconnectSucceeded(const std::string& /*scope*/, const std::string& /*peer*/) {}
  void onRemoteMediaStateChanged(const std::string& /*userId*/, int /*kind*/,
                                 const std::string& /*reason*/) {}
  void onRemoteStreamStateChanged(const std::string& /*userId*/, int /*code*/) {}
  void dropPendingReconnect(const std::string& /*userId*/) {}
  void onSignalingStateChanged(int /*cause*/, bool /*flag1*/, bool /*flag2*/) {}
  void onUserJoined(const std::string& /*userId*/) {}
  void onUserLeave(const std::string& /*userId*/, const std::string& /*reason*/) {}
  void notePublishStatus(const PublishStatus& /*status*/) {}
};

// The telemetry facade's one-time start with the library version.
inline void ensureQoeAutoInit(const char* /*version*/) {}
// Derives the telemetry upload address from the routing-proxy address.
inline void setQoeProxyAddress(const std::string& /*address*/) {}

// Holds the handle of one pending scheduled task of a session. Any thread.
class ScheduledTaskSlot {
 public:
  void set(std::shared_ptr<QoeScheduledTask> task) {
    std::shared_ptr<QoeScheduledTask> previous;
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::move(task_);
    task_ = std::move(task);
  }
  void cancel() {
    std::shared_ptr<QoeScheduledTask> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task = std::move(task_);
    }
    if (task) task->cancel();
  }

 private:
  std::mutex mutex_;  // guards task_
  std::shared_ptr<QoeScheduledTask> task_;
};

}  // namespace halvo::capi

#endif  // TOVRELA_SRC_C_API_SESSION_QOE_H_
