#ifndef INTERNAL_LOG_ENCRYPTOR_H_
#define INTERNAL_LOG_ENCRYPTOR_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace halvo {

// PEM of the RSA public key that wraps every log file's session key, or empty when the [log]
// section of the internal configuration sets "encrypt" to false.
std::string logEncryptionKeyPem();

// Seals log files and crash reports so that only the holder of the private key can read them.
//
// Container (integers little-endian):
//   "KLOG", version byte 1, uint16 K, K bytes of the 32-byte session key wrapped with RSA-OAEP
//   (SHA-1, MGF1-SHA-1, empty label), then records:
//   uint32 L = 28 + N, 12-byte nonce (4 zero bytes + uint64 record number since the header),
//   16-byte GCM tag, N bytes of AES-256-GCM ciphertext (no associated data).
// A reader drops a truncated last record, which is what a crash mid-write leaves.
//
// One encryptor serves one file writer, which serialises the calls; no locking inside.
class LogEncryptor {
 public:
  // An empty or unreadable PEM, or a key that is not RSA, leaves the encryptor without a key: every
  // result is then empty and the writer falls back to plain text.
  explicit LogEncryptor(std::string_view publicKeyPem);
  ~LogEncryptor();
  LogEncryptor(const LogEncryptor&) = delete;
  LogEncryptor& operator=(const LogEncryptor&) = delete;

  // Whether a usable public key was loaded.
  bool hasKey() const { return publicKey_ != nullptr; }
  // Starts a new file under a fresh session key; record numbers restart at 0. Empty on failure.
  std::vector<uint8_t> fileHeader();
  // One framed record, or empty without a key, before a header, or on failure. Every call uses up
  // a record number, so a dropped record never lets a nonce repeat.
  std::vector<uint8_t> encryptRecord(std::string_view plaintext);

 private:
  EVP_PKEY* publicKey_ = nullptr;
  uint8_t sessionKey_[32] = {};
  uint64_t recordCounter_ = 0;
  bool ready_ = false;
};

}  // namespace halvo

#endif  // INTERNAL_LOG_ENCRYPTOR_H_
