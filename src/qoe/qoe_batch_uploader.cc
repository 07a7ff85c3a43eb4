/*
 * Turns queued records into encoded batches and uploads them with one current attempt at a time,
 * retrying, deferring or dropping a batch by how its upload ends. offer() queues a record and may
 * post a round; the round picks a waiting batch or has prepare() build one, and sendAttempt()
 * hands it to the uploader. The callback posts the result to the executor, where handleSuccess()
 * or handleFailure() settles it. The flags under mutex_ hold back further rounds meanwhile, and
 * the attempt id separates the current result from an outdated one.
 */
#include "qoe/qoe_batch_uploader.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "qoe/qoe_session.h"
#include "rtc_base/logging.h"

namespace halvo::qoe {
namespace {

// Caps at the largest int64 instead of overflowing: with b = 10 and a five below the maximum, the
// result is the maximum. A deadline built this way cannot wrap into the past.
int64_t saturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

int64_t recordCount(const QoeBatchUploader::BatchPtr& batch) {
  return batch ? static_cast<int64_t>(batch->batch.records.size()) : 0;
}

// Negative statuses count as retryable, among them the -1 that sendAttempt() posts when no upload
// could be started. 503 and 429 are retried, 400 and 413 are not, and 409 is retried only with
// this exact message.
bool isRetryable(int32_t status, const std::optional<std::string>& message) {
  if (status < 0 || status >= 500) return true;
  if (status == 408 || status == 425 || status == 429) return true;
  return status == 409 && message && *message == "batch_in_progress";
}

}  // namespace

QoeBatchUploader::QoeBatchUploader(QoeBatchUploaderConfig config) : config_(std::move(config)) {}

// Read afresh on each call, so a provider's change applies from the next use, and clamped, so a
// batchSize of 0 becomes 1 and 200 becomes 64. Some callers hold mutex_, which is not recursive:
// the provider must not call back into a method that locks it.
QoeUploadPolicy QoeBatchUploader::effectivePolicy() const {
  QoeUploadPolicy policy = config_.uploadPolicyProvider ? config_.uploadPolicyProvider() : config_.storedPolicy;
  policy.uploadIntervalMs = std::clamp<int64_t>(policy.uploadIntervalMs, 1000, 60000);
  policy.batchSize = std::clamp<int32_t>(policy.batchSize, 1, 64);
  policy.maxAttempts = std::clamp<int32_t>(policy.maxAttempts, 1, 3);
  policy.batchMaxAgeMs = std::clamp<int64_t>(policy.batchMaxAgeMs, 30000, 60000);
  policy.retryMaxDelayMs = std::clamp<int64_t>(policy.retryMaxDelayMs, 1000, 30000);
  return policy;
}

QoeBatch QoeBatchUploader::assemble(std::vector<QoeRecord> records) const {
  QoeBatch batch;
  batch.schemaVersion = 2;
  // Each assembly gets its own id. prepare() assembles once, so a batch keeps its id through
  // splits, retries and deferrals.
  batch.batchId = config_.batchIdProvider ? config_.batchIdProvider() : generateUuidString();
  batch.platform = "windows";
  batch.appPackage = config_.appPackage;
  batch.appName = config_.appName;
  batch.appVersion = config_.appVersion;
  batch.sdkVersion = config_.sdkVersion;
  batch.installId = config_.installIdProvider ? config_.installIdProvider() : std::string();
  batch.sentTs = config_.clock->wallMs();
  batch.records = std::move(records);
  return batch;
}

std::pair<int32_t, bool> QoeBatchUploader::offer(QoeRecord record) {
  // Read first, because the push below moves the record away.
  const bool trigger = record.isFlushTrigger();
  int32_t size = 0;
  bool wasDeferredPending = false;
  std::optional<int32_t> refusal;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_) {
      refusal = QOE_DROP_RUNTIME_RELEASED;
    } else if (stopped_) {
      refusal = QOE_DROP_COLLECTION_DISABLED;
    } else {
      if (!config_.queue->push(std::move(record), config_.clock->monotonicMs())) return {0, false};
      size = config_.queue->size();
      // A deferral leaves this flag so that the next accepted record posts a round even below the
      // batch size. Clearing it here makes that happen once.
      wasDeferredPending = deferredPending_;
      deferredPending_ = false;
    }
  }
  if (refusal) {
    // The record passed the runtime's own checks just before the release or the stop.
    config_.metrics->addDropped(*refusal, 1);
    return {0, false};
  }
  // With a batchSize of 20, the 20th waiting record posts a round, and so does each further one
  // while the queue stays that long. Surplus rounds are harmless, since round() returns when there
  // is work under way.
  if (wasDeferredPending || size >= effectivePolicy().batchSize || trigger) postRound();
  return {size, true};
}

