/*
 * Checks how quality records are batched, uploaded, retried, deferred and dropped. offer() hands
 * records to the uploader, running the executor lets it build a batch and call the scripted
 * uploader, and fail() or succeed() answers that call and runs whatever is ready next. A test
 * moves time by advancing the executor, which fires the retry and deferral timers. Queue, metrics
 * and policy stay in the fixture, so tests read counters directly and change the policy between
 * steps.
 */
#include "qoe/qoe_batch_uploader.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/src/qoe/qoe_test_support.h"
#include "tests/support/log_capture.h"

namespace halvo::qoe {
namespace {

using testing::FakeQoeClock;
using testing::ManualExecutor;
using testing::OnLogLine;

// Keeps each upload until the test answers it.
class ScriptedUploader : public HalvoQoEUploader {
 public:
  struct Upload {
    std::string payload;
    std::shared_ptr<HalvoQoEUploadCallback> callback;
  };
  void upload(const std::string& payload, std::shared_ptr<HalvoQoEUploadCallback> callback) override {
    // No answer is given here, so the batch stays in flight until a test calls back. The index in
    // the list is the sending order, and retries appear as new entries.
    uploads.push_back(Upload{payload, std::move(callback)});
  }
  std::vector<Upload> uploads;
};

class QoeBatchUploaderTest : public ::testing::Test {
 protected:
  QoeBatchUploaderTest() {
    QoeBatchUploaderConfig config;
    config.queue = &queue_;
    config.executor = &executor_;
    config.clock = clock_.get();
    config.appPackage = "demo.exe";
    config.uploaderProvider = [this] { return uploader_; };
    config.encoder = &encoder_;
    config.parser = &parser_;
    // Without the periodic round an upload comes from start(), a full batch, a flush record, a
    // timer or the follow-up to an answer, which keeps the upload counts exact.
    config.periodicUpload = false;
    // The policy is handed over by a callback on policy_, so a test can change it after the
    // uploader is built.
    config.uploadPolicyProvider = [this] { return policy_; };
    config.batchIdProvider = [this] { return "batch-" + std::to_string(++batchIds_); };
    config.collectionStopHook = [this] {
      ++stopHooks_;
      // What another thread could see at the instant collection stops.
      metricsAtStop_ = metrics_.snapshot();
      announcedAtStop_ = log_.contains("terminal_failure") || log_.contains("stop qoe collection");
      return false;
    };
    config.metrics = &metrics_;
    uploader = std::make_unique<QoeBatchUploader>(std::move(config));
  }

  void offer(int count, int32_t type = QOE_EVENT, const std::string& payload = "") {
    for (int i = 0; i < count; ++i) {
      QoeRecord record;
      record.type = type;
      record.sessionId = "s";
      record.seq = seq_++;
      record.eventType = "E";
      if (!payload.empty()) record.fields.set("blob", payload);
      // seq_ runs on across calls, so a record's number is its position in the whole test. The
      // caller still has to run the executor before an upload shows up.
      ASSERT_TRUE(uploader->offer(record).second);
    }
  }
  std::vector<ScriptedUploader::Upload>& uploads() { return uploader_->uploads; }
  void fail(size_t index, int32_t status, std::optional<std::string> message = std::nullopt,
            std::optional<int64_t> retryAfter = std::nullopt) {
    uploads().at(index).callback->onFailure(status, message, retryAfter);
    executor_.runReady();
  }
  void succeed(size_t index) {
    uploads().at(index).callback->onSuccess(std::string("{\"code\":0}"));
    executor_.runReady();
  }
  int64_t dropped(int32_t reason) const { return metrics_.dropped[static_cast<size_t>(reason)].load(); }

