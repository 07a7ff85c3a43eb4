// Google sign-in for installed applications: authorization code with PKCE (S256) and a one-shot
// loopback redirect listener, then the token exchange and the account service's
// "/v1/auth/google". The flow itself is AccountClient::signInWithGoogle; these are its parts.
#ifndef APP_ACCOUNT_GOOGLE_SIGN_IN_H_
#define APP_ACCOUNT_GOOGLE_SIGN_IN_H_

#include <string>
#include <string_view>

#include "app/account/account_client.h"
#include "app/core/json.h"

namespace tvl {

inline constexpr const char* kGoogleAuthUri = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr const char* kGoogleTokenUri = "https://oauth2.googleapis.com/token";

// The "installed" object of the OAuth client file: "client_id", "client_secret", and "auth_uri"
// and "token_uri" when they are https URLs. A relative path is taken against the executable's
// folder. Empty fields when the file cannot be read.
OAuthClientConfig loadOAuthClientConfig(const std::string& path);

// RFC 4648 base64 with the URL-safe alphabet, no padding.
std::string base64UrlEncode(std::string_view bytes);
// base64UrlEncode of the SHA-256 digest; empty when hashing fails.
std::string sha256Base64Url(std::string_view text);
// Letters, digits and "-._~" stay; every other byte becomes %XX (upper case).
std::string percentEncode(std::string_view text);
// %XX (either case) becomes the byte and '+' a space; anything else is copied.
std::string percentDecode(std::string_view text);

// The query parameters of a valid redirect request (GET /oauth/callback with the expected state
// and exactly one of "code" and "error"), else null.
Json parseGoogleCallback(std::string_view received, const std::string& expectedState);

}  // namespace tvl

#endif  // APP_ACCOUNT_GOOGLE_SIGN_IN_H_
