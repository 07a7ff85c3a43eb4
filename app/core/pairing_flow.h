// Starts the PIN pairing of a call, shows its notices and, when it succeeds, authorises the
// session: the host admits the controller's input and shares its screen, the controller opens
// its session window and asks for the host's state. UI thread only.
#ifndef APP_CORE_PAIRING_FLOW_H_
#define APP_CORE_PAIRING_FLOW_H_

#include <stdint.h>

#include <string>

namespace tvl {

inline constexpr uint64_t kThumbnailFirstDelayMs = 3000;

void beginPairing(bool asController);
void onPairingCodeShown(const std::string& pin);
void onPairingFailed();
void onPaired();
// Resets the pairing state and the session's authorised flag.
void resetPairing();

// Home-controller hooks.
bool clearPairingRecords();
bool isPeerTrusted(const std::string& deviceId);
void editPairingCode(bool edit);

}  // namespace tvl

#endif  // APP_CORE_PAIRING_FLOW_H_
