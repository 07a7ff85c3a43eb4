/*
 * Drives a QoE runtime from record submission to the upload answer and checks the outcome mostly
 * through its metrics counters. The first suite replaces time, threading and uploading with test
 * doubles, so queued work advances when a test calls runReady() or advance(), and the test itself
 * delivers the service's answer through a stored callback. One of its tests adds a second thread
 * to race submissions against a 401. The second suite runs the real executor thread and HTTP
 * uploader against a local ingest server that replays scripted answers, so its tests poll the
 * counters instead of stepping the executor.
 */
#include "qoe/qoe_runtime.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "tests/src/qoe/qoe_test_support.h"
#include "tests/support/log_capture.h"
#include "tools/qoe_ingest/qoe_ingest_server.h"

namespace halvo::qoe {
namespace {

using testing::FakeQoeClock;
using testing::ManualExecutor;

// Stores each payload with its callback and never answers by itself: the upload stays open until a
// test calls onSuccess or onFailure on the stored callback. The vectors have no lock, so a test
// with a second thread must join it before reading them again.
class CountingUploader : public HalvoQoEUploader {
 public:
  void upload(const std::string& payload, std::shared_ptr<HalvoQoEUploadCallback> callback) override {
    payloads.push_back(payload);
    callbacks.push_back(std::move(callback));
  }
  std::vector<std::string> payloads;
  std::vector<std::shared_ptr<HalvoQoEUploadCallback>> callbacks;
};

class QoeRuntimeTest : public ::testing::Test {
 protected:
  // Returns a runtime that is already started. Runtimes made by one test share the fixture's
  // clock, executor and uploader, so payloads from several of them end up in the same list.
  std::shared_ptr<QoeRuntime> make(const std::string& key = "k", const std::string& url = "http://ingest/v2/qoe/batch") {
    QoeRuntimeOptions options;
    options.uploadUrl = url;
    options.ingestKey = key;
    options.appPackage = "demo.exe";
    options.clock = clock_;
    options.executor = executor_;
    options.periodicUpload = false;
    options.uploader = uploader_;
    options.installIdProvider = [] { return std::string("install-1"); };
    std::shared_ptr<QoeRuntime> runtime = createQoeRuntime(std::move(options));
    runtime->start();
    return runtime;
  }
  static QoeRecord event(const std::string& key, const std::string& value, const char* name = "E") {
    QoeRecord record;
    record.type = QOE_EVENT;
    record.sessionId = "s";
    record.eventType = name;
    record.fields.set(key, value);
    return record;
  }
  // The reason is used directly as an array index, so it must lie between 0 and
  // kQoeDropReasonCount - 1.
  int64_t dropped(const QoeRuntime& runtime, int32_t reason) {
    return runtime.metrics().dropped[static_cast<size_t>(reason)].load();
  }

