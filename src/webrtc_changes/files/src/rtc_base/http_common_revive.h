// Answers an HTTP proxy's "Proxy-Authenticate:" challenges: Basic and Digest
// here, Negotiate (SPNEGO) and NTLM through the system's GSSAPI library when
// it is installed.
#ifndef RTC_BASE_HTTP_COMMON_REVIVE_H_
#define RTC_BASE_HTTP_COMMON_REVIVE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rtc_base/socket_address.h"

namespace webrtc {
namespace revive {

// Password holder. The only implementation holds no password.
class CryptStringImpl {
 public:
  virtual ~CryptStringImpl() = default;
  virtual size_t GetLength() const = 0;
  virtual void CopyTo(char* dest, bool nullterminate) const = 0;
  virtual std::string AsString() const = 0;
  virtual CryptStringImpl* Clone() const = 0;
  virtual void CopyRawTo(std::vector<unsigned char>* dest) const = 0;
};

class EmptyCryptStringImpl : public CryptStringImpl {
 public:
  size_t GetLength() const override { return 0; }
  void CopyTo(char* dest, bool nullterminate) const override {
    if (nullterminate)
      *dest = '\0';
  }
  std::string AsString() const override { return std::string(); }
  CryptStringImpl* Clone() const override { return new EmptyCryptStringImpl; }
  void CopyRawTo(std::vector<unsigned char>* dest) const override {
    dest->clear();
  }
};

class CryptString {
 public:
  CryptString() : impl_(new EmptyCryptStringImpl) {}
  CryptString(const CryptString& other) : impl_(other.impl_->Clone()) {}
  CryptString& operator=(const CryptString& other) {
    if (this != &other)
      impl_.reset(other.impl_->Clone());
    return *this;
  }
  size_t GetLength() const { return impl_->GetLength(); }
  void CopyTo(char* dest, bool nullterminate) const {
    impl_->CopyTo(dest, nullterminate);
  }
  std::string AsString() const { return impl_->AsString(); }
  void CopyRawTo(std::vector<unsigned char>* dest) const {
    impl_->CopyRawTo(dest);
  }

 private:
  std::unique_ptr<const CryptStringImpl> impl_;
};

struct HttpAuthContext {
  explicit HttpAuthContext(std::string auth) : auth_method(std::move(auth)) {}
  virtual ~HttpAuthContext() = default;
  std::string auth_method;
};

enum HttpAuthResult {
  kAuthResponse = 0,
  kAuthIgnore = 1,
  kAuthCredentials = 2,
  kAuthError = 3,
};

using HttpAttributeList = std::vector<std::pair<std::string, std::string>>;

// Splits a challenge into (name, value) pairs; base64 tokens keep their
// trailing "=" as part of a name.
void ParseHttpAttributes(const char* data, size_t len, HttpAttributeList* out);

// Wraps `text` in double quotes, escaping backslashes and double quotes.
std::string QuoteHttpString(const std::string& text);

// The name of a security status code of the Negotiate/NTLM exchange, or its
// value as "0x%08x".
std::string SecurityStatusName(int32_t status);

// Answers one challenge (the text after "Proxy-Authenticate:"). `context` is
// in and out; the caller owns it and deletes it when its socket closes.
HttpAuthResult HttpAuthenticate(const char* challenge,
                                size_t len,
                                const rtc::SocketAddress& server,
                                const std::string& method,
                                const std::string& uri,
                                const std::string& username,
                                const CryptString& password,
                                HttpAuthContext*& context,
                                std::string& response,
                                std::string& auth_method);

}  // namespace revive
}  // namespace webrtc

#endif  // RTC_BASE_HTTP_COMMON_REVIVE_H_
