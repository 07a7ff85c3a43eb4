/*
 * Answers a server's request to upload this library's logs and crash reports. handleUploadRequest
 * checks the JSON, claims the request id and starts runTask on the runtime's task group. runUpload
 * then collects the files, zips them within the byte limit, sends the archive with retries and
 * passes the outcome to finish. Final outcomes are written to a state file, so the same id is not
 * served again while its entry lasts. The running set and rewrites of the state file share the
 * runtime's lock, and a registry of cancel tokens lets a stopping runtime break off requests in
 * flight.
 */
#include "diagnostics/log_collector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "diagnostics/crash_reporter.h"
#include "internal/sdk_runtime.h"
#include "qoe/qoe_http_transport.h"
#include "rtc_base/logging.h"
#include "streaming/manager/streaming_manager_impl.h"
#include "tarvik/tarvik_manager.h"

namespace halvo::diagnostics {

// SHA-256 of the upload server's certificate.
const char kBuiltInLogUploadPin[] = "5b1f0c9e7d2a48e3b6c4f0a19d8e7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a291807";

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Upper bound for the number of log files a request may ask for; also where countLogFiles stops
// counting.
constexpr int kMaxLogFiles = 64;
constexpr int kMaxCrashReports = 10;
// Seven days, in seconds, during which a finished request id is remembered.
constexpr int64_t kStateLifetimeSeconds = 604800;
// Tolerance for a local clock that runs ahead of the server's.
constexpr int64_t kExpiryGraceSeconds = 300;
// 8 MiB, the largest archive for requests with the scope "crash".
constexpr int64_t kCrashModeCap = 8388608;
constexpr int kAttempts = 4;
// One wait between each two attempts, so it needs kAttempts - 1 entries; raising kAttempts alone
// would make runUpload read past the end.
constexpr int kRetryWaitSeconds[] = {30, 60, 120};
// Lies in the log directory. The name does not match isLogFileName, so the file is not collected
// with the logs.
constexpr char kStateFileName[] = ".halvo_logupload_state";

LogUploadClock g_library_clock;
// Null selects the library's own clock, and likewise the runtime below; neither pointer owns its
// object.
std::atomic<LogUploadClock*> g_clock{nullptr};
std::atomic<internal::SdkRuntime*> g_runtime{nullptr};

LogUploadClock& clock() {
  LogUploadClock* clock = g_clock.load();
  return clock != nullptr ? *clock : g_library_clock;
}

internal::SdkRuntime& runtime() {
  internal::SdkRuntime* runtime = g_runtime.load();
  return runtime != nullptr ? *runtime : internal::SdkRuntime::instance();
}

// Requests in flight, so the stop hook can cancel them.
struct RequestRegistry {
  std::mutex mutex;
  // Set by abortAllRequests and cleared only by setRuntimeForTesting; while it is set, sendRequest
  // sends nothing.
  bool stopping = false;
  internal::SdkRuntime* hooked = nullptr;  // the runtime whose stop cancels them
  // Shared ownership keeps a token alive while abortAllRequests cancels it.
  std::set<std::shared_ptr<qoe::QoeHttpCancel>> tokens;
};
RequestRegistry& registry() {
  static RequestRegistry* const instance = new RequestRegistry();
  return *instance;
}

// A missing key and a value of another type both give an empty string, so callers need a single
// test.
std::string jsonStringField(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts booleans, integers and a few words in any letter case: 2 and "YES" are true, "0" is
// false. Fractions, null and other words such as "on" give the fallback.
bool jsonFlexibleBool(const json& object, const char* key, bool fallback) {
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer()) return it->is_number_unsigned() ? it->get<uint64_t>() != 0 : it->get<int64_t>() != 0;
  if (it->is_string()) {
    std::string text = it->get<std::string>();
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (text == "true" || text == "1" || text == "yes") return true;
    if (text == "false" || text == "0" || text == "no") return false;
  }
  return fallback;
}

// The id becomes part of a file name and a token in the blank-separated state file, so slashes,
// dots and blanks must stay out. An empty id passes here; the caller rejects it first.
bool validRequestId(const std::string& id) {
  if (id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string stateFilePath() {
  const std::string dir = logDirectoryPath();
  return dir.empty() ? std::string() : (fs::path(dir) / kStateFileName).string();
}

// Each entry is an id and its expiry in Unix seconds. Expired entries are left out, so a rewrite
// from this result also prunes them. Reading stops at the first malformed entry, and a missing
// file gives an empty list.
std::vector<std::pair<std::string, int64_t>> readStateFile(const std::string& path, int64_t now) {
  std::vector<std::pair<std::string, int64_t>> entries;
  if (path.empty()) return entries;
  std::ifstream in(path);
  std::string id;
  long long expiry = 0;
  while (in >> id >> expiry) {
    if (expiry > now) entries.emplace_back(id, expiry);
  }
  return entries;
}

int64_t mtimeMsOf(const struct stat& info) {
  return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

// Returns 0 when the creation time is unknown. statx can succeed on a file system that stores
// none, so the mask has to be checked as well.
int64_t creationSeconds(const std::string& path) {
  struct statx info;
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &info) != 0 || (info.stx_mask & STATX_BTIME) == 0) return 0;
  return static_cast<int64_t>(info.stx_btime.tv_sec);
}

// Regular files directly in `dir` that `accept` takes, newest first (unknown times last).
std::vector<LogFileEntry> listFiles(const std::string& dir, bool (*accept)(const std::string&), bool crash) {
  std::vector<LogFileEntry> files;
  std::error_code error;
  fs::directory_iterator it(dir, error);
  if (error) return files;
  for (fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) throw fs::filesystem_error("listing failed", dir, error);
    const std::string name = it->path().filename().string();
    if (!accept(name)) continue;
    struct stat info;
    // Skips directories and files that vanished since the listing; stat follows links, so a link
    // to a regular file counts.
    if (stat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    LogFileEntry entry;
    entry.path = it->path().string();
    entry.size = static_cast<int64_t>(info.st_size);
    entry.mtimeMs = mtimeMsOf(info);
    if (crash) {
      entry.zipName = "crash/" + name;
      entry.isCrash = true;
    }
    files.push_back(std::move(entry));
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const LogFileEntry& a, const LogFileEntry& b) { return a.mtimeMs > b.mtimeMs; });
  return files;
}

// The last extension must be .log: "tovrela_1.log" is taken, "tovrela_1.log.1" is not.
bool isLogFileName(const std::string& name) {
  const size_t dot = name.rfind('.');
  return name.rfind("tovrela_", 0) == 0 && dot != std::string::npos && name.substr(dot) == ".log";
}

bool isCrashReportName(const std::string& name) { return CrashReporter::isReportFileName(name); }

std::string fileNameOf(const std::string& path) { return fs::path(path).filename().string(); }

std::string trimBlanks(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

int64_t LogUploadClock::unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits through the runtime so that a stop ends the wait early; true means stop, and runUpload
// then gives up.
bool LogUploadClock::waitForStop(internal::SdkRuntime& runtime, int64_t ms) { return runtime.waitForTaskGroupStop(ms); }

const char* logUploadOutcomeName(LogUploadOutcome outcome) {
  switch (outcome) {
    case LogUploadOutcome::kUploaded:
      return "uploaded";
    case LogUploadOutcome::kReportedNoLogs:
      return "reported_no_logs";
    case LogUploadOutcome::kReportedZipFailed:
      return "reported_zip_failed";
    case LogUploadOutcome::kReportedTooLarge:
      return "reported_too_large";
    case LogUploadOutcome::kReportedRejected:
      return "reported_rejected";
    case LogUploadOutcome::kExpiredByServer:
      return "expired_by_server";
    case LogUploadOutcome::kGaveUpTransient:
      return "gave_up_transient";
    case LogUploadOutcome::kGaveUpTls:
      return "gave_up_tls";
  }
  return "";
}

// Brings a fingerprint to the form the pins are compared in: 64 lower-case hex digits. Colons and
// blanks between digits are dropped; any other character, or a count other than 64, gives an empty
// string.
std::string normalizeSha256Fingerprint(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c == ':' || c == ' ') continue;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::string();
    if (digits.size() == 64) return std::string();
    digits += c;
  }
  return digits.size() == 64 ? digits : std::string();
}

