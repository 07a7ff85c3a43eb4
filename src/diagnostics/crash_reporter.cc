#include "diagnostics/crash_reporter.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "diagnostics/crash_capture.h"
#include "internal/device_info.h"
#include "internal/log_encryptor.h"
#include "internal/sdk_runtime.h"
#include "qoe/qoe_record.h"
#include "rtc_base/logging.h"

namespace halvo::diagnostics {
namespace {

namespace fs = std::filesystem;

constexpr int kKeepReports = 5;
constexpr size_t kSummaryReadBytes = 256 * 1024;
constexpr size_t kCopyChunk = 1024 * 1024;
constexpr int64_t kStaleTmpSeconds = 600;
constexpr int64_t kMarkerMaxAgeMs = 604800000;

struct ReporterState {
  std::mutex mutex;  // the reporter lock: guards everything below and the marker file
  CrashIncidentListener listener;
  bool incident_signalled = false;
  std::string log_dir;  // set once by install
};

ReporterState& state() {
  static ReporterState* const instance = new ReporterState();
  return *instance;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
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

std::string markerPathLocked(const ReporterState& s) {
  if (s.log_dir.empty()) return std::string();
  return (fs::path(s.log_dir) / "crash" / "incident.json").string();
}

std::optional<CrashIncident> readMarkerFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const auto incident = doc.find("incident");
  const auto ts = doc.find("ts");
  const auto file = doc.find("file");
  if (incident == doc.end() || !incident->is_string() || ts == doc.end() || !ts->is_number_integer() ||
      file == doc.end() || !file->is_string()) {
    return std::nullopt;
  }
  CrashIncident result;
  result.incident = incident->get<std::string>();
  result.ts = ts->is_number_unsigned() ? static_cast<int64_t>(ts->get<uint64_t>()) : ts->get<int64_t>();
  result.file = file->get<std::string>();
  const auto launch = doc.find("launchTs");
  if (launch != doc.end() && launch->is_number_integer()) {
    result.launchTs =
        launch->is_number_unsigned() ? static_cast<int64_t>(launch->get<uint64_t>()) : launch->get<int64_t>();
  }
  return result;
}

std::string extensionOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string crashKeyOf(const std::string& name) { return name.substr(0, name.find('.')); }

bool isTextReport(const std::string& name) {
  const std::string ext = extensionOf(name);
  return ext == ".txt" || ext == ".crash";
}

std::string readPrefix(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

std::string collapseSpaces(std::string_view line) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(line.substr(start, i - start));
    }
  }
  return out;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string summarizeCrashText(std::string_view text) {
  static constexpr std::string_view kTaken[] = {"Kind: ",   "Exception Code: ", "Exception Address: ", "Access: ",
                                                "Module: ", "Signal: ",         "Exception: "};
  std::vector<std::string> taken;
  bool inSection = false;
  int sectionLines = 0;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end + 1;
    bool matched = false;
    for (std::string_view prefix : kTaken) {
      if (startsWith(line, prefix)) {
        taken.emplace_back(line);
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (startsWith(line, "Thread ") && line.find(" Crashed:") != std::string_view::npos) {
      taken.emplace_back(line);
      inSection = true;
      continue;
    }
    if (inSection) {
      const std::string words = collapseSpaces(line);
      if (words.empty() || sectionLines >= 4) {
        inSection = false;
      } else {
        taken.push_back(words);
        ++sectionLines;
      }
    }
    if (end == text.size()) break;
  }
  if (taken.empty()) return "(empty report)";
  std::string summary;
  for (const std::string& line : taken) {
    if (!summary.empty()) summary += " | ";
    summary += line;
  }
  return summary;
}

int64_t readReportField(std::string_view text, std::string_view prefix) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    if (startsWith(line, prefix)) {
      const std::string rest(line.substr(prefix.size()));
      errno = 0;
      char* stop = nullptr;
      const long long value = std::strtoll(rest.c_str(), &stop, 10);
      if (stop == rest.c_str() || errno == ERANGE) return 0;
      return value;
    }
    at = end + 1;
  }
  return 0;
}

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
  static std::once_flag once;
  std::call_once(once, [&] { install(logDir); });
}

void CrashReporter::install(const std::string& logDir) {
  const std::string crashDir = crashDirectory(logDir);
  const std::string pendingDir = (fs::path(crashDir) / "pending").string();
  std::error_code error;
  fs::create_directories(pendingDir, error);
  if (error) {
    RTC_LOG(LS_WARNING) << "[Crash] cannot create " << pendingDir << ": " << error.message();
    return;
  }
  {
    ReporterState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.log_dir = logDir;
  }
  const std::string stem = runStem();
  if (CrashCapture::install(pendingDir, stem, buildReportHeader())) {
    RTC_LOG(LS_INFO) << "[Crash] capture installed, pending dir " << pendingDir;
  } else {
    RTC_LOG(LS_WARNING) << "[Crash] failed to install crash hooks";
  }
  internal::SdkRuntime::instance().runTask([crashDir, pendingDir, stem] {
    processPendingCrashes(crashDir, pendingDir, stem, logEncryptionKeyPem());
  });
}