// The task holds a bare this, as do the scheduled ones, so the uploader must outlive whatever it
// has given the executor.
void QoeBatchUploader::postRound() {
  config_.executor->post([this] { round(); });
}

// The caller holds mutex_. The new id makes results of earlier attempts fail the check in the
// handlers.
void QoeBatchUploader::beginAttemptLocked(const BatchPtr& batch) {
  currentAttemptId_ = nextAttemptId_++;
  inFlight_ = true;
  inFlightBatch_ = batch;
}

// Looks for work in a fixed order: the parked batch, then the deferred ones, then new records from
// the queue. Decisions are made under the lock; deferring, encoding and sending follow after it,
// because those steps lock mutex_ themselves.
void QoeBatchUploader::round() {
  BatchPtr send;
  int64_t sendId = 0;
  std::vector<BatchPtr> toDefer;
  std::vector<QoeRecord> records;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returning here loses no work: start(), the end of an attempt and the end of a retry wait
    // each post another round, and a finished preparation goes on to its own attempt.
    if (!running_ || released_ || stopped_ || preparing_ || inFlight_ || retryPending_) return;
    const int64_t now = config_.clock->monotonicMs();
    bool parkedExpired = false;
    if (parkedBatch_) {
      BatchPtr parked = std::move(parkedBatch_);
      // With notBeforeMs 5000 and deadlineMs 65000, a batch goes back to waiting at 4999, is sent
      // from 5000 on, and is deferred for a new window at 65000.
      if (now < parked->deadlineMs && now < parked->notBeforeMs) {
        parkedBatch_ = std::move(parked);
      } else if (now < parked->deadlineMs) {
        send = std::move(parked);
      } else {
        backoffMs_ = 1000;
        toDefer.push_back(std::move(parked));
        parkedExpired = true;
      }
    }
    if (!send) {
      // Goes from the oldest deferral on, passes over batches whose time has not come, and stops
      // at the first that can be sent or has expired.
      for (auto it = deferred_.begin(); it != deferred_.end(); ++it) {
        const BatchPtr& batch = *it;
        if (now < batch->deadlineMs && now >= batch->notBeforeMs) {
          // Copied before the erase, which destroys the element that `batch` refers to.
          send = batch;
          deferred_.erase(it);
          break;
        }
        if (now >= batch->deadlineMs) {
          // At most one batch is deferred per round. If the parked one has expired, an expired one
          // found here stays in place for a later round.
          if (!parkedExpired) {
            toDefer.push_back(batch);
            deferred_.erase(it);
          }
          break;
        }
      }
    }
    if (send) {
      beginAttemptLocked(send);
      sendId = currentAttemptId_;
    } else {
      records = config_.queue->take(effectivePolicy().batchSize, now);
      if (records.empty()) {
        // With nothing to send now, the timer is what brings the next deferred batch back.
        armWakeLocked(now);
      } else {
        // Set under the lock that covered the take, so no other round can start between taking the
        // records and encoding them.
        preparing_ = true;
      }
    }
  }
  for (const BatchPtr& batch : toDefer) deferBatch(batch, "retry window expired");
  if (send) {
    sendAttempt(sendId, std::move(send));
    return;
  }
  if (!records.empty()) prepare(std::move(records));
}

