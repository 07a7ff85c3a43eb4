/*
 * Builds a request URL from library and device state, fetches the remote configuration and passes
 * the parsed reply on through a RemoteConfigEnvironment. The first use goes through
 * startRemoteConfigOnce, which fetches on the caller's thread and then starts the background
 * thread. That thread alternates between fetchAndApply, run without the lock, and a wait that ends
 * on the interval, a due incident deadline, a wake-up or a stop. The threads share the flags and
 * the deadline queue under mutex_, and a notification only makes run() look at them again.
 */
#include "runtime/remote_config.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include "diagnostics/log_collector.h"
#include "internal/sdk_runtime.h"
#include "internal/thread_name.h"
#include "qoe/qoe_policy.h"
#include "qoe/qoe_record.h"
#include "rtc_base/logging.h"
#include "runtime/internal_config.h"
#include "streaming/manager/streaming_manager_impl.h"
#include "streaming/rtmp/external_rtmp_route_resolver.h"
#include "tarvik/tarvik_manager.h"

namespace halvo::internal {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr uint32_t kFetchTimeoutMs = 2500;
// Offsets count from the crash notice, not from one another: a notice at second 100 gives
// deadlines at 100, 160, 280 and 700.
constexpr seconds kIncidentOffsets[] = {seconds(0), seconds(60), seconds(180), seconds(600)};
constexpr milliseconds kLongestWait = std::chrono::hours(24);

// Holds no state of its own and forwards to process-wide objects and free functions, so calls from
// several threads meet only in those.
class LibraryEnvironment : public RemoteConfigEnvironment {
 public:
  std::string proxyAddress() override { return TarvikManager::instance().proxyAddress(); }
  std::string installId() override { return ExternalRouteResolver::instance().installId(); }
  DeviceInfo deviceInfo() override { return queryDeviceInfo(); }
  int localLogState() override { return LogManager::instance().localLogState(); }
  int logFileCount() override { return diagnostics::LogCollector::countLogFiles(); }
  std::optional<diagnostics::CrashIncident> pendingIncident() override {
    return diagnostics::CrashReporter::pendingIncident();
  }
  qoe::QoeHttpResponse fetch(const qoe::QoeHttpRequest& request) override {
    return qoe::performWinHttpRequest(request);
  }
  void applyLogPersistence(bool enabled, const std::string& level) override {
    LogManager::instance().applyRemoteLogSettings(enabled, level);
  }
  void handleLogUploadRequest(const json& runtime) override {
    diagnostics::LogCollector::handleUploadRequest(runtime);
  }
  void applyCrashReportSwitch(const json& runtime) override { diagnostics::CrashReporter::applyRemoteConfig(runtime); }
  void setQoeCustomFields(const std::string& fields) override { qoe::setQoeCustomFieldAllowList(fields); }
  void setRemoteQoePolicy(std::shared_ptr<const json> policy) override {
    qoe::publishRemoteQoeSample(std::move(policy));
  }
  void storeAppliedValues(int version, std::optional<bool> force_software_decoder) override {
    SdkRuntime::instance().setRemoteConfigValues(version, force_software_decoder);
  }
  bool libraryStopped() override { return SdkRuntime::instance().isStopped(); }
  // Scheduling uses the steady clock, so changing the system time does not move a deadline. The
  // wall clock below serves only for comparison with the expiry time in a reply.
  SteadyTime steadyNow() override { return std::chrono::steady_clock::now(); }
  int64_t unixSeconds() override {
    return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  void waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, milliseconds timeout) override {
    // Waits without a predicate and may wake early; run() tests its conditions again after each
    // return.
    wake.wait_for(lock, timeout);
  }
};

// A device fact as the query carries it: trimmed, and left out when it says nothing.
std::string cleanFact(const std::string& fact) {
  // Trims by narrowing a half-open range, so a text of blanks ends with first equal to last and
  // gives an empty string.
  size_t first = 0;
  size_t last = fact.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (first < last && blank(fact[first])) ++first;
  while (last > first && blank(fact[last - 1])) --last;
  std::string cleaned = fact.substr(first, last - first);
  // The lower-case copy serves only the comparison: " N/A " is dropped, while a real model name
  // keeps its own case.
  std::string lower = cleaned;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "unknown" || lower == "n/a" || lower == "none") return std::string();
  return cleaned;
}

std::string upperCase(std::string text) {
  // Taking unsigned char matters, since toupper is undefined for the negative values a signed char
  // can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

}  // namespace

std::unique_ptr<RemoteConfigEnvironment> makeLibraryRemoteConfigEnvironment() {
  return std::make_unique<LibraryEnvironment>();
}