  // The clock must be declared before the executor, because members are initialised in declaration
  // order and the executor's initialiser takes clock_.
  std::shared_ptr<FakeQoeClock> clock_ = std::make_shared<FakeQoeClock>();
  std::shared_ptr<ManualExecutor> executor_ = std::make_shared<ManualExecutor>(clock_);
  std::shared_ptr<CountingUploader> uploader_ = std::make_shared<CountingUploader>();
  test_support::LogCapture log_{rtc::LS_WARNING};
};

TEST_F(QoeRuntimeTest, SensitiveOrOversizedTextDropsTheWholeRecord) {
  std::shared_ptr<QoeRuntime> runtime = make();
  // The length limit is inclusive: 512 characters pass and 513 do not. "Bearer" and "v=0" at the
  // very end of the text pass, while the same words with more text behind them are dropped. The
  // last case has two "v=0", one before an x and one before a newline, so a scan that judged just
  // the first could miss the second.
  struct Case {
    std::string value;
    bool dropped;
  } cases[] = {{std::string(512, 'a'), false}, {std::string(513, 'a'), true}, {"x Bearer abc", true},
               {"ends with Bearer", false},    {"rtmp://host/app", true},    {"a=candidate:1 1 udp", true},
               {"tail v=0", false},            {"v=0\r\no=- 1", true},       {"v=0x v=0\n", true}};
  int64_t expected = 0;
  for (const Case& c : cases) {
    QoeRecord record = event("detail", c.value);
    runtime->submit(record);
    if (c.dropped) ++expected;
    // The counter is cumulative over the loop, so it is compared with a running total rather than
    // with 0 or 1.
    EXPECT_EQ(dropped(*runtime, QOE_DROP_SENSITIVE_OR_OVERSIZED), expected) << c.value.substr(0, 20);
  }
  EXPECT_TRUE(log_.contains("[QoE] drop qoe record with sensitive/oversized field: key=detail type=event"));
  // The warning may name the field's key but must not repeat the rejected value, or the sensitive
  // text would reach the log.
  EXPECT_FALSE(log_.contains("rtmp://host"));
  // Three of the nine cases are kept and six are dropped. Dropped records still count as produced.
  EXPECT_EQ(runtime->metrics().enqueued.load(), 3);
  EXPECT_EQ(runtime->metrics().produced.load(), 9);
}

TEST_F(QoeRuntimeTest, NoKeyOrBlankUrlCountsCollectionDisabled) {
  // A URL made of blanks counts as no URL, just as an empty key counts as no key. Each round alone
  // must be enough to disable collection.
  for (const auto& [key, url] : {std::pair<std::string, std::string>{"", "http://i/v2/qoe/batch"}, {"k", "  \t"}}) {
    std::shared_ptr<QoeRuntime> runtime = make(key, url);
    QoeRecord record = event("a", "b");
    runtime->submit(record);
    EXPECT_EQ(dropped(*runtime, QOE_DROP_COLLECTION_DISABLED), 1);
    // Both rounds use the same executor, so this one's remaining tasks are run before the next
    // runtime is made. An upload from either would show up in the final check.
    runtime->release();
    executor_->runReady();
  }
  EXPECT_TRUE(uploader_->payloads.empty());
}

TEST_F(QoeRuntimeTest, ReleaseAndTerminalFailureStopCollection) {
  std::shared_ptr<QoeRuntime> runtime = make();
  QoeRecord end;
  // A session end makes the runtime upload once the executor runs, which gives the test a pending
  // callback to answer.
  end.type = QOE_SESSION_END;
  end.sessionId = "s";
  runtime->submit(end);
  executor_->runReady();
  ASSERT_EQ(uploader_->payloads.size(), 1u);
  // The 403 takes effect through the executor, hence the runReady() before the next submit. The
  // uploaded session end is then counted as the terminal failure, and the later event as
  // collection disabled.
  uploader_->callbacks[0]->onFailure(403, std::nullopt, std::nullopt);
  executor_->runReady();
  QoeRecord later = event("a", "b");
  runtime->submit(later);
  EXPECT_EQ(dropped(*runtime, QOE_DROP_COLLECTION_DISABLED), 1);
  EXPECT_EQ(dropped(*runtime, QOE_DROP_TERMINAL_FAILURE), 1);

  std::shared_ptr<QoeRuntime> second = make();
  second->release();
  QoeRecord afterRelease = event("a", "b");
  second->submit(afterRelease);
  // The content check comes before the release check: this record is counted as sensitive although
  // the runtime is already released, so the released counter stays at 1.
  QoeRecord sensitive = event("a", "http://x");
  second->submit(sensitive);
  EXPECT_EQ(dropped(*second, QOE_DROP_RUNTIME_RELEASED), 1);
  EXPECT_EQ(dropped(*second, QOE_DROP_SENSITIVE_OR_OVERSIZED), 1);
  EXPECT_TRUE(log_.contains("[QoE] reject qoe record after runtime release: sessionId=s"));
  EXPECT_FALSE(second->defaultUserId());
  EXPECT_FALSE(second->defaultRoomId());
}

TEST_F(QoeRuntimeTest, SessionsStopDeliveringOnceTheRuntimeIsGone) {
  std::shared_ptr<QoeRuntime> runtime = make();
  std::unique_ptr<QoeSession> session = runtime->sessionManager()->createSession(QoeSessionConfig{});
  // Creating the session already submits its start record.
  EXPECT_EQ(runtime->metrics().produced.load(), 1);
  runtime->release();
  runtime.reset();
  // The session outlives the runtime here. No counters are left to read, so the test passes if
  // these two calls return normally.
  session->recordEvent("X", {});
  session->end("USER_STOP", {});
}

// One thread submits records as fast as it can while another hands the service's 401 to the
// uploader; the instant the terminal failure shows in the counters, one more record goes in.
// Every record is counted once (dropped as terminal, or as collection disabled when it came too
// late, including one that was already past the runtime's gate when collection stopped), the
// one after the count as collection disabled, and none is uploaded after the answer.
TEST_F(QoeRuntimeTest, RecordsRacingATerminalFailureAreCountedAndNeverUploaded) {
  constexpr int kRuns = 200;
  constexpr int64_t kMaxRacing = 5000;  // below the queue's capacity: no record is evicted
  // HasFailure() ends the loop after the first bad run, so one fault does not print 200 times.
  for (int run = 0; run < kRuns && !HasFailure(); ++run) {
    auto clock = std::make_shared<FakeQoeClock>();
    auto executor = std::make_shared<ManualExecutor>(clock);
    auto uploader = std::make_shared<CountingUploader>();
    // A fresh runtime each run; the fixture's parts stay unused.
    QoeRuntimeOptions options;
    options.uploadUrl = "http://ingest/v2/qoe/batch";
    options.ingestKey = "k";
    options.queueCapacity = 10000;
    options.clock = clock;
    options.executor = executor;
    options.periodicUpload = false;
    options.uploader = uploader;
    std::shared_ptr<QoeRuntime> runtime = createQoeRuntime(std::move(options));
    runtime->start();
    const QoePipelineMetrics& metrics = runtime->metrics();
    QoeRecord end;
    end.type = QOE_SESSION_END;
    end.sessionId = "s";
    runtime->submit(end);
    executor->runReady();
    ASSERT_EQ(uploader->payloads.size(), 1u);

    // During the race this thread is the one that runs executor tasks, while the main thread just
    // submits.
    std::thread service([&] {
      uploader->callbacks[0]->onFailure(401, std::nullopt, std::nullopt);
      executor->runReady();
    });
    // The deadline keeps a lost 401 from hanging the test; the ASSERT_GT further down then reports
    // it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int64_t racing = 0;
    while (dropped(*runtime, QOE_DROP_TERMINAL_FAILURE) == 0 && std::chrono::steady_clock::now() < deadline) {
      // At the cap the loop keeps watching the counter without submitting, so the queue cannot
      // overflow while the service thread is slow.
      if (racing == kMaxRacing) {
        std::this_thread::yield();
        continue;
      }
      QoeRecord record = event("n", std::to_string(racing));
      runtime->submit(record);
      ++racing;
    }
    // The service thread may still be inside its task here. A difference of exactly one therefore
    // requires collection to be stopped, and earlier records to be counted, by the time the
    // terminal count becomes visible.
    const int64_t disabledBefore = dropped(*runtime, QOE_DROP_COLLECTION_DISABLED);
    QoeRecord afterCount = event("n", "after");
    runtime->submit(afterCount);
    const int64_t disabledAfter = dropped(*runtime, QOE_DROP_COLLECTION_DISABLED);
    service.join();
    // Two minutes of fake time run the timers due by then, so a retry scheduled in that span would
    // show up as a second payload.
    executor->advance(120000);

    ASSERT_GT(dropped(*runtime, QOE_DROP_TERMINAL_FAILURE), 0) << "run " << run << ": the 401 was never handled";
    EXPECT_EQ(disabledAfter, disabledBefore + 1) << "run " << run;
    EXPECT_EQ(uploader->payloads.size(), 1u) << "run " << run;
    int64_t counted = 0;
    for (int32_t reason = 0; reason < kQoeDropReasonCount; ++reason) counted += dropped(*runtime, reason);
    // The two extra records are the session end and the one sent after the count: 300 racing
    // records give 302 produced, and the drop reasons must add up to 302 as well.
    EXPECT_EQ(metrics.produced.load(), racing + 2) << "run " << run;
    EXPECT_EQ(counted, racing + 2) << "run " << run << ": terminal=" << dropped(*runtime, QOE_DROP_TERMINAL_FAILURE)
                                   << " disabled=" << dropped(*runtime, QOE_DROP_COLLECTION_DISABLED);
    runtime->release();
  }
}

// Zero and negative bounds still give 1, so a caller never gets a delay of zero. For 1000 both
// ends of the range, 1 and 1000, are allowed.
TEST(QoeJitterTest, StaysWithinRange) {
  EXPECT_EQ(qoeJitterDelay(0), 1);
  EXPECT_EQ(qoeJitterDelay(-5), 1);
  EXPECT_EQ(qoeJitterDelay(1), 1);
  for (int i = 0; i < 200; ++i) {
    const int64_t d = qoeJitterDelay(1000);
    EXPECT_GE(d, 1);
    EXPECT_LE(d, 1000);
  }
}

}  // namespace
}  // namespace halvo::qoe

