#include "diagnostics/log_collector.h"

#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/crash_reporter.h"
#include "gtest/gtest.h"
#include "internal/sdk_runtime.h"
#include "qoe/qoe_http_transport.h"
#include "runtime/remote_config.h"
#include "streaming/manager/streaming_manager_impl.h"
#include "tarvik/tarvik_manager.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tools/routing_proxy/routing_proxy.h"
#include "tools/routing_proxy/scripted_http_server.h"
#include "tools/routing_proxy/test_certificate.h"

namespace halvo::diagnostics {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test_support::LogCapture;
using test_support::TempDir;

constexpr auto kWait = std::chrono::seconds(60);

class TestRuntime : public internal::SdkRuntime {
 public:
  TestRuntime() = default;
  ~TestRuntime() = default;
};

// Fixed time; waits between attempts are recorded and end at once, or (blocking) only at the stop.
class TestClock : public LogUploadClock {
 public:
  int64_t unixSeconds() override { return now; }
  bool waitForStop(internal::SdkRuntime& runtime, int64_t ms) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      waits.push_back(ms / 1000);
    }
    changed.notify_all();
    if (blocking) return runtime.waitForTaskGroupStop(ms);
    return runtime.taskGroupStopping();
  }
  std::vector<int64_t> recordedWaits() {
    std::lock_guard<std::mutex> lock(mutex);
    return waits;
  }
  bool waitForFirstWait() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return !waits.empty(); });
  }

  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  bool blocking = false;

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int64_t> waits;
};

void setMtime(const std::string& path, int64_t unixSeconds) {
  utimbuf times{static_cast<time_t>(unixSeconds), static_cast<time_t>(unixSeconds)};
  utime(path.c_str(), &times);
}

// A pinned HTTPS server that answers uploads with scripted statuses and keeps what it got.
class UploadServer {
 public:
  explicit UploadServer(const std::string& folder) {
    std::string error;
    certificate_ = tovrela_tools::makeSelfSignedCertificate(folder, "upload.test", &error);
    EXPECT_TRUE(certificate_.has_value()) << error;
    tovrela_tools::ScriptedHttpServer::TlsIdentity identity{certificate_->certificatePemPath,
                                                            certificate_->privateKeyPemPath};
    EXPECT_TRUE(server_.start([this](const tovrela_tools::ScriptedRequest& request,
                                     tovrela_tools::ScriptedConnection& connection) { answer(request, connection); },
                              &identity, &error))
        << error;
  }
  ~UploadServer() { server_.stop(); }

  void script(std::deque<int> statuses) {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_ = std::move(statuses);
  }
  std::string url(const std::string& path) const { return server_.baseUrl() + path; }
  const std::string& sha256() const { return certificate_->sha256; }
  std::vector<tovrela_tools::ScriptedRequest> requests(const std::string& path) const {
    std::vector<tovrela_tools::ScriptedRequest> matching;
    for (const auto& request : server_.requests()) {
      if (request.path == path) matching.push_back(request);
    }
    return matching;
  }
  // The server counts a refused handshake after the client has already gone.
  bool waitForFailedHandshakes(size_t count) const {
    return server_.waitForFailedHandshakes(count, std::chrono::seconds(10));
  }

 private:
  void answer(const tovrela_tools::ScriptedRequest& request, tovrela_tools::ScriptedConnection& connection) {
    int status = 200;
    if (request.path != "/report") {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!statuses_.empty()) {
        status = statuses_.front();
        if (statuses_.size() > 1) statuses_.pop_front();
      }
    }
    connection.sendResponse(status, {}, "");
  }

  std::optional<tovrela_tools::TestCertificate> certificate_;
  tovrela_tools::ScriptedHttpServer server_;
  std::mutex mutex_;
  std::deque<int> statuses_{201};
};

class LogCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::make_unique<TestRuntime>();
    LogCollector::setRuntimeForTesting(runtime_.get());
    LogCollector::setClockForTesting(&clock_);
    LogManager::instance().setLocalLogEnabled(false);
    LogManager::instance().initFileLogging(log_.path(), 10);
  }
  void TearDown() override {
    runtime_->stop();
    LogCollector::setClockForTesting(nullptr);
    LogCollector::setRuntimeForTesting(nullptr);
  }

  // Starts a fresh runtime, as a new process would have.
  void restartRuntime() {
    runtime_->stop();
    runtime_ = std::make_unique<TestRuntime>();
    LogCollector::setRuntimeForTesting(runtime_.get());
  }
  // Runs the order and waits for its task to end (its id leaves the running set).
  void runOrder(const json& runtime) {
    LogCollector::handleUploadRequest(runtime);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (runtime_->withRunningSet([](std::set<std::string>& set) { return !set.empty(); })) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    restartRuntime();
  }
  void writeLog(const std::string& name, const std::string& content, int64_t ageSeconds) {
    ASSERT_TRUE(log_.writeFile(name, content));
    setMtime(log_.file(name), clock_.now - ageSeconds);
  }
  json order(const std::string& id, const UploadServer& server) {
    return json{{"log_upload_request", id},
                {"log_upload_endpoint", server.url("/upload/" + id)},
                {"log_upload_report", server.url("/report")},
                {"log_upload_cert_sha256", server.sha256()}};
  }

  TempDir log_{"log-collector"};
  TestClock clock_;
  std::unique_ptr<TestRuntime> runtime_;
};

TEST_F(LogCollectorTest, UploadsAZipByPutToThePinnedServerAndRemembersTheOrder) {
  writeLog("tovrela_a.log", std::string(3000, 'a'), 30);
  writeLog("tovrela_b.log", "second log", 10);
  writeLog("tovrela_b.txt", "not a log", 5);
  writeLog("x_tovrela.log", "not ours", 5);
  fs::create_directories(log_.file("tovrela_c.log"));
  fs::create_directories(log_.file("crash"));
  writeLog("crash/tovrela_crash_20250101_000000_1.txt", "crash text", 20);
  writeLog("crash/tovrela_crash_20250101_000000_1.dmp.tmp", "unfinished", 20);
  TempDir certs("log-collector-certs");
  UploadServer server(certs.path());
  LogCapture log;

  // The pin arrives with colons and in upper case.
  std::string pin;
  for (size_t i = 0; i < server.sha256().size(); i += 2) {
    if (!pin.empty()) pin += ":";
    pin += server.sha256().substr(i, 2);
  }
  for (char& c : pin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  json first = order("req-1", server);
  first["log_upload_cert_sha256"] = json::array({"bad", pin});
  runOrder(first);

  const auto uploads = server.requests("/upload/req-1");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "PUT");
  EXPECT_EQ(uploads[0].header("Content-Type"), "application/zip");
  ASSERT_TRUE(certs.writeFile("got.zip", uploads[0].body));
  const test_support::ToolResult listing = test_support::runTool({"unzip", "-l", certs.file("got.zip")});
  ASSERT_TRUE(listing.ok()) << listing.output;
  EXPECT_NE(listing.output.find(" tovrela_a.log\n"), std::string::npos) << listing.output;
  EXPECT_NE(listing.output.find(" tovrela_b.log\n"), std::string::npos) << listing.output;
  EXPECT_NE(listing.output.find(" crash/tovrela_crash_20250101_000000_1.txt\n"), std::string::npos) << listing.output;
  EXPECT_EQ(listing.output.find("tovrela_b.txt"), std::string::npos);
  EXPECT_EQ(listing.output.find("x_tovrela"), std::string::npos);
  EXPECT_EQ(listing.output.find(".tmp"), std::string::npos);
  EXPECT_NE(listing.output.find("3 files"), std::string::npos) << listing.output;
  const test_support::ToolResult content =
      test_support::runTool({"unzip", "-p", certs.file("got.zip"), "tovrela_b.log"});
  EXPECT_EQ(content.output, "second log");

  EXPECT_TRUE(log.contains("[LogCollector] 忽略格式不对的 log_upload_cert_sha256: bad"));
  EXPECT_TRUE(log.contains("[LogCollector] 上传 req-1 第 1 次 (直连) http=201"));
  EXPECT_TRUE(log.contains("[LogCollector] 任务 req-1 结束: uploaded"));
  EXPECT_TRUE(server.requests("/report").empty());
  EXPECT_FALSE(fs::exists(log_.file("logupload_req-1.zip")));
  const auto state = readLogUploadState();
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0].first, "req-1");
  EXPECT_EQ(state[0].second, clock_.now + 604800);

  // The state file suppresses the same order, also for a new runtime.
  runOrder(first);
  EXPECT_EQ(server.requests("/upload/req-1").size(), 1u);
}

