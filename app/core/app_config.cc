#include "app/core/app_config.h"

#include <errno.h>
#include <stdlib.h>

#include <climits>

namespace tvl {

AppConfig& appConfig() {
  static AppConfig* const config = new AppConfig();
  return *config;
}

void readAppConfig(const ConfigTextReader& read, AppConfig* config) {
  auto text = [&](const char* section, const char* key, std::string* out) {
    std::string value;
    if (!read(section, key, &value) || value.empty()) return false;
    *out = std::move(value);
    return true;
  };
  std::string value;
  text("account", "api_base_url", &config->apiBaseUrl);
  text("account", "google_oauth_file", &config->googleOAuthFile);
  if (text("resident", "share_audio", &value)) config->shareAudio = value == "true" || value == "1";
  text("resident", "pairing_pin", &config->pairingPin);
  if (text("resident", "keep_awake", &value)) config->keepAwake = !(value == "false" || value == "0");
  text("ice", "stun_url", &config->stunUrl);
  text("ice", "turn_url", &config->turnUrl);
  text("ice", "turn_username", &config->turnUsername);
  text("ice", "turn_password", &config->turnPassword);
  text("log", "dir", &config->logDir);
  if (text("log", "max_file_size_mb", &value)) {
    errno = 0;
    char* end = nullptr;
    const long megabytes = strtol(value.c_str(), &end, 10);
    if (errno == 0 && end != value.c_str() && *end == '\0' && megabytes > 0 && megabytes <= INT_MAX) {
      config->maxLogFileSizeMb = static_cast<int>(megabytes);
    }
  }
  text("update", "host", &config->updateHost);
  text("update", "public_key", &config->updatePublicKey);
  while (!config->apiBaseUrl.empty() && config->apiBaseUrl.back() == '/') config->apiBaseUrl.pop_back();
}

}  // namespace tvl
