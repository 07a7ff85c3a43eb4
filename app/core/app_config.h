// The deployment settings of remote_client.json that the application core uses.
//
// Filled once by start-up before the main window and the engine exist, and only read afterwards,
// so readers on any thread see fixed values.
#ifndef APP_CORE_APP_CONFIG_H_
#define APP_CORE_APP_CONFIG_H_

#include <string>

namespace tvl {

struct AppConfig {
  std::string apiBaseUrl;  // [account] api_base_url, without trailing '/'
  std::string pairingPin;  // [resident] pairing_pin: fixed host PIN, empty for a random one
  std::string logDir;      // [log] dir: folder of app.log, empty for the default
  std::string updateHost;       // [update] host: the appcast's host[:port], empty for the build's
  std::string updatePublicKey;  // [update] public_key: Ed25519 key in base64, empty for the build's
};

AppConfig& appConfig();

}  // namespace tvl

#endif  // APP_CORE_APP_CONFIG_H_
