/*
 * Makes short-lived P-256 certificates with OpenSSL and leaves each one on disk as a PEM
 * certificate beside its private key. There are two routes: a single self-signed server
 * certificate, or an authority that then signs leaf certificates. The authority passes between the
 * calls only as two file paths, so its files must still be readable when a leaf is issued. Each
 * route fills in the fields and extensions first, signs next and writes last, because the
 * signature covers everything set before it. A failure gives an empty optional and, if the caller
 * passed a string, a short reason.
 */
#include "tools/routing_proxy/test_certificate.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace tovrela_tools {
namespace {

// One deleter serves every OpenSSL and stdio handle here by overload. unique_ptr skips it for
// null, so fclose is never handed a null file.
struct Deleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
  void operator()(BIGNUM* number) const { BN_free(number); }
  void operator()(FILE* file) const { std::fclose(file); }
};
template <typename T>
using Owned = std::unique_ptr<T, Deleter>;

// High nibble first, so the byte 0xA7 becomes "a7" and the text is twice as long as the data.
std::string hex(const unsigned char* data, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text.push_back(kHex[data[i] >> 4]);
    text.push_back(kHex[data[i] & 0x0F]);
  }
  return text;
}

// Opens a new file with the given mode (not widened by the umask's default).
Owned<FILE> createFile(const std::string& path, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  // open applies the mode only to a file it creates, and masks it with the umask. Setting it again
  // gives the exact mode, also when an existing file was truncated.
  fchmod(fd, mode);
  FILE* file = fdopen(fd, "w");
  // On success the FILE owns the descriptor and closes it; only when fdopen fails is it still ours
  // to close.
  if (file == nullptr) close(fd);
  return Owned<FILE>(file);
}

std::optional<TestCertificate> fail(std::string* error, const char* text) {
  if (error != nullptr) *error = text;
  return std::nullopt;
}

// The value is in OpenSSL's configuration syntax, and text it cannot parse gives a null extension
// and so false. Pass the certificate as its own issuer when it is self-signed. "hash" is computed
// from the certificate's public key, so the key must be set before this runs. X509_add_ext stores
// a copy, which is why the local extension is still freed.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

