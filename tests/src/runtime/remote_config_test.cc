/*
 * Tests the remote configuration: when it fetches, how it builds the request URL, and what it does
 * with a reply. Most tests run a `RemoteConfig` against `FakeEnvironment`, which records effects
 * in a journal, answers from a queue and replaces real time with a clock the test moves. Schedule
 * tests start the fetch thread and follow it through counts of fetches and waits, while reply
 * tests call `fetchAndApply()` directly on the test's thread. One test runs the library's own
 * environment against a local proxy, and the last one covers the remote switch of the log manager.
 */
#include "runtime/remote_config.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/sdk_runtime.h"
#include "qoe/qoe_policy.h"
#include "qoe/qoe_record.h"
#include "streaming/manager/streaming_manager_impl.h"
#include "tarvik/tarvik_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tools/routing_proxy/routing_proxy.h"
#include "tools/routing_proxy/scripted_http_server.h"

namespace halvo::internal {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyTime = std::chrono::steady_clock::time_point;
using ::testing::ElementsAre;

// The longest a test waits for the fetch thread. It is used up only when the expected event does
// not come, so a passing test is not slowed down.
constexpr auto kWait = std::chrono::seconds(10);
// The fake clock starts at a fixed point and moves only through `advanceTo`, so deadlines can be
// compared exactly.
const SteadyTime kStart = SteadyTime(std::chrono::hours(1000));

// The rest of the library as the remote configuration sees it, with a clock the test moves.
// The fetch thread and the test call it concurrently; one mutex guards everything.
class FakeEnvironment : public RemoteConfigEnvironment {
 public:
  // --- what the test sets -------------------------------------------------------------------
  void setProxyAddress(std::string address) { with([&] { proxy_address_ = std::move(address); }); }
  void setInstallId(std::string id) { with([&] { install_id_ = std::move(id); }); }
  void setDeviceInfo(DeviceInfo info) { with([&] { device_ = std::move(info); }); }
  void setLocalLogState(int state) { with([&] { log_state_ = state; }); }
  void setLogFileCount(int count) { with([&] { log_files_ = count; }); }
  void setIncident(std::optional<diagnostics::CrashIncident> incident) { with([&] { incident_ = std::move(incident); }); }
  void setLibraryStopped(bool stopped) { with([&] { library_stopped_ = stopped; }); }
  void setUnixSeconds(int64_t seconds) { with([&] { unix_seconds_ = seconds; }); }
  // Answers for the next fetches, in order; once they run out every fetch gets `{}`.
  void queueResponse(int status, std::string body) {
    with([&] { responses_.push_back({status, std::move(body), "", "", false}); });
  }
  // Fetches block until releaseFetches().
  void holdFetches() { with([&] { hold_ = true; }); }
  // The flag changes under the mutex before the notification, so a fetch blocked in `fetch()` sees
  // it as soon as it wakes.
  void releaseFetches() {
    with([&] { hold_ = false; });
    changed_.notify_all();
  }

  // --- what the test observes ---------------------------------------------------------------
  std::vector<std::string> journal() { return read([&] { return journal_; }); }
  std::vector<qoe::QoeHttpRequest> requests() { return read([&] { return requests_; }); }
  size_t fetchesStarted() { return read([&] { return fetches_started_; }); }
  size_t fetchesDone() { return read([&] { return fetches_done_; }); }

