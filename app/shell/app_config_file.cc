#include "app/shell/app_config_file.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/core/app_config.h"
#include "app/core/app_log.h"
#include "app/core/debug_output.h"
#include "app/core/json.h"
#include "tovrela.h"

namespace tvl {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The library takes a file it cannot parse for an empty one and says so only in its own log:
// a truncated file would leave the program without its account address and no word why.
void reportUnreadableFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  const std::string error = appConfigParseError(text.str());
  if (error.empty()) return;
  const std::string line = "[app] remote_client.json: failed to parse " + path + ": " + error +
                           "; every setting keeps its default";
  appLog(line);
  debuggerOutput(line + "\n");
}

}  // namespace

std::string appConfigParseError(std::string_view text) {
  if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());
  if (text.empty()) return "";
  std::string error;
  const Json document = Json::parse(text, &error);
  if (!error.empty()) return error;
  return document.isObject() ? "" : "not a JSON object";
}

bool loadAppConfig(const std::string& executable_folder) {
  const std::string path = executable_folder + "/" + kAppConfigFileName;
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
    debuggerOutput("[app] no remote_client.json, using defaults\n");
    return false;
  }
  tovrela_set_internal_config_path(path.c_str());
  readAppConfig(
      [](const char* section, const char* key, std::string* text) {
        char buffer[1024] = {};
        if (tovrela_get_internal_config_string(section, key, buffer, sizeof(buffer)) != 0) return false;
        *text = buffer;
        return true;
      },
      &appConfig());
  debuggerOutput("[app] config = " + path + ", account = " + appConfig().apiBaseUrl + "\n");
  reportUnreadableFile(path);
  return true;
}

std::string resolveOAuthFile(const std::string& configured, const std::string& executable_folder) {
  if (configured.find(':') != std::string::npos || configured.rfind("//", 0) == 0 ||
      configured.rfind("/", 0) == 0) {
    return configured;
  }
  return executable_folder + "/" + configured;
}

}  // namespace tvl
