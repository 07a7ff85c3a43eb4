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

// A throw-away certificate authority for loopback TLS fixtures; tests trust it through the
// HTTPS routine's extra-CA setting.
struct TestAuthority {
  std::string certificatePemPath;
  std::string privateKeyPemPath;  // mode 0600
};

// What a certificate issued by a TestAuthority says.
struct LeafOptions {
  std::string commonName = "localhost";
  std::string subjectNames = "IP:127.0.0.1,DNS:localhost";  // OpenSSL's subjectAltName syntax
  long notBeforeSeconds = -3600;      // relative to now
  long notAfterSeconds = 24 * 3600;   // relative to now
};

std::optional<TestAuthority> makeTestAuthority(const std::string& folder, const std::string& name, std::string* error);

// A fresh P-256 key and a certificate for it signed by `authority`, written into `folder` as
// <commonName>.crt and .key.
std::optional<TestCertificate> issueCertificate(const TestAuthority& authority, const std::string& folder,
                                                const LeafOptions& leaf, std::string* error);

}  // namespace tovrela_tools

#endif  // TOVRELA_TOOLS_ROUTING_PROXY_TEST_CERTIFICATE_H_