  bool waitForFetchesStarted(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return fetches_started_ >= count; });
  }
  // The count rises just before `fetch()` returns, so the reply may not have been applied yet when
  // this returns. To know that a round is complete, wait for the thread's next wait with
  // `waitForWait`.
  bool waitForFetchesDone(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return fetches_done_ >= count; });
  }
  // Waits until the fetch thread starts its wait number `number` (counted from 1) and returns
  // the time that wait lasts until.
  std::optional<SteadyTime> waitForWait(size_t number) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kWait, [&] { return waits_ >= number; })) return std::nullopt;
    // This is the deadline of the latest wait, which is wait `number` only as long as the thread
    // has not gone on to a further one. A timeout gives an absent value, which equals no expected
    // time and so fails the comparison.
    return wait_deadline_;
  }
  size_t waits() { return read([&] { return waits_; }); }

  // Moves the clock and wakes a waiting fetch thread.
  void advanceTo(SteadyTime time) {
    // The pointers are copied out so that `mutex_` is released before the fetch thread's mutex is
    // taken. `waitFor` locks in the opposite order, holding the thread's mutex while it takes
    // `mutex_`; keeping both here could deadlock. Before the first wait the pointers are null, and
    // then only the clock moves.
    std::mutex* waiter_mutex = nullptr;
    std::condition_variable* waiter = nullptr;
    with([&] {
      now_ = time;
      waiter_mutex = waiter_mutex_;
      waiter = waiter_;
    });
    if (waiter_mutex != nullptr) {
      // The fetch thread holds its mutex from announcing its wait until it waits, so taking it
      // here means the notification cannot fall between the two.
      std::lock_guard<std::mutex> lock(*waiter_mutex);
      waiter->notify_all();
    }
  }

  // --- RemoteConfigEnvironment --------------------------------------------------------------
  std::string proxyAddress() override { return read([&] { return proxy_address_; }); }
  std::string installId() override { return read([&] { return install_id_; }); }
  DeviceInfo deviceInfo() override { return read([&] { return device_; }); }
  int localLogState() override { return read([&] { return log_state_; }); }
  int logFileCount() override { return read([&] { return log_files_; }); }
  std::optional<diagnostics::CrashIncident> pendingIncident() override { return read([&] { return incident_; }); }
  // The request is recorded before the hold, so a test can see that a fetch has started while it
  // is still blocked. The answer is taken from the queue after the hold, which means a response
  // queued during it still counts. `changed_.wait` releases the mutex, so the other methods stay
  // usable meanwhile.
  qoe::QoeHttpResponse fetch(const qoe::QoeHttpRequest& request) override {
    std::unique_lock<std::mutex> lock(mutex_);
    requests_.push_back(request);
    ++fetches_started_;
    journal_.push_back("fetch");
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_; });
    qoe::QoeHttpResponse response{200, "{}", "", "", false};
    if (!responses_.empty()) {
      response = responses_.front();
      responses_.pop_front();
    }
    ++fetches_done_;
    changed_.notify_all();
    return response;
  }
  void applyLogPersistence(bool enabled, const std::string& level) override {
    add(std::string("persist ") + (enabled ? "on" : "off") + " '" + level + "'");
  }
  void handleLogUploadRequest(const json& runtime) override { add("upload " + runtime.dump()); }
  void applyCrashReportSwitch(const json& runtime) override { add("crash " + runtime.dump()); }
  void setQoeCustomFields(const std::string& fields) override { add("fields '" + fields + "'"); }
  void setRemoteQoePolicy(std::shared_ptr<const json> policy) override {
    add("policy " + (policy ? policy->dump() : std::string("none")));
  }
  void storeAppliedValues(int version, std::optional<bool> force) override {
    add("store " + std::to_string(version) + " " + (force ? (*force ? "true" : "false") : "absent"));
  }
  bool libraryStopped() override { return read([&] { return library_stopped_; }); }
  SteadyTime steadyNow() override { return read([&] { return now_; }); }
  int64_t unixSeconds() override { return read([&] { return unix_seconds_; }); }
  // Publishes the deadline on the fake clock and then sleeps without a real timeout, so an expired
  // deadline is noticed only after `advanceTo` moves the clock and notifies. `lock` is held by the
  // calling thread throughout, until `wake.wait` releases it; `advanceTo` relies on this.
  void waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, milliseconds timeout) override {
    with([&] {
      waiter_mutex_ = lock.mutex();
      waiter_ = &wake;
      wait_deadline_ = now_ + timeout;
      ++waits_;
    });
    changed_.notify_all();
    wake.wait(lock);
  }

 private:
  // `with`, `read` and `add` each take the mutex, which is not recursive. A function passed in
  // must therefore touch the fields directly and not call another method of this class.
  template <typename Fn>
  void with(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    fn();
  }
  template <typename Fn>
  auto read(Fn&& fn) -> decltype(fn()) {
    std::lock_guard<std::mutex> lock(mutex_);
    return fn();
  }
  void add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    journal_.push_back(std::move(entry));
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  // A non-empty default address matters: without one `fetchAndApply()` skips the fetch altogether.
  // Individual tests replace it where the address itself is the subject.
  std::string proxy_address_ = "http://127.0.0.1:9";
  std::string install_id_ = "install-1";
  DeviceInfo device_;
  int log_state_ = 0;
  int log_files_ = 0;
  std::optional<diagnostics::CrashIncident> incident_;
  bool library_stopped_ = false;
  int64_t unix_seconds_ = 1700000000;
  std::deque<qoe::QoeHttpResponse> responses_;
  bool hold_ = false;
  std::vector<std::string> journal_;
  std::vector<qoe::QoeHttpRequest> requests_;
  size_t fetches_started_ = 0;
  size_t fetches_done_ = 0;
  SteadyTime now_ = kStart;
  std::mutex* waiter_mutex_ = nullptr;
  std::condition_variable* waiter_ = nullptr;
  SteadyTime wait_deadline_;
  size_t waits_ = 0;
};