std::vector<std::pair<std::string, int64_t>> readLogUploadState() {
  return readStateFile(stateFilePath(), clock().unixSeconds());
}

// The folder of the file being written comes first, since that is where the current logs are. The
// configured directory serves when no file is open or its path yields no folder, as with a bare
// file name or a file directly in the root.
std::string logDirectoryPath() {
  std::string current = LogManager::instance().currentLogFilePath();
  if (!current.empty()) {
    const size_t slash = current.find_last_of('/');
    current = slash == std::string::npos ? std::string() : current.substr(0, slash);
    while (!current.empty() && current.back() == '/') current.pop_back();
    if (!current.empty()) return current;
  }
  return LogManager::instance().logDirectory();
}

// Returns files newest first. Crash reports are limited separately: neither `maxFiles` nor the
// window applies to them.
std::vector<LogFileEntry> collectLogFiles(int maxFiles, bool includeCrash, const std::optional<CrashWindow>& window) {
  const std::string dir = logDirectoryPath();
  if (dir.empty()) return {};
  std::vector<LogFileEntry> files = listFiles(dir, &isLogFileName, false);
  if (window) {
    // Without a usable window, only the newest log is kept.
    const bool valid = window->start > 0 && window->end >= window->start;
    std::vector<LogFileEntry> kept;
    for (size_t i = 0; i < files.size(); ++i) {
      if (!valid) {
        if (i == 0) kept.push_back(files[i]);
        continue;
      }
      const int64_t t = files[i].mtimeMs;
      // Times are in milliseconds, with a minute allowed after the end for late writes. With an
      // end of 2000000, a file last written at 2050000 stays and one at 2070000 goes.
      bool keep = t >= window->start && t <= window->end + 60000;
      if (!keep && i == 0) {
        // The newest log may still be growing, so its modification time can lie far beyond the
        // window. It is kept if it already existed when the window ended; an unknown creation time
        // does not count.
        const int64_t created = creationSeconds(files[i].path) * 1000;
        keep = created > 0 && created <= window->end;
      }
      if (keep) kept.push_back(files[i]);
    }
    files = std::move(kept);
  }
  if (maxFiles < 0) maxFiles = 0;
  if (files.size() > static_cast<size_t>(maxFiles)) files.resize(static_cast<size_t>(maxFiles));
  if (includeCrash) {
    std::vector<LogFileEntry> reports = listFiles(CrashReporter::crashDirectory(dir), &isCrashReportName, true);
    if (reports.size() > static_cast<size_t>(kMaxCrashReports)) reports.resize(kMaxCrashReports);
    files.insert(files.end(), reports.begin(), reports.end());
    // The two lists were sorted separately; selection and trimming need one list, newest first.
    std::stable_sort(files.begin(), files.end(),
                     [](const LogFileEntry& a, const LogFileEntry& b) { return a.mtimeMs > b.mtimeMs; });
  }
  return files;
}

