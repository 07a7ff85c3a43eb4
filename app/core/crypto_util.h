// Hex, random and HMAC helpers of pairing and the trust scope, and the checks of the identifiers
// and secrets they exchange.
//
// Identifiers, tokens, secrets and digests are lower-case hex; upper-case hex is refused wherever
// they are validated. Every function may be called from any thread.
#ifndef APP_CORE_CRYPTO_UTIL_H_
#define APP_CORE_CRYPTO_UTIL_H_

#include <stddef.h>

#include <string>
#include <string_view>

namespace tvl {

// Lower-case hex of the bytes, two characters per byte.
std::string toLowerHex(std::string_view bytes);

// True when `text` is exactly `length` characters of 0-9 and a-f.
bool isLowerHex(std::string_view text, size_t length);

// `count` bytes from the kernel's random generator as lower-case hex; empty on failure.
std::string randomHex(size_t count);

// HMAC-SHA-256 keyed with the key's bytes as given (a hex text is not decoded) over the message's
// bytes, as 64 lower-case hex characters; empty when the digest cannot be computed.
std::string hmacSha256Hex(std::string_view key, std::string_view message);

// False for different lengths; otherwise every byte is compared, so the time does not tell where
// two equally long texts first differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

// A device id: 1 to 128 characters, each A-Z, a-z, 0-9, '-' or '_'.
bool isValidPeerId(std::string_view text);

// Exactly six characters 0-9.
bool isSixDigits(std::string_view text);

}  // namespace tvl

#endif  // APP_CORE_CRYPTO_UTIL_H_
