#ifndef TOVRELA_SRC_QOE_QOE_HALVO_AUTOINIT_H_
#define TOVRELA_SRC_QOE_QOE_HALVO_AUTOINIT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "qoe/qoe_executor.h"
#include "qoe/qoe_http_transport.h"
#include "qoe/qoe_http_uploader.h"
#include "qoe/qoe_runtime.h"
#include "qoe/qoe_session.h"

namespace halvo::qoe {

struct QoeFacadeConfig {
  std::string uploadUrl;
  int64_t reportIntervalMs = 5000;
  int64_t uploadIntervalMs = 2000;
  int32_t queueCapacity = 100;
  bool httpUploaderFlag = false;
  bool collectionEnabled = true;
};

// The process-wide entry of QoE telemetry: decides once from the internal configuration whether
// QoE is on, keeps what every runtime needs (key, live upload URL, host and device facts, install
// id) and builds one HTTP uploader and runtime per pipeline. Any thread.
class HalvoQoE {
 public:
  // The live upload URL; uploaders read it for every request.
  class SharedUrl {
   public:
    void set(const std::string& url);
    std::string get() const;

   private:
    mutable std::mutex mutex_;  // guards url_
    std::string url_;
  };

  static HalvoQoE& instance();

  HalvoQoE();
  void ensureAutoInit(const std::string& sdkVersion);
  bool isInitialized() const;
  // `urlPinned`: the URL came from the internal configuration, and proxy changes leave it alone.
  void configure(const QoeFacadeConfig& config, const std::string& ingestKey, const std::string& sdkVersion,
                 bool urlPinned = false);
  void setProxyAddress(const std::string& address);
  // False (outputs untouched) while not initialised.
  bool createRuntime(const std::shared_ptr<QoeExecutor>& executor, std::shared_ptr<QoeHttpUploader>* uploader,
                     std::shared_ptr<QoeRuntime>* runtime);
  std::string uploadUrl() const { return sharedUrl_->get(); }

  // Tests swap the blocking and fire-and-forget transports of the uploaders built afterwards.
  void setTransportsForTesting(std::function<QoeHttpResponse(const QoeHttpRequest&)> transport,
                               std::function<bool(const QoeHttpRequest&)> finalSender);
  // Back to the uninitialised state (tests only).
  void resetForTesting();

 private:
  mutable std::mutex mutex_;  // guards everything below except the shared URL's text
  bool initialized_ = false;
  std::string uploadUrl_;
  int64_t reportIntervalMs_ = 5000;
  int64_t uploadIntervalMs_ = 2000;
  int32_t queueCapacity_ = 100;
  bool httpUploaderFlag_ = false;
  bool collectionEnabled_ = true;
  std::string sdkVersion_;
  std::string appPackage_, appName_, appVersion_;
  QoeDeviceInfo deviceInfo_;
  std::string installId_;
  std::string ingestKey_;
  std::shared_ptr<SharedUrl> sharedUrl_;
  bool urlPinned_ = false;
  std::function<QoeHttpResponse(const QoeHttpRequest&)> transport_;
  std::function<bool(const QoeHttpRequest&)> finalSender_;
};

// One C-interface session's QoE: its executor, HTTP uploader and runtime, started lazily and
// stopped at teardown. Any thread of the session; flushAndWait not on the executor's thread.
class QoePipeline {
 public:
  QoePipeline() = default;
  ~QoePipeline();
  QoePipeline(const QoePipeline&) = delete;
  QoePipeline& operator=(const QoePipeline&) = delete;

  void start();
  // Sends what is pending as final batches; returns once the executor has done so.
  void flushAndWait();
  void shutdown();
  int64_t reportIntervalMs() const;
  int64_t sampleIntervalMs() const;
  int64_t vodCheckpointMs() const;
  // Empty without an executor (the task is dropped).
  std::shared_ptr<QoeScheduledHandle> schedule(uint64_t delayMs, std::function<void()> task);
  // Shares the runtime's ownership; empty without a runtime.
  std::shared_ptr<QoeSessionManager> sessionManager() const;
  bool hasExecutor() const;

 private:
  mutable std::mutex mutex_;  // guards the four members below
  bool released_ = false;
  std::shared_ptr<QoeThreadExecutor> executor_;
  std::shared_ptr<QoeHttpUploader> uploader_;
  std::shared_ptr<QoeRuntime> runtime_;
};

}  // namespace halvo::qoe

#endif  // TOVRELA_SRC_QOE_QOE_HALVO_AUTOINIT_H_