// Picks by uncompressed size and returns indices in input order. Every crash report is chosen
// first, then logs from the newest on. A cap of zero or less means no limit.
std::vector<size_t> selectFilesWithinCap(const std::vector<LogFileEntry>& entries, int64_t cap) {
  std::vector<bool> chosen(entries.size(), false);
  int64_t total = 0;
  size_t count = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].isCrash) continue;
    chosen[i] = true;
    total += entries[i].size < 1 ? 0 : entries[i].size;
    ++count;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].isCrash) continue;
    total += entries[i].size < 1 ? 0 : entries[i].size;
    // Stops at the first log that does not fit, even if a smaller, older one would, so the logs
    // kept have no gap in time. With cap 100, a crash report of 30 and logs of 50, 40 and 10, only
    // the 50 is added. The count test lets one file through whatever its size.
    if (count > 0 && cap > 0 && total > cap) break;
    chosen[i] = true;
    ++count;
  }
  std::vector<size_t> indices;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (chosen[i]) indices.push_back(i);
  }
  return indices;
}

// A file that cannot be opened and an empty one both give an empty string; writeLogZip skips
// either.
std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Puts the files it can read into a new archive and returns false if none could be added. `names`
// is set only on success and holds the names inside the archive.
bool writeLogZip(const std::vector<LogFileEntry>& entries, const std::string& archivePath,
                 std::vector<std::string>* names) {
  int error = 0;
  zip_t* archive = zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return false;
  std::error_code ignored;
  if (entries.empty()) {
    zip_discard(archive);
    fs::remove(archivePath, ignored);
    return false;
  }
  // libzip reads the buffers when the archive is closed; they live until then.
  std::vector<std::string> contents;
  // Needed for correctness, not only speed: the zip sources point into these strings. If the
  // vector grew and moved them, short strings, which keep their characters inside the object,
  // would leave those pointers dangling.
  contents.reserve(entries.size());
  std::vector<std::string> added;
  for (const LogFileEntry& entry : entries) {
    contents.push_back(readWholeFile(entry.path));
    const std::string& content = contents.back();
    if (content.empty()) continue;
    const std::string name = entry.zipName.empty() ? fileNameOf(entry.path) : entry.zipName;
    // The last argument 0 leaves the buffer's ownership with `contents`; libzip must not free it.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (source == nullptr) continue;
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      // The archive takes over the source only when zip_file_add succeeds, so it is freed here on
      // failure.
      zip_source_free(source);
      continue;
    }
    // Level 1 is the fastest deflate setting, trading some size for less work in the host process.
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
    added.push_back(name);
  }
  if (added.empty()) {
    zip_discard(archive);
    fs::remove(archivePath, ignored);
    return false;
  }
  if (zip_close(archive) != 0) {
    // A failed zip_close leaves the archive open, so it still has to be discarded to release its
    // memory.
    zip_discard(archive);
    return false;
  }
  *names = std::move(added);
  return true;
}

