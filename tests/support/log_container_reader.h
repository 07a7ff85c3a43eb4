#ifndef TOVRELA_TESTS_SUPPORT_LOG_CONTAINER_READER_H_
#define TOVRELA_TESTS_SUPPORT_LOG_CONTAINER_READER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace test_support {

// Reader side of the encrypted log container, as the holder of the private key decodes it.
class LogContainerReader {
 public:
  struct Record {
    uint64_t number;
    std::string plaintext;
  };

  // Parses the header and unwraps the session key; false when either fails.
  bool open(EVP_PKEY* privateKey, const std::vector<uint8_t>& file);
  // The next whole record: nullopt at the end (a truncated record counts as the end), a record
  // with failed authentication as an error.
  std::optional<Record> next(bool* authenticated);
  // Every record, or nullopt when one fails authentication.
  std::optional<std::vector<Record>> readAll();

 private:
  std::vector<uint8_t> file_;
  std::vector<uint8_t> sessionKey_;
  size_t offset_ = 0;
};

// PEM of the public half of `key`.
std::string publicKeyPem(EVP_PKEY* key);

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_LOG_CONTAINER_READER_H_
