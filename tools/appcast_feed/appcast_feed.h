#ifndef TOVRELA_TOOLS_APPCAST_FEED_APPCAST_FEED_H_
#define TOVRELA_TOOLS_APPCAST_FEED_APPCAST_FEED_H_

#include <map>
#include <mutex>
#include <string>

#include "tools/routing_proxy/scripted_http_server.h"
#include "tools/routing_proxy/test_certificate.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace tovrela_tools {

// A fresh Ed25519 key (as `openssl genpkey -algorithm ed25519` makes one) that signs update files.
class Ed25519Signer {
 public:
  Ed25519Signer();
  ~Ed25519Signer();
  Ed25519Signer(const Ed25519Signer&) = delete;
  Ed25519Signer& operator=(const Ed25519Signer&) = delete;

  // The raw 32-byte public key in base64 (44 characters); empty when the key could not be made.
  std::string publicKeyBase64() const;
  // The 64-byte signature over the whole of `data`, in base64.
  std::string signBase64(const std::string& data) const;

 private:
  EVP_PKEY* key_ = nullptr;
};

// An update server on https://127.0.0.1:<port>: the appcast at "/updates/windows/appcast.xml"
// and files at "/files/<name>". Every method may be called from any thread.
class AppcastFeed {
 public:
  bool start(const TestCertificate& identity, std::string* error);
  void stop() { server_.stop(); }

  // "127.0.0.1:<port>", the update host setting.
  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::string fileUrl(const std::string& name) const { return server_.baseUrl() + "/files/" + name; }

  void setAppcast(int status, std::string body);
  void addFile(const std::string& name, std::string data);

  // An appcast with one item whose enclosure names the version, the URL and the signature (left
  // out when empty), and a critical-update element when `minimum` is not empty.
  static std::string appcastXml(const std::string& version, const std::string& url, const std::string& signature,
                                const std::string& minimum = "");

  ScriptedHttpServer& server() { return server_; }

 private:
  ScriptedHttpServer server_;
  std::mutex mutex_;  // guards the members below
  int appcastStatus_ = 404;
  std::string appcast_;
  std::map<std::string, std::string> files_;
};

}  // namespace tovrela_tools

#endif  // TOVRELA_TOOLS_APPCAST_FEED_APPCAST_FEED_H_