// Trims twice: first by uncompressed size, then by the size of the real archive, dropping the
// oldest log and zipping again until it fits. Each round removes one file, so the loop ends.
// `entries` must be sorted newest first.
ZipResult zipWithinCap(const LogUploadTask& task, std::vector<LogFileEntry> entries, const std::string& archivePath) {
  ZipResult result;
  const int64_t cap = task.maxBytes;
  const std::vector<size_t> chosenIndices = selectFilesWithinCap(entries, cap);
  std::vector<LogFileEntry> chosen;
  for (size_t i : chosenIndices) chosen.push_back(entries[i]);
  if (chosen.size() < entries.size()) {
    RTC_LOG(LS_WARNING) << "[LogCollector] 为塞进 " << cap << " 字节上限，丢掉 " << (entries.size() - chosen.size())
                        << " 个较旧的日志文件";
  }
  if (chosen.empty()) return result;
  std::error_code ignored;
  for (;;) {
    fs::remove(archivePath, ignored);
    result.names.clear();
    if (!writeLogZip(chosen, archivePath, &result.names)) return result;
    std::error_code error;
    const uintmax_t size = fs::file_size(archivePath, error);
    if (error || size < 1) {
      fs::remove(archivePath, ignored);
      return result;
    }
    // Kept even when the archive is too large, because runUpload reports it as "bytes".
    result.size = static_cast<int64_t>(size);
    if (cap < 1 || result.size <= cap) {
      result.ok = true;
      return result;
    }
    // The search runs from the back, so it finds the oldest log. Crash reports are not dropped to
    // make room; if only they remain, or a single file, the task ends as too large.
    auto lastLog = std::find_if(chosen.rbegin(), chosen.rend(), [](const LogFileEntry& e) { return !e.isCrash; });
    if (chosen.size() == 1 || lastLog == chosen.rend()) {
      RTC_LOG(LS_WARNING) << "[LogCollector] 只剩" << (lastLog == chosen.rend() ? "崩溃报告" : "最新一个日志文件")
                          << "，压后仍超上限 size=" << result.size;
      fs::remove(archivePath, ignored);
      result.failure = LogUploadOutcome::kReportedTooLarge;
      return result;
    }
    RTC_LOG(LS_WARNING) << "[LogCollector] zip 实际 " << result.size << " 字节仍超上限，再丢一个旧文件重打";
    // A reverse iterator's base() is one element further on, so it is advanced first to make
    // base() point at the log that was found.
    chosen.erase(std::next(lastLog).base());
  }
}

