#include "app/shell/app_config_file.h"

#include <sys/stat.h>

#include "app/core/app_config.h"
#include "app/core/debug_output.h"
#include "tovrela.h"

namespace tvl {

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