void CrashReporter::applyRemoteConfig(const nlohmann::json& runtime) {
  const bool enabled = remoteSwitch(runtime);
  if (enabled == CrashCapture::isEnabled()) return;
  CrashCapture::setEnabled(enabled);
  RTC_LOG(LS_WARNING) << "[Crash] crash reports " << (enabled ? "enabled" : "disabled") << " by platform";
}

std::string CrashReporter::crashDirectory(const std::string& logDir) { return (fs::path(logDir) / "crash").string(); }

bool CrashReporter::isReportFileName(const std::string& name) {
  const std::string_view prefix = kCrashReportPrefix;
  return name.size() > prefix.size() && startsWith(name, prefix) && extensionOf(name) != ".tmp";
}

std::string CrashReporter::runStem() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y%m%d_%H%M%S", &local);
  return std::string(text) + "_" + std::to_string(getpid());
}

std::string CrashReporter::buildReportHeader() {
  const internal::HostAppInfo app = internal::queryHostAppInfo();
  std::string os = "Linux";
  utsname name{};
  unsigned major = 0, minor = 0, patch = 0;
  if (uname(&name) == 0 && std::sscanf(name.release, "%u.%u.%u", &major, &minor, &patch) >= 2) {
    os += " " + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  }
  std::error_code error;
  const std::string exe = fs::read_symlink("/proc/self/exe", error).filename().string();
  std::string header;
  header += "Crash Report v1\n";
  header += "SDK Version: 1.0.0\n";
  header += "App: " + app.package + " " + app.appVersion + "\n";
  header += "OS: " + os + "\n";
  header += "Install Id: " + qoe::currentInstallId(app) + "\n";
  header += "Process: " + exe + " [" + std::to_string(getpid()) + "]\n";
  header += "Launch Time (unix ms): " + std::to_string(nowMs()) + "\n";
  return header;
}

void CrashReporter::processPendingCrashes(const std::string& crashDir, const std::string& pendingDir,
                                          const std::string& stem, const std::string& keyPem) {
  const int64_t nowSeconds = static_cast<int64_t>(std::time(nullptr));
  std::map<std::string, std::vector<std::string>> groups;
  std::set<std::string> busy;
  std::error_code error;
  for (fs::directory_iterator it(pendingDir, error), end; !error && it != end; it.increment(error)) {
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    const std::string name = it->path().filename().string();
    const std::string key = crashKeyOf(name);
    if (key == stem) continue;
    if (extensionOf(name) == ".tmp") {
      struct stat info;
      if (stat(it->path().c_str(), &info) == 0 && nowSeconds - static_cast<int64_t>(info.st_mtime) > kStaleTmpSeconds) {
        std::error_code ignored;
        fs::remove(it->path(), ignored);
      } else {
        busy.insert(key);
      }
      continue;
    }
    groups[key].push_back(name);
  }

  bool savedAny = false;
  std::optional<CrashIncident> newest;
  for (const auto& [key, files] : groups) {
    if (busy.count(key) != 0) continue;
    bool haveText = false;
    std::string summary;
    int64_t crashTime = 0;
    int64_t launchTime = 0;
    for (const std::string& name : files) {
      if (!isTextReport(name)) continue;
      haveText = true;
      const std::string text = readPrefix((fs::path(pendingDir) / name).string(), kSummaryReadBytes);
      summary = summarizeCrashText(text);
      crashTime = readReportField(text, "Crash Time (unix ms): ");
      launchTime = readReportField(text, "Launch Time (unix ms): ");
    }
    RTC_LOG(LS_ERROR) << "[Crash] previous run crashed (" << key << "): " << (haveText ? summary : "(no text report)");
    for (const std::string& name : files) {
      const std::string source = (fs::path(pendingDir) / name).string();
      const std::string savedName = std::string(kCrashReportPrefix) + name;
      if (saveReportFile(source, (fs::path(crashDir) / savedName).string(), keyPem)) {
        RTC_LOG(LS_WARNING) << "[Crash] report saved: " << savedName;
        savedAny = true;
        if (isTextReport(name) && crashTime >= 1 && (!newest || crashTime >= newest->ts)) {
          newest = CrashIncident{"NATIVE_CRASH", crashTime, launchTime, "crash/" + savedName};
        }
      } else {
        RTC_LOG(LS_ERROR) << "[Crash] failed to save report " << name;
      }
      // Saved or not, the pending file goes: one that cannot be saved would otherwise be tried
      // and logged again at every start.
      std::error_code ignored;
      fs::remove(source, ignored);
    }
  }

  if (savedAny) pruneReports(crashDir);
  if (newest) writeIncidentMarker(newest->ts, newest->launchTs, newest->file);
  if (pendingIncident()) {
    std::function<void()> onIncident;
    {
      ReporterState& s = state();
      std::lock_guard<std::mutex> lock(s.mutex);
      s.incident_signalled = true;
      onIncident = s.listener.onIncident;
    }
    if (onIncident) onIncident();
  }
}