class RemoteConfigTest : public ::testing::Test {
 protected:
  RemoteConfigTest() {
    auto environment = std::make_unique<FakeEnvironment>();
    // `env_` does not own the environment; it is taken before the move and stays valid only while
    // `config_` lives. Several tests start the thread without stopping it and leave that to the
    // destruction of `config_`.
    env_ = environment.get();
    config_ = std::make_unique<RemoteConfig>(std::move(environment));
  }
  ~RemoteConfigTest() override { config_.reset(); }

  // Returns the journal entries one reply caused. The extra `+ 1` skips the "fetch" entry itself:
  // with 3 entries before, entry 3 is the fetch and the effects begin at 4. This needs a fetch to
  // take place, so a proxy address must be set.
  std::vector<std::string> effectsOfOneFetch(int status, const std::string& body) {
    const size_t before = env_->journal().size();
    env_->queueResponse(status, body);
    config_->fetchAndApply();
    const std::vector<std::string> all = env_->journal();
    return std::vector<std::string>(all.begin() + static_cast<long>(before) + 1, all.end());
  }

  FakeEnvironment* env_ = nullptr;
  std::unique_ptr<RemoteConfig> config_;
};

// --- schedule ---------------------------------------------------------------------------------

TEST_F(RemoteConfigTest, FetchesAtStartAndEvery240Seconds) {
  config_->start();
  ASSERT_TRUE(env_->waitForFetchesDone(1));
  EXPECT_EQ(env_->waitForWait(1), kStart + seconds(240));

  // One second early, the thread wakes, finds the fetch not yet due and waits for the remaining
  // second: 239 + 1 is again 240, with no second fetch. At 240 it fetches, and the next deadline
  // is 480.
  env_->advanceTo(kStart + seconds(239));
  EXPECT_EQ(env_->waitForWait(2), kStart + seconds(240));
  EXPECT_EQ(env_->fetchesStarted(), 1u);

  env_->advanceTo(kStart + seconds(240));
  ASSERT_TRUE(env_->waitForFetchesDone(2));
  EXPECT_EQ(env_->waitForWait(3), kStart + seconds(480));

  const qoe::QoeHttpRequest request = env_->requests().back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.timeoutMs, 2500u);
  EXPECT_TRUE(request.body.empty());
  EXPECT_TRUE(request.pinnedCertSha256.empty());
  EXPECT_EQ(request.cancel, nullptr);
  EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{{"Accept", "application/json"}}));
}

TEST_F(RemoteConfigTest, RefreshFetchesAtOnceAndRestartsTheInterval) {
  config_->start();
  ASSERT_TRUE(env_->waitForWait(1));
  env_->advanceTo(kStart + seconds(100));
  ASSERT_TRUE(env_->waitForWait(2));

  // The refresh comes at 100 s and the interval counts from that fetch, so the next one is due at
  // 100 + 240 = 340 s and not at 240 s.
  config_->onIncidentCleared();

  ASSERT_TRUE(env_->waitForFetchesDone(2));
  EXPECT_EQ(env_->waitForWait(3), kStart + seconds(340));
}

TEST_F(RemoteConfigTest, RefreshDuringAFetchIsServedByThatFetch) {
  env_->holdFetches();
  config_->start();
  ASSERT_TRUE(env_->waitForFetchesStarted(1));
  // The hold guarantees that the request falls inside the running fetch. If it were kept for
  // later, a second fetch would follow before the first wait.
  config_->onIncidentCleared();
  env_->releaseFetches();

  EXPECT_EQ(env_->waitForWait(1), kStart + seconds(240));
  EXPECT_EQ(env_->fetchesStarted(), 1u);
}