// Deletes archives left behind when a process ended between writing one and removing it. Errors
// are ignored, so a file that cannot be deleted stays for the next sweep.
void removeStaleUploadZips() {
  const std::string dir = logDirectoryPath();
  if (dir.empty()) return;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code typeError;
    if (name.size() < 10 || name.rfind("logupload_", 0) != 0 || fs::path(name).extension() != ".zip" ||
        !it->is_regular_file(typeError)) {
      continue;
    }
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

// Swaps the scheme and host of `url` for the proxy's base and keeps path, query and fragment; the
// flag tells whether that happened. A base ending in P/b/ and a url ending in H/u?x=1 give
// P/b/u?x=1. Any input it cannot handle returns the url unchanged.
std::pair<std::string, bool> rebaseUrlOnProxy(const std::string& url, const std::string& proxyAddress,
                                              bool useProxy) {
  const std::pair<std::string, bool> unchanged{url, false};
  if (!useProxy || url.empty()) return unchanged;
  std::string base = trimBlanks(proxyAddress);
  if (base.empty() || base.find_first_of("?#") != std::string::npos) return unchanged;
  if (base.rfind("http://", 0) != 0 && base.rfind("https://", 0) != 0) return unchanged;
  // Trailing slashes are cut so the joined url gets no double one, but never the two that belong
  // to the scheme.
  const size_t schemeEnd = base.find("://") + 3;
  while (base.size() > schemeEnd && base.back() == '/') base.pop_back();
  if (base.size() == schemeEnd) return unchanged;
  const size_t urlScheme = url.find("://");
  if (urlScheme == std::string::npos || urlScheme + 3 >= url.size()) return unchanged;
  const size_t tailAt = url.find_first_of("/?#", urlScheme + 3);
  if (tailAt == std::string::npos) return unchanged;
  std::string tail = url.substr(tailAt);
  // A url may go from host straight to query; the slash keeps that query from being glued to the
  // proxy's host or path.
  if (tail[0] != '/') tail.insert(0, "/");
  return {base + tail, true};
}

// Run this before uploads start: the sweep goes by name alone and would also take the archive of
// an upload in progress.
void LogCollector::prepare() {
  internal::SdkRuntime::instance();
  removeStaleUploadZips();
}

int LogCollector::countLogFiles() {
  return static_cast<int>(collectLogFiles(kMaxLogFiles, false, std::nullopt).size());
}

// Checks everything it can before claiming the id, so a refused request leaves no trace in the
// running set. The upload itself runs later on the task group; this call does not wait for it.
void LogCollector::handleUploadRequest(const json& runtimeObject) {
  if (!runtimeObject.is_object()) return;
  const std::string id = jsonStringField(runtimeObject, "log_upload_request");
  if (id.empty()) return;
  if (!validRequestId(id)) {
    RTC_LOG(LS_WARNING) << "[LogCollector] requestId 不合法，跳过: " << id;
    return;
  }
  if (!jsonFlexibleBool(runtimeObject, "log_upload_enabled", true)) return;
  const auto expire = runtimeObject.find("log_upload_expire_at");
  // A missing expiry, or one that is not a number, means the request does not expire, and so does
  // zero or less. Doubles hold all number types without overflow in the addition.
  if (expire != runtimeObject.end() && expire->is_number()) {
    double value = 0;
    if (expire->is_number_unsigned()) {
      value = static_cast<double>(expire->get<uint64_t>());
    } else if (expire->is_number_integer()) {
      value = static_cast<double>(expire->get<int64_t>());
    } else {
      value = std::trunc(expire->get<double>());
    }
    // With an expiry of 1000 the request is accepted up to second 1300 and refused from 1301.
    if (value > 0 && value + kExpiryGraceSeconds < static_cast<double>(clock().unixSeconds())) {
      RTC_LOG(LS_WARNING) << "[LogCollector] 任务已过期 requestId=" << id;
      return;
    }
  }
  const std::string endpoint = jsonStringField(runtimeObject, "log_upload_endpoint");
  if (endpoint.empty()) {
    RTC_LOG(LS_WARNING) << "[LogCollector] 缺 log_upload_endpoint，跳过 requestId=" << id;
    return;
  }

  internal::SdkRuntime& sdk = runtime();
  const std::string statePath = stateFilePath();
  const int64_t now = clock().unixSeconds();
  // The lookup in the running set, the lookup in the state file and the insertion happen under one
  // lock, so two calls with the same id cannot both start an upload.
  const bool accepted = sdk.withRunningSet([&](std::set<std::string>& running) {
    if (running.count(id) != 0) return false;
    for (const auto& entry : readStateFile(statePath, now)) {
      if (entry.first == id) return false;
    }
    running.insert(id);
    return true;
  });
  if (!accepted) return;

  // Gives the claim back when no task was started. Once a task runs, runTask does this instead.
  auto release = [&sdk, id] { sdk.withRunningSet([&](std::set<std::string>& running) { running.erase(id); }); };
  try {
    LogUploadTask task;
    task.requestId = id;
    task.endpoint = endpoint;
    task.reportUrl = jsonStringField(runtimeObject, "log_upload_report");
    task.scope = jsonStringField(runtimeObject, "log_upload_scope");
    if (task.scope.empty()) task.scope = "main";
    task.viaProxy = jsonFlexibleBool(runtimeObject, "log_upload_via_proxy", false);
    task.certPins = readCertPins(runtimeObject);
    const auto maxFiles = runtimeObject.find("log_upload_max_files");
    if (maxFiles != runtimeObject.end() && maxFiles->is_number_integer()) {
      const int32_t value = maxFiles->is_number_unsigned() ? static_cast<int32_t>(maxFiles->get<uint64_t>())
                                                           : static_cast<int32_t>(maxFiles->get<int64_t>());
      // Zero and negative numbers become 1, and 500 becomes 64. Without this field the task keeps
      // its default.
      task.maxFiles = std::max(1, std::min(value, kMaxLogFiles));
    }
    const bool started = sdk.runTask([task = std::move(task), id] { runTask(task, id); });
    if (!started) {
      RTC_LOG(LS_WARNING) << "[LogCollector] SDK 正在停机，跳过 requestId=" << id;
      release();
    }
  } catch (...) {
    // Without this, an exception while the task is being built would leave the id claimed, and
    // later requests with it would be ignored.
    release();
    throw;
  }
}

// Catches every exception, so that a failed upload does not escape into the task group and the id
// is always released.
void LogCollector::runTask(const LogUploadTask& task, const std::string& requestId) {
  try {
    runUpload(task);
  } catch (const std::exception& e) {
    RTC_LOG(LS_ERROR) << "[LogCollector] task failed: " << e.what();
  } catch (...) {
    RTC_LOG(LS_ERROR) << "[LogCollector] task failed";
  }
  // Comes after runUpload, whose finish has by then stored a final outcome in the state file. The
  // id is thus in at least one of the two places throughout, and a repeated request cannot slip in
  // between.
  runtime().withRunningSet([&](std::set<std::string>& running) { running.erase(requestId); });
}

void LogCollector::runUpload(const LogUploadTask& original) {
  internal::SdkRuntime& sdk = runtime();
  if (sdk.taskGroupStopping()) return;
  // Brings buffered log lines to disk before the files are listed and read.
  LogManager::instance().flush(2000);
  LogUploadTask task = original;
  const std::string& id = task.requestId;

  std::optional<CrashWindow> window;
  // A crash request takes the logs from the launch to the crash of the pending incident and lowers
  // the size limit; a smaller limit already set stays.
  if (task.scope == "crash") {
    window = CrashWindow{};
    if (const std::optional<CrashIncident> incident = CrashReporter::pendingIncident()) {
      window = CrashWindow{incident->launchTs, incident->ts};
    }
    task.maxBytes = std::min<int64_t>(task.maxBytes, kCrashModeCap);
  }
  std::vector<LogFileEntry> files = collectLogFiles(task.maxFiles, true, window);
  if (files.empty()) {
    RTC_LOG(LS_WARNING) << "[LogCollector] 无日志文件可采集 requestId=" << id;
    finish(task, LogUploadOutcome::kReportedNoLogs);
    return;
  }
  // Ids in the running set are unique, so two uploads at the same time do not write to the same
  // archive.
  const std::string archivePath = (fs::path(logDirectoryPath()) / ("logupload_" + id + ".zip")).string();
  const ZipResult zipped = zipWithinCap(task, std::move(files), archivePath);
  if (!zipped.ok) {
    finish(task, zipped.failure, json{{"bytes", zipped.size}});
    return;
  }
  // The archive is held in memory and its file removed before the first attempt, so nothing is
  // left on disk during the retries, whose waits alone can add up to 210 seconds.
  const std::string archive = readWholeFile(archivePath);
  std::error_code ignored;
  fs::remove(archivePath, ignored);
  if (archive.empty()) {
    finish(task, LogUploadOutcome::kReportedZipFailed);
    return;
  }

  LogRequestResult result;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    result = sendRequest(task, task.endpoint, archive, "application/zip");
    {
      std::ostringstream line;
      line << "[LogCollector] 上传 " << id << " 第 " << attempt << " 次 " << (result.routed ? "(走盾)" : "(直连)")
           << " http=" << result.status;
      if (result.pinRejected) line << " 证书指纹不匹配，服务端给的是 " << result.seenCertSha256;
      RTC_LOG(LS_WARNING) << line.str();
    }
    using Class = LogRequestResult::StatusClass;
    switch (result.statusClass) {
      case Class::kSuccess:
        RTC_LOG(LS_WARNING) << "[LogCollector] 上传成功 requestId=" << id << " bytes=" << archive.size();
        // Called only after the server accepted the archive, with the names that really went into
        // it; files skipped as unreadable are not among them.
        CrashReporter::onReportsUploaded(zipped.names);
        finish(task, LogUploadOutcome::kUploaded);
        return;
      case Class::kGone:
        finish(task, LogUploadOutcome::kExpiredByServer);
        return;
      case Class::kTooLarge:
        finish(task, LogUploadOutcome::kReportedTooLarge,
               json{{"bytes", static_cast<int64_t>(archive.size())}, {"httpStatus", result.status}});
        return;
      case Class::kRejected:
        finish(task, LogUploadOutcome::kReportedRejected, json{{"httpStatus", result.status}});
        return;
      // The only class that leads to another attempt; every other one ends the task above.
      case Class::kTransient:
        break;
    }
    if (attempt == kAttempts) break;
    const int seconds = kRetryWaitSeconds[attempt - 1];
    RTC_LOG(LS_WARNING) << "[LogCollector] 任务 " << id << " " << seconds << "s 后重试";
    // A stop ends the task without finish, so nothing is reported or remembered and the server can
    // ask for the same id again.
    if (clock().waitForStop(sdk, static_cast<int64_t>(seconds) * 1000)) {
      RTC_LOG(LS_WARNING) << "[LogCollector] 收到退出信号，放弃重试 requestId=" << id;
      return;
    }
  }
  json detail{{"httpStatus", result.status}, {"attempts", kAttempts}};
  if (result.pinRejected) detail["seenCertSha256"] = result.seenCertSha256;
  // The last attempt decides between the two outcomes. Neither is remembered, so a later request
  // with this id starts afresh.
  finish(task, result.pinRejected ? LogUploadOutcome::kGaveUpTls : LogUploadOutcome::kGaveUpTransient, detail);
}

