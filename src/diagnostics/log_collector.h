#ifndef TOVRELA_SRC_DIAGNOSTICS_LOG_COLLECTOR_H_
#define TOVRELA_SRC_DIAGNOSTICS_LOG_COLLECTOR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvo::internal {
class SdkRuntime;
}

namespace halvo::diagnostics {

// One log-upload order of the remote configuration, as its task carries it.
struct LogUploadTask {
  std::string requestId;
  std::string endpoint;
  std::string reportUrl;
  std::string scope = "main";
  int32_t maxFiles = 20;
  int64_t maxBytes = 20971520;
  bool viaProxy = false;
  std::vector<std::string> certPins;  // the built-in fingerprint first
};

enum class LogUploadOutcome {
  kUploaded = 0,
  kReportedNoLogs = 1,
  kReportedZipFailed = 2,
  kReportedTooLarge = 3,
  kReportedRejected = 4,
  kExpiredByServer = 5,
  kGaveUpTransient = 6,
  kGaveUpTls = 7,
};
const char* logUploadOutcomeName(LogUploadOutcome outcome);

struct LogFileEntry {
  std::string path;
  int64_t size = 0;
  std::string zipName;  // "crash/" + name for a crash report; empty for a log file
  bool isCrash = false;
  int64_t mtimeMs = 0;  // last write; INT64_MIN when unknown
};

// {start, end} in Unix milliseconds; valid when start > 0 and end >= start.
struct CrashWindow {
  int64_t start = 0;
  int64_t end = 0;
};

struct LogRequestResult {
  enum class StatusClass { kSuccess, kGone, kTooLarge, kRejected, kTransient };
  StatusClass statusClass = StatusClass::kTransient;
  int32_t status = -1;
  bool pinRejected = false;
  bool routed = false;
  std::string seenCertSha256;
};

// Time and waiting of the upload tasks; tests give their own.
class LogUploadClock {
 public:
  virtual ~LogUploadClock() = default;
  virtual int64_t unixSeconds();
  // Waits up to `ms` or until the task group stops; true when it is stopping.
  virtual bool waitForStop(internal::SdkRuntime& runtime, int64_t ms);
};

// The log collector: carries out the remote configuration's log-upload orders (log_upload_*
// keys) on the SDK task group: collects the library's log files and crash reports, zips them
// under a size cap, uploads the archive by PUT (directly with certificate pins, or through the
// routing proxy), reports the outcome and remembers finished orders for seven days in
// <log>/.halvo_logupload_state. Every function may be called from any thread.
class LogCollector {
 public:
  // Called once before the first configuration fetch: makes sure the SDK runtime exists and
  // deletes archives that an earlier process left behind.
  static void prepare();
  // How many library log files ("tovrela_*.log" in the log directory, at most 64) a collection
  // would gather; 0 without a log directory.
  static int countLogFiles();
  // A configuration's "runtime" object, which may order a log upload.
  static void handleUploadRequest(const nlohmann::json& runtime);

  static void runTask(const LogUploadTask& task, const std::string& requestId);
  static void runUpload(const LogUploadTask& task);
  static LogRequestResult sendRequest(const LogUploadTask& task, const std::string& url, const std::string& body,
                                      const std::string& contentType);
  static void finish(const LogUploadTask& task, LogUploadOutcome outcome, const nlohmann::json& detail = nullptr);
  static void report(const LogUploadTask& task, const std::string& reason, const nlohmann::json& detail);
  // Stop hook: cancels requests in flight; later requests fail without being sent.
  static void abortAllRequests();

  static void rememberRequest(const std::string& requestId);
  static std::vector<std::string> readCertPins(const nlohmann::json& runtime);
  static void addCertPin(std::vector<std::string>& pins, const std::string& value);

  // Test seams: the runtime (its task group and running set) and the clock; null restores the
  // library's own.
  static void setRuntimeForTesting(internal::SdkRuntime* runtime);
  static void setClockForTesting(LogUploadClock* clock);
};

// The built-in pin of the upload server.
extern const char kBuiltInLogUploadPin[];

// ":" and " " dropped, hex folded to lower case; empty unless exactly 64 hex digits remain.
std::string normalizeSha256Fingerprint(const std::string& text);
// Unexpired (id, expiry) entries of the state file in file order.
std::vector<std::pair<std::string, int64_t>> readLogUploadState();
// The folder of the current log file, else the configured log directory; empty when neither.
std::string logDirectoryPath();
std::vector<LogFileEntry> collectLogFiles(int maxFiles, bool includeCrash, const std::optional<CrashWindow>& window);
// Indices of the entries chosen: every crash report, then log files newest first until the cap.
std::vector<size_t> selectFilesWithinCap(const std::vector<LogFileEntry>& entries, int64_t cap);
struct ZipResult {
  bool ok = false;
  int64_t size = 0;
  LogUploadOutcome failure = LogUploadOutcome::kReportedZipFailed;
  std::vector<std::string> names;
};
ZipResult zipWithinCap(const LogUploadTask& task, std::vector<LogFileEntry> entries, const std::string& archivePath);
bool writeLogZip(const std::vector<LogFileEntry>& entries, const std::string& archivePath,
                 std::vector<std::string>* names);
std::string readWholeFile(const std::string& path);
void removeStaleUploadZips();
// The routing proxy's scheme, host, port and path prefix in place of the URL's scheme, host and
// port; {url, false} when it cannot or should not be rebased.
std::pair<std::string, bool> rebaseUrlOnProxy(const std::string& url, const std::string& proxyAddress,
                                              bool useProxy);

}  // namespace halvo::diagnostics

#endif  // TOVRELA_SRC_DIAGNOSTICS_LOG_COLLECTOR_H_
