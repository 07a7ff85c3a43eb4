/*
 * Decodes a log container: a header with an RSA-wrapped session key, then length-prefixed records
 * sealed with AES-256-GCM. open() has to succeed first, as it sets the session key and the offset
 * of the first record. Each next() call moves that offset on, and readAll() continues from
 * wherever it stands.
 */
#include "tests/support/log_container_reader.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace test_support {

bool LogContainerReader::open(EVP_PKEY* privateKey, const std::vector<uint8_t>& file) {
  file_ = file;
  // The header is "KLOG", a byte that must be 1, and the wrapped key's size in two little-endian
  // bytes. Size bytes 0x00 0x01 mean 256, so the records start at 7 + 256 = 263.
  if (file_.size() < 7 || std::string(file_.begin(), file_.begin() + 4) != "KLOG" || file_[4] != 1) return false;
  const size_t wrappedSize = file_[5] | (file_[6] << 8);
  if (file_.size() < 7 + wrappedSize) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(privateKey, nullptr);
  bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) == 1;
  uint8_t key[512];
  size_t keySize = sizeof(key);
  // keySize goes in as the buffer's capacity and comes out as the unwrapped length, which must be
  // the 32 bytes of an AES-256 key.
  ok = ok && EVP_PKEY_decrypt(ctx, key, &keySize, file_.data() + 7, wrappedSize) == 1 && keySize == 32;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return false;
  sessionKey_.assign(key, key + 32);
  offset_ = 7 + wrappedSize;
  return true;
}

std::optional<LogContainerReader::Record> LogContainerReader::next(bool* authenticated) {
  *authenticated = true;
  if (offset_ + 4 > file_.size()) return std::nullopt;
  const uint32_t length = file_[offset_] | (file_[offset_ + 1] << 8) | (file_[offset_ + 2] << 16) |
                          (static_cast<uint32_t>(file_[offset_ + 3]) << 24);
  // 28 is the 12-byte nonce plus the 16-byte tag, so a length of exactly 28 is a valid record with
  // empty text.
  if (length < 28 || offset_ + 4 + length > file_.size()) return std::nullopt;
  const uint8_t* nonce = file_.data() + offset_ + 4;
  const uint8_t* tag = nonce + 12;
  const uint8_t* ciphertext = tag + 16;
  const int size = static_cast<int>(length - 28);
  // Moved on before decrypting, so after a record that fails authentication the next call reads
  // the one behind it.
  offset_ += 4 + length;

  Record record{0, std::string(static_cast<size_t>(size), '\0')};
  // The number is the nonce's last eight bytes, little-endian: 5, 1 and then zeros give 5 + 256 =
  // 261.
  for (int i = 0; i < 8; ++i) record.number |= static_cast<uint64_t>(nonce[4 + i]) << (8 * i);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int written = 0;
  int finalWritten = 0;
  *authenticated =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, sessionKey_.data(), nonce) == 1 &&
      (size == 0 ||
       EVP_DecryptUpdate(ctx, reinterpret_cast<uint8_t*>(record.plaintext.data()), &written, ciphertext, size) ==
           1) &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(tag)) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(record.plaintext.data()) + written, &finalWritten) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // Returned even when authentication failed; the plaintext then is unverified, and the caller
  // must check the flag first.
  return record;
}

std::optional<std::vector<LogContainerReader::Record>> LogContainerReader::readAll() {
  std::vector<Record> records;
  bool authenticated = true;
  while (std::optional<Record> record = next(&authenticated)) {
    if (!authenticated) return std::nullopt;
    records.push_back(*record);
  }
  return records;
}

std::string publicKeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // Copied before BIO_free, since data points into the BIO's own memory.
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

}  // namespace test_support