// Makes a single attempt, for archives and reports alike; retrying is left to runUpload. An empty
// url, or a runtime that is stopping, returns the default result without sending.
LogRequestResult LogCollector::sendRequest(const LogUploadTask& task, const std::string& url,
                                           const std::string& body, const std::string& contentType) {
  LogRequestResult result;
  if (url.empty()) return result;
  internal::SdkRuntime& sdk = runtime();
  RequestRegistry& reg = registry();
  bool hook = false;
  {
    std::lock_guard<std::mutex> lock(reg.mutex);
    // The stop hook is added once per runtime, by whichever request comes first.
    hook = reg.hooked != &sdk;
    reg.hooked = &sdk;
  }
  // Done after the lock is released, because the hook takes the same lock and would deadlock if it
  // ran within this call.
  if (hook) sdk.addStopHook([] { abortAllRequests(); });

  const auto [target, routed] = rebaseUrlOnProxy(url, internal::TarvikManager::instance().proxyAddress(), task.viaProxy);
  result.routed = routed;
  qoe::QoeHttpRequest request;
  request.url = target;
  request.method = "PUT";
  request.timeoutMs = 60000;
  request.headers = {{"Content-Type", contentType}};
  request.body = body;
  if (!routed) request.pinnedCertSha256 = task.certPins;
  request.cancel = std::make_shared<qoe::QoeHttpCancel>();
  {
    std::lock_guard<std::mutex> lock(reg.mutex);
    // The check and the insertion share one lock, so a stop either is seen here or finds the token
    // in the set and cancels it; no request slips through between.
    if (reg.stopping) return result;
    reg.tokens.insert(request.cancel);
  }
  // Runs without the lock, since it blocks, possibly for the full timeout, and abortAllRequests
  // needs the lock to cancel it.
  const qoe::QoeHttpResponse response = qoe::performWinHttpRequest(request);
  {
    std::lock_guard<std::mutex> lock(reg.mutex);
    reg.tokens.erase(request.cancel);
  }
  result.status = response.status;
  result.pinRejected = response.pinRejected;
  result.seenCertSha256 = response.serverCertSha256;
  using Class = LogRequestResult::StatusClass;
  const int s = response.status;
  // The special codes must come before the 4xx range or they would count as rejected. So 404 is
  // rejected, while 408, 429 and 503 are worth another try, as is a status outside these ranges,
  // such as a redirect.
  if (s >= 200 && s <= 299) {
    result.statusClass = Class::kSuccess;
  } else if (s == 410) {
    result.statusClass = Class::kGone;
  } else if (s == 413) {
    result.statusClass = Class::kTooLarge;
  } else if (s == 408 || s == 429) {
    result.statusClass = Class::kTransient;
  } else if (s >= 400 && s <= 499) {
    result.statusClass = Class::kRejected;
  } else {
    result.statusClass = Class::kTransient;
  }
  return result;
}