// Encodes without holding mutex_; preparing_ keeps other rounds out. A pause, stop or release can
// therefore arrive meanwhile, which is why the state is looked at again before the batch is sent.
void QoeBatchUploader::prepare(std::vector<QoeRecord> records) {
  const QoeUploadPolicy policy = effectivePolicy();
  const int64_t now = config_.clock->monotonicMs();
  const int64_t taken = static_cast<int64_t>(records.size());
  auto batch = std::make_shared<PreparedBatch>();
  try {
    batch->batch = assemble(std::move(records));
    batch->payload = config_.encoder->encode(batch->batch);
    // Halves the batch until it fits: of 10 records it keeps 5 and requeues 5, then keeps 2 and
    // requeues 3. A single record that is still too large leaves the loop and is refused in
    // sendAttempt() with status 413.
    while (batch->payload->size() > kPayloadLimit && batch->batch.records.size() >= 2) {
      std::vector<QoeRecord>& all = batch->batch.records;
      const size_t keep = all.size() / 2;
      std::vector<QoeRecord> rest(std::make_move_iterator(all.begin() + static_cast<ptrdiff_t>(keep)),
                                  std::make_move_iterator(all.end()));
      all.resize(keep);
      config_.queue->requeue(std::move(rest));
      batch->payload = config_.encoder->encode(batch->batch);
    }
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Must be cleared before postRound(), or the new round would return at once.
      preparing_ = false;
    }
    config_.metrics->addDropped(QOE_DROP_PREPARATION_FAILED, taken);
    config_.metrics->batchRejected.fetch_add(1);
    RTC_LOG(LS_ERROR) << "[QoE] prepare qoe batch failed: " << e.what();
    postRound();
    return;
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      preparing_ = false;
    }
    config_.metrics->addDropped(QOE_DROP_PREPARATION_FAILED, taken);
    config_.metrics->batchRejected.fetch_add(1);
    RTC_LOG(LS_ERROR) << "[QoE] prepare qoe batch failed: unknown";
    postRound();
    return;
  }
  // Counted from before the encoding, so the time spent there uses up part of the batch's window.
  batch->deadlineMs = saturatingAdd(now, policy.batchMaxAgeMs);
  batch->notBeforeMs = now;
  batch->attempt = 0;
  batch->maxAttempts = policy.maxAttempts;
  batch->retryMaxDelayMs = policy.retryMaxDelayMs;
  int64_t sendId = 0;
  bool sendNow = false;
  int64_t droppedOnRelease = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    preparing_ = false;
    if (released_) {
      // release() counts the parked and deferred batches, and this one was in neither place, so
      // its records are counted here.
      droppedOnRelease = recordCount(batch);
    } else if (!running_ || stopped_) {
      // Kept for the first round after start(), already encoded.
      parkedBatch_ = batch;
    } else {
      beginAttemptLocked(batch);
      sendId = currentAttemptId_;
      sendNow = true;
    }
  }
  config_.metrics->addDropped(QOE_DROP_RUNTIME_RELEASED, droppedOnRelease);
  if (sendNow) sendAttempt(sendId, std::move(batch));
}

void QoeBatchUploader::sendAttempt(int64_t attemptId, BatchPtr batch) {
  if (!batch->payload) {
    try {
      batch->payload = config_.encoder->encode(batch->batch);
    } catch (const std::exception& e) {
      RTC_LOG(LS_ERROR) << "[QoE] encode qoe batch failed: " << e.what();
      // Status 400 is not retryable, so the batch is dropped rather than encoded again with the
      // same failure.
      handleFailure(attemptId, batch, 400, std::string("encode failed: ") + e.what(), std::nullopt);
      return;
    } catch (...) {
      RTC_LOG(LS_ERROR) << "[QoE] encode qoe batch failed: unknown";
      handleFailure(attemptId, batch, 400, std::string("encode failed"), std::nullopt);
      return;
    }
  }
  if (batch->payload->size() > kPayloadLimit) {
    handleFailure(attemptId, batch, 413, std::string("payload_too_large"), std::nullopt);
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // A pause may have parked the batch since the attempt began; sending it now would leave it
    // both under way and waiting.
    if (!inFlight_ || attemptId != currentAttemptId_) return;
    // With maxAttempts 3, three sends take the count from 0 to 3. The third retryable failure
    // still waits out its delay if time remains, and if the deadline has not passed by then, the
    // next entry finds 3 >= 3 and defers the batch.
    if (batch->attempt >= batch->maxAttempts) {
      backoffMs_ = 1000;
      inFlight_ = false;
      inFlightBatch_.reset();
      // deferBatch() locks the same mutex.
      lock.unlock();
      deferBatch(batch, "attempts exhausted");
      postRound();
      return;
    }
    batch->attempt += 1;
  }
  // Shared by the callback and the catch blocks below. Whoever flips it first reports the result,
  // so an uploader that calls back and then throws is heard once.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto callback = std::make_shared<QoeBatchUploadCallback>(this, attemptId, batch, done);
  try {
    // Having no uploader is treated like a failed upload: it becomes status -1, which is
    // retryable, so the batch is kept for another attempt.
    if (!config_.uploaderProvider) throw std::runtime_error("no uploader");
    const std::shared_ptr<HalvoQoEUploader> uploader = config_.uploaderProvider();
    if (!uploader) throw std::runtime_error("no uploader");
    // Called without mutex_, so an uploader may use the callback before it returns.
    uploader->upload(*batch->payload, callback);
  } catch (const std::exception& e) {
    if (!done->exchange(true)) postFailure(attemptId, batch, -1, std::string(e.what()), std::nullopt);
  } catch (...) {
    if (!done->exchange(true)) postFailure(attemptId, batch, -1, std::string("unknown"), std::nullopt);
  }
}

