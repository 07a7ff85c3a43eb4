#include "app/core/trust_scope.h"

#include <memory>

#include "app/core/app_config.h"
#include "app/core/crypto_util.h"
#include "app/core/trust_store.h"
#include "platform/registry_store.h"

namespace tvl {

namespace {

AccountSessionReader& accountSessionReader() {
  static AccountSessionReader* const reader = new AccountSessionReader();
  return *reader;
}

}  // namespace

void setAccountSessionReader(AccountSessionReader reader) {
  accountSessionReader() = std::move(reader);
}

std::string trustScopeFor(std::string_view api_key, std::string_view base_url) {
  return hmacSha256Hex(api_key, base_url);
}

std::string trustScope() {
  std::string api_key;
  AccountSessionReader reader = accountSessionReader();
  if (reader) {
    std::optional<Json> session = reader();
    if (session) {
      const Json& key = session->get("signaling").get("api_key");
      if (key.isString()) api_key = key.asString();
    }
  }
  return trustScopeFor(api_key, appConfig().apiBaseUrl);
}

std::vector<std::string> trustedDeviceIds() {
  std::vector<std::string> ids;
  std::unique_ptr<platform::RegistryStore> store;
  if (platform::RegistryStore::open(platform::RegistryScope::kUser, &store) != 0) return ids;
  std::vector<platform::RegistryValueInfo> values;
  if (store->enumerateValues(trustKeyPath(trustScope(), true), &values) != 0) return ids;
  for (const platform::RegistryValueInfo& value : values) {
    if (value.type == platform::RegistryType::kBinary && isValidPeerId(value.name)) ids.push_back(value.name);
  }
  return ids;
}

std::vector<std::string> listTrustedControllers() {
  return trustedDeviceIds();
}

}  // namespace tvl