// A crash report plans fetches at 0, 60, 180 and 600 seconds after it, beside the regular
// interval, which restarts with each fetch. The thread waits for whichever comes first: after the
// fetch at 180 that is the regular one at 420, not 600, and after 420 it is 600, not 660. Each
// planned fetch checks that the incident still exists.
TEST_F(RemoteConfigTest, CrashIncidentAddsFetchesWhileTheMarkerExists) {
  test_support::LogCapture log;
  config_->start();
  ASSERT_TRUE(env_->waitForWait(1));

  // The incident has to be set before the call, because the first planned fetch is due at once and
  // looks for it.
  env_->setIncident(diagnostics::CrashIncident{"NATIVE_CRASH", 1700000000000, 0, "crash/report.dmp"});
  config_->onCrashIncident();
  ASSERT_TRUE(env_->waitForFetchesDone(2));  // at once
  EXPECT_EQ(env_->waitForWait(2), kStart + seconds(60));
  EXPECT_EQ(log.count("[RemoteConfig] 出事补拉:已排 4 拍", rtc::LS_WARNING), 1u);

  env_->advanceTo(kStart + seconds(60));
  ASSERT_TRUE(env_->waitForFetchesDone(3));
  EXPECT_EQ(env_->waitForWait(3), kStart + seconds(180));

  env_->advanceTo(kStart + seconds(180));
  ASSERT_TRUE(env_->waitForFetchesDone(4));
  // The regular fetch, 240 s after the last one, comes before the 600 s deadline.
  EXPECT_EQ(env_->waitForWait(4), kStart + seconds(420));
  env_->advanceTo(kStart + seconds(420));
  ASSERT_TRUE(env_->waitForFetchesDone(5));
  EXPECT_EQ(env_->waitForWait(5), kStart + seconds(600));
  // Five fetches have run by now, but only those at 0, 60 and 180 seconds belong to the crash
  // schedule. The first fetch and the one at 420 are regular.
  EXPECT_EQ(log.count("[RemoteConfig] 出事补拉:拉一次"), 3u);

  // The marker is gone by the last deadline: no fetch, and the schedule ends.
  env_->setIncident(std::nullopt);
  env_->advanceTo(kStart + seconds(600));
  EXPECT_EQ(env_->waitForWait(6), kStart + seconds(660));
  EXPECT_EQ(env_->fetchesStarted(), 5u);
  EXPECT_TRUE(log.contains("[RemoteConfig] 出事补拉:标记已不在,停止"));

  // A second report in the same process schedules nothing.
  config_->onCrashIncident();
  env_->advanceTo(kStart + seconds(659));
  EXPECT_EQ(env_->waitForWait(7), kStart + seconds(660));
  EXPECT_EQ(env_->fetchesStarted(), 5u);
  EXPECT_EQ(log.count("出事补拉:已排"), 1u);
}

TEST_F(RemoteConfigTest, MarkerGoneAtTheFirstDeadlineDropsTheRest) {
  config_->start();
  ASSERT_TRUE(env_->waitForWait(1));
  env_->advanceTo(kStart + seconds(10));
  ASSERT_TRUE(env_->waitForWait(2));

  config_->onCrashIncident();  // no marker: the deadline at once finds none
  // The later fetches of the schedule would be due at 70 s and 190 s. A wait until 240 shows that
  // they were dropped together with the first, and that the regular interval was left alone.
  EXPECT_EQ(env_->waitForWait(3), kStart + seconds(240));
  EXPECT_EQ(env_->fetchesStarted(), 1u);
}

TEST_F(RemoteConfigTest, StopEndsTheThreadAndAStoppedLibraryStartsNone) {
  config_->start();
  config_->start();  // already running: nothing more
  ASSERT_TRUE(env_->waitForWait(1));
  config_->stop();
  EXPECT_EQ(env_->fetchesStarted(), 1u);

  // Starting after this must not create a thread, as it would fetch at once. Calling `stop()` with
  // no thread running is allowed.
  env_->setLibraryStopped(true);
  config_->start();
  config_->stop();
  EXPECT_EQ(env_->fetchesStarted(), 1u);
}

// --- applying a reply ---------------------------------------------------------------------------