void QoeBatchUploader::postSuccess(int64_t attemptId, std::string batchId, std::optional<std::string> body) {
  config_.executor->post([this, attemptId, batchId = std::move(batchId), body = std::move(body)] {
    handleSuccess(attemptId, batchId, body);
  });
}

void QoeBatchUploader::postFailure(int64_t attemptId, BatchPtr batch, int32_t status,
                                   std::optional<std::string> message, std::optional<int64_t> retryAfterMs) {
  config_.executor->post([this, attemptId, batch = std::move(batch), status, message = std::move(message),
                          retryAfterMs] { handleFailure(attemptId, batch, status, message, retryAfterMs); });
}

void QoeBatchUploader::handleSuccess(int64_t attemptId, const std::string& batchId,
                                     const std::optional<std::string>& body) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops the result of an attempt that a pause has ended. The batch was parked then and is sent
    // again under the same batchId, even if this upload succeeded.
    if (!inFlight_ || attemptId != currentAttemptId_) return;
    inFlight_ = false;
    inFlightBatch_.reset();
  }
  // An unreadable answer or a throwing listener is only logged. The upload itself succeeded, so
  // the batch is still counted as such and not sent again.
  try {
    const QoeUploadResponse response = config_.parser->parse(body.value_or(std::string()));
    if (config_.responseListener != nullptr) config_.responseListener->onUploadResponse(response);
  } catch (...) {
    RTC_LOG(LS_WARNING) << "[QoE] parse qoe upload response failed";
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    backoffMs_ = 1000;
  }
  config_.metrics->batchSuccess.fetch_add(1);
  config_.metrics->log("batch_success");
  RTC_LOG(LS_VERBOSE) << "[QoE] qoe batch uploaded: batchId=" << batchId;
  postRound();
}

