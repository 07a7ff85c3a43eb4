/*
 * Sends encoded QoE batches to the ingest service from one worker thread and reports each outcome
 * to the batch's callback. upload() queues a job with the URL and key of that moment, run() takes
 * jobs in order, and runJob() makes the blocking request and sorts the result into success or
 * failure with an optional retry delay. sendFinal() goes past the queue and posts directly on the
 * calling thread. Ending by stop() drops the queue, while the destructor alone lets it drain.
 */
#include "qoe/qoe_http_uploader.h"

#include <locale.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "internal/thread_name.h"
#include "qoe/qoe_payload.h"
#include "rtc_base/logging.h"

namespace halvo::qoe {
namespace {

// Wall clock rather than a steady clock, because the value is sent to the server and compared with
// HTTP dates.
int64_t wallNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One warning line per minute across all uploaders; the rest go to verbose level and are
// counted in the next warning line.
std::atomic<int64_t> lastWarningMs{0};
std::atomic<int32_t> suppressedFailures{0};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

QoeHttpRequest makeQoeUploadRequest(const std::string& payload, const std::string& url, const std::string& key,
                                    int32_t timeoutMs, int64_t nowMs) {
  QoeHttpRequest request;
  request.url = url;
  request.method = "POST";
  request.body = payload;
  request.timeoutMs = static_cast<uint32_t>(timeoutMs);
  request.headers = {{"Content-Type", "application/json"}, {"X-QoE-Key", key}, {"X-QoE-Client-Now", std::to_string(nowMs)}};
  return request;
}

std::optional<int64_t> parseQoeRetryAfter(const std::string& raw, int64_t nowMs) {
  size_t first = 0;
  size_t last = raw.size();
  while (first < last && isBlank(raw[first])) ++first;
  while (last > first && isBlank(raw[last - 1])) --last;
  if (first == last) return std::nullopt;
  const std::string text = raw.substr(first, last - first);
  // Digits alone mean seconds, so "120" gives 120000. A sign or a decimal point sends the text to
  // the date branch, where "-5" fails and gives none.
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    // strtoll() sets errno on overflow but does not clear it on success, so an old ERANGE would be
    // misread.
    errno = 0;
    const long long seconds = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    // Keeps the multiplication within int64: 9223372036854775 * 1000 still fits, one second more
    // would not.
    const long long capped = seconds > 9223372036854775LL ? 9223372036854775LL : seconds;
    return static_cast<int64_t>(capped) * 1000;
  }
  locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (c == static_cast<locale_t>(0)) return std::nullopt;
  // uselocale() changes this thread alone, so English day and month names parse whatever locale
  // the host application has set. The previous locale must be back before the new one is freed.
  const locale_t previous = uselocale(c);
  struct tm parts = {};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &parts);
  uselocale(previous);
  freelocale(c);
  if (end == nullptr) return std::nullopt;
  errno = 0;
  const time_t seconds = timegm(&parts);
  // -1 is also the valid time one second before the epoch, so errno has to confirm the failure.
  if (seconds == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
  const int64_t delta = static_cast<int64_t>(seconds) * 1000 - nowMs;
  // A date already past means retry now. With nowMs at 5000, a date at second 8 gives 3000 and one
  // at second 3 gives 0.
  return delta > 0 ? delta : 0;
}

// The worker starts inside the initialiser list and uses the other members at once, so worker_ has
// to remain the last member declared.
QoeHttpUploader::QoeHttpUploader(QoeHttpUploaderConfig config)
    : config_(std::move(config)), cancel_(std::make_shared<QoeHttpCancel>()), worker_([this] { run(); }) {}

QoeHttpUploader::~QoeHttpUploader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void QoeHttpUploader::upload(const std::string& payload, std::shared_ptr<HalvoQoEUploadCallback> callback) {
  // The providers run before the lock is taken. A URL change after this point does not affect a
  // job already queued.
  Job job{payload, std::move(callback), config_.urlProvider ? config_.urlProvider() : std::string(),
          config_.keyProvider ? config_.keyProvider() : std::string(), config_.timeoutMs};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After a stop the payload is dropped and its callback is not called.
    if (stop_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void QoeHttpUploader::run() {
  internal::setCurrentThreadName("halvo-qoe-http");
  internal::setCurrentThreadBackgroundPriority();
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    // Checks the queue and not stop_, so jobs left at destruction still run; stop() empties the
    // queue to end the loop sooner.
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Unlocked during the request, so upload() and stop() do not wait for the network and a
    // callback may queue another batch.
    lock.unlock();
    runJob(job);
    lock.lock();
  }
}

void QoeHttpUploader::runJob(const Job& job) {
  const int64_t now = wallNowMs();
  QoeHttpRequest request = makeQoeUploadRequest(job.payload, job.url, job.key, job.timeoutMs, now);
  request.cancel = cancel_;
  RTC_LOG(LS_VERBOSE) << "[QoE] [QoeHttpUploader] Sending QOE batch url=" << job.url << " key=<" << job.key.size()
                      << " bytes> size=" << job.payload.size() << " bytes";
  if (job.payload.size() <= 2000) {
    RTC_LOG(LS_VERBOSE) << "[QoE] [QoeHttpUploader] QOE payload: " << job.payload;
  } else {
    RTC_LOG(LS_VERBOSE) << "[QoE] [QoeHttpUploader] QOE payload (" << job.payload.size() << " bytes): " << job.payload;
  }
  // The transport must be set and the callback non-null, as neither is checked. A request aborted
  // by stop() also returns here, so its callback can still run while stop() is joining.
  const QoeHttpResponse response = config_.transport(request);
  if (response.status >= 200 && response.status <= 299) {
    RTC_LOG(LS_VERBOSE) << "[QoE] [QoeHttpUploader] QOE " << response.status << " response: " << response.body;
    job.callback->onSuccess(response.body);
    return;
  }
  std::optional<int64_t> retryAfterMs;
  if (!response.retryAfter.empty()) retryAfterMs = parseQoeRetryAfter(response.retryAfter, now);
  const std::string line = "[QoE] [QoeHttpUploader] QOE " + std::to_string(response.status) +
                           " retryAfter=" + response.retryAfter + " response: " + response.body.substr(0, 512);
  const int64_t last = lastWarningMs.load();
  if (now - last < 60000) {
    suppressedFailures.fetch_add(1);
    RTC_LOG(LS_VERBOSE) << line;
  } else {
    lastWarningMs.store(now);
    const int32_t suppressed = suppressedFailures.exchange(0);
    RTC_LOG(LS_WARNING) << line << " (+" << suppressed << " failures in the last minute not logged)";
  }
  std::optional<std::string> message;
  if (!response.body.empty()) {
    const QoeUploadResponse parsed = QoeJsonResponseParser().parse(response.body);
    // Prefers the server's own message and falls back to the whole body. With no body, as when
    // nothing arrived, the message stays unset.
    message = parsed.message && !parsed.message->empty() ? *parsed.message : response.body;
  }
  job.callback->onFailure(response.status, message, retryAfterMs);
}

bool QoeHttpUploader::sendFinal(const std::string& payload) {
  const std::string url = config_.urlProvider ? config_.urlProvider() : std::string();
  if (url.empty() || !config_.finalSender) return false;
  const std::string key = config_.keyProvider ? config_.keyProvider() : std::string();
  const bool ok = config_.finalSender(makeQoeUploadRequest(payload, url, key, config_.timeoutMs, wallNowMs()));
  RTC_LOG(LS_INFO) << "[QoE] [QoeHttpUploader] " << (ok ? "Sent" : "Could not send")
                   << " final QOE batch (not waiting for the response) size=" << payload.size() << " bytes";
  return ok;
}

void QoeHttpUploader::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Flag and queue change before the cancel, so the worker finds nothing left to run when the
    // aborted request returns. A job already taken but not yet armed is refused by the token.
    stop_ = true;
    jobs_.clear();
  }
  cancel_->cancel();
  wake_.notify_all();
  // A thread cannot join itself, so the join is skipped on the worker.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

}  // namespace halvo::qoe
