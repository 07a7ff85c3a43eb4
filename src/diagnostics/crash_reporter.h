#ifndef TOVRELA_SRC_DIAGNOSTICS_CRASH_REPORTER_H_
#define TOVRELA_SRC_DIAGNOSTICS_CRASH_REPORTER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvo::diagnostics {

// The incident marker of a crash of an earlier run.
struct CrashIncident {
  std::string incident;  // kind of incident, "NATIVE_CRASH"
  int64_t ts = 0;        // crash time, Unix milliseconds
  int64_t launchTs = 0;  // launch time of the crashed run, Unix milliseconds; 0 when unknown
  std::string file;      // the saved report, relative to the log directory ("crash/...")
};

// How the remote configuration learns that a crash incident exists and that it was cleared.
struct CrashIncidentListener {
  std::function<void()> onIncident;
  std::function<void()> onCleared;
};

// Names of saved reports begin with this.
inline constexpr char kCrashReportPrefix[] = "tovrela_crash_";

// The crash reporter: installs crash capture below the log directory (<log>/crash/pending) and,
// on the SDK task group, turns the crash files of earlier runs into saved (encrypted) reports in
// <log>/crash, keeps the newest five, and keeps the incident marker <log>/crash/incident.json.
// Every function may be called from any thread; listener callbacks run on the calling thread
// after the reporter lock was released.
class CrashReporter {
 public:
  // Replaces both callbacks (an empty one clears its slot). When an incident was already
  // signalled in this process, the new onIncident runs at once.
  static void setIncidentListener(CrashIncidentListener listener);

  // The first non-empty log directory of the process is installed (install()); later calls and
  // empty directories change nothing. An exception of install() reaches the caller, and a later
  // call tries again.
  static void installOnce(const std::string& logDir);
  static void install(const std::string& logDir);

  // Applies the remote "crash_report_enabled" switch of a configuration's "runtime" object: a
  // bool as itself; a text is off when it reads "false", "0", "no" or "off" in any case; a number
  // is on unless 0; absent, null, objects and arrays mean on. A change is logged.
  static void applyRemoteConfig(const nlohmann::json& runtime);

  static std::string crashDirectory(const std::string& logDir);
  // Longer than the prefix, begins with it, and does not end in ".tmp".
  static bool isReportFileName(const std::string& name);

  // Incident marker. Without an installed log directory there is none, writing does nothing and
  // clearing returns false.
  static std::string incidentMarkerPath();
  static std::optional<CrashIncident> readIncidentMarker();
  // Keeps a marker whose ts is greater than `ts`.
  static void writeIncidentMarker(int64_t ts, int64_t launchTs, const std::string& file);
  // The marker while valid; an unreadable, expired (more than 7 days off) or orphaned one is removed.
  static std::optional<CrashIncident> pendingIncident();
  // Clears the marker when `names` (relative, forward slashes) hold its report; true then.
  static bool onReportsUploaded(const std::vector<std::string>& names);

  // Pieces of the installation, callable on their own.
  static std::string runStem();
  static std::string buildReportHeader();
  // Saves earlier runs' crash files from `pendingDir` into `crashDir`, skipping `stem` (this run).
  // Reports are sealed with `keyPem` (empty or not a usable key: copied as they are). Each pending
  // file is tried once: it is deleted whether or not its save succeeded.
  static void processPendingCrashes(const std::string& crashDir, const std::string& pendingDir,
                                    const std::string& stem, const std::string& keyPem);
  // False, leaving nothing behind, when the source cannot be read, sealing with a usable key fails
  // (never a plain copy then), or writing fails.
  static bool saveReportFile(const std::string& source, const std::string& destination, const std::string& keyPem);
  static void pruneReports(const std::string& crashDir);
};

// One line out of a crash text: its kind, code, address, access and module lines (and the crashed
// thread's first lines of other report formats) joined with " | "; "(empty report)" when none.
std::string summarizeCrashText(std::string_view text);
// The signed number after `prefix` on the first line that begins with it; 0 when none.
int64_t readReportField(std::string_view text, std::string_view prefix);

}  // namespace halvo::diagnostics

#endif  // TOVRELA_SRC_DIAGNOSTICS_CRASH_REPORTER_H_