TEST_F(RemoteConfigTest, AppliesEachPartOfAnAcceptedReplyInOrder) {
  const std::vector<std::string> effects = effectsOfOneFetch(
      200, R"({"version": 7, "runtime": {"force_software_decoder": true, "log_persist": true,
               "log_persist_level": "info", "crash_report_enabled": false},
              "qoeSample": {"qoe_custom_fields": "threadCount,rtt", "sampleRate": 1}})");
  // The keys come out in alphabetical order, not in the order of the reply, because
  // `nlohmann::json` keeps object keys sorted. Expected texts in the tests below follow the same
  // order.
  const std::string runtime =
      R"({"crash_report_enabled":false,"force_software_decoder":true,"log_persist":true,"log_persist_level":"info"})";
  EXPECT_THAT(effects, ElementsAre("persist on 'info'", "upload " + runtime, "crash " + runtime,
                                   "fields 'threadCount,rtt'",
                                   R"(policy {"qoe_custom_fields":"threadCount,rtt","sampleRate":1})", "store 7 true"));
}

// Fields are judged one by one: a wrong type makes just that field count as not delivered, and the
// rest still applies. A missing version is stored as 0, and 4294967297 keeps its low 32 bits,
// giving 1. A missing QoE sample clears the policy. A reply that is not status 200 with a strict
// JSON object has no effect at all, not even a store. With the clock at 1700000000, an expiry of
// 1699999999 has passed, while 1700000000.9 has not.
TEST_F(RemoteConfigTest, ReplyTable) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::vector<std::string> effects;
    std::string log;
  };
  const Case cases[] = {
      {"force switch false, no version", 200, R"({"runtime": {"force_software_decoder": false}})",
       {"upload {\"force_software_decoder\":false}", "crash {\"force_software_decoder\":false}", "policy none",
        "store 0 false"},
       "[RemoteConfig] 已更新 version=0 force_software_decoder=false"},
      {"switch absent", 200, R"({"version": 8})", {"policy none", "store 8 absent"},
       "[RemoteConfig] 已更新 version=8 force_software_decoder=(未下发)"},
      {"switch of another type", 200, R"({"runtime": {"force_software_decoder": "true"}})",
       {"upload {\"force_software_decoder\":\"true\"}", "crash {\"force_software_decoder\":\"true\"}",
        "policy none", "store 0 absent"},
       ""},
      {"version as text", 200, R"({"version": "7"})", {"policy none", "store 0 absent"}, ""},
      {"version beyond 32 bits", 200, R"({"version": 4294967297})", {"policy none", "store 1 absent"}, ""},
      {"runtime not an object", 200, R"({"runtime": [1], "version": 2})", {"policy none", "store 2 absent"}, ""},
      {"persistence expired a second ago", 200,
       R"({"runtime": {"log_persist": true, "log_persist_expire_at": 1699999999, "log_persist_level": 3}})",
       {"persist off ''", "upload {\"log_persist\":true,\"log_persist_expire_at\":1699999999,\"log_persist_level\":3}",
        "crash {\"log_persist\":true,\"log_persist_expire_at\":1699999999,\"log_persist_level\":3}", "policy none",
        "store 0 absent"},
       "[RemoteConfig] log_persist 已过期，关闭落盘"},
      {"persistence expiring later, fractional", 200,
       R"({"runtime": {"log_persist": true, "log_persist_expire_at": 1700000000.9}})",
       {"persist on ''", "upload {\"log_persist\":true,\"log_persist_expire_at\":1700000000.9}",
        "crash {\"log_persist\":true,\"log_persist_expire_at\":1700000000.9}", "policy none", "store 0 absent"},
       ""},
      {"persistence not a bool", 200, R"({"runtime": {"log_persist": "yes"}})",
       {"upload {\"log_persist\":\"yes\"}", "crash {\"log_persist\":\"yes\"}", "policy none", "store 0 absent"}, ""},
      {"custom fields not a text", 200, R"({"qoeSample": {"qoe_custom_fields": 5}})",
       {"policy {\"qoe_custom_fields\":5}", "store 0 absent"}, ""},
      {"array body", 200, "[1, 2]", {}, "[RemoteConfig] 响应不是合法 JSON 对象，保留上一次的配置"},
      {"comments are not JSON", 200, R"({/* c */ "version": 1})", {}, "响应不是合法 JSON 对象"},
      {"truncated JSON", 200, R"({"version": 1)", {}, "响应不是合法 JSON 对象"},
      {"server error", 503, R"({"version": 1})", {}, "[RemoteConfig] 拉取失败 status=503，保留上一次的配置"},
      {"no response", -1, "", {}, "[RemoteConfig] 拉取失败 status=-1，保留上一次的配置"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    EXPECT_EQ(effectsOfOneFetch(c.status, c.body), c.effects);
    // Rows with an empty `log` compare the effects and leave the log unchecked.
    if (!c.log.empty()) {
      EXPECT_TRUE(log.contains(c.log));
    }
  }
}

