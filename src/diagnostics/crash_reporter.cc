#include "diagnostics/crash_reporter.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>
#include <utility>

#include "diagnostics/crash_capture.h"
#include "rtc_base/logging.h"

namespace halvo::diagnostics {
namespace {

struct ReporterState {
  std::mutex mutex;  // the reporter lock: guards everything below
  CrashIncidentListener listener;
  bool incident_signalled = false;
  std::string log_dir;  // set once by installOnce
};

ReporterState& state() {
  static ReporterState* const instance = new ReporterState();
  return *instance;
}

bool remoteSwitch(const nlohmann::json& runtime) {
  if (!runtime.is_object()) return true;
  const auto it = runtime.find("crash_report_enabled");
  if (it == runtime.end()) return true;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) {
    std::string text = it->get<std::string>();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return !(text == "false" || text == "0" || text == "no" || text == "off");
  }
  if (it->is_number_integer()) return it->get<int64_t>() != 0;
  if (it->is_number_float()) return it->get<double>() != 0.0 || std::isnan(it->get<double>());
  return true;
}

}  // namespace

void CrashReporter::setIncidentListener(CrashIncidentListener listener) {
  std::function<void()> call_now;
  {
    ReporterState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.listener = std::move(listener);
    if (s.incident_signalled) call_now = s.listener.onIncident;
  }
  if (call_now) call_now();
}

void CrashReporter::installOnce(const std::string& logDir) {
  if (logDir.empty()) return;
  ReporterState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.log_dir.empty()) s.log_dir = logDir;
}

std::string CrashReporter::installedDirectory() {
  ReporterState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.log_dir;
}

std::optional<CrashIncident> CrashReporter::pendingIncident() {
  // Markers are written and read under the log directory that crash capture installs; while no
  // capture is installed in the process there is none.
  return std::nullopt;
}

void CrashReporter::applyRemoteConfig(const nlohmann::json& runtime) {
  const bool enabled = remoteSwitch(runtime);
  if (enabled == CrashCapture::isEnabled()) return;
  CrashCapture::setEnabled(enabled);
  RTC_LOG(LS_WARNING) << "[Crash] crash reports " << (enabled ? "enabled" : "disabled") << " by platform";
}

}  // namespace halvo::diagnostics
