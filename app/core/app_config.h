// The deployment settings of remote_client.json that the application core uses.
//
// Filled once by start-up before the main window and the engine exist, and only read afterwards,
// so readers on any thread see fixed values. The TURN user name and password are the exception:
// an account session may replace them later on the UI thread, which alone reads them.
#ifndef APP_CORE_APP_CONFIG_H_
#define APP_CORE_APP_CONFIG_H_

#include <functional>
#include <string>

namespace tvl {

struct AppConfig {
  std::string apiBaseUrl;                          // [account] api_base_url, without trailing '/'
  std::string googleOAuthFile = "google_oauth.json";  // [account] google_oauth_file
  bool shareAudio = true;                          // [resident] share_audio
  std::string pairingPin;  // [resident] pairing_pin: fixed host PIN, empty for a random one
  bool keepAwake = true;   // [resident] keep_awake
  std::string stunUrl;       // [ice] stun_url, empty for none
  std::string turnUrl;       // [ice] turn_url, empty for none
  std::string turnUsername;  // [ice] turn_username
  std::string turnPassword;  // [ice] turn_password
  std::string logDir;      // [log] dir: folder of app.log, empty for the default
  int maxLogFileSizeMb = 10;  // [log] max_file_size_mb
  std::string updateHost;       // [update] host: the appcast's host[:port], empty for the build's
  std::string updatePublicKey;  // [update] public_key: Ed25519 key in base64, empty for the build's
};

AppConfig& appConfig();

// Reads one [section].key as text; false (or an empty text) leaves the default.
using ConfigTextReader = std::function<bool(const char* section, const char* key, std::string* text)>;

// Fills `config` from the keys `read` returns, each converted as its field says; keys that are
// absent, empty or malformed keep their values.
void readAppConfig(const ConfigTextReader& read, AppConfig* config);

}  // namespace tvl

#endif  // APP_CORE_APP_CONFIG_H_