bool CrashReporter::saveReportFile(const std::string& source, const std::string& destination,
                                   const std::string& keyPem) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return false;
  LogEncryptor encryptor(keyPem);
  const std::string temporary = destination + ".tmp";
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  // With a key the report is sealed or not saved at all: a failed header never falls back to a
  // plain copy.
  const bool sealed = encryptor.hasKey();
  bool ok = true;
  if (sealed) {
    const std::vector<uint8_t> header = encryptor.fileHeader();
    ok = !header.empty();
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  }
  std::string chunk(kCopyChunk, '\0');
  while (ok) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const size_t got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    if (sealed) {
      const std::vector<uint8_t> record = encryptor.encryptRecord(std::string_view(chunk.data(), got));
      if (record.empty()) ok = false;
      out.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
    } else {
      out.write(chunk.data(), static_cast<std::streamsize>(got));
    }
  }
  out.flush();
  out.close();
  std::error_code error;
  if (ok && !out.fail()) {
    fs::rename(temporary, destination, error);
    if (!error) return true;
  }
  fs::remove(temporary, error);
  return false;
}

void CrashReporter::pruneReports(const std::string& crashDir) {
  const std::string_view prefix = kCrashReportPrefix;
  std::map<std::string, std::vector<fs::path>> groups;
  std::error_code error;
  for (fs::directory_iterator it(crashDir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!isReportFileName(name)) continue;
    groups[crashKeyOf(name.substr(prefix.size()))].push_back(it->path());
  }
  while (groups.size() > static_cast<size_t>(kKeepReports)) {
    for (const fs::path& path : groups.begin()->second) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
    groups.erase(groups.begin());
  }
}

std::string CrashReporter::incidentMarkerPath() {
  ReporterState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return markerPathLocked(s);
}

std::optional<CrashIncident> CrashReporter::readIncidentMarker() {
  ReporterState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return readMarkerFile(markerPathLocked(s));
}

void CrashReporter::writeIncidentMarker(int64_t ts, int64_t launchTs, const std::string& file) {
  ReporterState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::string path = markerPathLocked(s);
  if (path.empty()) return;
  const std::optional<CrashIncident> old = readMarkerFile(path);
  if (old && old->ts > ts) return;
  const nlohmann::json marker = {{"file", file}, {"incident", "NATIVE_CRASH"}, {"launchTs", launchTs}, {"ts", ts}};
  const std::string temporary = path + ".tmp";
  std::string status = "written";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << marker.dump();
    out.close();
    if (!out) status = "write failed";
  }
  std::error_code error;
  if (status == "written") {
    fs::rename(temporary, path, error);
    if (error) status = "write failed";
  }
  if (status != "written") fs::remove(temporary, error);
  RTC_LOG(LS_WARNING) << "[Crash] incident marker " << status << ": ts=" << ts << " file=" << file;
}

std::optional<CrashIncident> CrashReporter::pendingIncident() {
  ReporterState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::string path = markerPathLocked(s);
  if (path.empty()) return std::nullopt;
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  const char* reason = nullptr;
  const std::optional<CrashIncident> marker = readMarkerFile(path);
  if (!marker) {
    reason = "unreadable";
  } else if (std::llabs(nowMs() - marker->ts) > kMarkerMaxAgeMs) {
    reason = "older than 7 days";
  } else {
    struct stat report;
    if (stat((fs::path(s.log_dir) / marker->file).c_str(), &report) == 0) return marker;
    reason = "report gone";
  }
  std::error_code ignored;
  fs::remove(path, ignored);
  RTC_LOG(LS_WARNING) << "[Crash] incident marker removed (" << reason << ")";
  return std::nullopt;
}

bool CrashReporter::onReportsUploaded(const std::vector<std::string>& names) {
  std::function<void()> onCleared;
  {
    ReporterState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::string path = markerPathLocked(s);
    const std::optional<CrashIncident> marker = readMarkerFile(path);
    if (!marker || std::find(names.begin(), names.end(), marker->file) == names.end()) return false;
    std::error_code ignored;
    fs::remove(path, ignored);
    RTC_LOG(LS_WARNING) << "[Crash] incident marker cleared: report uploaded (" << marker->file << ")";
    onCleared = s.listener.onCleared;
  }
  if (onCleared) onCleared();
  return true;
}

}  // namespace halvo::diagnostics