  std::shared_ptr<FakeQoeClock> clock_ = std::make_shared<FakeQoeClock>();
  ManualExecutor executor_{clock_};
  QoePipelineMetrics metrics_;
  QoeRecordQueue queue_{100, 600000,
                        [this](int32_t reason, int32_t count) { metrics_.addDropped(reason, count); }};
  QoeJsonPayloadEncoder encoder_;
  QoeJsonResponseParser parser_;
  std::shared_ptr<ScriptedUploader> uploader_ = std::make_shared<ScriptedUploader>();
  QoeUploadPolicy policy_;
  int batchIds_ = 0;
  int stopHooks_ = 0;
  std::optional<QoeMetricsSnapshot> metricsAtStop_;
  bool announcedAtStop_ = false;
  uint32_t seq_ = 0;
  // Built on raw pointers to the queue, executor, encoder, parser and metrics above; declared
  // after them, it is destroyed before them.
  std::unique_ptr<QoeBatchUploader> uploader;
  test_support::LogCapture log_{rtc::LS_VERBOSE};
};

TEST_F(QoeBatchUploaderTest, FullBatchOrFlushTriggerStartsARound) {
  uploader->start();
  // Uses up the round that start() itself asks for. Otherwise that round would pick up the 19
  // records below and send them although the batch is not full.
  executor_.runReady();
  offer(19);
  executor_.runReady();
  EXPECT_TRUE(uploads().empty());
  offer(1);
  executor_.runReady();
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_NE(uploads()[0].payload.find("\"batchId\":\"batch-1\",\"platform\":\"windows\""), std::string::npos);
  succeed(0);
  EXPECT_EQ(metrics_.batchSuccess.load(), 1);
  EXPECT_TRUE(log_.contains("[QoE] qoe batch uploaded: batchId=batch-1"));

  offer(1, QOE_SESSION_END);
  executor_.runReady();
  EXPECT_EQ(uploads().size(), 2u);
}

TEST_F(QoeBatchUploaderTest, BacksOffThenDefersWhenAttemptsAreUsedUp) {
  // Leaves room for the whole backoff, 1000 + 2000 + 4000 = 7000 ms, so the round ends by running
  // out of attempts and not by age.
  policy_.batchMaxAgeMs = 60000;
  uploader->start();
  offer(1, QOE_SESSION_END);
  executor_.runReady();
  ASSERT_EQ(uploads().size(), 1u);
  fail(0, -1);
  EXPECT_TRUE(log_.contains("retry qoe batch: batchId=batch-1 code=-1 attempt=1/3 delayMs=1000"));
  executor_.advance(999);
  EXPECT_EQ(uploads().size(), 1u);
  executor_.advance(1);
  ASSERT_EQ(uploads().size(), 2u);
  fail(1, 503);
  EXPECT_TRUE(log_.contains("attempt=2/3 delayMs=2000"));
  executor_.advance(2000);
  ASSERT_EQ(uploads().size(), 3u);
  fail(2, 500);
  EXPECT_TRUE(log_.contains("attempt=3/3 delayMs=4000"));
  // The third failure still waits its 4000 ms; when the timer fires, the batch is deferred instead
  // of sent. That is why batchRetry reads 3 with just two resends.
  executor_.advance(4000);
  EXPECT_EQ(uploads().size(), 3u);
  EXPECT_TRUE(log_.contains("defer qoe batch to next round: batchId=batch-1 reason=attempts exhausted inMs=30000"));
  EXPECT_EQ(metrics_.batchRetry.load(), 3);
  EXPECT_EQ(metrics_.batchDeferred.load(), 1);
  executor_.advance(29999);
  EXPECT_EQ(uploads().size(), 3u);
  executor_.advance(1);
  ASSERT_EQ(uploads().size(), 4u);
  EXPECT_EQ(uploads()[3].payload, uploads()[0].payload);
  succeed(3);
  EXPECT_EQ(metrics_.batchSuccess.load(), 1);
}

TEST_F(QoeBatchUploaderTest, AnswersAreClassifiedAsTheTableSays) {
  struct Case {
    int32_t status;
    std::optional<std::string> message;
    bool retried;
  } cases[] = {{409, std::string("batch_in_progress"), true}, {409, std::string("busy"), false},
               {409, std::nullopt, false},                    {-1, std::nullopt, true},
               {500, std::nullopt, true},                     {503, std::nullopt, true},
               {429, std::nullopt, true},                     {408, std::nullopt, true},
               {404, std::nullopt, false},                    {400, std::nullopt, false},
               {0, std::nullopt, false}};
  uploader->start();
  // Cases that are not retried lose their batch of two records at once, so the five such cases
  // take this total from 0 to 10.
  int64_t poison = 0;
  for (const Case& c : cases) {
    const size_t before = uploads().size();
    offer(2, QOE_SESSION_END);
    executor_.runReady();
    ASSERT_EQ(uploads().size(), before + 1) << c.status;
    fail(before, c.status, c.message);
    if (c.retried) {
      executor_.advance(1000);
      ASSERT_EQ(uploads().size(), before + 2) << c.status;
      succeed(before + 1);
    } else {
      poison += 2;
      EXPECT_EQ(dropped(QOE_DROP_POISON_BATCH), poison) << c.status;
    }
  }
  EXPECT_TRUE(log_.contains("drop qoe poison batch: batchId="));
}

TEST_F(QoeBatchUploaderTest, TerminalAnswerStopsCollectionAndCountsEveryRecordOnce) {
  uploader->start();
  offer(1, QOE_SESSION_END);
  executor_.runReady();
  offer(5);  // still queued
  fail(0, 401);
  EXPECT_EQ(stopHooks_, 1);
  // The one record in flight and the five still queued make 6, while the log line gives just the
  // five cleared from the queue.
  EXPECT_EQ(dropped(QOE_DROP_TERMINAL_FAILURE), 6);
  EXPECT_EQ(metrics_.batchRejected.load(), 1);
  EXPECT_EQ(queue_.size(), 0);
  EXPECT_TRUE(log_.contains("stop qoe collection for terminal upload failure: batchId=batch-1 code=401 cleared=5"));
  // A record that got past the runtime's gate just before the stop is refused and still counted.
  QoeRecord late;
  late.type = QOE_SESSION_END;
  EXPECT_FALSE(uploader->offer(late).second);
  EXPECT_EQ(dropped(QOE_DROP_COLLECTION_DISABLED), 1);
  EXPECT_EQ(executor_.pendingTimers(), 0u);
}

// Whoever sees the terminal failure counted or logged and submits at once must find collection
// stopped, so the stop goes in before every figure and line that announces the failure.
TEST_F(QoeBatchUploaderTest, TerminalAnswerStopsCollectionBeforeItIsCountedOrLogged) {
  uploader->start();
  offer(1, QOE_SESSION_END);
  executor_.runReady();
  offer(2);
  fail(0, 401);
  ASSERT_TRUE(metricsAtStop_);
  EXPECT_EQ(metricsAtStop_->dropped[QOE_DROP_TERMINAL_FAILURE], 0);
  EXPECT_EQ(metricsAtStop_->batchRejected, 0);
  EXPECT_FALSE(announcedAtStop_);
  EXPECT_EQ(dropped(QOE_DROP_TERMINAL_FAILURE), 3);
  EXPECT_EQ(metrics_.batchRejected.load(), 1);
  EXPECT_TRUE(log_.contains("[QoE] metrics reason=terminal_failure"));
}

TEST_F(QoeBatchUploaderTest, RetryAfterIsCappedByTheRoundWindow) {
  policy_.batchMaxAgeMs = 30000;
  uploader->start();
  offer(1, QOE_SESSION_END);
  executor_.runReady();
  // Of the 30000 ms window 3000 are left, so the requested 5000 is cut to 3000.
  executor_.advance(27000);
  fail(0, 503, std::nullopt, 5000);
  EXPECT_TRUE(log_.contains("delayMs=3000"));
  executor_.advance(3000);
  // The window is over when the retry timer fires: the parked batch is deferred, not sent.
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_TRUE(log_.contains("reason=retry window expired"));
  executor_.advance(30000);
  EXPECT_EQ(uploads().size(), 2u);
}

TEST_F(QoeBatchUploaderTest, OversizedBatchIsHalvedAndASingleHugeRecordIsPoison) {
  uploader->start();
  executor_.runReady();
  const std::string blob(3500, 'x');
  // 64 lets all 41 records into one batch. Their blobs alone come to 41 * 3500 = 143500
  // characters, too much for one payload, so the batch is halved to 20 and 21 stay queued.
  policy_.batchSize = 64;
  offer(40, QOE_EVENT, blob);
  offer(1, QOE_SESSION_END);
  executor_.runReady();
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_LE(uploads()[0].payload.size(), QoeBatchUploader::kPayloadLimit);
  EXPECT_EQ(queue_.size(), 21);
  succeed(0);
  ASSERT_EQ(uploads().size(), 2u);
  EXPECT_EQ(queue_.size(), 0);
  succeed(1);

  // A batch of one cannot be halved, so the record is dropped without an upload and the 413 in the
  // log comes from the uploader itself.
  offer(1, QOE_SESSION_END, std::string(140000, 'y'));
  executor_.runReady();
  EXPECT_EQ(uploads().size(), 2u);
  EXPECT_EQ(dropped(QOE_DROP_POISON_BATCH), 1);
  EXPECT_TRUE(log_.contains("code=413 message=payload_too_large"));
}

TEST_F(QoeBatchUploaderTest, AnswerAfterPauseIsIgnoredAndTheBatchGoesOutAgain) {
  uploader->start();
  offer(1, QOE_SESSION_END);
  executor_.runReady();
  uploader->pause();
  // The late success is ignored, so the batch stays unsettled and start() sends it again under the
  // same id; the record accepted in between waits.
  succeed(0);
  EXPECT_EQ(metrics_.batchSuccess.load(), 0);
  offer(1, QOE_SESSION_END);  // accepted while paused
  executor_.runReady();
  EXPECT_EQ(uploads().size(), 1u);
  uploader->start();
  executor_.runReady();
  ASSERT_EQ(uploads().size(), 2u);
  EXPECT_EQ(uploads()[1].payload, uploads()[0].payload);
}

TEST_F(QoeBatchUploaderTest, DeferredListKeepsThirtyTwoBatches) {
  policy_.maxAttempts = 1;
  policy_.batchSize = 1;
  uploader->start();
  for (int i = 0; i < 33; ++i) {
    offer(1, QOE_SESSION_END);
    executor_.runReady();
    // One attempt and a 1 ms retry-after send every batch to the deferred list quickly. The 33
    // rounds take 33 ms, far short of the 30000 ms after which a deferred batch returns, so the
    // list just grows until batch-1 is pushed out.
    fail(uploads().size() - 1, 503, std::nullopt, 1);
    executor_.advance(1);  // the retry round finds the attempt used up and defers it
  }
  EXPECT_EQ(metrics_.batchDeferred.load(), 33);
  EXPECT_EQ(dropped(QOE_DROP_RETRY_EXPIRED), 1);
  EXPECT_TRUE(log_.contains("drop oldest deferred qoe batch: batchId=batch-1"));
}

TEST_F(QoeBatchUploaderTest, ReleaseCountsWhatItDropsAndDrainCollectsTheQueue) {
  uploader->start();
  offer(3);
  executor_.runReady();  // the start's round sends the three
  ASSERT_EQ(uploads().size(), 1u);
  offer(2);
  // Draining returns the batch in flight first and the queued records second. The queue is
  // emptied, but the batch in flight stays with the uploader, so release() later counts its 3
  // records and not the 2 drained ones.
  const std::vector<std::string> payloads = uploader->drainForFlush();
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], uploads()[0].payload);
  EXPECT_NE(payloads[1].find("\"seq\":4"), std::string::npos);
  EXPECT_EQ(queue_.size(), 0);
  fail(0, 503);
  uploader->release();
  EXPECT_EQ(dropped(QOE_DROP_RUNTIME_RELEASED), 3);
  EXPECT_TRUE(uploader->drainForFlush().empty());
  // A record that got past the runtime's own release check is refused and still counted.
  QoeRecord late;
  late.type = QOE_SESSION_END;
  EXPECT_FALSE(uploader->offer(late).second);
  EXPECT_EQ(dropped(QOE_DROP_RUNTIME_RELEASED), 4);
}

// A release that lands while an expired round's batch is on its way to the deferred list: the
// batch is dropped as released and counted, like every other batch the release finds.
TEST_F(QoeBatchUploaderTest, ReleaseWhileAnExpiredBatchIsDeferredCountsIt) {
  policy_.batchMaxAgeMs = 30000;
  uploader->start();
  offer(2, QOE_SESSION_END);
  executor_.runReady();
  ASSERT_EQ(uploads().size(), 1u);
  // Uses up the whole window while the answer is outstanding, so the failure below finds the round
  // expired.
  executor_.advance(30000);
  {
    // Calls release() from within the log line, that is between the decision to defer and the
    // deferral itself.
    OnLogLine releaseThere("qoe batch round expired", [this] { uploader->release(); });
    fail(0, 503);
  }
  EXPECT_EQ(dropped(QOE_DROP_RUNTIME_RELEASED), 2);
  EXPECT_EQ(metrics_.batchDeferred.load(), 0);
  executor_.advance(60000);
  EXPECT_EQ(uploads().size(), 1u);
}

}  // namespace
}  // namespace halvo::qoe