// Chooses the outcome and changes the state in one locked section, then calls hooks, counts and
// logs without the lock. 401, 403 and 415 stop collection for good; 503 is retried while the
// window has time left and deferred once it has not; 400 drops the batch.
void QoeBatchUploader::handleFailure(int64_t attemptId, const BatchPtr& batch, int32_t status,
                                     const std::optional<std::string>& message, std::optional<int64_t> retryAfterMs) {
  enum class Outcome { kTerminal, kWindowOver, kRetry, kPoison } outcome;
  int64_t terminalDropped = 0;
  int64_t cleared = 0;
  int64_t delay = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!inFlight_ || attemptId != currentAttemptId_) return;
    const int64_t remaining = batch->deadlineMs - config_.clock->monotonicMs();
    const bool retryable = isRetryable(status, message);
    if (status == 401 || status == 403 || status == 415) {
      outcome = Outcome::kTerminal;
    } else if (retryable && remaining < 1) {
      outcome = Outcome::kWindowOver;
    } else if (retryable) {
      outcome = Outcome::kRetry;
    } else {
      outcome = Outcome::kPoison;
    }
    switch (outcome) {
      case Outcome::kTerminal: {
        stopped_ = true;
        // The failed batch is added below, so it is left out here to avoid counting it twice.
        if (parkedBatch_ && parkedBatch_ != batch) terminalDropped += recordCount(parkedBatch_);
        parkedBatch_.reset();
        retryPending_ = false;
        for (auto* handle : {&retryHandle_, &tickHandle_, &wakeHandle_}) {
          if (*handle) (*handle)->cancel();
          handle->reset();
        }
        for (const BatchPtr& d : deferred_) terminalDropped += recordCount(d);
        deferred_.clear();
        cleared = config_.queue->clear();
        inFlight_ = false;
        inFlightBatch_.reset();
        terminalDropped += recordCount(batch) + cleared;
        break;
      }
      case Outcome::kWindowOver:
        parkedBatch_.reset();
        backoffMs_ = 1000;
        inFlight_ = false;
        inFlightBatch_.reset();
        break;
      case Outcome::kRetry: {
        parkedBatch_ = batch;
        // A delay asked for by the server replaces the backoff: it skips the jitter and the
        // policy's maximum and leaves backoffMs_ as it was. Only the remaining window limits it.
        if (retryAfterMs && *retryAfterMs > 0) {
          delay = std::min(remaining, *retryAfterMs);
        } else {
          int64_t d = backoffMs_;
          if (config_.retryJitter) d = config_.retryJitter(d);
          // Starting at 1000 with a retryMaxDelayMs of 3000, the delays before jitter are 1000,
          // 2000 and 3000. The jittered value is not stored, so it does not add up from one retry
          // to the next.
          backoffMs_ = std::min(batch->retryMaxDelayMs, backoffMs_ * 2);
          // With 1500 ms left, a delay of 2000 becomes 1500. The round after it then finds the
          // deadline reached and defers the batch.
          delay = std::min(remaining, d);
        }
        if (delay < 1) delay = 1;
        retryPending_ = true;
        inFlight_ = false;
        inFlightBatch_.reset();
        if (retryHandle_) retryHandle_->cancel();
        retryHandle_ = config_.executor->schedule(delay, [this] { retryFired(); });
        break;
      }
      case Outcome::kPoison:
        backoffMs_ = 1000;
        inFlight_ = false;
        inFlightBatch_.reset();
        break;
    }
  }
  const std::string& batchId = batch->batch.batchId;
  const std::string messageText = message.value_or(std::string());
  switch (outcome) {
    case Outcome::kTerminal:
      // Collection stops before anything announces the failure: whoever sees it counted or
      // logged and submits at once finds the runtime's gate shut.
      if (config_.collectionStopHook) config_.collectionStopHook();
      config_.metrics->batchRejected.fetch_add(1);
      config_.metrics->addDropped(QOE_DROP_TERMINAL_FAILURE, terminalDropped);
      config_.metrics->log("terminal_failure");
      RTC_LOG(LS_ERROR) << "[QoE] stop qoe collection for terminal upload failure: batchId=" << batchId
                        << " code=" << status << " cleared=" << cleared;
      break;
    case Outcome::kWindowOver:
      RTC_LOG(LS_WARNING) << "[QoE] qoe batch round expired: batchId=" << batchId << " code=" << status
                          << " message=" << messageText;
      // Runs after the locked section because it takes mutex_ itself, and before postRound() so
      // that the round already sees the batch in the list.
      deferBatch(batch, "retry window expired");
      postRound();
      break;
    case Outcome::kRetry:
      config_.metrics->batchRetry.fetch_add(1);
      RTC_LOG(LS_VERBOSE) << "[QoE] retry qoe batch: batchId=" << batchId << " code=" << status
                          << " attempt=" << batch->attempt << "/" << batch->maxAttempts << " delayMs=" << delay
                          << " message=" << messageText;
      break;
    case Outcome::kPoison:
      config_.metrics->batchRejected.fetch_add(1);
      config_.metrics->addDropped(QOE_DROP_POISON_BATCH, recordCount(batch));
      RTC_LOG(LS_ERROR) << "[QoE] drop qoe poison batch: batchId=" << batchId << " code=" << status
                        << " message=" << messageText;
      postRound();
      break;
  }
}

