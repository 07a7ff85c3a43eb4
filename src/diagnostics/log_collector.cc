#include "diagnostics/log_collector.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string>

#include "internal/sdk_runtime.h"
#include "streaming/streaming_manager_impl.h"

namespace halvo::diagnostics {
namespace {

constexpr int kMaxLogFiles = 64;

}  // namespace

void LogCollector::prepare() { internal::SdkRuntime::instance(); }

int LogCollector::countLogFiles() {
  const std::string directory = LogManager::instance().logDirectory();
  if (directory.empty()) return 0;
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return 0;
  int count = 0;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() < 12 || name.compare(0, 8, "tovrela_") != 0 || name.compare(name.size() - 4, 4, ".log") != 0) {
      continue;
    }
    struct stat info;
    if (stat((directory + "/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode) && count < kMaxLogFiles) ++count;
  }
  closedir(listing);
  return count;
}

void LogCollector::handleUploadRequest(const nlohmann::json& /*runtime*/) {}

}  // namespace halvo::diagnostics
