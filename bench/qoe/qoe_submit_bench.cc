// What submitting one QoE record costs the caller's thread (the session's record assembly, the
// runtime's filter and the queue hand-over), beside the floor of a mutex-guarded deque push of the
// same record, measured in the same run; the third benchmark reports their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include "qoe/qoe_runtime.h"
#include "qoe/qoe_session.h"

namespace {

using namespace halvo::qoe;

// Drops every task: nothing is uploaded while the benchmark runs.
class IdleExecutor : public QoeExecutor {
 public:
  void post(std::function<void()>) override {}
  std::shared_ptr<QoeScheduledHandle> schedule(int64_t, std::function<void()>) override { return nullptr; }
};

// The callback is dropped uncalled, so an upload handed in here never reports a result.
class IdleUploader : public HalvoQoEUploader {
 public:
  void upload(const std::string&, std::shared_ptr<HalvoQoEUploadCallback>) override {}
};

// A started runtime with one session on it, and the fields its events carry. Each benchmark builds
// its own before its timed loop, so the setup is not measured and no benchmark starts on another's
// records.
struct Pipeline {
  Pipeline() {
    QoeRuntimeOptions options;
    options.uploadUrl = "http://127.0.0.1:1/v2/qoe/batch";
    options.ingestKey = "bench";
    options.executor = std::make_shared<IdleExecutor>();
    options.uploader = std::make_shared<IdleUploader>();
    options.periodicUpload = false;
    // The options are moved away here, so all of them have to be set above.
    runtime = createQoeRuntime(std::move(options));
    runtime->start();
    QoeSessionConfig config;
    config.sessionType = QOE_RTC_CALL;
    config.protocol = "RTC";
    config.role = "broadcaster";
    config.roomId = "room";
    session = runtime->sessionManager()->createSession(config);
    fields.set("peerUserId", "peer-1");
    fields.set("costMs", 420);
    fields.set("width", 1280);
    fields.set("height", 720);
  }
  // Members are destroyed in reverse order, so the session goes before this reference to its
  // runtime.
  std::shared_ptr<QoeRuntime> runtime;
  std::unique_ptr<QoeSession> session;
  QoeFieldList fields;
};

struct DequeFloor {
  void push(const QoeRecord& record) {
    std::lock_guard<std::mutex> lock(mutex);
    records.push_back(record);
    // Holds at most 100 records: the 101st push makes the size 101 and drops the oldest. From then
    // on a push costs one copy and one destruction of a record, and a long run does not grow the
    // deque.
    if (records.size() > 100) records.pop_front();
  }
  std::mutex mutex;
  std::deque<QoeRecord> records;
};

QoeRecord sampleRecord(const QoeFieldList& fields) {
  QoeRecord record;
  record.type = QOE_EVENT;
  record.sessionId = generateUuidString();
  record.eventType = "FIRST_VIDEO_FRAME";
  record.fields = fields;
  return record;
}

void BM_SubmitEventRecord(benchmark::State& state) {
  Pipeline pipeline;
  for (auto _ : state) pipeline.session->recordEvent("FIRST_VIDEO_FRAME", pipeline.fields);
}
BENCHMARK(BM_SubmitEventRecord);

void BM_MutexDequePush(benchmark::State& state) {
  Pipeline pipeline;
  DequeFloor floor;
  // Made once outside the loop, so the loop pays for the lock and the copy, not for generating the
  // id.
  const QoeRecord record = sampleRecord(pipeline.fields);
  for (auto _ : state) floor.push(record);
}
BENCHMARK(BM_MutexDequePush);

void BM_SubmitToDequeRatio(benchmark::State& state) {
  Pipeline pipeline;
  DequeFloor floor;
  const QoeRecord record = sampleRecord(pipeline.fields);
  // One pair of clock readings spans 2000 calls, so reading the clock hardly shows in the time per
  // call.
  constexpr int kRounds = 2000;
  double submitNs = 0;
  double pushNs = 0;
  for (auto _ : state) {
    const auto a = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) pipeline.session->recordEvent("FIRST_VIDEO_FRAME", pipeline.fields);
    const auto b = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) floor.push(record);
    const auto c = std::chrono::steady_clock::now();
    submitNs += std::chrono::duration<double, std::nano>(b - a).count();
    pushNs += std::chrono::duration<double, std::nano>(c - b).count();
  }
  // The sums run over all iterations: 5 iterations are 10000 calls, so a sum of 20000000 ns gives
  // 2000 ns per call.
  state.counters["submit_ns"] = submitNs / (static_cast<double>(state.iterations()) * kRounds);
  state.counters["deque_push_ns"] = pushNs / (static_cast<double>(state.iterations()) * kRounds);
  // Both sums cover the same number of calls, so they divide directly.
  state.counters["ratio"] = pushNs > 0 ? submitNs / pushNs : 0;
}
BENCHMARK(BM_SubmitToDequeRatio)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
