#ifndef TOVRELA_SRC_RUNTIME_REMOTE_CONFIG_H_
#define TOVRELA_SRC_RUNTIME_REMOTE_CONFIG_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "diagnostics/crash_reporter.h"
#include "internal/device_info.h"
#include "qoe/qoe_http_transport.h"
#include "runtime/remote_config_reply.h"

namespace halvo::internal {

// What the remote configuration reads from, and hands to, the rest of the library, and its clock.
// The library's object uses makeLibraryRemoteConfigEnvironment(); tests give their own.
// Called from the fetch thread and from the threads that start, stop or wake the configuration.
class RemoteConfigEnvironment {
 public:
  virtual ~RemoteConfigEnvironment() = default;

  // Inputs of a request.
  virtual std::string proxyAddress() = 0;
  virtual std::string installId() = 0;
  virtual DeviceInfo deviceInfo() = 0;
  virtual int localLogState() = 0;
  virtual int logFileCount() = 0;
  virtual std::optional<diagnostics::CrashIncident> pendingIncident() = 0;
  virtual qoe::QoeHttpResponse fetch(const qoe::QoeHttpRequest& request) = 0;

  // Effects of an accepted reply, in the order they are applied.
  virtual void applyLogPersistence(bool enabled, const std::string& level) = 0;
  virtual void handleLogUploadRequest(const nlohmann::json& runtime) = 0;
  virtual void applyCrashReportSwitch(const nlohmann::json& runtime) = 0;
  virtual void setQoeCustomFields(const std::string& fields) = 0;
  virtual void setRemoteQoePolicy(std::shared_ptr<const nlohmann::json> policy) = 0;
  virtual void storeAppliedValues(int version, std::optional<bool> force_software_decoder) = 0;

  // Once the library has stopped, no fetch thread starts again.
  virtual bool libraryStopped() = 0;

  virtual std::chrono::steady_clock::time_point steadyNow() = 0;
  virtual int64_t unixSeconds() = 0;
  // Waits on `wake` with `lock` held, for at most `timeout` or until notified; may return early.
  virtual void waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                       std::chrono::milliseconds timeout) = 0;
};

std::unique_ptr<RemoteConfigEnvironment> makeLibraryRemoteConfigEnvironment();


// Fetches the library's remote configuration from the routing proxy ("/live/sdk/config") and
// applies it: the decoder mode, the QoE policy and custom fields, remote log persistence,
// log-upload orders and the crash-report switch. A thread "halvo-remote-cfg" fetches at start,
// every 240 seconds, on request of the crash reporter, and at extra times after a crash while the
// incident marker exists. A failed fetch keeps everything as it was.
// Any thread may call every method; the fetch itself runs without the object's lock.
class RemoteConfig {
 public:
  static constexpr std::chrono::seconds kFetchInterval{240};

  // The process-wide object, created on first use (after the objects it depends on) and never
  // destroyed; its stop hook ends the thread when the library stops.
  static RemoteConfig& instance();
  // instance(), then its thread, unless the library has stopped or the thread runs already.
  static void ensureStarted();
  // "SOFTWARE_ONLY" while the applied configuration forces software decoding, else "AUTO".
  static std::string decoderModeName();

  // The library uses instance(); separate objects exist for tests.
  explicit RemoteConfig(std::unique_ptr<RemoteConfigEnvironment> environment);
  ~RemoteConfig();
  RemoteConfig(const RemoteConfig&) = delete;
  RemoteConfig& operator=(const RemoteConfig&) = delete;

  // Starts the fetch thread unless it runs or the library has stopped.
  void start();
  // Ends and joins the fetch thread; not from the fetch thread itself.
  void stop();
  // The crash reporter found a crash of the previous run: once per object, fetch at once and
  // again 60, 180 and 600 seconds later while the incident marker exists.
  void onCrashIncident();
  // The crash report was uploaded and the marker cleared: fetch at once.
  void onIncidentCleared();

  // One fetch and apply on the calling thread.
  void fetchAndApply();
  // The request URL with its query; empty without a proxy address.
  std::string configUrl();

 private:
  void run();

  const std::unique_ptr<RemoteConfigEnvironment> environment_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_up_;
  std::thread thread_;
  bool running_ = false;
  bool stop_requested_ = false;
  bool wake_ = false;
  bool incident_armed_ = false;
  std::deque<std::chrono::steady_clock::time_point> incident_deadlines_;  // ascending
};

// Once per process: one fetch on the caller's thread, then RemoteConfig::ensureStarted. The C
// interface calls it when a pull player starts, so the first playback sees a fetched
// configuration.
void startRemoteConfigOnce();

// Percent-encoding of a query value: A-Z, a-z, 0-9, '-', '.', '_' and '~' stay, every other byte
// becomes '%' and two upper-case hex digits.
std::string encodeQueryValue(const std::string& text);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_RUNTIME_REMOTE_CONFIG_H_
