/*
 * Builds an HMAC-SHA-256 from two nested SHA-256 digests, taking only the plain digest from
 * OpenSSL, and returns it as 64 lower-case hex digits.
 */
#include "tests/app/core/core_test_support.h"

#include <openssl/evp.h>

namespace tvl_test {

namespace {

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

std::string independentHmacSha256Hex(std::string_view key, std::string_view message) {
  constexpr size_t kBlock = 64;
  // A key of 200 bytes is replaced by its 32-byte digest, while one of exactly 64 is kept; the
  // resize then fills either with zeros to a full block.
  std::string block_key = key.size() > kBlock ? sha256(key) : std::string(key);
  block_key.resize(kBlock, '\0');
  std::string inner(kBlock, '\0');
  std::string outer(kBlock, '\0');
  for (size_t i = 0; i < kBlock; ++i) {
    inner[i] = static_cast<char>(block_key[i] ^ 0x36);
    outer[i] = static_cast<char>(block_key[i] ^ 0x5c);
  }
  std::string digest = sha256(outer + sha256(inner + std::string(message)));
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : digest) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 0xF]);
  }
  return hex;
}

}  // namespace tvl_test