// The remote configuration's side: fetches from the routing proxy and hands the runtime object on.
class ProxyEnvironment : public internal::RemoteConfigEnvironment {
 public:
  explicit ProxyEnvironment(std::string proxy) : proxy_(std::move(proxy)) {}
  std::string proxyAddress() override { return proxy_; }
  std::string installId() override { return "install-1"; }
  internal::DeviceInfo deviceInfo() override { return {}; }
  int localLogState() override { return 1; }
  int logFileCount() override { return LogCollector::countLogFiles(); }
  std::optional<CrashIncident> pendingIncident() override { return CrashReporter::pendingIncident(); }
  qoe::QoeHttpResponse fetch(const qoe::QoeHttpRequest& request) override {
    return qoe::performWinHttpRequest(request);
  }
  void applyLogPersistence(bool, const std::string&) override {}
  void handleLogUploadRequest(const json& runtime) override { LogCollector::handleUploadRequest(runtime); }
  void applyCrashReportSwitch(const json&) override {}
  void setQoeCustomFields(const std::string&) override {}
  void setRemoteQoePolicy(std::shared_ptr<const json>) override {}
  void storeAppliedValues(int, std::optional<bool>) override {}
  bool libraryStopped() override { return false; }
  std::chrono::steady_clock::time_point steadyNow() override { return std::chrono::steady_clock::now(); }
  int64_t unixSeconds() override { return 0; }
  void waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
               std::chrono::milliseconds timeout) override {
    wake.wait_for(lock, timeout);
  }

 private:
  std::string proxy_;
};

TEST_F(LogCollectorTest, AnOrderFromTheRoutingProxyConfigurationIsUploaded) {
  writeLog("tovrela_a.log", "first log", 20);
  writeLog("tovrela_b.log", "second log", 10);
  TempDir certs("log-collector-certs");
  UploadServer server(certs.path());
  json runtime = order("from-proxy", server);
  runtime["log_upload_max_files"] = 1;
  tovrela_tools::RoutingProxy proxy(json{{"routes", json::array({json{{"path", "/live/sdk/config"},
                                                                     {"body", json{{"runtime", runtime}}}}})}});
  std::string error;
  ASSERT_TRUE(proxy.start(&error)) << error;
  internal::RemoteConfig config(std::make_unique<ProxyEnvironment>(proxy.baseUrl()));
  config.fetchAndApply();
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_NE(proxy.requests()[0].query.find("log_files=2"), std::string::npos) << proxy.requests()[0].query;
  runOrder(json::object());

  const auto uploads = server.requests("/upload/from-proxy");
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_TRUE(certs.writeFile("got.zip", uploads[0].body));
  const test_support::ToolResult listing = test_support::runTool({"unzip", "-l", certs.file("got.zip")});
  ASSERT_TRUE(listing.ok()) << listing.output;
  EXPECT_NE(listing.output.find(" tovrela_b.log\n"), std::string::npos) << listing.output;
  EXPECT_NE(listing.output.find("1 file"), std::string::npos) << listing.output;

  // The next fetch carries the same order; the state file keeps it from running again.
  config.fetchAndApply();
  runOrder(json::object());
  EXPECT_EQ(server.requests("/upload/from-proxy").size(), 1u);
  proxy.stop();
}