namespace halvo::qoe {
namespace {

// Polls `done` until it holds or the time-out passes.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate is tested before the deadline, so a condition that already holds succeeds even
  // with a zero time-out.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The runtime with its real executor and HTTP uploader against the ingest fixture.
class QoeRuntimeIngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(ingest_.start(nullptr, &error)) << error;
    executor_ = std::make_shared<QoeThreadExecutor>();
    QoeHttpUploaderConfig http;
    // The provider captures the fixture, so the uploader must be stopped before the fixture goes
    // away; TearDown does that.
    http.urlProvider = [this] { return ingest_.uploadUrl(); };
    http.keyProvider = [] { return std::string("k"); };
    http.transport = performWinHttpRequest;
    uploader_ = std::make_shared<QoeHttpUploader>(std::move(http));
    QoeRuntimeOptions options;
    options.uploadUrl = ingest_.uploadUrl();
    options.ingestKey = "k";
    options.appPackage = "demo.exe";
    options.executor = executor_;
    options.uploader = uploader_;
    options.periodicUpload = false;
    runtime_ = createQoeRuntime(std::move(options));
    runtime_->start();
  }
  void TearDown() override {
    // The runtime is released first, while the executor and uploader it was given are still
    // working; those two are stopped afterwards.
    runtime_->release();
    executor_->stop();
    uploader_->stop();
  }
  void submitEnd() {
    QoeRecord record;
    record.type = QOE_SESSION_END;
    record.sessionId = "s" + std::to_string(++sessions_);
    runtime_->submit(record);
  }
  int64_t dropped(int32_t reason) const { return runtime_->metrics().dropped[static_cast<size_t>(reason)].load(); }

