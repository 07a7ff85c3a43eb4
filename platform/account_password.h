// Checks an account's password through PAM: the role LogonUserW plays for a password check.
// The service's configuration comes from /etc/pam.d/<service> (or "other" when there is none).
//
// Any thread.
#ifndef PLATFORM_ACCOUNT_PASSWORD_H_
#define PLATFORM_ACCOUNT_PASSWORD_H_

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The name of the account this process runs as; nullopt when it has none.
std::optional<std::string> currentUserName();

// True when PAM authenticates `user` with `password` and admits the account.
bool checkAccountPassword(const std::string& service, const std::string& user, std::string_view password);

}  // namespace platform

#endif  // PLATFORM_ACCOUNT_PASSWORD_H_