RemoteConfig& RemoteConfig::instance() {
  static RemoteConfig* const config = [] {
    // Everything the fetch thread and the stop hook touch exists before this object, so it is
    // still there when they run at process exit.
    InternalConfig::instance();
    TarvikManager::instance();
    LogManager::instance();
    ExternalRouteResolver::instance();
    SdkRuntime& runtime = SdkRuntime::instance();
    qoe::qoeCustomFieldAllowListSize();
    diagnostics::LogCollector::prepare();
    RemoteConfig* object = new RemoteConfig(makeLibraryRemoteConfigEnvironment());
    // The hook and the listeners capture a raw pointer, which stays valid because the object is
    // never deleted.
    runtime.addStopHook([object] { object->stop(); });
    diagnostics::CrashReporter::setIncidentListener(
        {[object] { object->onCrashIncident(); }, [object] { object->onIncidentCleared(); }});
    return object;
  }();
  return *config;
}

void RemoteConfig::ensureStarted() { instance().start(); }

std::string RemoteConfig::decoderModeName() {
  const std::optional<bool> force = SdkRuntime::instance().forceSoftwareDecoder();
  // No value and an explicit false both read as "AUTO"; only an explicit true forces software.
  return force.value_or(false) ? "SOFTWARE_ONLY" : "AUTO";
}

RemoteConfig::RemoteConfig(std::unique_ptr<RemoteConfigEnvironment> environment)
    : environment_(std::move(environment)) {}

RemoteConfig::~RemoteConfig() { stop(); }

void RemoteConfig::start() {
  if (environment_->libraryStopped()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return;
  stop_requested_ = false;
  // The new thread blocks on mutex_ at the top of run() until this function returns, so it cannot
  // see half-set state.
  thread_ = std::thread([this] { run(); });
  running_ = true;
}

void RemoteConfig::stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    running_ = false;
    stop_requested_ = true;
    // The handle is moved out so the join can happen without mutex_. run() needs that mutex to
    // leave its wait and see stop_requested_, so joining under the lock would deadlock. A fetch in
    // progress is waited for, not cut short.
    thread = std::move(thread_);
  }
  wake_up_.notify_all();
  // From the fetch thread itself this throws the resource-deadlock error.
  if (thread.joinable()) thread.join();
}

void RemoteConfig::onCrashIncident() {
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is never reset, so a repeated notice adds no second set of deadlines.
    if (incident_armed_) return;
    incident_armed_ = true;
    const SteadyTime now = environment_->steadyNow();
    for (const seconds offset : kIncidentOffsets) {
      const SteadyTime deadline = now + offset;
      // Sorted insertion keeps the queue ascending; run() looks only at the front to find the next
      // deadline.
      incident_deadlines_.insert(std::upper_bound(incident_deadlines_.begin(), incident_deadlines_.end(), deadline),
                                 deadline);
      ++count;
    }
  }
  RTC_LOG(LS_WARNING) << "[RemoteConfig] 出事补拉:已排 " << count << " 拍";
  // wake_ is not needed here, because the first offset is zero and the woken thread finds that
  // deadline already due.
  wake_up_.notify_all();
}

void RemoteConfig::onIncidentCleared() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Forces one fetch regardless of the marker. Deadlines still queued stay, and the next one to
    // fall due finds the marker gone and clears the rest.
    wake_ = true;
  }
  wake_up_.notify_all();
}

void RemoteConfig::run() {
  setCurrentThreadName("halvo-remote-cfg");
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_requested_) {
    // Released for the whole fetch so that stop() and the incident calls are not held up by the
    // network.
    lock.unlock();
    fetchAndApply();
    lock.lock();
    // Taken after the fetch, so deadlines that fell due while it ran count as served, and the next
    // interval starts from its end.
    SteadyTime now = environment_->steadyNow();
    while (!incident_deadlines_.empty() && incident_deadlines_.front() <= now) incident_deadlines_.pop_front();
    // A wake-up that came during the fetch is served by it.
    wake_ = false;
    // Each fetch restarts the interval, including one made for an incident: after a fetch ending
    // at second 160, the regular one is due at 400, but a deadline at 280 comes first.
    const SteadyTime next = now + kFetchInterval;
    while (!stop_requested_) {
      now = environment_->steadyNow();
      if (wake_ || now >= next) break;
      if (!incident_deadlines_.empty() && now >= incident_deadlines_.front()) {
        incident_deadlines_.pop_front();
        // Called with mutex_ held, so an environment must not call back into this object's locking
        // methods from here.
        if (environment_->pendingIncident()) {
          RTC_LOG(LS_INFO) << "[RemoteConfig] 出事补拉:拉一次";
          break;
        }
        RTC_LOG(LS_INFO) << "[RemoteConfig] 出事补拉:标记已不在,停止";
        // Without a marker the remaining incident fetches have no purpose. The loop goes on
        // waiting for the regular interval.
        incident_deadlines_.clear();
        continue;
      }
      SteadyTime until = next;
      if (!incident_deadlines_.empty()) until = std::min(until, incident_deadlines_.front());
      // Rounded up because rounding down would turn the last fraction of a millisecond into a zero
      // wait and spin: 0.4 ms left becomes 1 ms.
      const milliseconds wait = std::min(std::chrono::ceil<milliseconds>(until - now), kLongestWait);
      environment_->waitFor(lock, wake_up_, wait);
    }
  }
}

