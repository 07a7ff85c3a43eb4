#include "internal/log_encryptor.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <climits>
#include <memory>
#include <optional>

#include "rtc_base/logging.h"
#include "runtime/internal_config.h"

namespace halvo {
namespace {

// Public half of the log key pair; whoever reads the logs holds the private half, which never
// ships with the library.
constexpr char kBuiltInLogKeyPem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAt5+qLlMtrF5nXHKc2wq7\n"
    "MPnNyVIKpt/umLy4whMM8t32cjGaC6z8abVJKP4tIPsrKqBWl9ZlskwgLaxW37Co\n"
    "fkBdcN3xNptPi60n9ODNCeM3IERCF+JF69UTFOKOaaGB2JKCEmwlS+HnsAxNvASM\n"
    "DiyuM7hiWB6J0HCD7y6vnPHrBmyOJLkZ6h6JtEB/7MJAXqssrfW3EhkY3mo1HZRg\n"
    "m/5gS5E2cl59w0Ni5OCIX/jLymT4WMbPHq1aWgJOd6u1leH/YDCog3j9tTOthjUH\n"
    "2kEnTuK8AfAPvj1atvE292oFXGAuzzO7ZQB/+PPuNmeJxkqJcG8BlHDXVFjV9Wrb\n"
    "SQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

constexpr uint8_t kMagic[4] = {'K', 'L', 'O', 'G'};
constexpr uint8_t kVersion = 1;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

void appendLe(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

std::string logEncryptionKeyPem() {
  std::optional<bool> encrypt = InternalConfig::instance().getBool("log", "encrypt");
  if (encrypt.has_value() && !*encrypt) return std::string();
  return kBuiltInLogKeyPem;
}

LogEncryptor::LogEncryptor(std::string_view publicKeyPem) {
  if (publicKeyPem.empty()) return;
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())));
  if (!bio) return;
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) {
    RTC_LOG(LS_WARNING) << "LogEncryptor: public key does not parse; logs stay unencrypted";
    return;
  }
  if (!EVP_PKEY_is_a(key, "RSA")) {
    RTC_LOG(LS_WARNING) << "LogEncryptor: public key is not RSA; logs stay unencrypted";
    EVP_PKEY_free(key);
    return;
  }
  publicKey_ = key;
}

LogEncryptor::~LogEncryptor() {
  OPENSSL_cleanse(sessionKey_, sizeof(sessionKey_));
  EVP_PKEY_free(publicKey_);
}

std::vector<uint8_t> LogEncryptor::fileHeader() {
  if (publicKey_ == nullptr) return {};
  ready_ = false;
  if (RAND_bytes(sessionKey_, sizeof(sessionKey_)) != 1) return {};
  recordCounter_ = 0;

  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new(publicKey_, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1) {
    return {};
  }
  const int modulusSize = EVP_PKEY_get_size(publicKey_);
  if (modulusSize <= 0) return {};
  std::vector<uint8_t> wrapped(static_cast<size_t>(modulusSize));
  size_t wrappedSize = wrapped.size();
  if (EVP_PKEY_encrypt(ctx.get(), wrapped.data(), &wrappedSize, sessionKey_, sizeof(sessionKey_)) != 1 ||
      wrappedSize < 1 || wrappedSize > 0xFFFF) {
    return {};
  }

  std::vector<uint8_t> header(kMagic, kMagic + sizeof(kMagic));
  header.push_back(kVersion);
  appendLe(header, wrappedSize, 2);
  header.insert(header.end(), wrapped.begin(), wrapped.begin() + static_cast<ptrdiff_t>(wrappedSize));
  ready_ = true;
  return header;
}

std::vector<uint8_t> LogEncryptor::encryptRecord(std::string_view plaintext) {
  if (publicKey_ == nullptr || !ready_) return {};
  // One cipher update takes an int length, well within the 32-bit length field.
  if (plaintext.size() > static_cast<size_t>(INT_MAX) - kNonceSize - kTagSize) return {};

  uint8_t nonce[kNonceSize] = {};
  const uint64_t number = recordCounter_++;
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(number >> (8 * i));

  const size_t length = kNonceSize + kTagSize + plaintext.size();
  std::vector<uint8_t> record;
  record.reserve(4 + length);
  appendLe(record, length, 4);
  record.insert(record.end(), nonce, nonce + kNonceSize);
  const size_t tagOffset = record.size();
  record.resize(tagOffset + kTagSize + plaintext.size());
  uint8_t* ciphertext = record.data() + tagOffset + kTagSize;

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, sessionKey_, nonce) != 1) {
    return {};
  }
  int written = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), ciphertext, &written, reinterpret_cast<const uint8_t*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    return {};
  }
  int finalWritten = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), ciphertext + written, &finalWritten) != 1 ||
      static_cast<size_t>(written + finalWritten) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, record.data() + tagOffset) != 1) {
    return {};
  }
  return record;
}

}  // namespace halvo