// Gives the batch a fresh window that opens after the deferral delay, with its attempts back at 0
// and the current policy's limits. A batch can go through this repeatedly; what bounds the list is
// the eviction of its oldest entry.
void QoeBatchUploader::deferBatch(const BatchPtr& batch, const char* reason) {
  BatchPtr evicted;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (released_) {
      lock.unlock();
      // The caller took the batch off the lists that the release counts before the release came.
      config_.metrics->addDropped(QOE_DROP_RUNTIME_RELEASED, recordCount(batch));
      return;
    }
    const QoeUploadPolicy policy = effectivePolicy();
    const int64_t now = config_.clock->monotonicMs();
    batch->notBeforeMs = saturatingAdd(now, kDeferralDelayMs);
    batch->attempt = 0;
    batch->deadlineMs = saturatingAdd(batch->notBeforeMs, policy.batchMaxAgeMs);
    batch->maxAttempts = policy.maxAttempts;
    batch->retryMaxDelayMs = policy.retryMaxDelayMs;
    // Removing the batch first keeps it from being in the list twice, which would count its
    // records twice at a release.
    deferred_.erase(std::remove(deferred_.begin(), deferred_.end(), batch), deferred_.end());
    deferred_.push_back(batch);
    if (deferred_.size() > kDeferredLimit) {
      evicted = std::move(deferred_.front());
      deferred_.pop_front();
    }
    deferredPending_ = true;
    armWakeLocked(now);
  }
  config_.metrics->batchDeferred.fetch_add(1);
  RTC_LOG(LS_VERBOSE) << "[QoE] defer qoe batch to next round: batchId=" << batch->batch.batchId
                      << " reason=" << reason << " inMs=" << kDeferralDelayMs;
  if (evicted) {
    config_.metrics->addDropped(QOE_DROP_RETRY_EXPIRED, recordCount(evicted));
    RTC_LOG(LS_WARNING) << "[QoE] drop oldest deferred qoe batch: batchId=" << evicted->batch.batchId;
  }
}

// The caller holds mutex_. One timer serves all deferred batches: at 1000, with notBeforeMs values
// of 900, 4000 and 2500, it is set for 2500, a delay of 1500. Batches already due are left to the
// rounds.
void QoeBatchUploader::armWakeLocked(int64_t now) {
  if (!running_ || released_) return;
  std::optional<int64_t> earliest;
  for (const BatchPtr& batch : deferred_) {
    if (batch->notBeforeMs > now && (!earliest || batch->notBeforeMs < *earliest)) earliest = batch->notBeforeMs;
  }
  if (!earliest) {
    if (wakeHandle_) wakeHandle_->cancel();
    wakeHandle_.reset();
    return;
  }
  // The timer already stands for this time, so repeated calls do not restart it.
  if (wakeHandle_ && *earliest == wakeAtMs_) return;
  if (wakeHandle_) wakeHandle_->cancel();
  const int64_t at = *earliest;
  wakeAtMs_ = at;
  wakeHandle_ = config_.executor->schedule(at - now, [this, at] { wakeFired(at); });
}

void QoeBatchUploader::wakeFired(int64_t at) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A timer that was replaced may still fire if its cancel came too late; its time then differs
    // from wakeAtMs_.
    if (released_ || at != wakeAtMs_) return;
    wakeHandle_.reset();
    wakeAtMs_ = 0;
    deferredPending_ = false;
    // Sets the timer for the next batch in line, since each one fires for a single time.
    armWakeLocked(config_.clock->monotonicMs());
  }
  postRound();
}

// The caller holds mutex_. Each tick is scheduled singly, so a changed upload interval applies
// from the next one.
void QoeBatchUploader::armTickLocked() {
  tickHandle_ = config_.executor->schedule(effectivePolicy().uploadIntervalMs, [this] { tickFired(); });
}

void QoeBatchUploader::tickFired() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_ || !running_) {
      // start() arms a tick only when there is no handle, so an ended one must not stay behind.
      tickHandle_.reset();
      return;
    }
  }
  postRound();
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked again because the lock was free during postRound(), and a pause or release may have
  // come in.
  if (running_ && !released_) armTickLocked();
}

void QoeBatchUploader::retryFired() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // pause() clears retryPending_, so a retry timer that slips past its cancel does nothing.
    if (released_ || !retryPending_) return;
    retryPending_ = false;
    retryHandle_.reset();
  }
  postRound();
}