std::string RemoteConfig::configUrl() {
  std::string url = environment_->proxyAddress();
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return url;
  url += "/live/sdk/config";
  const std::string install_id = environment_->installId();
  // Without an install id the request goes out bare, with no device facts, log state or incident.
  if (install_id.empty()) return url;
  url += "?install_id=" + encodeQueryValue(install_id);
  url += "&sdk_type=windows";
  const DeviceInfo device = environment_->deviceInfo();
  // The pointers refer to members of the local device, which must outlive the loop.
  const std::pair<const char*, const std::string*> facts[] = {{"device_model", &device.model},
                                                              {"cpu_model", &device.cpu},
                                                              {"gpu_model", &device.gpu},
                                                              {"os_version", &device.osVersion}};
  for (const auto& [name, value] : facts) {
    const std::string cleaned = cleanFact(*value);
    if (!cleaned.empty()) url += std::string("&") + name + "=" + encodeQueryValue(cleaned);
  }
  const int state = environment_->localLogState();
  // State 2 covers a log turned off by the application or by the internal configuration; both are
  // sent as "app_off".
  const std::string log_state = state == 1 ? "on" : (state == 2 ? "app_off" : "off");
  url += "&log_state=" + encodeQueryValue(log_state);
  const int files = environment_->logFileCount();
  // A negative count leaves the parameter out, while zero is a real answer and is sent.
  if (files >= 0) url += "&log_files=" + std::to_string(files);
  if (!log_state.empty()) {
    const std::optional<diagnostics::CrashIncident> incident = environment_->pendingIncident();
    // The incident is sent only as a pair, so a missing name or a timestamp that is not positive
    // drops both parameters.
    if (incident && !incident->incident.empty() && incident->ts > 0) {
      url += "&log_incident=" + encodeQueryValue(upperCase(incident->incident));
      url += "&log_incident_ts=" + std::to_string(incident->ts);
    }
  }
  return url;
}

void RemoteConfig::fetchAndApply() {
  const std::string url = configUrl();
  if (url.empty()) {
    RTC_LOG(LS_WARNING) << "[RemoteConfig] 未配置 proxy 地址，跳过拉取"
                        << "（halvo_set_proxy_address() 或 halvo_sdk_internal.json 的 [proxy].addr）";
    return;
  }
  qoe::QoeHttpRequest request;
  request.url = url;
  request.method = "GET";
  request.headers.emplace_back("Accept", "application/json");
  request.timeoutMs = kFetchTimeoutMs;
  const qoe::QoeHttpResponse response = environment_->fetch(request);
  // Failures return before the first effect, so values applied by an earlier reply stay in force.
  if (response.status != 200) {
    RTC_LOG(LS_WARNING) << "[RemoteConfig] 拉取失败 status=" << response.status << "，保留上一次的配置";
    return;
  }
  const std::optional<RemoteConfigReply> reply = readRemoteConfigReply(response.body, environment_->unixSeconds());
  if (!reply) {
    RTC_LOG(LS_WARNING) << "[RemoteConfig] 响应不是合法 JSON 对象，保留上一次的配置";
    return;
  }
  if (reply->runtime) {
    if (const auto& persistence = reply->logPersistence) {
      environment_->applyLogPersistence(persistence->enabled, persistence->level);
    }
    environment_->handleLogUploadRequest(*reply->runtime);
    environment_->applyCrashReportSwitch(*reply->runtime);
  }
  // An absent field list leaves the previous one alone, unlike the two calls below, which run for
  // every accepted reply.
  if (reply->qoeCustomFields) environment_->setQoeCustomFields(*reply->qoeCustomFields);
  // May pass null, when the reply has no "qoeSample" object.
  environment_->setRemoteQoePolicy(reply->qoePolicy);
  // A reply that omits these values passes version 0 and no decoder choice, rather than carrying
  // over those of the reply before.
  environment_->storeAppliedValues(reply->version, reply->forceSoftwareDecoder);
  RTC_LOG(LS_INFO) << "[RemoteConfig] 已更新 version=" << reply->version << " force_software_decoder="
                   << (reply->forceSoftwareDecoder ? (*reply->forceSoftwareDecoder ? "true" : "false") : "(未下发)");
}

void startRemoteConfigOnce() {
  static std::once_flag once;
  // Threads arriving during the first call wait until its fetch is done. The thread started
  // afterwards begins with a fetch of its own.
  std::call_once(once, [] {
    RemoteConfig::instance().fetchAndApply();
    RemoteConfig::ensureStarted();
  });
}

std::string encodeQueryValue(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    // Goes through unsigned char so that the shift below gives an index of 0 to 15 even for bytes
    // above 0x7F: 0xE4 becomes "%E4", a space "%20".
    const unsigned char byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9');
    if (plain || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0x0F]);
    }
  }
  return encoded;
}

}  // namespace halvo::internal
