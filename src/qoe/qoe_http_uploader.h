#ifndef TOVRELA_SRC_QOE_QOE_HTTP_UPLOADER_H_
#define TOVRELA_SRC_QOE_QOE_HTTP_UPLOADER_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "qoe/qoe_http_transport.h"

namespace halvo::qoe {

// Told of the outcome of one upload, exactly once (unless the uploader is stopped first).
class HalvoQoEUploadCallback {
 public:
  virtual ~HalvoQoEUploadCallback() = default;
  virtual void onSuccess(const std::optional<std::string>& body) = 0;
  // `status` is the HTTP status, or -1 (no answer) / 0 (unreadable answer).
  virtual void onFailure(int32_t status, const std::optional<std::string>& message,
                         std::optional<int64_t> retryAfterMs) = 0;
};

class HalvoQoEUploader {
 public:
  virtual ~HalvoQoEUploader() = default;
  // Queues one POST and returns at once.
  virtual void upload(const std::string& payload, std::shared_ptr<HalvoQoEUploadCallback> callback) = 0;
};

struct QoeHttpUploaderConfig {
  std::function<std::string()> urlProvider;
  std::function<std::string()> keyProvider;
  int32_t timeoutMs = 30000;
  std::function<QoeHttpResponse(const QoeHttpRequest&)> transport;
  std::function<bool(const QoeHttpRequest&)> finalSender;  // may be empty
};

// Posts encoded batches to the ingest service one at a time on its worker "halvo-qoe-http".
// upload and sendFinal may be called from any thread; stop not from the worker.
class QoeHttpUploader : public HalvoQoEUploader {
 public:
  explicit QoeHttpUploader(QoeHttpUploaderConfig config);
  // Runs the jobs still queued, then ends the worker.
  ~QoeHttpUploader() override;
  QoeHttpUploader(const QoeHttpUploader&) = delete;
  QoeHttpUploader& operator=(const QoeHttpUploader&) = delete;

  void upload(const std::string& payload, std::shared_ptr<HalvoQoEUploadCallback> callback) override;
  // Fire and forget; false when nothing was sent (no URL, no final sender, or refused).
  bool sendFinal(const std::string& payload);
  // For good: queued jobs are dropped unanswered and a request in flight is aborted.
  void stop();

 private:
  struct Job {
    std::string payload;
    std::shared_ptr<HalvoQoEUploadCallback> callback;
    std::string url;
    std::string key;
    int32_t timeoutMs;
  };

  void run();
  void runJob(const Job& job);

  const QoeHttpUploaderConfig config_;
  const std::shared_ptr<QoeHttpCancel> cancel_;
  std::mutex mutex_;  // guards jobs_ and stop_
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stop_ = false;
  std::thread worker_;
};

// The request for one batch with the three ingest headers.
QoeHttpRequest makeQoeUploadRequest(const std::string& payload, const std::string& url, const std::string& key,
                                    int32_t timeoutMs, int64_t nowMs);
// A Retry-After value (seconds or an HTTP date, read in the C locale) as milliseconds from
// `nowMs`; none when empty or unreadable.
std::optional<int64_t> parseQoeRetryAfter(const std::string& text, int64_t nowMs);

}  // namespace halvo::qoe

#endif  // TOVRELA_SRC_QOE_QOE_HTTP_UPLOADER_H_
