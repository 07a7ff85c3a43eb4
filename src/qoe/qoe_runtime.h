#ifndef TOVRELA_SRC_QOE_QOE_RUNTIME_H_
#define TOVRELA_SRC_QOE_QOE_RUNTIME_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qoe/qoe_batch_uploader.h"
#include "qoe/qoe_clock.h"
#include "qoe/qoe_executor.h"
#include "qoe/qoe_http_uploader.h"
#include "qoe/qoe_metrics.h"
#include "qoe/qoe_payload.h"
#include "qoe/qoe_policy.h"
#include "qoe/qoe_record_queue.h"
#include "qoe/qoe_session.h"

namespace halvo::qoe {

struct QoeRuntimeOptions {
  std::string uploadUrl;
  int64_t reportIntervalMs = 5000;
  int64_t uploadIntervalMs = 2000;
  int32_t queueCapacity = 100;
  bool httpUploaderFlag = false;
  bool collectionEnabled = true;
  std::string appPackage, appName, appVersion, sdkVersion;
  std::string ingestKey;
  std::function<std::string()> installIdProvider;
  std::shared_ptr<QoeClock> clock;
  std::function<QoeDeviceInfo()> deviceInfoProvider;
  std::shared_ptr<QoeExecutor> executor;
  bool periodicUpload = true;
  bool acceptWithoutUploadUrl = false;
  const QoePayloadEncoder* encoder = nullptr;
  const QoeResponseParser* parser = nullptr;
  std::shared_ptr<HalvoQoEUploader> uploader;
  std::function<RemoteQoeSample()> remoteSampleProvider;
};

// The hub of one pipeline: filters every record the sessions submit, queues it for the batch
// uploader, owns the policy state and the session manager. Always owned through a shared pointer
// (createQoeRuntime); sessions hold it weakly. submit may run on any thread.
class QoeRuntime : public QoeRecordSink, public QoeSessionDefaults, public QoeUploadResponseListener {
 public:
  explicit QoeRuntime(QoeRuntimeOptions options);
  ~QoeRuntime() override;

  void start();
  void submit(QoeRecord& record) override;
  void release();
  std::vector<std::string> drainPendingBatches();
  QoePolicySnapshot effectivePolicy();
  std::optional<std::string> defaultUserId() override;
  std::optional<std::string> defaultRoomId() override;
  void onUploadResponse(const QoeUploadResponse& response) override;

  int64_t reportIntervalMs() const { return reportIntervalMs_; }
  QoeSessionManager* sessionManager() { return sessionManager_.get(); }
  const QoePipelineMetrics& metrics() const { return metrics_; }

 private:
  friend std::shared_ptr<QoeRuntime> createQoeRuntime(QoeRuntimeOptions options);
  bool uploadGateOpenLocked() const;

  QoeRuntimeOptions options_;
  QoePipelineMetrics metrics_;
  QoeRecordQueue recordQueue_;
  QoeJsonPayloadEncoder ownEncoder_;
  QoeJsonResponseParser ownParser_;
  mutable std::mutex mutex_;  // taken for the upload gate and the defaults
  const bool collectionEnabled_;
  const std::string uploadUrl_;
  const int64_t reportIntervalMs_;
  QoePolicyState policy_;
  std::atomic<bool> collectionDisabled_{false};
  std::atomic<bool> released_{false};
  std::unique_ptr<QoeBatchUploader> batchUploader_;
  std::unique_ptr<QoeSessionManager> sessionManager_;
};

std::shared_ptr<QoeRuntime> createQoeRuntime(QoeRuntimeOptions options);

// A draw in [1, n] (n ≤ 0 gives 1) from a per-thread generator.
int64_t qoeJitterDelay(int64_t n);
// Over 512 bytes, or holding a bearer token, a URL, an ICE candidate or an SDP body.
bool containsSensitiveText(const std::string& value);
std::string trimUploadUrl(const std::string& url);

}  // namespace halvo::qoe

#endif  // TOVRELA_SRC_QOE_QOE_RUNTIME_H_
