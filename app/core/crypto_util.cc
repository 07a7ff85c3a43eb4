#include "app/core/crypto_util.h"

#include <errno.h>
#include <limits.h>
#include <sys/random.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tvl {

std::string toLowerHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    unsigned char byte = static_cast<unsigned char>(c);
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

bool isLowerHex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string randomHex(size_t count) {
  std::string bytes(count, '\0');
  size_t filled = 0;
  while (filled < count) {
    ssize_t got = getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::string();
    }
    filled += static_cast<size_t>(got);
  }
  return toLowerHex(bytes);
}

std::string hmacSha256Hex(std::string_view key, std::string_view message) {
  // HMAC() wants a non-null key pointer even for an empty key.
  static const unsigned char kNoKey = 0;
  if (key.size() > static_cast<size_t>(INT_MAX)) return std::string();
  const void* key_data = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (!HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &digest_length) ||
      digest_length != 32) {
    return std::string();
  }
  return toLowerHex(std::string_view(reinterpret_cast<const char*>(digest), digest_length));
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

bool isValidPeerId(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool isSixDigits(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace tvl