// --- the request URL ----------------------------------------------------------------------------

TEST_F(RemoteConfigTest, QueryCarriesIdentityFactsLogStateAndIncident) {
  // Each input needs some treatment before it fits the URL. Slashes at the end of the address are
  // dropped, blanks and line ends around the CPU name are trimmed, and the incident kind is put in
  // capitals. " Unknown " and "N/A" say nothing about the device, so they add no parameter. Log
  // state 2 is sent as "app_off".
  env_->setProxyAddress("http://127.0.0.1:8080//");
  env_->setInstallId("a b");
  env_->setDeviceInfo({" Unknown ", "Debian GNU/Linux 12 (kernel 6.1.0)", "desktop", "\tIntel(R) Xeon(R)\r\n", "N/A"});
  env_->setLocalLogState(2);
  env_->setLogFileCount(3);
  env_->setIncident(diagnostics::CrashIncident{"native_crash", 1700000000123, 0, "crash/x"});
  EXPECT_EQ(config_->configUrl(),
            "http://127.0.0.1:8080/live/sdk/config?install_id=a%20b&sdk_type=windows"
            "&cpu_model=Intel%28R%29%20Xeon%28R%29&os_version=Debian%20GNU%2FLinux%2012%20%28kernel%206.1.0%29"
            "&log_state=app_off&log_files=3&log_incident=NATIVE_CRASH&log_incident_ts=1700000000123");
}

// Placeholder texts are recognised in any mix of capitals and left out like blank ones. A file
// count of -1 is left out, whereas 0 is a real count and is sent. An incident needs both a kind
// and a time: with the time 0, or with an empty kind, both of its parameters are missing. Without
// an install id the whole query is dropped.
TEST_F(RemoteConfigTest, QueryLeavesOutWhatIsUnknown) {
  env_->setProxyAddress("http://proxy");
  env_->setDeviceInfo({"NONE", "  ", "desktop", "n/a", "uNkNoWn"});
  env_->setLocalLogState(1);
  env_->setLogFileCount(-1);
  env_->setIncident(diagnostics::CrashIncident{"NATIVE_CRASH", 0, 0, "crash/x"});
  EXPECT_EQ(config_->configUrl(), "http://proxy/live/sdk/config?install_id=install-1&sdk_type=windows&log_state=on");

  env_->setLocalLogState(0);
  env_->setLogFileCount(0);
  env_->setIncident(diagnostics::CrashIncident{"", 5, 0, "crash/x"});
  EXPECT_EQ(config_->configUrl(),
            "http://proxy/live/sdk/config?install_id=install-1&sdk_type=windows&log_state=off&log_files=0");

  env_->setInstallId("");
  EXPECT_EQ(config_->configUrl(), "http://proxy/live/sdk/config");
}

TEST_F(RemoteConfigTest, WithoutAProxyAddressNothingIsFetched) {
  // Once the slashes at the end are removed nothing remains, so this counts as no address.
  env_->setProxyAddress("///");
  test_support::LogCapture log;
  config_->fetchAndApply();
  EXPECT_EQ(env_->fetchesStarted(), 0u);
  EXPECT_TRUE(log.contains("[RemoteConfig] 未配置 proxy 地址，跳过拉取（halvo_set_proxy_address() 或 "
                           "halvo_sdk_internal.json 的 [proxy].addr）",
                           rtc::LS_WARNING));
}

