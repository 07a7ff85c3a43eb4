// The small routines through which the home controller, the account client and the session reach
// the application core, and the answers of the hooks that only read the core's state.
//
// UI thread unless stated.
#ifndef APP_SHELL_APP_HOOKS_H_
#define APP_SHELL_APP_HOOKS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvl {

class Json;
class NativeWindow;
class WindowSystem;
struct AppConfig;

// The account's TURN credentials replace the configured ones when both "username" and
// "password" are non-empty strings; true when they did.
bool applyAccountTurnCredentials(const Json& turn, AppConfig* config);

// The home page's notice after the remote-unlock settings changed.
std::string remoteUnlockNotice(bool secret_stored, bool service_running, bool running_as_system);

// Standard Base64; empty for an empty input or on any decoding error.
std::string decodeBase64Text(std::string_view text);

// The steady clock in seconds; any thread.
double nowSeconds();

// Hook "is online": signed in, or parked while the host service hosts this device.
bool onlineOrParked(bool online, bool parked);
// Hook "is a peer reachable": listed online, or parked and offline (the peer cannot be seen).
bool peerReachable(int peer_number, const std::vector<int>& online_peers, bool parked, bool online);

// The disconnect question on the session window; true only for "断开".
bool confirmDisconnect(WindowSystem& system, NativeWindow* owner, const std::string& peer_name);

}  // namespace tvl

#endif  // APP_SHELL_APP_HOOKS_H_