// Decides two things per outcome: whether the server gets a report and whether the id is
// remembered. Outcomes that another try would hardly change are remembered; the two gave-up
// outcomes are reported only. An upload that succeeded needs no report, and one the server calls
// gone gets neither.
void LogCollector::finish(const LogUploadTask& task, LogUploadOutcome outcome, const json& detail) {
  RTC_LOG(LS_WARNING) << "[LogCollector] 任务 " << task.requestId << " 结束: " << logUploadOutcomeName(outcome);
  const char* reason = nullptr;
  bool recorded = false;
  switch (outcome) {
    case LogUploadOutcome::kUploaded:
      recorded = true;
      break;
    case LogUploadOutcome::kReportedNoLogs:
      reason = "no_logs";
      recorded = true;
      break;
    case LogUploadOutcome::kReportedZipFailed:
      reason = "zip_failed";
      recorded = true;
      break;
    case LogUploadOutcome::kReportedTooLarge:
      reason = "too_large";
      recorded = true;
      break;
    case LogUploadOutcome::kReportedRejected:
      reason = "upload_rejected";
      recorded = true;
      break;
    case LogUploadOutcome::kExpiredByServer:
      break;
    case LogUploadOutcome::kGaveUpTransient:
      reason = "upload_failed";
      break;
    case LogUploadOutcome::kGaveUpTls:
      reason = "tls_failed";
      break;
  }
  if (reason != nullptr) report(task, reason, detail);
  if (recorded) rememberRequest(task.requestId);
}

