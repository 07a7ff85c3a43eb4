// The pairing secrets, one per peer device, in the account's own registry store.
//
// Two stores per trust scope: "Trusted" holds the controllers a host trusts, "Paired" the hosts a
// controller has paired with. The scope (a digest of the signed-in account) partitions them, so
// secrets made under one account are invisible under another. Each value is named by the peer's
// device id and holds the 64-hex secret sealed with this account's key; nothing else is stored.
//
// A host running as root keeps its own store, not the console user's: a host started by the
// service and one started by the user pair separately.
//
// Every failure reads as absent (empty text, false); nothing is logged. Called on the UI thread.
#ifndef APP_CORE_TRUST_STORE_H_
#define APP_CORE_TRUST_STORE_H_

#include <string>
#include <string_view>
#include <vector>

namespace tvl {

// Description sealed with every secret.
inline constexpr const char* kTrustSealDescription = "Halvo Remote pairing";

// "SOFTWARE\Halvo\RemotePairing\" + scope + "\Trusted" (trusted) or "\Paired".
std::string trustKeyPath(std::string_view scope, bool trusted);

// The stored secret, or empty when there is none or it cannot be used (another type, a blob that
// does not unseal with this account's key, a plaintext that is not 64 lower-case hex).
std::string readTrustSecret(std::string_view scope, bool trusted, std::string_view peer_id);

// Stores or replaces one secret; refuses invalid peer ids and secrets that are not 64 lower-case
// hex.
bool writeTrustSecret(std::string_view scope, bool trusted, std::string_view peer_id, std::string_view secret);

// Deletes both stores of the scope; true when each is gone (also when it never existed).
bool clearTrustStore(std::string_view scope);

}  // namespace tvl

#endif  // APP_CORE_TRUST_STORE_H_
