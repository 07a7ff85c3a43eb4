#ifndef TOVRELA_SRC_QOE_QOE_BATCH_UPLOADER_H_
#define TOVRELA_SRC_QOE_QOE_BATCH_UPLOADER_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qoe/qoe_clock.h"
#include "qoe/qoe_executor.h"
#include "qoe/qoe_http_uploader.h"
#include "qoe/qoe_metrics.h"
#include "qoe/qoe_payload.h"
#include "qoe/qoe_policy.h"
#include "qoe/qoe_record_queue.h"

namespace halvo::qoe {

class QoeUploadResponseListener {
 public:
  virtual ~QoeUploadResponseListener() = default;
  virtual void onUploadResponse(const QoeUploadResponse& response) = 0;
};

struct QoeBatchUploaderConfig {
  QoeRecordQueue* queue = nullptr;
  QoeExecutor* executor = nullptr;
  QoeClock* clock = nullptr;
  std::string appPackage, appName, appVersion, sdkVersion;
  std::function<std::string()> installIdProvider;
  std::function<std::shared_ptr<HalvoQoEUploader>()> uploaderProvider;
  const QoePayloadEncoder* encoder = nullptr;
  const QoeResponseParser* parser = nullptr;
  QoeUploadResponseListener* responseListener = nullptr;
  bool periodicUpload = true;
  QoeUploadPolicy storedPolicy;
  std::function<QoeUploadPolicy()> uploadPolicyProvider;
  std::function<std::string()> batchIdProvider;
  std::function<int64_t(int64_t)> retryJitter;
  std::function<bool()> collectionStopHook;
  QoePipelineMetrics* metrics = nullptr;
};

// Cuts the record queue into batches, encodes each once, keeps one attempt in flight and decides
// after every answer: next batch, retry with back-off, defer to a later round, drop as poison, or
// stop collecting for good. Its decisions run as tasks on the executor; offer, start, pause,
// release and drainForFlush may be called from any thread. The owner keeps it alive until the
// executor and the HTTP uploader have stopped.
class QoeBatchUploader {
 public:
  static constexpr size_t kPayloadLimit = 131072;
  static constexpr int64_t kDeferralDelayMs = 30000;
  static constexpr size_t kDeferredLimit = 32;

  struct PreparedBatch {
    QoeBatch batch;
    std::optional<std::string> payload;
    int64_t deadlineMs = 0;
    int64_t notBeforeMs = 0;
    int32_t attempt = 0;
    int32_t maxAttempts = 3;
    int64_t retryMaxDelayMs = 30000;
  };
  using BatchPtr = std::shared_ptr<PreparedBatch>;

  explicit QoeBatchUploader(QoeBatchUploaderConfig config);
  QoeBatchUploader(const QoeBatchUploader&) = delete;
  QoeBatchUploader& operator=(const QoeBatchUploader&) = delete;

  // (queue size, accepted). A refused record is counted: by the queue when it is full, here
  // once the uploader is released or has stopped collecting.
  std::pair<int32_t, bool> offer(QoeRecord record);
  void start();
  void pause();
  void release();
  // Everything pending, encoded, for the final flush: the batch in flight and the queue.
  std::vector<std::string> drainForFlush();

  // Answers of one attempt, posted to the executor.
  void postSuccess(int64_t attemptId, std::string batchId, std::optional<std::string> body);
  void postFailure(int64_t attemptId, BatchPtr batch, int32_t status, std::optional<std::string> message,
                   std::optional<int64_t> retryAfterMs);

 private:
  QoeUploadPolicy effectivePolicy() const;
  QoeBatch assemble(std::vector<QoeRecord> records) const;
  void postRound();
  void round();
  void prepare(std::vector<QoeRecord> records);
  void beginAttemptLocked(const BatchPtr& batch);
  void sendAttempt(int64_t attemptId, BatchPtr batch);
  void handleSuccess(int64_t attemptId, const std::string& batchId, const std::optional<std::string>& body);
  void handleFailure(int64_t attemptId, const BatchPtr& batch, int32_t status,
                     const std::optional<std::string>& message, std::optional<int64_t> retryAfterMs);
  void deferBatch(const BatchPtr& batch, const char* reason);
  void armWakeLocked(int64_t now);
  void wakeFired(int64_t at);
  void armTickLocked();
  void tickFired();
  void retryFired();

  const QoeBatchUploaderConfig config_;

  mutable std::mutex mutex_;  // guards everything below
  bool running_ = false;
  bool released_ = false;
  bool stopped_ = false;
  bool preparing_ = false;
  bool inFlight_ = false;
  int64_t currentAttemptId_ = 0;
  int64_t nextAttemptId_ = 1;
  BatchPtr inFlightBatch_;
  BatchPtr parkedBatch_;
  std::shared_ptr<QoeScheduledHandle> tickHandle_;
  std::shared_ptr<QoeScheduledHandle> retryHandle_;
  bool retryPending_ = false;
  int64_t backoffMs_ = 1000;
  std::deque<BatchPtr> deferred_;
  std::shared_ptr<QoeScheduledHandle> wakeHandle_;
  int64_t wakeAtMs_ = 0;
  bool deferredPending_ = false;
};

// The attempt's callback for the HTTP uploader; answers once.
class QoeBatchUploadCallback : public HalvoQoEUploadCallback {
 public:
  QoeBatchUploadCallback(QoeBatchUploader* uploader, int64_t attemptId, QoeBatchUploader::BatchPtr batch,
                         std::shared_ptr<std::atomic<bool>> done);
  void onSuccess(const std::optional<std::string>& body) override;
  void onFailure(int32_t status, const std::optional<std::string>& message,
                 std::optional<int64_t> retryAfterMs) override;

 private:
  QoeBatchUploader* const uploader_;
  const int64_t attemptId_;
  const QoeBatchUploader::BatchPtr batch_;
  const std::shared_ptr<std::atomic<bool>> done_;
};

}  // namespace halvo::qoe

#endif  // TOVRELA_SRC_QOE_QOE_BATCH_UPLOADER_H_
