#ifndef TOVRELA_SRC_DIAGNOSTICS_CRASH_REPORTER_H_
#define TOVRELA_SRC_DIAGNOSTICS_CRASH_REPORTER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace halvo::diagnostics {

// The incident marker of a crash of an earlier run.
struct CrashIncident {
  std::string incident;  // kind of incident, "NATIVE_CRASH"
  int64_t ts = 0;        // crash time, Unix milliseconds
  int64_t launchTs = 0;  // launch time of the crashed run, Unix milliseconds; 0 when unknown
  std::string file;      // the saved report, relative to the log directory
};

// How the remote configuration learns that a crash incident exists and that it was cleared.
struct CrashIncidentListener {
  std::function<void()> onIncident;
  std::function<void()> onCleared;
};

// The crash reporter's shared state. Every function may be called from any thread; listener
// callbacks run on the calling thread after the reporter lock was released.
class CrashReporter {
 public:
  // Replaces both callbacks (an empty one clears its slot). When an incident was already
  // signalled in this process, the new onIncident runs at once.
  static void setIncidentListener(CrashIncidentListener listener);

  // The first non-empty log directory of the process becomes the reporter's; later calls and
  // empty directories change nothing. Capturing crashes into it arrives with crash capture.
  static void installOnce(const std::string& logDir);
  // The directory installOnce() settled on; empty before.
  static std::string installedDirectory();

  // The incident marker while it is valid. Markers live in the crash folder of the log directory
  // that crash capture installs; until it is installed in this process there is none.
  static std::optional<CrashIncident> pendingIncident();

  // Applies the remote "crash_report_enabled" switch of a configuration's "runtime" object: a
  // bool as itself; a text is off when it reads "false", "0", "no" or "off" in any case; a number
  // is on unless 0; absent, null, objects and arrays mean on. A change is logged.
  static void applyRemoteConfig(const nlohmann::json& runtime);
};

}  // namespace halvo::diagnostics

#endif  // TOVRELA_SRC_DIAGNOSTICS_CRASH_REPORTER_H_
