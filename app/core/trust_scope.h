// The trust scope of the signed-in account and the controllers trusted in it.
//
// The scope is the HMAC-SHA-256 of the account service's base URL keyed with the signaling API key
// of the account session, as 64 lower-case hex characters. Signing in to another account, or
// pointing the application at another service, therefore shows another set of trusted devices.
//
// UI thread.
#ifndef APP_CORE_TRUST_SCOPE_H_
#define APP_CORE_TRUST_SCOPE_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"

namespace tvl {

// The account client's current session state; nullopt when there is no account client. Bound by
// start-up once the account client exists.
using AccountSessionReader = std::function<std::optional<Json>()>;
void setAccountSessionReader(AccountSessionReader reader);

// The scope for an API key and a base URL; empty when the digest cannot be computed.
std::string trustScopeFor(std::string_view api_key, std::string_view base_url);

// The scope of the current account: "signaling"."api_key" of the session (an empty key without an
// account client or when that member is not a string) over the configured base URL.
std::string trustScope();

// Device ids trusted as controllers in the current scope, in the order they were stored. Values
// that are not binary or whose name is not a valid device id are skipped.
std::vector<std::string> trustedDeviceIds();

// The home controller's list of trusted controllers: the same list.
std::vector<std::string> listTrustedControllers();

}  // namespace tvl

#endif  // APP_CORE_TRUST_SCOPE_H_
