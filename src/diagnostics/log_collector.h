#ifndef TOVRELA_SRC_DIAGNOSTICS_LOG_COLLECTOR_H_
#define TOVRELA_SRC_DIAGNOSTICS_LOG_COLLECTOR_H_

#include <nlohmann/json.hpp>

namespace halvo::diagnostics {

// The log collector as the remote configuration sees it. Any thread may call these.
class LogCollector {
 public:
  // Called once before the first configuration fetch: makes sure the SDK runtime exists.
  static void prepare();
  // How many library log files ("tovrela_*.log" in the log directory, at most 64) a collection
  // would gather; 0 without a log directory.
  static int countLogFiles();
  // A configuration's "runtime" object, which may order a log upload. Uploading is not part of
  // this library yet: orders are left with the service, which repeats them with every
  // configuration until one is carried out.
  static void handleUploadRequest(const nlohmann::json& runtime);
};

}  // namespace halvo::diagnostics

#endif  // TOVRELA_SRC_DIAGNOSTICS_LOG_COLLECTOR_H_
