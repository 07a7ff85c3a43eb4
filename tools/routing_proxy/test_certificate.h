#ifndef TOVRELA_TOOLS_ROUTING_PROXY_TEST_CERTIFICATE_H_
#define TOVRELA_TOOLS_ROUTING_PROXY_TEST_CERTIFICATE_H_

#include <optional>
#include <string>

namespace tovrela_tools {

// A throw-away self-signed server certificate for loopback TLS fixtures.
struct TestCertificate {
  std::string certificatePemPath;
  std::string privateKeyPemPath;  // mode 0600
  // SHA-256 of the certificate's DER encoding, 64 lower-case hex digits.
  std::string sha256;
};

// Makes a fresh P-256 key and a certificate for `common_name`, valid for 127.0.0.1 and localhost
// from an hour ago for a day, and writes both as PEM files into `folder`. Empty with `error` set
// on failure. Nothing of it is ever kept in the repository.
std::optional<TestCertificate> makeSelfSignedCertificate(const std::string& folder, const std::string& common_name,
                                                         std::string* error);

}  // namespace tovrela_tools

#endif  // TOVRELA_TOOLS_ROUTING_PROXY_TEST_CERTIFICATE_H_