// May be called repeatedly: a running tick is kept. It does not clear stopped_, so after a
// terminal failure rounds still return without sending.
void QoeBatchUploader::start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_) return;
    running_ = true;
    if (config_.periodicUpload && !tickHandle_) armTickLocked();
    armWakeLocked(config_.clock->monotonicMs());
  }
  postRound();
}

// Does not abort an upload under way, but parks its batch for resending and lets the late result
// be ignored. Queued and deferred records stay. A batch waiting for its retry loses the rest of
// that delay and is eligible in the first round after start().
void QoeBatchUploader::pause() {
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
  for (auto* handle : {&tickHandle_, &retryHandle_, &wakeHandle_}) {
    if (*handle) (*handle)->cancel();
    handle->reset();
  }
  retryPending_ = false;
  if (inFlight_) {
    parkedBatch_ = inFlightBatch_;
    inFlight_ = false;
    inFlightBatch_.reset();
  }
}

void QoeBatchUploader::release() {
  // Comes first because it moves the batch in flight to parkedBatch_, where the count below finds
  // it.
  pause();
  int64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    dropped += recordCount(parkedBatch_);
    parkedBatch_.reset();
    for (const BatchPtr& batch : deferred_) dropped += recordCount(batch);
    deferred_.clear();
  }
  // Counted so that every lost record shows up once in the metrics.
  config_.metrics->addDropped(QOE_DROP_RUNTIME_RELEASED, dropped);
}

// Returns encoded payloads for the caller to deliver, without sending or retrying them here.
// Parked and deferred batches are left where they are.
std::vector<std::string> QoeBatchUploader::drainForFlush() {
  std::vector<std::string> payloads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || stopped_) return payloads;
    // A copy of the batch in flight goes along, since its upload may not finish; the attempt
    // itself carries on.
    if (inFlight_ && inFlightBatch_ && inFlightBatch_->payload) payloads.push_back(*inFlightBatch_->payload);
  }
  // An exception ends the drain, and the payloads finished before it are still returned.
  try {
    const int32_t batchSize = effectivePolicy().batchSize;
    while (true) {
      std::vector<QoeRecord> records = config_.queue->take(batchSize, config_.clock->monotonicMs());
      if (records.empty()) break;
      QoeBatch batch = assemble(std::move(records));
      std::string payload = config_.encoder->encode(batch);
      while (payload.size() > kPayloadLimit && batch.records.size() >= 2) {
        const size_t keep = batch.records.size() / 2;
        std::vector<QoeRecord> rest(std::make_move_iterator(batch.records.begin() + static_cast<ptrdiff_t>(keep)),
                                    std::make_move_iterator(batch.records.end()));
        batch.records.resize(keep);
        config_.queue->requeue(std::move(rest));
        // Unlike in prepare(), the smaller batch is assembled anew and so gets a new id and send
        // time. The requeued half is picked up by a later pass of the outer loop.
        batch = assemble(std::move(batch.records));
        payload = config_.encoder->encode(batch);
      }
      payloads.push_back(std::move(payload));
    }
  } catch (...) {
  }
  return payloads;
}

QoeBatchUploadCallback::QoeBatchUploadCallback(QoeBatchUploader* uploader, int64_t attemptId,
                                               QoeBatchUploader::BatchPtr batch,
                                               std::shared_ptr<std::atomic<bool>> done)
    : uploader_(uploader), attemptId_(attemptId), batch_(std::move(batch)), done_(std::move(done)) {}

// May run on the uploader's thread, so it only posts the result. A second call, or one after
// sendAttempt() has reported an exception, is ignored.
void QoeBatchUploadCallback::onSuccess(const std::optional<std::string>& body) {
  if (done_->exchange(true)) return;
  uploader_->postSuccess(attemptId_, batch_->batch.batchId, body);
}

void QoeBatchUploadCallback::onFailure(int32_t status, const std::optional<std::string>& message,
                                       std::optional<int64_t> retryAfterMs) {
  if (done_->exchange(true)) return;
  // The batch travels with the failure because handleFailure() may park or defer it.
  uploader_->postFailure(attemptId_, batch_, status, message, retryAfterMs);
}

}  // namespace halvo::qoe