TEST_F(LogCollectorTest, OutcomesReportAndRecordAsTheyShould) {
  writeLog("tovrela_a.log", "log text", 10);
  TempDir certs("log-collector-certs");
  UploadServer server(certs.path());
  struct Case {
    const char* id;
    std::deque<int> statuses;
    bool pinned;
    const char* outcome;
    json report;  // expected members besides requestId, scope, platform, sdkVersion, ts; null: none
    bool recorded;
    size_t attempts;
  };
  const Case cases[] = {
      {"retry-ok", {503, 503, 503, 200}, true, "uploaded", nullptr, true, 4},
      {"retry-fail", {503}, true, "gave_up_transient",
       json{{"reason", "upload_failed"}, {"httpStatus", 503}, {"attempts", 4}}, false, 4},
      {"too-large", {413}, true, "reported_too_large", json{{"reason", "too_large"}, {"httpStatus", 413}}, true, 1},
      {"rejected", {404}, true, "reported_rejected", json{{"reason", "upload_rejected"}, {"httpStatus", 404}}, true, 1},
      {"gone", {410}, true, "expired_by_server", nullptr, false, 1},
      {"throttled", {429, 201}, true, "uploaded", nullptr, true, 2},
      {"pin-mismatch", {201}, false, "gave_up_tls",
       json{{"reason", "tls_failed"}, {"httpStatus", -1}, {"attempts", 4}, {"seenCertSha256", server.sha256()}}, false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    LogCapture log;
    server.script(c.statuses);
    json o = order(c.id, server);
    if (!c.pinned) o.erase("log_upload_cert_sha256");
    TestClock& clock = clock_;
    const size_t waitsBefore = clock.recordedWaits().size();
    runOrder(o);
    EXPECT_EQ(server.requests("/upload/" + std::string(c.id)).size(), c.attempts);
    EXPECT_TRUE(log.contains(std::string("[LogCollector] 任务 ") + c.id + " 结束: " + c.outcome));
    const auto reports = server.requests("/report");
    const auto mine = std::count_if(reports.begin(), reports.end(), [&](const auto& r) {
      return json::parse(r.body, nullptr, false).value("requestId", "") == c.id;
    });
    if (!c.pinned) {
      // The report goes to the same pinned server and fails the same way.
      EXPECT_TRUE(log.contains("[LogCollector] 回报 pin-mismatch(tls_failed) → 直连 http=-1"));
      EXPECT_TRUE(server.waitForFailedHandshakes(5));
    } else if (c.report.is_null()) {
      EXPECT_EQ(mine, 0);
    } else {
      ASSERT_EQ(mine, 1);
      for (const auto& r : reports) {
        const json body = json::parse(r.body);
        if (body["requestId"] != c.id) continue;
        EXPECT_EQ(r.method, "PUT");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(body["scope"], "main");
        EXPECT_EQ(body["platform"], "windows");
        EXPECT_EQ(body["sdkVersion"], "1.0.0");
        EXPECT_EQ(body["ts"], clock_.now);
        for (auto it = c.report.begin(); it != c.report.end(); ++it) EXPECT_EQ(body[it.key()], it.value()) << it.key();
        if (std::string(c.id) == "too-large") { EXPECT_GT(body["bytes"].get<int64_t>(), 0); }
        EXPECT_EQ(r.body, body.dump());  // compact, keys in order
      }
    }
    const auto state = readLogUploadState();
    const bool recorded = std::any_of(state.begin(), state.end(), [&](const auto& e) { return e.first == c.id; });
    EXPECT_EQ(recorded, c.recorded);
    const auto waits = clock.recordedWaits();
    const std::vector<int64_t> mineWaits(waits.begin() + static_cast<long>(waitsBefore), waits.end());
    if (c.attempts == 4 || !c.pinned) {
      EXPECT_EQ(mineWaits, (std::vector<int64_t>{30, 60, 120}));
    }
    if (std::string(c.id) == "retry-ok") {
      for (int attempt = 1; attempt <= 4; ++attempt) {
        EXPECT_TRUE(log.contains("[LogCollector] 上传 retry-ok 第 " + std::to_string(attempt) + " 次 (直连)"));
      }
    }
    if (!c.pinned) {
      EXPECT_TRUE(log.contains("[LogCollector] 上传 pin-mismatch 第 4 次 (直连) http=-1 证书指纹不匹配，服务端给的是 " +
                               server.sha256()));
    }
  }
}

TEST_F(LogCollectorTest, StoppingTheSdkEndsAWaitingTaskWithoutAnOutcome) {
  writeLog("tovrela_a.log", "log text", 10);
  TempDir certs("log-collector-certs");
  UploadServer server(certs.path());
  server.script({503});
  clock_.blocking = true;
  LogCapture log;
  LogCollector::handleUploadRequest(order("stop-1", server));
  ASSERT_TRUE(clock_.waitForFirstWait());
  runtime_->stop();
  EXPECT_TRUE(log.contains("[LogCollector] 收到退出信号，放弃重试 requestId=stop-1"));
  EXPECT_FALSE(log.contains("结束"));
  EXPECT_TRUE(server.requests("/report").empty());
  EXPECT_TRUE(readLogUploadState().empty());
  EXPECT_EQ(clock_.recordedWaits(), (std::vector<int64_t>{30}));
}

TEST_F(LogCollectorTest, OrdersAreCheckedBeforeAnythingStarts) {
  TempDir certs("log-collector-certs");
  UploadServer server(certs.path());
  writeLog("tovrela_a.log", "log text", 10);
  struct Case {
    std::string id;
    json extra;
    bool starts;
    std::string line;  // expected warning, empty for none
  };
  const std::string longest(64, 'a');
  const Case cases[] = {
      {longest, json::object(), true, ""},
      {std::string(65, 'b'), json::object(), false, "[LogCollector] requestId 不合法，跳过: " + std::string(65, 'b')},
      {"a.b", json::object(), false, "[LogCollector] requestId 不合法，跳过: a.b"},
      {"d1", {{"log_upload_enabled", "NO"}}, false, ""},
      {"d2", {{"log_upload_enabled", 0}}, false, ""},
      {"d3", {{"log_upload_enabled", false}}, false, ""},
      {"e1", {{"log_upload_enabled", "Yes"}}, true, ""},
      {"e2", {{"log_upload_enabled", 2.5}}, true, ""},
      {"e3", {{"log_upload_enabled", "off"}}, true, ""},
      {"x1", {{"log_upload_expire_at", clock_.now - 300}}, true, ""},
      {"x2", {{"log_upload_expire_at", clock_.now - 301}}, false, "[LogCollector] 任务已过期 requestId=x2"},
      {"x3", {{"log_upload_expire_at", static_cast<double>(clock_.now - 301) + 0.9}}, false,
       "[LogCollector] 任务已过期 requestId=x3"},
      {"x4", {{"log_upload_expire_at", -5}}, true, ""},
      {"x5", {{"log_upload_expire_at", "123"}}, true, ""},
      {"n1", {{"log_upload_endpoint", ""}}, false, "[LogCollector] 缺 log_upload_endpoint，跳过 requestId=n1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    LogCapture log;
    json o = order(c.id, server);
    for (auto it = c.extra.begin(); it != c.extra.end(); ++it) o[it.key()] = it.value();
    runOrder(o);
    EXPECT_EQ(server.requests("/upload/" + c.id).size(), c.starts ? 1u : 0u);
    if (!c.line.empty()) { EXPECT_TRUE(log.contains(c.line, rtc::LS_WARNING)); }
    if (c.line.empty() && !c.starts) { EXPECT_FALSE(log.contains("[LogCollector]")); }
  }
  LogCapture quiet;
  LogCollector::handleUploadRequest(json{{"log_upload_request", ""}});
  LogCollector::handleUploadRequest(json::array());
  EXPECT_FALSE(quiet.contains("[LogCollector]"));
}

TEST_F(LogCollectorTest, AnOrderRunningAlreadyStartsNothingAndStoppingRefusesNewOnes) {
  TempDir certs("log-collector-certs");
  UploadServer server(certs.path());
  writeLog("tovrela_a.log", "log text", 10);
  server.script({503});
  clock_.blocking = true;
  LogCollector::handleUploadRequest(order("busy", server));
  ASSERT_TRUE(clock_.waitForFirstWait());
  LogCollector::handleUploadRequest(order("busy", server));
  runtime_->stop();
  EXPECT_EQ(server.requests("/upload/busy").size(), 1u);

  LogCapture log;
  LogCollector::handleUploadRequest(order("late", server));
  EXPECT_TRUE(log.contains("[LogCollector] SDK 正在停机，跳过 requestId=late"));
  const bool running = runtime_->withRunningSet([](std::set<std::string>& set) { return !set.empty(); });
  EXPECT_FALSE(running);
}

TEST_F(LogCollectorTest, CollectionTakesTheNewestFilesAndTheCrashWindow) {
  const int64_t now = clock_.now;
  for (int i = 0; i < 5; ++i) writeLog("tovrela_" + std::to_string(i) + ".log", "x", 100 * (i + 1));
  fs::create_directories(log_.file("crash"));
  for (int i = 0; i < 12; ++i) {
    writeLog("crash/tovrela_crash_k" + std::to_string(10 + i) + ".txt", "c", 50 + 100 * i);
  }
  const auto two = collectLogFiles(2, false, std::nullopt);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(fs::path(two[0].path).filename(), "tovrela_0.log");
  EXPECT_EQ(fs::path(two[1].path).filename(), "tovrela_1.log");
  EXPECT_EQ(LogCollector::countLogFiles(), 5);

  const auto withCrash = collectLogFiles(20, true, std::nullopt);
  ASSERT_EQ(withCrash.size(), 15u);
  EXPECT_EQ(withCrash[0].zipName, "crash/tovrela_crash_k10.txt");
  EXPECT_TRUE(withCrash[0].isCrash);
  EXPECT_EQ(fs::path(withCrash[1].path).filename(), "tovrela_0.log");
  for (size_t i = 1; i < withCrash.size(); ++i) EXPECT_GE(withCrash[i - 1].mtimeMs, withCrash[i].mtimeMs);

  // Window [launch, crash]: 30 s after the crash is in, 61 s after is out.
  const int64_t crashMs = (now - 400) * 1000;
  writeLog("tovrela_0.log", "x", 400 - 30);
  writeLog("tovrela_1.log", "x", 400 - 61);
  const auto windowed = collectLogFiles(20, false, CrashWindow{(now - 1000) * 1000, crashMs});
  std::set<std::string> names;
  for (const auto& e : windowed) names.insert(fs::path(e.path).filename().string());
  // 0: 30 s after the crash; 1: 61 s after; 2 (the newest): 100 s after and created now; 3, 4: inside.
  EXPECT_EQ(names, (std::set<std::string>{"tovrela_0.log", "tovrela_3.log", "tovrela_4.log"}));

  // Without an incident only the newest log file is taken.
  const auto noIncident = collectLogFiles(20, false, CrashWindow{});
  ASSERT_EQ(noIncident.size(), 1u);
  EXPECT_EQ(fs::path(noIncident[0].path).filename(), "tovrela_2.log");
}

TEST(LogArchiveTest, SelectionKeepsCrashReportsAndStopsAtTheFirstOverflow) {
  auto entry = [](int64_t size, bool crash) {
    LogFileEntry e;
    e.size = size;
    e.isCrash = crash;
    return e;
  };
  EXPECT_EQ(selectFilesWithinCap({entry(80, false), entry(50, false)}, 100), (std::vector<size_t>{0}));
  EXPECT_EQ(selectFilesWithinCap({entry(500, false)}, 100), (std::vector<size_t>{0}));
  EXPECT_EQ(selectFilesWithinCap({entry(80, false), entry(50, true), entry(10, false)}, 100),
            (std::vector<size_t>{1}));
  EXPECT_EQ(selectFilesWithinCap({entry(30, false), entry(90, false), entry(5, false)}, 100),
            (std::vector<size_t>{0}));
  EXPECT_EQ(selectFilesWithinCap({entry(-1, false), entry(90, false)}, 100), (std::vector<size_t>{0, 1}));
}

TEST(LogArchiveTest, ArchivesDropOlderLogsUntilTheyFitOrFail) {
  TempDir dir("log-archive");
  // Incompressible contents, so the archive size follows the file sizes.
  auto noise = [](size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      s[i] = static_cast<char>(seed >> 16);
    }
    return s;
  };
  dir.writeFile("tovrela_new.log", noise(3000, 1));
  dir.writeFile("tovrela_old.log", noise(3000, 2));
  dir.writeFile("empty.log", "");
  LogFileEntry newer{dir.file("tovrela_new.log"), 1000, "", false, 2};
  LogFileEntry older{dir.file("tovrela_old.log"), 1000, "", false, 1};
  LogUploadTask task;
  task.maxBytes = 5000;
  LogCapture log;
  const ZipResult fits = zipWithinCap(task, {newer, older}, dir.file("a.zip"));
  ASSERT_TRUE(fits.ok);
  EXPECT_EQ(fits.names, (std::vector<std::string>{"tovrela_new.log"}));
  EXPECT_TRUE(log.contains("[LogCollector] zip 实际 "));

  task.maxBytes = 1000;
  const ZipResult tooLarge = zipWithinCap(task, {newer}, dir.file("b.zip"));
  EXPECT_FALSE(tooLarge.ok);
  EXPECT_EQ(tooLarge.failure, LogUploadOutcome::kReportedTooLarge);
  EXPECT_GT(tooLarge.size, 3000);
  EXPECT_FALSE(fs::exists(dir.file("b.zip")));
  EXPECT_TRUE(log.contains("[LogCollector] 只剩最新一个日志文件，压后仍超上限 size="));

  LogFileEntry empty{dir.file("empty.log"), 0, "", false, 3};
  const ZipResult nothing = zipWithinCap(task, {empty}, dir.file("c.zip"));
  EXPECT_FALSE(nothing.ok);
  EXPECT_EQ(nothing.failure, LogUploadOutcome::kReportedZipFailed);
  EXPECT_FALSE(fs::exists(dir.file("c.zip")));
}

TEST(LogUploadRulesTest, FingerprintsAndPins) {
  const std::string hex(64, 'a');
  EXPECT_EQ(normalizeSha256Fingerprint("AA:" + std::string(62, 'A')), hex);
  EXPECT_EQ(normalizeSha256Fingerprint(" " + hex + " "), hex);
  EXPECT_EQ(normalizeSha256Fingerprint(std::string(63, 'a')), "");
  EXPECT_EQ(normalizeSha256Fingerprint(std::string(65, 'a')), "");
  EXPECT_EQ(normalizeSha256Fingerprint(std::string(63, 'a') + "g"), "");
  LogCapture log;
  const auto pins = LogCollector::readCertPins(
      json{{"log_upload_cert_sha256", json::array({std::string(kBuiltInLogUploadPin), 5, hex, "zz"})}});
  EXPECT_EQ(pins, (std::vector<std::string>{kBuiltInLogUploadPin, hex}));
  EXPECT_TRUE(log.contains("[LogCollector] 忽略格式不对的 log_upload_cert_sha256: zz"));
}

TEST(LogUploadRulesTest, UrlsAreRebasedOnTheRoutingProxy) {
  struct Case {
    const char* url;
    const char* proxy;
    bool use;
    const char* result;
    bool routed;
  };
  const Case cases[] = {
      {"https://logs.example/up/x?a=1#f", "http://127.0.0.1:8080", true, "http://127.0.0.1:8080/up/x?a=1#f", true},
      {"https://logs.example/up", " https://proxy:1/base//\n", true, "https://proxy:1/base/up", true},
      {"https://logs.example?q=1", "http://p", true, "http://p/?q=1", true},
      {"https://logs.example/up", "http://p", false, "https://logs.example/up", false},
      {"https://logs.example/up", "", true, "https://logs.example/up", false},
      {"https://logs.example/up", "http://p?x", true, "https://logs.example/up", false},
      {"https://logs.example/up", "ftp://p", true, "https://logs.example/up", false},
      {"https://logs.example/up", "http:///", true, "https://logs.example/up", false},
      {"https://logs.example", "http://p", true, "https://logs.example", false},
      {"logs.example/up", "http://p", true, "logs.example/up", false},
  };
  for (const Case& c : cases) {
    const auto [url, routed] = rebaseUrlOnProxy(c.url, c.proxy, c.use);
    EXPECT_EQ(url, c.result) << c.url << " via " << c.proxy;
    EXPECT_EQ(routed, c.routed) << c.url << " via " << c.proxy;
  }
}

}  // namespace
}  // namespace halvo::diagnostics