  // Declared first and so destroyed last, after the uploader whose provider asks it for the URL.
  tovrela_tools::QoeIngestServer ingest_;
  std::shared_ptr<QoeThreadExecutor> executor_;
  std::shared_ptr<QoeHttpUploader> uploader_;
  std::shared_ptr<QoeRuntime> runtime_;
  int sessions_ = 0;
};

TEST_F(QoeRuntimeIngestTest, RetryPoisonAndTerminalAnswersFromTheService) {
  using tovrela_tools::QoeIngestServer;
  // The answers are used up one per request: 409 and success go to the first session end, 400 to
  // the second, 429 and then 401 to the third. That makes five requests for three records.
  ingest_.script({QoeIngestServer::status(409, "{\"message\":\"batch_in_progress\"}"), QoeIngestServer::ok(),
                  QoeIngestServer::status(400, "{\"message\":\"bad\"}"), QoeIngestServer::retryAfter(429, "1"),
                  QoeIngestServer::status(401, "")});
  const QoePipelineMetrics& metrics = runtime_->metrics();
  submitEnd();
  ASSERT_TRUE(eventually([&] { return metrics.batchSuccess.load() == 1; }));
  EXPECT_EQ(metrics.batchRetry.load(), 1);
  const std::vector<tovrela_tools::QoeIngestServer::Batch> sent = ingest_.batches();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, sent[1].body);  // one encoding, reused by the retry

  submitEnd();
  // A 400 drops the batch at once. The retry count stays at 1 until the 429 raises it to 2.
  ASSERT_TRUE(eventually([&] { return dropped(QOE_DROP_POISON_BATCH) == 1; }));

  submitEnd();
  ASSERT_TRUE(eventually([&] { return dropped(QOE_DROP_TERMINAL_FAILURE) == 1; }));
  EXPECT_EQ(metrics.batchRetry.load(), 2);
  EXPECT_EQ(ingest_.batches().size(), 5u);
  // Collection is already off, so the drop is counted inside submit() and can be read without
  // polling.
  submitEnd();
  EXPECT_EQ(dropped(QOE_DROP_COLLECTION_DISABLED), 1);
  EXPECT_EQ(metrics.produced.load(), 4);
}

}  // namespace
}  // namespace halvo::qoe