// A certificate for a fresh key with serial, dates and subject filled in; not yet signed.
Owned<X509> newCertificate(EVP_PKEY* key, const std::string& common_name, long not_before, long not_after) {
  Owned<X509> cert(X509_new());
  Owned<BIGNUM> serial(BN_new());
  // 63 random bits keep the serial non-negative and within eight bytes.
  if (!cert || !serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return nullptr;
  }
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // Both offsets are seconds from now, so -3600 means an hour ago and tolerates a slightly slow
  // clock.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

// The null cipher leaves the key unencrypted, so readPem can load it without a passphrase. Both
// files are flushed and closed on return, before a caller reads the paths.
bool writePem(const std::string& cert_path, const std::string& key_path, X509* cert, EVP_PKEY* key) {
  Owned<FILE> key_file = createFile(key_path, 0600);
  if (!key_file || PEM_write_PrivateKey(key_file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return false;
  Owned<FILE> cert_file = createFile(cert_path, 0644);
  return cert_file && PEM_write_X509(cert_file.get(), cert) == 1;
}

template <typename T, typename Read>
Owned<T> readPem(const std::string& path, Read read) {
  Owned<FILE> file(std::fopen(path.c_str(), "r"));
  if (!file) return nullptr;
  return Owned<T>(read(file.get(), nullptr, nullptr, nullptr));
}

}  // namespace

std::optional<TestAuthority> makeTestAuthority(const std::string& folder, const std::string& name, std::string* error) {
  // The shared fail() returns an optional TestCertificate, so this function needs its own version
  // for TestAuthority.
  auto failed = [error](const char* text) -> std::optional<TestAuthority> {
    if (error != nullptr) *error = text;
    return std::nullopt;
  };
  Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return failed("out of memory");
  Owned<X509> cert = newCertificate(key.get(), name, -3600, 7 * 24 * 3600);
  if (!cert) return failed("cannot make the authority certificate");
  // Issuer equal to subject is what marks the certificate as self-issued.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  // Verifiers accept a certificate as an issuer on the strength of CA:TRUE and keyCertSign.
  // X509_sign comes last in the chain and returns the signature's size, hence the test for zero or
  // less.
  if (!addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return failed("cannot sign the authority certificate");
  }
  TestAuthority authority;
  authority.certificatePemPath = folder + "/" + name + ".crt";
  authority.privateKeyPemPath = folder + "/" + name + ".key";
  if (!writePem(authority.certificatePemPath, authority.privateKeyPemPath, cert.get(), key.get())) {
    return failed("cannot write the authority");
  }
  return authority;
}

std::optional<TestCertificate> issueCertificate(const TestAuthority& authority, const std::string& folder,
                                                const LeafOptions& leaf, std::string* error) {
  Owned<X509> ca_cert = readPem<X509>(authority.certificatePemPath, PEM_read_X509);
  Owned<EVP_PKEY> ca_key = readPem<EVP_PKEY>(authority.privateKeyPemPath, PEM_read_PrivateKey);
  if (!ca_cert || !ca_key) return fail(error, "cannot read the authority");
  Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail(error, "out of memory");
  // The dates are not checked against the authority's or each other: -7200 and -3600 give a leaf
  // that expired an hour ago.
  Owned<X509> cert = newCertificate(key.get(), leaf.commonName, leaf.notBeforeSeconds, leaf.notAfterSeconds);
  if (!cert) return fail(error, "cannot make the certificate");
  // Chain building matches this name with the authority's subject, so it is copied from the
  // certificate just read.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  if (!addExtension(cert.get(), ca_cert.get(), NID_subject_alt_name, leaf.subjectNames.c_str()) ||
      !addExtension(cert.get(), ca_cert.get(), NID_basic_constraints, "CA:FALSE") ||
      !addExtension(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth") ||
      X509_sign(cert.get(), ca_key.get(), EVP_sha256()) <= 0) {
    return fail(error, "cannot sign the certificate");
  }
  TestCertificate result;
  // The common name is also the file name, so a second leaf with the same name in the same folder
  // replaces the first.
  result.certificatePemPath = folder + "/" + leaf.commonName + ".crt";
  result.privateKeyPemPath = folder + "/" + leaf.commonName + ".key";
  if (!writePem(result.certificatePemPath, result.privateKeyPemPath, cert.get(), key.get())) {
    return fail(error, "cannot write the certificate");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The digest covers the signed DER form, so it has to follow X509_sign. SHA-256 sets length to
  // 32, which hex turns into 64 digits.
  if (X509_digest(cert.get(), EVP_sha256(), digest, &length) != 1) return fail(error, "cannot hash the certificate");
  result.sha256 = hex(digest, length);
  return result;
}

std::optional<TestCertificate> makeSelfSignedCertificate(const std::string& folder, const std::string& common_name,
                                                         std::string* error) {
  auto fail = [&](const char* text) -> std::optional<TestCertificate> {
    if (error != nullptr) *error = text;
    return std::nullopt;
  };
  Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Owned<X509> cert(X509_new());
  Owned<BIGNUM> serial(BN_new());
  if (!key || !cert || !serial) return fail("out of memory");
  if (BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return fail("cannot draw a serial number");
  }
  X509_set_version(cert.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  // This pointer belongs to the certificate and must not be freed; setting the issuer below copies
  // the name.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
  Owned<X509_EXTENSION> names(
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"));
  if (!names || X509_add_ext(cert.get(), names.get(), -1) != 1) return fail("cannot add the subject names");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail("cannot sign the certificate");

  TestCertificate result;
  result.certificatePemPath = folder + "/" + common_name + ".crt";
  result.privateKeyPemPath = folder + "/" + common_name + ".key";
  // Written here rather than through writePem, which lets the error tell a failed key from a
  // failed certificate.
  Owned<FILE> key_file = createFile(result.privateKeyPemPath, 0600);
  if (!key_file || PEM_write_PrivateKey(key_file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("cannot write the private key");
  }
  Owned<FILE> cert_file = createFile(result.certificatePemPath, 0644);
  if (!cert_file || PEM_write_X509(cert_file.get(), cert.get()) != 1) return fail("cannot write the certificate");

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert.get(), EVP_sha256(), digest, &length) != 1) return fail("cannot hash the certificate");
  result.sha256 = hex(digest, length);
  return result;
}

}  // namespace tovrela_tools