// Encoding works on bytes, not characters: "é" is two bytes in UTF-8 and becomes %C3%A9. The hex
// digits are capitals.
TEST(EncodeQueryValueTest, KeepsUnreservedBytesAndEncodesTheRest) {
  EXPECT_EQ(encodeQueryValue("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(encodeQueryValue("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
}

// --- end to end ---------------------------------------------------------------------------------

// The library's own wiring against the routing-proxy fixture: the request reaches the proxy with
// its query, and an accepted reply switches the decoder mode and the QoE policy.
TEST(RemoteConfigLibraryTest, FetchesFromTheRoutingProxyAndAppliesTheReply) {
  test_support::TempDir folder("remote-config");
  // Points the user's data folder at the temporary one, so that data the library keeps there does
  // not touch the real home directory.
  test_support::ScopedEnv data_home("XDG_DATA_HOME", folder.path());
  // The first route answers once and only if the query names the SDK type; the second then serves
  // the next request. Its reply has a version but no switch and no QoE sample, which shows what a
  // later reply takes back.
  tovrela_tools::RoutingProxy proxy(json{
      {"routes", json::array({{{"path", "/live/sdk/config"},
                               {"query", {{"sdk_type", "windows"}}},
                               {"times", 1},
                               {"body", {{"version", 3},
                                         {"runtime", {{"force_software_decoder", true}}},
                                         {"qoeSample", {{"qoe_custom_fields", "threadCount"}}}}}},
                              {{"path", "/live/sdk/config"}, {"body", {{"version", 4}}}}})}});
  std::string error;
  ASSERT_TRUE(proxy.start(&error)) << error;
  TarvikManager::instance().setProxyAddress(proxy.baseUrl());
  // `start()` is not called, so both fetches run on this thread and no scheduled one can use up a
  // route in between.
  RemoteConfig config(makeLibraryRemoteConfigEnvironment());

  config.fetchAndApply();
  ASSERT_EQ(proxy.requests().size(), 1u);
  const tovrela_tools::ScriptedRequest request = proxy.requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/live/sdk/config");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("User-Agent"), "DozazIRE-QoE/1.0");
  const tovrela_tools::HeaderList query = tovrela_tools::splitQuery(request.query);
  ASSERT_GE(query.size(), 3u);
  EXPECT_EQ(query[0].first, "install_id");
  EXPECT_EQ(query[0].second.size(), 36u);
  EXPECT_EQ(query[1], (std::pair<std::string, std::string>("sdk_type", "windows")));
  EXPECT_EQ(RemoteConfig::decoderModeName(), "SOFTWARE_ONLY");
  EXPECT_EQ(SdkRuntime::instance().configVersion(), 3);
  EXPECT_TRUE(qoe::isQoeCustomFieldAllowed("threadCount"));
  ASSERT_NE(qoe::provideRemoteQoeSample().sample, nullptr);

  // A switch missing from the new reply does not keep its old value: the decoder mode goes back to
  // "AUTO" and the QoE sample is gone.
  config.fetchAndApply();
  EXPECT_EQ(RemoteConfig::decoderModeName(), "AUTO");
  EXPECT_EQ(SdkRuntime::instance().configVersion(), 4);
  EXPECT_EQ(qoe::provideRemoteQoeSample().sample, nullptr);
  // The custom-field list stays as delivered until a reply carries another one.
  EXPECT_TRUE(qoe::isQoeCustomFieldAllowed("threadCount"));

  // The manager is shared by the process, so the address of the local proxy must not outlive this
  // test.
  TarvikManager::instance().setProxyAddress("");
}

}  // namespace
}  // namespace halvo::internal

namespace halvo {
namespace {

TEST(RemoteLogSettingsTest, RemoteSwitchTurnsLocalLoggingOnAndOffWithItsLevel) {
  // This is the manager shared by the process, and remote settings count only while neither the
  // application nor the configuration has decided. Tests that make such decisions therefore use an
  // `OwnLogManager`. After the remote switch goes off the state is 0, not 2, so a later remote
  // reply can switch logging on again.
  LogManager& manager = LogManager::instance();
  test_support::LogCapture log;
  manager.applyRemoteLogSettings(true, "verbose");
  EXPECT_EQ(manager.localLogState(), 1);
  EXPECT_EQ(manager.getLogLevel(), rtc::LS_VERBOSE);
  manager.applyRemoteLogSettings(true, "chatty");  // unknown texts mean info
  EXPECT_EQ(manager.getLogLevel(), rtc::LS_INFO);
  manager.applyRemoteLogSettings(false, "error");  // switching off keeps the level
  EXPECT_EQ(manager.localLogState(), 0);
  EXPECT_EQ(manager.getLogLevel(), rtc::LS_INFO);
  EXPECT_EQ(log.count("Logger: local file logging DISABLED", rtc::LS_WARNING), 1u);
  EXPECT_EQ(parseLogLevel("none", 2), rtc::LS_ERROR);
}

}  // namespace
}  // namespace halvo
