#include "app/core/trust_store.h"

#include <errno.h>

#include <memory>

#include "app/core/crypto_util.h"
#include "platform/registry_store.h"
#include "platform/sealing.h"

namespace tvl {

namespace {

// Room the reader gives a stored blob; a sealed secret takes about 120 bytes.
constexpr size_t kMaxBlobBytes = 2048;

std::unique_ptr<platform::RegistryStore> openOwnStore() {
  std::unique_ptr<platform::RegistryStore> store;
  if (platform::RegistryStore::open(platform::RegistryScope::kUser, &store) != 0) return nullptr;
  return store;
}

}  // namespace

std::string trustKeyPath(std::string_view scope, bool trusted) {
  std::string path = "SOFTWARE\\Halvo\\RemotePairing\\";
  path += scope;
  path += trusted ? "\\Trusted" : "\\Paired";
  return path;
}

std::string readTrustSecret(std::string_view scope, bool trusted, std::string_view peer_id) {
  if (!isValidPeerId(peer_id)) return std::string();
  std::unique_ptr<platform::RegistryStore> store = openOwnStore();
  if (!store) return std::string();
  platform::RegistryValue value;
  if (store->getValue(trustKeyPath(scope, trusted), peer_id, &value) != 0 ||
      value.type != platform::RegistryType::kBinary || value.data.size() > kMaxBlobBytes) {
    return std::string();
  }
  std::string plaintext;
  if (platform::unseal(value.data, std::string_view(), platform::SealScope::kUser, &plaintext) != 0) {
    return std::string();
  }
  if (!isLowerHex(plaintext, 64)) return std::string();
  return plaintext;
}

bool writeTrustSecret(std::string_view scope, bool trusted, std::string_view peer_id, std::string_view secret) {
  if (!isValidPeerId(peer_id) || !isLowerHex(secret, 64)) return false;
  std::string blob;
  if (platform::seal(secret, std::string_view(), kTrustSealDescription, platform::SealScope::kUser, &blob) != 0) {
    return false;
  }
  std::unique_ptr<platform::RegistryStore> store = openOwnStore();
  if (!store) return false;
  const std::string path = trustKeyPath(scope, trusted);
  return store->createKey(path) == 0 &&
         store->setValue(path, peer_id, platform::RegistryType::kBinary, blob) == 0;
}

bool clearTrustStore(std::string_view scope) {
  std::unique_ptr<platform::RegistryStore> store = openOwnStore();
  if (!store) return false;
  auto gone = [&](bool trusted) {
    int rc = store->deleteTree(trustKeyPath(scope, trusted));
    return rc == 0 || rc == ENOENT;
  };
  // Both deletions are always attempted.
  bool paired_gone = gone(false);
  bool trusted_gone = gone(true);
  return paired_gone && trusted_gone;
}

}  // namespace tvl
