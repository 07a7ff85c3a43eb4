/*
 * Serves an update feed and its files over local https, and makes the Ed25519 keys and signatures
 * that go with them. A caller signs a file's bytes with Ed25519Signer, puts the signature and URL
 * into appcastXml(), and publishes the results with setAppcast() and addFile(). Content can change
 * while the server runs, because the request handler and the setters share one mutex.
 */
#include "tools/appcast_feed/appcast_feed.h"

#include <openssl/evp.h>

#include <utility>

namespace tovrela_tools {
namespace {

// EVP_EncodeBlock() pads with '=' and adds a NUL, hence the extra byte that resize() then drops. A
// 32-byte key needs 4 * 11 + 1 = 45 bytes and ends up as 44 characters.
std::string base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(length < 0 ? 0 : static_cast<size_t>(length));
  return out;
}

}  // namespace

Ed25519Signer::Ed25519Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}

Ed25519Signer::~Ed25519Signer() { EVP_PKEY_free(key_); }

std::string Ed25519Signer::publicKeyBase64() const {
  unsigned char raw[32];
  size_t size = sizeof(raw);
  if (key_ == nullptr || EVP_PKEY_get_raw_public_key(key_, raw, &size) != 1) return std::string();
  return base64(raw, size);
}

std::string Ed25519Signer::signBase64(const std::string& data) const {
  unsigned char signature[64];
  size_t size = sizeof(signature);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, so the digest type stays null, and it signs the whole
  // message in one call. `size` goes in as the buffer's capacity and comes back as the signature's
  // length.
  const bool ok = context != nullptr && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_) == 1 &&
                  EVP_DigestSign(context, signature, &size, reinterpret_cast<const unsigned char*>(data.data()),
                                 data.size()) == 1;
  EVP_MD_CTX_free(context);
  return ok ? base64(signature, size) : std::string();
}

bool AppcastFeed::start(const TestCertificate& identity, std::string* error) {
  const ScriptedHttpServer::TlsIdentity tls{identity.certificatePemPath, identity.privateKeyPemPath};
  return server_.start([this](const ScriptedRequest& request, ScriptedConnection& connection) {
    // Held until the response is sent, so a setter called meanwhile waits and the status always
    // matches its body.
    std::lock_guard<std::mutex> lock(mutex_);
    if (request.path == "/updates/windows/appcast.xml") {
      connection.sendResponse(appcastStatus_, {{"Content-Type", "application/rss+xml"}}, appcast_);
      return;
    }
    // rfind() at position 0 tests for the prefix, and 7 is its length: "/files/setup.exe" looks up
    // "setup.exe". Another path and an unknown name both give end(), and so a 404.
    const auto file = request.path.rfind("/files/", 0) == 0 ? files_.find(request.path.substr(7)) : files_.end();
    if (file == files_.end()) {
      connection.sendResponse(404, {}, "");
    } else {
      connection.sendResponse(200, {{"Content-Type", "application/octet-stream"}}, file->second);
    }
  }, &tls, error);
}

void AppcastFeed::setAppcast(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mutex_);
  appcastStatus_ = status;
  appcast_ = std::move(body);
}

void AppcastFeed::addFile(const std::string& name, std::string data) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_[name] = std::move(data);
}

std::string AppcastFeed::appcastXml(const std::string& version, const std::string& url, const std::string& signature,
                                    const std::string& minimum) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n"
      "<channel><title>Tovrela</title>\n<item><title>Tovrela " + version + "</title>\n";
  if (!minimum.empty()) xml += "<sparkle:criticalUpdate sparkle:version=\"" + minimum + "\" />\n";
  xml += "<enclosure url=\"" + url + "\" sparkle:version=\"" + version + "\" sparkle:shortVersionString=\"" + version +
         "\"";
  if (!signature.empty()) xml += " sparkle:edSignature=\"" + signature + "\"";
  xml += " type=\"application/octet-stream\" />\n</item>\n</channel>\n</rss>\n";
  return xml;
}

}  // namespace tovrela_tools
