// The host's input gate: which controller's input is injected, and the lock that serialises every
// injected key with that choice. The controller is admitted and revoked on the UI thread (pairing,
// reconnect, the end of a session); the library's input thread reads the choice for each event and
// injects under the lock; the Caps Lock tap, the typing worker and the remote unlock inject their
// keys under the same lock. Any thread.
#ifndef APP_HOST_INPUT_INPUT_GATE_H_
#define APP_HOST_INPUT_INPUT_GATE_H_

#include <stdint.h>

#include <mutex>
#include <optional>

namespace tvl {

// Serialises key injection and the choice of the peer whose input is injected.
std::mutex& inputLock();

// The caller holds inputLock(): the authorised controller's peer number, -1 none.
int authorisedControllerPeerLocked();
// The caller holds inputLock(): a token naming the current grant, none while no controller holds
// it. Each change of controller, to none included, makes a new grant.
std::optional<uint64_t> inputGrantLocked();

// These take inputLock() themselves.
int authorisedControllerPeer();
void setAuthorisedControllerPeer(int peer);
// Releases any injected input still held (naming `reason`), then admits `peer`.
void admitControllerInput(int peer, const char* reason);
// Ends the acceptance of the controller's input, then releases every key and button the host
// still holds ("revoke").
void revokeHostInput();
// How many revokes have begun. A revoke counts itself before it waits for inputLock(), so a worker
// that takes the lock key by key (a long text) stops at its next key instead of winning the lock
// again and again while the revoke waits.
uint64_t inputRevocationsBegun();

}  // namespace tvl

#endif  // APP_HOST_INPUT_INPUT_GATE_H_
