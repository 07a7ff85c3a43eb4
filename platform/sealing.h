// Sealing of secrets at rest with a key that belongs to the account or to the
// machine (the role DPAPI plays on Windows).
//
// A blob is AES-256-GCM under a random 256-bit key kept in a file of mode
// 0600: <RoamingAppData>/tovrela/seal.key for the user scope and
// <ProgramData>/tovrela/seal.key for the machine scope. The user key is made
// on first use; the machine key may be made only by root, so only root can
// seal or unseal with it. The optional entropy and the description are bound
// to the blob as associated data: unsealing needs the same entropy and
// yields the description. Blob layout:
//   "TVSB" | version (1) | scope (1 user, 2 machine) | nonce (12 bytes)
//   | description length (u16 LE) | description | ciphertext | tag (16 bytes)
//
// Results are 0 or an errno value: EBADMSG for a blob that is malformed,
// altered, sealed under another key (the other scope's, another account's or
// another machine's) or with other entropy; ENOENT when unsealing finds no
// key file; EACCES when the key file cannot be made or read; E2BIG for a
// description over 65,535 bytes.
//
// All functions may be called from any thread and from several processes at
// once: two processes making the key at the same moment end up with one key.
#ifndef PLATFORM_SEALING_H_
#define PLATFORM_SEALING_H_

#include <stdint.h>

#include <string>
#include <string_view>
#include <utility>

namespace platform {

enum class SealScope : uint8_t {
  kUser = 1,
  kMachine = 2,
};

// Which key a blob is sealed with. A root process acting for the console
// user names that account's config folder (normally <home>/.config) so that
// it seals and unseals with the user's own key.
struct SealKey {
  // Implicit, so that callers pass SealScope::kUser or SealScope::kMachine directly.
  SealKey(SealScope scope) : scope(scope) {}
  static SealKey userAt(std::string config_folder) {
    SealKey key(SealScope::kUser);
    key.user_config_folder = std::move(config_folder);
    return key;
  }

  SealScope scope;
  std::string user_config_folder;  // kUser only; empty: this process's RoamingAppData
};

// Empty entropy means none.
int seal(std::string_view plaintext, std::string_view entropy, std::string_view description, const SealKey& key,
         std::string* blob);
int unseal(std::string_view blob, std::string_view entropy, const SealKey& key, std::string* plaintext,
           std::string* description = nullptr);

}  // namespace platform

#endif  // PLATFORM_SEALING_H_