// Sent once; a failure is only logged and does not change the outcome.
void LogCollector::report(const LogUploadTask& task, const std::string& reason, const json& detail) {
  if (task.reportUrl.empty()) return;
  json body{{"requestId", task.requestId}, {"reason", reason},         {"scope", task.scope},
            {"platform", "windows"},       {"sdkVersion", "1.0.0"},     {"ts", clock().unixSeconds()}};
  if (detail.is_object()) {
    // Entries of `detail` replace fields of the same name set above.
    for (auto it = detail.begin(); it != detail.end(); ++it) body[it.key()] = it.value();
  }
  const LogRequestResult result = sendRequest(task, task.reportUrl, body.dump(), "application/json");
  RTC_LOG(LS_WARNING) << "[LogCollector] 回报 " << task.requestId << "(" << reason << ") → "
                      << (result.routed ? "走盾" : "直连") << " http=" << result.status;
}

// Cancels under the lock, so a request that ends meanwhile cannot change the set during the loop.
// The flag stays set, which also stops reports that would follow the cancelled uploads.
void LogCollector::abortAllRequests() {
  RequestRegistry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  reg.stopping = true;
  for (const auto& token : reg.tokens) token->cancel();
}

// Rewrites the whole file: the entries still valid plus this id. At second 1000000 the new expiry
// is 1604800. Without a log directory nothing is stored.
void LogCollector::rememberRequest(const std::string& requestId) {
  const std::string path = stateFilePath();
  if (path.empty()) return;
  const int64_t now = clock().unixSeconds();
  // Under the runtime's state lock, so rewrites never lose each other's entries.
  runtime().withRunningSet([&](std::set<std::string>&) {
    std::vector<std::pair<std::string, int64_t>> entries = readStateFile(path, now);
    entries.emplace_back(requestId, now + kStateLifetimeSeconds);
    std::ofstream out(path, std::ios::trunc);
    for (const auto& [id, expiry] : entries) out << id << ' ' << expiry << '\n';
  });
}

// Pins from the request are added to the built-in one and do not replace it. The field may be one
// string or an array; elements that are not strings are skipped.
std::vector<std::string> LogCollector::readCertPins(const json& runtimeObject) {
  std::vector<std::string> pins{kBuiltInLogUploadPin};
  const auto it = runtimeObject.find("log_upload_cert_sha256");
  if (it == runtimeObject.end()) return pins;
  if (it->is_string()) {
    addCertPin(pins, it->get<std::string>());
  } else if (it->is_array()) {
    for (const json& element : *it) {
      if (element.is_string()) addCertPin(pins, element.get<std::string>());
    }
  }
  return pins;
}

void LogCollector::addCertPin(std::vector<std::string>& pins, const std::string& value) {
  const std::string pin = normalizeSha256Fingerprint(value);
  if (pin.empty()) {
    RTC_LOG(LS_WARNING) << "[LogCollector] 忽略格式不对的 log_upload_cert_sha256: " << value;
    return;
  }
  // Compared after normalising, so the same fingerprint with colons or capitals is not added
  // twice.
  if (std::find(pins.begin(), pins.end(), pin) == pins.end()) pins.push_back(pin);
}

// Null goes back to the process-wide runtime. The object stays the caller's and must outlive the
// tasks started on it.
void LogCollector::setRuntimeForTesting(internal::SdkRuntime* sdk) {
  g_runtime.store(sdk);
  // A new runtime stands for a new library lifetime.
  RequestRegistry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  reg.stopping = false;
  // Makes the next request add the stop hook again, even if the same runtime is set a second time.
  reg.hooked = nullptr;
}

// Null restores the library clock. The caller keeps ownership, and the clock must exist as long as
// an upload may still use it.
void LogCollector::setClockForTesting(LogUploadClock* testClock) { g_clock.store(testClock); }

}  // namespace halvo::diagnostics
